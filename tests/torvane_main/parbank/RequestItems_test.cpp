/*
 * Tests building put-request items. PBReqPutParser_NewRequest makes an item for a column table, an
 * index and a verb. Values are then added, or replaced, per column id, and TearDown frees the item
 * with the same allocation kind. Each test runs once with pool allocation and once with heap
 * allocation, chosen by the parameter. A counting allocator makes allocations fail from a chosen
 * call on, and log lines are caught in itemsLog. The last test covers the PBAccess context: level,
 * session slot, language, user name and system mode.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Log.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "TestResource.h"

namespace {

std::vector<std::string> itemsLog;
void itemsSink(unsigned, const char* line) { itemsLog.emplace_back(line); }

// Fails every allocation from the given call on, counting from 1.
int itemsFailFrom;
int itemsCalls;
// With itemsFailFrom at 3, calls 1 and 2 reach the default allocator and every call from 3 on
// returns null.
void* itemsFailingAlloc(int kind, size_t size) {
  return ++itemsCalls >= itemsFailFrom ? nullptr : PBReqPutParser_AllocDefault(kind, size);
}

class RequestItemsTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(PBReqCommon_InitPool(), 0);
    PBReqCommon_ResetPools();
    itemsLog.clear();
    const LogDeps logDeps{itemsSink};
    Log_SetDeps(&logDeps);
  }
  void TearDown() override {
    Log_SetDeps(nullptr);
    // Restores the default allocator before freeing, so a failing allocator set by one test does
    // not carry into the next.
    PBReqPutParser_SetAllocator(PBReqPutParser_AllocDefault);
    PBReqPutParser_FreeRequest(item, GetParam());
  }
  const PutValue* value(int columnId) const {
    for (const PutValue* v = item->Values; v; v = v->Next)
      if (v->ColumnId == columnId) return v;
    return nullptr;
  }
  PutRequestItem* item = nullptr;
};

// Every case runs with items from the request pool and from the heap; the heap run leaves the
// leak checker to find what the item does not release.
INSTANTIATE_TEST_SUITE_P(Kinds, RequestItemsTest, ::testing::Values(PB_ALLOC_POOL, PB_ALLOC_HEAP));

TEST_P(RequestItemsTest, ValuesByValueKind) {
  const int kind = GetParam();
  item = PBReqPutParser_NewRequest(TestRes_Columns, 3, PB_VERB_EDIT, kind);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Index, 3);
  EXPECT_EQ(item->PutVerify, nullptr);

  EXPECT_EQ(PBReqPutParser_AddIntValue(item, TESTRES_MODE, kind, -4), 1);
  EXPECT_EQ(PBReqPutParser_AddDoubleValue(item, TESTRES_LEVEL, kind, 2.5), 1);
  // The line feed and carriage return are stored as spaces, as the check on Name below shows.
  EXPECT_EQ(PBReqPutParser_AddValueToRequest(item, TESTRES_NAME, kind, "two\nlines\r!"), 1);
  int32_t limits[] = {4, 8, 15};
  PutArrayArg arg{limits, 3};
  EXPECT_EQ(PBReqPutParser_AddValueToRequest(item, TESTRES_LIMITS, kind, &arg), 1);
  limits[0] = 99;  // the item holds its own copy
  // The language list keeps the caller's pointer with Count 1, while the array above is copied.
  int langList = 0;
  EXPECT_EQ(PBReqPutParser_AddValueToRequest(item, TESTRES_TITLE, kind, &langList), 1);
  // A count is not a value, and an unknown column has no kind.
  EXPECT_EQ(PBReqPutParser_AddIntValue(item, TESTRES_CNT, kind, 1), 0);
  EXPECT_EQ(PBReqPutParser_AddIntValue(item, 99, kind, 1), 0);

  std::vector<int> order;
  // Values stay in the order they were added.
  for (const PutValue* v = item->Values; v; v = v->Next) order.push_back(v->ColumnId);
  EXPECT_EQ(order, (std::vector<int>{TESTRES_MODE, TESTRES_LEVEL, TESTRES_NAME, TESTRES_LIMITS, TESTRES_TITLE}));
  EXPECT_EQ(value(TESTRES_MODE)->Value.Int, -4);
  EXPECT_EQ(value(TESTRES_LEVEL)->Value.Double, 2.5);
  EXPECT_STREQ(value(TESTRES_NAME)->Value.Text, "two lines !");
  const auto* elements = static_cast<const int32_t*>(value(TESTRES_LIMITS)->Value.Elements);
  EXPECT_EQ(std::vector<int>(elements, elements + value(TESTRES_LIMITS)->Count), (std::vector<int>{4, 8, 15}));
  EXPECT_EQ(value(TESTRES_TITLE)->Value.LangList, &langList);
  EXPECT_EQ(value(TESTRES_TITLE)->Count, 1);

  // A second value for a column is not added; the first stays.
  EXPECT_EQ(PBReqPutParser_AddIntValue(item, TESTRES_MODE, kind, 7), 1);
  EXPECT_EQ(value(TESTRES_MODE)->Value.Int, -4);
  // The refused duplicate is the only line logged in this test.
  ASSERT_EQ(itemsLog.size(), 1u);
  EXPECT_NE(itemsLog[0].find("Value with identifier \"Mode\" is already present."), std::string::npos);

  // A long text is cut to what the buffer holds.
  std::string longText(3000, 'x');
  // The line feed at position 10 becomes a space, and the stored text stops at 10 + 1 + 2036 =
  // 2047 characters.
  longText[10] = '\n';
  EXPECT_EQ(PBReqPutParser_SetValue(item, TESTRES_NAME, kind, longText.c_str()), 1);
  EXPECT_EQ(std::string(value(TESTRES_NAME)->Value.Text), std::string(10, 'x') + " " + std::string(2036, 'x'));
}

TEST_P(RequestItemsTest, SetValueReplacesEveryValueOfTheColumn) {
  const int kind = GetParam();
  item = PBReqPutParser_NewRequest(TestRes_Columns, 1, PB_VERB_EDIT, kind);
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(PBReqPutParser_AddIntValue(item, TESTRES_MODE, kind, 1), 1);
  ASSERT_EQ(PBReqPutParser_AddIntValue(item, TESTRES_TREND, kind, 1), 1);
  // The write language may give a column twice; the second value is linked after the first.
  item->Values->Next->ColumnId = TESTRES_MODE;
  int32_t five = 5;
  // Every entry for the column gets the new value, so both Mode entries read 5.
  EXPECT_EQ(PBReqPutParser_SetValue(item, TESTRES_MODE, kind, &five), 1);
  EXPECT_EQ(item->Values->Value.Int, 5);
  EXPECT_EQ(item->Values->Next->Value.Int, 5);

  double level = 0.25;
  EXPECT_EQ(PBReqPutParser_SetValue(item, TESTRES_LEVEL, kind, &level), 1);  // added
  EXPECT_EQ(value(TESTRES_LEVEL)->Value.Double, 0.25);
  int32_t limits[] = {1};
  PutArrayArg arg{limits, 1};
  ASSERT_EQ(PBReqPutParser_AddValueToRequest(item, TESTRES_LIMITS, kind, &arg), 1);
  // An array column cannot be set through SetValue and answers 0.
  EXPECT_EQ(PBReqPutParser_SetValue(item, TESTRES_LIMITS, kind, &arg), 0);  // not a plain value
}

TEST_P(RequestItemsTest, HasOnlyValues) {
  const int kind = GetParam();
  item = PBReqPutParser_NewRequest(TestRes_Columns, 1, PB_VERB_CMD, kind);
  ASSERT_NE(item, nullptr);
  // The arguments after the item are column ids ended by 0. The answer is 1 only when every value
  // in the item is among them, and an item with no values gives 0.
  EXPECT_EQ(PBReqPutParser_HasOnlyValues(item, TESTRES_MODE, 0), 0);  // no values at all
  PBReqPutParser_AddIntValue(item, TESTRES_MODE, kind, 1);
  PBReqPutParser_AddDoubleValue(item, TESTRES_LEVEL, kind, 1);
  EXPECT_EQ(PBReqPutParser_HasOnlyValues(item, TESTRES_LEVEL, TESTRES_TREND, TESTRES_MODE, 0), 1);
  EXPECT_EQ(PBReqPutParser_HasOnlyValues(item, TESTRES_LEVEL, 0, TESTRES_MODE, 0), 0);  // the list ends at 0
  EXPECT_EQ(PBReqPutParser_HasOnlyValues(item, TESTRES_MODE, -1), 0);
}

TEST_P(RequestItemsTest, AllocatorFailuresLeaveTheItemAsItWas) {
  const int kind = GetParam();
  // A null allocator is refused with -1 and the current allocator stays in place.
  EXPECT_EQ(PBReqPutParser_SetAllocator(nullptr), -1);
  EXPECT_EQ(PBReqPutParser_AllocDefault(2, 8), nullptr);
  itemsCalls = 0;
  itemsFailFrom = 3;  // item, value, then the text buffer fails
  ASSERT_EQ(PBReqPutParser_SetAllocator(itemsFailingAlloc), 0);
  item = PBReqPutParser_NewRequest(TestRes_Columns, 1, PB_VERB_NEW, kind);
  ASSERT_NE(item, nullptr);
  // The third allocation, the text buffer, fails, so the value is dropped and the list stays
  // empty. The next NewRequest then fails at its own first allocation.
  EXPECT_EQ(PBReqPutParser_AddValueToRequest(item, TESTRES_NAME, kind, "x"), 0);
  EXPECT_EQ(item->Values, nullptr);
  EXPECT_EQ(PBReqPutParser_NewRequest(TestRes_Columns, 1, PB_VERB_NEW, kind), nullptr);
}

TEST(PBAccess, LevelsLanguageAndSystemMode) {
  PBAccess_ClearSystemMode();
  PBAccess_SetSystemLanguage(nullptr);
  // The language is cut to nine characters and the 40-character user name to 32.
  PBAccess_SetContext(PB_ACCESS_OPERATOR, 7, "sv-SE-extra", std::string(40, 'u').c_str());
  EXPECT_EQ(PBAccess_GetLevel(), PB_ACCESS_OPERATOR);
  EXPECT_EQ(PBAccess_HasLevel(PB_ACCESS_OPERATOR), 1);
  EXPECT_EQ(PBAccess_HasLevel(PB_ACCESS_SYSTEM), 0);
  EXPECT_EQ(PBAccess_GetSessionSlot(), 7);
  EXPECT_STREQ(PBAccess_GetLanguage(), "sv-SE-ext");  // nine characters kept
  EXPECT_EQ(std::string(PBAccess_GetUserName()), std::string(32, 'u'));

  PBAccess_SetSystemMode();
  EXPECT_EQ(PBAccess_IsSystemMode(), 1);
  EXPECT_EQ(PBAccess_HasLevel(PB_ACCESS_SYSTEM), 1);
  EXPECT_EQ(PBAccess_GetLevel(), PB_ACCESS_SYSTEM);
  // In system mode the language reads 'def' until a system language is set, and the setter copies
  // the text, so changing job afterwards still leaves 'de'.
  EXPECT_STREQ(PBAccess_GetLanguage(), "def");
  {
    std::string job = "de";
    PBAccess_SetSystemLanguage(job.c_str());
    job = "xx";
    EXPECT_STREQ(PBAccess_GetLanguage(), "de");
  }
  PBAccess_ClearSystemMode();
  EXPECT_EQ(PBAccess_IsSystemMode(), 0);
  // Clearing system mode brings back the session language and drops the system level.
  EXPECT_STREQ(PBAccess_GetLanguage(), "sv-SE-ext");
  EXPECT_EQ(PBAccess_HasLevel(PB_ACCESS_SYSTEM), 0);
  // Leaves no system language set for the tests that follow.
  PBAccess_SetSystemLanguage(nullptr);
}

}  // namespace
