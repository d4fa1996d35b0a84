// A hop that ends with an orderly close before its answer is whole has failed as surely
// as one that resets: what the browser gets then on every route, which answers count as
// whole, and what the node bookkeeping makes of such a hop.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/node_link.h"
#include "session_front_fixture.h"

namespace mk {
namespace {

// The log line for a hop closed early; PageSays checks that the failure page shows the part after
// " : ".
const char kCutShort[] = "P2 Closed : the upstream closed before its answer was complete";

// The agent's failure page says what failed as its log line does, without the channel.
bool PageSays(const std::string& body, const std::string& log_line) {
  // For kCutShort it looks for ": the upstream closed before its answer was complete.</H3>" in a
  // page titled "Murkeler - Request Failed".
  return body.find("Murkeler - Request Failed") != std::string::npos &&
         body.find(": " + log_line.substr(log_line.find(" : ") + 3) + ".</H3>") != std::string::npos;
}

using FailedHopTest = SessionFrontTest;

// ---- Murkel Mode: the first proxy ends, the second may continue

TEST_F(FailedHopTest, AProxyThatClosesBeforeItsAnswerEndsIsAFailedHopAndAWholeAnswerIsNot) {
  // The first proxy sends a head for 20000 bytes and then only 6000 of them, so any resumed answer
  // must supply the rest.
  const std::string doc = Pattern(20000, 1);
  const size_t cut = 6000;
  const std::string v1 = "ETag: \"v1\"\r\n";
  // Builds a 200 head with the given fields ahead of Content-Length.
  auto head = [](const std::string& fields, size_t length) {
    return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string gzip = "Content-Encoding: gzip\r\n";
  const std::string html = "Content-Type: text/html\r\n";
  const std::string chunked_doc = Chunked(doc, 1000);
  const std::string post =
      "POST http://" + Origin() + "/order HTTP/1.1\r\nHost: " + Origin() + "\r\nConnection: close\r\nContent-Length: 9\r\n\r\nitem=once";
  const std::string head_request = "HEAD http://" + Origin() + "/h HTTP/1.1\r\nHost: " + Origin() + "\r\nConnection: close\r\n\r\n";
  // By the table, a cut GET goes again on the other proxy when the browser has no head yet. After
  // a head, it continues only with a strong ETag and the same Content-Type and Content-Encoding,
  // in any field order. Otherwise the browser keeps the bytes it had and sees a reset. A POST
  // whose body was sent is never sent again and gets a 502 page. Whole answers, HEAD and 304 end
  // at the close.
  struct Case {
    const char* name;
    std::string request;
    std::string first_sends;  // then it closes
    bool first_resets;        // else an orderly close
    std::string second_sends;  // empty: the second proxy must see nothing
    bool browser_reset;
    std::string browser_gets;  // the body; for a 502 the agent's own text
    bool error_page;
  } cases[] = {
      // Closed before the answer was whole: another route where the browser cannot tell.
      {"GET, closed before any answer byte", Get("/g"), "", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh", false, "fresh", false},
      {"GET, closed inside the head", Get("/g"), "HTTP/1.1 200 OK\r\nContent-Le", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh", false, "fresh", false},
      {"POST whose body left, closed before the head", post, "", false, "", false, kCutShort, true},
      {"GET, closed before its Content-Length, strong ETag", Get("/doc"), head(v1, doc.size()) + doc.substr(0, cut),
       false, head(v1, doc.size()) + doc, false, doc, false},
      {"GET, closed before its Content-Length, no validator", Get("/doc"),
       head("", doc.size()) + doc.substr(0, cut), false, "", true, doc.substr(0, cut), false},
      {"GET, closed before the last chunk", Get("/doc"),
       "HTTP/1.1 200 OK\r\n" + v1 + "Transfer-Encoding: chunked\r\n\r\n" + chunked_doc.substr(0, cut), false, "", true,
       chunked_doc.substr(0, cut), false},
      // A resumed answer must be the same bytes, not only the same validators.
      {"reset, the new route compresses", Get("/doc"), head(v1, doc.size()) + doc.substr(0, cut), true,
       head(v1 + gzip, doc.size()) + doc, true, doc.substr(0, cut), false},
      {"reset, the new route stopped compressing", Get("/doc"), head(v1 + gzip, doc.size()) + doc.substr(0, cut), true,
       head(v1, doc.size()) + doc, true, doc.substr(0, cut), false},
      {"reset, the new route names another type", Get("/doc"), head(v1, doc.size()) + doc.substr(0, cut), true,
       head(v1 + html, doc.size()) + doc, true, doc.substr(0, cut), false},
      {"reset, the same type and coding", Get("/doc"), head(v1 + gzip + html, doc.size()) + doc.substr(0, cut), true,
       head(html + v1 + gzip, doc.size()) + doc, false, doc, false},
      // Whole answers: the close ends them, nothing goes again.
      {"Content-Length reached", Get("/w"), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwhole", false, "", false,
       "whole", false},
      {"last chunk and trailer", Get("/w"), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked("whole", 2),
       false, "", false, Chunked("whole", 2), false},
      {"no framing: the close ends it", Get("/w"), "HTTP/1.0 200 OK\r\n\r\nuntil the close", false, "", false,
       "until the close", false},
      {"HEAD: the head is all", head_request, head("", 5000), false, "", false, "", false},
      {"304: the head is all", Get("/w"), "HTTP/1.1 304 Not Modified\r\n" + v1 + "Content-Length: 5000\r\n\r\n", false,
       "", false, "", false},
  };
  // Two proxies on separate loopback addresses; whichever the agent picks is "first", and the
  // other must serve any second try.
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
    int second_listener = proxies[1 - static_cast<size_t>(which)];
    // Waits for the whole request, POST body included, so "body left" holds before the proxy
    // answers or closes.
    ReadUntil(first,
              [&](const std::string& s) { return HasHeadEnd(s) && BodyOf(s).size() >= BodyOf(c.request).size(); });
    std::string got;
    SendAll(first, c.first_sends);
    // The browser must already hold the forwarded head and bytes before the close, so whether it
    // "can tell" is fixed and not racy.
    if (HasHeadEnd(c.first_sends)) {
      // The browser has these bytes before the proxy goes.
      got = ReadUntil(browser, [&](const std::string& s) {
        return HasHeadEnd(s) && BodyOf(s).size() >= BodyOf(c.first_sends).size();
      });
    }
    // The second argument chooses a reset over an orderly close.
    CloseFd(first, c.first_resets);

    if (!c.second_sends.empty()) {
      int second = Accept(second_listener);
      ReadHead(second);
      SendAll(second, c.second_sends);
      CloseFd(second);
    }
    bool reset = false;
    got += ReadToEnd(browser, &reset);
    EXPECT_EQ(reset, c.browser_reset);
    // One status line only: a resumed answer must not pass the second proxy's head to the browser.
    EXPECT_EQ(Count(got, "HTTP/1."), 1) << "one head only: " << got.substr(0, 300);
    EXPECT_TRUE(c.error_page ? PageSays(BodyOf(got), c.browser_gets) : BodyOf(got) == c.browser_gets)
        << "body of " << BodyOf(got).size() << " bytes: " << BodyOf(got).substr(0, 300);
    if (c.error_page) {
      EXPECT_EQ(got.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << got;
      ExpectComplete(got);
    }
    // When no second try is expected, the agent gets time to act, and then the other proxy must
    // have no connection waiting.
    if (c.second_sends.empty()) {
      Settle();
      EXPECT_EQ(AcceptPending(second_listener), -1) << "the request went out twice";
    }
    CloseFd(browser);
  }
}

// Seven proxies each take the request and close without a word. The agent must stop after
// kMaxRetries + 1 hops, never try one proxy twice, send a complete 502 with the cut-short text,
// and stay in Murkel Mode.
TEST_F(FailedHopTest, WhenEveryProxyClosesBeforeItsHeadTheBrowserGetsACompletePage) {
  // More proxies than tries: each is tried once, and the retries run out first.
  const std::vector<std::string> addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                              "127.0.0.6", "127.0.0.7", "127.0.0.8"};
  std::vector<int> proxies;
  for (const std::string& address : addresses) {
    int port = 0;
    proxies.push_back(AddProxy(address.c_str(), port));
  }
  std::vector<int> taken(proxies.size(), 0);
  SurfMode(smMurkel);
  int browser = Browser();
  SendAll(browser, Get("/nobody"));
  std::string got;
  int hops = 0;
  // Accepts on every listener each turn; the pump ends once ReadAvailable on the browser returns
  // false.
  ASSERT_TRUE(Pump([&] {
    int fd = -1;
    for (size_t i = 0; i < proxies.size(); ++i) {
      fd = AcceptPending(proxies[i]);
      if (fd < 0) continue;
      ++taken[i];
      // Each takes the request and closes without a word.
      std::string request;
      // The proxy closes only after the whole head is in, so each hop fails after the request left
      // and not at connect time.
      PumpUntil([&] {
        ReadAvailable(fd, request);
        return HasHeadEnd(request);
      });
      close(fd);
      ++hops;
    }
    return !ReadAvailable(browser, got);
  })) << got;
  EXPECT_EQ(hops, TNew::kMaxRetries + 1);
  // With more proxies than tries, no proxy should be taken twice.
  for (int count : taken) EXPECT_LE(count, 1) << "a retry went back to a proxy that failed the request";
  EXPECT_EQ(got.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << got;
  ExpectComplete(got);
  EXPECT_TRUE(PageSays(BodyOf(got), kCutShort)) << BodyOf(got);
  EXPECT_EQ(context_->routes->SurfMode(), smMurkel);
  CloseFd(browser);
}

// ---- Direct Net: no other route, so the browser is told

TEST_F(FailedHopTest, AServerThatClosesBeforeItsAnswerEndsGivesTheBrowserAPageOrAVisibleCut) {
  // Direct Net has no other route. A close before the head is whole gives a complete 502. A close
  // after the head passes the cut to the browser as a reset. A whole answer ends cleanly.
  struct Case {
    const char* name;
    std::string server_sends;
    const char* browser_gets;  // the start of it
    bool browser_reset;
  } cases[] = {
      {"closed before any answer byte", "", "HTTP/1.0 502 Bad Gateway\r\n", false},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", "HTTP/1.0 502 Bad Gateway\r\n", false},
      {"closed before its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", "HTTP/1.1 200 OK\r\n",
       true},
      {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwhole", "HTTP/1.1 200 OK\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int browser = Browser();
    SendAll(browser, Get("/direct"));
    int server = Accept(origin_);
    ReadHead(server);
    SendAll(server, c.server_sends);
    std::string got;
    // The browser must hold the forwarded body before the origin closes, so the reset, not a 502,
    // is what it sees.
    if (HasHeadEnd(c.server_sends))
      got = ReadUntil(browser, [&](const std::string& s) { return BodyOf(s) == BodyOf(c.server_sends); });
    CloseFd(server);
    bool reset = false;
    got += ReadToEnd(browser, &reset);
    EXPECT_EQ(reset, c.browser_reset);
    EXPECT_EQ(got.rfind(c.browser_gets, 0), 0u) << got;
    if (got.find(" 502 ") != std::string::npos) ExpectComplete(got);
    CloseFd(browser);
  }
}

// ---- SUPER Murkel Mode: the node bookkeeping

TEST_F(FailedHopTest, ANodeIsBookedGoodOnlyForAnAnswerThatEndedWhereItSays) {
  {
    SCOPED_TRACE("a node that closes before its head, every time");
    int dying_port = 0;
    int dying = ListenOn("127.0.0.3", dying_port);
    open_fds_.push_back(dying);
    PublishedNodeList().Set(TLineList({"127.0.0.3-" + std::to_string(dying_port) + "-DYINGKEY-2.7-0-0"}));
    SurfMode(smSuperMurkel);
    int browser = Browser();
    SendAll(browser, Get("/node"));
    std::string got;
    int hops = 0;
    ASSERT_TRUE(Pump([&] {
      int fd = AcceptPending(dying);
      if (fd >= 0) {
        std::string link;
        PumpUntil([&] {
          ReadAvailable(fd, link);
          return link.size() > 9 && HasHeadEnd(RunCRYPT(link.substr(9), kLinkKey));
        });
        close(fd);
        ++hops;
      }
      return !ReadAvailable(browser, got);
    })) << got;
    EXPECT_EQ(hops, TNew::kMaxRetries + 1);
    EXPECT_EQ(got.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << got;
    ExpectComplete(got);
    EXPECT_EQ(context_->routes->GooDList().Count(), 0) << context_->routes->GooDList().Lines().front();
    CloseFd(browser);
  }
  {
    // A real node relays to the origin, which promises 1000 bytes but sends nine and closes. The
    // browser must see the nine bytes, then a reset, and the node must not be booked good.
    SCOPED_TRACE("a node that passes on an answer cut short");
    const std::string key = "CUTKEY";
    int node_port = StartNode(key);
    PublishedNodeList().Set(TLineList({"127.0.0.1-" + std::to_string(node_port) + "-" + key + "-2.7-0-0"}));
    // Clears the routes' bookkeeping from the first block, so only this node's outcome counts.
    ResetRoutes();
    SurfMode(smSuperMurkel);
    int browser = Browser();
    SendAll(browser, Get("/short"));
    int server = Accept(origin_);
    ReadHead(server);
    SendAll(server, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this");
    std::string got = ReadUntil(browser, [](const std::string& s) { return s.ends_with("only this"); });
    CloseFd(server);
    bool reset = false;
    got += ReadToEnd(browser, &reset);
    EXPECT_TRUE(reset) << "the browser must see the cut";
    EXPECT_EQ(BodyOf(got), "only this");
    Settle();
    EXPECT_EQ(context_->routes->GooDList().Count(), 0) << context_->routes->GooDList().Lines().front();
    CloseFd(browser);
  }
}

// A node booked good and then bad is penalised, and twenty choices in a row must all pick the
// other node.
TEST_F(FailedHopTest, AGoodNodeThatFailedSinceIsNotTakenWhileItsPenaltyRuns) {
  const std::string failed_row = "127.0.0.2-7001-FAILEDKEY-2.7-0-0";
  PublishedNodeList().Set(TLineList({failed_row, "127.0.0.3-7002-OTHERKEY-2.7-0-0"}));
  ResetRoutes();
  context_->routes->MarkNodeGood("127.0.0.2", "7001", "FAILEDKEY", "earlier");
  context_->routes->MarkNodeBad("127.0.0.2", "7001", "FAILEDKEY", "-1", "P2_SessionConnected:Connection refused");
  // Checked first, so a failure in the loop cannot come from the bad mark never taking effect.
  ASSERT_TRUE(context_->routes->IsNodePenalised(failed_row));
  for (int i = 0; i < 20; ++i) {
    std::string host, port, key;
    bool stop = false;
    ASSERT_TRUE(context_->routes->ChooseNodeRoute(host, port, key, stop, "request", TProxyUse::kPlain));
    EXPECT_EQ(host, "127.0.0.3") << "pick " << i;
  }
}

}  // namespace
}  // namespace mk
