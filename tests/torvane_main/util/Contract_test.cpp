// The debug-build rules: who holds a mutex, which thread is the application motor's, and that a
// broken rule stops the program naming the rule.
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "Contract.h"

namespace {

// Runs every mix of normal or recursive type with and without priority inheritance, so
// Contract_Holds must report ownership for each kind, not only the default one.
TEST(Contract, HeldMeansHeldByTheCallingThread) {
  for (int type : {PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_RECURSIVE}) {
    for (int protocol : {PTHREAD_PRIO_NONE, PTHREAD_PRIO_INHERIT}) {
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      pthread_mutexattr_settype(&attr, type);
      pthread_mutexattr_setprotocol(&attr, protocol);
      pthread_mutex_t m;
      pthread_mutex_init(&m, &attr);
      pthread_mutexattr_destroy(&attr);
      EXPECT_FALSE(Contract_Holds(&m));
      pthread_mutex_lock(&m);
      EXPECT_TRUE(Contract_Holds(&m)) << type << " " << protocol;
      bool elsewhere = true;
      // The fresh thread never locked m and overwrites the preset true, so the check passes only
      // if Contract_Holds answers for the calling thread alone.
      std::thread([&] { elsewhere = Contract_Holds(&m); }).join();
      EXPECT_FALSE(elsewhere) << "another thread does not hold it";
      pthread_mutex_unlock(&m);
      EXPECT_FALSE(Contract_Holds(&m));
      pthread_mutex_destroy(&m);
    }
  }
}

TEST(Contract, MotorThreadIsTheOneThatClaimedIt) {
  EXPECT_TRUE(Contract_OnMotorThread()) << "before any motor runs, every thread may do its work";
  bool onClaimer = false;
  std::thread([&] {
    Contract_SetMotorThread(true);
    onClaimer = Contract_OnMotorThread();
  }).join();
  EXPECT_TRUE(onClaimer);
  EXPECT_FALSE(Contract_OnMotorThread());
  Contract_SetMotorThread(false);  // only the claiming thread gives the role back
  EXPECT_FALSE(Contract_OnMotorThread());
  // Claiming and then giving back on this thread returns to the state where no motor runs, in
  // which every thread again passes the check.
  Contract_SetMotorThread(true);
  Contract_SetMotorThread(false);
  EXPECT_TRUE(Contract_OnMotorThread());
}

TEST(ContractDeathTest, BrokenRuleStopsNamingIt) {
  if (!TV_CONTRACTS) GTEST_SKIP() << "a release build checks no rule";
  // The threadsafe style runs each death check in a newly started test binary instead of a fork of
  // this one, which matters once other tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  // The expected message is a regular expression, so the parentheses of the printed condition are
  // escaped; the unlocked mutex breaks the rule.
  EXPECT_DEATH(TV_EXPECT_HELD(&m), "broken rule: Contract_Holds\\(&m\\)");
  int index = 7;
  EXPECT_DEATH(TV_EXPECT(index < 5), "Contract_test.cpp:[0-9]+: broken rule: index < 5");
  pthread_mutex_lock(&m);
  // Held by this thread, the same check passes and the test goes on.
  TV_EXPECT_HELD(&m);
  pthread_mutex_unlock(&m);
}

}  // namespace
