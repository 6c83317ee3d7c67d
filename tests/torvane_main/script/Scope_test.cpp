#include <gtest/gtest.h>

#include <cstdlib>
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
