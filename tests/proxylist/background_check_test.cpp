// Checks nobody asked for: the checker's quiet checks write verdicts like any other, but
// leave the user's display alone, give way to the user's own checks, never strike a
// proxy off while checking itself is in doubt, and never bother the user with a dialog.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/app_test_support.h"
#include "support/check_engine_fixture.h"
#include "net/app_thread.h"
#include "support/test_support.h"
#include "proxylist/check_engine.h"

namespace mk {
namespace {

using test::FakeProxies;
using test::ProxyBehaviour;
using test::RunUntil;
using TQuietStart = TCheckEngine::TQuietStart;

// Rows start with this last-test time, so a LastTest still equal to it after a check means that
// check wrote no verdict.
constexpr const char* kOldTest = "2024-05-01 10:00:00";

// A proxy that answers every request with the same text and closes: a block page dressed
// as a success.
class CannedProxy {
 public:
  // The server thread starts in the constructor body, after every member is built, so listener_ is
  // already listening and answer_ is set when the thread first reads them.
  explicit CannedProxy(std::string answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_.Fd(), POLLIN, 0};
        // The 50 ms poll timeout lets the loop see stop_ while no client comes, so the
        // destructor's join waits about that long at most between connections.
        if (poll(&p, 1, 50) != 1) continue;
        int fd = accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char buf[4096];
        std::string head;
        // Reads only until the end of the request head, a close, or two seconds of silence; the
        // request itself is never looked at, and every client gets the same answer.
        while (head.find("\r\n\r\n") == std::string::npos) {
          pollfd r{fd, POLLIN, 0};
          if (poll(&r, 1, 2000) != 1) break;
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        (void)!send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        close(fd);
      }
    });
  }
  // Setting stop_ first lets the thread leave its loop; the join can still wait out a connection
  // in progress, up to two seconds per silent read.
  ~CannedProxy() {
    stop_ = true;
    thread_.join();
  }
  int Port() const { return listener_.Port(); }

 private:
  std::string answer_;
  test::PlainListener listener_;
  // Atomic because the test thread writes it and the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class BackgroundCheckTest : public test::CheckEngineFixture {
 protected:
  // A row with an old "Yes" verdict; returns its id.
  uint64_t AddOldYes(int port) {
    // The row gets an earlier verdict, working "Yes" and anonymous "YES", timed at kOldTest, so a
    // later check that writes nothing leaves these values as they were.
    list_.AddEntry("127.0.0.1", std::to_string(port), kOldTest, "Yes", "YES", "00:00:01");
    // The id, not the index, is what StartQuietCheck takes and IndexOfRowId finds again.
    return list_.RowId(list_.Count() - 1);
  }
  bool Idle() {
    // Waits until no check runs and no row shows csTesting; false if RunUntil gives up first.
    return RunUntil(loop_, [&] { return engine_->RunningChecks() == 0 && CountState(csTesting) == 0; });
  }
  // The display of a checker nobody asked anything of.
  void ExpectIdleDisplay() const {
    EXPECT_EQ(engine_->Animation(), TCheckAnimation::Idle);
    EXPECT_TRUE(engine_->LoadListEnabled());
    EXPECT_FALSE(engine_->AbortEnabled());
  }
};

TEST_F(BackgroundCheckTest, BlockPagesComeOutNoWhoeverAskedAndQuietChecksLeaveTheDisplayAlone) {
  // Proxy 0 forwards, 1 and 2 answer with a block page; the two canned proxies below answer 200
  // with a denial text instead of the test page.
  FakeProxies& proxies = Proxies({ProxyBehaviour::kForward, ProxyBehaviour::kBlockPage, ProxyBehaviour::kBlockPage});
  CannedProxy denied_a("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><h1>ACCESS DENIED</h1></html>\r\n");
  CannedProxy denied_b("HTTP/1.1 200 OK\r\nContent-Length: 27\r\n\r\nAccess to this site denied\n");
  TCheckEngine& engine = Engine();

  // A working proxy first, checked quietly: the display never leaves idle.
  const uint64_t good = AddOldYes(proxies.Port(0));
  // A quiet start counts in RunningQuietChecks, yet the display stays idle before and after.
  ASSERT_EQ(engine.StartQuietCheck(good), TQuietStart::kStarted);
  EXPECT_EQ(engine.RunningQuietChecks(), 1);
  ExpectIdleDisplay();
  ASSERT_TRUE(Idle());
  ExpectIdleDisplay();
  // The text from before any run stays ("are running"), unlike the text a user's run leaves when
  // it ends.
  EXPECT_EQ(engine.StatusText(), "IDLE. No tests are running");
  EXPECT_FALSE(LogHas("Checking started"));
  EXPECT_EQ(list_.Entry(0).Working(), "Yes");
  EXPECT_EQ(list_.Entry(0).Anonymous(), "YES");
  // A changed last-test time shows the quiet check wrote its verdict like a user's check would.
  EXPECT_NE(list_.Entry(0).LastTest(), kOldTest);

  const struct {
    const char* what;
    int port;
    bool quiet;
  } cases[] = {
      {"403 page, user's check", proxies.Port(1), false},
      {"403 page, background check", proxies.Port(2), true},
      {"200 \"ACCESS DENIED\" page, user's check", denied_a.Port(), false},
      {"200 \"denied\" page, background check", denied_b.Port(), true},
  };
  // Only the rows of the user's cases are selected, so CheckSelected starts exactly those two.
  list_.ClearSelection();
  std::vector<uint64_t> ids;
  for (const auto& c : cases) {
    ids.push_back(AddOldYes(c.port));
    if (!c.quiet) list_.SetSelected(list_.Count() - 1, true);
  }
  engine.CheckSelected();
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].quiet) {
      // While the user's check runs, each quiet start is refused with kBusy and starts nothing.
      EXPECT_EQ(engine.StartQuietCheck(ids[i]), TQuietStart::kBusy) << "the user's check runs";
    }
  // Once the user's checks have ended, the same quiet starts are taken.
  ASSERT_TRUE(Idle());
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].quiet) {
      ASSERT_EQ(engine.StartQuietCheck(ids[i]), TQuietStart::kStarted);
    }
  ASSERT_TRUE(Idle());

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Looks each row up by id, as its index is not stored.
    const ProxyEntry& row = list_.Entry(list_.IndexOfRowId(ids[i]));
    EXPECT_EQ(row.Working(), "No");
    EXPECT_EQ(row.Anonymous(), "-");
    // All four end "No" with state csInvalid, whether a user's or a quiet check judged them.
    EXPECT_EQ(row.State, csInvalid);
    EXPECT_NE(row.LastTest(), kOldTest);
  }
  ExpectIdleDisplay();
}

TEST_F(BackgroundCheckTest, AFailureIsWrittenOnlyOnceACheckHasShownThatCheckingWorks) {
  FakeProxies& proxies = Proxies({ProxyBehaviour::kForward});
  // Row 0 points at a closed port, row 1 at a forwarding proxy.
  const uint64_t dead = AddOldYes(test::ClosedPort());
  const uint64_t good = AddOldYes(proxies.Port(0));
  TCheckEngine& engine = Engine();

  // Nothing has worked yet: a machine offline would fail every proxy the same way.
  ASSERT_EQ(engine.StartQuietCheck(dead), TQuietStart::kStarted);
  ASSERT_TRUE(Idle());
  // The failed quiet check leaves verdict, time and state as they were and says so in the log.
  EXPECT_EQ(list_.Entry(0).Working(), "Yes");
  EXPECT_EQ(list_.Entry(0).LastTest(), kOldTest);
  EXPECT_EQ(list_.Entry(0).State, csWorking);
  EXPECT_TRUE(LogHas(":" + list_.Entry(0).Port() + ": background check, nothing written"));

  ASSERT_EQ(engine.StartQuietCheck(good), TQuietStart::kStarted);
  ASSERT_TRUE(Idle());
  // A success of the checker itself, which the next step relies on.
  ASSERT_EQ(list_.Entry(1).Working(), "Yes");

  // Now that a check has worked, the same failure is written: "No", csInvalid, a new time.
  ASSERT_EQ(engine.StartQuietCheck(dead), TQuietStart::kStarted);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(list_.Entry(0).Working(), "No");
  EXPECT_EQ(list_.Entry(0).State, csInvalid);
  EXPECT_NE(list_.Entry(0).LastTest(), kOldTest);
}

TEST_F(BackgroundCheckTest, TheUserAskingForARowTakesOverItsBackgroundCheck) {
  FakeProxies& proxies = Proxies({ProxyBehaviour::kStall, ProxyBehaviour::kForward});
  const uint64_t stalled = AddOldYes(proxies.Port(0));
  AddOldYes(proxies.Port(1));
  TCheckEngine& engine = Engine();

  ASSERT_EQ(engine.StartQuietCheck(stalled), TQuietStart::kStarted);
  // A second quiet start for a row whose quiet check still runs gets kRowUnavailable.
  EXPECT_EQ(engine.StartQuietCheck(stalled), TQuietStart::kRowUnavailable);
  // The stalled proxy holds the request, so the quiet check is surely still running.
  ASSERT_TRUE(RunUntil(loop_, [&] { return proxies.Stalled() == 1; }));

  // CheckAll takes over the running quiet check of row 0 instead of starting a second one for it.
  engine.CheckAll();
  EXPECT_EQ(engine.RunningQuietChecks(), 0);
  EXPECT_EQ(engine.RunningChecks(), 2);  // one check per row: the running one was taken over
  EXPECT_EQ(engine.Animation(), TCheckAnimation::Checking);
  EXPECT_TRUE(engine.UserChecking());

  // The stalled proxy now answers; the verdict is written by the user's run.
  proxies.ReleaseAll();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(list_.Entry(0).Working(), "Yes");
  EXPECT_NE(list_.Entry(0).LastTest(), kOldTest);
  ExpectIdleDisplay();
  EXPECT_FALSE(engine.UserChecking());
}

TEST_F(BackgroundCheckTest, AbortingTheUsersChecksLeavesBackgroundRowsAsTheyWere) {
  FakeProxies& proxies = Proxies({ProxyBehaviour::kStall, ProxyBehaviour::kStall});
  const uint64_t quiet = AddOldYes(proxies.Port(0));
  AddOldYes(proxies.Port(1));
  TCheckEngine& engine = Engine();

  ASSERT_EQ(engine.StartQuietCheck(quiet), TQuietStart::kStarted);
  // Row 0 has a quiet check, row 1 the user's check; both proxies stall.
  list_.SetSelected(1, true);
  engine.CheckSelected();
  ASSERT_TRUE(RunUntil(loop_, [&] { return proxies.Stalled() == 2; }));
  // Aborting the user's checks ends the quiet one too, without a verdict.
  engine.AbortWorking();
  ASSERT_TRUE(Idle());

  EXPECT_EQ(list_.Entry(0).Working(), "Yes");
  EXPECT_EQ(list_.Entry(0).Anonymous(), "YES");
  EXPECT_EQ(list_.Entry(0).LastTest(), kOldTest);
  EXPECT_EQ(list_.Entry(0).State, csWorking);
  // The log names the abort as the reason nothing was written.
  EXPECT_TRUE(LogHas(":" + list_.Entry(0).Port() + ": background check, nothing written: checking was aborted"));
}

TEST_F(BackgroundCheckTest, ATestServerThatCannotListenStopsBackgroundChecksWithoutADialog) {
  // The listener holds a port, which becomes the test server's port so it cannot listen there.
  test::PlainListener taken;
  // No proxy behind port 3128 is needed: the test server fails before any connection.
  list_.AddEntry("127.0.0.1", "3128", kOldTest, "Yes", "YES", "00:00:01");
  TCheckEngine& engine = Engine();
  engine.TestPort = std::to_string(taken.Port());

  // The refusal is kCannotCheck: no check starts, no dialog appears, and only the log tells why.
  EXPECT_EQ(engine.StartQuietCheck(list_.RowId(0)), TQuietStart::kCannotCheck);
  EXPECT_EQ(engine.RunningChecks(), 0);
  EXPECT_FALSE(engine.ServerListening());
  EXPECT_TRUE(prompt_->messages.empty());
  EXPECT_TRUE(LogHas("Background check: the test server cannot listen on port " + engine.TestPort));
  EXPECT_EQ(list_.Entry(0).Working(), "Yes");
  EXPECT_EQ(list_.Entry(0).State, csWorking);
  ExpectIdleDisplay();
}

}  // namespace
}  // namespace mk
