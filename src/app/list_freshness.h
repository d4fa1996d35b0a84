#pragma once

// What the proxy list learns without the user asking: verdicts that have grown old are
// checked again in the background, a proxy that failed a user's request is checked again
// soon, and one that keeps failing is written down as not working. The checks go through
// the checker like the user's own (to the proxies and our own test server only; a user's
// request is never part of them), slowly, and never in the way of a check the user asked
// for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/route_selection.h"
#include "net/reactor.h"
#include "proxylist/check_engine.h"
#include "proxylist/proxy_list.h"

namespace mk {

class TListFreshness {
 public:
  // The first pass over the list comes with the first tick after start (the program has
  // set the checker up by then): while no proxy has a fresh verdict the choosers take
  // stale ones, block pages and dead proxies among them, so the sooner some are fresh the
  // better.
  static constexpr int64_t kFirstPassDelayMs = 0;
  // Later passes come every recheck_age / kPassesPerAge, but not more often than this.
  static constexpr int kPassesPerAge = 4;
  static constexpr int64_t kMinPassGapMs = 60000;
  // Background checks start at most this many per second and run at most this many at
  // once, of the checker's 20: the rest stay free for a check the user starts.
  // A check costs a proxy one small request and our test server one connection: the first
  // pass may start a full set at once, so that some verdicts are fresh within moments.
  static constexpr int kMaxStartsPerSecond = 16;
  static constexpr int kMaxRunning = 16;
  static constexpr int64_t kTickMs = 100;
  // A proxy that failed a user's request is checked again at most once in this long,
  // however often it fails.
  static constexpr int64_t kFailureRecheckGapMs = 120000;
  // A proxy written off for failing requests is checked again while it stays "No", so one
  // that was down for a while is used again once it works: first after this long, as a
  // proxy is often written off for a destination's fault (a server that cuts its answers
  // off), then twice as long each time, up to the longest gap. Written off again within
  // the longest gap of coming back, it goes on from the gap it had reached.
  static constexpr int64_t kWrittenOffFirstRecheckMs = 15000;
  static constexpr int64_t kWrittenOffRecheckMs = 300000;
  static constexpr int64_t kWrittenOffScanMs = 5000;
  // When the checker cannot check at all (no own address, the test server cannot
  // listen), background checks wait this long before they try again.
  static constexpr int64_t kCannotCheckPauseMs = 300000;
  // Notes of proxies' failures kept for the windows; the oldest go first.
  static constexpr size_t kMaxNotes = 4096;

  struct TClock {
    std::function<int64_t()> tick;                                // ms; GetTickCount when empty
    std::function<std::chrono::system_clock::time_point()> wall;  // system_clock::now when empty
  };

  // Both must outlive this object. Nothing runs before Start (tests call Tick).
  TListFreshness(TProxyList& list, TCheckEngine& checker, TClock clock = {});
  ~TListFreshness();
  TListFreshness(const TListFreshness&) = delete;
  TListFreshness& operator=(const TListFreshness&) = delete;

  // Runs Tick every kTickMs on the calling (app) thread.
  void Start();
  // Whether the list is in use now (a Murkel mode, or a node's onward hop): passes wait
  // while it is not. Empty: always in use.
  std::function<bool()> InUse;

  // A user's request failed on this proxy (route selection's OnProxyFailed; app thread):
  // it is checked again soon; when it keeps failing, its rows say "No" from now on.
  void ProxyFailed(const TProxyFailureNotice& notice);
  // One round as the timer runs it: a pass over the list when one is due, then as many
  // starts as the bounds allow.
  void Tick();
  // Queues every row whose verdict is stale ("Yes" rows first, then the untested, then the
  // rest; within each, the youngest verdict first); returns how many rows it added.
  int QueueStaleRows();
  // The row has no verdict of this agent's own checker (an imported one never counts), or
  // that verdict is older than recheck_age, unreadable, or in the future.
  bool IsStale(const ProxyEntry& row) const;

  // ---- what a view shows
  int Queued() const { return static_cast<int>(queued_.size()); }
  // Background checks started since this object was made.
  int Started() const { return started_; }
  // Milliseconds until the next pass is due (0: due now); -1 when background checks are off.
  int64_t NextPassInMs() const;
  // What use taught about this proxy that the list's columns do not hold: its latest
  // failure, whether it was written down as not working, a re-check waiting. Empty if none.
  std::string Note(const std::string& host, const std::string& port) const;
  // One line for a status text.
  std::string StatusLine() const;
  // Whose the list's verdicts are, in one line: how many rows this agent's checker judged
  // (and how many of those are fresh and working), how many carry only the list's word.
  std::string VerdictsLine() const;

 private:
  struct TNote {
    std::string reason;
    std::chrono::system_clock::time_point when;
    int failures = 0;
    bool written_off = false;
    int64_t rechecked_at = -1;                               // tick of the last re-check a failure started
    int64_t written_off_gap_ms = kWrittenOffFirstRecheckMs;  // before the next re-check while "No"
    int64_t back_at = -1;  // tick when a check last found it working after a write-off
  };

  int64_t Now() const;
  std::chrono::system_clock::time_point Wall() const;
  bool Enabled() const;
  void Queue(uint64_t row_id, bool urgent);
  // Queues the rows written off for failing requests whose re-check is due; forgets the
  // write-off of rows that work again.
  void QueueWrittenOff(int64_t now);
  // Drops the oldest notes beyond kMaxNotes.
  void TrimNotes();

  TProxyList& list_;
  TCheckEngine& checker_;
  TClock clock_;
  Reactor* reactor_ = nullptr;
  Reactor::TimerId timer_ = 0;
  int64_t created_at_ = 0;
  int64_t next_pass_at_ = 0;
  int64_t paused_until_ = 0;
  int64_t next_written_off_scan_ = 0;
  // Row ids to check: failed proxies before old verdicts. `queued_` holds every id in
  // either; an id taken from one is skipped when it turns up in the other.
  std::deque<uint64_t> urgent_;
  std::deque<uint64_t> stale_;
  std::set<uint64_t> queued_;
  // Ticks of the starts within the last second.
  std::deque<int64_t> recent_starts_;
  int started_ = 0;
  // By "host:port".
  std::map<std::string, TNote> notes_;
};

// ---- the learned state as text (the status request, the windows)

// Status lines at most, for proxies penalised and for those with a learned speed.
inline constexpr size_t kStatusPenalisedLines = 8;
inline constexpr size_t kStatusSpeedLines = 5;

// "512 KiB/s" and the like.
std::string FormatThroughput(int64_t bytes_per_second);
// One proxy's learned state in a line, without its address: "penalised 42 s more:
// time-out (3 failures in a row); first byte 120 ms, 512 KiB/s, 40 uses".
std::string DescribeProxyHealth(const TProxyHealthRow& row);
// The section of the status text: a heading line, then the penalised proxies (longest
// penalty first) and the most used proxies with a learned speed, each bounded; lines end
// in "\n".
std::string ProxyHealthStatus(const std::vector<TProxyHealthRow>& rows);

// Site lines at most in the status text.
inline constexpr size_t kStatusSiteLines = 10;
// The section on one exit per site: a heading with the count of sites and of moves, then
// the sites most recently used with their exits, bounded; lines end in "\n".
std::string SiteExitsStatus(const std::vector<TSiteExitRow>& rows, int moves);

}  // namespace mk
