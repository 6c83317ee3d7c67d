#include <gtest/gtest.h>
#include <sys/wait.h>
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

// The lock is held by the process that took it; another process is refused with the holder's id,
// and a lock given up with its process is taken again.
TEST(PidFile, LockRefusesASecondProcessUntilTheFirstEnds) {
  TestRoot root;
  pid_t holder = -1;
  EXPECT_EQ(PidFile_Lock("torvane_main", &holder), 0);  // no /var/run: nothing to lock, start goes on
  root.write("/var/run/torvane_main.pid", "stale\n");
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first instance: locks, says so and holds the lock until told to end.
    pid_t h = 0;
    char c = PidFile_Lock("torvane_main", &h) == 0 ? 'L' : 'R';
    if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) < 0) _exit(2);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  EXPECT_EQ(root.read("/var/run/torvane_main.pid"), std::to_string(child) + "\n");
  EXPECT_EQ(PidFile_Lock("torvane_main", &holder), -1);
  EXPECT_EQ(holder, child);
  EXPECT_EQ(root.read("/var/run/torvane_main.pid"), std::to_string(child) + "\n");  // left as it was
  c = 'x';
  ASSERT_EQ(write(toChild[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(PidFile_Lock("torvane_main", &holder), 0);
  EXPECT_EQ(root.read("/var/run/torvane_main.pid"), std::to_string(getpid()) + "\n");
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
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
