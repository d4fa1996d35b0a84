#pragma once

// What use teaches about public proxies: which failed lately (and stay out of the choice
// for a while), and how fast each answers. Route selection keeps one table for all
// sessions and weighs its choices by it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mk {

// How a hop through a public proxy failed, as use shows it.
enum class THopFailure {
  kRefused,    // the connection was refused or could not be made
  kReset,      // reset, or closed with an error
  kTimedOut,   // no connection, or no first byte of an answer, within the hop's deadline
  kNoAnswer,   // closed cleanly before any answer
  kNotHttp,    // what came is no HTTP answer
  kCutShort,   // closed before the answer ended where its framing says
  kBlockPage,  // the proxy's own refusal instead of the destination's answer
  kRefusesTunnel,
};
inline constexpr size_t kHopFailureKinds = static_cast<size_t>(THopFailure::kRefusesTunnel) + 1;
const char* HopFailureText(THopFailure why);

// What use has taught about one public proxy (for --status and the windows).
struct TProxyHealthRow {
  std::string host;
  std::string port;
  int uses = 0;                   // answers that came whole
  int failures = 0;               // failures in a row (success brings it down)
  int64_t penalised_for_ms = 0;   // how much longer choosers skip it (0: not penalised)
  std::string last_failure;       // HopFailureText of the latest failure, empty if none
  int64_t first_byte_ms = -1;     // smoothed time to the answer's first byte, -1 unknown
  int64_t bytes_per_second = -1;  // smoothed throughput of answer bodies, -1 unknown
};

// A proxy that failed a user's request, told to the app thread (OnProxyFailed).
struct TProxyFailureNotice {
  std::string host;
  std::string port;
  THopFailure why = THopFailure::kRefused;
  // It keeps failing: the list is to mark it not working ("No"), with the reason and time.
  bool keeps_failing = false;
};

// The first failure keeps a proxy out this long; each further failure in a row doubles
// it, up to the cap. Short enough that a proxy which failed once by bad luck is soon back.
inline constexpr int64_t kProxyPenaltyFirstMs = 10'000;
inline constexpr int64_t kProxyPenaltyMaxMs = 300'000;
// After this many failures in a row the list is told to mark the proxy not working, by the
// first of them after that which is the proxy's own (not an answer cut short).
inline constexpr int kProxyKeepsFailingAfter = 3;
// Share of the newest use in the smoothed speed figures (the rest is the history).
inline constexpr double kProxySpeedSmoothing = 0.3;
// Bodies shorter than this say more about latency than about throughput: not counted.
inline constexpr int64_t kProxyThroughputMinBytes = 8192;
// Added to every first-byte figure before weighing, so that proxies a few milliseconds
// apart weigh about the same: nobody feels them, and equals are spread by the last-host
// tie-breaker.
inline constexpr int64_t kProxyFirstByteFloorMs = 100;
// Each failure in the current row divides a proxy's weight by four once its penalty is over.
inline constexpr double kProxyFailureWeightFactor = 0.25;
// Share of choices made uniformly among the proxies whose figure is stale (never used, or
// not used for kProxyFigureStaleMs), so that a proxy that became faster is noticed.
inline constexpr double kProxyExploreShare = 0.1;
inline constexpr int64_t kProxyFigureStaleMs = 60'000;
// The proxy host used last steps aside for another host whose weight is at least this
// share of its own: it spreads requests over equals without forcing slower proxies.
inline constexpr double kLastHostYieldRatio = 0.5;
// A hop chosen and not yet reported counts as at least as slow as its wait so far, once
// that wait passes kProxyPendingCountsAfterMs: a proxy that takes seconds to answer is
// not handed more requests while its first ones still wait. Hops waiting longer than
// kProxyPendingForgetMs are forgotten (a browser that left, a long download), and at most
// kMaxProxyPendingHops are kept per proxy.
inline constexpr int64_t kProxyPendingCountsAfterMs = 100;
inline constexpr int64_t kProxyPendingForgetMs = 10'000;
inline constexpr size_t kMaxProxyPendingHops = 64;
// Rows kept at most; the one used longest ago makes room.
inline constexpr size_t kMaxProxyHealthRows = 8192;

// What one failure did to the proxy.
struct TProxyPenalty {
  int64_t penalty_ms = 0;  // 0: none (a failure that says nothing about the proxy's health)
  int failures = 0;        // in a row, this one included
  // The row just reached kProxyKeepsFailingAfter, or more, with a failure that was not an
  // answer cut short (told once per row).
  bool keeps_failing = false;
};

// How a candidate stands when a choice is made.
struct TProxyStanding {
  int64_t penalised_for_ms = 0;  // 0: usable
  int64_t first_byte_ms = -1;    // smoothed, -1 unknown
  int failures = 0;              // in a row
  bool stale = true;             // never used, or not for kProxyFigureStaleMs
  // first_byte_ms is the wait of a hop under way, not a measurement: it weighs this proxy
  // down but does not lower the average that unmeasured proxies are given.
  bool waiting = false;
};

// Thread-safe; every call holds the lock only for its own table work.
class TProxyHealth {
 public:
  explicit TProxyHealth(size_t max_rows = kMaxProxyHealthRows) : max_rows_(max_rows) {}

  // A hop through host:port starts now; its Failure or Answer ends it.
  void Chosen(const std::string& host, const std::string& port, int64_t now);
  TProxyPenalty Failure(const std::string& host, const std::string& port, THopFailure why, int64_t now);
  // The hop failed through no fault of the proxy's: it ends, and nothing is held against it.
  void Excused(const std::string& host, const std::string& port);
  void Answer(const std::string& host, const std::string& port, int64_t first_byte_ms, int64_t body_bytes,
              int64_t body_ms, int64_t now);
  // One standing per key (Key(host, port)), in the same order.
  std::vector<TProxyStanding> Standings(const std::vector<std::string>& keys, int64_t now) const;
  // Ordered by host and port.
  std::vector<TProxyHealthRow> Rows(int64_t now) const;
  size_t Size() const;

  static std::string Key(const std::string& host, const std::string& port) { return host + '\t' + port; }

 private:
  struct Entry {
    std::string host;
    std::string port;
    int uses = 0;
    int failures = 0;
    bool told_keeps_failing = false;  // in the current row of failures
    bool penalised = false;
    int64_t penalised_until = 0;
    const char* last_failure = "";
    double first_byte_ms = -1;
    double bytes_per_second = -1;
    int64_t last_use = 0;
    std::deque<int64_t> pending;  // start ticks of hops not reported yet, oldest first
  };
  // Expects mutex_ held: one pending hop of `e` has ended.
  static void HopEndedLocked(Entry& e);
  // Expects mutex_ held; makes room when the table is full.
  Entry& RowLocked(const std::string& host, const std::string& port, int64_t now);

  const size_t max_rows_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> rows_;
};

// Which candidate to take, by their standings: the unpenalised ones weighed by learned
// first-byte time (unknown counts as the average weight), a share explored uniformly among
// the stale ones; with every candidate penalised, the one whose penalty ends first.
// `at_last_host` marks candidates on the host chosen last. `uniform` gives numbers in
// [0, 1). Expects at least one candidate.
size_t ChooseProxyIndex(const std::vector<TProxyStanding>& standings, const std::vector<bool>& at_last_host,
                        const std::function<double()>& uniform);

}  // namespace mk
