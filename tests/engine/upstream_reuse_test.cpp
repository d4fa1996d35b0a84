// Connections to web servers (Direct Net) and public proxies (Murkel Mode) that carry more
// than one request: a connection whose answer ended by its framing waits for the next
// request to the same hop, from this browser connection or another; one the hop ends as it
// is taken costs the request nothing; and only what may be sent twice goes over one.
#include <optional>
#include <string>
#include <vector>

#include "engine/upstream_pool.h"
#include "session_front_fixture.h"

namespace mk {
namespace {

class UpstreamReuseTest : public SessionFrontTest {
 protected:
  struct Route {
    const char* name;
    int mode;
  };
  static constexpr Route kRoutes[] = {{"Direct Net", smDirectNet}, {"Murkel Mode", smMurkel}};

  void SetUp() override {
    SessionFrontTest::SetUp();
    proxy_ = AddProxy("127.0.0.2", proxy_port_);
    ResetRoutes();
  }

  // Starts `route` afresh: nothing kept from the rows before.
  void Begin(const Route& route) {
    ResetRoutes();
    SurfMode(route.mode);
    TUpstreamPool::Shared().Clear();
    std::lock_guard lock(log_mutex_);
    log_.clear();
  }

  // Where the route's requests arrive: the web server itself, or the one public proxy.
  int HopOf(const Route& route) const { return route.mode == smDirectNet ? origin_ : proxy_; }

  // One request from a new browser connection. The hop reads it on `hop`, a connection it
  // holds from before, or (-1) on one it accepts now, and answers with `answer` unless
  // `answer` is empty. Returns what the browser got, once its body is `body` (the answer's
  // own when not given); `head` is the request as it arrived.
  std::string Exchange(const Route& route, int& hop, const std::string& request, const std::string& answer,
                       std::string* head = nullptr, std::optional<std::string> body = std::nullopt) {
    int browser = Browser();
    SendAll(browser, request);
    if (hop < 0) hop = Accept(HopOf(route));
    std::string arrived = ReadHead(hop);
    if (head) *head = arrived;
    if (answer.empty()) return {};
    SendAll(hop, answer);
    if (!body) body = BodyOf(answer);
    std::string got = ReadUntil(browser, [&](const std::string& s) { return BodyOf(s) == *body; });
    CloseFd(browser);
    return got;
  }

  size_t IdleAt(const Route& route) const {
    using Kind = TUpstreamAddress::Kind;
    if (route.mode == smDirectNet)
      return TUpstreamPool::Shared().IdleCount(
          TUpstreamAddress::Origin("127.0.0.1", std::to_string(origin_port_), {"127.0.0.1"}));
    return TUpstreamPool::Shared().IdleCount({Kind::kProxy, "127.0.0.2", std::to_string(proxy_port_), {}, {}});
  }

  static std::string Answer(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
  }

  int proxy_ = -1;
  int proxy_port_ = 0;
};

TEST_F(UpstreamReuseTest, RequestsInARowShareOneConnectionToTheirHopAndEachGetsItsOwnAnswer) {
  // The rows run one after the other with nothing cleared between the routes' requests: a
  // request of Murkel Mode that took the web server's kept connection would never reach
  // the proxy.
  ResetRoutes();
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    SurfMode(route.mode);
    int hop = -1;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const std::string path = "/r" + std::to_string(i);
      const bool browser_keeps = i % 2 == 0;  // both ways a browser may ask
      std::string head;
      const std::string body = "answer " + std::to_string(i);
      std::string got =
          Exchange(route, hop, browser_keeps ? KeptAliveGet(path) : Get(path), Answer(body, "Server: t\r\n"), &head);
      const std::string target = route.mode == smDirectNet ? path : "http://" + Origin() + path;
      EXPECT_EQ(head.rfind("GET " + target + " HTTP/1.1\r\nConnection: keep-alive\r\n", 0), 0u) << head;
      EXPECT_EQ(Count(head, "Connection:"), 1) << head;
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
      EXPECT_EQ(BodyOf(got), body);
      ASSERT_TRUE(Pump([&] { return IdleAt(route) == 1; })) << IdleAt(route);
    }
    EXPECT_EQ(AcceptPending(HopOf(route)), -1) << "one connection carried every request";
    CloseFd(hop);
  }
  EXPECT_EQ(AcceptPending(origin_), -1) << "Murkel Mode never went to the web server";
}

TEST_F(UpstreamReuseTest, AKeptConnectionTheHopEndsAsItIsTakenCostsTheRequestNothing) {
  struct Case {
    const char* name;
    bool reset;
  } cases[] = {{"closed as it is taken", false}, {"reset as it is taken", true}};
  for (const Route& route : kRoutes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.name) + ", " + c.name);
      Begin(route);
      int hop = -1;
      Exchange(route, hop, KeptAliveGet("/warm"), Answer("warm"));
      ASSERT_TRUE(Pump([&] { return IdleAt(route) == 1; }));
      // The next request goes over the kept connection, and the hop ends it unanswered.
      int browser = Browser();
      SendAll(browser, Get("/again", "Accept: */*\r\n"));
      std::string sent_first = ReadHead(hop);
      CloseFd(hop, c.reset);
      int fresh = Accept(HopOf(route));
      EXPECT_EQ(ReadHead(fresh), sent_first) << "the same request, on a new connection";
      SendAll(fresh, Answer("again"));
      bool browser_reset = false;
      std::string got = ReadToEnd(browser, &browser_reset);
      EXPECT_FALSE(browser_reset);
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
      EXPECT_EQ(BodyOf(got), "again");
      CloseFd(browser);
      CloseFd(fresh);
      EXPECT_TRUE(Logged("P2 the reused connection ended before its answer => the same hop on a new connection"));
      EXPECT_FALSE(Logged("failed:")) << "the hop is not blamed";
      EXPECT_FALSE(Logged("P2 retry over another route"));
      EXPECT_EQ(prompt_->questions, 0);
    }
  }
}

TEST_F(UpstreamReuseTest, OnlyAnAnswerThatEndsByItsFramingWhereTheHopKeepsItLeavesTheConnectionForTheNext) {
  struct Case {
    const char* name;
    std::string answer;
    bool kept;
    std::string body = "ok";  // as the browser gets it
  } cases[] = {
      {"HTTP/1.1", Answer("ok"), true},
      {"HTTP/1.0 asking to keep it", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true,
       "2\r\nok\r\n0\r\n\r\n"},
      {"the hop says it closes", Answer("ok", "Connection: close\r\n"), false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"bytes past its end", Answer("ok") + "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged", false},
  };
  for (const Route& route : kRoutes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.name) + ", " + c.name);
      Begin(route);
      int first = -1;
      std::string got = Exchange(route, first, KeptAliveGet("/first"), c.answer, nullptr, c.body);
      EXPECT_EQ(got.find("forged"), std::string::npos) << got;
      if (c.kept) {
        ASSERT_TRUE(Pump([&] { return IdleAt(route) == 1; }));
      }
      // The next request takes the first connection only where it was kept; else it comes
      // on a new one while the first is still open on the hop's side.
      int second = c.kept ? first : -1;
      got = Exchange(route, second, KeptAliveGet("/second"), Answer("second"));
      EXPECT_EQ(BodyOf(got), "second") << got;
      if (!c.kept) {
        EXPECT_EQ(ReadToEnd(first), "") << "let go with nothing more sent to it";
        CloseFd(first);
      }
      EXPECT_EQ(AcceptPending(HopOf(route)), -1);
      CloseFd(second);
    }
  }
}

TEST_F(UpstreamReuseTest, AKeptConnectionNobodyTakesIsClosedOnTime) {
  // A hop that keeps its end open must not keep the agent's descriptor: the idle limit
  // alone ends the connection, below the idle time servers commonly allow.
  TUpstreamPool::Shared().SetIdleLimitsMs(TUpstreamPool::kMaxIdleMs, TUpstreamPool::kMaxIdlePlainMs);
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    Begin(route);
    int hop = -1;
    Exchange(route, hop, KeptAliveGet("/once"), Answer("once"));
    ASSERT_TRUE(Pump([&] { return IdleAt(route) == 1; }));
    bool reset = false;
    std::string after;
    EXPECT_TRUE(Pump([&] { return !ReadAvailable(hop, after, &reset); },
                     static_cast<int>(TUpstreamPool::kMaxIdlePlainMs) + 10000))
        << "the idle connection is still open";
    EXPECT_EQ(after, "") << "nothing is sent on an idle connection";
    EXPECT_EQ(IdleAt(route), 0u);
    CloseFd(hop);
  }
}

TEST_F(UpstreamReuseTest, ARequestThatMayNotGoTwiceNeverTakesAKeptConnection) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    Begin(route);
    int kept = -1;
    Exchange(route, kept, KeptAliveGet("/warm"), Answer("warm"));
    ASSERT_TRUE(Pump([&] { return IdleAt(route) == 1; }));
    // Should the hop have ended the kept connection as the request came, a POST sent over
    // it could not be sent again: it goes on a connection of its own.
    const std::string target = "http://" + Origin() + "/form";
    int fresh = -1;
    std::string head;
    std::string got = Exchange(route, fresh,
                               "POST " + target + " HTTP/1.1\r\nHost: " + Origin() +
                                   "\r\nContent-Length: 4\r\n\r\nbody",
                               Answer("posted"), &head);
    EXPECT_NE(fresh, kept);
    EXPECT_EQ(head.rfind("POST ", 0), 0u) << head;
    EXPECT_EQ(BodyOf(got), "posted");
    EXPECT_EQ(IdleAt(route), 2u) << "the POST's connection is kept for what may go over it";
    CloseFd(fresh);
    CloseFd(kept);
  }
}

}  // namespace
}  // namespace mk
