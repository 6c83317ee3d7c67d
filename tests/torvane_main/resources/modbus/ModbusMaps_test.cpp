// Modbus map entries on a throw-away database: the table's versions; the Modbus uses that an
// entry keeps on a curve (a mapped curve keeps its point count) through NEW, an EDIT that binds
// the entry elsewhere, a reload, the bank's post-initialisation run again, and DELETE; and entries
// of an application template, whose map and resource are template paths.
#include <gtest/gtest.h>

#include <string>

#include "../parbank/PbDbFixture.h"
#include "BackupRestoreState.h"
#include "Curve.h"
#include "ModbusMaps.h"
#include "ParBank.h"
#include "ResTest.h"
#include "ResourceType.h"

int ModbusMap_Init();
int ModbusMapObj_Init();

namespace {

class ModbusMapObjTable : public PbDbFixture {};

TEST_F(ModbusMapObjTable, OldRowsGetTheKindsAndFieldsOfLaterVersions) {
  exec("CREATE TABLE MODBUSMAPOBJ ('i' INTEGER UNIQUE, 'AppIndex' INTEGER, 'MapIndex' INTEGER, 'ResType' INTEGER, "
       "'ResSubType' INTEGER, 'ResIndex' INTEGER, 'RegType' INTEGER, 'RegOffset' INTEGER, 'Size' INTEGER, "
       "'ReadWrite' INTEGER, 'Scale' DOUBLE, 'AccessLevel' INTEGER, 'Flags' INTEGER);"
       "INSERT INTO MODBUSMAPOBJ VALUES (1, 1, 1, 0, 0, 5, 5, 0, 1, 3, 1.0, 100, 0),"
       " (2, 1, 1, 1, 0, 5, 5, 1, 1, 3, 1.0, 100, 0), (3, 1, 1, 1, 2, 5, 5, 2, 1, 3, 1.0, 100, 0),"
       " (4, 1, 1, 7, 0, 5, 5, 3, 1, 3, 1.0, 100, 0), (5, 1, 1, 7, 113, 5, 5, 4, 1, 3, 1.0, 100, 0),"
       " (6, 1, 1, 4, 0, 5, 5, 5, 1, 3, 1.0, 100, 0);");
  exec("CREATE TABLE IF NOT EXISTS table_versions (table_name TEXT PRIMARY KEY, version INTEGER);"
       "INSERT INTO table_versions VALUES ('MODBUSMAPOBJ', 1);");
  ASSERT_GE(ModbusMapObj_Init(), 0);
  ASSERT_EQ(ResourceType_CheckTable(&ModbusMapObj_Type), 0);
  // Kind 0 becomes 20; channels and IO channels without a field get their value fields; other
  // rows keep what they had.
  EXPECT_EQ(rows("SELECT i, ResType, ResSubType FROM MODBUSMAPOBJ ORDER BY i"), "1|20|0;2|1|1;3|1|2;4|7|112;5|7|113;6|4|0;");
  EXPECT_EQ(rows("SELECT version FROM table_versions WHERE table_name='MODBUSMAPOBJ'"), "4;");
}

int modbusTest_EntryType = -1;
void modbusTest_Types() {
  ModbusMap_Init();
  modbusTest_EntryType = ModbusMapObj_Init();
}

class ModbusUses : public ResFixture {
 protected:
  void SetUp() override {
    ResTest_SetExtraTypes(modbusTest_Types);
    ResFixture::SetUp();
  }
  void TearDown() override {
    for (int i = 1; i <= MODBUSMAPOBJ_CAPACITY; i++) ModbusMapObj_Type.Slots.Free(i);
    for (int i = 1; i <= MODBUSMAP_CAPACITY; i++) ModbusMap_Type.Slots.Free(i);
    ResFixture::TearDown();
    ResTest_SetExtraTypes(nullptr);
  }
  int curve() {
    std::string reply = write("{NEW CURVE{AppIndex=3;Points={[x=0;y=1;],[x=1;y=2;]};}}");
    EXPECT_EQ(codes(reply), "0") << reply;
    return std::stoi(reply.substr(reply.find("\"i\"") + 5));
  }
  // 0 when the curve's point count may change (the EDIT is made and undone), else its code.
  std::string growCode(int c) {
    std::string id = std::to_string(c);
    std::string code = codes(write("{EDIT CURVE(" + id + "){Points={[x=0;y=1;],[x=1;y=2;],[x=2;y=3;]};}}"));
    if (code == "0") write("{EDIT CURVE(" + id + "){Points={[x=0;y=1;],[x=1;y=2;]};}}");
    return code;
  }
};

TEST_F(ModbusUses, AnEntryKeepsOneUseOnTheCurveItIsBoundTo) {
  int a = curve(), b = curve();
  std::string reply = write("{NEW MODBUSMAPOBJ{AppIndex=3;MapIndex=1;ResType=4;ResSubType=33;ResIndex=" +
                            std::to_string(a) + ";RegType=16;RegOffset=0;Size=10;ReadWrite=3;}}");
  ASSERT_EQ(codes(reply), "0") << reply;
  std::string entry = std::to_string(std::stoi(reply.substr(reply.find("\"i\"") + 5)));
  EXPECT_EQ(growCode(a), "29");
  EXPECT_EQ(growCode(b), "0");

  // Bound to the other curve: the use moves along.
  ASSERT_EQ(codes(write("{EDIT MODBUSMAPOBJ(" + entry + "){ResIndex=" + std::to_string(b) + ";}}")), "0");
  EXPECT_EQ(growCode(a), "0");
  EXPECT_EQ(growCode(b), "29");

  // The post-initialisation after a reload, and again (as after a restore), recounts, not adds.
  restart();
  ASSERT_EQ(ParBank_PostInit(modbusTest_EntryType, 0), 0);
  ASSERT_EQ(ParBank_PostInit(modbusTest_EntryType, 0), 0);
  EXPECT_EQ(growCode(b), "29");
  ASSERT_EQ(codes(write("{DELETE MODBUSMAPOBJ(" + entry + ");}")), "0");
  EXPECT_EQ(growCode(a), "0");
  EXPECT_EQ(growCode(b), "0");
}

TEST_F(ModbusUses, TemplateEntriesResolveTheirPathsWhicheverComesFirst) {
  ASSERT_EQ(codes(write("{NEW CURVE{AppIndex=3;Identifier=\"k1\";Points={[x=0;y=1;],[x=1;y=2;]};}}")), "0");
  std::string reply = write("{NEW MODBUSMAP{AppIndex=3;Identifier=\"Pump\";Type=1;Size=100;}}");
  ASSERT_EQ(codes(reply), "0") << reply;
  int map = std::stoi(reply.substr(reply.find("\"i\"") + 5));
  int k1 = 0;
  for (int i = 1; i <= 128 && !k1; i++)
    if (const Curve* c = Curve_Get(i); c && std::string(c->Identifier) == "k1") k1 = i;
  ASSERT_GT(k1, 0);
  const std::string head = "{TEMPLATE_NEW MODBUSMAPOBJ{AppIndex=3;MapIndex=\"Root.App3.MODBUSMAP(Pump)\";";
  const std::string tail = "ResSubType=33;RegType=16;RegOffset=0;Size=4;ReadWrite=3;}}";
  struct Case {
    const char* what;
    std::string text;
    std::string code;
  } cases[] = {
      {"type first", head + "ResType=4;ResIndex=\"Root.App3.CURVE(k1)\";" + tail, "0"},
      {"path first", head + "ResIndex=\"Root.App3.CURVE(k1)\";ResType=4;" + tail, "0"},
      {"unknown curve, type first", head + "ResType=4;ResIndex=\"Root.App3.CURVE(none)\";" + tail, "2"},
      {"unknown curve, path first", head + "ResIndex=\"Root.App3.CURVE(none)\";ResType=4;" + tail, "13"},
  };
  SystemJobState& job = System_JobState();
  job.RestoreActive = 1;
  job.TemplateRestore = 1;
  for (const Case& k : cases) {
    std::string answer = write(k.text);
    EXPECT_EQ(codes(answer), k.code) << k.what << ": " << answer;
    if (k.code != "0") continue;
    // The newest entry is the one in the highest slot.
    const ModbusMapObj* e = nullptr;
    for (int i = MODBUSMAPOBJ_CAPACITY; i >= 1 && !e; i--) e = ModbusMapObj_Get(i);
    ASSERT_NE(e, nullptr) << k.what;
    EXPECT_EQ(e->MapIndex, map) << k.what;
    EXPECT_EQ(e->ResIndex, k1) << k.what;
  }
  job.TemplateRestore = 0;
  job.RestoreActive = 0;
  // The template's entry marks its curve like any other.
  EXPECT_EQ(growCode(k1), "29");
}

// An erase leaves the built-in maps (records and rows) and takes every other map and all entries.
TEST_F(ModbusUses, EraseAllKeepsOnlyTheBuiltInMaps) {
  std::string reply = write("{NEW MODBUSMAP{AppIndex=3;Identifier=\"Pump\";Type=1;Size=100;}}");
  ASSERT_EQ(codes(reply), "0") << reply;
  int map = std::stoi(reply.substr(reply.find("\"i\"") + 5));
  ASSERT_EQ(codes(write("{NEW MODBUSMAPOBJ{AppIndex=3;MapIndex=" + std::to_string(map) +
                        ";ResType=110;ResIndex=0;RegType=7;RegOffset=0;Size=0;ReadWrite=3;}}")),
            "0");
  ASSERT_EQ(ResourceType_EraseAll(&ModbusMapObj_Type), 0);
  ASSERT_EQ(ResourceType_EraseAll(&ModbusMap_Type), 0);
  EXPECT_NE(ModbusMap_Get(MODBUSMAP_REGISTERS), nullptr);
  EXPECT_NE(ModbusMap_Get(MODBUSMAP_COILS), nullptr);
  EXPECT_EQ(ModbusMap_Get(map), nullptr);
  EXPECT_EQ(rows("SELECT i FROM MODBUSMAP ORDER BY i"), "1;2;");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MODBUSMAPOBJ"), "0;");
  for (int i = 1; i <= MODBUSMAPOBJ_CAPACITY; i++) EXPECT_EQ(ModbusMapObj_Get(i), nullptr) << i;
}

}  // namespace
