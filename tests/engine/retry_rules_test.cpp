// The rules that decide whether a request may go again over another route, and whether
// another route's answer may continue what the browser has, as tables without sockets.
#include "engine/retry_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace mk {
namespace {

// A 200 with a strong ETag, a length and a type. Every resumable case builds on it, and each
// other-route head below differs from it in the field its row names.
const char kResumableHead[] =
    "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 500\r\nContent-Type: text/html\r\n\r\n";

// Only the method is set, so every other field keeps its default. The first row below shows that
// this state, with a kept request, may be retried.
TRetryState Get() {
  TRetryState state;
  state.method = "GET";
  return state;
}

// request_kept is the one moment flag every retryable row needs. A default TRetryMoment alone
// refuses a retry.
TRetryMoment Kept() {
  TRetryMoment now;
  now.request_kept = true;
  return now;
}

// MayRetry is true only when a new route would go unnoticed. A POST may go again before it is
// sent, but once any request with a body is sent it may not, even a GET. A fixed route, a request
// no longer kept or one that overflowed what is kept, a retry count at kMaxRouteRetries, or a
// tunnel that is already up each refuse. After bytes reached the browser, only a GET whose
// delivered answer has a strong validator may go again.
TEST(RetryRules, MayRetryOnlyWhereTheBrowserCannotTell) {
  const TDeliveredAnswer resumable = TDeliveredAnswer::Of(kResumableHead, 80);
  const TDeliveredAnswer weak = TDeliveredAnswer::Of("HTTP/1.1 200 OK\r\nETag: W/\"v1\"\r\n\r\n", 40);
  struct Case {
    const char* name;
    TRetryState state;
    TRetryMoment now;
    bool expected;
  };
  // These copy the base value, let the lambda change the copy and return it, so each row states
  // only how it differs from Get() or Kept().
  auto with = [](TRetryState s, auto change) {
    change(s);
    return s;
  };
  auto at = [](TRetryMoment m, auto change) {
    change(m);
    return m;
  };
  const Case cases[] = {
      {"a GET not yet sent", Get(), Kept(), true},
      {"a GET sent, nothing answered", with(Get(), [](auto& s) { s.request_sent = true; }), Kept(), true},
      {"a POST not yet sent", with(Get(), [](auto& s) { s.method = "POST"; s.has_body = true; }), Kept(), true},
      {"a POST sent", with(Get(), [](auto& s) { s.method = "POST"; s.has_body = true; s.request_sent = true; }),
       Kept(), false},
      {"a GET with a body, sent", with(Get(), [](auto& s) { s.has_body = true; s.request_sent = true; }), Kept(),
       false},
      {"a direct route", Get(), at(Kept(), [](auto& m) { m.route_is_fixed = true; }), false},
      {"the request is not kept", Get(), TRetryMoment{}, false},
      {"the request outgrew what is kept", with(Get(), [](auto& s) { s.overflow = true; }), Kept(), false},
      {"one below the limit", with(Get(), [](auto& s) { s.retries = kMaxRouteRetries - 1; }), Kept(), true},
      {"at the limit", with(Get(), [](auto& s) { s.retries = kMaxRouteRetries; }), Kept(), false},
      {"a tunnel not yet up", Get(), at(Kept(), [](auto& m) { m.tunnel_request = true; }), true},
      {"a tunnel that is up", Get(), at(Kept(), [](auto& m) { m.tunnel_request = m.tunnel_up = true; }), false},
      {"part of a resumable answer delivered",
       with(Get(), [&](auto& s) { s.request_sent = true; s.delivered = resumable; }),
       at(Kept(), [](auto& m) { m.bytes_to_browser = 200; }), true},
      {"part of an answer with a weak validator delivered",
       with(Get(), [&](auto& s) { s.request_sent = true; s.delivered = weak; }),
       at(Kept(), [](auto& m) { m.bytes_to_browser = 200; }), false},
      {"part of an answer to a POST delivered",
       with(Get(), [&](auto& s) { s.method = "POST"; s.request_sent = true; s.delivered = resumable; }),
       at(Kept(), [](auto& m) { m.bytes_to_browser = 200; }), false},
  };
  // The trace names the row, because every row calls the same MayRetry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MayRetry(c.state, c.now), c.expected);
  }
}

// SameDocument compares another route's head with the delivered one. It accepts a 200 with the
// same strong ETag, no Content-Encoding or chunked Transfer-Encoding, and the same Content-Type.
// For an answer known only by date, it needs the same Last-Modified and the same Content-Length:
// with 500 delivered, a head with 501 is another document.
TEST(RetryRules, AnotherRouteContinuesOnlyTheSameDocument) {
  const TDeliveredAnswer delivered = TDeliveredAnswer::Of(kResumableHead, 80);
  const TDeliveredAnswer by_date = TDeliveredAnswer::Of(
      "HTTP/1.1 200 OK\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: 500\r\n\r\n", 60);
  struct Case {
    const char* name;
    // A reference is enough, because both answers are locals declared above and outlive the table.
    const TDeliveredAnswer& delivered;
    std::string head;
    bool expected;
  };
  const Case cases[] = {
      {"the same strong ETag", delivered, kResumableHead, true},
      {"another ETag", delivered, "HTTP/1.1 200 OK\r\nETag: \"v2\"\r\nContent-Length: 500\r\nContent-Type: text/html\r\n\r\n",
       false},
      {"compressed by the other route", delivered,
       "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n\r\n", false},
      {"another type", delivered, "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Type: text/plain\r\n\r\n", false},
      {"chunked on the other route", delivered,
       "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nTransfer-Encoding: chunked\r\nContent-Type: text/html\r\n\r\n", false},
      {"not a 200", delivered, "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Type: text/html\r\n\r\n",
       false},
      {"the same date and length", by_date,
       "HTTP/1.1 200 OK\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: 500\r\n\r\n", true},
      {"the same date, another length", by_date,
       "HTTP/1.1 200 OK\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: 501\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row's delivered answer must itself be resumable, so a false result can come only from
    // the other route's head.
    EXPECT_TRUE(c.delivered.Resumable());
    EXPECT_EQ(c.delivered.SameDocument(c.head), c.expected);
  }
  // A head with neither ETag nor Last-Modified is never resumable, whatever its Content-Length.
  EXPECT_FALSE(TDeliveredAnswer::Of("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", 40).Resumable())
      << "a length alone proves nothing";
}

// MayAskSecondOpinion needs a held answer, no earlier second opinion, and no byte at the browser.
// A 403 or 502 qualifies, and the destination's own 404 never does. A 200 qualifies only when the
// proxy is suspected. MayGoOverUsedLink needs the whole request (third argument), no body-carrying
// POST and nothing delivered.
TEST(RetryRules, SecondOpinionsAndUsedLinks) {
  auto asked = Get();
  asked.second_opinion = true;
  auto post = Get();
  post.method = "POST";
  post.has_body = true;
  TRetryMoment delivered_some = Kept();
  delivered_some.bytes_to_browser = 10;
  struct Case {
    const char* name;
    TRetryState state;
    TRetryMoment now;
    bool held;
    int status;
    bool expected;
    // It defaults to false, so a row that leaves it out describes a proxy above suspicion.
    bool suspected = false;  // the proxy answered other URLs with one body
  };
  const Case opinions[] = {
      {"a held block page", Get(), Kept(), true, 403, true},
      {"a held gateway error", Get(), Kept(), true, 502, true},
      {"the destination's own 404", Get(), Kept(), true, 404, false},
      {"not held back", Get(), Kept(), false, 403, false},
      {"asked once already", asked, Kept(), true, 403, false},
      {"part of it is with the browser", Get(), delivered_some, true, 403, false},
      {"a 200 of a proxy above suspicion", Get(), Kept(), true, 200, false},
      {"a 200 of a suspected proxy", Get(), Kept(), true, 200, true, true},
      {"a suspected proxy's 404 is the site's", Get(), Kept(), true, 404, false, true},
      {"a suspected proxy, asked once already", asked, Kept(), true, 200, false, true},
      {"a suspected proxy, part with the browser", Get(), delivered_some, true, 200, false, true},
  };
  for (const Case& c : opinions) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MayAskSecondOpinion(c.state, c.now, c.held, c.status, c.suspected), c.expected);
  }
  EXPECT_TRUE(MayGoOverUsedLink(Get(), Kept(), true));
  EXPECT_FALSE(MayGoOverUsedLink(Get(), Kept(), false)) << "a request not yet whole";
  EXPECT_FALSE(MayGoOverUsedLink(post, Kept(), true)) << "may not be sent twice";
  EXPECT_FALSE(MayGoOverUsedLink(Get(), delivered_some, true));
}

}  // namespace
}  // namespace mk
