#include "engine/proxy_health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "common/prompt.h"
#include "common/random.h"
#include "common/settings.h"
#include "engine/route_selection.h"
#include "support/engine_test_support.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "proxylist/time_texts.h"

namespace mk {
namespace {

// Counts the questions about a less private route and answers each No at once.
class CountingPrompt : public PromptPort {
 public:
  void Message(const std::string&) override {}
  void Information(const std::string&) override {}
  void Warning(const std::string&) override {}
  void AskYesNo(const std::string&, std::function<void(PromptAnswer)> answer) override {
    ++questions;
    if (answer) answer(reply);
  }
  void AskYesCancel(const std::string&, std::function<void(PromptAnswer)>) override {}
  void OpenUrl(const std::string&) override {}
  void Beep() override {}
  std::atomic<int> questions{0};
  PromptAnswer reply = PromptAnswer::No;
};

ProxyEntry Proxy(const std::string& addr, const std::string& speed = "00:00:01") {
  ProxyEntry e;
  e.Addr = addr;
  e.SubItems = {"3128", "2026-12-01 10:00:00", "Yes", "YES", speed};
  return e;
}

class ProxyHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings() = TSettings{};
    Settings().httpproxy_typ = smMurkel;
    PublishSettings();
    SetPromptPort(prompt_);
    SetAppReactor(&Reactor::ForThisThread());
    SeedRandom(11);
  }
  void TearDown() override {
    route_.reset();
    Reactor::ForThisThread().RunOnce(0);
    SetAppReactor(nullptr);
    SetPromptPort(nullptr);
    Settings() = TSettings{};
    PublishSettings();
  }
  TRouteSelection& Route() {
    if (!route_) {
      route_ = std::make_unique<TRouteSelection>(rows_, nodes_, [this] { return now_.load(); });
      route_->OnRouteLog = [this](const std::string& line) {
        std::lock_guard lock(log_mutex_);
        log_.push_back(line);
      };
      route_->OnProxyFailed = [this](const TProxyFailureNotice& n) { notices_.push_back(n); };
    }
    return *route_;
  }
  void Set(auto member, auto value) {
    Settings().*member = value;
    PublishSettings();
  }
  std::string Onward(const THopSet& avoid = {}) {
    std::string host, port;
    Route().ChooseOnwardProxy(host, port, TProxyUse::kPlain, avoid);
    return host;
  }
  // Runs fn on a thread of its own, as a session does, turning the app thread meanwhile.
  void OnSession(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
      fn();
      done = true;
    });
    if (!PumpUntil([&] { return done.load(); })) Route().CancelQuestions();
    thread.join();
  }
  bool Logged(const std::string& line) {
    std::lock_guard lock(log_mutex_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  Published<ProxyRows> rows_;
  Published<TLineList> nodes_;
  std::atomic<int64_t> now_{90'000'000};
  std::shared_ptr<CountingPrompt> prompt_ = std::make_shared<CountingPrompt>();
  std::unique_ptr<TRouteSelection> route_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  std::vector<TProxyFailureNotice> notices_;
};

// ---- the table

TEST(ProxyHealthTable, FailuresPenaliseLongerInARowAndAnswersBringTheRowDown) {
  // F: a failed hop, S: a whole answer, T: a refused tunnel, +: ten seconds pass.
  const struct {
    const char* events;
    int failures;
    int64_t penalised_for_ms;
  } cases[] = {
      {"", 0, 0},
      {"F", 1, 10'000},
      {"FF", 2, 20'000},
      {"FFF", 3, 40'000},
      {"FFFFFF", 6, 300'000},  // 320 s capped
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 72, 300'000},
      {"F+", 1, 0},         // served its time
      {"FF+", 2, 10'000},   // 20 s from the second failure
      {"FS", 0, 10'000},    // an answer lowers the row; the penalty running stays
      {"FFFS", 2, 40'000},  // one answer does not undo a row of failures
      {"FFFS+++++F", 3, 40'000},
      {"FSF", 1, 10'000},   // failing every other time: out for the first step each time
      {"FSSSF", 1, 10'000},
      {"T", 0, 0},          // may serve plain requests well: the tunnel refusals see to tunnels
      {"FFT", 2, 20'000},
  };
  for (const auto& c : cases) {
    TProxyHealth health;
    int64_t now = 1000;
    for (const char* e = c.events; *e; ++e) {
      if (*e == 'F') health.Failure("p", "80", THopFailure::kReset, now);
      if (*e == 'T') health.Failure("p", "80", THopFailure::kRefusesTunnel, now);
      if (*e == 'S') health.Answer("p", "80", 100, 0, 0, now);
      if (*e == '+') now += 10'000;
    }
    const auto rows = health.Rows(now);
    const TProxyHealthRow row = rows.empty() ? TProxyHealthRow{} : rows[0];
    EXPECT_EQ(row.failures, c.failures) << c.events;
    EXPECT_EQ(row.penalised_for_ms, c.penalised_for_ms) << c.events;
    const auto standing = health.Standings({TProxyHealth::Key("p", "80")}, now);
    EXPECT_EQ(standing[0].penalised_for_ms, c.penalised_for_ms) << c.events;
  }
}

TEST(ProxyHealthTable, RowsShowSmoothedFiguresRelativeToNowAndStayBounded) {
  TProxyHealth health(3);
  health.Answer("b", "80", 100, 20'000, 100, 0);
  health.Answer("b", "80", 200, 20'000, 50, 0);  // 100 + 0.3 * (200 - 100)
  health.Answer("b", "80", 999, 100, 1, 0);      // a small body says nothing about throughput
  health.Failure("a", "8080", THopFailure::kTimedOut, 500);
  health.Answer("a", "80", -1, 0, 0, 500);  // no first byte measured
  auto rows = health.Rows(2500);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].host + ":" + rows[0].port, "a:80");
  EXPECT_EQ(rows[0].first_byte_ms, -1);
  EXPECT_EQ(rows[0].uses, 1);
  EXPECT_EQ(rows[1].host + ":" + rows[1].port, "a:8080");
  EXPECT_EQ(rows[1].penalised_for_ms, 8000);
  EXPECT_EQ(rows[1].last_failure, "time-out");
  EXPECT_EQ(rows[1].uses, 0);
  EXPECT_EQ(rows[2].host, "b");
  EXPECT_EQ(rows[2].uses, 3);
  EXPECT_EQ(rows[2].first_byte_ms, 391);  // 130 + 0.3 * (999 - 130)
  EXPECT_EQ(rows[2].bytes_per_second, 260'000);  // 200000 + 0.3 * (400000 - 200000)
  EXPECT_EQ(rows[2].last_failure, "");

  // Full: the row used longest ago makes room.
  health.Failure("c", "80", THopFailure::kRefused, 3000);
  rows = health.Rows(3000);
  ASSERT_EQ(health.Size(), 3u);
  EXPECT_EQ(rows[0].host + ":" + rows[0].port, "a:80");
  EXPECT_EQ(rows[1].host + ":" + rows[1].port, "a:8080");
  EXPECT_EQ(rows[2].host, "c");
}

TEST(ProxyHealthChoice, UnmeasuredCountsAsAverageAndTheSlowAreLeftToExploration) {
  // fast, slow, never used; only the last is stale.
  const std::vector<TProxyStanding> standings = {{0, 20, 0, false}, {0, 1500, 0, false}, {0, -1, 0, true}};
  std::mt19937_64 engine(5);
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  auto uniform = [&] { return dist(engine); };
  int picks[3] = {0, 0, 0};
  for (int i = 0; i < 10'000; ++i) ++picks[ChooseProxyIndex(standings, {false, false, false}, uniform)];
  // The unmeasured one weighs the average of the others, about half the fast one, and gets
  // the exploration share besides: about 0.1 + 0.9 / 3 = 40%.
  EXPECT_GT(picks[2], 3000);
  EXPECT_LT(picks[2], 5000);
  EXPECT_GT(picks[0], picks[2]);
  EXPECT_LT(picks[1], 50);

  // A failure in the row weighs a proxy down once its penalty is over; one still penalised
  // is out while another is usable.
  const std::vector<TProxyStanding> failed = {{0, 20, 2, false}, {0, 20, 0, false}, {5000, 1, 0, true}};
  int failed_picks[3] = {0, 0, 0};
  for (int i = 0; i < 10'000; ++i) ++failed_picks[ChooseProxyIndex(failed, {false, false, false}, uniform)];
  EXPECT_EQ(failed_picks[2], 0);
  EXPECT_GT(failed_picks[1], 10 * failed_picks[0]);
  EXPECT_GT(failed_picks[0], 100);
}

// ---- through the choosers

TEST_F(ProxyHealthTest, FailuresAreToldToTheAppThreadAndAStreakIsReportedOnce) {
  rows_.Set({Proxy("10.0.0.1")});
  for (int i = 0; i < 5; ++i) Route().NoteProxyFailure("10.0.0.1", "3128", THopFailure::kNoAnswer);
  EXPECT_TRUE(notices_.empty()) << "posted, not called on the noting thread";
  ASSERT_TRUE(PumpUntil([&] { return notices_.size() == 5; }));
  for (size_t i = 0; i < notices_.size(); ++i) {
    EXPECT_EQ(notices_[i].host + ":" + notices_[i].port, "10.0.0.1:3128");
    EXPECT_EQ(notices_[i].why, THopFailure::kNoAnswer);
    EXPECT_EQ(notices_[i].keeps_failing, i + 1 == kProxyKeepsFailingAfter) << i;
  }
  EXPECT_TRUE(Logged("penalty: proxy 10.0.0.1:3128 for 10 s (no answer)"));
  EXPECT_TRUE(Logged("penalty: proxy 10.0.0.1:3128 for 160 s (no answer)"));

  // Answers bring the row down to nothing; a new row is reported again.
  for (int i = 0; i < 5; ++i) Route().NoteProxyAnswer("10.0.0.1", "3128", 30, 0, 0);
  notices_.clear();
  for (int i = 0; i < kProxyKeepsFailingAfter; ++i) Route().NoteProxyFailure("10.0.0.1", "3128", THopFailure::kReset);
  ASSERT_TRUE(PumpUntil([&] { return notices_.size() == 3; }));
  EXPECT_TRUE(notices_.back().keeps_failing);
  // Counted by kind for the metrics, each failure once.
  const auto failures = Route().HopFailures();
  EXPECT_EQ(failures[static_cast<size_t>(THopFailure::kNoAnswer)], 5);
  EXPECT_EQ(failures[static_cast<size_t>(THopFailure::kReset)], kProxyKeepsFailingAfter);
  EXPECT_EQ(failures[static_cast<size_t>(THopFailure::kRefused)], 0);

  // A notice still on its way when the route selection goes is dropped, not run.
  Route().NoteProxyFailure("10.0.0.1", "3128", THopFailure::kReset);
  route_.reset();
  PumpUntil([] { return false; }, 50);
  EXPECT_EQ(notices_.size(), 3u);
}

TEST_F(ProxyHealthTest, AnswersCutShortWeighAProxyDownButOnlyItsOwnFailuresWriteItOff) {
  rows_.Set({Proxy("10.0.0.1")});
  for (int i = 0; i < 5; ++i) Route().NoteProxyFailure("10.0.0.1", "3128", THopFailure::kCutShort);
  ASSERT_TRUE(PumpUntil([&] { return notices_.size() == 5; }));
  for (const TProxyFailureNotice& notice : notices_) EXPECT_FALSE(notice.keeps_failing);
  EXPECT_TRUE(Logged("penalty: proxy 10.0.0.1:3128 for 160 s (answer cut short)"));
  // A failure of its own in the same row writes it off at once.
  Route().NoteProxyFailure("10.0.0.1", "3128", THopFailure::kRefused);
  ASSERT_TRUE(PumpUntil([&] { return notices_.size() == 6; }));
  EXPECT_TRUE(notices_.back().keeps_failing);
}

TEST_F(ProxyHealthTest, AServerThatCutsEveryProxyOffCostsNoProxyItsPlace) {
  rows_.Set({Proxy("a"), Proxy("b")});
  Route().NoteProxyFailure("a", "3128", THopFailure::kReset, "cutting.example");
  now_ += 100;
  for (int i = 0; i < 5; ++i) Route().NoteProxyFailure("b", "3128", THopFailure::kCutShort, "cutting.example");
  Route().NoteProxyFailure("a", "3128", THopFailure::kNoAnswer, "cutting.example");
  // "a" paid for the first failure, before anyone could tell; the rest were the server's.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Onward(), "b");
  EXPECT_TRUE(Logged("no penalty: proxy b:3128 (answer cut short), cutting.example failed through other proxies too"));
  EXPECT_EQ(Route().DestinationFaults(), 6);
  EXPECT_EQ(Route().HopFailures()[static_cast<size_t>(THopFailure::kCutShort)], 5);
  ASSERT_TRUE(PumpUntil([&] { return notices_.size() == 1; }));
  PumpUntil([] { return false; }, 50);
  EXPECT_EQ(notices_.size(), 1u) << "only the proxy's own failure is told to the list";

  // A proxy failing every destination on its own is still blamed, whoever else fails.
  for (const char* site : {"one.example", "two.example", "three.example"})
    Route().NoteProxyFailure("b", "3128", THopFailure::kReset, site);
  ASSERT_TRUE(PumpUntil([&] { return notices_.size() == 4; }));
  EXPECT_TRUE(notices_.back().keeps_failing);
}

TEST_F(ProxyHealthTest, ChoosersSkipPenalisedAndAvoidedProxiesButNeverGoLessPrivateForAPenalty) {
  Set(&TSettings::fasttime, 10);
  const struct {
    int speed_mode;
    const char* name;
  } modes[] = {{0, "any"}, {1, "fast by checked speed"}, {3, "the fastest"}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    Set(&TSettings::speed_mode, m.speed_mode);
    route_.reset();
    // "a" is the fastest by its check, so speed_mode 3 would take it.
    rows_.Set({Proxy("a", "00:00:01"), Proxy("b", "00:00:02")});
    Route().NoteProxyFailure("a", "3128", THopFailure::kRefused);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Onward(), "b");
    std::string host, port, key;
    bool stop = true;
    EXPECT_TRUE(Route().ChooseProxyRoute(host, port, "1", stop));
    EXPECT_EQ(host, "b");
    // Without nodes the user's Yes sends the request through a public proxy: the same one.
    Settings().httpproxy_typ = smSuperMurkel;
    route_.reset();
    Route().NoteProxyFailure("a", "3128", THopFailure::kRefused);
    prompt_->reply = PromptAnswer::Yes;
    OnSession([&] { Route().ChooseNodeRoute(host, port, key, stop, "2"); });
    prompt_->reply = PromptAnswer::No;
    EXPECT_FALSE(stop);
    EXPECT_EQ(host, "b");
    Settings().httpproxy_typ = smMurkel;
    PublishSettings();

    // Both penalised: the one back first, "a", rather than a question about Direct Net.
    route_.reset();
    prompt_->questions = 0;
    Route().NoteProxyFailure("a", "3128", THopFailure::kRefused);
    now_ += 1;
    Route().NoteProxyFailure("b", "3128", THopFailure::kRefused);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Onward(), "a");
    EXPECT_TRUE(Route().ChooseProxyRoute(host, port, "3", stop));
    EXPECT_EQ(host, "a");
    EXPECT_FALSE(stop);
    EXPECT_EQ(prompt_->questions, 0);
    // A hop the request already failed on is out for it whatever its penalty.
    EXPECT_EQ(Onward({"a:3128"}), "b");
    EXPECT_FALSE(Route().ChooseProxyRoute(host, port, "4", stop, TProxyUse::kPlain, {"a:3128", "b:3128"}));
    EXPECT_EQ(prompt_->questions, 1);
    // Once "a" has served its time it is chosen again ("b" has a millisecond to go).
    now_ += kProxyPenaltyFirstMs - 1;
    EXPECT_EQ(Onward(), "a");
  }
}

TEST_F(ProxyHealthTest, TheFastestByUseRefinesTheCheckedSpeed) {
  Set(&TSettings::speed_mode, 3);
  rows_.Set({Proxy("checked-fast", "00:00:01"), Proxy("checked-slow", "00:00:02"), Proxy("unmeasured", "00:00:03")});
  EXPECT_EQ(Onward(), "checked-fast");
  Route().NoteProxyAnswer("checked-fast", "3128", 1800, 0, 0);
  Route().NoteProxyAnswer("checked-slow", "3128", 400, 0, 0);
  // 400 ms against 1800 and, unmeasured, the checked 3 s.
  EXPECT_EQ(Onward(), "checked-slow");
  Route().NoteProxyAnswer("checked-slow", "3128", 5000, 0, 0);  // smoothed: 1780
  EXPECT_EQ(Onward(), "checked-slow");
  Route().NoteProxyAnswer("checked-slow", "3128", 5000, 0, 0);  // 2746
  EXPECT_EQ(Onward(), "checked-fast");
}

TEST_F(ProxyHealthTest, TheFastProxyTakesMostRequestsAndTheSlowOneIsStillTriedNowAndThen) {
  rows_.Set({Proxy("fast"), Proxy("slow")});
  Route().OnRouteLog = nullptr;
  Route().NoteProxyAnswer("fast", "3128", 20, 0, 0);
  Route().NoteProxyAnswer("slow", "3128", 1500, 0, 0);
  // Both figures fresh: the slow proxy is all but left alone, and having taken the fast one
  // last time never sends a request to the slow one.
  std::map<std::string, int> fresh;
  for (int i = 0; i < 1000; ++i) ++fresh[Onward()];
  EXPECT_GE(fresh["fast"], 980);
  // Both figures stale: a share goes to noticing whether the slow one got faster.
  now_ += kProxyFigureStaleMs;
  std::map<std::string, int> stale;
  for (int i = 0; i < 1000; ++i) ++stale[Onward()];
  EXPECT_GE(stale["fast"], 880);
  EXPECT_GE(stale["slow"], 15);
  // It did: from its next answers on it takes its share.
  for (int i = 0; i < 20; ++i) Route().NoteProxyAnswer("slow", "3128", 20, 0, 0);
  Route().NoteProxyAnswer("fast", "3128", 20, 0, 0);
  std::map<std::string, int> even;
  for (int i = 0; i < 1000; ++i) ++even[Onward()];
  EXPECT_GE(even["slow"], 400);
  EXPECT_GE(even["fast"], 400);
}

TEST_F(ProxyHealthTest, OnceAFewProxiesCarryAFreshVerdictOfOurOwnOnlyTheyAreChosen) {
  const std::string now_text = FormatLastTest(std::chrono::system_clock::now());
  auto own = [&](const std::string& addr, const std::string& working = "Yes") {
    ProxyEntry row = Proxy(addr);
    row.SubItems[siLastTest] = now_text;
    row.SubItems[siWorking] = working;
    row.Verified = now_text;
    return row;
  };
  // A list's own recent "Yes" (a download's, say): as recent as ours, but not ours.
  ProxyEntry listed = Proxy("listed");
  listed.SubItems[siLastTest] = now_text;
  Route().OnRouteLog = nullptr;
  auto picks_of = [&](int n, const THopSet& avoid = {}) {
    std::map<std::string, int> picks;
    for (int i = 0; i < n; ++i) ++picks[Onward(avoid)];
    return picks;
  };

  // Too few of our own yet: the others still serve.
  rows_.Set({Proxy("stale"), own("own1"), listed, own("own2"), own("own-no", "No")});
  auto picks = picks_of(400);
  EXPECT_GE(picks["stale"], 30);
  EXPECT_GE(picks["listed"], 30);
  EXPECT_EQ(picks["own-no"], 0);

  // A few: only they, whatever the list says of the rest.
  rows_.Set({Proxy("stale"), own("own1"), listed, own("own2"), own("own3")});
  picks = picks_of(300);
  EXPECT_EQ(picks["stale"] + picks["listed"], 0) << "a verdict we did not make may hide a block page";
  EXPECT_GE(picks["own1"], 50);
  // A request that failed on one of them has too few left: the others take it.
  EXPECT_TRUE(Onward({"own1:3128"}) != "own1");
  picks = picks_of(300, {"own1:3128"});
  EXPECT_GE(picks["stale"] + picks["listed"], 30);

  // With re-checking off, verdicts do not age and nobody's is preferred.
  Set(&TSettings::recheck_age, 0);
  picks = picks_of(500);
  EXPECT_GE(picks["stale"], 30);
  EXPECT_GE(picks["listed"], 30);
}

TEST_F(ProxyHealthTest, ASiteKeepsItsExitUntilItIsPenalisedOrCrawlsWhileOthersMayNot) {
  rows_.Set({Proxy("a"), Proxy("b"), Proxy("c")});
  Route().OnRouteLog = nullptr;
  auto site_pick = [&](const std::string& site) {
    std::string host, port;
    bool stop = false;
    EXPECT_TRUE(Route().ChooseProxyRoute(host, port, "x", stop, TProxyUse::kPlain, {}, site));
    return host;
  };
  const std::string held = site_pick("example.com");
  for (int i = 0; i < 50; ++i) ASSERT_EQ(site_pick("example.com"), held) << i;
  // Other sites step around the exits held while others can serve.
  const std::string second = site_pick("other.org");
  const std::string third = site_pick("third.net");
  EXPECT_NE(second, held);
  EXPECT_NE(third, held);
  EXPECT_NE(third, second);
  // Slow, with others not known to be as slow: the site moves, counted.
  Route().NoteProxyAnswer(held, "3128", 2500, 0, 0);
  const std::string moved = site_pick("example.com");
  EXPECT_NE(moved, held);
  EXPECT_EQ(Route().SiteMoves(), 1);
  EXPECT_EQ(site_pick("example.com"), moved);
  // Penalised: it moves again.
  Route().NoteProxyFailure(moved, "3128", THopFailure::kReset);
  EXPECT_NE(site_pick("example.com"), moved);
  EXPECT_EQ(Route().SiteMoves(), 2);
  // Off: no site holds anything; requests spread over the unpenalised proxies.
  Set(&TSettings::site_exits, false);
  std::map<std::string, int> picks;
  for (int i = 0; i < 60; ++i) ++picks[site_pick("example.com")];
  EXPECT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks.count(moved), 0u);
}

TEST_F(ProxyHealthTest, AProxyStillWaitingForItsFirstAnswersIsHandedNoMoreRequests) {
  rows_.Set({Proxy("a"), Proxy("b")});
  Route().OnRouteLog = nullptr;
  std::string host, port;
  bool stop = false;
  ASSERT_TRUE(Route().ChooseProxyRoute(host, port, "x", stop));
  const std::string other = host == "a" ? "b" : "a";
  // Its hop has waited two seconds without a word: the other takes nearly every request.
  now_ += 2000;
  std::map<std::string, int> picks;
  for (int i = 0; i < 500; ++i) ++picks[Onward()];
  EXPECT_GE(picks[other], 490);
  // A short wait is no sign of anything yet.
  Route().NoteProxyAnswer(host, "3128", 10, 0, 0);
  Route().NoteProxyAnswer(other, "3128", 10, 0, 0);
  ASSERT_TRUE(Route().ChooseProxyRoute(host, port, "x", stop));
  now_ += kProxyPendingCountsAfterMs / 2;
  picks.clear();
  for (int i = 0; i < 500; ++i) ++picks[Onward()];
  EXPECT_GE(picks["a"], 150);
  EXPECT_GE(picks["b"], 150);
  // Its answer ends the wait.
  now_ += 5000;
  Route().NoteProxyAnswer(host, "3128", 10, 0, 0);
  picks.clear();
  for (int i = 0; i < 500; ++i) ++picks[Onward()];
  EXPECT_GE(picks[host], 150);
}

// Noting and choosing from several threads at once, for the thread sanitizer; bounded.
TEST_F(ProxyHealthTest, SessionsNoteAndChooseFromManyThreadsAtOnce) {
  rows_.Set({Proxy("10.0.0.1"), Proxy("10.0.0.2"), Proxy("10.0.0.3"), Proxy("10.0.0.4")});
  Route().OnRouteLog = nullptr;
  std::atomic<int> unrouted{0};
  std::atomic<int> running{4};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string host, port;
        bool stop = true;
        if (!Route().ChooseProxyRoute(host, port, "1", stop) || stop) ++unrouted;
        if ((i + t) % 3 == 0)
          Route().NoteProxyFailure(host, port, THopFailure::kReset);
        else
          Route().NoteProxyAnswer(host, port, i % 50, 10'000, 5);
        if (i % 50 == 0) Route().ProxyHealth();
        now_ += 7;
      }
      --running;
    });
  PumpUntil([&] { return running == 0; }, 30'000);
  for (auto& t : threads) t.join();
  PumpUntil([] { return false; }, 50);
  EXPECT_EQ(unrouted, 0);
  EXPECT_EQ(prompt_->questions, 0);
  EXPECT_EQ(Route().ProxyHealth().size(), 4u);
  EXPECT_GT(notices_.size(), 0u);
}

}  // namespace
}  // namespace mk
