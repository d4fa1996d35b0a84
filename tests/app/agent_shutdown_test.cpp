// An agent that stops while Murkel Mode requests are on their way: the sessions it
// released still route, and what they read must still be there.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "app/agent.h"
#include "support/app_test_support.h"
#include "support/engine_test_support.h"
#include "engine/proxy_client.h"
#include "engine/session_front.h"
#include "net/app_thread.h"
#include "net/reactor.h"

namespace mk {
namespace {

class AgentShutdownTest : public testing::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    SetAppReactor(&Reactor::ForThisThread());
  }
  void TearDown() override {
    PumpUntil([] { return TProxyClient::LiveSessions() == 0; });
    SetAppReactor(nullptr);
    Settings() = TSettings{};
    PublishSettings();
    InTempDir::TearDown();
  }
};

// A listener on every local address, so that 127.0.0.1, .2 and .3 are three proxies.
int ListenOnAny(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(fd, 64);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// A session front that holds the browser's first bytes until the test lets them go, so
// that they are routed after the agent is gone.
class HeldFront : public TNew {
 public:
  HeldFront(std::shared_ptr<TSessionFrontContext> context, std::shared_future<void> go, std::atomic<int>& held)
      : TNew(std::move(context)), go_(std::move(go)), held_(held) {}

 protected:
  void P1DataAvailable(TCustomWSocket* sender, uint16_t error) override {
    if (!waited_) {
      waited_ = true;
      ++held_;
      go_.wait();
    }
    TNew::P1DataAvailable(sender, error);
  }

 private:
  std::shared_future<void> go_;
  std::atomic<int>& held_;
  bool waited_ = false;
};

TEST_F(AgentShutdownTest, SessionsStillRoutingWhenTheAgentStopsReadTheProxyListItLastPublished) {
  int proxy_port = 0;
  const int proxy = ListenOnAny(proxy_port);
  const std::string port = std::to_string(proxy_port);
  Write("plist.dat", "127.0.0.1\t" + port + "\t\tYes\tYES\t00:00:01\r\n127.0.0.2\t" + port +
                         "\t\tYes\tYES\t00:00:01\r\n127.0.0.3\t" + port + "\t\tYes\tYES\t00:00:01\r\n");
  AppPaths paths;
  paths.store_file = "store.reg";
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> held{0};
  std::unique_ptr<TAgent> agent;
  agent = std::make_unique<TAgent>(
      paths, [&] { return new HeldFront(agent->SharedSessionContext(), released, held); });
  agent->Create({}, "0");
  ASSERT_TRUE(agent->EngineStarted());
  ASSERT_EQ(agent->ProxyList.Count(), 3);
  agent->Routes()->SetSurfMode(smMurkel, srUser, "");
  const int agent_port = agent->Listener()->BoundPort();

  // Murkel Mode requests arrive; their sessions are about to route them.
  constexpr int kBrowsers = 8;
  std::vector<int> browsers;
  for (int i = 0; i < kBrowsers; ++i) {
    browsers.push_back(ConnectTo(agent_port));
    SendAll(browsers.back(), "GET http://site.example/ HTTP/1.1\r\nHost: site.example\r\n\r\n");
  }
  ASSERT_TRUE(PumpUntil([&] { return held.load() == kBrowsers; }));

  // The agent stops, its proxy list with it; then the sessions route.
  agent->Quit();
  agent.reset();
  go.set_value();

  // Each chose a proxy of the list as it was last published, and went to it. A session
  // whose hop this test closes may go on to another row of the same list: more may come.
  int reached = 0;
  EXPECT_TRUE(PumpUntil([&] {
    for (int fd; (fd = AcceptPending(proxy)) >= 0; ++reached) close(fd);
    return reached >= kBrowsers;
  })) << reached;
  EXPECT_TRUE(PumpUntil([] { return TProxyClient::LiveSessions() == 0; }));
  for (int fd : browsers) close(fd);
  close(proxy);
}

}  // namespace
}  // namespace mk
