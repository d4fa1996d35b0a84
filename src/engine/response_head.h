#pragma once

#include <cstddef>
#include <string>

namespace mk {

// Holds back the start of the upstream's answer until its head is complete, so that the
// head reaches the browser saying what becomes of its connection: "Connection: close" (see
// OneResponseHead), or keep-alive where the session keeps the connection for the next
// request (KeepAlive). Interim
// heads (100 Continue and the like) are passed on rewritten and the next head is awaited.
// An answer that does not start like an HTTP head, or whose head does not end within the
// limit, passes unchanged.
class TResponseHeadFilter {
 public:
  static constexpr size_t kMaxResponseHead = 64 * 1024;

  // The bytes that may go to the browser now, in order.
  std::string Take(const char* data, size_t len);
  // What is held back, as it is, for an answer that ends before its head does.
  std::string Flush();
  // The heads from now on tell the browser that its connection stays open.
  void KeepAlive(bool keep) { keep_alive_ = keep; }
  // Everything from now on passes unchanged.
  bool Done() const { return done_; }
  // Bytes held back, waiting for the end of a head.
  size_t Held() const { return held_.size(); }

 private:
  std::string held_;
  bool done_ = false;
  bool keep_alive_ = false;
};

}  // namespace mk
