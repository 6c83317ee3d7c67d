/*
 * Checks the parameter bank's resource-type registry with stub handlers. full() registers a type
 * that has status, info, erase and post-init handlers, and bare() registers one with those
 * handlers left null. Registration hands out type numbers in order up to
 * PARBANK_MAX_RESOURCE_TYPES. Dispatch calls answer -3, -2 or -1 when the type or its handler is
 * missing. SetUp and TearDown reset the registry, and SetUp routes log lines into registryLog, so
 * each test starts with no types and an empty log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OwnHandlersType.h"
#include "Log.h"
#include "ParBank.h"

namespace {

std::vector<std::string> registryLog;
void registrySink(unsigned, const char* line) { registryLog.emplace_back(line); }

int registryGet(Tokenizer*, int) { return -1; }
int registryZero() { return 0; }
PutRequestItem* registryPut(Tokenizer*, int*) { return nullptr; }
// Answers 0 for index 1, 1 for any other index up to 4 (zero and negatives included), and -2 above
// 4, so ParBank_GetIndexStatus(0, 9) yields -2.
int registryStatus(int index) { return index == 1 ? 0 : index <= 4 ? 1 : -2; }
// Only PB_INFO_KEYWORD gets a text, and the erase and post-init log lines quote it after the type
// number.
void* registryInfo(int what) { return what == PB_INFO_KEYWORD ? const_cast<char*>("WIDGET") : nullptr; }
int registryErase() { return 7; }
int registryPost() { return 5; }

class ParBankRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ParBank_ResetRegistry();
    registryLog.clear();
    const LogDeps logDeps{registrySink};
    Log_SetDeps(&logDeps);
  }
  void TearDown() override {
    Log_SetDeps(nullptr);
    ParBank_ResetRegistry();
  }
  static int full() {
    // Leaves only the sixth handler null and returns the new type number, or -1 once the registry
    // is full.
    return ParBank_RegisterResourceType(ResourceType_Own({registryGet, registryZero, registryZero, registryPut, registryStatus, nullptr, registryInfo, registryErase, registryPost}));
  }
  static int bare() {
    // Status, info, erase and post-init handlers are all null, so dispatching to this type reaches
    // the missing-handler codes.
    return ParBank_RegisterResourceType(ResourceType_Own({registryGet, registryZero, registryZero, registryPut, nullptr, nullptr, nullptr, nullptr, nullptr}));
  }
  bool logged(const std::string& text) const {
    for (const auto& l : registryLog)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ParBankRegistryTest, NumbersFollowRegistrationAndFullRegistryRefuses) {
  EXPECT_EQ(full(), 0);
  EXPECT_EQ(bare(), 1);
  EXPECT_EQ(ParBank_GetResourceTypeCount(), 2);
  // Fills every remaining slot, and each number still equals its registration order.
  for (int n = 2; n < PARBANK_MAX_RESOURCE_TYPES; n++) ASSERT_EQ(bare(), n);
  // One past the limit is refused with -1, and the count stays at the maximum.
  EXPECT_EQ(full(), -1);
  EXPECT_EQ(ParBank_GetResourceTypeCount(), PARBANK_MAX_RESOURCE_TYPES);
  EXPECT_EQ(ParBank_GetIndexStatus(PARBANK_MAX_RESOURCE_TYPES, 1), -3);
}

TEST_F(ParBankRegistryTest, MissingTypesAndHandlersGiveTheirCodes) {
  full();
  bare();
  EXPECT_EQ(ParBank_GetIndexStatus(0, 1), 0);
  EXPECT_EQ(ParBank_GetIndexStatus(0, 9), -2);
  EXPECT_EQ(ParBank_GetIndexStatus(1, 1), -3);  // no IndexStatus
  EXPECT_EQ(ParBank_GetIndexStatus(2, 1), -3);  // type number equal to the count
  EXPECT_EQ(ParBank_GetIndexStatus(-1, 1), -3);
  EXPECT_STREQ(static_cast<const char*>(ParBank_GetInfo(0, PB_INFO_KEYWORD)), "WIDGET");
  EXPECT_EQ(ParBank_GetInfo(1, PB_INFO_KEYWORD), nullptr);

  // A type without an erase handler returns -2 before anything is logged.
  EXPECT_EQ(ParBank_EraseAll(1, 1), -2);
  EXPECT_TRUE(registryLog.empty());
  EXPECT_EQ(ParBank_EraseAll(0, 1), 7);
  EXPECT_TRUE(logged("Earsing resource 0 'WIDGET'"));

  EXPECT_EQ(ParBank_PostInit(0, 1), 5);
  EXPECT_TRUE(logged("Post init resource 0 'WIDGET'"));
  EXPECT_EQ(ParBank_PostInit(1, 0), -1);
  EXPECT_TRUE(logged("Post init resource 1, 'ResourceIndex is not valid'!"));
}

TEST_F(ParBankRegistryTest, DeleteMarkGrowsFromOne) {
  // The mark is 1 in a fresh fixture, and each NewDeleteMark adds one and returns the new value.
  EXPECT_EQ(ParBank_GetDeleteMark(), 1);
  EXPECT_EQ(ParBank_NewDeleteMark(), 2);
  EXPECT_EQ(ParBank_NewDeleteMark(), 3);
  EXPECT_EQ(ParBank_GetDeleteMark(), 3);
}

TEST(ParBankColumns, LookupByIdIgnoresRowOrder) {
  // The rows are not sorted by Id, and the all-zero row ends the table for both lookups.
  static constexpr ColumnDef table[] = {
      {1, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 0},
      {3, "Late", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, nullptr, nullptr, {}, 0, 0},
      {2, "Early", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_DB, nullptr, nullptr, {.Double = 1.5}, 0, 0},
      {},
  };
  EXPECT_STREQ(ParBank_FindColumnById(table, 2)->Name, "Early");
  EXPECT_STREQ(ParBank_FindColumnById(table, 3)->Name, "Late");
  EXPECT_EQ(ParBank_FindColumnById(table, 4), nullptr);
  EXPECT_EQ(ParBank_FindColumnByName(table, "Late")->Id, 3u);
  // Name lookup is case-sensitive.
  EXPECT_EQ(ParBank_FindColumnByName(table, "late"), nullptr);
}

}  // namespace
