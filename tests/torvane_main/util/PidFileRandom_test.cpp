#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "PidFile.h"
#include "RandomSeed.h"
#include "TestRoot.h"
#include "TimeUtil.h"

TEST(PidFile, WritesOrReplacesTheProcessId) {
  TestRoot root;
  PidFile_Write("torvane_main");  // no /var/run yet: ignored
  EXPECT_FALSE(root.exists("/var/run/torvane_main.pid"));
  root.write("/var/run/torvane_main.pid", "123456789012\nstale\n");
  PidFile_Write("torvane_main");
  EXPECT_EQ(root.read("/var/run/torvane_main.pid"), std::to_string(getpid()) + "\n");
  PidFile_Write(std::string(251, 'a').c_str());
  PidFile_Write(nullptr);
}

namespace {
long fakeMonoSec = 0;
int fakeClock(clockid_t, timespec* t) {
  *t = timespec{fakeMonoSec, 0};
  return 0;
}
// The first value the standard generator gives after seeding with the value.
int firstAfterSeed(unsigned seed) {
  srand(seed);
  return rand();
}
}  // namespace

// The generator is seeded again only after 600 s or when the millisecond value went back.
TEST(RandomSeed, ReseedsAtMostEvery600Seconds) {
  TimeUtil_SetClock(fakeClock);
  fakeMonoSec = 1000000;
  EXPECT_EQ(RandomSeed_MonotonicMillis(), 1000000000u);
  RandomSeed_Reseed();  // long after anything before: seeds
  int r = rand();
  EXPECT_EQ(r, firstAfterSeed(1000000000u));
  fakeMonoSec += 600;  // not more than 600 s: the sequence goes on
  RandomSeed_Reseed();
  r = rand();
  EXPECT_NE(r, firstAfterSeed(1000600000u));
  fakeMonoSec += 1;
  RandomSeed_Reseed();
  r = rand();
  EXPECT_EQ(r, firstAfterSeed(1000601000u));
  fakeMonoSec = 4294967 + 5;  // the millisecond value wraps: counts as going back
  EXPECT_EQ(RandomSeed_MonotonicMillis(), 5000u);
  RandomSeed_Reseed();
  r = rand();
  EXPECT_EQ(r, firstAfterSeed(5000u));
  TimeUtil_SetClock(nullptr);
}
