#include "http/byte_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace mk {
namespace {

using namespace std::string_literals;

struct FindCase {
    const char* name;
    std::string block;
    std::string pattern;
    std::optional<BlockMatch> find;         // BlockFind
    std::optional<BlockMatch> find_nocase;  // BlockFindNoCase
};

TEST(ByteBlock, FindReportsPositionAndBytesToTheEnd) {
    const FindCase cases[] = {
        {"middle", "GET http://h/ HTTP/1.0", "http:", BlockMatch{4, 18}, BlockMatch{4, 18}},
        {"start", "abcabc", "abc", BlockMatch{0, 6}, BlockMatch{0, 6}},
        {"end", "abcdef", "ef", BlockMatch{4, 2}, BlockMatch{4, 2}},
        {"case differs", "Host: x", "HOST:", std::nullopt, BlockMatch{0, 7}},
        {"first of several", "xAbyab", "ab", BlockMatch{4, 2}, BlockMatch{1, 5}},
        {"absent", "abcdef", "xyz", std::nullopt, std::nullopt},
        {"pattern longer than block", "ab", "abc", std::nullopt, std::nullopt},
        {"empty pattern", "abc", "", std::nullopt, std::nullopt},
        {"empty block", "", "a", std::nullopt, std::nullopt},
        {"zero bytes are data", "a\0b\0c"s, "\0c"s, BlockMatch{3, 2}, BlockMatch{3, 2}},
        // Only ASCII letters fold; other bytes must match exactly.
        {"high bytes not folded", "\xe4\xc4", "\xc4", BlockMatch{1, 1}, BlockMatch{1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BlockFind(c.block, c.pattern), c.find);
        EXPECT_EQ(BlockFindNoCase(c.block, c.pattern), c.find_nocase);
    }
}

TEST(ByteBlock, FindSkipPointsPastTheOccurrence) {
    EXPECT_EQ(BlockFindSkip("Host: h\r\n", "Host:"), (BlockMatch{5, 4}));
    EXPECT_EQ(BlockFindSkipNoCase("xxHOST: h", "host: "), (BlockMatch{8, 1}));
    // An occurrence at the very end leaves nothing after it.
    EXPECT_EQ(BlockFindSkip("abc", "bc"), (BlockMatch{3, 0}));
    EXPECT_EQ(BlockFindSkip("abc", "HOST"), std::nullopt);
    EXPECT_EQ(BlockFindSkipNoCase("abc", "x"), std::nullopt);
}

TEST(ByteBlock, DeleteCutsRangesThatPassTheEnd) {
    struct Case {
        std::size_t offset, count;
        std::string expected;
    };
    const std::string block = "0123456789";
    const Case cases[] = {
        {2, 3, "0156789"},
        {0, 1, "123456789"},
        {7, 3, "0123456"},     // exactly to the end
        {7, 100, "0123456"},   // past the end: cut at offset
        {5, 0, "0123456789"},  // nothing to delete
        {10, 2, "0123456789"}, // offset at the end: unchanged copy
        {50, 2, "0123456789"},
        // offset + count would wrap around; must still be treated as past the end.
        {3, std::numeric_limits<std::size_t>::max(), "012"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.count);
        EXPECT_EQ(BlockDelete(block, c.offset, c.count), c.expected);
    }
}

TEST(ByteBlock, DeleteFirstNoCaseRemovesOnlyTheFirstOccurrence) {
    EXPECT_EQ(BlockDeleteFirstNoCase("HTTP://x", "http:"), "//x");
    EXPECT_EQ(BlockDeleteFirstNoCase("GET //h/a//b HTTP/1.1", "//"), "GET h/a//b HTTP/1.1");
    EXPECT_EQ(BlockDeleteFirstNoCase("abc", "abc"), "");
    // Absent: no result at all, distinguishable from a block that became empty.
    EXPECT_EQ(BlockDeleteFirstNoCase("GET / HTTP/1.1", "http:"), std::nullopt);
    EXPECT_EQ(BlockDeleteFirstNoCase("abc", ""), std::nullopt);
}

TEST(ByteBlock, BetweenTakesBytesAfterStartAndBeforeTheNextEnd) {
    struct Case {
        const char* name;
        std::string start, end, block;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"plain", "<n>", "</n>", "x<n>42</n>y", "42"},
        {"markers ignore case", "<N>", "</N>", "<n>42</n>", "42"},
        {"end before start is skipped", "<n>", "</n>", "</n><n>7</n>", "7"},
        {"first pair wins", "<n>", "</n>", "<n>1</n><n>2</n>", "1"},
        {"markers enclose nothing", "<n>", "</n>", "<n></n>", ""},
        {"start missing", "<n>", "</n>", "<m>1</m>", std::nullopt},
        {"nothing after start", "<n>", "</n>", "abc<n>", std::nullopt},
        {"end missing", "<n>", "</n>", "<n>12345", std::nullopt},
        {"empty block", "<n>", "</n>", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BlockBetween(c.start, c.end, c.block), c.expected);
    }
}

TEST(ByteBlock, CopyWritesAtOffsetAndGrowsTheTarget) {
    std::string dst = "abcdef";
    EXPECT_EQ(BlockCopy(dst, 1, "XY"), 3u);
    EXPECT_EQ(dst, "aXYdef");

    std::string grow = "ab";
    std::size_t at = BlockCopy(grow, 2, "cd");
    at = BlockCopy(grow, at, "ef");
    EXPECT_EQ(at, 6u);
    EXPECT_EQ(grow, "abcdef");
}

TEST(ByteBlock, ConcatAndTextHelpers) {
    EXPECT_EQ(BlockConcat("ab\0"s, "cd"), "ab\0cd"s);
    EXPECT_EQ(BlockConcat("", ""), "");
    EXPECT_EQ(BlockDuplicate("a\0b"s), "a\0b"s);

    EXPECT_EQ(BlockAsText("abc\0def"s), "abc");
    EXPECT_EQ(BlockAsText("abc"), "abc");
    EXPECT_EQ(BlockAsText("\0abc"s), "");

    EXPECT_TRUE(BlockHasCR("GET / HTTP/1.0\r\n"));
    EXPECT_FALSE(BlockHasCR("GET / HTTP/1.0\n"));
    EXPECT_FALSE(BlockHasCR(""));
}

}  // namespace
}  // namespace mk
