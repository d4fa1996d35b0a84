// Many connections opened and ended in every way leave no descriptor, thread or socket
// object behind.
#include <gtest/gtest.h>

#include <memory>

#include "net/twsocket.h"
#include "support/test_support.h"

namespace mk {
namespace {

using test::RunUntil;

TEST(Leaks, ThousandConnectionsLeaveNothingBehind) {
  Reactor& loop = Reactor::ForThisThread();  // its own descriptors belong to the baseline
  const int fds = test::OpenFdCount();
  const int threads = test::BaselineThreadCount();
  const int sockets = TCustomWSocket::LiveSocketCount();
  {
    TWSocket listener;
    std::unique_ptr<TWSocket> accepted;
    int accepted_closed = 0;
    listener.OnSessionAvailable = [&](TCustomWSocket* x, uint16_t) {
      auto s = std::make_unique<TWSocket>();
      s->OnSessionClosed = [&](TCustomWSocket*, uint16_t) { ++accepted_closed; };
      s->OnDataAvailable = [](TCustomWSocket* y, uint16_t) {
        y->ReceiveStr();
        y->Close();  // the client's farewell ends the connection from this side
      };
      s->Dup(x->Accept());
      accepted = std::move(s);  // the previous one has closed already
    };
    listener.SetAddr("127.0.0.1");
    listener.SetPort("0");
    listener.Listen();
    ASSERT_EQ(listener.State(), wsListening);

    TWSocket client;  // one object for every connection
    int client_closed = 0;
    int lookups = 0;
    client.OnSessionClosed = [&](TCustomWSocket*, uint16_t) { ++client_closed; };
    client.OnDnsLookupDone = [&](TCustomWSocket*, uint16_t) { ++lookups; };
    client.SetAddr("127.0.0.1");
    client.SetPort(std::to_string(test::LocalPortOf(listener.HSocket())));

    constexpr int kConnections = 1000;
    for (int i = 0; i < kConnections; ++i) {
      client.Connect();
      ASSERT_TRUE(RunUntil(loop, [&] {
        return client.State() == wsConnected && accepted && accepted->State() == wsConnected;
      })) << "connection " << i;
      switch (i % 5) {
        case 0: client.Close(); break;
        case 1: accepted->Close(); break;
        case 2: client.Abort(); break;
        case 3: accepted->CloseDelayed(); break;
        case 4: client.SendStr("bye"); break;
      }
      ASSERT_TRUE(RunUntil(loop, [&] { return client_closed == i + 1 && accepted_closed == i + 1; }))
          << "connection " << i;
      // Name lookups now and then: each runs on a thread of its own.
      if (i % 100 == 0) {
        client.DnsLookup("localhost");
        ASSERT_TRUE(RunUntil(loop, [&] { return lookups == i / 100 + 1; }));
      }
    }
    EXPECT_EQ(TCustomWSocket::LiveSocketCount(), sockets + 3);
  }
  EXPECT_EQ(TCustomWSocket::LiveSocketCount(), sockets);
  // Lookup threads end on their own, a moment after they delivered.
  EXPECT_TRUE(RunUntil(loop, [&] { return test::OpenFdCount() == fds && test::ThreadCount() <= threads; }))
      << "descriptors " << test::OpenFdCount() << " (were " << fds << "), threads " << test::ThreadCount()
      << " (were " << threads << ")";
}

}  // namespace
}  // namespace mk
