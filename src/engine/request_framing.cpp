/*
 * Tracks a browser request's byte stream through a state machine so the session knows where the
 * request ends. Take feeds bytes in: the head is buffered until its blank line, and StartBody
 * picks Content-Length or chunked framing from its fields. Body bytes are then counted off without
 * being kept, while chunk-size, chunk-end and trailer lines are gathered across reads by
 * GatherLine. Take stops at completion or failure and returns how many bytes belonged to this
 * request; LengthTaken counts off body bytes moved past it.
 */
#include "engine/request_framing.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "common/text_fields.h"
#include "engine/request_head.h"
#include "http/http_head.h"

namespace mk {
namespace {

// A chunk-size line or a trailer line longer than this is not a real one.
constexpr size_t kMaxFramingLine = 4096;

// The values of every header line named `name` (a field name with its colon).
std::vector<std::string> FieldValues(std::string_view head, std::string_view name) {
  std::vector<std::string> values;
  size_t pos = head.find('\n');  // the request line names no field
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    size_t start = pos + 1;
    size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (StartsWithNoCase(line, name)) values.push_back(TrimText(line.substr(name.size())));
    pos = end;
  }
  return values;
}

std::optional<uint64_t> ParseLength(std::string_view text) {
  // At most 18 decimal digits keeps the value below 10^18, within uint64_t; an empty value, a sign
  // or a blank is refused.
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// The size at the start of a chunk-size line ("1a2;ext=x"); nullopt when it has none.
std::optional<uint64_t> ParseChunkSize(std::string_view line) {
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : line) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) break;
    // 15 hex digits are at most 60 bits, within uint64_t. For "1a2;ext=x" the digits give 418 and
    // ";ext=x" is accepted as an extension; "1a2x" is refused.
    if (++digits > 15) return std::nullopt;
    value = value * 16 +
            static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  if (digits == 0) return std::nullopt;
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  return value;
}

}  // namespace

void TRequestFramer::Fail(std::string problem) {
  state_ = State::kInvalid;
  problem_ = std::move(problem);
  head_.clear();
  line_.clear();
}

size_t TRequestFramer::Take(const char* data, size_t len) {
  size_t used = 0;
  while (used < len) {
    switch (state_) {
      case State::kHead:
        used += TakeHead(data + used, len - used);
        break;
      case State::kBody:
      case State::kChunkData: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(body_left_, len - used));
        used += n;
        body_left_ -= n;
        // With 10 body bytes left and 25 offered, this takes 10 and completes; the other 15 belong
        // to the next request and are left unconsumed.
        if (body_left_ == 0) state_ = state_ == State::kBody ? State::kComplete : State::kChunkDataEnd;
        break;
      }
      case State::kChunkSize:
        if (!GatherLine(data, len, used, line_)) break;
        if (auto size = ParseChunkSize(TrimText(line_))) {
          body_left_ = *size;
          // Size 0 is the last chunk; trailer lines follow until a blank line.
          state_ = *size == 0 ? State::kTrailer : State::kChunkData;
        } else {
          Fail("a chunk of the request body has no valid size");
        }
        line_.clear();
        break;
      case State::kChunkDataEnd:
        if (!GatherLine(data, len, used, line_)) break;
        if (line_.empty()) {
          state_ = State::kChunkSize;
        } else {
          Fail("a chunk of the request body is longer than its size");
        }
        line_.clear();
        break;
      case State::kTrailer:
        if (!GatherLine(data, len, used, line_)) break;
        // Trailer fields are read and discarded; only the blank line that ends them matters.
        if (line_.empty()) state_ = State::kComplete;
        line_.clear();
        break;
      case State::kComplete:
      case State::kInvalid:
        return used;
    }
    if (state_ == State::kComplete || state_ == State::kInvalid) return used;
  }
  // A request without a body is complete with its head, even when nothing follows.
  return used;
}

size_t TRequestFramer::TakeHead(const char* data, size_t len) {
  size_t before = head_.size();
  head_.append(data, len);
  size_t head_length = HeadLength(head_);
  if (head_length == 0) {
    // With no blank line yet, all of this read is head, and the buffer keeps growing until it
    // passes max_head_.
    if (head_.size() > max_head_) Fail("The request head is too long.");
    return len;
  }
  std::string head = head_.substr(0, head_length);
  head_.clear();
  head_.shrink_to_fit();
  StartBody(head);
  // Only the bytes up to the head's end are consumed: with 10 bytes held before and the head
  // ending at 30, this read gives 20, and the rest is body or the next request.
  return head_length - before;
}

void TRequestFramer::StartBody(std::string_view head) {
  std::vector<std::string> codings = FieldValues(head, "Transfer-Encoding:");
  std::vector<std::string> lengths = FieldValues(head, "Content-Length:");
  if (!codings.empty()) {
    // Both framings at once is how requests are smuggled past a proxy.
    if (!lengths.empty()) return Fail("The request has both a Content-Length and a Transfer-Encoding.");
    // Chunked must be the last coding applied; anything else has no length we could see.
    size_t comma = codings.back().rfind(',');
    // Only the last listed coding counts: "gzip, chunked" ends in chunked and is framed. When the
    // field repeats, the last field's value is the one read.
    std::string last =
        LowerText(TrimText(comma == std::string::npos ? codings.back() : codings.back().substr(comma + 1)));
    if (last != "chunked") return Fail("The request body has a transfer coding this proxy cannot frame.");
    state_ = State::kChunkSize;
    return;
  }
  // Repeated fields, or "5, 5" in one, are allowed when they all say the same.
  std::optional<uint64_t> length;
  for (const std::string& value : lengths) {
    size_t from = 0;
    for (;;) {
      size_t comma = value.find(',', from);
      std::optional<uint64_t> n = ParseLength(TrimText(std::string_view(value).substr(from, comma - from)));
      if (!n || (length && *n != *length)) return Fail("The request has an invalid Content-Length.");
      length = n;
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  // No Content-Length at all means no body, so the request completes with its head.
  body_left_ = length.value_or(0);
  state_ = body_left_ == 0 ? State::kComplete : State::kBody;
}

bool TRequestFramer::GatherLine(const char* data, size_t len, size_t& used, std::string& line) {
  const char* from = data + used;
  const char* lf = static_cast<const char*>(std::memchr(from, '\n', len - used));
  // Without a newline, the whole rest of the read goes into the line, and the length check below
  // caps it.
  size_t n = lf ? static_cast<size_t>(lf - from) + 1 : len - used;
  line.append(from, n);
  used += n;
  if (line.size() > kMaxFramingLine) {
    Fail("The request body's chunked framing is malformed.");
    return false;
  }
  if (!lf) return false;
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void TRequestFramer::LengthTaken(uint64_t n) {
  if (state_ != State::kBody) return;
  // The clamp keeps more bytes than are left from wrapping body_left_ below zero.
  body_left_ -= std::min(n, body_left_);
  if (body_left_ == 0) state_ = State::kComplete;
}

}  // namespace mk
