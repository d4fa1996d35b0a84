// The registry by which a request that comes back to the process that sent it is told
// from a browser's: by both ends of the connection, since the kernel hands one local port
// to several connections that go to different places.
#include "engine/own_connections.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace mk {
namespace {

sockaddr_in End(const char* address, int port) {
  sockaddr_in end{};
  end.sin_family = AF_INET;
  end.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &end.sin_addr);
  return end;
}

TEST(OwnConnectionsTest, OnlyAConnectionArrivingAtTheRemoteEndOfAnOwnConnectionIsOurs) {
  const sockaddr_in local = End("127.0.0.1", 40000);
  const sockaddr_in listener = End("127.0.0.1", 14000);
  RegisterOwnConnection(local, listener);
  RegisterOwnConnection(local, listener);  // a second session's entry for the same ends
  const struct {
    const char* name;
    sockaddr_in peer, at;
    bool ours;
  } cases[] = {
      {"the own connection, come back", local, listener, true},
      {"a browser that got the same local port for another destination", local, End("127.0.0.1", 8118), false},
      {"another port", End("127.0.0.1", 40001), listener, false},
      {"another address", End("127.0.0.2", 40000), listener, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOwnConnection(c.peer, c.at), c.ours) << c.name;
  ForgetOwnConnection(local, listener);
  EXPECT_TRUE(IsOwnConnection(local, listener)) << "one entry is left";
  ForgetOwnConnection(local, listener);
  EXPECT_FALSE(IsOwnConnection(local, listener));
  ForgetOwnConnection(local, listener);  // a late second forget changes nothing
  EXPECT_FALSE(IsOwnConnection(local, listener));
}

}  // namespace
}  // namespace mk
