// The main window's logic without a window: the log views fed from session threads, the
// fast timer's idle limits and retries against real sessions on loopback (the rules
// themselves are tested with the engine's session watch), the main timer's
// service triggers against the real online services, and what a view or a status request
// reads.
#include "app/main_logic.h"

#include <algorithm>
#include <future>
#include <thread>

#include "app/agent.h"
#include "app/online_services.h"
#include "app/settings_store.h"
#include "support/app_test_support.h"
#include "common/rule_lists.h"
#include "common/tick.h"
#include "support/engine_test_support.h"
#include "engine/node_link.h"
#include "engine/proxy_server.h"
#include "engine/route_selection.h"
#include "engine/session_front.h"
#include "net/app_thread.h"
#include "proxylist/proxy_list.h"

namespace mk::testing {
namespace {

using Lines = std::vector<std::string>;

Lines ToLines(const TLogView& view) {
  return Lines(view.Lines().begin(), view.Lines().end());
}

// The app thread is the test's own; time stands still unless a test moves it.
class MainLogicTest : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    SetAppReactor(&reactor_);
    PublishSettings();
    ConfigCheckState() = ConfigCheck{};
  }
  void TearDown() override {
    logic_.reset();
    SetAppReactor(nullptr);
    ConfigCheckState() = ConfigCheck{};
    InTempDir::TearDown();
  }
  TMainLogic& Logic(TMainLogicParts parts = {}) {
    if (!logic_) {
      parts.tick = [this] { return now_; };
      logic_ = std::make_unique<TMainLogic>(reactor_, std::move(parts));
    }
    return *logic_;
  }

  Reactor& reactor_ = Reactor::ForThisThread();
  int64_t now_ = 10'000'000;
  std::unique_ptr<TMainLogic> logic_;
};

// ---- log views

// A session that is never started: what the sinks read of a sender.
std::unique_ptr<TNew> StandInSession(int number, bool counted) {
  auto session = std::make_unique<TNew>(std::make_shared<TSessionFrontContext>());
  session->ClientNumber = number;
  session->Counted = counted;
  return session;
}

TEST_F(MainLogicTest, SessionLinesReachTheirViewsFromOtherThreadsAndKeepTheLast31) {
  TMainLogic& logic = Logic();
  auto counted = StandInSession(7, true);
  auto uncounted = StandInSession(8, false);
  TProxyClientEvent p1 = logic.P1Sink(), p2 = logic.P2Sink(), vip = logic.VIPSink();
  auto event = logic.EventLogSink();
  int notified = 0;
  logic.Subscribe([&] { ++notified; });
  const std::string long_line = "GET /" + std::string(5000, 'x');

  std::thread session_thread([&] {
    for (int i = 0; i < 40; ++i) {
      p1(counted.get(), ("P1 Data received (" + std::to_string(i)).c_str());
      p1(uncounted.get(), "never shown");
    }
    p2(counted.get(), "P2 Connected : No Error");
    p2(counted.get(), long_line.c_str());  // longer than a slot keeps
    p2(counted.get(), "P2 Data Sent : No Error");
    vip(counted.get(), "buf_s=10");
    vip(uncounted.get(), "never shown");
    event("Route: via 10.0.0.1");
  });
  session_thread.join();
  ASSERT_TRUE(PumpUntil([&] { return logic.EventLog().Lines().size() == 2; }));

  Lines expected;
  for (int i = 9; i < 40; ++i) expected.push_back("[7] P1 Data received (" + std::to_string(i));
  EXPECT_EQ(ToLines(logic.InputDebug()), expected);
  EXPECT_EQ(ToLines(logic.OutputDebug()),
            (Lines{"[7] P2 Connected : No Error", "[7] " + long_line, "[7] P2 Data Sent : No Error"}));
  EXPECT_EQ(ToLines(logic.EventLog()), (Lines{"[7] VIP : buf_s=10", "Route: via 10.0.0.1"}));
  EXPECT_GE(notified, 1);

  // On the app thread a line is there at once, after the ones before it.
  event("Update: Connected");
  EXPECT_EQ(logic.EventLog().Lines().back(), "Update: Connected");
}

TEST_F(MainLogicTest, ASinkOutlivesTheLogic) {
  // Long enough for a hand-over and the drain it schedules to run, were they to run.
  constexpr int kLateLineWindowMs = 4 * TMainLogic::kDrainDelayMs;
  auto session = StandInSession(1, true);
  int told = 0;
  Logic().Subscribe([&] { ++told; });
  TProxyClientEvent p1 = Logic().P1Sink();
  logic_.reset();
  std::thread([&] { p1(session.get(), "late"); }).join();
  // The hand-over finds nobody: a drain that reached the gone logic would tell its observers.
  EXPECT_FALSE(PumpUntil([&] { return told > 0; }, kLateLineWindowMs)) << "the late line reached a gone logic";
}

// ---- the fast timer against real sessions

// A listener with the session front on loopback in Murkel Mode, a silent proxy behind it
// (a failed hop to a proxy is retried; a direct one is not), and the main logic on the
// test's thread.
class SessionTimersTest : public MainLogicTest {
 protected:
  void SetUp() override {
    MainLogicTest::SetUp();
    now_ = GetTickCount();  // the sessions' clock, until a test moves it
    upstream_ = ListenOnLoopback(upstream_port_);
    Settings().userules = false;  // the browser is 127.0.0.1
    Settings().httpproxy_typ = smMurkel;
    Settings().speed_mode = 2;  // always the one proxy named here
    Settings().selectionproxy = "127.0.0.1:" + std::to_string(upstream_port_);
    PublishSettings();
    routes_ = std::make_shared<TRouteSelection>(rows_);
    context_->routes = routes_;
    listener_ = std::make_unique<TProxyServer>();
    listener_->ClientClass = [context = context_] { return new TNew(context); };
    listener_->SetAddr("127.0.0.1");
    listener_->SetProto("6");
    listener_->SetPort("0");
    TMainLogicParts parts;
    parts.listener = listener_.get();
    parts.routes = routes_.get();
    parts.front = context_.get();
    TMainLogic& logic = Logic(std::move(parts));
    listener_->OnP1Message = logic.P1Sink();
    listener_->OnP2Message = logic.P2Sink();
    listener_->OnVIPMessage = logic.VIPSink();
    ASSERT_TRUE(listener_->Start());
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    routes_->CancelQuestions();
    listener_.reset();
    EXPECT_TRUE(PumpUntil([] { return TProxyClient::LiveSessions() == 0; }));
    logic_.reset();
    routes_.reset();
    close(upstream_);
    MainLogicTest::TearDown();
  }

  std::string Request() const {
    return "GET http://127.0.0.1:" + std::to_string(upstream_port_) +
           "/page HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(upstream_port_) + "\r\n\r\n";
  }
  // A browser that sent the request; returns the web server's end once the whole request
  // arrived there.
  int BrowserRequestArrives() {
    int browser = ConnectTo(listener_->BoundPort());
    fds_.push_back(browser);
    SendAll(browser, Request());
    return NextUpstreamRequest();
  }
  int NextUpstreamRequest() {
    int server = -1;
    std::string got;
    EXPECT_TRUE(PumpUntil([&] {
      if (server < 0) server = AcceptPending(upstream_);
      if (server >= 0) ReadAvailable(server, got);
      return got.find("\r\n\r\n") != std::string::npos;
    }));
    if (server >= 0) fds_.push_back(server);
    EXPECT_EQ(got.rfind("GET http://127.0.0.1:" + std::to_string(upstream_port_) + "/page ", 0), 0u) << got;
    return server;
  }
  TNew* Session() {
    const std::vector<TProxyClient*> sessions = listener_->Clients();
    EXPECT_EQ(sessions.size(), 1u);
    return sessions.size() == 1 ? dynamic_cast<TNew*>(sessions[0]) : nullptr;
  }
  // Runs `task` on the session's thread and waits for it: everything posted there before
  // has run by then.
  bool OnSessionThread(
      TNew* session, std::function<void()> task = [] {}) {
    std::atomic<bool> done{false};
    if (!session->PostToSession([&] {
          task();
          done = true;
        }))
      return false;
    return PumpUntil([&] { return done.load(); });
  }
  static bool StillOpen(int fd) {
    std::string ignored;
    return ReadAvailable(fd, ignored);
  }

  std::shared_ptr<TSessionFrontContext> context_ = std::make_shared<TSessionFrontContext>();
  Published<ProxyRows> rows_;
  std::shared_ptr<TRouteSelection> routes_;
  std::unique_ptr<TProxyServer> listener_;
  int upstream_ = -1;
  int upstream_port_ = 0;
  std::vector<int> fds_;
};

TEST_F(SessionTimersTest, ASilentUpstreamIsClosedJustPastItsLimitAndTheRequestGoesOutAgain) {
  int server = BrowserRequestArrives();
  TNew* session = Session();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return session->Counted && session->LastActivity > 0; }));
  const int64_t last = session->LastActivity;
  const std::string number = std::to_string(session->ClientNumber.load());
  Settings().anyrec_false = 30;  // the limit is the setting's, not the default

  now_ = last + 30400;
  logic_->FastTick();
  EXPECT_EQ(logic_->ConnectionOverview(), Lines{"[" + number + "] 30400 ms idle, no answer yet"});
  EXPECT_EQ(logic_->Panels().panel[1], "Running Connections: 1");
  ASSERT_TRUE(OnSessionThread(session));
  EXPECT_TRUE(StillOpen(server));

  now_ = last + 30600;
  logic_->FastTick();
  EXPECT_TRUE(PumpUntil([&] { return !StillOpen(server); }));
  // The close counts as a failed hop: the next ticks, back in real time, route the
  // request again.
  int again = -1;
  EXPECT_TRUE(PumpUntil([&] {
    now_ = GetTickCount();
    logic_->FastTick();
    again = AcceptPending(upstream_);
    return again >= 0;
  }));
  if (again >= 0) fds_.push_back(again);
}

TEST_F(SessionTimersTest, ARetryRunsOnTheSessionsThreadNotTheTimers) {
  int server = BrowserRequestArrives();
  TNew* session = Session();
  ASSERT_NE(session, nullptr);
  // The web server resets the connection before answering: a failed hop, an abort.
  linger reset{1, 0};
  setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(server);
  fds_.erase(std::find(fds_.begin(), fds_.end(), server));
  ASSERT_TRUE(PumpUntil([&] { return session->RetryPending.load(); }));

  // With the session's loop held, the tick can only leave the retry there.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(session->PostToSession([released] { released.wait_for(std::chrono::seconds(10)); }));
  logic_->FastTick();
  EXPECT_TRUE(session->RetryPending);
  EXPECT_EQ(logic_->OutgoingAborts(), 1);
  EXPECT_EQ(logic_->ConnectionOverview().size(), 1u);
  release.set_value();

  NextUpstreamRequest();
  EXPECT_FALSE(session->RetryPending);
  // The session's own lines went to the views under its number (it is counted).
  const std::string prefix = "[" + std::to_string(session->ClientNumber.load()) + "] ";
  EXPECT_TRUE(PumpUntil([&] {
    const auto& lines = logic_->OutputDebug().Lines();
    return !lines.empty() && lines.back().rfind(prefix, 0) == 0;
  }));
}

TEST_F(SessionTimersTest, WithoutSessionsThePanelSaysNone) {
  TMainLogic& logic = *logic_;
  EXPECT_EQ(logic.Panels().panel[1], "Running Connections:");
  logic.FastTick();
  EXPECT_EQ(logic.Panels().panel[1], "Running Connections: 0");
  EXPECT_TRUE(logic.ConnectionOverview().empty());

  // The timers themselves run on the app reactor.
  context_->outgoing_aborts = 2;
  logic.Start();
  EXPECT_TRUE(PumpUntil([&] { return logic.OutgoingAborts() == 2; }));
  logic.Stop();
}

// ---- the main timer and a browser's connection: the online services

class ServiceTriggersTest : public MainLogicTest {
 protected:
  void SetUp() override {
    MainLogicTest::SetUp();
    PublishedNodeList().Set(TLineList{});
    // Nobody listens there: each exchange that starts fails soon on its own.
    int port = 0;
    close(ListenOnLoopback(port));
    endpoints_.host = "127.0.0.1:" + std::to_string(port);
    Settings().httpproxy_updateurl = "http://" + endpoints_.host + "/plist.dat";
    Settings().httpproxy_autocheck = false;
    PublishSettings();
    // The services take their times from the system's tick: this clock runs well ahead.
    now_ = GetTickCount() + 10'000'000;
    online_ = std::make_unique<TOnlineServices>(list_, nullptr, endpoints_, run_key_);
    TMainLogicParts parts;
    parts.online = online_.get();
    Logic(std::move(parts));
  }
  void TearDown() override {
    EXPECT_TRUE(PumpUntil([&] { return Idle(); }));
    logic_.reset();
    online_.reset();
    MainLogicTest::TearDown();
  }
  bool Idle() const { return !online_->IppRunning() && !online_->GspRunning() && online_->RunningDownloads() == 0; }
  // What is running: list download, announcement, node list.
  std::array<bool, 3> Started() const {
    return {online_->RunningDownloads() > 0, online_->IppRunning(), online_->GspRunning()};
  }

  ServiceEndpoints endpoints_;
  std::string run_key_ = "KEYQ";
  TProxyList list_;
  std::unique_ptr<TOnlineServices> online_;
};

TEST_F(ServiceTriggersTest, OnlyTheAlwaysOnlineConnectionTypesStartServicesFromTheTimer) {
  for (int con_type : {0, 1, 2, 3}) {
    SCOPED_TRACE(con_type);
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
    online_->FirstConnection = false;
    Settings().con_type = con_type;
    now_ += 1'000'000;
    logic_->MainTick();
    const bool online = con_type == 0 || con_type == 2;
    EXPECT_EQ(Started(), (std::array<bool, 3>{online, online, online}));
    EXPECT_TRUE(online_->FirstConnection);
  }
}

TEST_F(ServiceTriggersTest, BehindAFirewallOnlyABrowserConnectionStartsThem) {
  Settings().firewall = true;
  logic_->MainTick();
  EXPECT_EQ(Started(), (std::array<bool, 3>{false, false, false}));
  EXPECT_FALSE(online_->FirstConnection);

  logic_->ClientConnects();
  EXPECT_EQ(Started(), (std::array<bool, 3>{true, true, true}));
  EXPECT_TRUE(online_->FirstConnection);
}

TEST_F(ServiceTriggersTest, AnExchangeIsRepeatedOnlyAfterItsIntervalAndNeverWhileItRuns) {
  Settings().httpproxy_autoloadlist = false;
  logic_->ClientConnects();
  EXPECT_EQ(Started(), (std::array<bool, 3>{false, true, true}));
  const int64_t announced = online_->LastIppTime();
  now_ = announced + 10'000'000;
  logic_->ClientConnects();  // both still run: nothing new
  EXPECT_EQ(online_->LastIppTime(), announced);

  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  const int64_t listed = online_->LastGspTime();
  now_ = listed + TMainLogic::kNodeListEveryMs;
  logic_->ClientConnects();
  EXPECT_EQ(Started(), (std::array<bool, 3>{false, false, false}));
  now_ += 1;
  logic_->ClientConnects();
  EXPECT_EQ(Started(), (std::array<bool, 3>{false, false, true}));
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));

  now_ = online_->LastIppTime() + TMainLogic::kAnnounceEveryMs;
  logic_->ClientConnects();
  EXPECT_FALSE(online_->IppRunning());
  now_ += 1;
  logic_->ClientConnects();
  EXPECT_TRUE(online_->IppRunning());
}

TEST_F(ServiceTriggersTest, ConnectionsRetryAFailedListDownloadOnlyAfterAPause) {
  Settings().httpproxy_autoloadlist = true;
  const int64_t first = now_;
  logic_->ClientConnects();
  EXPECT_TRUE(Started()[0]);
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  EXPECT_FALSE(online_->FirstConnection);  // the download failed: a later connection tries again
  for (int64_t after : {int64_t{1000}, TMainLogic::kConnectionDownloadRetryMs}) {
    now_ = first + after;
    logic_->ClientConnects();
    EXPECT_FALSE(Started()[0]) << "a download per browser connection while the directory is away";
    online_->FirstConnection = false;
    ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  }
  now_ += 1;
  logic_->ClientConnects();
  EXPECT_TRUE(Started()[0]);
}

TEST_F(ServiceTriggersTest, TheAutomaticListDownloadWaitsItsIntervalFromTheStartOfTime) {
  Settings().con_type = 2;
  now_ = TMainLogic::kListDownloadEveryMs;  // not more than the interval since zero
  logic_->MainTick();
  EXPECT_FALSE(Started()[0]);
  EXPECT_TRUE(online_->FirstConnection);  // considered once, all the same

  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  online_->FirstConnection = false;  // as after a failed download
  now_ += 1;
  logic_->MainTick();
  EXPECT_TRUE(Started()[0]);
}

TEST_F(ServiceTriggersTest, AConfigurationNoticeOpensTheSettingsAndPausesTheMainTimer) {
  ConfigCheckState().pending = true;
  ConfigCheckState().notice = "The port is taken";
  int shown = 0;
  logic_->OnShowSettings = [&] {
    ++shown;
    EXPECT_FALSE(logic_->MainTimerRunning());
  };
  logic_->Start();
  logic_->MainTick();
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(ConfigCheckState().pending);
  EXPECT_EQ(prompt_->messages, Lines{"Please check your configuration!\rThe port is taken"});
  EXPECT_FALSE(logic_->MainTimerRunning());
  EXPECT_EQ(Started(), (std::array<bool, 3>{false, false, false}));

  // Without a settings dialog nothing would restart the timer: it goes on.
  logic_->StartMainTimer();
  logic_->OnShowSettings = nullptr;
  ConfigCheckState().pending = true;
  logic_->MainTick();
  EXPECT_TRUE(logic_->MainTimerRunning());
  logic_->Stop();
}

TEST_F(ServiceTriggersTest, CommandsFromTheWindowStartTheirExchanges) {
  // "Get Latest Proxies": No starts nothing; any other answer starts a reported download.
  struct AnsweringPrompt : RecordingPrompt {
    PromptAnswer reply = PromptAnswer::No;
    void AskYesNo(const std::string& t, std::function<void(PromptAnswer)> a) override {
      messages.push_back(t);
      a(reply);
    }
  };
  auto prompt = std::make_shared<AnsweringPrompt>();
  SetPromptPort(prompt);
  logic_->GetLatestProxies();
  EXPECT_EQ(Started(), (std::array<bool, 3>{false, false, false}));
  prompt->reply = PromptAnswer::Yes;
  logic_->GetLatestProxies();
  EXPECT_EQ(Started(), (std::array<bool, 3>{true, false, false}));
  EXPECT_TRUE(online_->UserRequestedDownload);
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));

  // A double click on the status bar: the node exchanges, but not twice at once.
  logic_->StatusBarDoubleClicked();
  EXPECT_EQ(Started(), (std::array<bool, 3>{false, true, true}));
  const int64_t announced = online_->LastIppTime();
  logic_->StatusBarDoubleClicked();
  EXPECT_EQ(online_->LastIppTime(), announced);
}

// ---- what a view and a status request read

TEST_F(MainLogicTest, PanelsTrayAndStatusGatherTheRouteSelectionsState) {
  PublishedNodeList().Set(TLineList{});
  Published<ProxyRows> rows;
  TRouteSelection routes(rows, PublishedNodeList(), [this] { return now_; });
  auto front = std::make_shared<TSessionFrontContext>();
  front->outgoing_aborts = 3;
  TProxyList proxies;
  proxies.AddEntry("10.0.0.1", "3128", "", "Yes", "YES");
  proxies.AddEntry("10.0.0.2", "3128", "", "No", "NO");
  proxies.AddEntry("10.0.0.3", "3128");
  TMainLogicParts parts;
  parts.routes = &routes;
  parts.front = front.get();
  parts.proxies = &proxies;
  TMainLogic& logic = Logic(std::move(parts));

  EXPECT_EQ(logic.Panels().panel, (std::array<std::string, 4>{"Node list: Idle", "Running Connections:",
                                                              "Update:", "Nodes: good 0 | untested 0 | bad 0"}));

  // Route selection writes panel 1 too; the last writer wins, whichever it is.
  routes.OnCountSessions = [] { return 5; };
  routes.update_statusbar();
  EXPECT_EQ(logic.Panels().panel[1], "Running Connections: 5");
  EXPECT_EQ(logic.Tray().tooltip, "Murkeler - Direct Net");
  logic.FastTick();
  EXPECT_EQ(logic.Panels().panel[1], "Running Connections: 0");

  EXPECT_EQ(logic.StatusText(),
            "Surf mode: Direct Net\n"
            "Proxy list: 3 proxies, 1 working\n"
            "Running Connections: 0\n"
            "Sessions by phase: none\n"
            "SOCKS sessions: 0 open, 0 since the start\n"
            "Nodes: good 0 | untested 0 | bad 0\n"
            "Node list: Idle\n"
            "Update:\n"
            "Node link: none yet; only nodes with a private (TLS) link are used, and no node list is loaded\n"
            "Reason of the last change of the surfing mode: No change of the surf mode since the start\n"
            "Number of Outgoing Connection Aborts: 3\n"
            "Proxies learned from use: none yet\n"
            "Site exits: 0 sites holding a proxy, 0 moves to another proxy\n"
            "Open questions: 0\n");
  logic_.reset();  // before the route selection it observes
}

TEST_F(MainLogicTest, InSuperMurkelModeTheTrayTooltipNamesTheNodeLink) {
  Settings().httpproxy_typ = smSuperMurkel;
  PublishSettings();
  Published<ProxyRows> rows;
  TRouteSelection routes(rows, PublishedNodeList(), [this] { return now_; });
  TMainLogicParts parts;
  parts.routes = &routes;
  TMainLogic& logic = Logic(std::move(parts));
  for (auto [kind, tooltip] : {std::pair{TNodeLinkKind::kPrivate, "Murkeler - SUPER Murkel\nNode link: private (TLS)"},
                               std::pair{TNodeLinkKind::kScrambled,
                                         "Murkeler - SUPER Murkel\nNode link: scrambled (readable on the path)"}}) {
    NoteNodeLink(kind);
    EXPECT_EQ(logic.Tray().tooltip, tooltip);
  }
  NoteNodeLink(TNodeLinkKind::kNone);
  logic_.reset();
}

}  // namespace
}  // namespace mk::testing
