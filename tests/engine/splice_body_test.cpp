// Large answer bodies in Direct Net move inside the kernel once the head is through: the
// browser gets exactly the origin's bytes, a kept-alive connection's answer ends at its
// Content-Length (nothing the origin sends past it reaches the next request), and a browser
// that does not read stops the origin instead of filling the agent's memory.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "session_front_fixture.h"

namespace mk {
namespace {

class SpliceBodyTest : public SessionFrontTest {
 protected:
  void SetUp() override {
    // As both programs do: a move into a connection the browser has left must not end the
    // process (splice has no flag against the signal, so without this nothing is moved).
    old_pipe_handler_ = std::signal(SIGPIPE, SIG_IGN);
    SessionFrontTest::SetUp();
  }
  void TearDown() override {
    SessionFrontTest::TearDown();
    std::signal(SIGPIPE, old_pipe_handler_);
  }

  // The origin's side of one request: its head is read here, the answer written on a
  // thread of its own (the test reads the browser's side meanwhile), then the connection
  // is closed when `close_after` says so.
  void Answer(int server, std::string answer, bool close_after) {
    ReadHead(server);
    writer_ = std::thread([server, answer = std::move(answer), close_after, this] {
      size_t off = 0;
      while (off < answer.size()) {
        // In portions, so that origin_sent_ tells how far a blocked origin got.
        ssize_t n = send(server, answer.data() + off, std::min<size_t>(answer.size() - off, 64 << 10), MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
        origin_sent_ += n;
      }
      if (close_after) shutdown(server, SHUT_WR);
    });
  }
  void JoinWriter() {
    if (writer_.joinable()) writer_.join();
  }

  void (*old_pipe_handler_)(int) = SIG_DFL;
  std::thread writer_;
  std::atomic<int64_t> origin_sent_{0};
};

constexpr size_t kLarge = 3 << 20;

TEST_F(SpliceBodyTest, BodiesArriveExactlyWhateverTheirFraming) {
  const std::string body = Pattern(kLarge, 5);
  struct Case {
    const char* name;
    std::string answer;      // what the origin sends
    bool origin_closes;      // after the answer
    bool moved_in_kernel;    // the log says the body moved without the agent reading it
    bool kept_alive;         // the browser's connection carries a second request
  } cases[] = {
      // Bytes past the Content-Length come from a server that is wrong; they must not
      // reach the browser, whose connection carries its next request.
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                             "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged",
       false, true, true},
      {"close-delimited", "HTTP/1.1 200 OK\r\nContent-Type: x/y\r\n\r\n" + body, true, true, false},
      // The chunk framing must be watched: read by the agent as before.
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, 100000), false, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(log_mutex_);
      log_.clear();
    }
    int browser = Browser();
    SendAll(browser, KeptAliveGet("/big"));
    int server = Accept(origin_);
    Answer(server, c.answer, c.origin_closes);
    const std::string head_end = "\r\n\r\n";
    std::string got = ReadUntil(browser, [&](const std::string& s) {
      size_t end = s.find(head_end);
      if (end == std::string::npos) return false;
      size_t wanted = end + head_end.size() + (c.answer.find("chunked") != std::string::npos
                                                   ? Chunked(body, 100000).size()
                                                   : body.size());
      return s.size() >= wanted;
    });
    JoinWriter();
    std::string rest = BodyOf(got);
    if (c.answer.find("chunked") != std::string::npos) {
      EXPECT_TRUE(rest == Chunked(body, 100000)) << rest.size() << " bytes of chunked body";
    } else {
      EXPECT_EQ(rest.size(), body.size());
      EXPECT_TRUE(rest == body) << "the body's bytes differ";
    }
    EXPECT_EQ(Logged("P2 body moves in the kernel"), c.moved_in_kernel);
    if (c.kept_alive) {
      EXPECT_NE(got.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << got.substr(0, 200);
      SendAll(browser, KeptAliveGet("/small"));
      int second = Accept(origin_);
      EXPECT_EQ(ReadHead(second).rfind("GET /small HTTP/1.1\r\n", 0), 0u);
      SendAll(second, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsmall");
      std::string next = ReadUntil(browser, [](const std::string& s) { return s.ends_with("small"); });
      EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "nothing of the first answer before it: " << next;
      CloseFd(second);
    } else {
      // The close ends the answer, and the browser's connection with it, in order.
      bool reset = false;
      EXPECT_EQ(ReadToEnd(browser, &reset), "");
      EXPECT_FALSE(reset);
    }
    CloseFd(server);
    CloseFd(browser);
    EXPECT_TRUE(Pump([&] { return listener_->ClientCount() == 0; }));
  }
}

// The largest buffer the kernel lets a TCP socket grow to for `which` ("tcp_rmem", "tcp_wmem").
int64_t KernelBufferMax(const char* which) {
  std::FILE* f = std::fopen((std::string("/proc/sys/net/ipv4/") + which).c_str(), "r");
  long long low = 0, def = 0, high = 0;
  if (f) {
    if (std::fscanf(f, "%lld %lld %lld", &low, &def, &high) != 3) high = 0;
    std::fclose(f);
  }
  return high > 0 ? high : 32 << 20;
}

TEST_F(SpliceBodyTest, ABrowserThatDoesNotReadStopsTheOrigin) {
  // More than may sit between the two ends while the browser reads nothing: the agent's
  // upstream socket's receive buffer and its browser socket's send buffer as far as the
  // kernel lets them grow, the small buffers of the test's own two ends, the pipe and the
  // agent's high-water mark. An agent that takes in what the browser does not read lets
  // the origin send it all; one that does not stops the origin short of the end (where
  // depends on how the kernel grew its buffers).
  constexpr int kSmallBuffer = 64 << 10;
  const int64_t bound = KernelBufferMax("tcp_rmem") + KernelBufferMax("tcp_wmem") + (2 << 20);
  const int64_t size = 3 * bound;
  // The body's byte at `at`: made as it is sent and checked as it arrives, so no copy of
  // the whole body is kept.
  auto byte_at = [](int64_t at) { return static_cast<char>('a' + (at * 7 + at / 251) % 26); };
  int browser = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(browser, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(connect(browser, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  open_fds_.push_back(browser);
  SendAll(browser, KeptAliveGet("/huge"));
  int server = Accept(origin_);
  setsockopt(server, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
  ReadHead(server);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  SendAll(server, head);
  writer_ = std::thread([&, server] {
    std::string portion(64 << 10, '\0');
    for (int64_t at = 0; at < size;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(portion.size()), size - at));
      for (size_t i = 0; i < n; ++i) portion[i] = byte_at(at + static_cast<int64_t>(i));
      if (send(server, portion.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
      at += static_cast<int64_t>(n);
      origin_sent_ = at;
    }
  });
  std::string got = ReadUntil(browser, [](const std::string& s) { return s.size() > (1 << 20); });
  // The browser stops reading; the origin must come to a stop.
  int64_t before = -1;
  int still = 0;
  ASSERT_TRUE(Pump(
      [&] {
        int64_t now = origin_sent_.load();
        still = now == before ? still + 1 : 0;
        before = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return still >= 3 || now == size;
      },
      30000));
  EXPECT_LT(origin_sent_.load(), size - bound) << "the agent takes in what the browser does not read";
  EXPECT_TRUE(Logged("P2 body moves in the kernel"));
  // Reading again, the browser gets the rest, exactly.
  // The agent's head says what it does with the connection: its own length.
  const size_t body_at = got.find("\r\n\r\n") + 4;
  const size_t wanted = body_at + static_cast<size_t>(size);
  got += ReadUntil(browser, [&](const std::string& s) { return got.size() + s.size() >= wanted; });
  JoinWriter();
  ASSERT_EQ(got.size(), wanted);
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  int64_t first_wrong = -1;
  for (int64_t at = 0; at < size && first_wrong < 0; ++at)
    if (got[body_at + static_cast<size_t>(at)] != byte_at(at)) first_wrong = at;
  EXPECT_EQ(first_wrong, -1) << "the body's bytes differ from there on";
  CloseFd(server);
  CloseFd(browser);
}

}  // namespace
}  // namespace mk
