// Pacing of the build thread's parameter-bank requests (see OpMenuPace.h).
#include "OpMenuPace.h"

#include <pthread.h>
#include <time.h>

#include <atomic>

#include "OpMenuRecords.h"

namespace {

// Written once by the motor thread at the panel's start, read by the build thread.
std::atomic<bool> opMenuPace_HaveBankClock{false};
clockid_t opMenuPace_BankClock;

int64_t opMenuPace_Read(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
int64_t opMenuPace_Now() { return opMenuPace_Read(CLOCK_MONOTONIC); }
int64_t opMenuPace_MotorCpu() {
  // A thread that has ended has no clock any more; the read then fails and nothing is paced.
  return opMenuPace_HaveBankClock.load(std::memory_order_acquire) ? opMenuPace_Read(opMenuPace_BankClock) : -1;
}
void opMenuPace_Sleep(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
  }
}

const OpMenuPaceClock opMenuPace_RealClock = {opMenuPace_Now, opMenuPace_MotorCpu, opMenuPace_Sleep};
OpMenuPaceClock opMenuPace_Clock = opMenuPace_RealClock;

// The current slice: build thread only.
bool opMenuPace_InSlice = false;
int64_t opMenuPace_SliceStart = 0;
int64_t opMenuPace_SliceCpu = 0;

void opMenuPace_StartSlice(int64_t now, int64_t cpu) {
  opMenuPace_InSlice = true;
  opMenuPace_SliceStart = now;
  opMenuPace_SliceCpu = cpu;
}

}  // namespace

void opMenu_SetBankThread() {
  clockid_t id;
  if (pthread_getcpuclockid(pthread_self(), &id) != 0) return;
  opMenuPace_BankClock = id;
  opMenuPace_HaveBankClock.store(true, std::memory_order_release);
}

void opMenu_SetPaceClock(const OpMenuPaceClock* clock) {
  opMenuPace_Clock = clock != nullptr ? *clock : opMenuPace_RealClock;
  opMenuPace_InSlice = false;
}

void opMenu_PaceBuildRequest() {
  const OpMenuPaceClock& c = opMenuPace_Clock;
  int64_t cpu = c.MotorCpu();
  if (cpu < 0) return;
  int64_t now = c.Now();
  if (!opMenuPace_InSlice || now - opMenuPace_SliceStart >= OPMENU_PACE_SLICE_NS) {
    opMenuPace_StartSlice(now, cpu);
    return;
  }
  if (cpu - opMenuPace_SliceCpu < OPMENU_PACE_SLICE_BUDGET_NS) return;
  c.Sleep(opMenuPace_SliceStart + OPMENU_PACE_SLICE_NS - now);
  // A build spread this thin still shows it is alive.
  opMenu_KickBuildWatchDog();
  opMenuPace_StartSlice(c.Now(), c.MotorCpu());
}
