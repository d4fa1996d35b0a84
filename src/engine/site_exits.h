#pragma once

// One exit per site: the requests of a site (site_key.h) leave by the same public proxy
// while it works and until the site has been idle for a while, so that a site which ties a
// login to its visitor's address keeps seeing one address, and different sites are given
// different exits while there are enough, so that a third party both embed cannot join the
// visits by address.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mk {

// A site and the exit it holds, for the status text and the windows.
struct TSiteExitRow {
  std::string site;
  std::string exit;  // "host:port"
  int64_t idle_ms = 0;
  int requests = 0;
};

// Any thread; its own lock. Exits are named as a request's hops to avoid name them
// ("host:port").
class TSiteExits {
 public:
  // Sites remembered at most; the one idle longest makes room.
  static constexpr size_t kMaxSites = 4096;

  // The exit `site` holds at tick `now`: empty when it holds none, has been idle for
  // `idle_ms` or more, or its exit failed since.
  std::string Held(const std::string& site, int64_t now, int64_t idle_ms) const;
  // The exits other sites hold at `now`: a new choice for `site` steps around them while
  // another exit can serve.
  std::vector<std::string> HeldByOthers(const std::string& site, int64_t now, int64_t idle_ms) const;
  // `site` leaves by `exit` from now on. Returns the exit it leaves behind when this is a
  // move (its earlier exit failed or could not serve), else empty.
  std::string Hold(const std::string& site, const std::string& exit, int64_t now, int64_t idle_ms);
  // `exit` failed a request: every site that holds it moves with its next request.
  void ExitFailed(const std::string& exit);

  // Sites moved to another exit since start.
  int Moves() const;
  // The sites holding an exit at `now`, most recently used first.
  std::vector<TSiteExitRow> Rows(int64_t now, int64_t idle_ms) const;

 private:
  struct TSite {
    std::string exit;
    int64_t used_at = 0;
    bool failed = false;
    int requests = 0;
  };
  static bool Live(const TSite& site, int64_t now, int64_t idle_ms) { return now - site.used_at < idle_ms; }

  mutable std::mutex mutex_;
  std::map<std::string, TSite> sites_;
  int moves_ = 0;
};

}  // namespace mk
