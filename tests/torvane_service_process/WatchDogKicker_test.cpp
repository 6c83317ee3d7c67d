// The watchdog kicker against the root's device file, with the seconds let pass one by one by
// the test: which seconds serve the device, when the kicker ends, a new length given while it
// runs, and a start in the very second its time runs out. Every wait here is bounded, on both
// sides: a kicker the test no longer drives goes on by itself, and a test step that never sees
// what it waits for fails instead of hanging the binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "ServProc.h"
#include "TestRoot.h"

namespace {

constexpr auto kBound = std::chrono::seconds(30);  // only guards a hang; never reached when it works
constexpr const char* kEndLine = "will no longer kick watchdog";

// The kicker's one-second waits, held until the test lets one pass.
struct Seconds {
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;                     // threads inside a wait
  int allowed = 0;                     // seconds let pass and not yet taken
  int passed = 0;                      // seconds taken
  std::set<std::thread::id> kickers;   // every thread that waited
  bool released = false;               // the test is over: waits return at once
};
Seconds seconds;

void heldSleep(int) {
  std::unique_lock<std::mutex> l(seconds.m);
  seconds.kickers.insert(std::this_thread::get_id());
  seconds.waiting++;
  seconds.cv.notify_all();
  seconds.cv.wait_for(l, kBound, [] { return seconds.allowed > 0 || seconds.released; });
  if (seconds.allowed > 0) {
    seconds.allowed--;
    seconds.passed++;
  }
  seconds.waiting--;
  seconds.cv.notify_all();
}

class WatchDogKicker : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("/dev/watchdog", "");
    {
      std::lock_guard<std::mutex> l(seconds.m);
      seconds.waiting = seconds.allowed = seconds.passed = 0;
      seconds.kickers.clear();
      seconds.released = false;
    }
    SP_SetSleepHook(heldSleep);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(seconds.m);
      seconds.released = true;
      seconds.cv.notify_all();
    }
    SP_SetSleepHook(nullptr);
  }

  // Waits, bounded, until the condition holds (checked under the seconds' lock).
  bool until(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    std::unique_lock<std::mutex> l(seconds.m);
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      seconds.cv.wait_for(l, std::chrono::milliseconds(10));
    }
    return true;
  }
  // The kicker sits in its next wait.
  bool waitsAgain() {
    return until([] { return seconds.waiting >= 1 && seconds.allowed == 0; });
  }
  void letOnePass() {
    std::lock_guard<std::mutex> l(seconds.m);
    seconds.allowed++;
    seconds.cv.notify_all();
  }
  int passed() {
    std::lock_guard<std::mutex> l(seconds.m);
    return seconds.passed;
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
  // Lets the seconds pass one by one until `last` have passed; the seconds after which the device
  // had been served. Returns while the kicker waits.
  std::vector<int> run(int last) {
    std::vector<int> kicks;
    for (;;) {
      if (!waitsAgain()) {
        ADD_FAILURE() << "the kicker did not wait again after " << passed() << " s";
        return kicks;
      }
      int now = passed();
      if (kicked()) kicks.push_back(now);
      if (now >= last) return kicks;
      letOnePass();
    }
  }
  // The kicker takes its last second and ends: its end is the `ends`-th end line of the test.
  void lastSecond(int ends) {
    letOnePass();
    bool ended = until([&] { return log.Count(kEndLine) >= ends; });
    EXPECT_TRUE(ended) << "the kicker did not end after " << passed() << " s";
    EXPECT_EQ(log.Count(kEndLine), ends);
  }
  size_t kickerThreads() {
    std::lock_guard<std::mutex> l(seconds.m);
    return seconds.kickers.size();
  }

  LogCapture log;
  TestRoot root;
};

TEST_F(WatchDogKicker, ServesEveryTenSecondsUntilItsTimeIsUp) {
  WatchDog_StartKicker(30);
  // A device that cannot be opened at the first kick: logged, and the counting goes on.
  ASSERT_TRUE(waitsAgain());
  ASSERT_EQ(unlink(root.path("/dev/watchdog").c_str()), 0);
  EXPECT_EQ(run(9), std::vector<int>{});
  root.write("/dev/watchdog", "");
  EXPECT_EQ(run(29), (std::vector<int>{19, 29}));
  lastSecond(1);
  EXPECT_EQ(passed(), 30);
  EXPECT_FALSE(kicked());

  // Ended, so the next start runs a kicker of its own; a new length while it runs counts from then.
  WatchDog_StartKicker(30);
  EXPECT_EQ(run(45), (std::vector<int>{39}));
  WatchDog_StartKicker(25);
  EXPECT_EQ(run(70), (std::vector<int>{50, 60, 70}));
  lastSecond(2);
  EXPECT_EQ(passed(), 71);
  EXPECT_FALSE(kicked());
}

// A start in the second when the kicker's time runs out (its count already at 0, its thread not
// yet ended) gives that kicker the new seconds; a second kicker would take the seconds twice as
// fast.
TEST_F(WatchDogKicker, StartInItsLastSecondLengthensTheOneKicker) {
  WatchDog_StartKicker(3);
  EXPECT_EQ(run(2), std::vector<int>{2});  // count 0, the kicker in its last wait
  WatchDog_StartKicker(20);
  EXPECT_EQ(run(22), (std::vector<int>{12, 22}));
  lastSecond(1);
  EXPECT_EQ(passed(), 23);
  EXPECT_EQ(kickerThreads(), 1u);
  EXPECT_FALSE(kicked());
}

}  // namespace
