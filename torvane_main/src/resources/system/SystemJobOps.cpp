// The services of the maintenance jobs: the defaults from the modules below the resource types,
// and the request transport over the parameter-bank socket.
#include <unistd.h>

#include <cstring>

#include "AlarmLog.h"
#include "ComMotor.h"
#include "CompanionPending.h"
#include "Event.h"
#include "ExpModUpgradeMotor.h"
#include "FileRes.h"
#include "IOUnit.h"
#include "MBus_Tools.h"
#include "ModbusPending.h"
#include "ModbusTcp.h"
#include "PortalUpdate.h"
#include "OpMenuThreads.h"
#include "PBInterfClient.h"
#include "ResourcesPending.h"
#include "Session.h"
#include "SharePending.h"
#include "SystemJobs.h"
#include "Zebcom.h"
#include "ZebcomMotor.h"

namespace {

// One request over the bank's socket with the time-out of 120 s that every job request has; the
// credential and client address stay empty (the bank knows the job by the peer's user).
int systemJobs_Ask(const char* body, uint32_t type, uint8_t* reply, uint32_t capacity) {
  // A null body or reply, or a capacity that cannot hold more than the header, returns -1 before
  // any request is sent.
  if (!body || !reply || capacity <= static_cast<uint32_t>(PBINTERF_HEADER_SIZE)) return -1;
  PBInterfHeader h{};
  h.magic = PBINTERF_MAGIC;
  // The length counts the terminating NUL, so the bank receives the body as a C string.
  h.length = static_cast<uint32_t>(strlen(body) + 1);
  h.type = type;
  timeval timeout{120, 0};
  // Zeroing the whole area first means a short or absent answer leaves an empty text after the
  // header rather than bytes of an earlier request.
  memset(reply, 0, capacity);
  // The last byte stays NUL, so a reply cut at the capacity is still a text.
  int rc = PBInterf_AskAndWait(body, &h, reply, capacity - 1, &timeout);
  reply[capacity - 1] = '\0';
  return rc;
}

// Default wait of the jobs, in whole seconds; tests replace it so that the stop order's waits cost
// no time.
void systemJobs_Sleep(unsigned seconds) { sleep(seconds); }
// The default watchdog entry does nothing, so jobs run on the defaults feed no watchdog through
// it.
void systemJobs_NoKick() {}

// Value-initialisation leaves every entry null; only the entries of the modules below are filled
// here, so the application-motor and mail entries stay null until System_SetJobOps fills them, and
// the restore code tests them (or a guarding partner entry) for null before calling.
SystemJobOps systemJobs_Defaults() {
  SystemJobOps o{};
  o.alarmlog_Stop = alarmlog_Stop;
  o.alarmlog_Start = alarmlog_Start;
  o.alarmlog_EraseAll = alarmlog_EraseAll;
  o.SdCardRes_IsUpdateThreadRunning = SdCardRes_IsUpdateThreadRunning;
  o.SdCardRes_StopUpdateThread = SdCardRes_StopUpdateThread;
  o.PortalUpdateThread_IsRunning = PortalUpdateThread_IsRunning;
  o.PortalUpdateThread_Stop = PortalUpdateThread_Stop;
  o.PortalUpdateThread_Run = PortalUpdateThread_Run;
  // These two entries adapt signatures: the stop takes an argument the entry lacks, so null is
  // passed, and the wait returns nothing, so the comma operator yields 0. Captureless lambdas
  // convert to plain function pointers.
  o.ExpModUpgradeMotor_Stop = [] { return ExpModUpgradeMotor_Stop(nullptr); };
  o.ExpModUpgradeMotor_WaitUntilDone = [] { return ExpModUpgradeMotor_WaitUntilDone(), 0; };
  o.MBus_Tools_StopAll = MBus_Tools_StopAll;
  o.MBus_Tools_WaitAllStopped = MBus_Tools_WaitAllStopped;
  o.CompanionCom_Stop = CompanionCom_Stop;
  o.CompanionServerCom_Stop = CompanionServerCom_Stop;
  o.CompanionClientCom_Stop = CompanionClientCom_Stop;
  o.CompanionCom_WaitForStop = CompanionCom_WaitForStop;
  o.CompanionServerCom_WaitForStop = CompanionServerCom_WaitForStop;
  o.CompanionClientCom_WaitForStop = CompanionClientCom_WaitForStop;
  o.ShareCom_Stop = ShareCom_Stop;
  o.ShareCom_WaitForStop = ShareCom_WaitForStop;
  o.OpMenu_StopAllMotors = OpMenu_StopAllMotors;
  o.OpMenu_StartAllMotors = OpMenu_StartAllMotors;
  o.IOUnit_IsActiveExternal = IOUnit_IsActiveExternal;
  o.IOUnit_CreateThreadIsRunning = IOUnit_CreateThreadIsRunning;
  o.ComMotor_IsActive = ComMotor_IsActive;
  o.ZEBCOM_Master_StopRunningThread = ZEBCOM_Master_StopRunningThread;
  o.ComMotor_GetZEBCOMMotor = ComMotor_GetZEBCOMMotor;
  o.ZEBCOM_Motor_Is_Active = ZEBCOM_Motor_Is_Active;
  o.ModbusTcp_IsUpdateThreadRunning = ModbusTcp_IsUpdateThreadRunning;
  o.ModbusTcp_StopUpdateThread = ModbusTcp_StopUpdateThread;
  o.ModbusTcp_CancelStopUpdateThread = ModbusTcp_CancelStopUpdateThread;
  o.FileRes_IsUpdateThreadRunning = FileRes_IsUpdateThreadRunning;
  o.FileRes_StopUpdateThread = FileRes_StopUpdateThread;
  o.ModbusSlave_IsEnabled = ModbusSlave_IsEnabled;
  o.ModbusSlave_GetRtuActive = ModbusSlave_GetRtuActive;
  o.ModbusSlave_GetTcpActive = ModbusSlave_GetTcpActive;
  o.ModbusSlave_GetRtuTimeout = ModbusSlave_GetRtuTimeout;
  o.ModbusSlave_GetTcpTimeout = ModbusSlave_GetTcpTimeout;
  o.ModbusSlave_StopRtuSlaveThread = ModbusSlave_StopRtuSlaveThread;
  o.ModbusSlave_StopTcpSlaveThread = ModbusSlave_StopTcpSlaveThread;
  o.ModbusSlave_IsRtuSlaveRunning = ModbusSlave_IsRtuSlaveRunning;
  o.ModbusSlave_IsTcpSlaveRunning = ModbusSlave_IsTcpSlaveRunning;
  o.ModbusSlave_SetRtuActive = ModbusSlave_SetRtuActive;
  o.ModbusSlave_SetTcpActive = ModbusSlave_SetTcpActive;
  o.Event_SetActive = Event_SetActive;
  o.Event_SetInactive = Event_SetInactive;
  o.User_EndSessionsExcept = User_EndSessionsExcept;
  o.Sleep = systemJobs_Sleep;
  o.Kick = systemJobs_NoKick;
  o.Ask = systemJobs_Ask;
  return o;
}

// Built at static initialisation; all users reach this one table through System_JobOps.
SystemJobOps systemJobs_Ops = systemJobs_Defaults();

}  // namespace

// A reference, so callers see entries filled or replaced after they took it.
SystemJobOps& System_JobOps() { return systemJobs_Ops; }

// Copies the incoming table and the current one into arrays of generic function pointers,
// overwrites each slot whose incoming pointer is non-null and writes the result back. A table with
// only Appmotor_IsRunning set changes that one slot; a null entry can never clear one. The
// static_assert stops the build if the struct ever holds padding or a member of another size.
void System_SetJobOps(const SystemJobOps& ops) {
  // Every entry is a function pointer of the same size: take the non-null ones.
  constexpr size_t n = sizeof(SystemJobOps) / sizeof(void (*)());
  static_assert(sizeof(SystemJobOps) == n * sizeof(void (*)()));
  using Fn = void (*)();
  Fn from[n], to[n];
  memcpy(from, &ops, sizeof from);
  memcpy(to, &systemJobs_Ops, sizeof to);
  for (size_t i = 0; i < n; i++)
    if (from[i]) to[i] = from[i];
  memcpy(&systemJobs_Ops, to, sizeof to);
}

// A whole-struct assignment, so the motor and mail entries filled through System_SetJobOps become
// null again.
void System_ResetJobOps() { systemJobs_Ops = systemJobs_Defaults(); }
