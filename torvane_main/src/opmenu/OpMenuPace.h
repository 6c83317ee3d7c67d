// Pacing of the build thread's parameter-bank requests.
//
// Every request of the build thread is answered on the application motor's thread, which has the
// one-second cycle to run and only a few milliseconds a second to spare. A tree of thousands of
// rows asks thousands of questions; asked back to back they would hold the motor for seconds. The
// build thread therefore paces itself against the motor's own CPU clock: within each slice of a
// tenth of a second it asks while the motor has used less than the slice's share, and otherwise
// waits for the next slice. The first request of a slice always goes, so a busy motor slows a
// build down but never stops it.
#pragma once

#include <cstdint>

constexpr int64_t OPMENU_PACE_SLICE_NS = 100000000;       // 100 ms
constexpr int64_t OPMENU_PACE_SLICE_BUDGET_NS = 2500000;  // motor CPU per slice: 25 ms a second

// The clocks the pacer reads; tests put their own in. Now is a monotonic time, MotorCpu the CPU
// time of the thread that answers bank requests (negative when unknown: then nothing is paced),
// Sleep waits the given time. All in ns.
struct OpMenuPaceClock {
  int64_t (*Now)();
  int64_t (*MotorCpu)();
  void (*Sleep)(int64_t ns);
};

// Called on the thread that answers the bank's requests (the application motor's): its CPU clock
// is the one the pacer reads.
void opMenu_SetBankThread();
// Null puts the real clocks back; also starts a new slice.
void opMenu_SetPaceClock(const OpMenuPaceClock* clock);
// Build thread only: call before each request to the bank; returns once the request may go.
void opMenu_PaceBuildRequest();
