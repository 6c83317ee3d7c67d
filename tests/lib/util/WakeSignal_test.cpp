#include "WakeSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// A post that comes once the worker has made its last look at the queue must end the sleep:
// otherwise an item queued in that gap waits for the whole idle time.
TEST(WakeSignal, PostAfterTheLastLookEndsTheWait) {
  WakeSignal w;
  std::atomic<bool> looked{false};
  std::thread producer([&] {
    while (!looked.load()) std::this_thread::yield();
    w.Post();
  });
  bool woken = w.Wait(
      [&] {
        looked = true;
        return false;
      },
      60);
  producer.join();
  EXPECT_TRUE(woken);
}

// Posts of items the worker has already taken do not cut the next sleep short, and work that
// is there when the worker looks is taken without sleeping.
TEST(WakeSignal, EarlierPostsAreDroppedAndPendingWorkSkipsTheSleep) {
  WakeSignal w;
  for (int k = 0; k < 5; k++) w.Post();
  EXPECT_FALSE(w.Wait([] { return false; }, 1));
  for (int k = 0; k < 5; k++) w.Post();
  int looks = 0;
  EXPECT_TRUE(w.Wait(
      [&] {
        looks++;
        return true;
      },
      3600));
  EXPECT_EQ(looks, 1);
}
