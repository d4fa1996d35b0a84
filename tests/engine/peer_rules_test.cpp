// Who a peer is to the agent: this machine, an allowed LAN client, or a stranger (who may
// use the instance as a node only), and what one stranger counts as for the listener's
// bounds. Peers of either family; an IPv4 peer of a dual-stack listener comes as its IPv4
// address.
#include <gtest/gtest.h>

#include "engine/gateway_check.h"
#include "engine/proxy_server.h"
#include "net/ip_address.h"

namespace mk {
namespace {

TEST(PeerRulesTest, TheGatewayAdmitsThisMachineAndListedClientsOfEitherFamily) {
  const TLineList allowed({"192.168.1.5", "2001:DB8::0:7", "[fd00::9]", "::ffff:192.168.1.6", " 2001:db8::8"});
  const struct {
    const char* peer;
    bool userules;
    bool admitted;
  } cases[] = {
      {"127.0.0.1", false, true},
      {"::1", false, true},  // this machine over IPv6 needs no rule either
      {"127.0.0.2", true, false},
      {"192.168.1.5", true, true},
      {"192.168.1.5", false, false},  // rules off: only this machine
      {"2001:db8::7", true, true},    // another spelling of a listed IPv6 address
      {"fd00::9", true, true},        // listed in brackets
      {"192.168.1.6", true, true},    // listed in its mapped form
      {"2001:db8::8", true, false},   // an entry with a blank admits no one, as in IPv4
      {"2001:db8::9", true, false},
      {"fe80::1", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GatewayRefusal(c.peer, c.userules, allowed).empty(), c.admitted) << c.peer << " userules " << c.userules;
  EXPECT_EQ(GatewayRefusal("2001:db8::9", true, allowed), "Your IP 2001:db8::9 is not in the list of allowed clients");
  EXPECT_EQ(GatewayRefusal("::1", true, TLineList()), "");
  EXPECT_EQ(GatewayRefusal("10.0.0.3", true, TLineList()), "No IPs found which we could allow access");
}

TEST(PeerRulesTest, OneStrangerIsAnIpv4AddressOrAnIpv6Slash64) {
  auto key = [](const char* text) { return TProxyServer::StrangerKey(*TIpAddress::Parse(text)).Text(); };
  EXPECT_EQ(key("203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(key("::ffff:203.0.113.7"), "203.0.113.7") << "an IPv4 peer of a dual-stack listener";
  EXPECT_EQ(key("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::");
  EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff::9")) << "one host, two of its addresses";
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1")) << "two hosts";
}

}  // namespace
}  // namespace mk
