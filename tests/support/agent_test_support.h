#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/agent.h"
#include "app/settings_store.h"
#include "net/app_thread.h"
#include "net/reactor.h"
#include "support/app_test_support.h"

namespace mk::testing {

// An agent created in a fresh directory of its own, on any free port, with plain sessions:
// what a start does and what it leaves behind, without a window.
class AgentInTempDir : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    SetAppReactor(&reactor_);
    ConfigCheckState() = ConfigCheck{};
    paths_.store_file = "store.reg";
    paths_.data_dir = dir_.string();
  }
  void TearDown() override {
    agent_.reset();
    ConfigCheckState() = ConfigCheck{};
    SetAppReactor(nullptr);
    InTempDir::TearDown();
  }
  TAgent& Start(std::vector<std::string> args = {}) {
    agent_ = std::make_unique<TAgent>(paths_, [] { return new TProxyClient(); });
    agent_->Create(args, "0");
    return *agent_;
  }

  Reactor& reactor_ = Reactor::ForThisThread();
  AppPaths paths_;
  std::unique_ptr<TAgent> agent_;
};

}  // namespace mk::testing
