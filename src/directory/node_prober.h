#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "directory/node_store.h"

namespace mk::directory {

// Probes in flight at once. A node that does not answer holds its place until the probe
// timeout; at a hundred thousand nodes, some of them gone, the places must be many.
inline constexpr int kProbeConcurrency = 64;

struct ProberOptions {
  std::chrono::milliseconds interval{60'000};  // each node is asked again after this long
  std::chrono::milliseconds timeout{5'000};    // per node, connect to version line
  int concurrency = kProbeConcurrency;         // probes at once
};

// Asks announced nodes "GET info" on a thread of its own, never on a request handler's:
// new and re-keyed nodes at once (Wake), every node again after `interval`, at most
// `concurrency` at a time on one thread that waits for none of them, each bounded by
// `timeout`. Nodes are claimed in the store before they are asked, so that several
// directory processes sharing one store ask each node once per round. Probes start at a
// pace that spreads a round over the interval rather than asking every node at once. Also
// forgets expired nodes.
class NodeProber {
 public:
  using Clock = std::function<int64_t()>;  // wall clock, Unix milliseconds
  using Log = std::function<void(const std::string&)>;

  NodeProber(NodeStore& store, ProberOptions options, Clock clock, Log log);
  ~NodeProber();  // stops
  NodeProber(const NodeProber&) = delete;
  NodeProber& operator=(const NodeProber&) = delete;

  void Start();
  // A node is new or re-keyed: probe what is due now rather than at the next round.
  void Wake();
  // Cancels running probes and joins; idempotent.
  void Stop();

 private:
  struct Probe;
  void Loop();
  void Finish(Probe& probe, bool answered);

  NodeStore& store_;
  const ProberOptions options_;
  const Clock clock_;
  const Log log_;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace mk::directory
