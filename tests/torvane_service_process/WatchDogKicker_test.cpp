// The watchdog kicker against the root's device file, with the seconds let pass one by one by
// the test: which seconds serve the device, when the kicker ends, and a new length given while
// it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "ServProc.h"
#include "TestRoot.h"

namespace {

// The kicker's one-second waits, held until the test lets one pass.
struct Seconds {
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;  // threads inside a wait
  int allowed = 0;  // seconds let pass and not yet taken
  int passed = 0;   // seconds taken
};
Seconds seconds;

void heldSleep(int) {
  std::unique_lock<std::mutex> l(seconds.m);
  seconds.waiting++;
  seconds.cv.notify_all();
  seconds.cv.wait(l, [] { return seconds.allowed > 0; });
  seconds.allowed--;
  seconds.passed++;
  seconds.waiting--;
  seconds.cv.notify_all();
}

class WatchDogKicker : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("/dev/watchdog", "");
    SP_SetSleepHook(heldSleep);
  }
  void TearDown() override { SP_SetSleepHook(nullptr); }

  // Waits (bounded) until the kicker sits in its next wait.
  void waitsAgain() {
    std::unique_lock<std::mutex> l(seconds.m);
    ASSERT_TRUE(seconds.cv.wait_for(l, std::chrono::seconds(60),
                                    [] { return seconds.waiting == 1 && seconds.allowed == 0; }));
  }
  void letOnePass() {
    std::lock_guard<std::mutex> l(seconds.m);
    seconds.allowed++;
    seconds.cv.notify_all();
  }
  // Whether the device was served since the last look (a kick writes one byte at its start).
  bool kicked() {
    struct stat st;
    bool served = stat(root.path("/dev/watchdog").c_str(), &st) == 0 && st.st_size > 0;
    if (served) {
      EXPECT_EQ(truncate(root.path("/dev/watchdog").c_str(), 0), 0);
    }
    return served;
  }
  // Lets the seconds pass one by one until `until` have passed; the seconds after which the device
  // had been served. Returns while the kicker waits.
  std::vector<int> run(int until) {
    std::vector<int> kicks;
    for (;;) {
      waitsAgain();
      int now;
      {
        std::lock_guard<std::mutex> l(seconds.m);
        now = seconds.passed;
      }
      if (kicked()) kicks.push_back(now);
      if (now >= until) return kicks;
      letOnePass();
    }
  }
  // The kicker takes its last second and ends without waiting again.
  void lastSecond() {
    letOnePass();
    std::unique_lock<std::mutex> l(seconds.m);
    ASSERT_TRUE(seconds.cv.wait_for(l, std::chrono::seconds(60),
                                    [] { return seconds.allowed == 0 && seconds.waiting == 0; }));
  }

  TestRoot root;
};

TEST_F(WatchDogKicker, ServesEveryTenSecondsUntilItsTimeIsUp) {
  seconds.passed = 0;
  WatchDog_StartKicker(30);
  // A device that cannot be opened at the first kick: logged, and the counting goes on.
  waitsAgain();
  ASSERT_EQ(unlink(root.path("/dev/watchdog").c_str()), 0);
  EXPECT_EQ(run(9), std::vector<int>{});
  root.write("/dev/watchdog", "");
  EXPECT_EQ(run(29), (std::vector<int>{19, 29}));
  lastSecond();
  EXPECT_EQ(seconds.passed, 30);
  EXPECT_FALSE(kicked());

  // Ended, so the next start runs a kicker of its own; a new length while it runs counts from then.
  seconds.passed = 0;
  WatchDog_StartKicker(30);
  EXPECT_EQ(run(15), std::vector<int>{9});
  WatchDog_StartKicker(25);
  EXPECT_EQ(run(40), (std::vector<int>{20, 30, 40}));
  lastSecond();
  EXPECT_EQ(seconds.passed, 41);
  EXPECT_FALSE(kicked());
}

}  // namespace
