#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "common/observable.h"
#include "common/sink_gate.h"

namespace mk {

// One cookie decision as the log shows it.
struct CookieLogRow {
  std::string Site;
  std::string Action;   // "Set Cookie" or "Read Cookie"
  std::string Status;   // "Allowed" or "Denied"
  std::string Time;     // time of day of the decision
  std::string Content;  // the header's text after its colon

  friend bool operator==(const CookieLogRow&, const CookieLogRow&) = default;
};

// The cookie log: decisions of this run, oldest first, on the app thread; the main window
// and the cookie control dialog observe it. It keeps the newest kMaxRows rows, so a
// long-running agent with logging on does not grow without bound.
class TCookieLog : public TObservable {
 public:
  static constexpr size_t kMaxRows = 5000;

  void Add(CookieLogRow row);
  void Clear();
  const std::deque<CookieLogRow>& Rows() const { return rows_; }
  // Rows ever added, dropped ones included: a view that has shown N of them appends the
  // last min(AddedCount() - N, Rows().size()).
  uint64_t AddedCount() const { return added_; }

 private:
  std::deque<CookieLogRow> rows_;
  uint64_t added_ = 0;
};

// The app thread's cookie log.
TCookieLog& CookieLog();

// Adds a row from any thread: on the app thread at once, from another thread through
// the app thread's mailbox. With a gate set (by the log's owner, the agent), rows pass
// only while it is open, so a session that outlives the agent touches nothing of the
// log; without one (a component used alone) every row passes.
void HandToCookieLog(CookieLogRow row);
void SetCookieLogGate(std::shared_ptr<TSinkGate> gate);

}  // namespace mk
