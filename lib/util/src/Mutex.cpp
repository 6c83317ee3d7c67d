/*
 * Builds pthread mutexes in two ways. Static mutexes get first-use initialisation, serialised
 * through the global Mutex, and any failed call aborts. The quiet path returns the error number.
 * The first-use path checks the mutex's kind before and after taking the global lock, so when
 * several threads get there together the mutex is made once.
 */
#include "Mutex.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

pthread_mutex_t Mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {
// A zero-filled mutex has kind 0; one made here carries the priority-inheritance bit in its kind.
bool mutexIsInitialised(pthread_mutex_t* m) { return __atomic_load_n(&m->__data.__kind, __ATOMIC_ACQUIRE) != 0; }

// Prints the failed call and its place in the assert-failure format, then aborts.
[[noreturn]] void mutexFail(const char* call, const char* file, int line) {
  fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, call);
  abort();
}

#define MUTEX_CHECK(call)                                       \
  do {                                                          \
    if (!((call) == 0)) mutexFail("(int)(" #call ") == 0", __FILE__, __LINE__); \
  } while (0)

void mutexInitStatic(pthread_mutex_t* mutex, int type) {
  if (mutexIsInitialised(mutex)) return;
  MUTEX_CHECK(pthread_mutex_lock(&Mutex));
  // Second check under the global lock: another thread may have made the mutex between the
  // unlocked check and taking the lock.
  if (!mutexIsInitialised(mutex)) {
    pthread_mutexattr_t attr;
    MUTEX_CHECK(pthread_mutexattr_init(&attr));
    MUTEX_CHECK(pthread_mutexattr_settype(&attr, type));
    MUTEX_CHECK(pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT));
    MUTEX_CHECK(pthread_mutex_init(mutex, &attr));
    pthread_mutexattr_destroy(&attr);
  }
  MUTEX_CHECK(pthread_mutex_unlock(&Mutex));
}
}  // namespace

void Mutex_InitNormalPrioInheritMutex(pthread_mutex_t* mutex) { mutexInitStatic(mutex, PTHREAD_MUTEX_NORMAL); }

void Mutex_InitRecursivePrioInheritMutex(pthread_mutex_t* mutex) {
  mutexInitStatic(mutex, PTHREAD_MUTEX_RECURSIVE);
}

// The protocol is set before the type, and the first error skips the remaining steps. The
// attribute is destroyed whether or not a later step failed.
int Mutex_InitQuietTyped(pthread_mutex_t* mutex, int protocol, int type) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_setprotocol(&attr, protocol);
  if (rc == 0) rc = pthread_mutexattr_settype(&attr, type);
  if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

int Mutex_InitQuiet(pthread_mutex_t* mutex, int protocol) {
  return Mutex_InitQuietTyped(mutex, protocol, PTHREAD_MUTEX_NORMAL);
}
