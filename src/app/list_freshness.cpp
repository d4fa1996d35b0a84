/*
 * Keeps the proxy list's verdicts fresh: it queues rows for quiet background checks, hands them to
 * the checker at a bounded rate, and records what failed user requests teach about each proxy. A
 * repeating timer runs Tick, which makes a pass over the list when one is due, queues written-off
 * proxies whose re-check gap has passed, and then starts checks. It takes from the urgent queue
 * before the stale one while both the per-second start count and the number of running quiet
 * checks stay under their bounds. ProxyFailed updates a note per "host:port", may mark the proxy's
 * rows "No", and queues those rows as urgent. Both queues share the queued_ set, which records
 * each waiting id once. The rest of the file turns learned throughput, proxy health and site exits
 * into status text.
 */
#include "app/list_freshness.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "common/settings.h"
#include "common/tick.h"
#include "proxylist/time_texts.h"

namespace mk {
namespace {

// Key("h", "8080") gives "h:8080"; notes are looked up with keys built from rows in the same form.
std::string Key(const std::string& host, const std::string& port) {
  return host + ":" + port;
}

// The rank of a row in a pass: verdicts the choosers act on first.
int PassRank(const ProxyEntry& row) {
  // "Yes" rows rank 0, untested rows (empty verdict) rank 1, any other verdict ranks 2; lower
  // ranks sort first.
  if (row.Working() == "Yes") return 0;
  if (row.Working().empty()) return 1;
  return 2;
}

// Within a rank, the most promising first: the row whose verdict, own or imported, is the
// youngest. An unreadable time, or one ahead of the clock, comes last.
int64_t PassAge(const ProxyEntry& row, std::chrono::system_clock::time_point wall) {
  // Reads LastTest, which may be the list's imported time, whereas IsStale reads only this agent's
  // Verified.
  const auto tested = ParseLastTest(row.LastTest());
  if (!tested) return INT64_MAX;
  const int64_t age = std::chrono::duration_cast<std::chrono::seconds>(wall - *tested).count();
  // A time up to a minute ahead of the clock counts as age 0; further ahead it sorts last. For
  // example, -30 s gives 0 and -120 s gives INT64_MAX.
  return age < -60 ? INT64_MAX : std::max<int64_t>(0, age);
}

std::string Seconds(int64_t ms) {
  // Rounds up to whole seconds: 1 ms and 1000 ms both give "1 s", 1001 ms gives "2 s", and 0 gives
  // "0 s".
  return std::to_string((ms + 999) / 1000) + " s";
}

}  // namespace

TListFreshness::TListFreshness(TProxyList& list, TCheckEngine& checker, TClock clock)
    : list_(list), checker_(checker), clock_(std::move(clock)) {
  // With kFirstPassDelayMs at 0, the first pass is due on the very first tick.
  created_at_ = Now();
  next_pass_at_ = created_at_ + kFirstPassDelayMs;
}

TListFreshness::~TListFreshness() {
  // There is a timer to cancel only if Start ran.
  if (reactor_ != nullptr && timer_ != 0) reactor_->CancelTimer(timer_);
}

void TListFreshness::Start() {
  // A second Start is ignored, so only one timer is ever installed; it runs on the reactor of the
  // calling thread.
  if (timer_ != 0) return;
  reactor_ = &Reactor::ForThisThread();
  timer_ = reactor_->RunEvery(kTickMs, [this] { Tick(); });
}

int64_t TListFreshness::Now() const {
  // Tests may replace either clock; an empty function falls back to the real one.
  return clock_.tick ? clock_.tick() : GetTickCount();
}

std::chrono::system_clock::time_point TListFreshness::Wall() const {
  return clock_.wall ? clock_.wall() : std::chrono::system_clock::now();
}

bool TListFreshness::Enabled() const {
  // recheck_age is in seconds; 0 or less turns all background checking off, and Tick then empties
  // the queues.
  return Settings().recheck_age > 0;
}

bool TListFreshness::IsStale(const ProxyEntry& row) const {
  // Only this agent's own verdict can be fresh: the "Last test" of an imported row is the
  // list's word, and a downloaded list's recent "Yes" may be a block page.
  const auto tested = ParseLastTest(row.Verified);
  // A row with no verdict of its own, or one that cannot be parsed, is stale.
  if (!tested) return true;
  const auto age = Wall() - *tested;
  // A time ahead of the clock says nothing about the verdict's age.
  if (age < std::chrono::seconds(-60)) return true;
  // With recheck_age 3600, a verdict 3601 s old is stale, while one 59 s ahead of the clock falls
  // through with a negative age and counts as fresh.
  return age >= std::chrono::seconds(Settings().recheck_age);
}

void TListFreshness::Queue(uint64_t row_id, bool urgent) {
  // queued_ records each id once. A non-urgent request for an id that is already queued is
  // dropped. An urgent one is added to urgent_ even when the id sits in stale_, and Tick later
  // skips the stale copy because queued_ no longer holds the id.
  const bool fresh = queued_.insert(row_id).second;
  if (urgent) {
    // Also when it already waits among the old verdicts: it goes first now.
    if (std::find(urgent_.begin(), urgent_.end(), row_id) == urgent_.end()) urgent_.push_back(row_id);
  } else if (fresh) {
    stale_.push_back(row_id);
  }
}

int TListFreshness::QueueStaleRows() {
  if (!Enabled()) return 0;
  struct TDue {
    int rank;
    int64_t age;
    uint64_t id;
  };
  std::vector<TDue> due;
  const auto wall = Wall();
  for (int i = 0; i < list_.Count(); ++i) {
    const ProxyEntry& row = list_.Entry(i);
    // Skips rows the checker is testing or has queued, rows with a fresh verdict, and, on the next
    // line, rows already waiting in these queues.
    if (row.State == csTesting || row.State == csQueued || !IsStale(row)) continue;
    if (queued_.count(list_.RowId(i)) != 0) continue;
    due.push_back({PassRank(row), PassAge(row, wall), list_.RowId(i)});
  }
  // The stable sort keeps list order among ties; for example, a "Yes" row two hours old goes
  // before an untested row five minutes old.
  std::stable_sort(due.begin(), due.end(),
                   [](const TDue& a, const TDue& b) { return std::tie(a.rank, a.age) < std::tie(b.rank, b.age); });
  for (const TDue& row : due) Queue(row.id, false);
  // Returns the count added in this pass, not the total now waiting.
  return static_cast<int>(due.size());
}

void TListFreshness::ProxyFailed(const TProxyFailureNotice& notice) {
  const std::string key = Key(notice.host, notice.port);
  // Notes are trimmed only before a new key is added, so a proxy that already has a note never
  // pushes its own note out.
  if (notes_.count(key) == 0) TrimNotes();
  TNote& note = notes_[key];
  note.reason = HopFailureText(notice.why);
  note.when = Wall();
  // Counts every failure notice for this host and port, not only failures in a row.
  ++note.failures;

  // Written off only where the list checks its rows again: without re-checks a proxy that
  // was down for a minute would stay "No" for good (penalties still keep it out a while).
  if (notice.keeps_failing && Enabled()) {
    // Written like a failed check, so the choosers (which read the published rows) stop
    // choosing it; the reason has no column of its own and goes to the log and the note.
    const std::string stamp = FormatLastTest(note.when);
    // Only when at least one row matched is the note marked as written off and the log line
    // written.
    int rows = 0;
    list_.BeginUpdate();
    for (int i = 0; i < list_.Count(); ++i) {
      const ProxyEntry& row = list_.Entry(i);
      // Matching compares the exact host and port text.
      if (row.Addr != notice.host || row.Port() != notice.port) continue;
      ++rows;
      list_.SetSubItem(i, siWorking, "No");
      list_.SetSubItem(i, siLastTest, stamp);
      list_.SetSubItem(i, siAnonymous, "-");
      list_.SetVerified(i, stamp);  // use's verdict is this agent's own
      // A check under way keeps its row's state; its verdict comes later and stands.
      if (row.State != csTesting && row.State != csQueued) list_.SetCheckState(i, csInvalid);
    }
    list_.EndUpdate();
    if (rows > 0) {
      // "Back lately" means a check found the proxy working less than kWrittenOffRecheckMs ago. A
      // new write-off that did not come back lately restarts at a 15 s gap. Otherwise the gap it
      // had reached stays; for example, a proxy that came back two minutes ago and fails again
      // keeps its 60 s gap.
      const bool back_lately = note.back_at >= 0 && Now() - note.back_at < kWrittenOffRecheckMs;
      if (!note.written_off && !back_lately) note.written_off_gap_ms = kWrittenOffFirstRecheckMs;
      note.written_off = true;
      checker_.LogLine(key + " keeps failing your requests (" + note.reason + "): marked not working");
    }
  }

  if (!Enabled()) return;
  // Urgent re-checks for one proxy happen at most once every kFailureRecheckGapMs. Tick stamps
  // rechecked_at when the urgent check starts.
  if (note.rechecked_at >= 0 && Now() - note.rechecked_at < kFailureRecheckGapMs) return;
  for (int i = 0; i < list_.Count(); ++i) {
    const ProxyEntry& row = list_.Entry(i);
    // Every row with this host and port is queued as urgent.
    if (row.Addr == notice.host && row.Port() == notice.port) Queue(list_.RowId(i), true);
  }
}

void TListFreshness::QueueWrittenOff(int64_t now) {
  // Scans at most every kWrittenOffScanMs, because each scan walks the whole list once per note.
  if (now < next_written_off_scan_) return;
  next_written_off_scan_ = now + kWrittenOffScanMs;
  for (auto& [key, note] : notes_) {
    if (!note.written_off) continue;
    // A note never re-checked (rechecked_at -1) is due at once.
    const bool due = note.rechecked_at < 0 || now - note.rechecked_at >= note.written_off_gap_ms;
    bool queued = false;
    for (int i = 0; i < list_.Count(); ++i) {
      const ProxyEntry& row = list_.Entry(i);
      if (Key(row.Addr, row.Port()) != key) continue;
      if (row.Working() == "Yes") {
        // A "Yes" row ends the write-off and records back_at, which ProxyFailed uses to decide
        // whether the reached gap is kept.
        note.written_off = false;  // a check found it working again
        note.back_at = now;
      } else if (due && queued_.count(list_.RowId(i)) == 0) {  // a row that waits already keeps its gap
        Queue(list_.RowId(i), true);
        queued = true;
      }
    }
    // The gap doubles for each round in which a row was queued, up to the cap: 15 s, 30 s, 60 s,
    // 120 s, 240 s, then 300 s.
    if (queued) note.written_off_gap_ms = std::min(note.written_off_gap_ms * 2, kWrittenOffRecheckMs);
  }
}

void TListFreshness::Tick() {
  // Turning checks off drops everything waiting, so turning them back on starts again from a fresh
  // pass.
  if (!Enabled()) {
    urgent_.clear();
    stale_.clear();
    queued_.clear();
    return;
  }
  const int64_t now = Now();
  // While the list is not in use, next_pass_at_ stays where it is, so the pass runs on the first
  // tick the list is in use again.
  if (now >= next_pass_at_ && (!InUse || InUse())) {
    QueueStaleRows();
    // With recheck_age 3600 the gap is 3600*1000/4 = 900000 ms, a pass every 15 minutes. With
    // recheck_age 120 it is 30000 ms, raised to the 60000 ms minimum.
    const int64_t gap = static_cast<int64_t>(Settings().recheck_age) * 1000 / kPassesPerAge;
    next_pass_at_ = now + std::max(kMinPassGapMs, gap);
  }
  // After a kCannotCheck result, starts and write-off scans wait, but passes above still queue
  // rows.
  if (now < paused_until_) return;
  if (!InUse || InUse()) QueueWrittenOff(now);
  while (!recent_starts_.empty() && recent_starts_.front() <= now - 1000) recent_starts_.pop_front();

  // recent_starts_ holds only the start ticks of the last second (older ones are pruned just
  // above), so at most 16 checks start per second and at most 16 quiet checks run at once.
  while (static_cast<int>(recent_starts_.size()) < kMaxStartsPerSecond && checker_.RunningQuietChecks() < kMaxRunning) {
    const bool urgent = !urgent_.empty();
    if (!urgent && stale_.empty()) break;
    std::deque<uint64_t>& from = urgent ? urgent_ : stale_;
    const uint64_t id = from.front();
    from.pop_front();
    // Taken already from the other queue.
    if (queued_.count(id) == 0) continue;
    // A negative index means the row has left the list.
    const int index = list_.IndexOfRowId(id);
    // Gone, or checked meanwhile (by the user, say): nothing to do.
    if (index < 0 || (!urgent && !IsStale(list_.Entry(index)))) {
      queued_.erase(id);
      continue;
    }
    const TCheckEngine::TQuietStart result = checker_.StartQuietCheck(id);
    // The id goes back to the front of its own queue and stays in queued_, so it is tried first
    // next time; nothing more starts in this tick.
    if (result == TCheckEngine::TQuietStart::kBusy || result == TCheckEngine::TQuietStart::kCannotCheck) {
      // The user's check wins, or checking is impossible now: the row waits its turn.
      from.push_front(id);
      if (result == TCheckEngine::TQuietStart::kCannotCheck) paused_until_ = now + kCannotCheckPauseMs;
      break;
    }
    // Any other result takes the id off the queues, but only kStarted counts toward the rate bound
    // and started_.
    queued_.erase(id);
    if (result != TCheckEngine::TQuietStart::kStarted) continue;
    recent_starts_.push_back(now);
    ++started_;
    // Only urgent starts stamp rechecked_at, and that stamp gates both ProxyFailed and
    // QueueWrittenOff.
    if (urgent) {
      const ProxyEntry& row = list_.Entry(index);
      auto note = notes_.find(Key(row.Addr, row.Port()));
      if (note != notes_.end()) note->second.rechecked_at = now;
    }
  }
}

int64_t TListFreshness::NextPassInMs() const {
  if (!Enabled()) return -1;
  // A pass that is overdue, for example one waiting for the list to be in use, shows as 0.
  return std::max<int64_t>(0, next_pass_at_ - Now());
}

std::string TListFreshness::Note(const std::string& host, const std::string& port) const {
  auto it = notes_.find(Key(host, port));
  if (it == notes_.end()) return {};
  const TNote& note = it->second;
  // For example: "Failed your requests 3 times, last at <time>: <reason>; marked not working".
  std::string text = "Failed your requests " + std::to_string(note.failures) +
                     (note.failures == 1 ? " time" : " times") + ", last at " + FormatLastTest(note.when) + ": " +
                     note.reason;
  if (note.written_off) text += "; marked not working";
  return text;
}

std::string TListFreshness::StatusLine() const {
  if (!Enabled()) return "Background re-check: off (recheck_age 0)";
  return "Background re-check: verdicts older than " + std::to_string(Settings().recheck_age) + " s; " +
         std::to_string(Queued()) + " queued, " + std::to_string(checker_.RunningQuietChecks()) + " running, " +
         std::to_string(started_) + " started; next pass in " + Seconds(NextPassInMs());
}

std::string TListFreshness::VerdictsLine() const {
  int own = 0, own_fresh_working = 0, listed = 0;
  for (int i = 0; i < list_.Count(); ++i) {
    const ProxyEntry& row = list_.Entry(i);
    if (row.OwnVerdict()) {
      ++own;
      // While checking is off, every own "Yes" counts as fresh.
      if (row.Working() == "Yes" && (!Enabled() || !IsStale(row))) ++own_fresh_working;
    } else if (!row.Working().empty()) {
      ++listed;
    }
  }
  return "Proxy verdicts: " + std::to_string(own) + " checked here (" + std::to_string(own_fresh_working) +
         " working and fresh), " + std::to_string(listed) + " only the list's word, " +
         std::to_string(list_.Count() - own - listed) + " never checked";
}

void TListFreshness::TrimNotes() {
  // Evicts while the map is at kMaxNotes, leaving one slot free for the key about to be added;
  // each eviction scans the whole map for the oldest `when`.
  while (notes_.size() >= kMaxNotes) {
    auto oldest = std::min_element(notes_.begin(), notes_.end(),
                                   [](const auto& a, const auto& b) { return a.second.when < b.second.when; });
    notes_.erase(oldest);
  }
}

// ---------------------------------------------------------------- learned state as text

std::string FormatThroughput(int64_t bytes_per_second) {
  char text[32];
  // 1572864 gives "1.5 MiB/s"; KiB values are truncated, so 524288 gives "512 KiB/s" and 1535
  // gives "1 KiB/s"; 800 gives "800 B/s".
  if (bytes_per_second >= 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB/s", static_cast<double>(bytes_per_second) / (1024.0 * 1024.0));
  } else if (bytes_per_second >= 1024) {
    std::snprintf(text, sizeof text, "%lld KiB/s", static_cast<long long>(bytes_per_second / 1024));
  } else {
    std::snprintf(text, sizeof text, "%lld B/s", static_cast<long long>(bytes_per_second));
  }
  return text;
}

std::string DescribeProxyHealth(const TProxyHealthRow& row) {
  std::vector<std::string> parts;
  if (row.penalised_for_ms > 0) {
    std::string part = "penalised " + Seconds(row.penalised_for_ms) + " more";
    if (!row.last_failure.empty()) part += ": " + row.last_failure;
    if (row.failures > 0)
      part += " (" + std::to_string(row.failures) + (row.failures == 1 ? " failure" : " failures") + " in a row)";
    parts.push_back(part);
  } else if (!row.last_failure.empty() && row.failures > 0) {
    parts.push_back("last failure: " + row.last_failure);
  }
  std::string speed;
  // A negative first_byte_ms or bytes_per_second means nothing has been learned, and it is left
  // out.
  if (row.first_byte_ms >= 0) speed = "first byte " + std::to_string(row.first_byte_ms) + " ms";
  if (row.bytes_per_second >= 0) speed += (speed.empty() ? "" : ", ") + FormatThroughput(row.bytes_per_second);
  if (row.uses > 0)
    speed += (speed.empty() ? "" : ", ") + std::to_string(row.uses) + (row.uses == 1 ? " use" : " uses");
  if (!speed.empty()) parts.push_back(speed);
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

std::string ProxyHealthStatus(const std::vector<TProxyHealthRow>& rows) {
  std::vector<const TProxyHealthRow*> penalised, timed;
  for (const TProxyHealthRow& row : rows) {
    // A row may land in both lists; the timed copy is removed further down so no proxy is listed
    // twice.
    if (row.penalised_for_ms > 0) penalised.push_back(&row);
    if (row.first_byte_ms >= 0 || row.bytes_per_second >= 0) timed.push_back(&row);
  }
  if (rows.empty()) return "Proxies learned from use: none yet\n";
  std::string text = "Proxies learned from use: " + std::to_string(rows.size()) + ", " +
                     std::to_string(penalised.size()) + " penalised\n";
  std::stable_sort(penalised.begin(), penalised.end(),
                   [](auto* a, auto* b) { return a->penalised_for_ms > b->penalised_for_ms; });
  // Most used first; rows with equal use keep their input order.
  std::stable_sort(timed.begin(), timed.end(), [](auto* a, auto* b) { return a->uses > b->uses; });
  // Prints at most `bound` lines and then the count of the rest: 11 penalised rows with a bound of
  // 8 give 8 lines and "... and 3 more penalised".
  auto add = [&](const std::vector<const TProxyHealthRow*>& list, size_t bound, const char* rest) {
    for (size_t i = 0; i < list.size() && i < bound; ++i)
      text += "  " + list[i]->host + ":" + list[i]->port + " " + DescribeProxyHealth(*list[i]) + "\n";
    if (list.size() > bound) text += "  ... and " + std::to_string(list.size() - bound) + " more " + rest + "\n";
  };
  add(penalised, kStatusPenalisedLines, "penalised");
  // The penalised ones were shown already.
  std::erase_if(timed, [](auto* row) { return row->penalised_for_ms > 0; });
  add(timed, kStatusSpeedLines, "with a learned speed");
  return text;
}

std::string SiteExitsStatus(const std::vector<TSiteExitRow>& rows, int moves) {
  // When site exits are off, the section is only this heading.
  if (!Settings().site_exits) return "Site exits: off (every request chooses its proxy)\n";
  std::string text = "Site exits: " + std::to_string(rows.size()) + (rows.size() == 1 ? " site" : " sites") +
                     " holding a proxy, " + std::to_string(moves) + (moves == 1 ? " move" : " moves") +
                     " to another proxy\n";
  // Rows are printed in the order given, ten at most.
  for (size_t i = 0; i < rows.size() && i < kStatusSiteLines; ++i)
    text += "  " + rows[i].site + " -> " + rows[i].exit + " (" + std::to_string(rows[i].requests) +
            (rows[i].requests == 1 ? " request" : " requests") + ", idle " + Seconds(rows[i].idle_ms) + ")\n";
  if (rows.size() > kStatusSiteLines)
    text += "  ... and " + std::to_string(rows.size() - kStatusSiteLines) + " more sites\n";
  return text;
}

}  // namespace mk
