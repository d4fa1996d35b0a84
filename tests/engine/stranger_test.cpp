// Who may reach what through the session front: blocked destinations in every surf mode,
// a node's tunnels from strangers (direct and through its onward proxy), and a request
// that comes back to the process that sent it.
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <string>
#include <vector>

#include "engine/node_link.h"
#include "net/ip_address.h"
#include "session_front_fixture.h"

namespace mk {
namespace {

class StrangerTest : public SessionFrontTest {
 protected:
  // Nothing of a request reached `listen_fd`: no connection, or one that ended empty.
  void ExpectNothingArrives(int listen_fd, const char* who) {
    Settle();
    for (int fd; (fd = AcceptPending(listen_fd)) >= 0;) {
      open_fds_.push_back(fd);
      std::string got = ReadToEnd(fd);
      EXPECT_EQ(got, "") << who << " received part of the request";
      CloseFd(fd);
    }
  }

  // Sends `request` through this instance's node end as a stranger (127.0.0.2, not
  // listed anywhere) and returns the unscrambled answer, if one comes before the end.
  int Tunnel(const std::string& request) {
    int client = Browser("127.0.0.2");
    SendAll(client, context_->run_key + "\r" + RunCRYPT(request, kLinkKey));
    return client;
  }
  std::string TunnelAnswer(int client) {
    bool reset = false;
    std::string got = RunCRYPT(ReadToEnd(client, &reset), kLinkKey);
    EXPECT_FALSE(reset);
    CloseFd(client);
    return got;
  }

  static std::string Post(const std::string& host_port, const std::string& body) {
    return "POST http://" + host_port + "/x HTTP/1.1\r\nHost: " + host_port +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

TEST_F(StrangerTest, ABlockedDestinationIsRefusedInEverySurfModeBeforeAnyOfTheRequestLeaves) {
  int proxy_port = 0;
  int proxy = AddProxy("127.0.0.2", proxy_port);
  const std::string key = "NODEKEYQ";
  int node_port = StartNode(key);
  PublishedNodeList().Set(TLineList({"127.0.0.1-" + std::to_string(node_port) + "-" + key + "-2.7-0-0"}));
  Set(&TSettings::userules, true);
  PublishedBlockedDestinations().Set(TLineList({"ads.example"}));
  const std::string absolute = "GET http://ads.example/b HTTP/1.1\r\nHost: ads.example\r\n\r\n";
  // The request line may name another host than the Host field; either one blocks.
  const std::string by_field = "GET /b HTTP/1.1\r\nHost: ads.example:8080\r\n\r\n";
  const std::string by_line = "GET http://ads.example/b HTTP/1.1\r\nHost: " + Origin() + "\r\n\r\n";
  const std::string connect = "CONNECT ads.example:443 HTTP/1.1\r\nHost: ads.example:443\r\n\r\n";
  for (int mode : {smDirectNet, smMurkel, smSuperMurkel}) {
    for (const std::string& request : {absolute, by_field, by_line, connect}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ": " + request.substr(0, request.find('\r')));
      ResetRoutes();
      SurfMode(mode);
      int browser = Browser();
      SendAll(browser, request);
      bool reset = false;
      std::string got = ReadToEnd(browser, &reset);
      EXPECT_FALSE(reset);
      EXPECT_EQ(got.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << got;
      EXPECT_NE(got.find("Blocked out by the Murkeler"), std::string::npos) << got;
      ExpectComplete(got);
      CloseFd(browser);
      ExpectNothingArrives(proxy, "the proxy");
      ExpectNothingArrives(origin_, "the origin");
    }
  }
  // The node was never asked: no tunnel reached its end.
  EXPECT_FALSE(Logged("WE DO IT!"));
}

TEST_F(StrangerTest, ANodeCarriesAStrangerToPublicAddressesAndTheWebsPortsOnly) {
  int proxy_port = 0;
  int proxy = AddProxy("127.0.0.3", proxy_port);
  // Something that is no web server (mail, say).
  int mail_port = 0;
  int mail = ListenOn("127.0.0.1", mail_port);
  open_fds_.push_back(mail);
  const std::string mail_at = "127.0.0.1:" + std::to_string(mail_port);
  const char* kPrivate = "This node relays to public destinations only.";
  const char* kWebPorts = "This node relays to the web's ports only.";
  const char* kTls = "This node opens tunnels to port 443 only.";
  const char* kDisagree = "This node relays a request only where its request line and Host field agree.";
  // The Host field names the web server the node judges; the request line, which the
  // onward proxy follows, names the mail server.
  const std::string split = "GET http://" + mail_at + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_port_) +
                            "\r\n\r\n";
  const std::string web = std::to_string(origin_port_);  // the origin stands for a web server
  struct Case {
    const char* name;
    int state_ipp;       // 1: the node connects itself; 2: through its public proxy
    bool allow_private;  // the node lets tunnels reach its own networks
    std::string extra_ports;
    std::string request;
    const char* refusal;  // null: the request reaches `reached`
    int reached;
  } cases[] = {
      {"direct, plain, private address", 1, false, web, Get("/p"), kPrivate, -1},
      {"direct, plain with a body, another port", 1, true, "", Post(mail_at, "HELO x\r\n"), kWebPorts, -1},
      {"direct, plain, a port the setting adds", 1, true, "8080, " + web, Get("/p"), nullptr, origin_},
      {"direct, CONNECT to another port", 1, true, std::to_string(mail_port),
       "CONNECT " + mail_at + " HTTP/1.1\r\n\r\n", kTls, -1},
      {"relay, plain, private address", 2, false, web, Get("/p"), kPrivate, -1},
      {"relay, plain, another port", 2, true, "", Post(mail_at, "HELO x\r\n"), kWebPorts, -1},
      {"relay, CONNECT to another port", 2, true, "", "CONNECT " + mail_at + " HTTP/1.1\r\n\r\n", kTls, -1},
      {"relay, CONNECT to a private address", 2, false, "", "CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n", kPrivate,
       -1},
      {"relay, plain, a port the setting adds", 2, true, web, Get("/p"), nullptr, proxy},
      {"relay, request line and Host field apart", 2, true, web, split, kDisagree, -1},
      {"relay, CONNECT to 443", 2, true, "", "CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n", nullptr, proxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRoutes();
    Set(&TSettings::state_ipp, c.state_ipp);
    Set(&TSettings::ipp_ports, c.extra_ports);
    context_->allow_private_destinations = c.allow_private;
    int client = Tunnel(c.request);
    if (!c.refusal) {
      int server = Accept(c.reached);
      std::string arrived = ReadUntil(server, [&](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
      if (c.reached == proxy) {
        EXPECT_EQ(arrived, c.request) << "the onward proxy gets the request as it came";
      }
      CloseFd(server);
      CloseFd(client);
      continue;
    }
    std::string got = TunnelAnswer(client);
    EXPECT_EQ(got.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << got;
    EXPECT_NE(got.find(c.refusal), std::string::npos) << got;
    ExpectComplete(got);
    ExpectNothingArrives(proxy, "the onward proxy");
    ExpectNothingArrives(origin_, "the origin");
    ExpectNothingArrives(mail, "the mail server");
  }
}

TEST_F(StrangerTest, AStrangersHopsThroughTheOnwardProxyTeachTheUsersProxyListNothing) {
  // A node relaying through public proxies carries strangers to destinations it does not
  // choose: what those hops go through says nothing about the proxies for its own user,
  // neither a penalty nor a mark in the list, nor a speed figure.
  int proxy_port = 0;
  int proxy = AddProxy("127.0.0.3", proxy_port);
  Set(&TSettings::state_ipp, 2);
  Set(&TSettings::ipp_ports, std::to_string(origin_port_));
  context_->allow_private_destinations = true;
  enum class End { kReset, kClosedBeforeAnswer, kWholeAnswer };
  struct Case {
    const char* name;
    End end;
  } cases[] = {
      {"the proxy resets", End::kReset},
      {"the proxy closes before any answer", End::kClosedBeforeAnswer},
      {"the proxy answers whole", End::kWholeAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRoutes();
    int notices = 0;
    context_->routes->OnProxyFailed = [&](const TProxyFailureNotice&) { ++notices; };
    // Three in a row would have the list mark the proxy not working.
    for (int i = 0; i < kProxyKeepsFailingAfter; ++i) {
      int client = Tunnel(Get("/p"));
      int server = Accept(proxy);
      ReadHead(server);
      if (c.end == End::kWholeAnswer) SendAll(server, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      CloseFd(server, c.end == End::kReset);
      ReadToEnd(client);
      CloseFd(client);
    }
    Settle();
    EXPECT_EQ(notices, 0);
    EXPECT_TRUE(context_->routes->ProxyHealth().empty()) << context_->routes->ProxyHealth().front().last_failure;
  }
}

// This machine's own IPv6 addresses that look public (none on many machines).
std::vector<std::string> OwnGlobalIpv6Addresses() {
  std::vector<std::string> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6) continue;
    auto address = TIpAddress::FromSockaddr(a->ifa_addr, sizeof(sockaddr_in6));
    if (address && (address->V6().s6_addr[0] & 0xe0) == 0x20) found.push_back(address->HostText());
  }
  freeifaddrs(list);
  return found;
}

TEST_F(StrangerTest, ANodeRefusesAStrangerEveryIpv6FormOfANonPublicDestination) {
  int proxy_port = 0;
  int proxy = AddProxy("127.0.0.3", proxy_port);
  std::vector<std::string> hosts = {
      "[::1]", "[0:0:0:0:0:0:0:1]", "[::]",
      "[::ffff:127.0.0.1]", "[::ffff:7f00:2]", "[::ffff:10.0.0.1]",  // mapped
      "[::127.0.0.1]", "[::10.0.0.1]",                               // compatible
      "[64:ff9b::127.0.0.1]", "[64:ff9b::c0a8:101]",                 // NAT64 of private addresses
      "[2002:7f00:1::1]", "[2002:c0a8:101::1]",                      // 6to4 of private addresses
      "[fc00::1]", "[fd12:3456::1]",                                 // unique-local
      "[fe80::1]", "[ff02::1]", "[ff0e::1]",                         // link-local, multicast
  };
  for (const std::string& own : OwnGlobalIpv6Addresses()) hosts.push_back(own);
  for (int state_ipp : {1, 2}) {
    for (const std::string& host : hosts) {
      for (const std::string& request : {"GET http://" + host + ":80/x HTTP/1.1\r\nHost: " + host + ":80\r\n\r\n",
                                         "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n"}) {
        SCOPED_TRACE((state_ipp == 1 ? "direct: " : "relay: ") + request.substr(0, request.find('\r')));
        ResetRoutes();
        Set(&TSettings::state_ipp, state_ipp);
        int client = Tunnel(request);
        std::string got = TunnelAnswer(client);
        EXPECT_EQ(got.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << got;
        EXPECT_NE(got.find("This node relays to public destinations only."), std::string::npos) << got;
        ExpectComplete(got);
        ExpectNothingArrives(proxy, "the onward proxy");
      }
    }
  }
  EXPECT_TRUE(Logged("refused: ::1 is not a public address"));
}

TEST_F(StrangerTest, ThisMachineAndAllowedClientsAreNoStrangersToTheNode) {
  // The port rule is for strangers; the user's own machine and the LAN clients the rules
  // allow may use the agent for any port anyway.
  int mail_port = 0;
  int mail = ListenOn("127.0.0.1", mail_port);
  open_fds_.push_back(mail);
  context_->allow_private_destinations = true;
  Set(&TSettings::userules, true);
  PublishedAllowedClients().Set(TLineList({"127.0.0.2"}));
  int client = Tunnel(Post("127.0.0.1:" + std::to_string(mail_port), "HELO x\r\n"));
  int server = Accept(mail);
  ReadUntil(server, [](const std::string& s) { return s.ends_with("HELO x\r\n"); });
  CloseFd(server);
  CloseFd(client);
}

TEST_F(StrangerTest, ARequestThatComesBackToTheProcessThatSentItEndsWithOneCompleteAnswer) {
  // A proxy list that names this agent itself (by two of its addresses, so the choosers
  // alternate between them): each hop would be a new request to the same agent.
  proxies_.AddEntry("127.0.0.1", std::to_string(port_), "", "Yes", "YES", "00:00:01");
  proxies_.AddEntry("127.0.0.3", std::to_string(port_), "", "Yes", "YES", "00:00:01");
  ResetRoutes();
  SurfMode(smMurkel);
  int browser = Browser();
  SendAll(browser, Get("/loop"));
  bool reset = false;
  std::string got = ReadToEnd(browser, &reset);
  EXPECT_FALSE(reset);
  EXPECT_EQ(got.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << got.substr(0, 300);
  EXPECT_NE(got.find("loop"), std::string::npos) << got;
  ExpectComplete(got);
  Settle(500);
  EXPECT_EQ(listener_->AcceptedCount(), 2) << "the browser's connection and the one that came back";
  ExpectNothingArrives(origin_, "the origin");
  CloseFd(browser);
}

TEST_F(StrangerTest, ARequestForThisProxyItselfIsRefusedInEveryModeWithoutALookup) {
  // Through a node on this machine such a request would come back here from the node's
  // process, where no registry of this process's connections can see it: it is refused
  // by what it spells, before a hop is chosen or the head leaves.
  int proxy_port = 0;
  int proxy = AddProxy("127.0.0.2", proxy_port);
  AddProxy("127.0.0.3", proxy_port);
  const std::string key = "NODEKEYR";
  int node_port = StartNode(key);
  PublishedNodeList().Set(TLineList({"127.0.0.1-" + std::to_string(node_port) + "-" + key + "-2.7-0-0"}));
  const std::string me = std::to_string(port_);
  const std::vector<std::string> requests = {
      "GET http://127.0.0.1:" + me + "/x HTTP/1.1\r\nHost: 127.0.0.1:" + me + "\r\n\r\n",
      "GET http://127.1:" + me + "/x HTTP/1.1\r\nHost: 127.1:" + me + "\r\n\r\n",
      "GET http://2130706433:" + me + "/x HTTP/1.1\r\nHost: 2130706433:" + me + "\r\n\r\n",
      "GET http://LocalHost:" + me + "/x HTTP/1.1\r\nHost: LocalHost:" + me + "\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: [::1]:" + me + "\r\n\r\n",
      "GET http://[::1]:" + me + "/x HTTP/1.1\r\nHost: [::1]:" + me + "\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: [::ffff:127.0.0.1]:" + me + "\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: [0:0:0:0:0:0:0:1]:" + me + "\r\n\r\n",
      "CONNECT [::1]:" + me + " HTTP/1.1\r\nHost: [::1]:" + me + "\r\n\r\n",
      "CONNECT 127.0.0.1:" + me + " HTTP/1.1\r\nHost: 127.0.0.1:" + me + "\r\n\r\n",
  };
  for (int mode : {smMurkel, smSuperMurkel}) {
    for (const std::string& request : requests) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ": " + request.substr(0, request.find('\r')));
      ResetRoutes();
      SurfMode(mode);
      const int accepted = listener_->AcceptedCount();
      int browser = Browser();
      SendAll(browser, request);
      bool reset = false;
      std::string got = ReadToEnd(browser, &reset);
      EXPECT_FALSE(reset);
      EXPECT_EQ(got.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << got.substr(0, 300);
      EXPECT_NE(got.find("names this proxy itself"), std::string::npos) << got;
      ExpectComplete(got);
      CloseFd(browser);
      ExpectNothingArrives(proxy, "the proxy");
      Settle();
      EXPECT_EQ(listener_->AcceptedCount(), accepted + 1) << "only the browser's own connection";
      EXPECT_FALSE(Logged("WE DO IT!")) << "the node was handed the request";
    }
  }
}

}  // namespace
}  // namespace mk
