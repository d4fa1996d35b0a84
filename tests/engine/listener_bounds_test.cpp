// What strangers may hold of the listener that also serves this machine's browser: a few
// connections per address, a share for all of them, a short time for their head; those
// over the bounds are closed at accept. This machine and the allowed LAN clients are not
// bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/tick.h"
#include "net/tls_context.h"
#include "session_front_fixture.h"

namespace mk {
namespace {

class ListenerBoundsTest : public SessionFrontTest {
 protected:
  // Times no run of a test reaches, however slow the machine: what a test counts is never
  // thinned out by a deadline it did not wait for. The stranger's is the shorter, so each
  // session's own time tells whose it is.
  static constexpr int kUserHeadMs = 20 * 60 * 1000;
  static constexpr int kStrangerHeadMs = 10 * 60 * 1000;

  // A listener whose strangers have `stranger_head_ms` for their head.
  void Listen(int stranger_head_ms) {
    listener_ = StartListener(context_, kUserHeadMs);
    listener_->StrangerHeadTimeoutMs = stranger_head_ms;
    port_ = listener_->BoundPort();
  }

  // Connections from `from` that each hold half a request head.
  std::vector<int> HalfHeads(const char* from, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      fds.push_back(Browser(from));
      SendAll(fds.back(), "GET http://127.0.0.1/ HTTP/1.1\r\nHo");
    }
    return fds;
  }

  // How many of `fds` the agent has closed without a byte.
  int ClosedEmpty(const std::vector<int>& fds) {
    int closed = 0;
    for (int fd : fds) {
      std::string got;
      if (!ReadAvailable(fd, got) && got.empty()) ++closed;
    }
    return closed;
  }

  // The head time of the session that serves the browser end `fd` (its accepted
  // connection's peer is `fd`'s own address), -1 without one. Looked at under the list's
  // lock: sessions of other connections end meanwhile and free themselves.
  int HeadTimeOf(int fd) {
    const std::string own = EndName(fd, getsockname);
    int head_time = -1;
    listener_->ForEachClient([&](TProxyClient* client) {
      if (EndName(client->HSocket, getpeername) == own) head_time = client->RequestHeadTimeoutMs;
    });
    return head_time;
  }
  // "address:port" of one end of `fd`, an IPv4-mapped address as its IPv4 address.
  static std::string EndName(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (query(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
    char text[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(sa);
      inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
      inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    else
      inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v6.sin6_port));
  }

  // "GET info" is answered by the agent itself: a connection that gets it was served.
  bool Served(const char* from) {
    int fd = Browser(from);
    SendAll(fd, "GET info\r\n");
    std::string got = ReadToEnd(fd);
    CloseFd(fd);
    return !got.empty();
  }
};

TEST_F(ListenerBoundsTest, AStrangerHoldsAFewConnectionsWithAShortHeadTimeAndTheUserIsServedMeanwhile) {
  Listen(kStrangerHeadMs);
  const int over = 8;
  std::vector<int> held = HalfHeads("127.0.0.2", TProxyServer::kMaxConnectionsPerStranger + over);
  ASSERT_TRUE(Pump([&] {
    return listener_->StrangerCount() == TProxyServer::kMaxConnectionsPerStranger &&
           listener_->RefusedStrangers() == over;
  })) << listener_->StrangerCount() << " held, " << listener_->RefusedStrangers() << " refused";
  EXPECT_TRUE(Pump([&] { return ClosedEmpty(held) == over; })) << "closed at accept, without an answer";
  listener_->ForEachClient([](TProxyClient* client) { EXPECT_EQ(client->RequestHeadTimeoutMs, kStrangerHeadMs); });

  // This machine, and a stranger at another address, still get in.
  EXPECT_TRUE(Served(nullptr));
  EXPECT_TRUE(Served("127.0.0.3"));
  EXPECT_EQ(listener_->RefusedStrangers(), over);

  // The user's own browser keeps the full time for its head.
  int user = Browser();
  ASSERT_TRUE(Pump([&] { return listener_->ClientCount() == TProxyServer::kMaxConnectionsPerStranger + 1; }));
  EXPECT_EQ(HeadTimeOf(user), kUserHeadMs);
  CloseFd(user);

  // Once the stranger lets go, it has its room again.
  for (int fd : held) CloseFd(fd);
  ASSERT_TRUE(Pump([&] { return listener_->StrangerCount() == 0; }));
  EXPECT_TRUE(Served("127.0.0.2"));
}

TEST_F(ListenerBoundsTest, StrangersStalledInsideTheTlsHandshakeAreClosedAtTheHeadDeadlineAndTheShareIsFreeAgain) {
  std::string error;
  SetNodeTlsContext(TTlsContext::Server(NewPrivateKeyPem(), error));
  ASSERT_TRUE(NodeTlsContext()) << error;
  ASSERT_EQ(TProxyServer::StrangerShare(), TProxyServer::kMaxStrangerConnections);
  // The whole share, each connection with the header of a TLS record (a handshake, 300
  // bytes announced), then nothing.
  auto fill_share = [&] {
    const std::string record_header("\x16\x03\x01\x01\x2c", 5);
    std::vector<int> stalled;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
      for (int i = 0; i < TProxyServer::kMaxConnectionsPerStranger; ++i) {
        stalled.push_back(Browser(from));
        SendAll(stalled.back(), record_header);
      }
    return stalled;
  };

  // Stalled handshakes count against the share: once it is full, the next stranger is
  // refused at accept. Their time is longer than the test, so the share stays full until
  // the test has looked.
  Listen(kStrangerHeadMs);
  std::vector<int> stalled = fill_share();
  ASSERT_TRUE(Pump([&] { return listener_->StrangerCount() == TProxyServer::kMaxStrangerConnections; }))
      << listener_->StrangerCount();
  int refused = Browser("127.0.0.6");
  EXPECT_TRUE(Pump([&] { return listener_->RefusedStrangers() == 1; }));
  CloseFd(refused);
  for (int fd : stalled) CloseFd(fd);
  ASSERT_TRUE(Pump([&] { return listener_->StrangerCount() == 0; }));

  // The handshake counts against the head deadline: with a short one, every stalled
  // connection is closed without a byte, its session gone, and the share free again. The
  // test's clock starts before the connections, so it can only have run longer than the
  // deadline; how much longer is the machine's business (the wait's bound is generous).
  constexpr int kShortHeadMs = 1000;
  constexpr int kDeadlineWatchedMs = kShortHeadMs + 30000;
  Listen(kShortHeadMs);
  const int64_t start = GetTickCount();
  stalled = fill_share();
  EXPECT_TRUE(Pump([&] { return ClosedEmpty(stalled) == static_cast<int>(stalled.size()); }, kDeadlineWatchedMs))
      << ClosedEmpty(stalled) << " of " << stalled.size() << " closed";
  EXPECT_GE(GetTickCount() - start, kShortHeadMs) << "closed before the deadline";
  EXPECT_TRUE(Pump([&] { return listener_->StrangerCount() == 0; })) << listener_->StrangerCount();
  EXPECT_EQ(listener_->RefusedStrangers(), 0);
  EXPECT_TRUE(Served("127.0.0.6"));
  for (int fd : stalled) CloseFd(fd);
  SetNodeTlsContext(nullptr);
}

TEST_F(ListenerBoundsTest, AnAllowedLanClientIsNoStranger) {
  Set(&TSettings::userules, true);
  PublishedAllowedClients().Set(TLineList({"127.0.0.2"}));
  const int count = TProxyServer::kMaxConnectionsPerStranger + 8;
  std::vector<int> held = HalfHeads("127.0.0.2", count);
  ASSERT_TRUE(Pump([&] { return listener_->ClientCount() == count; })) << listener_->ClientCount();
  EXPECT_EQ(listener_->StrangerCount(), 0);
  EXPECT_EQ(listener_->RefusedStrangers(), 0);
  EXPECT_EQ(ClosedEmpty(held), 0);
}

TEST_F(ListenerBoundsTest, AllStrangersTogetherKeepToAShareOfTheDescriptors) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 512;  // a small process: strangers may hold 512 / 16 connections
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int share = TProxyServer::StrangerShare();
  EXPECT_EQ(share, 32);
  std::vector<int> held;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"})
    for (int fd : HalfHeads(from, 8)) held.push_back(fd);
  bool bounded = Pump([&] { return listener_->StrangerCount() == share && listener_->RefusedStrangers() == 8; });
  EXPECT_TRUE(bounded) << listener_->StrangerCount() << " held, " << listener_->RefusedStrangers() << " refused";
  EXPECT_TRUE(Served(nullptr)) << "this machine is not counted against the share";
  for (int fd : held) CloseFd(fd);
  EXPECT_TRUE(Pump([&] { return listener_->StrangerCount() == 0; }));
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace mk
