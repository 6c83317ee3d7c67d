// Communication motors on a throw-away database: the table's versions and static rows, lookups
// by type beside dynamic rows, restore of the static rows, and the statistics of field-bus motors.
#include "ComMotor.h"

#include <gtest/gtest.h>

#include "../parbank/BankHarness.h"
#include "../parbank/PbDbFixture.h"
#include "GfbiMotor.h"
#include "LIST.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "ResourceType.h"
#include "Resources.h"
#include "WatchDog.h"
#include "ZebcomMotor.h"

#include <cstdlib>
#include <unistd.h>

namespace {

// Runs on the fixture's throw-away database. load must come before any lookup, and every slot from
// COMMOTOR_MAX down to 1 is freed before the database goes.
class ComMotorTest : public PbDbFixture {
 protected:
  // Initialises the motors, checks the type's table description and loads the rows, in that order.
  // Each test that reads motors calls it first.
  void load() {
    ASSERT_GE(ComMotor_Init(), 0);
    ASSERT_EQ(ResourceType_CheckTable(&ComMotor_Type), 0);
    ResourceType_InitData(&ComMotor_Type);
  }
  void TearDown() override {
    // Sub motors before the main motor whose definitions they share.
    for (int i = COMMOTOR_MAX; i >= 1; i--) ComMotor_Type.Slots.Free(i);
    PbDbFixture::TearDown();
  }
  BankHarness bank;
};

// A version-1 table with no Parent column, whose row 1 holds a changed baud rate of 115200 and
// whose row 2 holds the field-bus type. Loading must keep both rows, fill in Parent and add rows 3
// to 5.
TEST_F(ComMotorTest, AnOldTableGrowsToTheFiveStaticRowsAndFamilies) {
  // A table as the first version left it, with a changed line setting of the expansion bus.
  exec("CREATE TABLE COMMOTOR ('i' INTEGER, 'Type' INTEGER, 'Active' INTEGER, 'Baudrate' INTEGER, 'Bits' INTEGER, "
       "'Parity' INTEGER, 'StopBits' INTEGER, 'Segments' INTEGER, 'SegmentSize' INTEGER, 'AccessLevel' INTEGER, "
       "'Flags' INTEGER, UNIQUE(i));"
       "INSERT INTO COMMOTOR VALUES (1, 6, 1, 115200, 8, 0, 1, 12, 20, 50, 0), (2, 1, 0, 0, 0, 0, 0, 0, 0, 50, 0);");
  exec("CREATE TABLE IF NOT EXISTS table_versions (table_name TEXT PRIMARY KEY, version INTEGER);"
       "INSERT INTO table_versions VALUES ('COMMOTOR', 1);");
  load();
  // One "i|Type|Parent|Active|Baudrate;" group per row. Rows 1 and 2 get Parent -1, rows 3 to 5
  // get Parent 2, and row 1's 115200 survives.
  EXPECT_EQ(rows("SELECT i, Type, Parent, Active, Baudrate FROM COMMOTOR ORDER BY i"),
            "1|6|-1|1|115200;2|1|-1|0|0;3|2|2|1|0;4|3|2|1|0;5|10|2|0|0;");
  // Row 2 is the field-bus main motor; 3, 4 and 5 share its definitions.
  void* main = ComMotor_GetMotor(2);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(static_cast<GFBI_Motor*>(main)->SubFlag, 0);
  for (int i : {3, 4, 5}) {
    auto* m = static_cast<GFBI_Motor*>(ComMotor_GetMotor(i));
    ASSERT_NE(m, nullptr) << i;
    // The sub motors hold the very same definition list pointer as the main motor, not a copy of
    // it.
    EXPECT_EQ(m->DeviceDefList, static_cast<GFBI_Motor*>(main)->DeviceDefList) << i;
  }
  EXPECT_EQ(ComMotor_Get(4)->Initialized, 1) << "Modbus TCP has its transport from the start";
  EXPECT_EQ(ComMotor_Get(2)->Initialized, 0);
}

// Dynamic row 51 has type 3, yet FindByType(3) still answers with static row 4, and a type without
// a row answers -1.
TEST_F(ComMotorTest, LookupsByTypeSeeStaticRowsOnly) {
  load();
  ComMotorRecord* dynamic = ComMotor_Alloc(51);
  ASSERT_NE(dynamic, nullptr);
  dynamic->Type = COMMOTOR_TYPE_MODBUSTCP;
  EXPECT_EQ(ComMotor_FindByType(3), 4);
  EXPECT_EQ(ComMotor_FindByType(7), -1);
  EXPECT_EQ(ComMotor_GetType(51), 3);
  // As read from these three answers: index 0 gives -2, free index 50 gives 1, and taken index 51
  // gives 0.
  EXPECT_EQ(ComMotor_IndexStatus(0), -2);
  EXPECT_EQ(ComMotor_IndexStatus(50), 1);
  EXPECT_EQ(ComMotor_IndexStatus(51), 0);
  EXPECT_EQ(ComMotor_GetZEBCOMMotor(2), nullptr);
  EXPECT_EQ(ComMotor_IsActive(5), 0);
  // Row 5 is inactive and Run on it returns -1.
  EXPECT_EQ(ComMotor_Run(5), -1) << "the expansion bus is active on that port";
}

TEST_F(ComMotorTest, RestoreTakesActiveIntoAStaticRowOnlyInSystemMode) {
  load();
  PBReqCommon_ResetPools();
  // Builds a RESTORE item with Active 1 and AccessLevel 70 for the index, in the pool reset above.
  auto restore = [](int index) {
    PutRequestItem* item = ResourceType_NewItem(&ComMotor_Type, index, PB_VERB_RESTORE);
    PBReqPutParser_AddIntValue(item, COMMOTOR_COL_ACTIVE, PB_ALLOC_POOL, 1);
    PBReqPutParser_AddIntValue(item, COMMOTOR_COL_ACCESSLEVEL, PB_ALLOC_POOL, 70);
    return item;
  };
  // Preset to -9 so that each check shows VerifyItem really wrote the code.
  int code = -9;
  EXPECT_EQ(ResourceType_VerifyItem(restore(5), &code), -1);
  EXPECT_EQ(code, 1) << "outside system mode";
  PBAccess_SetSystemMode();
  // Only the code is checked here: 5 for index 9, a row outside the static ones.
  ResourceType_VerifyItem(restore(9), &code);
  EXPECT_EQ(code, 5) << "dynamic rows are not restored";
  PutRequestItem* item = restore(5);
  EXPECT_EQ(ResourceType_VerifyItem(item, &code), 0);
  // Applies the verified item directly. Row 5 must then hold both values, and the motor must
  // report itself active.
  ComMotor_Type.PutRestore(item, &code);
  PBAccess_ClearSystemMode();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rows("SELECT Active, AccessLevel FROM COMMOTOR WHERE i=5"), "1|70;");
  EXPECT_EQ(ComMotor_IsActive(5), 1);
}

TEST_F(ComMotorTest, FieldBusStatisticsCountDevicesAndDefinitions) {
  load();
  void* main = ComMotor_GetMotor(2);
  ComMotorRecord* r = ComMotor_Get(3);
  // Statistics are stored relative to COMMOTOR_COL_TRANSMITTED. The update leaves NotSent at 7 but
  // resets Received from 9 to 0.
  r->Stats[COMMOTOR_COL_NOTSENT - COMMOTOR_COL_TRANSMITTED] = 7;  // left as it is
  r->Stats[COMMOTOR_COL_RECEIVED - COMMOTOR_COL_TRANSMITTED] = 9;
  const char* text = "DEVICETYPE D NAMED \"d\" IS PARAMETER PUBLIC PRIVATE BAUDRATE 9600 ; CHECKSUM SUM8 ; END ;";
  // The definition is added to main motor 2 and the device to sub motor 3, which sees it through
  // the shared list. The update then counts one used device and one definition for row 3.
  void* def = GFBI_Motor_AddDefBuf(main, text);
  ASSERT_NE(def, nullptr);
  ASSERT_NE(GFBI_Motor_AddDev(ComMotor_GetMotor(3), def, "IOUnit"), nullptr);
  ComMotor_UpdateStatistics();
  auto stat = [&](int column) { return r->Stats[column - COMMOTOR_COL_TRANSMITTED]; };
  EXPECT_EQ(stat(COMMOTOR_COL_USEDDEVS), 1);
  EXPECT_EQ(stat(COMMOTOR_COL_DEVDEFS), 1);
  EXPECT_EQ(stat(COMMOTOR_COL_RECEIVED), 0);
  EXPECT_EQ(stat(COMMOTOR_COL_NOTSENT), 7);
}

// Modules heard on the expansion bus that no device claims, read as a real request.
class ComMotorUnknownModules : public ComMotorTest {
 protected:
  static void SetUpTestSuite() { WatchDog_Run(getpid()); }  // the reply thread registers with it
  // The reply module gets its dependencies before Init, and TearDown shuts it down before clearing
  // them, so that the reply thread never runs without them.
  void SetUp() override {
    ComMotorTest::SetUp();
    const PBReqReplyDeps replyDeps{.post = BankReplyEvents::Post, .reply = BankReplyEvents::Reply};
    PBReqReply_SetDeps(&replyDeps);
    ASSERT_EQ(PBReqReply_Init(BankReplyEvents::DbDone, -1, DBINTERF_PARBANK, BankReplyEvents::ContinueOutput,
                              BankReplyEvents::ContinueRam),
              0);
    load();
  }
  void TearDown() override {
    EXPECT_EQ(PBReqReply_Shutdown(), 0);
    PBReqReply_SetDeps(nullptr);
    ComMotorTest::TearDown();
  }
  // Records as the motor's update makes them; the motor frees them with its list.
  void heard(int count) {
    // Motor 1 is the expansion bus motor, whose identity list the records are appended to.
    LIST* list = static_cast<ZEBCOM_Motor*>(ComMotor_GetMotor(1))->IdentityList;
    for (int k = 0; k < count; k++) {
      // calloc leaves every field not set here at zero, which is why PermanentSN, PermanentCSN and
      // Active read 0 in the reply.
      auto* r = static_cast<ZEBCOM_IdentityRecord*>(calloc(1, sizeof(ZEBCOM_IdentityRecord)));
      r->Number = 900 + k;  // the running number is not what the list shows
      // The first record shows the unsigned extremes: a serial of 0xFFFFFFF0, shown as DecSN
      // "4294967280" and HexSN "fffffff0", and a CSN of -2. The others get 3003 + k, so k = 1
      // gives "3004" and "00000bbc".
      r->Serial = k == 0 ? 0xFFFFFFF0u : 3003u + static_cast<uint32_t>(k);
      r->Csn = static_cast<int16_t>(k == 0 ? -2 : 5);
      r->TypeId = k == 0 ? 65535 : 4450;
      r->PermanentType = 1;
      r->Used = 1;
      r->New = 1;
      // A failing ASSERT here returns only from heard, not from the test.
      ASSERT_EQ(LIST_Append(list, r), 1);
    }
  }
  // Sets the request context, expects the read to be accepted, then drives the reply events until
  // the reply arrives, and returns its text.
  std::string read(const std::string& request) {
    PBAccess_SetContext(100, 1, "en", "tester");
    EXPECT_EQ(bank.Read(request), 0) << request;
    BankReplyEvents::Get().Drive(bank);
    return bank.Last().Text();
  }
};

TEST_F(ComMotorUnknownModules, ListedAsJsonObjectsNumberedFromOne) {
  EXPECT_NE(read("COMMOTOR{i=1;NotConnectedTelegrams;}").find("\"NotConnectedTelegrams\" : []"), std::string::npos);
  heard(2);
  // The entries are numbered from 1 in list order, not by the records' Number of 900 and up.
  std::string reply = read("COMMOTOR{i=[1,2];NotConnectedTelegrams;}");
  EXPECT_NE(reply.find("\"NotConnectedTelegrams\" : [{\"i\" : 1,\"DecSN\" : \"4294967280\",\"HexSN\" : \"fffffff0\","
                       "\"CSN\" : -2,\"Type\":65535,\"PermanentSN\" : 0,\"PermanentCSN\" : 0,\"PermanentType\":1,"
                       "\"Active\" : 0,\"Used\" : 1,\"New\" : 1},{\"i\" : 2,\"DecSN\" : \"3004\",\"HexSN\" : \"00000bbc\","
                       "\"CSN\" : 5,\"Type\":4450,"),
            std::string::npos)
      << reply;
  // Only the expansion bus has such a list.
  EXPECT_NE(reply.find("\"NotConnectedTelegrams\" : []"), std::string::npos) << reply;
}

// Four thousand records cannot fit one reply. The array must still open, reach at least entry 2
// with a separator, and close with "}]".
TEST_F(ComMotorUnknownModules, ALongListStaysInsideTheReplyAndClosed) {
  heard(4000);  // far more than one reply holds
  std::string reply = read("COMMOTOR{i=1;NotConnectedTelegrams;}");
  size_t open = reply.find("\"NotConnectedTelegrams\" : [");
  ASSERT_NE(open, std::string::npos) << reply.substr(0, 200);
  size_t close = reply.find("}]", open);
  ASSERT_NE(close, std::string::npos);
  EXPECT_NE(reply.find("\"i\" : 2,", open), std::string::npos);
  EXPECT_NE(reply.find("},{", open), std::string::npos);
  // Whole entries only: every entry that was begun was ended.
  std::string array = reply.substr(open, close + 2 - open);
  size_t begun = 0, ended = 0;
  for (char c : array) {
    begun += c == '{';
    ended += c == '}';
  }
  EXPECT_EQ(begun, ended);
}

}  // namespace
