#pragma once
// A proxy checker on this thread's loop, against scripted proxies on the loopback, in a
// temporary directory: what every test of the checker and of the checks around it starts
// from. Its test server takes any free port and is reached on 127.0.0.1.

#include <memory>
#include <string>
#include <vector>

#include "support/app_test_support.h"
#include "net/app_thread.h"
#include "support/test_support.h"
#include "proxylist/check_engine.h"
#include "support/fake_proxies.h"

namespace mk::test {

class CheckEngineFixture : public testing::InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    SetAppReactor(&loop_);
    baseline_threads_ = BaselineThreadCount();
  }
  void TearDown() override {
    if (proxies_) proxies_->ReleaseAll();
    if (engine_) RunUntil(loop_, [&] { return engine_->RunningChecks() == 0 && engine_->RunningProbes() == 0; });
    engine_.reset();
    proxies_.reset();
    // Workers free themselves on their own threads after their completion.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= baseline_threads_; }));
    SetAppReactor(nullptr);
    InTempDir::TearDown();
  }

  TCheckEngine& Engine() {
    if (!engine_) {
      engine_ = std::make_unique<TCheckEngine>(list_);
      engine_->TestPort = "0";
      engine_->TestAddr = "127.0.0.1";
      engine_->LocalAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
      // Long enough for a loaded machine, short enough for a black hole's row to end.
      engine_->ConnectTimeoutMs = 3000;
      engine_->RunTimeoutMs = 3000;
      engine_->ProbeTunnels = false;
      ConfigureEngine(*engine_);
    }
    return *engine_;
  }
  // What a test changes of the engine before its first use.
  virtual void ConfigureEngine(TCheckEngine&) {}
  FakeProxies& Proxies(const std::vector<ProxyBehaviour>& behaviours) {
    proxies_ = std::make_unique<FakeProxies>(behaviours);
    return *proxies_;
  }
  int CountState(CheckState state) const {
    int n = 0;
    for (int i = 0; i < list_.Count(); ++i) n += list_.Entry(i).State == state;
    return n;
  }
  bool LogHas(const std::string& fragment) const {
    for (const std::string& line : engine_->CheckingLog())
      if (line.find(fragment) != std::string::npos) return true;
    return false;
  }

  Reactor& loop_ = Reactor::ForThisThread();
  TProxyList list_;
  std::unique_ptr<FakeProxies> proxies_;
  std::unique_ptr<TCheckEngine> engine_;
  int baseline_threads_ = 0;
};

}  // namespace mk::test
