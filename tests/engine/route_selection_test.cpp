/*
 * Checks TRouteSelection, which picks each request's next hop. In Murkel Mode it takes a public
 * proxy from the published proxy rows; in SUPER Murkel Mode it takes a relay node from the
 * published node list. When none is usable it asks the user, through the prompt port, whether to
 * go by a less private route. The fixture builds one selection over rows_, nodes_, a tunnel
 * refusal table and a clock the test moves, and records its route log and information texts. A
 * question is answered on the app thread's reactor while its request waits on a session thread, so
 * tests run requests in Session threads and pump the reactor until a question appears or the
 * thread ends.
 */
#include "engine/route_selection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "common/prompt.h"
#include "common/random.h"
#include "common/settings.h"
#include "support/engine_test_support.h"
#include "net/app_thread.h"
#include "net/reactor.h"

namespace mk {
namespace {

// The texts the selection shows. Tests compare them whole, so any change of wording must be made
// here as well.
const std::string kTooFewProxies = "No working proxy was left to take this request in Murkel Mode.";
const std::string kTooFewNodes = "No usable relay node was left to take this request in SUPER Murkel Mode.";
const std::string kStopped =
    "For your privacy this request waits for your approval, and the surf mode stays as it is (stoponfailure). To "
    "surf on normally, choose a less private surf mode yourself.";
const std::string kUserChanged = "USER changed surfmode. Your change will be active with the next http-request!";
const std::string kAutoChanged = "Automatically changed into SUPER Murkel Mode";
const std::string kTooFewNodesForUser =
    "Too few relay nodes are known for SUPER Murkel Mode: it needs two that work or are untested. The surf mode is "
    "SUPER Murkel Mode all the same; a request that finds no node asks you before it goes by Murkel Mode. Update "
    "the node list, or try again in a few minutes.";

// The question names the request, the route it would take and what each answer does;
// with stoponfailure it offers the one request only.
std::string Question(const std::string& reason_text, const std::string& request,
                     bool nodes_wanted = false) {
  // The too-few-nodes reason, or a stoponfailure question flagged by nodes_wanted, offers a step
  // from SUPER Murkel Mode down to Murkel Mode; any other reason offers Murkel Mode down to Direct
  // Net. For example, kTooFewProxies with "42" reads "...Send the request for 42 by Direct Net?"
  // followed by the three answers.
  const bool nodes = nodes_wanted || reason_text == kTooFewNodes;
  const std::string lower = nodes ? "Murkel Mode" : "Direct Net";
  const std::string now = nodes ? "SUPER Murkel Mode" : "Murkel Mode";
  const std::string ask = reason_text + "\n\nSend the request for " + request + " by " + lower + "?\n\n";
  // With stoponfailure a single Yes is offered, and it covers this request only.
  if (reason_text == kStopped) return ask + "Yes sends this request only; the surf mode stays " + now + ".";
  return ask + "\"This request only\": this request goes by " + lower + "; the surf mode stays " + now +
         ".\n\"Switch the mode\": the surf mode becomes " + lower + " for every request.\n\"No\": this request is stopped.";
}

// Keeps each question for the test to answer (or answers at once, or drops it). Used on
// the app thread only.
class ScriptedPrompt : public PromptPort {
 public:
  // answer is null when the question was dropped or already answered at once, so a test must check
  // it before calling it.
  struct Asked {
    std::string text;
    std::function<void(PromptAnswer)> answer;
  };
  void Message(const std::string&) override {}
  void Information(const std::string&) override {}
  void Warning(const std::string&) override {}
  // Dropping discards the callback, so the request never hears an answer. answer_at_once replies
  // inside the call, before the question is recorded, and clears the callback so a late answer
  // cannot follow. The question is recorded either way.
  void AskYesNo(const std::string& text, std::function<void(PromptAnswer)> answer) override {
    if (drop_questions) answer = nullptr;
    if (answer_at_once && answer) {
      answer(*answer_at_once);
      answer = nullptr;
    }
    questions.push_back({text, std::move(answer)});
  }
  // Both kinds of Yes reach the test as they are: Once, or Yes for the mode.
  void AskOnceOrForGoodWithin(const std::string& text, std::chrono::milliseconds,
                              std::function<void(PromptAnswer)> answer) override {
    // It counts the questions that offer both "This request only" and "Switch the mode", then
    // records them like any yes/no question. The time limit is ignored here, so only the
    // selection's own QuestionTimeoutMs ends a wait.
    ++two_yes_questions;
    AskYesNo(text, std::move(answer));
  }
  void AskYesCancel(const std::string&, std::function<void(PromptAnswer)>) override {}
  void OpenUrl(const std::string&) override {}
  // The stoponfailure cases expect exactly one beep per question.
  void Beep() override { ++beeps; }

  std::vector<Asked> questions;
  std::optional<PromptAnswer> answer_at_once;
  bool drop_questions = false;
  int beeps = 0;
  int two_yes_questions = 0;
};

// SubItems hold, in order, the port, a check time, the working flag, the anonymity text and the
// speed. The defaults give a working, anonymous proxy with a one-second speed, which every choice
// rule accepts.
ProxyEntry Proxy(const std::string& addr, const std::string& port, const std::string& working = "Yes",
                 const std::string& anonymous = "YES", const std::string& speed = "00:00:01") {
  ProxyEntry e;
  e.Addr = addr;
  e.SubItems = {port, "2026-12-01 10:00:00", working, anonymous, speed};
  return e;
}

// The row reads address-14000-key-version-x-status, so every node listens on port 14000. The
// status field alone decides IsNodeUnavailable.
std::string Node(const std::string& addr, const std::string& key, const std::string& version = "2.7",
                 const std::string& status = "0") {
  return addr + "-14000-" + key + "-" + version + "-x-" + status;
}

class RouteSelectionTest : public ::testing::Test {
 protected:
  // Settings are reset to Murkel Mode and published before any selection exists. This thread's
  // reactor and the scripted prompt are installed, which makes the test thread the app thread. The
  // random seed is fixed so random choices repeat from run to run.
  void SetUp() override {
    Settings() = TSettings{};
    Settings().httpproxy_typ = smMurkel;
    Settings().tls_nodes_only = false;  // most node rows here carry no pin
    PublishSettings();
    SetPromptPort(prompt_);
    SetAppReactor(&Reactor::ForThisThread());
    SeedRandom(7);
  }
  // The selection goes first. One reactor turn then runs whatever it posted, before the reactor
  // and prompt are unhooked and the settings reset.
  void TearDown() override {
    route_.reset();
    Reactor::ForThisThread().RunOnce(0);
    SetAppReactor(nullptr);
    SetPromptPort(nullptr);
    Settings() = TSettings{};
    PublishSettings();
  }

  // The selection is made lazily, so a test can change settings, rows or callbacks first. Its
  // clock reads now_, and tests move time by adding to now_. The route log is locked because
  // choosers also run on session threads.
  TRouteSelection& Route() {
    if (!route_) {
      route_ = std::make_unique<TRouteSelection>(
          rows_, nodes_, [this] { return now_.load(); }, refusals_);
      route_->OnRouteLog = [this](const std::string& line) {
        std::lock_guard lock(log_mutex_);
        route_log_.push_back(line);
      };
      route_->OnInformation = [this](const std::string& text) { infos_.push_back(text); };
    }
    return *route_;
  }
  // For example, Set(&TSettings::anononly, true) writes the member and publishes the settings in
  // one step.
  void Set(auto member, auto value) {
    Settings().*member = value;
    PublishSettings();
  }
  std::vector<std::string> RouteLog() {
    std::lock_guard lock(log_mutex_);
    return route_log_;
  }

  // Runs fn on a thread of its own, as a session does, and turns the app thread's loop
  // until the thread's question is asked (when `asks`) and until it ends.
  struct Session {
    RouteSelectionTest& test;
    std::atomic<bool> done{false};
    std::thread thread;
    // The thread starts at once, and done is set only after fn returns.
    Session(RouteSelectionTest& t, std::function<void()> fn)
        : test(t), thread([this, fn] {
            fn();
            done = true;
          }) {}
    // This returns PumpUntil's result, so false means the thread had not ended when pumping gave
    // up.
    bool Finish() {
      return PumpUntil([this] { return done.load(); });
    }
    // A session still waiting on a question would never end. Cancelling the open questions
    // releases it, so the join below cannot hang.
    ~Session() {
      // Never leaves a thread behind, whatever the test found.
      if (!Finish()) test.Route().CancelQuestions();
      PumpUntil([this] { return done.load(); });
      thread.join();
    }
  };
  // It pumps the app reactor, where questions are posted, until at least count of them are
  // recorded.
  bool QuestionAsked(size_t count = 1) {
    return PumpUntil([&] { return prompt_->questions.size() >= count; });
  }

  Published<ProxyRows> rows_;
  Published<TLineList> nodes_;
  TTunnelRefusals refusals_;
  // Atomic because session threads read the clock through the selection while the test moves it
  // forward.
  std::atomic<int64_t> now_{50'000'000};
  std::shared_ptr<ScriptedPrompt> prompt_ = std::make_shared<ScriptedPrompt>();
  std::unique_ptr<TRouteSelection> route_;
  std::mutex log_mutex_;
  std::vector<std::string> route_log_;
  std::vector<std::string> infos_;
};

// ---- public proxies

TEST_F(RouteSelectionTest, OneWorkingProxyServesEveryRequestAndOnlyWithoutOneTheUserIsAsked) {
  // The row marked "No" never counts, so the working proxy is taken for both requests even though
  // it was the one just used.
  rows_.Set({Proxy("10.0.0.1", "3128"), Proxy("10.0.0.2", "3128", "No")});
  std::string host, port;
  bool stop = true;
  for (int i = 0; i < 2; ++i) {  // having been used last is no reason to leave it
    ASSERT_TRUE(Route().ChooseProxyRoute(host, port, "41", stop));
    EXPECT_EQ(host + ":" + port, "10.0.0.1:3128");
    EXPECT_FALSE(stop);
  }
  EXPECT_EQ(Route().LastProxyHost(), "10.0.0.1");

  // A retry of a request that failed on it finds none. It comes from a session thread,
  // which waits for the user's answer.
  bool chosen = true;
  Session session(*this, [&] {
    chosen = Route().ChooseProxyRoute(host, port, "42", stop, TProxyUse::kPlain, {"10.0.0.1:3128"});
  });
  ASSERT_TRUE(QuestionAsked());
  EXPECT_EQ(prompt_->questions[0].text, Question(kTooFewProxies, "42"));
  EXPECT_FALSE(session.done);
  // Yes here means "Switch the mode". The mode and the stored setting become Direct Net, chosen is
  // false, stop is false and host is cleared. Both the log and the information texts then report
  // the change.
  prompt_->questions[0].answer(PromptAnswer::Yes);
  ASSERT_TRUE(session.Finish());

  EXPECT_FALSE(chosen);
  EXPECT_FALSE(stop);  // the request goes on directly
  EXPECT_EQ(host, "");
  EXPECT_EQ(Route().SurfMode(), smDirectNet);
  EXPECT_EQ(Settings().httpproxy_typ, smDirectNet);
  EXPECT_EQ(Route().ReasonText(), kTooFewProxies);
  EXPECT_EQ(Route().TrayTooltip(), "Murkeler - Direct Net");
  EXPECT_EQ(RouteLog(),
            (std::vector<std::string>{"connect through 10.0.0.1:3128", "connect through 10.0.0.1:3128",
                                      "No proxies to use: Direct Net only if the user agrees",
                                      "answered \"Switch the mode\": the surf mode is now Direct Net"}));
  EXPECT_EQ(infos_, (std::vector<std::string>{kTooFewProxies, "Changed Surf Mode to Direct Net"}));
}

TEST_F(RouteSelectionTest, TwoProxiesAlternateByHostNotByPort) {
  rows_.Set({Proxy("10.0.0.1", "3128"), Proxy("10.0.0.2", "3128")});
  std::string host, port, last;
  bool stop = false;
  // With two hosts, each of 20 choices must differ from the one before, so the hosts strictly
  // alternate.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Route().ChooseProxyRoute(host, port, "1", stop));
    EXPECT_NE(host, last) << "request " << i;
    last = host;
  }
  // Two ports of one host are one proxy for this rule: nothing to step aside for, and no
  // reason to ask for a less private route.
  rows_.Set({Proxy("10.0.0.1", "3128"), Proxy("10.0.0.1", "8080")});
  // A selection with only rows and nodes, which the rule of stepping aside by host uses just the
  // same.
  TRouteSelection fresh(rows_, nodes_);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(fresh.ChooseProxyRoute(host, port, "2", stop));
    EXPECT_EQ(host, "10.0.0.1");
  }
  EXPECT_TRUE(prompt_->questions.empty());
}

// ChooseOnwardProxy never asks and never changes the mode. When its only proxy is excluded, it
// returns false with an empty host, and only the first choice is logged.
TEST_F(RouteSelectionTest, ARelayNodesOnwardChoiceNeverTouchesTheModeOrAsks) {
  rows_.Set({Proxy("10.0.0.1", "3128")});
  std::string host, port;
  EXPECT_TRUE(Route().ChooseOnwardProxy(host, port));
  EXPECT_EQ(host, "10.0.0.1");
  EXPECT_FALSE(Route().ChooseOnwardProxy(host, port, TProxyUse::kPlain, {"10.0.0.1:3128"}));  // failed there
  EXPECT_EQ(host, "");
  EXPECT_EQ(Route().SurfMode(), smMurkel);
  EXPECT_TRUE(prompt_->questions.empty());
  EXPECT_EQ(RouteLog(), std::vector<std::string>{"connect through 10.0.0.1:3128"});
}

// The port must be all digits in 1..65535, and only a working value of "No" excludes a row.
// anononly accepts "YES" and nothing else. speed_mode 1 needs an hh:mm:ss time of at most fasttime
// seconds, so "0:00:01" with a one-digit hour is unreadable. Speed is not read when speed_mode is
// 0.
TEST_F(RouteSelectionTest, RowsThatCannotServeAreNeverChosen) {
  const struct {
    ProxyEntry row;
    bool anononly;
    int speed_mode;
    bool usable;
  } cases[] = {
      {Proxy("a", "80", "Yes"), false, 0, true},
      {Proxy("a", "80", ""), false, 0, true},  // not yet checked is not "No"
      {Proxy("a", "80", "No"), false, 0, false},
      {Proxy("a", "0"), false, 0, false},
      {Proxy("a", ""), false, 0, false},
      {Proxy("a", "80x"), false, 0, false},
      {Proxy("a", "-1"), false, 0, false},
      {Proxy("a", "70000"), false, 0, false},
      // anononly wants "YES" exactly
      {Proxy("a", "80", "Yes", "NO"), false, 0, true},
      {Proxy("a", "80", "Yes", "YES"), true, 0, true},
      {Proxy("a", "80", "Yes", "NO"), true, 0, false},
      {Proxy("a", "80", "Yes", "-"), true, 0, false},
      {Proxy("a", "80", "Yes", ""), true, 0, false},
      {Proxy("a", "80", "Yes", "Test aborted"), true, 0, false},
      {Proxy("a", "80", "Yes", "Test aborted (timeout)"), true, 0, false},
      {Proxy("a", "80", "Yes", "yes"), true, 0, false},
      // speed_mode 1 with fasttime 10: at most ten seconds, and a readable time
      {Proxy("a", "80", "Yes", "YES", "00:00:10"), false, 1, true},
      {Proxy("a", "80", "Yes", "YES", "00:00:11"), false, 1, false},
      {Proxy("a", "80", "Yes", "YES", "01:00:00"), false, 1, false},
      {Proxy("a", "80", "Yes", "YES", ""), false, 1, false},
      {Proxy("a", "80", "Yes", "YES", "0:00:01"), false, 1, false},
      {Proxy("a", "80", "Yes", "YES", "fast"), false, 1, false},
      {Proxy("a", "80", "Yes", "YES", ""), false, 0, true},
  };
  // The fallback question for an unusable row is answered No at once, so each case returns without
  // waiting.
  prompt_->answer_at_once = PromptAnswer::No;
  for (const auto& c : cases) {
    Set(&TSettings::anononly, c.anononly);
    Set(&TSettings::speed_mode, c.speed_mode);
    Set(&TSettings::fasttime, 10);
    rows_.Set({c.row});
    // A new selection per case, so the previous case's last host and published settings leave no
    // trace.
    TRouteSelection route(rows_, nodes_);
    std::string host, port;
    bool stop = false;
    EXPECT_EQ(route.ChooseProxyRoute(host, port, "1", stop), c.usable)
        << c.row.Working() << "|" << c.row.Port() << "|" << c.row.Anonymous() << "|" << c.row.Speed()
        << " anononly=" << c.anononly << " speed_mode=" << c.speed_mode;
  }
}

TEST_F(RouteSelectionTest, AFixedProxyIsTakenAsWrittenWithoutLookingAtTheList) {
  // With speed_mode 2, selectionproxy is used as written. Brackets around an IPv6 address are
  // removed, a missing or empty port becomes 8080, and spaces are kept. Nothing is logged and
  // LastProxyHost stays empty.
  Set(&TSettings::speed_mode, 2);
  const struct {
    const char* selection;
    const char* host;
    const char* port;
  } cases[] = {
      {"proxy.example:3128", "proxy.example", "3128"},
      {"proxy.example", "proxy.example", "8080"},
      {" proxy.example : 81 ", " proxy.example ", " 81 "},
      {"[2001:db8::1]:3128", "2001:db8::1", "3128"},
      {"[::1]", "::1", "8080"},
      {"proxy.example:", "proxy.example", "8080"},  // the last: the check below goes on with it
  };
  for (const auto& c : cases) {
    Set(&TSettings::selectionproxy, std::string(c.selection));
    std::string host, port;
    bool stop = true;
    EXPECT_TRUE(Route().ChooseProxyRoute(host, port, "1", stop));
    EXPECT_FALSE(stop);
    EXPECT_EQ(host, c.host) << c.selection;
    EXPECT_EQ(port, c.port) << c.selection;
  }
  EXPECT_TRUE(RouteLog().empty());
  EXPECT_EQ(Route().LastProxyHost(), "");

  // The user's own choice stands with "anonymous proxies only" too, and the log says so.
  Set(&TSettings::anononly, true);
  std::string host, port;
  bool stop = true;
  EXPECT_TRUE(Route().ChooseProxyRoute(host, port, "1", stop));
  EXPECT_EQ(host + ":" + port, "proxy.example:8080");
  ASSERT_EQ(RouteLog().size(), 1u);
  EXPECT_NE(RouteLog()[0].find("fixed proxy proxy.example:8080 (your own choice"), std::string::npos) << RouteLog()[0];
}

TEST_F(RouteSelectionTest, TheFastestIsTheFirstSpeedInTextOrder) {
  // speed_mode 3 takes the lowest readable speed. A tie goes to the address that comes first
  // without regard to case, so "a-host" beats "B-host". A blank working flag and an anonymity of
  // "NO" are acceptable, and "0:0:0" is not readable.
  Set(&TSettings::speed_mode, 3);
  rows_.Set({
      Proxy("slow", "80", "Yes", "YES", "00:01:00"),
      Proxy("B-host", "80", "Yes", "YES", "00:00:02"),
      Proxy("a-host", "81", "", "NO", "00:00:02"),  // equal speeds: by address, any case
      Proxy("dead", "80", "No", "YES", "00:00:01"),
      Proxy("unchecked", "80", "", "YES", ""),
      Proxy("garbled", "80", "Yes", "YES", "0:0:0"),
  });
  std::string host, port;
  bool stop = true;
  for (int i = 0; i < 3; ++i) {  // the last host used does not count here
    ASSERT_TRUE(Route().ChooseProxyRoute(host, port, "1", stop));
    EXPECT_EQ(host + ":" + port, "a-host:81");
    EXPECT_FALSE(stop);
  }
  EXPECT_TRUE(RouteLog().empty());

  // Anonymous proxies only: the fastest of those, never a proxy that names the user.
  Set(&TSettings::anononly, true);
  // With anononly, "a-host" (anonymity "NO") drops out, and the onward choice follows the same
  // rule.
  ASSERT_TRUE(Route().ChooseProxyRoute(host, port, "1", stop));
  EXPECT_EQ(host + ":" + port, "B-host:80");
  ASSERT_TRUE(Route().ChooseOnwardProxy(host, port));
  EXPECT_EQ(host + ":" + port, "B-host:80");
  Set(&TSettings::anononly, false);

  // Without any readable speed the random choice runs, which wants one too.
  rows_.Set({Proxy("unchecked", "80", "", "YES", "")});
  prompt_->answer_at_once = PromptAnswer::No;
  EXPECT_FALSE(Route().ChooseProxyRoute(host, port, "2", stop));
  EXPECT_EQ(RouteLog().back(), "No proxies to use: Direct Net only if the user agrees");
}

// ---- tunnels

TEST_F(RouteSelectionTest, ATunnelSkipsProxiesKnownToRefuseItsPortWhilePlainRequestsDoNot) {
  refusals_.Add("10.0.0.2", "3128");        // every tunnel
  refusals_.Add("10.0.0.3", "3128", "80");  // tunnels to port 80 only
  rows_.Set({Proxy("10.0.0.1", "3128"), Proxy("10.0.0.2", "3128"), Proxy("10.0.0.2", "8080"),
             Proxy("10.0.0.3", "3128")});
  std::set<std::string> tunnel, onward_tunnel, tunnel_to_80, plain;
  for (int i = 0; i < 40; ++i) {
    std::string host, port;
    bool stop = true;
    ASSERT_TRUE(Route().ChooseProxyRoute(host, port, "1", stop, TProxyUse::TunnelTo("443")));
    EXPECT_FALSE(stop);
    tunnel.insert(host + ":" + port);
    ASSERT_TRUE(Route().ChooseOnwardProxy(host, port, TProxyUse::TunnelTo("443")));
    onward_tunnel.insert(host + ":" + port);
    ASSERT_TRUE(Route().ChooseProxyRoute(host, port, "2", stop, TProxyUse::TunnelTo("80")));
    tunnel_to_80.insert(host + ":" + port);
    ASSERT_TRUE(Route().ChooseProxyRoute(host, port, "3", stop));
    plain.insert(host + ":" + port);
  }
  const std::set<std::string> capable = {"10.0.0.1:3128", "10.0.0.2:8080", "10.0.0.3:3128"};
  EXPECT_EQ(tunnel, capable);
  EXPECT_EQ(onward_tunnel, capable);
  EXPECT_EQ(tunnel_to_80, (std::set<std::string>{"10.0.0.1:3128", "10.0.0.2:8080"}));
  EXPECT_EQ(plain, (std::set<std::string>{"10.0.0.1:3128", "10.0.0.2:3128", "10.0.0.2:8080", "10.0.0.3:3128"}));
}

TEST_F(RouteSelectionTest, ATunnelWithOnlyRefusersLeftFallsBackLikeAnyRequest) {
  refusals_.Add("10.0.0.1", "3128");
  rows_.Set({Proxy("10.0.0.1", "3128"), Proxy("10.0.0.2", "3128", "No")});
  prompt_->answer_at_once = PromptAnswer::No;
  std::string host = "stale", port;
  bool stop = false;
  // The onward chooser clears the stale host and asks nobody.
  EXPECT_FALSE(Route().ChooseOnwardProxy(host, port, TProxyUse::kTunnel));
  EXPECT_TRUE(prompt_->questions.empty());  // a stranger's tunnel asks nobody
  EXPECT_EQ(host, "");
  // ChooseProxyRoute asks, and the No answered at once sets stop.
  EXPECT_FALSE(Route().ChooseProxyRoute(host, port, "7", stop, TProxyUse::kTunnel));
  EXPECT_TRUE(stop);
  ASSERT_EQ(prompt_->questions.size(), 1u);
  EXPECT_EQ(prompt_->questions[0].text, Question(kTooFewProxies, "7"));
  EXPECT_EQ(RouteLog(), std::vector<std::string>{"No proxies to use: Direct Net only if the user agrees"});
  // A plain request still finds the proxy.
  EXPECT_TRUE(Route().ChooseProxyRoute(host, port, "8", stop));
  EXPECT_EQ(host + ":" + port, "10.0.0.1:3128");
}

// The fastest choice skips a proxy that refuses tunnels and takes "slower:80". The user's fixed
// proxy is kept for a tunnel even though it refuses them.
TEST_F(RouteSelectionTest, TheFastestForATunnelIsTheFastestThatTunnelsAndAFixedProxyIsKept) {
  refusals_.Add("fast", "80");
  refusals_.Add("fixed.example", "3128");
  rows_.Set({Proxy("fast", "80", "Yes", "YES", "00:00:01"), Proxy("slower", "80", "Yes", "YES", "00:00:02")});
  Set(&TSettings::selectionproxy, std::string("fixed.example:3128"));
  const struct {
    int speed_mode;
    const char* plain;
    const char* tunnel;
  } cases[] = {
      {3, "fast:80", "slower:80"},
      // the user's own choice
      {2, "fixed.example:3128", "fixed.example:3128"},
  };
  for (const auto& c : cases) {
    Set(&TSettings::speed_mode, c.speed_mode);
    std::string host, port;
    bool stop = true;
    ASSERT_TRUE(Route().ChooseProxyRoute(host, port, "1", stop));
    EXPECT_EQ(host + ":" + port, c.plain) << c.speed_mode;
    ASSERT_TRUE(Route().ChooseProxyRoute(host, port, "1", stop, TProxyUse::kTunnel));
    EXPECT_EQ(host + ":" + port, c.tunnel) << c.speed_mode;
  }
}

TEST_F(RouteSelectionTest, WithoutNodesATunnelGoesThroughAProxyThatTunnels) {
  // This is published by the Set on the next line, before the selection is first made.
  Settings().httpproxy_typ = smSuperMurkel;
  Set(&TSettings::speed_mode, 3);  // so that the refuser, the fastest, would be the choice
  refusals_.Add("10.9.9.9", "3128");
  rows_.Set({Proxy("10.9.9.9", "3128", "Yes", "YES", "00:00:01"), Proxy("10.9.9.8", "3128", "Yes", "YES", "00:00:02")});
  std::string host, port, key;
  bool stop = true, chosen = true;
  {
    Session session(*this, [&] { chosen = Route().ChooseNodeRoute(host, port, key, stop, "3", TProxyUse::kTunnel); });
    ASSERT_TRUE(QuestionAsked());
    prompt_->questions[0].answer(PromptAnswer::Yes);
    ASSERT_TRUE(session.Finish());
  }
  EXPECT_FALSE(chosen);
  EXPECT_FALSE(stop);
  EXPECT_EQ(host + ":" + port, "10.9.9.8:3128");
}

// ---- surf mode

TEST_F(RouteSelectionTest, SetSurfModeTextsQuestionsAndStopFlagByReason) {
  // Columns: start mode, requested mode, reason and stoponfailure; then the mode after, the reason
  // text, the information texts, the question, the beeps and the returned stop flag.
  const struct {
    int start, mode, reason;
    bool stop_on_failure;
    int mode_after;
    std::string label;
    std::vector<std::string> infos;
    std::string question;  // empty: none asked
    int beeps;
    bool stop;
  } cases[] = {
      {smMurkel,
       smDirectNet,
       srUser,
       false,
       smDirectNet,
       kUserChanged,
       {"Changed Surf Mode to Direct Net"},
       "",
       0,
       true},
      {smMurkel, smDirectNet, srUser, true, smDirectNet, kUserChanged, {}, "", 0, true},
      {smDirectNet,
       smSuperMurkel,
       srUser,
       false,
       smSuperMurkel,
       kUserChanged,
       {"Changed Surf Mode to SUPER Murkel", kTooFewNodesForUser},
       "",
       0,
       true},
      {smDirectNet, smSuperMurkel, srUser, true, smSuperMurkel, kUserChanged, {}, "", 0, true},
      {smMurkel, smMurkel, srWindowShown, false, smMurkel, "Not changed", {}, "", 0, true},
      {smMurkel, smMurkel, srWindowShown, true, smMurkel, "Not changed", {}, "", 0, true},
      // Asked on the app thread: nothing waits, the request is stopped; a No keeps the mode.
      {smMurkel, smDirectNet, srTooFewProxies, false, smMurkel, "", {}, Question(kTooFewProxies, "9"), 0, true},
      {smMurkel, smDirectNet, srTooFewProxies, true, smMurkel, kStopped, {}, Question(kStopped, "9"), 1, true},
      {smSuperMurkel, smMurkel, srTooFewNodes, false, smSuperMurkel, "", {}, Question(kTooFewNodes, "9"), 0, true},
      {smSuperMurkel, smMurkel, srTooFewNodes, true, smSuperMurkel, kStopped, {}, Question(kStopped, "9", true), 1,
       true},
      // Up to the most private mode: nothing to approve, nothing asked.
      {smMurkel,
       smSuperMurkel,
       srEnoughNodes,
       false,
       smSuperMurkel,
       kAutoChanged,
       {kAutoChanged, "Changed Surf Mode to SUPER Murkel"},
       "",
       0,
       false},
      {smMurkel, smSuperMurkel, srEnoughNodes, true, smSuperMurkel, kStopped, {}, "", 0, false},
  };
  // Every question is answered No inside the call, on the app thread.
  prompt_->answer_at_once = PromptAnswer::No;
  for (const auto& c : cases) {
    SCOPED_TRACE("reason " + std::to_string(c.reason) + " mode " + std::to_string(c.mode) + " stoponfailure " +
                 std::to_string(c.stop_on_failure));
    Settings().httpproxy_typ = c.start;
    Set(&TSettings::stoponfailure, c.stop_on_failure);
    // A new selection per case reads the case's start mode.
    route_.reset();
    infos_.clear();
    prompt_->questions.clear();
    prompt_->beeps = 0;
    int node_list_requests = 0;
    Route().OnRequestNodeList = [&] { ++node_list_requests; };

    // SetSurfMode returns whether the request must stop.
    EXPECT_EQ(Route().SetSurfMode(c.mode, c.reason, "9"), c.stop);
    EXPECT_EQ(Route().SurfMode(), c.mode_after);
    EXPECT_EQ(Settings().httpproxy_typ, c.mode_after);
    EXPECT_EQ(SettingsSnapshot().Get()->httpproxy_typ, c.mode_after);
    EXPECT_EQ(Route().CheckedMode(), c.mode_after);
    // The tray tooltip follows the mode through kSurfModeShortNames.
    EXPECT_EQ(Route().TrayTooltip(), std::string("Murkeler - ") + kSurfModeShortNames[c.mode_after]);
    EXPECT_EQ(Route().ReasonText(), c.label);
    EXPECT_EQ(infos_, c.infos);
    ASSERT_EQ(prompt_->questions.size(), c.question.empty() ? 0u : 1u);
    if (!c.question.empty()) {
      EXPECT_EQ(prompt_->questions[0].text, c.question);
    }
    EXPECT_EQ(prompt_->beeps, c.beeps);
    // The node list is asked for when the user picks SUPER Murkel Mode without one.
    EXPECT_EQ(node_list_requests, c.reason == srUser && c.mode == smSuperMurkel ? 1 : 0);
  }
}

TEST_F(RouteSelectionTest, OnlyAYesTakesTheModeDownAndEveryOtherEndKeepsIt) {
  enum End { kYes, kOnce, kNo, kDropped, kCancelled, kTimedOut };
  const struct {
    End end;
    const char* name;
    bool stop;
  } cases[] = {{kYes, "Switch the mode", false},
               {kOnce, "This request only", false},
               {kNo, "No", true},
               {kDropped, "dropped", true},
               {kCancelled, "cancelled", true},
               {kTimedOut, "no answer in time", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings().httpproxy_typ = smMurkel;
    PublishSettings();
    route_.reset();
    prompt_->questions.clear();
    prompt_->two_yes_questions = 0;
    infos_.clear();
    prompt_->drop_questions = c.end == kDropped;
    // The timed-out case waits only 300 ms; every other case waits 60 s, which the test never
    // reaches.
    Route().QuestionTimeoutMs = c.end == kTimedOut ? 300 : 60000;
    // Starting from the opposite value proves the session thread wrote the result.
    bool stop = !c.stop;
    {
      Session session(*this, [&] { stop = Route().SetSurfMode(smDirectNet, srTooFewProxies, "example.org (/5)"); });
      ASSERT_TRUE(QuestionAsked());
      EXPECT_EQ(prompt_->questions[0].text, Question(kTooFewProxies, "example.org (/5)"));
      EXPECT_EQ(Route().SurfMode(), smMurkel) << "nothing changes before the answer";
      // A dropped question is not counted open.
      EXPECT_EQ(Route().OpenQuestions(), c.end == kDropped ? 0 : 1);
      if (c.end == kYes) prompt_->questions[0].answer(PromptAnswer::Yes);
      if (c.end == kOnce) prompt_->questions[0].answer(PromptAnswer::Once);
      if (c.end == kNo) prompt_->questions[0].answer(PromptAnswer::No);
      if (c.end == kCancelled) Route().CancelQuestions();
      ASSERT_TRUE(session.Finish());
    }
    EXPECT_EQ(prompt_->two_yes_questions, 1) << "both kinds of Yes were offered";
    EXPECT_EQ(stop, c.stop);
    // What the user chose is said: the new mode, or that only this request went.
    if (c.end == kYes) {
      EXPECT_EQ(infos_, (std::vector<std::string>{kTooFewProxies, "Changed Surf Mode to Direct Net"}));
    } else if (c.end == kOnce) {
      EXPECT_EQ(infos_, (std::vector<std::string>{
                            "Only the request for example.org (/5) goes by Direct Net; the surf mode stays Murkel Mode."}));
    }
    // Only "Switch the mode" lowers the mode. "This request only" sends one request by Direct Net
    // and keeps Murkel Mode.
    const int mode = c.end == kYes ? smDirectNet : smMurkel;  // Once leaves the mode too
    EXPECT_EQ(Route().SurfMode(), mode);
    EXPECT_EQ(Settings().httpproxy_typ, mode) << "what is stored for the next start";
    EXPECT_EQ(Route().OpenQuestions(), 0);
    // An answer that comes after the wait ended changes nothing.
    if (c.end == kCancelled || c.end == kTimedOut) {
      // This is the callback kept from the question, called after the wait has ended.
      prompt_->questions[0].answer(PromptAnswer::Yes);
      EXPECT_EQ(Route().SurfMode(), smMurkel);
      EXPECT_EQ(Settings().httpproxy_typ, smMurkel);
    }
    // The metrics count the answer that settled the question, and never a late one.
    const TRouteSelection::TQuestionCounts counts = Route().QuestionCounts();
    EXPECT_EQ(counts.asked, 1);
    EXPECT_EQ(counts.this_request, c.end == kOnce ? 1 : 0);
    EXPECT_EQ(counts.switch_mode, c.end == kYes ? 1 : 0);
    EXPECT_EQ(counts.no, c.end == kNo ? 1 : 0);
  }
}

// Three session threads need the same decision, and only one question is shown. No stops all
// three, and "Switch the mode" sends all three. An answer meant for one request releases only that
// one, and the others ask again.
TEST_F(RouteSelectionTest, RequestsThatNeedTheSameDecisionWaitForTheOneAnswer) {
  const struct {
    const char* name;
    bool stop_on_failure;
    PromptAnswer first;
    int mode_after;
    int performed;  // of the three requests
    size_t questions;
  } cases[] = {
      {"No stops them all", false, PromptAnswer::No, smMurkel, 0, 1},
      {"Yes takes them all down with the mode", false, PromptAnswer::Yes, smDirectNet, 3, 1},
      // "This request only": the one it named goes; the others ask again (and hear No here).
      {"Once is for one", false, PromptAnswer::Once, smMurkel, 1, 2},
      // stoponfailure keeps the mode: that Yes was for the one request it named; the
      // others ask again (and hear No here).
      {"Yes with stoponfailure is for one", true, PromptAnswer::Yes, smMurkel, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings().httpproxy_typ = smMurkel;
    Set(&TSettings::stoponfailure, c.stop_on_failure);
    route_.reset();
    Route();  // made here: the sessions below would race to make it
    prompt_->questions.clear();
    std::atomic<int> performed{0};
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < 3; ++i)
      sessions.push_back(std::make_unique<Session>(*this, [&, i] {
        if (!Route().SetSurfMode(smDirectNet, srTooFewProxies, "r" + std::to_string(i))) ++performed;
      }));
    ASSERT_TRUE(QuestionAsked());
    // Pumping for 300 ms without a goal gives the other two threads time to reach the open
    // question.
    PumpUntil([] { return false; }, 300);  // the others arrive meanwhile
    EXPECT_EQ(prompt_->questions.size(), 1u);
    EXPECT_EQ(Route().OpenQuestions(), 1);
    for (auto& s : sessions) EXPECT_FALSE(s->done) << "waits for the answer";
    prompt_->questions[0].answer(c.first);
    // The second question comes from a request left waiting after the one-request answer, and it
    // is answered No.
    if (c.questions > 1) {
      ASSERT_TRUE(QuestionAsked(2));
      PumpUntil([] { return false; }, 100);
      prompt_->questions[1].answer(PromptAnswer::No);
    }
    for (auto& s : sessions) ASSERT_TRUE(s->Finish());
    sessions.clear();
    EXPECT_EQ(performed, c.performed);
    EXPECT_EQ(prompt_->questions.size(), c.questions);
    EXPECT_EQ(Route().SurfMode(), c.mode_after);
    EXPECT_EQ(Settings().httpproxy_typ, c.mode_after);
  }
}

TEST_F(RouteSelectionTest, AQuestionOnTheAppThreadStopsItsRequestAndAYesServesTheNextOnes) {
  prompt_->answer_at_once = PromptAnswer::Yes;
  // On the app thread nothing may wait, so the request still stops. A Yes answered at once still
  // lowers the mode for the requests that follow.
  EXPECT_TRUE(Route().SetSurfMode(smDirectNet, srTooFewProxies, "example.org (/)"));
  EXPECT_EQ(Route().SurfMode(), smDirectNet);
  EXPECT_EQ(Settings().httpproxy_typ, smDirectNet);
  EXPECT_EQ(infos_, (std::vector<std::string>{kTooFewProxies, "Changed Surf Mode to Direct Net"}));
}

TEST_F(RouteSelectionTest, TheChoosersKeepReadingTheRowsAfterTheirOwnerIsGone) {
  // The agent's proxy list goes at shutdown while released sessions may still route.
  auto rows = std::make_unique<Published<ProxyRows>>();
  rows->Set({Proxy("10.0.0.1", "3128"), Proxy("10.0.0.2", "3128")});
  TRouteSelection route(*rows, nodes_);
  // The Published object is destroyed before any choice, and the four choices below must still
  // read its rows.
  rows.reset();
  std::string host, port;
  bool stop = true;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(route.ChooseProxyRoute(host, port, "1", stop));
    EXPECT_EQ(host.substr(0, 7), "10.0.0.");
  }
}

// ---- relay nodes

TEST_F(RouteSelectionTest, RetiredVersionsComeOnlyFromTheGoodNodes) {
  nodes_.Set(TLineList({Node("10.0.0.1", "AAAAA", "Beta 1.0"), Node("10.0.0.2", "BBBBB", "Beta 1.1"),
                        Node("10.0.0.3", "CCCCC", "Beta 1.3")}));
  std::string host, port, key;
  bool stop = true;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(Route().ChooseNodeRoute(host, port, key, stop, "1"));
    EXPECT_EQ(host + "/" + port + "/" + key, "10.0.0.3/14000/CCCCC");
    EXPECT_FALSE(stop);
  }
  EXPECT_EQ(RouteLog().back(), "MURKEL connect through 10.0.0.3:14000");

  // A node marked good is chosen from the good list even with a version the list skips, and its
  // log line carries GOODONE.
  Route().MarkNodeGood("10.0.0.2", "14000", "BBBBB", "P2_SessionClosed:No Error");
  ASSERT_TRUE(Route().ChooseNodeRoute(host, port, key, stop, "2"));
  EXPECT_EQ(host + "/" + key, "10.0.0.2/BBBBB");
  EXPECT_EQ(RouteLog().back(), "MURKEL connect through GOODONE:10.0.0.2:14000");
  EXPECT_EQ(Route().LastNodeHost(), "10.0.0.2");
  // The only good node was the last one used: the node list is asked instead.
  ASSERT_TRUE(Route().ChooseNodeRoute(host, port, key, stop, "3"));
  EXPECT_EQ(host, "10.0.0.3");
}

// With site_exits, each site keeps the node it first got, and with three nodes three sites take
// three different ones. Once the held node is marked bad, the site moves on its next request,
// reports the old host:port through moved, and then stays on its new node.
TEST_F(RouteSelectionTest, ASiteKeepsItsNodeWhileItWorksAndOtherSitesStepAroundIt) {
  nodes_.Set(TLineList({Node("10.0.0.1", "AAAAA"), Node("10.0.0.2", "BBBBB"), Node("10.0.0.3", "CCCCC")}));
  Settings().site_exits = true;
  PublishSettings();
  auto site_pick = [&](const std::string& site, std::string* moved = nullptr) {
    std::string host, port, key;
    bool stop = true;
    EXPECT_TRUE(Route().ChooseNodeRoute(host, port, key, stop, "x", TProxyUse::kPlain, {}, site, moved));
    return host;
  };
  const std::string held = site_pick("example.com");
  for (int i = 0; i < 30; ++i) ASSERT_EQ(site_pick("example.com"), held) << i;
  const std::string second = site_pick("other.org");
  const std::string third = site_pick("third.net");
  EXPECT_NE(second, held);
  EXPECT_NE(third, held);
  EXPECT_NE(third, second);
  // Its node fails: the site moves with its next request, and says from where.
  const std::map<std::string, std::string> key_of = {{"10.0.0.1", "AAAAA"}, {"10.0.0.2", "BBBBB"}, {"10.0.0.3", "CCCCC"}};
  Route().MarkNodeBad(held, "14000", key_of.at(held), "-1", "P2_SessionConnected:Connection refused");
  std::string moved;
  const std::string now_held = site_pick("example.com", &moved);
  EXPECT_NE(now_held, held);
  EXPECT_EQ(moved, held + ":14000");
  EXPECT_EQ(site_pick("example.com"), now_held);
  // The setting is cleared and published again, so TearDown's reset starts from it off.
  Settings().site_exits = false;
  PublishSettings();
}

TEST_F(RouteSelectionTest, PenaltiesRunOnTheTickClock) {
  // The penalty "-1" lasts until 300000 ticks have passed, a number lasts that many ticks, and "0"
  // none. Each case marks the node again, so its window starts at the current clock.
  const std::string row = Node("10.0.0.1", "AAAAA");
  nodes_.Set(TLineList({row}));
  const struct {
    const char* penalty;
    int64_t elapsed;
    bool penalised;
  } cases[] = {
      {"-1", 0, true},       {"-1", 299999, true},    {"-1", 300000, false},
      {"10000", 9999, true}, {"10000", 10000, false}, {"0", 0, false},
  };
  for (const auto& c : cases) {
    Route().MarkNodeBad("10.0.0.1", "14000", "AAAAA", c.penalty, "P2_SessionConnected:Connection refused");
    now_ += c.elapsed;
    EXPECT_EQ(Route().IsNodePenalised(row), c.penalised) << c.penalty << " after " << c.elapsed;
  }
  // The same address with another key is another node (it restarted).
  Route().MarkNodeBad("10.0.0.1", "14000", "AAAAA", "-1", "x");
  // The key is part of the node's identity. A node marked with one key leaves the same address
  // under another key unpenalised, and marking it again replaces its bad-list row.
  EXPECT_FALSE(Route().IsNodePenalised(Node("10.0.0.1", "ZZZZZ")));
  EXPECT_EQ(Route().BadList().Count(), 1);  // one row per node, replaced

  // A penalised node is not chosen; once its time is up it is again.
  prompt_->answer_at_once = PromptAnswer::No;
  std::string host, port, key;
  bool stop = false;
  // While penalised, the only node is not chosen, and the No answered at once stops the request.
  EXPECT_FALSE(Route().ChooseNodeRoute(host, port, key, stop, "7"));
  EXPECT_TRUE(stop);
  now_ += kDefaultNodePenaltyMs;
  EXPECT_TRUE(Route().ChooseNodeRoute(host, port, key, stop, "8"));
}

TEST_F(RouteSelectionTest, NodesMarkedUnavailableAreLeftOut) {
  const struct {
    const char* status;
    bool unavailable;
  } cases[] = {{"1", true}, {"2", true}, {"0", false}, {"", false}, {"3", false}, {"1 ", false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsNodeUnavailable(Node("10.0.0.1", "AAAAA", "2.7", c.status)), c.unavailable) << c.status;
}

TEST_F(RouteSelectionTest, SuperMurkelModeNeedsTwoUsableNodes) {
  // autochange lets update_statusbar raise the mode. It returns whether SUPER Murkel Mode has two
  // usable nodes, either good or untested.
  Settings().httpproxy_typ = smMurkel;
  Set(&TSettings::autochange, true);
  const std::string good = Node("10.0.0.1", "AAAAA");
  const std::string other = Node("10.0.0.2", "BBBBB");
  nodes_.Set(TLineList({good}));
  Route().OnCountSessions = [] { return 3; };
  // This good mark has no second usable node beside it, so nothing changes yet.
  Route().MarkNodeGood("10.0.0.1", "14000", "AAAAA", "ok");

  EXPECT_FALSE(Route().update_statusbar());  // one good node alone
  EXPECT_EQ(Route().Panel3(), "Nodes: good 1 | untested 0 | bad 0");
  EXPECT_EQ(Route().Panel1(), "Running Connections: 3");
  EXPECT_FALSE(Route().TrayActive());
  EXPECT_EQ(Route().SurfMode(), smMurkel);

  nodes_.Set(TLineList({good, other}));
  // One good and one untested node are enough. The mode goes up without a question, and the tray
  // turns active.
  EXPECT_TRUE(Route().update_statusbar());  // one good and one untested
  EXPECT_EQ(Route().Panel3(), "Nodes: good 1 | untested 1 | bad 0");
  EXPECT_TRUE(Route().TrayActive());
  EXPECT_EQ(Route().SurfMode(), smSuperMurkel);
  EXPECT_EQ(Route().ReasonText(), kAutoChanged);
  EXPECT_TRUE(prompt_->questions.empty()) << "going up needs nobody's approval";
  EXPECT_EQ(Route().TrayTooltip(), "Murkeler - SUPER Murkel");

  // A bad node counts neither as good nor as untested; a node that left the list is dropped
  // from both lists.
  Route().MarkNodeBad("10.0.0.2", "14000", "BBBBB", "-1", "P2_SessionClosed:Connection reset by peer");
  EXPECT_EQ(Route().Panel3(), "Nodes: good 1 | untested 0 | bad 1");
  EXPECT_FALSE(Route().TrayActive());
  nodes_.Set(TLineList({other}));
  EXPECT_FALSE(Route().update_statusbar());
  EXPECT_EQ(Route().Panel3(), "Nodes: good 0 | untested 0 | bad 1");
  EXPECT_EQ(Route().GooDList().Count(), 0);
}

// A good mark made on a session thread shows in the panels only after the app reactor has run, and
// subscribers are told. The good list's row starts with the address, port and key, separated by
// tabs.
TEST_F(RouteSelectionTest, MarksFromASessionThreadReachTheViewOnTheAppThread) {
  nodes_.Set(TLineList({Node("10.0.0.1", "AAAAA"), Node("10.0.0.2", "BBBBB")}));
  int told = 0;
  Route().Subscribe([&] { ++told; });
  bool available = false;
  {
    Session session(*this, [&] {
      Route().MarkNodeGood("10.0.0.1", "14000", "AAAAA", "P2_SessionClosed:No Error");
      available = Route().update_statusbar();
    });
    ASSERT_TRUE(session.Finish());
  }
  EXPECT_TRUE(available);
  ASSERT_TRUE(PumpUntil([&] { return Route().Panel3() == "Nodes: good 1 | untested 1 | bad 0"; }));
  EXPECT_GT(told, 0);
  EXPECT_EQ(Route().GooDList()[0].substr(0, 21), "10.0.0.1\t14000\tAAAAA\t");
}

TEST_F(RouteSelectionTest, WithoutNodesTheRequestGoesThroughAProxyWhenTheUserAgrees) {
  Settings().httpproxy_typ = smSuperMurkel;
  rows_.Set({Proxy("10.9.9.9", "3128"), Proxy("10.9.9.8", "3128")});
  std::string host, port, key = "stale";
  bool stop = true, chosen = true;
  {
    // With no nodes, the user is asked in kTooFewNodes words. The Yes ("Switch the mode") sends
    // this request through a proxy, returns false, clears the stale key and sets the mode to
    // Murkel Mode.
    Session session(*this, [&] { chosen = Route().ChooseNodeRoute(host, port, key, stop, "3"); });
    ASSERT_TRUE(QuestionAsked());
    EXPECT_EQ(prompt_->questions[0].text, Question(kTooFewNodes, "3"));
    prompt_->questions[0].answer(PromptAnswer::Yes);
    ASSERT_TRUE(session.Finish());
  }
  EXPECT_FALSE(chosen);  // not chained
  EXPECT_FALSE(stop);
  EXPECT_EQ(host.substr(0, 6), "10.9.9");
  EXPECT_EQ(key, "");
  EXPECT_EQ(Route().SurfMode(), smMurkel);
  EXPECT_EQ(RouteLog().front(), "No Murkel Proxies to Use");
}

// Choosers and marks from several threads at once, for the thread sanitizer; bounded.
TEST_F(RouteSelectionTest, ChoosersRunFromManyThreadsAtOnce) {
  rows_.Set({Proxy("10.0.0.1", "80"), Proxy("10.0.0.2", "80"), Proxy("10.0.0.3", "80")});
  nodes_.Set(TLineList({Node("10.1.0.1", "AAAAA"), Node("10.1.0.2", "BBBBB"), Node("10.1.0.3", "CCCCC")}));
  // Without a log callback, the threads share nothing but the selection itself.
  Route().OnRouteLog = nullptr;
  std::atomic<int> failures{0};
  std::vector<std::unique_ptr<Session>> sessions;
  for (int t = 0; t < 4; ++t)
    sessions.push_back(std::make_unique<Session>(*this, [&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string host, port, key;
        bool stop = true;
        if (!Route().ChooseProxyRoute(host, port, std::to_string(i), stop) || stop) ++failures;
        if (!Route().ChooseNodeRoute(host, port, key, stop, std::to_string(i)) || stop) ++failures;
        // Alternating good and bad marks by thread and round makes the threads mark the same nodes
        // both ways at once.
        if ((i + t) % 2)
          Route().MarkNodeGood(host, port, key, "ok");
        else
          Route().MarkNodeBad(host, port, key, "0", "closed");
        Route().IsNodeGood(Node(host, key));
      }
    }));
  for (auto& s : sessions) ASSERT_TRUE(s->Finish());
  sessions.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(prompt_->questions.empty());
  // Three nodes can leave no more than six rows across the good and bad lists.
  EXPECT_LE(Route().GooDList().Count() + Route().BadList().Count(), 6);
}

}  // namespace
}  // namespace mk
