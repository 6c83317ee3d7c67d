// The SYSTEM resource type. The backup and restore state it shows lives in BackupRestoreState.cpp,
// the backup text of rows in BackupText.cpp, network, statistics and services in the system module.
//
// There is one row and no record array: stored settings are module variables (and the table),
// live values are computed by System_GetValue when read.
#include "System.h"
#include "SystemJobs.h"

#include <arpa/inet.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <jansson.h>

#include "Alarm.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "ChannelDeps.h"
#include "DBInterf.h"
#include "Event.h"
#include "FileUtils.h"
#include "HAL.h"
#include "Log.h"
#include "Network.h"
#include "PBReqCommon.h"
#include "ScriptFormula.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ResourcesPending.h"
#include "RootPath.h"
#include "Session.h"
#include "SystemStat.h"
#include "TimeUtil.h"
#include "Tokenizer.h"
#include "User.h"

namespace {

// Reported as the SWVersionAppVando column. The settings path is passed through RootPath_Str
// before every open, so it is resolved below the configured root.
constexpr const char* system_Version = "1.82";
constexpr const char* system_SettingsFile = "/usr/local/var/system_persistent_settings.json";
// Every set password reads as this same text of 20 asterisks, so a reply shows neither the
// password nor its length.
constexpr const char* system_Stars = "********************";

// State of the one SYSTEM row plus counters and flags set from other modules. The stored columns
// are filled from the table at load (system_LoadColumn) and changed by System_PutEdit. The backup
// password comes from the settings file and the restore password only from
// System_SetRestorePassword.
struct SystemVars {
  NtpSettings Ntp;
  char ModuleName[SYSTEM_MODULE_TEXT_SIZE];
  char ModuleAddress[SYSTEM_MODULE_TEXT_SIZE];
  int32_t PerBackupPeriod, PerBackupOffset, StartPageType, StartPageIndex;
  // Mirrors the settings file: system_StorePersistentSettings changes it only after the file was
  // written, and a load that fails sets it to "-".
  char BackupPassword[SYSTEM_PASSWORD_SIZE];
  // Set only by System_SetRestorePassword, which leaves "-" after a refused password; a put of
  // SysRestorePassword is always refused in System_PutVerify.
  char RestorePassword[SYSTEM_PASSWORD_SIZE];
  // Records the last value written through the ssh column, whether or not Network_SetSsh
  // succeeded; it is never read back from the system.
  int32_t Ssh;
  char ClipBoard[SYSTEM_CLIPBOARD_SIZE];
  // UploadCounter grows by one per UploadCounter command; the other three are set only through the
  // System_Set accessors and are read here as columns.
  int32_t UploadCounter, ActiveMO, ErrorModeStatus, IsRemovingAllMails;
  // Zero when Network_GetUnitNumber failed at post-init.
  int UnitNumber;
  // Refilled from /proc/cpuinfo on every read of HWVersion or SerialNumber; "" when no all-digit
  // serial is found.
  char SerialNumber[128];
  char HwVersion[128];
  int32_t ProcessId;
  // Zero until System_SetBackupJobEnded is called with a non-zero value; while zero, BackupResult
  // reads -3.
  int BackupJobEnded;
  // Holds the pointer given to System_SetBackupRestoreBaseDir as it is, so that text must stay
  // alive for as long as it is read back.
  const char* BaseDir;
};

// Defaults used before the table is read and by System_ResetForTest: everything zero, NTP on with
// the network module's default server in slot 0, and module name and address equal to their column
// defaults.
SystemVars system_InitialVars() {
  SystemVars v{};
  v.Ntp.UseNTP = 1;
  snprintf(v.Ntp.Server[0], sizeof v.Ntp.Server[0], "%s", NETWORK_DEFAULT_NTP_SERVER);
  snprintf(v.ModuleName, sizeof v.ModuleName, "Module name");
  snprintf(v.ModuleAddress, sizeof v.ModuleAddress, "Module address");
  return v;
}

// The one live copy of the row's settings; every getter and edit below works on it directly.
SystemVars sys = system_InitialVars();
// -1 until System_Init registers the type, then the number ParBank_RegisterResourceType returned.
int system_TypeNumber = -1;
// Event number from Event_Register, -1 before System_Init; a result below 1 is logged as a failed
// registration.
int system_RestoreEvent = -1;
// Callbacks into upper layers. A null member makes its column read a fixed fallback: "-" for the
// service version, 0 for the mail queues, 1 for MailProcStatus.
SystemUpperQueries system_Upper{};

// Static buffers of the read side: a returned text stays valid until its column is read again.
char system_LocalTime[28], system_UtcTime[28], system_Timezone[128], system_ProcVersion[256], system_Kernel[40];
// Each buffer holds the last text read for its own column; system_MacDashed holds the form
// System_GetMacAddress returns.
char system_Rescue[256], system_Rootfs[256], system_Release[256], system_Mac0[NETWORK_MAC_SIZE],
    system_Mac1[NETWORK_MAC_SIZE], system_MacDashed[NETWORK_MAC_SIZE];
// Filled by every interface read, so all Eth columns share it: a pointer from one read is
// overwritten by the next interface column read.
EthConfig system_Eth;
// Filled in whole by each DNS column read; the Dns and StaticDns columns both point into it.
NetworkDns system_DnsBuf;
// Scratch for integer results: system_IntValue returns its address, so the caller must print or
// copy the value before another integer column is read.
int32_t system_Int;
// Scratch for the stat columns, with the same rule as system_Int.
double system_Double;

// Schema steps that DBInterf_UpdateTable applies in version order; the {0} entry ends the list.
// Steps 2, 3 and 5 rebuild the table by renaming it to SYSTEM2, creating the new layout and
// copying the row over. Step 2 fills UseNTP with 1 and the server with 'pool.ntp.org', step 3
// moves that server to NTP1Server with three empty ones, and step 5 leaves out the
// SysBackupPassword column of step 4, as that password lives in the settings file.
const TableUpdateStep system_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS SYSTEM ('i' INTEGER, 'PerBackupPeriod' INTEGER, 'PerBackupOffset' INTEGER, "
     "'ModuleName' TEXT, 'ModuleAddress' TEXT, 'StartPageType' INTEGER, 'StartPageIndex' INTEGER, UNIQUE(i)); "
     "INSERT OR IGNORE INTO SYSTEM (i, PerBackupPeriod, PerBackupOffset, ModuleName, ModuleAddress, StartPageType, "
     "StartPageIndex) VALUES (1, 0, 0, 'Module name', 'Module address', 0, 0);",
     nullptr},
    {2,
     "ALTER TABLE SYSTEM RENAME TO SYSTEM2; CREATE TABLE SYSTEM ('i' INTEGER PRIMARY KEY, 'PerBackupPeriod' INTEGER, "
     "'PerBackupOffset' INTEGER, 'ModuleName' TEXT, 'ModuleAddress' TEXT, 'StartPageType' INTEGER, "
     "'StartPageIndex' INTEGER, 'UseNTP' INTEGER, 'NTPServer' TEXT); INSERT INTO SYSTEM (i, PerBackupPeriod, "
     "PerBackupOffset, ModuleName, ModuleAddress, StartPageType, StartPageIndex, UseNTP, NTPServer) SELECT i, "
     "PerBackupPeriod, PerBackupOffset, ModuleName, ModuleAddress, StartPageType, StartPageIndex, 1, 'pool.ntp.org' "
     "FROM SYSTEM2; DROP TABLE SYSTEM2;",
     nullptr},
    {3,
     "ALTER TABLE SYSTEM RENAME TO SYSTEM2; CREATE TABLE SYSTEM ('i' INTEGER PRIMARY KEY, 'PerBackupPeriod' INTEGER, "
     "'PerBackupOffset' INTEGER, 'ModuleName' TEXT, 'ModuleAddress' TEXT, 'StartPageType' INTEGER, "
     "'StartPageIndex' INTEGER, 'UseNTP' INTEGER, 'NTP1Server' TEXT, 'NTP2Server' TEXT, 'NTP3Server' TEXT, "
     "'NTP4Server' TEXT); INSERT INTO SYSTEM (i, PerBackupPeriod, PerBackupOffset, ModuleName, ModuleAddress, "
     "StartPageType, StartPageIndex, UseNTP, NTP1Server, NTP2Server, NTP3Server, NTP4Server) SELECT i, "
     "PerBackupPeriod, PerBackupOffset, ModuleName, ModuleAddress, StartPageType, StartPageIndex, UseNTP, "
     "NTPServer, '', '', '' FROM SYSTEM2; DROP TABLE SYSTEM2;",
     nullptr},
    {4, "ALTER TABLE SYSTEM ADD COLUMN 'SysBackupPassword' TEXT DEFAULT '';", nullptr},
    {5,
     "ALTER TABLE SYSTEM RENAME TO SYSTEM2; CREATE TABLE SYSTEM ('i' INTEGER PRIMARY KEY, 'UseNTP' INTEGER, "
     "'NTP1Server' TEXT, 'NTP2Server' TEXT, 'NTP3Server' TEXT, 'NTP4Server' TEXT, 'PerBackupPeriod' INTEGER, "
     "'PerBackupOffset' INTEGER, 'ModuleName' TEXT, 'ModuleAddress' TEXT, 'StartPageType' INTEGER, "
     "'StartPageIndex' INTEGER); INSERT INTO SYSTEM (i, UseNTP, NTP1Server, NTP2Server, NTP3Server, NTP4Server, "
     "PerBackupPeriod, PerBackupOffset, ModuleName, ModuleAddress, StartPageType, StartPageIndex) SELECT i, UseNTP, "
     "NTP1Server, NTP2Server, NTP3Server, NTP4Server, PerBackupPeriod, PerBackupOffset, ModuleName, ModuleAddress, "
     "StartPageType, StartPageIndex FROM SYSTEM2; DROP TABLE SYSTEM2;",
     nullptr},
    {0, nullptr, nullptr},
};

// Command words and the level each needs; a word not listed needs the system level.
struct SystemCmdAccess {
  // Matched against the Cmd text over at most 32 characters.
  const char* Word;
  // The value passed to PBAccess_HasLevel for this word.
  unsigned Level;
};
// Most words need level 100; SetMyReadNoteTimeStamp and ResetLogLimitCounters need 25. The entry
// with the empty word ends the scan in system_CmdLevel.
constexpr SystemCmdAccess system_CmdAccess[] = {
    {"RescanBackupFiles", 100},   {"BackupCalendarDates", 100}, {"BackupCalendarRes", 100},
    {"BackupAll", 100},           {"BackupAllToFactory", 100},  {"RestoreAll", 100},
    {"RestoreCalendarDates", 100}, {"RestoreCalendarRes", 100}, {"Upgrade", 100},
    {"Restart", 100},             {"Reboot", 100},              {"SetUserConfigToDefault", 100},
    {"UploadCounter", 100},       {"RemoveAllMails", 100},      {"RemoveAllAlarmMails", 100},
    {"RemoveAllLogMails", 100},   {"SetMyReadNoteTimeStamp", 25}, {"FactoryReset", 100},
    {"PrepareFactoryReset", 100}, {"ResetBaseName", 100},       {"ClearUsersToFactory", 100},
    {"SysBackupFile", 100},       {"ResetLogLimitCounters", 25}, {"ResetDICounter1", 100},
    {"ResetDICounter2", 100},     {"ResetDICounter3", 100},     {"ResetDICounter4", 100},
    {"ResetDICounter5", 100},     {"", 0},
};

// Linear scan up to the empty-word entry. Example: "Reboot" gives 100, "ResetLogLimitCounters"
// gives 25, and an unlisted "Foo" gives PB_ACCESS_SYSTEM. Only the first 32 characters count, so a
// longer word that agrees with a listed one in those characters gets its level.
unsigned system_CmdLevel(const char* word) {
  for (const SystemCmdAccess* c = system_CmdAccess; c->Word[0]; c++)
    if (strncmp(c->Word, word, 32) == 0) return c->Level;
  return PB_ACCESS_SYSTEM;
}

// True for a caller holding the system level or when the request runs in system mode; the verify
// uses it as the bar for every setting and WAccess reports it as 1 or 0.
bool system_IsSystemLevel() { return PBAccess_HasLevel(PB_ACCESS_SYSTEM) != 0 || PBAccess_IsSystemMode() != 0; }

// Always terminates and cuts to size; a null text gives "".
void system_Copy(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

// ---- persistent settings -------------------------------------------------------------------

// The file holds the password in clear: it is made for its owner only, under a temporary name.
int system_WritePrivate(const std::string& path, const char* text) {
  // The temporary file sits beside the target so the rename below stays within one directory.
  std::string tmp = path + "_tmp";
  // Removes a temporary file left by an earlier failed write, so the exclusive create below does
  // not fail on it.
  unlink(tmp.c_str());
  FILE* f = nullptr;
  // A umask of 077 makes the file readable only by its owner from the moment it exists; the old
  // mask is put back at once, whether fopen worked or not.
  mode_t old = umask(077);
  // With glibc, "x" refuses a file (or link) already at that name and "e" sets close-on-exec.
  f = fopen(tmp.c_str(), "wxe");
  umask(old);
  if (!f) return 1;
  // ok carries a failure of each step on, so all steps run and the file is still closed after an
  // earlier error.
  bool ok = fputs(text, f) >= 0;
  // The flush and fsync put the new text on disk before the rename makes it the settings file, so
  // a crash leaves either the old or the whole new file.
  ok = fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  // chmod repeats 0600 for the case where the created mode differs; rename replaces the target in
  // one step. Only when every step worked is 0 returned.
  if (ok && chmod(tmp.c_str(), 0600) == 0 && rename(tmp.c_str(), path.c_str()) == 0) return 0;
  // Any failure removes the temporary file and returns 1; the old settings file is left untouched.
  unlink(tmp.c_str());
  return 1;
}

// 1 stored (memory follows), 0 failed (memory unchanged).
int system_StorePersistentSettings(const char* password) {
  // Builds {"SysBackupPassword": "<password>"}; a null password is stored as "".
  json_t* root = json_pack("{s:s}", "SysBackupPassword", password ? password : "");
  char* text = root ? json_dumps(root, 0) : nullptr;
  json_decref(root);
  // A failed pack or dump leaves text null and counts as a failed write.
  int rc = text ? system_WritePrivate(RootPath_Str(system_SettingsFile), text) : 1;
  free(text);
  if (rc != 0) {
    TVLOG_ERROR("Failed to write persistent settings file");
    return 0;
  }
  // Memory follows only a written file, so after a failure sys.BackupPassword still matches what
  // the file holds.
  system_Copy(sys.BackupPassword, sizeof sys.BackupPassword, password);
  return 1;
}

// Returns 0 with the password in memory, -1 otherwise. Each failure sets the password to "-",
// which system_Secret shows as itself rather than as asterisks.
int system_LoadPersistentSettings() {
  std::string path = RootPath_Str(system_SettingsFile);
  if (!FileUtils_FileExists(path.c_str())) {
    // A missing file is created with an empty password; if that write fails the "-" marker is set
    // instead.
    if (system_StorePersistentSettings("")) return 0;
    system_Copy(sys.BackupPassword, sizeof sys.BackupPassword, "-");
    return -1;
  }
  char text[512];
  if (FileUtils_ReadText(path.c_str(), text, sizeof text) != 0) {
    TVLOG_ERROR("Failed to read persistent settings file");
    system_Copy(sys.BackupPassword, sizeof sys.BackupPassword, "-");
    return -1;
  }
  json_error_t err;
  // json_loads gives null for bad text, json_is_object(null) is false, and json_decref accepts
  // null, so one check below covers bad JSON, a missing key and a non-string value.
  json_t* root = json_loads(text, 0, &err);
  json_t* pw = json_is_object(root) ? json_object_get(root, "SysBackupPassword") : nullptr;
  if (!json_is_string(pw)) {
    json_decref(root);
    TVLOG_ERROR("Failed to parse persistent settings file");
    system_Copy(sys.BackupPassword, sizeof sys.BackupPassword, "-");
    return -1;
  }
  system_Copy(sys.BackupPassword, sizeof sys.BackupPassword, json_string_value(pw));
  json_decref(root);
  return 0;
}

// ---- live values ---------------------------------------------------------------------------

const char* system_TimeText(char* out, size_t size, bool local) {
  // A clock that cannot be read, or a conversion that fails, gives null, which system_PrintColumn
  // prints as "".
  time_t now = TimeUtil_WallSeconds();
  struct tm t;
  if (now == static_cast<time_t>(-1) || !(local ? localtime_r(&now, &t) : gmtime_r(&now, &t))) return nullptr;
  // strftime returns 0 when the text does not fit. "%F %H:%M:%S" is 19 characters; with " Local"
  // that is 25 plus the terminator, within the 28-byte buffers.
  if (strftime(out, size, local ? "%F %H:%M:%S Local" : "%F %H:%M:%S UTC", &t) == 0) return nullptr;
  return out;
}

// Takes the zone name from the target of the localtime link, which is only read, never opened.
const char* system_GetTimezone() {
  char target[4097];
  std::string link = RootPath_Str("/usr/local/etc/localtime");
  // readlink writes no terminator; reading at most size-1 bytes leaves room for the one set below.
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) {
    TVLOG_ERROR("Failed to read /usr/local/etc/localtime (length=%zd errno=%d)", n, errno);
    return nullptr;
  }
  target[n] = '\0';
  // Example: a link to ".../zoneinfo/Etc/UTC" gives "Etc/UTC"; a target without "/zoneinfo/" is
  // logged and gives null.
  const char* zone = strstr(target, "/zoneinfo/");
  if (!zone) {
    TVLOG_ERROR("Failed to parse /usr/local/etc/localtime %s", target);
    return nullptr;
  }
  zone += strlen("/zoneinfo/");
  // A name of 128 bytes or more is refused rather than cut, so a reader never sees half a zone
  // name.
  if (strlen(zone) >= sizeof system_Timezone) {
    TVLOG_ERROR("Value of /usr/local/etc/localtime %s is too long %zu", target, strlen(zone));
    return nullptr;
  }
  system_Copy(system_Timezone, sizeof system_Timezone, zone);
  return system_Timezone;
}

// One line of a file, cut at its newline; "" when the file is missing or empty.
const char* system_ReadFirstLine(const char* absPath, char* out, size_t size) {
  // Emptied first, so a missing file, an empty file and a failed read all return "".
  out[0] = '\0';
  FILE* f = fopen(RootPath_Str(absPath).c_str(), "re");
  if (!f) return out;
  if (!fgets(out, static_cast<int>(size), f)) out[0] = '\0';
  fclose(f);
  // strcspn stops at the first CR or LF or at the end, so the line loses its ending; a line longer
  // than size-1 was already cut by fgets.
  out[strcspn(out, "\r\n")] = '\0';
  return out;
}

// "Linux version 4.1.15 (...) #1 SMP ..." gives "4.1.15#1".
const char* system_KernelVersion() {
  // Shares system_ProcVersion with the SWVersionKernelUname column; both reread the file on each
  // read.
  system_ReadFirstLine("/proc/version", system_ProcVersion, sizeof system_ProcVersion);
  char release[17] = "", build[16] = "";
  // 14 is the length of "Linux version ", so the release starts there; at most 16 characters up to
  // the next white space are taken, e.g. "4.1.15".
  if (strlen(system_ProcVersion) > 14) sscanf(system_ProcVersion + 14, "%16s", release);
  const char* hash = strchr(system_ProcVersion, '#');
  // From the first '#' up to 15 characters without white space, e.g. "#1".
  if (hash) sscanf(hash, "%15s", build);
  // Either part missing gives "0.0.0" instead of half a version.
  if (!release[0] || !build[0]) system_Copy(system_Kernel, sizeof system_Kernel, "0.0.0");
  else snprintf(system_Kernel, sizeof system_Kernel, "%s%s", release, build);
  return system_Kernel;
}

// The hardware text is taken from HAL on each call; the serial is cleared first and then set from
// the first "Serial" line of the cpuinfo file, if any.
void system_ReadCpuInfo() {
  system_Copy(sys.HwVersion, sizeof sys.HwVersion, HAL_GetHardwareVersionText());
  sys.SerialNumber[0] = '\0';
  FILE* f = fopen(RootPath_Str("/proc/cpuinfo").c_str(), "re");
  if (!f) return;
  char line[128], value[128];
  while (fgets(line, sizeof line, f)) {
    // The space in the format matches any run of white space, tabs or none, so "Serial\t\t: 00123"
    // gives "00123"; lines that do not match are skipped.
    if (sscanf(line, "Serial : %127s", value) != 1 || !value[0]) continue;
    bool digits = true;
    // A serial with any non-digit character is stored as "", and the scan stops at the first
    // Serial line either way.
    for (const char* p = value; *p; p++) digits = digits && isdigit(static_cast<unsigned char>(*p));
    system_Copy(sys.SerialNumber, sizeof sys.SerialNumber, digits ? value : "");
    break;
  }
  fclose(f);
}

void system_ReadSerialNumber() { system_ReadCpuInfo(); }

// A failed lookup gives unit 0 rather than a stale number.
void system_ReadUnitNumber() {
  int unit = 0;
  sys.UnitNumber = Network_GetUnitNumber(&unit) == 0 ? unit : 0;
}

// field 0 is the DHCP flag, 1 the address, 2 the netmask and anything else the gateway. The Static
// columns pass mode 1, the same mode System_PutEdit reads eth0 with before rewriting it.
const char* system_Iface(const char* name, int mode, int field) {
  if (Network_ReadInterface(name, &system_Eth, mode) != 0) return nullptr;
  switch (field) {
    // The DHCP flag goes back through system_Int and is read as an int; the text fields point into
    // system_Eth and share its lifetime.
    case 0: system_Int = system_Eth.Dhcp; return reinterpret_cast<const char*>(&system_Int);
    case 1: return system_Eth.Address;
    case 2: return system_Eth.Netmask;
    default: return system_Eth.Gateway;
  }
}

// Rereads every DNS entry into system_DnsBuf on each call and returns entry n; the callers pass 0
// to 2.
const void* system_Dns(int n) {
  if (Network_ReadDns(system_DnsBuf) != 0) return nullptr;
  return system_DnsBuf[n];
}

// Returns the address of the shared scratch; see system_Int.
const void* system_IntValue(int v) {
  system_Int = v;
  return &system_Int;
}
const void* system_DoubleValue(double v) {
  system_Double = v;
  return &system_Double;
}

// Maps a stat column to its getter by offset: SYSTEM_COL_STAT_FIRST calls
// SystemStat_GetAppMotorLast, FIRST+1 SystemStat_GetAppMotorAvg, and so on in list order.
double system_StatValue(int columnId) {
  static double (*const stats[])() = {
      SystemStat_GetAppMotorLast,  SystemStat_GetAppMotorAvg,    SystemStat_GetAppMotorMin,
      SystemStat_GetAppMotorMax,   SystemStat_GetAppMotorLeft,   SystemStat_GetUser,
      SystemStat_GetNice,          SystemStat_GetSystem,         SystemStat_GetIdle,
      SystemStat_GetIOWait,        SystemStat_GetIrq,            SystemStat_GetSoftIrq,
      SystemStat_GetSteal,         SystemStat_GetGuest,          SystemStat_GetGuestNice,
      SystemStat_GetOneMinLoad,    SystemStat_GetFiveMinLoad,    SystemStat_GetFifteenMinLoad,
      SystemStat_GetSQLiteMem,     SystemStat_GetMemActive,      SystemStat_GetMemMainBuffers,
      SystemStat_GetMemMainCached, SystemStat_GetMemMainActive,  SystemStat_GetMemMainFree,
      SystemStat_GetMemMainTotal,  SystemStat_GetUptime,         SystemStat_GetProgramUptime,
      SystemStat_GetRootFsFree,    SystemStat_GetRootFsTot,      SystemStat_GetVandoFsFree,
      SystemStat_GetVandoFsTot,    SystemStat_GetBackupFsFree,   SystemStat_GetBackupFsTot,
      SystemStat_GetTmpFsFree,     SystemStat_GetTmpFsTot};
  // Stops the build when the getter list and the stat id range differ in length; the order of the
  // list must still follow the ids, which the assert cannot check.
  static_assert(sizeof stats / sizeof stats[0] == SYSTEM_COL_STAT_LAST - SYSTEM_COL_STAT_FIRST + 1);
  // The caller checks the range (System_GetValue), as this index has no bounds check of its own.
  return stats[columnId - SYSTEM_COL_STAT_FIRST]();
}

// Passwords never leave the controller in a reply: a set one reads as asterisks at every level.
// The restore password's refusal marker "-" is no password and reads as itself.
const char* system_Secret(const char* password) {
  // An unset password reads as "", so a client can tell set from unset without seeing the value.
  if (!password[0]) return "";
  if (strcmp(password, "-") == 0) return "-";
  return system_Stars;
}

// These columns take request values only (PB_STORE_NONE) and are never printed.
bool system_IsWriteOnly(int columnId) {
  return columnId == SYSTEM_COL_CMD || columnId == SYSTEM_COL_BACKUPFILERES || columnId == SYSTEM_COL_SYSBACKUPFILENAME;
}

// ---- reading -------------------------------------------------------------------------------

const void* system_GetColumnValue(int index, int columnId, int* status) {
  // Without a status pointer nothing is returned and no status is set.
  if (!status) return nullptr;
  // Only row 1 exists; any other index gives status 1 and no value.
  if (index != 1) {
    *status = 1;
    return nullptr;
  }
  *status = 0;
  // The 'i' column reads as 1 for the one row.
  if (columnId == SYSTEM_COL_I) return system_IntValue(1);
  return System_GetValue(columnId);
}

// Asks the script module for its keywords (0) or reserved words (1) into a 4096-byte list.
int system_PrintScriptWords(int columnId, char* out, size_t room) {
  char words[4096];
  Script_ListReservedWords(columnId == SYSTEM_COL_SCRIPTKEYWORDS ? 0 : 1, words, sizeof words, 0);
  // With less than 3 bytes of room nothing is printed and 0 returned.
  if (room < 3) return 0;
  int n = snprintf(out, room, "%s", words);
  // snprintf returns the untruncated length, so the count is capped at room-1: with room 10 and a
  // 50-character list, 9 characters are written and 9 returned.
  return n < 0 ? 0 : static_cast<int>(std::min(room - 1, static_cast<size_t>(n)));
}

// Returns the number of characters added to out; 0 means the column adds nothing to the reply.
int system_PrintColumn(int index, int columnId, int valueKind, const void* value, char* out, size_t room, bool json) {
  if (index != 1 || !out) return 0;
  const ColumnDef* col = ParBank_FindColumnById(System_Columns, columnId);
  // Write-only columns are request values, never read back: not even their names are printed.
  if (!col || system_IsWriteOnly(columnId)) return 0;
  // The JSON form starts with the quoted name and " : "; the flat form prints the value alone, so
  // n is 0 there.
  int n = json ? PBReqReply_Format(out, room, 0, "\"%s\" : ", col->Name) : 0;
  // The offset n makes the formatter append after the name already in out.
  if (columnId == SYSTEM_COL_I) return n + PBReqReply_Format(out, room, n, "%d", 1);
  if (columnId == SYSTEM_COL_SCRIPTKEYWORDS || columnId == SYSTEM_COL_SCRIPTRESERVED)
    return n + system_PrintScriptWords(columnId, out + n, room - n);
  // Values that cannot be had read as empty, so the reply stays valid JSON. The value is the one
  // the getter just computed for this field.
  if (!value) return json ? n + PBReqReply_Format(out, room, n, "\"\"") : 0;
  // PBReqReply_PrintValue chooses the printed form from valueKind.
  return n + PBReqReply_PrintValue(valueKind, value, out + n, room - n);
}

// Print callback of the script-word sub-query built in system_ParseScriptWordsList; its output
// equals the JSON column printer.
int system_PrintScriptWordsJson(int index, int columnId, int valueKind, const void* value, char* out, size_t room) {
  return system_PrintColumn(index, columnId, valueKind, value, out, room, true);
}

// ScriptKeywords and ScriptReserved as a nested list ("ScriptKeywords{}") or a plain field
// ("ScriptKeywords;") give the same word list: a sub-query with one condition on the column.
SubQuery* system_ParseScriptWordsList(Tokenizer* tok, int columnId, SelectedField*) {
  // The first peek returns the column name itself; the second returns the token after it, which
  // decides between the list and the plain form.
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);  // the column name
  t = Tokenizer_PeekToken(tok, &kind);
  // The braces are skipped by depth, so nested braces are passed over as a whole; running out of
  // tokens or reaching TOKEN_END before depth returns to 0 rejects the tokens and gives null.
  if (t && strcmp(t, "{") == 0) {
    int depth = 1;
    while (depth > 0 && (t = Tokenizer_PeekToken(tok, &kind)) != nullptr && kind != TOKEN_END) {
      if (strcmp(t, "{") == 0) depth++;
      if (strcmp(t, "}") == 0) depth--;
    }
    if (depth != 0) {
      Tokenizer_Reject(tok);
      return nullptr;
    }
    // Keeps the tokens peeked so far; a ";" right after the closing brace is taken too, anything
    // else is handed back with Reject.
    Tokenizer_Accept(tok);
    t = Tokenizer_PeekToken(tok, &kind);
    if (t && strcmp(t, ";") == 0) Tokenizer_Accept(tok);
    else Tokenizer_Reject(tok);
  } else if (t && strcmp(t, ";") == 0) {
    Tokenizer_Accept(tok);
  } else {
    // Any other token after the name is not this column's syntax: rejected, null.
    Tokenizer_Reject(tok);
    return nullptr;
  }
  // Allocated from the request pools, which System_GetRequest resets before each parse.
  auto* request = static_cast<ParsedGetRequest*>(PBReqCommon_Alloc(sizeof(ParsedGetRequest)));
  if (!request) return nullptr;
  request->StructID = PARSEDGETREQUEST_STRUCT_ID;
  request->Columns = System_Columns;
  const char* name = columnId == SYSTEM_COL_SCRIPTKEYWORDS ? "ScriptKeywords" : "ScriptReserved";
  // One sub-query named after the column, reading through system_GetColumnValue and printing
  // through system_PrintScriptWordsJson.
  SubQuery* sub = PBReqCommon_NewSubQuery(request, name, 1, system_GetColumnValue, system_PrintScriptWordsJson);
  GetCondition* c = sub ? PBReqCommon_AddCondition(request) : nullptr;
  SelectedField* f = c ? PBReqCommon_AddSelectedField(nullptr) : nullptr;
  // Any failed allocation gives null; when f is non-null, c and sub are non-null as well.
  if (!f) return nullptr;
  // The condition selects the column with value 1, and the one field asks for the composed list,
  // so both syntaxes give the same request.
  c->ColumnId = columnId;
  c->Operator = PB_OP_EQUAL;
  c->ValueKind = PB_VK_INT;
  c->Value.Int = 1;
  f->ColumnId = columnId;
  f->ValueKind = PB_VK_COMPOSED;
  request->Fields = f;
  return sub;
}

int system_PrintColumnJson(int index, int columnId, int valueKind, const void* value, char* out, size_t room) {
  return system_PrintColumn(index, columnId, valueKind, value, out, room, true);
}
int system_PrintColumnFlat(int index, int columnId, int valueKind, const void* value, char* out, size_t room) {
  return system_PrintColumn(index, columnId, valueKind, value, out, room, false);
}

// Returns 0 when the row was deleted, -1 without a database handle or when the statement fails.
int system_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("Could not get handle to the parameter database!");
    return -1;
  }
  int rc = DBInterf_Exec(db, "DELETE FROM SYSTEM;");
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("Failed to delete from the table %s from the database pbank, error: %d.", "SYSTEM", rc);
    return -1;
  }
  return 0;
}

// ---- verification --------------------------------------------------------------------------

bool system_IsTimeText(const char* text) {
  // Zeroed so tm_year is defined even when strptime stops early.
  struct tm t{};
  const char* end = text ? strptime(text, "%Y-%m-%d %H:%M:%S", &t) : nullptr;
  // The whole text must match "YYYY-MM-DD HH:MM:SS" with nothing after: trailing text or missing
  // seconds gives false, and a year before 2000 is refused.
  return end && *end == '\0' && t.tm_year + 1900 >= 2000;
}

// Null is refused and an empty text allowed (it clears the password). Otherwise 8 to 99
// characters: 7 is refused, 8 and 99 pass, 100 is refused. A double quote or a space anywhere also
// refuses it.
bool system_PasswordOk(const char* text) {
  if (!text) return false;
  size_t len = strlen(text);
  if (len != 0 && (len < 8 || len > 99)) return false;
  return !strchr(text, '"') && !strchr(text, ' ');
}

// eth0 must not share a subnet with eth1, under either netmask. 0, or 2 and 3 as result codes.
int system_VerifyEthSubnets(const char* newIp, const char* newMask) {
  // When the request brings both eth0 address and mask, the live eth0 is not read; eth1 is always
  // read.
  EthConfig eth0{}, eth1{};
  bool needLive = !newIp || !newMask;
  if (needLive && Network_ReadInterface("eth0", &eth0, 0) != 0) return PB_RESULT_FAILED;
  if (Network_ReadInterface("eth1", &eth1, 0) != 0) return PB_RESULT_FAILED;
  in_addr ip0, mask0, ip1, mask1;
  // Any text that is not a dotted IPv4 address gives PB_RESULT_FAILED.
  if (!inet_pton(AF_INET, newIp ? newIp : eth0.Address, &ip0) || !inet_pton(AF_INET, newMask ? newMask : eth0.Netmask, &mask0) ||
      !inet_pton(AF_INET, eth1.Address, &ip1) || !inet_pton(AF_INET, eth1.Netmask, &mask1))
    return PB_RESULT_FAILED;
  // An eth1 without an address (dhcp that got none) has no subnet to share.
  if (ip1.s_addr == 0) return PB_RESULT_OK;
  uint32_t a0 = ip0.s_addr, a1 = ip1.s_addr;
  if (((a0 ^ a1) & mask0.s_addr) == 0 || ((a0 ^ a1) & mask1.s_addr) == 0) return PB_RESULT_VALUES;
  return PB_RESULT_OK;
}

}  // namespace

// ---- column table and descriptor --------------------------------------------------------------

#define SYS_COL(id, name, kind, filter, store) \
  PB_Column(id, name, kind, filter, store, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A)
// Same as SYS_COL for text columns, with the given text as default.
#define SYS_TEXT(id, name, filter, store, def) \
  PB_Column(id, name, PB_VK_TEXT, filter, store, PB_DefaultPtr(def), PB_COLFLAG_BACKUP_A)

// Column table of the type. PB_STORE_BOTH marks exactly the columns step 5 of system_Updates keeps
// in the SYSTEM table. PB_STORE_MEM columns are computed by System_GetValue or kept in sys.
// PB_STORE_NONE columns are request values only. SYS_COL and SYS_TEXT add the backup flag; 'i' has
// none.
const ColumnDef System_Columns[] = {
    PB_Column(SYSTEM_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 0),
    SYS_COL(SYSTEM_COL_EPOCHTIME, "EpochTime", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_TEXT(SYSTEM_COL_LOCALTIME, "LocalTime", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_UTCTIME, "UtcTime", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_TIMEZONE, "Timezone", PB_FK_EQUAL, PB_STORE_MEM, ""),
    PB_Column(SYSTEM_COL_USENTP, "UseNTP", PB_VK_BOOL, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    SYS_TEXT(SYSTEM_COL_NTPSERVER, "NTPServer", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_NTP1SERVER, "NTP1Server", PB_FK_EQUAL, PB_STORE_BOTH, NETWORK_DEFAULT_NTP_SERVER),
    SYS_TEXT(SYSTEM_COL_NTP2SERVER, "NTP2Server", PB_FK_EQUAL, PB_STORE_BOTH, ""),
    SYS_TEXT(SYSTEM_COL_NTP3SERVER, "NTP3Server", PB_FK_EQUAL, PB_STORE_BOTH, ""),
    SYS_TEXT(SYSTEM_COL_NTP4SERVER, "NTP4Server", PB_FK_EQUAL, PB_STORE_BOTH, ""),
    SYS_COL(SYSTEM_COL_PROCESSID, "ProcessId", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_SSH, "ssh", PB_VK_BOOL, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_HTTP, "Http", PB_VK_BOOL, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_TEXT(SYSTEM_COL_ETHDEFAULTGATEWAY, "EthDefaultGateway", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_COL(SYSTEM_COL_ETH0DHCP, "Eth0Dhcp", PB_VK_BOOL, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_TEXT(SYSTEM_COL_ETH0MAC, "Eth0Mac", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_ETH0IP, "Eth0Ip", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_ETH0NETMASK, "Eth0Netmask", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_ETH0GATEWAY, "Eth0Gateway", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_ETH0STATICIP, "Eth0StaticIp", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_ETH0STATICNETMASK, "Eth0StaticNetmask", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_ETH0STATICGATEWAY, "Eth0StaticGateway", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_COL(SYSTEM_COL_ETH1DHCP, "Eth1Dhcp", PB_VK_BOOL, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_TEXT(SYSTEM_COL_ETH1MAC, "Eth1Mac", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_ETH1IP, "Eth1Ip", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_ETH1NETMASK, "Eth1Netmask", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_ETH1STATICIP, "Eth1StaticIp", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_ETH1STATICNETMASK, "Eth1StaticNetmask", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_DNS1, "Dns1", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_DNS2, "Dns2", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_DNS3, "Dns3", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_STATICDNS1, "StaticDns1", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_STATICDNS2, "StaticDns2", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_STATICDNS3, "StaticDns3", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_COL(36, "StatLastAppMRunTime", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(37, "StatAvgAppMRunTime", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(38, "StatMinAppMRunTime", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(39, "StatMaxAppMRunTime", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(40, "StatTLeftAppMRunTime", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(41, "StatUserCpu", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(42, "StatNiceCpu", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(43, "StatSystemCpu", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(44, "StatIdleCpu", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(45, "StatIOWaitCpu", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(46, "StatIrqCpu", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(47, "StatSoftIrqCpu", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(48, "StatStealCpu", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(49, "StatGuestCpu", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(50, "StatGuestNiceCpu", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(51, "StatOneMinLoad", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(52, "StatFiveMinLoad", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(53, "StatFifteenMinLoad", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(54, "StatSQLiteMem", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(55, "StatMemActive", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(56, "StatMemMainBuffers", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(57, "StatMemCached", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(58, "StatMemInactive", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(59, "StatMemMainFree", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(60, "StatMemMainTotal", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(61, "StatUptime", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(62, "StatProgramUptime", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(63, "StatRootFsFree", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(64, "StatRootFsTot", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(65, "StatVandoFsFree", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(66, "StatVandoFsTot", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(67, "StatBackupFsFree", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(68, "StatBackupFsTot", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(69, "StatTmpFsFree", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(70, "StatTmpFsTot", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_TEXT(SYSTEM_COL_SWVERSIONAPPVANDO, "SWVersionAppVando", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_SWVERSIONAPPSERVICE, "SWVersionAppService", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_SWVERSIONKERNEL, "SWVersionKernel", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_SWVERSIONKERNELUNAME, "SWVersionKernelUname", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_SWVERSIONRESCUE, "SWVersionRescue", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_SWVERSIONROOTFS, "SWVersionRootfs", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_SWRELEASE, "SWRelease", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_HWVERSION, "HWVersion", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_SERIALNUMBER, "SerialNumber", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_SYSBACKUPPASSWORD, "SysBackupPassword", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_SYSRESTOREPASSWORD, "SysRestorePassword", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_COL(SYSTEM_COL_PERBACKUPPERIOD, "PerBackupPeriod", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH),
    SYS_COL(SYSTEM_COL_PERBACKUPOFFSET, "PerBackupOffset", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH),
    SYS_COL(SYSTEM_COL_BACKUPSTATUS, "BackupStatus", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_RESTORESTATUS, "RestoreStatus", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    PB_Column(SYSTEM_COL_BACKUPRESULT, "BackupResult", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(-1),
              PB_COLFLAG_BACKUP_A),
    SYS_COL(SYSTEM_COL_RESTORERESULT, "RestoreResult", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_FACTORYRESTORED, "FactoryRestored", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_TEXT(SYSTEM_COL_BACKUPERRMSG, "BackupErrMsg", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_RESTOREERRMSG, "RestoreErrMsg", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_COL(SYSTEM_COL_TEMPLATEAPPINDEX, "TemplateAppIndex", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_TEXT(SYSTEM_COL_CMD, "Cmd", PB_FK_EQUAL, PB_STORE_NONE, ""),
    SYS_COL(SYSTEM_COL_BACKUPFILERES, "BackupFileRes", PB_VK_INT, PB_FK_EQUAL, PB_STORE_NONE),
    SYS_TEXT(SYSTEM_COL_MODULENAME, "ModuleName", PB_FK_TEXT, PB_STORE_BOTH, "Module name"),
    SYS_TEXT(SYSTEM_COL_MODULEADDRESS, "ModuleAddress", PB_FK_TEXT, PB_STORE_BOTH, "Module address"),
    PB_Column(SYSTEM_COL_SCRIPTKEYWORDS, "ScriptKeywords", PB_VK_COMPOSED, PB_FK_EQUAL, PB_STORE_MEM,
              PB_DefaultInt(0), PB_COLFLAG_BACKUP_A, system_ParseScriptWordsList),
    PB_Column(SYSTEM_COL_SCRIPTRESERVED, "ScriptReserved", PB_VK_COMPOSED, PB_FK_EQUAL, PB_STORE_MEM,
              PB_DefaultInt(0), PB_COLFLAG_BACKUP_A, system_ParseScriptWordsList),
    SYS_COL(SYSTEM_COL_STARTPAGETYPE, "StartPageType", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH),
    SYS_COL(SYSTEM_COL_STARTPAGEINDEX, "StartPageIndex", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH),
    SYS_COL(SYSTEM_COL_ALARMCNTA, "AlarmCntA", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_ALARMCNTB, "AlarmCntB", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_ALARMCNTALL, "AlarmCntAll", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_EVENTCNT, "EventCnt", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_ALARMEVENTCNT, "AlarmEventCnt", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_ALARMCNTACK, "AlarmCntAck", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_EVENTCNTACK, "EventCntAck", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_NOTECHANGE, "NoteChange", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_ACTIVEMO, "ActiveMO", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_ERRORMODESTATUS, "ErrorModeStatus", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_TEXT(SYSTEM_COL_SCRIPTFORMULACHECK, "ScriptFormulaCheck", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_TEXT(SYSTEM_COL_SHOWRESDEFCLIPBOARD, "ShowResDefClipBoard", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_COL(SYSTEM_COL_UPLOADCOUNTER, "UploadCounter", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_TEXT(SYSTEM_COL_SETSESSIONIP, "SetSessionIP", PB_FK_EQUAL, PB_STORE_MEM, ""),
    SYS_COL(SYSTEM_COL_MAILPROCSTATUS, "MailProcStatus", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_ISREMOVINGALLMAILS, "IsRemovingAllMails", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_QUEUEDALARMMAILS, "QueuedAlarmMails", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_COL(SYSTEM_COL_QUEUEDLOGMAILS, "QueuedLogMails", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    SYS_TEXT(SYSTEM_COL_SYSBACKUPFILENAME, "SysBackupFileName", PB_FK_EQUAL, PB_STORE_NONE, ""),
    SYS_COL(SYSTEM_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM),
    PB_ColumnEnd(),
};

namespace {
// NEW, DELETE and template verbs are refused; the verify checks each column's level itself.
constexpr ResourceAccessPolicy system_Access = {{ResourceAccess::Open, ResourceAccess::Refused,
                                                 ResourceAccess::Refused, ResourceAccess::Open, ResourceAccess::Open,
                                                 ResourceAccess::Refused, ResourceAccess::Refused}};
// Only row 1 is a valid reference target.
int system_IndexIsValid(int index) { return index == 1 ? 1 : 0; }
}  // namespace

// Declared extern first so that the const definition below keeps external linkage; a
// namespace-scope const would otherwise be internal.
extern const ResourceTypeDesc System_Type;

namespace {

// The one row's record always exists: the row loader finds it in place and never allocates. A
// stored value read at start goes into the record as it is; the settings take effect after all
// are read.
void* system_NoSlot(int) { return nullptr; }

// Writes straight into sys; columns that are not stored are ignored. The server index is the
// offset from NTP1Server, so the four server ids must stay consecutive.
void system_LoadColumn(int, const PutValue* v) {
  const char* text = v->Value.Text;
  switch (v->ColumnId) {
    case SYSTEM_COL_USENTP: sys.Ntp.UseNTP = v->Value.Int; break;
    case SYSTEM_COL_NTP1SERVER: case SYSTEM_COL_NTP2SERVER: case SYSTEM_COL_NTP3SERVER: case SYSTEM_COL_NTP4SERVER: {
      char* server = sys.Ntp.Server[v->ColumnId - SYSTEM_COL_NTP1SERVER];
      system_Copy(server, sizeof sys.Ntp.Server[0], text);
      break;
    }
    case SYSTEM_COL_PERBACKUPPERIOD: sys.PerBackupPeriod = v->Value.Int; break;
    case SYSTEM_COL_PERBACKUPOFFSET: sys.PerBackupOffset = v->Value.Int; break;
    case SYSTEM_COL_MODULENAME: system_Copy(sys.ModuleName, sizeof sys.ModuleName, text); break;
    case SYSTEM_COL_MODULEADDRESS: system_Copy(sys.ModuleAddress, sizeof sys.ModuleAddress, text); break;
    case SYSTEM_COL_STARTPAGETYPE: sys.StartPageType = v->Value.Int; break;
    case SYSTEM_COL_STARTPAGEINDEX: sys.StartPageIndex = v->Value.Int; break;
    default: break;
  }
}

// The row and the settings that follow from it (the after-load hook reads the board's numbers).
int system_InitData();
}  // namespace

// Wires the handlers above and below into the parameter bank. A restore runs through
// System_PutEdit like an edit, and the data handler is system_InitData.
const ResourceTypeDesc System_Type = {
    .Keyword = "SYSTEM",
    .Columns = System_Columns,
    .Capacity = 1,
    .Slots = {.Alloc = system_NoSlot, .Apply = system_LoadColumn},
    .GetValue = system_GetColumnValue,
    .PrintJson = system_PrintColumnJson,
    .PrintFlat = system_PrintColumnFlat,
    .Updates = system_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = system_Access,
    .Ref = {.RefType = 0, .TypeName = "SYSTEM", .IndexIsValid = system_IndexIsValid},
    .AfterLoad = System_PostInit,
    .PutEdit = System_PutEdit,
    .PutVerify = System_PutVerify,
    .PutCmd = System_PutCmd,
    .PutRestore = System_PutEdit,
    .Own = {.GetRequest = System_GetRequest, .CheckTableHandler = System_CheckTableHandler,
            .InitDataHandler = system_InitData, .PutParser = System_PutParser,
            .IndexStatus = System_IndexStatus, .BackupPrint = System_BackupPrint, .GetInfo = System_GetInfo,
            .EraseAll = system_EraseAll},
};

// ---- handlers --------------------------------------------------------------------------------

int System_Init() {
  // The job mutexes are made on first use by the backup and restore state.
  const char* id = "APPLICATION_RESTORE";
  // The event number is kept for System_GetApplicationRestoreEvent; a failed registration is
  // logged, and System_Init goes on without the event.
  system_RestoreEvent = Event_Register(id, 0, 0x4000000, id);
  if (system_RestoreEvent < 1) TVLOG_ERROR("Failed to register event '%s'", id);
  Network_Init();
  // The registered type number is also the result of System_Init.
  system_TypeNumber = ParBank_RegisterResourceType(&System_Type);
  return system_TypeNumber;
}

int System_GetRequest(Tokenizer* tok, int mode) {
  // Mode 1 answers in JSON, mode 2 flat; any other mode or a null tokenizer gives -1.
  if (!tok || (mode != 1 && mode != 2)) return -1;
  // The pools are reset before parsing, so a sub-query from an earlier request is gone by now.
  PBReqCommon_ResetPools();
  ParsedGetRequest* request = PBReqCommon_ParseGetRequest("SYSTEM", System_Columns, tok);
  if (!request) return -1;
  return PBReqReply_MakeReply(request, mode, "SYSTEM", System_Columns, system_GetColumnValue,
                              mode == 1 ? system_PrintColumnJson : system_PrintColumnFlat);
}

// Brings the table up to the last step of system_Updates; returns the SQLite code, logged when not
// SQLITE_OK.
int System_CheckTableHandler() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  int rc = DBInterf_UpdateTable(db, "SYSTEM", system_Updates);
  if (rc != SQLITE_OK) TVLOG_ERROR("sqlite error: %d.", rc);
  return rc;
}

// Public entry that runs the generic data loader of the type.
int System_InitDataHandler() { return ResourceType_InitData(&System_Type); }

namespace {
// Returns 0 only when the NTP settings, if any, were applied and the settings file was loaded or
// created.
int system_InitData() {
  // The row's settings take effect only when the row is there.
  bool ntpRead = ResourceType_LoadRows(&System_Type) > 0;
  // Without a stored row the defaults of sys are not pushed to the network.
  if (ntpRead) {
    NtpSettings s = sys.Ntp;
    s.UseNTP = s.UseNTP ? 1 : 0;
    // UseNTP is passed as 0 or 1; a result of 7 is the only one treated as failure, here and in
    // System_PutEdit.
    if (Network_SetNtp(&s) == 7) return -1;
  }
  return system_LoadPersistentSettings() == 0 ? 0 : -1;
}
}  // namespace

// Builds the put item. status 0 is a parsed item, -1 no item at all, -2 an item whose ResultCode
// holds the refusal.
PutRequestItem* System_PutParser(Tokenizer* tok, int* status) {
  PutRequestItem* item = tok ? PBReqPutParser_StartRequest("SYSTEM", tok) : nullptr;
  if (!item) {
    if (status) *status = -1;
    return nullptr;
  }
  item->Columns = System_Columns;
  // The returned item stands alone (Next cleared), so the caller can answer with its code.
  auto fail = [&](int code) {
    item->ResultCode = code;
    item->Next = nullptr;
    if (status) *status = -2;
    return item;
  };
  // An index other than 1 is refused here, except for NEW, which gets through and is refused by
  // System_PutVerify with PB_RESULT_ACCESS.
  if (PBReqPutParser_ParseIndex(tok, item, nullptr) != 0 || (item->Index != 1 && item->Verb != PB_VERB_NEW))
    return fail(PB_RESULT_INDEX);
  // DELETE carries no values; it too is refused later in System_PutVerify.
  if (item->Verb != PB_VERB_DELETE && PBReqPutParser_ParseValues(tok, item) != 0) return fail(PB_RESULT_VALUES);
  // Each accepted item gets the same handlers as the type descriptor.
  item->PutEdit = System_PutEdit;
  item->PutRestore = System_PutEdit;
  item->PutVerify = System_PutVerify;
  item->PutCmd = System_PutCmd;
  item->ResultCode = PB_RESULT_OK;
  if (status) *status = 0;
  return item;
}

// 0 for the one row, -2 for any other index.
int System_IndexStatus(int index) { return index == 1 ? 0 : -2; }

// The length is zeroed first so a row other than 1 reports nothing printed.
int System_BackupPrint(int index, int capacity, char* buffer, int* length) {
  if (length) *length = 0;
  if (index != 1) return 0;
  return System_CommonBackupFunc(index, capacity, buffer, length, PBResourceUtil_NoBackupData, System_Columns, "SYSTEM");
}

// Capacity is static so the pointer handed out stays valid.
void* System_GetInfo(int what) {
  static const int capacity = 1;
  if (what == PB_INFO_KEYWORD) return const_cast<char*>("SYSTEM");
  if (what == PB_INFO_CAPACITY) return const_cast<int*>(&capacity);
  return nullptr;
}

// Runs after the rows are loaded and reads the board's serial and unit numbers.
int System_PostInit() {
  system_ReadSerialNumber();
  system_ReadUnitNumber();
  return 0;
}

// ---- live values -------------------------------------------------------------------------------

const void* System_GetValue(int id) {
  // Stat columns are computed fresh on each read and returned through system_Double.
  if (id >= SYSTEM_COL_STAT_FIRST && id <= SYSTEM_COL_STAT_LAST) return system_DoubleValue(system_StatValue(id));
  switch (id) {
    case SYSTEM_COL_EPOCHTIME: {
      time_t now = TimeUtil_WallSeconds();
      // The wall clock is returned as a 32-bit value; an unreadable clock gives null.
      return now == static_cast<time_t>(-1) ? nullptr : system_IntValue(static_cast<int32_t>(now));
    }
    case SYSTEM_COL_LOCALTIME: return system_TimeText(system_LocalTime, sizeof system_LocalTime, true);
    case SYSTEM_COL_UTCTIME: return system_TimeText(system_UtcTime, sizeof system_UtcTime, false);
    case SYSTEM_COL_TIMEZONE: return system_GetTimezone();
    case SYSTEM_COL_USENTP: return system_IntValue(sys.Ntp.UseNTP);
    // NTPServer, the older single-server name, reads the first server.
    case SYSTEM_COL_NTPSERVER:
    case SYSTEM_COL_NTP1SERVER: return sys.Ntp.Server[0];
    case SYSTEM_COL_NTP2SERVER: return sys.Ntp.Server[1];
    case SYSTEM_COL_NTP3SERVER: return sys.Ntp.Server[2];
    case SYSTEM_COL_NTP4SERVER: return sys.Ntp.Server[3];
    case SYSTEM_COL_PROCESSID:
      // The process id is fetched on the first read and kept.
      if (!sys.ProcessId) sys.ProcessId = static_cast<int32_t>(getpid());
      return &sys.ProcessId;
    case SYSTEM_COL_SSH: return &sys.Ssh;
    case SYSTEM_COL_HTTP: {
      int on = 0;
      Network_GetHttp(&on);
      return system_IntValue(on);
    }
    case SYSTEM_COL_ETH0DHCP: return system_Iface("eth0", 0, 0);
    case SYSTEM_COL_ETH0IP: return system_Iface("eth0", 0, 1);
    case SYSTEM_COL_ETH0NETMASK: return system_Iface("eth0", 0, 2);
    // EthDefaultGateway reads the same live eth0 gateway as Eth0Gateway.
    case SYSTEM_COL_ETHDEFAULTGATEWAY:
    case SYSTEM_COL_ETH0GATEWAY: return system_Iface("eth0", 0, 3);
    case SYSTEM_COL_ETH0STATICIP: return system_Iface("eth0", 1, 1);
    case SYSTEM_COL_ETH0STATICNETMASK: return system_Iface("eth0", 1, 2);
    case SYSTEM_COL_ETH0STATICGATEWAY: return system_Iface("eth0", 1, 3);
    case SYSTEM_COL_ETH1DHCP: return system_Iface("eth1", 0, 0);
    case SYSTEM_COL_ETH1IP: return system_Iface("eth1", 0, 1);
    case SYSTEM_COL_ETH1NETMASK: return system_Iface("eth1", 0, 2);
    case SYSTEM_COL_ETH1STATICIP: return system_Iface("eth1", 1, 1);
    case SYSTEM_COL_ETH1STATICNETMASK: return system_Iface("eth1", 1, 2);
    case SYSTEM_COL_ETH0MAC: return Network_ReadMacAddress("eth0", system_Mac0) == 0 ? system_Mac0 : nullptr;
    case SYSTEM_COL_ETH1MAC: return Network_ReadMacAddress("eth1", system_Mac1) == 0 ? system_Mac1 : nullptr;
    // The Dns and StaticDns columns read the same entries.
    case SYSTEM_COL_DNS1:
    case SYSTEM_COL_STATICDNS1: return system_Dns(0);
    case SYSTEM_COL_DNS2:
    case SYSTEM_COL_STATICDNS2: return system_Dns(1);
    case SYSTEM_COL_DNS3:
    case SYSTEM_COL_STATICDNS3: return system_Dns(2);
    case SYSTEM_COL_SWVERSIONAPPVANDO: return system_Version;
    case SYSTEM_COL_SWVERSIONAPPSERVICE:
      // "-" when no service version query is set.
      return system_Upper.ServiceProcessVersion ? system_Upper.ServiceProcessVersion() : "-";
    case SYSTEM_COL_SWVERSIONKERNEL: return system_KernelVersion();
    case SYSTEM_COL_SWVERSIONKERNELUNAME:
      return system_ReadFirstLine("/proc/version", system_ProcVersion, sizeof system_ProcVersion);
    case SYSTEM_COL_SWVERSIONRESCUE:
      return system_ReadFirstLine("/usr/local/etc/versions/version_torvane-rescue.txt", system_Rescue,
                                  sizeof system_Rescue);
    case SYSTEM_COL_SWVERSIONROOTFS:
      return system_ReadFirstLine("/etc/rootfs_version.txt", system_Rootfs, sizeof system_Rootfs);
    case SYSTEM_COL_SWRELEASE:
      return system_ReadFirstLine("/usr/local/etc/versions/vando_release.txt", system_Release, sizeof system_Release);
    // Both columns rescan cpuinfo on each read, so they always show the current board.
    case SYSTEM_COL_HWVERSION: system_ReadCpuInfo(); return sys.HwVersion;
    case SYSTEM_COL_SERIALNUMBER: system_ReadCpuInfo(); return sys.SerialNumber;
    // In clear only to the service process, which encrypts and decrypts the card backups.
    case SYSTEM_COL_SYSBACKUPPASSWORD:
      return PBAccess_IsLocalService() ? sys.BackupPassword : system_Secret(sys.BackupPassword);
    case SYSTEM_COL_SYSRESTOREPASSWORD:
      return PBAccess_IsLocalService() ? sys.RestorePassword : system_Secret(sys.RestorePassword);
    case SYSTEM_COL_PERBACKUPPERIOD: return &sys.PerBackupPeriod;
    case SYSTEM_COL_PERBACKUPOFFSET: return &sys.PerBackupOffset;
    case SYSTEM_COL_BACKUPSTATUS:
    // A restore's thread still starts the panel after it cleared its active flag, and holds the
    // restore lock until it ends: the status says done only when the next job can start.
    case SYSTEM_COL_RESTORESTATUS:
      return system_IntValue(System_IsBackupOrRestoreRunning() || System_JobState().RestoreThreadStarted ? 1 : 0);
    case SYSTEM_COL_BACKUPRESULT:
      // -3 while no job has ended or one is running; otherwise the negated error code: code 4
      // reads -4, code 0 reads 0.
      return system_IntValue(!sys.BackupJobEnded || System_IsBackupRunning() ? -3 : -System_GetBackupErrorCode());
    case SYSTEM_COL_RESTORERESULT: return system_IntValue(System_JobState().RestoreResult);
    case SYSTEM_COL_FACTORYRESTORED: return system_IntValue(System_JobState().FactoryRestored);
    case SYSTEM_COL_BACKUPERRMSG: return System_GetBackupErrMsg();
    case SYSTEM_COL_RESTOREERRMSG: return System_GetRestoreErrMsg();
    case SYSTEM_COL_TEMPLATEAPPINDEX: return system_IntValue(System_JobState().CreatedAppIndex);
    case SYSTEM_COL_MODULENAME: return sys.ModuleName;
    case SYSTEM_COL_MODULEADDRESS: return sys.ModuleAddress;
    case SYSTEM_COL_SCRIPTKEYWORDS:
    // These columns have no value of their own; their word list is printed by system_PrintColumn.
    case SYSTEM_COL_SCRIPTRESERVED: return "";
    case SYSTEM_COL_STARTPAGETYPE: return &sys.StartPageType;
    case SYSTEM_COL_STARTPAGEINDEX: return &sys.StartPageIndex;
    case SYSTEM_COL_ALARMCNTA: return system_IntValue(Alarm_GetStatusCount(0));
    case SYSTEM_COL_ALARMCNTB: return system_IntValue(Alarm_GetStatusCount(1));
    case SYSTEM_COL_ALARMCNTALL: return system_IntValue(Alarm_GetStatusCount(2));
    case SYSTEM_COL_EVENTCNT: return system_IntValue(Alarm_GetStatusCount(3));
    // The sum of the two counts, each taken by its own call.
    case SYSTEM_COL_ALARMEVENTCNT: return system_IntValue(Alarm_GetStatusCount(2) + Alarm_GetStatusCount(3));
    case SYSTEM_COL_ALARMCNTACK: return system_IntValue(Alarm_GetStatusCount(7));
    case SYSTEM_COL_EVENTCNTACK: return system_IntValue(Alarm_GetStatusCount(6));
    case SYSTEM_COL_NOTECHANGE: return system_IntValue(User_GetMyUnreadNotes());
    case SYSTEM_COL_ACTIVEMO: return &sys.ActiveMO;
    case SYSTEM_COL_ERRORMODESTATUS: return &sys.ErrorModeStatus;
    case SYSTEM_COL_SCRIPTFORMULACHECK:
    // Request-only values read as "".
    case SYSTEM_COL_SETSESSIONIP: return "";
    case SYSTEM_COL_SHOWRESDEFCLIPBOARD: return sys.ClipBoard;
    case SYSTEM_COL_UPLOADCOUNTER: return &sys.UploadCounter;
    case SYSTEM_COL_MAILPROCSTATUS:
      // 0 only when the pause query is set and reports paused; 1 otherwise.
      return system_IntValue(system_Upper.IsMailProcPaused && system_Upper.IsMailProcPaused() ? 0 : 1);
    case SYSTEM_COL_ISREMOVINGALLMAILS: return &sys.IsRemovingAllMails;
    case SYSTEM_COL_QUEUEDALARMMAILS:
      return system_IntValue(system_Upper.QueuedAlarmMails ? system_Upper.QueuedAlarmMails() : 0);
    case SYSTEM_COL_QUEUEDLOGMAILS:
      return system_IntValue(system_Upper.QueuedLogMails ? system_Upper.QueuedLogMails() : 0);
    // 1 when the caller could write system-level settings.
    case SYSTEM_COL_WACCESS: return system_IntValue(system_IsSystemLevel() ? 1 : 0);
    // Unknown ids give null, which the JSON printer shows as "".
    default: return nullptr;
  }
}

// Shares system_UtcTime with the UtcTime column, so each call overwrites the last text of either.
const char* system_GetUtcTimeText() { return system_TimeText(system_UtcTime, sizeof system_UtcTime, false); }

// ---- writes ------------------------------------------------------------------------------------

int system_VerifyTimezone(const char* name) {
  // 1 when the name passes and its zone file exists, 0 otherwise.
  if (!name || !name[0]) {
    TVLOG_ERROR("Missing or empty timezone");
    return 0;
  }
  // Only letters, digits and _ - / + pass; anything else is logged with the character and refused.
  for (const char* p = name; *p; p++) {
    char c = *p;
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '/' && c != '+') {
      TVLOG_ERROR("Bad character '%c' in timezone", c);
      return 0;
    }
  }
  // A zone name is a path below the zone folder: no way out of it.
  if (name[0] == '/' || strstr(name, "..")) return 0;
  char path[512];
  // A result of size or more means the path was cut; it is refused instead of checked.
  int n = snprintf(path, sizeof path, "/usr/share/zoneinfo/%s", name);
  if (n < 0 || n >= static_cast<int>(sizeof path)) {
    TVLOG_ERROR("Unable to write timezone path %d", n);
    return 0;
  }
  // 1 only when that zone file exists below the configured root.
  return FileUtils_FileExists(RootPath_Str(path).c_str());
}

// Checks the whole item before anything is written: returns 0 with PB_RESULT_OK, or -1 with the
// code of the first refusal.
int System_PutVerify(PutRequestItem* item, int* code) {
  // Writes the code only when code is given and always returns -1.
  auto refuse = [&](int c) {
    if (code) *code = c;
    return -1;
  };
  if (!item) return refuse(PB_RESULT_FAILED);
  if (item->Verb == PB_VERB_NEW || item->Verb == PB_VERB_DELETE) return refuse(PB_RESULT_ACCESS);
  if (item->Verb == PB_VERB_TEMPLATE_NEW || item->Verb == PB_VERB_TEMPLATE_EDIT) return refuse(PB_RESULT_ACCESS);
  if (item->Index != 1) return refuse(PB_RESULT_INDEX);
  if (!item->Values) return refuse(PB_RESULT_FAILED);
  const char* newIp = nullptr;
  const char* newMask = nullptr;
  int period = -1, offset = -1;
  bool cmdSeen = false, fileResSeen = false;
  // The level is taken once for all values of the item.
  const bool system = system_IsSystemLevel();
  for (PutValue* v = item->Values; v; v = v->Next) {
    const char* text = v->Value.Text;
    auto needSystem = [&]() { return system ? 0 : PB_RESULT_ACCESS; };
    int c = PB_RESULT_OK;
    // The old NTPServer name is accepted only in a restore and renamed in place, so the write and
    // System_PutEdit see NTP1Server.
    if (v->ColumnId == SYSTEM_COL_NTPSERVER) {
      if (item->Verb != PB_VERB_RESTORE) return refuse(PB_RESULT_VALUES);
      v->ColumnId = SYSTEM_COL_NTP1SERVER;  // the name older backups carry
    }
    switch (v->ColumnId) {
      // The row index cannot be written.
      case SYSTEM_COL_I: c = PB_RESULT_VALUES; break;
      case SYSTEM_COL_EPOCHTIME:
        c = needSystem();
        // The epoch must be above 946684799: 946684800 passes, 946684799 is refused with
        // PB_RESULT_VALUES.
        if (!c && v->Value.Int <= 946684799) c = PB_RESULT_VALUES;
        break;
      case SYSTEM_COL_LOCALTIME:
        c = needSystem();
        if (!c && !system_IsTimeText(text)) c = PB_RESULT_VALUES;
        break;
      case SYSTEM_COL_TIMEZONE:
        c = needSystem();
        if (!c && !system_VerifyTimezone(text)) c = PB_RESULT_VALUES;
        break;
      case SYSTEM_COL_USENTP: case SYSTEM_COL_NTP1SERVER: case SYSTEM_COL_NTP2SERVER: case SYSTEM_COL_NTP3SERVER:
      case SYSTEM_COL_NTP4SERVER: case SYSTEM_COL_SSH: case SYSTEM_COL_ETH0DHCP: case SYSTEM_COL_STARTPAGETYPE:
      case SYSTEM_COL_STARTPAGEINDEX:
        c = needSystem();
        break;
      case SYSTEM_COL_HTTP:
        c = needSystem();
        if (!c && v->Value.Int != 0 && v->Value.Int != 1) c = PB_RESULT_VALUES;
        break;
      case SYSTEM_COL_ETHDEFAULTGATEWAY: case SYSTEM_COL_ETH0MAC: case SYSTEM_COL_STATICDNS1:
      case SYSTEM_COL_STATICDNS2: case SYSTEM_COL_STATICDNS3: case SYSTEM_COL_MAILPROCSTATUS:
      case SYSTEM_COL_ISREMOVINGALLMAILS: case SYSTEM_COL_QUEUEDALARMMAILS: case SYSTEM_COL_QUEUEDLOGMAILS:
        // Columns that are only ever read are refused with code 21, as are the Static eth columns
        // in the default branch.
        c = 21;
        break;
      case SYSTEM_COL_ETH0IP:
      case SYSTEM_COL_ETH0NETMASK:
        c = needSystem();
        // Address and mask must be dotted IPv4; they are kept for the subnet check after the loop.
        if (!c && !network_IsIpv4Address(text)) c = PB_RESULT_VALUES;
        (v->ColumnId == SYSTEM_COL_ETH0IP ? newIp : newMask) = text;
        break;
      case SYSTEM_COL_ETH0GATEWAY: case SYSTEM_COL_DNS1: case SYSTEM_COL_DNS2: case SYSTEM_COL_DNS3:
        c = needSystem();
        // An empty gateway or DNS entry clears it and passes; a non-empty one must be IPv4.
        if (!c && text && text[0] && !network_IsIpv4Address(text)) c = PB_RESULT_VALUES;
        break;
      case SYSTEM_COL_SYSBACKUPPASSWORD:
        c = needSystem();
        // Code 8 marks a refused password, as in System_SetRestorePassword.
        if (!c && !system_PasswordOk(text)) c = 8;
        break;
      // The restore password cannot be set by a put at any level.
      case SYSTEM_COL_SYSRESTOREPASSWORD: c = PB_RESULT_ACCESS; break;
      case SYSTEM_COL_PERBACKUPPERIOD:
        c = needSystem();
        // The period is 0 or at least 21600: 21599 is refused. It is kept for the period and
        // offset check.
        if (!c && v->Value.Int != 0 && v->Value.Int < 21600) c = PB_RESULT_VALUES;
        period = v->Value.Int;
        break;
      case SYSTEM_COL_PERBACKUPOFFSET:
        c = needSystem();
        // A negative offset is refused; the value is kept for the period and offset check.
        if (!c && v->Value.Int < 0) c = PB_RESULT_VALUES;
        offset = v->Value.Int;
        break;
      case SYSTEM_COL_CMD:
        // A second Cmd in the same item is refused. A word needs its level from system_CmdLevel,
        // and a caller at system level passes any word.
        if (cmdSeen) c = PB_RESULT_ACCESS;
        else if (!PBAccess_HasLevel(system_CmdLevel(text ? text : "")) && !system) c = PB_RESULT_ACCESS;
        cmdSeen = true;
        break;
      case SYSTEM_COL_BACKUPFILERES:
        // A second BackupFileRes is refused; one without a Cmd is refused with 13 after the loop.
        if (fileResSeen) c = PB_RESULT_ACCESS;
        fileResSeen = true;
        break;
      case SYSTEM_COL_MODULENAME:
      case SYSTEM_COL_MODULEADDRESS:
        c = needSystem();
        // The text must fit with its terminator: at most SYSTEM_MODULE_TEXT_SIZE-1 characters,
        // else code 19.
        if (!c && (!text || strlen(text) >= SYSTEM_MODULE_TEXT_SIZE)) c = 19;
        break;
      case SYSTEM_COL_SCRIPTFORMULACHECK:
        // Open to every level; a formula that fails ScriptFormula_VerifySyntax with "VAR x; END"
        // is refused with code 6.
        if (!ScriptFormula_VerifySyntax("VAR x; END", text ? text : "")) c = 6;
        break;
      case SYSTEM_COL_SETSESSIONIP:
        // Only the system level may rebind the address its own session check relies on.
        c = needSystem();
        if (!c && text && text[0] && !network_IsIpv4Address(text)) c = PB_RESULT_VALUES;
        break;
      default:
        // The Static eth columns form one id range and are read-only.
        if (v->ColumnId >= SYSTEM_COL_ETH0STATICIP && v->ColumnId <= SYSTEM_COL_ETH1STATICNETMASK) c = 21;
        break;
    }
    // The first failing value ends the check; later values are not looked at.
    if (c != PB_RESULT_OK) return refuse(c);
  }
  // BackupFileRes alone is refused with 13.
  if (fileResSeen && !cmdSeen) return refuse(13);
  // The subnet check uses the new address or mask in place of the live eth0 value.
  if (newIp || newMask) {
    int c = system_VerifyEthSubnets(newIp, newMask);
    if (c != PB_RESULT_OK) return refuse(c);
  }
  // The offset may not exceed the period; a value missing from the request comes from sys. Period
  // 21600 with offset 3600 passes; period 0 with offset 10 is refused.
  if (period >= 0 || offset >= 0) {
    int p = period >= 0 ? period : sys.PerBackupPeriod;
    int o = offset >= 0 ? offset : sys.PerBackupOffset;
    if (p < o) return refuse(PB_RESULT_VALUES);
  }
  if (code) *code = PB_RESULT_OK;
  return 0;
}

namespace {

// The eth0 interface file is read before writing only when one of these four columns is in the
// item.
bool system_TouchesEth0(const PutRequestItem* item) {
  for (const PutValue* v = item->Values; v; v = v->Next)
    if (v->ColumnId == SYSTEM_COL_ETH0DHCP || v->ColumnId == SYSTEM_COL_ETH0IP || v->ColumnId == SYSTEM_COL_ETH0NETMASK ||
        v->ColumnId == SYSTEM_COL_ETH0GATEWAY)
      return true;
  return false;
}
// Same for the DNS file and the three Dns columns, whose ids form one range.
bool system_TouchesDns(const PutRequestItem* item) {
  for (const PutValue* v = item->Values; v; v = v->Next)
    if (v->ColumnId >= SYSTEM_COL_DNS1 && v->ColumnId <= SYSTEM_COL_DNS3) return true;
  return false;
}

// Runs inside the row's transaction: a password that cannot be stored rolls the row back.
int system_PasswordHook(PutRequestItem* item, int* result) {
  // Each SysBackupPassword value is written to the file in turn; an item without one leaves the
  // file alone.
  for (const PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId != SYSTEM_COL_SYSBACKUPPASSWORD) continue;
    if (!system_StorePersistentSettings(v->Value.Text)) {
      TVLOG_ERROR("Failed to set SysBackupPassword");
      *result = PB_RESULT_FAILED;
      return -1;
    }
  }
  *result = PB_RESULT_OK;
  return 0;
}

}  // namespace

// Everything that can refuse the edit comes first (the network files it rewrites must be
// readable); then the row with the password in one transaction; then the running system.
int System_PutEdit(PutRequestItem* item, int* code) {
  // Code 13 when there is nothing to write.
  if (!item || !item->Values) {
    *code = 13;
    return -1;
  }
  // eth is read with mode 1 and written back whole, so fields not in the request keep their
  // values.
  EthConfig eth{};
  NetworkDns dns{};
  const bool touchesEth0 = system_TouchesEth0(item), touchesDns = system_TouchesDns(item);
  // Reading first means an unreadable file stops the edit before the row is stored.
  if ((touchesEth0 && Network_ReadInterface("eth0", &eth, 1) != 0) || (touchesDns && Network_ReadDns(dns) != 0)) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  // A restore gets default values for columns the backup does not carry.
  if (item->Verb == PB_VERB_RESTORE && PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) != 0) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  // Writes the row and runs system_PasswordHook in one transaction; on failure nothing is stored.
  if (PBResourceUtil_WriteItem("SYSTEM", item, system_PasswordHook) != PB_RESULT_OK) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  // From here the row is stored and the values are applied to the running system.
  bool ntpChanged = false, ethChanged = false, dnsChanged = false;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    const char* text = v->Value.Text;
    switch (v->ColumnId) {
      case SYSTEM_COL_EPOCHTIME: TimeUtil_SetTime(static_cast<time_t>(v->Value.Int)); break;
      case SYSTEM_COL_LOCALTIME: TimeUtil_SetTimeString(text); break;
      case SYSTEM_COL_TIMEZONE:
        // A failed timezone is only logged; the edit still succeeds.
        if (TimeUtil_SetTimezone(text) != 1) TVLOG_ERROR("Failed to set timezone=%s", text);
        break;
      case SYSTEM_COL_USENTP: sys.Ntp.UseNTP = v->Value.Int; ntpChanged = true; break;
      case SYSTEM_COL_NTP1SERVER: case SYSTEM_COL_NTP2SERVER: case SYSTEM_COL_NTP3SERVER: case SYSTEM_COL_NTP4SERVER:
        // The server slot is the offset from NTP1Server; text longer than NETWORK_NTP_NAME_SIZE-1
        // is cut.
        snprintf(sys.Ntp.Server[v->ColumnId - SYSTEM_COL_NTP1SERVER], NETWORK_NTP_NAME_SIZE, "%s", text ? text : "");
        ntpChanged = true;
        break;
      case SYSTEM_COL_SSH:
        if (Network_SetSsh(v->Value.Int) != 0) TVLOG_ERROR("Failed to set SSH=%d", v->Value.Int);
        // sys.Ssh takes the value even after a failed Network_SetSsh, which is only logged.
        sys.Ssh = v->Value.Int;
        break;
      case SYSTEM_COL_HTTP: Network_SetHttp(v->Value.Int); break;
      // Stored as 0 or 1 whatever number was sent.
      case SYSTEM_COL_ETH0DHCP: eth.Dhcp = v->Value.Int ? 1 : 0; ethChanged = true; break;
      case SYSTEM_COL_ETH0IP: system_Copy(eth.Address, sizeof eth.Address, text); ethChanged = true; break;
      case SYSTEM_COL_ETH0NETMASK: system_Copy(eth.Netmask, sizeof eth.Netmask, text); ethChanged = true; break;
      case SYSTEM_COL_ETH0GATEWAY: system_Copy(eth.Gateway, sizeof eth.Gateway, text); ethChanged = true; break;
      case SYSTEM_COL_DNS1: case SYSTEM_COL_DNS2: case SYSTEM_COL_DNS3:
        system_Copy(dns[v->ColumnId - SYSTEM_COL_DNS1], NETWORK_ADDR_SIZE, text);
        dnsChanged = true;
        break;
      case SYSTEM_COL_PERBACKUPPERIOD: sys.PerBackupPeriod = v->Value.Int; break;
      case SYSTEM_COL_PERBACKUPOFFSET: sys.PerBackupOffset = v->Value.Int; break;
      case SYSTEM_COL_MODULENAME: system_Copy(sys.ModuleName, sizeof sys.ModuleName, text); break;
      case SYSTEM_COL_MODULEADDRESS: system_Copy(sys.ModuleAddress, sizeof sys.ModuleAddress, text); break;
      case SYSTEM_COL_STARTPAGETYPE:
        // The menu is marked dirty only when the type changes, bit 0x100 is set in the old or the
        // new value, and OpMenu_GetMenuRootKind is not 115.
        if (v->Value.Int != sys.StartPageType && ((v->Value.Int | sys.StartPageType) & 0x100) &&
            OpMenu_GetMenuRootKind() != 115)
          OpMenu_UpdateIsDirty();
        sys.StartPageType = v->Value.Int;
        break;
      case SYSTEM_COL_STARTPAGEINDEX: sys.StartPageIndex = v->Value.Int; break;
      case SYSTEM_COL_SHOWRESDEFCLIPBOARD: system_Copy(sys.ClipBoard, sizeof sys.ClipBoard, text); break;
      // An empty text is passed when none was given.
      case SYSTEM_COL_SETSESSIONIP: User_SetRequestIP(text ? text : ""); break;
      default: break;
    }
  }
  // Applied once after the loop, so several NTP columns in one item cause one Network_SetNtp call.
  if (ntpChanged) {
    NtpSettings s = sys.Ntp;
    s.UseNTP = s.UseNTP ? 1 : 0;
    if (Network_SetNtp(&s) == 7) {
      *code = PB_RESULT_FAILED;
      return -1;
    }
  }
  // Interface and DNS files are written before Network_Update applies eth0. A failure here reports
  // PB_RESULT_FAILED, though the row was already stored.
  if ((ethChanged && Network_WriteInterface("eth0", &eth) != 0) || (dnsChanged && Network_WriteDns(dns) != 0) ||
      ((ethChanged || dnsChanged) && Network_Update("eth0") != 0)) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  *code = PB_RESULT_OK;
  return 0;
}

// Runs the Cmd of an item that passed System_PutVerify; returns 0 with PB_RESULT_OK, -1 otherwise.
int System_PutCmd(PutRequestItem* item, int* code) {
  const PutValue* first = item ? item->Values : nullptr;
  // Only the first value is looked at; it must be a Cmd with text, else code 10.
  if (!first || first->ColumnId != SYSTEM_COL_CMD || !first->Value.Text) {
    *code = 10;
    return -1;
  }
  const char* word = first->Value.Text;
  // Same 32-character compare as system_CmdLevel.
  if (strncmp(word, "UploadCounter", 32) == 0) {
    sys.UploadCounter++;
    *code = PB_RESULT_OK;
  } else if (strncmp(word, "ResetLogLimitCounters", 32) == 0) {
    Log_ResetLimits();
    *code = PB_RESULT_OK;
  } else if (strncmp(word, "SetMyReadNoteTimeStamp", 32) == 0) {
    // The notes flag is raised only when the time stamp was set, so the motor recounts unread
    // notes.
    if (User_SetMyReadNoteTimeStamp() == 1) {
      System_NotesChanged();
      *code = PB_RESULT_OK;
    } else {
      *code = PB_RESULT_FAILED;
    }
  } else {
    *code = system_RunMaintenanceCommand(word, item);
  }
  // The return follows the code that was set above or by system_RunMaintenanceCommand.
  return *code == PB_RESULT_OK ? 0 : -1;
}

// ---- accessors ---------------------------------------------------------------------------------

int System_GetUnitNumber() { return sys.UnitNumber; }
// Returns the buffer in sys; it changes with the next edit or load.
const char* System_GetModuleName() { return sys.ModuleName; }
const char* System_GetModuleAddress() { return sys.ModuleAddress; }
// The counter the UploadCounter command increments.
int System_GetUploadCounter() { return sys.UploadCounter; }

// Returns the eth0 MAC in upper case with dashes, "" when it cannot be read; the buffer is reused
// on each call.
const char* System_GetMacAddress() {
  char mac[NETWORK_MAC_SIZE];
  system_MacDashed[0] = '\0';
  if (Network_ReadMacAddress("eth0", mac) != 0) return system_MacDashed;
  // Colons become dashes and letters upper case: "ab:01" gives "AB-01". The terminator is written
  // after each character, so the text stays terminated.
  for (int i = 0; mac[i] && i < NETWORK_MAC_SIZE - 1; i++) {
    system_MacDashed[i] = mac[i] == ':' ? '-' : static_cast<char>(toupper(static_cast<unsigned char>(mac[i])));
    system_MacDashed[i + 1] = '\0';
  }
  return system_MacDashed;
}

// Points into the shared interface buffer, null when eth0 cannot be read.
const char* System_GetEth0Ip() { return static_cast<const char*>(System_GetValue(SYSTEM_COL_ETH0IP)); }
// Read back through the ActiveMO column.
void System_SetActiveMO(int count) { sys.ActiveMO = count; }
void System_SetIsRemovingAllMails(int state) { sys.IsRemovingAllMails = state; }
void System_SetErrorModeStatus(int status) { sys.ErrorModeStatus = status; }

// "-" is set first, so a null or refused password leaves the refusal marker rather than the old
// password.
int System_SetRestorePassword(const char* text) {
  system_Copy(sys.RestorePassword, sizeof sys.RestorePassword, "-");
  // Code 8 is the same password refusal System_PutVerify gives.
  if (!text || !system_PasswordOk(text)) return 8;
  system_Copy(sys.RestorePassword, sizeof sys.RestorePassword, text);
  return 0;
}


// -1 before System_Init; below 1 after a failed registration.
int System_GetApplicationRestoreEvent() { return system_RestoreEvent; }

// Stores the pointer itself, not a copy.
void System_SetBackupRestoreBaseDir(const char* dir) { sys.BaseDir = dir; }
const char* System_GetBackupRestoreBaseDir() { return sys.BaseDir; }
// Any non-zero value counts as ended.
void System_SetBackupJobEnded(int ok) { sys.BackupJobEnded = ok ? 1 : 0; }

// A null argument clears every query, so the fallbacks of System_GetValue apply.
void System_SetUpperQueries(const SystemUpperQueries* queries) { system_Upper = queries ? *queries : SystemUpperQueries{}; }

// Returns the settings and queries to their start state; the type and event numbers are kept.
void System_ResetForTest() {
  sys = system_InitialVars();
  system_Upper = SystemUpperQueries{};
}

namespace {
// Set from the alarm log's thread whenever a note is added, edited or deleted; the application
// motor takes it once a second and recounts the users' unread notes.
std::atomic<int> system_NotesChanged{0};
}  // namespace

// Safe to call from any thread; repeated calls before the motor takes the flag count once.
void System_NotesChanged() { system_NotesChanged.store(1); }

// Returns 1 once after any number of changes and clears the flag; 0 until the next change.
int System_TakeNotesChangedFlag() { return system_NotesChanged.exchange(0); }
