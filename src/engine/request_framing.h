#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mk {

// Finds where a browser's request ends in the byte stream of its connection: the head up
// to its blank line, then a body framed by "Content-Length" or chunked
// "Transfer-Encoding". A kept-alive connection carries one request after another, so what
// follows (the next request, pipelined or not) must never reach this request's server.
//
// The directory has a framer of its own (directory/request_framing.h) on purpose: this
// one passes a request of any size on as it comes and keeps none of it, while the
// directory keeps a small request whole to judge it; and the directory program uses
// nothing of the agent's core.
class TRequestFramer {
 public:
  // A head that grows past this without ending is refused by the session.
  explicit TRequestFramer(size_t max_head = 64 * 1024) : max_head_(max_head) {}

  // Of `len` new bytes, how many still belong to the request; the rest comes after it.
  size_t Take(const char* data, size_t len);

  bool HeadArrived() const { return state_ != State::kHead; }
  bool Complete() const { return state_ == State::kComplete; }
  // The request cannot be framed (a bad "Content-Length", an unknown transfer coding, a
  // malformed chunk, a head that is too long); Problem() says why.
  bool Invalid() const { return state_ == State::kInvalid; }
  const std::string& Problem() const { return problem_; }
  // Bytes of a body framed by "Content-Length" still to come (0 in any other state), and
  // `n` of them gone by unread (moved by the kernel).
  uint64_t LengthLeft() const { return state_ == State::kBody ? body_left_ : 0; }
  void LengthTaken(uint64_t n);

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkDataEnd, kTrailer, kComplete, kInvalid };

  size_t TakeHead(const char* data, size_t len);
  void StartBody(std::string_view head);
  // One line of the chunked framing, gathered across reads; false while its end is missing.
  bool GatherLine(const char* data, size_t len, size_t& used, std::string& line);
  void Fail(std::string problem);

  size_t max_head_;
  State state_ = State::kHead;
  std::string head_;
  uint64_t body_left_ = 0;
  std::string line_;
  std::string problem_;
};

}  // namespace mk
