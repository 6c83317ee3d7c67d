/*
 * Inactivity time-outs kept in a fixed table of slots guarded by one mutex, which the first
 * successful registration creates; until then every other call returns at once. Create, delete and
 * update change slots under that mutex. The periodic check looks at slots without it and confirms
 * under it before shutting a socket down. Each field is loaded and stored as an atomic word, so an
 * unlocked reader never sees a half-written int.
 */
#include "SocketUtil.h"

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "Log.h"
#include "Mutex.h"
#include "TimeUtil.h"

namespace {
SocketTimer socketTimers[SOCKETUTIL_TIMERS];
pthread_mutex_t TimerMutex;
bool timerMutexReady = false;

// Prints an assertion-style line and aborts. SOCKETUTIL_CHECK supplies the call's text and line,
// for clock and mutex calls that must return 0.
[[noreturn]] void socketUtilFail(const char* call, int line) {
  fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", __FILE__, line, call);
  abort();
}
#define SOCKETUTIL_CHECK(call) \
  if (!((call) == 0)) socketUtilFail("(int)(" #call ") == 0", __LINE__)

// Whole seconds only, so deadlines have one-second granularity.
long socketUtilNow() {
  struct timespec t;
  SOCKETUTIL_CHECK(TimeUtil_ReadClock(CLOCK_MONOTONIC, &t));
  return t.tv_sec;
}

// Slots are shared with threads that peek without the lock; every field moves as a whole word.
int load(const int& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
void store(int& v, int x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

// The acquire pairs with the release store after the mutex is initialised: a thread that reads
// true also sees the initialised mutex.
bool ready() { return __atomic_load_n(&timerMutexReady, __ATOMIC_ACQUIRE); }

// A slot fires only when it is taken and armed; a deadline of 0 never fires.
bool isDue(const SocketTimer& t, long now) {
  return load(t.socket) > 0 && load(t.deadline) > 0 && now >= load(t.deadline);
}

// Clamps instead of wrapping: now 2147483000 plus 1000 seconds gives INT_MAX.
int deadlineAfter(long now, long seconds) { return now + seconds > INT_MAX ? INT_MAX : int(now + seconds); }
}  // namespace

void SocketUtil_AcquireTimerMutex() {
  if (ready()) SOCKETUTIL_CHECK(pthread_mutex_lock(&TimerMutex));
}

void SocketUtil_ReleaseTimerMutex() {
  if (ready()) SOCKETUTIL_CHECK(pthread_mutex_unlock(&TimerMutex));
}

int SocketUtil_CreateSocketTimer(int socket, int seconds) {
  long now = socketUtilNow();
  // now > INT_MAX - seconds guarantees that now + seconds below fits an int.
  if (socket <= 0 || seconds <= 0 || now > INT_MAX - seconds) return -1;
  if (!ready()) {
    Mutex_InitNormalPrioInheritMutex(&TimerMutex);
    __atomic_store_n(&timerMutexReady, true, __ATOMIC_RELEASE);
  }
  int slot = -1;
  SocketUtil_AcquireTimerMutex();
  for (int i = 0; i < SOCKETUTIL_TIMERS; i++) {
    SocketTimer& t = socketTimers[i];
    // First fit: the lowest slot with neither a socket nor a deadline is taken.
    if (load(t.socket) < 1 && load(t.deadline) < 1) {
      store(t.socket, socket);
      store(t.deadline, int(now + seconds));
      // Kept so that an update with 0 seconds can restart the same time-out.
      store(t.timeout, seconds);
      slot = i;
      break;
    }
  }
  SocketUtil_ReleaseTimerMutex();
  return slot;
}

void SocketUtil_DeleteSocketTimer(int* slot) {
  // The slot is cleared and *slot set to -1 only when the slot is taken; otherwise *slot is left
  // as it was.
  if (!ready() || !slot || *slot < 0 || *slot >= SOCKETUTIL_TIMERS) return;
  SocketUtil_AcquireTimerMutex();
  SocketTimer& t = socketTimers[*slot];
  if (load(t.socket) > 0) {
    store(t.socket, -1);
    store(t.deadline, 0);
    store(t.timeout, 0);
    *slot = -1;
  }
  SocketUtil_ReleaseTimerMutex();
}

void SocketUtil_UpdateSocketTimer(int slot, int seconds) {
  if (!ready() || slot < 0 || slot >= SOCKETUTIL_TIMERS || seconds < -1) return;
  long now = socketUtilNow();
  SocketUtil_AcquireTimerMutex();
  SocketTimer& t = socketTimers[slot];
  // Only an armed timer is changed. Once the check has fired a timer, its deadline is 0 and an
  // update leaves it alone.
  if (load(t.socket) > 0 && load(t.deadline) > 0) {
    if (seconds == -1)
      store(t.deadline, 0);
    else
      store(t.deadline, deadlineAfter(now, seconds > 0 ? seconds : load(t.timeout)));
  }
  SocketUtil_ReleaseTimerMutex();
}

void SocketUtil_CheckSocketTimers() {
  if (!ready()) return;
  long now = socketUtilNow();
  for (SocketTimer& t : socketTimers) {
    // The mutex is taken again per slot, and the test repeats under it because the owner may have
    // deleted or restarted the slot in between.
    if (!isDue(t, now)) continue;  // quick unlocked look; confirmed below
    SocketUtil_AcquireTimerMutex();
    if (isDue(t, now)) {
      int s = load(t.socket);
      TVLOG_ERROR("Socket[%d] timeout", s);
      // shutdown rather than close: the descriptor stays valid for its owner, whose blocked send
      // or recv returns. Zeroing the deadline makes the timer fire once.
      shutdown(s, SHUT_RDWR);
      store(t.deadline, 0);
    }
    SocketUtil_ReleaseTimerMutex();
  }
}


// Each field is read atomically but separately, so a copy taken during an update may mix old and
// new values. An out-of-range slot gives all zeros.
SocketTimer SocketUtil_GetTimer(int slot) {
  if (slot < 0 || slot >= SOCKETUTIL_TIMERS) return {0, 0, 0};
  const SocketTimer& t = socketTimers[slot];
  return {load(t.socket), load(t.deadline), load(t.timeout)};
}
