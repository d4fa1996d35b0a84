#include "directory/table_clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "directory/node_table.h"

namespace mk::directory {
namespace {

constexpr int64_t kMs = 1'000'000;  // nanoseconds
constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kHour = 3600 * kSecond;
constexpr int64_t kStart = 1'700'000'000 * kSecond;  // any wall-clock time

// The machine's clocks as a test moves them: the wall clock may be set, the monotonic one
// only runs.
struct FakeClocks {
  int64_t monotonic = 42 * kSecond;
  int64_t wall_offset = kStart - monotonic;
  void Run(int64_t ns) { monotonic += ns; }
  void SetWall(int64_t step) { wall_offset += step; }
  int64_t Wall() const { return monotonic + wall_offset; }
  TableClock Clock() {
    return TableClock([this] { return Wall(); }, [this] { return monotonic; });
  }
};

// A node stored and answered at the start, a wall-clock step a few seconds later: its
// next probe falls due after the interval, not earlier and not an hour late, and it is
// forgotten after the expiry, not at the step and not an hour late.
TEST(TableClockTest, AWallClockStepNeitherFiresNorStallsTheTablesDeadlines) {
  constexpr int64_t kIntervalMs = 10'000;
  constexpr int64_t kExpiryMs = 60'000;
  const struct {
    const char* what;
    int64_t step;
  } cases[] = {{"set forward an hour", kHour}, {"set back an hour", -kHour}, {"set forward a day", 24 * kHour}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = std::filesystem::temp_directory_path() / ("mk_table_clock_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string error;
    auto table = NodeTable::Open((dir / "nodes.db").string(), TablePolicy{.expiry_ms = kExpiryMs}, &error);
    ASSERT_TRUE(table) << error;

    FakeClocks machine;
    TableClock clock = machine.Clock();
    ASSERT_EQ(table->Store("10.0.0.1", Announcement{14000, "KEY", "2.7", "0", ""}, clock.NowMs()), StoreOutcome::kNew);
    table->RecordProbe(table->All().at(0), true, clock.NowMs());

    machine.Run(5 * kSecond);
    machine.SetWall(c.step);
    const int64_t after_step = clock.NowMs();
    // A stamp made now reads as about five seconds after the start, not an hour off.
    EXPECT_NEAR(after_step, kStart / kMs + 5000, 100);
    EXPECT_EQ(table->Listed(after_step).size(), 1u);
    EXPECT_EQ(table->Forget(after_step), 0);
    EXPECT_TRUE(table->DueForProbe(after_step, kIntervalMs, 10).empty());

    machine.Run(6 * kSecond);
    EXPECT_EQ(table->DueForProbe(clock.NowMs(), kIntervalMs, 10).size(), 1u);

    machine.Run(kExpiryMs * kMs);
    const int64_t past_expiry = clock.NowMs();
    EXPECT_TRUE(table->Listed(past_expiry).empty());
    EXPECT_EQ(table->Forget(past_expiry), 1);
    table.reset();
    std::filesystem::remove_all(dir);
  }
}

// The time follows the wall clock in the end, a little at a time, and never runs back.
TEST(TableClockTest, TheTimeCatchesUpWithTheWallClockWithoutRunningBack) {
  const struct {
    const char* what;
    int64_t step;
    int64_t run;  // enough for the time to catch up: a hundred times the step
  } cases[] = {{"a drift ahead", 2 * kSecond, 300 * kSecond},
               {"a drift behind", -2 * kSecond, 300 * kSecond},
               {"an hour back", -kHour, 101 * kHour}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClocks machine;
    TableClock clock = machine.Clock();
    machine.SetWall(c.step);
    int64_t last = clock.NowMs();
    for (int64_t ran = 0; ran < c.run; ran += c.run / 1000) {
      machine.Run(c.run / 1000);
      const int64_t now = clock.NowMs();
      ASSERT_GE(now, last);
      last = now;
    }
    EXPECT_EQ(last, machine.Wall() / kMs);
  }
}

}  // namespace
}  // namespace mk::directory
