// The application table and tree: the root row, write items and their refusals, the DELETE
// cascade, identifiers and the tree queries.
#include <algorithm>

#include "AppTest.h"
#include "DBInterf.h"
#include "LogCapture.h"
#include "PBReqPutParser.h"

namespace {

using Codes = std::vector<int>;

// Uses AppFixture's setup and helpers unchanged; every test below starts from the fixture's
// database and reads state both from memory through app() and from the APPLICATION table through
// rows().
class ApplicationTable : public AppFixture {};

TEST_F(ApplicationTable, FreshDatabaseHoldsOnlyTheRoot) {
  // The root row sits at index 1 with ParentApp 0. In memory its ParentApp is 0 as well, the value
  // that marks having no parent.
  EXPECT_EQ(rows("SELECT * FROM APPLICATION"), "1|Vando|0|0|0|2|0|100;");
  ASSERT_NE(app(1), nullptr);
  EXPECT_EQ(app(1)->ParentApp, 0);
  EXPECT_EQ(Application_GetLastIndex(), 1);
  // A second start finds the row and adds nothing.
  EXPECT_EQ(Application_CheckTableHandler(), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM APPLICATION"), "1;");
}

TEST_F(ApplicationTable, RowsLoadBackIntoTheTree) {
  int a = newApp(1, "Heating");
  int b = newApp(a, "Pump");
  // Freeing every slot from 1 to APPLICATION_MAX empties memory but leaves the table.
  // Application_InitDataHandler must then rebuild identifiers and parents from the rows alone.
  for (int i = 1; i <= APPLICATION_MAX; i++) Application_Free(i);
  Application_InitDataHandler();
  ASSERT_NE(app(b), nullptr);
  EXPECT_STREQ(app(b)->Identifier, "Pump");
  EXPECT_EQ(app(b)->ParentApp, a);
  EXPECT_EQ(app(b)->ScriptStatus, APP_SCRIPT_MISSING);  // the load compiles: no script file
  // FindByIdentifier searches only among the children of the given parent. "Pump" sits below a, so
  // the same name looked up below the root 1 gives -1.
  EXPECT_EQ(Application_FindByIdentifier("Pump", a), b);
  EXPECT_EQ(Application_FindByIdentifier("Pump", 1), -1);
  // The argument order is (member, subtree root). b lies below a, so the first call gives 1, but a
  // does not lie below b.
  EXPECT_EQ(Application_IsInSubtree(b, a), 1);
  EXPECT_EQ(Application_IsInSubtree(a, b), 0);
  EXPECT_EQ(Application_IsParentInSubtree(b, a), 1);
}

// write returns one result code per request item. Each case pairs a request with the single code
// it must give, so a request that yields two items also fails the comparison.
TEST_F(ApplicationTable, WriteItemsAreRefusedAsTheRulesSay) {
  int a = newApp(1, "A");
  struct Case {
    std::string Body;
    int Code;
  } cases[] = {
      {"DELETE APPLICATION(1);", 1},
      {"EDIT APPLICATION(1){AccessLevel=50;}", 5},
      {"NEW APPLICATION{ParentApp=1;Name=\"x\";}", 7},
      {"NEW APPLICATION{ParentApp=1;ScriptType=1;Name=\"x\";NAME={\"en\"=\"x\";}}", 2},
      {"NEW APPLICATION{ParentApp=1;ScriptType=2;Name=\"x\";}", 2},
      {"NEW APPLICATION{ParentApp=77;ScriptType=1;Name=\"x\";}", 5},
      {"EDIT APPLICATION(" + std::to_string(a) + "){Activate=2;}", 2},
      {"EDIT APPLICATION(" + std::to_string(a) + "){i=3;}", 2},
      // An application below itself would cut its subtree off the tree.
      {"EDIT APPLICATION(" + std::to_string(a) + "){ParentApp=" + std::to_string(a) + ";}", 2},
      {"EDIT APPLICATION(9){AccessLevel=50;}", 5},
      {"CMD APPLICATION(" + std::to_string(a) + "){Cmd=\"RUN\";AccessLevel=50;}", 2},
      {"EDIT APPLICATION(" + std::to_string(a) + "){AccessLevel=101;}", 1},  // above the requester's own level
  };
  // << c.Body prints the failing request next to the mismatch.
  for (const Case& c : cases) EXPECT_EQ(write(c.Body), Codes{c.Code}) << c.Body;
  // Not every field of the root is locked: GraphFileRes is still editable on it, and the edit
  // reaches memory.
  EXPECT_EQ(write("EDIT APPLICATION(1){GraphFileRes=5;}"), Codes{0});
  EXPECT_EQ(app(1)->GraphFileRes, 5);
}

TEST_F(ApplicationTable, ParentCannotMoveBelowItsOwnSubtree) {
  int a = newApp(1, "A");
  int b = newApp(a, "B");
  int c = newApp(b, "C");
  // C is a grandchild of A, so placing A below C would close a loop and is refused with 2. The
  // reverse move, C straight under A, is accepted and reaches both memory and the row.
  EXPECT_EQ(write("EDIT APPLICATION(" + std::to_string(a) + "){ParentApp=" + std::to_string(c) + ";}"), Codes{2});
  EXPECT_EQ(write("EDIT APPLICATION(" + std::to_string(c) + "){ParentApp=" + std::to_string(a) + ";}"), Codes{0});
  EXPECT_EQ(app(c)->ParentApp, a);
  EXPECT_EQ(rows("SELECT ParentApp FROM APPLICATION WHERE i=" + std::to_string(c)), std::to_string(a) + ";");
}

TEST_F(ApplicationTable, GeneratedIdentifiersAvoidTakenNames) {
  // An empty name makes a generated identifier of "App" followed by the slot index, here App2.
  int a = newApp(1, "");
  EXPECT_STREQ(app(a)->Identifier, ("App" + std::to_string(a)).c_str());
  // Slot 3 comes next; its plain name is taken by a sibling.
  ASSERT_EQ(a, 2);
  // Renaming slot 2 to App3 takes the plain name that slot 3 would be given. The next generated
  // name therefore gets the suffix _0 in memory and in the row.
  ASSERT_EQ(write("EDIT APPLICATION(2){Identifier=\"App3\";}"), Codes{0});
  int b = newApp(1, "");
  ASSERT_EQ(b, 3);
  EXPECT_STREQ(app(b)->Identifier, "App3_0");
  EXPECT_EQ(rows("SELECT Identifier FROM APPLICATION WHERE i=3"), "App3_0;");
  // An identifier is cut to 32 characters.
  int c = newApp(1, std::string(40, 'x'));
  EXPECT_EQ(std::string(app(c)->Identifier), std::string(32, 'x'));
}

TEST_F(ApplicationTable, ScriptFileOfAnApplicationIsSetOnce) {
  int a = newApp(1, "A", "APPLICATION A END APPLICATION;");
  // newApp with script text gives A a script file resource, and a later edit of ScriptFileRes is
  // refused with 1.
  EXPECT_EQ(write("EDIT APPLICATION(" + std::to_string(a) + "){ScriptFileRes=9;}"), Codes{1});
}

TEST_F(ApplicationTable, DeleteRemovesTheSubtreeDeepestFirstWithFiles) {
  int a = newApp(1, "A", "x");
  int b = newApp(a, "B", "x");
  int c = newApp(b, "C", "x");
  int other = newApp(1, "Other");
  // Graph file resources are set straight in memory to 100 plus the index, so each can be told
  // apart in the deleted-file list.
  app(a)->GraphFileRes = 100 + a;
  app(b)->GraphFileRes = 100 + b;
  app(c)->GraphFileRes = 100 + c;
  Codes codes = write("DELETE APPLICATION(" + std::to_string(a) + ");");
  // One zero code comes back for each removed application: A, B and C, but not Other.
  EXPECT_EQ(codes, Codes(3, 0));
  EXPECT_EQ(app(a), nullptr);
  EXPECT_EQ(app(b), nullptr);
  EXPECT_EQ(app(c), nullptr);
  EXPECT_NE(app(other), nullptr);
  // Only A's subtree goes; the root and the sibling Other keep their rows.
  EXPECT_EQ(rows("SELECT i FROM APPLICATION ORDER BY i"), "1;" + std::to_string(other) + ";");
  // Graph then script file, grandchild before child before the application itself.
  std::vector<int> files = {100 + c, 3, 100 + b, 2, 100 + a, 1};
  // The comparison is between vectors, so the order of deletion counts, not only which files went.
  EXPECT_EQ(World().Deleted, files);
}

TEST_F(ApplicationTable, NamesAndPaths) {
  int a = newApp(1, "Heating");
  int b = newApp(a, "Pump");
  char out[64];
  // Ancestor names below the root are joined with " - ", and the root's own name is left out. The
  // return is the length written: "Heating - Pump" is 14.
  EXPECT_EQ(Application_GetAppNamePath(b, out, sizeof out, "en"), 14);
  EXPECT_STREQ(out, "Heating - Pump");
  // An 8-byte buffer holds 7 characters plus the terminator, and the return is the 7 actually
  // written.
  EXPECT_EQ(Application_GetAppNamePath(b, out, 8, "en"), 7);
  EXPECT_STREQ(out, "Heating");
  EXPECT_EQ(Application_GetApplicationName(1, out, sizeof out, "en"), 0);
  // An index with no application gives -1, unlike the root's 0.
  EXPECT_EQ(Application_GetApplicationName(99, out, sizeof out, "en"), -1);
}

TEST_F(ApplicationTable, FailedRowWriteLeavesMemoryAsItWas) {
  int a = newApp(1, "A");
  // This confirms the database answers before the table is dropped, so the failures below come
  // from the missing table.
  ASSERT_EQ(rows("SELECT 1"), "1;");
  ASSERT_EQ(DBInterf_Exec(DBInterf_GetDb(DBINTERF_PARBANK), "DROP TABLE APPLICATION"), 0);
  // The failed edit returns 3, and AccessLevel keeps its default. Memory changes only after the
  // row is written.
  EXPECT_EQ(write("EDIT APPLICATION(" + std::to_string(a) + "){AccessLevel=70;}"), Codes{3});
  EXPECT_EQ(app(a)->AccessLevel, APPLICATION_DEFAULT_ACCESS);
  int before = Application_GetLastIndex();
  // A NEW that cannot write its row returns 4 and takes no slot, so the last index is unchanged.
  EXPECT_EQ(write("NEW APPLICATION{ParentApp=1;ScriptType=1;Name=\"n\";}"), Codes{4});
  EXPECT_EQ(Application_GetLastIndex(), before);
}

TEST_F(ApplicationTable, RestoredParentCycleIsBrokenAtItsFirstMember) {
  int a = newApp(1, "A");
  int b = newApp(1, "B");
  int c = newApp(1, "C");
  // What a backup may bring back: a below b, b below a, and c below b hanging off the circle.
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  auto setParent = [&](int i, int parent) {
    ASSERT_EQ(DBInterf_Exec(db, ("UPDATE APPLICATION SET ParentApp=" + std::to_string(parent) + " WHERE i=" +
                                 std::to_string(i)).c_str()),
              0);
  };
  // Writing straight to the rows skips the write-item checks, giving a loop a↔b with c hanging off
  // b.
  setParent(a, b);
  setParent(b, a);
  setParent(c, b);
  for (int i = 1; i <= APPLICATION_MAX; i++) Application_Free(i);
  LogCapture log;
  Application_InitDataHandler();
  // Exactly one line is logged: breaking the loop once is enough.
  EXPECT_EQ(log.Count("leads back to the application; it is moved to the top level."), 1);
  // a, the first member met, goes to the top level. b stays below a, and c keeps b as its parent
  // because it was never part of the loop. The rows are changed to match.
  EXPECT_EQ(app(a)->ParentApp, 0);
  EXPECT_EQ(app(b)->ParentApp, a);
  EXPECT_EQ(app(c)->ParentApp, b);
  EXPECT_EQ(rows("SELECT i, ParentApp FROM APPLICATION ORDER BY i"),
            "1|0;" + std::to_string(a) + "|0;" + std::to_string(b) + "|" + std::to_string(a) + ";" +
                std::to_string(c) + "|" + std::to_string(b) + ";");
  // A second start finds nothing to repair.
  for (int i = 1; i <= APPLICATION_MAX; i++) Application_Free(i);
  // The log is cleared so the count covers only the second load.
  log.Clear();
  Application_InitDataHandler();
  EXPECT_EQ(log.Count("moved to the top level"), 0);
}

TEST_F(ApplicationTable, TreeWalksEndOnACycleInMemory) {
  int a = newApp(1, "A");
  int b = newApp(a, "B");
  int c = newApp(b, "C");
  // A circle that no repair has seen: a below c.
  app(a)->ParentApp = c;
  LogCapture log;
  for (const char* command : {"PARSE", "REPARSE"}) {
    log.Clear();
    // PARSE and REPARSE both walk b's ParentApp chain. Each must log the loop instead of walking
    // without end.
    cmd(b, command);
    EXPECT_GE(log.Count("ParentApp chain loops"), 1) << command;
  }
}

TEST_F(ApplicationTable, SystemDefaultsLeaveNoMemberUnset) {
  // Modules not built yet stand in with functions of their own; a null member would hide that.
  Application_SetDeps(nullptr);
  ApplicationDeps n = Application_Deps();
  // Reads the struct as an array of pointers. This holds only while every member of
  // ApplicationDeps is a pointer of the same size.
  auto members = reinterpret_cast<void* const*>(&n);
  for (size_t i = 0; i < sizeof n / sizeof(void*); i++) EXPECT_NE(members[i], nullptr) << "member " << i;
}

}  // namespace
