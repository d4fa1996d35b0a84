#include "http/http_head.h"

#include <algorithm>

#include "http/byte_block.h"

namespace mk {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

}  // namespace

size_t HeadLength(std::string_view buffer) {
  // A bare LF ends lines too; some clients send them.
  size_t pos = 0;
  while (pos < buffer.size()) {
    size_t lf = buffer.find('\n', pos);
    if (lf == std::string_view::npos) return 0;
    std::string_view line = buffer.substr(pos, lf - pos);
    if (line.empty() || line == "\r") return pos == 0 ? 0 : lf + 1;
    pos = lf + 1;
  }
  return 0;
}

bool CouldStartResponseHead(std::string_view b) {
  constexpr std::string_view kHttp = "HTTP/";
  size_t n = std::min(b.size(), kHttp.size());
  return b.substr(0, n) == kHttp.substr(0, n);
}

bool HeadComplete(std::string_view b) {
  return b.find(kHeadEnd) != std::string_view::npos;
}

std::optional<std::string> HeadPart(std::string_view b) {
  const auto end = b.find(kHeadEnd);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(b.substr(0, end + kHeadEnd.size()));
}

int HeadStatusCode(std::string_view b) {
  const auto end = b.find(kHeadEnd);
  if (end == std::string_view::npos) return -1;
  const std::string_view head = b.substr(0, end + kHeadEnd.size());

  // The earlier of the two version texts: the status line comes first, and a
  // version text in a later field (a proxy's Via, say) must not override it.
  const auto at = std::min(head.find("HTTP/1.0 "), head.find("HTTP/1.1 "));
  if (at == std::string_view::npos) return -1;
  const std::string_view digits = head.substr(at + 9, 3);
  if (digits.size() < 3) return -1;
  // Exactly three digits: signs, blanks or hex prefixes are not a status code.
  int code = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    code = code * 10 + (c - '0');
  }
  return code;
}

std::string HeadFieldValue(std::string_view name, std::string_view b) {
  if (name.empty()) return {};
  // Only a match at the start of a line counts: "Location:" must not be
  // taken from "Content-Location:".
  std::size_t from = 0;
  while (from < b.size()) {
    auto hit = BlockFindNoCase(b.substr(from), name);
    if (!hit) return {};
    const std::size_t pos = from + hit->pos;
    if (pos == 0 || b[pos - 1] == '\n') {
      const std::size_t value_start = pos + name.size();
      // A bare LF ends the line too: taken into the value, it would carry the
      // next line along (into a redirect's request, say).
      const auto end = b.find_first_of("\r\n", value_start);
      if (end == std::string_view::npos) return {};
      return std::string(TrimBlanks(b.substr(value_start, end - value_start)));
    }
    from = pos + 1;
  }
  return {};
}

}  // namespace mk
