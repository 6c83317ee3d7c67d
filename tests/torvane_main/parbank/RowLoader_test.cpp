// The standard row loader: which columns reach the record, and which rows it leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "PbDbFixture.h"
#include "ResourceType.h"
#include "TestResType.h"

namespace {

constexpr uint32_t LOADER_STRUCT_ID = 0x4c4f4144;

struct LoaderRecord {
  uint32_t StructID;
};

LoaderRecord loaderSlots[4];
bool loaderTaken[4];
std::vector<std::string> loaderSeen;
std::vector<int> loaderSkipped;

void* loader_Get(int index) { return loaderTaken[index] ? &loaderSlots[index] : nullptr; }
void* loader_Alloc(int index) {
  loaderTaken[index] = true;
  loaderSlots[index].StructID = LOADER_STRUCT_ID;
  return &loaderSlots[index];
}
void loader_Apply(int index, const PutValue* v) {
  std::string value = v->ColumnId == TR_SCALE ? std::to_string(static_cast<int>(v->Value.Double))
                                              : (v->Value.Text ? v->Value.Text : "");
  loaderSeen.push_back(std::to_string(index) + ":" + std::to_string(v->ColumnId) + "=" + value);
}
void loader_Skipped(int index) { loaderSkipped.push_back(index); }

const int loaderAlso[] = {TR_STRVALUE, 0};

const ResourceTypeDesc loaderType = {
    .Keyword = "LOADTEST",
    .Columns = TestResColumns,
    .Capacity = 3,
    .StructId = LOADER_STRUCT_ID,
    .Slots = {loader_Get, loader_Alloc, nullptr, loader_Apply},
    .LoadAlso = loaderAlso,
    .RowSkipped = loader_Skipped,
};

class RowLoaderTest : public PbDbFixture {
 protected:
  void SetUp() override {
    PbDbFixture::SetUp();
    for (int i = 0; i < 4; i++) loaderTaken[i] = false, loaderSlots[i] = {};
    loaderSeen.clear();
    loaderSkipped.clear();
    exec("CREATE TABLE LOADTEST (i INTEGER, Name TEXT, StrValue TEXT, Level INTEGER, Scale DOUBLE, Enabled INTEGER, "
         "Points BLOB, Hint TEXT, Composed TEXT)");
  }
};

// Columns kept in memory load, and of the table-only ones just those the type names; rows beyond
// the capacity, below 1 or in a damaged slot are left and reported.
TEST_F(RowLoaderTest, LoadsNamedTableOnlyColumnsAndReportsLeftRows) {
  exec("INSERT INTO LOADTEST VALUES (2, 'b', 'sb', 7, 2.0, 1, NULL, 'hb', NULL), (5, 'e', 'se', 7, 5.0, 1, NULL, "
       "'he', NULL), (0, 'z', 'sz', 7, 0.0, 1, NULL, 'hz', NULL), (3, 'c', NULL, 7, 3.0, 1, NULL, 'hc', NULL), (1, "
       "'a', 'sa', 7, 1.0, 1, NULL, 'ha', NULL)");
  loaderTaken[3] = true;
  loaderSlots[3].StructID = 1;  // damaged
  EXPECT_EQ(ResourceType_LoadRows(&loaderType), 2);
  std::vector<std::string> want = {"1:2=a", "1:3=sa", "1:5=1", "2:2=b", "2:3=sb", "2:5=2"};
  EXPECT_EQ(loaderSeen, want);
  EXPECT_EQ(loaderSkipped, (std::vector<int>{0, 3, 5}));
}

// A read that fails half-way is logged; the rows read before it stay loaded.
TEST_F(RowLoaderTest, FailedReadIsLoggedAndKeepsTheRowsBeforeIt) {
  // Rows come in key order without a sort, so the second row is read after the first is loaded.
  exec("DROP TABLE LOADTEST");
  exec("CREATE TABLE LOADBASE (i INTEGER PRIMARY KEY, Name TEXT, StrValue TEXT, Level INTEGER, Scale DOUBLE, "
       "Enabled INTEGER, Points BLOB, Hint TEXT, Composed TEXT)");
  exec("INSERT INTO LOADBASE VALUES (1, 'a', 'sa', 7, 1.0, 1, NULL, 'ha', NULL), (2, 'b', 'sb', 7, 2.0, 1, NULL, "
       "'hb', NULL)");
  // abs() of the smallest integer fails when the second row is read.
  exec("CREATE VIEW LOADTEST AS SELECT i, Name, StrValue, Level, CASE WHEN i = 2 THEN abs(-9223372036854775807 - 1) "
       "ELSE Scale END AS Scale, Enabled, Points, Hint, Composed FROM LOADBASE");
  LogCapture log;
  EXPECT_EQ(ResourceType_LoadRows(&loaderType), 1);
  EXPECT_EQ(loaderSeen, (std::vector<std::string>{"1:2=a", "1:3=sa", "1:5=1"}));
  EXPECT_EQ(log.Count("failed to read from database"), 1);
}

}  // namespace
