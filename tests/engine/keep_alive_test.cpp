// Kept-alive browser connections: each request on one is routed, logged and answered on its
// own, and nothing of one request's hop (its late bytes, its connection) reaches the next.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/tick.h"
#include "session_front_fixture.h"

namespace mk {
namespace {

using KeepAliveTest = SessionFrontTest;

// What the browser has read once `count` answers framed by Content-Length are complete:
// the answers, and whatever came after them.
std::vector<std::string> Answers(const std::string& got, size_t count, std::string* after) {
  std::vector<std::string> answers;
  size_t at = 0;
  while (answers.size() < count) {
    size_t end = got.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    size_t field = got.find("Content-Length: ", at);
    if (field == std::string::npos || field > end) break;
    size_t total = end + 4 - at + std::stoul(got.substr(field + 16));
    if (got.size() - at < total) break;
    answers.push_back(got.substr(at, total));
    at += total;
  }
  if (after) *after = got.substr(at);
  return answers;
}

TEST_F(KeepAliveTest, EachRequestOnAConnectionTakesItsOwnRouteAndGetsOnlyItsOwnAnswer) {
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  context_->access_log = [&](const std::string& line) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(line);
  };
  int port2 = 0, port3 = 0;
  std::vector<int> proxies = {AddProxy("127.0.0.2", port2), AddProxy("127.0.0.3", port3)};
  SurfMode(smMurkel);
  int browser = Browser();

  SendAll(browser, KeptAliveGet("/1", "Cookie: c=1\r\n"));
  int first = -1;
  int which = AcceptAny(proxies, first);
  ASSERT_GE(which, 0);
  std::string request = ReadHead(first);
  EXPECT_EQ(request.rfind("GET http://" + Origin() + "/1 HTTP/1.1\r\nConnection: keep-alive\r\n", 0), 0u)
      << request;
  EXPECT_EQ(request.find("Cookie"), std::string::npos) << "every cookie is denied: " << request;
  // The hop keeps its connection open and sends bytes past the end of its answer: none of
  // them may reach the browser, whose next answer comes from elsewhere.
  SendAll(first, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirstHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged");
  std::string got = ReadUntil(browser, [](const std::string& s) { return s.ends_with("first"); });
  std::vector<std::string> answers = Answers(got, 1, nullptr);
  ASSERT_EQ(answers.size(), 1u) << got;
  EXPECT_NE(answers[0].find("\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\n"), std::string::npos)
      << answers[0];
  // The first hop is let go once its answer is whole, with nothing more sent to it: what it
  // sent past its answer spoilt the connection for any later request.
  std::string after_request = ReadToEnd(first);
  EXPECT_EQ(after_request, "");
  CloseFd(first);

  SendAll(browser, KeptAliveGet("/2"));
  // Never the same proxy twice in a row: the second request chose again.
  int second = Accept(proxies[1 - static_cast<size_t>(which)]);
  request = ReadHead(second);
  EXPECT_EQ(request.rfind("GET http://" + Origin() + "/2 HTTP/1.1\r\n", 0), 0u) << request;
  SendAll(second, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
  got += ReadUntil(browser, [](const std::string& s) { return s.ends_with("second"); });
  std::string rest;
  answers = Answers(got, 2, &rest);
  ASSERT_EQ(answers.size(), 2u) << got;
  EXPECT_EQ(BodyOf(answers[1]), "second");
  EXPECT_EQ(rest, "");
  CloseFd(second);
  constexpr int kNoCloseWindowMs = 100;  // how long the test watches for a close that must not come
  Settle(kNoCloseWindowMs);
  std::string late;
  EXPECT_TRUE(ReadAvailable(browser, late)) << "the connection is kept for the next request";
  EXPECT_EQ(late, "");
  EXPECT_EQ(listener_->ClientCount(), 1);

  CloseFd(browser);
  ASSERT_TRUE(SessionsEnd(1));
  std::lock_guard lock(lines_mutex);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("/1 200 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("/2 200 "), std::string::npos) << lines[1];
  auto number = [](const std::string& line) { return line.substr(line.find('['), line.find(']') - line.find('[')); };
  EXPECT_NE(number(lines[0]), number(lines[1])) << "each request has its own number";
  EXPECT_NE(lines[0].find(which == 0 ? "proxy 127.0.0.2:" : "proxy 127.0.0.3:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(which == 0 ? "proxy 127.0.0.3:" : "proxy 127.0.0.2:"), std::string::npos) << lines[1];
}

TEST_F(KeepAliveTest, AnIdleConnectionIsClosedAfterTheTimeOutAndABusyOneIsNot) {
  // Judged on the agent's own clock, the tick from which its session waits for the next
  // request, never on how fast this test runs. A busy connection: each request starts the
  // wait again, once its answer is done. The time-out is longer than any run of the test.
  constexpr int kBusyIdleMs = 10 * 60 * 1000;
  listener_ = StartListener(context_, TProxyClient::kRequestHeadTimeoutMs, kBusyIdleMs);
  port_ = listener_->BoundPort();
  int browser = Browser();
  // One request answered on `browser`; then the tick its session's wait started at.
  auto request = [&](const char* path) {
    const int64_t asked = GetTickCount();
    SendAll(browser, KeptAliveGet(path));
    int server = Accept(origin_);
    ReadHead(server);
    SendAll(server, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    CloseFd(server);
    ReadUntil(browser, [](const std::string& s) { return s.ends_with("ok"); });
    TNew* session = OnlySession();
    int64_t idle_since = -1;
    EXPECT_TRUE(Pump([&] { return session && (idle_since = session->IdleSince.load()) >= asked; }))
        << path << ": the wait was not started again, it has run since " << idle_since << ", the request came at "
        << asked;
    return idle_since;
  };
  for (const char* path : {"/a", "/b", "/c"}) request(path);
  CloseFd(browser);
  ASSERT_TRUE(SessionsEnd(1));

  // An idle one: once nothing more comes, the connection ends in order, with nothing
  // sent, and not before the time-out has passed on the agent's clock.
  constexpr int kIdleMs = 1000;
  listener_ = StartListener(context_, TProxyClient::kRequestHeadTimeoutMs, kIdleMs);
  port_ = listener_->BoundPort();
  browser = Browser();
  const int64_t idle_since = request("/d");
  bool reset = false;
  EXPECT_EQ(ReadToEnd(browser, &reset), "");
  EXPECT_GE(GetTickCount() - idle_since, kIdleMs) << "closed before the time-out";
  EXPECT_FALSE(reset);
  EXPECT_TRUE(Logged("P1 no next request within 1 s => closed"));
  EXPECT_TRUE(SessionsEnd(2));
}

}  // namespace
}  // namespace mk
