#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/tls_wsocket.h"

namespace mk {

// The hop an idle connection goes to; a connection is only ever used again for exactly
// this hop. A relay node: its row's address, port and key, and the pin its key was checked
// against (a TLS link). A public proxy: its address and port. A web server (Direct Net):
// the request's host and port, and the address the connection was judged and made to, so
// that a name that says another address by now never gets the old connection.
struct TUpstreamAddress {
  enum class Kind { kNode, kProxy, kOrigin };
  Kind kind = Kind::kNode;
  std::string host;
  std::string port;
  std::string key;  // a node's key, or the addresses an origin's name was judged to
  std::string pin;

  // A web server in Direct Net: its name (in any case) and port, and the addresses the name
  // was judged and pinned to, in their order.
  static TUpstreamAddress Origin(const std::string& host, const std::string& port,
                                 const std::vector<std::string>& addresses);
};

// Idle upstream connections, kept between requests so that the next request to the same
// hop skips the connect (and, to a node, the handshake): private (TLS) links to relay
// nodes, connections to public proxies, and to web servers in Direct Net. Process-wide: a
// connection parked by one session thread is taken by whichever session next goes to that
// hop. Every bound is fixed: a hop that keeps connections open cannot make the agent hold
// more descriptors.
class TUpstreamPool {
 public:
  // Idle connections kept per hop. Only connections that were in use at once are ever
  // parked, so this only caps what the hop already took: every request of the browser goes
  // through the same node, and a burst of many at once that finds too few idle links
  // afterwards makes new links and handshakes moments later (32 left 1000 requests at once
  // at 0.6 of the scrambled link's rate). A node bounds a stranger's address far lower (64).
  static constexpr size_t kMaxIdlePerHop = 256;
  // Idle connections kept in all, and at most an eighth of the descriptors the process may
  // open.
  static constexpr size_t kMaxIdleLinks = 1024;
  static size_t IdleLinkBound();
  // A link to a node idle this long is dropped: well inside the time a node keeps a
  // stranger's idle link (10 s), so that a node's idle close and our next request rarely
  // meet.
  static constexpr int64_t kMaxIdleMs = 5000;
  // The same for web servers and public proxies, whose idle limits we cannot know: below
  // the shortest that servers commonly keep an idle connection (5 s).
  static constexpr int64_t kMaxIdlePlainMs = 4000;
  // The idle limits links parked from now on get: the two above, unless a test stretches
  // them, so that a machine slowed down (a sanitizer, a loaded CI) never expires a link the
  // test means to see taken again.
  void SetIdleLimitsMs(int64_t node_ms, int64_t plain_ms);
  int64_t MaxIdleMs(TUpstreamAddress::Kind kind) const {
    return kind == TUpstreamAddress::Kind::kNode ? node_idle_ms_.load() : plain_idle_ms_.load();
  }

  static TUpstreamPool& Shared();

  // Keeps `link` for the next request to `hop`; when a bound is reached the link idle
  // longest makes room.
  void Put(const TUpstreamAddress& hop, TIdleLink link);
  // The most recently parked link to `hop` that is still fit: not idle past its kind's
  // bound and with nothing to read (a hop that closed its end, or that sent anything while
  // the link was idle, has spoilt it). Links found unfit on the way are dropped.
  std::optional<TIdleLink> Take(const TUpstreamAddress& hop);
  // Drops the links idle past their bound. Parking and taking sweep on the way; this is
  // for the time between, from a timer (the listener's watch on the app thread), so that
  // a burst's links do not stay open, closed by the hop, until the next request to it.
  void DropExpired();
  size_t IdleCount(const TUpstreamAddress& hop) const;
  size_t IdleCount() const;
  void Clear();

 private:
  struct Idle {
    TIdleLink link;
    int64_t since = 0;
    int64_t max_idle_ms = kMaxIdleMs;
    bool Expired(int64_t now) const { return now - since >= max_idle_ms; }
  };
  static std::string KeyOf(const TUpstreamAddress& hop);
  // Moves expired links into `dropped` (freed by the caller, outside the lock).
  void SweepLocked(int64_t now, std::deque<TIdleLink>& dropped);

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Idle>> idle_;  // oldest first
  size_t total_ = 0;
  int64_t last_sweep_ = 0;
  std::atomic<int64_t> node_idle_ms_{kMaxIdleMs};
  std::atomic<int64_t> plain_idle_ms_{kMaxIdlePlainMs};
};

}  // namespace mk
