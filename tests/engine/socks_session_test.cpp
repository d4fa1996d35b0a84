// A program speaking SOCKS to the agent's port, over real loopback sockets: its
// destination is routed as a browser's CONNECT in Direct Net and Murkel Mode, its plain
// HTTP to a listed port becomes requests of the agent's own, and a failed route is a
// SOCKS reply that says what failed.
#include "engine/node_link.h"
#include "session_front_fixture.h"

namespace mk {
namespace {

using namespace std::string_literals;

const std::string kGranted = "\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;  // method, then the reply

std::string Socks5Connect(const std::string& host, int port) {
  return "\x05\x01\x00\x05\x01\x00\x03"s + static_cast<char>(host.size()) + host + static_cast<char>(port >> 8) +
         static_cast<char>(port & 0xFF);
}

TEST_F(SessionFrontTest, ASocksTunnelTakesTheRouteOfTheSurfModeAndItsReplyWaitsForIt) {
  int proxy_port = 0;
  int proxy = AddProxy("127.0.0.2", proxy_port);
  for (int mode : {smDirectNet, smMurkel}) {
    SCOPED_TRACE(mode);
    ResetRoutes();
    SurfMode(mode);
    int program = Browser();
    // Its first bytes may follow the request at once; they wait for the tunnel.
    SendAll(program, Socks5Connect("127.0.0.1", origin_port_) + "hello");
    int server = Accept(mode == smDirectNet ? origin_ : proxy);
    if (mode == smMurkel) {
      const std::string connect = ReadHead(server);
      EXPECT_EQ(connect.rfind("CONNECT " + Origin() + " HTTP/1.1\r\n", 0), 0u) << connect;
      // Nothing of the reply before the proxy has opened the tunnel.
      Settle();
      std::string early;
      ReadAvailable(program, early);
      EXPECT_EQ(early, "\x05\x00"s);
      SendAll(server, "HTTP/1.1 200 Connection established\r\n\r\n");
      EXPECT_EQ(ReadUntil(program, [](const std::string& s) { return s.size() >= 10; }),
                kGranted.substr(2));
    } else {
      EXPECT_EQ(ReadUntil(program, [](const std::string& s) { return s.size() >= kGranted.size(); }), kGranted);
    }
    EXPECT_EQ(ReadUntil(server, [](const std::string& s) { return s.size() >= 5; }), "hello");
    SendAll(server, "world");
    EXPECT_EQ(ReadUntil(program, [](const std::string& s) { return s == "world"; }), "world");
    CloseFd(server);
    EXPECT_EQ(ReadToEnd(program), "");
    CloseFd(program);
  }
}

TEST_F(SessionFrontTest, PlainHttpInsideSocksIsARequestOfTheAgentsOwnOnEveryRoute) {
  int proxy_port = 0;
  int proxy = AddProxy("127.0.0.2", proxy_port);
  Set(&TSettings::socks_http_ports, std::to_string(origin_port_));
  for (int mode : {smDirectNet, smMurkel}) {
    SCOPED_TRACE(mode);
    ResetRoutes();
    SurfMode(mode);
    int program = Browser();
    SendAll(program, Socks5Connect("127.0.0.1", origin_port_));
    // Replied at once: the program's first bytes say whether the agent reads them.
    EXPECT_EQ(ReadUntil(program, [](const std::string& s) { return s.size() >= kGranted.size(); }), kGranted);
    SendAll(program, "GET /page HTTP/1.1\r\nHost: " + Origin() + "\r\nConnection: close\r\n\r\n");
    int server = Accept(mode == smDirectNet ? origin_ : proxy);
    const std::string head = ReadHead(server);
    // Origin form straight to the destination, absolute form to the proxy.
    const std::string line = mode == smDirectNet ? "GET /page HTTP/1.1\r\n" : "GET http://" + Origin() + "/page HTTP/1.1\r\n";
    EXPECT_EQ(head.rfind(line, 0), 0u) << head;
    SendAll(server, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const std::string answer = ReadUntil(program, [](const std::string& s) { return s.ends_with("\r\n\r\nok"); });
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    CloseFd(server);
    CloseFd(program);
  }
  Set(&TSettings::socks_http_ports, std::string("80 8080"));
}

TEST_F(SessionFrontTest, AFailedSocksRouteIsAReplyThatSaysWhatFailedAndTheEnd) {
  int refusing_port = 0;
  close(ListenOn("127.0.0.1", refusing_port));  // nobody listens there any more
  Set(&TSettings::userules, true);
  PublishedBlockedDestinations().Set(TLineList({"blocked.test"}));
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"a refused connect", Socks5Connect("127.0.0.1", refusing_port), "\x05\x00\x05\x05\x00\x01"s + std::string(6, '\0')},
      {"a blocked destination", Socks5Connect("www.blocked.test", 443), "\x05\x00\x05\x02\x00\x01"s + std::string(6, '\0')},
      {"this very listener", Socks5Connect("127.0.0.1", port_), "\x05\x00\x05\x02\x00\x01"s + std::string(6, '\0')},
      {"SOCKS 4, refused", "\x04\x01"s + static_cast<char>(refusing_port >> 8) +
                               static_cast<char>(refusing_port & 0xFF) + "\x7f\x00\x00\x01\x00"s,
       "\x00\x5b"s + std::string(6, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int program = Browser();
    SendAll(program, c.request);
    bool reset = false;
    EXPECT_EQ(ReadToEnd(program, &reset), c.reply);
    EXPECT_FALSE(reset);
    CloseFd(program);
  }
  PublishedBlockedDestinations().Set(TLineList());
  Set(&TSettings::userules, false);
}

TEST_F(SessionFrontTest, AProgramThatLeavesAfterAFailureReplyEndsItsSessionWhileTheHopIsStillOpen) {
  // A node refuses the tunnel and keeps its link open: the program has its reply and goes
  // first, and its close must end the session and the link with it.
  int node_port = 0;
  int node = ListenOn("127.0.0.1", node_port);
  PublishedNodeList().Set(TLineList({"127.0.0.1-" + std::to_string(node_port) + "-NODEKEYQ-2.7-0-0"}));
  SurfMode(smSuperMurkel);
  int program = Browser();
  SendAll(program, Socks5Connect("127.0.0.1", origin_port_));
  int link = Accept(node);
  ReadUntil(link, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos || s.size() > 40; });
  SendAll(link, RunCRYPT("HTTP/1.0 502 Bad Gateway\r\n\r\n", kLinkKey));
  EXPECT_EQ(ReadUntil(program, [](const std::string& s) { return s.size() >= 12; }),
            "\x05\x00\x05\x04\x00\x01"s + std::string(6, '\0'));
  CloseFd(program);
  EXPECT_TRUE(SessionsEnd(1));
  CloseFd(link);
}

}  // namespace
}  // namespace mk
