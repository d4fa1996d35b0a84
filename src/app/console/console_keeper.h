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
  // Without a log of its own the agent makes access lines (for the requests page and the
  // metrics' request counts) only while someone asked for a page or the metrics within this
  // long: a line per request is measurable at thousands of requests a second, and a scraper
  // asks far more often than this.
  static constexpr int64_t kCountingMs = 15 * 60 * 1000;

  // Made on the app thread, by the agent once its parts are there.
  static std::shared_ptr<TConsoleKeeper> Make(TAgent& agent);
  ~TConsoleKeeper();
  TConsoleKeeper(const TConsoleKeeper&) = delete;
  TConsoleKeeper& operator=(const TConsoleKeeper&) = delete;

  // What the sessions are given: the pages, and the log the access lines go to.
  std::shared_ptr<TConsolePages> Pages() const { return pages_; }
  std::shared_ptr<TConsoleRequests> Requests() const { return requests_; }

  // Whether the agent keeps an access log anyway: its lines are made for every request then.
  void SetOwnAccessLog(bool kept) { own_access_log_ = kept; }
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
  bool own_access_log_ = true;
};

}  // namespace mk
