/*
 * Records recent hop failures per destination under one lock, so that a destination's fault can be
 * told from a proxy's: Failed blames the destination when another proxy failed it within the
 * window, and both the table and each failure list stay bounded.
 */
#include "engine/destination_faults.h"

#include <algorithm>

namespace mk {

bool TDestinationFaults::MayBeTheDestinations(THopFailure why) {
  return why == THopFailure::kReset || why == THopFailure::kNoAnswer || why == THopFailure::kCutShort;
}

bool TDestinationFaults::Failed(const std::string& destination, const std::string& proxy, THopFailure why,
                                int64_t now) {
  // Empty destinations and proxy-side failures are neither recorded nor blamed on the destination.
  if (destination.empty() || !MayBeTheDestinations(why)) return false;
  std::lock_guard lock(mutex_);
  auto found = destinations_.find(destination);
  if (found == destinations_.end()) {
    if (destinations_.size() >= kMaxDestinations) {
      // Only when full: a scan, rare next to the failures that find their row.
      auto oldest = std::min_element(destinations_.begin(), destinations_.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      destinations_.erase(oldest);
    }
    found = destinations_.emplace(destination, TDestination{}).first;
  }
  TDestination& d = found->second;
  // Drops failures older than kWindowMs and makes room for the new one, so with 8 recorded the
  // oldest goes and at most kFailuresPerDestination remain after the push.
  while (!d.recent.empty() && (now - d.recent.front().at >= kWindowMs || d.recent.size() >= kFailuresPerDestination))
    d.recent.pop_front();
  // Only failures through a different proxy count, so one proxy failing a destination again and
  // again gets false here.
  const bool others = std::any_of(d.recent.begin(), d.recent.end(),
                                  [&](const TFailure& f) { return f.proxy != proxy && now - f.at < kWindowMs; });
  d.recent.push_back({proxy, now});
  d.last = now;
  return others;
}

size_t TDestinationFaults::Size() const {
  std::lock_guard lock(mutex_);
  return destinations_.size();
}

}  // namespace mk
