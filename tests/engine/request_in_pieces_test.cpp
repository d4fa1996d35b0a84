// A request that arrives in pieces leaves whole on every route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_front_fixture.h"

namespace mk {
namespace {

TEST_F(SessionFrontTest, ARequestThatArrivesInPiecesLeavesWholeOnEveryRoute) {
  int proxy_port = 0;
  int proxy = AddProxy("127.0.0.2", proxy_port);
  const std::string key = "PIECEKEY";
  int node_port = StartNode(key);
  PublishedNodeList().Set(TLineList({"127.0.0.1-" + std::to_string(node_port) + "-" + key + "-2.7-0-0"}));
  const std::vector<std::string> pieces = {"GET http://" + Origin() + "/p", " HTTP/1.1\r\nHost: " + Origin(),
                                           "\r\nCookie: z=1\r\nProxy-Connection: keep-alive\r\n",
                                           "Accept: */*\r\n\r\n"};
  // A web server or a proxy is asked to keep its connection for the next request; the node
  // end of a scrambled link asks its destination for one request only.
  const std::string fields = "Host: " + Origin() + "\r\nAccept: */*\r\n\r\n";
  const std::string kept = "Connection: keep-alive\r\n" + fields;
  const std::string rest = "Connection: close\r\n" + fields;
  struct Case {
    const char* name;
    int mode;
    int arrives_at;
    std::string request;  // exactly as it arrives there
  } cases[] = {
      {"Direct Net", smDirectNet, origin_, "GET /p HTTP/1.1\r\n" + kept},
      {"Murkel Mode", smMurkel, proxy, "GET http://" + Origin() + "/p HTTP/1.1\r\n" + kept},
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
