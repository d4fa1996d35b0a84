// Public proxies as they are: one that takes the connection and never answers costs
// seconds, not the idle limit; a retry never goes back to a proxy that failed the same
// request; an answer a cut could not be continued from is held back while another route
// could still take the request; and route selection hears how each hop went.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/tick.h"
#include "session_front_fixture.h"

namespace mk {
namespace {

using ProxyHopTest = SessionFrontTest;

// How long a test watches for a hop that must not come.
constexpr int kNoFurtherHopWindowMs = 300;

std::string Answer(const std::string& fields, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class TwoProxies : public ProxyHopTest {
 protected:
  void SetUp() override {
    ProxyHopTest::SetUp();
    listeners_ = {AddProxy("127.0.0.2", ports_[0]), AddProxy("127.0.0.3", ports_[1])};
    SurfMode(smMurkel);
  }
  // The proxy the request went to first (its connection in `fd`); the other is `other`.
  int First(int& fd, int& other) {
    int which = AcceptAny(listeners_, fd);
    EXPECT_GE(which, 0);
    other = listeners_[1 - static_cast<size_t>(which)];
    first_hop_ = std::string(which == 0 ? "127.0.0.2:" : "127.0.0.3:") + std::to_string(ports_[which]);
    return which;
  }
  // Bytes the sessions have taken from their upstream hops so far, by their own log.
  int64_t BytesFromHops() {
    std::lock_guard lock(log_mutex_);
    int64_t total = 0;
    for (const std::string& line : log_)
      for (const std::string prefix : {"P2 Data received (", "P2 Data spliced ("})
        if (line.starts_with(prefix)) total += std::stoll(line.substr(prefix.size()));
    return total;
  }
  std::vector<int> listeners_;
  int ports_[2] = {0, 0};
  std::string first_hop_;
};

// ---- deadlines

TEST_F(TwoProxies, AProxyThatTakesTheRequestAndNeverAnswersCostsSecondsAndTheRequestGoesElsewhere) {
  int browser = Browser();
  const int64_t start = GetTickCount();
  SendAll(browser, Get("/silent"));
  int silent = -1, other = -1;
  First(silent, other);
  ReadHead(silent);  // and then nothing
  int second = Accept(other);
  const int64_t waited = GetTickCount() - start;
  ReadHead(second);
  SendAll(second, Answer("", "elsewhere"));
  CloseFd(second);
  EXPECT_EQ(BodyOf(ReadToEnd(browser)), "elsewhere");
  // The test's clock started before the agent had the request, so it can only have run
  // longer than the agent's deadline (a little slack for the clocks' grain). That the
  // deadline, not the idle limit, ended the hop is the agent's own word, and the retry came
  // within Accept's bound, far below the idle limit.
  EXPECT_GE(waited, TNew::kProxyFirstByteTimeoutMs - 100);
  EXPECT_TRUE(Logged("P2 proxy " + first_hop_ + " failed: time-out"));
  Settle(kNoFurtherHopWindowMs);
  EXPECT_EQ(AcceptPending(listeners_[0]) + AcceptPending(listeners_[1]), -2) << "a third hop";
  CloseFd(browser);
}

TEST_F(TwoProxies, AProxyThatIsSlowButWithinTheDeadlineIsNotCut) {
  // The proxy answers at half the deadline: a deadline much shorter than promised cuts it
  // meanwhile. A cut is a fault only when the answer went out within the deadline by the
  // test's clock, which started before the agent had the request and so runs ahead of the
  // agent's; when the test itself was that late, the round proves nothing and is tried again.
  constexpr int kSlowButInTimeMs = TNew::kProxyFirstByteTimeoutMs / 2;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int browser = Browser();
    const int64_t start = GetTickCount();
    SendAll(browser, Get("/slow"));
    int slow = -1, other = -1;
    First(slow, other);
    ReadHead(slow);
    Settle(kSlowButInTimeMs);
    SendAll(slow, Answer("", "slow but sure"));
    const int64_t answered_after = GetTickCount() - start;
    CloseFd(slow);
    if (Logged("P2 proxy " + first_hop_ + " failed: time-out")) {
      int second = Accept(other);  // the retry the cut made; served so the browser is done
      ReadHead(second);
      SendAll(second, Answer("", "elsewhere"));
      CloseFd(second);
      ReadToEnd(browser);
      CloseFd(browser);
      ASSERT_GE(answered_after, TNew::kProxyFirstByteTimeoutMs) << "cut within its deadline";
      std::lock_guard lock(log_mutex_);
      log_.clear();
      continue;
    }
    EXPECT_EQ(BodyOf(ReadToEnd(browser)), "slow but sure");
    EXPECT_EQ(AcceptPending(other), -1) << "the slow proxy was given up";
    EXPECT_TRUE(Logged("P2 proxy " + first_hop_ + " answered: first byte after"));
    CloseFd(browser);
    return;
  }
  ADD_FAILURE() << "the test itself was too late in every round";
}

TEST_F(ProxyHopTest, AProxyThatNeverTakesTheConnectionIsGivenUpAtTheConnectDeadline) {
  // A listener whose accept queue is full: connects to it stay pending.
  int stalled_port = 0;
  int stalled = ListenOn("127.0.0.3", stalled_port);
  open_fds_.push_back(stalled);
  listen(stalled, 0);
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &sa.sin_addr);
    sa.sin_port = htons(static_cast<uint16_t>(stalled_port));
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    open_fds_.push_back(fd);
  }
  proxies_.AddEntry("127.0.0.3", std::to_string(stalled_port), "", "Yes", "YES", "00:00:01");
  int good_port = 0;
  int good = AddProxy("127.0.0.2", good_port);
  SurfMode(smMurkel);
  // Until the stalled proxy is the one chosen first.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int browser = Browser();
    const int64_t start = GetTickCount();
    SendAll(browser, Get("/stalled"));
    int server = Accept(good);
    const int64_t waited = GetTickCount() - start;
    ReadHead(server);
    SendAll(server, Answer("", "through the other"));
    CloseFd(server);
    EXPECT_EQ(BodyOf(ReadToEnd(browser)), "through the other");
    CloseFd(browser);
    if (!Logged("failed: time-out")) continue;
    EXPECT_GE(waited, TNew::kProxyConnectTimeoutMs - 100);  // the test's clock encloses the agent's
    EXPECT_TRUE(Logged("P2 proxy 127.0.0.3:" + std::to_string(stalled_port) + " failed: time-out"));
    return;
  }
  ADD_FAILURE() << "the stalled proxy was never chosen first";
}

// ---- a held answer

TEST_F(TwoProxies, ACutInsideTheHeldWindowIsRetriedAndTheBrowserNeverSeesIt) {
  const std::string doc = Pattern(20 * 1024, 5);
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  struct Case {
    const char* name;
    std::string first_sends;  // then it ends
    bool first_resets;        // else an orderly close
    THopFailure reported;
  } cases[] = {
      {"no validators, closed part-way", Answer("", doc).substr(0, 9000), false, THopFailure::kCutShort},
      // A reset once the answer began cuts it: the proxy had reached the destination.
      {"no validators, reset part-way", Answer("", doc).substr(0, 9000), true, THopFailure::kCutShort},
      {"chunked, closed before the last chunk",
       "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(doc, 1000).substr(0, 9000),
       false, THopFailure::kCutShort},
      {"an interim head, then cut", hints + Answer("", doc).substr(0, 9000), false, THopFailure::kCutShort},
      {"a weak ETag only, cut", Answer("ETag: W/\"v1\"\r\n", doc).substr(0, 9000), false, THopFailure::kCutShort},
      {"an error page, cut", "HTTP/1.1 404 Not Found\r\nContent-Length: 500\r\n\r\nnot he", false,
       THopFailure::kCutShort},
      {"no HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n", false, THopFailure::kNotHttp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int browser = Browser();
    SendAll(browser, Get("/doc", "Cookie: a=1\r\n"));
    int first = -1, other = -1;
    First(first, other);
    ReadHead(first);
    const int64_t taken_before = BytesFromHops();
    SendAll(first, c.first_sends);
    // The bytes are with the agent before the proxy goes: a reset would discard what
    // waits unread.
    ASSERT_TRUE(Pump([&] { return BytesFromHops() >= taken_before + static_cast<int64_t>(c.first_sends.size()); }));
    CloseFd(first, c.first_resets);
    int second = Accept(other);
    ReadHead(second);
    SendAll(second, Answer("Set-Cookie: s=2\r\n", doc));
    CloseFd(second);
    bool reset = false;
    std::string got = ReadToEnd(browser, &reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(Count(got, "HTTP/1."), 1) << got.substr(0, 300);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 300);
    EXPECT_TRUE(BodyOf(got) == doc) << "body of " << BodyOf(got).size() << " bytes";
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << "the head is rewritten as ever";
    EXPECT_TRUE(Logged("P2 proxy " + first_hop_ + " failed: " + HopFailureText(c.reported)));
    CloseFd(browser);
  }
}

TEST_F(TwoProxies, AWholeAnswerIsPassedOnAtOnceWithoutWaitingForTheClose) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // the proxy then stays open
    std::string body;    // what the browser gets after the head
  } cases[] = {
      {"Content-Length reached", Get("/w"), Answer("", "whole"), "whole"},
      {"last chunk", Get("/w"), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked("whole", 2),
       Chunked("whole", 2)},
      {"304", Get("/w"), "HTTP/1.1 304 Not Modified\r\nContent-Length: 5000\r\n\r\n", ""},
      {"204", Get("/w"), "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"HEAD", "HEAD http://" + Origin() + "/h HTTP/1.1\r\nHost: " + Origin() + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int browser = Browser();
    SendAll(browser, c.request);
    int proxy = -1, other = -1;
    First(proxy, other);
    ReadHead(proxy);
    SendAll(proxy, c.answer);
    ReadUntil(browser, [&](const std::string& s) { return HasHeadEnd(s) && BodyOf(s) == c.body; });
    // The hold's time bound would have said so before it let the answer go.
    EXPECT_FALSE(Logged("P2 answer still coming after")) << "held until the time bound";
    EXPECT_TRUE(Logged("P2 proxy " + first_hop_ + " answered"));
    CloseFd(proxy);
    ReadToEnd(browser);
    CloseFd(browser);
  }
}

TEST_F(TwoProxies, PastTheHeldWindowTheAnswerFlowsAndALaterCutIsSeen) {
  // Past the byte bound: what came goes to the browser, and a cut after it cannot be
  // hidden any more (no validator to continue from).
  const std::string doc = Pattern(TNew::kMaxHeldAnswer + 100 * 1024, 6);
  const std::string answer = Answer("", doc);
  int browser = Browser();
  SendAll(browser, Get("/big"));
  int first = -1, other = -1;
  First(first, other);
  ReadHead(first);
  const size_t sent = TNew::kMaxHeldAnswer + 50 * 1024;
  SendAll(first, answer.substr(0, sent));
  std::string got = ReadUntil(browser, [&](const std::string& s) { return s.size() >= TNew::kMaxHeldAnswer; });
  CloseFd(first, /*reset=*/true);
  bool reset = false;
  got += ReadToEnd(browser, &reset);
  EXPECT_TRUE(reset);
  const std::string body = BodyOf(got);
  EXPECT_GE(body.size(), TNew::kMaxHeldAnswer - 1024);
  EXPECT_TRUE(doc.compare(0, body.size(), body) == 0) << "the browser's bytes are the answer's";
  Settle(kNoFurtherHopWindowMs);
  EXPECT_EQ(AcceptPending(other), -1) << "the request went out twice";
  CloseFd(browser);
}

TEST_F(TwoProxies, ARequestThatMayNotGoTwiceIsNotHeld) {
  const std::string post =
      "POST http://" + Origin() + "/order HTTP/1.1\r\nHost: " + Origin() + "\r\nConnection: close\r\nContent-Length: 4\r\n\r\nonce";
  int browser = Browser();
  SendAll(browser, post);
  int proxy = -1, other = -1;
  First(proxy, other);
  ReadUntil(proxy, [](const std::string& s) { return BodyOf(s) == "once"; });
  SendAll(proxy, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
  // Nothing could take it elsewhere: the browser gets what there is as it comes.
  ReadUntil(browser, [](const std::string& s) { return BodyOf(s) == "part"; });
  CloseFd(proxy);
  bool reset = false;
  ReadToEnd(browser, &reset);
  EXPECT_TRUE(reset);
  EXPECT_EQ(AcceptPending(other), -1);
  CloseFd(browser);
}

// ---- what route selection hears

TEST_F(ProxyHopTest, OnlyHopsThroughPublicProxiesAreReported) {
  // Direct Net: the destination is no proxy.
  int browser = Browser();
  SendAll(browser, Get("/direct"));
  int server = Accept(origin_);
  ReadHead(server);
  CloseFd(server, /*reset=*/true);
  ReadToEnd(browser);
  CloseFd(browser);
  EXPECT_FALSE(Logged("P2 proxy "));
  // A dead proxy is reported as refused.
  AddDeadProxy("127.0.0.2");
  int port = 0;
  int good = AddProxy("127.0.0.3", port);
  SurfMode(smMurkel);
  for (int attempt = 0; attempt < 20 && !Logged(" failed: refused"); ++attempt) {
    browser = Browser();
    SendAll(browser, Get("/p"));
    server = Accept(good);
    ReadHead(server);
    SendAll(server, Answer("", "ok"));
    CloseFd(server);
    EXPECT_EQ(BodyOf(ReadToEnd(browser)), "ok");
    CloseFd(browser);
  }
  EXPECT_TRUE(Logged("P2 proxy 127.0.0.2:"));
  EXPECT_TRUE(Logged(" failed: refused"));
  EXPECT_TRUE(Logged("P2 proxy 127.0.0.3:" + std::to_string(port) + " answered: first byte after"));
}

}  // namespace
}  // namespace mk
