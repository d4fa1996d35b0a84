// What a fetch worker gives away on the way to its server: behind a SOCKS 4A or 5 firewall
// the server's name goes to the SOCKS server and no lookup of it is made here; a redirect
// from a public service never leads the worker to this machine or a private network.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/app_thread.h"
#include "net/reactor.h"
#include "net/socket_errors.h"
#include "support/test_support.h"
#include "proxylist/fetch_worker.h"
#include "support/fake_socks_server.h"
#include "support/lookup_recorder.h"

namespace mk {
namespace {

using test::FakeSocksServer;
using test::LookupRecorder;

// A web server on 127.0.0.1 that answers connection n with reply n (the last repeats) and
// closes; it records the request lines.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  int Port() const { return listener_.Port(); }
  std::vector<std::string> RequestLines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void Serve() {
    size_t served = 0;
    while (!stop_) {
      pollfd p{listener_.Fd(), POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      int fd = accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string in;
      while (in.find("\r\n\r\n") == std::string::npos) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 5000) != 1) break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(in.substr(0, in.find("\r\n")));
      }
      const std::string& reply = replies_[std::min(served++, replies_.size() - 1)];
      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }

  test::PlainListener listener_;
  const std::vector<std::string> replies_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nthe page";

struct Result {
  bool success = false;
  std::string body;
  std::vector<int> error_phases;
};

class FetchPrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAppReactor(&app_);
    LookupRecorder::Get().Reset();
  }
  void TearDown() override {
    LookupRecorder::Get().Reset();
    SetAppReactor(nullptr);
  }

  // Runs the worker to its completion callback (bounded) and keeps what it left.
  Result Run(THttpGetBin* worker) {
    struct State {
      std::mutex mutex;
      Result result;
      bool done = false;
    };
    auto state = std::make_shared<State>();
    worker->RunTimeoutMs = 8000;
    worker->OnFetchError = [state](THttpGetBin*, bool, int phase, const std::string&, uint16_t) {
      std::lock_guard lock(state->mutex);
      state->result.error_phases.push_back(phase);
    };
    worker->OnTerminate = [state](TThread* sender) {
      auto* w = static_cast<THttpGetBin*>(sender);
      std::lock_guard lock(state->mutex);
      state->result.success = w->Success;
      state->result.body = w->Body;
      state->done = true;
    };
    worker->Start();
    EXPECT_TRUE(test::RunUntil(app_, [&] {
      std::lock_guard lock(state->mutex);
      return state->done;
    })) << "no completion callback";
    std::lock_guard lock(state->mutex);
    return state->result;
  }

  static THttpGetBin* Through(const FakeSocksServer& socks, const std::string& level, const std::string& host) {
    auto* w = new THttpGetBin;
    w->Addr = host;
    w->Host = host;
    w->Port = "80";
    w->Path = "/list";
    w->SocksServer = "127.0.0.1";
    w->SocksPort = socks.PortText();
    w->SocksLevel = level;
    w->SocksAuth = level == "5";
    w->SocksUsercode = "me";
    w->SocksPassword = "pw";
    return w;
  }

  Reactor& app_ = Reactor::ForThisThread();
};

TEST_F(FetchPrivacyTest, Socks4AAndFiveGetTheNameAndNoLookupIsMadeHereSocks4ResolvesHere) {
  const std::string secret = "directory.socks-only.invalid";  // no resolver here knows it
  const std::string known = "directory.example.test";         // resolved here (to a fake address)
  struct Case {
    const char* level;
    std::string host;
    bool by_name;
    std::string socks_host;  // what the SOCKS server is asked for
    bool looked_up_here;
  } cases[] = {
      {"5", secret, true, secret, false},
      {"4A", secret, true, secret, false},
      {"4a", secret, true, secret, false},
      // SOCKS 4 carries an address only: the name is looked up on this machine.
      {"4", known, false, "192.0.2.44", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    LookupRecorder::Get().Reset({{known, "192.0.2.44"}});
    ScriptedServer web({kOk});
    FakeSocksServer socks(web.Port());
    Result r = Run(Through(socks, c.level, c.host));
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.body, "the page");
    auto requests = socks.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].by_name, c.by_name);
    EXPECT_EQ(requests[0].host, c.socks_host);
    EXPECT_EQ(requests[0].port, 80);
    EXPECT_EQ(LookupRecorder::Get().Asked(c.host), c.looked_up_here);
    EXPECT_EQ(web.RequestLines(), std::vector<std::string>{"GET /list HTTP/1.0"});
  }
}

TEST_F(FetchPrivacyTest, ARedirectFromAPublicServiceIntoThisMachineOrAPrivateNetworkIsRefused) {
  // The service is "www.service.test", a public address as this machine resolves it;
  // SOCKS 4 makes the worker resolve every name itself, so names are judged too.
  const std::map<std::string, std::string> dns = {{"www.service.test", "192.0.2.10"},
                                                  {"mirror.service.test", "192.0.2.20"},
                                                  {"inside.service.test", "192.168.1.5"},
                                                  {"linklocal.service.test", "169.254.9.9"}};
  struct Case {
    const char* location;
    bool followed;
  } cases[] = {
      {"http://127.0.0.1:8080/x", false},
      {"http://10.0.0.7/x", false},
      {"http://172.20.1.1/x", false},
      {"http://169.254.169.254/latest/", false},
      {"http://2130706433/x", false},  // 127.0.0.1 in another spelling
      {"http://0x7f.1/x", false},
      {"http://localhost/x", false},
      {"http://inside.service.test/x", false},
      {"http://linklocal.service.test/x", false},
      {"http://mirror.service.test/x", true},
      {"/elsewhere", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    LookupRecorder::Get().Reset(dns);
    ScriptedServer web({std::string("HTTP/1.0 302 Found\r\nLocation: ") + c.location + "\r\n\r\n", kOk});
    FakeSocksServer socks(web.Port());
    Result r = Run(Through(socks, "4", "www.service.test"));
    EXPECT_EQ(r.success, c.followed);
    EXPECT_EQ(socks.Requests().size(), c.followed ? 2u : 1u);
    if (!c.followed) {
      EXPECT_NE(std::find(r.error_phases.begin(), r.error_phases.end(), fpConnect), r.error_phases.end());
    }
  }
}

TEST_F(FetchPrivacyTest, AServiceOnAPrivateAddressMayRedirectWithinIt) {
  ScriptedServer target({kOk});
  ScriptedServer web(
      {"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(target.Port()) + "/x\r\n\r\n"});
  auto* w = new THttpGetBin;
  w->Addr = w->Host = "127.0.0.1";
  w->Port = std::to_string(web.Port());
  w->Path = "/";
  Result r = Run(w);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(target.RequestLines(), std::vector<std::string>{"GET /x HTTP/1.0"});
}

}  // namespace
}  // namespace mk
