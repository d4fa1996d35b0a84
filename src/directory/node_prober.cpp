#include "directory/node_prober.h"

#include <algorithm>
#include <vector>

#include "directory/node_probe.h"

namespace mk::directory {
namespace {

// Nodes taken per round; the rest wait for the next one, which follows at once.
constexpr int kBatch = 256;

}  // namespace

NodeProber::NodeProber(NodeTable& table, ProberOptions options, Clock clock, Log log)
    : table_(table), options_(options), clock_(std::move(clock)), log_(std::move(log)) {}

NodeProber::~NodeProber() {
  Stop();
}

void NodeProber::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void NodeProber::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

void NodeProber::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void NodeProber::Loop() {
  const int64_t interval = options_.interval.count();
  while (!stopping_) {
    int forgotten = table_.Forget(clock_());
    if (forgotten > 0 && log_) log_("forgot " + std::to_string(forgotten) + " silent node(s)");
    Round();

    // Sleep until the next node falls due (never longer than an interval, so that expiry
    // runs as often), or until woken.
    int64_t now = clock_();
    int64_t wait = std::clamp<int64_t>(table_.NextProbeDue(interval).value_or(now + interval) - now, 10, interval);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return woken_ || stopping_; });
    woken_ = false;
  }
}

void NodeProber::Round() {
  std::vector<NodeRecord> due = table_.DueForProbe(clock_(), options_.interval.count(), kBatch);
  if (due.empty()) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; !stopping_ && (i = next++) < due.size();) {
      const NodeRecord& node = due[i];
      bool answered = ProbeNode(node.address, node.port, options_.timeout, &stopping_);
      if (stopping_) return;  // a cancelled probe says nothing about the node
      const std::string name = "node " + node.address + ":" + std::to_string(node.port);
      switch (table_.RecordProbe(node, answered, clock_())) {
        case NodeTable::ProbeOutcome::kRecorded:
          if (log_ && (answered != node.answered || node.probed_ms == 0))
            log_(name + (answered ? " answers" : " does not answer"));
          break;
        case NodeTable::ProbeOutcome::kAddressFull:
          if (log_) log_(name + " answers, but its address holds the most nodes it may: dropped");
          break;
        case NodeTable::ProbeOutcome::kTableFull:
          if (log_) log_(name + " answers, but the node table is full: dropped");
          break;
        case NodeTable::ProbeOutcome::kGone:
          break;
      }
    }
  };
  int workers = std::clamp<int>(options_.concurrency, 1, static_cast<int>(due.size()));
  std::vector<std::thread> threads;
  for (int i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
}

}  // namespace mk::directory
