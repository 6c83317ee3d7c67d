// User-defined Modbus registers on a throw-away database: rows and their IO channels through real
// requests (identifiers, the refused combinations, deletes with and without the IO channel,
// direction changes), the value functions, the restart; and the register device type compiled
// into a field-bus motor: the requests it builds, the answers it reads, the write-on-change rule
// and the per-second hand-over with an injected clock.
#include "ModbusRegDef.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "ComMotor.h"
#include "Connection.h"
#include "Crc.h"
#include "FakeClock.h"
#include "GfbiDevDef.h"
#include "GfbiMotor.h"
#include "GfbiMotorThread.h"
#include "GfbiServices.h"
#include "GfbiTelegram.h"
#include "IOChannel.h"
#include "IOUnit.h"
#include "LIST.h"
#include "PBReqCommon.h"
#include "RequestHarness.h"
#include "ResTest.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ResourcesPending.h"
#include "ScriptNode.h"
#include "SensorTypeDef.h"

namespace {

// The statement kind must be in the script's kind list before anything of this program compiles.
class RegDefKinds : public ::testing::Environment {
 public:
  void SetUp() override { Statement_SetKindRegistration(17, ModbusRegDef_RegisterStatement); }
};
const auto* regDefKinds = ::testing::AddGlobalTestEnvironment(new RegDefKinds);

void regDefTest_Types() {
  ComMotor_Init();
  IOUnit_Init();
  SensorTypeDef_Init();
  IOChannel_Init();
  Connection_Init();
  ModbusRegDef_Init();
}

class RegDefFixture : public ResFixture {
 protected:
  void SetUp() override {
    ResTest_SetExtraTypes(regDefTest_Types);
    ResFixture::SetUp();
    ASSERT_EQ(IOUnit_StartUpInit(), 1);
    unit = newIndex("{NEW IOUNIT{Type=8;Motor=2;ProtocolAddress=7;ProtocolTimeout=300;}}");
    ASSERT_GT(unit, 0);
    ASSERT_EQ(IOUnit_SetActive(unit, 1), 1);
  }
  void TearDown() override {
    // What the tests queued never reached a worker: it goes before its devices do.
    if (auto* m = static_cast<GFBI_Motor*>(ComMotor_GetMotor(2))) GFBI_MotorThread_EmptyAllQueues(m->Thread);
    for (int i = 1; i <= MODBUSREGDEF_MAX; i++) ModbusRegDef_Type.Slots.Free(i);
    IOUnit_Shutdown();
    IOChannel_Shutdown();
    Connection_Init();
    IOChannel_Init();
    IOUnit_Init();
    for (int i = COMMOTOR_MAX; i >= 1; i--) ComMotor_Type.Slots.Free(i);
    ResFixture::TearDown();
    ResTest_SetExtraTypes(nullptr);
  }
  int newIndex(const std::string& text) {
    std::string reply = write(text);
    size_t at = reply.find("\"i\" : ");
    EXPECT_EQ(codes(reply), "0") << text << reply;
    return at == std::string::npos ? -1 : atoi(reply.c_str() + at + 6);
  }
  int newReg(const std::string& values, int parent = 0) {
    return newIndex("{NEW MODBUSREGDEF{ParentIOUnit=" + std::to_string(parent ? parent : unit) + ";" + values + "}}");
  }
  // The telegram instances of the unit's device.
  GFBI_Device* device() { return static_cast<GFBI_Device*>(IOUnit_Get(unit)->GFBIDev); }
  GFBI_TelegramInst* telegram(int i) { return device()->Telegrams[i]; }
  int unit = -1;
};

// A NEW makes the row and its IO channel (input or output by direction, connection index = slot);
// generated identifiers are unique per unit only, and a given one that clashes is refused.
TEST_F(RegDefFixture, NewMakesRowWithSiblingChannel) {
  const int in = newReg("FunctionCode=3;Direction=1;");
  const int out = newReg("FunctionCode=6;Direction=3;Identifier=\"RegDef3\";");
  ASSERT_EQ(in, 1);
  ASSERT_EQ(out, 2);
  const ModbusRegDef* r = ModbusRegDef_Get(in);
  EXPECT_STREQ(r->Identifier, "RegDef1");
  EXPECT_EQ(r->Scale, 1) << "the scale's default divides safely";
  IOChannelRecord* c = IOChannel_Get(r->SiblingIOChn);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Direction, IOCHANNEL_INPUT);
  EXPECT_EQ(c->ConnectionIO, in);
  EXPECT_EQ(c->ParentIOUnit, unit);
  EXPECT_EQ(IOChannel_Get(ModbusRegDef_Get(out)->SiblingIOChn)->Direction, IOCHANNEL_OUTPUT);
  // Slot 3's generated name is taken on this unit: a counter follows.
  EXPECT_STREQ(ModbusRegDef_Get(newReg("FunctionCode=3;"))->Identifier, "RegDef3_0");
  EXPECT_EQ(codes(write("{NEW MODBUSREGDEF{ParentIOUnit=" + std::to_string(unit) + ";Identifier=\"RegDef1\";}}")),
            "2");
  const int other = newIndex("{NEW IOUNIT{Type=8;Motor=2;}}");
  EXPECT_GT(newReg("Identifier=\"RegDef1\";", other), 0) << "another unit may use the name";
  EXPECT_EQ(rows("SELECT i, ParentIOUnit, Identifier, Scale FROM MODBUSREGDEF WHERE i = 1"), "1|" +
            std::to_string(unit) + "|RegDef1|1.0;");
}

// What is refused, and with which code, before anything is created or changed.
TEST_F(RegDefFixture, RefusedCombinations) {
  const int reg = newReg("FunctionCode=3;RegType=8;");
  const std::string p = "ParentIOUnit=" + std::to_string(unit) + ";";
  const int board = 1;  // the base unit is not of Type 8
  const struct {
    std::string Text;
    const char* Code;
  } cases[] = {
      {"{NEW MODBUSREGDEF{FunctionCode=3;}}", "7"},
      {"{NEW MODBUSREGDEF{ParentIOUnit=" + std::to_string(board) + ";}}", "5"},
      {"{NEW MODBUSREGDEF{ParentIOUnit=999;}}", "5"},
      {"{NEW MODBUSREGDEF{" + p + "Scale=0;}}", "2"},
      {"{NEW MODBUSREGDEF{" + p + "Direction=4;}}", "2"},
      {"{NEW MODBUSREGDEF{" + p + "FunctionCode=7;}}", "2"},
      {"{NEW MODBUSREGDEF{" + p + "FunctionCode=6;RegType=8;}}", "2"},   // 4 bytes into one register
      {"{NEW MODBUSREGDEF{" + p + "FunctionCode=3;RegType=2;}}", "2"},   // a byte: quantity 0
      {"{NEW MODBUSREGDEF{" + p + "FunctionCode=16;RegType=3;}}", "2"},
      {"{NEW MODBUSREGDEF{" + p + "UpdateSetting=5;}}", "2"},            // no function code to send
      {"{NEW MODBUSREGDEF{" + p + "Flags=1;}}", "21"},
      {"{NEW MODBUSREGDEF{i=3;" + p + "}}", "2"},
      {"{EDIT MODBUSREGDEF(" + std::to_string(reg) + "){FunctionCode=6;}}", "2"},  // with the stored RegType
      {"{EDIT MODBUSREGDEF(" + std::to_string(reg) + "){Scale=0;}}", "2"},
      {"{EDIT MODBUSREGDEF(77){RegAddress=1;}}", "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(codes(write(c.Text)), c.Code) << c.Text;
  EXPECT_EQ(rows("SELECT count(*) FROM MODBUSREGDEF"), "1;");
  EXPECT_EQ(ModbusRegDef_Get(reg)->FunctionCode, 3u);
  // The same row is fine as a 2-register read, and with a word a single write.
  EXPECT_EQ(codes(write("{EDIT MODBUSREGDEF(" + std::to_string(reg) + "){FunctionCode=6;RegType=4;}}")), "0");
  // A restore brings back such a row as the backup holds it, but not onto a unit of another kind.
  PBReqCommon_ResetPools();
  auto restore = [&](int parent) {
    PutRequestItem* item = PBReqPutParser_NewRequest(ModbusRegDef_Type.Columns, 9, PB_VERB_RESTORE, PB_ALLOC_POOL);
    PBReqPutParser_AddIntValue(item, MODBUSREGDEF_COL_PARENTIOUNIT, PB_ALLOC_POOL, parent);
    PBReqPutParser_AddIntValue(item, MODBUSREGDEF_COL_FUNCTIONCODE, PB_ALLOC_POOL, 6);
    PBReqPutParser_AddIntValue(item, MODBUSREGDEF_COL_REGTYPE, PB_ALLOC_POOL, 8);
    PBReqPutParser_AddDoubleValue(item, MODBUSREGDEF_COL_SCALE, PB_ALLOC_POOL, 0);
    return item;
  };
  int code = -9;
  EXPECT_EQ(ModbusRegDef_Type.PutVerify(restore(unit), &code), 0);
  EXPECT_EQ(ModbusRegDef_Type.PutVerify(restore(board), &code), -1);
  EXPECT_EQ(code, 5);
  PBAccess_SetContext(50, 0, "en", "op");
  EXPECT_EQ(codes(write("{EDIT MODBUSREGDEF(" + std::to_string(reg) + "){RegAddress=1;}}")), "1");
  EXPECT_EQ(codes(write("{NEW MODBUSREGDEF{" + p + "}}")), "1");
}

// A row alone cannot go while its IO channel exists; the IO channel, or the unit, takes it along.
TEST_F(RegDefFixture, DeleteGoesWithTheChannelOrTheUnit) {
  const int a = newReg("FunctionCode=3;"), b = newReg("FunctionCode=4;");
  const int chanA = ModbusRegDef_Get(a)->SiblingIOChn, chanB = ModbusRegDef_Get(b)->SiblingIOChn;
  EXPECT_EQ(codes(write("{DELETE MODBUSREGDEF(" + std::to_string(a) + ");}")), "25") << RequestHarness::LastReply();
  // A refused IO channel DELETE leaves marks behind; they must not open the row's own DELETE.
  const int chan = newIndex("{NEW CHANNEL{AppIndex=3;Identifier=\"src\";}}");
  newIndex("{NEW CONNECTION{SourceType=7;SourceIndex=" + std::to_string(chanA) + ";TargetType=1;TargetIndex=" +
           std::to_string(chan) + ";}}");
  EXPECT_NE(codes(write("{DELETE IOCHANNEL(" + std::to_string(chanA) + ");}")).find("25"), std::string::npos);
  EXPECT_EQ(codes(write("{DELETE MODBUSREGDEF(" + std::to_string(a) + ");}")), "25");
  EXPECT_NE(ModbusRegDef_Get(a), nullptr);

  EXPECT_EQ(codes(write("{DELETE IOCHANNEL(" + std::to_string(chanB) + ");}")), "0,0");
  EXPECT_EQ(ModbusRegDef_Get(b), nullptr);
  EXPECT_EQ(IOChannel_Get(chanB), nullptr);
  write("{DELETE CONNECTION(1);}");
  ASSERT_EQ(IOUnit_SetActive(unit, 0), 1);  // an active unit stays
  EXPECT_EQ(codes(write("{DELETE IOUNIT(" + std::to_string(unit) + ");}")), "0,0,0,0");
  EXPECT_EQ(ModbusRegDef_Get(a), nullptr);
  EXPECT_EQ(IOChannel_Get(chanA), nullptr);
  EXPECT_EQ(rows("SELECT count(*) FROM MODBUSREGDEF"), "0;");
}

// Each Type 8 unit compiles the register device type for itself (its device is called
// "IOUnit_Modbus" when the unit is made); the definition goes with the unit, and when telegrams of
// the unit are still with the worker, only after they came back.
TEST_F(RegDefFixture, AUnitsDefinitionGoesWithItAfterItsQueuedTelegrams) {
  void* motor = IOUnit_Get(unit)->GFBIMotor;
  EXPECT_STREQ(GFBI_GetValueServices()->GetString(device()->Name, "def"), "IOUnit_Modbus");
  const int defs = GFBI_Motor_GetDefCount(motor);
  for (int round = 0; round < 3; round++) {
    const int other = newIndex("{NEW IOUNIT{Type=8;Motor=2;ProtocolAddress=9;}}");
    ASSERT_EQ(GFBI_Motor_GetDefCount(motor), defs + 1);
    EXPECT_EQ(codes(write("{DELETE IOUNIT(" + std::to_string(other) + ");}")), "0,0");  // status channel, unit
    EXPECT_EQ(GFBI_Motor_GetDefCount(motor), defs) << "round " << round;
  }

  // A register's request is queued, the worker holds it, and the unit is deleted meanwhile.
  newReg("FunctionCode=3;UpdateSetting=1;");
  ModbusRegDef_Update();
  ASSERT_EQ(GFBI_Motor_Update(motor, 1, 2), 1);
  GFBI_MotorThread* worker = static_cast<GFBI_Motor*>(motor)->Thread;
  ASSERT_EQ(LIST_Length(worker->QQueue), 1);
  worker->Status = 1;  // as if it ran
  ASSERT_EQ(IOUnit_SetActive(unit, 0), 1);
  EXPECT_EQ(codes(write("{DELETE IOUNIT(" + std::to_string(unit) + ");}")), "0,0,0,0");
  EXPECT_EQ(GFBI_Motor_GetDefCount(motor), defs) << "the telegram still needs its definition";
  // The worker hands back the timed-out telegram, then the device; the answer pass ends both.
  while (void* item = LIST_RemoveFirst(worker->QQueue)) {
    if (*static_cast<uint32_t*>(item) == GFBI_TELEGRAMINST_STRUCTID) {
      static_cast<GFBI_TelegramInst*>(item)->Status = 2;
      static_cast<GFBI_TelegramInst*>(item)->State = 3;
    }
    LIST_Append(worker->AQueue, item);
  }
  worker->Status = 0;
  ASSERT_EQ(GFBI_Motor_Update(motor, 1, 1), 1);
  EXPECT_EQ(GFBI_Motor_GetDefCount(motor), defs - 1);
  EXPECT_EQ(GFBI_Motor_GetDevCount(motor), 0);
}

// A changed Direction takes the IO channel along in the same request, unless a connection uses it.
TEST_F(RegDefFixture, DirectionChangeFollowsOrIsRefused) {
  const int reg = newReg("FunctionCode=6;Direction=0;");
  const int chan = ModbusRegDef_Get(reg)->SiblingIOChn;
  write("{EDIT MODBUSREGDEF(" + std::to_string(reg) + "){Direction=2;}}");
  EXPECT_EQ(ModbusRegDef_Get(reg)->Direction, 2u);
  EXPECT_EQ(IOChannel_Get(chan)->Direction, IOCHANNEL_OUTPUT);
  EXPECT_EQ(rows("SELECT Direction FROM IOCHANNEL WHERE i = " + std::to_string(chan)), "0;");
  const int target = newIndex("{NEW CHANNEL{AppIndex=3;Identifier=\"src\";}}");
  newIndex("{NEW CONNECTION{SourceType=1;SourceIndex=" + std::to_string(target) + ";TargetType=7;TargetIndex=" +
           std::to_string(chan) + ";}}");
  EXPECT_EQ(codes(write("{EDIT MODBUSREGDEF(" + std::to_string(reg) + "){Direction=1;}}")), "33");
  EXPECT_EQ(codes(write("{EDIT MODBUSREGDEF(" + std::to_string(reg) + "){Direction=3;}}")), "0")
      << "the same IO channel direction";
}

// Values: raw / scale out, value × scale in on writing rows only; a restart keeps the stored
// columns and starts every counter at 0.
TEST_F(RegDefFixture, ValuesAndRestart) {
  const int in = newReg("FunctionCode=3;Direction=1;Scale=10;RawValue=1500;UpdateSetting=5;");
  const int out = newReg("FunctionCode=6;Direction=2;Scale=10;");
  double v = 0;
  EXPECT_EQ(ModbusRegDef_GetValue(in, &v), 1);
  EXPECT_EQ(v, 150);
  EXPECT_EQ(ModbusRegDef_SetValue(in, 3), 0);
  EXPECT_EQ(ModbusRegDef_Get(in)->RawValue, 1500);
  EXPECT_EQ(ModbusRegDef_SetValue(out, 20), 1);
  EXPECT_EQ(ModbusRegDef_Get(out)->RawValue, 200);
  EXPECT_EQ(ModbusRegDef_GetValue(99, &v), 0);
  ModbusRegDef_Get(in)->Transmitted = 4;
  ModbusRegDef_Get(in)->AlarmStatus = 2;
  for (int i = 1; i <= MODBUSREGDEF_MAX; i++) ModbusRegDef_Type.Slots.Free(i);
  ResourceType_InitData(&ModbusRegDef_Type);
  const ModbusRegDef* r = ModbusRegDef_Get(in);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->RawValue, 1500);
  EXPECT_EQ(r->UpdateSetting, 5);
  EXPECT_EQ(r->Transmitted, 0);
  EXPECT_EQ(r->AlarmStatus, 0);
}

// The requests of the function codes, byte by byte, with the checksum the engine appends.
TEST_F(RegDefFixture, RequestsOfEachFunctionCode) {
  struct Case {
    std::string Values;
    std::vector<uint8_t> Question;  // without the checksum
    int Answer;
  };
  const Case cases[] = {
      {"FunctionCode=3;RegType=5;RegAddress=258;", {7, 3, 1, 2, 0, 1}, 7},
      {"FunctionCode=4;RegType=12;RegAddress=65537;", {7, 4, 0, 1, 0, 2}, 9},  // address sent as 16 bits
      {"FunctionCode=1;RegAddress=9;", {7, 1, 0, 9, 0, 1}, 6},
      {"FunctionCode=5;Direction=2;RawValue=0.5;", {7, 5, 0, 0, 0xFF, 0}, 8},
      {"FunctionCode=5;Direction=2;RawValue=0;", {7, 5, 0, 0, 0, 0}, 8},
      {"FunctionCode=6;Direction=2;RegType=5;RawValue=4660;", {7, 6, 0, 0, 0x12, 0x34}, 8},
      {"FunctionCode=6;Direction=2;RegType=4;RawValue=4660;", {7, 6, 0, 0, 0x34, 0x12}, 8},  // in its own order
      {"FunctionCode=15;Direction=2;RawValue=3;", {7, 15, 0, 0, 0, 1, 1, 1}, 8},
      {"FunctionCode=16;Direction=2;RegType=11;RawValue=-2;", {7, 16, 0, 0, 0, 2, 4, 0xFF, 0xFF, 0xFF, 0xFE}, 8},
  };
  for (const Case& c : cases) {
    const int reg = newReg(c.Values);
    GFBI_TelegramInst* inst = telegram(0);
    inst->AssignedRegister = reg;
    inst->State = 1;
    ASSERT_EQ(GFBI_Motor_Update(IOUnit_Get(unit)->GFBIMotor, 1, 2), 1);
    const GFBI_Telegram* t = inst->TelegramDef;
    const int length = static_cast<int>(c.Question.size()) + 2;
    EXPECT_EQ(t->QSize, length) << c.Values;
    EXPECT_EQ(std::vector<uint8_t>(inst->QBuffer, inst->QBuffer + length - 2), c.Question) << c.Values;
    const uint16_t crc = Crc_Modbus16(inst->QBuffer, length - 2);
    EXPECT_EQ(inst->QBuffer[length - 2], crc & 0xFF) << c.Values;
    EXPECT_EQ(inst->QBuffer[length - 1], crc >> 8) << c.Values;
    EXPECT_EQ(t->ABufSize, c.Answer) << c.Values;
    EXPECT_EQ(t->AMinSize, c.Answer);
    EXPECT_EQ(t->Timeout, 300) << "the unit's protocol time-out";
    EXPECT_EQ(ModbusRegDef_Get(reg)->Transmitted, 1) << c.Values;
    EXPECT_EQ(inst->State, 2) << "queued for the worker";
    inst->State = 0;
    write("{DELETE IOCHANNEL(" + std::to_string(ModbusRegDef_Get(reg)->SiblingIOChn) + ");}");
  }
}

// Answers: a register read decodes from byte 3, a coil reads bit 0, a write acknowledges its
// sequence; a foreign address or an exception answer counts as bad format.
TEST_F(RegDefFixture, AnswersAndAlarmStatus) {
  const int reg = newReg("FunctionCode=3;RegType=5;");
  ModbusRegDef* r = ModbusRegDef_Get(reg);
  GFBI_TelegramInst* inst = telegram(0);
  inst->AssignedRegister = reg;
  const uint8_t good[] = {7, 3, 2, 0x12, 0x34};
  memcpy(inst->ABuffer, good, sizeof good);
  EXPECT_EQ(ModbusRegDef_InterpretModbusReply(r, inst), 1);
  EXPECT_EQ(r->RawValue, 0x1234);
  const uint8_t exception[] = {7, 0x83, 2};
  memcpy(inst->ABuffer, exception, sizeof exception);
  EXPECT_EQ(ModbusRegDef_InterpretModbusReply(r, inst), 0);
  inst->ABuffer[0] = 8;
  inst->ABuffer[1] = 3;
  EXPECT_EQ(ModbusRegDef_InterpretModbusReply(r, inst), 0);
  EXPECT_EQ(r->Received, 3);
  EXPECT_EQ(r->BadFormat, 2);
  EXPECT_EQ(r->ReceiveOk, 1);
  EXPECT_EQ(r->RawValue, 0x1234);

  // Ten requests without an answer: the eleventh says so; a good answer clears it from the next on.
  for (int i = 0; i < 10; i++) ModbusRegDef_MakeModbusReq(r, inst);
  EXPECT_EQ(r->AlarmStatus, 1);
  ModbusRegDef_MakeModbusReq(r, inst);
  EXPECT_EQ(r->AlarmStatus, 2);
  EXPECT_EQ(r->Timeout, 10 - 1) << "Transmitted minus ReceiveOk before this request";
  memcpy(inst->ABuffer, good, sizeof good);
  ModbusRegDef_InterpretModbusReply(r, inst);
  EXPECT_EQ(r->AlarmStatus, 2);
  ModbusRegDef_MakeModbusReq(r, inst);
  EXPECT_EQ(r->AlarmStatus, 0);
}

// A write-on-change row sends a request once per change, and again while the last one is not
// acknowledged; an unchanged one goes back to idle unsent through the skip flag.
TEST_F(RegDefFixture, WriteOnChange) {
  const int reg = newReg("FunctionCode=6;Direction=3;RawValue=5;");
  ModbusRegDef* r = ModbusRegDef_Get(reg);
  GFBI_TelegramInst* inst = telegram(0);
  inst->AssignedRegister = reg;
  void* motor = IOUnit_Get(unit)->GFBIMotor;
  auto send = [&] {
    inst->State = 1;
    GFBI_Motor_Update(motor, 1, 2);
    const bool queued = inst->State == 2;
    inst->State = 0;
    return queued;
  };
  EXPECT_TRUE(send());
  EXPECT_TRUE(send()) << "not acknowledged yet";
  const uint8_t ack[] = {7, 6, 0, 0, 0, 5};
  memcpy(inst->ABuffer, ack, sizeof ack);
  EXPECT_EQ(ModbusRegDef_InterpretModbusReply(r, inst), 1);
  EXPECT_FALSE(send());
  EXPECT_EQ(inst->Skip, 0);
  EXPECT_EQ(r->Transmitted, 2);
  ModbusRegDef_SetValue(reg, 6);
  EXPECT_TRUE(send());
  EXPECT_EQ(r->WriteSeq, 2);
}

// Twelve due rows: ten are lent, the rest wait and come first the next second; a row of a vanished
// unit is passed over without holding up the others; setting the clock back moves the timestamps.
TEST_F(RegDefFixture, HandOver) {
  FakeClock clock(1000000);
  std::vector<int> regs;
  for (int i = 0; i < 12; i++) regs.push_back(newReg("FunctionCode=3;UpdateSetting=" + std::to_string(10 + i) + ";"));
  device()->Status = 0;
  EXPECT_EQ(ModbusRegDef_Update(), 0);
  int lent = 0;
  for (int t = 0; t < 10; t++) lent += telegram(t)->State == 1;
  EXPECT_EQ(lent, 10);
  // The longest overdue (the shortest periods) went first.
  EXPECT_EQ(telegram(0)->AssignedRegister, regs[0]);
  EXPECT_EQ(ModbusRegDef_Get(regs[11])->Timestamp, 0);
  EXPECT_EQ(ModbusRegDef_Get(regs[0])->Timestamp, 1000000);
  for (int t = 0; t < 10; t++) telegram(t)->State = 0;
  FakeClock::Advance(1);
  ModbusRegDef_Update();
  EXPECT_EQ(telegram(0)->AssignedRegister, regs[10]);
  EXPECT_EQ(telegram(1)->AssignedRegister, regs[11]);
  EXPECT_EQ(telegram(2)->State, 0) << "the others are not due again yet";

  // A row whose unit went some other way.
  for (int t = 0; t < 10; t++) telegram(t)->State = 0;
  ModbusRegDef_Get(regs[0])->ParentIOUnit = 999;
  ModbusRegDef_Get(regs[0])->Timestamp = 0;
  ModbusRegDef_Get(regs[1])->Timestamp = 5;
  EXPECT_EQ(ModbusRegDef_Update(), -1);
  EXPECT_EQ(telegram(0)->AssignedRegister, regs[1]);

  // An hour back.
  const int32_t before = ModbusRegDef_Get(regs[5])->Timestamp;
  FakeClock::SetWall(FakeClock::Wall() - 3600);
  ModbusRegDef_Update();
  EXPECT_EQ(ModbusRegDef_Get(regs[5])->Timestamp, before - 3600);

  // While the device is not well, a row still out in a telegram is not lent again.
  for (int t = 0; t < 10; t++) telegram(t)->State = 0;
  telegram(3)->State = 3;
  telegram(3)->AssignedRegister = regs[2];
  ModbusRegDef_Get(regs[2])->Timestamp = 0;
  device()->Status = 1;
  ModbusRegDef_Update();
  for (int t = 0; t < 10; t++) {
    EXPECT_FALSE(t != 3 && telegram(t)->AssignedRegister == regs[2] && telegram(t)->State == 1) << t;
  }
}

}  // namespace
