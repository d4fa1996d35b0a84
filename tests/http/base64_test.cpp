#include "http/base64.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

using namespace std::string_literals;

TEST(Base64, EncodesStandardVectorsAndBinary) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:pass", "dXNlcjpwYXNz"},
        // High bytes and zeros: no sign extension, no early stop.
        {"\xff\xfe\xfd", "//79"},
        {"\0\0"s, "AAA="},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Base64Encode(in), out) << out;
}

}  // namespace
}  // namespace mk
