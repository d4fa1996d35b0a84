// The list learning without the user: which rows a pass re-checks, how fast background
// checks may start, that the user's own check holds them back, what a failed request
// writes into the list, and how the learned state reads in the status text.
#include "app/list_freshness.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "app/agent.h"
#include "support/app_test_support.h"
#include "app/reg_store.h"
#include "app/settings_store.h"
#include "net/app_thread.h"
#include "support/test_support.h"
#include "support/check_engine_fixture.h"
#include "proxylist/time_texts.h"

namespace mk {
namespace {

using namespace std::chrono_literals;
using test::FakeProxies;
using test::ProxyBehaviour;
using test::RunUntil;

// Each test builds a TListFreshness over the fixture's list and engine, with two hand-moved
// clocks: a tick in milliseconds (now_) and a wall time (wall_). Timing and age decisions
// therefore change only when a test moves one of them.
class ListFreshnessTest : public test::CheckEngineFixture {
 protected:
  void SetUp() override {
    CheckEngineFixture::SetUp();
    // The wall clock stands at 2024-06-01 12:00:00, so the row times in the tables read as fixed
    // ages; for example, "2024-06-01 11:50:00" is ten minutes old.
    wall_ = *ParseLastTest("2024-06-01 12:00:00");
  }
  void TearDown() override {
    // The freshness object holds the fixture's list and engine, so it goes before the engine
    // fixture tears down.
    freshness_.reset();
    CheckEngineFixture::TearDown();
  }

  // Built on the first call, after the test has added its rows. Both clocks are lambdas that read
  // the fixture's fields, so later changes to now_ and wall_ take effect at once.
  TListFreshness& Freshness() {
    if (!freshness_)
      freshness_ = std::make_unique<TListFreshness>(
          list_, Engine(), TListFreshness::TClock{[this] { return now_; }, [this] { return wall_; }});
    return *freshness_;
  }
  FakeProxies& Proxies(size_t count, ProxyBehaviour behaviour) {
    // Each fake proxy gets a loopback row on its own port, marked "Yes"/"YES" with a one-second
    // speed and no last-test time. IsStale therefore treats it as never tested, and a pass queues
    // it.
    proxies_ = std::make_unique<FakeProxies>(std::vector<ProxyBehaviour>(count, behaviour));
    for (size_t i = 0; i < count; ++i)
      list_.AddEntry("127.0.0.1", std::to_string(proxies_->Port(i)), "", "Yes", "YES", "00:00:01");
    return *proxies_;
  }
  // Formats the moment `age` before the wall clock in the list's last-test format; for example,
  // 3600 s gives "2024-06-01 11:00:00".
  std::string Ago(std::chrono::seconds age) const { return FormatLastTest(wall_ - age); }
  int Testing() const { return CountState(csTesting); }

  // Tests only ever add to the tick; it never goes back.
  int64_t now_ = 1000000;
  std::chrono::system_clock::time_point wall_;
  std::unique_ptr<TListFreshness> freshness_;
};

// A row is fresh only if this agent made its verdict and that verdict is younger than the re-check
// age. The last two rows are recent but only the list's word, so they are stale. Seven rows are
// stale in all: every row except the 11:50:00 and 11:00:01 ones.
TEST_F(ListFreshnessTest, APassQueuesTheRowsWithoutAFreshVerdictOfOurOwnPromisingFirst) {
  const struct {
    const char* last_test;
    const char* working;
    bool own;  // this agent's checker made the verdict
    bool stale;
  } rows[] = {
      {"", "No", true, true},                          // never tested: old
      {"yesterday", "Yes", true, true},                // unreadable
      {"2024-06-01 11:50:00", "Yes", true, false},     // ten minutes old
      {"2024-06-01 10:59:59", "", true, true},         // over an hour
      {"2024-06-01 11:00:01", "No", true, false},      // just under an hour
      {"2024-06-01 13:30:00", "Yes", true, true},      // ahead of the clock
      {"2024-05-31 09:00:00", "Yes", true, true},
      {"2024-06-01 11:55:00", "Yes", false, true},     // the list's word: recent, never ours
      {"2024-06-01 11:56:00", "No", false, true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    list_.AddEntry("10.0.0." + std::to_string(i + 1), "8080", rows[i].last_test, rows[i].working);
    // SetVerified marks the verdict as this agent's own, which is what lets a recent time count as
    // fresh.
    if (rows[i].own) list_.SetVerified(static_cast<int>(i), rows[i].last_test);
  }
  TListFreshness& freshness = Freshness();
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(freshness.IsStale(list_.Entry(static_cast<int>(i))), rows[i].stale) << rows[i].last_test;

  // Before the first pass is due, and while the list is not in use, nothing is queued.
  bool in_use = false;
  // Passes run only while this hook reports the list as in use.
  freshness.InUse = [&] { return in_use; };
  // The first tick comes before kFirstPassDelayMs has passed; the second comes after it but while
  // the list is out of use, so neither queues anything.
  freshness.Tick();
  now_ += TListFreshness::kFirstPassDelayMs;
  freshness.Tick();
  EXPECT_EQ(freshness.Queued(), 0);
  in_use = true;
  // The engine cannot check (no own address): what is queued stays queued.
  engine_->LocalAddresses = [] { return std::vector<std::string>{}; };
  freshness.Tick();
  EXPECT_EQ(freshness.Queued(), 7);
  // QueueStaleRows returns only the rows it newly adds; a row already in the queue is not added
  // twice.
  EXPECT_EQ(freshness.QueueStaleRows(), 0) << "queued once";
  // The next pass comes one re-check age in milliseconds divided by kPassesPerAge after this one.
  EXPECT_EQ(freshness.NextPassInMs(), 3600 * 1000 / TListFreshness::kPassesPerAge);
  // The "Yes" rows are tried first, the youngest verdict among them first, whoever made it.
  EXPECT_TRUE(engine_->CheckingLog().back().find("Cannot check 10.0.0.8") != std::string::npos)
      << engine_->CheckingLog().back();

  // A re-check age of zero turns background checks off: the tick empties the queue, and
  // NextPassInMs reports -1.
  Settings().recheck_age = 0;
  freshness.Tick();
  EXPECT_EQ(freshness.Queued(), 0);
  EXPECT_EQ(freshness.NextPassInMs(), -1);
}

TEST_F(ListFreshnessTest, StartsKeepToTheRateAndTheRunningBound) {
  // The proxies never answer, so no check ends, and the running count only grows.
  const int rows = TListFreshness::kMaxRunning + 4;
  Proxies(rows, ProxyBehaviour::kBlackHole);
  TListFreshness& freshness = Freshness();
  ASSERT_EQ(freshness.QueueStaleRows(), rows);

  const int per_second = TListFreshness::kMaxStartsPerSecond;
  freshness.Tick();
  // Two ticks at the same millisecond start no more than one second's budget of checks.
  freshness.Tick();
  EXPECT_EQ(freshness.Started(), per_second);
  // The budget renews exactly 1000 ms after the first starts: at 999 ms nothing more starts.
  now_ += 999;
  freshness.Tick();
  EXPECT_EQ(freshness.Started(), per_second);
  now_ += 1;
  freshness.Tick();
  // The second batch may be cut by the running bound, hence the min.
  EXPECT_EQ(freshness.Started(), std::min(2 * per_second, TListFreshness::kMaxRunning));
  for (int s = 0; s < 10; ++s) {
    now_ += 1000;
    freshness.Tick();
    EXPECT_LE(engine_->RunningQuietChecks(), TListFreshness::kMaxRunning);
  }
  EXPECT_EQ(freshness.Started(), TListFreshness::kMaxRunning);
  EXPECT_EQ(Testing(), TListFreshness::kMaxRunning);
  // Once kMaxRunning checks are running, the four rows beyond the bound stay queued.
  EXPECT_EQ(freshness.Queued(), rows - TListFreshness::kMaxRunning);
  // Background checks leave the check animation idle.
  EXPECT_EQ(engine_->Animation(), TCheckAnimation::Idle);
}

TEST_F(ListFreshnessTest, TheUsersCheckHoldsBackgroundChecksBack) {
  // Stalling proxies keep the user's check running until they are released.
  FakeProxies& proxies = Proxies(3, ProxyBehaviour::kStall);
  TListFreshness& freshness = Freshness();
  list_.SetSelected(0, true);
  engine_->CheckSelected();
  // Row 0 is under the user's check, so only rows 1 and 2 are queued.
  ASSERT_EQ(freshness.QueueStaleRows(), 2);  // the row under the user's check is left out

  // Three seconds of ticks start nothing while the user's check runs.
  for (int s = 0; s < 3; ++s, now_ += 1000) freshness.Tick();
  EXPECT_EQ(freshness.Started(), 0);
  EXPECT_EQ(freshness.Queued(), 2);

  proxies.ReleaseAll();
  ASSERT_TRUE(RunUntil(loop_, [&] { return engine_->RunningChecks() == 0; }));
  // Once the user's check has ended, a single tick starts both queued rows.
  freshness.Tick();
  EXPECT_EQ(freshness.Started(), 2);
  EXPECT_EQ(engine_->RunningQuietChecks(), 2);
}

TEST_F(ListFreshnessTest, AFailedRequestQueuesARecheckAndOneThatKeepsFailingIsWrittenOff) {
  // The never-tested row is the only stale one, because rows 1 and 2 carry fresh verdicts of this
  // agent's own.
  list_.AddEntry("10.0.0.1", "8080", "", "Yes", "YES", "00:00:02");
  list_.AddEntry("10.0.0.2", "3128", "2024-06-01 11:55:00", "Yes", "NO", "00:00:01");
  list_.AddEntry("10.0.0.2", "8080", "2024-06-01 11:55:00", "Yes", "YES", "00:00:01");
  for (int i : {1, 2}) list_.SetVerified(i, "2024-06-01 11:55:00");
  TListFreshness& freshness = Freshness();
  engine_->LocalAddresses = [] { return std::vector<std::string>{}; };  // nothing really starts
  ASSERT_EQ(freshness.QueueStaleRows(), 1);

  // A plain notice: the row stays as it is, its re-check goes before the old verdicts.
  freshness.ProxyFailed({"10.0.0.2", "3128", THopFailure::kTimedOut, false});
  EXPECT_EQ(list_.Entry(1).Working(), "Yes");
  EXPECT_EQ(list_.Entry(1).LastTest(), "2024-06-01 11:55:00");
  EXPECT_EQ(freshness.Queued(), 2);
  freshness.Tick();
  EXPECT_NE(engine_->CheckingLog().back().find("Cannot check 10.0.0.2"), std::string::npos);

  // It keeps failing: "No", now, "-", as a failed check writes it; the choosers' rows say so.
  wall_ += 90s;
  // The last field marks a proxy that keeps failing: the row is written off. Its state becomes
  // csInvalid, and the published rows that the choosers read change with it.
  freshness.ProxyFailed({"10.0.0.2", "3128", THopFailure::kNoAnswer, true});
  const ProxyEntry& row = list_.Entry(1);
  EXPECT_EQ(row.Working(), "No");
  EXPECT_EQ(row.LastTest(), "2024-06-01 12:01:30");
  EXPECT_EQ(row.Anonymous(), "-");
  EXPECT_EQ(row.State, csInvalid);
  EXPECT_EQ(list_.Rows()->at(1).Working(), "No");
  // Rows are matched on host and port, so the same host on port 8080 keeps its verdict.
  EXPECT_EQ(list_.Entry(2).Working(), "Yes") << "another port is another proxy";
  EXPECT_EQ(engine_->CheckingLog().back(), "10.0.0.2:3128 keeps failing your requests (no answer): marked not working");
  // The note counts both notices and gives the reason of the last one.
  EXPECT_EQ(freshness.Note("10.0.0.2", "3128"),
            "Failed your requests 2 times, last at 2024-06-01 12:01:30: no answer; marked not working");
  EXPECT_EQ(freshness.Note("10.0.0.2", "8080"), "");
}

TEST_F(ListFreshnessTest, AWrittenOffProxyIsCheckedAgainAndComesBackWhenItWorks) {
  // The forwarding fake proxy passes every check.
  Proxies(1, ProxyBehaviour::kForward);
  TListFreshness& freshness = Freshness();
  const TProxyFailureNotice keeps_failing{"127.0.0.1", list_.Entry(0).Port(), THopFailure::kRefused, true};

  // Without re-checks nothing would ever bring it back: use only penalises it.
  Settings().recheck_age = 0;
  // With re-checks off, a write-off is ignored and the row stays "Yes".
  freshness.ProxyFailed(keeps_failing);
  EXPECT_EQ(list_.Entry(0).Working(), "Yes");

  Settings().recheck_age = 3600;
  freshness.ProxyFailed(keeps_failing);
  ASSERT_EQ(list_.Entry(0).Working(), "No");
  // Its re-check soon after the failures finds it working again.
  freshness.Tick();
  ASSERT_EQ(freshness.Started(), 1);
  ASSERT_TRUE(RunUntil(loop_, [&] { return engine_->RunningChecks() == 0; }));
  EXPECT_EQ(list_.Entry(0).Working(), "Yes");

  // Written off again at once (a server that cuts its answers off fails every proxy): it
  // is not left out for minutes, its next re-check comes soon.
  freshness.ProxyFailed(keeps_failing);
  ASSERT_EQ(list_.Entry(0).Working(), "No");
  // The first re-check after a write-off waits kWrittenOffFirstRecheckMs after the last re-check.
  // Written-off rows are scanned every kWrittenOffScanMs, so a due re-check may start up to one
  // scan later.
  now_ += TListFreshness::kWrittenOffFirstRecheckMs - 1;
  freshness.Tick();
  EXPECT_EQ(freshness.Started(), 1) << "the last re-check was too recent";
  now_ += TListFreshness::kWrittenOffScanMs + 1;
  freshness.Tick();
  EXPECT_EQ(freshness.Started(), 2);
  ASSERT_TRUE(RunUntil(loop_, [&] { return engine_->RunningChecks() == 0; }));
  EXPECT_EQ(list_.Entry(0).Working(), "Yes");
}

TEST_F(ListFreshnessTest, AWrittenOffProxyThatStaysDownIsCheckedLessAndLessOften) {
  // Every check of this proxy fails, so each re-check leaves it written off.
  Proxies(1, ProxyBehaviour::kBlockPage);  // every check of it fails
  Settings().recheck_age = 3600;
  TListFreshness& freshness = Freshness();
  auto checks_done = [&] { return RunUntil(loop_, [&] { return engine_->RunningChecks() == 0; }); };
  freshness.ProxyFailed({"127.0.0.1", list_.Entry(0).Port(), THopFailure::kCutShort, true});
  freshness.Tick();
  ASSERT_EQ(freshness.Started(), 1);
  ASSERT_TRUE(checks_done());
  ASSERT_EQ(list_.Entry(0).Working(), "No");

  // Each gap is measured from the tick at which the previous re-check started.
  int64_t last_start = now_;
  int started = 1;
  // The wait doubles from 15 s up to 240 s, then stays at 300 s. The loop checks that nothing
  // starts 1 ms before each gap, and that the re-check has started one scan after it.
  for (int64_t gap : {15000, 30000, 60000, 120000, 240000, 300000, 300000}) {
    SCOPED_TRACE(gap);
    now_ = last_start + gap - 1;
    freshness.Tick();
    EXPECT_EQ(freshness.Started(), started) << "checked again too soon";
    now_ = last_start + gap + TListFreshness::kWrittenOffScanMs;
    freshness.Tick();
    ASSERT_EQ(freshness.Started(), ++started) << "not checked again";
    last_start = now_;
    ASSERT_TRUE(checks_done());
    EXPECT_EQ(list_.Entry(0).Working(), "No");
  }
}

TEST_F(ListFreshnessTest, AProxyIsRecheckedForFailuresAtMostOnceInTheGap) {
  FakeProxies& proxies = Proxies(1, ProxyBehaviour::kStall);
  TListFreshness& freshness = Freshness();
  const TProxyFailureNotice failed{"127.0.0.1", list_.Entry(0).Port(), THopFailure::kReset, false};
  freshness.ProxyFailed(failed);
  freshness.Tick();
  ASSERT_EQ(freshness.Started(), 1);
  proxies.ReleaseAll();
  ASSERT_TRUE(RunUntil(loop_, [&] { return engine_->RunningChecks() == 0; }));

  // The clock is still at the re-check's start, so a notice 1 ms inside kFailureRecheckGapMs
  // queues nothing, and one at exactly the gap queues the row again.
  now_ += TListFreshness::kFailureRecheckGapMs - 1;
  freshness.ProxyFailed(failed);
  EXPECT_EQ(freshness.Queued(), 0);
  now_ += 1;
  freshness.ProxyFailed(failed);
  EXPECT_EQ(freshness.Queued(), 1);
}

TEST(ProxyHealthStatusTest, PenalisedProxiesWithReasonAndTimeLeftThenTheMostUsedBounded) {
  // An empty table gives only the header line.
  EXPECT_EQ(ProxyHealthStatus({}), "Proxies learned from use: none yet\n");

  std::vector<TProxyHealthRow> rows;
  for (int i = 0; i < 10; ++i) {
    TProxyHealthRow row;
    row.host = "10.0.1." + std::to_string(i);
    row.port = "8080";
    row.failures = 3;
    row.penalised_for_ms = 1000 * (i + 1);
    row.last_failure = "time-out";
    rows.push_back(row);
  }
  for (int i = 0; i < 7; ++i) {
    TProxyHealthRow row;
    row.host = "10.0.2." + std::to_string(i);
    row.port = "3128";
    row.uses = 10 * i;
    row.first_byte_ms = 100 + i;
    // 512 * 1024 bytes a second is shown as 512 KiB/s.
    row.bytes_per_second = 512 * 1024;
    rows.push_back(row);
  }
  const std::string text = ProxyHealthStatus(rows);
  EXPECT_EQ(text.rfind("Proxies learned from use: 17, 10 penalised\n"
                       "  10.0.1.9:8080 penalised 10 s more: time-out (3 failures in a row)\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("  ... and 2 more penalised\n"), std::string::npos);
  EXPECT_EQ(text.find("10.0.1.0:"), std::string::npos) << "the shortest penalties are left out";
  EXPECT_NE(text.find("  10.0.2.6:3128 first byte 106 ms, 512 KiB/s, 60 uses\n"), std::string::npos);
  EXPECT_NE(text.find("  ... and 2 more with a learned speed\n"), std::string::npos);
  EXPECT_EQ(text.find("10.0.2.0:"), std::string::npos) << "the least used are left out";
  // The line count is the header, a full list of penalised lines, one "... and N more" line, a
  // full list of speed lines and a second "more" line; it holds only when both lists are cut at
  // their limits.
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')),
            1 + kStatusPenalisedLines + 1 + kStatusSpeedLines + 1);
}

TEST_F(ListFreshnessTest, AStoreFromBeforeTheRecheckAgeReadsWithoutTheConfigurationNotice) {
  ConfigCheckState() = ConfigCheck{};
  Settings().recheck_age = 120;
  WriteSettings("store.reg");
  std::string text = Read("store.reg");
  const size_t at = text.find("\"recheck_age\"=");
  ASSERT_NE(at, std::string::npos);
  // Erases from the key through the "\r\n" that follows it, so the whole line goes and the store
  // reads like one written before the setting existed.
  text.erase(at, text.find("\r\n", at) + 2 - at);
  Write("store.reg", text);

  Settings() = TSettings{};
  Settings().recheck_age = 7;
  ASSERT_TRUE(ReadSettings("store.reg"));
  EXPECT_FALSE(ConfigCheckState().pending);
  // The missing value falls back to 3600 rather than keeping the 7 set before, and it raises no
  // configuration notice.
  EXPECT_EQ(Settings().recheck_age, 3600);
}

using AgentWiringTest = testing::InTempDir;

TEST_F(AgentWiringTest, RouteSelectionsFailureNoticesReachTheListItsFileAndTheStatus) {
  Reactor::ForThisThread();
  // The one row's verdict comes from the file, so the status counts it as only the list's word.
  Write("plist.dat", "10.0.0.5\t8080\t2024-06-01 11:55:00\tYes\tYES\t00:00:01\r\n");
  AppPaths paths;
  paths.store_file = "store.reg";
  TAgent agent(paths, [] { return new TProxyClient(); });
  agent.Create({}, "0");
  ASSERT_TRUE(agent.Routes()->OnProxyFailed);
  EXPECT_NE(agent.Main()->StatusText().find(
                "Proxy verdicts: 0 checked here (0 working and fresh), 1 only the list's word, 0 never checked\n"),
            std::string::npos)
      << agent.Main()->StatusText();

  // The notice goes through the route selection's hook and reaches the agent's list, its learned
  // notes and its status.
  agent.Routes()->OnProxyFailed({"10.0.0.5", "8080", THopFailure::kCutShort, true});
  EXPECT_EQ(agent.ProxyList.Entry(0).Working(), "No");
  EXPECT_EQ(agent.LearnedState("10.0.0.5", "8080").find("Failed your requests 1 time, last at "), 0u);
  const std::string status = agent.Main()->StatusText();
  EXPECT_NE(status.find("Proxies learned from use: "), std::string::npos) << status;
  EXPECT_NE(status.find("Background re-check: verdicts older than 3600 s; 1 queued"), std::string::npos) << status;
  // Use wrote it off: that verdict is this agent's own.
  EXPECT_NE(status.find("Proxy verdicts: 1 checked here (0 working and fresh), 0 only the list's word"),
            std::string::npos)
      << status;
  // Searching back from the last character but one skips the final newline, so the substring is
  // the last status line.
  EXPECT_EQ(status.substr(status.rfind('\n', status.size() - 2) + 1), "Open questions: 0\n");

  // The file keeps its six fields a row as older versions read them; the write-off is
  // this agent's own verdict, its time in a seventh.
  agent.Quit();
  const std::string saved = Read("plist.dat");
  // Six tabs in the one row mean seven fields.
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\t'), 6) << saved;
  EXPECT_EQ(saved.rfind("10.0.0.5\t8080\t", 0), 0u);
  // The saved row has "No" for working and "-" for anonymity, keeps its speed, and has a tab after
  // the speed that leads to the seventh field.
  EXPECT_NE(saved.find("\tNo\t-\t00:00:01\t"), std::string::npos) << saved;
}

}  // namespace
}  // namespace mk
