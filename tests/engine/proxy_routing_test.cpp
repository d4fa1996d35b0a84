// Murkel Mode end to end: requests spread over the listed public proxies in the absolute
// form, a refusing proxy replaced unseen, the user asked before a request leaves the
// chosen mode, and an answer for the browser when every proxy fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_front_fixture.h"

namespace mk {
namespace {

// Each pass sets the site-exit switch, calls ResetRoutes and enters Murkel Mode before its first
// request, so the second pass does not start from the choices made in the first.
TEST_F(SessionFrontTest, MurkelModeSendsTheAbsoluteFormOneSiteByOneProxyOrAlternatingWithoutSiteExits) {
  int port2 = 0, port3 = 0;
  // AddProxy fills in each proxy's port and returns its listening descriptor; AcceptAny returns an
  // index into this vector, so `which` is 0 or 1.
  std::vector<int> proxies = {AddProxy("127.0.0.2", port2), AddProxy("127.0.0.3", port3)};
  // A request through whichever proxy takes it; which one did.
  auto request = [&](const std::string& path, const std::string& extra) {
    int browser = Browser();
    SendAll(browser, Get(path, "Connection: keep-alive\r\nProxy-Connection: keep-alive\r\n" + extra));
    int server = -1;
    int which = AcceptAny(proxies, server);
    std::string head = ReadHead(server);
    TNew* session = OnlySession();
    // Each browser connection here must produce exactly one session, and it must be marked
    // Counted.
    EXPECT_TRUE(session != nullptr && session->Counted);
    // rfind(..., 0) == 0 is a prefix test: the head must open with the absolute-form request line
    // (scheme and origin inside the target), followed at once by a single Connection line.
    EXPECT_EQ(head.rfind("GET http://" + Origin() + path + " HTTP/1.1\r\nConnection: keep-alive\r\n", 0), 0u) << head;
    // Count matches substrings, so a forwarded Proxy-Connection line would also be counted; a
    // count of one means the browser's Proxy-Connection was dropped and Connection appears once.
    EXPECT_EQ(Count(head, "Connection:"), 1) << head;
    SendAll(server, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
    CloseFd(server);
    std::string got = ReadToEnd(browser);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_EQ(BodyOf(got), "ok");
    CloseFd(browser);
    return which;
  };
  for (bool site_exits : {false, true}) {
    SCOPED_TRACE(site_exits ? "one exit per site" : "no site exits");
    Set(&TSettings::site_exits, site_exits);
    ResetRoutes();
    SurfMode(smMurkel);
    // last starts at -1, so on the first request of a pass the EXPECT_NE holds whichever proxy
    // answers.
    int first = -1, last = -1;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const int which = request("/r" + std::to_string(i), "");
      if (i == 0) first = which;
      // With two proxies, "never the same twice in a row" forces strict alternation, for example
      // 0, 1, 0, 1; with site exits all four requests stay on the first proxy chosen.
      if (site_exits)
        EXPECT_EQ(which, first) << "one site, one exit";
      else
        EXPECT_NE(which, last) << "the same proxy twice in a row";
      last = which;
    }
    if (site_exits) {
      // A page of another site asks the same origin: the other exit.
      EXPECT_NE(request("/embedded", "Referer: http://www.other.example/page\r\n"), first);
      EXPECT_EQ(request("/r4", ""), first) << "the first site keeps its exit";
    }
  }
  // Ten requests went out over both passes (4, then 4 + 2), and none of them may reach origin_
  // directly.
  EXPECT_EQ(AcceptPending(origin_), -1) << "Murkel Mode never goes straight";
}

TEST_F(SessionFrontTest, ASiteWhoseExitFailsMovesToAnotherAndStaysThere) {
  int port2 = 0, port3 = 0;
  std::vector<int> proxies = {AddProxy("127.0.0.2", port2), AddProxy("127.0.0.3", port3)};
  const std::string hops[] = {"127.0.0.2:" + std::to_string(port2), "127.0.0.3:" + std::to_string(port3)};
  Set(&TSettings::site_exits, true);
  SurfMode(smMurkel);
  // `cut`: the proxy resets the connection instead of answering.
  auto request = [&](const std::string& path, bool cut) {
    int browser = Browser();
    SendAll(browser, Get(path));
    int server = -1;
    int which = AcceptAny(proxies, server);
    ReadHead(server);
    if (cut) {
      CloseFd(server, /*reset=*/true);
      which = AcceptAny(proxies, server);
      ReadHead(server);
    }
    SendAll(server, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    CloseFd(server);
    EXPECT_EQ(BodyOf(ReadToEnd(browser)), "ok") << path;
    CloseFd(browser);
    return which;
  };
  // /a fixes the site's exit, /b fails there and is retried on the other proxy, and /c must follow
  // the move.
  const int first = request("/a", false);
  const int moved = request("/b", true);
  EXPECT_NE(moved, first) << "the retry went elsewhere";
  // The log line names both hops, in old-to-new order.
  EXPECT_TRUE(Logged("site 127.0.0.1 moves from " + hops[first] + " to " + hops[moved]));
  EXPECT_EQ(context_->routes->SiteMoves(), 1);
  EXPECT_EQ(request("/c", false), moved) << "the site stays with its new exit";
  // SiteExits holds one row, keyed by the origin host without its port, that now points at the new
  // hop.
  const auto rows = context_->routes->SiteExits();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].site, "127.0.0.1");
  EXPECT_EQ(rows[0].exit, hops[moved]);
}

TEST_F(SessionFrontTest, AProxyThatRefusesIsReplacedWithoutTheBrowserNoticing) {
  int port = 0;
  int live = AddProxy("127.0.0.2", port);
  // The second proxy refuses every connection, so only `live` can ever accept. The refusal is
  // logged below and leaves the mode unchanged.
  AddDeadProxy("127.0.0.3");
  SurfMode(smMurkel);
  // From the second request on, the chooser avoids the live proxy it used last. A POST
  // that never left may go to another proxy like any request.
  const std::string post =
      "POST http://" + Origin() + "/d HTTP/1.1\r\nHost: " + Origin() + "\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody";
  // GET and POST alternate, so each kind of request is sent twice.
  for (const std::string& request : {Get("/d"), post, Get("/d"), post}) {
    SCOPED_TRACE(request.substr(0, 4));
    int browser = Browser();
    SendAll(browser, request);
    int server = Accept(live);
    // The read waits for the end of the head plus as many body bytes as the request carries: 4 for
    // the POST, 0 for the GET.
    std::string arrived = ReadUntil(
        server, [&](const std::string& s) { return HasHeadEnd(s) && BodyOf(s).size() >= BodyOf(request).size(); });
    EXPECT_EQ(BodyOf(arrived), BodyOf(request));
    // An HTTP/1.0 answer without Content-Length ends when the connection closes, so closing the
    // server completes the body for the browser.
    SendAll(server, "HTTP/1.0 200 OK\r\n\r\nthrough");
    CloseFd(server);
    std::string got = ReadToEnd(browser);
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
    EXPECT_EQ(BodyOf(got), "through");
    CloseFd(browser);
  }
  EXPECT_TRUE(Logged("P2 Connected : Connection refused"));
  EXPECT_EQ(context_->routes->SurfMode(), smMurkel);
}

// Three answers are covered. No ends in a 503 and nothing reaches the origin. Once sends the retry
// straight but keeps Murkel Mode. Yes sends it straight and switches to smDirectNet.
TEST_F(SessionFrontTest, WhenTheOnlyProxyFailsARequestTheUserDecidesWhetherItsRetryGoesStraight) {
  int port = 0;
  int proxy = AddProxy("127.0.0.2", port);
  struct Case {
    const char* name;
    PromptAnswer answer;
    bool reaches_server;
    int mode_after;
  } cases[] = {
      {"No", PromptAnswer::No, false, smMurkel},
      {"This request only", PromptAnswer::Once, true, smMurkel},
      {"Switch the mode", PromptAnswer::Yes, true, smDirectNet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRoutes();
    SurfMode(smMurkel);
    prompt_->reply = c.answer;
    // The question count is reset for each case, so the check of exactly one question applies to
    // this case alone.
    prompt_->questions = 0;
    // The proxy is taken once; its retry may not go back to it, and there is no other.
    int browser = Browser();
    SendAll(browser, Get("/1"));
    int server = Accept(proxy);
    ReadHead(server);
    // Resetting the only proxy's connection fails the request with no other proxy left for the
    // retry, which triggers the prompt.
    CloseFd(server, /*reset=*/true);
    if (c.reaches_server) {
      server = Accept(origin_);
      std::string request = ReadHead(server);
      // A straight request uses the origin form, with a path but no scheme or host.
      EXPECT_EQ(request.rfind("GET /1 HTTP/1.1\r\n", 0), 0u) << request;
      SendAll(server, "HTTP/1.0 200 OK\r\n\r\nstraight");
      CloseFd(server);
      EXPECT_EQ(BodyOf(ReadToEnd(browser)), "straight");
    } else {
      std::string got = ReadToEnd(browser);
      EXPECT_EQ(got.rfind("HTTP/1.0 503 ", 0), 0u) << "a stopped request is not performed: " << got;
      // Settle gives a late connection time to arrive before the check that none did.
      Settle();
      EXPECT_EQ(AcceptPending(origin_), -1);
    }
    EXPECT_EQ(prompt_->questions, 1);
    // Only "Switch the mode" takes the mode down.
    EXPECT_EQ(context_->routes->SurfMode(), c.mode_after);
    EXPECT_TRUE(Logged("No proxies to use: Direct Net only if the user agrees"));
    CloseFd(browser);
  }
}

// A single proxy that works serves one request after another with no retry, so the prompt is never
// shown.
TEST_F(SessionFrontTest, OneWorkingProxyServesRequestAfterRequestWithoutAQuestion) {
  int port = 0;
  int proxy = AddProxy("127.0.0.2", port);
  SurfMode(smMurkel);
  for (int i = 0; i < 3; ++i) {
    int browser = Browser();
    SendAll(browser, Get("/1"));
    int server = Accept(proxy);
    ReadHead(server);
    SendAll(server, "HTTP/1.0 200 OK\r\n\r\nserved");
    CloseFd(server);
    EXPECT_EQ(BodyOf(ReadToEnd(browser)), "served");
    CloseFd(browser);
  }
  EXPECT_EQ(prompt_->questions, 0);
  EXPECT_EQ(context_->routes->SurfMode(), smMurkel);
}

TEST_F(SessionFrontTest, WithoutANodeTheUserDecidesWhetherTheRequestGoesThroughAPublicProxy) {
  int port = 0;
  int proxy = AddProxy("127.0.0.2", port);
  struct Case {
    PromptAnswer answer;
    bool reaches_proxy;
  } cases[] = {{PromptAnswer::No, false}, {PromptAnswer::Yes, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reaches_proxy ? "Yes" : "No");
    ResetRoutes();
    // In smSuperMurkel with no node available, the request waits on the user's answer before going
    // anywhere.
    SurfMode(smSuperMurkel);
    prompt_->reply = c.answer;
    int browser = Browser();
    SendAll(browser, Get("/nonode"));
    if (c.reaches_proxy) {
      int server = Accept(proxy);
      std::string request = ReadHead(server);
      // A Yes sends the request to the public proxy in plain absolute form, and the mode drops to
      // smMurkel.
      EXPECT_EQ(request.rfind("GET http://" + Origin() + "/nonode HTTP/1.1\r\n", 0), 0u)
          << "no key line for a proxy: " << request;
      SendAll(server, "HTTP/1.0 200 OK\r\n\r\nunchained");
      CloseFd(server);
      EXPECT_EQ(BodyOf(ReadToEnd(browser)), "unchained");
    } else {
      EXPECT_EQ(ReadToEnd(browser).rfind("HTTP/1.0 503 ", 0), 0u);
      Settle();
      // After a No, neither the proxy nor the origin sees a connection, and the mode stays
      // smSuperMurkel.
      EXPECT_EQ(AcceptPending(proxy), -1);
      EXPECT_EQ(AcceptPending(origin_), -1);
    }
    EXPECT_EQ(context_->routes->SurfMode(), c.reaches_proxy ? smMurkel : smSuperMurkel);
    CloseFd(browser);
  }
}

TEST_F(SessionFrontTest, WhenEveryProxyFailsTheBrowserIsAnsweredInTheEnd) {
  AddDeadProxy("127.0.0.2");
  AddDeadProxy("127.0.0.3");
  SurfMode(smMurkel);
  int browser = Browser();
  SendAll(browser, Get("/nowhere"));
  bool reset = false;
  // The reset flag tells an orderly close from a reset; the browser must get a 503 and a normal
  // end of stream.
  std::string got = ReadToEnd(browser, &reset);
  EXPECT_FALSE(reset);
  // Each proxy is tried once; with none left the user is asked (and says No).
  EXPECT_EQ(got.rfind("HTTP/1.0 503 ", 0), 0u) << got;
  EXPECT_EQ(prompt_->questions, 1);
  ExpectComplete(got);
}

}  // namespace
}  // namespace mk
