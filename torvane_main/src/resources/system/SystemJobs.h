// The maintenance jobs of the SYSTEM resource: backups of one type or of all types, application
// templates, system restores and template restores. Each job runs in a thread of its own and
// changes resources only through parameter-bank requests over the bank's socket, so that every
// row is read and written by the application-motor thread that owns it.
//
// What the jobs need of the rest of the program goes through one table (SystemJobOps). Its
// defaults are the functions of the modules below the resource types; the application motor and
// the mail module, which lie above, fill their entries at start. Tests put recording functions in
// their place.
#pragma once

#include <cstdint>

#include "SharedWord.h"

struct SystemJobOps {
  // The application motor (filled by the motor at start; null: treated as done at once).
  int (*Appmotor_SetBackupMode)(int);
  int (*Appmotor_ClearBackupMode)(int);
  int (*Appmotor_IsRunning)();
  int (*Appmotor_SetRestoreMode)();
  int (*Appmotor_SetRestoreModeAfterCycles)(int);
  int (*Appmotor_IsRestoreModeSet)();
  int (*Appmotor_ClearRestoreMode)(int);
  int (*BkgLoop_IsRunning)();
  int (*BkgLoop_Stop)(void*);
  int (*BkgLoop_Run)();
  // The mail queue (filled by the mail module).
  int (*mqueue_api_is_mail_thread_running)();
  int (*mqueue_api_stop_mail_thread)(void*);
  int (*mqueue_api_run_mail_thread)();
  int (*mqueue_remove_all_mails_immediately)();
  int (*mqueue_api_lock_queue_control)();
  int (*mqueue_api_unlock_queue_control)();
  void (*mqueue_api_pause_mailproc)();
  void (*mqueue_api_resume_mailproc)();
  int (*mqueue_api_is_mailproc_paused)();
  int (*mqueue_api_mark_alarm_mails_as_old)();
  int (*mqueue_api_mark_log_mails_as_old)();
  // The parts that a full restore stops, in the order it stops them.
  int (*alarmlog_Stop)();
  int (*alarmlog_Start)(int, int, int, int);
  int (*alarmlog_EraseAll)();
  int (*SdCardRes_IsUpdateThreadRunning)();
  int (*SdCardRes_StopUpdateThread)(void*);
  int (*PortalUpdateThread_IsRunning)();
  int (*PortalUpdateThread_Stop)(void*);
  int (*PortalUpdateThread_Run)();
  int (*ExpModUpgradeMotor_Stop)();
  int (*ExpModUpgradeMotor_WaitUntilDone)();
  void (*MBus_Tools_StopAll)();
  void (*MBus_Tools_WaitAllStopped)();
  int (*CompanionCom_Stop)();
  int (*CompanionServerCom_Stop)(int);
  int (*CompanionClientCom_Stop)(int);
  int (*CompanionCom_WaitForStop)();
  int (*CompanionServerCom_WaitForStop)(int);
  int (*CompanionClientCom_WaitForStop)(int);
  int (*ShareCom_Stop)();
  int (*ShareCom_WaitForStop)();
  int (*OpMenu_StopAllMotors)();
  int (*OpMenu_StartAllMotors)();
  int (*IOUnit_IsActiveExternal)(int);
  int (*IOUnit_CreateThreadIsRunning)();
  int (*ComMotor_IsActive)(int);
  int (*ZEBCOM_Master_StopRunningThread)();
  void* (*ComMotor_GetZEBCOMMotor)(int);
  int (*ZEBCOM_Motor_Is_Active)(void*);
  int (*ModbusTcp_IsUpdateThreadRunning)();
  int (*ModbusTcp_StopUpdateThread)();
  int (*ModbusTcp_CancelStopUpdateThread)();
  int (*FileRes_IsUpdateThreadRunning)();
  int (*FileRes_StopUpdateThread)(void*);
  int (*ModbusSlave_IsEnabled)();
  int (*ModbusSlave_GetRtuActive)();
  int (*ModbusSlave_GetTcpActive)();
  int (*ModbusSlave_GetRtuTimeout)();
  int (*ModbusSlave_GetTcpTimeout)();
  int (*ModbusSlave_StopRtuSlaveThread)(int);
  int (*ModbusSlave_StopTcpSlaveThread)(int);
  int (*ModbusSlave_IsRtuSlaveRunning)();
  int (*ModbusSlave_IsTcpSlaveRunning)();
  void (*ModbusSlave_SetRtuActive)();
  void (*ModbusSlave_SetTcpActive)();
  int (*Event_SetActive)(int);
  int (*Event_SetInactive)(int);
  void (*User_EndSessionsExcept)(int);
  // The jobs' own waits: whole seconds; the watchdog entry of the running job.
  void (*Sleep)(unsigned seconds);
  void (*Kick)();
  // The job's requests to the parameter bank: body and request type; the reply (64-byte header,
  // then the body, always NUL-terminated) goes to reply. 0, 408 (no answer in time) or -1.
  int (*Ask)(const char* body, uint32_t type, uint8_t* reply, uint32_t capacity);
};

SystemJobOps& System_JobOps();
// The application motor and the mail module fill their entries; entries left null keep theirs.
void System_SetJobOps(const SystemJobOps& ops);
// All entries back to the defaults; for tests.
void System_ResetJobOps();

// Maintenance request types and the reply area of the jobs.
constexpr uint32_t SYSTEM_REQ_RESOURCE = 7;
constexpr uint32_t SYSTEM_REQ_ERASE = 8;
constexpr uint32_t SYSTEM_REQ_CHECK_TABLES = 9;
constexpr uint32_t SYSTEM_REQ_POST_INIT = 10;
constexpr uint32_t SYSTEM_REQ_RESTORE = 11;
constexpr int SYSTEM_BACKUP_REPLY_SIZE = 16384;
constexpr int SYSTEM_RESTORE_REPLY_SIZE = 4159;

// Backups and templates.
void system_StartBackupResource(int type, const char* eraseWord, int fileRes, const char* dataFile, int* code);
void system_StartBackupAll(int fileRes, const char* eraseWord, int* code);
int System_CreateAppTemplate(int app, int fileRes);
int System_StopBackupThread(void* arg);
// Whether the backup thread is alive; for tests that wait for its end.
int System_IsBackupThreadAlive();

// Restores.
void system_TryStartRestore(const char* command, const char* typeName, int type, int fileRes, const char* fileName,
                            int* code);
void system_StartRestore(const char* typeName, int type, int fileRes, const char* fileName, int* code);
int System_RestoreAppTemplate(int parent, int fileRes, const char* newName, int* code);
int System_StopRestoreThread(void* arg);
int System_IsRestoreThreadAlive();
void system_ResetBaseName();
// One CMD item through the bank as the restore job sends it; 0 or -1.
int system_StopResource(int index, const char* keyword, const char* word);
// The stop order of a full restore; 0, -1 after a failure (message set), -2 when a stop request
// interrupted it. What it stopped that the restore must start again itself is recorded.
struct SystemStoppedParts {
  bool BkgLoop, AlarmLogs, Portal, Mail, NotCompleted;
};
int system_StopForRestore(SystemStoppedParts* stopped, SharedWord<int32_t>* stopRequest);
// The system event set while a full restore runs (registered by the SYSTEM resource).
int System_GetApplicationRestoreEvent();

// Archive checks of both restore jobs.
int system_CheckRestoreFile(const char* text, const char* keyword, int keywordLength, double minimum,
                            const char* fileName);
int system_CheckSystemVersionInBackup(const char* archiveName, int isTemplate);
char* system_GetOneRestoreTemplateItem(char* position, char** keyword, int* kind, char** identifier);

// The resource type number of a keyword, -1 when none is registered.
int System_FindResourceType(const char* keyword);

// The SYSTEM commands other than the counters (backups, restores, upgrade, reboots, mail
// removal, factory reset, SD-card copies, pulse counters and LEDs): the item's answer code.
struct PutRequestItem;
int system_RunMaintenanceCommand(const char* word, PutRequestItem* item);
