// Direct Net end to end: one request relayed straight to the destination, with the
// cookie rules applied to what goes out and what comes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_front_fixture.h"

namespace mk {
namespace {

// In each case the published rules and blockrest decide whether the browser's Cookie reaches the
// origin and whether the origin's Set-Cookie reaches the browser. The rest of the head must arrive
// with an origin-form request line, Accept kept, and exactly one Connection field carrying
// keep-alive. The answer must arrive whole, with no reset and its four body bytes.
TEST_F(SessionFrontTest, DirectNetRelaysOneRequestAndFiltersCookiesBothWaysByTheRules) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set(&TSettings::blockrest, c.blockrest);
    PublishCookieRules(TLineList(c.rules));
    // A new browser connection and origin connection per case, so no case reuses another's socket.
    int browser = Browser();
    SendAll(browser, Get("/page?q=1", "Proxy-Connection: keep-alive\r\nCookie: id=7\r\nAccept: */*\r\n"));
    int server = Accept(origin_);
    std::string request = ReadHead(server);
    EXPECT_EQ(request.rfind("GET /page?q=1 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_EQ(Count(request, "Connection:"), 1) << request;
    EXPECT_NE(request.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Cookie: id=7") != std::string::npos, c.cookie_reaches_server) << request;
    EXPECT_NE(request.find("\r\nAccept: */*\r\n"), std::string::npos) << request;

    SendAll(server, "HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Path=/\r\nContent-Length: 4\r\n\r\nbody");
    // Closing the origin ends the relay, so ReadToEnd returns once the answer is through.
    CloseFd(server);
    bool reset = false;
    std::string answer = ReadToEnd(browser, &reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("Set-Cookie: s=1") != std::string::npos, c.set_cookie_reaches_browser) << answer;
    EXPECT_EQ(BodyOf(answer), "body");
    CloseFd(browser);
  }
}

}  // namespace
}  // namespace mk
