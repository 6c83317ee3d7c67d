// The maintenance commands of the SYSTEM resource: backups and restores (through their gates),
// the upgrade hand-over, restart and reboots through the watchdog, the factory reset, mail
// removal, SD-card copies of uploaded backups, pulse counters and LEDs. They run on the
// application-motor thread; anything that takes long runs in a thread or process of its own.
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "BackupRestoreState.h"
#include "ChangeLog.h"
#include "CmdRunner.h"
#include "DBInterf.h"
#include "FileRes.h"
#include "FileUtils.h"
#include "Log.h"
#include "Measure_VB20.h"
#include "PBReqPutParser.h"
#include "ResourcesPending.h"
#include "RootPath.h"
#include "System.h"
#include "SystemJobs.h"
#include "SystemStat.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "User.h"
#include "WatchDog.h"

namespace {

// Uploaded files arrive at this path and are renamed from here to the upgrade archive or to the
// "_sys" name before their jobs start; each path is resolved below the root through RootPath_Str.
constexpr const char* systemCmd_Upload = "/usr/local/www/default/upload/upload.bin";
constexpr const char* systemCmd_UpgradeArchive = "/usr/local/www/default/upload/upgrade.tar.gz";
constexpr const char* systemCmd_UploadSys = "/usr/local/www/default/upload/upload.bin_sys";
constexpr const char* systemCmd_FactoryScript = "/usr/local/bin/factoryReset.sh";

// Seconds since 1970 of the time utilities' wall clock; -1 when it cannot be read.
long systemCmd_Clock() {
  timespec t{};
  return TimeUtil_ReadClock(CLOCK_REALTIME, &t) != 0 ? -1 : static_cast<long>(t.tv_sec);
}

// Deadline in clock seconds for FactoryReset, set by PrepareFactoryReset to now plus 60. For
// example, a prepare at 1000 gives 1060, so a reset at 1059 is accepted and one at 1061 answers
// 10. It stays 0 until a prepare, so a reset with a readable clock is refused.
long systemCmd_FactoryWindow = 0;

// Mail removal.
std::atomic<int> systemCmd_MailStop{0};

// Watchdog stop callback: it only raises the flag that the pause-wait loop in system_RemoveAllMail
// polls.
int system_StopRemoveAllMailThread(void*) {
  systemCmd_MailStop = 1;
  TVLOG_INFO("Stopping the remove all mail thread...");
  return 0;
}

// Thread body that holds restoreFileMutex for its whole run, so a restore or a second removal
// cannot start meanwhile. The removal state goes from 1 to 0 on success or -1 on any failure.
void* system_RemoveAllMail(void*) {
  SystemJobOps& ops = System_JobOps();
  pthread_mutex_lock(&restoreFileMutex);
  TVLOG_INFO("system_RemoveAllMail thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  System_SetIsRemovingAllMails(1);
  int result = -1;
  sem_t stopped;
  WatchDogEntry* dog = nullptr;
  // Without a semaphore or watchdog entry, no mail work is done and the result stays -1.
  if (sem_init(&stopped, 0, 0) != 0) {
    TVLOG_ERROR("sem_init(removeAllMail_thread_stopped) failed!: %s.", strerror(errno));
  } else {
    dog = WatchDog_Register("sys_rm_all_mail", 240, WATCHDOG_ACTION_EXIT, system_StopRemoveAllMailThread, nullptr,
                            &stopped);
    if (!dog) {
      TVLOG_ERROR("Could not register a watch dog!");
      if (sem_destroy(&stopped) != 0) TVLOG_ERROR("sem_destroy(removeAllMail_thread_stopped) failed!: %s.", strerror(errno));
    }
  }
  // Pausing is requested under the queue-control lock, and the work goes on only when the queue
  // offers a pause operation.
  if (dog && ops.mqueue_api_pause_mailproc) {
    TVLOG_INFO("Pausing mail thread.");
    ops.mqueue_api_lock_queue_control();
    ops.mqueue_api_pause_mailproc();
    ops.mqueue_api_unlock_queue_control();
    TVLOG_INFO("Wating for mail proc to pause.");
    bool paused = false;
    // Polls once a second and feeds the watchdog each time, so the 240-second registration does
    // not run out while the mail thread is pausing. A stop signal leaves paused false, so nothing
    // is removed.
    while (!(paused = ops.mqueue_api_is_mailproc_paused() != 0)) {
      WatchDog_Update(dog);
      if (systemCmd_MailStop) {
        TVLOG_INFO("Removing all mails. Interrupted by system STOP signal, exiting thread!");
        break;
      }
      ops.Sleep(1);
    }
    if (paused) {
      TVLOG_INFO("mail thread is paused.");
      TVLOG_INFO("Removing all unsent mail.");
      ops.mqueue_api_lock_queue_control();
      if (ops.mqueue_remove_all_mails_immediately() != 0)
        TVLOG_ERROR("Failed to remove all unsent mail.");
      else
        result = 0;
      ops.mqueue_api_unlock_queue_control();
    }
    // Resume runs even after an interrupted wait, so mail processing is never left paused by this
    // thread.
    TVLOG_INFO("Releasing mail thread again.");
    ops.mqueue_api_lock_queue_control();
    ops.mqueue_api_resume_mailproc();
    ops.mqueue_api_unlock_queue_control();
    TVLOG_INFO("mail thread is running again.");
  }
  // The semaphore is posted before unregistering, telling the watchdog that the thread has
  // stopped.
  if (dog) {
    if (sem_post(&stopped) != 0) TVLOG_ERROR("sem_post(removeAllMail_thread_stopped) failed!: %s", strerror(errno));
    WatchDog_UnRegister(&dog);
  }
  System_SetIsRemovingAllMails(result);
  pthread_mutex_unlock(&restoreFileMutex);
  return nullptr;
}

// The try-lock tells whether a restore or removal holds the mutex (answer 11). State 1 is
// published and the stop flag cleared before the thread starts, so a status read sees the job at
// once. A failed thread start sets -1.
int system_RunRemoveAllMail() {
  int rc = System_TryLockJobMutex(&restoreFileMutex);
  if (rc != 0) {
    TVLOG_INFO("Restore thread is running, can not continue. Error: %s", strerror(rc));
    return 11;
  }
  System_SetIsRemovingAllMails(1);
  systemCmd_MailStop = 0;
  System_UnlockJobMutex(&restoreFileMutex);
  if (Thread_Create(nullptr, -1, true, system_RemoveAllMail, nullptr) != 0) {
    System_SetIsRemovingAllMails(-1);
    TVLOG_ERROR("Could not start the remove all mail thread!");
    return 11;
  }
  return 0;
}

// "RebootAndClearLog%u" with 1..3 and nothing after it; -1 when the word is not of that form.
int systemCmd_ClearLogNumber(const char* word) {
  // For example, "RebootAndClearLog2" gives 2, while "RebootAndClearLog4" and
  // "RebootAndClearLog12" give -1.
  const char* prefix = "RebootAndClearLog";
  size_t n = strlen(prefix);
  if (strncmp(word, prefix, n) != 0) return -1;
  const char* d = word + n;
  if (d[0] < '1' || d[0] > '3' || d[1]) return -1;
  return d[0] - '0';
}

// Bit 0 of n selects the alarm history and bit 1 the data logs, so 3 sets both flags. The reboot
// is requested only after the flags and the change-log entry both succeed.
int systemCmd_RebootAndClearLog(int n) {
  TVLOG_INFO("RebootAndClearLog%u command received, using watchdog to reboot system and clear selected logs",
             static_cast<unsigned>(n));
  if (DBInterf_SetClearLogFlags(n & 1, (n & 2) >> 1) != 0) {
    TVLOG_ERROR("Failed to set clearlog flags, will not reboot system!");
    return 3;
  }
  static const char* const texts[] = {"", "Clear Alarm history", "Clear Data logs",
                                      "Clear Alarm history</br>and Data logs"};
  // texts is indexed by n, which is always 1 to 3 here. On failure the flags are cleared again, so
  // a later reboot does not clear logs unasked.
  if (CLUpdateHandler_InsertCmdChangeEntry("System", 1, "Command", texts[n]) != 0) {
    DBInterf_SetClearLogFlags(0, 0);
    return 3;
  }
  WatchDog_RequestReboot();
  return 0;
}

// Answers 11 when the upgrade lock is held or the upgrade fails to start. The rename result is not
// checked. The lock is released and UpgradeEvent_Prepare runs whatever the start returned.
int systemCmd_Upgrade() {
  if (SdCardRes_UpgradeTryLock() != 0) return 11;
  std::string target = RootPath_Str(systemCmd_UpgradeArchive);
  TVLOG_INFO("Moving upgrade file to: %s", target.c_str());
  FileUtils_Rename(RootPath_Str(systemCmd_Upload).c_str(), target.c_str());
  int code = SdCardRes_StartUpgrade() == 0 ? 0 : 11;
  SdCardRes_UpgradeUnlock();
  UpgradeEvent_Prepare();
  return code;
}

int systemCmd_FactoryReset() {
  long now = systemCmd_Clock();
  // An unreadable clock or a time past the prepared window answers 10.
  if (now < 0 || now > systemCmd_FactoryWindow) return 10;
  std::string script = RootPath_Str(systemCmd_FactoryScript);
  if (!FileUtils_FileExists(script.c_str())) return 14;
  // The script ends the controller's life as it is; it runs detached so that the application
  // motor keeps serving while it works. Its start is what the command answers.
  // Detached through the command runner (no nohup: the child does not share our terminal); the
  // script is named by its path below the root.
  const char* const argv[] = {"sh", script.c_str(), "-f", nullptr};
  // A positive result from CmdRunner_Start answers 3; anything else answers 14, as a missing
  // script does.
  return CmdRunner_Start(argv) > 0 ? 3 : 14;
}

// The name must be a bare file name: null gives 13, empty, ".", ".." or a slash gives 10, an
// over-long path gives 15 and an existing backup gives 16. Then the upload is renamed to the
// "_sys" name that the SD-card copy starts from.
int systemCmd_SysBackupFile(const char* name) {
  if (!name) return 13;
  if (!*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 10;
  std::string path = std::string("/mnt/backup/") + name;
  // The length is measured on the path before the root is prefixed.
  if (path.size() >= 2047) return 15;
  if (FileUtils_FileExists(RootPath_Str(path).c_str())) return 16;
  std::string upload = RootPath_Str(systemCmd_Upload), sys = RootPath_Str(systemCmd_UploadSys);
  if (FileUtils_Rename(upload.c_str(), sys.c_str()) != 0) {
    FileUtils_RemoveFile(sys.c_str());
    return 3;
  }
  return SdCardRes_StartSysBackupCopy(name) == 0 ? 0 : 11;
}

// "SetUSBLed=%1u,%1u,%1u%c" with exactly three one-digit values; -1 when the word is not of it.
int systemCmd_UsbLed(const char* word) {
  // sscanf counts 3 only when nothing follows the third digit. "SetUSBLed=1,0,1" gives 3,
  // "SetUSBLed=1,0,1x" gives 4 through the %c, and "SetUSBLed=10,0,1" stops after one value
  // because %1u reads one digit. Any count other than 3 answers -1.
  unsigned a, b, c;
  char extra;
  if (strncmp(word, "SetUSBLed=", 10) != 0 || sscanf(word, "SetUSBLed=%1u,%1u,%1u%c", &a, &b, &c, &extra) != 3)
    return -1;
  // Measure_SetLeds answers 1 when it set all three, 0 when it refused them and changed nothing.
  return Measure_SetLeds(4, static_cast<int>(a), 5, static_cast<int>(b), 6, static_cast<int>(c)) == 1 ? 0 : 10;
}

// Looks up the resource type for keyword and logs the given message when it is not registered.
int systemCmd_TypeNumber(const char* keyword, const char* missing) {
  int type = System_FindResourceType(keyword);
  if (type < 0) TVLOG_ERROR("%s", missing);
  return type;
}

}  // namespace

// Dispatches one maintenance word. It first collects the optional backup-file resource and
// system-backup name from the request columns, then answers 0 on success or a numeric error code,
// with 10 for an unknown word.
int system_RunMaintenanceCommand(const char* word, PutRequestItem* item) {
  int fileRes = -1;
  const char* sysBackupName = nullptr;
  for (const PutValue* v = item ? item->Values : nullptr; v; v = v->Next) {
    if (v->ColumnId == SYSTEM_COL_BACKUPFILERES) fileRes = v->Value.Int;
    if (v->ColumnId == SYSTEM_COL_SYSBACKUPFILENAME) sysBackupName = v->Value.Text;
  }
  // strncmp over 32 characters is exact equality for shorter words, so "Reboot" does not catch
  // "RebootAndClearLog1".
  auto is = [&](const char* w) { return strncmp(word, w, 32) == 0; };
  int code = 10;
  if (is("RescanBackupFiles")) return FileRes_ReCreateBackupFileRes() < 0 ? 3 : 0;
  if (is("RemoveStrayFiles")) return FileRes_RemoveStrayFiles() < 0 ? 3 : 0;
  if (is("BackupCalendarDates") || is("BackupCalendarRes") || is("RestoreCalendarDates") ||
      is("RestoreCalendarRes")) {
    // Only the four calendar words reach here, so "Dates" selects the date resource and a leading
    // 'B' selects backup.
    bool dates = strstr(word, "Dates") != nullptr;
    bool backup = word[0] == 'B';
    const char* keyword = dates ? "CALENDARDATE" : "CALENDARRES";
    char missing[128];
    snprintf(missing, sizeof missing, "The %s resource is not registered! %s", dates ? "CalendarDate" : "CalendarRes",
             backup ? "Can not back up." : "Can not restore it.");
    int type = systemCmd_TypeNumber(keyword, missing);
    // An unregistered resource answers 11 before any job gate is tried.
    if (type < 0) return 11;
    const char* erase = dates ? "CALENDARDATES" : "CALENDARRES";
    const char* file = dates ? "CalendarDates" : "CalendarRes";
    if (backup)
      system_TryStartBackup(word, erase, type, fileRes, file, &code);
    else
      system_TryStartRestore(word, erase, type, fileRes, file, &code);
    return code;
  }
  if (strcmp(word, "BackupAll") == 0) {
    system_TryStartBackup(word, "ALL", -1, fileRes, "backup_data", &code);
    return code;
  }
  if (strcmp(word, "BackupAllToFactory") == 0) {
    system_TryStartBackup(word, "ALL_TO_FACTORY", -1, fileRes, "backup_data", &code);
    return code;
  }
  if (strcmp(word, "RestoreAll") == 0) {
    system_TryStartRestore(word, "ALL", -1, fileRes, "backup_data", &code);
    return code;
  }
  if (is("Upgrade")) return systemCmd_Upgrade();
  if (is("Restart")) {
    TVLOG_INFO("Restart-command received, using watchdog to stop application");
    WatchDog_RequestRestart();
    return 0;
  }
  if (is("Reboot")) {
    TVLOG_INFO("Reboot-command received, using watchdog to reboot system");
    WatchDog_RequestReboot();
    return 0;
  }
  // A zero or negative result means the word is not a clear-log reboot, and the search goes on.
  if (int n = systemCmd_ClearLogNumber(word); n > 0) return systemCmd_RebootAndClearLog(n);
  if (is("SetUserConfigToDefault")) {
    TVLOG_INFO("Set default password for user config issued by web-interface");
    return User_SetConfigToDefault() != 0 ? 11 : 0;
  }
  if (is("RemoveAllMails")) return system_RunRemoveAllMail();
  SystemJobOps& ops = System_JobOps();
  if (is("RemoveAllAlarmMails")) {
    // Answers 0 even when the queue offers no marking operation.
    if (ops.mqueue_api_mark_alarm_mails_as_old) ops.mqueue_api_mark_alarm_mails_as_old();
    return 0;
  }
  if (is("RemoveAllLogMails")) {
    if (ops.mqueue_api_mark_log_mails_as_old) ops.mqueue_api_mark_log_mails_as_old();
    return 0;
  }
  if (is("PrepareFactoryReset")) {
    long now = systemCmd_Clock();
    // An unreadable clock leaves the window at 0, so the next FactoryReset is refused, and answers
    // 3.
    systemCmd_FactoryWindow = now < 0 ? 0 : now + 60;
    return now < 0 ? 3 : 0;
  }
  if (is("FactoryReset")) return systemCmd_FactoryReset();
  if (is("ResetBaseName")) {
    system_ResetBaseName();
    return 0;
  }
  if (is("ClearUsersToFactory")) {
    User_ClearUsersToFactory();
    return 0;
  }
  if (is("SysBackupFile")) return systemCmd_SysBackupFile(sysBackupName);
  // Words "ResetDICounter1" to "ResetDICounter5" map to counter indexes 0 to 4; "ResetDICounter6"
  // falls through.
  for (int i = 1; i <= 5; i++) {
    char name[32];
    snprintf(name, sizeof name, "ResetDICounter%d", i);
    if (strcmp(word, name) == 0) return Measure_ResetCounter(i - 1) == 0 ? 0 : 10;
  }
  // -1 means the word is not an LED command; any other value is the answer.
  if (int rc = systemCmd_UsbLed(word); rc >= 0) return rc;
  if (is("RebootAndForceUpgradeMCU")) return Measure_UpgradeMcu() == 0 ? 0 : 10;
  return 10;
}
