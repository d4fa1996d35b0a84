// The asynchronous socket against real loopback connections: how connections end, sending,
// receiving at close, failures of connect and send, background exceptions, and sockets
// adopted by another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <thread>

#include "net/thread.h"
#include "net/twsocket.h"
#include "socket_fixture.h"

namespace mk {
namespace {

using test::EventLog;
using test::Pattern;
using test::Peer;
using test::RunUntil;
using test::Settle;

using SocketTest = test::SocketFixture;

// ---------------------------------------------------------------- how a connection ends

struct CloseCase {
  std::string name;
  std::function<void(TWSocket& s, Peer& peer, EventLog& log, Reactor& loop)> end;
  int close_error;        // the error OnSessionClosed must carry
  int peer_end;           // how the peer's reads must end: 0 (orderly), an errno, or kNotChecked
};
constexpr int kNotChecked = -1;

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseTest : public SocketTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTest, SessionClosedIsRaisedExactlyOncePerConnection) {
  const CloseCase& c = GetParam();
  TWSocket s;
  EventLog log;
  log.Attach(s);
  Peer peer = Connect(s);

  c.end(s, peer, log, loop_);
  ASSERT_TRUE(RunUntil(loop_, [&] { return log.closed > 0; }));
  Settle(loop_);
  EXPECT_EQ(log.closed, 1);
  EXPECT_EQ(log.close_error, c.close_error);
  EXPECT_EQ(s.State(), wsClosed);
  EXPECT_EQ(s.HSocket(), -1);
  if (c.peer_end != kNotChecked) {
    peer.ReadUntilClosed(loop_);
    EXPECT_TRUE(peer.SawEof());
    EXPECT_EQ(peer.EndError(), c.peer_end);
  }

  // The object is reset for the next connection: its close is reported once more.
  log.Attach(s);
  Peer second = Connect(s);
  second.Close();
  ASSERT_TRUE(RunUntil(loop_, [&] { return log.closed > 1; }));
  Settle(loop_);
  EXPECT_EQ(log.closed, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CloseTest,
    ::testing::Values(
        CloseCase{"PeerCloses", [](TWSocket&, Peer& p, EventLog&, Reactor&) { p.Close(); }, 0, kNotChecked},
        CloseCase{"OwnClose", [](TWSocket& s, Peer&, EventLog&, Reactor&) { s.Close(); }, 0, 0},
        CloseCase{"OwnCloseThenPeerClose",
                  [](TWSocket& s, Peer& p, EventLog&, Reactor&) {
                    s.Close();
                    p.Close();
                  },
                  0, kNotChecked},
        CloseCase{"CloseDelayed",
                  [](TWSocket& s, Peer&, EventLog& log, Reactor&) {
                    s.CloseDelayed();
                    // Never inside the call: the loop performs it.
                    EXPECT_EQ(s.State(), wsConnected);
                    EXPECT_EQ(log.closed, 0);
                  },
                  0, 0},
        CloseCase{"Abort", [](TWSocket& s, Peer&, EventLog&, Reactor&) { s.Abort(); }, 0, 0},
        CloseCase{"AbortWithUnsentData",
                  [](TWSocket& s, Peer&, EventLog&, Reactor&) {
                    std::string big(8 << 20, 'x');
                    s.Send(big.data(), static_cast<int>(big.size()));
                    s.Abort();
                  },
                  0, 0},
        // A visible cut: the peer must never take what it got for the whole stream.
        CloseCase{"ResetConnectionWithUnsentData",
                  [](TWSocket& s, Peer&, EventLog&, Reactor&) {
                    std::string big(8 << 20, 'x');
                    s.Send(big.data(), static_cast<int>(big.size()));
                    s.ResetConnection();
                    EXPECT_EQ(s.BufferedSendBytes(), 0);
                  },
                  0, ECONNRESET},
        CloseCase{"ResetConnection", [](TWSocket& s, Peer&, EventLog&, Reactor&) { s.ResetConnection(); }, 0,
                  ECONNRESET},
        CloseCase{"PeerReset", [](TWSocket&, Peer& p, EventLog&, Reactor&) { p.Reset(); }, WSAECONNRESET, kNotChecked},
        CloseCase{"SendAfterPeerReset",
                  [](TWSocket& s, Peer& p, EventLog&, Reactor&) {
                    p.Reset();
                    s.SendStr("too late");  // before the loop has seen the reset
                  },
                  WSAECONNRESET, kNotChecked},
        // The answer is queued when the end is reported; the close that tries to send it
        // finds the connection gone, which is the same end and no second one.
        CloseCase{"PeerResetsWhileTheHandlerAnswers",
                  [](TWSocket& s, Peer& p, EventLog&, Reactor&) {
                    s.OnDataAvailable = [](TCustomWSocket* x, uint16_t) { x->SendStr(x->ReceiveStr()); };
                    ASSERT_EQ(send(p.Fd(), "abc", 3, MSG_NOSIGNAL), 3);
                    p.Reset();
                  },
                  WSAECONNRESET, kNotChecked},
        CloseCase{"HandlerClosesOnData",
                  [](TWSocket& s, Peer& p, EventLog&, Reactor& loop) {
                    s.OnDataAvailable = [](TCustomWSocket* x, uint16_t) {
                      x->ReceiveStr();
                      x->Close();
                    };
                    p.SendAll(loop, "bye");
                    p.Close();
                  },
                  0, kNotChecked},
        CloseCase{"ClosedAgainInsideOwnCloseEvent",
                  [](TWSocket& s, Peer& p, EventLog&, Reactor&) {
                    auto inner = s.OnSessionClosed;
                    s.OnSessionClosed = [inner](TCustomWSocket* x, uint16_t e) {
                      inner(x, e);
                      x->Close();
                      x->Abort();
                    };
                    p.Close();
                  },
                  0, kNotChecked}),
    [](const ::testing::TestParamInfo<CloseCase>& p) { return p.param.name; });

TEST_F(SocketTest, DestructionRaisesNoCloseEvent) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "Release" : "delete");
    EventLog log;
    auto* s = new TWSocket;
    log.Attach(*s);
    Peer peer = Connect(*s);
    const int live = TCustomWSocket::LiveSocketCount();
    s->SendStr("x");  // leaves a data-sent notice queued for the object
    if (release) {
      s->Release();
      EXPECT_EQ(TCustomWSocket::LiveSocketCount(), live);  // destroyed later, by the loop
    } else {
      s->CloseDelayed();  // queued as well, and must not run on the dead object
      delete s;
    }
    EXPECT_EQ(peer.ReadUntilClosed(loop_), "x");
    EXPECT_TRUE(peer.SawEof());
    Settle(loop_);
    EXPECT_EQ(TCustomWSocket::LiveSocketCount(), live - 1);
    EXPECT_EQ(log.closed, 0);
  }
}

// ---------------------------------------------------------------- sending

TEST_F(SocketTest, WholeSendRaisesDataSentOnceLaterFromTheLoop) {
  TWSocket s;
  EventLog log;
  log.Attach(s);
  Peer peer = Connect(s);
  log.sent = 0;

  bool in_send = false;
  bool raised_inside_send = false;
  s.OnDataSent = [&](TCustomWSocket*, uint16_t e) {
    raised_inside_send |= in_send;
    EXPECT_EQ(e, 0);
    ++log.sent;
  };
  in_send = true;
  EXPECT_EQ(s.SendStr("hello"), 5);
  in_send = false;
  EXPECT_TRUE(s.AllSent());
  EXPECT_EQ(log.sent, 0);

  ASSERT_TRUE(RunUntil(loop_, [&] { return log.sent > 0; }));
  Settle(loop_);
  EXPECT_EQ(log.sent, 1);
  EXPECT_FALSE(raised_inside_send);
  EXPECT_EQ(peer.ReadExactly(loop_, 5), "hello");
}

TEST_F(SocketTest, SendLargerThanTheKernelTakesIsDeliveredWholeThenDataSentOnce) {
  TWSocket s;
  EventLog log;
  log.Attach(s);
  Peer peer = Connect(s);
  log.sent = 0;
  int64_t reported = 0;
  s.OnSendData = [&](TCustomWSocket*, int n) { reported += n; };

  // More than any loopback socket buffers: the rest waits in the send chain.
  const std::string payload = Pattern(32 << 20);
  EXPECT_EQ(s.Send(payload.data(), static_cast<int>(payload.size())), static_cast<int>(payload.size()));
  EXPECT_GT(s.BufferedSendBytes(), 0);
  EXPECT_FALSE(s.AllSent());
  Settle(loop_);
  EXPECT_EQ(log.sent, 0);  // the peer has not read, so not all is sent

  const std::string got = peer.ReadExactly(loop_, payload.size());
  EXPECT_TRUE(got == payload) << "received " << got.size() << " of " << payload.size() << " bytes";
  ASSERT_TRUE(RunUntil(loop_, [&] { return log.sent > 0; }));
  Settle(loop_);
  EXPECT_EQ(log.sent, 1);
  EXPECT_EQ(reported, static_cast<int64_t>(payload.size()));
  EXPECT_EQ(s.BufferedSendBytes(), 0);
}

TEST_F(SocketTest, EmptySendQueuesNothing) {
  TWSocket s;
  EventLog log;
  log.Attach(s);
  Peer peer = Connect(s);
  log.sent = 0;
  EXPECT_EQ(s.Send("abc", 0), 0);
  EXPECT_EQ(s.Send("abc", -3), 0);
  EXPECT_EQ(s.SendStr(""), 0);
  EXPECT_EQ(s.BufferedSendBytes(), 0);
  s.Close();
  EXPECT_EQ(peer.ReadUntilClosed(loop_), "");
}

TEST_F(SocketTest, SendWhenNotConnectedFailsWithNotConnected) {
  const std::string text = WSocketErrorText(WSAENOTCONN, "Send");
  ASSERT_EQ(text, "Error 10057 in function Send\r\nSocket is not connected");
  for (bool with_handler : {true, false}) {
    for (bool was_connected : {false, true}) {
      SCOPED_TRACE(std::string(with_handler ? "OnError" : "throw") + (was_connected ? ", after a close" : ", new"));
      TWSocket s;
      if (was_connected) {
        Peer peer = Connect(s);
        s.Close();
      }
      int errors = 0;
      if (with_handler) {
        s.OnError = [&](TCustomWSocket*) { ++errors; };
        EXPECT_EQ(s.SendStr("x"), -1);
        EXPECT_EQ(errors, 1);
        EXPECT_EQ(s.LastError(), WSAENOTCONN);
      } else {
        try {
          s.SendStr("x");
          ADD_FAILURE() << "no exception";
        } catch (const ESocketException& e) {
          EXPECT_EQ(e.what(), text);
        }
      }
      EXPECT_EQ(s.State(), wsClosed);
    }
  }
}

// ---------------------------------------------------------------- receiving

TEST_F(SocketTest, PeerThatSendsAndClosesAtOnceLosesNoData) {
  for (size_t size : {size_t{5}, size_t{1} << 20, size_t{8} << 20}) {
    SCOPED_TRACE(size);
    TWSocket s;
    EventLog log;
    log.Attach(s);
    Peer peer = Connect(s);
    const std::string payload = Pattern(size);

    // The peer writes from its own thread so that it can close right after its last write
    // while the socket is still busy reading.
    std::atomic<bool> written{false};
    std::thread writer([&] {
      size_t done = 0;
      test::WaitFor([&] {
        ssize_t n = send(peer.Fd(), payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
        if (n > 0) done += static_cast<size_t>(n);
        return done == payload.size() || (n < 0 && errno != EAGAIN);
      });
      written = done == payload.size();
      peer.Close();
    });
    EXPECT_TRUE(RunUntil(loop_, [&] { return log.closed > 0; }));
    writer.join();
    ASSERT_TRUE(written);
    Settle(loop_);

    EXPECT_EQ(log.closed, 1);
    EXPECT_EQ(log.close_error, 0);
    EXPECT_EQ(log.data_at_close, payload.size());
    EXPECT_TRUE(log.data == payload) << "received " << log.data.size() << " of " << payload.size() << " bytes";
  }
}

TEST_F(SocketTest, ReadAheadBytesAHandlerLeavesDoNotKeepTheThreadBusyAndAreNotLost) {
  // One kernel read takes all six bytes; the handler takes one, then none of the rest.
  TWSocket s;
  Peer peer = Connect(s);
  int calls = 0;
  bool reading = false;
  std::string data;
  s.OnDataAvailable = [&](TCustomWSocket* x, uint16_t) {
    ++calls;
    if (calls > 1 && !reading) return;
    char buf[1];
    while (x->Receive(buf, 1) == 1) {
      data += buf[0];
      if (!reading) break;
    }
  };
  ASSERT_TRUE(peer.SendAll(loop_, "abcdef"));
  ASSERT_TRUE(RunUntil(loop_, [&] { return data == "a"; }));
  Settle(loop_, 200);
  // Offered a few times, not on every one of the rounds.
  EXPECT_LT(calls, 20);

  // The next bytes bring the rest up again, in order.
  reading = true;
  ASSERT_TRUE(peer.SendAll(loop_, "g"));
  ASSERT_TRUE(RunUntil(loop_, [&] { return data.size() == 7; }));
  EXPECT_EQ(data, "abcdefg");
}

// ---------------------------------------------------------------- connect failures

TEST_F(SocketTest, FailedConnectReportsItsErrorThenClosesOnce) {
  // A refusal on loopback comes back after the connect call; a multicast destination is
  // turned down inside the call already. The owner must not be able to tell the two apart.
  const struct {
    const char* name;
    std::string addr;
    int port;
    const char* connected;
  } cases[] = {
      {"refused", "127.0.0.1", test::ClosedPort(), "connected:10061"},
      {"unreachable", "224.0.0.1", 80, "connected:10051"},
  };
  for (const auto& c : cases) {
    TWSocket s;
    EventLog log;
    log.Attach(s);
    s.SetAddr(c.addr);
    s.SetPort(std::to_string(c.port));
    // Several rounds with the same object.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      log.events.clear();
      log.closed = 0;
      s.Connect();
      EXPECT_TRUE(log.events.empty());  // completion always comes from the loop
      ASSERT_TRUE(RunUntil(loop_, [&] { return log.closed > 0; }));
      Settle(loop_);
      ASSERT_EQ(log.events.size(), 2u) << ::testing::PrintToString(log.events);
      EXPECT_EQ(log.events[0], c.connected);
      EXPECT_EQ(log.events[1].rfind("closed:", 0), 0u);
      EXPECT_EQ(s.State(), wsClosed);
    }
  }
}

TEST_F(SocketTest, UnknownHostThrowsFromConnectAndNothingFollows) {
  TWSocket s;
  EventLog log;
  log.Attach(s);  // resolution failures throw even when OnError is assigned
  s.SetAddr("no-such-host.invalid");
  s.SetPort("80");
  try {
    s.Connect();
    ADD_FAILURE() << "no exception";
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "WSocketResolveHost: Cannot convert host address 'no-such-host.invalid', Error #11001");
  }
  Settle(loop_);
  EXPECT_TRUE(log.events.empty());
  EXPECT_EQ(s.State(), wsClosed);
  EXPECT_EQ(s.HSocket(), -1);
}

TEST_F(SocketTest, PortCannotChangeWhileConnected) {
  TWSocket s;
  Peer peer = Connect(s);
  const std::string port = s.Port();
  try {
    s.SetPort("1");
    ADD_FAILURE() << "no exception";
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Cannot change Port if not closed");
  }
  EXPECT_EQ(s.Port(), port);

  int errors = 0;
  s.OnError = [&](TCustomWSocket*) { ++errors; };
  s.SetPort("2");
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(s.Port(), port);
  EXPECT_EQ(s.State(), wsConnected);
}

// A plain socket bound to 127.0.0.1 with address reuse, not listening: a listening socket
// may bind its port too, but then cannot listen once this one does.
class ReusedPort {
 public:
  ReusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = test::Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ~ReusedPort() { close(fd_); }
  int Port() const { return test::LocalPortOf(fd_); }
  void Listen() const { listen(fd_, 1); }

 private:
  int fd_ = -1;
};

TEST_F(SocketTest, FailedListenReportsItsErrorAndKeepsNoHandle) {
  std::unique_ptr<ReusedPort> reused;  // a fresh one for every round
  const struct {
    const char* name;
    std::function<void(TWSocket& s)> set_up;
    std::string error_text;
    int last_error;  // 0: not checked
    TSocketState state_after;
  } cases[] = {
      {"port in use", [&](TWSocket& s) { s.SetPort(std::to_string(listener_.Port())); },
       WSocketErrorText(WSAEADDRINUSE, "Bind"), WSAEADDRINUSE, wsClosed},
      {"listen refused",
       [&](TWSocket& s) {
         s.SetPort(std::to_string(reused->Port()));
         // Between the bind and the listen, the other socket takes the port for itself.
         s.OnChangeState = [&](TCustomWSocket*, TSocketState, TSocketState now) {
           if (now == wsBound) reused->Listen();
         };
       },
       WSocketErrorText(WSAEADDRINUSE, "Listen"), WSAEADDRINUSE, wsClosed},
      {"already listening",
       [](TWSocket& s) {
         s.SetPort("0");
         s.Listen();
       },
       "Listen: Socket already in use", 0, wsListening},
  };
  for (const auto& c : cases) {
    for (bool with_handler : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_handler ? ", OnError" : ", throw"));
      reused = std::make_unique<ReusedPort>();
      const int fds = test::OpenFdCount();
      TWSocket s;
      EventLog log;
      log.Attach(s);
      if (!with_handler) s.OnError = nullptr;
      s.SetAddr("127.0.0.1");
      c.set_up(s);
      const int handle_before = s.HSocket();
      const int fds_before = test::OpenFdCount();
      if (with_handler) {
        s.Listen();
        EXPECT_EQ(log.errors, 1);
      } else {
        try {
          s.Listen();
          ADD_FAILURE() << "no exception";
        } catch (const ESocketException& e) {
          EXPECT_EQ(e.what(), c.error_text);
        }
      }
      if (c.last_error != 0) {
        EXPECT_EQ(s.LastError(), c.last_error);
      }
      EXPECT_EQ(s.State(), c.state_after);
      EXPECT_EQ(s.HSocket(), handle_before);  // none made, or the one already there
      EXPECT_EQ(log.closed, 0);               // nothing was ever connected
      EXPECT_EQ(test::OpenFdCount(), fds_before);

      // The object is usable again.
      s.OnChangeState = nullptr;
      s.Close();
      s.SetPort("0");
      s.Listen();
      EXPECT_EQ(s.State(), wsListening);
      s.Close();
      EXPECT_EQ(test::OpenFdCount(), fds);
    }
  }
}

TEST_F(SocketTest, GetPeerNameFailureTakesTheErrorPath) {
  // A connection whose peer is gone (the loop has not seen it yet), one that is no IP
  // connection at all, and a socket that is not connected.
  const struct {
    const char* name;
    std::function<void(TWSocket& s, Peer& peer)> set_up;
    int error;
    TSocketState state_after;
  } cases[] = {
      {"peer reset",
       [&](TWSocket& s, Peer& peer) {
         peer = Connect(s);
         peer.Reset();
         const int fd = s.HSocket();
         ASSERT_TRUE(test::WaitFor([&] {
           pollfd p{fd, POLLIN, 0};
           return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
         }));
       },
       WSAENOTCONN, wsClosed},
      {"not IP",
       [](TWSocket& s, Peer& peer) {
         int pair[2];
         ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
         s.Dup(pair[0]);
         peer = Peer(pair[1]);
       },
       WSAEAFNOSUPPORT, wsConnected},
      {"not connected", [](TWSocket&, Peer&) {}, WSAENOTCONN, wsClosed},
  };
  for (const auto& c : cases) {
    for (bool with_handler : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_handler ? ", OnError" : ", throw"));
      TWSocket s;
      Peer peer;
      c.set_up(s, peer);
      int errors = 0;
      if (with_handler) s.OnError = [&](TCustomWSocket*) { ++errors; };
      sockaddr_storage address{};
      if (with_handler) {
        EXPECT_EQ(s.GetPeerName(address, sizeof address), -1);
        EXPECT_EQ(errors, 1);
      } else {
        try {
          s.GetPeerName(address, sizeof address);
          ADD_FAILURE() << "no exception";
        } catch (const ESocketException& e) {
          EXPECT_EQ(e.what(), WSocketErrorText(c.error, "GetPeerName"));
        }
      }
      EXPECT_EQ(s.LastError(), c.error);
      EXPECT_EQ(s.State(), c.state_after);
      EXPECT_EQ(s.PeerAddr(), "error");  // the property stays quiet
    }
  }

  TWSocket s;
  Peer peer = Connect(s);
  sockaddr_storage address{};
  ASSERT_EQ(s.GetPeerName(address, sizeof address), 0);
  ASSERT_EQ(address.ss_family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port), peer.Port());
  EXPECT_EQ(DottedAddress(reinterpret_cast<const sockaddr_in&>(address).sin_addr), "127.0.0.1");
}

// ---------------------------------------------------------------- exceptions in handlers

struct BgCase {
  std::string name;
  bool keep_open;        // OnBgException sets CanClose to false
  bool handler_throws;   // OnBgException throws as well
};

void PrintTo(const BgCase& c, std::ostream* os) { *os << c.name; }

class BgExceptionTest : public SocketTest, public ::testing::WithParamInterface<BgCase> {};

TEST_P(BgExceptionTest, HandlerExceptionGoesToOnBgException) {
  const BgCase& c = GetParam();
  TWSocket s;
  EventLog log;
  log.Attach(s);
  Peer peer = Connect(s);
  int thrown = 0;
  s.OnDataAvailable = [&](TCustomWSocket* x, uint16_t) {
    log.data += x->ReceiveStr();
    if (thrown++ == 0) throw std::runtime_error("handler failed");
  };
  std::vector<std::string> messages;
  s.OnBgException = [&](TCustomWSocket*, const std::exception& e, bool& can_close) {
    messages.push_back(e.what());
    EXPECT_TRUE(can_close);
    if (c.keep_open) can_close = false;
    if (c.handler_throws) throw std::runtime_error("and again");
  };

  ASSERT_TRUE(peer.SendAll(loop_, "one"));
  ASSERT_TRUE(RunUntil(loop_, [&] { return !messages.empty(); }));
  Settle(loop_);
  EXPECT_EQ(messages, std::vector<std::string>{"handler failed"});
  if (c.keep_open) {
    EXPECT_EQ(log.closed, 0);
    EXPECT_EQ(s.State(), wsConnected);
    ASSERT_TRUE(peer.SendAll(loop_, "two"));
    EXPECT_TRUE(RunUntil(loop_, [&] { return log.data == "onetwo"; }));
  } else {
    EXPECT_EQ(log.closed, 1);  // aborted
    EXPECT_EQ(s.State(), wsClosed);
    peer.ReadUntilClosed(loop_);
    EXPECT_TRUE(peer.SawEof());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BgExceptionTest,
                         ::testing::Values(BgCase{"SocketIsAborted", false, false},
                                           BgCase{"OwnerKeepsItOpen", true, false},
                                           BgCase{"ThrowingExceptionHandlerIsSwallowed", false, true}),
                         [](const ::testing::TestParamInfo<BgCase>& p) { return p.param.name; });

TEST_F(SocketTest, ListeningSocketWhoseHandlerThrowsGoesOnListeningWithoutSpinning) {
  TWSocket server;
  int calls = 0;
  bool refusing = true;
  int accepted = -1;
  server.OnSessionAvailable = [&](TCustomWSocket* x, uint16_t) {
    ++calls;
    if (refusing) throw std::runtime_error("not now");  // leaves the connection waiting
    accepted = x->Accept();
  };
  std::vector<std::string> reported;
  server.OnBgException = [&](TCustomWSocket*, const std::exception& e, bool& can_close) {
    reported.push_back(e.what());
    EXPECT_FALSE(can_close);
  };
  server.SetAddr("127.0.0.1");
  server.SetPort("0");
  server.Listen();
  Peer peer = Peer::ConnectTo(test::LocalPortOf(server.HSocket()));
  ASSERT_TRUE(RunUntil(loop_, [&] { return calls > 0; }));
  Settle(loop_, 50);
  // Not called again on every round while the handler keeps failing.
  EXPECT_LT(calls, 25);
  EXPECT_EQ(reported.size(), static_cast<size_t>(calls));
  EXPECT_EQ(server.State(), wsListening);

  refusing = false;
  ASSERT_TRUE(RunUntil(loop_, [&] { return accepted >= 0; }));
  close(accepted);
}

// ---------------------------------------------------------------- dispatch

TEST_F(SocketTest, HandlerThatDestroysAnotherReadySocketLeavesNoStaleEvent) {
  // Two connections readable in the same round. Whichever handler runs first destroys the
  // other socket and connects a new one, which usually gets the freed fd number; the event
  // already fetched for the old socket must reach neither it nor the new one.
  auto a = std::make_unique<TWSocket>();
  auto b = std::make_unique<TWSocket>();
  Peer pa = Connect(*a);
  Peer pb = Connect(*b);
  int handled = 0;
  int replacement_events = 0;
  std::unique_ptr<TWSocket> replacement;
  auto destroy_and_replace = [&](std::unique_ptr<TWSocket>& other) {
    const int old_fd = other->HSocket();
    other.reset();
    replacement = std::make_unique<TWSocket>();
    replacement->OnDataAvailable = [&](TCustomWSocket*, uint16_t) { ++replacement_events; };
    replacement->SetAddr("127.0.0.1");
    replacement->SetPort(std::to_string(listener_.Port()));
    replacement->Connect();
    RecordProperty("fd_reused", replacement->HSocket() == old_fd);
  };
  a->OnDataAvailable = [&](TCustomWSocket* x, uint16_t) {
    ++handled;
    x->ReceiveStr();
    destroy_and_replace(b);
  };
  b->OnDataAvailable = [&](TCustomWSocket* x, uint16_t) {
    ++handled;
    x->ReceiveStr();
    destroy_and_replace(a);
  };
  ASSERT_TRUE(pa.SendAll(loop_, "x"));
  ASSERT_TRUE(pb.SendAll(loop_, "y"));
  // Both are readable now; the next round fetches both events in one batch.
  ASSERT_TRUE(RunUntil(loop_, [&] { return handled > 0; }));
  Settle(loop_);
  EXPECT_EQ(handled, 1);
  EXPECT_NE(a == nullptr, b == nullptr);
  EXPECT_EQ(replacement_events, 0);  // its peer never sent anything
}

// Adopts an accepted connection and echoes what it receives, on its own thread, until the
// connection ends.
class EchoThread : public TThread {
 public:
  explicit EchoThread(int fd) : fd_(fd) {}
  std::atomic<TWSocket*> socket{nullptr};
  // Written by the thread, read after WaitFor.
  std::thread::id thread_id;
  std::vector<std::thread::id> event_threads;
  int closed = 0;

 protected:
  void Execute() override {
    thread_id = std::this_thread::get_id();
    TWSocket s;
    s.OnDataAvailable = [this](TCustomWSocket* x, uint16_t) {
      event_threads.push_back(std::this_thread::get_id());
      std::string text = x->ReceiveStr();
      if (!text.empty()) x->SendStr(text);
    };
    s.OnSessionClosed = [this](TCustomWSocket* x, uint16_t) {
      event_threads.push_back(std::this_thread::get_id());
      ++closed;
      x->OwnerReactor().PostQuit();
    };
    s.Dup(fd_);
    socket = &s;
    s.MessageLoop();
    socket = nullptr;
  }

 private:
  int fd_;
};

TEST_F(SocketTest, ConnectionAdoptedByAnotherThreadRunsItsEventsThere) {
  TWSocket server;
  int accepted = -1;
  server.OnSessionAvailable = [&](TCustomWSocket* x, uint16_t) { accepted = x->Accept(); };
  server.SetAddr("127.0.0.1");
  server.SetPort("0");
  server.Listen();
  ASSERT_EQ(server.State(), wsListening);

  Peer peer = Peer::ConnectTo(test::LocalPortOf(server.HSocket()));
  ASSERT_TRUE(RunUntil(loop_, [&] { return accepted >= 0; }));
  EchoThread worker(accepted);
  worker.Start();
  ASSERT_TRUE(test::WaitFor([&] { return worker.socket != nullptr; }));

  ASSERT_TRUE(peer.SendAll(loop_, "ping"));
  EXPECT_EQ(peer.ReadExactly(loop_, 4), "ping");
  // Another thread may only post to the socket's loop: a delayed close.
  worker.socket.load()->CloseDelayed();
  peer.ReadUntilClosed(loop_);
  EXPECT_TRUE(peer.SawEof());
  worker.WaitFor();

  EXPECT_EQ(worker.closed, 1);
  ASSERT_FALSE(worker.event_threads.empty());
  for (std::thread::id id : worker.event_threads) EXPECT_EQ(id, worker.thread_id);
  EXPECT_NE(worker.thread_id, std::this_thread::get_id());
}

}  // namespace
}  // namespace mk

namespace mk {
namespace {

TEST_F(SocketTest, CloseWithBytesTheKernelCannotTakeEndsWithAResetNotAnOrderlyEnd) {
  // The peer reads nothing, so the kernel stops taking bytes; what is still queued when the
  // owner closes cannot leave, and the peer must not take the truncated stream as whole.
  TWSocket s;
  Peer peer = Connect(s);
  // Small, fixed kernel buffers on both ends, so that megabytes stay queued with us.
  int small = 64 * 1024;
  setsockopt(s.HSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(peer.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string block(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) {
    s.Send(block.data(), static_cast<int>(block.size()));
    Settle(loop_);
  }
  ASSERT_GT(s.BufferedSendBytes(), 4 << 20);
  s.Close();
  EXPECT_EQ(s.BufferedSendBytes(), 0);  // nothing of it lingers in the closed object
  char buf[65536];
  ssize_t n = 0;
  int err = 0;
  ASSERT_TRUE(test::WaitFor([&] {
    n = recv(peer.Fd(), buf, sizeof buf, 0);
    err = errno;
    return n == 0 || (n < 0 && err != EAGAIN);
  }));
  EXPECT_LT(n, 0);
  EXPECT_EQ(err, ECONNRESET);
}

}  // namespace
}  // namespace mk
