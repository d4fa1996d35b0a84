// The TLS stage of the socket family: a client that pins the server's key, a server that
// takes over a connection whose first bytes are a client hello, both driven by one
// thread's reactor like every other socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "net/tls_context.h"
#include "support/fake_socks_server.h"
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

  // A client link to the listener that pins `pin`; the accepted end (not served yet).
  Peer ConnectPinned(TWSocket& client, const std::string& pin) {
    client.SetTlsClient(TTlsContext::Client(), pin);
    client.SetAddr("127.0.0.1");
    client.SetPort(std::to_string(listener_.Port()));
    client.Connect();
    return Peer(listener_.Accept(loop_));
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

TEST_F(TlsWSocketTest, SendsGatheredInARoundArriveWholeAcrossRecordBoundariesBeforeTheEnd) {
  // Sends made inside a round are gathered into full records and the rest is sealed at the
  // round's end: whatever the pieces, the reads and the way the sender ends right after its
  // last send, the peer gets exactly the bytes, and only then the end.
  enum class End { None, ShutDown, Close };
  struct Case {
    int size, block, read;
    End end;
  } cases[] = {
      {1, 1, 8192, End::ShutDown},               // less than a record, then the end at once
      {16384, 4095, 1, End::None},               // exactly one record, read a byte at a time
      {16385, 4095, 16384, End::Close},          // one byte over a record
      {3 * 16384 + 100, 4095, 4095, End::ShutDown},
      {100'000, 16384, 65536, End::Close},       // whole records straight through
      {65543, 1, 4095, End::None},               // a record's worth of one-byte sends, and more
      {200'003, 70'000, 10'000, End::ShutDown},  // sends larger than a record
  };
  auto context = ServerContext(key_);
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", sends of " + std::to_string(c.block) + ", reads of " +
                 std::to_string(c.read) + ", end " + std::to_string(static_cast<int>(c.end)));
    TWSocket client, server;
    EventLog log;
    log.Attach(client);
    client.SetTlsClient(TTlsContext::Client(), context->Pin());
    client.SetAddr("127.0.0.1");
    client.SetPort(std::to_string(listener_.Port()));
    client.Connect();
    Peer peer(listener_.Accept(loop_));
    ASSERT_TRUE(peer.Valid());
    std::string got;
    size_t got_at_end = std::string::npos;
    server.Dup(::dup(peer.Fd()));
    server.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
      std::string buf(static_cast<size_t>(c.read), '\0');
      int n = s->Receive(buf.data(), c.read);
      if (n <= 0) return;
      if (!server.TlsActive()) {
        ASSERT_TRUE(server.StartTlsServer(context, std::string_view(buf.data(), static_cast<size_t>(n))));
        return;
      }
      got.append(buf.data(), static_cast<size_t>(n));
    };
    server.OnSessionClosed = [&](TCustomWSocket*, uint16_t) { got_at_end = got.size(); };
    ASSERT_TRUE(RunUntil(loop_, [&] { return log.connected > 0; }));
    ASSERT_EQ(log.events.front(), "connected:0");

    const std::string data = test::Pattern(static_cast<size_t>(c.size));
    loop_.Post([&] {
      for (int at = 0; at < c.size; at += c.block) client.Send(data.data() + at, std::min(c.block, c.size - at));
      if (c.end == End::ShutDown) client.ShutDown(1);
      if (c.end == End::Close) client.Close();
    });
    ASSERT_TRUE(RunUntil(loop_, [&] { return got.size() >= data.size() || got_at_end != std::string::npos; }));
    if (c.end != End::None) {
      ASSERT_TRUE(RunUntil(loop_, [&] { return got_at_end != std::string::npos; }));
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    if (c.end != End::None) {
      EXPECT_EQ(got_at_end, data.size());
    }
    client.Abort();
    server.Abort();
    test::Settle(loop_);
  }
}

TEST_F(TlsWSocketTest, AnEndTheServerMarksIsToldFromEveryOtherOrderlyEnd) {
  // The mark is a key update right before the orderly end: bytes between the two, or an
  // end without it, are ordinary ends. Every byte sent before the mark arrives first. A
  // TCP end without the TLS end-of-stream (a node that died, a cut on the way) is no
  // orderly end at all: an answer that runs to the close must not pass for whole.
  enum class End { kClose, kShutDown, kBareTcpEnd };
  struct Case {
    const char* name;
    bool mark;
    const char* after_mark;
    End end;
    bool marked;
    int close_error;
  } cases[] = {
      {"marked", true, "", End::kClose, true, 0},
      {"an orderly end without the mark", false, "", End::kClose, false, 0},
      {"the end of the server's sending only", false, "", End::kShutDown, false, 0},
      {"bytes after the mark", true, "more", End::kClose, false, 0},
      {"a TCP end without the TLS end-of-stream", false, "", End::kBareTcpEnd, false, tlsStreamCut},
  };
  auto context = ServerContext(key_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TWSocket client;
    EventLog log;
    log.Attach(client);
    bool marked_at_close = false;
    auto logged_close = client.OnSessionClosed;
    client.OnSessionClosed = [&](TCustomWSocket* s, uint16_t e) {
      marked_at_close = client.TlsEndMarked();
      logged_close(s, e);
    };
    Peer peer = ConnectPinned(client, context->Pin());
    ASSERT_TRUE(peer.Valid());
    server_data_.clear();
    Serve(peer, context);
    ASSERT_TRUE(RunUntil(loop_, [&] { return log.connected > 0; }));
    client.Send("asked", 5);
    ASSERT_TRUE(RunUntil(loop_, [&] { return server_data_ == "asked"; }));
    EXPECT_TRUE(server_.TlsPeerTakesEndMark());
    const std::string answer = test::Pattern(50'000);
    server_.Send(answer.data(), static_cast<int>(answer.size()));
    if (c.mark) {
      EXPECT_TRUE(server_.SendEndMark());
    }
    server_.Send(c.after_mark, static_cast<int>(std::strlen(c.after_mark)));
    ASSERT_TRUE(RunUntil(loop_, [&] { return server_.AllSent(); }));
    if (c.end == End::kBareTcpEnd) {
      ::shutdown(server_.HSocket(), SHUT_WR);  // past the TLS stage
    } else if (c.end == End::kShutDown) {
      server_.ShutDown(1);
    } else {
      server_.Close();
    }
    ASSERT_TRUE(RunUntil(loop_, [&] { return log.closed > 0; }));
    server_.Abort();
    EXPECT_EQ(log.close_error, c.close_error);
    EXPECT_TRUE(log.data == answer + c.after_mark);
    EXPECT_EQ(marked_at_close, c.marked);
  }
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
    Peer peer = ConnectPinned(client, real->Pin());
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

// Links to nodes, one after another, as an agent makes them: what the client saw.
TEST_F(TlsWSocketTest, AnIdleLinkWhoseDescriptorTheReactorRefusesIsClosedNotAdopted) {
  // The reactor refuses a descriptor that cannot be polled (a device without events
  // stands in for a connection the system will not watch any more). A socket that took it
  // anyway would send and never hear an answer, and nothing would close it.
  TIdleLink link;
  link.context = TTlsContext::Client();
  link.ssl = SSL_new(link.context->get());
  link.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(link.fd, 0);
  const int fd = link.fd;
  TWSocket s;
  EventLog log;
  log.Attach(s);
  EXPECT_FALSE(s.AdoptIdleLink(std::move(link)));
  EXPECT_NE(s.State(), wsConnected);
  EXPECT_EQ(s.HSocket(), -1);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the refused descriptor is still open";
  EXPECT_EQ(log.errors, 1) << "the refusal is reported";
}

class TlsResumeTest : public test::SocketFixture {
 protected:
  struct Seen {
    std::string first_event;  // the client's first event: "connected:0" once the pin held
    bool resumed = false;
    std::string pin;
    std::string client_got, server_got;
  };

  // One link to a server with `context`, the client pinning `pin`: the client sends `up_`,
  // the server answers `down_` once it has all of it (a node's ticket goes out with the
  // answer), and the client ends the link.
  Seen Link(const std::shared_ptr<TTlsContext>& context, const std::string& pin, int socks_port = 0) {
    TWSocket client, server;
    EventLog log;
    log.Attach(client);
    client.SetTlsClient(TTlsContext::Client(), pin);
    if (socks_port) {
      client.SetSocksServer("127.0.0.1");
      client.SetSocksPort(std::to_string(socks_port));
    }
    client.SetAddr("127.0.0.1");
    client.SetPort(std::to_string(listener_.Port()));
    client.Connect();
    Peer peer(listener_.Accept(loop_));
    EXPECT_TRUE(peer.Valid());
    Seen seen;
    server.Dup(::dup(peer.Fd()));
    server.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
      char buf[8192];
      int n = s->Receive(buf, sizeof buf);
      if (n <= 0) return;
      if (!server.TlsActive()) {
        EXPECT_TRUE(server.StartTlsServer(context, std::string_view(buf, static_cast<size_t>(n))));
        return;
      }
      seen.server_got.append(buf, static_cast<size_t>(n));
      if (seen.server_got.size() == up_.size()) server.Send(down_.data(), static_cast<int>(down_.size()));
    };
    EXPECT_TRUE(RunUntil(loop_, [&] { return log.connected > 0; }));
    // Read now: the socket forgets them with the link.
    seen.resumed = client.TlsResumed();
    seen.pin = client.TlsPeerPin();
    if (log.connected > 0 && log.events.front() == "connected:0") {
      client.Send(up_.data(), static_cast<int>(up_.size()));
      EXPECT_TRUE(RunUntil(loop_, [&] { return log.data.size() >= down_.size() || log.closed > 0; }));
      client.Close();
    }
    EXPECT_TRUE(RunUntil(loop_, [&] { return client.State() == wsClosed; }));
    seen.first_event = log.events.empty() ? "" : log.events.front();
    seen.client_got = log.data;
    server.Close();
    test::Settle(loop_);
    return seen;
  }

  void ExpectWhole(const Seen& seen) {
    EXPECT_EQ(seen.first_event, "connected:0");
    EXPECT_TRUE(seen.server_got == up_);
    EXPECT_TRUE(seen.client_got == down_);
  }

  const std::string up_ = test::Pattern(70'000);
  const std::string down_ = test::Pattern(300'000);
  const std::string key_ = NewPrivateKeyPem();
};

TEST_F(TlsResumeTest, LinkToANodeUsedBeforeResumesCarriesExactBytesAndItsSessionStaysWithItsPin) {
  auto node = ServerContext(key_);
  auto other = ServerContext(NewPrivateKeyPem());

  Seen first = Link(node, node->Pin());
  ExpectWhole(first);
  EXPECT_FALSE(first.resumed);
  EXPECT_EQ(NodeSessionCount(node->Pin()), 1u);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Seen again = Link(node, node->Pin());
    ExpectWhole(again);
    EXPECT_TRUE(again.resumed);
    EXPECT_EQ(again.pin, node->Pin());  // the pin is known (and held) on a resumed link too
    EXPECT_EQ(NodeSessionCount(node->Pin()), 1u);  // one offered and gone, a new one kept
  }

  // Another node is never offered the first one's session.
  Seen elsewhere = Link(other, other->Pin());
  ExpectWhole(elsewhere);
  EXPECT_FALSE(elsewhere.resumed);
  EXPECT_EQ(NodeSessionCount(node->Pin()), 1u);
}

TEST_F(TlsResumeTest, NoSessionOpensALinkToAnotherKeyAndARestartedNodeHandshakesAfresh) {
  auto node = ServerContext(key_);
  ExpectWhole(Link(node, node->Pin()));
  ASSERT_EQ(NodeSessionCount(node->Pin()), 1u);

  // Another key on the node's address: the session offered to it opens nothing, the full
  // handshake that follows fails the pin as it always did, and not a byte goes there.
  Seen impostor = Link(ServerContext(NewPrivateKeyPem()), node->Pin());
  EXPECT_EQ(impostor.first_event, "connected:" + std::to_string(tlsPinMismatch));
  EXPECT_EQ(impostor.server_got, "");
  EXPECT_FALSE(impostor.resumed);
  EXPECT_EQ(NodeSessionCount(node->Pin()), 0u);  // nothing it sent is kept under the pin

  // The node again, restarted: the same key in a new context, whose ticket key is new.
  ExpectWhole(Link(node, node->Pin()));
  auto restarted = ServerContext(key_);
  Seen after_restart = Link(restarted, restarted->Pin());
  ExpectWhole(after_restart);
  EXPECT_FALSE(after_restart.resumed);
  Seen next = Link(restarted, restarted->Pin());
  ExpectWhole(next);
  EXPECT_TRUE(next.resumed);
}

TEST_F(TlsResumeTest, LinkThroughSocksNeitherOffersNorKeepsASession) {
  // The node sees the SOCKS server's address there, not ours: a ticket would be the one
  // thing that ties those links to the direct ones.
  auto node = ServerContext(key_);
  ExpectWhole(Link(node, node->Pin()));
  ASSERT_EQ(NodeSessionCount(node->Pin()), 1u);
  test::FakeSocksServer socks(listener_.Port());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Seen relayed = Link(node, node->Pin(), socks.Port());
    ExpectWhole(relayed);
    EXPECT_FALSE(relayed.resumed);
    EXPECT_EQ(NodeSessionCount(node->Pin()), 1u);
  }
  EXPECT_EQ(socks.Requests().size(), 2u);
  EXPECT_TRUE(Link(node, node->Pin()).resumed);
}

}  // namespace
}  // namespace mk
