// Interim answers (100 Continue, 103 Early Hints) before the real one: each passes on
// rewritten, and the head after them is the answer's own for the cookie rules, the
// rewriting and what a retry must match.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_front_fixture.h"

namespace mk {
namespace {

// The heads at the start of `got`, in order, and what follows the last complete one.
std::vector<std::string> HeadsOf(const std::string& got, std::string* rest = nullptr) {
  std::vector<std::string> heads;
  size_t at = 0;
  for (size_t end = got.find("\r\n\r\n", at); end != std::string::npos; end = got.find("\r\n\r\n", at)) {
    heads.push_back(got.substr(at, end + 4 - at));
    at = end + 4;
    if (heads.back().rfind("HTTP/1.1 1", 0) != 0) break;  // the answer's own head is the last
  }
  if (rest) *rest = got.substr(at);
  return heads;
}

using InterimHeadTest = SessionFrontTest;

TEST_F(InterimHeadTest, TheHeadAfterInterimOnesIsFilteredAndRewrittenOnEveryRoute) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
  const std::string final_head =
      "HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n";
  struct Case {
    const char* name;
    int mode;
    std::vector<std::string> writes;  // each its own read at the agent
    size_t heads;                     // the browser gets, interim ones included
  } cases[] = {
      {"Direct Net, all in one", smDirectNet, {interim + final_head + "ok"}, 2},
      {"Direct Net, head by head", smDirectNet, {interim, final_head + "ok"}, 2},
      {"Murkel Mode, head by head", smMurkel, {interim, final_head, "ok"}, 2},
      {"Murkel Mode, two interim heads", smMurkel, {interim + hints, final_head + "ok"}, 3},
  };
  int proxy_port = 0;
  int proxy = AddProxy("127.0.0.2", proxy_port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRoutes();
    SurfMode(c.mode);
    int browser = Browser();
    // Every cookie is denied by the default rules.
    SendAll(browser, "POST http://" + Origin() + "/form HTTP/1.1\r\nHost: " + Origin() +
                         "\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody");
    int server = Accept(c.mode == smMurkel ? proxy : origin_);
    ReadUntil(server, [](const std::string& s) { return s.ends_with("body"); });
    for (const std::string& piece : c.writes) {
      SendAll(server, piece);
      Settle(50);
    }
    CloseFd(server);
    bool reset = false;
    std::string got = ReadToEnd(browser, &reset);
    EXPECT_FALSE(reset);
    std::string body;
    std::vector<std::string> heads = HeadsOf(got, &body);
    ASSERT_EQ(heads.size(), c.heads) << got;
    for (const std::string& h : heads) {
      EXPECT_EQ(Count(h, "\nConnection: close\r\n"), 1) << h;
      EXPECT_EQ(h.find("keep-alive"), std::string::npos) << h;
    }
    EXPECT_EQ(heads.front().rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << heads.front();
    EXPECT_EQ(heads.back().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << heads.back();
    EXPECT_EQ(heads.back().find("Set-Cookie"), std::string::npos) << "every cookie is denied: " << heads.back();
    EXPECT_EQ(body, "ok");
    CloseFd(browser);
  }
}

TEST_F(InterimHeadTest, ARetryContinuesTheAnswerAfterItsInterimHeadWithTheRightBytes) {
  std::string doc(20000, '\0');
  for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  const std::string final_head =
      "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n";
  const size_t cut = 6000;
  int port2 = 0, port3 = 0;
  std::vector<int> proxies = {AddProxy("127.0.0.2", port2), AddProxy("127.0.0.3", port3)};
  SurfMode(smMurkel);
  int browser = Browser();
  SendAll(browser, Get("/doc"));
  int first = -1;
  int which = AcceptAny(proxies, first);
  ASSERT_GE(which, 0);
  ReadHead(first);
  SendAll(first, "HTTP/1.1 100 Continue\r\n\r\n");
  Settle(50);
  SendAll(first, final_head + doc.substr(0, cut));
  std::string got = ReadUntil(browser, [&](const std::string& s) { return s.ends_with(doc.substr(cut - 10, 10)); });
  CloseFd(first, /*reset=*/true);
  int second = Accept(proxies[1 - static_cast<size_t>(which)]);
  ReadHead(second);
  // The new route has its own interim head, which the browser must not see after the real one.
  SendAll(second, "HTTP/1.1 100 Continue\r\n\r\n" + final_head + doc);
  CloseFd(second);
  bool reset = false;
  got += ReadToEnd(browser, &reset);
  EXPECT_FALSE(reset);
  std::string body;
  std::vector<std::string> heads = HeadsOf(got, &body);
  ASSERT_EQ(heads.size(), 2u) << got.substr(0, 300);
  EXPECT_EQ(Count(got, "HTTP/1.1 "), 2);
  EXPECT_TRUE(body == doc) << "body of " << body.size() << " bytes, not the document";
}

}  // namespace
}  // namespace mk
