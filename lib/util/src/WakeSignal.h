#pragma once
// The wake-up of a worker thread that sleeps while it has nothing to do. Producers post after they
// queue, a stop posts after it clears the run flag; the worker's idle wait ends at the first post
// or after its longest sleep, whichever comes first. Work is therefore taken as soon as it is
// queued, and an idle worker costs one wake-up per longest sleep instead of several a second.
//
// Posts that came while the worker was busy are dropped before it looks at its queue for the
// last time, so a burst of items leaves no string of empty wake-ups behind. A post that comes
// after that look stays and ends the wait.
//
// It is a counting semaphore used in one way: the count is cleared before the last look instead
// of taken unit by unit.
#include "CountingSemaphore.h"

class WakeSignal {
 public:
  WakeSignal() { CountingSemaphore_Init(&sem_); }
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void Post() { CountingSemaphore_Post(&sem_); }

  // Sleeps until a post or for `seconds`, unless `pending()` finds work once earlier posts are
  // dropped. True when work was found or a post ended the sleep, false when the time ran out.
  template <typename Pending>
  bool Wait(Pending pending, int seconds) {
    CountingSemaphore_Reset(&sem_);
    if (pending()) return true;
    return CountingSemaphore_TimedWait(&sem_, seconds, 0) == 0;
  }

 private:
  CountingSemaphore sem_{};
};
