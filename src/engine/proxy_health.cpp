#include "engine/proxy_health.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace mk {
namespace {

double Smoothed(double old_value, double sample) {
  return old_value < 0 ? sample : old_value + kProxySpeedSmoothing * (sample - old_value);
}

int64_t PenaltyFor(int failures) {
  int64_t penalty = kProxyPenaltyFirstMs;
  for (int i = 1; i < failures && penalty < kProxyPenaltyMaxMs; ++i) penalty *= 2;
  return std::min(penalty, kProxyPenaltyMaxMs);
}

// Squared, so that a proxy twenty times slower is chosen hundreds of times less often: a
// slow hop costs the user seconds, which no share of fast ones makes up for.
double SpeedWeight(int64_t first_byte_ms) {
  const double d = static_cast<double>(first_byte_ms + kProxyFirstByteFloorMs);
  return 1.0 / (d * d);
}

}  // namespace

const char* HopFailureText(THopFailure why) {
  switch (why) {
    case THopFailure::kRefused:
      return "refused";
    case THopFailure::kReset:
      return "reset";
    case THopFailure::kTimedOut:
      return "time-out";
    case THopFailure::kNoAnswer:
      return "no answer";
    case THopFailure::kNotHttp:
      return "not HTTP";
    case THopFailure::kCutShort:
      return "answer cut short";
    case THopFailure::kBlockPage:
      return "block page";
    case THopFailure::kRefusesTunnel:
      return "refuses tunnels";
  }
  return "failed";
}

TProxyHealth::Entry& TProxyHealth::RowLocked(const std::string& host, const std::string& port, int64_t now) {
  const std::string key = Key(host, port);
  auto found = rows_.find(key);
  if (found != rows_.end()) return found->second;
  if (rows_.size() >= max_rows_ && !rows_.empty()) {
    // Only when full: a scan over the table, rare next to the lookups.
    auto oldest = std::min_element(rows_.begin(), rows_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
    rows_.erase(oldest);
  }
  Entry& entry = rows_[key];
  entry.host = host;
  entry.port = port;
  entry.last_use = now;
  return entry;
}

void TProxyHealth::Chosen(const std::string& host, const std::string& port, int64_t now) {
  std::lock_guard lock(mutex_);
  Entry& e = RowLocked(host, port, now);
  while (!e.pending.empty() &&
         (e.pending.size() >= kMaxProxyPendingHops || now - e.pending.front() >= kProxyPendingForgetMs))
    e.pending.pop_front();
  e.pending.push_back(now);
}

void TProxyHealth::HopEndedLocked(Entry& e) {
  // Hops are not told apart: the oldest is taken as the one that ended, which can only
  // make the remaining wait look shorter than it is.
  if (!e.pending.empty()) e.pending.pop_front();
}

void TProxyHealth::Excused(const std::string& host, const std::string& port) {
  std::lock_guard lock(mutex_);
  if (auto found = rows_.find(Key(host, port)); found != rows_.end()) HopEndedLocked(found->second);
}

TProxyPenalty TProxyHealth::Failure(const std::string& host, const std::string& port, THopFailure why, int64_t now) {
  // A proxy that will not tunnel may serve plain requests well; the tunnel refusals keep
  // it out of tunnels already.
  if (why == THopFailure::kRefusesTunnel) {
    Excused(host, port);
    return {};
  }
  std::lock_guard lock(mutex_);
  Entry& e = RowLocked(host, port, now);
  HopEndedLocked(e);
  e.failures = std::min(e.failures + 1, 1000);
  e.last_failure = HopFailureText(why);
  e.last_use = now;
  TProxyPenalty result;
  result.penalty_ms = PenaltyFor(e.failures);
  result.failures = e.failures;
  // A penalty running longer (from a failure reported late) is not shortened.
  const int64_t until = now + result.penalty_ms;
  if (!e.penalised || until > e.penalised_until) e.penalised_until = until;
  e.penalised = true;
  // An answer cut short shows the proxy working: it reached the destination and passed on
  // what came. It weighs the proxy down, but only failures of its own write it off: the
  // list marking the one proxy that works "not working" would stop Murkel Mode outright.
  if (why != THopFailure::kCutShort && e.failures >= kProxyKeepsFailingAfter && !e.told_keeps_failing) {
    e.told_keeps_failing = true;
    result.keeps_failing = true;
  }
  return result;
}

void TProxyHealth::Answer(const std::string& host, const std::string& port, int64_t first_byte_ms, int64_t body_bytes,
                          int64_t body_ms, int64_t now) {
  std::lock_guard lock(mutex_);
  Entry& e = RowLocked(host, port, now);
  HopEndedLocked(e);
  if (e.uses < INT_MAX) ++e.uses;
  // One answer does not undo a row of failures at once, and a penalty already running
  // stays: a proxy failing every other time is kept out after each failure.
  if (e.failures > 0) --e.failures;
  if (e.failures == 0) e.told_keeps_failing = false;
  e.last_use = now;
  if (first_byte_ms >= 0) e.first_byte_ms = Smoothed(e.first_byte_ms, static_cast<double>(first_byte_ms));
  if (body_bytes >= kProxyThroughputMinBytes && body_ms >= 0) {
    const double rate = static_cast<double>(body_bytes) * 1000.0 / static_cast<double>(std::max<int64_t>(body_ms, 1));
    e.bytes_per_second = Smoothed(e.bytes_per_second, rate);
  }
}

std::vector<TProxyStanding> TProxyHealth::Standings(const std::vector<std::string>& keys, int64_t now) const {
  std::vector<TProxyStanding> out(keys.size());
  std::lock_guard lock(mutex_);
  if (rows_.empty()) return out;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto found = rows_.find(keys[i]);
    if (found == rows_.end()) continue;
    const Entry& e = found->second;
    TProxyStanding& s = out[i];
    s.penalised_for_ms = e.penalised ? std::max<int64_t>(0, e.penalised_until - now) : 0;
    s.first_byte_ms = e.first_byte_ms < 0 ? -1 : std::llround(e.first_byte_ms);
    s.failures = e.failures;
    s.stale = s.first_byte_ms < 0 || now - e.last_use >= kProxyFigureStaleMs;
    // The longest wait of a hop under way is a lower bound of the proxy's answer time.
    int64_t waiting = 0;
    for (int64_t started : e.pending)
      if (now - started < kProxyPendingForgetMs) {
        waiting = now - started;
        break;
      }
    if (waiting >= kProxyPendingCountsAfterMs && waiting > s.first_byte_ms) {
      s.first_byte_ms = waiting;
      s.waiting = true;
    }
    // Being tried right now: nothing to explore.
    if (!e.pending.empty()) s.stale = false;
  }
  return out;
}

std::vector<TProxyHealthRow> TProxyHealth::Rows(int64_t now) const {
  std::vector<TProxyHealthRow> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(rows_.size());
    for (const auto& [key, e] : rows_) {
      TProxyHealthRow row;
      row.host = e.host;
      row.port = e.port;
      row.uses = e.uses;
      row.failures = e.failures;
      row.penalised_for_ms = e.penalised ? std::max<int64_t>(0, e.penalised_until - now) : 0;
      row.last_failure = e.last_failure;
      row.first_byte_ms = e.first_byte_ms < 0 ? -1 : std::llround(e.first_byte_ms);
      row.bytes_per_second = e.bytes_per_second < 0 ? -1 : std::llround(e.bytes_per_second);
      out.push_back(std::move(row));
    }
  }
  std::sort(out.begin(), out.end(), [](const TProxyHealthRow& a, const TProxyHealthRow& b) {
    return a.host != b.host ? a.host < b.host : a.port < b.port;
  });
  return out;
}

size_t TProxyHealth::Size() const {
  std::lock_guard lock(mutex_);
  return rows_.size();
}

size_t ChooseProxyIndex(const std::vector<TProxyStanding>& standings, const std::vector<bool>& at_last_host,
                        const std::function<double()>& uniform) {
  std::vector<size_t> usable;
  for (size_t i = 0; i < standings.size(); ++i)
    if (standings[i].penalised_for_ms == 0) usable.push_back(i);
  if (usable.empty()) {
    // A penalty is a preference, not a verdict: rather the proxy back soonest than a less
    // private route.
    return static_cast<size_t>(std::min_element(standings.begin(), standings.end(),
                                                [](const TProxyStanding& a, const TProxyStanding& b) {
                                                  return a.penalised_for_ms < b.penalised_for_ms;
                                                }) -
                               standings.begin());
  }

  // A proxy not measured yet counts as average: tried as often as a typical one, neither
  // favoured over proxies known to be fast nor starved.
  double known_sum = 0;
  int known = 0;
  for (size_t i : usable)
    if (standings[i].first_byte_ms >= 0 && !standings[i].waiting) {
      known_sum += SpeedWeight(standings[i].first_byte_ms);
      ++known;
    }
  const double average = known ? known_sum / known : 1.0;
  std::vector<double> weight(standings.size(), 0.0);
  for (size_t i : usable) {
    const TProxyStanding& s = standings[i];
    double w = s.first_byte_ms >= 0 ? SpeedWeight(s.first_byte_ms) : average;
    w *= std::pow(kProxyFailureWeightFactor, std::min(s.failures, 20));
    weight[i] = w;
  }

  double last_best = -1;
  double other_best = -1;
  for (size_t i : usable) {
    if (i < at_last_host.size() && at_last_host[i])
      last_best = std::max(last_best, weight[i]);
    else
      other_best = std::max(other_best, weight[i]);
  }
  if (last_best >= 0 && other_best >= kLastHostYieldRatio * last_best)
    std::erase_if(usable, [&](size_t i) { return i < at_last_host.size() && at_last_host[i]; });

  if (uniform() < kProxyExploreShare) {
    std::vector<size_t> stale;
    for (size_t i : usable)
      if (standings[i].stale) stale.push_back(i);
    if (!stale.empty())
      return stale[std::min(stale.size() - 1, static_cast<size_t>(uniform() * static_cast<double>(stale.size())))];
  }

  double total = 0;
  for (size_t i : usable) total += weight[i];
  double draw = uniform() * total;
  for (size_t i : usable) {
    draw -= weight[i];
    if (draw < 0) return i;
  }
  return usable.back();
}

}  // namespace mk
