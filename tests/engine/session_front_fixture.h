// The session front over real loopback sockets: listeners whose sessions are TNew, public
// proxies and web servers scripted by the test, and the app thread's part (the retry of a
// failed hop, the answers to questions) played by the test's own thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/prompt.h"
#include "common/random.h"
#include "common/rule_lists.h"
#include "common/settings.h"
#include "engine/cookie_filter.h"
#include "engine/proxy_server.h"
#include "engine/route_selection.h"
#include "engine/session_front.h"
#include "engine/upstream_pool.h"
#include "support/engine_test_support.h"
#include "net/app_thread.h"
#include "proxylist/proxy_list.h"

namespace mk {

// A listening socket on one loopback address (127.0.0.2 and up stand for other hosts).
inline int ListenOn(const char* address, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address, &sa.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  listen(fd, 16);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// A listening socket on `address` whose queue of connections is full: the kernel drops
// further SYNs, so a connect to it stays pending. The queued connections go to `queued`.
inline int ListenWithFullQueue(const char* address, int& port, std::vector<int>& queued) {
  int fd = ListenOn(address, port);
  listen(fd, 0);
  for (int i = 0; i < 4; ++i) {
    int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address, &sa.sin_addr);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    connect(waiting, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    queued.push_back(waiting);
  }
  return fd;
}

// The other side gets a connection reset, not an orderly end.
inline void ResetConnection(int fd) {
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

inline bool HasHeadEnd(const std::string& s) {
  return s.find("\r\n\r\n") != std::string::npos;
}

// Everything after the head.
inline std::string BodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

inline int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A response of the agent's own: its Content-Length covers exactly its body.
inline void ExpectComplete(const std::string& response) {
  size_t at = response.find("Content-Length: ");
  ASSERT_NE(at, std::string::npos) << response;
  EXPECT_EQ(std::stoul(response.substr(at + 16)), BodyOf(response).size()) << response;
}

// `n` bytes of a pattern that shows where a byte went missing or came twice.
inline std::string Pattern(size_t n, char salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251 + salt) % 26);
  return s;
}

// `body` in the chunked transfer coding, `size` bytes a chunk.
inline std::string Chunked(const std::string& body, size_t size) {
  std::string out;
  char hex[32];
  for (size_t at = 0; at < body.size(); at += size) {
    std::string chunk = body.substr(at, size);
    snprintf(hex, sizeof hex, "%zx\r\n", chunk.size());
    out += hex + chunk + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Answers every question at once with the answer set; counts them.
class AnsweringPrompt : public PromptPort {
 public:
  void Message(const std::string&) override {}
  void Information(const std::string&) override {}
  void Warning(const std::string&) override {}
  void AskYesNo(const std::string&, std::function<void(PromptAnswer)> answer) override {
    ++questions;
    if (answer) answer(reply);
  }
  // The reply as it is: Once for the one request, Yes to switch the mode.
  void AskOnceOrForGoodWithin(const std::string& text, std::chrono::milliseconds,
                              std::function<void(PromptAnswer)> answer) override {
    AskYesNo(text, std::move(answer));
  }
  void AskYesCancel(const std::string&, std::function<void(PromptAnswer)> answer) override {
    if (answer) answer(PromptAnswer::Cancel);
  }
  void OpenUrl(const std::string&) override {}
  void Beep() override {}

  PromptAnswer reply = PromptAnswer::No;
  int questions = 0;
};

// Keeps every question open until the test answers it.
class HoldingPrompt : public PromptPort {
 public:
  void Message(const std::string&) override {}
  void Information(const std::string&) override {}
  void Warning(const std::string&) override {}
  void AskYesNo(const std::string& text, std::function<void(PromptAnswer)> answer) override {
    texts.push_back(text);
    answers.push_back(std::move(answer));
  }
  void AskOnceOrForGoodWithin(const std::string& text, std::chrono::milliseconds,
                              std::function<void(PromptAnswer)> answer) override {
    AskYesNo(text, std::move(answer));
  }
  void AskYesCancel(const std::string&, std::function<void(PromptAnswer)> answer) override {
    if (answer) answer(PromptAnswer::Cancel);
  }
  void OpenUrl(const std::string&) override {}
  void Beep() override {}

  std::vector<std::string> texts;
  std::vector<std::function<void(PromptAnswer)>> answers;
};

// A man in the middle between two instances: passes the bytes on both ways unchanged and
// keeps what went each way. Turned by the test's pump.
class RecordingRelay {
 public:
  explicit RecordingRelay(int target_port) : target_port_(target_port) { listen_ = ListenOnLoopback(port_); }
  ~RecordingRelay() {
    for (int fd : {listen_, from_, to_})
      if (fd >= 0) close(fd);
  }
  int Port() const { return port_; }
  const std::string& Forward() const { return forward_; }    // client -> node
  const std::string& Backward() const { return backward_; }  // node -> client
  bool Finished() const { return forward_done_ && backward_done_; }

  void Turn() {
    if (from_ < 0) {
      from_ = AcceptPending(listen_);
      if (from_ < 0) return;
      to_ = ConnectTo(target_port_);
    }
    Pass(from_, to_, forward_, forward_done_);
    Pass(to_, from_, backward_, backward_done_);
  }

 private:
  static void Pass(int in, int out, std::string& record, bool& done) {
    if (done) return;
    std::string got;
    bool open = ReadAvailable(in, got);
    if (!got.empty()) {
      record += got;
      SendAll(out, got);
    }
    if (!open) {
      done = true;
      shutdown(out, SHUT_WR);
    }
  }

  int target_port_;
  int port_ = 0;
  int listen_ = -1;
  int from_ = -1;
  int to_ = -1;
  std::string forward_;
  std::string backward_;
  bool forward_done_ = false;
  bool backward_done_ = false;
};

class SessionFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAppReactor(&Reactor::ForThisThread());
    SetPromptPort(prompt_);
    SeedRandom(11);
    Settings() = TSettings{};
    Settings().tls_nodes_only = false;  // the scripted nodes speak only the scrambled link
    // Requests spread over the listed proxies as the tests of hops expect; the tests of one
    // exit per site turn it on.
    Settings().site_exits = false;
    PublishSettings();
    PublishedAllowedClients().Set(TLineList());
    PublishedBlockedDestinations().Set(TLineList());
    PublishedNodeList().Set(TLineList());
    PublishCookieRules(TLineList());
    // A kept connection is taken again whenever a test means it to be, however slow the
    // machine; the tests of the idle limits set the real ones.
    TUpstreamPool::Shared().SetIdleLimitsMs(kStretchedIdleMs, kStretchedIdleMs);
    origin_ = ListenOnLoopback(origin_port_);
    context_ = MakeContext();
    ResetRoutes();
    listener_ = StartListener(context_);
    port_ = listener_->BoundPort();
  }

  void TearDown() override {
    relay_.reset();
    node_listener_.reset();
    listener_.reset();
    EXPECT_TRUE(PumpUntil([] { return TProxyClient::LiveSessions() == 0; }));
    // Connections kept for a next request belong to this test's hops.
    TUpstreamPool::Shared().Clear();
    TUpstreamPool::Shared().SetIdleLimitsMs(TUpstreamPool::kMaxIdleMs, TUpstreamPool::kMaxIdlePlainMs);
    if (context_ && context_->routes) context_->routes->CancelQuestions();
    context_.reset();
    node_context_.reset();
    Reactor::ForThisThread().RunOnce(0);
    for (int fd : open_fds_) close(fd);
    close(origin_);
    PublishedAllowedClients().Set(TLineList());
    PublishedBlockedDestinations().Set(TLineList());
    PublishedNodeList().Set(TLineList());
    PublishCookieRules(TLineList());
    Settings() = TSettings{};
    PublishSettings();
    SetPromptPort(nullptr);
    SetAppReactor(nullptr);
  }

  std::shared_ptr<TSessionFrontContext> MakeContext(const std::string& run_key = "KEYQXZ") {
    auto context = std::make_shared<TSessionFrontContext>();
    context->run_key = run_key;
    return context;
  }

  std::unique_ptr<TProxyServer> StartListener(std::shared_ptr<TSessionFrontContext> context,
                                              int head_timeout_ms = TProxyClient::kRequestHeadTimeoutMs,
                                              int keep_alive_idle_ms = TProxyClient::kKeepAliveIdleMs) {
    auto listener = std::make_unique<TProxyServer>();
    listener->RequestHeadTimeoutMs = head_timeout_ms;
    listener->KeepAliveIdleMs = keep_alive_idle_ms;
    listener->ClientClass = [context] { return new TNew(context); };
    listener->SetAddr("0.0.0.0");
    listener->SetProto("6");
    listener->SetPort("0");
    auto log = [this](TProxyClient*, const char* msg) { Log(msg); };
    listener->OnVIPMessage = log;
    listener->OnP1Message = log;
    listener->OnP2Message = log;
    listener->OnClientDisconnect = [this](TProxyServer*, TProxyClient*, uint16_t) { ++ended_; };
    EXPECT_TRUE(listener->Start());
    return listener;
  }

  // A second instance in the same process: the node the first one tunnels through.
  int StartNode(const std::string& run_key) {
    node_context_ = MakeContext(run_key);
    node_context_->allow_private_destinations = true;  // its destinations are on loopback
    node_listener_ = StartListener(node_context_);
    return node_listener_->BoundPort();
  }

  void Set(auto member, auto value) {
    Settings().*member = value;
    PublishSettings();
  }

  void SurfMode(int mode) { context_->routes->SetSurfMode(mode, srUser, ""); }

  // A public proxy of the list, working and anonymous, on its own loopback address.
  int AddProxy(const char* address, int& port) {
    int fd = ListenOn(address, port);
    open_fds_.push_back(fd);
    proxies_.AddEntry(address, std::to_string(port), "", "Yes", "YES", "00:00:01");
    return fd;
  }
  // A listed proxy nobody listens at.
  void AddDeadProxy(const char* address) {
    int port = 0;
    close(ListenOn(address, port));
    proxies_.AddEntry(address, std::to_string(port), "", "Yes", "YES", "00:00:01");
  }

  // Does what the app's fast timer does for sessions whose hop failed: routes them again
  // on their own threads.
  void DriveRetries() {
    if (!drive_retries_) return;
    for (TProxyServer* listener : {listener_.get(), node_listener_.get()}) {
      if (!listener) continue;
      listener->ForEachClient([](TProxyClient* client) {
        auto* session = static_cast<TNew*>(client);
        if (!session->RetryPending) return;
        std::string number = std::to_string(session->ClientNumber.load());
        session->PostToSession([session, number] {
          session->ResetForRetry();
          session->RouteRequest(number);
        });
      });
    }
  }

  bool Pump(const std::function<bool()>& done, int timeout_ms = 10000) {
    return PumpUntil(
        [&] {
          DriveRetries();
          if (relay_) relay_->Turn();
          if (on_pump_) on_pump_();
          return done();
        },
        timeout_ms);
  }
  // Lets whatever is under way happen before the test looks for what must not have.
  void Settle(int ms = 200) {
    Pump([] { return false; }, ms);
  }

  // The first of `listeners` that a connection arrives at: its index, the connection in `fd`.
  int AcceptAny(const std::vector<int>& listeners, int& fd) {
    int which = -1;
    EXPECT_TRUE(Pump([&] {
      for (size_t i = 0; i < listeners.size() && which < 0; ++i) {
        fd = AcceptPending(listeners[i]);
        if (fd >= 0) which = static_cast<int>(i);
      }
      return which >= 0;
    }));
    if (fd >= 0) open_fds_.push_back(fd);
    return which;
  }
  int Accept(int listen_fd) {
    int fd = -1;
    AcceptAny({listen_fd}, fd);
    return fd;
  }

  // The one session of `listener` (the client listener when none is named), once those
  // of earlier connections have ended. A session frees itself when it ends: the pointer is
  // good while its browser connection is open.
  TNew* OnlySession(TProxyServer* listener = nullptr) {
    if (!listener) listener = listener_.get();
    EXPECT_TRUE(Pump([&] { return listener->ClientCount() == 1; })) << listener->ClientCount() << " sessions";
    const std::vector<TProxyClient*> sessions = listener->Clients();
    return sessions.size() == 1 ? static_cast<TNew*>(sessions[0]) : nullptr;
  }

  // Reads from `fd` until `done` says the bytes are enough.
  std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& done) {
    std::string got;
    EXPECT_TRUE(Pump([&] {
      ReadAvailable(fd, got);
      return done(got);
    })) << got;
    return got;
  }
  std::string ReadHead(int fd) { return ReadUntil(fd, HasHeadEnd); }

  // Everything the browser receives until its connection ends; `reset` tells how it ended.
  std::string ReadToEnd(int fd, bool* reset = nullptr) {
    std::string got;
    EXPECT_TRUE(Pump([&] { return !ReadAvailable(fd, got, reset); })) << got;
    return got;
  }

  // Ends a connection the test opened (closed or reset), so TearDown leaves it alone.
  void CloseFd(int fd, bool reset = false) {
    std::erase(open_fds_, fd);
    if (reset)
      ResetConnection(fd);
    else
      close(fd);
  }

  // A fresh route selection: no last-used hosts, no node bookkeeping. Sessions of an
  // earlier row still read the one they were given as they end: they go first (a row that
  // keeps one open on purpose waits out the bound).
  void ResetRoutes() {
    Pump(
        [&] {
          return (!listener_ || listener_->ClientCount() == 0) && (!node_listener_ || node_listener_->ClientCount() == 0);
        },
        kRowsEndMs);
    context_->routes = std::make_shared<TRouteSelection>(proxies_.PublishedRows());
    context_->routes->OnRouteLog = [this](const std::string& line) { Log(line); };
  }

  int Browser(const char* from = nullptr) {
    int fd = ConnectTo(port_, from);
    open_fds_.push_back(fd);
    return fd;
  }

  std::string Origin() const { return "127.0.0.1:" + std::to_string(origin_port_); }
  // A request whose browser reads its answer to the connection's end (it asks for that).
  std::string Get(const std::string& path, const std::string& extra = "") const {
    return KeptAliveGet(path, "Connection: close\r\n" + extra);
  }
  // A request as browsers send it: the connection is kept for the next one.
  std::string KeptAliveGet(const std::string& path, const std::string& extra = "") const {
    return "GET http://" + Origin() + path + " HTTP/1.1\r\nHost: " + Origin() + "\r\n" + extra + "\r\n";
  }

  // With MK_TEST_LOG set in the environment, the lines are printed as they come.
  void Log(const std::string& line) {
    if (std::getenv("MK_TEST_LOG")) std::fprintf(stderr, "log: %s\n", line.c_str());
    std::lock_guard lock(log_mutex_);
    log_.push_back(line);
  }
  bool Logged(const std::string& text) {
    std::lock_guard lock(log_mutex_);
    for (const auto& line : log_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  bool SessionsEnd(int count) {
    return Pump([&] { return ended_ >= count; });
  }

  // The idle limit of kept connections in these tests (see SetUp).
  static constexpr int64_t kStretchedIdleMs = 10 * 60 * 1000;
  // How long a new row waits for the sessions of the one before to end.
  static constexpr int kRowsEndMs = 3000;
  std::shared_ptr<AnsweringPrompt> prompt_ = std::make_shared<AnsweringPrompt>();
  TProxyList proxies_;
  std::shared_ptr<TSessionFrontContext> context_;
  std::shared_ptr<TSessionFrontContext> node_context_;
  std::unique_ptr<TProxyServer> listener_;
  std::unique_ptr<TProxyServer> node_listener_;
  std::unique_ptr<RecordingRelay> relay_;
  std::function<void()> on_pump_;  // a test's own scripted peers, turned with every pump
  bool drive_retries_ = true;
  int port_ = 0;
  int origin_ = -1;
  int origin_port_ = 0;
  int ended_ = 0;
  std::vector<int> open_fds_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace mk
