// The node end of a chained link: what it carries for a client that holds its key,
// directly to public destinations only, or on through a public proxy as a relay node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/node_link.h"
#include "session_front_fixture.h"

namespace mk {
namespace {

TEST_F(SessionFrontTest, TheNodeEndRelaysATunnelToPublicDestinationsOnly) {
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  struct Case {
    const char* name;
    std::vector<std::string> nodes;  // how this instance knows the client
    bool allow_private;
    bool scrambled;
    bool relayed;
    // With "\r\n" and the key line apart, the first write is the key plus "\r" and the second
    // starts with "\n", so the node has to join the line's end across two reads.
    const char* key_line_end = "\r";
    bool key_line_apart = false;  // in a write of its own, its end in the next one
  } cases[] = {
      {"client of an old version", {"127.0.0.2-14000-OLDKEY-Beta 1.3-x-0"}, true, false, true},
      {"scrambling client", {}, true, true, true},
      {"listed scrambling client", {"127.0.0.2-14000-NEWKEY-2.7-x-0"}, true, true, true},
      {"scrambling client, private destination", {}, false, true, false},
      {"old client, private destination", {"127.0.0.2-14000-OLDKEY-Beta 1-x-0"}, false, false, false},
      {"key line ended by CR LF", {"127.0.0.2-14000-OLDKEY-Beta 1.3-x-0"}, true, false, true, "\r\n"},
      {"key line apart, ended by CR LF", {"127.0.0.2-14000-OLDKEY-Beta 1.3-x-0"}, true, false, true, "\r\n", true},
      {"key line apart, scrambling client", {}, true, true, true, "\r", true},
  };
  Set(&TSettings::ipp_ports, std::to_string(origin_port_));  // the origin is no web port
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is set again for each case; an empty one still lets a scrambling client through,
    // since the key alone admits it.
    PublishedNodeList().Set(TLineList(c.nodes));
    context_->allow_private_destinations = c.allow_private;
    std::string request = Get("/n", "Cookie: kept=1\r\n");
    int client = Browser("127.0.0.2");  // the key admits it, not the gateway rules
    std::string key_line = context_->run_key + c.key_line_end;
    std::string tunnelled = c.scrambled ? RunCRYPT(request, kLinkKey) : request;
    // Settle(50) keeps the two writes apart, so the agent reads the key line without its last byte
    // first.
    if (c.key_line_apart) {
      SendAll(client, key_line.substr(0, key_line.size() - 1));
      Settle(50);
      SendAll(client, key_line.back() + tunnelled);
    } else {
      SendAll(client, key_line + tunnelled);
    }
    std::string got;
    // Only relayed cases reach the origin; the refused ones are checked after the client's read
    // instead.
    if (c.relayed) {
      int server = Accept(origin_);
      std::string arrived = ReadHead(server);
      TNew* session = OnlySession();
      ASSERT_NE(session, nullptr);
      // The session is looked at while its hop is still open, before the origin's answer ends it.
      EXPECT_FALSE(session->Counted) << "a tunnel is no running connection of this instance";
      EXPECT_EQ(arrived.rfind("GET /n HTTP/1.1\r\nConnection: close\r\n", 0), 0u) << arrived;
      EXPECT_NE(arrived.find("Cookie: kept=1"), std::string::npos) << "a tunnel is not filtered";
      SendAll(server, answer);
      CloseFd(server);
    }
    bool reset = false;
    got = ReadToEnd(client, &reset);
    EXPECT_FALSE(reset);
    // A scrambling client's answer comes back scrambled too and is put through the same call and
    // key before it is compared.
    if (c.scrambled) got = RunCRYPT(got, kLinkKey);
    if (c.relayed) {
      EXPECT_EQ(got, answer) << "the node passes the answer on as it came";
    } else {
      EXPECT_EQ(got.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << got;
      ExpectComplete(got);
      Settle();
      EXPECT_EQ(AcceptPending(origin_), -1);
    }
    CloseFd(client);
  }
}

// A tunnel from this machine is sent byte for byte to the public proxy, and its answer returns
// scrambled, with the agent's own surf mode untouched.
TEST_F(SessionFrontTest, ARelayNodeSendsATunnelOnThroughAPublicProxy) {
  int port = 0;
  int proxy = AddProxy("127.0.0.2", port);
  Set(&TSettings::state_ipp, 2);
  context_->allow_private_destinations = true;  // the destination is on loopback
  const std::string request = Get("/onward", "Connection: close\r\n");
  int client = Browser();
  SendAll(client, context_->run_key + "\r" + RunCRYPT(request, kLinkKey));
  int server = Accept(proxy);
  std::string arrived = ReadHead(server);
  EXPECT_EQ(arrived, request) << "the tunnelled request goes on as it came";
  SendAll(server, "HTTP/1.0 200 OK\r\n\r\nonward");
  CloseFd(server);
  std::string got = RunCRYPT(ReadToEnd(client), kLinkKey);
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\nonward");
  EXPECT_TRUE(Logged("Routing over: 127.0.0.2 at Port:" + std::to_string(port)));
  EXPECT_EQ(context_->routes->SurfMode(), smDirectNet) << "a stranger's request changes nothing here";
  // Settle gives any stray connect to the origin time to arrive before the check.
  Settle();
  EXPECT_EQ(AcceptPending(origin_), -1);
}

}  // namespace
}  // namespace mk
