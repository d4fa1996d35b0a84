// The listener and the base session over real loopback sockets: the listener runs on this
// test's thread (the app thread), each session on a thread of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/proxy_server.h"
#include "support/engine_test_support.h"
#include "net/app_thread.h"
#include "net/reactor.h"

namespace mk {
namespace {

class ProxyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAppReactor(&Reactor::ForThisThread());
    upstream_ = ListenOnLoopback(upstream_port_);
    listener_ = std::make_unique<TProxyServer>();
    listener_->SetAddr("127.0.0.1");
    listener_->SetProto("6");
    listener_->SetPort("0");
    listener_->Destination_Addr = "127.0.0.1";
    listener_->Destination_Port = std::to_string(upstream_port_);
    listener_->OnVIPMessage = [this](TProxyClient*, const char* msg) { Log(msg); };
    listener_->OnP1Message = [this](TProxyClient*, const char* msg) { Log(msg); };
    listener_->OnP2Message = [this](TProxyClient*, const char* msg) { Log(msg); };
    listener_->OnClientConnect = [this](TProxyServer*, TProxyClient* c, uint16_t) { connected_.push_back(c); };
    listener_->OnClientDisconnect = [this](TProxyServer* s, TProxyClient* c, uint16_t e) {
      // By now the session has left the list.
      s->ForEachClient([c](TProxyClient* listed) { EXPECT_NE(listed, c); });
      EXPECT_EQ(e, 0);
      disconnected_.push_back(c);
    };
    ASSERT_TRUE(listener_->Start());
    port_ = listener_->BoundPort();
  }

  void TearDown() override {
    listener_.reset();
    // Every session ends and frees itself; the app thread must keep turning for their
    // thread-end notifications.
    EXPECT_TRUE(PumpUntil([] { return TProxyClient::LiveSessions() == 0; }));
    close(upstream_);
    SetAppReactor(nullptr);
  }

  // A browser connected through one running session to the upstream: both ends in the
  // arguments; false when the session or its upstream connection never came.
  bool OneSession(int& browser, int& server) {
    browser = ConnectTo(port_);
    server = -1;
    return PumpUntil([&] {
      if (server < 0) server = AcceptPending(upstream_);
      return server >= 0 && listener_->ClientCount() == 1;
    });
  }

  void Log(const char* msg) {
    std::lock_guard lock(log_mutex_);
    log_.emplace_back(msg);
  }
  int LogCount(const std::string& line) {
    std::lock_guard lock(log_mutex_);
    int n = 0;
    for (const auto& l : log_) n += l == line;
    return n;
  }

  int upstream_ = -1;
  int upstream_port_ = 0;
  int port_ = 0;
  std::unique_ptr<TProxyServer> listener_;
  std::vector<TProxyClient*> connected_;
  std::vector<TProxyClient*> disconnected_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(ProxyServerTest, StartSucceedsOnceAndFailsOnATakenPort) {
  EXPECT_FALSE(listener_->Start());
  TProxyServer second;
  second.SetAddr("127.0.0.1");
  second.SetPort(std::to_string(port_));
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(second.State(), wsClosed);
}

// A listener on a system without IPv6: the dual-stack wildcard fails the way socket() or
// bind() fail there; every other address listens for real.
class ListenerWithoutIpv6 : public TProxyServer {
 public:
  explicit ListenerWithoutIpv6(int refusal) : refusal_(refusal) {}
  void Listen() override {
    if (Addr() != "::") return TProxyServer::Listen();
    SetLastError(refusal_);
    SocketErrorCode(refusal_, "socket");
  }

 private:
  int refusal_;
};

TEST_F(ProxyServerTest, AllAddressesListenOnIpv4OnlyWhereTheSystemHasNoIpv6) {
  struct Case {
    const char* what;
    int refusal;
    bool listens;
  } cases[] = {
      {"no IPv6 in the kernel", WSAEAFNOSUPPORT, true},
      {"IPv6 switched off", WSAEADDRNOTAVAIL, true},
      {"any other failure is no reason to fall back", WSAEACCES, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListenerWithoutIpv6 listener(c.refusal);
    listener.SetAddr("0.0.0.0");
    listener.SetProto("6");
    listener.SetPort("0");
    listener.Destination_Addr = "127.0.0.1";
    listener.Destination_Port = std::to_string(upstream_port_);
    ASSERT_EQ(listener.Start(), c.listens);
    if (!c.listens) {
      EXPECT_EQ(listener.State(), wsClosed);
      continue;
    }
    EXPECT_EQ(listener.Addr(), "0.0.0.0");
    int browser = ConnectTo(listener.BoundPort());  // fails the test unless IPv4 is listened on
    EXPECT_TRUE(PumpUntil([&] { return listener.ClientCount() == 1; }));
    close(browser);
  }
}

TEST_F(ProxyServerTest, RelaysBothWaysAndEndsEachSessionOnce) {
  int browser_a = ConnectTo(port_);
  int browser_b = ConnectTo(port_);
  std::vector<int> servers;
  ASSERT_TRUE(PumpUntil([&] {
    int fd = AcceptPending(upstream_);
    if (fd >= 0) servers.push_back(fd);
    return servers.size() == 2 && listener_->ClientCount() == 2;
  }));
  ASSERT_EQ(connected_.size(), 2u);
  EXPECT_EQ(listener_->Clients(), connected_);  // in order of acceptance

  // Browser to server: the upstream connect was started at once, so the bytes either
  // waited in the send buffer or went straight; either way they arrive whole and in order.
  const std::string request = "request bytes\r\n";
  ASSERT_EQ(send(browser_a, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string got_by_server;
  ASSERT_TRUE(PumpUntil([&] {
    for (int fd : servers) ReadAvailable(fd, got_by_server);
    return got_by_server.size() >= request.size();
  }));
  EXPECT_EQ(got_by_server, request);

  // Server to browser: 4 MiB then close. The browser must get every byte before the close,
  // though the session reads in small blocks and the browser reads only when pumped.
  std::string payload(4 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + (i >> 12));
  std::string got_by_browser_a, got_by_browser_b;
  std::thread writer([&] {
    // Which accepted socket belongs to which browser is not known; send on both.
    for (int fd : servers) {
      size_t off = 0;
      while (off < payload.size()) {
        ssize_t n = send(fd, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(fd);
    }
  });
  bool a_open = true, b_open = true;
  bool all_arrived = PumpUntil([&] {
    if (a_open) a_open = ReadAvailable(browser_a, got_by_browser_a);
    if (b_open) b_open = ReadAvailable(browser_b, got_by_browser_b);
    return !a_open && !b_open;
  }, 60000);
  writer.join();
  ASSERT_TRUE(all_arrived);
  EXPECT_TRUE(got_by_browser_a == payload);
  EXPECT_TRUE(got_by_browser_b == payload);

  ASSERT_TRUE(PumpUntil([&] { return disconnected_.size() == 2; }));
  EXPECT_EQ(listener_->ClientCount(), 0);
  EXPECT_EQ(LogCount("Remote 127.0.0.1 connected"), 2);
  EXPECT_EQ(LogCount("returning from Clientthread.execute=> Onterminate now"), 2);
  ASSERT_TRUE(PumpUntil([&] { return LogCount("Destroy Client Thread") == 2; }));
  close(browser_a);
  close(browser_b);
}

TEST_F(ProxyServerTest, AnAnswerReachesABrowserWhoseUploadIsHeldBack) {
  // The server never reads the upload, so the session stops reading the browser (flow
  // control); the server's early answer must still reach the browser.
  int browser = -1, server = -1;
  ASSERT_TRUE(OneSession(browser, server));
  std::string chunk(64 * 1024, 'u');
  size_t uploaded = 0;
  int stalled_rounds = 0;
  ASSERT_TRUE(PumpUntil([&] {
    ssize_t n = send(browser, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      uploaded += static_cast<size_t>(n);
      stalled_rounds = 0;
    } else {
      ++stalled_rounds;
    }
    // Every buffer on the way is full, the session's included.
    return stalled_rounds > 50 && uploaded > static_cast<size_t>(TProxyClient::kHighWater);
  }, 30000));
  ASSERT_GT(uploaded, static_cast<size_t>(TProxyClient::kHighWater));

  const std::string answer = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(send(server, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
  shutdown(server, SHUT_WR);
  std::string got;
  ASSERT_TRUE(PumpUntil([&] {
    ReadAvailable(browser, got);
    return got.size() >= answer.size();
  }));
  EXPECT_EQ(got, answer);
  ASSERT_TRUE(PumpUntil([&] { return disconnected_.size() == 1; }));
  close(browser);
  close(server);
}

TEST_F(ProxyServerTest, RunningOutOfDescriptorsLeavesTheListenerServing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own run-time needs descriptors too; without them its type checks
  // report nonsense (even about std::system_error).
  GTEST_SKIP() << "not meaningful under a sanitizer";
#endif
  // Sockets made while descriptors are still there, connected once they have run out: the
  // listener's accepts and the new sessions' loops fail, and none of that may end the
  // process or the listener.
  std::vector<int> browsers;
  for (int i = 0; i < 8; ++i) browsers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                     std::filesystem::directory_iterator{}));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  for (int fd : browsers) connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  PumpUntil([&] { return std::chrono::steady_clock::now() > until; });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(listener_->State(), wsListening) << "last error " << listener_->LastError();

  // Descriptors are back: a new browser is served end to end.
  int browser = ConnectTo(port_);
  const std::string hello = "after the shortage\r\n";
  ASSERT_EQ(send(browser, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
  std::vector<int> servers;
  std::string got;
  ASSERT_TRUE(PumpUntil([&] {
    int fd = AcceptPending(upstream_);
    if (fd >= 0) servers.push_back(fd);
    for (int s : servers) ReadAvailable(s, got);
    return got.find(hello) != std::string::npos;
  }));
  for (int fd : browsers) close(fd);
  close(browser);
  ASSERT_TRUE(PumpUntil([&] { return listener_->ClientCount() == 0; }));
  for (int fd : servers) close(fd);
}

TEST_F(ProxyServerTest, BrowserClosingFirstEndsTheSession) {
  int browser = -1, server = -1;
  ASSERT_TRUE(OneSession(browser, server));
  close(browser);
  std::string ignored;
  // The upstream side is closed after the browser side, and the session ends.
  ASSERT_TRUE(PumpUntil([&] { return !ReadAvailable(server, ignored) && disconnected_.size() == 1; }));
  EXPECT_EQ(LogCount("Closing P2 now : "), 1);
  close(server);
}

TEST_F(ProxyServerTest, SessionsEndWhileTheAppThreadIsBusy) {
  // The desktop program's app thread may be drawing a window for a while: sessions that end
  // meanwhile leave the list and free themselves without it. Only the news of the end waits
  // for the app thread.
  int browser = -1, server = -1;
  ASSERT_TRUE(OneSession(browser, server));
  close(browser);
  close(server);
  // From here this thread, the app thread, only looks; it does not turn its loop.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((listener_->ClientCount() != 0 || TProxyClient::LiveSessions() != 0) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(listener_->ClientCount(), 0);
  EXPECT_EQ(TProxyClient::LiveSessions(), 0) << "a session waits for the app thread to end";
  EXPECT_TRUE(disconnected_.empty());
  EXPECT_TRUE(PumpUntil([&] { return disconnected_.size() == 1; }));
}

TEST_F(ProxyServerTest, DestroyingTheListenerReleasesSessionsWithoutDisconnectEvents) {
  int browser = -1, server = -1;
  ASSERT_TRUE(OneSession(browser, server));
  listener_.reset();
  ASSERT_TRUE(PumpUntil([] { return TProxyClient::LiveSessions() == 0; }));
  EXPECT_TRUE(disconnected_.empty());
  EXPECT_EQ(LogCount("Release -> ending the session"), 1);
  close(browser);
  close(server);
}

TEST_F(ProxyServerTest, ASessionAboveMaxClientsNeverRunsAndItsConnectionIsClosed) {
  listener_->MaxClients = 0;
  int before = TProxyClient::SessionCounter();
  int browser = ConnectTo(port_);
  ASSERT_TRUE(PumpUntil([&] { return connected_.size() == 1; }));
  EXPECT_EQ(listener_->ClientCount(), 0);
  std::string got;
  ASSERT_TRUE(PumpUntil([&] { return !ReadAvailable(browser, got); }));
  EXPECT_EQ(got, "");
  EXPECT_EQ(TProxyClient::SessionCounter(), before);  // its thread never ran
  EXPECT_TRUE(disconnected_.empty());
  close(browser);
}

}  // namespace
}  // namespace mk
