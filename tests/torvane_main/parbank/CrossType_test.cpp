// The operations across types, answered from the registered descriptors: names, parents, index
// checks, identifier paths, membership, and the order in which dependants join a DELETE.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ResourceType.h"

namespace {

// Each dependant appends one item whose index tells who appended it and for what.
std::deque<PutRequestItem> crossItems;
int crossRefused = 0;
int crossAppend(PutRequestItem** chain, int tag) {
  crossItems.push_back(PutRequestItem{});
  crossItems.back().Index = tag;
  (*chain)->Next = &crossItems.back();
  *chain = &crossItems.back();
  return tag == crossRefused ? 0 : 1;
}
int crossA(int index, PutRequestItem** chain) { return crossAppend(chain, 100 + index); }
int crossB(int index, PutRequestItem** chain) { return crossAppend(chain, 200 + index); }
int crossC(int index, PutRequestItem** chain) { return crossAppend(chain, 300 + index); }
int crossAny(int refType, int index, PutRequestItem** chain) { return crossAppend(chain, 4000 + refType * 10 + index); }
int crossSecond(int index, PutRequestItem** chain) { return crossAppend(chain, 500 + index); }

uint32_t crossSlots[4];  // struct ids; 0 for a free slot
void* crossSlot(int index) { return crossSlots[index] ? &crossSlots[index] : nullptr; }
int crossParent(const ResourceRef* ref, ResourceRef* parent) {
  parent->Type = 9;
  parent->Index = ref->Index + 1;
  return 0;
}
int crossPath(const char** cursor) {
  if (strncmp(*cursor, "W(", 2) != 0) return -1;
  *cursor += 4;  // W(n)
  return 2;
}
int crossBelongs(int index, int app) { return index == 2 && app == 7; }

class CrossType : public ::testing::Test {
 protected:
  void SetUp() override {
    ParBank_ResetRegistry();
    crossItems.clear();
    crossRefused = 0;
  }
  void TearDown() override { ParBank_ResetRegistry(); }
  // The registry keeps the descriptor's address: it lives as long as the fixture.
  void add(const ResourceTypeDesc& d) {
    kept.push_back(d);
    ASSERT_GE(ParBank_RegisterResourceType(&kept.back()), 0);
  }
  std::deque<ResourceTypeDesc> kept;
  // The indexes the dependants appended for a DELETE of (refType, index), in chain order.
  static std::string cascade(int refType, int index, int* agreed = nullptr) {
    PutRequestItem head{};
    PutRequestItem* tail = &head;
    int ok = Resource_AddDependentDeletes(refType, index, &tail);
    if (agreed) *agreed = ok;
    std::string order;
    for (const PutRequestItem* i = head.Next; i; i = i->Next) order += std::to_string(i->Index) + ",";
    return order;
  }
};

constexpr ResourceDependant crossDepsA[] = {{9, crossA, nullptr}, {3, crossA, nullptr}, {}};
constexpr ResourceDependant crossDepsB[] = {{9, crossB, nullptr}, {}};
constexpr ResourceDependant crossDepsC[] = {{9, crossC, nullptr}, {}};
constexpr ResourceDependant crossDepsAny[] = {{0, nullptr, crossAny}, {}};
constexpr ResourceDependant crossDepsSecond[] = {{2, crossSecond, nullptr}, {}};

// Registration order A, B, Any, C; cascade order B (10), Any (20), then A and C (30) as registered.
TEST_F(CrossType, DependantsFollowCascadeOrderThenRegistration) {
  add({.Ref = {.Dependants = crossDepsA, .CascadeOrder = 30}});
  add({.Ref = {.Dependants = crossDepsB, .CascadeOrder = 10}});
  add({.Ref = {.Dependants = crossDepsAny, .CascadeOrder = 20}});
  add({.Ref = {.Dependants = crossDepsC, .CascadeOrder = 30}});
  EXPECT_EQ(cascade(9, 5), "205,4095,105,305,");
  EXPECT_EQ(cascade(3, 1), "4031,101,");  // rows for other numbers are not asked
  // A refusal stops the cascade: the later types are not asked.
  crossRefused = 4095;
  int agreed = -1;
  EXPECT_EQ(cascade(9, 5, &agreed), "205,4095,");
  EXPECT_EQ(agreed, 0);
  PutRequestItem* none = nullptr;
  EXPECT_EQ(Resource_AddDependentDeletes(9, 1, nullptr), 0);
  EXPECT_EQ(Resource_AddDependentDeletes(9, 1, &none), 0);
}

// A type known under two numbers takes along what refers to either, the first number's first;
// asked under its second number it takes along only that number's.
TEST_F(CrossType, SecondReferenceNumberCascadesToo) {
  add({.Ref = {.RefType = 1, .AltRefType = 2, .TypeName = "Widget"}});
  add({.Ref = {.Dependants = crossDepsSecond, .CascadeOrder = 5}});
  add({.Ref = {.Dependants = crossDepsAny, .CascadeOrder = 9}});
  EXPECT_EQ(cascade(1, 3), "4013,503,4023,");
  EXPECT_EQ(cascade(2, 3), "503,4023,");
}

TEST_F(CrossType, LookupsAskTheTypeKnownUnderTheNumber) {
  add({.Capacity = 3,
       .StructId = 0x57,
       .Slots = {crossSlot},
       .Ref = {.RefType = 1, .AltRefType = 2, .TypeName = "Widget", .GetParent = crossParent, .ParsePath = crossPath,
               .BelongsTo = crossBelongs}});
  add({.Ref = {.RefType = 4, .TypeName = "Gadget", .IndexIsValid = [](int i) { return i == 3 ? 1 : 0; }}});
  ParBank_RegisterPendingRefType([](int) -> void* { return nullptr; }, 5, "Later");
  crossSlots[1] = crossSlots[3] = 0;
  crossSlots[2] = 0x57;  // the one instance

  EXPECT_STREQ(Resource_GetTypeName(1), "Widget");
  EXPECT_STREQ(Resource_GetTypeName(2), "Widget");
  EXPECT_STREQ(Resource_GetTypeName(5), "Later");
  EXPECT_EQ(Resource_GetTypeName(0), nullptr);
  EXPECT_EQ(Resource_GetTypeName(6), nullptr);

  ResourceRef ref{2, 4, nullptr}, parent{};
  EXPECT_EQ(Resource_GetParentRef(&ref, &parent), 0);
  EXPECT_EQ(parent.Type, 9);
  EXPECT_EQ(parent.Index, 5);
  ref.Type = 4;
  EXPECT_EQ(Resource_GetParentRef(&ref, &parent), -1);
  EXPECT_EQ(parent.Index, 0);  // emptied

  const char* path = "W(2)";
  EXPECT_EQ(Resource_ParseIdentifierPath(&path, 1), 2);
  path = "W(2)tail";
  EXPECT_EQ(Resource_ParseIdentifierPath(&path, 1), -1);  // text left over
  path = "W(2)";
  EXPECT_EQ(Resource_ParseIdentifierPath(&path, 4), 0);  // no path form
  EXPECT_EQ(Resource_ParseIdentifierPath(nullptr, 1), -1);

  EXPECT_EQ(Resource_BelongsTo(2, 2, 7), 1);
  EXPECT_EQ(Resource_BelongsTo(1, 3, 7), 0);
  EXPECT_EQ(Resource_BelongsTo(4, 2, 7), 0);
  EXPECT_EQ(Resource_BelongsTo(5, 2, 7), 0);

  EXPECT_EQ(Resource_IndexIsValid(2, 2), 1);  // the type's slots
  EXPECT_EQ(Resource_IndexIsValid(1, 3), 0);
  EXPECT_EQ(Resource_IndexIsValid(4, 3), 1);  // its own check
  EXPECT_EQ(Resource_IndexIsValid(4, 2), 0);
  EXPECT_EQ(Resource_IndexIsValid(5, 1), 0);  // pending: no instances
  EXPECT_EQ(Resource_IndexIsValid(7, 1), 0);  // nobody
}

}  // namespace
