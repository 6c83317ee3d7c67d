// Building and switching the menu tree, and the numbering of the idle menus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "LogCapture.h"
#include "OpMenuBuilderHooks.h"
#include "OpMenuTree.h"

namespace {

// Only the last-heard source is filled in. While it reads 0 no panel has been heard, and the build
// does not look up reference resources.
long tree_LastHeard = 0;
long treeLastHeard() { return tree_LastHeard; }
int tree_ChangesDuringBuild = 0;
// Looked up in the middle of a build: a change of the configuration arriving just then.
int treeFindRefRes(int) {
  if (tree_ChangesDuringBuild > 0) {
    tree_ChangesDuringBuild--;
    OpMenu_UpdateIsDirty();
  }
  return 0;
}

// Folders of three lines each, counted a node at a time without the lists' end entries, the way
// the schedule lines are counted.
int tree_Folders = 0;
// The first folder goes under root and later folders are chained after it. Each folder gets one
// line as its sub-menu and two more chained after that line. Each folder adds 4 to count: itself
// plus three lines, with no list-end entry. So 40 folders report 160 entries.
int treeBuildFolders(OpMenu* root, int* count) {
  OpMenu* first = nullptr;
  for (int f = 0; f < tree_Folders; f++) {
    OpMenu* folder = OpMenu_CreateMenu(9, 1, 20, f + 1, 20, f + 1, f, 1);
    if (first == nullptr) {
      OpMenu_AddMenuToSubMenuTree(folder, root);
      first = folder;
    } else {
      OpMenu_AddMenuToMenuTree(folder, first);
    }
    OpMenu* line = OpMenu_CreateMenu(20, f + 1, 8, 1, 100, 0, 0, 1);
    OpMenu_AddMenuToSubMenuTree(line, folder);
    for (int r = 1; r < 3; r++) OpMenu_AddMenuToMenuTree(OpMenu_CreateMenu(20, f + 1, 8, r + 1, 100, 0, r, 1), line);
    *count += 4;
  }
  return 0;
}

class OpMenuTreeBuild : public ::testing::Test {
 protected:
  // Builds a pre chain, an empty middle part and a post chain, then marks the menu dirty so the
  // first opMenu_CreateOpMenu has work to do. PrevNodeCount starts at -1, and tree_Folders is not
  // reset here.
  void SetUp() override {
    opMenu_InitMutexes();
    OpMenuToUse = opMenu_CreateRootMenu();
    OpMenuToCreate = opMenu_CreateRootMenu();
    opMenu_IdleRoot = opMenu_CreateEmptyStaticMenu();
    opMenu_PreRoot = opMenu_CreateEmptyStaticMenu();
    opMenu_PostRoot = opMenu_CreateEmptyStaticMenu();
    std::string file = R"({"IDLEMENU":[{"NAME":"i1","TYPE":"STRING"},{"NAME":"i2","TYPE":"STRING"},{"NAME":"i3","TYPE":"STRING"}],
      "PREMENU":[{"NAME":"p1","TYPE":"STRING"},{"NAME":"p2","TYPE":"SUBMENU","ITEMS":[{"NAME":"p2a","TYPE":"STRING"}]}],
      "POSTMENU":[{"NAME":"q1","TYPE":"STRING"}]})";
    ASSERT_EQ(opMenu_CreateStaticOpMenuFromText(file.data(), file.size(), opMenu_IdleRoot, opMenu_PreRoot,
                                                opMenu_PostRoot),
              0);
    opMenu_SetChainPart(0, opMenu_PreRoot);
    opMenu_SetChainPart(1, nullptr);
    opMenu_SetChainPart(2, opMenu_PostRoot);
    opMenu_PreMenuSize = opMenu_CountStaticNodes(opMenu_PreRoot->SubMenu);
    opMenu_PostMenuSize = opMenu_CountStaticNodes(opMenu_PostRoot->SubMenu);
    opMenu_PrevNodeCount = -1;
    tree_LastHeard = 0;
    tree_ChangesDuringBuild = 0;
    const OpMenuStatusSources sources{treeLastHeard, nullptr, nullptr};
    opMenu_SetStatusSources(&sources);
    OpMenuHooks hooks{};
    hooks.FindRefResByParentType = treeFindRefRes;
    OpMenu_SetHooks(&hooks);
    OpMenu_UpdateIsDirty();
  }
  // Frees the register tables with free, clears the hooks, builders and status sources, and leaves
  // the menu clean so the next test starts from the same state.
  void TearDown() override {
    OpMenu_DestroyMenuTree(&OpMenuToUse);
    OpMenu_DestroyMenuTree(&OpMenuToCreate);
    OpMenu_DestroyStaticMenuTree(&opMenu_IdleRoot);
    OpMenu_DestroyStaticMenuTree(&opMenu_PreRoot);
    OpMenu_DestroyStaticMenuTree(&opMenu_PostRoot);
    free(opMenu_RegTableToUse);
    free(opMenu_RegTableToCreate);
    opMenu_RegTableToUse = opMenu_RegTableToCreate = nullptr;
    opMenu_SetStatusSources(nullptr);
    OpMenu_SetHooks(nullptr);
    OpMenu_SetBuilders(nullptr);
    OpMenu_MenuSetClean();
  }
  const char* nameAt(int reg) { return static_cast<OpMenuHead*>(opMenu_RegTableToUse[reg])->NAME; }
};

TEST_F(OpMenuTreeBuild, WithoutAPanelTheStaticPartsAreSwitchedInOnceThenEmptyBuildsDoNotSwitch) {
  const int version = opMenu_MenuVersion;
  ASSERT_EQ(opMenu_CreateOpMenu(), 0);
  EXPECT_EQ(opMenu_MenuVersion, version + 1);
  EXPECT_EQ(opMenu_Switched, 1);
  ASSERT_NE(opMenu_RegTableToUse, nullptr);
  // Pre-menu items, then post-menu items, one top-level list; then the pre-menu's sub-menu.
  EXPECT_EQ(opMenu_RegTableToUse[0], OpMenuToUse);
  EXPECT_STREQ(nameAt(1), "p1");
  EXPECT_STREQ(nameAt(2), "p2");
  EXPECT_STREQ(nameAt(3), "q1");
  EXPECT_EQ(opMenu_RegTableToUse[4], OpMenuToUse);
  EXPECT_STREQ(nameAt(5), "p2a");
  EXPECT_EQ(static_cast<OpMenuHead*>(opMenu_RegTableToUse[2])->FirstRegister, 5);
  EXPECT_EQ(opMenu_HighestRegister, 0 + opMenu_PreMenuSize + opMenu_PostMenuSize + 12 - 1);
  // The parts are separate lists again.
  EXPECT_EQ(static_cast<OpMenuHead*>(opMenu_RegTableToUse[2])->NextMenu, nullptr);
  EXPECT_EQ(OpMenu_GetMenuRootKind(), 0);  // nothing was built from the bank

  // After a switched build, another dirty build with no panel returns 0. It neither switches nor
  // bumps the version, and it clears the dirty flag.
  opMenu_Switched = 0;
  OpMenu_UpdateIsDirty();
  EXPECT_EQ(opMenu_CreateOpMenu(), 0);
  EXPECT_EQ(opMenu_MenuVersion, version + 1);
  EXPECT_EQ(opMenu_Switched, 0);
  EXPECT_FALSE(OpMenu_MenuIsDirty());
  EXPECT_EQ(opMenu_CreateOpMenu(), 0);  // nothing to do while clean
}

TEST_F(OpMenuTreeBuild, AChangeDuringTheBuildKeepsTheOldTreeAndAsksForAnotherBuild) {
  ASSERT_EQ(opMenu_CreateOpMenu(), 0);
  OpMenu* inUse = OpMenuToUse;
  const int version = opMenu_MenuVersion;
  // With a panel heard, the build calls the lookup hook. That call marks the menu dirty mid-build,
  // so the build is thrown away and returns -1.
  tree_LastHeard = 1700000000;  // a panel has been heard: the reference resources are looked up
  tree_ChangesDuringBuild = 1;
  OpMenu_UpdateIsDirty();
  EXPECT_EQ(opMenu_CreateOpMenu(), -1);
  EXPECT_EQ(OpMenuToUse, inUse);
  EXPECT_EQ(opMenu_MenuVersion, version);
  EXPECT_TRUE(OpMenu_MenuIsDirty());
  // The repeated build goes through and switches: with a panel, built trees always switch.
  EXPECT_EQ(opMenu_CreateOpMenu(), 0);
  EXPECT_EQ(opMenu_MenuVersion, version + 1);
  EXPECT_EQ(OpMenu_GetMenuRootKind(), OPMENU_ROOT_KIND_APPS);
}

TEST_F(OpMenuTreeBuild, ListEndsTheBuildersDoNotCountStillGetTheirEntries) {
  tree_LastHeard = 1700000000;
  tree_Folders = 40;  // 160 nodes counted, 40 list ends not: more than the spare entries
  OpMenuBuilders builders{};
  builders.Application_BuildMenus = treeBuildFolders;
  OpMenu_SetBuilders(&builders);
  ASSERT_EQ(opMenu_CreateOpMenu(), 0);
  int folders = 0;
  for (OpMenuHead* h = OpMenuToUse->SubMenu; h != nullptr; h = h->NextMenu) {
    OpMenu* m = opMenu_AsMenu(h);
    // Only items with ItemType 20 are counted as folders; the static pre and post items are
    // skipped.
    if (m == nullptr || m->ItemType != 20) continue;
    folders++;
    // Every folder's three lines are in the table, followed by their list's end entry.
    ASSERT_GT(m->FirstRegister, 0) << "folder " << m->SubjectIndex;
    // The three lines and their list-end entry, at FirstRegister + 3, must all be within the
    // highest register.
    ASSERT_LT(m->FirstRegister + 3, opMenu_HighestRegister + 1);
    OpMenuHead* line = m->SubMenu;
    for (int r = 0; r < 3; r++, line = line->NextMenu) EXPECT_EQ(opMenu_RegTableToUse[m->FirstRegister + r], line);
    EXPECT_EQ(opMenu_RegTableToUse[m->FirstRegister + 3], OpMenuToUse);
  }
  EXPECT_EQ(folders, 40);
}

TEST_F(OpMenuTreeBuild, IdleItemsAreNumberedFromFD00AndClosedByOneMoreEntry) {
  // The idle items are numbered consecutively from OPMENU_IDLE_FIRST_REGISTER. The loop checks
  // every node except the last, which is an added closing entry.
  ASSERT_EQ(opMenu_SetupIdleMenus(), 0);
  int expect = OPMENU_IDLE_FIRST_REGISTER;
  OpMenuHead* h = opMenu_IdleRoot->SubMenu;
  for (; h && h->NextMenu; h = h->NextMenu, expect++)
    EXPECT_EQ(static_cast<uint16_t>(reinterpret_cast<OpStaticMenu*>(h)->Register), expect);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(reinterpret_cast<OpStaticMenu*>(h)->ItemType, 203);
  // Three idle items take 0xFD00 to 0xFD02, so the closing entry gets 0xFD03, and this is also
  // stored as the idle end register.
  EXPECT_EQ(static_cast<uint16_t>(reinterpret_cast<OpStaticMenu*>(h)->Register), 0xFD03);
  EXPECT_EQ(opMenu_IdleEndRegister, 0xFD03);

  LogCapture log;
  OpStaticMenu* empty = opMenu_CreateEmptyStaticMenu();
  // With an empty idle root, setup logs once, still returns 0, and gives the root a single entry
  // at 0xFD00.
  std::swap(empty, opMenu_IdleRoot);
  ASSERT_EQ(opMenu_SetupIdleMenus(), 0);
  EXPECT_EQ(log.Count("OpMenuTree->SubMenu is NULL!"), 1);
  EXPECT_EQ(static_cast<uint16_t>(reinterpret_cast<OpStaticMenu*>(opMenu_IdleRoot->SubMenu)->Register), 0xFD00);
  // Swapping back lets TearDown destroy the fixture's idle root, while the empty root, which now
  // holds the added entry, is destroyed here.
  std::swap(empty, opMenu_IdleRoot);
  OpMenu_DestroyStaticMenuTree(&empty);
}

}  // namespace
