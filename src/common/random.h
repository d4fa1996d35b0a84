#pragma once

#include <cstdint>

namespace mk {

// The program's one pseudo-random generator (route choices, the node token), seeded once.
void SeedRandom(uint64_t seed);
void SeedRandomFromClock();
// A uniform integer in [0, range); 0 when range is 0 or less.
int Random(int range);

}  // namespace mk
