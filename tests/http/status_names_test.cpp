#include "http/status_names.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

TEST(StatusNames, NamesKnownCodesAndFallsBackForOthers) {
    const std::pair<int, std::string_view> cases[] = {
        {100, "RC_CONTINUE"},
        {200, "RC_OK"},
        {203, "RC_NON_AUTHORITATIVE_INFORMATION"},
        {302, "RC_FOUND"},
        {307, "RC_TEMPORARY_REDIRECT"},
        {404, "RC_NOT_FOUND"},
        {407, "RC_PROXY_AUTHENTICATION_REQUIRED"},
        {416, "RC_REQUEST_RANGE_NOT_SATISFIABLE"},
        {505, "RC_HTTP_VERSION_NOT_SUPPORTED"},
        {306, "RC_UNKNOWN_ERROR_CODE"},
        {418, "RC_UNKNOWN_ERROR_CODE"},
        {0, "RC_UNKNOWN_ERROR_CODE"},
        {-1, "RC_UNKNOWN_ERROR_CODE"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(StatusName(code), name) << code;
}

TEST(StatusNames, ClassBoundaries) {
    const struct {
        int code;
        bool redirect, error;
    } cases[] = {
        {-1, false, false}, {299, false, false}, {300, true, false}, {399, true, false},
        {400, false, true}, {599, false, true},  {600, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsRedirect(c.code), c.redirect) << c.code;
        EXPECT_EQ(IsError(c.code), c.error) << c.code;
    }
}

}  // namespace
}  // namespace mk
