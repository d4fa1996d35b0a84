// The socket server: greeting, client limit, client names, and the deferred destruction of
// closed clients.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "net/wsocket_server.h"
#include "support/test_support.h"

namespace mk {
namespace {

using test::Peer;
using test::RunUntil;
using test::Settle;

// Fixture giving each test a server named "Srv" that listens on a system-chosen loopback port,
// plus a tally of disconnect events per client name so tests can compare exact maps.
class ServerTest : public ::testing::Test {
 protected:
  // Every disconnect must come from this server with error 0. Counting by client name makes a
  // second report for the same client show up as a count of 2 rather than pass unnoticed.
  void SetUp() override {
    server_.Name = "Srv";
    server_.OnClientDisconnect = [this](TCustomWSocketServer* sender, TWSocketClient* client, uint16_t error) {
      EXPECT_EQ(sender, &server_);
      EXPECT_EQ(error, 0);
      EXPECT_TRUE(server_.IsClient(client));  // raised before the client goes
      ++disconnects_[client->Name];
    };
    Listen();
  }

  // Port "0" leaves the choice to the system, so port_ is read back from the listening handle
  // afterwards. Tests call this again after server_.Close() to listen anew.
  void Listen() {
    server_.SetAddr("127.0.0.1");
    server_.SetPort("0");
    server_.Listen();
    ASSERT_EQ(server_.State(), wsListening);
    port_ = test::LocalPortOf(server_.HSocket());
  }

  // Makes every client echo what it receives.
  void EchoClients() {
    // The handler is set per client inside OnClientConnect, so only clients accepted after this
    // call echo. A read that returns nothing sends nothing back.
    server_.OnClientConnect = [](TCustomWSocketServer*, TWSocketClient* client, uint16_t) {
      client->OnDataAvailable = [](TCustomWSocket* x, uint16_t) {
        std::string text = x->ReceiveStr();
        if (!text.empty()) x->SendStr(text);
      };
    };
  }

  // Sums the per-name tally; e.g. {"SrvClient2": 1} gives 1.
  int TotalDisconnects() const {
    int n = 0;
    for (const auto& [name, count] : disconnects_) n += count;
    return n;
  }

  // The tests pump this thread's reactor through RunUntil, Settle and the Peer reads while they
  // wait, and that is when the server's socket events get dispatched.
  Reactor& loop_ = Reactor::ForThisThread();
  TWSocketServer server_;
  int port_ = -1;
  std::map<std::string, int> disconnects_;
};

// The banner line is "Welcome to TcpSrv" plus CRLF: 17 + 2 = 19 bytes. With one client, index 1
// and index -1 both give nullptr instead of failing.
TEST_F(ServerTest, NewClientIsGreetedWithTheBanner) {
  Peer peer = Peer::ConnectTo(port_);
  EXPECT_EQ(peer.ReadExactly(loop_, 19), "Welcome to TcpSrv\r\n");
  ASSERT_EQ(server_.ClientCount(), 1);
  TWSocketClient* client = server_.GetClient(0);
  EXPECT_EQ(client->Server, &server_);
  EXPECT_EQ(client->PeerAddr(), "127.0.0.1");
  EXPECT_EQ(client->PeerPort(), std::to_string(peer.Port()));
  EXPECT_EQ(server_.GetClient(1), nullptr);
  EXPECT_EQ(server_.GetClient(-1), nullptr);

  peer.Close();
  ASSERT_TRUE(RunUntil(loop_, [&] { return server_.ClientCount() == 0; }));
  // The client's name joins the server's Name, "Client" and its number.
  EXPECT_EQ(disconnects_, (std::map<std::string, int>{{"SrvClient1", 1}}));
}

// With Banner empty nothing comes before the echo, so the first 4 bytes read must be "ping"
// itself.
TEST_F(ServerTest, EmptyBannerSendsNothing) {
  server_.Banner = "";
  EchoClients();
  Peer peer = Peer::ConnectTo(port_);
  ASSERT_TRUE(peer.SendAll(loop_, "ping"));
  // The first bytes back are the echo: no greeting came before it.
  EXPECT_EQ(peer.ReadExactly(loop_, 4), "ping");
}

// The refused second connection still gets a client object, named SrvClient2. It sends the refusal
// text, is closed and is reported as a disconnect while ClientCount stays at 1. The echo
// afterwards shows the first client kept working.
TEST_F(ServerTest, ClientAboveMaxClientsIsTurnedAwayAndTheFirstIsUnaffected) {
  server_.MaxClients = 1;
  EchoClients();
  Peer first = Peer::ConnectTo(port_);
  EXPECT_EQ(first.ReadExactly(loop_, 19), "Welcome to TcpSrv\r\n");

  Peer second = Peer::ConnectTo(port_);
  EXPECT_EQ(second.ReadUntilClosed(loop_), "Sorry, too many clients\r\n");
  EXPECT_TRUE(second.SawEof());
  ASSERT_TRUE(RunUntil(loop_, [&] { return TotalDisconnects() == 1; }));
  EXPECT_EQ(disconnects_["SrvClient2"], 1);
  EXPECT_EQ(server_.ClientCount(), 1);

  ASSERT_TRUE(first.SendAll(loop_, "still here"));
  EXPECT_EQ(first.ReadExactly(loop_, 10), "still here");
}

// Closing inside OnClientConnect suppresses the banner. Settle after the count reaches 0 gives a
// late duplicate disconnect time to appear before the map is compared.
TEST_F(ServerTest, ClientClosedInOnClientConnectGetsNoBanner) {
  server_.OnClientConnect = [](TCustomWSocketServer*, TWSocketClient* client, uint16_t) { client->Close(); };
  Peer peer = Peer::ConnectTo(port_);
  EXPECT_EQ(peer.ReadUntilClosed(loop_), "");
  EXPECT_TRUE(peer.SawEof());
  ASSERT_TRUE(RunUntil(loop_, [&] { return server_.ClientCount() == 0; }));
  Settle(loop_);
  EXPECT_EQ(disconnects_, (std::map<std::string, int>{{"SrvClient1", 1}}));
}

// The OnSessionClosed handler calls Close, Abort and CloseDelayed on a socket that is already
// closing. The object must still be valid and listed during its own event and leave the list only
// on a later turn. Exactly one close event and one disconnect must result.
TEST_F(ServerTest, ClosedClientLivesThroughItsOwnEventsAndGoesOnALaterTurn) {
  bool listed_at_close = false;
  int close_events = 0;
  server_.OnClientConnect = [&](TCustomWSocketServer*, TWSocketClient* client, uint16_t) {
    client->OnSessionClosed = [&, client](TCustomWSocket* x, uint16_t) {
      ++close_events;
      listed_at_close = server_.IsClient(client);
      // Touch the object and report its end again in every way: it must still be there,
      // and the server must still hear of it only once.
      EXPECT_EQ(client->Banner, "Welcome to TcpSrv");
      x->Close();
      x->Abort();
      x->CloseDelayed();
    };
  };
  Peer peer = Peer::ConnectTo(port_);
  EXPECT_EQ(peer.ReadExactly(loop_, 19), "Welcome to TcpSrv\r\n");
  peer.Close();
  ASSERT_TRUE(RunUntil(loop_, [&] { return close_events > 0; }));
  EXPECT_TRUE(listed_at_close);
  ASSERT_TRUE(RunUntil(loop_, [&] { return server_.ClientCount() == 0; }));
  Settle(loop_);
  EXPECT_EQ(close_events, 1);
  EXPECT_EQ(disconnects_, (std::map<std::string, int>{{"SrvClient1", 1}}));
}

// Client numbers come from ClientNum, which Close and Listen do not reset. Three connections, a
// restart and two more give SrvClient1 to SrvClient5.
TEST_F(ServerTest, ClientNamesRunOnAcrossConnectionsAndRestarts) {
  std::vector<std::string> names;
  server_.OnClientConnect = [&](TCustomWSocketServer*, TWSocketClient* client, uint16_t) {
    names.push_back(client->Name);
  };
  auto connect_and_leave = [&] {
    Peer peer = Peer::ConnectTo(port_);
    ASSERT_TRUE(RunUntil(loop_, [&] { return server_.ClientCount() == 1; }));
    peer.Close();
    ASSERT_TRUE(RunUntil(loop_, [&] { return server_.ClientCount() == 0; }));
  };
  for (int i = 0; i < 3; ++i) connect_and_leave();
  server_.Close();
  Listen();
  for (int i = 0; i < 2; ++i) connect_and_leave();
  EXPECT_EQ(names, (std::vector<std::string>{"SrvClient1", "SrvClient2", "SrvClient3", "SrvClient4", "SrvClient5"}));
  EXPECT_EQ(server_.ClientNum(), 5);
  EXPECT_EQ(TotalDisconnects(), 5);
}

// Each case makes the setup of an accepted connection fail at a different point. The failure must
// reach OnBgException once and the peer must see EOF without a banner. The server must keep
// listening, serve the next connection and leave no descriptor behind.
TEST_F(ServerTest, ConnectionWhoseClientCannotBeSetUpIsDroppedAndTheServerServesTheNext) {
  struct FailingDup : TWSocketClient {
    explicit FailingDup(bool adopt) : adopt_first(adopt) {}
    // With adopt_first the base Dup takes the handle before the throw, so the server must also
    // release a handle the client already adopted.
    void Dup(int handle) override {
      if (adopt_first) TWSocketClient::Dup(handle);
      throw std::runtime_error("dup failed");
    }
    bool adopt_first;
  };
  const struct {
    const char* name;
    std::function<void(TWSocketServer&)> arm;
  } cases[] = {
      {"OnClientCreate throws",
       [](TWSocketServer& s) {
         s.OnClientCreate = [](TCustomWSocketServer*, TWSocketClient*) { throw std::runtime_error("create"); };
       }},
      {"OnClientConnect throws",
       [](TWSocketServer& s) {
         s.OnClientConnect = [](TCustomWSocketServer*, TWSocketClient*, uint16_t) {
           throw std::runtime_error("connect");
         };
       }},
      {"Dup fails before it takes the handle",
       [](TWSocketServer& s) { s.ClientClass = [] { return std::make_unique<FailingDup>(false); }; }},
      {"Dup fails after it took the handle",
       [](TWSocketServer& s) { s.ClientClass = [] { return std::make_unique<FailingDup>(true); }; }},
  };
  std::vector<std::string> reported;
  server_.OnBgException = [&](TCustomWSocket*, const std::exception& e, bool& can_close) {
    reported.push_back(e.what());
    EXPECT_FALSE(can_close);  // a listening socket is not closed by default
  };
  // Sampled before any case, and compared only after both peers of a case are closed, because the
  // peers' own descriptors are counted too.
  const int fds = test::OpenFdCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reported.clear();
    c.arm(server_);
    Peer dropped = Peer::ConnectTo(port_);
    EXPECT_EQ(dropped.ReadUntilClosed(loop_), "");  // never greeted, and let go
    EXPECT_TRUE(dropped.SawEof());
    EXPECT_EQ(reported.size(), 1u);
    ASSERT_TRUE(RunUntil(loop_, [&] { return server_.ClientCount() == 0; }));
    EXPECT_EQ(server_.State(), wsListening);

    // Each case arms only one hook. All three are cleared so the served connection and the next
    // case start from the plain server.
    server_.OnClientCreate = nullptr;
    server_.OnClientConnect = nullptr;
    server_.ClientClass = nullptr;
    Peer served = Peer::ConnectTo(port_);
    EXPECT_EQ(served.ReadExactly(loop_, 19), "Welcome to TcpSrv\r\n");
    served.Close();
    ASSERT_TRUE(RunUntil(loop_, [&] { return server_.ClientCount() == 0; }));
    dropped.Close();
    EXPECT_EQ(test::OpenFdCount(), fds);  // no handle of the dropped connection is left
  }
}

// Deleting the server with two live clients must destroy both at once, so the live socket count
// returns to its starting value. The connections close and the peers see EOF. Neither
// OnSessionClosed nor OnClientDisconnect is raised, even after Settle.
TEST(Server, DestroyingTheServerDestroysItsClientsWithoutEvents) {
  Reactor& loop = Reactor::ForThisThread();
  const int sockets = TCustomWSocket::LiveSocketCount();
  auto server = std::make_unique<TWSocketServer>();
  int events = 0;
  server->OnClientConnect = [&](TCustomWSocketServer*, TWSocketClient* client, uint16_t) {
    client->OnSessionClosed = [&](TCustomWSocket*, uint16_t) { ++events; };
  };
  server->OnClientDisconnect = [&](TCustomWSocketServer*, TWSocketClient*, uint16_t) { ++events; };
  server->SetAddr("127.0.0.1");
  server->SetPort("0");
  server->Listen();
  const int port = test::LocalPortOf(server->HSocket());
  Peer a = Peer::ConnectTo(port);
  Peer b = Peer::ConnectTo(port);
  ASSERT_TRUE(RunUntil(loop, [&] { return server->ClientCount() == 2; }));

  server.reset();
  EXPECT_EQ(TCustomWSocket::LiveSocketCount(), sockets);
  a.ReadUntilClosed(loop);
  b.ReadUntilClosed(loop);
  EXPECT_TRUE(a.SawEof());
  EXPECT_TRUE(b.SawEof());
  Settle(loop);
  EXPECT_EQ(events, 0);
}

}  // namespace
}  // namespace mk
