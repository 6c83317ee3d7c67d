// The cap on the build thread's bank requests, on a simulated clock: whatever the requests cost,
// their cost to the motor in any second stays within 50 ms, a build is not made slower than that
// share needs, and a request costlier than the whole budget still goes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "OpMenuPace.h"

namespace {

constexpr int64_t ms = 1000000;
constexpr int64_t second = 1000 * ms;

// The simulated world: time, the motor's CPU, and the build's requests as (start, end, cost).
struct PaceWorld {
  int64_t now = 0;
  int64_t motorCpu = 0;
  bool haveClock = true;
  int sleeps = 0;
  struct Request {
    int64_t start, end, cost;
  };
  std::vector<Request> requests;

  // The largest cost of the requests that overlap any one second.
  int64_t worstSecond() const {
    int64_t worst = 0;
    for (const Request& a : requests) {
      int64_t sum = 0;
      for (const Request& b : requests)
        if (b.end > a.start && b.start < a.start + second) sum += b.cost;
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
  world->now += ns;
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
  // One request: the motor works `cost` on it while it is out, the build thread `own` after it.
  void request(int64_t cost, int64_t own) {
    OpMenuPacedRequest paced;
    int64_t start = w.now;
    w.motorCpu += cost;
    w.now += cost + ms / 10;
    w.requests.push_back({start, w.now, cost});
    w.now += own;
  }
  PaceWorld w;
};

TEST_F(OpMenuPaceTest, AnySecondStaysInBudgetAndTheBuildIsNotSlowerThanItNeeds) {
  struct Case {
    const char* what;
    int n;
    int64_t (*cost)(int k);
  };
  const Case cases[] = {
      {"cheap requests back to back", 3000, [](int) { return ms / 2; }},
      {"batched requests of 3 ms", 400, [](int) { return 3 * ms; }},
      {"batched requests of 28 ms on a slow motor", 60, [](int) { return 28 * ms; }},
      {"costs that jump between 0.1 and 9 ms", 600,
       [](int k) { return (k * 7919 % 13 == 0) ? 9 * ms : (k % 5 + 1) * ms / 10; }},
      {"a slow start then cheap ones", 800, [](int k) { return k < 20 ? 8 * ms : ms / 5; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    w = PaceWorld{};
    opMenu_SetPaceClock(&paceClock);
    int64_t total = 0;
    for (int k = 0; k < c.n; k++) {
      total += c.cost(k);
      request(c.cost(k), 0);
    }
    EXPECT_LE(w.worstSecond(), 50 * ms);
    // The build gets about 25 ms of the motor a second: it takes no more seconds than that share needs.
    EXPECT_LE(w.now, total / (20 * ms) * second + 2 * second);
  }
}

TEST_F(OpMenuPaceTest, ARequestCostlierThanTheBudgetWaitsForAnEmptySecondAndGoes) {
  request(ms, 0);
  request(60 * ms, 0);  // the estimate knows nothing of it yet
  int64_t before = w.now;
  request(60 * ms, 0);  // now it does: it waits until the last second holds nothing
  EXPECT_GE(w.requests.back().start, w.requests[1].end + second);
  EXPECT_GT(w.now, before);
  EXPECT_EQ(w.requests.size(), 3u);
}

TEST_F(OpMenuPaceTest, WithoutTheMotorsClockNothingWaits) {
  w.haveClock = false;
  for (int k = 0; k < 1000; k++) request(ms, 0);
  EXPECT_EQ(w.sleeps, 0);
}

}  // namespace
