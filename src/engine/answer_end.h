#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/request_framing.h"

namespace mk {

// Where an upstream answer ends: at its head (HEAD, 204, 304), by its framing
// (Content-Length or chunks), or at the close when nothing frames it. A hop that closes
// before the end its answer announced has failed like one that resets, a kept-alive
// connection carries the next request only after an answer that ends by its framing, and
// a node is good only for a whole answer.
class TAnswerEnd {
 public:
  // The answer's own head has come (`method` is the request's).
  void Start(std::string_view head, const std::string& method);
  // No HTTP head could be read: the answer ends where it ends.
  void NoHead() { unjudged_ = true; }
  // Of `len` body bytes, how many belong to the answer (all, for one that ends at the close).
  size_t Take(const char* data, size_t len);
  // `n` body bytes moved in the kernel; Recount once the move has stopped.
  void MovedInKernel(uint64_t n) {
    if (framed_) framing_.LengthTaken(n);
  }
  void Recount() {
    if (framed_) ended_ = framing_.Complete();
  }

  bool Ended() const { return ended_; }           // its framing says it is all there
  bool EndsAtClose() const { return at_close_; }  // nothing frames it: the close ends it
  bool Unjudged() const { return unjudged_; }     // no head we could read
  bool Framed() const { return framed_; }         // the framing follows the body
  // It ends by its head or its framing, never by the close.
  bool EndsByFraming() const { return !unjudged_ && !at_close_ && (framed_ || ended_); }
  // A clean close now would leave it short of the end it announced.
  bool ShortAtClose() const { return !unjudged_ && !at_close_ && !ended_; }
  // What is left of a Content-Length body (0 for a chunked one).
  uint64_t LengthLeft() const { return framing_.LengthLeft(); }

 private:
  TRequestFramer framing_;
  bool framed_ = false;
  bool at_close_ = false;
  bool ended_ = false;
  bool unjudged_ = false;
};

}  // namespace mk
