// Behind a SOCKS firewall every hop of a session goes through the SOCKS server, the
// second route of a retry as much as the first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_front_fixture.h"

namespace mk {
namespace {

// A SOCKS 4, 4A or 5 server on loopback that grants every CONNECT and records its
// destination, then plays the hop itself: `answer` says what the n-th connection does
// once the request head has come through it. Turned by the test's pump.
class ScriptedSocksServer {
 public:
  explicit ScriptedSocksServer(std::string level) : level_(std::move(level)) { listen_ = ListenOnLoopback(port_); }
  ~ScriptedSocksServer() {
    close(listen_);
    for (Conn& c : conns_)
      if (c.fd >= 0) close(c.fd);
  }
  int Port() const { return port_; }
  // "host:port" of every CONNECT, in order.
  const std::vector<std::string>& Targets() const { return targets_; }

  std::function<void(size_t index, int fd)> answer;

  void Turn() {
    for (int fd = AcceptPending(listen_); fd >= 0; fd = AcceptPending(listen_)) conns_.push_back(Conn{fd, {}});
    for (size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = conns_[i];
      if (c.fd < 0) continue;
      ReadAvailable(c.fd, c.in);
      if (!c.granted) Negotiate(c);
      if (c.granted && c.target_index >= 0 && !c.answered && HasHeadEnd(c.in)) {
        c.answered = true;
        int fd = c.fd;
        c.fd = -1;  // the script owns it now
        answer(static_cast<size_t>(c.target_index), fd);
      }
    }
  }

 private:
  struct Conn {
    int fd;
    std::string in;
    bool methods_done = false;
    bool granted = false;
    int target_index = -1;
    bool answered = false;
  };

  static int Byte(const std::string& s, size_t i) { return static_cast<unsigned char>(s[i]); }
  static std::string Port(const std::string& s, size_t i) { return std::to_string(Byte(s, i) * 256 + Byte(s, i + 1)); }

  void Grant(Conn& c, size_t used, std::string target, const std::string& reply) {
    c.in.erase(0, used);
    c.granted = true;
    c.target_index = static_cast<int>(targets_.size());
    targets_.push_back(std::move(target));
    SendAll(c.fd, reply);
  }

  void Negotiate(Conn& c) {
    const std::string& in = c.in;
    if (level_ == "5") {
      if (!c.methods_done) {
        if (in.size() < 2 || in.size() < 2u + static_cast<size_t>(Byte(in, 1))) return;
        c.in.erase(0, 2 + static_cast<size_t>(Byte(in, 1)));
        c.methods_done = true;
        SendAll(c.fd, std::string("\x05\x00", 2));  // no authentication needed
      }
      // 05 01 00 03 <length> <name> <port>
      if (in.size() < 5 || in.size() < 7u + static_cast<size_t>(Byte(in, 4))) return;
      size_t length = static_cast<size_t>(Byte(in, 4));
      Grant(c, 7 + length, in.substr(5, length) + ":" + Port(in, 5 + length),
            std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return;
    }
    // 04 01 <port> <address> <user id> 00, for 4A <name> 00 after it
    size_t user_end = in.size() > 8 ? in.find('\0', 8) : std::string::npos;
    if (user_end == std::string::npos) return;
    std::string address = std::to_string(Byte(in, 4)) + "." + std::to_string(Byte(in, 5)) + "." +
                          std::to_string(Byte(in, 6)) + "." + std::to_string(Byte(in, 7));
    size_t used = user_end + 1;
    if (address.rfind("0.0.0.", 0) == 0) {
      size_t name_end = in.find('\0', used);
      if (name_end == std::string::npos) return;
      address = in.substr(used, name_end - used);
      used = name_end + 1;
    }
    Grant(c, used, address + ":" + Port(in, 2), std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8));
  }

  std::string level_;
  int listen_ = -1;
  int port_ = 0;
  std::vector<Conn> conns_;
  std::vector<std::string> targets_;
};

using SocksRetryTest = SessionFrontTest;

TEST_F(SocksRetryTest, TheRetryOfAFailedHopGoesThroughTheSocksServerToo) {
  int port2 = 0, port3 = 0;
  std::vector<int> proxies = {AddProxy("127.0.0.2", port2), AddProxy("127.0.0.3", port3)};
  const std::vector<std::string> proxy_targets = {"127.0.0.2:" + std::to_string(port2),
                                                  "127.0.0.3:" + std::to_string(port3)};
  for (const char* level : {"4", "4A", "5"}) {
    SCOPED_TRACE(std::string("SOCKS ") + level);
    ScriptedSocksServer socks(level);
    // The first hop dies after the request; the second answers.
    socks.answer = [](size_t index, int fd) {
      if (index == 0) {
        ResetConnection(fd);
        return;
      }
      SendAll(fd, "HTTP/1.0 200 OK\r\n\r\nthrough the firewall");
      close(fd);
    };
    listener_->ssocksServer = "127.0.0.1";
    listener_->ssocksPort = std::to_string(socks.Port());
    listener_->ssocksLevel = level;
    listener_->ssocksAuthentication = std::string(level) == "5" ? socksAuthenticateUsercode : socksNoAuthentication;
    ResetRoutes();
    SurfMode(smMurkel);

    int browser = Browser();
    SendAll(browser, Get("/behind"));
    std::string got;
    bool reset = false;
    EXPECT_TRUE(Pump([&] {
      socks.Turn();
      return !ReadAvailable(browser, got, &reset);
    })) << got;
    EXPECT_FALSE(reset);
    EXPECT_EQ(BodyOf(got), "through the firewall") << got;
    ASSERT_EQ(socks.Targets().size(), 2u) << "every hop through the SOCKS server";
    EXPECT_NE(socks.Targets()[0], socks.Targets()[1]) << "the retry takes the other proxy";
    for (const std::string& target : socks.Targets())
      EXPECT_TRUE(target == proxy_targets[0] || target == proxy_targets[1]) << target;
    Settle();
    for (int proxy : proxies) EXPECT_EQ(AcceptPending(proxy), -1) << "a hop that left past the SOCKS server";
    CloseFd(browser);
  }
}

TEST_F(SocksRetryTest, ANameLeftToTheSocksServerAtThisListenersPortIsRefused) {
  // The agent does not look up a name it leaves to the SOCKS server, so it cannot tell
  // whether the name means this machine: at its own port the SOCKS server would bring the
  // request back here, and again, without end.
  for (const char* level : {"4A", "5"}) {
    SCOPED_TRACE(std::string("SOCKS ") + level);
    ScriptedSocksServer socks(level);
    socks.answer = [](size_t, int fd) { close(fd); };
    listener_->ssocksServer = "127.0.0.1";
    listener_->ssocksPort = std::to_string(socks.Port());
    listener_->ssocksLevel = level;
    listener_->ssocksAuthentication = socksNoAuthentication;
    ResetRoutes();
    SurfMode(smDirectNet);
    const std::string me = "loops-back.invalid:" + std::to_string(port_);
    int browser = Browser();
    SendAll(browser, "GET http://" + me + "/ HTTP/1.1\r\nHost: " + me + "\r\n\r\n");
    std::string got;
    bool reset = false;
    EXPECT_TRUE(Pump([&] {
      socks.Turn();
      return !ReadAvailable(browser, got, &reset);
    })) << got;
    EXPECT_FALSE(reset);
    EXPECT_EQ(got.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("names this proxy itself"), std::string::npos) << got;
    Settle();
    socks.Turn();
    EXPECT_TRUE(socks.Targets().empty()) << "the SOCKS server was asked for " << socks.Targets().front();
    CloseFd(browser);
  }
}

}  // namespace
}  // namespace mk
