// The session watch's judgement of one session in one tick: when an upstream's silence
// closes it, and what is never timed out.
#include "engine/session_watch.h"

#include <gtest/gtest.h>

#include <string>

namespace mk {
namespace {

TEST(FastTimerDecision, IdleSecondsRoundHalfToEvenAndOnlyAboveTheLimitClose) {
  struct Case {
    int64_t idle_ms;
    bool answered;
    bool closed;
  } cases[] = {
      {24400, false, false}, {24499, false, false}, {24500, false, false},  // 24 s
      {24501, false, true},  {24600, false, true},                          // 25 s
      {23500, false, false},                                                // 24 s, the even one
      {40400, true, false},  {40500, true, false},  {40600, true, true},    // the answered limit
      {24600, true, false},
  };
  const int64_t now = 1'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.idle_ms) + (c.answered ? " answered" : ""));
    TSessionSample s;
    s.last_activity = now - c.idle_ms;
    s.upstream_answered = c.answered;
    TSessionVerdict v = JudgeSession(s, now, 40, 24);
    EXPECT_EQ(v.idle_ms, c.idle_ms);
    EXPECT_EQ(v.idle_close, c.closed);
  }
  EXPECT_EQ(RoundHalfEvenSeconds(25500), 26);
  EXPECT_EQ(RoundHalfEvenSeconds(499), 0);
}

TEST(FastTimerDecision, NoActivityARetryOrAClosedBrowserIsNeverTimedOut) {
  const int64_t now = 10'000'000;
  TSessionSample closed_browser;  // last_activity -1
  closed_browser.counted = true;
  TSessionVerdict v = JudgeSession(closed_browser, now, 40, 24);
  EXPECT_EQ(v.idle_ms, -1);
  EXPECT_FALSE(v.idle_close);
  EXPECT_TRUE(v.overview_line);

  TSessionSample retrying;
  retrying.last_activity = now - 100000;
  retrying.retry_pending = true;
  v = JudgeSession(retrying, now, 40, 24);
  EXPECT_TRUE(v.retry);
  EXPECT_FALSE(v.idle_close);
  EXPECT_EQ(v.idle_ms, 100000);  // the overview still shows how long it was silent
  EXPECT_FALSE(v.overview_line);
}

}  // namespace
}  // namespace mk
