/*
 * Frames one HTTP request from bytes that arrive in pieces. Feed appends to a buffer and moves a
 * state machine from head to body to complete, or to refused with a status and reason. In the head
 * it reads the request line and the Content-Length and Transfer-Encoding fields; every other line
 * is left for a later full parse of the buffer. The body is measured either by Content-Length or
 * by walking chunk size lines, data and trailer, with the head, body and chunk-framing limits
 * checked as bytes arrive. pos_ marks how far the buffer has been consumed.
 */
#include "directory/request_framing.h"

#include <algorithm>
#include <cctype>

namespace mk::directory {
namespace {

// Header names compare without case. The casts keep tolower from receiving negative char values.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs, the whitespace allowed around field values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only; false on anything else or on a value no body here could have.
bool ParseLength(std::string_view text, size_t* out) {
  // At most 18 digits keeps the value below 10^18, which a 64-bit size_t holds without overflow.
  if (text.empty() || text.size() > 18) return false;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  *out = value;
  return true;
}

}  // namespace

// Once the request is complete or refused, more bytes are ignored and the same state is returned.
// One call can finish the head and then count whatever part of the body arrived with it.
RequestFraming::State RequestFraming::Feed(std::string_view bytes) {
  if (state_ == State::kComplete || state_ == State::kRefused) return state_;
  bytes_.append(bytes);
  if (state_ == State::kHead) ParseHead();
  if (state_ == State::kBody) {
    if (chunked_) {
      ParseChunks();
    } else {
      // Counts only the bytes that have arrived. Example: Content-Length 10 with 4 body bytes so
      // far leaves body_left_ at 6 and the state at kBody.
      size_t take = std::min(body_left_, bytes_.size() - pos_);
      pos_ += take;
      body_left_ -= take;
      if (body_left_ == 0) state_ = State::kComplete;
    }
  }
  if (state_ == State::kComplete) bytes_.resize(pos_);  // nothing after the request is served
  return state_;
}

// Frees the buffer, because a refused request is never parsed further.
RequestFraming::State RequestFraming::Refuse(int status, std::string reason) {
  state_ = State::kRefused;
  status_ = status;
  reason_ = std::move(reason);
  bytes_.clear();
  bytes_.shrink_to_fit();
  return state_;
}

// scanned_ remembers how far the search for '\n' already went, so a long line fed in many pieces
// is not rescanned from pos_ each time. Dropping a final CR lets CRLF and a bare LF both end a
// line. The view points into bytes_ and is valid only until the next append.
bool RequestFraming::NextLine(std::string_view* line) {
  size_t end = bytes_.find('\n', std::max(pos_, scanned_));
  if (end == std::string::npos) {
    scanned_ = bytes_.size();
    return false;
  }
  std::string_view text(bytes_.data() + pos_, end - pos_);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  *line = text;
  pos_ = scanned_ = end + 1;
  return true;
}

// The head is refused with 431 either when a finished line ends past max_head, or when the buffer
// holding an unfinished line already exceeds it.
void RequestFraming::ParseHead() {
  const std::string too_long = "request head over " + std::to_string(limits_.max_head) + " bytes";
  std::string_view line;
  while (state_ == State::kHead) {
    if (!NextLine(&line)) {
      if (bytes_.size() > limits_.max_head) Refuse(431, too_long);
      return;
    }
    if (pos_ > limits_.max_head) {
      Refuse(431, too_long);
      return;
    }
    if (!request_line_seen_) {  // judged in full later; here only named in the log
      request_line_seen_ = true;
      // Only a line with at least two spaces sets method and target; any other line leaves both
      // empty.
      size_t a = line.find(' ');
      size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (b != std::string_view::npos) {
        method_ = std::string(line.substr(0, a));
        target_ = std::string(line.substr(a + 1, b - a - 1));
      }
      continue;
    }
    if (!line.empty()) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;  // not a header field; judged later
      std::string_view name = line.substr(0, colon);
      std::string_view value = Trim(line.substr(colon + 1));
      if (EqualsNoCase(name, "Content-Length")) {
        size_t length = 0;
        if (!ParseLength(value, &length)) {
          Refuse(400, "bad Content-Length");
          return;
        }
        // Repeated Content-Length fields are accepted only when their values are equal.
        if (has_length_ && length != body_left_) {
          Refuse(400, "conflicting Content-Length");
          return;
        }
        has_length_ = true;
        body_left_ = length;
      } else if (EqualsNoCase(name, "Transfer-Encoding")) {
        // Only a single "chunked" value is accepted; a second Transfer-Encoding field is refused
        // even if it also says chunked.
        if (chunked_ || !EqualsNoCase(value, "chunked")) {
          Refuse(501, "unsupported Transfer-Encoding");
          return;
        }
        chunked_ = true;
      }
      continue;
    }
    // The empty line: the head is complete.
    if (chunked_ && has_length_) {
      Refuse(400, "both Content-Length and Transfer-Encoding");
      return;
    }
    // Applies to Content-Length; a chunked body is bounded while its chunks are read.
    if (body_left_ > limits_.max_body) {
      Refuse(413, "body over " + std::to_string(limits_.max_body) + " bytes");
      return;
    }
    // A request with neither a length nor chunking has no body.
    state_ = chunked_ || body_left_ > 0 ? State::kBody : State::kComplete;
  }
}

// Walks each size line, its data, and the empty line after the data, until a zero size; trailer
// lines are then skipped up to an empty line. Every line read here, trailers included, adds its
// length plus two to chunk_framing_, which is checked against max_chunk_framing. Data bytes count
// toward max_body through body_size_.
void RequestFraming::ParseChunks() {
  const std::string framing_too_long = "chunk framing over " + std::to_string(limits_.max_chunk_framing) + " bytes";
  std::string_view line;
  while (state_ == State::kBody) {
    if (chunk_ == Chunk::kData) {
      size_t take = std::min(chunk_left_, bytes_.size() - pos_);
      pos_ += take;
      chunk_left_ -= take;
      if (chunk_left_ > 0) return;
      chunk_ = Chunk::kDataEnd;
      continue;
    }
    if (!NextLine(&line)) {
      // An unfinished line is judged on what has arrived so far, so an endless size line is
      // refused.
      if (chunk_framing_ + (bytes_.size() - pos_) > limits_.max_chunk_framing) Refuse(413, framing_too_long);
      return;
    }
    chunk_framing_ += line.size() + 2;
    if (chunk_framing_ > limits_.max_chunk_framing) {
      Refuse(413, framing_too_long);
      return;
    }
    switch (chunk_) {
      case Chunk::kSizeLine: {
        // Chunk extensions after ';' are ignored.
        std::string_view digits = Trim(line.substr(0, line.find(';')));
        size_t size = 0;
        if (digits.empty()) {
          Refuse(400, "bad chunk size");
          return;
        }
        for (char c : digits) {
          if (!std::isxdigit(static_cast<unsigned char>(c))) {
            Refuse(400, "bad chunk size");
            return;
          }
          // Past the body bound already: no need to read further digits.
          if (size > limits_.max_body) break;
          size = size * 16 + static_cast<size_t>(std::isdigit(static_cast<unsigned char>(c))
                                                     ? c - '0'
                                                     : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        }
        // Written as a subtraction so that body_size_ + size cannot overflow. Example: with
        // max_body 1000 and body_size_ 900, a size of 0x65 (101) exceeds 100 and is refused.
        if (size > limits_.max_body - body_size_) {
          Refuse(413, "body over " + std::to_string(limits_.max_body) + " bytes");
          return;
        }
        body_size_ += size;
        chunk_left_ = size;
        // A zero size ends the data, and the trailer follows.
        chunk_ = size == 0 ? Chunk::kTrailer : Chunk::kData;
        break;
      }
      // Each chunk's data must be followed by an empty line.
      case Chunk::kDataEnd:
        if (!line.empty()) {
          Refuse(400, "bad chunk end");
          return;
        }
        chunk_ = Chunk::kSizeLine;
        break;
      case Chunk::kTrailer:
        // Trailer fields are skipped; only the empty line completes the request.
        if (line.empty()) state_ = State::kComplete;
        break;
      // Data is consumed at the top of the loop, so this case is never reached.
      case Chunk::kData:
        break;
    }
  }
}

}  // namespace mk::directory
