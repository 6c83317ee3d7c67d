// The cap on the build thread's bank requests (see OpMenuPace.h).
#include "OpMenuPace.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <deque>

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

// Build thread only.
struct OpMenuPaceState {
  OpMenuPaceClock Clock = opMenuPace_RealClock;
  struct Cost {
    int64_t End;  // when the request's answer was in
    int64_t Ns;   // motor CPU while it was out
  };
  std::deque<Cost> Window;  // the costs of the last second, oldest first
  int64_t Sum = 0;          // of Window
  int64_t Recent[OPMENU_PACE_RECENT] = {};
  int RecentNext = 0;
  int64_t StartCpu = -1;  // of the request out, or -1

  int64_t estimate() const { return *std::max_element(std::begin(Recent), std::end(Recent)); }
  void forgetBefore(int64_t now) {
    while (!Window.empty() && Window.front().End <= now - OPMENU_PACE_WINDOW_NS) {
      Sum -= Window.front().Ns;
      Window.pop_front();
    }
  }
};
OpMenuPaceState opMenuPace;

}  // namespace

void opMenu_SetBankThread() {
  clockid_t id;
  if (pthread_getcpuclockid(pthread_self(), &id) != 0) return;
  opMenuPace_BankClock = id;
  opMenuPace_HaveBankClock.store(true, std::memory_order_release);
}

void opMenu_SetPaceClock(const OpMenuPaceClock* clock) {
  opMenuPace = OpMenuPaceState{};
  if (clock != nullptr) opMenuPace.Clock = *clock;
}

void opMenu_PaceBegin() {
  OpMenuPaceState& s = opMenuPace;
  s.StartCpu = -1;
  if (s.Clock.MotorCpu() < 0) return;
  const int64_t next = s.estimate();
  int64_t now = s.Clock.Now();
  s.forgetBefore(now);
  int64_t sum = s.Sum;
  if (sum + next > OPMENU_PACE_BUDGET_NS) {
    // Wait until the costs that have to leave the window are older than a second (all of them when
    // the next one alone is over the budget).
    int64_t until = now;
    for (const OpMenuPaceState::Cost& c : s.Window) {
      sum -= c.Ns;
      until = c.End + OPMENU_PACE_WINDOW_NS;
      if (sum + next <= OPMENU_PACE_BUDGET_NS) break;
    }
    if (until > now) {
      s.Clock.Sleep(until - now);
      // A build spread this thin still shows it is alive.
      opMenu_KickBuildWatchDog();
      now = s.Clock.Now();
    }
    s.forgetBefore(now);
  }
  s.StartCpu = s.Clock.MotorCpu();
}

void opMenu_PaceEnd() {
  OpMenuPaceState& s = opMenuPace;
  if (s.StartCpu < 0) return;
  int64_t cpu = s.Clock.MotorCpu();
  int64_t cost = cpu >= s.StartCpu ? cpu - s.StartCpu : 0;
  s.StartCpu = -1;
  s.Window.push_back({s.Clock.Now(), cost});
  s.Sum += cost;
  s.Recent[s.RecentNext] = cost;
  s.RecentNext = (s.RecentNext + 1) % OPMENU_PACE_RECENT;
}
