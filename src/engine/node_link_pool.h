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
  // Idle links kept per node. Only links that were in use at once are ever parked, so
  // this only caps what the node already took: every request of the browser goes through
  // the same node, and a burst of many at once that finds too few idle links afterwards
  // makes new links and handshakes moments later (32 left 1000 requests at once at
  // 0.6 of the scrambled link's rate). A node bounds a stranger's address far lower (64).
  static constexpr size_t kMaxIdlePerNode = 256;
  // Idle links kept in all, and at most an eighth of the descriptors the process may open.
  static constexpr size_t kMaxIdleLinks = 1024;
  static size_t IdleLinkBound();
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
  // Drops the links idle past kMaxIdleMs. Parking and taking sweep on the way; this is
  // for the time between, from a timer (the listener's watch on the app thread), so that
  // a burst's links do not stay open, closed by the node, until the next request to it.
  void DropExpired();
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
