// No wait of a session lasts for ever: for every place a session waits on a peer, a peer
// that stalls there has its connection closed once that wait's deadline has passed, and
// its session ends. The app's fast timer runs as in the agent (its idle limits at their
// least), so the deadlines it keeps count as they do there.
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main_logic.h"
#include "net/tls_context.h"
#include "session_front_fixture.h"

namespace mk {
namespace {

class StalledPeerTest : public SessionFrontTest {
 protected:
  // The browser's head and idle times, shortened for the test.
  static constexpr int kHeadMs = 1000;
  static constexpr int kIdleMs = 1000;
  // More than any deadline here (the app's idle limit of 1 s is judged in whole seconds on
  // a 200 ms tick, and an answer of the agent's own lingers 2 s) plus 5 s.
  static constexpr int kBoundMs = 4000 + 5000;
  // A chunked body bigger than a browser that reads nothing takes into its kernel, and
  // smaller than what the agent holds for it before pausing the upstream.
  static constexpr size_t kUnreadBody = 160 * 1024;

  void SetUp() override {
    SessionFrontTest::SetUp();
    drive_retries_ = false;  // the app's fast timer does it, as in the agent
    Set(&TSettings::anyrec_true, 1);
    Set(&TSettings::anyrec_false, 1);
    listener_ = StartListener(context_, kHeadMs, kIdleMs);
    port_ = listener_->BoundPort();
    TMainLogicParts parts;
    parts.listener = listener_.get();
    parts.front = context_.get();
    logic_ = std::make_unique<TMainLogic>(Reactor::ForThisThread(), parts);
    logic_->Start();
  }
  void TearDown() override {
    logic_.reset();
    SetNodeTlsContext(nullptr);
    SessionFrontTest::TearDown();
  }

  // A browser whose receive window is small: what it does not read stays with the agent.
  int NarrowBrowser() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Small segments keep the agent's kernel from sizing its send buffer for loopback's.
    int segment = 536;
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    open_fds_.push_back(fd);
    return fd;
  }

  // The origin's side of the request `browser` sent: accepted, the request head read.
  int OriginTakes() {
    int fd = Accept(origin_);
    ReadHead(fd);
    return fd;
  }

  // Sends `data` from `fd` as the peer takes it, turned by the pump; then, as `then` says,
  // keeps the connection open, ends it, or sends `data` again and again.
  enum class Then { kKeepOpen, kClose, kRepeat };
  void Feed(int fd, std::string data, Then then) {
    auto sent = std::make_shared<size_t>(0);
    on_pump_ = [this, fd, data, sent, then] {
      if (*sent > data.size()) return;  // done
      while (*sent < data.size()) {
        ssize_t n = send(fd, data.data() + *sent, data.size() - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return;
        *sent += static_cast<size_t>(n);
      }
      if (then == Then::kRepeat) {
        *sent = 0;
        return;
      }
      *sent = data.size() + 1;
      if (then == Then::kClose) CloseFd(fd);
    };
  }

  static std::string ChunkedHead(bool keep_alive) {
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n") +
           (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
  }

  bool Listed(const TProxyClient* session) const {
    const std::vector<TProxyClient*> sessions = listener_->Clients();
    return std::find(sessions.begin(), sessions.end(), session) != sessions.end();
  }

  std::unique_ptr<TMainLogic> logic_;
};

TEST_F(StalledPeerTest, APeerThatStallsAtAnyWaitIsClosedOnceItsDeadlinePasses) {
  const struct Stall {
    const char* wait;
    // Brings a connection to the wait and leaves it there; returns the browser's end.
    std::function<int()> start;
  } stalls[] = {
      {"a stranger's TLS handshake",
       [&] {
         std::string error;
         SetNodeTlsContext(TTlsContext::Server(NewPrivateKeyPem(), error));
         int fd = Browser("127.0.0.2");
         SendAll(fd, std::string("\x16\x03\x01\x01\x2c", 5));  // a record's header, then nothing
         return fd;
       }},
      {"the request head",
       [&] {
         int fd = Browser();
         SendAll(fd, "GET http://" + Origin() + "/ HTTP/1.1\r\nHo");
         return fd;
       }},
      {"the answer to a question",
       [&] {
         SetPromptPort(std::make_shared<HoldingPrompt>());  // never answered
         context_->routes->QuestionTimeoutMs = 300;
         SurfMode(smMurkel);  // no proxy listed: going direct needs a Yes
         int fd = Browser();
         SendAll(fd, Get("/q"));
         return fd;
       }},
      {"a connect",
       [&] {
         int port = 0;
         const int full = ListenWithFullQueue("127.0.0.4", port, open_fds_);
         open_fds_.push_back(full);
         int fd = Browser();
         const std::string at = "127.0.0.4:" + std::to_string(port);
         SendAll(fd, "GET http://" + at + "/ HTTP/1.1\r\nHost: " + at + "\r\nConnection: close\r\n\r\n");
         return fd;
       }},
      {"a node's TLS handshake (the client end)",
       [&] {
         // A node that takes the connection and never says a word of the handshake.
         int node_port = 0;
         open_fds_.push_back(ListenOn("127.0.0.5", node_port));
         std::string error;
         auto node_tls = TTlsContext::Server(NewPrivateKeyPem(), error);
         PublishedNodeList().Set(
             TLineList({"127.0.0.5-" + std::to_string(node_port) + "-NODEKEYS-2.7-0-0-" + node_tls->Pin()}));
         SurfMode(smSuperMurkel);
         int fd = Browser();
         SendAll(fd, Get("/n"));
         return fd;
       }},
      {"the upstream reading what it is sent",
       [&] {
         int fd = Browser();
         SendAll(fd, "POST http://" + Origin() + "/u HTTP/1.1\r\nHost: " + Origin() +
                         "\r\nContent-Length: 1000000000\r\n\r\n");
         Feed(fd, Pattern(64 * 1024, 'u'), Then::kRepeat);
         OriginTakes();  // and reads no more
         return fd;
       }},
      {"the answer's head",
       [&] {
         int fd = Browser();
         SendAll(fd, Get("/h"));
         OriginTakes();
         return fd;
       }},
      {"a byte of the answer's body",
       [&] {
         int fd = Browser();
         SendAll(fd, Get("/b"));
         SendAll(OriginTakes(), "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
         return fd;
       }},
      {"the browser reading what it is sent",
       [&] {
         int fd = NarrowBrowser();
         SendAll(fd, Get("/r"));
         int origin = OriginTakes();
         SendAll(origin, ChunkedHead(false));
         const std::string chunks = Chunked(Pattern(64 * 1024, 'r'), 4096);
         Feed(origin, chunks.substr(0, chunks.size() - 5), Then::kRepeat);  // no last chunk
         return fd;
       }},
      {"the last bytes' leaving, once the upstream has ended",
       [&] {
         int fd = NarrowBrowser();
         SendAll(fd, Get("/e"));
         Feed(OriginTakes(), ChunkedHead(false) + Chunked(Pattern(kUnreadBody, 'e'), 4096), Then::kClose);
         return fd;
       }},
      {"the next request on a kept-alive connection",
       [&] {
         int fd = Browser();
         SendAll(fd, KeptAliveGet("/k"));
         // The origin ends its connection: the next row's request must reach it anew.
         SendAll(OriginTakes(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
         ReadUntil(fd, [](const std::string& got) { return BodyOf(got) == "hello"; });
         return fd;
       }},
      {"the next request, the last answer not taken",
       [&] {
         int fd = NarrowBrowser();
         SendAll(fd, KeptAliveGet("/n"));
         Feed(OriginTakes(), ChunkedHead(true) + Chunked(Pattern(kUnreadBody, 'n'), 4096), Then::kKeepOpen);
         return fd;
       }},
      {"a tunnel",
       [&] {
         int fd = Browser();
         SendAll(fd, "CONNECT " + Origin() + " HTTP/1.1\r\nHost: " + Origin() + "\r\n\r\n");
         Accept(origin_);
         ReadHead(fd);
         return fd;
       }},
  };
  for (const Stall& stall : stalls) {
    SCOPED_TRACE(stall.wait);
    const std::vector<TProxyClient*> earlier = listener_->Clients();  // none, unless a row before failed
    int browser = stall.start();
    TProxyClient* session = nullptr;
    ASSERT_TRUE(Pump([&] {
      for (TProxyClient* client : listener_->Clients())
        if (!session && std::find(earlier.begin(), earlier.end(), client) == earlier.end()) session = client;
      return session != nullptr;
    })) << "no session";
    EXPECT_TRUE(Pump([&] { return !Listed(session); }, kBoundMs)) << "the session still waits";
    on_pump_ = nullptr;
    std::string got;
    EXPECT_TRUE(Pump([&] { return !ReadAvailable(browser, got); }, 5000)) << "the connection is still open";
    CloseFd(browser);
    SetPromptPort(prompt_);
    PublishedNodeList().Set(TLineList());
    SurfMode(smDirectNet);
  }
}

}  // namespace
}  // namespace mk
