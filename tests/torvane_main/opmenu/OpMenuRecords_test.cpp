// Menu records, their destruction across kinds, the change counters and the tree operations.
#include <gtest/gtest.h>

#include <vector>

#include "CountingSemaphore.h"
#include "LogCapture.h"
#include "OpMenuRecords.h"
#include "OpMenuTree.h"

namespace {

// Only a static_cast from void*, so records of every kind (OpMenu, OpStaticMenu, OpMOMenu) can be
// linked through the shared SubMenu and NextMenu fields of the head.
OpMenuHead* H(void* p) { return static_cast<OpMenuHead*>(p); }

TEST(OpMenuCounters, TheBuildThreadIsWokenOncePerCleanToDirtyChange) {
  opMenu_InitMutexes();
  OpMenu_MenuSetClean();
  // The semaphore count starts from zero here, so the counts checked below are the wakeups from
  // this test alone.
  CountingSemaphore_Reset(&opMenu_BuildSema);
  EXPECT_FALSE(OpMenu_MenuIsDirty());
  OpMenu_UpdateIsDirty();
  OpMenu_UpdateIsDirty();
  EXPECT_TRUE(OpMenu_MenuIsDirty());
  // Two updates in a row post the semaphore only once, because the second finds the menu already
  // dirty; after a clean, one more update brings the count to 2.
  EXPECT_EQ(CountingSemaphore_Count(&opMenu_BuildSema), 1);
  OpMenu_MenuSetClean();
  EXPECT_FALSE(OpMenu_MenuIsDirty());
  OpMenu_UpdateIsDirty();
  EXPECT_EQ(CountingSemaphore_Count(&opMenu_BuildSema), 2);
  // Leaves the menu clean and the semaphore empty for the tests that follow.
  OpMenu_MenuSetClean();
  CountingSemaphore_Reset(&opMenu_BuildSema);
}

TEST(OpMenuCounters, ListsAreDirtyUntilCleanedAndAValueRebuildKeepsAListChangePending) {
  struct {
    void (*dirty)();
    void (*clean)();
    int (*isDirty)();
  } lists[] = {
      {OpMenu_ActiveAlarmListSetDirty, OpMenu_ActiveAlarmListSetClean, OpMenu_ActiveAlarmListIsDirty},
      {OpMenu_AlarmLogListSetDirty, OpMenu_AlarmLogListSetClean, OpMenu_AlarmLogListIsDirty},
      {OpMenu_FileListSetDirty, OpMenu_FileListSetClean, OpMenu_FileListIsDirty},
  };
  for (auto& l : lists) {
    // Cleaned first, so a flag left set by an earlier test cannot fail the first check.
    l.clean();
    EXPECT_FALSE(l.isDirty());
    l.dirty();
    EXPECT_TRUE(l.isDirty());
    l.clean();
    EXPECT_FALSE(l.isDirty());
  }
  // The IO channel list holds a level rather than a flag: dirty(2) then dirty(1) keeps 2, clean(1)
  // leaves that 2 pending, and only clean(2) brings it back to 0.
  OpMenu_IOChannelListSetClean(2);
  OpMenu_IOChannelListSetDirty(2);
  OpMenu_IOChannelListSetDirty(1);  // a lower level never lowers what is pending
  OpMenu_IOChannelListSetClean(1);
  EXPECT_EQ(OpMenu_IOChannelListGetDirty(), 2);
  OpMenu_IOChannelListSetClean(2);
  EXPECT_EQ(OpMenu_IOChannelListGetDirty(), 0);
}

// A node with a static child that has a manual-override child, a node sibling with rules, texts
// and curve data, and a static sibling with rules: every kind's destroyer frees all of it (the
// sanitizer reports anything left).
TEST(OpMenuRecords, AMixedTreeIsFreedFromAnyKindsDestroyer) {
  // The records are built anew on each pass, because each pass frees them. Kind 0 destroys from
  // the OpMenu head, kind 1 from the static item moved to the front, and kind 2 from an MO record
  // put in front of it.
  for (int kind = 0; kind < 3; kind++) {
    OpMenu* a = OpMenu_CreateMenu(0, 0, 1, 5, 1, 5, 0, 1);
    OpStaticMenu* s = OpMenu_CreateStaticMenu(206, 1);
    OpMOMenu* mo = OpMenu_CreateMOMenu(0, 0, 1, 5, 229, 0, 0);
    mo->EditName = strdup("x");
    s->GetRequest = strdup("SYSTEM{*i=1;Eth0Ip;}");
    s->ShowRule = opMenu_CreateRule();
    s->ShowRule->Request = strdup("SYSTEM{*i=1;UseNTP;}");
    // The nesting crosses kinds: a node's sub-list holds a static item, and that item's sub-list
    // holds an MO record.
    H(a)->SubMenu = H(s);
    H(s)->SubMenu = H(mo);
    OpMenu* b = OpMenu_CreateMenu(0, 0, 4, 2, 4, 2, 1, 1);
    b->NAME = strdup("curve");
    b->PropString = strdup("{}");
    b->CurveData = static_cast<OpCurveData*>(calloc(1, sizeof(OpCurveData)));
    b->CurveData->Points = static_cast<OpCurvePoint*>(calloc(3, sizeof(OpCurvePoint)));
    opMenu_AppendRule(opMenu_CreateRule(), &b->Rules);
    opMenu_AppendRule(opMenu_CreateRule(), &b->Rules);
    b->ShowResDef = OpMenu_CreateShowResDef();
    b->ShowResDef->List = strdup("0=Off,1=On");
    H(a)->NextMenu = H(b);
    OpStaticMenu* s2 = OpMenu_CreateStaticMenu(100, 1);
    H(b)->NextMenu = H(s2);
    int rc = -1;
    if (kind == 0) {
      rc = OpMenu_DestroyMenuTree(&a);
      EXPECT_EQ(a, nullptr);
    } else if (kind == 1) {
      // The same records, the list headed by the static item.
      OpStaticMenu* head = s2;
      // b's link is cut before s2 points back to a; otherwise the list a, b, s2, a would be a
      // cycle.
      H(b)->NextMenu = nullptr;
      H(s2)->NextMenu = H(a);
      rc = OpMenu_DestroyStaticMenuTree(&head);
      EXPECT_EQ(head, nullptr);
    } else {
      OpMOMenu* head = OpMenu_CreateMOMenu(0, 0, 0, 0, 203, 0, 0);
      H(head)->NextMenu = H(a);
      rc = OpMenu_DestroyMOMenuTree(&head);
      EXPECT_EQ(head, nullptr);
    }
    EXPECT_EQ(rc, 0) << "kind " << kind;
  }
}

TEST(OpMenuRecords, AForeignRecordStopsTheDestructionWithItsMessage) {
  LogCapture log;
  OpMenu* a = OpMenu_CreateMenu(0, 0, 0, 0, 100, 0, 0, 1);
  // The first word sits where a record's structid is read, so the log quotes 0x12345678. The
  // destruction stops there and returns -1.
  uint32_t foreign[16] = {0x12345678};
  H(a)->NextMenu = reinterpret_cast<OpMenuHead*>(foreign);
  OpMenu* head = a;
  EXPECT_EQ(OpMenu_DestroyMenuTree(&head), -1);
  EXPECT_EQ(log.Count("structid (0x12345678) mismatch!"), 1);
  EXPECT_EQ(log.Count("Could not destroy next-menu"), 1);
  OpMenu* null = nullptr;
  // A null tree counts as already destroyed and returns 0. A null pointer to the tree is refused
  // with -1.
  EXPECT_EQ(OpMenu_DestroyMenuTree(&null), 0);
  EXPECT_EQ(OpMenu_DestroyMenuTree(nullptr), -1);
}

TEST(OpMenuRecords, FormatFlagsOfSummaryRows) {
  struct Case {
    const char* prop;
    int itemType;
    uint32_t flags;
    bool propKept;
  } cases[] = {
      {"{\"Format\":\"set\"}", 1, 0x2, true},
      {"{\"Format\":\"%.1f %u\"}", 1, 0x100 | 0x400, true},
      {"{\"Format\":\"%v and %u\"}", 1, 0x100 | 0x200 | 0x400, true},
      {"{\"Format\":\"plain\"}", 1, 0, true},
      {nullptr, 2, 0x2, false},
      {"{\"Other\":1}", 1, 0x700, false},
  };
  for (const Case& c : cases) {
    OpMenu* m = OpMenu_CreateMenu(0, 0, 1, 1, c.itemType, 1, 0, 0x1 | 0x2 | 0x100);
    if (c.prop) m->PropString = strdup(c.prop);
    opMenu_SetFlagsFromFormat(m);
    // Bit 0 is masked out. The other starting bits, 0x2 and 0x100, are recomputed from the format:
    // "plain" clears both, "set" keeps only 0x2, and "%.1f %u" gives 0x100|0x400.
    EXPECT_EQ(m->Flags & ~0x1u, c.flags) << (c.prop ? c.prop : "(none)");
    EXPECT_EQ(m->PropString != nullptr, c.propKept);
    OpMenu_DestroyMenuTree(&m);
  }
}

// ---- tree operations

std::vector<int> rowsOf(OpMenu* parent) {
  std::vector<int> out;
  // Each child is encoded as Row*10+ItemIndex, so 32 means row 3, index 2. This only reads
  // unambiguously while ItemIndex stays below 10.
  for (OpMenuHead* h = parent->SubMenu; h; h = h->NextMenu) out.push_back(reinterpret_cast<OpMenu*>(h)->Row * 10 + reinterpret_cast<OpMenu*>(h)->ItemIndex);
  return out;
}

TEST(OpMenuTreeOps, RowSortedInsertionKeepsEqualRowsInInsertionOrder) {
  OpMenu* parent = opMenu_CreateRootMenu();
  ASSERT_EQ(OpMenu_AddMenuToSubMenuTree(OpMenu_CreateMenu(0, 0, 1, 1, 1, 1, 5, 0), parent), 0);
  int k = 2;
  // Rows 3, 5 and 1 go in with item indexes 2, 3 and 4 after the first child (row 5, index 1). The
  // result, 14, 32, 51, 53, puts the new row-5 child after the old one.
  for (int row : {3, 5, 1}) ASSERT_EQ(OpMenu_InsertMenuToSubMenuTree_RowSort(OpMenu_CreateMenu(0, 0, 1, 1, 1, k++, row, 0), parent), 0);
  EXPECT_EQ(rowsOf(parent), (std::vector<int>{14, 32, 51, 53}));
  OpMenu_DestroyMenuTree(&parent);

  LogCapture log;
  OpMenu* empty = opMenu_CreateRootMenu();
  OpMenu* n = OpMenu_CreateMenu(0, 0, 1, 1, 1, 1, 1, 0);
  // The parent has no children yet, and the sorted insert refuses it with -1 and logs the message.
  EXPECT_EQ(OpMenu_InsertMenuToSubMenuTree_RowSort(n, empty), -1);
  EXPECT_EQ(log.Count("Can't add menu to NULL!"), 1);
  EXPECT_EQ(OpMenu_AddMenuToMenuTree(nullptr, empty), 0);  // nothing to add
  OpStaticMenu* s = OpMenu_CreateStaticMenu(206, 1);
  // A static record passed as a menu fails the structid check, and nothing is added.
  EXPECT_EQ(OpMenu_AddMenuToMenuTree(reinterpret_cast<OpMenu*>(s), empty), -1);
  EXPECT_EQ(log.Count("is not a menu, structid (0x4F50534D) mismatch!"), 1);
  OpMenu_DestroyStaticMenuTree(&s);
  OpMenu_DestroyMenuTree(&n);
  OpMenu_DestroyMenuTree(&empty);
}

// Three nodes, the second with two children: 1-3 the nodes, 4 their end entry, 5-6 the children,
// 7 theirs; the second node's children start at 5. A link's children are not flattened.
TEST(OpMenuTreeOps, FlatteningNumbersEachListBeforeItsSubLists) {
  OpMenu* root = opMenu_CreateRootMenu();
  OpMenu* n[3];
  for (int i = 0; i < 3; i++) {
    n[i] = OpMenu_CreateMenu(0, 0, 1, 1, 100, i, i, 1);
    if (i == 0)
      OpMenu_AddMenuToSubMenuTree(n[i], root);
    else
      OpMenu_AddMenuToMenuTree(n[i], n[0]);
  }
  OpMenu* c1 = OpMenu_CreateMenu(0, 0, 1, 1, 100, 10, 0, 1);
  OpMenu* c2 = OpMenu_CreateMenu(0, 0, 1, 1, 100, 11, 1, 1);
  OpMenu_AddMenuToSubMenuTree(c1, n[1]);
  OpMenu_AddMenuToMenuTree(c2, c1);
  // Item type 104 makes n[2] a link, so the child added next is counted but never enters the
  // table; table[8] stays empty.
  n[2]->ItemType = 104;
  OpMenu_AddMenuToSubMenuTree(OpMenu_CreateMenu(0, 0, 1, 1, 100, 20, 0, 1), n[2]);
  // The count is 8, one more than the seven entries the flattening writes from index 1 onward.
  EXPECT_EQ(opMenu_CountNodes(root->SubMenu), 3 + 1 + 2 + 1 + 1);

  const int size = 12;
  void* table[size] = {};
  // The table pointer is global, so it is saved here and restored before the test ends.
  void** saved = opMenu_RegTableToCreate;
  opMenu_RegTableToCreate = table;
  table[0] = root;
  // Flattening starts behind entry 0, as the build sets it.
  opMenu_SetNextFree(1);
  ASSERT_EQ(opMenu_SetupMenuTree(root->SubMenu, size), 0);
  EXPECT_EQ(table[1], n[0]);
  EXPECT_EQ(table[2], n[1]);
  EXPECT_EQ(table[3], n[2]);
  EXPECT_EQ(table[4], root);
  EXPECT_EQ(table[5], c1);
  EXPECT_EQ(table[6], c2);
  EXPECT_EQ(table[7], root);
  EXPECT_EQ(table[8], nullptr);
  // FirstRegister records where n[1]'s children begin in the table, here index 5.
  EXPECT_EQ(H(n[1])->FirstRegister, 5);

  // A table too small drops what does not fit and says so.
  LogCapture log;
  // With room for 4, only n[0] and n[1] fit before the last slot. That slot still gets the end
  // entry, and n[2] and the children are dropped.
  void* small[4] = {root};
  opMenu_RegTableToCreate = small;
  opMenu_SetNextFree(1);
  opMenu_SetupMenuTree(root->SubMenu, 4);
  EXPECT_EQ(log.Count("Internal error, buffer overflow (size 4 exceeded)"), 1);
  EXPECT_EQ(small[1], n[0]);
  EXPECT_EQ(small[2], n[1]);
  EXPECT_EQ(small[3], root);
  opMenu_RegTableToCreate = saved;
  OpMenu_DestroyMenuTree(&root);
}

}  // namespace
