// Reading in place: a relay takes the bytes where the socket's read-ahead holds them instead
// of copying them into a block first. What it gets must be exactly what Receive would give,
// through pauses, and on connections whose layers hold or transform bytes (line mode, TLS)
// it must never see the raw kernel bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "net/tls_context.h"
#include "net/twsocket.h"
#include "socket_fixture.h"

namespace mk {
namespace {

using test::Peer;
using test::RunUntil;

class InPlaceTest : public test::SocketFixture {
 protected:
  // Reads with ReceiveInPlace in portions of every size from one byte to more than the
  // read-ahead holds, pausing the socket after every 256 KiB and resuming it from a timer,
  // as the relay's flow control does when the other side's chain is full.
  void ReadInPlaceWithPauses(TWSocket& s, std::string& out) {
    s.OnDataAvailable = [this, &s, &out](TCustomWSocket*, uint16_t) {
      static constexpr int kPortions[] = {1, 7, 100, 1514, 4095, 70'000};
      char* data = nullptr;
      int n = s.ReceiveInPlace(data, kPortions[portion_++ % std::size(kPortions)]);
      if (n <= 0) return;
      out.append(data, static_cast<size_t>(n));
      if (out.size() >= next_pause_) {
        next_pause_ += 256 << 10;
        ++pauses_;
        s.Pause();
        resumes_.push_back(loop_.RunAfter(2, [&s] { s.Resume(); }));
      }
    };
  }

  // A resume still due when the test ends would reach a socket that is gone, in whichever
  // test pumps this thread's loop next.
  void TearDown() override {
    for (Reactor::TimerId id : resumes_) loop_.CancelTimer(id);
  }

  std::vector<Reactor::TimerId> resumes_;
  size_t portion_ = 0;
  size_t next_pause_ = 256 << 10;
  int pauses_ = 0;
};

TEST_F(InPlaceTest, PlainConnectionGivesEveryByteInOrderThroughPauses) {
  TWSocket s;
  Peer peer = Connect(s);
  std::string got;
  ReadInPlaceWithPauses(s, got);
  const std::string payload = test::Pattern(3 << 20);
  ASSERT_TRUE(peer.SendAll(loop_, payload));
  ASSERT_TRUE(RunUntil(loop_, [&] { return got.size() >= payload.size(); }));
  EXPECT_GE(pauses_, 10);
  EXPECT_EQ(s.ReadCount(), static_cast<int64_t>(payload.size()));
  EXPECT_TRUE(got == payload) << "got " << got.size() << " of " << payload.size() << " bytes";
}

TEST_F(InPlaceTest, LineModeStillHandsOutOneLinePerEvent) {
  TWSocket s;
  Peer peer = Connect(s);
  s.SetLineEnd("\n");
  s.SetLineMode(true);
  std::vector<std::string> lines;
  s.OnDataAvailable = [&](TCustomWSocket*, uint16_t) {
    char* data = nullptr;
    int n = s.ReceiveInPlace(data, 4096);
    if (n > 0) lines.emplace_back(data, static_cast<size_t>(n));
  };
  ASSERT_TRUE(peer.SendAll(loop_, "GET / HTTP/1.1\nHost: a\n\n"));
  ASSERT_TRUE(RunUntil(loop_, [&] { return lines.size() == 3; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"GET / HTTP/1.1\n", "Host: a\n", "\n"}));
}

TEST_F(InPlaceTest, TlsLinkGivesThePlainTextNeverTheRecords) {
  std::string error;
  auto context = TTlsContext::Server(NewPrivateKeyPem(), error);
  ASSERT_TRUE(context) << error;
  TWSocket client;
  bool connected = false;
  client.OnSessionConnected = [&](TCustomWSocket*, uint16_t e) { connected = e == 0; };
  client.SetTlsClient(TTlsContext::Client(), context->Pin());
  client.SetAddr("127.0.0.1");
  client.SetPort(std::to_string(listener_.Port()));
  client.Connect();
  Peer peer(listener_.Accept(loop_));
  ASSERT_TRUE(peer.Valid());
  // The server end turns to TLS on the client's hello, as a node does.
  TWSocket server;
  server.Dup(::dup(peer.Fd()));
  server.OnDataAvailable = [&](TCustomWSocket*, uint16_t) {
    char buf[4096];
    int n = server.Receive(buf, sizeof buf);
    if (n > 0 && !server.TlsActive()) {
      ASSERT_TRUE(server.StartTlsServer(context, std::string_view(buf, static_cast<size_t>(n))));
    }
  };
  ASSERT_TRUE(RunUntil(loop_, [&] { return connected; }));

  std::string got;
  ReadInPlaceWithPauses(client, got);
  const std::string down = test::Pattern(1 << 20);
  server.Send(down.data(), static_cast<int>(down.size()));
  ASSERT_TRUE(RunUntil(loop_, [&] { return got.size() >= down.size(); }));
  EXPECT_GE(pauses_, 3);
  EXPECT_TRUE(got == down) << "got " << got.size() << " of " << down.size() << " bytes";
}

}  // namespace
}  // namespace mk
