// One exit per site: held while used, given up after the idle time or when it failed (a
// move, counted), and other sites' exits named for the choice to step around.
#include "engine/site_exits.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

constexpr int64_t kIdle = 600000;

TEST(SiteExits, ASiteKeepsItsExitUntilItFailsOrTheSiteGoesIdle) {
  TSiteExits exits;
  EXPECT_EQ(exits.Held("example.com", 0, kIdle), "");
  EXPECT_EQ(exits.Hold("example.com", "10.0.0.1:3128", 0, kIdle), "") << "a first exit is no move";
  EXPECT_EQ(exits.Hold("example.org", "10.0.0.2:3128", 5, kIdle), "");
  EXPECT_EQ(exits.Held("example.com", kIdle - 1, kIdle), "10.0.0.1:3128");
  EXPECT_EQ(exits.HeldByOthers("example.com", 10, kIdle), std::vector<std::string>{"10.0.0.2:3128"});

  // Used again: the idle time counts from the last use.
  exits.Hold("example.com", "10.0.0.1:3128", 1000, kIdle);
  EXPECT_EQ(exits.Held("example.com", 1000 + kIdle - 1, kIdle), "10.0.0.1:3128");
  EXPECT_EQ(exits.Held("example.com", 1000 + kIdle, kIdle), "");
  EXPECT_TRUE(exits.HeldByOthers("example.com", 5 + kIdle, kIdle).empty()) << "an idle site holds nothing";

  // Its exit fails: held no longer, and the next exit is a move.
  exits.ExitFailed("10.0.0.1:3128");
  EXPECT_EQ(exits.Held("example.com", 2000, kIdle), "");
  EXPECT_EQ(exits.HeldByOthers("example.org", 2000, kIdle), std::vector<std::string>{});
  EXPECT_EQ(exits.Hold("example.com", "10.0.0.3:3128", 2000, kIdle), "10.0.0.1:3128");
  EXPECT_EQ(exits.Moves(), 1);
  // Back after its idle time the site simply starts afresh: no move.
  EXPECT_EQ(exits.Hold("example.com", "10.0.0.4:3128", 2000 + kIdle, kIdle), "");
  EXPECT_EQ(exits.Moves(), 1);

  const auto rows = exits.Rows(2000 + kIdle + 5, kIdle);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].site, "example.com");
  EXPECT_EQ(rows[0].exit, "10.0.0.4:3128");
  EXPECT_EQ(rows[0].idle_ms, 5);
  EXPECT_EQ(rows[0].requests, 1);
}

TEST(SiteExits, TheSitesRememberedStayBounded) {
  TSiteExits exits;
  for (size_t i = 0; i <= TSiteExits::kMaxSites; ++i)
    exits.Hold("site" + std::to_string(i), "10.0.0.1:1", static_cast<int64_t>(i), kIdle);
  EXPECT_EQ(exits.Rows(TSiteExits::kMaxSites, kIdle).size(), TSiteExits::kMaxSites);
  EXPECT_EQ(exits.Held("site0", 10, kIdle), "") << "the one idle longest made room";
}

}  // namespace
}  // namespace mk
