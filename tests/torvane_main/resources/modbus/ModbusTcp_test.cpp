// Modbus TCP connections through the dispatcher on a throw-away database, with the communication
// motors loaded: the verify table, dynamic and static motors, and the update thread's rules run
// pass by pass against a stand-in engine and the shared fake clock.
#include "ModbusTcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../parbank/BankHarness.h"
#include "../parbank/PbDbFixture.h"
#include "ComMotor.h"
#include "FakeClock.h"
#include "GfbiModbusTcp.h"
#include "GfbiMotor.h"
#include "IOUnit.h"
#include "LangRes.h"
#include "PBReqCommon.h"
#include "LogCapture.h"
#include "ResourceType.h"
#include "Resources.h"
#include "WatchDogStandIn.h"

namespace {

// The engine as the thread sees it: which definitions exist, which connects succeed, and what
// was asked, in order.
struct FakeEngine {
  std::mutex lock;
  bool defs[MODBUSTCP_CAPACITY + 1] = {};
  int defMotor[MODBUSTCP_CAPACITY + 1] = {};
  bool serverUp = false;
  bool startThreads = false;  // false: the thread is pretended, passes are run by the test
  // The monotonic second the passes see, counted from the fake clock's start.
  static int64_t second() { return FakeClock::MonoNsNow() / FakeClock::NsPerSec - 1000; }
  std::vector<std::string> calls;
  std::string lastAdd;
  void note(const std::string& s) {
    std::lock_guard<std::mutex> l(lock);
    calls.push_back(s);
  }
  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> l(lock);
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
} fake;

const ModbusTcpDeps fakeDeps = {
    [](void* motor, int i, const char* ip, int port, int a, int b, int c, int m) {
      fake.note("add " + std::to_string(i));
      if (!motor || fake.defs[i]) return 0;
      fake.defs[i] = true;
      fake.defMotor[i] = m;
      fake.lastAdd = std::string(ip) + ":" + std::to_string(port) + " " + std::to_string(a) + "-" +
                     std::to_string(b) + "+" + std::to_string(c) + " m" + std::to_string(m);
      return 1;
    },
    [](void*, int i, const char*, int, int, int, int, int) {
      fake.note("modify " + std::to_string(i));
      return fake.defs[i] ? 1 : GFBI_MODBUSTCP_SEND_FAILED;
    },
    [](void*, int i) {
      fake.note("remove " + std::to_string(i));
      bool had = fake.defs[i];
      fake.defs[i] = false;
      return had ? 1 : 0;
    },
    [](int i) {
      fake.note("connect " + std::to_string(i));
      return !fake.defs[i] || fake.serverUp ? 1 : 0;
    },
    [](int i) { return fake.defs[i] ? fake.defMotor[i] : 0; },
    [](void* (*)(void*)) { return 0; },
};

class ModbusTcpTest : public PbDbFixture {
 protected:
  void SetUp() override {
    PbDbFixture::SetUp();
    fake.~FakeEngine();
    new (&fake) FakeEngine();
    ModbusTcp_SetDeps(&deps);
    ASSERT_EQ(LangRes_CheckTableHandler(), 0);
    ASSERT_GE(ComMotor_Init(), 0);
    ASSERT_GE(ModbusTcp_Init(), 0);
    ASSERT_EQ(ResourceType_CheckTable(&ComMotor_Type), 0);
    ASSERT_EQ(ResourceType_CheckTable(&ModbusTcp_Type), 0);
    ResourceType_InitData(&ComMotor_Type);
    ResourceType_InitData(&ModbusTcp_Type);
  }
  void TearDown() override {
    ModbusTcp_StopUpdateThread();
    for (int n = 0; n < 1000 && fake.startThreads && ModbusTcp_IsUpdateThreadRunning(); n++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ModbusTcp_ResetForTest();
    ModbusTcp_SetDeps(nullptr);
    // The dynamic motors' workers end at once without a watchdog; their motors go when they have.
    for (int i = COMMOTOR_MAX; i >= 1; i--) {
      void* m = ComMotor_GetMotor(i);
      for (int n = 0; n < 1000 && m && GFBI_Motor_Is_Running(m); n++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ComMotor_Type.Slots.Free(i);
    }
    PbDbFixture::TearDown();
  }
  std::string codes(const std::string& items, unsigned level = 100) {
    PBAccess_SetContext(level, 1, "en", "tester");
    bank.Write("{" + items + "}");
    std::string out, reply = bank.Last().Text();
    for (size_t at = reply.find("\"Code\""); at != std::string::npos; at = reply.find("\"Code\"", at + 1))
      out += (out.empty() ? "" : ",") + std::to_string(atoi(reply.c_str() + reply.find(':', at) + 1));
    return out;
  }
  static int threadStatus() {
    int st = 0;
    const void* v = ModbusTcp_Type.GetValue(1, MODBUSTCP_COL_THREADSTATUS, &st);
    return v ? *static_cast<const int32_t*>(v) : -1;
  }
  int status(int i) { return ModbusTcp_Peek(i) ? ModbusTcp_Peek(i)->Status : -1; }
  // A row on the static motor, bound to its motor as the application motor does each second.
  int newRow(const std::string& extra = "") {
    EXPECT_EQ(codes("NEW MODBUSTCP{Motor=4;IP=\"127.0.0.1\";Port=1502;StartAdr=1;StopAdr=10;" + extra + "}"), "0");
    int i = 0;
    for (int k = 1; k <= MODBUSTCP_CAPACITY; k++)
      if (ModbusTcp_Peek(k)) i = k;
    ModbusTcp_UpdateStatus();
    return i;
  }
  BankHarness bank;
  FakeClock clock;
  ModbusTcpDeps deps = fakeDeps;
  LogCapture log;
};

TEST_F(ModbusTcpTest, VerifyRules) {
  const std::string base = "IP=\"10.0.0.5\";Port=502;StartAdr=1;StopAdr=10;";
  ASSERT_EQ(codes("NEW MODBUSTCP{Motor=4;Identifier=\"Gw\";" + base + "}"), "0");
  ASSERT_EQ(codes("NEW MODBUSTCP{Motor=4;" + base + "}"), "0");
  ASSERT_EQ(codes("CMD MODBUSTCP(2){Cmd=\"RUN\";}"), "0");
  struct Case {
    std::string items;
    const char* expected;
    unsigned level;
  } cases[] = {
      {"NEW MODBUSTCP{Motor=4;IP=\"a\";Port=502;StartAdr=1;}", "7", 100},
      {"NEW MODBUSTCP{Motor=4;IP=\"a\";Port=502;StartAdr=10;StopAdr=250;AdrOffset=10;}", "2", 100},
      {"NEW MODBUSTCP{Motor=4;IP=\"a\";Port=502;StartAdr=10;StopAdr=20;AdrOffset=-11;}", "2", 100},
      {"NEW MODBUSTCP{Motor=4;IP=\"a\";Port=502;StartAdr=20;StopAdr=10;}", "2", 100},
      {"NEW MODBUSTCP{Motor=51;IP=\"a\";Port=502;StartAdr=1;StopAdr=2;}", "2", 100},
      {"NEW MODBUSTCP{Motor=4;IP=\"a\";Port=0;StartAdr=1;StopAdr=2;}", "2", 100},
      {"NEW MODBUSTCP{Motor=4;IP=\"a\";Port=65536;StartAdr=1;StopAdr=2;}", "2", 100},
      {"NEW MODBUSTCP{Motor=4;Port=502;StartAdr=1;StopAdr=2;IP=\"" + std::string(256, 'h') + "\";}", "19", 100},
      {"NEW MODBUSTCP{Motor=4;Active=1;IP=\"a\";Port=502;StartAdr=1;StopAdr=2;}", "2", 100},
      {"NEW MODBUSTCP{Motor=4;ThreadStatus=1;IP=\"a\";Port=502;StartAdr=1;StopAdr=2;}", "21", 100},
      {"NEW MODBUSTCP{Motor=4;MaxIndex=50;IP=\"a\";Port=502;StartAdr=1;StopAdr=2;}", "21", 100},
      {"NEW MODBUSTCP{Motor=4;Identifier=\"Gw\";IP=\"a\";Port=502;StartAdr=1;StopAdr=2;}", "2", 100},
      {"NEW MODBUSTCP{Motor=4;Name=\"a\";NAME={\"en\"=\"b\";};IP=\"a\";Port=502;StartAdr=1;StopAdr=2;}", "2", 100},
      {"NEW MODBUSTCP{Motor=4;IP=\"a\";Port=502;StartAdr=1;StopAdr=2;}", "1", 50},
      {"EDIT MODBUSTCP(1){Identifier=\"ModbusTcp2\";}", "2", 100},
      {"EDIT MODBUSTCP(1){Motor=52;}", "2", 100},
      {"EDIT MODBUSTCP(1){Status=0;}", "21", 100},
      {"EDIT MODBUSTCP(1){AccessLevel=200;}", "1", 100},
      {"EDIT MODBUSTCP(1){Port=503;}", "0", 100},
      {"EDIT MODBUSTCP(2){Port=503;}", "1", 100},  // active
      {"EDIT MODBUSTCP(2){Name=\"Pumps\";}", "0", 100},
      {"EDIT MODBUSTCP(1){}", "3", 100},
      {"CMD MODBUSTCP(1){Cmd=\"RUN\";Port=5;}", "2", 100},
      {"CMD MODBUSTCP(1){Cmd=\"JUMP\";}", "10", 100},
      {"CMD MODBUSTCP(1){Cmd=\"RUN\";}", "1", 50},
      {"DELETE MODBUSTCP(2);", "1", 100},  // active
      {"DELETE MODBUSTCP(1);", "1", 50},
  };
  for (const Case& c : cases) EXPECT_EQ(codes(c.items, c.level), c.expected) << c.items;
  EXPECT_EQ(rows("SELECT i, Identifier, Motor, Active, Port FROM MODBUSTCP"), "1|Gw|4|0|503;2|ModbusTcp2|4|1|502;");
  // "RUN" on an active row changes nothing and succeeds; after "STOP" the address may change.
  EXPECT_EQ(codes("CMD MODBUSTCP(2){Cmd=\"RUN\";}"), "0");
  EXPECT_EQ(codes("CMD MODBUSTCP(2){Cmd=\"STOP\";}"), "0");
  EXPECT_EQ(codes("EDIT MODBUSTCP(2){IP=\"10.0.0.6\";}"), "0");
  EXPECT_EQ(rows("SELECT IP, Active FROM MODBUSTCP WHERE i=2"), "10.0.0.6|0;");

  // RESTORE (only the controller's own restore, in system mode) brings Active back and must
  // carry the whole address; the template verbs are refused.
  PBReqCommon_ResetPools();
  auto restore = [](int index, bool complete) {
    PutRequestItem* item = ResourceType_NewItem(&ModbusTcp_Type, index, PB_VERB_RESTORE);
    PBReqPutParser_AddIntValue(item, MODBUSTCP_COL_MOTOR, PB_ALLOC_POOL, 50 + index);
    PBReqPutParser_AddValueToRequest(item, MODBUSTCP_COL_IP, PB_ALLOC_POOL, "10.0.0.9");
    PBReqPutParser_AddIntValue(item, MODBUSTCP_COL_PORT, PB_ALLOC_POOL, 502);
    PBReqPutParser_AddIntValue(item, MODBUSTCP_COL_STARTADR, PB_ALLOC_POOL, 1);
    if (complete) PBReqPutParser_AddIntValue(item, MODBUSTCP_COL_STOPADR, PB_ALLOC_POOL, 2);
    PBReqPutParser_AddIntValue(item, MODBUSTCP_COL_ACTIVE, PB_ALLOC_POOL, 1);
    return item;
  };
  int code = -9;
  PBAccess_SetContext(50, 1, "en", "tester");
  ResourceType_VerifyItem(restore(9, true), &code);
  EXPECT_EQ(code, 1);
  PBAccess_SetSystemMode();
  ResourceType_VerifyItem(restore(9, false), &code);
  EXPECT_EQ(code, 7);
  ResourceType_VerifyItem(restore(2, true), &code);
  EXPECT_EQ(code, 5) << "a taken slot";
  PutRequestItem* item = restore(9, true);
  ASSERT_EQ(ResourceType_VerifyItem(item, &code), 0);
  ModbusTcp_Type.PutRestore(item, &code);
  EXPECT_EQ(code, 0);
  PBAccess_ClearSystemMode();
  EXPECT_EQ(rows("SELECT Motor, Active, IP FROM MODBUSTCP WHERE i=9"), "59|1|10.0.0.9;");
  EXPECT_EQ(ModbusTcp_Peek(9)->PendingChange, 1);
  PutRequestItem* templ = ResourceType_NewItem(&ModbusTcp_Type, 0, PB_VERB_TEMPLATE_NEW);
  PBReqPutParser_AddIntValue(templ, MODBUSTCP_COL_PORT, PB_ALLOC_POOL, 502);
  ResourceType_VerifyItem(templ, &code);
  EXPECT_EQ(code, 1);
}

TEST_F(ModbusTcpTest, NewRowsGetADynamicOrTheStaticMotorAndAFailedNewLeavesNothing) {
  ASSERT_EQ(codes("NEW MODBUSTCP{Motor=4;IP=\"a\";Port=502;StartAdr=1;StopAdr=2;}"
                  "NEW MODBUSTCP{Motor=4;IP=\"a\";Port=502;StartAdr=3;StopAdr=4;}"
                  "NEW MODBUSTCP{Motor=0;IP=\"b\";Port=502;StartAdr=5;StopAdr=6;}"),
            "0,0,0");
  EXPECT_EQ(rows("SELECT i, Identifier, Motor FROM MODBUSTCP"), "1|ModbusTcp1|4;2|ModbusTcp2|4;3|ModbusTcp3|53;");
  EXPECT_EQ(ComMotor_Get(52), nullptr);
  ComMotorRecord* dynamic = ComMotor_Get(53);
  ASSERT_NE(dynamic, nullptr);
  EXPECT_EQ(dynamic->Type, COMMOTOR_TYPE_MODBUSTCP);
  EXPECT_EQ(dynamic->Parent, 2);
  EXPECT_EQ(dynamic->Initialized, 1);
  auto* sub = static_cast<GFBI_Motor*>(dynamic->Motor);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->SubFlag, 1);
  EXPECT_EQ(sub->DeviceDefList, static_cast<GFBI_Motor*>(ComMotor_GetMotor(2))->DeviceDefList);
  EXPECT_TRUE(GFBI_ModbusTcp_IsValid(GFBI_Motor_GetCOM(sub)));
  EXPECT_EQ(ModbusTcp_Peek(3)->MotorStatus, 1);
  ModbusTcp_UpdateStatus();
  EXPECT_EQ(ModbusTcp_Peek(3)->MotorStatus, 0);
  EXPECT_EQ(ModbusTcp_Peek(3)->MotorObject, sub);

  // A connection whose own motor carries an IO unit stays.
  auto* unit = static_cast<IOUnitRecord*>(IOUnit_Type.Slots.Alloc(7));
  ASSERT_NE(unit, nullptr);
  unit->Motor = 53;
  EXPECT_EQ(codes("DELETE MODBUSTCP(3);"), "1");
  IOUnit_Type.Slots.Free(7);
  EXPECT_EQ(codes("DELETE MODBUSTCP(3);"), "0");
  EXPECT_EQ(rows("SELECT i FROM MODBUSTCP"), "1;2;");
  ModbusTcp_RunUpdatePass();  // the thread lets the record go
  EXPECT_EQ(ModbusTcp_Peek(3), nullptr);
  EXPECT_NE(ComMotor_Get(53), nullptr) << "the dynamic motor stays until the program ends";

  // Without the field bus's main motor no motor can be made: the NEW leaves no row behind.
  for (int m : {53, 2}) {
    for (int n = 0; n < 1000 && GFBI_Motor_Is_Running(ComMotor_GetMotor(m)); n++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ComMotor_Type.Slots.Free(m);
  }
  EXPECT_EQ(codes("NEW MODBUSTCP{Motor=0;Name=\"x\";IP=\"c\";Port=502;StartAdr=7;StopAdr=8;}"), "4");
  EXPECT_EQ(rows("SELECT count(*) FROM MODBUSTCP"), "2;");
  EXPECT_EQ(rows("SELECT count(*) FROM LANGRES WHERE ParentResType=15"), "0;");
  EXPECT_EQ(ModbusTcp_Peek(3), nullptr);
}

// A NEW with address fields asks for a change of a definition that is not there: the thread
// settles it by a removal of nothing.
TEST_F(ModbusTcpTest, AChangeOfAnAbsentDefinitionSettlesToNothing) {
  int i = newRow();
  EXPECT_EQ(status(i), MODBUSTCP_STATUS_CHANGE);
  EXPECT_TRUE(ModbusTcp_RunUpdatePass());  // the failed change asks for the pause
  EXPECT_EQ(status(i), MODBUSTCP_STATUS_CHANGE | MODBUSTCP_STATUS_ACTIVATE);
  EXPECT_FALSE(ModbusTcp_RunUpdatePass());
  EXPECT_EQ(status(i), 0);
  EXPECT_EQ(fake.count("add"), 0);
  EXPECT_EQ(fake.count("connect"), 0);
}

// "RUN" with the server away: every pass adds and connects again, without waiting for a
// deadline; the first failure is reported at once, then every 14th.
TEST_F(ModbusTcpTest, RunWithTheServerAwayRetriesEveryPassAndReportsEveryFourteenth) {
  int i = newRow();
  ModbusTcp_RunUpdatePass();
  ModbusTcp_RunUpdatePass();
  ASSERT_EQ(codes("CMD MODBUSTCP(" + std::to_string(i) + "){Cmd=\"RUN\";}"), "0");
  log.Clear();
  std::vector<int> reports;
  for (int pass = 1; pass <= 30; pass++) {
    FakeClock::Advance(1);
    EXPECT_TRUE(ModbusTcp_RunUpdatePass());
    if (log.Count("Failed to connect to socket at index 1. MbTcp id[1-10].") > static_cast<int>(reports.size()))
      reports.push_back(pass);
  }
  EXPECT_EQ(fake.count("connect"), 30);
  EXPECT_EQ(fake.count("add"), 1);  // the definition stays; only the connect is repeated
  EXPECT_EQ(fake.lastAdd, "127.0.0.1:1502 1-10+0 m4");
  EXPECT_EQ(reports, (std::vector<int>{1, 15, 29}));
  fake.serverUp = true;
  FakeClock::Advance(1);
  EXPECT_FALSE(ModbusTcp_RunUpdatePass());
  EXPECT_EQ(status(i), 0);
  EXPECT_EQ(ModbusTcp_Peek(i)->PendingChange, 0);
}

// A socket the engine lost: the thread tries no earlier than two seconds later, and after each
// failure again two seconds later, until it connects.
TEST_F(ModbusTcpTest, ALostSocketIsReconnectedEveryTwoSeconds) {
  fake.serverUp = true;
  int i = newRow("AdrOffset=100;");
  ASSERT_EQ(codes("CMD MODBUSTCP(" + std::to_string(i) + "){Cmd=\"RUN\";}"), "0");
  ModbusTcp_RunUpdatePass();
  ModbusTcp_RunUpdatePass();
  ASSERT_EQ(status(i), 0);
  EXPECT_EQ(fake.lastAdd, "127.0.0.1:1502 1-10+100 m4");
  fake.serverUp = false;
  log.Clear();
  ModbusTcp_SetReconnectStatus(i);
  ModbusTcp_SetReconnectStatus(i);  // reported twice, noted once
  EXPECT_EQ(log.Count("Socket at index 1 disconnected."), 1);
  fake.calls.clear();
  std::vector<int64_t> attempts;
  for (int second = 0; second < 12; second++) {
    size_t before = fake.calls.size();
    ModbusTcp_RunUpdatePass();
    if (fake.calls.size() > before) attempts.push_back(FakeEngine::second());
    FakeClock::Advance(1);
  }
  EXPECT_EQ(attempts, (std::vector<int64_t>{2, 4, 6, 8, 10}));
  EXPECT_EQ(status(i) & MODBUSTCP_STATUS_WAITING, MODBUSTCP_STATUS_WAITING);
  fake.serverUp = true;
  for (int second = 0; second < 3; second++, FakeClock::Advance(1)) ModbusTcp_RunUpdatePass();
  EXPECT_EQ(status(i), 0);
  EXPECT_EQ(ModbusTcp_Peek(i)->Disconnected, 0);

  // While a change is pending, a lost socket is none of the reconnect's business.
  ASSERT_EQ(codes("CMD MODBUSTCP(" + std::to_string(i) + "){Cmd=\"STOP\";}"), "0");
  ModbusTcp_SetReconnectStatus(i);
  EXPECT_EQ(ModbusTcp_Peek(i)->Disconnected, 0);
}

// "STOP" removes the definition and the row settles at 34 (bits 2 and 32).
TEST_F(ModbusTcpTest, AStoppedRowSettlesAtThirtyFour) {
  fake.serverUp = true;
  int i = newRow();
  ASSERT_EQ(codes("CMD MODBUSTCP(" + std::to_string(i) + "){Cmd=\"RUN\";}"), "0");
  for (int n = 0; n < 3; n++) ModbusTcp_RunUpdatePass();
  ASSERT_TRUE(fake.defs[i]);
  ASSERT_EQ(codes("CMD MODBUSTCP(" + std::to_string(i) + "){Cmd=\"STOP\";}"), "0");
  for (int n = 0; n < 6; n++, FakeClock::Advance(1)) ModbusTcp_RunUpdatePass();
  EXPECT_FALSE(fake.defs[i]);
  EXPECT_EQ(status(i), 34);
  EXPECT_EQ(rows("SELECT Active FROM MODBUSTCP"), "0;");
  EXPECT_EQ(fake.count("connect"), 1);
}

// A row deleted while the thread runs is hidden at once and freed by the thread, which first
// takes an active row's definition away.
TEST_F(ModbusTcpTest, ARowRemovedWhileTheThreadRunsGoesThroughTheThread) {
  fake.serverUp = true;
  int i = newRow();
  ASSERT_EQ(codes("CMD MODBUSTCP(" + std::to_string(i) + "){Cmd=\"RUN\";}"), "0");
  for (int n = 0; n < 3; n++) ModbusTcp_RunUpdatePass();
  ASSERT_TRUE(fake.defs[i]);
  ASSERT_EQ(ModbusTcp_Destroy(i), 0);
  EXPECT_EQ(ModbusTcp_IndexStatus(i), 1);
  int st = -9;
  EXPECT_EQ(ModbusTcp_Type.GetValue(i, MODBUSTCP_COL_IDENTIFIER, &st), nullptr);  // nothing to read
  ASSERT_NE(ModbusTcp_Peek(i), nullptr);
  // Its slot is not free for a restore until the thread let it go.
  PBReqCommon_ResetPools();
  PutRequestItem* item = ResourceType_NewItem(&ModbusTcp_Type, i, PB_VERB_RESTORE);
  PBReqPutParser_AddIntValue(item, MODBUSTCP_COL_PORT, PB_ALLOC_POOL, 502);
  int code = -9;
  PBAccess_SetSystemMode();
  ResourceType_VerifyItem(item, &code);
  PBAccess_ClearSystemMode();
  EXPECT_EQ(code, PB_RESULT_INDEX);
  ModbusTcp_RunUpdatePass();
  EXPECT_EQ(ModbusTcp_Peek(i), nullptr);
  EXPECT_FALSE(fake.defs[i]);
}

// The real thread: started at post-initialisation, stopped by "KILL_UPDATETHREAD", taking the
// definitions of active rows with it.
TEST_F(ModbusTcpTest, KillUpdateThreadEndsTheThreadWithItsDefinitions) {
  root.write("/dev/watchdog", "");
  WatchDogStandIn watchdog;
  ASSERT_TRUE(watchdog.Running());
  ModbusTcp_ResetForTest();
  fake.serverUp = true;
  fake.startThreads = true;
  deps.StartThread = nullptr;
  ModbusTcp_SetDeps(&deps);
  ResourceType_PostInit(&ModbusTcp_Type);
  auto running = [] { return ModbusTcp_IsUpdateThreadRunning(); };
  ASSERT_EQ(running(), 1);
  int i = newRow();
  ASSERT_EQ(codes("CMD MODBUSTCP(" + std::to_string(i) + "){Cmd=\"RUN\";}"), "0");
  for (int n = 0; n < 1000 && !fake.defs[i]; n++) {
    ModbusTcp_UpdateStatus();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fake.defs[i]);
  EXPECT_EQ(threadStatus(), 1);
  EXPECT_EQ(codes("CMD MODBUSTCP(" + std::to_string(i) + "){Cmd=\"KILL_UPDATETHREAD\";}"), "0");
  for (int n = 0; n < 1000 && running(); n++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(running(), 0);
  EXPECT_FALSE(fake.defs[i]);
  EXPECT_EQ(threadStatus(), 0);
  EXPECT_EQ(codes("EDIT MODBUSTCP(1){Name=\"still\";}"), "0");
  EXPECT_EQ(ModbusTcp_CancelStopUpdateThread(), -1);
}

}  // namespace
