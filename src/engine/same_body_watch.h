#pragma once

// Proxies that answer different URLs with one body. A proxy that blocks a site answers
// every request with its own page, at once and with a "200": use alone would take that for
// a fast, working proxy. A site serves the same bytes at two URLs now and then too, but
// then other proxies bring the same bytes for them; a proxy alone with its body is
// suspected of serving a block page.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace mk {

// A body by its length and digest (the digest alone would do; the length makes a clash of
// two real bodies rarer still and costs nothing).
struct TBodyPrint {
  int64_t length = 0;
  uint64_t digest = 0;

  static TBodyPrint Of(std::string_view body);
  friend bool operator==(const TBodyPrint&, const TBodyPrint&) = default;
  friend auto operator<=>(const TBodyPrint&, const TBodyPrint&) = default;
};

// Any thread; its own lock, bounded in every table.
class TSameBodyWatch {
 public:
  // Answers remembered per proxy, URLs remembered in all.
  static constexpr size_t kAnswersPerProxy = 64;
  static constexpr size_t kMaxUrls = 4096;
  static constexpr size_t kMaxProxies = 1024;
  static constexpr size_t kMaxSiteBodies = 1024;
  // How long a proxy stays suspected once it gave itself away (a check that finds it
  // working does not clear it: the block may be for some sites only).
  static constexpr int64_t kSuspectedMs = 600000;

  // The proxy `proxy` ("host:port") answered `url` with `body` at tick `now`. True when it
  // answered another URL with the same body that no other proxy gave for either URL: a
  // block page. The proxy is suspected from then on.
  bool Note(const std::string& proxy, const std::string& url, const TBodyPrint& body, int64_t now);
  // The proxy gave itself away within kSuspectedMs.
  bool Suspected(const std::string& proxy, int64_t now) const;
  // Another proxy brought the same body for `url` that `proxy` was suspected for: the
  // site's own bytes (a page shell served at every path, say). The suspicion is lifted, and
  // the body is known as a site's from now on, whichever proxy brings it for whatever URL.
  void Confirmed(const std::string& proxy, const std::string& url, const TBodyPrint& body);
  // Bodies shorter than this are never judged: "ok", "{}" and one-pixel images are the
  // same at many URLs of one site, and a block page says more than that.
  static constexpr int64_t kMinJudgedBytes = 64;

 private:
  struct TAnswer {
    std::string url;
    TBodyPrint body;
  };
  struct TProxyAnswers {
    std::deque<TAnswer> recent;
    int64_t suspected_at = -1;
    int64_t used_at = 0;
  };
  // Whether a proxy other than `proxy` brought `body` for `url`.
  bool OthersGave(const std::string& url, const TBodyPrint& body, const std::string& proxy) const;
  void Remember(const std::string& proxy, const std::string& url, const TBodyPrint& body);

  mutable std::mutex mutex_;
  std::map<std::string, TProxyAnswers> proxies_;
  // By URL: which proxy brought which body; oldest URL first out.
  std::map<std::string, std::multimap<TBodyPrint, std::string>> by_url_;
  std::deque<std::string> url_order_;
  // Bodies two proxies agreed on; oldest out first.
  std::deque<TBodyPrint> site_bodies_;
};

}  // namespace mk
