// A running watchdog for tests of threads that register with it. It watches a child process that
// stands in for the program it would end (the child only waits for its end), so an expiry ends
// nothing of the test itself. Going out of scope stops the watchdog, puts it back to "not
// started" and ends the child.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "WatchDog.h"

class WatchDogStandIn {
 public:
  WatchDogStandIn() : pid_(fork()) {
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
    if (pid_ > 0) {
      WatchDog_ResetForTest();
      running_ = WatchDog_Run(pid_) == 0;
    }
  }
  ~WatchDogStandIn() {
    WatchDog_Stop();
    WatchDog_ResetForTest();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  WatchDogStandIn(const WatchDogStandIn&) = delete;
  WatchDogStandIn& operator=(const WatchDogStandIn&) = delete;

  // True when the child runs and the watchdog thread watches it.
  bool Running() const { return running_; }

 private:
  pid_t pid_;
  bool running_ = false;
};
