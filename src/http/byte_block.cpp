#include "http/byte_block.h"

#include <algorithm>

namespace mk {

namespace {

// ASCII only: header names and schemes are ASCII, and the process locale
// must not change what matches.
char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualNoCase(char a, char b) {
  return UpperAscii(a) == UpperAscii(b);
}

}  // namespace

std::optional<BlockMatch> BlockFindNoCase(std::string_view b, std::string_view pattern) {
  if (pattern.empty() || pattern.size() > b.size()) return std::nullopt;
  auto it = std::search(b.begin(), b.end(), pattern.begin(), pattern.end(), EqualNoCase);
  if (it == b.end()) return std::nullopt;
  const auto pos = static_cast<std::size_t>(it - b.begin());
  return BlockMatch{pos, b.size() - pos};
}

}  // namespace mk
