#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mk {

// What one line of the access log says: one request, written when it has ended.
struct TAccessLineFields {
  std::chrono::system_clock::time_point when;
  int session = 0;
  std::string client;
  std::string method;  // "-" when the request line had none
  std::string url;     // absolute URL, or host:port for a CONNECT
  int status = 0;      // of the answer the browser got; 0: none (shown as "-")
  int64_t bytes = 0;   // to the browser
  std::string route;   // "direct", "proxy host:port", "node host:port", or "-"
  int retries = 0;
  int64_t ms = 0;
  std::string ended;  // where the request's life ended (a session phase); empty: not shown
  std::string site;   // the site the request belongs to (site_key.h); empty: not shown
  std::string moved;  // the exit the site left for this request, after a failure; empty: none
};

// "YYYY-MM-DD HH:MM:SS [<session>] <client> <METHOD> <URL> <status|-> <bytes> <route>
// retries=<n> <ms>ms ended=<phase> site=<site> moved=<exit>", in local time (the last three
// fields only when known). Every field is one word: what the
// browser sent is shown with blanks, control and non-ASCII bytes escaped as %XX and cut at a bound, so a request can
// neither split the line nor forge another one.
std::string FormatAccessLine(const TAccessLineFields& fields);

// The status of the answer the browser got, read from the bytes sent to it: the first
// final head's (interim 1xx heads are passed over); 0 while unknown and for an answer that
// is no HTTP answer.
class TAnswerStatus {
 public:
  void Sent(const char* data, size_t len);
  int Status() const { return status_; }

 private:
  // Bytes of an interim head held to find its end; one that is longer says no more.
  static constexpr size_t kMaxHead = 16 * 1024;
  std::string head_;
  int status_ = 0;
  bool done_ = false;
};

// One request as the access log tells it, gathered while the session runs: the browser's
// head (method, target and Host field), the answer's status, and the hop last tried.
class TAccessRecord {
 public:
  TAccessRecord();
  // Bytes from the browser, as they come; only the head is looked at.
  void RequestBytes(const char* data, size_t len);
  // Bytes to the browser, before any scrambling.
  void AnswerBytes(const char* data, size_t len) { answer_.Sent(data, len); }
  // The hop a connect goes to now; the last one stands.
  void SetRoute(std::string route) { route_ = std::move(route); }
  // The site the request belongs to, and the exit the site left for it.
  void SetSite(std::string site) { site_ = std::move(site); }
  void SiteMoved(std::string from) { moved_ = std::move(from); }
  // A request line came (a connection that never sent one is no request).
  bool HasRequest() const;
  // The line's fields as of now; the duration runs from this record's making.
  TAccessLineFields Fields(int session, const std::string& client, int64_t bytes, int retries) const;

 private:
  static constexpr size_t kMaxHead = 16 * 1024;
  // The head until it is whole (or the bound is reached); then only what the line needs.
  std::string head_;
  bool head_done_ = false;
  std::string method_, url_;
  std::string route_ = "-";
  std::string site_, moved_;
  TAnswerStatus answer_;
  int64_t started_ = 0;  // tick
};

}  // namespace mk
