// Large answer bodies in Direct Net move inside the kernel once the head is through: the
// browser gets exactly the origin's bytes, a kept-alive connection's answer ends at its
// Content-Length (nothing the origin sends past it reaches the next request), and a browser
// that does not read stops the origin instead of filling the agent's memory.
#include <sys/socket.h>

#include <cerrno>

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
    bool origin_reused;      // ... which goes over the same connection to the origin
  } cases[] = {
      // Bytes past the Content-Length come from a server that is wrong; they must not
      // reach the browser, whose connection carries its next request.
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                             "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged",
       false, true, true, false},
      {"close-delimited", "HTTP/1.1 200 OK\r\nContent-Type: x/y\r\n\r\n" + body, true, true, false, false},
      // The chunk framing must be watched: read by the agent as before.
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, 100000), false, false,
       true, true},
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
      int second = c.origin_reused ? server : Accept(origin_);
      EXPECT_EQ(ReadHead(second).rfind("GET /small HTTP/1.1\r\n", 0), 0u);
      SendAll(second, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsmall");
      std::string next = ReadUntil(browser, [](const std::string& s) { return s.ends_with("small"); });
      EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "nothing of the first answer before it: " << next;
      if (second != server) CloseFd(second);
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

TEST_F(SpliceBodyTest, AnOriginResetDuringAMoveReachesTheBrowserAsAReset) {
  // An answer that runs to the close has no length to tell a cut from its end: only the
  // way the browser's connection ends does. The move has taken everything the origin sent
  // and waits for more when the origin resets; the move's read is what hears the reset.
  const std::string body = Pattern(300 << 10, 7);
  int browser = Browser();
  SendAll(browser, Get("/cut"));
  int server = Accept(origin_);
  ReadHead(server);
  SendAll(server, "HTTP/1.1 200 OK\r\nContent-Type: x/y\r\n\r\n" + body);
  std::string got = ReadUntil(browser, [&](const std::string& s) {
    return HasHeadEnd(s) && BodyOf(s).size() >= body.size();
  });
  ASSERT_TRUE(Pump([&] { return Logged("P2 body moves in the kernel"); }));
  CloseFd(server, /*reset=*/true);
  bool reset = false;
  got += ReadToEnd(browser, &reset);
  EXPECT_TRUE(reset) << "the browser took " << BodyOf(got).size() << " bytes of a cut body for the whole";
  EXPECT_TRUE(BodyOf(got) == body) << "the body's bytes differ before the cut";
  CloseFd(browser);
  EXPECT_TRUE(Pump([&] { return listener_->ClientCount() == 0; }));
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

// The body's byte at `at`: made as it is sent and checked as it arrives, so no copy of a
// whole body is kept.
char SlowBodyByte(int64_t at) { return static_cast<char>('a' + (at * 7 + at / 251) % 26); }

// A browser with a small window asks for a body larger than everything that may sit between
// the two ends while it reads nothing; the origin sends it from a thread of its own until
// it is done or blocked for good. The browser reads the first MiB, then stops reading.
class SlowBrowserSpliceTest : public SpliceBodyTest {
 protected:
  static constexpr int kSmallBuffer = 64 << 10;

  void StartSlowBrowser() {
    // What may sit between the ends: the agent's upstream socket's receive buffer and its
    // browser socket's send buffer as far as the kernel lets them grow, the small buffers
    // of the test's own two ends, the pipe and the agent's high-water mark.
    bound_ = KernelBufferMax("tcp_rmem") + KernelBufferMax("tcp_wmem") + (2 << 20);
    size_ = 3 * bound_;
    browser_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(browser_, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(connect(browser_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    open_fds_.push_back(browser_);
    SendAll(browser_, KeptAliveGet("/huge"));
    server_ = Accept(origin_);
    setsockopt(server_, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
    ReadHead(server_);
    SendAll(server_, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\n\r\n");
    writer_ = std::thread([this, server = server_, size = size_] {
      std::string portion(64 << 10, '\0');
      size_t made = 0, off = 0;
      for (int64_t at = 0; at < size;) {
        if (off == made) {
          made = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(portion.size()), size - at));
          for (size_t i = 0; i < made; ++i) portion[i] = SlowBodyByte(at + static_cast<int64_t>(i));
          off = 0;
        }
        // Never blocked for good: a test that has seen enough stops the origin.
        ssize_t n = send(server, portion.data() + off, made - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stop_origin_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (n <= 0) return;
        off += static_cast<size_t>(n);
        at += n;
        origin_sent_ = at;
      }
    });
    got_ = ReadUntil(browser_, [](const std::string& s) { return s.size() > (1 << 20); });
    body_at_ = got_.find("\r\n\r\n") + 4;
  }

  // Waits until the origin has sent nothing more for a while (or everything).
  void WaitForTheOriginToStop() {
    int64_t before = -1;
    int still = 0;
    ASSERT_TRUE(Pump(
        [&] {
          int64_t now = origin_sent_.load();
          still = now == before ? still + 1 : 0;
          before = now;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return still >= 3 || now == size_;
        },
        30000));
  }

  // Where the body the browser got first differs from the origin's, or -1.
  int64_t FirstWrongByte() const {
    const int64_t got = static_cast<int64_t>(got_.size() - body_at_);
    for (int64_t at = 0; at < got; ++at)
      if (got_[body_at_ + static_cast<size_t>(at)] != SlowBodyByte(at)) return at;
    return -1;
  }

  std::atomic<bool> stop_origin_{false};
  int64_t bound_ = 0, size_ = 0;
  int browser_ = -1, server_ = -1;
  std::string got_;
  size_t body_at_ = 0;
};

TEST_F(SlowBrowserSpliceTest, ABrowserThatDoesNotReadStopsTheOrigin) {
  StartSlowBrowser();
  WaitForTheOriginToStop();
  EXPECT_LT(origin_sent_.load(), size_ - bound_) << "the agent takes in what the browser does not read";
  EXPECT_TRUE(Logged("P2 body moves in the kernel"));
  // Reading again, the browser gets the rest, exactly. The agent's head says what it does
  // with the connection: its own length.
  const size_t wanted = body_at_ + static_cast<size_t>(size_);
  got_ += ReadUntil(browser_, [&](const std::string& s) { return got_.size() + s.size() >= wanted; });
  JoinWriter();
  ASSERT_EQ(got_.size(), wanted);
  EXPECT_EQ(got_.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(FirstWrongByte(), -1) << "the body's bytes differ from there on";
  CloseFd(server_);
  CloseFd(browser_);
}

TEST_F(SlowBrowserSpliceTest, AnOriginResetWhileTheMoveHoldsBytesCutsTheBodyButNeverSkipsAny) {
  // The pipe is full of bytes the browser has not taken, and the agent's upstream socket
  // holds more behind them, when the origin resets the connection. What the kernel still
  // holds for that socket comes after the pipe's bytes: read past the move, it would reach
  // the browser in their place.
  StartSlowBrowser();
  WaitForTheOriginToStop();
  ASSERT_TRUE(Logged("P2 body moves in the kernel"));
  ASSERT_LT(origin_sent_.load(), size_);
  stop_origin_ = true;
  JoinWriter();
  CloseFd(server_, /*reset=*/true);
  // Before the agent hears of the reset, the browser takes everything the agent's kernel
  // had queued for it: the agent then finds the way to the browser free in the same turn
  // as the reset, with the pipe still full.
  // The connection's end may come in that time already: how it ended is kept.
  bool reset = false;
  bool open = true;
  for (int quiet = 0, rounds = 0; open && quiet < 3 && rounds < 200; ++rounds) {
    const size_t before = got_.size();
    open = ReadAvailable(browser_, got_, &reset);
    quiet = got_.size() == before ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (open) got_ += ReadToEnd(browser_, &reset);
  // Nothing was read past the move: its bytes and the socket's own would interleave.
  bool moving = false, read_past = false;
  {
    std::lock_guard lock(log_mutex_);
    for (const auto& line : log_) {
      if (line.find("body moves in the kernel") != std::string::npos) moving = true;
      if (line.find("body move ended") != std::string::npos) moving = false;
      if (moving && line.find("P2 Data received") != std::string::npos) read_past = true;
    }
  }
  EXPECT_FALSE(read_past) << "the upstream socket read bytes the move had not taken yet";
  EXPECT_LT(got_.size(), body_at_ + static_cast<size_t>(size_)) << "a body cut by a reset reached its end";
  EXPECT_TRUE(reset) << "the bytes the move held were dropped behind an orderly end";
  EXPECT_EQ(FirstWrongByte(), -1) << "bytes were skipped or reordered before the cut";
  CloseFd(browser_);
}

}  // namespace
}  // namespace mk
