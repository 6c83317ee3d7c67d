// The application motor finds a type's per-second work and write-back only through the list of
// timed types, and runs the pieces of one step (and the write-backs of one second) by their order
// keys. A type that names such work without listing itself, or two pieces with one key, would
// go unnoticed in the cycle: the one silently never runs, the other runs in the order the
// program's initialisers happened to take.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "ResourceType.h"
#include "WholeBank.h"

namespace {

bool listed(const ResourceTypeDesc* d) {
  for (int i = 0; i < ResourceType_TimedCount(); i++)
    if (ResourceType_Timed(i) == d) return true;
  return false;
}

TEST_F(WholeBankTest, TimedWorkIsListedAndOrderedByDistinctKeys) {
  int timed = 0;
  for (int t = 0; t < ParBank_GetResourceTypeCount(); t++) {
    const ResourceTypeDesc* d = ParBank_GetType(t);
    SCOPED_TRACE(d->Keyword ? d->Keyword : "(pending)");
    const bool hasWork = (d->PerSecond && d->PerSecond->Run) || d->WriteBack.Run;
    EXPECT_EQ(listed(d), hasWork);
    timed += hasWork;
  }
  // Every listed type is one the bank registers.
  EXPECT_EQ(ResourceType_TimedCount(), timed);

  std::set<std::pair<ResourceSecondStep, int>> steps;
  std::set<int> writeBacks;
  for (int i = 0; i < ResourceType_TimedCount(); i++) {
    const ResourceTypeDesc* d = ResourceType_Timed(i);
    SCOPED_TRACE(d->Keyword);
    for (const ResourceSecondWork* w = d->PerSecond; w && w->Run; w++) {
      EXPECT_NE(w->Step, ResourceSecondStep::None);
      EXPECT_TRUE(steps.insert({w->Step, w->Order}).second) << "step " << static_cast<int>(w->Step);
    }
    if (const ResourceWriteBack& b = d->WriteBack; b.Run) {
      EXPECT_GT(b.Period, 0);
      EXPECT_GT(b.Share, 0);
      EXPECT_TRUE(writeBacks.insert(b.Order).second) << "write-back order " << b.Order;
    }
  }
}

}  // namespace
