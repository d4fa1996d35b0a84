#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace mk::directory {

// The time the table's rows are stamped and judged by, in Unix milliseconds. Stored rows
// must read as wall-clock times (they outlive the process, and several directories may
// share one table), yet their ages decide when a node is probed again and when it is
// forgotten: read straight from the wall clock, a clock set forward an hour would forget
// every node at once, and one set back would stop every probe for an hour.
//
// So the time runs on the monotonic clock, from the wall clock as it read at the start,
// and is steered toward the wall clock by at most a hundredth of the time gone by: an
// ordinary drift is followed within moments, a step of an hour over some four days, and
// the time never runs backwards.
class TableClock {
 public:
  using Source = std::function<int64_t()>;  // nanoseconds
  // Empty sources read the machine's wall and monotonic clocks.
  explicit TableClock(Source wall = {}, Source monotonic = {});

  int64_t NowMs();

 private:
  Source wall_;
  Source monotonic_;
  std::mutex mu_;
  int64_t last_monotonic_ns_;
  int64_t now_ns_;
};

}  // namespace mk::directory
