#pragma once

// Raw byte blocks: the engine handles HTTP as bytes, not as parsed messages.

#include <cstddef>
#include <optional>
#include <string_view>

namespace mk {

// Where a pattern was found: `pos` is an offset into the searched block and
// `remaining` the count of bytes from `pos` to the block's end.
struct BlockMatch {
  std::size_t pos = 0;
  std::size_t remaining = 0;

  friend bool operator==(const BlockMatch&, const BlockMatch&) = default;
};

// First occurrence of pattern, ASCII letters compared without regard to case;
// std::nullopt when absent or the pattern is empty.
std::optional<BlockMatch> BlockFindNoCase(std::string_view b, std::string_view pattern);

}  // namespace mk
