// For harnesses that drive a socket of ours against a far end they play themselves: the
// network tests' loopback helpers, and a bound on every wait so that a hang shows as a
// fault of its own instead of stalling the run.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "support/test_support.h"

namespace mk::fuzz {

using namespace std::chrono_literals;

// Far longer than any input needs on a loaded machine; reaching it means the code under
// test stopped making progress.
inline constexpr std::chrono::milliseconds kHangBound = 5s;

// Pumps the reactor until pred holds; a run that does not get there is reported as a hang.
template <class Pred>
void RunUntilOrHang(Reactor& reactor, Pred pred, const char* what) {
  if (!test::RunUntil(reactor, pred, kHangBound)) {
    std::fprintf(stderr, "hang: %s did not happen within %lld ms\n", what,
                 static_cast<long long>(kHangBound.count()));
    std::abort();
  }
}

}  // namespace mk::fuzz
