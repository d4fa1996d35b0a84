// Both address families: listening on one or both, connecting to IPv6 and IPv4 literals,
// to given address candidates, and falling back from an address that fails or stays
// silent to the next, with the owner told one outcome only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "net/twsocket.h"
#include "support/test_support.h"

namespace mk {
namespace {

using test::EventLog;
using test::RunUntil;
using test::Settle;

TIpAddress Ip(const char* text) { return *TIpAddress::Parse(text); }

// A plain listening socket on any address of either family, port picked by the OS.
class RawListener {
 public:
  explicit RawListener(const TIpAddress& address, int backlog = 64, int port = 0) {
    fd_ = socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    sockaddr_storage sa = address.ToSockaddr(static_cast<uint16_t>(port), length);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), length) != 0 || listen(fd_, backlog) != 0) {
      ADD_FAILURE() << "cannot listen on " << address.Text();
      return;
    }
    length = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                           : reinterpret_cast<sockaddr_in&>(sa).sin_port);
  }
  ~RawListener() {
    if (fd_ >= 0) close(fd_);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// An address that never answers a connect: a listener whose accept queue is full drops
// what comes next, so the connect waits for the kernel's retries.
class SilentAddress {
 public:
  explicit SilentAddress(const TIpAddress& address) : listener_(address, 0) {
    filler_ = socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    sockaddr_storage sa = address.ToSockaddr(static_cast<uint16_t>(listener_.Port()), length);
    EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr*>(&sa), length), 0);
  }
  ~SilentAddress() { close(filler_); }
  int Port() const { return listener_.Port(); }

 private:
  RawListener listener_;
  int filler_ = -1;
};

class DualStackTest : public ::testing::Test {
 protected:
  // The head start's timer descriptor is made on first use: made now, so that counting
  // descriptors shows only what the attempts leave behind.
  void SetUp() override { loop_.PrepareTimers(); }
  Reactor& loop_ = Reactor::ForThisThread();
};

TEST_F(DualStackTest, ListenerTakesTheFamiliesItsAddressNames) {
  // A client of either family against a listener on each kind of address: whether it is
  // served, and by which address the accepted side names its peer (an IPv4 client of the
  // dual-stack listener by its IPv4 address, not the mapped form).
  const struct {
    const char* listen;
    const char* client;
    const char* peer;  // nullptr: refused
  } cases[] = {
      {"::", "127.0.0.1", "127.0.0.1"}, {"::", "::1", "::1"},        {"::", "[::1]", "::1"},
      {"::1", "::1", "::1"},            {"[::1]", "::1", "::1"},     {"::1", "127.0.0.1", nullptr},
      {"0.0.0.0", "127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "::1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " <- " + c.client);
    TWSocket listener;
    listener.SetAddr(c.listen);
    listener.SetPort("0");
    std::unique_ptr<TWSocket> accepted;
    listener.OnSessionAvailable = [&](TCustomWSocket* s, uint16_t) {
      accepted = std::make_unique<TWSocket>();
      accepted->Dup(s->Accept());
    };
    listener.Listen();
    ASSERT_EQ(listener.State(), wsListening);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(listener.HSocket(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const uint16_t port = ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);

    TWSocket client;
    EventLog log;
    log.Attach(client);
    client.SetAddr(c.client);
    client.SetPort(std::to_string(port));
    client.Connect();
    ASSERT_TRUE(RunUntil(loop_, [&] { return !log.events.empty(); }));
    if (c.peer == nullptr) {
      EXPECT_EQ(log.events.front(), "connected:" + std::to_string(WSAECONNREFUSED));
      continue;
    }
    EXPECT_EQ(log.events.front(), "connected:0");
    ASSERT_TRUE(RunUntil(loop_, [&] { return accepted != nullptr; }));
    EXPECT_EQ(accepted->GetPeerAddr(), c.peer);
    EXPECT_EQ(accepted->PeerIpAddress(), Ip(c.peer));
    // And the connecting side names the listener's address as it was written.
    EXPECT_EQ(client.PeerIpAddress(), Ip(c.client));
    EXPECT_EQ(client.GetPeerPort(), std::to_string(port));
  }
}

TEST_F(DualStackTest, CandidatesAreConnectedToWithoutALookup) {
  RawListener v6(Ip("::1"));
  TWSocket s;
  EventLog log;
  log.Attach(s);
  // A name no resolver knows: any lookup would throw from Connect.
  s.SetAddr("no-such-host.invalid");
  s.SetPort(v6.PortText());
  s.SetAddrCandidates({Ip("::1")});
  s.Connect();
  ASSERT_TRUE(RunUntil(loop_, [&] { return !log.events.empty(); }));
  EXPECT_EQ(log.events.front(), "connected:0");
  EXPECT_EQ(s.PeerIpAddress(), Ip("::1"));
  s.Close();

  // Setting the address again forgets them; an empty list is nothing to connect to, and
  // no licence to look the name up.
  for (bool empty_list : {false, true}) {
    SCOPED_TRACE(empty_list ? "empty list" : "cleared by SetAddr");
    s.SetAddr("no-such-host.invalid");
    if (empty_list) s.SetAddrCandidates({});
    try {
      s.Connect();
      ADD_FAILURE() << "no exception";
    } catch (const ESocketException& e) {
      EXPECT_EQ(e.ErrorCode(), WSAHOST_NOT_FOUND);
      EXPECT_STREQ(e.what(), "WSocketResolveHost: Cannot convert host address 'no-such-host.invalid', Error #11001");
    }
    EXPECT_EQ(s.State(), wsClosed);
  }
}

TEST_F(DualStackTest, FallbackReachesTheAddressThatAnswersAndTellsTheOwnerOnce) {
  // Every listener uses the same port number where it can: the candidates carry no port.
  RawListener v4(Ip("127.0.0.1"));
  const std::string port = v4.PortText();
  // The other family's loopback on that port: nobody listens there, so connects are refused.
  const struct {
    const char* name;
    std::vector<TIpAddress> candidates;
    std::string outcome;
    std::optional<TIpAddress> peer;
  } cases[] = {
      {"refused, then the one that answers", {Ip("::1"), Ip("127.0.0.1")}, "connected:0", Ip("127.0.0.1")},
      {"the first answers", {Ip("127.0.0.1"), Ip("::1")}, "connected:0", Ip("127.0.0.1")},
      {"all refused: the last error", {Ip("::1"), Ip("::1")}, "connected:10061", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds_before = test::OpenFdCount();
    {
      TWSocket s;
      EventLog log;
      log.Attach(s);
      s.SetAddr("127.0.0.1");
      s.SetPort(port);
      s.SetAddrCandidates(c.candidates);
      s.Connect();
      ASSERT_TRUE(RunUntil(loop_, [&] { return !log.events.empty(); }));
      Settle(loop_, 30);
      EXPECT_EQ(log.events.front(), c.outcome);
      if (c.peer) {
        EXPECT_EQ(log.events.size(), 2u) << ::testing::PrintToString(log.events);  // and the first OnDataSent
        EXPECT_EQ(s.PeerIpAddress(), c.peer);
        EXPECT_EQ(s.State(), wsConnected);
      } else {
        ASSERT_EQ(log.events.size(), 2u) << ::testing::PrintToString(log.events);
        EXPECT_EQ(log.events[1].rfind("closed:", 0), 0u);
        EXPECT_EQ(s.State(), wsClosed);
      }
    }
    Settle(loop_);
    EXPECT_EQ(test::OpenFdCount(), fds_before) << "an attempt's handle was left open";
  }
}

TEST_F(DualStackTest, SilentAddressGetsAHeadStartThenTheNextOneWins) {
  // The first address never answers: the next starts after the head start and wins, and
  // the silent attempt is closed. A refusal of the second starts the third at once.
  SilentAddress silent(Ip("::1"));
  const std::string port = std::to_string(silent.Port());
  RawListener answering(Ip("127.0.0.1"), 64, silent.Port());
  const struct {
    const char* name;
    std::vector<TIpAddress> candidates;
  } cases[] = {
      {"silent, answering", {Ip("::1"), Ip("127.0.0.1")}},
      {"silent, refused, answering", {Ip("::1"), Ip("127.0.0.3"), Ip("127.0.0.1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds_before = test::OpenFdCount();
    {
      TWSocket s;
      EventLog log;
      log.Attach(s);
      s.SetAddr("127.0.0.1");
      s.SetPort(port);
      s.SetAddrCandidates(c.candidates);
      const auto start = std::chrono::steady_clock::now();
      s.Connect();
      ASSERT_TRUE(RunUntil(loop_, [&] { return !log.events.empty(); }));
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      EXPECT_EQ(log.events.front(), "connected:0");
      EXPECT_EQ(s.PeerIpAddress(), Ip("127.0.0.1"));
      // The silent address had its head start: the answering one was not tried at once.
      EXPECT_GE(took.count(), TWSocket::kAttemptHeadStartMs - 10);
      std::printf("[ connected after %lld ms ]\n", static_cast<long long>(took.count()));
      Settle(loop_, 30);
      EXPECT_EQ(log.events.size(), 2u) << ::testing::PrintToString(log.events);
    }
    Settle(loop_);
    EXPECT_EQ(test::OpenFdCount(), fds_before) << "an attempt's handle was left open";
  }
}

}  // namespace
}  // namespace mk
