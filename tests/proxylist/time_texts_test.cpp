/*
 * Tests the speed texts and last-test timestamps that the proxy list stores. FormatSpeed writes a
 * fixed-width hours, minutes and seconds text, and ParseSpeed accepts only that exact shape.
 * FormatLastTest writes a 19-character date and time that ParseLastTest reads back to the whole
 * second. The tests also show that sorting these texts orders them like the times they stand for.
 */
#include "proxylist/time_texts.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace mk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The cases check truncation (999 ms gives zero) and clamping of negative durations. For the cap,
// 400,000,000 ms is 400,000 s, which exceeds 99:59:59 (359,999 s), so the text stops at the
// two-digit hour limit.
TEST(TimeTextsTest, SpeedReadsBackAsTheDurationItWasWrittenFrom) {
  struct Case {
    milliseconds duration;
    std::string text;
    seconds read;
  } cases[] = {
      {milliseconds(0), "00:00:00", seconds(0)},
      {milliseconds(999), "00:00:00", seconds(0)},  // whole seconds, cut off below
      {milliseconds(10'500), "00:00:10", seconds(10)},
      {milliseconds(3'723'000), "01:02:03", seconds(3723)},
      {milliseconds(-5), "00:00:00", seconds(0)},
      {milliseconds(400'000'000), "99:59:59", seconds(359'999)},  // capped: two hour digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatSpeed(c.duration), c.text) << c.duration.count();
    EXPECT_EQ(ParseSpeed(c.text), c.read) << c.text;
  }
}

// Only exactly two digits per field with colon separators and in-range minutes and seconds parse;
// blanks, short fields, 60 and bare numbers are rejected.
TEST(TimeTextsTest, SpeedTextsThatWereNotWrittenByUsAreNoDuration) {
  for (std::string text : {"", "0:00:10", "00:00:1", "00:60:00", "00:00:60", "00-00-10", " 00:00:10", "00:00:10 ",
                           "aa:bb:cc", "10"})
    EXPECT_FALSE(ParseSpeed(text)) << "[" << text << "]";
}

// Zero-padded fixed-width texts sort like their durations, so sorting the texts and the seconds
// separately pairs them up again.
TEST(TimeTextsTest, SpeedTextsSortLikeTheirDurations) {
  std::vector<int> secs = {7200, 5, 59, 60, 3599, 600, 0, 359'999};
  std::vector<std::string> texts;
  for (int s : secs) texts.push_back(FormatSpeed(seconds(s)));
  std::sort(texts.begin(), texts.end());
  std::sort(secs.begin(), secs.end());
  for (size_t i = 0; i < secs.size(); ++i) EXPECT_EQ(ParseSpeed(texts[i]), seconds(secs[i]));
}

TEST(TimeTextsTest, LastTestReadsBackToTheSecond) {
  auto now = std::chrono::system_clock::now();
  std::string text = FormatLastTest(now);
  ASSERT_EQ(text.size(), 19u) << text;
  // Parsing gives the time floored to whole seconds, since the text holds no fractions.
  EXPECT_EQ(ParseLastTest(text), std::chrono::floor<seconds>(now));
  // The time of day is the part of the text after its first 11 characters.
  EXPECT_EQ(FormatTimeOfDay(now), text.substr(11));
  // Text order is time order.
  EXPECT_LT(FormatLastTest(now - std::chrono::hours(30)), text);

  // The rejected texts cover an impossible day of the month, month 13, hour 24 and other
  // separators or field orders.
  for (std::string bad : {"", "2024-02-30 10:00:00", "2024-13-01 10:00:00", "2024-05-01 24:00:00",
                          "2024-05-01T10:00:00", "01.05.2024 10:00:00"})
    EXPECT_FALSE(ParseLastTest(bad)) << bad;
}

}  // namespace
}  // namespace mk
