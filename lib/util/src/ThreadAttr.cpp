#include "ThreadAttr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <atomic>

#include "Log.h"

namespace {
bool realTimeDisabled() {
  const char* v = getenv("TORVANE_RT");
  return v && strcmp(v, "0") == 0;
}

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
