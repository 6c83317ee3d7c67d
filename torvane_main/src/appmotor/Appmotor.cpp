/*
 * Sets up and serves the application motor. Appmotor_Init installs the other modules' hooks, opens
 * the UARTs, creates the prioritised event group from a table and starts the log, measurement and
 * parameter-bank subsystems in a fixed order; Appmotor_Run then starts the thread.
 * Appmotor_HandleEvent dispatches parameter-bank and Modbus events through the function table
 * Appmotor_Sub, choosing a request handler by request type. Backup mode and restore mode, with
 * restore's pending and countdown forms, live in Appmotor_State. The tick time is an atomic stored
 * by Appmotor_UpdateTickTime and read through Appmotor_GetTickTime by the script host, the
 * schedule and the log view.
 */
#include "Appmotor.h"

#include <curl/curl.h>

#include <atomic>

#include "AlarmLog.h"
#include "AppmotorState.h"
#include "AppmotorSubsystems.h"
#include "Event.h"
#include "Schedule.h"
#include "BkgLoop.h"
#include "ChangeLog.h"
#include "CompanionCom.h"
#include "DataLog.h"
#include "RestartLog.h"
#include "ResourceType.h"
#include "DBInterf.h"
#include "EventGroup.h"
#include "Log.h"
#include "MBus_Tools.h"
#include "ModbusPending.h"
#include "MailQueuePending.h"
#include "LogMail.h"
#include "LogView.h"
#include "PortalUpdate.h"
#include "ParBank.h"
#include "PBReqReply.h"
#include "PBInterf.h"
#include "PBReqCommon.h"
#include "MailQueueApi.h"
#include "msmtp_api.h"
#include "ResourcesConnect.h"
#include "ShareCom.h"
#include "TickGenerator.h"
#include "ResourcesPending.h"
#include "VandoBaseMeasure.h"
#include "ServProcClient.h"
#include "SSL_Util.h"
#include "ScriptHost.h"
#include "Network.h"
#include "SystemJobs.h"
#include "SystemStat.h"
#include "ThreadAttr.h"
#include "UART.h"
#include "Session.h"
#include "User.h"

AppmotorEventIds AppmotorEvents;
int AppmotorEventGroup = -1;
AppmotorState Appmotor_State;

namespace {
// 0 means no tick has been taken yet. It is atomic so that readers through Appmotor_GetTickTime
// need no lock.
std::atomic<time_t> appmotorTickTime{0};

// Priorities of the twelve events; a wait takes the highest pending one, equal ones in this order.
struct AppmotorEventDef {
  // Pointer to member: Appmotor_CreateEvents writes the id it gets into this field of
  // AppmotorEvents.
  int AppmotorEventIds::*id;
  int priority;
};
// The order here is also the order in which ids are requested. The three PBReqReply events, at 20
// to 22, rank below all others.
constexpr AppmotorEventDef appmotorEventDefs[] = {
    {&AppmotorEventIds::TickEvent, 100},
    {&AppmotorEventIds::MeasureInputsEvent, 90},
    {&AppmotorEventIds::MeasureCycleEvent, 90},
    {&AppmotorEventIds::ZebcomErrorEvent, 81},
    {&AppmotorEventIds::ZebcomReadyEvent, 80},
    {&AppmotorEventIds::PBRequestEvent, 60},
    {&AppmotorEventIds::PBInterfErrorEvent, 60},
    {&AppmotorEventIds::PBReqReply_DBDoneEvent, 20},
    {&AppmotorEventIds::PBReqReply_ContinueRamEvent, 21},
    {&AppmotorEventIds::PBReqReply_ContinueOutputEvent, 22},
    {&AppmotorEventIds::PBWriteStepEvent, 76},
    {&AppmotorEventIds::ModbusAccessEvent, 60},
};

// TIME and the TIME_ values of scripts: the second at which the current tick began, so that every
// application of one pass sees the same time. Before the first tick there is none: the wall clock.
double appmotorScriptTickTime() {
  // Example: before the first Appmotor_UpdateTickTime the atomic is 0 and the wall clock is
  // returned. After a tick stored as 1000, every call returns 1000.0 until the next tick.
  time_t t = Appmotor_GetTickTime();
  return static_cast<double>(t != 0 ? t : Appmotor_WallClock());
}

typedef int (*AppmotorRequestHandler)(uint8_t*, uint32_t, uint32_t);

// Request types with a handler of their own; every other type is a read.
AppmotorRequestHandler appmotorRequestHandler(uint32_t type) {
  AppmotorSubsystems& sub = Appmotor_Sub;
  switch (type) {
    case 3: return sub.User_LoginRequest;
    case 4: case 5: case 14: return sub.User_SessionRequest;
    case 6: case 19: case 134: return sub.ParBank_WriteRequest;
    case 7: return sub.ParBank_BackupRequest;
    case 8: return sub.ParBank_RestoreEraseRequest;
    case 9: return sub.ParBank_CheckTableRequest;
    case 10: return sub.ParBank_PostInitRequest;
    case 11: return sub.ParBank_RestoreRequest;
    case 12: return sub.User_ServiceLoginRequest;
    case 13: return sub.ModbusSlave_DataRequest;
    case 15: return sub.ShareCom_ShareImportRequest;
    case 16: return sub.ShareCom_ShareExportRequest;
    case 17: return sub.ShareCom_SubscriptionExportRequest;
    default: return sub.ParBank_ReadRequest;
  }
}

// Restore mode asked for now: in force when no bus cycle is outstanding, else pending until it ends.
void appmotorEnterRestoreMode() {
  AppmotorState& s = Appmotor_State;
  // Already in restore mode: nothing changes and no pending flag is set.
  if (s.restore) return;
  if (s.busIdle)
    s.restore = 1;
  else
    s.restorePending = 1;
}
}  // namespace

void Appmotor_RestoreOnBusIdle() {
  AppmotorState& s = Appmotor_State;
  // Promotes a deferred request. With none pending it changes nothing.
  if (s.restorePending) {
    s.restorePending = 0;
    s.restore = 1;
  }
}

void Appmotor_CountDownRestore() {
  AppmotorState& s = Appmotor_State;
  // 0 means no countdown. Appmotor_SetRestoreModeAfterCycles(n) stores n + 1, so with n = 2 the
  // third call counts 1 down to 0 and requests restore mode. n = -1 stores 0, and no countdown
  // runs.
  if (s.restoreCountdown != 0 && --s.restoreCountdown == 0) appmotorEnterRestoreMode();
}

int Appmotor_CreateEvents() {
  AppmotorEventGroup = EventGroup_Create();
  if (AppmotorEventGroup < 0) return -1;
  // Returns -1 at the first failed add. Ids already given keep their values and the group is not
  // removed.
  for (const auto& def : appmotorEventDefs) {
    int id = EventGroup_AddEvent(AppmotorEventGroup, def.priority);
    if (id < 0) return -1;
    AppmotorEvents.*def.id = id;
  }
  return 0;
}

int Appmotor_Init() {
  AppmotorState& s = Appmotor_State;
  // Hooks are installed before any module below is initialised.
  Appmotor_InstallHooks();
  // The share exchange thread runs only in a program with a running motor: it waits for the
  // motor's start-up and schedules by its tick.
  static constexpr ShareComMotorHooks shareMotor = {TickGenerator_GetSeconds, Appmotor_GetStartupState};
  // The table has static storage, so the pointer stays valid after Init returns.
  ShareCom_SetMotorHooks(&shareMotor);
  s.uartFieldBus1 = UART_Create("/dev/ttymxc1");
  s.uartFieldBus2 = UART_Create("/dev/ttymxc2");
  s.uartZebFieldBus = UART_Create("/dev/ttymxc4");
  s.uartZebcom = UART_Create("/dev/ttymxc4");

  DBInterf_CheckClearLogFlags();
  // Reads the alive file and registers the restart event. RestartLog_Startup, which queues the
  // restart entries, runs only after alarmlog_Start below.
  RestartLog_Init();
  SSL_Util_Init();
  // The companion threads wait for the main loop before they talk to the bank.
  CompanionComHooks companionHooks{[] { return Appmotor_GetStartupState() >= 2 ? 1 : 0; }, nullptr};
  CompanionCom_SetHooks(&companionHooks);
  // A failed curl init is only logged, and Init carries on.
  CURLcode curlRc = curl_global_init(CURL_GLOBAL_SSL);
  if (curlRc != CURLE_OK) TVLOG_ERROR("Failed to initialize CURL (error %d)", static_cast<int>(curlRc));

  // Must come before every init below that takes an event id. Failures here and in the
  // parameter-bank steps end Init with -1; the other failures are only logged.
  if (Appmotor_CreateEvents() != 0) return -1;

  if (VandoBaseMeasure_Init(40, AppmotorEvents.MeasureInputsEvent, AppmotorEvents.MeasureCycleEvent) != 0)
    TVLOG_ERROR("Failed to initialize Vando Base Measure.");
  if (PortalUpdateThread_Init(-1) != 0) TVLOG_ERROR("Failed to init portal update thread.");
  if (BkgLoop_Init(-1) != 0) TVLOG_ERROR("Failed to initiate backgound loop.");
  if (ServProcInterf_Init() == 0) TVLOG_ERROR("Failed to initiate Service process interface.");

  int datalogRc = datalog_Start(3, -1, -1);
  int changelogRc = changelog_Start(3, -1, -1);
  // The alarm log starts with its update and socket sides on at priority -1. The note callback is
  // set only when the start returns 0. All three results later reach Appmotor_HandleLogDbsResult.
  int alarmlogRc = alarmlog_Start(1, -1, 1, -1);
  if (alarmlogRc == 0) alarmlog_SetNoteChangedCallback([](int) { System_NotesChanged(); });
  User_SetNoteCounter([](int64_t since) { return alarmlog_CountNotesSince(static_cast<int>(since)); });

  if (PBReqCommon_InitPool() != 0) return -1;
  if (ParBank_Init(Resources_GetStartList(), AppmotorEvents.PBWriteStepEvent) == -1) return -1;
  if (PBInterf_Init(AppmotorEvents.PBRequestEvent, AppmotorEvents.PBInterfErrorEvent) == -1) return -1;
  ModbusSlave_SetMotorEvent(AppmotorEvents.ModbusAccessEvent);
  if (PBReqReply_Init(AppmotorEvents.PBReqReply_DBDoneEvent, 2, 1, AppmotorEvents.PBReqReply_ContinueOutputEvent,
                      AppmotorEvents.PBReqReply_ContinueRamEvent) == -1)
    return -1;

  if (IOUnit_StartUpInit() != 1) TVLOG_ERROR("IOUnit_StartUpInit failed");
  if (SystemStat_Init() == 0) TVLOG_ERROR("SystemStat_Init() failed");
  // Runs after alarmlog_Start, so the restart entries go to a started log. It also starts the
  // restart log's thread.
  RestartLog_Startup();
  UpgradeEvent_Validate();
  Appmotor_HandleLogDbsResult(alarmlogRc, changelogRc, datalogRc);

  s.hwErrorEvent = Event_Register("HW_ERROR", 0, 0x8000000, "HW_ERROR");
  s.sensorDirMissingEvent = Event_Register("SENSOR_DIR_MISSING", 0, 0x4000000, "SENSOR_DIR_MISSING");
  MBus_Tools_Init();
  return 0;
}

void Appmotor_InstallHooks() {
  Resources_Connect();
  // Password digests are slow on purpose: they are worked out on the socket thread.
  PBInterf_SetPrepare(Session_PrepareRequest);
  static constexpr SystemUpperQueries systemQueries = {mqueue_api_is_mailproc_paused, mqueue_api_get_alarm_queue_length,
                                                       mqueue_api_get_log_queue_length, BkgLoop_GetServiceProcessVersion};
  System_SetUpperQueries(&systemQueries);
  SystemJobOps jobOps{};
  jobOps.Appmotor_SetBackupMode = Appmotor_SetBackupMode;
  jobOps.Appmotor_ClearBackupMode = Appmotor_ClearBackupMode;
  jobOps.Appmotor_IsRunning = Appmotor_IsRunning;
  jobOps.Appmotor_SetRestoreMode = Appmotor_SetRestoreMode;
  jobOps.Appmotor_SetRestoreModeAfterCycles = Appmotor_SetRestoreModeAfterCycles;
  jobOps.Appmotor_IsRestoreModeSet = Appmotor_IsRestoreModeSet;
  jobOps.Appmotor_ClearRestoreMode = Appmotor_ClearRestoreMode;
  jobOps.BkgLoop_IsRunning = BkgLoop_IsRunning;
  jobOps.BkgLoop_Stop = BkgLoop_Stop;
  jobOps.BkgLoop_Run = BkgLoop_Run;
  jobOps.mqueue_api_is_mail_thread_running = mqueue_api_is_mail_thread_running;
  jobOps.mqueue_api_stop_mail_thread = mqueue_api_stop_mail_thread;
  jobOps.mqueue_api_run_mail_thread = mqueue_api_run_mail_thread;
  jobOps.mqueue_remove_all_mails_immediately = mqueue_remove_all_mails_immediately;
  jobOps.mqueue_api_lock_queue_control = mqueue_api_lock_queue_control;
  jobOps.mqueue_api_unlock_queue_control = mqueue_api_unlock_queue_control;
  jobOps.mqueue_api_pause_mailproc = mqueue_api_pause_mailproc;
  jobOps.mqueue_api_resume_mailproc = mqueue_api_resume_mailproc;
  jobOps.mqueue_api_is_mailproc_paused = mqueue_api_is_mailproc_paused;
  jobOps.mqueue_api_mark_alarm_mails_as_old = mqueue_api_mark_alarm_mails_as_old;
  jobOps.mqueue_api_mark_log_mails_as_old = mqueue_api_mark_log_mails_as_old;
  System_SetJobOps(jobOps);
  TimeSchedule_SetTickSource(Appmotor_GetTickTime);
  Mail_ConnectResources();
  LogMail_ConnectResources();
  LogView_SetTickSource(Appmotor_GetTickTime);
  // ScriptHost and ParBank hooks are read, changed and written back, so members not set here keep
  // their values.
  ScriptHost host = ScriptHost_Get();
  host.GetTickTime = appmotorScriptTickTime;
  host.GetStatistic = SystemStat_GetStatistic;
  ScriptHost_Set(&host);
  ParBankHooks hooks = ParBank_GetHooks();
  hooks.IsInBackupMode = Appmotor_IsInBackupMode;
  hooks.UpdateChangeEntry = CLUpdateHandler_UpdateChangeEntry;
  hooks.DiscardChangeEntry = CLUpdateHandler_DiscardChangeEntry;
  ParBank_SetHooks(&hooks);
  ResourceType_SetChangeRecorder(CLUpdateHandler_InsertChangeEntry);
}

void Appmotor_HandleLogDbsResult(int alarmlog, int changelog, int datalog) {
  const char* id = "DB_ERROR_EVENT";
  // Registered on every call. A handle below 1 is logged but still passed to Event_SetActive or
  // Event_SetInactive.
  int handle = Event_Register(id, 0, 0x8000000, id);
  if (handle < 1) TVLOG_ERROR("failed to register event '%s'", id);
  // Any nonzero result activates the event; only all three at 0 inactivates it. Example: (0, 0,
  // -1) activates it.
  if (alarmlog != 0 || changelog != 0 || datalog != 0) {
    TVLOG_ERROR("found failing result from a logging database (alarmlog = %i, changelog = %i, datalog = %i)",
                alarmlog, changelog, datalog);
    if (Event_SetActive(handle) == 0) TVLOG_ERROR("failed to activate the event '%s'", id);
  } else if (Event_SetInactive(handle) == 0) {
    TVLOG_ERROR("failed to inactivate the event '%s'", id);
  }
}

int Appmotor_Run() {
  PBInterf_StartThread(-1);
  // runFlag, which Appmotor_IsRunning reports, is set before the thread is created. The result is
  // Thread_Create's. The parameter-bank interface thread starts first.
  Appmotor_State.runFlag = 1;
  return Thread_Create(nullptr, 20, true, Appmotor, nullptr);
}

int Appmotor_IsRunning() { return Appmotor_State.runFlag; }
int Appmotor_GetStartupState() { return Appmotor_State.startupState; }
int Appmotor_PostTickEvent() { return EventGroup_PostEvent(AppmotorEvents.TickEvent); }

time_t Appmotor_UpdateTickTime() {
  // Stores and returns the same wall-clock second, so the caller and later readers agree on the
  // tick's time.
  time_t now = Appmotor_WallClock();
  appmotorTickTime = now;
  return now;
}
time_t Appmotor_GetTickTime() { return appmotorTickTime; }
void* Appmotor_GetZebcomMainMotor() { return Appmotor_State.zebcomMainMotor; }

int Appmotor_SetBackupMode(int x) {
  // Returns its argument unchanged, as Appmotor_ClearBackupMode does; both are installed as system
  // job ops.
  Appmotor_State.backup = 1;
  return x;
}
int Appmotor_ClearBackupMode(int x) {
  Appmotor_State.backup = 0;
  return x;
}
int Appmotor_IsInBackupMode() { return Appmotor_State.backup; }

int Appmotor_SetRestoreMode() {
  appmotorEnterRestoreMode();
  // 1 when restore mode took effect now, 0 when it waits for the bus to be idle.
  return Appmotor_State.restore;
}

int Appmotor_SetRestoreModeAfterCycles(int n) {
  // Returns 1 without arming a countdown when restore mode is in force. A pending request does not
  // count here.
  if (Appmotor_State.restore) return 1;
  Appmotor_State.restoreCountdown = n + 1;
  return 0;
}

// Also clears the pending flag and the countdown, so neither can bring restore mode back later.
int Appmotor_ClearRestoreMode(int x) {
  AppmotorState& s = Appmotor_State;
  s.restore = 0;
  s.restorePending = 0;
  s.restoreCountdown = 0;
  return x;
}

// A deferred request already counts as set.
int Appmotor_IsRestoreModeSet() { return Appmotor_State.restore || Appmotor_State.restorePending; }

int Appmotor_HandleEvent(int event) {
  AppmotorSubsystems& sub = Appmotor_Sub;
  const AppmotorEventIds& ev = AppmotorEvents;
  // Recomputed on every call. It is false for the tick, measure and Zebcom events, which also fall
  // through to the final return of 0.
  Appmotor_State.requestServed =
      event == ev.PBRequestEvent || event == ev.ModbusAccessEvent || event == ev.PBWriteStepEvent ||
      event == ev.PBReqReply_ContinueOutputEvent || event == ev.PBReqReply_ContinueRamEvent ||
      event == ev.PBReqReply_DBDoneEvent;
  if (event == ev.PBRequestEvent) {
    uint32_t length = 0, type = 0;
    uint8_t* request = sub.PBInterf_GetRequest(&length, &type);
    // No request waiting: returns 0.
    if (!request) return 0;
    return appmotorRequestHandler(type)(request, length, type);
  }
  if (event == ev.PBReqReply_ContinueOutputEvent) return sub.PBReqReply_ContinueDbReply();
  if (event == ev.PBReqReply_ContinueRamEvent) return sub.PBReqReply_ContinueRamReply();
  if (event == ev.PBReqReply_DBDoneEvent) return sub.PBReqReply_Continue();
  if (event == ev.PBInterfErrorEvent) {
    sub.PBInterf_Shutdown();
    // A failed re-init goes to Appmotor_HandleMajorError, and the interface thread is started
    // either way; its result is returned.
    if (sub.PBInterf_Init(ev.PBRequestEvent, ev.PBInterfErrorEvent) == -1) Appmotor_HandleMajorError(1);
    return sub.PBInterf_StartThread(-1);
  }
  if (event == ev.PBWriteStepEvent) return sub.ParBank_WriteRequestStep();
  if (event == ev.ModbusAccessEvent) return sub.ModbusSlave_ServeAccess();
  return 0;
}

int Appmotor_HandleMajorError(int code) {
  TVLOG_ERROR(" %d ", code);
  return 0;
}

void Appmotor_ResetForTest() {
  // Also clears the tick time, so Appmotor_GetTickTime returns 0 and script time falls back to the
  // wall clock.
  Appmotor_State.Reset();
  appmotorTickTime = 0;
  // The modules that read the motor's tick time go back to the clock: a tick time of 0 would be
  // their time for every test that follows in the same program.
  TimeSchedule_SetTickSource(nullptr);
  LogView_SetTickSource(nullptr);
}
