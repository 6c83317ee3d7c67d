// The field-bus motor without a worker: the test plays the worker by taking questions from the
// question queue and handing instances back on the answer queue with the outcome it chooses.
#include "GfbiMotor.h"

#include <gtest/gtest.h>

#include <string>

#include "FakeClock.h"
#include "GfbiMotorThread.h"
#include "GfbiTelegram.h"
#include "GfbiTest.h"
#include "LIST.h"
#include "LogCapture.h"
#include "TestRoot.h"

namespace {

// The pump the field-bus system test talks to as well: Read (Speed, Flow) and Write (Setpoint).
const std::string pumpDef = TestFixture("devices/pump.def");

class GfbiMotorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GfbiTest_Setup();
    main = GFBI_Motor_CreateMain();
    sub = GFBI_Motor_CreateSub(main);
    ASSERT_NE(main, nullptr);
    ASSERT_NE(sub, nullptr);
    def = static_cast<GFBI_DevDef*>(GFBI_Motor_AddDefBuf(main, pumpDef.c_str()));
    if (!def) {
      TestDef check;
      check.compile(pumpDef);
      FAIL() << check.messages();
    }
    dev = static_cast<GFBI_Device*>(GFBI_Motor_AddDev(sub, def, "IOUnit"));
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(GFBI_Motor_SetDevOnOff(sub, dev, 1), 1);
    // Every telegram due in every scheduling pass.
    for (int t = 0; t < 2; t++) ASSERT_EQ(GFBI_Motor_SetDevTelegramValue(sub, dev, t, 11, 1), 1);
  }
  void TearDown() override {
    GFBI_Motor_Destroy(&sub);
    GFBI_Motor_Destroy(&main);
  }
  GFBI_MotorThread* worker() { return static_cast<GFBI_Motor*>(sub)->Thread; }
  // Takes every queued question and returns it with the given status (1 good: the answer bytes
  // of a read telegram with speed 1234 and flow 567 are put in place).
  int returnAll(int status) {
    int n = 0;
    while (auto* inst = static_cast<GFBI_TelegramInst*>(LIST_RemoveFirst(worker()->QQueue))) {
      inst->Status = status;
      inst->State = status == 1 ? 4 : 3;
      if (status == 1) {
        const uint8_t read[9] = {5, 3, 4, 0x04, 0xd2, 0x02, 0x37, 0, 0};
        const uint8_t write[8] = {5, 6, 0, 7, 0, 0, 0, 0};
        memcpy(inst->ABuffer, inst->Index == 0 ? read : write, inst->Index == 0 ? 9 : 8);
        inst->ReceivedAnswerSize = inst->Index == 0 ? 9 : 8;
      }
      LIST_Append(worker()->AQueue, inst);
      n++;
    }
    return n;
  }
  void* main = nullptr;
  void* sub = nullptr;
  GFBI_DevDef* def = nullptr;
  GFBI_Device* dev = nullptr;
};

TEST_F(GfbiMotorTest, PhasesQueueAndInterpretInTheirOrder) {
  FakeClock clock(1700000123);
  // Phase 1 takes answers only: nothing is queued.
  EXPECT_EQ(GFBI_Motor_Update(sub, 1, 1), 1);
  EXPECT_EQ(GFBI_Motor_GetQuestionQueueSize(sub), 0);
  // Phase 2 schedules: both telegrams go out, each once.
  EXPECT_EQ(GFBI_Motor_Update(sub, 1, 2), 1);
  EXPECT_EQ(GFBI_Motor_GetQuestionQueueSize(sub), 2);
  EXPECT_EQ(dev->Telegrams[0]->State, 2);
  EXPECT_EQ(GFBI_Motor_Update(sub, 1, 2), 1);
  EXPECT_EQ(GFBI_Motor_GetQuestionQueueSize(sub), 2) << "an enqueued instance is never queued twice";
  ASSERT_EQ(returnAll(1), 2);
  // Phase 2 does not take answers.
  EXPECT_EQ(GFBI_Motor_Update(sub, 1, 2), 1);
  EXPECT_EQ(GFBI_Motor_GetAnswerQueueSize(sub), 2);
  EXPECT_EQ(GFBI_Motor_Update(sub, 1, 1), 1);
  EXPECT_EQ(GFBI_Motor_GetAnswerQueueSize(sub), 0);
  double speed = 0, flow = 0;
  ASSERT_EQ(GFBI_Motor_GetDevPublicVal(sub, dev, 0, &speed), 1);
  ASSERT_EQ(GFBI_Motor_GetDevPublicVal(sub, dev, 1, &flow), 1);
  EXPECT_EQ(speed, 1234);
  EXPECT_EQ(flow, 567);
  EXPECT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 0), 2);  // transmitted
  EXPECT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 1), 2);  // received
  EXPECT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 9), 1);  // receive ok
  EXPECT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 2), 1700000123);  // the wall clock of the last good answer
}

TEST_F(GfbiMotorTest, ParameterValuesGoIntoTheQuestion) {
  ASSERT_EQ(GFBI_Motor_SetDevParamVal(sub, dev, 1, 300), 1);
  EXPECT_EQ(GFBI_Motor_SetDevParamVal(sub, dev, 2, 1), 0) << "only two PARAMETER values";
  GFBI_Motor_Update(sub, 1, 2);
  const uint8_t* q = dev->Telegrams[1]->QBuffer;
  EXPECT_EQ(q[1], 0x06);
  EXPECT_EQ(q[4] << 8 | q[5], 300);
}

TEST_F(GfbiMotorTest, TenFailuresMakeAFailedDeviceThatOnlyForcedPassesServe) {
  for (int cycle = 0; cycle < 5; cycle++) {
    GFBI_Motor_Update(sub, 0, 0);
    returnAll(2);
  }
  GFBI_Motor_Update(sub, 0, 1);
  GFBI_Motor_Update(sub, 0, 2);
  EXPECT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 4), 2);
  EXPECT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 5), 10);  // time-outs
  EXPECT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 9), 0);
  const int queued = GFBI_Motor_GetQuestionQueueSize(sub);
  GFBI_Motor_Update(sub, 0, 2);
  EXPECT_EQ(GFBI_Motor_GetQuestionQueueSize(sub), queued) << "a failed device waits for a forced pass";
  returnAll(1);
  GFBI_Motor_Update(sub, 1, 0);
  EXPECT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 4), 0) << "one good answer brings it back";
  // Switched off: status 3 at the next scheduling pass, and nothing is queued for it.
  ASSERT_EQ(GFBI_Motor_SetDevOnOff(sub, dev, 0), 1);
  returnAll(1);
  GFBI_Motor_Update(sub, 1, 0);
  EXPECT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 4), 3);
  EXPECT_EQ(GFBI_Motor_GetQuestionQueueSize(sub), 0);
}

// A user Modbus register lends itself to a telegram by marking it to send; a failed device on a
// lost connection (no forced pass) must still send it, or the telegram never becomes idle again.
TEST_F(GfbiMotorTest, ATelegramMarkedOnAFailedDeviceStillGoesOutAndComesBack) {
  for (int cycle = 0; cycle < 5; cycle++) {
    GFBI_Motor_Update(sub, 0, 0);
    returnAll(2);
  }
  GFBI_Motor_Update(sub, 0, 0);
  ASSERT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 4), 2);
  returnAll(2);
  GFBI_Motor_Update(sub, 0, 1);
  ASSERT_EQ(dev->Telegrams[0]->State, 0);
  ASSERT_EQ(dev->Telegrams[1]->State, 0);

  dev->Telegrams[1]->State = 1;
  GFBI_Motor_Update(sub, 0, 2);
  EXPECT_EQ(GFBI_Motor_GetQuestionQueueSize(sub), 1);
  EXPECT_EQ(dev->Telegrams[1]->State, 2);
  EXPECT_EQ(dev->Telegrams[0]->State, 0) << "the failed device's scheduler waits for a forced pass";
  ASSERT_EQ(returnAll(2), 1);
  GFBI_Motor_Update(sub, 0, 1);
  EXPECT_EQ(dev->Telegrams[1]->State, 0) << "returned: idle again";
  EXPECT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 4), 2);
}

TEST_F(GfbiMotorTest, ResetParameterClearsTheStatistics) {
  GFBI_Motor_Update(sub, 1, 2);
  returnAll(3);
  GFBI_Motor_Update(sub, 1, 1);
  ASSERT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 6), 2);  // bad CRC
  GFBI_Motor_SetDevParamVal(sub, dev, 0, 2);           // only exactly 1 asks for a reset
  GFBI_Motor_Update(sub, 1, 2);
  EXPECT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 6), 2);
  returnAll(3);
  GFBI_Motor_Update(sub, 1, 1);
  GFBI_Motor_SetDevParamVal(sub, dev, 0, 1);
  GFBI_Motor_Update(sub, 1, 2);
  double reset = -1;
  GFBI_Motor_GetDevParamVal(sub, dev, 0, &reset);
  EXPECT_EQ(reset, 0);
  EXPECT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 6), 0);
  EXPECT_EQ(*GFBI_Motor_GetDevTelegramStatus(sub, dev, 0, 6), 0);
}

TEST_F(GfbiMotorTest, DefinitionsAndDevicesBelongToTheirFamilyAndMotor) {
  EXPECT_EQ(GFBI_Motor_GetDefCount(sub), 1) << "a sub motor sees its main motor's definitions";
  EXPECT_EQ(*GFBI_Motor_GetDefUsageCnt(def), 1);
  EXPECT_EQ(GFBI_Motor_RemoveDef(main, def), 0) << "in use by a device";
  EXPECT_EQ(GFBI_Motor_GetDefTypeId(main, def), 4711u);
  snprintf(def->TypeId, sizeof def->TypeId, "%s", "4711abc");
  EXPECT_EQ(GFBI_Motor_GetDefTypeId(main, def), 4711u) << "leading digits only";
  snprintf(def->TypeId, sizeof def->TypeId, "%s", "x12");
  EXPECT_EQ(GFBI_Motor_GetDefTypeId(main, def), 0u);
  // The device is on the sub motor only: every accessor of the main motor refuses it.
  double v = 0;
  EXPECT_EQ(GFBI_Motor_GetDevPublicVal(main, dev, 0, &v), 0);
  EXPECT_EQ(GFBI_Motor_GetDevStatus(main, dev, 0), -1);
  EXPECT_EQ(GFBI_Motor_SetDevTelegramValue(main, dev, 0, 0, 5), 0);
  EXPECT_EQ(GFBI_Motor_DevResetStatus(main, dev), 0);
  EXPECT_EQ(GFBI_Motor_MoveDev(sub, main, dev), 1);
  EXPECT_EQ(GFBI_Motor_GetDevCount(main), 1);
  EXPECT_EQ(GFBI_Motor_RemoveDev(main, dev), 1) << "no worker runs: destroyed at once";
  EXPECT_EQ(*GFBI_Motor_GetDefUsageCnt(def), 0);
  EXPECT_EQ(GFBI_Motor_RemoveDef(main, def), 1);
  EXPECT_EQ(GFBI_Motor_GetDefCount(sub), 0);
}

TEST_F(GfbiMotorTest, ADeviceRemovedWhileTheWorkerRunsGoesBehindItsTelegrams) {
  GFBI_Motor_Update(sub, 1, 2);
  worker()->Status = 1;  // as if the worker ran: it may still hold the device's telegrams
  ASSERT_EQ(GFBI_Motor_RemoveDev(sub, dev), 1);
  EXPECT_EQ(GFBI_Motor_GetDevCount(sub), 0);
  EXPECT_EQ(*GFBI_Motor_GetDefUsageCnt(def), 1) << "not destroyed yet";
  EXPECT_EQ(LIST_Length(worker()->QQueue), 3);
  // The worker hands everything back in order: both telegrams are counted, then the device goes.
  while (void* item = LIST_RemoveFirst(worker()->QQueue)) {
    if (*static_cast<uint32_t*>(item) == GFBI_TELEGRAMINST_STRUCTID) {
      static_cast<GFBI_TelegramInst*>(item)->Status = 2;
      static_cast<GFBI_TelegramInst*>(item)->State = 3;
    }
    LIST_Append(worker()->AQueue, item);
  }
  // Counting the telegrams touches the device: it must still exist then (the sanitizer sees it).
  GFBI_Motor_Update(sub, 1, 1);
  worker()->Status = 0;
  EXPECT_EQ(*GFBI_Motor_GetDefUsageCnt(def), 0);
  EXPECT_EQ(GFBI_Motor_GetAnswerQueueSize(sub), 0);
}

TEST_F(GfbiMotorTest, ValueDescriptionsComeFromTheValueTable) {
  EXPECT_EQ(GFBI_Motor_GetDevParamCount(sub, dev), 2);
  EXPECT_EQ(GFBI_Motor_GetDevPublicCount(sub, dev), 2);
  EXPECT_STREQ(GFBI_Motor_GetDevPublicIdent(sub, dev, 0), "Speed");
  EXPECT_STREQ(GFBI_Motor_GetDevParamIdent(sub, dev, 1), "Setpoint");
  // PUBLIC value 0 uses the entry after the PARAMETER entries.
  EXPECT_EQ(GFBI_Motor_GetDevPublicValName(sub, dev, 0), def->ValueTable->Values[2]->Name);
  EXPECT_EQ(GFBI_Motor_GetDevPublicShowRes(sub, dev, 1), def->ValueTable->Values[3]->Format);
  GFBI_Motor_SetDevParamVal(sub, dev, 1, 12.34);
  char text[32];
  EXPECT_EQ(GFBI_Motor_FormatDevParamVal(sub, dev, 1, text, sizeof text), 1);
  EXPECT_NE(std::string(text).find("12.3"), std::string::npos) << text;
  EXPECT_EQ(GFBI_Motor_GetDevPublicValName(sub, dev, 2), nullptr);
}

TEST_F(GfbiMotorTest, TelegramCodes) {
  struct Case {
    int code, set, expectSet, expectGet;
  };
  // 9 and 10 belong to the worker; 14 takes characters and keeps bit times.
  const Case cases[] = {{0, 5, 1, 5},  {1, 6, 1, 6},   {2, 7, 1, 7},   {3, 8, 1, 8},    {4, 9, 1, 9},
                        {5, 10, 1, 10}, {6, 11, 1, 11}, {7, 12, 1, 12}, {8, 13, 1, 13},  {9, 1, 0, 0},
                        {10, 1, 0, 0},  {11, 3, 1, 3},  {12, 44, 1, 44}, {13, 250, 1, 250}, {14, 2, 1, 4},
                        {14, 100, 1, 64}, {14, 10, 1, 10}, {15, 777, 1, 777}};
  for (const Case& c : cases) {
    EXPECT_EQ(GFBI_Motor_SetDevTelegramValue(sub, dev, 1, c.code, c.set), c.expectSet) << "code " << c.code;
    const int32_t* got = GFBI_Motor_GetDevTelegramStatus(sub, dev, 1, c.code);
    ASSERT_NE(got, nullptr) << "code " << c.code;
    EXPECT_EQ(*got, c.expectGet) << "code " << c.code;
  }
  EXPECT_EQ(dev->Chr10bitsGapTimeout, 100);
  EXPECT_EQ(GFBI_Motor_GetDevTelegramStatus(sub, dev, 1, 16), nullptr);
  EXPECT_EQ(GFBI_Motor_GetDevTelegramStatus(sub, dev, 2, 0), nullptr) << "two telegrams only";
  EXPECT_EQ(GFBI_Motor_SetDevTelegramValue(sub, dev, 1, 16, 1), 0);
  // Shared word: the first pointer shows the second call's value.
  dev->Telegrams[0]->Status = 1;
  dev->Telegrams[1]->Status = 4;
  const int32_t* first = GFBI_Motor_GetDevTelegramStatus(sub, dev, 0, 9);
  GFBI_Motor_GetDevTelegramStatus(sub, dev, 1, 9);
  EXPECT_EQ(*first, 4);
  EXPECT_EQ(GFBI_Motor_GetDevStatus(sub, dev, 10), -1);
}

TEST_F(GfbiMotorTest, StartAndStopNeedAPriorityAndARunningWorker) {
  LogCapture log;
  EXPECT_EQ(GFBI_Motor_Run(sub), 0) << "no priority yet";
  EXPECT_EQ(GFBI_Motor_Stop(sub), 0);
  EXPECT_EQ(log.Count("Motor thread is NOT running!"), 1);
  // After a stop request the scheduling pass queues nothing.
  static_cast<GFBI_Motor*>(sub)->RunState = 2;
  GFBI_Motor_Update(sub, 1, 2);
  EXPECT_EQ(GFBI_Motor_GetQuestionQueueSize(sub), 0);
}

}  // namespace
