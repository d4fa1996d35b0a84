#include "http/byte_block.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mk {
namespace {

using namespace std::string_literals;

struct FindCase {
    const char* name;
    std::string block;
    std::string pattern;
    // Empty where the pattern must not be found, as with an empty pattern or an empty block.
    std::optional<BlockMatch> found;
};

TEST(ByteBlock, FindNoCaseReportsPositionAndBytesToTheEnd) {
    const FindCase cases[] = {
        {"middle", "GET http://h/ HTTP/1.0", "http:", BlockMatch{4, 18}},
        {"start", "abcabc", "abc", BlockMatch{0, 6}},
        {"end", "abcdef", "ef", BlockMatch{4, 2}},
        {"case differs", "Host: x", "HOST:", BlockMatch{0, 7}},
        {"first of several", "xAbyab", "ab", BlockMatch{1, 5}},
        {"absent", "abcdef", "xyz", std::nullopt},
        {"pattern longer than block", "ab", "abc", std::nullopt},
        {"empty pattern", "abc", "", std::nullopt},
        {"empty block", "", "a", std::nullopt},
        {"zero bytes are data", "a\0b\0c"s, "\0c"s, BlockMatch{3, 2}},
        // Only ASCII letters fold; other bytes must match exactly.
        {"high bytes not folded", "\xe4\xc4", "\xc4", BlockMatch{1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BlockFindNoCase(c.block, c.pattern), c.found);
    }
}

}  // namespace
}  // namespace mk
