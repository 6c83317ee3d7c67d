// A settable clock for tests, installed as the time utilities' clock so that every module reads
// it. The wall clock and the monotonic clock are kept apart: Advance moves both (time passes),
// SetWall moves only the wall clock (somebody set the time). The monotonic clock may also move by
// a fixed step on every reading, for code that waits for time to pass in a loop.
//
// Test seams in this code base follow one convention: a module's test-only injection points are
// one record of function pointers, `struct XDeps` (members default to null), given by
// `X_SetDeps(const XDeps* deps)`, which copies it. A null member means the real function;
// `X_SetDeps(nullptr)` restores them all. A test that changes one member mid-way keeps its
// record and installs it again, so the other members stay. Clocks are not
// part of those records: every module reads the time through the time utilities, and tests
// drive that one clock (this file). Wiring that the start code fills in production (hook tables,
// module tables) is not a seam and keeps its own setter.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "TimeUtil.h"

class FakeClock {
 public:
  static constexpr int64_t NsPerSec = 1000000000;

  // Installs the fake at the given wall time; the monotonic clock starts at 1000 s.
  explicit FakeClock(time_t wall = 1700000000) {
    SetWall(wall);
    SetMonoNs(1000 * NsPerSec);
    SetMonoStepNs(0);
    TimeUtil_SetClock(&FakeClock::Read);
  }
  ~FakeClock() { TimeUtil_SetClock(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  static void SetWall(time_t seconds) { WallNs() = static_cast<int64_t>(seconds) * NsPerSec; }
  static void SetWallNs(int64_t ns) { WallNs() = ns; }
  static void SetMono(int64_t seconds) { MonoNs() = seconds * NsPerSec; }
  static void SetMonoNs(int64_t ns) { MonoNs() = ns; }
  static void SetMonoStepNs(int64_t ns) { StepNs() = ns; }
  // Time passes: both clocks move.
  static void AdvanceNs(int64_t ns) {
    WallNs() += ns;
    MonoNs() += ns;
  }
  static void AdvanceMs(int64_t ms) { AdvanceNs(ms * 1000000); }
  static void Advance(int64_t seconds) { AdvanceNs(seconds * NsPerSec); }

  static time_t Wall() { return static_cast<time_t>(WallNs().load() / NsPerSec); }
  static int64_t MonoNsNow() { return MonoNs().load(); }

  // The clock function; usable directly with TimeUtil_SetClock.
  static int Read(clockid_t clock, struct timespec* t) {
    int64_t ns = clock == CLOCK_REALTIME ? WallNs().load() : MonoNs().fetch_add(StepNs().load()) + StepNs().load();
    t->tv_sec = static_cast<time_t>(ns / NsPerSec);
    t->tv_nsec = static_cast<long>(ns % NsPerSec);
    return 0;
  }

 private:
  static std::atomic<int64_t>& WallNs() {
    static std::atomic<int64_t> v{0};
    return v;
  }
  static std::atomic<int64_t>& MonoNs() {
    static std::atomic<int64_t> v{0};
    return v;
  }
  static std::atomic<int64_t>& StepNs() {
    static std::atomic<int64_t> v{0};
    return v;
  }
};
