/*
 * Checks HttpDate and PageHead. HttpDate writes a time point as UTC day name, date and clock with
 * no zone suffix. PageHead builds an HTTP/1.0 200 text/html head whose Date is the given time and
 * whose Expires is one day earlier, both written that way with " GMT" appended. At joins a
 * calendar day and a clock time into a whole-second time point.
 */
#include "http/http_date.h"
#include "http/status_page.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

using namespace std::chrono;

// Adding the hours, minutes and seconds to the day's midnight gives the exact second, with no time
// zone involved.
sys_seconds At(year_month_day d, int h, int m, int s) {
    return sys_days{d} + hours{h} + minutes{m} + seconds{s};
}

TEST(HttpDate, FormatsUtcWithEnglishNames) {
    const struct {
        system_clock::time_point t;
        const char* expected;
    } cases[] = {
        {At(2001y / January / 1, 0, 0, 0), "Mon, 01 Jan 2001 00:00:00"},
        {At(2000y / December / 31, 23, 59, 59), "Sun, 31 Dec 2000 23:59:59"},
        {At(2024y / February / 29, 12, 5, 9), "Thu, 29 Feb 2024 12:05:09"},
        {At(1970y / January / 1, 0, 0, 0), "Thu, 01 Jan 1970 00:00:00"},
        // Fractions are dropped, also before 1970 where a cast would round up.
        {At(2001y / January / 1, 0, 0, 0) + milliseconds{999}, "Mon, 01 Jan 2001 00:00:00"},
        {sys_days{1970y / January / 1} - milliseconds{500}, "Wed, 31 Dec 1969 23:59:59"},
        // 2100 is no leap year: 28 February is followed by 1 March.
        {At(2100y / February / 28, 23, 59, 59) + seconds{1}, "Mon, 01 Mar 2100 00:00:00"},
    };
    // Each case covers one of these: a weekday, a year's end, a leap day, the epoch, dropped
    // fractions, or the year 2100 with no 29 February.
    for (const auto& c : cases) EXPECT_EQ(HttpDate(c.t), c.expected);
}

TEST(StatusPage, HeadCarriesStatus200AndAnAlreadyExpiredDate) {
    EXPECT_EQ(PageHead(At(2001y / January / 2, 10, 20, 30)),
              "HTTP/1.0 200 OK\r\n"
              "Expires: Mon, 01 Jan 2001 10:20:30 GMT\r\n"
              "Date: Tue, 02 Jan 2001 10:20:30 GMT\r\n"
              "Content-Type: text/html\r\n"
              "\r\n");
}

TEST(StatusPage, CurrentTimeHeadIsWellFormed) {
    const std::string head = PageHead();
    EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\nExpires: ", 0), 0u);
    // Every field has a fixed width (two-digit day and clock, three-letter names, four-digit
    // year), so a head for the present time is exactly as long as the 2001 one.
    EXPECT_EQ(head.size(), PageHead(At(2001y / January / 2, 10, 20, 30)).size());
}

}  // namespace
}  // namespace mk
