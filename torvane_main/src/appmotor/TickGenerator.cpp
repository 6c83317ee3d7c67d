#include "TickGenerator.h"

#include <atomic>

#include "Appmotor.h"
#include "Deps.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"

namespace {
// Only the seconds move after the start, so every tick falls on the same sub-second phase.
std::atomic<time_t> tickDeadlineSec{0};
long tickDeadlineNsec = 0;

void tickSystemSleepUntil(const timespec* deadline) {
  // A deadline already passed returns at once, so ticks missed while held up follow back to back;
  // an interrupted sleep just posts the next tick early. The rest of the way is slept as a
  // relative time: a whole-process test clock (libfaketime) shifts absolute monotonic deadlines
  // into the past even when it leaves the monotonic clock itself alone.
  timespec now;
  TimeUtil_ReadClock(CLOCK_MONOTONIC, &now);
  timespec rest{deadline->tv_sec - now.tv_sec, deadline->tv_nsec - now.tv_nsec};
  if (rest.tv_nsec < 0) {
    rest.tv_sec--;
    rest.tv_nsec += 1000000000L;
  }
  if (rest.tv_sec >= 0) nanosleep(&rest, nullptr);
}

constexpr TickGeneratorDeps tickRealDeps{tickSystemSleepUntil};
TickGeneratorDeps tickDeps = tickRealDeps;

void* tickThread(void*) {
  TickGenerator_Loop();
  return nullptr;
}
}  // namespace

void TickGenerator_Loop() {
  timespec start;
  TimeUtil_ReadClock(CLOCK_MONOTONIC, &start);
  tickDeadlineNsec = start.tv_nsec;
  tickDeadlineSec = start.tv_sec;
  while (Appmotor_IsRunning() != 0) {
    Appmotor_PostTickEvent();
    timespec deadline{tickDeadlineSec.fetch_add(1) + 1, tickDeadlineNsec};
    tickDeps.sleepUntil(&deadline);
  }
}

int TickGenerator_Start() { return Thread_Create(nullptr, 21, true, tickThread, nullptr); }

int TickGenerator_GetSeconds() { return static_cast<int>(tickDeadlineSec.load()); }

void TickGenerator_SetDeps(const TickGeneratorDeps* deps) { tickDeps = Deps_Merge(deps, tickRealDeps); }
