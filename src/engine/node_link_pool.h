#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "net/tls_wsocket.h"

namespace mk {

// The node a private link goes to: its row's address, port and key, and the pin its key
// was checked against. A link is only ever used again for exactly this node.
struct TNodeLinkAddress {
  std::string host;
  std::string port;
  std::string key;
  std::string pin;
};

// Idle private (TLS) links to relay nodes, kept between requests so that the next request
// to the same node skips the connect and the handshake. Process-wide: a link parked by one
// session thread is taken by whichever session next goes to that node. Every bound is
// fixed: a node that keeps links open cannot make the agent hold more descriptors.
class TNodeLinkPool {
 public:
  // Idle links kept per node. Every request of the browser goes through the same node, so
  // a page's burst is many at once; fewer idle links than that make links close and new
  // ones be made moments later (16 halved the gain under 50 requests at once). Half of
  // what a node grants one stranger's address (64), so idle links never crowd out new ones.
  static constexpr size_t kMaxIdlePerNode = 32;
  // Idle links kept in all.
  static constexpr size_t kMaxIdleLinks = 256;
  // A link idle this long is dropped: well inside the time a node keeps a stranger's idle
  // link (10 s), so that a node's idle close and our next request rarely meet.
  static constexpr int64_t kMaxIdleMs = 5000;

  static TNodeLinkPool& Shared();

  // Keeps `link` for the next request to `node`; when a bound is reached the link idle
  // longest makes room.
  void Put(const TNodeLinkAddress& node, TIdleTlsLink link);
  // The most recently parked link to `node` that is still fit: not older than kMaxIdleMs
  // and with nothing to read (a node that closed its end, or that sent anything while the
  // link was idle, has spoilt it). Links found unfit on the way are dropped.
  std::optional<TIdleTlsLink> Take(const TNodeLinkAddress& node);
  size_t IdleCount(const TNodeLinkAddress& node) const;
  size_t IdleCount() const;
  void Clear();

 private:
  struct Idle {
    TIdleTlsLink link;
    int64_t since = 0;
  };
  static std::string KeyOf(const TNodeLinkAddress& node);
  // Moves expired links into `dropped` (freed by the caller, outside the lock).
  void SweepLocked(int64_t now, std::deque<TIdleTlsLink>& dropped);

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Idle>> idle_;  // oldest first
  size_t total_ = 0;
  int64_t last_sweep_ = 0;
};

}  // namespace mk
