/*
 * Starts threads with explicit scheduling. ThreadAttr_Create builds FIFO or ordinary attributes,
 * startThread applies the detach state and creates the thread, and Thread_Create retries with
 * ordinary scheduling when the real-time request fails with EPERM. Thread_CreateConfirmed hands
 * the new thread a semaphore and flag held on its own stack and blocks until the thread reports
 * through Thread_ReportStarted.
 */
#include "ThreadAttr.h"

#include <semaphore.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <atomic>

#include "Log.h"

namespace {
bool realTimeDisabled() {
  // Only the exact value "0" disables real-time; unset or any other value keeps it.
  const char* v = getenv("TORVANE_RT");
  return v && strcmp(v, "0") == 0;
}

// The exchange lets only the first refused start in the process log the warning.
std::atomic<bool> fallbackWarned{false};

int startThread(pthread_t* out, int priority, bool detached, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  ThreadAttr_Create(&attr, priority);
  pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc == 0 && out) *out = tid;
  return rc;
}
}  // namespace

pthread_attr_t* ThreadAttr_Create(pthread_attr_t* attr, int priority) {
  pthread_attr_init(attr);
  sched_param param{};
  if (priority < 0 || realTimeDisabled()) {
    pthread_attr_setschedpolicy(attr, SCHED_OTHER);
  } else {
    pthread_attr_setschedpolicy(attr, SCHED_FIFO);
    param.sched_priority = priority;
  }
  // Without explicit scheduling the policy and priority set here would be ignored in favour of the
  // creator's.
  pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedparam(attr, &param);
  return attr;
}

int Thread_Create(pthread_t* out, int priority, bool detached, void* (*fn)(void*), void* arg) {
  int rc = startThread(out, priority, detached, fn, arg);
  if (rc == EPERM && priority >= 0 && !realTimeDisabled()) {
    if (!fallbackWarned.exchange(true))
      TVLOG_WARN("Real-time priority %d refused, threads run with ordinary scheduling.\n", priority);
    rc = startThread(out, -1, detached, fn, arg);
  }
  return rc;
}

namespace {
struct threadStartSignal {
  sem_t sem;
  std::atomic<int> running{0};
};
}  // namespace

// signal lives on this stack and is passed to fn as its argument, so fn must call
// Thread_ReportStarted before this returns and must not touch the argument afterwards. The wait is
// retried until it succeeds.
bool Thread_CreateConfirmed(pthread_t* out, int priority, void* (*fn)(void*)) {
  threadStartSignal signal;
  if (sem_init(&signal.sem, 0, 0) != 0) return false;
  bool made = Thread_Create(out, priority, false, fn, &signal) == 0;
  if (made) {
    while (sem_wait(&signal.sem) != 0) {
    }
    if (!signal.running) {
      pthread_join(*out, nullptr);
      made = false;
    }
  }
  sem_destroy(&signal.sem);
  return made;
}

void Thread_ReportStarted(void* arg, int running) {
  auto* signal = static_cast<threadStartSignal*>(arg);
  signal->running = running;
  sem_post(&signal->sem);
}
