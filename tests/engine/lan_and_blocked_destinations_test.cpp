// Who may use the agent and where it may go: a LAN client against the gateway rules, and
// a block entry against the host a session is about to reach.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_front_fixture.h"

namespace mk {
namespace {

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
    ResetRoutes();
    Set(&TSettings::userules, c.userules);
    PublishedAllowedClients().Set(TLineList(c.allowed));
    int browser = Browser("127.0.0.2");
    SendAll(browser, Get("/x"));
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

}  // namespace
}  // namespace mk
