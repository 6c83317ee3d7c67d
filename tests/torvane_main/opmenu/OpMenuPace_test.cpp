// The build thread's pacing of its bank requests against the motor's CPU clock, on a simulated
// clock: the motor's CPU in any second of a long build stays inside its budget, and the build keeps
// going however busy the motor is.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "OpMenuPace.h"

namespace {

constexpr int64_t ms = 1000000;
constexpr int64_t second = 1000 * ms;

// The simulated world: time, the motor's CPU, and every piece of motor work as (start, ns).
struct PaceWorld {
  int64_t now = 0;
  int64_t motorCpu = 0;
  bool haveClock = true;
  int64_t otherPerMs = 0;  // motor work that is not the build's (the cycle, other clients)
  int64_t nextOther = 0;
  int sleeps = 0;
  std::vector<std::pair<int64_t, int64_t>> work;

  // Time passes: the motor's other work falls due every millisecond.
  void advance(int64_t ns) {
    int64_t end = now + ns;
    while (otherPerMs > 0 && nextOther <= end) {
      work.push_back({nextOther, otherPerMs});
      motorCpu += otherPerMs;
      nextOther += ms;
    }
    now = end;
  }
  // The worst sum of motor work starting within any one second (the work is kept in time order).
  int64_t worstSecond() const {
    int64_t worst = 0, sum = 0;
    for (size_t a = 0, b = 0; a < work.size(); sum -= work[a++].second) {
      for (; b < work.size() && work[b].first < work[a].first + second; b++) sum += work[b].second;
      if (sum > worst) worst = sum;
    }
    return worst;
  }
};
PaceWorld* world = nullptr;

int64_t paceNow() { return world->now; }
int64_t paceMotorCpu() { return world->haveClock ? world->motorCpu : -1; }
void paceSleep(int64_t ns) {
  ASSERT_GT(ns, 0);
  world->sleeps++;
  world->advance(ns);
}
const OpMenuPaceClock paceClock = {paceNow, paceMotorCpu, paceSleep};

class OpMenuPaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world = &w;
    opMenu_SetPaceClock(&paceClock);
  }
  void TearDown() override {
    opMenu_SetPaceClock(nullptr);
    world = nullptr;
  }
  // A build of n requests, each costing the motor `cost` and the build thread `own` besides.
  void build(int n, int64_t cost, int64_t own) {
    for (int i = 0; i < n; i++) {
      opMenu_PaceBuildRequest();
      w.work.push_back({w.now, cost});
      w.motorCpu += cost;
      w.advance(cost + own);
    }
  }
  PaceWorld w;
};

TEST_F(OpMenuPaceTest, MotorSecondsStayInBudgetAndTheBuildEnds) {
  struct Case {
    const char* what;
    int64_t cost, own, other;
  };
  // The motor's worst second is held under 50 ms whatever a request costs, with the motor's own
  // cycle work (5 ms a second) on top.
  const Case cases[] = {
      {"cheap requests back to back", ms / 2, ms / 20, 0},
      {"cheap requests with the cycle's work", ms / 2, ms / 20, ms / 200},
      {"requests larger than a slice's share", 3 * ms, 0, ms / 200},
      {"a slow build thread", ms / 2, 2 * ms, ms / 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    w = PaceWorld{};
    w.otherPerMs = c.other;
    opMenu_SetPaceClock(&paceClock);  // a new slice for each case
    const int requests = 5000;
    build(requests, c.cost, c.own);
    EXPECT_LT(w.worstSecond(), 50 * ms);
    // Not slower than the budget makes it: the build's share of the motor is at least 10 ms a second.
    EXPECT_LT(w.now, static_cast<int64_t>(requests) * c.cost / (10 * ms) * second + 2 * second);
  }
}

TEST_F(OpMenuPaceTest, BusyMotorSlowsTheBuildButNeverStopsIt) {
  // The motor is busy all the time with other work: the build waits, but still asks at least once
  // in every slice.
  w.otherPerMs = ms;
  build(100, ms / 2, 0);
  EXPECT_GT(w.sleeps, 0);
  EXPECT_LE(w.now, 101 * OPMENU_PACE_SLICE_NS);
}

TEST_F(OpMenuPaceTest, WithoutTheMotorsClockNothingWaits) {
  w.haveClock = false;
  build(10000, ms, 0);
  EXPECT_EQ(w.sleeps, 0);
  EXPECT_EQ(w.now, 10000 * ms);
}

}  // namespace
