// The direct HTTP session over real loopback sockets: what a browser gets back in every
// way its request can end, and what of its bytes reach the web server.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/rule_lists.h"
#include "common/settings.h"
#include "engine/http_proxy.h"
#include "engine/proxy_server.h"
#include "support/engine_test_support.h"
#include "net/app_thread.h"

namespace mk {
namespace {

// The request-head timeout every session gets; the 408 test relies on it, a browser that sends
// nothing or only part of a head is answered after this many milliseconds, so it is kept short.
constexpr int kHeadTimeoutMs = 300;

// Each test gets a proxy listener on a port the system chooses, whose accepted browsers each
// become a new THttpProxy, and a loopback listener (upstream_) that plays the web server. Every
// log message from the three channels is kept in log_, under log_mutex_, for Logged to search.
class HttpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAppReactor(&Reactor::ForThisThread());
    SetGatewayRules(false, {"127.0.0.1"});
    // ListenOnLoopback writes the chosen port into upstream_port_, which Host() turns into the
    // destination the tests' requests name.
    upstream_ = ListenOnLoopback(upstream_port_);
    listener_ = std::make_unique<TProxyServer>();
    listener_->ClientClass = [] { return new THttpProxy(); };
    listener_->SetAddr("0.0.0.0");
    listener_->SetProto("6");
    // Port "0" leaves the choice to the system; BoundPort reads the real port once Start has
    // succeeded.
    listener_->SetPort("0");
    listener_->Destination_Port = "80";
    listener_->RequestHeadTimeoutMs = kHeadTimeoutMs;
    // One lambda serves all three channels; the channel shows in the text itself, e.g. "P2 Closed
    // : ..." or "P1 ADD TO SENDBUF".
    auto log = [this](TProxyClient*, const char* msg) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(msg);
    };
    listener_->OnVIPMessage = log;
    listener_->OnP1Message = log;
    listener_->OnP2Message = log;
    // ended_ only ever grows, so each test keeps its own running count and asks SessionsEnd for
    // the next total.
    listener_->OnClientDisconnect = [this](TProxyServer*, TProxyClient*, uint16_t) { ++ended_; };
    ASSERT_TRUE(listener_->Start());
    port_ = listener_->BoundPort();
  }

  void TearDown() override {
    // The listener goes first and every session must be gone before the upstream socket closes and
    // the app reactor is cleared, so no session outlives what it uses.
    listener_.reset();
    EXPECT_TRUE(PumpUntil([] { return TProxyClient::LiveSessions() == 0; }));
    close(upstream_);
    SetGatewayRules(false, {});
    SetAppReactor(nullptr);
  }

  // The rules switch is published before the allowed list is set, and each test case calls this
  // before its browser connects, so the session sees both values together.
  static void SetGatewayRules(bool userules, std::vector<std::string> allowed) {
    Settings().userules = userules;
    PublishSettings();
    PublishedAllowedClients().Set(TLineList(std::move(allowed)));
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(upstream_port_); }

  bool Logged(const std::string& text) {
    std::lock_guard lock(log_mutex_);
    for (const auto& line : log_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Everything the browser receives until its connection ends; `reset` tells how it ended.
  std::string ReadToEnd(int browser, bool* reset = nullptr) {
    // ReadAvailable returns false once the browser's connection has ended; until then the pump
    // keeps appending what arrives to got.
    std::string got;
    EXPECT_TRUE(PumpUntil([&] { return !ReadAvailable(browser, got, reset); }));
    return got;
  }

  // What the web server receives until `done` says it is enough.
  std::string ServerReads(int& server, const std::function<bool(const std::string&)>& done) {
    // The web server's connection is accepted lazily inside the pump, because the session connects
    // only after it has read the request; server is passed by reference so the caller can answer
    // on it and close it.
    std::string got;
    EXPECT_TRUE(PumpUntil([&] {
      if (server < 0) server = AcceptPending(upstream_);
      if (server >= 0) ReadAvailable(server, got);
      return server >= 0 && done(got);
    })) << got;
    return got;
  }

  bool SessionsEnd(int count) {
    return PumpUntil([&] { return ended_ == count; });
  }

  int upstream_ = -1;
  int upstream_port_ = 0;
  int port_ = 0;
  int ended_ = 0;
  std::unique_ptr<TProxyServer> listener_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

bool HasHeadEnd(const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }

// ---- how the upstream ends -> what the browser gets

void ResetConnection(int fd) {
  // Linger on with zero time makes close send a reset instead of an orderly end, the way a
  // crashing server would.
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

TEST_F(HttpSessionTest, EveryUpstreamEndingLeavesTheBrowserAWholeAnswerOrAVisibleCut) {
  // The head promises 100000 bytes while the reset case sends only 1000 of them, so the browser
  // can tell the answer was cut.
  const std::string answer_head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: keep-alive\r\n\r\n";
  struct Case {
    const char* name;
    // What the server does with the request; -1: nobody listens at the destination.
    std::function<void(int server)> server;
    const char* browser_gets;  // the start of what the browser receives
    const char* log_line;
    bool browser_reset;
  } cases[] = {
      {"refused", nullptr, "HTTP/1.0 502 Bad Gateway\r\n", "P2 Connected : Connection refused", false},
      {"reset before answering", [](int s) { ResetConnection(s); }, "HTTP/1.0 502 Bad Gateway\r\n",
       "P2 Closed : Connection reset by peer", false},
      {"closed before answering", [](int s) { close(s); }, "HTTP/1.0 502 Bad Gateway\r\n",
       "P2 Closed : the upstream closed before its answer head was complete", false},
      {"closed inside the head",
       [](int s) {
         SendAll(s, "HTTP/1.1 200 OK\r\nContent-Le");
         close(s);
       },
       "HTTP/1.0 502 Bad Gateway\r\n", "P2 Closed : the upstream closed before its answer head was complete", false},
      {"reset in the middle of the body",
       [&](int s) {
         SendAll(s, answer_head + std::string(1000, 'b'));
         ResetConnection(s);
       },
       "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\nContent-Length: 100000\r\n\r\n", nullptr,
       true},
      {"whole answer then close",
       [](int s) {
         SendAll(s, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nthe page");
         close(s);
       },
       "HTTP/1.0 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\nContent-Type: text/plain\r\n\r\nthe page",
       nullptr, false},
  };
  int ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int dead_port = 0;
    // Listening and closing at once leaves a port where nobody listens, so a connect to it is
    // refused.
    close(ListenOnLoopback(dead_port));
    // A case without a server function is the refused one and names the dead port instead of the
    // upstream.
    std::string host = c.server ? Host() : "127.0.0.1:" + std::to_string(dead_port);
    int browser = ConnectTo(port_);
    SendAll(browser, "GET http://" + host + "/x HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    if (c.server) {
      int server = -1;
      // The ending is applied only after the whole request head has reached the server, so every
      // case fails after the request went out.
      ServerReads(server, HasHeadEnd);
      c.server(server);
    }
    bool reset = false;
    std::string got = ReadToEnd(browser, &reset);
    if (c.browser_reset) {
      // How much of the answer gets through before the cut is a race; none of it changed.
      std::string expected = std::string(c.browser_gets) + std::string(1000, 'b');
      EXPECT_EQ(expected.rfind(got, 0), 0u) << got;
    } else {
      EXPECT_EQ(got.rfind(c.browser_gets, 0), 0u) << got;
    }
    // Only cases whose expected start carries 502 must have the error page; e.g. the whole-answer
    // case must not.
    const bool error_page = std::string(c.browser_gets).find("502") != std::string::npos;
    EXPECT_EQ(got.find("Murkeler - Request Failed") != std::string::npos, error_page)
        << "an error page is the body of a 502 only: " << got;
    if (error_page) {
      // A complete response: its Content-Length covers exactly the page, which says what
      // failed in the words of the log line, without the log's channel prefix.
      std::string body = got.substr(got.find("\r\n\r\n") + 4);
      EXPECT_NE(got.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << got;
      const std::string log_line = c.log_line;
      // E.g. the log line "P2 Closed : Connection reset by peer" gives "Connection reset by peer"
      // after the " : ", so the page must contain ": Connection reset by peer.</H3>".
      EXPECT_NE(body.find(": " + log_line.substr(log_line.find(" : ") + 3) + ".</H3>"), std::string::npos) << body;
      EXPECT_EQ(body.find("P2 "), std::string::npos) << body;
    }
    EXPECT_EQ(reset, c.browser_reset);
    if (c.log_line) {
      EXPECT_TRUE(Logged(c.log_line));
    }
    EXPECT_TRUE(SessionsEnd(++ended));
    close(browser);
  }
}

// ---- finding the destination

TEST_F(HttpSessionTest, TheHostFieldIsFoundAnywhereInTheHeadInAnyCase) {
  // About 4000 bytes of path put the Host field, and the end of the head, far from the start of
  // the request.
  const std::string long_path = "/search?q=" + std::string(4000, 'x');
  struct Case {
    const char* name;
    std::string request;
    std::string request_line;  // as the server must see it
  } cases[] = {
      {"long URL", "GET http://" + Host() + long_path + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n",
       "GET " + long_path + " HTTP/1.1\r\n"},
      {"lower-case field name", "GET http://" + Host() + "/a HTTP/1.1\r\nhost: " + Host() + "\r\n\r\n",
       "GET /a HTTP/1.1\r\n"},
      {"after a long field",
       "GET http://" + Host() + "/b HTTP/1.1\r\nX-Long: " + std::string(2000, 'l') + "\r\nHOST: " + Host() + "\r\n\r\n",
       "GET /b HTTP/1.1\r\n"},
      {"HTTP/1.0 without the field", "GET http://" + Host() + "/c HTTP/1.0\r\nAccept: */*\r\n\r\n",
       "GET /c HTTP/1.0\r\n"},
  };
  // The server must see the request line in origin form, path only, with the scheme and host
  // dropped from the URL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int browser = ConnectTo(port_);
    SendAll(browser, c.request);
    int server = -1;
    std::string got = ServerReads(server, HasHeadEnd);
    EXPECT_EQ(got.rfind(c.request_line, 0), 0u) << got.substr(0, 200);
    close(server);
    close(browser);
  }
}

// ---- one request per browser connection

TEST_F(HttpSessionTest, OnlyTheFirstRequestReachesItsServer) {
  // A second request sent right behind the first on the same connection; nothing of it, not even
  // its host name, may reach the first request's server.
  const std::string next = "GET http://other.example/secret HTTP/1.1\r\nHost: other.example\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;   // as the browser sends it, before `next`
    std::string body;    // what must follow the head at the server, exactly
  } cases[] = {
      {"no body", "GET http://" + Host() + "/ HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", ""},
      {"Content-Length body",
       "POST http://" + Host() + "/ HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 11\r\n\r\nhello world", "hello world"},
      {"chunked body",
       "POST http://" + Host() + "/ HTTP/1.1\r\nHost: " + Host() +
           "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
       "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nTrailer: t\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int browser = ConnectTo(port_);
    SendAll(browser, c.first + next);
    int server = -1;
    std::string got = ServerReads(server, [&](const std::string& s) {
      // Enough once the head has ended and as many bytes as the expected body follow it.
      return HasHeadEnd(s) && s.size() >= s.find("\r\n\r\n") + 4 + c.body.size();
    });
    // Give stray bytes the chance to arrive before looking.
    PumpUntil([] { return false; }, 200);
    ReadAvailable(server, got);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.body);
    EXPECT_EQ(got.find("other.example"), std::string::npos) << got;
    // The server offers keep-alive; the browser must get Connection: close and Proxy-Connection:
    // close instead, with the Keep-Alive field gone.
    SendAll(server, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nok");
    close(server);
    std::string answer = ReadToEnd(browser);
    EXPECT_EQ(answer,
              "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\nContent-Length: 2\r\n\r\nok");
    close(browser);
  }
}

// ---- the agent's own answers

TEST_F(HttpSessionTest, TheAgentsOwnAnswersAreWholeResponses) {
  // Each case must be answered by the agent itself, with a complete response, while nothing
  // connects to the web server.
  struct Case {
    const char* name;
    const char* from;  // the browser's address
    bool userules;
    std::vector<std::string> allowed;
    std::string request;
    const char* status_line;
    const char* text;  // in the body
  } cases[] = {
      {"FTP URL", "127.0.0.1", false, {}, "GET ftp://h/pub/x.zip HTTP/1.0\r\nHost: h\r\n\r\n",
       "HTTP/1.0 501 Not Implemented", "Param3=FTP-File: \"x.zip\""},
      {"no host", "127.0.0.1", false, {}, "GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", "HTTP/1.0 400 Bad Request",
       "names no host"},
      {"invalid port", "127.0.0.1", false, {}, "GET /x HTTP/1.1\r\nHost: h:80x\r\n\r\n", "HTTP/1.0 400 Bad Request",
       "invalid port"},
      {"FTP URL of an IPv6 address", "127.0.0.1", false, {}, "GET ftp://[::1]/pub/x.zip HTTP/1.0\r\nHost: [::1]\r\n\r\n",
       "HTTP/1.0 501 Not Implemented", "Param2=FTP-Dir: \"/pub/\""},
      // IPv6 in a Host field only in brackets, and in brackets only an IPv6 address.
      {"bare IPv6 address", "127.0.0.1", false, {}, "GET /x HTTP/1.1\r\nHost: ::1\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "IPv6 address without brackets"},
      {"bare IPv6 address with a port", "127.0.0.1", false, {}, "GET /x HTTP/1.1\r\nHost: 2001:db8::1:80\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "IPv6 address without brackets"},
      {"unclosed bracket", "127.0.0.1", false, {}, "GET /x HTTP/1.1\r\nHost: [::1\r\n\r\n", "HTTP/1.0 400 Bad Request",
       "malformed host"},
      {"text after the bracket", "127.0.0.1", false, {}, "GET /x HTTP/1.1\r\nHost: [::1]80\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "malformed host"},
      {"a name in brackets", "127.0.0.1", false, {}, "GET /x HTTP/1.1\r\nHost: [example.com]:80\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "malformed host"},
      {"an IPv4 address in brackets", "127.0.0.1", false, {}, "GET /x HTTP/1.1\r\nHost: [127.0.0.1]\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "malformed host"},
      {"a zone in brackets", "127.0.0.1", false, {}, "GET /x HTTP/1.1\r\nHost: [fe80::1%25lo]\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "malformed host"},
      {"bracketed, invalid port", "127.0.0.1", false, {}, "GET /x HTTP/1.1\r\nHost: [::1]:65536\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "invalid port"},
      {"LAN client, rules off", "127.0.0.2", false, {"127.0.0.2"}, "GET /x HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n",
       "HTTP/1.0 403 Forbidden", "Security Rules are deactivated => The Lan Gateway is deactivated too"},
      {"LAN client, nobody listed", "127.0.0.2", true, {}, "GET /x HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n",
       "HTTP/1.0 403 Forbidden", "No IPs found which we could allow access"},
      {"LAN client listed with a blank", "127.0.0.2", true, {" 127.0.0.2"},
       "GET /x HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", "HTTP/1.0 403 Forbidden",
       "Your IP 127.0.0.2 is not in the list of allowed clients"},
  };
  int ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetGatewayRules(c.userules, c.allowed);
    int browser = ConnectTo(port_, c.from);
    SendAll(browser, c.request);
    bool reset = false;
    std::string got = ReadToEnd(browser, &reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(got.rfind(c.status_line, 0), 0u) << got;
    EXPECT_NE(got.find(c.text), std::string::npos) << got;
    // AcceptPending gives -1 when no connection waits at the web server.
    EXPECT_EQ(AcceptPending(upstream_), -1) << "nothing may go upstream";
    close(browser);
    EXPECT_TRUE(SessionsEnd(++ended));
  }
}

// A listed LAN client is served when rules are on, and this machine is served whether rules are on
// or off, even with an empty list; the destination comes from the Host field alone.
TEST_F(HttpSessionTest, ListedLanClientsAndThisMachineAreServed) {
  struct Case {
    const char* from;
    bool userules;
    std::vector<std::string> allowed;
  } cases[] = {{"127.0.0.2", true, {"10.0.0.1", "127.0.0.2"}}, {"127.0.0.1", false, {}}, {"127.0.0.1", true, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    SetGatewayRules(c.userules, c.allowed);
    int browser = ConnectTo(port_, c.from);
    SendAll(browser, "GET /x HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
    int server = -1;
    ServerReads(server, HasHeadEnd);
    close(server);
    close(browser);
  }
}

// ---- a browser that does not finish its request, or sends too much of it

TEST_F(HttpSessionTest, AHeadThatDoesNotArriveInTimeIsAnswered408) {
  // Nothing at all, and a head cut inside the Host field: both must end in a 408 once
  // kHeadTimeoutMs has passed.
  const char* starts[] = {"", "GET http://h/ HTTP/1.1\r\nHost: h"};
  int ended = 0;
  for (const char* start : starts) {
    SCOPED_TRACE(start);
    int browser = ConnectTo(port_);
    SendAll(browser, start);
    std::string got = ReadToEnd(browser);
    EXPECT_EQ(got.rfind("HTTP/1.0 408 Request Timeout\r\n", 0), 0u) << got;
    close(browser);
    EXPECT_TRUE(SessionsEnd(++ended));
    EXPECT_TRUE(Logged("408 Request Timeout"));
  }
}

// In both cases the agent answers while the browser is still sending: a head that never ends, and
// an upload of 100000000 bytes to a refused destination.
TEST_F(HttpSessionTest, TheBrowserReadsTheWholeAnswerWhileItIsStillSending) {
  int dead_port = 0;
  close(ListenOnLoopback(dead_port));
  std::string dead = "127.0.0.1:" + std::to_string(dead_port);
  struct Case {
    const char* name;
    std::string start;
    const char* status_line;
  } cases[] = {
      {"oversized head", "GET http://h/ HTTP/1.1\r\nHost: h\r\nX-Big: ", "HTTP/1.0 400 Bad Request\r\n"},
      {"upload to a refused destination",
       "POST http://" + dead + "/ HTTP/1.1\r\nHost: " + dead + "\r\nContent-Length: 100000000\r\n\r\n",
       "HTTP/1.0 502 Bad Gateway\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int browser = ConnectTo(port_);
    SendAll(browser, c.start);
    // The browser goes on sending while the answer comes; it must be able to read it all.
    std::string filler(16 * 1024, 'f');
    std::string got;
    bool reset = false;
    bool open = true;
    ASSERT_TRUE(PumpUntil([&] {
      // Non-blocking, so a full buffer cannot stop the pump, and without SIGPIPE once the session
      // has closed its side.
      send(browser, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      open = ReadAvailable(browser, got, &reset);
      // Stops when the connection has ended or once the head and at least one body byte have
      // arrived.
      return !open || (HasHeadEnd(got) && got.size() > got.find("\r\n\r\n") + 4);
    }));
    // Ending the browser's sending lets the session finish; whatever is left of the answer is read
    // after.
    shutdown(browser, SHUT_WR);
    if (open) got += ReadToEnd(browser, &reset);
    EXPECT_FALSE(reset) << got;
    ASSERT_EQ(got.rfind(c.status_line, 0), 0u) << got;
    size_t length_at = got.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos);
    // 16 is the length of "Content-Length: "; stoul stops at the "\r" after the digits.
    size_t length = std::stoul(got.substr(length_at + 16));
    EXPECT_EQ(got.size() - (got.find("\r\n\r\n") + 4), length) << got;
    close(browser);
  }
}

}  // namespace
}  // namespace mk

namespace mk {
namespace {

// A destination whose accept queue is full: connects to it stay pending.
struct StalledServer {
  // The listener's queue is filled with connections nobody accepts, so a later connect to port
  // stays pending instead of being refused or completed.
  int fd = -1;
  int port = 0;
  std::vector<int> queued;
  StalledServer() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Port 0 in sa lets the system choose; getsockname then reads the port back.
    listen(fd, 0);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // Fill the queue with connections nobody accepts.
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, so the constructor does not wait for these connects to complete.
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      queued.push_back(c);
    }
  }
  ~StalledServer() {
    for (int c : queued) close(c);
    close(fd);
  }
};

TEST_F(HttpSessionTest, ABrowserThatLeavesWhileItsUploadWaitsEndsTheSessionAtOnce) {
  StalledServer stalled;
  std::string host = "127.0.0.1:" + std::to_string(stalled.port);
  int browser = ConnectTo(port_);
  SendAll(browser, "POST http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 100000000\r\n\r\n");
  // More than the session holds before it stops reading the browser; the rest waits in
  // the session's kernel buffer.
  SendAll(browser, std::string(TProxyClient::kHighWater + 64 * 1024, 'u'));
  // Everything has reached the session's side, so the browser's end can follow at once.
  ASSERT_TRUE(PumpUntil([&] {
    // SIOCOUTQ gives the bytes still in the browser's send queue; 0 means all of them have reached
    // the session's side.
    int unsent = -1;
    ioctl(browser, SIOCOUTQ, &unsent);
    return unsent == 0;
  }));
  // Waits until the session has logged holding browser bytes, so the close comes while the upload
  // waits on the stalled connect.
  ASSERT_TRUE(PumpUntil([&] { return Logged("P1 ADD TO SENDBUF"); }));
  close(browser);
  // The connect is still pending (it would take minutes to give up): only hearing the
  // browser leave ends the session.
  EXPECT_TRUE(SessionsEnd(1));
  EXPECT_TRUE(Logged("P2 not connected => ending the session now"));
}

TEST_F(HttpSessionTest, AClientThatHalfClosesAfterItsRequestGetsTheWholeAnswer) {
  // 10 bytes and 5 MiB (5242880); the larger answer is more than the sockets buffer, so the server
  // must write while the browser reads.
  for (size_t size : {size_t{10}, size_t{5} << 20}) {
    SCOPED_TRACE(size);
    int browser = ConnectTo(port_);
    SendAll(browser, "GET http://" + Host() + "/ HTTP/1.0\r\nHost: " + Host() + "\r\n\r\n");
    // Half-close right after the request: the browser still reads the answer.
    shutdown(browser, SHUT_WR);
    int server = -1;
    std::string request = ServerReads(server, HasHeadEnd);
    // The browser's end of sending is passed on once its request is through.
    std::string more;
    // ReadAvailable returning false here means the server saw the end of the browser's sending
    // after the request.
    EXPECT_TRUE(PumpUntil([&] { return !ReadAvailable(server, more); }));
    std::string body(size, 'a');
    // A separate writer, because SendAll of 5 MiB would block while this thread must pump the
    // session and read the browser; it is joined once the browser's connection has ended.
    std::thread writer([&] {
      SendAll(server, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body);
      close(server);
    });
    std::string got = ReadToEnd(browser);
    writer.join();
    // The body after the head must be exactly size bytes: nothing lost after the half-close.
    EXPECT_EQ(got.size() - (got.find("\r\n\r\n") + 4), size);
    close(browser);
  }
}

}  // namespace
}  // namespace mk
