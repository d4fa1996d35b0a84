#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mk::directory {

struct FramingLimits {
  size_t max_head = 16384;  // request line and header lines, up to the empty line
  size_t max_body = 4096;   // body bytes after chunked decoding
  // Chunk size lines, chunk extensions, line ends and trailers of a chunked body together;
  // without it a body of one-byte chunks with long extensions could pass megabytes while
  // its decoded size stays small.
  size_t max_chunk_framing = 4096;
};

// Finds where one HTTP request ends while its bytes come in, so that a connection is handed
// on only once its whole request is here, and so that a request past its bounds is refused
// at the byte that passes them rather than after it has been read whole. It reads only what
// the framing needs (request line, Content-Length, Transfer-Encoding, chunk sizes); the
// request is judged in full later, from the bytes kept here.
//
// The agent's engine has a framer of its own (engine/request_framing.h) on purpose: that
// one relays a browser's request of any size as it comes and keeps nothing, while this one
// keeps a small request whole, within tight bounds, for a server that answers from it; and
// the directory program uses nothing of the agent's core.
class RequestFraming {
 public:
  enum class State {
    kHead,      // the head is still coming
    kBody,      // the head is complete, the body is still coming
    kComplete,  // Request() holds the whole request
    kRefused,   // Status() and Reason() say why
  };

  explicit RequestFraming(FramingLimits limits) : limits_(limits) {}

  // Takes the next bytes of the connection; returns the state after them. Bytes past the
  // end of the request, and any after a refusal, are ignored.
  State Feed(std::string_view bytes);

  State state() const { return state_; }
  // The request's bytes, exactly as they came; complete once the state is kComplete.
  const std::string& Request() const { return bytes_; }
  // Method and target from the request line, once the head is complete ("-" before).
  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  // A refusal's status code and reason, for the answer and the log.
  int Status() const { return status_; }
  const std::string& Reason() const { return reason_; }

 private:
  enum class Chunk { kSizeLine, kData, kDataEnd, kTrailer };

  State Refuse(int status, std::string reason);
  // Each takes what it can from bytes_ at pos_ and moves the state on.
  void ParseHead();
  void ParseChunks();
  // The next line from pos_ on (without its line end) and whether one is complete.
  bool NextLine(std::string_view* line);

  const FramingLimits limits_;
  State state_ = State::kHead;
  std::string bytes_;
  size_t pos_ = 0;      // bytes_ up to here are parsed
  size_t scanned_ = 0;  // no line end in bytes_ between pos_ and here
  bool request_line_seen_ = false;
  bool has_length_ = false;
  bool chunked_ = false;
  size_t body_left_ = 0;  // Content-Length body: bytes still to come
  Chunk chunk_ = Chunk::kSizeLine;
  size_t chunk_left_ = 0;     // data bytes of the current chunk still to come
  size_t body_size_ = 0;      // decoded body bytes so far
  size_t chunk_framing_ = 0;  // framing bytes so far
  std::string method_ = "-";
  std::string target_ = "-";
  int status_ = 0;
  std::string reason_;
};

}  // namespace mk::directory
