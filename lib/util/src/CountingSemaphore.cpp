#include "CountingSemaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {
int fail(int error) {
  errno = error;
  return -1;
}
bool valid(const CountingSemaphore* sem) { return sem && sem->structId == COUNTING_SEMAPHORE_ID; }

int32_t load(const int32_t* at) { return __atomic_load_n(at, __ATOMIC_SEQ_CST); }

// Takes one unit if there is one.
bool tryTake(CountingSemaphore* sem) {
  int32_t c = load(&sem->count);
  while (c > 0)
    if (__atomic_compare_exchange_n(&sem->count, &c, c - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return true;
  return false;
}

// Sleeps while the count is 0, until a wake or the absolute monotonic deadline; the error number.
int sleepOnZero(CountingSemaphore* sem, const timespec& deadline) {
  long r = syscall(SYS_futex, &sem->count, FUTEX_WAIT_BITSET_PRIVATE, 0, &deadline, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
  return r == 0 ? 0 : errno;
}

void wakeOne(CountingSemaphore* sem) { syscall(SYS_futex, &sem->count, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

// Waits until a unit is there or the deadline passed. A waiter announces itself before it looks at
// the count a last time (the kernel looks at it under its own lock), and a post adds to the count
// before it looks for waiters: one of the two always sees the other, so no post is missed.
int waitUntil(CountingSemaphore* sem, const timespec& deadline) {
  for (;;) {
    if (tryTake(sem)) return 0;
    __atomic_fetch_add(&sem->waiters, 1, __ATOMIC_SEQ_CST);
    int rc = sleepOnZero(sem, deadline);
    __atomic_fetch_sub(&sem->waiters, 1, __ATOMIC_SEQ_CST);
    if (rc == ETIMEDOUT) return tryTake(sem) ? 0 : ETIMEDOUT;
    if (rc != 0 && rc != EAGAIN && rc != EINTR) return rc;
  }
}
}  // namespace

int CountingSemaphore_Init(CountingSemaphore* sem) {
  if (!sem) return fail(EINVAL);
  sem->count = 0;
  sem->waiters = 0;
  __atomic_store_n(&sem->structId, COUNTING_SEMAPHORE_ID, __ATOMIC_SEQ_CST);
  return 0;
}

int CountingSemaphore_Destroy(CountingSemaphore* sem) {
  if (!valid(sem)) return fail(EINVAL);
  sem->structId = 0;
  return 0;
}

int CountingSemaphore_TimedWait(CountingSemaphore* sem, time_t seconds, long nanoseconds) {
  if (!valid(sem)) return fail(EINVAL);
  if (tryTake(sem)) return 0;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  deadline.tv_nsec += nanoseconds;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc = waitUntil(sem, deadline);
  return rc == 0 ? 0 : fail(rc);
}

int CountingSemaphore_WaitUntil(CountingSemaphore* sem, const timespec* deadline) {
  if (!valid(sem) || !deadline) return fail(EINVAL);
  int rc = waitUntil(sem, *deadline);
  return rc == 0 ? 0 : fail(rc);
}

int CountingSemaphore_Post(CountingSemaphore* sem) {
  if (!valid(sem)) return fail(EINVAL);
  int32_t c = load(&sem->count);
  do {
    if (c >= INT32_MAX) return fail(EOVERFLOW);
  } while (!__atomic_compare_exchange_n(&sem->count, &c, c + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  if (load(&sem->waiters) > 0) wakeOne(sem);
  return 0;
}

int CountingSemaphore_Reset(CountingSemaphore* sem) {
  if (!valid(sem)) return fail(EINVAL);
  __atomic_store_n(&sem->count, 0, __ATOMIC_SEQ_CST);
  return 0;
}

int CountingSemaphore_TryTake(CountingSemaphore* sem) {
  if (!valid(sem)) return fail(EINVAL);
  return tryTake(sem) ? 0 : fail(EAGAIN);
}

int CountingSemaphore_Take(CountingSemaphore* sem, int n) {
  if (!valid(sem) || n < 0) return fail(EINVAL);
  if (n == 0) return 0;
  int32_t c = load(&sem->count);
  while (!__atomic_compare_exchange_n(&sem->count, &c, c > n ? c - n : 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  return 0;
}

int CountingSemaphore_Count(const CountingSemaphore* sem) { return valid(sem) ? load(&sem->count) : -1; }
