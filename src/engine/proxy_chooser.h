#pragma once

// Which public proxy a request goes through: the published proxy rows as the settings
// filter them, weighed by what use taught about each proxy (proxy_health).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/snapshot.h"
#include "common/tunnel_refusals.h"
#include "engine/destination_faults.h"
#include "engine/proxy_health.h"
#include "engine/same_body_watch.h"
#include "proxylist/proxy_list.h"

namespace mk {

// What a request needs of a public proxy: an ordinary request goes through any working
// one; a tunnel (CONNECT) only through one not known to refuse tunnels, to any port or to
// this tunnel's port.
struct TProxyUse {
  bool tunnel = false;
  std::string to_port;  // a tunnel's destination port; empty: not known

  static TProxyUse TunnelTo(std::string port) { return {true, std::move(port)}; }
  static const TProxyUse kPlain;
  static const TProxyUse kTunnel;  // to a port not known
};
inline const TProxyUse TProxyUse::kPlain{};
inline const TProxyUse TProxyUse::kTunnel{true, {}};

// Hops ("host:port") a request has already failed on: its retries go elsewhere.
using THopSet = std::vector<std::string>;

// What the site a request belongs to asks of the choice (site_exits.h): the exit it holds,
// taken again while it can serve, and the exits other sites hold, stepped around while
// another can serve.
struct TSiteWish {
  std::string keep;
  THopSet shun;
};

// Owned by the route selection; any thread. Asks nobody and changes no surf mode: what to
// do when it finds nothing is the route selection's.
class TProxyChooser {
 public:
  // With re-checks on, once this many proxies that could serve a request carry a fresh
  // verdict of this agent's own checker, only those are chosen for it.
  static constexpr long kMinOwnVerdicts = 3;
  // A site leaves its exit when that proxy's first byte takes longer than this and another
  // candidate is not known to be that slow (unmeasured, or under a quarter of its time).
  static constexpr int64_t kSlowSiteExitMs = 1000;

  // `route_log` takes the lines of a choice (called on the choosing thread).
  TProxyChooser(const Published<ProxyRows>& proxy_rows, const TTunnelRefusals& tunnel_refusals,
                std::function<void(const std::string& line)> route_log);

  // A proxy fixed in the settings is taken as written; otherwise the rows the settings
  // allow, less those known to refuse tunnels (for kTunnel) and those in `avoid`, weighed
  // by their standing at `now`. False (host and port empty) when none is left.
  bool Pick(std::string& host, std::string& port, TProxyUse use, const THopSet& avoid, int64_t now,
            const TSiteWish& site = {});
  // What use taught: see TProxyHealth.
  TProxyHealth& Health() { return health_; }
  const TProxyHealth& Health() const { return health_; }
  // Proxies that answered different URLs with one body.
  TSameBodyWatch& SameBodies() { return same_bodies_; }
  // Destinations that failed through several proxies.
  TDestinationFaults& DestinationFaults() { return destination_faults_; }
  // The host of the last proxy picked from the list (a tie-breaker shared by all sessions).
  std::string LastHost() const;

 private:
  // When this agent's own checker last judged each row of the published proxy rows
  // (seconds since the epoch, INT64_MIN for never or unreadable), read once per publication: parsing the time texts
  // on every choice would cost more than the choice.
  std::vector<int64_t> CheckedAt(const std::shared_ptr<const ProxyRows>& rows);

  const Published<ProxyRows> proxy_rows_;
  const TTunnelRefusals& tunnel_refusals_;
  std::function<void(const std::string& line)> route_log_;
  // Public proxies as use shows them; a lock of its own, held only for its table work.
  TProxyHealth health_;
  TSameBodyWatch same_bodies_;
  TDestinationFaults destination_faults_;
  mutable std::mutex last_host_mutex_;
  std::string last_host_;
  std::mutex checked_at_mutex_;
  std::shared_ptr<const ProxyRows> checked_at_rows_;
  std::vector<int64_t> checked_at_;
};

}  // namespace mk
