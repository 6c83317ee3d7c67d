#pragma once
// The wake-up of a worker thread that sleeps while its queue is empty. Producers post after they
// queue, a stop posts after it clears the run flag; the worker's idle wait ends at the first post
// or after its longest sleep, whichever comes first. Work is therefore taken as soon as it is
// queued, and an idle worker costs one wake-up per longest sleep instead of several a second.
//
// Posts that came while the worker was busy are dropped before it looks at its queue for the
// last time, so a burst of items leaves no string of empty wake-ups behind. A post that comes
// after that look stays and ends the wait.
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

class WakeSignal {
 public:
  WakeSignal() : ready_(sem_init(&sem_, 0, 0) == 0) {}
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void Post() {
    if (ready_) sem_post(&sem_);
  }

  // Sleeps until a post or for `seconds`, unless `pending()` finds work once earlier posts are
  // dropped. Without a semaphore the worker falls back to polling every `fallbackUs`. True when
  // work was found or a post ended the sleep, false when the time ran out (or on the fallback).
  template <typename Pending>
  bool Wait(Pending pending, int seconds, useconds_t fallbackUs) {
    if (!ready_) {
      usleep(fallbackUs);
      return false;
    }
    while (sem_trywait(&sem_) == 0) {
    }
    if (pending()) return true;
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += seconds;
    for (;;) {
      if (sem_clockwait(&sem_, CLOCK_MONOTONIC, &until) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

 private:
  sem_t sem_;
  bool ready_;
};
