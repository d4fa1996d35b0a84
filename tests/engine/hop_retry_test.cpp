// A hop that fails is retried only where the browser cannot tell: nothing repeated, nothing
// spliced yet; and what a browser that leaves, or an upload that outgrows the kept copy,
// does to a retry that waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_front_fixture.h"

namespace mk {
namespace {

TEST_F(SessionFrontTest, AFailedHopIsRetriedOnlyWhereNothingIsRepeatedOrSpliced) {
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
  const size_t sent_before_cut = 6000;
  const std::string cut_doc = doc.substr(0, sent_before_cut);
  const std::string post =
      "POST http://" + Origin() + "/order HTTP/1.1\r\nHost: " + Origin() + "\r\nConnection: close\r\nContent-Length: 9\r\n\r\nitem=once";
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
    int second_listener = proxies[1 - static_cast<size_t>(which)];
    // All of the request, its body too, has left before the proxy dies.
    std::string first_request = ReadUntil(
        first, [&](const std::string& s) { return HasHeadEnd(s) && BodyOf(s).size() >= BodyOf(c.request).size(); });
    std::string got;
    if (!c.first_sends.empty()) {
      // The browser has these bytes before the proxy dies.
      SendAll(first, c.first_sends);
      got = ReadUntil(browser, [&](const std::string& s) { return BodyOf(s).size() >= sent_before_cut; });
    }
    CloseFd(first, /*reset=*/true);

    if (!c.second_sends.empty()) {
      int second = Accept(second_listener);
      std::string second_request = ReadHead(second);
      EXPECT_EQ(second_request, first_request) << "the request goes again as it went the first time";
      EXPECT_EQ(second_request.find("Cookie:"), std::string::npos) << "the rules hold for the new hop too";
      SendAll(second, c.second_sends);
      CloseFd(second);
    }
    bool reset = false;
    got += ReadToEnd(browser, &reset);
    EXPECT_EQ(reset, c.browser_reset);
    EXPECT_EQ(Count(got, "HTTP/1."), 1) << "one head only";
    // The agent's own failure page says what failed in the log line's words.
    const bool own_page = c.browser_body.rfind("P2 ", 0) == 0;
    const std::string reason = own_page ? c.browser_body.substr(c.browser_body.find(" : ") + 3) + ".</H3>" : "";
    EXPECT_TRUE(own_page ? BodyOf(got).find(reason) != std::string::npos : BodyOf(got) == c.browser_body)
        << "body of " << BodyOf(got).size() << " bytes, not as expected";
    if (c.second_sends.empty()) {
      Settle();
      EXPECT_EQ(AcceptPending(second_listener), -1) << "the request went out twice";
    }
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
    ASSERT_TRUE(Pump([&] { return session->RetryPending.load(); }));
    if (resets) {
      CloseFd(browser, /*reset=*/true);
      EXPECT_TRUE(SessionsEnd(++ended));
      drive_retries_ = true;
      Settle();
      for (int proxy : proxies) EXPECT_EQ(AcceptPending(proxy), -1) << "a retry for nobody";
      continue;
    }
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
  const size_t length = TNew::kMaxRetryRequest + 4096;
  const std::string body = Pattern(length, 3);
  const std::string head = "POST http://" + Origin() + "/up HTTP/1.1\r\nHost: " + Origin() +
                           "\r\nConnection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  drive_retries_ = false;  // the app's timer has not come round yet
  int browser = Browser();
  SendAll(browser, head + body.substr(0, 1000));
  ASSERT_TRUE(Pump([&] {
    TNew* session = OnlySession();
    return session != nullptr && session->RetryPending.load();
  }));
  // The rest of the body arrives while the retry waits: no longer all of it is kept.
  SendAll(browser, body.substr(1000));
  Settle();
  drive_retries_ = true;
  std::string got = ReadToEnd(browser);
  EXPECT_EQ(got.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << got.substr(0, 200);
  ExpectComplete(got);
  Settle();
  EXPECT_EQ(AcceptPending(live), -1) << "the rest of the body went out without the head";
  CloseFd(browser);
}

}  // namespace
}  // namespace mk
