// Start-up and shut-down of the mail queue with the real mail library.
#include "MailQueueApi.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>

#include "LogCapture.h"
#include "TestRoot.h"

namespace {

// Whether another thread can take the mutex right now.
int trylockFromOtherThread(pthread_mutex_t* mutex) {
  struct Arg {
    pthread_mutex_t* mutex;
    int rc;
  } arg{mutex, -1};
  pthread_t t;
  pthread_create(
      &t, nullptr,
      [](void* p) -> void* {
        auto* a = static_cast<Arg*>(p);
        a->rc = pthread_mutex_trylock(a->mutex);
        if (a->rc == 0) pthread_mutex_unlock(a->mutex);
        return nullptr;
      },
      &arg);
  pthread_join(t, nullptr);
  return arg.rc;
}

TEST(MailQueueApi, StartUpMakesTheLocksAndTheWakeUpOnce) {
  TestRoot root;
  LogCapture log;
  // Loaded by its full path first, the library is then found again by its bare name.
  void* lib = dlopen((TestBinDir() + "/../lib/" MQUEUE_MAIL_LIBRARY).c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();

  ASSERT_EQ(mqueue_api_init(MQUEUE_SPOOL_DIR), 0);
  EXPECT_TRUE(root.exists("/usr/local/var/mailqueue/error_mail"));
  ASSERT_EQ(mqueue_api_lock_queue_control(), 0);
  EXPECT_EQ(trylockFromOtherThread(&mqueue_api_queue_control_mutex), EBUSY);
  EXPECT_EQ(mqueue_api_unlock_queue_control(), 0);
  EXPECT_EQ(trylockFromOtherThread(&mqueue_api_queue_control_mutex), 0);
  ASSERT_EQ(queue_USema.structId, COUNTING_SEMAPHORE_ID);

  // A second start keeps the wake-up and what is pending on it.
  ASSERT_EQ(CountingSemaphore_Post(&queue_USema), 0);
  ASSERT_EQ(mqueue_api_init(MQUEUE_SPOOL_DIR), 0);
  EXPECT_EQ(queue_USema.count, 1);

  // Shutting down wakes the queue thread and closes the library.
  EXPECT_EQ(mqueue_api_destroy(), 0);
  EXPECT_EQ(queue_USema.count, 2);
  EXPECT_EQ(log.Count("The mail queue thread has exit!"), 1);
  dlclose(lib);
}

}  // namespace
