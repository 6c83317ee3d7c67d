/*
 * Implements a counting semaphore on a mutex and a condition variable bound to CLOCK_MONOTONIC.
 * Init marks the struct with COUNTING_SEMAPHORE_ID and Destroy clears the mark, and every other
 * call checks the mark first. Post adds a unit and wakes one waiter; the waits take one unit or
 * time out against a monotonic deadline; Reset and Take drop units without waiting. Errors come
 * back as -1 with errno set.
 */
#include "CountingSemaphore.h"

#include <cerrno>
#include <climits>

#include "Mutex.h"

namespace {
int fail(int error) {
  errno = error;
  return -1;
}
bool valid(const CountingSemaphore* sem) { return sem && sem->structId == COUNTING_SEMAPHORE_ID; }

// Runs under the mutex: waits until a unit is there or the deadline passed.
int waitLocked(CountingSemaphore* sem, const timespec& deadline) {
  // A loop, because a wakeup may be spurious or may find the unit already taken by another waiter;
  // a timeout returns its code and leaves count alone.
  while (sem->count == 0) {
    int rc = pthread_cond_clockwait(&sem->cond, &sem->mutex, CLOCK_MONOTONIC, &deadline);
    if (rc != 0) return rc;
  }
  sem->count--;
  return 0;
}
}  // namespace

int CountingSemaphore_Init(CountingSemaphore* sem) {
  if (!sem) return fail(EINVAL);
  sem->structId = COUNTING_SEMAPHORE_ID;
  sem->count = 0;
  int rc = Mutex_InitQuiet(&sem->mutex, PTHREAD_PRIO_NONE);
  if (rc != 0) return fail(rc);
  pthread_condattr_t attr;
  rc = pthread_condattr_init(&attr);
  if (rc == 0) {
    // Bound to the monotonic clock so that it matches deadlines taken from
    // clock_gettime(CLOCK_MONOTONIC), and a change of wall-clock time does not shift them.
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&sem->cond, &attr);
    pthread_condattr_destroy(&attr);
  }
  if (rc != 0) {
    pthread_mutex_destroy(&sem->mutex);
    return fail(rc);
  }
  return 0;
}

int CountingSemaphore_Destroy(CountingSemaphore* sem) {
  if (!valid(sem)) return fail(EINVAL);
  sem->structId = 0;
  pthread_mutex_destroy(&sem->mutex);
  pthread_cond_destroy(&sem->cond);
  return 0;
}

int CountingSemaphore_TimedWait(CountingSemaphore* sem, time_t seconds, long nanoseconds) {
  if (!valid(sem)) return fail(EINVAL);
  pthread_mutex_lock(&sem->mutex);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  deadline.tv_nsec += nanoseconds;
  // Carries once: 5 s 900000000 ns plus 0 s 300000000 ns becomes 6 s 200000000 ns. The given
  // nanoseconds must stay under one second for this to hold.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc = waitLocked(sem, deadline);
  pthread_mutex_unlock(&sem->mutex);
  return rc == 0 ? 0 : fail(rc);
}

int CountingSemaphore_WaitUntil(CountingSemaphore* sem, const timespec* deadline) {
  if (!valid(sem) || !deadline) return fail(EINVAL);
  pthread_mutex_lock(&sem->mutex);
  int rc = waitLocked(sem, *deadline);
  pthread_mutex_unlock(&sem->mutex);
  return rc == 0 ? 0 : fail(rc);
}

int CountingSemaphore_Post(CountingSemaphore* sem) {
  if (!valid(sem)) return fail(EINVAL);
  pthread_mutex_lock(&sem->mutex);
  int rc = EOVERFLOW;
  if (sem->count < INT32_MAX) {
    sem->count++;
    rc = pthread_cond_signal(&sem->cond);
  }
  pthread_mutex_unlock(&sem->mutex);
  return rc == 0 ? 0 : fail(rc);
}

int CountingSemaphore_Reset(CountingSemaphore* sem) {
  if (!valid(sem)) return fail(EINVAL);
  pthread_mutex_lock(&sem->mutex);
  sem->count = 0;
  pthread_mutex_unlock(&sem->mutex);
  return 0;
}

int CountingSemaphore_Take(CountingSemaphore* sem, int n) {
  if (!valid(sem) || n < 0) return fail(EINVAL);
  if (n == 0) return 0;
  pthread_mutex_lock(&sem->mutex);
  // Drops up to n units at once. With count 5, n 2 leaves 3 and wakes a waiter; n 7 leaves 0.
  sem->count = sem->count > n ? sem->count - n : 0;
  if (sem->count > 0) pthread_cond_signal(&sem->cond);
  pthread_mutex_unlock(&sem->mutex);
  return 0;
}
