// What the checker's test server owes the proxies it judges and the user it guards: an
// anonymity verdict that follows the forwarded head whatever became of the Referer (and
// no earlier verdict left standing by a check that could not judge), and bounds on what
// any connection to it may hold -- bytes, idle time, and a life no longer than its check.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "support/app_test_support.h"
#include "support/check_engine_fixture.h"
#include "net/app_thread.h"
#include "support/test_support.h"
#include "proxylist/check_engine.h"
#include "proxylist/judging_server.h"

namespace mk {
namespace {

using test::FakeProxies;
using test::ProxyBehaviour;
using test::RunUntil;

// ---------------------------------------------------------------- verdicts

class CheckVerdictTest : public test::CheckEngineFixture {
 protected:
  bool RunToEnd() {
    return RunUntil(loop_, [&] {
      return engine_->RunningChecks() == 0 && CountState(csTesting) == 0 && CountState(csQueued) == 0;
    });
  }

};

TEST_F(CheckVerdictTest, TheForwardedHeadIsJudgedWhateverBecameOfTheReferer) {
  // Each row comes with an earlier verdict that the new check must not leave standing
  // unless it finds the same.
  const struct {
    const char* what;
    ProxyBehaviour behaviour;
    std::string before, after;
    std::string log;  // what the checking log says after "<addr>:<port> "
  } cases[] = {
      {"drops the Referer, adds the user's address", ProxyBehaviour::kDropRefererAddForwardedFor, "YES", "NO",
       "is transparent: your address was seen in \"X-Forwarded-For: 127.0.0.1\""},
      {"puts the user's address into the Referer", ProxyBehaviour::kRefererNamesUser, "YES", "NO",
       "is transparent: your address was seen in \"Referer: http://127.0.0.1/\""},
      {"drops the Referer, hides the user", ProxyBehaviour::kDropReferer, "NO", "YES", "is elite"},
      {"drops the query, keeps the Referer, adds the user's address", ProxyBehaviour::kDropQueryAddForwardedFor, "YES",
       "NO", "is transparent"},
      {"drops the Referer and the query: nothing ties it to its check", ProxyBehaviour::kDropRefererAndQuery, "YES",
       "unknown", "works; anonymity unknown: no request with this check's token reached the test server"},
      {"ends its head half-way", ProxyBehaviour::kHalfHead, "YES", "unknown",
       "works; anonymity unknown: its request head did not reach the test server whole"},
  };
  std::vector<ProxyBehaviour> behaviours;
  for (const auto& c : cases) behaviours.push_back(c.behaviour);
  FakeProxies& proxies = Proxies(behaviours);
  for (size_t i = 0; i < std::size(cases); ++i)
    list_.AddEntry("127.0.0.1", std::to_string(proxies.Port(i)), "2024-05-01 10:00:00", "Yes", cases[i].before,
                   "00:00:01");

  Engine().CheckAll();
  ASSERT_TRUE(RunToEnd());
  test::Settle(loop_);

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const ProxyEntry& row = list_.Entry(static_cast<int>(i));
    EXPECT_EQ(row.Working(), "Yes");
    EXPECT_EQ(row.Anonymous(), cases[i].after);
    EXPECT_TRUE(LogHas(row.Addr + ":" + row.Port() + " " + cases[i].log)) << cases[i].log;
  }
  EXPECT_EQ(Engine().Tally().working, 6);
  EXPECT_EQ(Engine().Tally().anonymous, 1);
  EXPECT_FALSE(LogHas("exception"));
}

TEST(CheckTokenTest, TheTokenIsFoundInTheUrlsQueryOnly) {
  const struct {
    std::string request_line, token;
  } cases[] = {
      {"GET http://10.1.2.3/cnn.html?check=5.6.7.8/12 HTTP/1.0\r\n", "5.6.7.8/12"},
      {"GET /cnn.html?check=5.6.7.8/12 HTTP/1.1\r\n", "5.6.7.8/12"},  // rewritten to the origin form
      {"GET http://10.1.2.3/cnn.html?check=5.6.7.8%2F12 HTTP/1.0\r\n", "5.6.7.8/12"},
      {"GET http://10.1.2.3/cnn.html?a=1&check=5.6.7.8/12&b=2 HTTP/1.0\r\n", "5.6.7.8/12"},
      {"GET http://10.1.2.3/cnn.html?check=5.6.7.8/12#top HTTP/1.0\r\n", "5.6.7.8/12"},
      {"GET http://10.1.2.3/cnn.html HTTP/1.0\r\n", ""},
      {"GET http://10.1.2.3/check=5.6.7.8/12 HTTP/1.0\r\n", ""},
      {"GET http://10.1.2.3/cnn.html?xcheck=5.6.7.8/12 HTTP/1.0\r\n", ""},
      {"GET http://10.1.2.3/cnn.html#?check=5.6.7.8/12 HTTP/1.0\r\n", ""},
      {"\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckTokenOfRequestLine(c.request_line), c.token) << c.request_line;
}

// ---------------------------------------------------------------- bounds of the test server

// A connection that pushes bytes at the test server and reads nothing back, on a thread of
// its own, until it has pushed `cap` bytes or the server ended the connection.
class Pusher {
 public:
  Pusher(int port, std::string chunk, size_t cap) : fd_(test::Peer::ConnectTo(port)) {
    timeval limit{10, 0};  // a send the server never takes fails the test, not the run
    setsockopt(fd_.Fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    fcntl(fd_.Fd(), F_SETFL, fcntl(fd_.Fd(), F_GETFL) & ~O_NONBLOCK);
    thread_ = std::thread([this, chunk = std::move(chunk), cap] {
      while (pushed_ < cap) {
        ssize_t n = send(fd_.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          cut_ = errno == EPIPE || errno == ECONNRESET;
          break;
        }
        pushed_ += static_cast<size_t>(n);
      }
      done_ = true;
    });
  }
  ~Pusher() { thread_.join(); }

  bool Done() const { return done_; }
  bool Cut() const { return cut_; }
  size_t Pushed() const { return pushed_; }

 private:
  test::Peer fd_;
  std::atomic<size_t> pushed_{0};
  std::atomic<bool> done_{false}, cut_{false};
  std::thread thread_;
};

class JudgingServerBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.OwnAddress = [] { return std::string("127.0.0.1"); };
    server_.OnClientEnded = [this](TTcpSrvClient& client) { cut_reasons_.push_back(client.CutReason); };
  }
  // After the limits are set.
  void Listen() {
    server_.Start("127.0.0.1", "0");
    ASSERT_TRUE(server_.Listening());
    port_ = std::stoi(server_.ListeningPort());
  }
  void TearDown() override {
    server_.Stop();
    server_.CutClients("the test is over");
    test::Settle(loop_);
  }
  // What the server holds for its clients' echo, not yet taken by them.
  int64_t QueuedEcho() const {
    int64_t sum = 0;
    for (int i = 0; i < server_.ClientCount(); ++i) sum += server_.GetClient(i)->BufferedSendBytes();
    return sum;
  }

  Reactor& loop_ = Reactor::ForThisThread();
  TJudgingServer server_;
  int port_ = 0;
  std::vector<std::string> cut_reasons_;
};

TEST_F(JudgingServerBoundsTest, AClientPushingWithoutEndIsCutAndItsEchoStaysBounded) {
  // Far more than any bound; what the kernel's buffers take besides is a few MiB.
  constexpr size_t kCap = 96u << 20;
  constexpr size_t kPushedAtMost = 24u << 20;
  Listen();
  const struct {
    const char* what;
    std::string chunk;
    std::string reason;
  } cases[] = {
      {"one line without end", std::string(4096, 'a'), "a line longer than"},
      {"lines without end", "X-Filler: " + std::string(100, 'b') + "\r\n", "more than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cut_reasons_.clear();
    Pusher pusher(port_, c.chunk, kCap);
    int64_t most_queued = 0;
    ASSERT_TRUE(RunUntil(
        loop_,
        [&] {
          most_queued = std::max(most_queued, QueuedEcho());
          return pusher.Done();
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(pusher.Cut());
    EXPECT_LT(pusher.Pushed(), kPushedAtMost);
    EXPECT_LE(most_queued, TJudgingServer::kMaxClientBytes);
    ASSERT_TRUE(RunUntil(loop_, [&] { return server_.ClientCount() == 0; }));
    ASSERT_EQ(cut_reasons_.size(), 1u);
    EXPECT_EQ(cut_reasons_[0].rfind(c.reason, 0), 0u) << cut_reasons_[0];
  }
}

// Reads what came (and drops it); true once the peer's connection has ended.
bool ConnectionEnded(test::Peer& peer) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(peer.Fd(), buf, sizeof buf, 0);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

TEST_F(JudgingServerBoundsTest, IdleAndEverlastingClientsAreCut) {
  using std::chrono::milliseconds;
  // The bound a row does not judge is longer than any run of the test: the server and the
  // test share one thread, so a stall of the machine would otherwise let it cut first.
  constexpr int kBeyondTheTestMs = 10 * 60 * 1000;
  const milliseconds kTrickleEvery{50};
  const struct {
    const char* what;
    int idle_ms, life_ms;
    milliseconds trickle_for;  // a byte every kTrickleEvery after half a line, this long
    std::string reason;
  } cases[] = {
      {"a byte now and then for a while, then nothing", 500, kBeyondTheTestMs, milliseconds(1000),
       "nothing received for 500 ms"},
      {"a byte now and then without end", kBeyondTheTestMs, 1000, milliseconds(kBeyondTheTestMs),
       "connected for too long"},
  };
  server_.SweepIntervalMs = 50;
  Listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cut_reasons_.clear();
    server_.ClientIdleMs = c.idle_ms;
    server_.MaxClientLifeMs = c.life_ms;
    // Started before the connect: the server's clocks start later, so on this clock its
    // cut can only come later than its bound.
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start); };
    test::Peer client = test::Peer::ConnectTo(port_);
    ASSERT_TRUE(client.SendAll(loop_, "GET http://127.0.0.1/cnn"));
    // When the last two sends began: the one before the last has surely been read (the
    // loop turned in between), so the idle time counts from no earlier than it.
    milliseconds before_last{0}, last = elapsed();
    milliseconds cut{-1};
    ASSERT_TRUE(RunUntil(loop_, [&] {
      if (ConnectionEnded(client)) {
        cut = elapsed();
        return true;
      }
      const milliseconds now = elapsed();
      if (now < c.trickle_for && now - last >= kTrickleEvery) {
        before_last = last;
        last = now;
        (void)!send(client.Fd(), "x", 1, MSG_NOSIGNAL);
      }
      return false;
    }));
    EXPECT_GE(cut.count(), std::min<int64_t>(c.life_ms, before_last.count() + c.idle_ms)) << "cut before its bound";
    // Which bound cut it, in the server's own words.
    ASSERT_TRUE(RunUntil(loop_, [&] { return server_.ClientCount() == 0; }));
    ASSERT_EQ(cut_reasons_.size(), 1u);
    EXPECT_EQ(cut_reasons_[0], c.reason);
  }
}

// ---------------------------------------------------------------- connections of ended checks

TEST_F(CheckVerdictTest, AConnectionOutlivesNeitherItsCheckNorTheRun) {
  // The first proxy hangs up on the worker at once (its check fails and ends) but keeps
  // its connection to the test server; the second keeps the run going meanwhile.
  FakeProxies& proxies = Proxies({ProxyBehaviour::kLingerUpstream, ProxyBehaviour::kStall});
  for (size_t i = 0; i < 2; ++i) list_.AddEntry("127.0.0.1", std::to_string(proxies.Port(i)));
  TCheckEngine& engine = Engine();
  engine.CheckAll();
  std::string server_port;
  ASSERT_TRUE(RunUntil(loop_, [&] { return !(server_port = engine.ListeningPort()).empty(); }));
  ASSERT_TRUE(RunUntil(loop_, [&] { return list_.Entry(0).State == csInvalid; }));
  EXPECT_TRUE(RunUntil(loop_, [&] { return proxies.UpstreamsClosed() == 1; }));
  EXPECT_EQ(engine.RunningChecks(), 1);

  // A stranger that connected during the run, with no check of its own, goes with the run;
  // one that shows a token of no running check goes at once.
  test::Peer stranger = test::Peer::ConnectTo(std::stoi(server_port));
  ASSERT_TRUE(stranger.SendAll(loop_, "GET / HTTP/1.0\r\n"));
  test::Peer forger = test::Peer::ConnectTo(std::stoi(server_port));
  ASSERT_TRUE(forger.SendAll(loop_, "GET http://127.0.0.1/cnn.html?check=127.0.0.1/99 HTTP/1.0\r\n"));
  forger.ReadUntilClosed(loop_);
  EXPECT_TRUE(forger.SawEof());
  EXPECT_EQ(engine.RunningChecks(), 1);
  ASSERT_TRUE(RunUntil(loop_, [&] { return proxies.Stalled() == 1; }));
  proxies.ReleaseAll();
  ASSERT_TRUE(RunToEnd());
  stranger.ReadUntilClosed(loop_);
  EXPECT_TRUE(stranger.SawEof());
  EXPECT_TRUE(LogHas("Client cut off: 127.0.0.1: its check has ended"));
  EXPECT_TRUE(LogHas("Client cut off: 127.0.0.1: the run is over"));
}

}  // namespace
}  // namespace mk
