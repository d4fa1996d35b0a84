#pragma once

// Whose fault a cut answer is. A server that resets or cuts off its answers fails every
// proxy it is reached through alike; blaming each proxy would soon leave Murkel Mode
// without one for every other destination too. When the same destination failed through
// another proxy a moment ago, the failure is the destination's and no proxy pays for it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/proxy_health.h"

namespace mk {

// Any thread; its own lock, bounded in every table.
class TDestinationFaults {
 public:
  // Two proxies failing one destination this close together point at the destination.
  static constexpr int64_t kWindowMs = 5'000;
  // Destinations remembered at most (the one that failed longest ago makes room), and
  // failures remembered per destination.
  static constexpr size_t kMaxDestinations = 1024;
  static constexpr size_t kFailuresPerDestination = 8;

  // Only failures of the answer speak about the destination: a proxy that refuses the
  // connection, sends no HTTP or serves its own page is at fault whatever it was asked for.
  static bool MayBeTheDestinations(THopFailure why);

  // A hop to `destination` (the host a request names) through `proxy` failed this way at
  // tick `now`. True when the destination is to blame: another proxy failed it too (a
  // reset, no answer or a cut) within kWindowMs.
  bool Failed(const std::string& destination, const std::string& proxy, THopFailure why, int64_t now);

  size_t Size() const;

 private:
  struct TFailure {
    std::string proxy;
    int64_t at = 0;
  };
  struct TDestination {
    std::deque<TFailure> recent;  // oldest first
    int64_t last = 0;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, TDestination> destinations_;
};

}  // namespace mk
