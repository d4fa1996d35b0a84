// Whose fault a cut answer is: the same destination failing through two proxies within a
// few seconds is the destination's; anything else stays the proxy's.
#include "engine/destination_faults.h"

#include <gtest/gtest.h>

#include <vector>

namespace mk {
namespace {

struct TFailureCase {
  const char* destination;
  const char* proxy;
  THopFailure why;
  int64_t at;
  bool destinations;  // what Failed says of this failure
};

TEST(DestinationFaults, TwoProxiesFailingOneDestinationAtOnceBlameTheDestination) {
  constexpr auto kReset = THopFailure::kReset;
  const struct {
    const char* name;
    std::vector<TFailureCase> failures;
  } cases[] = {
      {"a server that resets everyone",
       {{"site", "a:1", kReset, 0, false},
        {"site", "b:1", THopFailure::kCutShort, 100, true},
        {"site", "a:1", THopFailure::kNoAnswer, 200, true}}},
      {"one proxy failing again and again", {{"site", "a:1", kReset, 0, false}, {"site", "a:1", kReset, 10, false}}},
      {"two destinations", {{"one", "a:1", kReset, 0, false}, {"two", "b:1", kReset, 10, false}}},
      {"too far apart",
       {{"site", "a:1", kReset, 0, false}, {"site", "b:1", kReset, TDestinationFaults::kWindowMs, false}}},
      {"just within the window",
       {{"site", "a:1", kReset, 0, false}, {"site", "b:1", kReset, TDestinationFaults::kWindowMs - 1, true}}},
      // A refused connection, a page of the proxy's own or no HTTP at all are the proxy's
      // whatever it was asked for: they neither count nor are excused.
      {"failures of the proxy itself",
       {{"site", "a:1", THopFailure::kRefused, 0, false},
        {"site", "b:1", kReset, 10, false},
        {"site", "a:1", THopFailure::kBlockPage, 20, false},
        {"site", "a:1", THopFailure::kNotHttp, 30, false},
        {"site", "a:1", THopFailure::kTimedOut, 40, false}}},
      {"no destination named", {{"", "a:1", kReset, 0, false}, {"", "b:1", kReset, 10, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDestinationFaults faults;
    for (size_t i = 0; i < c.failures.size(); ++i) {
      const TFailureCase& f = c.failures[i];
      EXPECT_EQ(faults.Failed(f.destination, f.proxy, f.why, f.at), f.destinations) << "failure " << i;
    }
  }
}

TEST(DestinationFaults, TheTableStaysBoundedAndKeepsTheLatestDestinations) {
  TDestinationFaults faults;
  for (size_t i = 0; i < 3 * TDestinationFaults::kMaxDestinations; ++i)
    faults.Failed("site" + std::to_string(i), "a:1", THopFailure::kReset, static_cast<int64_t>(i));
  EXPECT_EQ(faults.Size(), TDestinationFaults::kMaxDestinations);
  const int64_t last = 3 * TDestinationFaults::kMaxDestinations - 1;
  EXPECT_TRUE(faults.Failed("site" + std::to_string(last), "b:1", THopFailure::kReset, last + 1));
  EXPECT_FALSE(faults.Failed("site0", "b:1", THopFailure::kReset, last + 2)) << "forgotten to make room";
  // Many failures of one destination keep a bounded row and still tell the proxies apart.
  for (int i = 0; i < 1000; ++i) faults.Failed("busy", "a:1", THopFailure::kReset, last + 3);
  EXPECT_TRUE(faults.Failed("busy", "b:1", THopFailure::kReset, last + 4));
}

}  // namespace
}  // namespace mk
