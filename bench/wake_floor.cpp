// The cost of waking up on this machine, as a reference for bench/tick_plant.py: one thread per
// rate given, each going to sleep and waking again that many times a second and doing nothing
// else. A thread's CPU time includes what the kernel (and, on a virtual machine, the hypervisor)
// charges it for every wake-up; run beside the controller with the same threads' rates, the
// process's CPU per second is what the controller's wake-ups alone cost here. Runs until it is
// ended by a signal.
//
//   wake_floor RATE...   (wake-ups per second of each thread, e.g. 11.5 6.1 1.0)

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Sleeper {
  int64_t periodNs;
  int64_t phaseNs;
};

int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Sleeps to absolute times, so that the rate holds however long a wake-up takes.
void* run(void* arg) {
  const Sleeper* s = static_cast<const Sleeper*>(arg);
  int64_t next = nowNs() + s->phaseNs;
  for (;;) {
    next += s->periodNs;
    timespec at{static_cast<time_t>(next / 1000000000LL), static_cast<long>(next % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: wake_floor RATE...\n");
    return 2;
  }
  std::vector<Sleeper> sleepers;
  for (int i = 1; i < argc; i++) {
    double rate = strtod(argv[i], nullptr);
    if (!(rate > 0 && rate <= 100000)) {
      fprintf(stderr, "wake_floor: bad rate %s\n", argv[i]);
      return 2;
    }
    int64_t period = static_cast<int64_t>(1e9 / rate);
    // The threads' wake-ups are spread over the period rather than all at once.
    sleepers.push_back({period, period * (i - 1) / (argc - 1)});
  }
  for (Sleeper& s : sleepers) {
    pthread_t t;
    if (pthread_create(&t, nullptr, run, &s) != 0) {
      perror("wake_floor: pthread_create");
      return 1;
    }
  }
  for (;;) pause();
}
