#include "http/byte_block.h"

#include <algorithm>
#include <stdexcept>

namespace mk {

namespace {

// ASCII only: header names and schemes are ASCII, and the process locale
// must not change what matches.
char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualNoCase(char a, char b) { return UpperAscii(a) == UpperAscii(b); }

std::optional<std::size_t> FindPos(std::string_view b, std::string_view pattern, bool ignore_case) {
    if (pattern.empty() || pattern.size() > b.size()) return std::nullopt;
    std::string_view::const_iterator it;
    if (ignore_case) {
        it = std::search(b.begin(), b.end(), pattern.begin(), pattern.end(), EqualNoCase);
    } else {
        it = std::search(b.begin(), b.end(), pattern.begin(), pattern.end());
    }
    if (it == b.end()) return std::nullopt;
    return static_cast<std::size_t>(it - b.begin());
}

std::optional<BlockMatch> MatchAt(std::string_view b, std::optional<std::size_t> pos) {
    if (!pos) return std::nullopt;
    return BlockMatch{*pos, b.size() - *pos};
}

}  // namespace

std::string BlockDuplicate(std::string_view b) { return std::string(b); }

std::string BlockConcat(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a);
    out.append(b);
    return out;
}

std::size_t BlockCopy(std::string& dst, std::size_t at, std::string_view src) {
    if (at > dst.max_size() - src.size()) throw std::length_error("BlockCopy: offset too large");
    if (dst.size() < at + src.size()) dst.resize(at + src.size());
    std::copy(src.begin(), src.end(), dst.begin() + static_cast<std::ptrdiff_t>(at));
    return at + src.size();
}

std::optional<BlockMatch> BlockFind(std::string_view b, std::string_view pattern) {
    return MatchAt(b, FindPos(b, pattern, false));
}

std::optional<BlockMatch> BlockFindNoCase(std::string_view b, std::string_view pattern) {
    return MatchAt(b, FindPos(b, pattern, true));
}

std::optional<BlockMatch> BlockFindSkip(std::string_view b, std::string_view pattern) {
    auto pos = FindPos(b, pattern, false);
    if (!pos) return std::nullopt;
    return MatchAt(b, *pos + pattern.size());
}

std::optional<BlockMatch> BlockFindSkipNoCase(std::string_view b, std::string_view pattern) {
    auto pos = FindPos(b, pattern, true);
    if (!pos) return std::nullopt;
    return MatchAt(b, *pos + pattern.size());
}

std::string BlockDelete(std::string_view b, std::size_t offset, std::size_t count) {
    if (offset >= b.size()) return std::string(b);
    // Compare against what is left rather than offset + count, which may wrap.
    if (count >= b.size() - offset) return std::string(b.substr(0, offset));
    std::string out;
    out.reserve(b.size() - count);
    out.append(b.substr(0, offset));
    out.append(b.substr(offset + count));
    return out;
}

std::optional<std::string> BlockDeleteFirstNoCase(std::string_view b, std::string_view pattern) {
    auto pos = FindPos(b, pattern, true);
    if (!pos) return std::nullopt;
    return BlockDelete(b, *pos, pattern.size());
}

std::optional<std::string> BlockBetween(std::string_view start_marker, std::string_view end_marker,
                                        std::string_view b) {
    auto start = BlockFindSkipNoCase(b, start_marker);
    if (!start || start->remaining == 0) return std::nullopt;
    std::string_view rest = b.substr(start->pos);
    auto end = FindPos(rest, end_marker, true);
    if (!end) return std::nullopt;
    return std::string(rest.substr(0, *end));
}

std::string BlockAsText(std::string_view b) {
    return std::string(b.substr(0, b.find('\0')));
}

bool BlockHasCR(std::string_view b) { return b.find('\r') != std::string_view::npos; }

}  // namespace mk
