#include <gtest/gtest.h>

#include "ManualOverride.h"

namespace {

// Steps until the override is off; the number of steps it acted for.
int ActiveSteps(ManualOverrideRecord& r, int limit = 100) {
  int n = 0;
  while (n < limit) {
    ManualOverride_UpdateTimer(&r);
    if (!ManualOverride_Acts(&r)) break;
    n++;
  }
  return n + 1;  // the step that switched it off counts as acting before it
}

TEST(ManualOverride, DurationActsForOneStepMoreThanItsSeconds) {
  struct Case {
    int allowed, duration, expectActiveAfterRestart, expectTimer;
  } cases[] = {
      {1, 3, 1, 3},
      {1, 0, 0, 0},                              // a zero duration cannot switch on
      {3, 3, 0, 0},                              // allowed but blocked counts as not allowed
      {1, MO_TIMER_ENDLESS, 1, MO_TIMER_ENDLESS},
  };
  for (const Case& c : cases) {
    ManualOverrideRecord r;
    ManualOverride_Init(&r);
    r.MOAllowed = c.allowed;
    r.MODuration = c.duration;
    r.MOActive = 1;
    r.MOValue = 7;
    ManualOverride_RestartTimer(&r);
    EXPECT_EQ(r.MOActive, c.expectActiveAfterRestart) << c.duration;
    EXPECT_EQ(r.MOTimer, c.expectTimer) << c.duration;
    EXPECT_EQ(ManualOverride_ApplyValue(&r, 1), c.expectActiveAfterRestart ? 7 : 1);
  }
}

TEST(ManualOverride, CountdownEndsAfterDurationPlusOneSteps) {
  ManualOverrideRecord r;
  ManualOverride_Init(&r);
  r.MOAllowed = 1;
  r.MODuration = 3;
  r.MOActive = 1;
  ManualOverride_RestartTimer(&r);
  for (int step = 1; step <= 3; step++) {
    ManualOverride_UpdateTimer(&r);
    EXPECT_TRUE(ManualOverride_Acts(&r)) << step;
  }
  ManualOverride_UpdateTimer(&r);
  EXPECT_FALSE(ManualOverride_Acts(&r));

  // A new value restarts the full time; an endless timer never counts down.
  r.MOActive = 1;
  ManualOverride_RestartTimer(&r);
  ManualOverride_UpdateTimer(&r);
  ManualOverride_RestartTimer(&r);
  EXPECT_EQ(r.MOTimer, 3);
  r.MODuration = MO_TIMER_ENDLESS;
  ManualOverride_RestartTimer(&r);
  EXPECT_GT(ActiveSteps(r, 50), 50);
  r.MOAllowed = 0;
  ManualOverride_RestartTimer(&r);
  EXPECT_EQ(r.MOActive, 0);
  double v = 5;
  EXPECT_EQ(ManualOverride_SelectValuePtr(&r, &v), &v);
}

}  // namespace
