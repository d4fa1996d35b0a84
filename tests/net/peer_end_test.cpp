// How a connection's end reaches a socket whose owner holds reading back (flow control).
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <string>

#include "net/twsocket.h"
#include "test_support.h"

namespace mk {
namespace {

using test::EventLog;
using test::Peer;
using test::RunUntil;
using test::Settle;

class PeerEndTest : public ::testing::Test {
 protected:
  Peer Connect(TCustomWSocket& s) {
    Peer peer = test::ConnectSocket(s, listener_, loop_);
    EXPECT_TRUE(peer.Valid());
    EXPECT_EQ(s.State(), wsConnected);
    return peer;
  }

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

  Reactor& loop_ = Reactor::ForThisThread();
  test::PlainListener listener_;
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

}  // namespace
}  // namespace mk
