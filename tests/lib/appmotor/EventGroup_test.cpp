#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include "EventGroup.h"

namespace {
constexpr long kShortNs = 30000000;  // 30 ms: "nothing more is pending"

// A group of its own per test; everything made is removed again, the tables are process-wide.
class EventGroupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(group = EventGroup_Create(), 0); }
  void TearDown() override {
    for (int e : made) EventGroup_RemoveEvent(e);
    for (int g : extraGroups) EventGroup_Destroy(g);
    EXPECT_EQ(EventGroup_Destroy(group), 0);
  }
  int add(int priority, int g = -1) {
    int e = EventGroup_AddEvent(g < 0 ? group : g, priority);
    if (e >= 0) made.push_back(e);
    return e;
  }
  int next() { return EventGroup_TimedWait(group, 0, kShortNs); }
  int group = -1;
  std::vector<int> made, extraGroups;
};
}  // namespace

TEST_F(EventGroupTest, HighestPriorityFirstEqualPrioritiesInOrderAdded) {
  int a90 = add(90), top = add(100), low = add(20), b90 = add(90);
  for (int e : {b90, low, top, a90}) ASSERT_EQ(EventGroup_PostEvent(e), 0);
  EXPECT_EQ(next(), top);
  EXPECT_EQ(next(), a90);
  EXPECT_EQ(next(), b90);
  EXPECT_EQ(next(), low);
  EXPECT_EQ(next(), -1);
}

TEST_F(EventGroupTest, EveryPostCountsAndClearDropsThemAll) {
  int tick = add(100), req = add(60);
  EventGroup_PostEvent(req);
  EventGroup_PostEvent(req);
  EXPECT_EQ(EventGroup_Wait(group), req);
  EXPECT_EQ(EventGroup_Wait(group), req);
  EXPECT_EQ(next(), -1);

  EventGroup_PostEvent(tick);
  EventGroup_PostEvent(tick);
  EventGroup_PostEvent(req);
  ASSERT_EQ(EventGroup_PendingTotal(group), 3);
  EXPECT_EQ(EventGroup_ClearEvent(tick), 0);
  EXPECT_EQ(EventGroup_PendingTotal(group), 1);
  EXPECT_EQ(next(), req);
  EXPECT_EQ(next(), -1);
  EXPECT_EQ(EventGroup_PendingTotal(group), 0);
}

TEST_F(EventGroupTest, TimedWaitGivesUpAfterTheTime) {
  add(1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(EventGroup_TimedWait(group, 0, 80000000), -1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 79);
  EXPECT_LT(ms, 2000);
}

TEST_F(EventGroupTest, PostFromAnotherThreadWakesTheWaiter) {
  int e = add(50);
  auto waiter = std::async(std::launch::async, [this] { return EventGroup_Wait(group); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EventGroup_PostEvent(e);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), e);
}

TEST_F(EventGroupTest, SeventeenthEventIsRefusedAndItsSlotFreed) {
  for (int i = 0; i < EVENTGROUP_EVENTS_PER_GROUP; i++) ASSERT_GE(add(i), 0);
  int other = EventGroup_Create();
  ASSERT_GE(other, 0);
  extraGroups.push_back(other);
  EXPECT_EQ(add(99), -1);
  int e = add(1, other);  // gets the lowest free slot, the one the refused event had claimed
  EXPECT_EQ(e, made[EVENTGROUP_EVENTS_PER_GROUP - 1] + 1);
}

TEST_F(EventGroupTest, RemovedEventLeavesOnlyASpuriousWake) {
  int a = add(80), b = add(70), c = add(60);
  EventGroup_PostEvent(a);
  EventGroup_PostEvent(c);
  EXPECT_EQ(EventGroup_RemoveEvent(a), 0);
  EXPECT_EQ(EventGroup_PostEvent(a), -1);  // no longer registered
  EXPECT_EQ(next(), c);                    // the list closed up behind the removed one
  EXPECT_EQ(next(), -1);                   // a's occurrence still woke the group
  EXPECT_EQ(EventGroup_PendingTotal(group), 0);
  EventGroup_PostEvent(c);
  EventGroup_PostEvent(b);
  EXPECT_EQ(next(), b);
  EXPECT_EQ(next(), c);
}

TEST_F(EventGroupTest, BadNumbersAndMissingGroups) {
  int live = add(10);
  int gone = EventGroup_Create();
  ASSERT_GE(gone, 0);
  int inGone = add(10, gone);
  ASSERT_EQ(EventGroup_Destroy(gone), 0);
  const int results[] = {
      EventGroup_Destroy(-1),       EventGroup_Destroy(128),      EventGroup_Destroy(gone),
      EventGroup_AddEvent(gone, 1), EventGroup_AddEvent(-3, 1),   EventGroup_RemoveEvent(-1),
      EventGroup_RemoveEvent(128),  EventGroup_PostEvent(128),    EventGroup_PostEvent(-1),
      EventGroup_PostEvent(inGone), EventGroup_ClearEvent(inGone), EventGroup_ClearEvent(128),
      EventGroup_Wait(gone),        EventGroup_Wait(128),         EventGroup_TimedWait(-1, 0, 0),
      EventGroup_PendingTotal(gone),
  };
  for (size_t i = 0; i < std::size(results); i++) EXPECT_EQ(results[i], -1) << i;
  EXPECT_EQ(EventGroup_PostEvent(live), 0);  // the living group is untouched
  EXPECT_EQ(next(), live);
}

TEST_F(EventGroupTest, DeferredPostJoinsTheGroupWhenItsTimeHasCome) {
  int e = add(81), other = add(10);
  // Far in the future: nothing to take yet, and clearing the event drops the held post too.
  ASSERT_EQ(EventGroup_PostEventAfter(e, 60000), 0);
  EXPECT_EQ(EventGroup_TimedWait(group, 0, 1000000), -1);
  EXPECT_EQ(EventGroup_PendingCount(e), 0);
  EXPECT_EQ(EventGroup_ClearEvent(e), 0);
  EventGroup_PostEvent(other);
  EXPECT_EQ(next(), other);
  EXPECT_EQ(next(), -1);

  // Soon: a wait ends for it, and not before its time.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(EventGroup_PostEventAfter(e, 50), 0);
  EXPECT_EQ(EventGroup_TimedWait(group, 10, 0), e);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

  // A waiter already asleep without a limit wakes for a post deferred by another thread.
  auto waiter = std::async(std::launch::async, [this] { return EventGroup_Wait(group); });
  ASSERT_EQ(EventGroup_PostEventAfter(e, 20), 0);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), e);

  // More deferred posts than the group holds: the surplus is posted at once, never lost.
  for (int i = 0; i <= EVENTGROUP_MAX_DEFERRED; i++) ASSERT_EQ(EventGroup_PostEventAfter(e, 60000), 0);
  EXPECT_EQ(EventGroup_PendingCount(e), 1);
  EventGroup_ClearEvent(e);
  EXPECT_EQ(EventGroup_PostEventAfter(-1, 10), -1);
  EXPECT_EQ(EventGroup_PostEventAfter(e, -1), -1);
}

// A quiet event's post gives the sleeping waiter no unit, yet is taken in its turn at the next
// wait, also when a unit of another event was taken for it; clearing it leaves no unit behind.
TEST_F(EventGroupTest, QuietPostWakesNobodyAndIsTakenInItsTurn) {
  int tick = add(100), cycle = add(90), ready = add(80);
  ASSERT_EQ(EventGroup_SetQuiet(cycle, true), 0);
  EXPECT_EQ(EventGroup_SetQuiet(-1, true), -1);

  ASSERT_EQ(EventGroup_PostEvent(cycle), 0);
  EXPECT_EQ(EventGroup_PendingTotal(group), 0);  // nothing to wake a sleeper with
  EXPECT_EQ(EventGroup_PendingCount(cycle), 1);
  EXPECT_EQ(next(), cycle);
  EXPECT_EQ(next(), -1);

  // Posted while the waiter sleeps: the unit of the later, lower event is taken for the quiet one
  // first, and the lower one is not lost.
  std::promise<void> asleep;
  auto waiter = std::async(std::launch::async, [&] {
    asleep.set_value();
    std::vector<int> got;
    while (got.size() < 3) {
      int e = EventGroup_TimedWait(group, 30, 0);  // ends with the third; the limit only guards a hang
      if (e < 0) break;
      got.push_back(e);
    }
    return got;
  });
  asleep.get_future().wait();
  EventGroup_PostEvent(cycle);
  EventGroup_PostEvent(ready);
  EventGroup_PostEvent(tick);
  std::vector<int> got = waiter.get();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::count(got.begin(), got.end(), cycle), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), ready), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), tick), 1);
  EXPECT_EQ(EventGroup_PendingTotal(group), 0);

  EventGroup_PostEvent(cycle);
  EventGroup_PostEvent(cycle);
  EventGroup_PostEvent(ready);
  EXPECT_EQ(EventGroup_ClearEvent(cycle), 0);
  EXPECT_EQ(EventGroup_PendingTotal(group), 1);  // the unit of ready, and only that
  EXPECT_EQ(next(), ready);
  EXPECT_EQ(next(), -1);
  EXPECT_EQ(EventGroup_PendingTotal(group), 0);

  ASSERT_EQ(EventGroup_SetQuiet(cycle, false), 0);
  EventGroup_PostEvent(cycle);
  EXPECT_EQ(EventGroup_PendingTotal(group), 1);
  EXPECT_EQ(next(), cycle);
}
