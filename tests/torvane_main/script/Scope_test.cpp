#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "Scope.h"

namespace {

bool has(Scope* s, const char* name, int* v1 = nullptr) {
  int t, a, b, c;
  int found = Scope_FindIdentifier(s, name, &t, &a, &b, &c);
  if (found && v1) *v1 = a;
  return found == 1;
}

TEST(Scope, JoinKeepsNewNamesInFront) {
  Scope* app = Scope_Create();
  Scope* local = Scope_Create();
  EXPECT_EQ(Scope_Join(local, app), 0);  // an empty scope cannot be joined
  Scope_AddIdentifier(app, "B", 1, 2, 0, 0);
  Scope_AddIdentifier(app, "X", 1, 10, 0, 0);
  Scope_AddIdentifier(local, "X", 1, 20, 0, 0);
  ASSERT_EQ(Scope_Join(local, app), 1);
  // Added while joined: found, and the join stays behind it.
  Scope_AddIdentifier(local, "A", 1, 1, 0, 0);
  int v = 0;
  EXPECT_TRUE(has(local, "A"));
  EXPECT_TRUE(has(local, "B"));
  EXPECT_TRUE(has(local, "X", &v));
  EXPECT_EQ(v, 20);  // the local name hides the joined one
  EXPECT_FALSE(has(local, "b"));  // exact case
  const char* name = nullptr;
  EXPECT_EQ(Scope_FindName(local, &name, 1, 2, 0, 0), 1);
  EXPECT_STREQ(name, "B");

  char buf[128];
  Scope_ListIdentifiers(local, buf, sizeof buf, 1);
  EXPECT_STREQ(buf, "X ,A ,B ,X");
  EXPECT_EQ(Scope_Unjoin(local), 1);
  EXPECT_TRUE(has(local, "A"));
  EXPECT_FALSE(has(local, "B"));
  Scope_ListIdentifiers(local, buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "[{\"Word\":\"X\"} ,{\"Word\":\"A\"}]");
  EXPECT_EQ(Scope_ListIdentifiers(local, buf, 8, 0), 7);  // cut at size - 1
  EXPECT_STREQ(buf, "[{\"Word");

  // Destroying a scope that is still joined frees only its own identifiers.
  Scope_Join(local, app);
  EXPECT_EQ(Scope_Destroy(local), 1);
  EXPECT_TRUE(has(app, "B"));
  EXPECT_EQ(Scope_Destroy(app), 1);
  EXPECT_EQ(Scope_Destroy(nullptr), 0);
  EXPECT_EQ(Scope_IsEmpty(nullptr), 1);
}

// Which identifier a name stands for: a scope's own first one of that name, else the first one
// down its chain of joins, as long as the joins last.
TEST(Scope, LookUpShadowsDuplicatesAndFollowsJoins) {
  Scope* global = Scope_Create();
  Scope* app = Scope_Create();
  Scope* local = Scope_Create();
  Scope* empty = Scope_Create();
  Scope_AddIdentifier(global, "G", 1, 1, 0, 0);
  Scope_AddIdentifier(global, "X", 1, 2, 0, 0);
  Scope_AddIdentifier(app, "X", 1, 3, 0, 0);
  Scope_AddIdentifier(app, "D", 1, 4, 0, 0);
  Scope_AddIdentifier(app, "D", 1, 5, 0, 0);  // a duplicate stays behind the first
  Scope_AddIdentifier(local, "L", 1, 6, 0, 0);
  ASSERT_EQ(Scope_Join(app, global), 1);
  ASSERT_EQ(Scope_Join(local, app), 1);
  struct Case {
    const char* Name;
    int Value;  // 0: not found
  };
  auto expect = [](Scope* s, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      int v = 0;
      EXPECT_EQ(has(s, c.Name, &v), c.Value != 0) << c.Name;
      EXPECT_EQ(v, c.Value) << c.Name;  // stays 0 when not found
    }
  };
  expect(local, {{"L", 6}, {"X", 3}, {"D", 4}, {"G", 1}, {"l", 0}});
  // Names added to a joined scope while joined are seen through the join, shadowed or not.
  Scope_AddIdentifier(global, "LATE", 1, 7, 0, 0);
  Scope_AddIdentifier(app, "G", 1, 8, 0, 0);
  expect(local, {{"LATE", 7}, {"G", 8}});
  expect(global, {{"G", 1}, {"X", 2}, {"D", 0}});
  // Leaving the inner scope: the outer one no longer sees the innermost ones.
  ASSERT_EQ(Scope_Unjoin(app), 1);
  expect(local, {{"L", 6}, {"X", 3}, {"LATE", 0}});
  ASSERT_EQ(Scope_Unjoin(local), 1);
  expect(local, {{"L", 6}, {"X", 0}, {"D", 0}});
  // A scope that was empty when joined adds nothing, even once it has names.
  ASSERT_EQ(Scope_Join(local, empty), 1);
  Scope_AddIdentifier(empty, "E", 1, 9, 0, 0);
  expect(local, {{"E", 0}, {"L", 6}});
  expect(empty, {{"E", 9}});
  for (Scope* s : {local, app, global, empty}) EXPECT_EQ(Scope_Destroy(s), 1);
}

TEST(Scope, IdentifierTypeTableHoldsTwentyNine) {
  // The table is process-wide, so the filling runs in a fresh process of its own (the other
  // tests of this program have registered types by the time this one runs).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int first = IdentifierType_Register("CONSTANT");
        int last = 0;
        for (int i = 2; i <= 29; i++) last = IdentifierType_Register("T");
        bool ok = first == 1 && last == 29 && IdentifierType_Register("FULL") == -1 &&
                  std::string(IdentifierType_GetName(1)) == "CONSTANT" &&
                  std::string(IdentifierType_GetName(0)).empty() && IdentifierType_GetName(30) == nullptr;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(IdentifierType_GetName(-1), nullptr);
}

}  // namespace
