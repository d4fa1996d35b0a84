/*
 * Checks IsRedirect and IsError on each side of every class edge: 300 and 399 are redirects, 400
 * through 599 are errors, and -1, 299 and 600 are neither.
 */
#include "http/status_names.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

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
