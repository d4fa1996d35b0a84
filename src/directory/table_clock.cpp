#include "directory/table_clock.h"

#include <algorithm>
#include <ctime>

namespace mk::directory {

namespace {

int64_t Read(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// How far the time may be steered toward the wall clock: this part of the time gone by.
constexpr int64_t kSteerDivisor = 100;

}  // namespace

TableClock::TableClock(Source wall, Source monotonic)
    : wall_(wall ? std::move(wall) : [] { return Read(CLOCK_REALTIME); }),
      monotonic_(monotonic ? std::move(monotonic) : [] { return Read(CLOCK_MONOTONIC); }),
      last_monotonic_ns_(monotonic_()),
      now_ns_(wall_()) {}

int64_t TableClock::NowMs() {
  std::lock_guard lock(mu_);
  const int64_t monotonic = monotonic_();
  const int64_t elapsed = std::max<int64_t>(monotonic - last_monotonic_ns_, 0);
  last_monotonic_ns_ = monotonic;
  now_ns_ += elapsed;
  const int64_t room = elapsed / kSteerDivisor;
  now_ns_ += std::clamp(wall_() - now_ns_, -room, room);
  return now_ns_ / 1'000'000;
}

}  // namespace mk::directory
