// The end of a tunnel to a browser that reads slowly: flow control holds the server's side
// back, and the server sends its last bytes and closes meanwhile. The browser gets every
// byte before an orderly end: a tunnel that ends short with a clean close is a cut nobody
// can tell from a whole download.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "session_front_fixture.h"

namespace mk {
namespace {

class TunnelEndTest : public SessionFrontTest {
 protected:
  // The tunnel's bytes the agent has read from the server so far, as its log tells.
  int64_t ReadFromServer() {
    std::lock_guard lock(log_mutex_);
    int64_t total = 0;
    for (const auto& line : log_)
      if (line.rfind("P2 Data received (", 0) == 0) total += std::atoll(line.c_str() + 18);
    return total;
  }
};

TEST_F(TunnelEndTest, TheServersLastBytesAndCloseWhileFlowControlHoldsItBack) {
  // The server sends a portion whenever the agent has read the one before, so that every
  // read of the agent takes all its kernel holds, until the agent stops reading: the
  // browser, which reads nothing yet, has made flow control pause the server's side, with
  // the rest of the last portion read ahead. Then come a last portion and the close.
  constexpr size_t kPortion = 60000;
  constexpr size_t kLast = 32 << 10;
  const std::string body = Pattern(32 << 20, 3);
  int browser = Browser();
  constexpr int kSmallBuffer = 32 << 10;
  setsockopt(browser, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
  SendAll(browser, "CONNECT " + Origin() + " HTTP/1.1\r\nHost: " + Origin() + "\r\n\r\n");
  int server = Accept(origin_);
  std::string got = ReadHead(browser);
  ASSERT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
  got.erase(0, got.find("\r\n\r\n") + 4);
  std::erase(open_fds_, server);  // the writer closes it
  size_t sent = 0;
  std::thread writer([&] {
    auto send_portion = [&](size_t n) {
      n = std::min(n, body.size() - sent);
      sent += static_cast<size_t>(std::max<ssize_t>(0, send(server, body.data() + sent, n, MSG_NOSIGNAL)));
    };
    int64_t progress = -1;
    for (auto since = std::chrono::steady_clock::now(); sent + kPortion + kLast < body.size();) {
      const int64_t read = ReadFromServer();
      if (read == static_cast<int64_t>(sent)) {
        send_portion(kPortion);
      } else if (read != progress) {
        progress = read;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300)) {
        break;  // the agent holds back
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    send_portion(kLast);
    close(server);
  });
  writer.join();
  bool reset = false;
  got += ReadToEnd(browser, &reset);
  EXPECT_FALSE(reset);
  EXPECT_EQ(got.size(), sent) << "the tunnel ended short with an orderly close";
  EXPECT_TRUE(got.size() == sent && got == body.substr(0, sent)) << "the tunnel's bytes differ";
}

}  // namespace
}  // namespace mk
