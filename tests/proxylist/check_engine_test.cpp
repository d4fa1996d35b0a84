// The proxy checker against scripted proxies on the loopback: what each kind of proxy
// leaves in its row, the queue and its limit, aborting, rows that change under a running
// check, and the tunnel probe that follows a working check.
#include "proxylist/check_engine.h"

#include <algorithm>
#include <memory>

#include "support/app_test_support.h"
#include "common/settings.h"
#include "support/check_engine_fixture.h"
#include "net/app_thread.h"
#include "support/test_support.h"
#include "proxylist/judging_server.h"
#include "support/fake_socks_server.h"

namespace mk {
namespace {

using test::FakeProxies;
using test::ProxyBehaviour;
using test::RunUntil;

class CheckEngineTest : public test::CheckEngineFixture {
 protected:
  // Each engine in these tests probes tunnels after a working check and records refusals in
  // refusals_, which the tests read afterwards.
  void ConfigureEngine(TCheckEngine& engine) override {
    engine.ProbeTunnels = true;
    engine.Refusals = &refusals_;
  }
  // One row per fake proxy, in order.
  void AddProxyRows(size_t count) {
    // Row i is proxy i, so cases and rows share their indexes.
    for (size_t i = 0; i < count; ++i) list_.AddEntry("127.0.0.1", std::to_string(proxies_->Port(i)));
  }

  // rfind(prefix, 0) == 0 is a starts-with test: it looks for prefix only at position 0.
  int LogLinesStartingWith(const std::string& prefix) const {
    const auto& log = engine_->CheckingLog();
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  // Every check and tunnel probe has ended and the engine has gone idle.
  bool RunToEnd() {
    // Also waits for queued rows and for tunnel probes, which can outlast every check.
    return RunUntil(loop_, [&] {
      return engine_->RunningChecks() == 0 && CountState(csTesting) == 0 && CountState(csQueued) == 0 &&
             engine_->RunningProbes() == 0 && engine_->QueuedProbes() == 0;
    });
  }

  TTunnelRefusals refusals_;
};

TEST_F(CheckEngineTest, EachKindOfProxyEndsWithItsColumns) {
  struct Case {
    const char* what;
    ProxyBehaviour behaviour;
    std::string working, anonymous;
    CheckState state;
    std::string log;  // what the checking log says about it
  } cases[] = {
      {"forwards unchanged", ProxyBehaviour::kForward, "Yes", "YES", csWorking, "is elite"},
      {"adds the user's address", ProxyBehaviour::kAddForwardedFor, "Yes", "NO", csWorking,
       "is transparent: your address was seen in \"X-Forwarded-For: 127.0.0.1\""},
      {"announces itself only", ProxyBehaviour::kViaOnly, "Yes", "YES", csWorking,
       "is anonymous: it hides your address but announces itself in \"Via: 1.1 fake\""},
      {"drops the Referer", ProxyBehaviour::kDropReferer, "Yes", "YES", csWorking, "is elite"},
      {"answers with a block page", ProxyBehaviour::kBlockPage, "No", "-", csInvalid,
       "does not work: wrong page: \"403 Forbidden\" without the test page"},
      {"never answers", ProxyBehaviour::kBlackHole, "No", "-", csInvalid, "does not work: time-out: no answer within"},
  };
  // Rows 0 to 5 follow the cases; row 6 gets a closed port and row 7 an empty port.
  std::vector<ProxyBehaviour> behaviours;
  for (const Case& c : cases) behaviours.push_back(c.behaviour);
  Proxies(behaviours);
  AddProxyRows(behaviours.size());
  list_.AddEntry("127.0.0.1", std::to_string(test::ClosedPort()));
  list_.AddEntry("127.0.0.1", "");

  Engine().CheckAll();
  ASSERT_TRUE(RunToEnd());
  // Let the last disconnect notices reach the log before it is inspected.
  test::Settle(loop_);  // the last disconnect notices

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const ProxyEntry& row = list_.Entry(static_cast<int>(i));
    EXPECT_EQ(row.Working(), cases[i].working);
    EXPECT_EQ(row.Anonymous(), cases[i].anonymous);
    EXPECT_EQ(row.State, cases[i].state);
    EXPECT_FALSE(row.LastTest().empty());
    // Verified equal to LastTest marks the verdict as one this checker wrote.
    EXPECT_EQ(row.Verified, row.LastTest()) << "a verdict of our own checker";
    EXPECT_FALSE(row.Speed().empty());
    EXPECT_TRUE(LogHas(row.Addr + ":" + row.Port() + " " + cases[i].log)) << cases[i].log;
  }
  // Rows 6 and 7 were added after the six proxy rows, so they fail without any proxy.
  for (int i : {6, 7}) {
    SCOPED_TRACE(i == 6 ? "closed port" : "empty port");
    EXPECT_EQ(list_.Entry(i).Working(), "No");
    EXPECT_EQ(list_.Entry(i).Anonymous(), "-");
    EXPECT_EQ(list_.Entry(i).State, csInvalid);
    const std::string why = i == 6 ? "refused: nothing accepts connections" : "no port";
    EXPECT_TRUE(LogHas(list_.Entry(i).Addr + ":" + list_.Entry(i).Port() + " does not work: " + why)) << why;
  }
  // Working 4: forward, forwarded-for, via-only and dropped Referer; anonymous 3 of those, all but
  // the forwarded-for one; failed 4: block page, black hole, closed port and empty port.
  EXPECT_EQ(Engine().Tally().working, 4);
  EXPECT_EQ(Engine().Tally().anonymous, 3);
  EXPECT_EQ(Engine().Tally().failed, 4);
  // One "Thread finished" line per row, 8, but connect and disconnect lines only 4 each, matching
  // the four working rows.
  EXPECT_EQ(LogLinesStartingWith("Thread finished. 127.0.0.1"), 8);
  EXPECT_EQ(LogLinesStartingWith("Client connecting: 127.0.0.1"), 4);
  EXPECT_EQ(LogLinesStartingWith("Client disconnecting: 127.0.0.1   Duration: 00:00:"), 4);
  // Once idle the test server stops listening and its port text goes empty.
  EXPECT_FALSE(Engine().ServerListening());
  EXPECT_EQ(Engine().ListeningPort(), "");
  // After a run the idle text reads "No tests running", unlike the "are running" text before any
  // run.
  EXPECT_EQ(Engine().StatusText(), "IDLE. No tests running");
  EXPECT_EQ(Engine().Animation(), TCheckAnimation::Idle);
  EXPECT_TRUE(prompt_->messages.empty());
}

TEST_F(CheckEngineTest, TwentyRunAtOnceAndEachCompletionStartsTheLowestQueuedRow) {
  // 25 stalling proxies: 20 checks run at once, the other 5 rows wait as csQueued.
  FakeProxies& proxies = Proxies(std::vector<ProxyBehaviour>(25, ProxyBehaviour::kStall));
  AddProxyRows(25);
  TCheckEngine& engine = Engine();
  EXPECT_EQ(engine.StatusText(), "IDLE. No tests are running");

  engine.CheckAll();
  ASSERT_TRUE(RunUntil(loop_, [&] { return proxies.Stalled() == 20; }));
  EXPECT_EQ(CountState(csTesting), 20);
  EXPECT_EQ(CountState(csQueued), 5);
  for (int i = 20; i < 25; ++i) EXPECT_EQ(list_.Entry(i).State, csQueued);
  EXPECT_EQ(engine.RunningChecks(), 20);
  // RestToCheck counts the rows of the run that have not ended, running and queued: 20 + 5 = 25.
  EXPECT_EQ(engine.RestToCheck(), 25);
  EXPECT_EQ(engine.StatusText(), "CHECKING is under progress");
  EXPECT_EQ(engine.Animation(), TCheckAnimation::Checking);
  EXPECT_TRUE(engine.AbortEnabled());
  EXPECT_FALSE(engine.LoadListEnabled());
  EXPECT_NE(engine.ListeningPort(), "");

  // One completion frees one slot; the lowest queued row, 20, takes it, so 20 still run and rows
  // 21 to 24 wait.
  proxies.ReleaseOne();
  ASSERT_TRUE(RunUntil(loop_, [&] { return CountState(csWorking) == 1; }));
  EXPECT_EQ(list_.Entry(20).State, csTesting);
  for (int i = 21; i < 25; ++i) EXPECT_EQ(list_.Entry(i).State, csQueued);
  EXPECT_EQ(engine.RunningChecks(), 20);

  proxies.ReleaseAll();
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(CountState(csWorking), 25);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(list_.Entry(i).Anonymous(), "YES");
  EXPECT_EQ(engine.Tally().working, 25);
  EXPECT_FALSE(engine.ServerListening());
  EXPECT_TRUE(engine.LoadListEnabled());
  EXPECT_FALSE(engine.AbortEnabled());
  // "Checking started" is logged once per run, not once per row.
  EXPECT_EQ(LogLinesStartingWith("Checking started"), 1);
}

TEST_F(CheckEngineTest, AbortGivesQueuedRowsTheirStateAndEndsRunningOnesAborted) {
  FakeProxies& proxies = Proxies(std::vector<ProxyBehaviour>(22, ProxyBehaviour::kStall));
  AddProxyRows(20);
  // Rows 20 and 21 carry earlier verdicts, "Yes"/"NO" and "No"/"-", to show what a queued row gets
  // back on abort.
  list_.AddEntry("127.0.0.1", std::to_string(proxies.Port(20)), "2024-05-01 10:00:00", "Yes", "NO", "00:00:01");
  list_.AddEntry("127.0.0.1", std::to_string(proxies.Port(21)), "2024-05-01 10:00:00", "No", "-", "00:00:01");
  TCheckEngine& engine = Engine();
  engine.CheckAll();
  // Twenty proxies have received their requests; rows 20 and 21 are still queued.
  ASSERT_TRUE(RunUntil(loop_, [&] { return proxies.Echoed() == 20; }));
  ASSERT_EQ(CountState(csQueued), 2);

  engine.AbortWorking();
  // Abort shows one message, "20" here, with twenty checks running.
  EXPECT_EQ(prompt_->messages, std::vector<std::string>{"20"});
  // Queued rows return to the state of their earlier verdict: "Yes" gives csWorking, "No"
  // csInvalid.
  EXPECT_EQ(list_.Entry(20).State, csWorking);
  EXPECT_EQ(list_.Entry(21).State, csInvalid);
  EXPECT_TRUE(engine.AbortRequested());
  EXPECT_FALSE(engine.AbortEnabled());
  EXPECT_EQ(engine.StatusText(), "ABORTING...");
  EXPECT_EQ(engine.Animation(), TCheckAnimation::Aborting);

  ASSERT_TRUE(RunToEnd());
  // The completion that empties the run shows the idle display first, which ends the
  // abort: that last one is judged like any other.
  int aborted = 0, judged = 0;
  for (int i = 0; i < 20; ++i) {
    const ProxyEntry& row = list_.Entry(i);
    if (row.State == csUntested && row.Anonymous() == "Test ABORTED") ++aborted;
    if (row.State == csWorking && row.Anonymous() == "Test aborted") ++judged;
  }
  EXPECT_EQ(aborted, 19);
  EXPECT_EQ(judged, 1);
  for (int i = 0; i < 20; ++i) {
    const ProxyEntry& row = list_.Entry(i);
    // A row back at csUntested must carry no verdict of this checker.
    EXPECT_TRUE(row.State != csUntested || !row.OwnVerdict()) << "an aborted check judged nothing";
  }
  EXPECT_EQ(engine.Tally().aborted, 19);
  // The queued row's earlier anonymous value "NO" is still there.
  EXPECT_EQ(list_.Entry(20).Anonymous(), "NO");  // queued rows were never touched
  EXPECT_FALSE(engine.AbortRequested());
  EXPECT_EQ(engine.StatusText(), "IDLE. No tests running");
  EXPECT_FALSE(engine.ServerListening());
}

// Rows that fail at once: nobody listens on that port of any loopback address.
void AddRefusingRows(TProxyList& list, int count) {
  // One closed port for every row; each row differs in its loopback address 127.0.0.N, N from 1
  // up.
  const std::string port = std::to_string(test::ClosedPort());
  for (int i = 0; i < count; ++i) list.AddEntry("127.0.0." + std::to_string(i + 1), port);
}

TEST_F(CheckEngineTest, ALongListIsHandedOutOverSeveralLoopTurns) {
  // 150 rows, more than one batch of the hand-out.
  AddRefusingRows(list_, 150);
  TCheckEngine& engine = Engine();
  engine.CheckAll();
  // The command returned after its first batch; the rest comes on later turns.
  EXPECT_EQ(list_.Entry(63).State, csQueued);
  // The first batch is 64 rows: index 63 is queued, index 64 is not yet handed out.
  EXPECT_EQ(list_.Entry(64).State, csUntested);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(CountState(csInvalid), 150);
  EXPECT_EQ(engine.Tally().failed, 150);
}

TEST_F(CheckEngineTest, AbortAlsoEndsACheckAllStillBeingHandedOut) {
  AddRefusingRows(list_, 150);
  TCheckEngine& engine = Engine();
  engine.CheckAll();
  // Aborting right after CheckAll also stops the rows not yet handed out.
  engine.AbortWorking();
  EXPECT_EQ(prompt_->messages, std::vector<std::string>{"0"});
  ASSERT_TRUE(RunToEnd());
  // Rows 20 onward never ran and keep the empty verdict of a new row.
  for (int i = 20; i < 150; ++i) {
    EXPECT_EQ(list_.Entry(i).State, csUntested) << i;
    EXPECT_EQ(list_.Entry(i).LastTest(), "") << i;
  }
  // Twenty checks had started: 19 ended aborted, and the one that emptied the run was judged, as a
  // refused connection.
  EXPECT_EQ(engine.Tally().aborted, 19);
  EXPECT_EQ(engine.Tally().failed, 1);
}

TEST_F(CheckEngineTest, CheckSelectedChecksOnlyTheSelectedRows) {
  AddRefusingRows(list_, 3);
  // Rows 0 and 2 only; row 1 must stay untested.
  list_.SetSelected(0, true);
  list_.SetSelected(2, true);
  Engine().CheckSelected();
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(list_.Entry(0).State, csInvalid);
  EXPECT_EQ(list_.Entry(1).State, csUntested);
  EXPECT_EQ(list_.Entry(2).State, csInvalid);
}

TEST_F(CheckEngineTest, SameAddressWithTwoPortsGetsTwoResultsRunAfterRun) {
  Proxies({ProxyBehaviour::kForward, ProxyBehaviour::kAddForwardedFor});
  AddProxyRows(2);
  // The second run listens anew on the same server.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Engine().CheckAll();
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(list_.Entry(0).Working(), "Yes");
    EXPECT_EQ(list_.Entry(0).Anonymous(), "YES");
    EXPECT_EQ(list_.Entry(1).Working(), "Yes");
    EXPECT_EQ(list_.Entry(1).Anonymous(), "NO");
    EXPECT_EQ(LogLinesStartingWith("Checking started"), run);
    // Clearing the anonymous column means the second run must write it anew to pass.
    list_.SetSubItem(0, siAnonymous, "");
    list_.SetSubItem(1, siAnonymous, "");
  }
}

TEST_F(CheckEngineTest, AWorkingProxyIsThenAskedForATunnelToTheTestServer) {
  const struct {
    const char* what;
    ProxyBehaviour behaviour;
    std::string log;          // what the checking log says after "<addr>:<port> "
    bool refuses;             // every tunnel
    bool refuses_test_port;   // a tunnel to the test server's port
  } cases[] = {
      {"tunnels", ProxyBehaviour::kTunnel, "can tunnel", false, false},
      {"answers 405", ProxyBehaviour::kForward, "refuses tunnels: it answers \"HTTP/1.0 405 Method Not Allowed\"",
       true, true},
      {"says yes and closes", ProxyBehaviour::kFakeTunnel, "refuses tunnels: the tunnel never reached the test server",
       true, true},
      // As most public proxies are set up: its 403 to the test server's port leaves it a
      // proxy for the tunnels browsers open.
      {"tunnels to 443 only", ProxyBehaviour::kTunnelTo443Only, "refuses tunnels to port ", false, true},
  };
  std::vector<ProxyBehaviour> behaviours;
  for (const auto& c : cases) behaviours.push_back(c.behaviour);
  FakeProxies& proxies = Proxies(behaviours);
  AddProxyRows(behaviours.size());
  const std::string dead_port = std::to_string(test::ClosedPort());
  list_.AddEntry("127.0.0.1", dead_port);
  // Known from earlier as a refuser: a tunnel that works now takes it out again.
  refusals_.Add("127.0.0.1", std::to_string(proxies.Port(0)));

  Engine().CheckAll();
  std::string server_port;
  // The server port is read while it listens, as it goes empty once the run ends.
  ASSERT_TRUE(RunUntil(loop_, [&] { return !(server_port = Engine().ListeningPort()).empty(); }));
  ASSERT_TRUE(RunToEnd());
  test::Settle(loop_);

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const ProxyEntry& row = list_.Entry(static_cast<int>(i));
    EXPECT_EQ(row.Working(), "Yes");
    EXPECT_EQ(row.Anonymous(), "YES");  // the probe's own connection is no check's
    EXPECT_TRUE(LogHas(row.Addr + ":" + row.Port() + " " + cases[i].log));
    // The three lookups: any tunnel, a tunnel to 443, and a tunnel to the test server's port.
    EXPECT_EQ(refusals_.Refuses(row.Addr, row.Port()), cases[i].refuses);
    EXPECT_EQ(refusals_.Refuses(row.Addr, row.Port(), "443"), cases[i].refuses);
    EXPECT_EQ(refusals_.Refuses(row.Addr, row.Port(), server_port), cases[i].refuses_test_port);
  }
  // The failed row is not probed.
  EXPECT_EQ(Engine().Tally().tunnelling, 1);
  // Refusing 3 counts the 405, the fake tunnel, and the 443-only proxy that refuses only the test
  // server's port.
  EXPECT_EQ(Engine().Tally().refusing, 3);
  EXPECT_FALSE(refusals_.Refuses("127.0.0.1", dead_port));
  EXPECT_FALSE(LogHas(dead_port + " refuses tunnels"));
  // Each CONNECT names the test server's address and port; four of them, one per working row and
  // none for the dead one.
  int connects = 0;
  for (const std::string& line : proxies.RequestLines()) {
    if (line.rfind("CONNECT ", 0) != 0) continue;
    ++connects;
    EXPECT_EQ(line, "CONNECT 127.0.0.1:" + server_port + " HTTP/1.0");
  }
  EXPECT_EQ(connects, 4);
  EXPECT_FALSE(Engine().ServerListening());
}

TEST_F(CheckEngineTest, BehindASocksFirewallEveryCheckAndProbeGoesThroughTheSocksServer) {
  // The proxy is reachable only through the SOCKS server, which takes every connection to
  // it: a row's port has nothing listening, so a connection made past the firewall fails.
  FakeProxies& proxies = Proxies({ProxyBehaviour::kTunnel});
  // The SOCKS server sends every connection on to proxy 0, whatever address or port it is asked
  // for.
  test::FakeSocksServer socks(proxies.Port(0));
  Settings().socks_type = 2;
  Settings().socks_addr = "127.0.0.1";
  Settings().socks_port = socks.PortText();
  Settings().socks_login = "surfer";
  Settings().socks_pass = "secret";
  TCheckEngine& engine = Engine();
  const struct {
    const char* who;
    bool quiet;
  } cases[] = {{"the user's check", false}, {"a background check", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // Each case gets its own closed port, so only the SOCKS route can reach a proxy and the
    // request count below sees only this row.
    const std::string port = std::to_string(test::ClosedPort());
    list_.AddEntry("127.0.0.1", port, "2024-05-01 10:00:00", "Yes", "YES", "00:00:01");
    const int row = list_.Count() - 1;
    if (c.quiet) {
      ASSERT_EQ(engine.StartQuietCheck(list_.RowId(row)), TCheckEngine::TQuietStart::kStarted);
    } else {
      // A user's check of the one row, without the queue of CheckAll.
      engine.StartCheck(row);
    }
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(list_.Entry(row).Working(), "Yes");
    EXPECT_NE(list_.Entry(row).LastTest(), "2024-05-01 10:00:00");
    EXPECT_TRUE(LogHas("127.0.0.1:" + port + " can tunnel"));
    // The check and the probe after it, each asked of the SOCKS server with the user's name.
    int asked = 0;
    for (const test::SocksRequest& r : socks.Requests()) {
      EXPECT_EQ(r.version, 5);
      EXPECT_EQ(r.user, "surfer");
      // A request counts only if it names this row's address and port: one for the check, one for
      // the probe.
      asked += r.host == "127.0.0.1" && r.port == std::stoi(port);
    }
    EXPECT_EQ(asked, 2);
  }
}

TEST_F(CheckEngineTest, ProbesWaitForTheirOwnSlotsWhileTheTestServerKeepsListening) {
  Proxies(std::vector<ProxyBehaviour>(4, ProxyBehaviour::kTunnel));
  AddProxyRows(4);
  TCheckEngine& engine = Engine();
  // With one probe slot the four probes run one after another, after the checks have all ended.
  engine.MaxParallelProbes = 1;
  engine.CheckAll();
  // The checks end long before the last probe can start; its tunnel still finds the server.
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(engine.Tally().working, 4);
  EXPECT_EQ(engine.Tally().tunnelling, 4);
  // No proxy was recorded as a refuser.
  EXPECT_TRUE(refusals_.Snapshot()->empty());
  EXPECT_FALSE(engine.ServerListening());
  EXPECT_EQ(engine.StatusText(), "IDLE. No tests running");
}

TEST_F(CheckEngineTest, WithProbesSwitchedOffNoTunnelIsAskedFor) {
  FakeProxies& proxies = Proxies({ProxyBehaviour::kForward});
  AddProxyRows(1);
  TCheckEngine& engine = Engine();
  engine.ProbeTunnels = false;
  engine.CheckAll();
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(list_.Entry(0).Working(), "Yes");
  // The only request is the check's GET; no CONNECT followed it.
  ASSERT_EQ(proxies.RequestLines().size(), 1u);
  EXPECT_EQ(proxies.RequestLines()[0].rfind("GET ", 0), 0u);
  EXPECT_TRUE(refusals_.Snapshot()->empty());
  EXPECT_EQ(engine.Tally().refusing, 0);
}

TEST_F(CheckEngineTest, RowsChangedOrRemovedUnderACheckLoseItsResultButFreeTheirSlot) {
  FakeProxies& proxies = Proxies({ProxyBehaviour::kStall, ProxyBehaviour::kStall, ProxyBehaviour::kForward});
  AddProxyRows(3);
  TCheckEngine& engine = Engine();
  // Two slots: rows 0 and 1 stall in them and row 2 waits as csQueued.
  engine.MaxParallelChecks = 2;
  engine.CheckAll();
  ASSERT_TRUE(RunUntil(loop_, [&] { return proxies.Stalled() == 2; }));
  ASSERT_EQ(list_.Entry(2).State, csQueued);

  // What the edit command does to a row under check.
  list_.SetSubItem(0, siPort, "1");
  // Row 0 changes under its check and gets csUntested, and row 1 goes away; both checks then end
  // with no row to write to.
  list_.SetCheckState(0, csUntested);
  list_.DeleteRow(1);
  proxies.ReleaseAll();
  ASSERT_TRUE(RunToEnd());

  // The deleted row leaves two: old row 0 and old row 2, now at index 1.
  ASSERT_EQ(list_.Count(), 2);
  EXPECT_EQ(list_.Entry(0).State, csUntested);
  // Row 0's columns stay empty: its result was dropped.
  EXPECT_EQ(list_.Entry(0).Working(), "");
  EXPECT_EQ(list_.Entry(0).LastTest(), "");
  EXPECT_EQ(list_.Entry(0).Anonymous(), "");
  // The queued row got a slot when the others completed.
  EXPECT_EQ(list_.Entry(1).State, csWorking);
  EXPECT_EQ(list_.Entry(1).Working(), "Yes");
  EXPECT_FALSE(engine.ServerListening());
  // Three results, and the tunnel probe of the one that worked.
  EXPECT_EQ(LogLinesStartingWith("127.0.0.1:"), 4);
  EXPECT_TRUE(LogHas("result dropped"));
  EXPECT_TRUE(LogHas(":" + list_.Entry(1).Port() + " refuses tunnels"));
}

TEST_F(CheckEngineTest, WorkersOfAnEngineThatIsGoneEndOnTheirOwn) {
  FakeProxies& proxies = Proxies({ProxyBehaviour::kStall});
  AddProxyRows(1);
  Engine().CheckAll();
  ASSERT_TRUE(RunUntil(loop_, [&] { return proxies.Echoed() == 1; }));
  // The test server goes with the engine; the proxy sees its end and ends the worker's
  // connection, whose completion then reaches the app thread and finds nobody.
  engine_.reset();
  // The thread count falls back to within one of the baseline the fixture recorded.
  ASSERT_TRUE(RunUntil(loop_, [&] { return test::ThreadCount() <= baseline_threads_ + 1; }));
  EXPECT_EQ(list_.Entry(0).State, csTesting);  // nobody left to write a result
}

TEST_F(CheckEngineTest, NoAddressOfOurOwnStartsNoCheck) {
  list_.AddEntry("127.0.0.1", "1", "2024-05-01 10:00:00", "Yes", "YES", "00:00:01");
  list_.AddEntry("127.0.0.1", "2");
  TCheckEngine& engine = Engine();
  // An empty address list leaves the test URL without a host, so nothing starts.
  engine.LocalAddresses = [] { return std::vector<std::string>{}; };
  engine.CheckAll();
  test::Settle(loop_);
  EXPECT_EQ(engine.RunningChecks(), 0);
  EXPECT_FALSE(engine.ServerListening());
  // Rows keep their earlier states: a checked row csWorking, a new one csUntested.
  EXPECT_EQ(list_.Entry(0).State, csWorking);
  EXPECT_EQ(list_.Entry(1).State, csUntested);
  EXPECT_TRUE(LogHas("no address for the proxy to reach"));
  EXPECT_EQ(engine.CannotCheckReason(), "this machine has no address for the proxy to reach");
  EXPECT_EQ(engine.StatusText(), "IDLE. No tests are running");
}

TEST_F(CheckEngineTest, AFixedAddressSwitchedOnWithoutOneNamesTheSettingAndChecksNothing) {
  // Two rows, so a fault told once per row would show twice.
  list_.AddEntry("127.0.0.1", "1", "2024-05-01 10:00:00", "Yes", "YES", "00:00:01");
  list_.AddEntry("127.0.0.1", "2");
  TCheckEngine& engine = Engine();
  // Setting a fixed address without a usable one; each case is tried with both rows in the list.
  Settings().usefixedip = true;
  const struct {
    const char* fixedip;
    const char* says;
  } cases[] = {
      {"", "\"fixedip\" is empty"},
      {"   ", "\"fixedip\" is empty"},
      {"0.0.0.0", "\"fixedip\" is 0.0.0.0, an address no proxy can reach"},
      {"[::]", "\"fixedip\" is ::, an address no proxy can reach"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("fixedip \"") + c.fixedip + "\"");
    Settings().fixedip = c.fixedip;
    // LogLinesAdded keeps counting beyond the 300 lines the log holds, so the difference counts
    // this CheckAll's lines.
    const uint64_t lines_before = engine.LogLinesAdded();
    engine.CheckAll();
    test::Settle(loop_);
    EXPECT_EQ(engine.RunningChecks(), 0);
    EXPECT_FALSE(engine.ServerListening());
    EXPECT_EQ(list_.Entry(0).State, csWorking);
    EXPECT_EQ(list_.Entry(0).LastTest(), "2024-05-01 10:00:00");
    EXPECT_EQ(list_.Entry(1).State, csUntested);
    // Said once in the checking log, naming the setting and how to mend it.
    const auto& log = engine.CheckingLog();
    const size_t added = static_cast<size_t>(engine.LogLinesAdded() - lines_before);
    std::vector<std::string> said;
    // Only the newly added lines are searched, for those naming the setting.
    for (auto it = log.end() - static_cast<std::ptrdiff_t>(added); it != log.end(); ++it)
      if (it->find("usefixedip") != std::string::npos) said.push_back(*it);
    // Exactly one such line, although there are two rows.
    ASSERT_EQ(said.size(), 1u) << added << " lines added";
    EXPECT_NE(said[0].find("\"usefixedip\" is on but " + std::string(c.says)), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("Enter your Public IP here"), std::string::npos) << said[0];
    EXPECT_FALSE(LogHas("no address for the proxy to reach"));
    EXPECT_NE(engine.CannotCheckReason().find(c.says), std::string::npos) << engine.CannotCheckReason();
    // Nor can a background check.
    EXPECT_EQ(engine.StartQuietCheck(list_.RowId(0)), TCheckEngine::TQuietStart::kCannotCheck);
    EXPECT_TRUE(prompt_->messages.empty());
    EXPECT_EQ(list_.Entry(0).State, csWorking);
  }
}

TEST_F(CheckEngineTest, FixedAddressAndProbePageMakeTheTestUrl) {
  Settings().provo_test = true;
  Settings().usefixedip = true;
  Settings().fixedip = "127.0.0.1";
  FakeProxies& proxies = Proxies({ProxyBehaviour::kForward});
  AddProxyRows(1);
  TCheckEngine& engine = Engine();
  engine.LocalAddresses = [] { return std::vector<std::string>{"10.1.2.3"}; };
  engine.CheckAll();
  std::string port;
  ASSERT_TRUE(RunUntil(loop_, [&] { return !(port = engine.ListeningPort()).empty(); }));
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(engine.OwnAddress(), "127.0.0.1");
  // The tunnel probe that follows asks for the same address.
  ASSERT_EQ(proxies.RequestLines().size(), 2u);
  EXPECT_EQ(proxies.RequestLines()[0],
            "GET http://127.0.0.1:" + port +
                "/sex_SEX_PORN_Teen_teen_action_fuck_violence_kill_fick_geil_sau_pervers_hardcore_nude_kill_death_"
                "blood_oral_dark_hack_trojan_exploit_forum_~_cnn_bbc_freedom_anonym.html?check=127.0.0.1/1 HTTP/1.0");
  EXPECT_EQ(proxies.RequestLines()[1], "CONNECT 127.0.0.1:" + port + " HTTP/1.0");
  EXPECT_EQ(list_.Entry(0).Working(), "Yes");
  EXPECT_EQ(list_.Entry(0).Anonymous(), "YES");
}

TEST_F(CheckEngineTest, ATestServerThatCannotListenWarnsAndLeavesTheRowsAsTheyWere) {
  test::PlainListener taken;
  // What an earlier check found stays: without its test server a check proves nothing.
  list_.AddEntry("127.0.0.1", std::to_string(test::ClosedPort()), "2026-01-02 03:04:05", "Yes", "YES");
  TCheckEngine& engine = Engine();
  engine.TestPort = std::to_string(taken.Port());
  engine.CheckAll();
  ASSERT_TRUE(RunToEnd());
  // Exactly one dialog, with the cause and the two ways out.
  ASSERT_EQ(prompt_->messages.size(), 1u);
  // The cause and the two remedies, nothing about settings a headless user does not have.
  EXPECT_EQ(prompt_->messages[0],
            "The checker's test server cannot listen on port " + engine.TestPort +
                ": Address already in use. Nothing was checked; the list is as it was.\nTo check proxies, stop the "
                "program that uses port " +
                engine.TestPort + " (often a web server), or let the test server use another port: start with "
                                  "--check-port N.");
  EXPECT_EQ(list_.Entry(0).Working(), "Yes");
  EXPECT_EQ(list_.Entry(0).Anonymous(), "YES");
  EXPECT_EQ(list_.Entry(0).LastTest(), "2026-01-02 03:04:05");
  EXPECT_FALSE(engine.ServerListening());
}

TEST_F(CheckEngineTest, CommandsOnAnEmptyListOrWithoutSelectionOnlySaySo) {
  TCheckEngine& engine = Engine();
  // CheckAll and CheckSelected on the empty list each say "No entries to check!"; with a row but
  // none selected CheckSelected says "Select some entries first!"; AbortWorking with nothing
  // running adds no message.
  engine.CheckAll();
  engine.CheckSelected();
  list_.AddEntry("127.0.0.1", "1");
  engine.CheckSelected();
  engine.AbortWorking();  // nothing runs: nothing to abort
  EXPECT_EQ(prompt_->messages,
            (std::vector<std::string>{"No entries to check!", "No entries to check!", "Select some entries first!"}));
  EXPECT_FALSE(engine.AbortRequested());
  EXPECT_EQ(engine.RunningChecks(), 0);
}

TEST_F(CheckEngineTest, CheckingLogKeepsTheLast300Lines) {
  TCheckEngine& engine = Engine();
  int heard = 0;
  engine.OnLogLine = [&](const std::string&) { ++heard; };
  for (int i = 0; i < 305; ++i) engine.LogLine("line " + std::to_string(i));
  ASSERT_EQ(engine.CheckingLog().size(), 300u);
  EXPECT_EQ(engine.CheckingLog().front(), "line 5");
  EXPECT_EQ(engine.CheckingLog().back(), "line 304");
  EXPECT_EQ(heard, 305);
}

TEST_F(CheckEngineTest, BannerCarriesTheSuffixOfTheSettingAtCreation) {
  // Each engine reads provo_test when it is built, so two engines built under different settings
  // give two banners.
  Settings().provo_test = false;
  EXPECT_EQ(TCheckEngine(list_).Banner(), "Welcome to TcpSrvCNN,BBC,democratic freedom for all");
  Settings().provo_test = true;
  EXPECT_EQ(TCheckEngine(list_).Banner(),
            "Welcome to TcpSrvTESTFILTER:sex,SEX,PORN,Teen,teen,action,fuck,violence,kill,fick,geil,sau,pervers,"
            "hardcore,nude,kill,death,blood,oral,dark,hack,trojan,exploit,forum,~,cnn,bbc,freedom,anonym");
}

TEST(PickOwnAddressTest, PrefersTheLastAddressOutsideHomeAndLoopbackNets) {
  struct Case {
    std::vector<std::string> addresses;
    std::string picked;
  } cases[] = {
      {{}, ""},
      {{"127.0.1.1"}, "127.0.1.1"},
      {{"192.168.1.5", "127.0.0.1"}, "192.168.1.5"},
      {{"127.0.0.1", "192.168.1.5"}, "127.0.0.1"},
      {{"192.168.1.5", "10.0.0.7", "127.0.0.1", "85.1.2.3", "192.168.2.1"}, "85.1.2.3"},
      {{"172.16.0.1", "10.0.0.7"}, "10.0.0.7"},
      {{"192.169.0.1"}, "192.169.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(PickOwnAddress(c.addresses), c.picked) << ::testing::PrintToString(c.addresses);
}

TEST(PickOwnAddressTest, ForIPv6ProxiesTheLastIPv6AddressOutsideLoopbackAndLinkLocal) {
  struct Case {
    std::vector<std::string> addresses;
    std::string v6, v4;
  } cases[] = {
      {{"85.1.2.3"}, "", "85.1.2.3"},
      {{"::1"}, "::1", ""},
      {{"::1", "fe80::1", "2001:db8::5", "fd00::7", "85.1.2.3"}, "fd00::7", "85.1.2.3"},
      {{"fe80::1", "::1"}, "fe80::1", ""},
      {{"2001:DB8::5", "::ffff:85.1.2.3"}, "2001:db8::5", ""},
  };
  // fd00::7 is the last outside loopback and link-local; with only such addresses one of them is
  // picked; upper case comes back in lower case; a mapped IPv4 address is neither an IPv6 pick nor
  // an IPv4 one.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.addresses));
    EXPECT_EQ(PickOwnIpv6Address(c.addresses), c.v6);
    EXPECT_EQ(PickOwnAddress(c.addresses), c.v4);  // IPv4 proxies never get an IPv6 address
  }
}

// A proxy reached over IPv6 sees one of the machine's IPv6 addresses; a transparent one
// passes it on in whatever spelling it likes.
TEST(ForwardedLineTest, TheMachinesIPv6AddressesCountInEverySpelling) {
  // The machine's addresses, one IPv6 and one IPv4, are compared as parsed addresses, not as text.
  const std::vector<TIpAddress> own = {*TIpAddress::Parse("2001:db8::5"), *TIpAddress::Parse("10.1.2.3")};
  struct Case {
    std::string line;
    bool names_user;
  } cases[] = {
      {"X-Forwarded-For: 2001:db8::5\r\n", true},
      {"X-Forwarded-For: 2001:DB8:0:0:0:0:0:5\r\n", true},
      {"Forwarded: for=\"[2001:db8::5]:4711\"\r\n", true},
      {"X-Forwarded-For: 198.51.100.1, 2001:db8::5\r\n", true},
      {"X-Forwarded-For: ::ffff:10.1.2.3\r\n", true},  // the IPv4 address in its mapped form
      {"X-Forwarded-For: 2001:db8::55\r\n", false},   // another address that starts alike
      {"X-Forwarded-For: 2001:db8::5:1\r\n", false},
      {"Via: 1.1 [2001:db8::9]:3128\r\n", false},
      {"Date: Mon, 01 Jan 2024 12:00:05 GMT\r\n", false},
      {"Host: [2001:db8::5]:80\r\n", false},  // the test URL's own host
  };
  for (const Case& c : cases) {
    // The own address as text is empty here, so only the parsed list can name the user.
    EXPECT_EQ(JudgeForwardedLine(c.line, false, "", "", own).names_user, c.names_user) << c.line;
  }
}

TEST(ForwardedLineTest, OnlyHeaderLinesWithoutHostCount) {
  const std::string own = "10.1.2.3";
  // The token has the shape of the test URL's query, address/number.
  const std::string token = "10.1.2.3/7";
  struct Case {
    std::string line;
    bool request_line;
    bool names_user, announces_proxy;
  } cases[] = {
      {"GET http://10.1.2.3/cnn.html HTTP/1.0\r\n", true, false, false},
      {"Host: 10.1.2.3\r\n", false, false, false},
      {"X-Forwarded-Host: 10.1.2.3\r\n", false, false, true},
      {"X-Forwarded-For: 10.1.2.3\r\n", false, true, true},
      {"x-forwarded-for: 10.1.2.3\r\n", false, true, true},
      {"Forwarded: for=10.1.2.3\r\n", false, true, true},
      {"Via: 1.1 squid\r\n", false, false, true},
      {"Client-IP: 10.9.9.9\r\n", false, false, true},
      {"Referer: 10.1.2.3/7\r\n", false, false, false},  // our own token
      {"Referer: 10.1.2.3/7 10.1.2.3\r\n", false, true, false},
      {"Cookie: seen=10.1.2.3\r\n", false, true, false},
      {"Accept-Language: de\r\n", false, false, false},
  };
  for (const Case& c : cases) {
    // The request line and Host do not count; a proxy header can announce the proxy without naming
    // the user; Referer counts only beyond the token, and a cookie carrying the address names the
    // user.
    TForwardedLineVerdict v = JudgeForwardedLine(c.line, c.request_line, own, token);
    EXPECT_EQ(v.names_user, c.names_user) << c.line;
    EXPECT_EQ(v.announces_proxy, c.announces_proxy) << c.line;
  }
  // With no own address as text and no list, even X-Forwarded-For names nobody.
  EXPECT_FALSE(JudgeForwardedLine("X-Forwarded-For: 10.1.2.3\r\n", false, "", token).names_user);
}

}  // namespace
}  // namespace mk
