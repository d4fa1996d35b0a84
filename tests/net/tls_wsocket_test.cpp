// The TLS stage of the socket family: a client that pins the server's key, a server that
// takes over a connection whose first bytes are a client hello, both driven by one
// thread's reactor like every other socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/tls_context.h"
#include "net/twsocket.h"
#include "socket_fixture.h"

namespace mk {
namespace {

using test::EventLog;
using test::Peer;
using test::RunUntil;

std::shared_ptr<TTlsContext> ServerContext(const std::string& key_pem) {
  std::string error;
  auto context = TTlsContext::Server(key_pem, error);
  EXPECT_TRUE(context) << error;
  return context;
}

class TlsWSocketTest : public test::SocketFixture {
 protected:
  // The server end: adopts the accepted connection and, like a node, turns to TLS on the
  // first bytes it reads.
  void Serve(Peer& peer, std::shared_ptr<TTlsContext> context) {
    server_.Dup(::dup(peer.Fd()));
    server_.OnDataAvailable = [this, context](TCustomWSocket* s, uint16_t) {
      char buf[8192];
      int n = s->Receive(buf, sizeof buf);
      if (n <= 0) return;
      if (!server_.TlsActive()) {
        ASSERT_TRUE(server_.StartTlsServer(context, std::string_view(buf, static_cast<size_t>(n))));
        return;
      }
      server_data_.append(buf, static_cast<size_t>(n));
    };
    server_.OnSessionClosed = [this](TCustomWSocket*, uint16_t e) { server_close_ = e; };
  }

  std::string key_ = NewPrivateKeyPem();
  TWSocket server_;
  std::string server_data_;
  int server_close_ = -1;
};

TEST_F(TlsWSocketTest, PinnedLinkCarriesBothDirectionsWholeAndTheOwnerHearsOfItOnlyWhenPrivate) {
  auto context = ServerContext(key_);
  TWSocket client;
  EventLog log;
  log.Attach(client);
  client.SetTlsClient(TTlsContext::Client(), context->Pin());
  Peer peer = [&] {
    client.SetAddr("127.0.0.1");
    client.SetPort(std::to_string(listener_.Port()));
    client.Connect();
    return Peer(listener_.Accept(loop_));
  }();
  ASSERT_TRUE(peer.Valid());
  Serve(peer, context);
  ASSERT_TRUE(RunUntil(loop_, [&] { return log.connected > 0; }));
  EXPECT_EQ(log.events.front(), "connected:0");
  EXPECT_EQ(client.TlsPeerPin(), context->Pin());

  // More than the receive loop's turn and many records, each way; the client pauses half
  // way, so decrypted bytes held by the stage must wait for Resume and then all arrive.
  const std::string up = test::Pattern(700'000);
  client.Send(up.data(), static_cast<int>(up.size()));
  ASSERT_TRUE(RunUntil(loop_, [&] { return server_data_.size() == up.size(); }));
  EXPECT_TRUE(server_data_ == up);

  const std::string down = test::Pattern(900'000);
  server_.Send(down.data(), static_cast<int>(down.size()));
  ASSERT_TRUE(RunUntil(loop_, [&] { return log.data.size() >= 100'000; }));
  client.Pause();
  test::Settle(loop_);
  const size_t while_paused = log.data.size();
  test::Settle(loop_);
  EXPECT_EQ(log.data.size(), while_paused);
  client.Resume();
  ASSERT_TRUE(RunUntil(loop_, [&] { return log.data.size() == down.size(); }));
  EXPECT_TRUE(log.data == down);

  // An orderly end after the last bytes: the peer gets them all, then the end.
  server_.Send("tail", 4);
  server_.Close();
  ASSERT_TRUE(RunUntil(loop_, [&] { return log.closed > 0; }));
  EXPECT_EQ(log.data.size(), down.size() + 4);
  EXPECT_EQ(log.close_error, 0);
}

TEST_F(TlsWSocketTest, KeyOtherThanThePinnedOneFailsTheConnectAndNothingIsSent) {
  // The table: a server with another key (an impostor on the path), and one without TLS.
  for (bool impostor_speaks_tls : {true, false}) {
    SCOPED_TRACE(impostor_speaks_tls ? "impostor with another key" : "peer without TLS");
    auto real = ServerContext(key_);
    auto impostor = ServerContext(NewPrivateKeyPem());
    TWSocket client;
    EventLog log;
    log.Attach(client);
    client.SetTlsClient(TTlsContext::Client(), real->Pin());
    client.SetAddr("127.0.0.1");
    client.SetPort(std::to_string(listener_.Port()));
    client.Connect();
    Peer peer(listener_.Accept(loop_));
    ASSERT_TRUE(peer.Valid());
    server_data_.clear();
    if (impostor_speaks_tls) {
      Serve(peer, impostor);
    } else {
      // Reads the hello and closes, as an old node would after a first line it cannot use.
      EXPECT_EQ(peer.ReadExactly(loop_, 1), "\x16");
      peer = Peer(-1);
    }
    ASSERT_TRUE(RunUntil(loop_, [&] { return log.closed > 0; }));
    ASSERT_FALSE(log.events.empty());
    // The impostor is named as such; a peer that breaks off fails with its close's error.
    if (impostor_speaks_tls)
      EXPECT_EQ(log.events.front(), "connected:" + std::to_string(tlsPinMismatch));
    else
      EXPECT_NE(log.events.front(), "connected:0");
    EXPECT_EQ(log.connected, 1);
    EXPECT_EQ(client.State(), wsClosed);  // nothing can go to that peer any more
    EXPECT_EQ(server_data_, "");
    if (impostor_speaks_tls) server_.Close();
  }
}

}  // namespace
}  // namespace mk
