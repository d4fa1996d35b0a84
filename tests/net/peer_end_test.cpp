// How the peer's end reaches a socket: one whose owner holds reading back (flow control),
// and one that keeps its connection open for sending after the peer has stopped (half-close).
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>

#include "net/twsocket.h"
#include "socket_fixture.h"

namespace mk {
namespace {

using test::EventLog;
using test::Peer;
using test::RunUntil;
using test::Settle;

class PeerEndTest : public test::SocketFixture {
 protected:
  // Pauses s and has the peer send as much as s's kernel buffer surely holds (up to 1 MiB),
  // then waits until all of it waits there, unread. Returns what was sent.
  std::string FillPausedSocket(TCustomWSocket& s, Peer& peer) {
    int wanted = 4 << 20;
    setsockopt(s.HSocket(), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    int granted = 0;
    socklen_t len = sizeof granted;
    getsockopt(s.HSocket(), SOL_SOCKET, SO_RCVBUF, &granted, &len);
    s.Pause();
    const std::string payload = test::Pattern(std::min<size_t>(1 << 20, static_cast<size_t>(granted) / 4));
    EXPECT_TRUE(peer.SendAll(loop_, payload));
    EXPECT_TRUE(RunUntil(loop_, [&] { return KernelHolds(s) == static_cast<int>(payload.size()); }));
    return payload;
  }

  static int KernelHolds(TCustomWSocket& s) {
    int count = -1;
    ioctl(s.HSocket(), FIONREAD, &count);
    return count;
  }
};

TEST_F(PeerEndTest, PausedSocketReadsNothingWhileItsPeerIsStillThere) {
  TWSocket s;
  EventLog log;
  log.Attach(s);
  Peer peer = Connect(s);
  const std::string payload = FillPausedSocket(s, peer);
  Settle(loop_);
  EXPECT_EQ(log.data, "");
  EXPECT_EQ(log.closed, 0);
  EXPECT_TRUE(test::ReactorIdle(loop_));  // the waiting bytes do not wake the loop either

  s.Resume();
  ASSERT_TRUE(RunUntil(loop_, [&] { return log.data.size() == payload.size(); }));
  EXPECT_TRUE(log.data == payload);
}

TEST_F(PeerEndTest, PausedSocketHearsItsPeerLeaveAndGetsAllItSentFirst) {
  const struct {
    const char* name;
    void (*leave)(Peer&);
  } cases[] = {
      {"close", [](Peer& p) { p.Close(); }},
      {"end of sending", [](Peer& p) { shutdown(p.Fd(), SHUT_WR); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TWSocket s;
    EventLog log;
    log.Attach(s);
    Peer peer = Connect(s);
    const std::string payload = FillPausedSocket(s, peer);

    c.leave(peer);
    ASSERT_TRUE(RunUntil(loop_, [&] { return log.closed > 0; }));
    Settle(loop_);
    EXPECT_EQ(log.closed, 1);
    EXPECT_EQ(log.close_error, 0);
    EXPECT_EQ(log.data_at_close, payload.size());
    EXPECT_TRUE(log.data == payload) << "received " << log.data.size() << " of " << payload.size() << " bytes";
    EXPECT_EQ(s.State(), wsClosed);
  }
}

TEST_F(PeerEndTest, APauseWithBytesReadAheadDoesNotCutTheLastDrainShort) {
  // The owner pauses the socket after its first small read (as flow control does), while
  // the socket still holds most of a read that took all the kernel had at that moment.
  // The peer then sends far more and leaves: the drain at its end must not take "the
  // kernel had no more" of that old read for the kernel's state now.
  TWSocket s;
  EventLog log;
  log.Attach(s);
  s.OnDataAvailable = [&](TCustomWSocket* sock, uint16_t) {
    char buf[4096];
    int n = sock->Receive(buf, sizeof buf);
    if (n > 0) log.data.append(buf, static_cast<size_t>(n));
    if (log.data.size() <= sizeof buf) sock->Pause();
  };
  Peer peer = Connect(s);
  const std::string first = test::Pattern(20000);
  ASSERT_TRUE(peer.SendAll(loop_, first));
  ASSERT_TRUE(RunUntil(loop_, [&] { return s.Paused(); }));
  ASSERT_LT(log.data.size(), first.size()) << "the rest of the first read is held";
  const std::string rest = FillPausedSocket(s, peer);
  peer.Close();
  ASSERT_TRUE(RunUntil(loop_, [&] { return log.closed > 0; }));
  EXPECT_EQ(log.close_error, 0);
  EXPECT_EQ(log.data_at_close, first.size() + rest.size()) << "the close came before all the peer sent";
  EXPECT_TRUE(log.data == first + rest);
}

TEST_F(PeerEndTest, PausedSocketHearsAReset) {
  TWSocket s;
  EventLog log;
  log.Attach(s);
  Peer peer = Connect(s);
  s.Pause();
  peer.Reset();
  ASSERT_TRUE(RunUntil(loop_, [&] { return log.closed > 0; }));
  Settle(loop_);
  EXPECT_EQ(log.closed, 1);
  EXPECT_EQ(log.close_error, WSAECONNRESET);
  EXPECT_EQ(s.State(), wsClosed);
}

// ---------------------------------------------------------------- half-close

struct HalfCloseCase {
  std::string name;
  TWSocketOptions options;
  bool handler;       // OnPeerShutdown assigned
  bool paused;        // the owner holds reading back when the peer stops
  bool stays_open;    // the peer's end of sending leaves the connection open
  std::function<void(TWSocket& s, Peer& peer)> end;  // how a connection left open ends
  int close_error;
};

void PrintTo(const HalfCloseCase& c, std::ostream* os) { *os << c.name; }

class HalfCloseTest : public PeerEndTest, public ::testing::WithParamInterface<HalfCloseCase> {};

TEST_P(HalfCloseTest, PeerThatStopsSendingStillGetsTheAnswer) {
  const HalfCloseCase& c = GetParam();
  TWSocket s;
  EventLog log;
  log.Attach(s);
  s.ComponentOptions = c.options;
  int shutdowns = 0;
  size_t data_at_shutdown = 0;
  if (c.handler) {
    s.OnPeerShutdown = [&](TCustomWSocket* x) {
      ++shutdowns;
      data_at_shutdown = log.data.size();
      EXPECT_TRUE(x->PeerShutdown());
    };
  }
  Peer peer = Connect(s);
  if (c.paused) s.Pause();
  ASSERT_TRUE(peer.SendAll(loop_, "abc"));
  shutdown(peer.Fd(), SHUT_WR);
  ASSERT_TRUE(RunUntil(loop_, [&] { return shutdowns > 0 || log.closed > 0; }));
  Settle(loop_);
  EXPECT_EQ(log.data, "abc");

  if (!c.stays_open) {
    EXPECT_EQ(shutdowns, 0);
    EXPECT_EQ(log.closed, 1);
    EXPECT_EQ(log.data_at_close, 3u);
    EXPECT_EQ(s.State(), wsClosed);
    EXPECT_EQ(peer.ReadUntilClosed(loop_), "");
    EXPECT_EQ(peer.EndError(), 0);
    return;
  }
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(data_at_shutdown, 3u);
  EXPECT_EQ(log.closed, 0);
  EXPECT_EQ(s.State(), wsConnected);
  EXPECT_TRUE(s.PeerShutdown());
  EXPECT_TRUE(test::ReactorIdle(loop_));  // the end of the stream no longer wakes the loop

  // More than the kernel takes at once, so part of it goes out on writable notifications.
  const std::string reply = test::Pattern(4 << 20);
  s.Send(reply.data(), static_cast<int>(reply.size()));
  EXPECT_TRUE(peer.ReadExactly(loop_, reply.size()) == reply);
  ASSERT_TRUE(RunUntil(loop_, [&] { return s.AllSent(); }));
  Settle(loop_);
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(log.closed, 0);

  c.end(s, peer);
  ASSERT_TRUE(RunUntil(loop_, [&] { return log.closed > 0; }));
  Settle(loop_);
  EXPECT_EQ(log.closed, 1);
  EXPECT_EQ(log.close_error, c.close_error);
  EXPECT_EQ(s.State(), wsClosed);
  if (c.close_error == 0) {
    EXPECT_EQ(peer.ReadUntilClosed(loop_), "");
    EXPECT_EQ(peer.EndError(), 0);
  }
}

void OwnClose(TWSocket& s, Peer&) { s.Close(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, HalfCloseTest,
    ::testing::Values(
        HalfCloseCase{"ThenOwnClose", wsoHalfClose, true, false, true, OwnClose, 0},
        HalfCloseCase{"ThenOwnShutDown", wsoHalfClose, true, false, true,
                      [](TWSocket& s, Peer&) { s.ShutDown(1); }, 0},
        HalfCloseCase{"ThenPeerReset", wsoHalfClose, true, false, true, [](TWSocket&, Peer& p) { p.Reset(); },
                      WSAECONNRESET},
        HalfCloseCase{"WhilePaused", wsoHalfClose, true, true, true, OwnClose, 0},
        HalfCloseCase{"WithoutTheOption", 0, true, false, false, nullptr, 0},
        HalfCloseCase{"OptionWithoutAHandler", wsoHalfClose, false, false, false, nullptr, 0},
        HalfCloseCase{"WithoutTheOptionWhilePaused", 0, true, true, false, nullptr, 0}),
    [](const ::testing::TestParamInfo<HalfCloseCase>& p) { return p.param.name; });

}  // namespace
}  // namespace mk
