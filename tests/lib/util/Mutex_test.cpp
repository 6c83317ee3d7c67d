/*
 * Tests the pthread mutex wrappers. Failures are logged under the wrapper's name together with the
 * caller name and number passed in. Init goes on past a bad type, and the quiet variants return
 * the first failing pthread error. The static-init helpers must let a second call return without
 * taking the global guard and must produce one working mutex when several threads race.
 * hasPrioInherit reads a C-library internal field to confirm the priority-inheritance protocol,
 * which these tests show protocol 1 selects and protocol 0 does not.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "Mutex.h"
#include "MutexNouveau.h"
#include "TestRoot.h"

namespace {
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
// The C library marks priority-inheritance mutexes with bit 5 of their kind.
bool hasPrioInherit(const pthread_mutex_t& m) { return (m.__data.__kind & 32) != 0; }

class MutexLog : public ::testing::Test {
 protected:
  TestRoot root;
  LogCapture log;
};
}  // namespace

TEST_F(MutexLog, FailuresAreLoggedUnderTheWrapperWithCallerAndText) {
  pthread_mutex_t m;
  // An error-checking mutex makes a wrong unlock or a relock fail with a code instead of hanging,
  // which is what the log lines below need.
  Mutex_Init(&m, 1, PTHREAD_MUTEX_ERRORCHECK, "Owner", 10);
  ASSERT_TRUE(log.take().empty());

  Mutex_Unlock(&m, "Owner", 11);  // not held: EPERM has no text of its own
  Mutex_Lock(&m, "Owner", 12);
  // The relock fails with EDEADLK and is logged; the first lock, at 12, succeeds silently.
  Mutex_Lock(&m, "Owner", 13);  // relock by the holder
  // Destroying a held mutex fails and is logged; after the unlock, the destroy at 16 succeeds, so
  // three lines are expected in all.
  Mutex_Destroy(&m, "Owner", 14);
  Mutex_Unlock(&m, "Owner", 15);  // still held once, released normally
  Mutex_Destroy(&m, "Owner", 16);

  struct Want {
    const char* function;
    const char* tail;
  };
  const Want want[] = {
      {"Mutex_Unlock():", " Owner:11 pthread_mutex_unlock: Unknown error.\n"},
      {"Mutex_Lock():", " Owner:13 pthread_mutex_lock: Lock already acquired by current thread.\n"},
      {"Mutex_Destroy():", " Owner:14 pthread_mutex_destroy: Object locked.\n"},
  };
  auto lines = log.take();
  ASSERT_EQ(lines.size(), std::size(want));
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_NE(lines[i].find(want[i].function), std::string::npos) << lines[i];
    EXPECT_TRUE(endsWith(lines[i], want[i].tail)) << lines[i];
  }
}

TEST_F(MutexLog, InitGoesOnPastABadTypeAndStillMakesTheMutex) {
  pthread_mutex_t m;
  // Type 77 is invalid, so settype fails and is logged, yet the mutex is still created with
  // priority inheritance and can be locked.
  Mutex_Init(&m, 1, 77, "Maker", 5);
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mutexattr_settype():"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" Mutex_Init:"), std::string::npos) << lines[0];
  EXPECT_TRUE(endsWith(lines[0], " pthread_mutexattr_settype: Object is not an initialized mutex attribute or "
                                 "type value is invalid.\n"))
      << lines[0];
  EXPECT_TRUE(hasPrioInherit(m));
  EXPECT_EQ(pthread_mutex_lock(&m), 0);
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
  pthread_mutex_destroy(&m);
}

TEST(MutexQuiet, ResultIsFirstFailingStep) {
  struct Case {
    int protocol, type, result;
  } cases[] = {
      {1, PTHREAD_MUTEX_NORMAL, 0},
      {1, PTHREAD_MUTEX_ERRORCHECK, 0},
      {9, PTHREAD_MUTEX_NORMAL, EINVAL},  // bad protocol stops before the type
      {1, 77, EINVAL},
  };
  for (const Case& c : cases) {
    pthread_mutex_t m;
    EXPECT_EQ(Mutex_InitQuietTyped(&m, c.protocol, c.type), c.result) << c.protocol << "/" << c.type;
    if (c.result == 0) {
      EXPECT_TRUE(hasPrioInherit(m));
      ASSERT_EQ(pthread_mutex_lock(&m), 0);
      if (c.type == PTHREAD_MUTEX_ERRORCHECK) {
        // A second lock by the holder returning EDEADLK shows that the error-checking type was
        // applied.
        EXPECT_EQ(pthread_mutex_lock(&m), EDEADLK);
      }
      pthread_mutex_unlock(&m);
      pthread_mutex_destroy(&m);
    }
  }
  pthread_mutex_t plain;
  ASSERT_EQ(Mutex_InitQuiet(&plain, 0), 0);
  EXPECT_FALSE(hasPrioInherit(plain));
  pthread_mutex_destroy(&plain);
}

TEST(MutexStatic, SecondCallDoesNotTakeTheGuard) {
  static pthread_mutex_t m;  // zero-filled like every static mutex
  Mutex_InitNormalPrioInheritMutex(&m);
  ASSERT_TRUE(hasPrioInherit(m));
  pthread_mutex_lock(&Mutex);
  // The test holds the guard, so the second call returns within 2 seconds only if it sees that m
  // is already set up and skips the guard.
  auto again = std::async(std::launch::async, [] { Mutex_InitNormalPrioInheritMutex(&m); });
  bool returned = again.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // The guard is released before wait(), so a blocked call can still finish and the test cannot
  // hang.
  pthread_mutex_unlock(&Mutex);
  again.wait();
  EXPECT_TRUE(returned);
}

TEST(MutexStatic, ConcurrentFirstUseMakesOneRecursiveMutex) {
  static pthread_mutex_t m;
  std::vector<std::thread> threads;
  // Eight threads race on the first use of the same zero-filled mutex.
  for (int i = 0; i < 8; i++) threads.emplace_back([] { Mutex_InitRecursivePrioInheritMutex(&m); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(pthread_mutex_lock(&m), 0);
  // A second lock by the same thread succeeding shows the mutex is recursive.
  EXPECT_EQ(pthread_mutex_lock(&m), 0);  // recursive
  pthread_mutex_unlock(&m);
  pthread_mutex_unlock(&m);
  EXPECT_TRUE(hasPrioInherit(m));
}
