// The stop order of a full restore, driven with recording stand-ins for every part it stops: the
// order of the calls, the bounded waits counted in the job's own (fake) seconds, and the failures
// that end the sequence before anything is erased.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BackupRestoreState.h"
#include "PBInterfClient.h"
#include "SystemJobs.h"

namespace {

std::vector<std::string> calls;
int seconds;                 // fake seconds slept
int tcpStopsAfter = 0;       // the Modbus TCP update thread ends after this many seconds (-1 never)
// The Modbus RTU slave stops after this many fake seconds, with -1 meaning never, read the same
// way as tcpStopsAfter.
int rtuStopsAfter = 0;
// When true, fakeAsk answers with result code 10 instead of 0, which the sequence takes as a
// refused stop of all applications.
bool stopAllRefused = false;
int activeUnit = 0;          // an active external IO unit, 0 none

void rec(const std::string& s) { calls.push_back(s); }

// Ignores the body and records only the request type. It zeroes the whole reply buffer and then
// places the JSON answer after the header, and it returns 0 so that the ask itself always
// succeeds.
int fakeAsk(const char* body, uint32_t type, uint8_t* reply, uint32_t capacity) {
  (void)body;
  rec("ask " + std::to_string(type));
  const char* answer = stopAllRefused ? "{\"RESULT\":[{\"Code\" :  10\n}]}" : "{\"RESULT\":[{\"Code\" :  0\n}]}";
  memset(reply, 0, capacity);
  memcpy(reply + PBINTERF_HEADER_SIZE, answer, strlen(answer));
  return 0;
}

// REC0 makes a lambda with no arguments and REC1 makes one that takes a single argument of any
// type. Each records the name and returns ret.
#define REC0(name, ret) [] { rec(name); return ret; }
#define REC1(name, ret) [](auto) { rec(name); return ret; }

class StopOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    seconds = 0;
    tcpStopsAfter = 0;
    rtuStopsAfter = 0;
    stopAllRefused = false;
    activeUnit = 0;
    System_ResetJobState();
    System_ResetJobOps();
    SystemJobOps& o = System_JobOps();
    // Sleeping only adds to the fake seconds, so a bounded wait ends at once while still counting
    // the time it would have taken.
    o.Sleep = [](unsigned s) { seconds += static_cast<int>(s); };
    o.Kick = [] {};
    o.Ask = fakeAsk;
    o.BkgLoop_IsRunning = [] { return 0; };
    o.alarmlog_Stop = REC0("alarmlog stop", 0);
    o.SdCardRes_IsUpdateThreadRunning = [] { return 0; };
    o.PortalUpdateThread_IsRunning = [] { return 0; };
    o.ExpModUpgradeMotor_Stop = REC0("expmod stop", 0);
    o.ExpModUpgradeMotor_WaitUntilDone = REC0("expmod wait", 0);
    o.MBus_Tools_StopAll = [] { rec("mbus stop"); };
    o.MBus_Tools_WaitAllStopped = [] { rec("mbus wait"); };
    o.CompanionCom_Stop = REC0("companion stop", 0);
    o.CompanionServerCom_Stop = REC1("server stop", 0);
    o.CompanionClientCom_Stop = REC1("client stop", 0);
    o.CompanionCom_WaitForStop = REC0("companion wait", 0);
    o.CompanionServerCom_WaitForStop = REC1("server wait", 0);
    o.CompanionClientCom_WaitForStop = REC1("client wait", 0);
    o.ShareCom_Stop = REC0("share stop", 0);
    o.ShareCom_WaitForStop = REC0("share wait", 0);
    o.OpMenu_StopAllMotors = REC0("panel stop", 0);
    o.IOUnit_IsActiveExternal = [](int i) { return i == activeUnit ? 1 : 0; };
    o.IOUnit_CreateThreadIsRunning = [] { return 0; };
    o.Appmotor_SetRestoreModeAfterCycles = REC1("restore mode", 0);
    // Restore mode reads as set as soon as it is asked for, so its wait never adds seconds.
    o.Appmotor_IsRestoreModeSet = [] { return 1; };
    o.ComMotor_IsActive = [](int) { return 0; };
    o.ZEBCOM_Master_StopRunningThread = REC0("zebcom stop", 0);
    o.ComMotor_GetZEBCOMMotor = [](int) -> void* { return nullptr; };
    // With the default of 0 the thread has already ended; with 61 it runs until the counter
    // reaches 61; with -1 it never ends.
    o.ModbusTcp_IsUpdateThreadRunning = [] { return tcpStopsAfter < 0 || seconds < tcpStopsAfter ? 1 : 0; };
    o.ModbusTcp_StopUpdateThread = REC0("tcp stop", 0);
    o.ModbusTcp_CancelStopUpdateThread = REC0("tcp cancel", 0);
    o.FileRes_IsUpdateThreadRunning = [] { return 0; };
    o.ModbusSlave_IsEnabled = [] { return 1; };
    o.ModbusSlave_GetRtuActive = [] { return 1; };
    o.ModbusSlave_GetTcpActive = [] { return 0; };
    // A 3-second response time-out gives the RTU wait its limit of 4 seconds, the time-out plus
    // one.
    o.ModbusSlave_GetRtuTimeout = [] { return 3; };
    o.ModbusSlave_StopRtuSlaveThread = REC1("rtu stop", 0);
    o.ModbusSlave_IsRtuSlaveRunning = [] { return rtuStopsAfter < 0 || seconds < rtuStopsAfter ? 1 : 0; };
    o.mqueue_api_is_mail_thread_running = [] { return 0; };
  }
  void TearDown() override {
    System_ResetJobOps();
    System_ResetJobState();
  }
  std::string Calls() const {
    std::string out;
    for (const std::string& c : calls) out += c + ";";
    return out;
  }
  // stopped holds the parts this run marked as stopped. A nonzero stopRequest makes the sequence
  // return -2.
  SystemStoppedParts stopped{};
  SharedWord<int32_t> stopRequest = 0;
};

// The calls that every run makes, ending with the stop-all request of type 11. Each test appends
// whatever follows it.
const char* quietOrder =
    "alarmlog stop;expmod stop;expmod wait;mbus stop;mbus wait;companion stop;server stop;client stop;"
    "companion wait;server wait;client wait;share stop;share wait;panel stop;ask 11;";

TEST_F(StopOrderTest, QuietSystemStopsInOrderAndReachesRestoreMode) {
  ASSERT_EQ(system_StopForRestore(&stopped, &stopRequest), 0);
  EXPECT_EQ(Calls(), std::string(quietOrder) + "restore mode;zebcom stop;rtu stop;");
  EXPECT_TRUE(stopped.AlarmLogs);
  EXPECT_TRUE(stopped.NotCompleted);
  EXPECT_FALSE(stopped.BkgLoop || stopped.Mail || stopped.Portal);
  EXPECT_EQ(seconds, 2);  // the pause after the applications stopped
}

TEST_F(StopOrderTest, BoundedWaitsFailTheRestoreWhenAPartDoesNotStopInTime) {
  struct Case {
    int tcp, rtu;
    int result;
    const char* message;
    int seconds;
  } cases[] = {
      {2 + 59, 0, 0, "", 2 + 59},                                                    // just in time
      {-1, 0, -1, "Could not stop ModbusTcp Update Thread, exiting restore.", 2 + 60},
      {0, 2 + 4, 0, "", 2 + 4},                                                      // response time-out 3 s + 1
      {0, -1, -1, "Could not stop Modbus RTU slave, exiting restore.", 2 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tcp) + "/" + std::to_string(c.rtu));
    // SetUp also resets the fake seconds. For example, case {-1,0} sums the 2-second pause and the
    // 60 seconds the TCP wait spends before giving up, which is 62.
    SetUp();
    tcpStopsAfter = c.tcp;
    rtuStopsAfter = c.rtu;
    System_JobState().RestoreActive = 1;  // messages go to the restore text
    EXPECT_EQ(system_StopForRestore(&stopped, &stopRequest), c.result);
    EXPECT_STREQ(System_GetRestoreErrMsg(), c.message);
    EXPECT_EQ(seconds, c.seconds);
    if (c.tcp < 0) {
      EXPECT_NE(Calls().find("tcp cancel;"), std::string::npos);
    }
  }
}

// Because the refusal ends the sequence at the ask, unit 3 is never handled, restore mode is never
// requested and NotCompleted stays false.
TEST_F(StopOrderTest, RefusedStopAllEndsTheSequenceBeforeAnyIOUnit) {
  stopAllRefused = true;
  activeUnit = 3;
  System_JobState().RestoreActive = 1;
  EXPECT_EQ(system_StopForRestore(&stopped, &stopRequest), -1);
  EXPECT_EQ(Calls(), quietOrder);
  EXPECT_STREQ(System_GetRestoreErrMsg(), "Failed to stop all Applications.");
  EXPECT_FALSE(stopped.NotCompleted);
}

TEST_F(StopOrderTest, ActiveExternalUnitsAreStoppedOneBySecondAndAStopRequestInterrupts) {
  // Unit 7 adds a second ask of type 11 and one more second of waiting, which makes the total 2 +
  // 1.
  activeUnit = 7;
  EXPECT_EQ(system_StopForRestore(&stopped, &stopRequest), 0);
  EXPECT_NE(Calls().find("ask 11;ask 11;restore mode;"), std::string::npos) << Calls();
  EXPECT_EQ(seconds, 2 + 1);
  // SetUp leaves the stopRequest member as it is, so setting it afterwards is what interrupts the
  // next run, which ends right after the first ask.
  SetUp();
  stopRequest = 1;
  EXPECT_EQ(system_StopForRestore(&stopped, &stopRequest), -2);
  EXPECT_EQ(Calls(), quietOrder);
}

}  // namespace
