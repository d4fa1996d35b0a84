#include "engine/answer_end.h"

#include "http/http_head.h"

namespace mk {

void TAnswerEnd::Start(std::string_view head, const std::string& method) {
  framing_ = TRequestFramer{};
  framed_ = at_close_ = ended_ = false;
  const int status = HeadStatusCode(head);
  if (method == "HEAD" || status == 204 || status == 304) {
    ended_ = true;  // never a body, whatever the head announces
    return;
  }
  if (status == 101 ||
      (HeadFieldValue("Transfer-Encoding:", head).empty() && HeadFieldValue("Content-Length:", head).empty())) {
    at_close_ = true;
    return;
  }
  // An answer is framed by the same rules as a request. One whose framing cannot be read
  // (both framings, a coding that is not chunked, a bad length) ends at the close.
  framing_.Take(head.data(), head.size());
  if (framing_.Invalid()) {
    at_close_ = true;
    return;
  }
  framed_ = true;
  ended_ = framing_.Complete();
}

size_t TAnswerEnd::Take(const char* data, size_t len) {
  if (ended_) return 0;
  if (!framed_ || len == 0) return len;
  const size_t belongs = framing_.Take(data, len);
  ended_ = framing_.Complete();
  return belongs;
}

}  // namespace mk
