// A test fixture for one thread's sockets: its reactor, and a plain listener on 127.0.0.1
// for them to connect to.
#pragma once

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace mk::test {

class SocketFixture : public ::testing::Test {
 protected:
  // Connects s to the listener and returns the accepted far end, once the connect's own
  // writable notification (and the OnDataSent it brings) is over.
  Peer Connect(TCustomWSocket& s) {
    s.SetAddr("127.0.0.1");
    s.SetPort(std::to_string(listener_.Port()));
    s.Connect();
    Peer peer(listener_.Accept(loop_));
    EXPECT_TRUE(peer.Valid());
    EXPECT_TRUE(RunUntil(loop_, [&] { return s.State() != wsConnecting; }));
    EXPECT_EQ(s.State(), wsConnected);
    Settle(loop_);
    return peer;
  }

  Reactor& loop_ = Reactor::ForThisThread();
  PlainListener listener_;
};

}  // namespace mk::test
