// The agent's session front end to end on loopback: what browsers, other instances,
// public proxies and web servers see of it in each surf mode, and what a failed hop
// leaves the browser with.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/gateway_check.h"
#include "engine/node_link.h"
#include "session_front_fixture.h"

namespace mk {
namespace {

// ---- Direct Net

TEST_F(SessionFrontTest, DirectNetRelaysOneRequestAndFiltersCookiesBothWaysByTheRules) {
  // Each case sets blockrest and the published cookie rules, then states whether the browser's
  // Cookie header reaches the origin and whether the origin's Set-Cookie reaches the browser. A
  // rule line is a host, a tab and a number, whose meaning the case names give. While blockrest is
  // on, a host with no matching rule passes neither header. With blockrest off, both pass even
  // without any rule.
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    bool blockrest;
    bool cookie_reaches_server;
    bool set_cookie_reaches_browser;
  } cases[] = {
      {"no rule for the host", {}, true, false, false},
      {"read and set", {"127.0.0.1\t0"}, true, true, true},
      {"read only", {"127.0.0.1\t1"}, true, true, false},
      {"set only", {"127.0.0.1\t2"}, true, false, true},
      {"rule for another host", {"127.0.0.2\t0"}, true, false, false},
      {"blockrest off", {}, false, true, true},
  };
  // Settings and rules are set again at the top of every case, so nothing left from the case
  // before decides the next one. Each case uses its own browser connection and its own origin
  // accept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set(&TSettings::blockrest, c.blockrest);
    PublishCookieRules(TLineList(c.rules));
    int browser = Browser();
    SendAll(browser, Get("/page?q=1", "Proxy-Connection: keep-alive\r\nCookie: id=7\r\nAccept: */*\r\n"));
    int server = Accept(origin_);
    std::string request = ReadHead(server);
    // rfind at position 0 is a starts-with test. The request line reaches the origin in origin
    // form, with its query string intact.
    EXPECT_EQ(request.rfind("GET /page?q=1 HTTP/1.1\r\n", 0), 0u) << request;
    // Count also matches "Proxy-Connection:" as a substring. A count of one therefore shows that
    // the browser's Proxy-Connection header was dropped and that only the single Connection: close
    // below was sent.
    EXPECT_EQ(Count(request, "Connection:"), 1) << request;
    EXPECT_NE(request.find("\r\nConnection: close\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Cookie: id=7") != std::string::npos, c.cookie_reaches_server) << request;
    EXPECT_NE(request.find("\r\nAccept: */*\r\n"), std::string::npos) << request;

    // The origin answers with a Content-Length of 4 and then closes, so the browser can read to
    // the end.
    SendAll(server, "HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Path=/\r\nContent-Length: 4\r\n\r\nbody");
    CloseFd(server);
    // After the relayed answer, the browser must see an orderly close, not a reset.
    bool reset = false;
    std::string answer = ReadToEnd(browser, &reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("Set-Cookie: s=1") != std::string::npos, c.set_cookie_reaches_browser) << answer;
    EXPECT_EQ(BodyOf(answer), "body");
    CloseFd(browser);
  }
}

// ---- the requests of the node network

TEST_F(SessionFrontTest, GetInfoAndGetListAreAnsweredBeforeAnyRouting) {
  // Two rows are published. The info answer must count 2 active nodes, and the list answer must
  // repeat both rows in the order they were set, each followed by <br>.
  PublishedNodeList().Set(TLineList({"10.1.1.1-14000-ABCDE-2.7-x-0", "10.1.1.2-14000-FGHIJ-2.7-x-0"}));
  SurfMode(smMurkel);  // no proxies: a routed request would not get anywhere
  struct Case {
    const char* request;
    const char* starts;
    const char* ends;
  } cases[] = {
      {"GET info\r\n", "<VER>2.7</VER>+crlfHTTP/1.0 200 OK\r\n", "\r\n\r\n<Number of active Nodes>2\r\n"},
      {"GET list\r\n", "HTTP/1.0 200 OK\r\n",
       "\r\n\r\n<VER>2.7</VER>+crlf<STARTLIST>10.1.1.1-14000-ABCDE-2.7-x-0<br>10.1.1.2-14000-FGHIJ-2.7-x-0<br>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    int browser = Browser("127.0.0.2");  // other instances are no clients the gateway admits
    SendAll(browser, c.request);
    bool reset = false;
    std::string got = ReadToEnd(browser, &reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(got.rfind(c.starts, 0), 0u) << got;
    EXPECT_TRUE(got.ends_with(c.ends)) << got;
    CloseFd(browser);
  }
  // In Murkel Mode with no proxy, a routed request ends in the user prompt, as the proxy-failure
  // tests below show. Zero questions means neither line was routed.
  EXPECT_EQ(prompt_->questions, 0) << "nothing was routed";
}

// With a protocol version after it, "GET info" is an ordinary request line. It reaches the origin
// named by Host unchanged, instead of being answered as the node network's question.
TEST_F(SessionFrontTest, GetInfoWithAProtocolVersionIsAnOrdinaryRequest) {
  int browser = Browser();
  SendAll(browser, "GET info HTTP/1.0\r\nHost: " + Origin() + "\r\n\r\n");
  int server = Accept(origin_);
  std::string request = ReadHead(server);
  EXPECT_EQ(request.rfind("GET info HTTP/1.0\r\n", 0), 0u) << request;
  SendAll(server, "HTTP/1.0 200 OK\r\n\r\ninfo page");
  CloseFd(server);
  std::string got = ReadToEnd(browser);
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
  EXPECT_EQ(BodyOf(got), "info page");
}

// The CR LF goes out in a write of its own, and the LF that follows starts the next write. The
// skipping therefore has to work across reads and for a bare LF. The absolute URL then leaves in
// origin form.
TEST_F(SessionFrontTest, EmptyLinesBeforeTheRequestLineAreSkipped) {
  int browser = Browser();
  SendAll(browser, "\r\n");
  SendAll(browser, "\nGET http://" + Origin() + "/x HTTP/1.1\r\nHost: " + Origin() + "\r\nConnection: close\r\n\r\n");
  int server = Accept(origin_);
  std::string request = ReadHead(server);
  EXPECT_EQ(request.rfind("GET /x HTTP/1.1\r\n", 0), 0u) << request;
  SendAll(server, "HTTP/1.0 200 OK\r\n\r\nx");
  CloseFd(server);
  EXPECT_EQ(BodyOf(ReadToEnd(browser)), "x");
}

TEST_F(SessionFrontTest, GetListWithAnEmptyNodeListAnswersWhenTheDownloadEnds) {
  // A download may take longer than a browser may take for its head; the asker is no
  // browser that is late with its head.
  const int head_limit_ms = 300;
  // The fixture's listener is replaced by one with a 300 ms head limit. This lets the test wait
  // past that limit below and show that the list asker is not cut off.
  listener_ = StartListener(context_, head_limit_ms);
  port_ = listener_->BoundPort();
  std::vector<TNodeListRowsEvent> waiting;
  // The hook keeps each delivery callback instead of downloading anything. The test therefore
  // chooses when the download ends and what it brings.
  context_->request_node_list_for = [&](TNodeListRowsEvent deliver) { waiting.push_back(std::move(deliver)); };
  const TLineList fresh({"10.2.2.2-14000-KLMNO-2.7-x-0"});
  struct Case {
    const char* name;
    // nullopt stands for a failed download. The reply then ends right after <STARTLIST>, as the
    // value_or below expects.
    std::optional<std::string> rows;
    std::string more;  // what the asker sends after its line while it waits
  } cases[] = {
      {"download brought rows", ListReplyRows(fresh), ""},
      {"download failed", std::nullopt, ""},
      {"the asker goes on sending", ListReplyRows(fresh), "Host: node.example\r\nContent-Length: none\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the vector keeps front() bound to this case's callback.
    waiting.clear();
    int browser = Browser();
    SendAll(browser, "GET list\r\n");
    // Pump waits until the session has asked for the node list, so the callback exists before
    // anything is delivered.
    ASSERT_TRUE(Pump([&] { return !waiting.empty(); }));
    // The start of the reply is out; the connection waits for the rows.
    std::string got = ReadUntil(browser, [](const std::string& s) { return s.ends_with("<STARTLIST>"); });
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
    // OnlySession gives the one live session, which here is the asker's.
    TNew* session = OnlySession();
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->Counted) << "answering the node network is no running connection";
    // In the third case the asker sends more head lines while it waits, one of them a
    // Content-Length that is no number. The reply must neither end nor change because of them.
    if (!c.more.empty()) SendAll(browser, c.more);
    // The wait is twice the head limit. If that limit applied to this asker, it would already have
    // ended the connection.
    Settle(2 * head_limit_ms);
    // ReadAvailable must find the connection still open. It also adds whatever has arrived to got.
    EXPECT_TRUE(ReadAvailable(browser, got)) << "closed before the rows came: " << got;
    // Delivering the rows, or none, ends the reply and the connection, so ReadToEnd returns.
    waiting.front()(c.rows);
    got += ReadToEnd(browser);
    EXPECT_TRUE(got.ends_with("<STARTLIST>" + c.rows.value_or(""))) << got;
    CloseFd(browser);
  }
}

TEST_F(SessionFrontTest, AnAskerThatLeftBeforeTheDownloadEndedIsNotTouched) {
  std::vector<TNodeListRowsEvent> waiting;
  // The same hook as above keeps the callback for later.
  context_->request_node_list_for = [&](TNodeListRowsEvent deliver) { waiting.push_back(std::move(deliver)); };
  int browser = Browser();
  SendAll(browser, "GET list\r\n");
  ASSERT_TRUE(Pump([&] { return !waiting.empty(); }));
  // The asker leaves while the test still holds its download.
  CloseFd(browser);
  ASSERT_TRUE(SessionsEnd(1));
  // The session itself is gone, not just its connection, before the late delivery below.
  ASSERT_TRUE(Pump([] { return TProxyClient::LiveSessions() == 0; }));
  // The rows are delivered to a session that has ended. No assertion follows, so the test holds as
  // long as this call and the Settle after it run without fault.
  waiting.front()(ListReplyRows(TLineList({"10.3.3.3-14000-PQRST-2.7-x-0"})));
  Settle();
}

// ---- the gateway and the blocked destinations

TEST_F(SessionFrontTest, ALanClientIsServedOnlyWhenTheRulesAreOnAndListItOtherwiseGetsTheGatewayPage) {
  int proxy_port = 0;
  int proxy = AddProxy("127.0.0.3", proxy_port);
  SurfMode(smMurkel);
  struct Case {
    bool userules;
    std::vector<std::string> allowed;
    const char* refusal;  // null: served
  } cases[] = {
      {false, {"127.0.0.2"}, "Security Rules are deactivated => The Lan Gateway is deactivated too"},
      {true, {"10.0.0.1", " 127.0.0.2"}, "Your IP 127.0.0.2 is not in the list of allowed clients"},
      {true, {"10.0.0.1", "127.0.0.2"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal ? c.refusal : "served");
    // Each case starts with fresh routes and sets its own settings and client list.
    ResetRoutes();
    Set(&TSettings::userules, c.userules);
    PublishedAllowedClients().Set(TLineList(c.allowed));
    int browser = Browser("127.0.0.2");
    SendAll(browser, Get("/x"));
    // In Murkel Mode a served client's request reaches the only proxy, and that is all this case
    // checks.
    if (!c.refusal) {
      int server = Accept(proxy);
      ReadHead(server);
      CloseFd(server);
      CloseFd(browser);
      continue;
    }
    bool reset = false;
    std::string got = ReadToEnd(browser, &reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(got.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Murkeler - LAN Gateway Error"), std::string::npos) << got;
    EXPECT_NE(got.find(c.refusal), std::string::npos) << got;
    ExpectComplete(got);
    Settle();
    // A refusal ends the session without any hop, so neither the proxy nor the origin has a
    // connection waiting.
    EXPECT_EQ(AcceptPending(proxy), -1);
    EXPECT_EQ(AcceptPending(origin_), -1);
    CloseFd(browser);
  }
}

TEST_F(SessionFrontTest, ABlockEntryIsComparedWithTheHostTheSessionIsAboutToReach) {
  int proxy_port = 0;
  int proxy = AddProxy("127.0.0.2", proxy_port);
  Set(&TSettings::userules, true);
  struct Case {
    const char* name;
    int mode;
    const char* entry;
    int reached;  // the listener the request arrives at; -1: refused as blocked
  } cases[] = {
      {"direct, part of the destination", smDirectNet, " 0.0.1 ", -1},
      {"direct, another host", smDirectNet, "example", origin_},
      {"murkel, part of the proxy's address only", smMurkel, "0.0.2", proxy},
      {"murkel, part of the destination", smMurkel, "0.0.1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRoutes();
    SurfMode(c.mode);
    PublishedBlockedDestinations().Set(TLineList({c.entry}));
    int browser = Browser();
    SendAll(browser, Get("/b"));
    if (c.reached < 0) {
      bool reset = false;
      std::string got = ReadToEnd(browser, &reset);
      EXPECT_FALSE(reset);
      EXPECT_EQ(got.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << got;
      EXPECT_NE(got.find("Blocked out by the Murkeler"), std::string::npos) << got;
      ExpectComplete(got);
      Settle();
      EXPECT_EQ(AcceptPending(origin_), -1);
      EXPECT_EQ(AcceptPending(proxy), -1);
    } else {
      int server = Accept(c.reached);
      ReadHead(server);
      // A whole answer: a hop that closes without one has failed and would be tried again.
      SendAll(server, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
      CloseFd(server);
      ReadToEnd(browser);
    }
    CloseFd(browser);
  }
}

// ---- Murkel Mode

TEST_F(SessionFrontTest, MurkelModeAlternatesBetweenTwoProxiesAndSendsTheAbsoluteForm) {
  int port2 = 0, port3 = 0;
  std::vector<int> proxies = {AddProxy("127.0.0.2", port2), AddProxy("127.0.0.3", port3)};
  SurfMode(smMurkel);
  int last = -1;
  // Four requests check the alternation three times. last starts at -1, so the first pick is free.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    int browser = Browser();
    std::string path = "/r" + std::to_string(i);
    // The browser asks for keep-alive twice over. The proxy must still get one Connection: close
    // right after the absolute-form request line, and Count, which also matches Proxy-Connection:,
    // must find only that one.
    SendAll(browser, Get(path, "Connection: keep-alive\r\nProxy-Connection: keep-alive\r\n"));
    int server = -1;
    int which = AcceptAny(proxies, server);
    EXPECT_NE(which, last) << "the same proxy twice in a row";
    last = which;
    std::string request = ReadHead(server);
    TNew* session = OnlySession();
    ASSERT_NE(session, nullptr);
    // A browser request through a proxy counts as a running connection, unlike the answers to the
    // node network and the tunnels tested elsewhere.
    EXPECT_TRUE(session->Counted);
    EXPECT_EQ(request.rfind("GET http://" + Origin() + path + " HTTP/1.1\r\nConnection: close\r\n", 0), 0u) << request;
    EXPECT_EQ(Count(request, "Connection:"), 1) << request;
    // The proxy offers keep-alive and then closes. The browser must still get the whole answer
    // followed by an end.
    SendAll(server, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
    CloseFd(server);
    std::string got = ReadToEnd(browser);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_EQ(BodyOf(got), "ok");
    CloseFd(browser);
  }
  EXPECT_EQ(AcceptPending(origin_), -1) << "Murkel Mode never goes straight";
}

TEST_F(SessionFrontTest, AProxyThatRefusesIsReplacedWithoutTheBrowserNoticing) {
  int port = 0;
  int live = AddProxy("127.0.0.2", port);
  AddDeadProxy("127.0.0.3");
  SurfMode(smMurkel);
  // From the second request on, the chooser avoids the live proxy it used last. A POST
  // that never left may go to another proxy like any request.
  const std::string post =
      "POST http://" + Origin() + "/d HTTP/1.1\r\nHost: " + Origin() + "\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody";
  // GET and POST alternate over four requests. Whichever proxy is tried first, every request must
  // end at the live proxy with its body whole and its answer relayed.
  for (const std::string& request : {Get("/d"), post, Get("/d"), post}) {
    SCOPED_TRACE(request.substr(0, 4));
    int browser = Browser();
    SendAll(browser, request);
    int server = Accept(live);
    // The read goes on until the head and the full body are in, so a POST body lost on the dead
    // hop would show here.
    std::string arrived = ReadUntil(
        server, [&](const std::string& s) { return HasHeadEnd(s) && BodyOf(s).size() >= BodyOf(request).size(); });
    EXPECT_EQ(BodyOf(arrived), BodyOf(request));
    SendAll(server, "HTTP/1.0 200 OK\r\n\r\nthrough");
    CloseFd(server);
    std::string got = ReadToEnd(browser);
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
    EXPECT_EQ(BodyOf(got), "through");
    CloseFd(browser);
  }
  // The dead proxy was tried at least once, and its refusal was logged.
  EXPECT_TRUE(Logged("P2 Connected : Connection refused"));
  // A refused proxy does not take the mode down while another one still works.
  EXPECT_EQ(context_->routes->SurfMode(), smMurkel);
}

TEST_F(SessionFrontTest, WhenTheOnlyProxyFailsARequestTheUserDecidesWhetherItsRetryGoesStraight) {
  int port = 0;
  int proxy = AddProxy("127.0.0.2", port);
  struct Case {
    const char* name;
    PromptAnswer answer;
    bool reaches_server;
  } cases[] = {
      {"No", PromptAnswer::No, false},
      {"Yes", PromptAnswer::Yes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes and the mode start afresh in each case, because a Yes moves the mode to Direct Net.
    ResetRoutes();
    SurfMode(smMurkel);
    prompt_->reply = c.answer;
    prompt_->questions = 0;
    // The proxy is taken once; its retry may not go back to it, and there is no other.
    int browser = Browser();
    SendAll(browser, Get("/1"));
    int server = Accept(proxy);
    ReadHead(server);
    // The reset comes after the head was read but before any answer byte, which is the case in
    // which a retry is allowed. With no other proxy, the retry needs the user's consent.
    CloseFd(server, /*reset=*/true);
    // A Yes sends the retry straight to the origin in origin form. A No ends with a 503 page and
    // no connection to the origin.
    if (c.reaches_server) {
      server = Accept(origin_);
      std::string request = ReadHead(server);
      EXPECT_EQ(request.rfind("GET /1 HTTP/1.1\r\n", 0), 0u) << request;
      SendAll(server, "HTTP/1.0 200 OK\r\n\r\nstraight");
      CloseFd(server);
      EXPECT_EQ(BodyOf(ReadToEnd(browser)), "straight");
    } else {
      std::string got = ReadToEnd(browser);
      EXPECT_EQ(got.rfind("HTTP/1.0 503 ", 0), 0u) << "a stopped request is not performed: " << got;
      Settle();
      EXPECT_EQ(AcceptPending(origin_), -1);
    }
    EXPECT_EQ(prompt_->questions, 1);
    // Only a Yes takes the mode down.
    EXPECT_EQ(context_->routes->SurfMode(), c.reaches_server ? smDirectNet : smMurkel);
    // The log line is expected in both cases, so it is written before the user's answer is known.
    EXPECT_TRUE(Logged("No proxies to use => change to Connect2net Mode"));
    CloseFd(browser);
  }
}

TEST_F(SessionFrontTest, OneWorkingProxyServesRequestAfterRequestWithoutAQuestion) {
  int port = 0;
  int proxy = AddProxy("127.0.0.2", port);
  SurfMode(smMurkel);
  // Three good requests in a row through the only proxy must raise no question and leave Murkel
  // Mode in place.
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

// No node row is set in this test, so SUPER Murkel Mode has nothing to chain through and the
// request must wait for the user's answer.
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
    SurfMode(smSuperMurkel);
    prompt_->reply = c.answer;
    int browser = Browser();
    SendAll(browser, Get("/nonode"));
    // On Yes, the request reaches the proxy in plain absolute form with no key line before it, and
    // the mode falls to Murkel. On No, the browser gets a 503, nothing is contacted and the mode
    // stays.
    if (c.reaches_proxy) {
      int server = Accept(proxy);
      std::string request = ReadHead(server);
      EXPECT_EQ(request.rfind("GET http://" + Origin() + "/nonode HTTP/1.1\r\n", 0), 0u)
          << "no key line for a proxy: " << request;
      SendAll(server, "HTTP/1.0 200 OK\r\n\r\nunchained");
      CloseFd(server);
      EXPECT_EQ(BodyOf(ReadToEnd(browser)), "unchained");
    } else {
      EXPECT_EQ(ReadToEnd(browser).rfind("HTTP/1.0 503 ", 0), 0u);
      Settle();
      EXPECT_EQ(AcceptPending(proxy), -1);
      EXPECT_EQ(AcceptPending(origin_), -1);
    }
    EXPECT_EQ(context_->routes->SurfMode(), c.reaches_proxy ? smMurkel : smSuperMurkel);
    CloseFd(browser);
  }
}

// ---- a hop that fails: retried only when the browser cannot tell

TEST_F(SessionFrontTest, AFailedHopIsRetriedOnlyWhereNothingIsRepeatedOrSpliced) {
  // The two 20000-byte documents are made from different seeds, so a splice of one onto the other
  // would show in the body comparison.
  const std::string doc = Pattern(20000, 1);
  const std::string other = Pattern(20000, 2);
  // `validators`: the head fields naming the document; `extra`: fields that differ by route.
  auto head = [](const std::string& validators, size_t length, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\n" + validators + extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string v1 = "ETag: \"v1\"\r\n";
  const std::string dated = "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n";
  const std::string via = "Via: 1.1 the-other-proxy\r\n";
  const std::string chunked_head = "HTTP/1.1 200 OK\r\n" + v1 + "Transfer-Encoding: chunked\r\n\r\n";
  // The first proxy hands over the head and the first 6000 body bytes before it dies. These bytes
  // reach the browser, so a retry can only continue the body behind them.
  const size_t sent_before_cut = 6000;
  const std::string cut_doc = doc.substr(0, sent_before_cut);
  const std::string post =
      "POST http://" + Origin() + "/order HTTP/1.1\r\nHost: " + Origin() + "\r\nConnection: close\r\nContent-Length: 9\r\n\r\nitem=once";
  // A GET with no answer byte yet is retried. A POST whose body left is never repeated and gets a
  // 502 whose body is the logged failure. A GET cut mid-body is continued from the second route
  // only when a strong ETag, or Last-Modified with the same length, names the same document, even
  // if the second head has an extra Via field. Another ETag, a weak ETag, a POST, or chunking on
  // either route leaves the browser with the 6000 bytes and a reset. Where second_sends is empty,
  // the retry must not even go out.
  struct Case {
    const char* name;
    std::string request;
    std::string first_sends;   // before the first proxy dies
    std::string second_sends;  // empty: the second proxy must see nothing
    bool browser_reset;
    std::string browser_body;
  } cases[] = {
      {"GET, no answer byte yet", Get("/g", "Cookie: c=1\r\n"), "", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh",
       false, "fresh"},
      {"POST whose body left", post, "", "", false, "P2 Closed : Connection reset by peer"},
      {"GET cut mid-body, same strong ETag, longer head", Get("/doc"), head(v1, doc.size()) + cut_doc,
       head(v1, doc.size(), via) + doc, false, doc},
      {"GET cut mid-body, same date and length", Get("/doc"), head(dated, doc.size()) + cut_doc,
       head(dated, doc.size(), via) + doc, false, doc},
      {"GET cut mid-body, another ETag", Get("/doc"), head(v1, doc.size()) + cut_doc,
       head("ETag: \"v2\"\r\n", other.size()) + other, true, cut_doc},
      {"GET cut mid-body, weak ETag", Get("/doc"), head("ETag: W/\"v1\"\r\n", doc.size()) + cut_doc, "", true, cut_doc},
      {"POST cut mid-body", post, head(v1, doc.size()) + cut_doc, "", true, cut_doc},
      // Chunk boundaries are the sender's choice: the same document, chunked otherwise,
      // has its bytes at other places.
      {"GET cut mid-body, chunked", Get("/doc"), chunked_head + Chunked(doc, 1000).substr(0, sent_before_cut), "", true,
       Chunked(doc, 1000).substr(0, sent_before_cut)},
      {"GET cut mid-body, chunked by the new route", Get("/doc"), head(v1, doc.size()) + cut_doc,
       chunked_head + Chunked(doc, 4096), true, cut_doc},
  };
  int port2 = 0, port3 = 0;
  std::vector<int> proxies = {AddProxy("127.0.0.2", port2), AddProxy("127.0.0.3", port3)};
  SurfMode(smMurkel);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int browser = Browser();
    SendAll(browser, c.request);
    int first = -1;
    int which = AcceptAny(proxies, first);
    ASSERT_GE(which, 0);
    // which indexes proxies, so 1 - which is the other of the two.
    int second_listener = proxies[1 - static_cast<size_t>(which)];
    // All of the request, its body too, has left before the proxy dies.
    std::string first_request = ReadUntil(
        first, [&](const std::string& s) { return HasHeadEnd(s) && BodyOf(s).size() >= BodyOf(c.request).size(); });
    std::string got;
    if (!c.first_sends.empty()) {
      // The browser has these bytes before the proxy dies.
      SendAll(first, c.first_sends);
      // Waiting until the browser holds 6000 body bytes makes sure they were relayed before the
      // cut.
      got = ReadUntil(browser, [&](const std::string& s) { return BodyOf(s).size() >= sent_before_cut; });
    }
    // The reset comes only after the whole request has left, so what happens next depends only on
    // what the browser already has.
    CloseFd(first, /*reset=*/true);

    if (!c.second_sends.empty()) {
      int second = Accept(second_listener);
      std::string second_request = ReadHead(second);
      // The retry is the first request byte for byte, so it carries the cookie filtering that was
      // applied the first time.
      EXPECT_EQ(second_request, first_request) << "the request goes again as it went the first time";
      EXPECT_EQ(second_request.find("Cookie:"), std::string::npos) << "the rules hold for the new hop too";
      SendAll(second, c.second_sends);
      CloseFd(second);
    }
    bool reset = false;
    got += ReadToEnd(browser, &reset);
    EXPECT_EQ(reset, c.browser_reset);
    // The second route's head is never passed on, so the browser sees exactly one status line.
    EXPECT_EQ(Count(got, "HTTP/1."), 1) << "one head only";
    // The bodies are compared with == inside EXPECT_TRUE, so a mismatch prints a size rather than
    // 20000 bytes.
    EXPECT_TRUE(BodyOf(got) == c.browser_body) << "body of " << BodyOf(got).size() << " bytes, not as expected";
    if (c.second_sends.empty()) {
      Settle();
      EXPECT_EQ(AcceptPending(second_listener), -1) << "the request went out twice";
    }
    // When neither proxy sent anything, the browser's whole answer is a complete 502 page.
    if (c.first_sends.empty() && c.second_sends.empty()) {
      EXPECT_EQ(got.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << got;
      ExpectComplete(got);
    }
    CloseFd(browser);
  }
}

TEST_F(SessionFrontTest, WhileARetryWaitsABrowserThatResetsEndsItAndOneThatHalfClosesIsStillServed) {
  int port2 = 0, port3 = 0;
  std::vector<int> proxies = {AddProxy("127.0.0.2", port2), AddProxy("127.0.0.3", port3)};
  SurfMode(smMurkel);
  // ended counts the sessions ended over both cases, because SessionsEnd takes a running total.
  int ended = 0;
  for (bool resets : {true, false}) {
    SCOPED_TRACE(resets ? "reset" : "half-close");
    drive_retries_ = false;  // the app's timer has not come round yet
    int browser = Browser();
    SendAll(browser, Get("/gone"));
    int first = -1;
    int which = AcceptAny(proxies, first);
    ASSERT_GE(which, 0);
    ReadHead(first);
    CloseFd(first, /*reset=*/true);
    TNew* session = OnlySession();
    ASSERT_NE(session, nullptr);
    // RetryPending shows that the session has a retry waiting for the held timer.
    ASSERT_TRUE(Pump([&] { return session->RetryPending.load(); }));
    if (resets) {
      // A reset while the retry waits ends the session. Once retries run again, neither proxy may
      // get a connection.
      CloseFd(browser, /*reset=*/true);
      EXPECT_TRUE(SessionsEnd(++ended));
      drive_retries_ = true;
      Settle();
      for (int proxy : proxies) EXPECT_EQ(AcceptPending(proxy), -1) << "a retry for nobody";
      continue;
    }
    // A browser that has only stopped sending still reads. The held retry therefore goes to the
    // other proxy, and its answer reaches the browser.
    shutdown(browser, SHUT_WR);  // done sending, still reading
    drive_retries_ = true;
    int second = Accept(proxies[1 - static_cast<size_t>(which)]);
    ReadHead(second);
    SendAll(second, "HTTP/1.0 200 OK\r\n\r\nstill here");
    CloseFd(second);
    EXPECT_EQ(BodyOf(ReadToEnd(browser)), "still here");
    CloseFd(browser);
    EXPECT_TRUE(SessionsEnd(++ended));
  }
}

TEST_F(SessionFrontTest, AnUploadThatOutgrowsTheKeptCopyWhileARetryWaitsFailsInsteadOfGoingOutHeadless) {
  int port = 0;
  int live = AddProxy("127.0.0.2", port);
  AddDeadProxy("127.0.0.3");
  SurfMode(smMurkel);
  // A failure learned earlier keeps the live proxy back: the request tries the dead one
  // first, and its retry can only go to the live one.
  context_->routes->NoteProxyFailure("127.0.0.2", std::to_string(port), THopFailure::kReset);
  // The request is 4096 bytes longer than the copy the session keeps for a retry, so it cannot be
  // resent whole once all of it has arrived.
  const size_t length = TNew::kMaxRetryRequest + 4096;
  const std::string body = Pattern(length, 3);
  const std::string head = "POST http://" + Origin() + "/up HTTP/1.1\r\nHost: " + Origin() +
                           "\r\nConnection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  drive_retries_ = false;  // the app's timer has not come round yet
  int browser = Browser();
  // Only the head and 1000 body bytes go first. The dead proxy refuses, and the retry is held.
  SendAll(browser, head + body.substr(0, 1000));
  ASSERT_TRUE(Pump([&] {
    TNew* session = OnlySession();
    return session != nullptr && session->RetryPending.load();
  }));
  // The rest of the body arrives while the retry waits: no longer all of it is kept.
  SendAll(browser, body.substr(1000));
  Settle();
  drive_retries_ = true;
  // The browser gets a complete 502. The live proxy gets neither the kept part nor the rest of the
  // body.
  std::string got = ReadToEnd(browser);
  EXPECT_EQ(got.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << got.substr(0, 200);
  ExpectComplete(got);
  Settle();
  EXPECT_EQ(AcceptPending(live), -1) << "the rest of the body went out without the head";
  CloseFd(browser);
}

// ---- the node end of a chained link

TEST_F(SessionFrontTest, TheNodeEndRelaysATunnelToPublicDestinationsOnly) {
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  struct Case {
    // In these cases, an old version row ("Beta 1.3", "Beta 1") goes with a plain tunnel, and no
    // row or a 2.7 row goes with a scrambled one. With private destinations off, the loopback
    // destination is refused with a 403.
    const char* name;
    std::vector<std::string> nodes;  // how this instance knows the client
    bool allow_private;
    bool scrambled;
    bool relayed;
    // The defaults let most cases leave out the last two fields: the key line then ends with CR
    // and goes in the same write as the tunnel.
    const char* key_line_end = "\r";
    bool key_line_apart = false;  // in a write of its own, its end in the next one
  } cases[] = {
      {"client of an old version", {"127.0.0.2-14000-OLDKEY-Beta 1.3-x-0"}, true, false, true},
      {"scrambling client", {}, true, true, true},
      {"listed scrambling client", {"127.0.0.2-14000-NEWKEY-2.7-x-0"}, true, true, true},
      {"scrambling client, private destination", {}, false, true, false},
      {"old client, private destination", {"127.0.0.2-14000-OLDKEY-Beta 1-x-0"}, false, false, false},
      {"key line ended by CR LF", {"127.0.0.2-14000-OLDKEY-Beta 1.3-x-0"}, true, false, true, "\r\n"},
      {"key line apart, ended by CR LF", {"127.0.0.2-14000-OLDKEY-Beta 1.3-x-0"}, true, false, true, "\r\n", true},
      {"key line apart, scrambling client", {}, true, true, true, "\r", true},
  };
  Set(&TSettings::ipp_ports, std::to_string(origin_port_));  // the origin is no web port
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishedNodeList().Set(TLineList(c.nodes));
    context_->allow_private_destinations = c.allow_private;
    std::string request = Get("/n", "Cookie: kept=1\r\n");
    int client = Browser("127.0.0.2");  // the key admits it, not the gateway rules
    std::string key_line = context_->run_key + c.key_line_end;
    // RunCRYPT with kLinkKey is used both to scramble here and to unscramble below, so it undoes
    // itself.
    std::string tunnelled = c.scrambled ? RunCRYPT(request, kLinkKey) : request;
    // The key line goes without its last byte, and then that byte goes with the tunnel. "KEY\r\n"
    // is thus split between CR and LF, and "KEY\r" between the key and CR.
    if (c.key_line_apart) {
      SendAll(client, key_line.substr(0, key_line.size() - 1));
      Settle(50);
      SendAll(client, key_line.back() + tunnelled);
    } else {
      SendAll(client, key_line + tunnelled);
    }
    std::string got;
    if (c.relayed) {
      int server = Accept(origin_);
      std::string arrived = ReadHead(server);
      TNew* session = OnlySession();
      ASSERT_NE(session, nullptr);
      EXPECT_FALSE(session->Counted) << "a tunnel is no running connection of this instance";
      // The node sends origin form with Connection: close first. It also leaves the Cookie in
      // place.
      EXPECT_EQ(arrived.rfind("GET /n HTTP/1.1\r\nConnection: close\r\n", 0), 0u) << arrived;
      EXPECT_NE(arrived.find("Cookie: kept=1"), std::string::npos) << "a tunnel is not filtered";
      SendAll(server, answer);
      CloseFd(server);
    }
    bool reset = false;
    got = ReadToEnd(client, &reset);
    EXPECT_FALSE(reset);
    // A scrambled tunnel gets a scrambled answer, even the 403 for a refused one, so it is
    // unscrambled before any check.
    if (c.scrambled) got = RunCRYPT(got, kLinkKey);
    if (c.relayed) {
      EXPECT_EQ(got, answer) << "the node passes the answer on as it came";
    } else {
      EXPECT_EQ(got.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << got;
      ExpectComplete(got);
      Settle();
      EXPECT_EQ(AcceptPending(origin_), -1);
    }
    CloseFd(client);
  }
}

// ---- the client end: SUPER Murkel Mode through another instance

TEST_F(SessionFrontTest, SuperMurkelModeTunnelsThroughANodeWithTheKeyLinePlainAndTheRestScrambled) {
  const std::string key = "NODEKEYQ";
  // StartNode runs a second instance with this key. The relay sits between the two instances and
  // records each direction, and the published row names the relay's port so that all traffic
  // passes through it.
  int node_port = StartNode(key);
  relay_ = std::make_unique<RecordingRelay>(node_port);
  const std::string node_row = "127.0.0.1-" + std::to_string(relay_->Port()) + "-" + key + "-2.7-0-0";
  PublishedNodeList().Set(TLineList({node_row}));
  SurfMode(smSuperMurkel);

  const std::string answer = "HTTP/1.0 200 OK\r\nSet-Cookie: t=1\r\nContent-Length: 9\r\n\r\nfrom deep";
  int browser = Browser();
  SendAll(browser, Get("/deep", "Cookie: c=1\r\n"));
  int server = Accept(origin_);
  std::string arrived = ReadHead(server);
  EXPECT_EQ(arrived.rfind("GET /deep HTTP/1.1\r\n", 0), 0u) << arrived;
  EXPECT_EQ(arrived.find("Cookie:"), std::string::npos) << "the client end filters by its own rules";
  SendAll(server, answer);
  CloseFd(server);
  bool reset = false;
  std::string got = ReadToEnd(browser, &reset);
  EXPECT_FALSE(reset);
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
  // The Set-Cookie is removed on the way back too, before the answer reaches the browser.
  EXPECT_EQ(got.find("Set-Cookie:"), std::string::npos) << got;
  EXPECT_EQ(BodyOf(got), "from deep");
  // The test waits until the relay has seen both directions end, so Forward and Backward are
  // complete.
  ASSERT_TRUE(Pump([&] { return relay_->Finished(); }));

  // On the wire between the instances.
  const std::string& forward = relay_->Forward();
  // The wire starts with the node's key and a CR in plain. Everything after that must be
  // scrambled, and it unscrambles to the absolute-form request with Connection: close first.
  ASSERT_EQ(forward.rfind(key + "\r", 0), 0u) << forward.substr(0, 40);
  std::string rest = forward.substr(key.size() + 1);
  EXPECT_EQ(rest.find("GET"), std::string::npos) << "the request went unscrambled";
  std::string request = RunCRYPT(rest, kLinkKey);
  EXPECT_EQ(request.rfind("GET http://" + Origin() + "/deep HTTP/1.1\r\nConnection: close\r\n", 0), 0u) << request;
  // The answer travels back scrambled with the same key.
  EXPECT_EQ(relay_->Backward(), RunCRYPT(answer, kLinkKey));

  // A clean end makes the node a good one.
  ASSERT_TRUE(Pump([&] { return context_->routes->GooDList().Count() == 1; }));
  std::string good = context_->routes->GooDList().Lines().front();
  EXPECT_EQ(good.rfind("127.0.0.1\t" + std::to_string(relay_->Port()) + "\t" + key + "\t", 0), 0u) << good;
  EXPECT_TRUE(good.ends_with("\tP2_SessionClosed:No Error")) << good;
  EXPECT_EQ(context_->routes->BadList().Count(), 0);
}

TEST_F(SessionFrontTest, AFailedNodeIsPenalisedAndTheRequestGoesThroughAnotherWithAPlainKeyLine) {
  const std::string key = "LIVEKEY";
  int node_port = StartNode(key);
  // The live node's row comes second in the list. The failing node is listed first and is marked
  // good, so it is tried first.
  const std::string live_row = "127.0.0.2-" + std::to_string(node_port) + "-" + key + "-2.7-0-0";
  struct Case {
    const char* name;
    bool accepts;  // else nobody listens at the failing node's port
    const char* penalty_message;
  } cases[] = {
      {"node refuses the connection", false, "P2_SessionConnected:Connection refused"},
      {"node dies after the request", true, "P2_SessionClosed:Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int failing_port = 0;
    int failing = ListenOn("127.0.0.3", failing_port);
    // Closing the listener at once leaves nobody at that port, so the connect is refused.
    if (!c.accepts) close(failing);
    const std::string failing_row = "127.0.0.3-" + std::to_string(failing_port) + "-GONEKEY-2.7-0-0";
    PublishedNodeList().Set(TLineList({failing_row, live_row}));
    ResetRoutes();
    SurfMode(smSuperMurkel);
    // It worked before: the good one is chosen first.
    context_->routes->MarkNodeGood("127.0.0.3", std::to_string(failing_port), "GONEKEY", "earlier");

    int browser = Browser();
    SendAll(browser, Get("/again"));
    if (c.accepts) {
      int fd = Accept(failing);
      std::string got = ReadUntil(
          fd, [&](const std::string& s) { return s.size() > 8 && HasHeadEnd(RunCRYPT(s.substr(8), kLinkKey)); });
      EXPECT_EQ(got.rfind("GONEKEY\r", 0), 0u);
      CloseFd(fd, /*reset=*/true);
      close(failing);
    }
    // The request then reaches the origin through the live node, and the browser sees only that
    // node's answer.
    int server = Accept(origin_);
    std::string request = ReadHead(server);
    EXPECT_EQ(request.rfind("GET /again HTTP/1.1\r\n", 0), 0u) << request;
    SendAll(server, "HTTP/1.0 200 OK\r\n\r\nsecond node");
    CloseFd(server);
    bool reset = false;
    std::string got = ReadToEnd(browser, &reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
    EXPECT_EQ(BodyOf(got), "second node");
    CloseFd(browser);

    TLineList bad = context_->routes->BadList();
    // There is exactly one bad-list line, for the failing node. It holds the host, port and key
    // separated by tabs, then the failure message and a last field of -1.
    ASSERT_EQ(bad.Count(), 1);
    EXPECT_EQ(bad[0].rfind("127.0.0.3\t" + std::to_string(failing_port) + "\tGONEKEY\t", 0), 0u) << bad[0];
    EXPECT_TRUE(bad[0].ends_with(std::string("\t") + c.penalty_message + "\t-1")) << bad[0];
    EXPECT_TRUE(context_->routes->IsNodePenalised(failing_row));
  }
}

TEST_F(SessionFrontTest, ANodeThatDidNotTakeTheKeyIsPenalisedAndItsPlainAnswerNeverReachesTheBrowser) {
  // A node restarted with a new key while the node list still has the old one: it takes
  // the key line for a browser's and answers in plain, here with its gateway page.
  int stale_port = 0;
  int stale = ListenOn("127.0.0.2", stale_port);
  open_fds_.push_back(stale);
  const std::string stale_row = "127.0.0.2-" + std::to_string(stale_port) + "-STALEKEY-2.7-0-0";
  const std::string key = "FRESHKEY";
  int node_port = StartNode(key);
  PublishedNodeList().Set(TLineList({stale_row, "127.0.0.3-" + std::to_string(node_port) + "-" + key + "-2.7-0-0"}));
  SurfMode(smSuperMurkel);
  context_->routes->MarkNodeGood("127.0.0.2", std::to_string(stale_port), "STALEKEY", "earlier");  // tried first

  int browser = Browser();
  SendAll(browser, Get("/stale"));
  int fd = Accept(stale);
  // "STALEKEY\r" is 9 bytes, so more than 9 means that scrambled request bytes have arrived too.
  ReadUntil(fd, [](const std::string& s) { return s.size() > 9; });
  // A plain HTTP page arrives where a scrambled answer belongs. The client must penalise the node,
  // retry on the fresh one and keep the page from the browser.
  SendAll(fd, GatewayRefusalPage("Your IP 10.0.0.9 is not in the list of allowed clients"));
  CloseFd(fd);
  int server = Accept(origin_);
  ReadHead(server);
  SendAll(server, "HTTP/1.0 200 OK\r\n\r\nfresh node");
  CloseFd(server);
  bool reset = false;
  std::string got = ReadToEnd(browser, &reset);
  EXPECT_FALSE(reset);
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
  EXPECT_EQ(BodyOf(got), "fresh node");
  EXPECT_TRUE(context_->routes->IsNodePenalised(stale_row));
}

TEST_F(SessionFrontTest, ABrowserThatResetsAChainedTransferCostsTheNodeNothing) {
  // A browser leaves a page with a reset all the time; the node that carried it did nothing
  // wrong and stays first choice.
  const std::string key = "SHORTKEY";
  int node_port = StartNode(key);
  const std::string row = "127.0.0.1-" + std::to_string(node_port) + "-" + key + "-2.7-0-0";
  PublishedNodeList().Set(TLineList({row}));
  SurfMode(smSuperMurkel);
  int browser = Browser();
  SendAll(browser, Get("/long"));
  int server = Accept(origin_);
  ReadHead(server);
  SendAll(server, "HTTP/1.0 200 OK\r\n\r\nstart of a long answer");
  // The answer is still open when the browser resets. The origin side is never closed in this
  // test.
  ReadUntil(browser, [](const std::string& s) { return s.ends_with("long answer"); });
  CloseFd(browser, /*reset=*/true);
  // The reset on the browser side is logged before the node's standing is checked.
  ASSERT_TRUE(Pump([&] { return Logged("P1 Closed : Connection reset by peer"); }));
  Settle();
  EXPECT_EQ(context_->routes->BadList().Count(), 0);
  EXPECT_FALSE(context_->routes->IsNodePenalised(row));
}

TEST_F(SessionFrontTest, ARelayNodeSendsATunnelOnThroughAPublicProxy) {
  int port = 0;
  int proxy = AddProxy("127.0.0.2", port);
  // With this state_ipp value, a tunnel from another instance goes on through the public proxy
  // instead of straight to its destination.
  Set(&TSettings::state_ipp, 2);
  context_->allow_private_destinations = true;  // the destination is on loopback
  const std::string request = Get("/onward", "Connection: close\r\n");
  int client = Browser();
  SendAll(client, context_->run_key + "\r" + RunCRYPT(request, kLinkKey));
  int server = Accept(proxy);
  std::string arrived = ReadHead(server);
  // The proxy gets the unscrambled request exactly as it was tunnelled, and its answer goes back
  // to the client scrambled.
  EXPECT_EQ(arrived, request) << "the tunnelled request goes on as it came";
  SendAll(server, "HTTP/1.0 200 OK\r\n\r\nonward");
  CloseFd(server);
  std::string got = RunCRYPT(ReadToEnd(client), kLinkKey);
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\nonward");
  EXPECT_TRUE(Logged("Routing over: 127.0.0.2 at Port:" + std::to_string(port)));
  EXPECT_EQ(context_->routes->SurfMode(), smDirectNet) << "a stranger's request changes nothing here";
  Settle();
  // Nothing reached the origin directly.
  EXPECT_EQ(AcceptPending(origin_), -1);
}

TEST_F(SessionFrontTest, ASilentProxyClosedForIdlenessIsReplacedByAnother) {
  int port2 = 0, port3 = 0;
  std::vector<int> proxies = {AddProxy("127.0.0.2", port2), AddProxy("127.0.0.3", port3)};
  SurfMode(smMurkel);
  int browser = Browser();
  SendAll(browser, Get("/slow"));
  int silent = -1;
  int which = AcceptAny(proxies, silent);
  ASSERT_GE(which, 0);
  // The hop holds the request but never answers.
  ReadHead(silent);
  // What the app's timer does once the hop has been silent too long.
  TNew* session = OnlySession();
  ASSERT_NE(session, nullptr);
  // IdleClose runs on the session's own thread through PostToSession, in the way the app's timer
  // would call it.
  session->PostToSession([session] { session->IdleClose(); });
  // The request goes again, to the other proxy, and its answer reaches the browser without a
  // reset.
  int other = Accept(proxies[1 - static_cast<size_t>(which)]);
  ReadHead(other);
  SendAll(other, "HTTP/1.0 200 OK\r\n\r\nawake");
  CloseFd(other);
  bool reset = false;
  std::string got = ReadToEnd(browser, &reset);
  EXPECT_FALSE(reset);
  EXPECT_EQ(BodyOf(got), "awake");
  std::string rest;
  // Pump succeeds once ReadAvailable reports that the silent hop has closed, so the session must
  // end that hop itself. The message is shown only on failure.
  EXPECT_TRUE(Pump([&] { return !ReadAvailable(silent, rest); })) << "the silent hop stays open";
}

TEST_F(SessionFrontTest, AProxyThatNeverAcceptsIsGivenUpAtTheIdleLimit) {
  // A listener whose accept queue is full: connects to it stay pending.
  int stalled_port = 0;
  std::vector<int> queued;
  int stalled = ListenWithFullQueue("127.0.0.3", stalled_port, queued);
  // The stalled listener is the only proxy.
  proxies_.AddEntry("127.0.0.3", std::to_string(stalled_port), "", "Yes", "YES", "00:00:01");
  SurfMode(smMurkel);
  prompt_->reply = PromptAnswer::Yes;  // no other proxy: straight, if the user agrees
  int browser = Browser();
  SendAll(browser, Get("/stalled"));
  // The idle close is posted only once the connect has started, so it meets a connect that is
  // still pending.
  ASSERT_TRUE(Pump([&] { return Logged("P2 Connecting START NOW.."); }));
  TNew* session = OnlySession();
  ASSERT_NE(session, nullptr);
  session->PostToSession([session] { session->IdleClose(); });
  // With no proxy left and the user's Yes, the request goes straight to the origin.
  int server = Accept(origin_);
  ReadHead(server);
  SendAll(server, "HTTP/1.0 200 OK\r\n\r\nin the end");
  CloseFd(server);
  EXPECT_EQ(BodyOf(ReadToEnd(browser)), "in the end");
  // The test closes the connections filling the queue and the listener itself.
  for (int fd : queued) close(fd);
  close(stalled);
}

TEST_F(SessionFrontTest, WhenEveryProxyFailsTheBrowserIsAnsweredInTheEnd) {
  AddDeadProxy("127.0.0.2");
  AddDeadProxy("127.0.0.3");
  SurfMode(smMurkel);
  // Both proxies refuse at connect, so no hop ever sends anything back.
  int browser = Browser();
  SendAll(browser, Get("/nowhere"));
  bool reset = false;
  std::string got = ReadToEnd(browser, &reset);
  EXPECT_FALSE(reset);
  // Each proxy is tried once; with none left the user is asked (and says No).
  EXPECT_EQ(got.rfind("HTTP/1.0 503 ", 0), 0u) << got;
  // There is one question for the whole request, not one for each proxy.
  EXPECT_EQ(prompt_->questions, 1);
  ExpectComplete(got);
}

TEST_F(SessionFrontTest, LargeBodiesCrossTheChainedLinkIntactBothWays) {
  const std::string key = "BULKKEY";
  int node_port = StartNode(key);
  PublishedNodeList().Set(TLineList({"127.0.0.1-" + std::to_string(node_port) + "-" + key + "-2.7-0-0"}));
  SurfMode(smSuperMurkel);
  // 3 << 20 is 3145728 bytes and 5 << 20 is 5242880, far more than socket buffers hold, so both
  // directions must stream through the chained link.
  const std::string upload = Pattern(3 << 20, 3);
  const std::string download = Pattern(5 << 20, 4);

  int browser = Browser();
  // The upload is written from a thread because the test itself has to read it at the origin. A
  // single thread doing both would stop once the buffers between them filled.
  std::thread uploader([&] {
    SendAll(browser, "POST http://" + Origin() + "/bulk HTTP/1.1\r\nHost: " + Origin() +
                         "\r\nConnection: close\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload);
  });
  int server = Accept(origin_);
  std::string request =
      ReadUntil(server, [&](const std::string& s) { return HasHeadEnd(s) && BodyOf(s).size() >= upload.size(); });
  // The join comes only after ReadUntil has the whole body at the origin.
  uploader.join();
  EXPECT_TRUE(BodyOf(request) == upload) << "the upload changed on its way";

  std::thread downloader([&] {
    SendAll(server, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(download.size()) + "\r\n\r\n" + download);
    // Half-closing after the answer lets ReadToEnd at the browser finish.
    shutdown(server, SHUT_WR);
  });
  bool reset = false;
  std::string got = ReadToEnd(browser, &reset);
  downloader.join();
  EXPECT_FALSE(reset);
  // The bodies are compared with == inside EXPECT_TRUE, so a failure prints the size rather than 5
  // MiB.
  EXPECT_TRUE(BodyOf(got) == download) << "the download changed on its way (" << BodyOf(got).size() << " bytes)";
}

TEST_F(SessionFrontTest, ARequestThatArrivesInPiecesLeavesWholeOnEveryRoute) {
  int proxy_port = 0;
  int proxy = AddProxy("127.0.0.2", proxy_port);
  const std::string key = "PIECEKEY";
  int node_port = StartNode(key);
  PublishedNodeList().Set(TLineList({"127.0.0.1-" + std::to_string(node_port) + "-" + key + "-2.7-0-0"}));
  // The request line is split in its middle and the Host field is split from its CR LF. The head
  // end comes last, and each piece is a read of its own.
  const std::vector<std::string> pieces = {"GET http://" + Origin() + "/p", " HTTP/1.1\r\nHost: " + Origin(),
                                           "\r\nCookie: z=1\r\nProxy-Connection: keep-alive\r\n",
                                           "Accept: */*\r\n\r\n"};
  // On every route the Cookie and Proxy-Connection fields are gone. Connection: close comes right
  // after the request line, and Host and Accept keep their order.
  const std::string rest = "Connection: close\r\nHost: " + Origin() + "\r\nAccept: */*\r\n\r\n";
  struct Case {
    const char* name;
    int mode;
    int arrives_at;
    std::string request;  // exactly as it arrives there
  } cases[] = {
      {"Direct Net", smDirectNet, origin_, "GET /p HTTP/1.1\r\n" + rest},
      {"Murkel Mode", smMurkel, proxy, "GET http://" + Origin() + "/p HTTP/1.1\r\n" + rest},
      {"SUPER Murkel Mode", smSuperMurkel, origin_, "GET /p HTTP/1.1\r\n" + rest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRoutes();
    SurfMode(c.mode);
    int browser = Browser();
    for (const std::string& piece : pieces) {
      SendAll(browser, piece);
      Settle(50);  // each piece its own read
    }
    int server = Accept(c.arrives_at);
    std::string request = ReadHead(server);
    // After the head, the test waits and reads anything more. The exact comparison then fails on
    // any byte sent beyond the head.
    Settle(50);
    ReadAvailable(server, request);
    EXPECT_EQ(request, c.request);
    SendAll(server, "HTTP/1.0 200 OK\r\n\r\npieces");
    CloseFd(server);
    EXPECT_EQ(BodyOf(ReadToEnd(browser)), "pieces");
    CloseFd(browser);
  }
}

}  // namespace
}  // namespace mk
