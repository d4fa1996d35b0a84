#pragma once

// The console's side on the app thread: it gathers the view the pages show and publishes
// it (every second while someone looks, every ten seconds otherwise), and it carries out
// the changes the pages post.

#include <memory>
#include <string>

#include "app/console/console_requests.h"
#include "app/console/console_service.h"
#include "net/reactor.h"

namespace mk {

class TAgent;

class TConsoleKeeper : public std::enable_shared_from_this<TConsoleKeeper> {
 public:
  static constexpr int64_t kFreshMs = 1000;
  static constexpr int64_t kIdleMs = 10000;
  static constexpr int64_t kLookingMs = 60000;

  // Made on the app thread, by the agent once its parts are there.
  static std::shared_ptr<TConsoleKeeper> Make(TAgent& agent);
  ~TConsoleKeeper();
  TConsoleKeeper(const TConsoleKeeper&) = delete;
  TConsoleKeeper& operator=(const TConsoleKeeper&) = delete;

  // What the sessions are given: the pages, and the log the access lines go to.
  std::shared_ptr<TConsolePages> Pages() const { return pages_; }
  std::shared_ptr<TConsoleRequests> Requests() const { return requests_; }

  // Publishes the view and starts the timer that keeps it fresh.
  void Start();
  void Publish();
  void Carry(const TConsoleAction& action);

 private:
  explicit TConsoleKeeper(TAgent& agent);
  // Adds the proxies the text names to the list; says what came of it.
  std::string AddProxies(const std::string& text);

  TAgent& agent_;
  std::shared_ptr<TConsoleRequests> requests_ = std::make_shared<TConsoleRequests>();
  std::shared_ptr<TConsolePages> pages_;
  std::string last_action_;
  uint64_t actions_done_ = 0;
  Reactor* reactor_ = nullptr;
  Reactor::TimerId timer_ = 0;
  int64_t published_at_ = -1;
};

}  // namespace mk
