// A short busy wait for a hand-over between two threads that is expected within microseconds.
//
// Putting a thread to sleep and waking it again costs far more than the work of a small request
// (two trips through the scheduler, more on a virtual machine), and a request handed from one
// thread to another pays it on both sides. Where the answer usually comes within a few tens of
// microseconds, the waiting thread looks for it for a bounded time first and only then sleeps.
// On a machine with a single processor the other thread cannot run while this one spins, so
// there the wait goes to sleep at once.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace spinwait_detail {
inline int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}
}  // namespace spinwait_detail

// Whether busy waits make sense here at all (more than one processor online).
inline bool SpinWait_Possible() {
  static const bool possible = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return possible;
}

// Looks at done() until it is true or the nanoseconds have passed (real monotonic time); whether
// it became true. Never spins on a single processor.
template <typename Done>
bool SpinWait_Until(Done done, int64_t nanoseconds) {
  if (done()) return true;
  if (!SpinWait_Possible() || nanoseconds <= 0) return false;
  const int64_t until = spinwait_detail::nowNs() + nanoseconds;
  for (;;) {
    for (int i = 0; i < 64; i++) {
      spinwait_detail::relax();
      if (done()) return true;
    }
    if (spinwait_detail::nowNs() >= until) return done();
  }
}
