#include "engine/response_head.h"

#include <algorithm>

#include "engine/request_head.h"
#include "http/http_head.h"

namespace mk {

std::string TResponseHeadFilter::Take(const char* data, size_t len) {
  if (done_) return std::string(data, len);
  held_.append(data, len);
  std::string out;
  for (;;) {
    static constexpr std::string_view kVersion = "HTTP/";
    size_t prefix = std::min(held_.size(), kVersion.size());
    if (held_.compare(0, prefix, kVersion.substr(0, prefix)) != 0) {
      done_ = true;  // not an HTTP head: nothing of ours to say about it
      break;
    }
    size_t head_length = HeadLength(held_);
    if (head_length == 0) {
      if (held_.size() > kMaxResponseHead) done_ = true;
      break;
    }
    int status = HeadStatusCode(std::string_view(held_).substr(0, head_length));
    std::string_view head(held_.data(), head_length);
    out += keep_alive_ ? KeptAliveResponseHead(head) : OneResponseHead(head);
    held_.erase(0, head_length);
    // After an interim answer the final head follows; 101 switches away from HTTP.
    if (status < 100 || status >= 200 || status == 101) {
      done_ = true;
      break;
    }
  }
  if (done_) {
    out += held_;
    held_.clear();
    held_.shrink_to_fit();
  }
  return out;
}

std::string TResponseHeadFilter::Flush() {
  done_ = true;
  std::string out;
  out.swap(held_);
  return out;
}

}  // namespace mk
