#pragma once

#include <cstdint>

namespace mk {

// Milliseconds since an arbitrary fixed point (CLOCK_MONOTONIC); never wraps, never jumps
// with the wall clock. Durations and penalties are differences of two ticks.
int64_t GetTickCount();

}  // namespace mk
