// A cap on what the build thread's parameter-bank requests cost the application motor.
//
// Every request of the build thread is answered on the application motor's thread, which has the
// one-second cycle to run and only a few milliseconds a second to spare. The builders read their
// texts in batches, so a whole tree costs the motor little; the cap is there so that no tree, however
// large, holds the motor for long: the motor's CPU time spent while each request was out (read on
// the motor thread's own CPU clock, so other work the motor did meanwhile counts too) is kept for a
// second, and a request goes only while the costs of the last second plus the largest recent cost
// stay within the budget; otherwise the build thread waits until enough of them are older than a
// second. A request that costs more than the whole budget still goes once the second is empty, so
// a busy motor slows a build down but never stops it.
#pragma once

#include <cstdint>

constexpr int64_t OPMENU_PACE_WINDOW_NS = 1000000000;  // 1 s
// Of the 50 ms a second the build may cost the motor, 25 ms are left for what the measure misses:
// a request that costs more than the largest one before it, and the motor's work on a request
// after its answer is out.
constexpr int64_t OPMENU_PACE_BUDGET_NS = 25000000;
// The costs remembered for the estimate of the next one (the window may hold fewer).
constexpr int OPMENU_PACE_RECENT = 16;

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
// Null puts the real clocks back; also forgets the costs of earlier requests.
void opMenu_SetPaceClock(const OpMenuPaceClock* clock);
// Build thread only, around each request to the bank: Begin returns once the request may go, End
// takes its cost.
void opMenu_PaceBegin();
void opMenu_PaceEnd();

// Begin and End around one scope.
struct OpMenuPacedRequest {
  OpMenuPacedRequest() { opMenu_PaceBegin(); }
  ~OpMenuPacedRequest() { opMenu_PaceEnd(); }
  OpMenuPacedRequest(const OpMenuPacedRequest&) = delete;
  OpMenuPacedRequest& operator=(const OpMenuPacedRequest&) = delete;
};
