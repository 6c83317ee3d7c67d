#include "RandomSeed.h"

#include <cstdlib>
#include <ctime>

#include "TimeUtil.h"

namespace {
// Process-wide and unlocked, like the standard generator itself.
bool randomSeedFirst = true;
uint32_t randomSeedLast = 0;
}  // namespace

uint32_t RandomSeed_MonotonicMillis() {
  timespec now{};
  TimeUtil_ReadClock(CLOCK_MONOTONIC, &now);
  // Keep seconds * 1000 within 32 bits; the value wraps after about 49.7 days.
  uint64_t secs = static_cast<uint64_t>(now.tv_sec);
  if (secs > 4294966) secs %= 4294967;
  return static_cast<uint32_t>(secs * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

void RandomSeed_Reseed() {
  uint32_t t = RandomSeed_MonotonicMillis();
  if (randomSeedFirst || t < randomSeedLast || t - randomSeedLast > 600000) {
    randomSeedFirst = false;
    randomSeedLast = t;
    srand(t);
  }
}

int RandomSeed_Next() { return static_cast<int>(RandomSeed_MonotonicMillis() ^ static_cast<uint32_t>(rand())); }
