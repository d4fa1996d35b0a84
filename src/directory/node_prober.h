#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "directory/node_table.h"

namespace mk::directory {

struct ProberOptions {
  std::chrono::milliseconds interval{60'000};  // each node is asked again after this long
  std::chrono::milliseconds timeout{5'000};    // per node, connect to version line
  int concurrency = 8;                         // probes at once
};

// Asks announced nodes "GET info" on a thread of its own, never on a request handler's:
// new and re-keyed nodes at once (Wake), every node again after `interval`, at most
// `concurrency` at a time, each bounded by `timeout`. Also forgets expired nodes.
class NodeProber {
 public:
  using Clock = std::function<int64_t()>;  // wall clock, Unix milliseconds
  using Log = std::function<void(const std::string&)>;

  NodeProber(NodeTable& table, ProberOptions options, Clock clock, Log log);
  ~NodeProber();  // stops
  NodeProber(const NodeProber&) = delete;
  NodeProber& operator=(const NodeProber&) = delete;

  void Start();
  // A node is new or re-keyed: probe what is due now rather than at the next round.
  void Wake();
  // Cancels running probes and joins; idempotent.
  void Stop();

 private:
  void Loop();
  void Round();

  NodeTable& table_;
  const ProberOptions options_;
  const Clock clock_;
  const Log log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace mk::directory
