#pragma once

// Raw byte blocks: the engine handles HTTP as bytes, not as parsed messages.
// Every operation leaves its inputs alone and returns a fresh value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mk {

// Where a pattern was found: `pos` is an offset into the searched block and
// `remaining` the count of bytes from `pos` to the block's end.
struct BlockMatch {
    std::size_t pos = 0;
    std::size_t remaining = 0;

    friend bool operator==(const BlockMatch&, const BlockMatch&) = default;
};

std::string BlockDuplicate(std::string_view b);
std::string BlockConcat(std::string_view a, std::string_view b);

// Writes src into dst at offset `at` (dst grows when needed) and returns the
// offset just after the copied bytes.
std::size_t BlockCopy(std::string& dst, std::size_t at, std::string_view src);

// First occurrence of pattern; std::nullopt when absent or the pattern is empty.
std::optional<BlockMatch> BlockFind(std::string_view b, std::string_view pattern);
// The same with ASCII letters compared without regard to case.
std::optional<BlockMatch> BlockFindNoCase(std::string_view b, std::string_view pattern);
// As above, but `pos` lies just after the occurrence and `remaining` counts
// the bytes after it.
std::optional<BlockMatch> BlockFindSkip(std::string_view b, std::string_view pattern);
std::optional<BlockMatch> BlockFindSkipNoCase(std::string_view b, std::string_view pattern);

// b without the `count` bytes at `offset`; a range past the end is cut at the
// end, an offset at or past the end gives an unchanged copy.
std::string BlockDelete(std::string_view b, std::size_t offset, std::size_t count);

// b without the first case-insensitive occurrence of pattern; std::nullopt
// when the pattern does not occur, so that callers keep their block.
std::optional<std::string> BlockDeleteFirstNoCase(std::string_view b, std::string_view pattern);

// The bytes after the first start marker and before the first end marker that
// follows it (markers compared without regard to case). std::nullopt when the
// start marker is missing, nothing follows it, or no end marker follows it;
// an empty string when the markers enclose no bytes.
std::optional<std::string> BlockBetween(std::string_view start_marker, std::string_view end_marker,
                                        std::string_view b);

// The bytes up to the first zero byte.
std::string BlockAsText(std::string_view b);

bool BlockHasCR(std::string_view b);

}  // namespace mk
