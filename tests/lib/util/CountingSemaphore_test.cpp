/*
 * Exercises the counting semaphore's C interface. Init and Destroy bracket each fixture test; Post
 * adds one unit; TimedWait and WaitUntil take one unit or fail with ETIMEDOUT; Take removes
 * several units at once; Reset empties the count. The tests read the count, waiters and structId
 * fields directly to check the state after each call. Failures return -1 with errno set, and a
 * destroyed semaphore refuses every call. The last test races posters against waiters to show that
 * no post is lost or taken twice.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <thread>
#include <vector>
#include <atomic>

#include "CountingSemaphore.h"

namespace {
using Clock = std::chrono::steady_clock;
// Elapsed milliseconds since t on the steady clock, which wall-clock changes cannot move.
long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class SemTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CountingSemaphore_Init(&sem), 0); }
  void TearDown() override { CountingSemaphore_Destroy(&sem); }
  CountingSemaphore sem{};
};
}  // namespace

TEST_F(SemTest, CountsPostsAndTakes) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(CountingSemaphore_Post(&sem), 0);
  // A zero timeout still succeeds when a unit is there: three posts, one taken, two left.
  EXPECT_EQ(CountingSemaphore_TimedWait(&sem, 0, 0), 0);
  EXPECT_EQ(sem.count, 2);
  // Taking zero units is accepted and changes nothing.
  EXPECT_EQ(CountingSemaphore_Take(&sem, 0), 0);
  EXPECT_EQ(sem.count, 2);
  CountingSemaphore_Post(&sem);
  EXPECT_EQ(CountingSemaphore_Take(&sem, 5), 0);  // 3 - 5 stops at 0
  EXPECT_EQ(sem.count, 0);
  CountingSemaphore_Post(&sem);
  // Reset takes the count from one unit back to zero.
  EXPECT_EQ(CountingSemaphore_Reset(&sem), 0);
  EXPECT_EQ(sem.count, 0);
  errno = 0;
  EXPECT_EQ(CountingSemaphore_Take(&sem, -1), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(SemTest, PostAtTheTopOverflows) {
  // Setting the count at its limit directly avoids posting two billion times.
  sem.count = INT32_MAX;
  errno = 0;
  EXPECT_EQ(CountingSemaphore_Post(&sem), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  // The failed post leaves the count where it was.
  EXPECT_EQ(sem.count, INT32_MAX);
}

TEST_F(SemTest, WaitsTimeOutOnTheMonotonicClock) {
  auto t0 = Clock::now();
  errno = 0;
  // 0 s plus 60000000 ns is a 60 ms timeout. The lower bound of 59 allows for truncation to whole
  // milliseconds, and the 2 s ceiling catches a wait that ignores the timeout.
  EXPECT_EQ(CountingSemaphore_TimedWait(&sem, 0, 60000000), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(msSince(t0), 59);
  EXPECT_LT(msSince(t0), 2000);

  // WaitUntil takes an absolute deadline on CLOCK_MONOTONIC, so one second before now has already
  // passed.
  timespec past{};
  clock_gettime(CLOCK_MONOTONIC, &past);
  past.tv_sec -= 1;
  errno = 0;
  EXPECT_EQ(CountingSemaphore_WaitUntil(&sem, &past), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  CountingSemaphore_Post(&sem);
  EXPECT_EQ(CountingSemaphore_WaitUntil(&sem, &past), 0);  // a unit is taken without waiting
  errno = 0;
  EXPECT_EQ(CountingSemaphore_WaitUntil(&sem, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(SemTest, PostWakesAWaiter) {
  auto t0 = Clock::now();
  std::thread poster([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CountingSemaphore_Post(&sem);
  });
  // The 5 s timeout is far above the 20 ms delay, so returning well under 2 s shows that the post
  // woke the waiter rather than the timeout ending it.
  EXPECT_EQ(CountingSemaphore_TimedWait(&sem, 5, 0), 0);
  EXPECT_LT(msSince(t0), 2000);
  poster.join();
  EXPECT_EQ(sem.count, 0);
}

TEST(Sem, WrongStructIdIsRefusedEverywhere) {
  CountingSemaphore sem{};
  ASSERT_EQ(CountingSemaphore_Init(&sem), 0);
  ASSERT_EQ(CountingSemaphore_Destroy(&sem), 0);
  // Destroy clears structId, and every later call is refused on that.
  EXPECT_EQ(sem.structId, 0u);
  timespec now{};
  // Each call must fail with EINVAL, including a second Destroy and Init with a null pointer; the
  // index in the message tells which call did not.
  std::function<int()> ops[] = {
      [&] { return CountingSemaphore_Destroy(&sem); },
      [&] { return CountingSemaphore_TimedWait(&sem, 0, 0); },
      [&] { return CountingSemaphore_WaitUntil(&sem, &now); },
      [&] { return CountingSemaphore_Post(&sem); },
      [&] { return CountingSemaphore_Reset(&sem); },
      [&] { return CountingSemaphore_Take(&sem, 1); },
      [&] { return CountingSemaphore_Init(nullptr); },
  };
  for (size_t i = 0; i < std::size(ops); i++) {
    errno = 0;
    EXPECT_EQ(ops[i](), -1) << i;
    EXPECT_EQ(errno, EINVAL) << i;
  }
}

// Posters and waiters racing on one semaphore: every post is taken by exactly one wait, none is
// lost to a waiter that went to sleep just as it came, and none is taken twice.
TEST(Sem, EveryPostIsTakenOnceUnderRacingThreads) {
  CountingSemaphore sem{};
  ASSERT_EQ(CountingSemaphore_Init(&sem), 0);
  // Four posters and four waiters with 20000 units each, so 80000 posts must be matched by 80000
  // takes.
  constexpr int threads = 4, units = 20000;
  std::atomic<int> taken{0}, failed{0};
  std::vector<std::thread> all;
  for (int t = 0; t < threads; t++) {
    all.emplace_back([&] {
      for (int i = 0; i < units; i++) CountingSemaphore_Post(&sem);
    });
    all.emplace_back([&] {
      for (int i = 0; i < units; i++) {
        // Short waits make many waiters time out and come back, the other race with a post.
        int rc = i % 2 ? CountingSemaphore_TimedWait(&sem, 60, 0) : CountingSemaphore_TimedWait(&sem, 0, 1000);
        // A wait that timed out is retried once with 60 s, since every unit is eventually posted.
        // An errno other than ETIMEDOUT, or a failed retry, counts as a failure.
        if (rc == 0)
          taken++;
        else if (errno != ETIMEDOUT || CountingSemaphore_TimedWait(&sem, 60, 0) != 0)
          failed++;
        else
          taken++;
      }
    });
  }
  for (std::thread& t : all) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(taken.load(), threads * units);
  // With all threads joined, no unit and no registered waiter may be left over.
  EXPECT_EQ(CountingSemaphore_Count(&sem), 0);
  EXPECT_EQ(sem.waiters, 0);
  CountingSemaphore_Destroy(&sem);
  // Count on a destroyed semaphore reports -1.
  EXPECT_EQ(CountingSemaphore_Count(&sem), -1);
}
