// The slot helpers the resource types share: a new record appears in its slot only when it is
// complete, and a released slot is emptied under the type's lock.
#include <gtest/gtest.h>

#include <utility>

#include "ResourceSlotArray.h"

namespace {

struct Rec {
  uint32_t StructID;
  int Value;
};
constexpr uint32_t REC_ID = 0x52454331;
Rec* slots[4];  // slots 1..3

TEST(ResourceSlot, NewFillsOnlyAFreeSlotInRangeAndOnlyWhenInitAgrees) {
  for (int i = 0; i < 4; i++) slots[i] = nullptr;
  for (int index : {0, -1, 4}) EXPECT_EQ(ResourceSlot_New(slots, index, REC_ID), nullptr) << index;

  // init sees the stamped record before the slot shows it.
  static bool slotWasEmpty;
  Rec* r = ResourceSlot_New(slots, 3, REC_ID, [](Rec* n) {
    slotWasEmpty = slots[3] == nullptr;
    n->Value = 7;
    return n->StructID == REC_ID;
  });
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(slotWasEmpty);
  EXPECT_EQ(slots[3], r);
  EXPECT_EQ(r->Value, 7);
  EXPECT_EQ(ResourceSlot_New(slots, 3, REC_ID), nullptr);  // taken
  EXPECT_EQ(slots[3], r);

  EXPECT_EQ(ResourceSlot_New(slots, 1, REC_ID, [](Rec*) { return false; }), nullptr);
  EXPECT_EQ(slots[1], nullptr);

  free(slots[3]);
  slots[3] = nullptr;
}

TEST(ResourceSlot, StatusTellsOutsideFreeDamagedAndValidApart) {
  Rec valid{REC_ID, 0}, other{REC_ID + 1, 0};
  Rec* table[3] = {nullptr, &valid, &other};
  const std::pair<int, int> expected[] = {{0, -2}, {3, -2}, {1, 0}, {2, -1}};
  for (auto [index, status] : expected) EXPECT_EQ(ResourceSlot_Status(table, index, REC_ID), status) << index;
  table[1] = nullptr;
  EXPECT_EQ(ResourceSlot_Status(table, 1, REC_ID), 1);
}

// Notes what the watched slot held as the guard was taken and as it was let go.
struct WatchingLock {
  static inline Rec** watched = nullptr;
  static inline int taken = 0;
  static inline bool filledAtLock = false, emptyAtUnlock = false;
  WatchingLock() {
    taken++;
    filledAtLock = *watched != nullptr;
  }
  ~WatchingLock() { emptyAtUnlock = *watched == nullptr; }
};

TEST(ResourceSlot, ReleaseEmptiesTheSlotUnderTheLock) {
  WatchingLock::watched = &slots[2];
  slots[2] = ResourceSlot_New(slots, 2, REC_ID);
  ASSERT_NE(slots[2], nullptr);
  ResourceSlot_Release<WatchingLock>(slots[2]);
  EXPECT_EQ(slots[2], nullptr);
  EXPECT_EQ(WatchingLock::taken, 1);
  EXPECT_TRUE(WatchingLock::filledAtLock);
  EXPECT_TRUE(WatchingLock::emptyAtUnlock);
  ResourceSlot_Release<WatchingLock>(slots[2]);  // an empty slot stays empty
  EXPECT_EQ(slots[2], nullptr);
}

}  // namespace
