// SYSTEM: the single row (index 1) through which the web interface, the service process, the
// operator panel and the companion link read the controller's own state and settings, and give
// the system commands. Most columns are live values computed when read; the stored ones live in
// module variables and in the table. Everything runs on the application-motor thread.
#pragma once

#include <cstdint>

#include "ParBank.h"

struct PutRequestItem;
struct Tokenizer;

enum : int {
  SYSTEM_COL_I = 1, SYSTEM_COL_EPOCHTIME, SYSTEM_COL_LOCALTIME, SYSTEM_COL_UTCTIME, SYSTEM_COL_TIMEZONE,
  SYSTEM_COL_USENTP, SYSTEM_COL_NTPSERVER, SYSTEM_COL_NTP1SERVER, SYSTEM_COL_NTP2SERVER, SYSTEM_COL_NTP3SERVER,
  SYSTEM_COL_NTP4SERVER, SYSTEM_COL_PROCESSID, SYSTEM_COL_SSH, SYSTEM_COL_HTTP, SYSTEM_COL_ETHDEFAULTGATEWAY,
  SYSTEM_COL_ETH0DHCP, SYSTEM_COL_ETH0MAC, SYSTEM_COL_ETH0IP, SYSTEM_COL_ETH0NETMASK, SYSTEM_COL_ETH0GATEWAY,
  SYSTEM_COL_ETH0STATICIP, SYSTEM_COL_ETH0STATICNETMASK, SYSTEM_COL_ETH0STATICGATEWAY, SYSTEM_COL_ETH1DHCP,
  SYSTEM_COL_ETH1MAC, SYSTEM_COL_ETH1IP, SYSTEM_COL_ETH1NETMASK, SYSTEM_COL_ETH1STATICIP,
  SYSTEM_COL_ETH1STATICNETMASK, SYSTEM_COL_DNS1, SYSTEM_COL_DNS2, SYSTEM_COL_DNS3, SYSTEM_COL_STATICDNS1,
  SYSTEM_COL_STATICDNS2, SYSTEM_COL_STATICDNS3,
  SYSTEM_COL_STAT_FIRST = 36,  // StatLastAppMRunTime .. StatTmpFsTot
  SYSTEM_COL_STAT_LAST = 70,
  SYSTEM_COL_SWVERSIONAPPVANDO = 71, SYSTEM_COL_SWVERSIONAPPSERVICE, SYSTEM_COL_SWVERSIONKERNEL,
  SYSTEM_COL_SWVERSIONKERNELUNAME, SYSTEM_COL_SWVERSIONRESCUE, SYSTEM_COL_SWVERSIONROOTFS, SYSTEM_COL_SWRELEASE,
  SYSTEM_COL_HWVERSION, SYSTEM_COL_SERIALNUMBER, SYSTEM_COL_SYSBACKUPPASSWORD, SYSTEM_COL_SYSRESTOREPASSWORD,
  SYSTEM_COL_PERBACKUPPERIOD, SYSTEM_COL_PERBACKUPOFFSET, SYSTEM_COL_BACKUPSTATUS, SYSTEM_COL_RESTORESTATUS,
  SYSTEM_COL_BACKUPRESULT, SYSTEM_COL_RESTORERESULT, SYSTEM_COL_FACTORYRESTORED, SYSTEM_COL_BACKUPERRMSG,
  SYSTEM_COL_RESTOREERRMSG, SYSTEM_COL_TEMPLATEAPPINDEX, SYSTEM_COL_CMD, SYSTEM_COL_BACKUPFILERES,
  SYSTEM_COL_MODULENAME, SYSTEM_COL_MODULEADDRESS, SYSTEM_COL_SCRIPTKEYWORDS, SYSTEM_COL_SCRIPTRESERVED,
  SYSTEM_COL_STARTPAGETYPE, SYSTEM_COL_STARTPAGEINDEX, SYSTEM_COL_ALARMCNTA, SYSTEM_COL_ALARMCNTB,
  SYSTEM_COL_ALARMCNTALL, SYSTEM_COL_EVENTCNT, SYSTEM_COL_ALARMEVENTCNT, SYSTEM_COL_ALARMCNTACK,
  SYSTEM_COL_EVENTCNTACK, SYSTEM_COL_NOTECHANGE, SYSTEM_COL_ACTIVEMO, SYSTEM_COL_ERRORMODESTATUS,
  SYSTEM_COL_SCRIPTFORMULACHECK, SYSTEM_COL_SHOWRESDEFCLIPBOARD, SYSTEM_COL_UPLOADCOUNTER, SYSTEM_COL_SETSESSIONIP,
  SYSTEM_COL_MAILPROCSTATUS, SYSTEM_COL_ISREMOVINGALLMAILS, SYSTEM_COL_QUEUEDALARMMAILS, SYSTEM_COL_QUEUEDLOGMAILS,
  SYSTEM_COL_SYSBACKUPFILENAME, SYSTEM_COL_WACCESS,
};

constexpr int SYSTEM_MODULE_TEXT_SIZE = 40;     // ModuleName, ModuleAddress: 39 characters
constexpr int SYSTEM_PASSWORD_SIZE = 100;       // backup and restore passwords: 99 characters
constexpr int SYSTEM_CLIPBOARD_SIZE = 2048;

extern const ColumnDef System_Columns[];
struct ResourceTypeDesc;
extern const ResourceTypeDesc System_Type;

// Handlers.
int System_GetRequest(Tokenizer* tok, int mode);
int System_CheckTableHandler();
int System_InitDataHandler();
PutRequestItem* System_PutParser(Tokenizer* tok, int* status);
int System_IndexStatus(int index);
int System_BackupPrint(int index, int capacity, char* buffer, int* length);
void* System_GetInfo(int what);
int System_PostInit();
int System_PutVerify(PutRequestItem* item, int* code);
int System_PutEdit(PutRequestItem* item, int* code);
int System_PutCmd(PutRequestItem* item, int* code);
int system_VerifyTimezone(const char* name);

// The live value of a column (2..119): int32_t*, double* or the text; null when it cannot be had.
const void* System_GetValue(int columnId);
const char* system_GetUtcTimeText();

// Accessors for other subsystems.
int System_GetUnitNumber();
const char* System_GetModuleName();
const char* System_GetModuleAddress();
int System_GetUploadCounter();
const char* System_GetMacAddress();
const char* System_GetEth0Ip();
void System_SetActiveMO(int count);
void System_SetIsRemovingAllMails(int state);  // 1 running, 0 done, -1 failed
void System_SetErrorModeStatus(int status);
int System_SetRestorePassword(const char* text);  // 0 taken, 8 refused (the password becomes "-")
int System_TakeNotesChangedFlag();
void System_NotesChanged();  // the notes-changed callback of the alarm log
void System_SetBackupRestoreBaseDir(const char* dir);  // the running job's working folder; null: none
// A backup job ended: from then on BackupResult shows its error code (ok 1) or stays -3 (ok 0).
void System_SetBackupJobEnded(int ok);
const char* System_GetBackupRestoreBaseDir();

// What the system resource asks of the modules above it: the mail queue's state and the service
// process's version as the background loop fetched it. Filled at start; null members keep the
// defaults (mail processing running, empty queues, version "-").
struct SystemUpperQueries {
  int (*IsMailProcPaused)();
  int (*QueuedAlarmMails)();
  int (*QueuedLogMails)();
  const char* (*ServiceProcessVersion)();
};
void System_SetUpperQueries(const SystemUpperQueries* queries);

// Test seam: the module variables back to those of a fresh program.
void System_ResetForTest();
