// A NEW through the write state machine and the standard executor: the row and the new record
// are made together, and a value the record refuses leaves neither.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "BankHarness.h"
#include "PbDbFixture.h"
#include "ResourceType.h"

namespace {

constexpr uint32_t NEWTEST_STRUCT_ID = 0x4e455754;
constexpr int newTestCapacity = 3;
enum : uint32_t { NT_I = 1, NT_NAME, NT_LEVEL };

const ColumnDef newTestColumns[] = {
    {NT_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {.Int = 0}, 0, 1},
    {NT_NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, {.Ptr = ""}, 0, 1},
    {NT_LEVEL, "Level", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {.Int = 7}, 0, 1},
    {0, "", 0, 0, 0, nullptr, nullptr, {.Int = 0}, 0, 0},
};

struct NewTestRecord {
  uint32_t StructID;
  char Name[32];
  int32_t Level;
};
NewTestRecord newTestSlots[newTestCapacity + 1];
bool newTestTaken[newTestCapacity + 1];

void* newTest_Get(int index) { return newTestTaken[index] ? &newTestSlots[index] : nullptr; }
void* newTest_Alloc(int index) {
  newTestTaken[index] = true;
  newTestSlots[index] = {NEWTEST_STRUCT_ID, {}, 0};
  return &newTestSlots[index];
}
int newTest_Free(int index) {
  newTestTaken[index] = false;
  newTestSlots[index] = {};
  return 0;
}
void newTest_Apply(int index, const PutValue* v) {
  if (v->ColumnId == NT_NAME) snprintf(newTestSlots[index].Name, sizeof newTestSlots[index].Name, "%s", v->Value.Text);
  if (v->ColumnId == NT_LEVEL) newTestSlots[index].Level = v->Value.Int;
}
// The record holds short names only; the column itself takes any text.
bool newTest_TakeValue(int index, const PutValue* v) {
  if (v->ColumnId == NT_NAME && strlen(v->Value.Text) >= sizeof newTestSlots[index].Name) return false;
  newTest_Apply(index, v);
  return true;
}

int newTest_Verify(PutRequestItem*, int* code) { return *code = 0; }
extern const ResourceTypeDesc newTestType;
int newTest_New(PutRequestItem* item, int* code) { return ResourceType_ExecNew(&newTestType, item, code, newTest_TakeValue); }

const ResourceTypeDesc newTestType = {
    .Keyword = "NEWTEST",
    .Columns = newTestColumns,
    .Capacity = newTestCapacity,
    .StructId = NEWTEST_STRUCT_ID,
    .Slots = {newTest_Get, newTest_Alloc, newTest_Free, newTest_Apply},
    .PutVerify = newTest_Verify,
    .PutNew = newTest_New,
};

class NewInstanceTest : public PbDbFixture {
 protected:
  void SetUp() override {
    PbDbFixture::SetUp();
    for (int i = 0; i <= newTestCapacity; i++) newTestTaken[i] = false, newTestSlots[i] = {};
    exec("CREATE TABLE NEWTEST (i INTEGER PRIMARY KEY, Name TEXT, Level INTEGER)");
    ASSERT_GE(ParBank_RegisterResourceType(&newTestType), 0);
  }
  BankHarness bank;
};

// The record refuses a value only after the row is written: the row goes back with the record,
// and the slot is free for the next NEW, which then takes index 1 as if nothing had happened.
TEST_F(NewInstanceTest, AValueTheRecordRefusesLeavesNoRowAndNoInstance) {
  bank.Write("{NEW NEWTEST{Level=3;Name=\"" + std::string(40, 'n') + "\";}}");
  EXPECT_EQ(bank.Last().Text(), WriteResult(0, 0, 1, CodeIndex(PB_RESULT_CREATE, 0)));
  EXPECT_EQ(rows("SELECT i, Name, Level FROM NEWTEST"), "");
  EXPECT_FALSE(newTestTaken[1]);

  bank.Write("{NEW NEWTEST{Name=\"pump\";}}");
  EXPECT_EQ(bank.Last().Text(), WriteResult(0, 0, 0, CodeIndex(0, 1)));
  EXPECT_EQ(rows("SELECT i, Name, Level FROM NEWTEST"), "1|pump|7;");
  ASSERT_TRUE(newTestTaken[1]);
  EXPECT_STREQ(newTestSlots[1].Name, "pump");
  EXPECT_EQ(newTestSlots[1].Level, 7);
}

}  // namespace
