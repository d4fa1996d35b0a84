// The registry by which a request that comes back to the process that sent it is told
// from a browser's: by both ends of the connection, since the kernel hands one local port
// to several connections that go to different places.
#include "engine/own_connections.h"

#include <gtest/gtest.h>

#include "net/ip_address.h"

namespace mk {
namespace {

sockaddr_storage End(const char* address, int port) {
  socklen_t length = 0;
  return TIpAddress::Parse(address).value().ToSockaddr(static_cast<uint16_t>(port), length);
}

TEST(OwnConnectionsTest, OnlyAConnectionArrivingAtTheRemoteEndOfAnOwnConnectionIsOurs) {
  const sockaddr_storage local = End("127.0.0.1", 40000);
  const sockaddr_storage listener = End("127.0.0.1", 14000);
  const sockaddr_storage local6 = End("::1", 40000);
  const sockaddr_storage listener6 = End("::1", 14000);
  RegisterOwnConnection(local, listener);
  RegisterOwnConnection(local, listener);  // a second session's entry for the same ends
  RegisterOwnConnection(local6, listener6);
  const struct {
    const char* name;
    sockaddr_storage peer, at;
    bool ours;
  } cases[] = {
      {"the own connection, come back", local, listener, true},
      {"the same, as a dual-stack listener sees it", End("::ffff:127.0.0.1", 40000), End("::ffff:127.0.0.1", 14000),
       true},
      {"the own IPv6 connection, come back", local6, listener6, true},
      {"a browser that got the same local port for another destination", local, End("127.0.0.1", 8118), false},
      {"another port", End("127.0.0.1", 40001), listener, false},
      {"another address", End("127.0.0.2", 40000), listener, false},
      {"the IPv6 ends' ports over IPv4", local, listener6, false},
      {"the IPv4 ends' ports over IPv6", local6, End("::1", 8118), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOwnConnection(c.peer, c.at), c.ours) << c.name;
  ForgetOwnConnection(local6, listener6);
  EXPECT_FALSE(IsOwnConnection(local6, listener6));
  ForgetOwnConnection(local, listener);
  EXPECT_TRUE(IsOwnConnection(local, listener)) << "one entry is left";
  ForgetOwnConnection(local, listener);
  EXPECT_FALSE(IsOwnConnection(local, listener));
  ForgetOwnConnection(local, listener);  // a late second forget changes nothing
  EXPECT_FALSE(IsOwnConnection(local, listener));
  EXPECT_FALSE(AnyOwnConnection());
}

}  // namespace
}  // namespace mk
