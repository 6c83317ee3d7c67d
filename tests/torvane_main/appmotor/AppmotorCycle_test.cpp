// The application motor's cycle driven pass by pass: every subsystem call is replaced by a
// recorder, the clocks are stepped by hand, and events are posted where the real threads would.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "Appmotor.h"
#include "AppmotorState.h"
#include "AppmotorSubsystems.h"
#include "EventGroup.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "TickGenerator.h"

namespace {
enum SubCall {
#define X(ret, name, params) call_##name,
  APPMOTOR_SUBSYSTEM_CALLS(X)
#undef X
};
const char* const subCallNames[] = {
#define X(ret, name, params) #name,
    APPMOTOR_SUBSYSTEM_CALLS(X)
#undef X
};

std::vector<std::string> trace;
void record(const std::string& what) {
  // Repeated calls (the fifty Modbus TCP motors) count as one step of the order.
  if (trace.empty() || trace.back() != what) trace.push_back(what);
}

template <int I, typename Fn>
struct Tracer;
template <int I, typename R, typename... A>
struct Tracer<I, R (*)(A...)> {
  static R fn(A...) {
    record(subCallNames[I]);
    if constexpr (!std::is_void_v<R>) {
      return R{};
    }
  }
};

// The fake clocks: monotonic milliseconds, and the wall clock's second that goes with them.
int64_t nowMs() { return FakeClock::MonoNsNow() / 1000000; }
void setNowMs(int64_t ms) {
  FakeClock::SetMonoNs(ms * 1000000);
  FakeClock::SetWall(1700000000 + ms / 1000);
}

void post(int event) { ASSERT_EQ(EventGroup_PostEvent(event), 0); }

std::vector<int64_t> statIntervalsMs;
std::map<std::string, int> budgets;
int startCycleResult = 1;

class AppmotorCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool created = false;  // the event pool is process-wide: one group for all tests
    if (!created) {
      ASSERT_EQ(Appmotor_CreateEvents(), 0);
      created = true;
    }
    const AppmotorEventIds& ev = AppmotorEvents;
    for (int e : {ev.TickEvent, ev.MeasureInputsEvent, ev.MeasureCycleEvent, ev.ZebcomErrorEvent,
                  ev.ZebcomReadyEvent, ev.PBRequestEvent, ev.PBInterfErrorEvent, ev.PBReqReply_DBDoneEvent,
                  ev.PBReqReply_ContinueRamEvent, ev.PBReqReply_ContinueOutputEvent, ev.PBWriteStepEvent})
      EventGroup_ClearEvent(e);
    Appmotor_ResetForTest();
    setNowMs(5000);
    trace.clear();
    statIntervalsMs.clear();
    budgets.clear();
    startCycleResult = 1;
#define X(ret, name, params) Appmotor_Sub.name = &Tracer<call_##name, decltype(AppmotorSubsystems::name)>::fn;
    APPMOTOR_SUBSYSTEM_CALLS(X)
#undef X
    // The board measurement answers each order of the second at once.
    Appmotor_Sub.Measure_RequestMeasure = [](int limited) {
      record("Measure_RequestMeasure(" + std::to_string(limited) + ")");
      post(AppmotorEvents.MeasureInputsEvent);
    };
    Appmotor_Sub.SystemStat_Update = [](int64_t interval, uint64_t, int64_t, int64_t, int64_t, int) {
      record("SystemStat_Update");
      statIntervalsMs.push_back(interval / 1000000);
    };
    Appmotor_Sub.GFBI_Motor_Update = [](void*, int, int phase) {
      record("GFBI_Motor_Update(" + std::to_string(phase) + ")");
      return 0;
    };
    Appmotor_Sub.ComMotor_GetMotor = [](int) -> void* { return nullptr; };
    Appmotor_Sub.GFBI_ModbusTcp_GetConnState = [](int) { return 0; };
    Appmotor_Sub.Measure_SetLed = [](int led, int) {
      record("Measure_SetLed(" + std::to_string(led) + ")");
      return 1;
    };
    // A started bus cycle ends at once.
    Appmotor_Sub.ZEBCOM_Motor_StartCycle = [](void*, int rw) {
      record("ZEBCOM_Motor_StartCycle(" + std::to_string(rw) + ")");
      if (startCycleResult == 1) post(AppmotorEvents.ZebcomReadyEvent);
      return startCycleResult;
    };
#define BUDGET(name)                                \
  Appmotor_Sub.name = [](int budgetMs) {            \
    record(#name);                                  \
    budgets[#name] = budgetMs;                      \
    return 0;                                       \
  };
    BUDGET(Alarm_UpdateValuesToDb)
    BUDGET(Channel_UpdateValuesToDb)
    BUDGET(IOChannel_UpdateValuesToDb)
    BUDGET(LogValue_UpdateValuesToDb)
    BUDGET(LogViewRcpt_UpdateValuesToDb)
    BUDGET(Curve_UpdateValuesToDb)
    BUDGET(TimeSchedule_UpdateValuesToDb)
    BUDGET(ScheduleRule_UpdateValuesToDb)
    BUDGET(IOUnit_UpdateValuesToDb)
    BUDGET(ShowResDef_UpdateValuesToDb)
#undef BUDGET
    Appmotor_StartLoop(&loop);
  }
  void TearDown() override {
    Appmotor_RestoreSubsystems();
    Appmotor_ResetForTest();
  }
  // Runs one pass with a tick that is already pending.
  void Pass() {
    post(AppmotorEvents.TickEvent);
    Appmotor_MainLoopPass(&loop);
  }
  static size_t Find(const std::string& what) {
    return std::find(trace.begin(), trace.end(), what) - trace.begin();
  }

  FakeClock clock;
  AppmotorLoop loop;
};

TEST_F(AppmotorCycle, OnePassCallsEverySubsystemInItsOrderAndServesRequestsByPriority) {
  const AppmotorEventIds& ev = AppmotorEvents;
  // Requests and reply steps waiting when the second begins; they are served during the wait for
  // the measured inputs, highest priority first, and only after the tick itself.
  Appmotor_Sub.Measure_RequestMeasure = [](int limited) { record("Measure_RequestMeasure(" + std::to_string(limited) + ")"); };
  Appmotor_Sub.PBInterf_GetRequest = [](uint32_t* length, uint32_t* type) -> uint8_t* {
    static uint8_t buffer[64];
    *length = 0;
    *type = 1;
    record("PBInterf_GetRequest");
    return buffer;
  };
  Appmotor_Sub.PBReqReply_Continue = [] {  // the lowest of all: the inputs arrive after it
    record("PBReqReply_Continue");
    post(AppmotorEvents.MeasureInputsEvent);
    return 0;
  };
  for (int e : {ev.PBReqReply_DBDoneEvent, ev.PBRequestEvent, ev.PBReqReply_ContinueRamEvent, ev.PBWriteStepEvent,
                ev.PBInterfErrorEvent, ev.PBReqReply_ContinueOutputEvent, ev.MeasureCycleEvent})
    post(e);
  loop.busDone = 1;  // the write cycle of the previous second has ended
  Pass();

  const std::vector<std::string> expected = {
      "SystemStat_Update", "User_SetSessionClock", "Measure_RequestMeasure(0)",
      // expansion-bus read cycle
      "ZEBCOM_Motor_Update", "ZEBCOM_Motor_StartCycle(0)",
      // per-second work
      "IOChannel_UpdateMOTimers", "Channel_UpdateManualOverrides", "IOChannel_GetActiveMOCount",
      "Channel_GetActiveManualOverrideCount", "System_SetActiveMO", "ZEBCOM_Motor_Update",
      "Connection_UpdateIOChannelSources",
      // served while waiting for the inputs: write step 76, request 60, socket failure 60, then 22, 21, 20
      "ParBank_WriteRequestStep", "PBInterf_GetRequest", "ParBank_ReadRequest", "PBInterf_Shutdown", "PBInterf_Init",
      "PBInterf_StartThread", "PBReqReply_ContinueDbReply", "PBReqReply_ContinueRamReply", "PBReqReply_Continue",
      "VandoBaseMeasure_OnInputsDone", "GFBI_Motor_Update(1)", "TimeSchedule_Update", "Connection_TransferToChannels",
      "SMHIForecast_Update", "Application_ComputeRunOrder", "Application_RunAll", "Alarm_Scan", "Alarm_GetStatusCount",
      "Measure_SetLed(1)", "Alarm_GetStatusCount", "Measure_SetLed(2)", "ZEBCOM_Master_IsErrorEventActive",
      "Alarm_GetStatusCount", "Measure_SetLed(0)", "AlarmGroup_UpdateAll", "Connection_TransferToIOChannels",
      "Measure_RequestOutputs", "ModbusRegDef_Update", "GFBI_Motor_Update(2)", "IOUnit_UpdateStatusAll",
      "Measure_SetLed(3)", "ModbusTcp_UpdateStatus", "ComMotor_UpdateStatistics", "ZEBCOM_Motor_StartCycle(1)",
      "Channel_UpdateCycle", "LogView_Update", "Alarm_UpdateValuesToDb", "ExtDevMail_Update",
      "PortaUpdateThread_SyncRegs", "BkgLoop_SyncFromSystem", "SensorTypeDef_IsDirMissing", "Event_IsActive",
      "User_ExpireSessions", "System_TakeNotesChangedFlag", "FileRes_UpdateSymbolLibs",
      // hardware check
      "I2C_GetErrorConditions", "VandoBaseMeasure_GetHwErrors", "Measure_TakeLinkTrouble"};
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(loop.ticks, 1u);
  // The measurement cycle event was consumed without effect; the write cycle's end waits for the next second.
  EXPECT_EQ(EventGroup_PendingTotal(AppmotorEventGroup), 1);
}

TEST_F(AppmotorCycle, RequestTypesReachTheirHandlers) {
  static uint32_t requestType;
  Appmotor_Sub.PBInterf_GetRequest = [](uint32_t* length, uint32_t* type) -> uint8_t* {
    static uint8_t buffer[64];
    *length = 0;
    *type = requestType;
    return buffer;
  };
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {1, "ParBank_ReadRequest"},         {2, "ParBank_ReadRequest"},         {3, "User_LoginRequest"},
      {4, "User_SessionRequest"},         {5, "User_SessionRequest"},         {14, "User_SessionRequest"},
      {6, "ParBank_WriteRequest"},        {19, "ParBank_WriteRequest"},       {134, "ParBank_WriteRequest"},
      {7, "ParBank_BackupRequest"},       {8, "ParBank_RestoreEraseRequest"}, {9, "ParBank_CheckTableRequest"},
      {10, "ParBank_PostInitRequest"},    {11, "ParBank_RestoreRequest"},     {12, "User_ServiceLoginRequest"},
      {13, "ModbusSlave_DataRequest"},    {15, "ShareCom_ShareImportRequest"}, {16, "ShareCom_ShareExportRequest"},
      {17, "ShareCom_SubscriptionExportRequest"}, {18, "ParBank_ReadRequest"}, {129, "ParBank_ReadRequest"},
      {4000, "ParBank_ReadRequest"}};
  for (const auto& [type, handler] : cases) {
    trace.clear();
    requestType = type;
    Appmotor_HandleEvent(AppmotorEvents.PBRequestEvent);
    EXPECT_EQ(trace, std::vector<std::string>{handler}) << "request type " << type;
  }
  // No request in the buffer: nothing is called.
  Appmotor_Sub.PBInterf_GetRequest = [](uint32_t*, uint32_t*) -> uint8_t* { return nullptr; };
  trace.clear();
  EXPECT_EQ(Appmotor_HandleEvent(AppmotorEvents.PBRequestEvent), 0);
  EXPECT_TRUE(trace.empty());
}

TEST_F(AppmotorCycle, TicksDuringTheWaitsAreDroppedAndLogged) {
  LogCapture log;
  loop.busDone = 1;
  // A tick arrives while the motor waits for the bus, another one while it waits for the inputs.
  Appmotor_Sub.ZEBCOM_Motor_StartCycle = [](void*, int rw) {
    if (rw == 0) post(AppmotorEvents.TickEvent);
    post(AppmotorEvents.ZebcomReadyEvent);
    return 1;
  };
  Appmotor_Sub.Measure_RequestMeasure = [](int) {};
  Appmotor_Sub.Connection_UpdateIOChannelSources = [] {
    post(AppmotorEvents.TickEvent);
    post(AppmotorEvents.MeasureInputsEvent);
  };
  Pass();
  EXPECT_EQ(loop.ticks, 1u);
  EXPECT_EQ(log.Count("Missed a TickEvent."), 2);
  // Only the write cycle's end is left; the next second starts only with a new tick.
  EXPECT_EQ(EventGroup_PendingTotal(AppmotorEventGroup), 1);
}

TEST_F(AppmotorCycle, ATickDuringComputationStartsTheNextPassAtOnce) {
  // The applications overrun the second by 300 ms; the tick that fell due meanwhile stays pending.
  Appmotor_Sub.Application_RunAll = [] {
    if (nowMs() == 5000) {
      setNowMs(6300);
      post(AppmotorEvents.TickEvent);
    }
  };
  Pass();
  EXPECT_EQ(budgets["Alarm_UpdateValuesToDb"], (1000 - 1300) / 2);
  EXPECT_EQ(loop.leftMs, -300);
  // No new post: the pending tick is taken; budgets count from the moment it was taken.
  Appmotor_MainLoopPass(&loop);
  EXPECT_EQ(loop.ticks, 2u);
  EXPECT_EQ(statIntervalsMs, (std::vector<int64_t>{0, 1300}));
  EXPECT_EQ(budgets["Alarm_UpdateValuesToDb"], 500);
}

TEST_F(AppmotorCycle, WriteBacksFallOnTheirOwnSecondsWithATenthOfWhatIsLeft) {
  Appmotor_Sub.Channel_UpdateCycle = [] { setNowMs(nowMs() + 200); };  // the pass has used 200 ms by then
  std::map<std::string, std::vector<uint64_t>> seconds;
  for (int t = 1; t <= 930; t++) {
    budgets.clear();
    Pass();
    for (const auto& [name, budget] : budgets) {
      if (name == "Alarm_UpdateValuesToDb") {
        EXPECT_EQ(budget, 400);
        continue;
      }
      EXPECT_EQ(budget, 80) << name;
      if (seconds[name].size() < 2) seconds[name].push_back(loop.ticks);
    }
    setNowMs(5000 + 1000 * t);
  }
  const std::map<std::string, std::vector<uint64_t>> expected = {
      {"ShowResDef_UpdateValuesToDb", {11, 41}},    {"IOUnit_UpdateValuesToDb", {13, 43}},
      {"ScheduleRule_UpdateValuesToDb", {17, 47}},  {"TimeSchedule_UpdateValuesToDb", {19, 49}},
      {"Curve_UpdateValuesToDb", {20, 50}},         {"LogViewRcpt_UpdateValuesToDb", {25, 55}},
      {"IOChannel_UpdateValuesToDb", {27, 57}},     {"Channel_UpdateValuesToDb", {30, 60}},
      {"LogValue_UpdateValuesToDb", {895}}};
  EXPECT_EQ(seconds, expected);
}

TEST_F(AppmotorCycle, RestoreModeWaitsForTheBusAndOnlySwitchesTheOutputsOff) {
  // Asked while the bus is idle: in force at once.
  EXPECT_EQ(Appmotor_SetRestoreMode(), 1);
  EXPECT_TRUE(Appmotor_IsRestoreModeSet());
  Appmotor_ClearRestoreMode(0);
  // Asked while a read cycle is outstanding: pending until the bus reports back.
  Appmotor_State.busIdle = 0;
  EXPECT_EQ(Appmotor_SetRestoreMode(), 0);
  EXPECT_TRUE(Appmotor_IsRestoreModeSet());
  Appmotor_ClearRestoreMode(0);
  Appmotor_State.busIdle = 1;

  // Asked for after two passes: the third pass after the call runs in restore mode.
  EXPECT_EQ(Appmotor_SetRestoreModeAfterCycles(2), 0);
  for (int pass = 1; pass <= 3; pass++) {
    trace.clear();
    Pass();
    bool restoring = Find("VandoBaseMeasure_SwitchOffOutputs") < trace.size();
    EXPECT_EQ(restoring, pass == 3) << "pass " << pass;
    EXPECT_EQ(Find("Application_RunAll") < trace.size(), pass != 3) << "pass " << pass;
  }
  EXPECT_EQ(Appmotor_SetRestoreModeAfterCycles(5), 1);
  EXPECT_EQ(loop.ticks, 3u);  // the ticks still count in restore mode
}

TEST_F(AppmotorCycle, HardwareErrorsAskForARebootEveryPass) {
  LogCapture log;
  Appmotor_Sub.I2C_GetErrorConditions = [] { return 1; };
  Pass();
  Pass();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "WatchDog_RequestReboot"), 2);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "Event_SetActive"), 2);  // HW_ERROR never reads active here
  EXPECT_EQ(log.Count("I2C, SPI or UART error, using watchdog to restart."), 2);

  trace.clear();
  Appmotor_Sub.I2C_GetErrorConditions = [] { return 0; };
  Appmotor_Sub.Measure_TakeLinkTrouble = [] { return 1; };
  Pass();
  EXPECT_EQ(Find("WatchDog_RequestReboot"), trace.size());
  EXPECT_EQ(log.Count("UART error, but not enough to restart."), 1);
}

// ---- Tick generator ----

std::vector<int64_t> postTimesNs;
std::vector<long> deadlineNsecs;
int sleeps = 0;
void tickSleepUntil(const timespec* deadline) {
  int64_t now = FakeClock::MonoNsNow();
  postTimesNs.push_back(now);  // the tick of this round was posted just before
  deadlineNsecs.push_back(deadline->tv_nsec);
  int64_t d = deadline->tv_sec * 1000000000LL + deadline->tv_nsec;
  if (++sleeps == 3)
    FakeClock::SetMonoNs(d + 3000000000LL);  // held up for three seconds
  else if (d > now)
    FakeClock::SetMonoNs(d);  // a deadline already passed returns at once
  if (sleeps == 8) Appmotor_State.runFlag = 0;
}

TEST_F(AppmotorCycle, TickGeneratorPostsLateTicksBackToBack) {
  FakeClock::SetMonoNs(100250000000LL);  // 100.25 s
  TickGeneratorDeps deps;
  deps.sleepUntil = tickSleepUntil;
  TickGenerator_SetDeps(&deps);
  Appmotor_State.runFlag = 1;
  TickGenerator_Loop();
  TickGenerator_SetDeps(nullptr);
  auto at = [](double s) { return static_cast<int64_t>(s * 1e9 + 0.5); };
  EXPECT_EQ(postTimesNs, (std::vector<int64_t>{at(100.25), at(101.25), at(102.25), at(106.25), at(106.25), at(106.25),
                                               at(106.25), at(107.25)}));
  EXPECT_TRUE(std::all_of(deadlineNsecs.begin(), deadlineNsecs.end(), [](long n) { return n == 250000000; }));
  EXPECT_EQ(TickGenerator_GetSeconds(), 108);
  // Every tick is delivered: none merged, none skipped.
  EXPECT_EQ(EventGroup_PendingTotal(AppmotorEventGroup), 8);
}
}  // namespace
