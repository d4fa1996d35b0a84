/*
 * Runs one process-wide 64-bit Mersenne Twister behind a mutex, so seeding and drawing from any
 * thread take turns on the same engine.
 */
#include "common/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace mk {
namespace {
std::mutex g_mutex;
std::mt19937_64 g_engine{0x5eed};
}  // namespace

void SeedRandom(uint64_t seed) {
  std::lock_guard lock(g_mutex);
  g_engine.seed(seed);
}

void SeedRandomFromClock() {
  SeedRandom(static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()) ^
             std::random_device{}());
}

int Random(int range) {
  // A non-positive range returns 0 without drawing, leaving the engine's sequence untouched.
  if (range <= 0) return 0;
  std::lock_guard lock(g_mutex);
  return static_cast<int>(std::uniform_int_distribution<int>(0, range - 1)(g_engine));
}

}  // namespace mk
