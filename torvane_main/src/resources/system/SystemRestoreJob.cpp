// The steps both restore jobs take alike (see SystemRestoreJob.h).
#include "SystemRestoreJob.h"

#include <pthread.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "BackupRestoreState.h"
#include "FileRes.h"
#include "FileSignature.h"
#include "FileUtils.h"
#include "Log.h"
#include "PBInterfClient.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "RootPath.h"
#include "System.h"
#include "TarUtils.h"
#include "WatchDog.h"

// True once a restore message exists, which is when the first character of the restore error text
// is not NUL; an empty text means no failure has been reported yet.
bool SystemRestoreJob_MessageSet() { return System_GetRestoreErrMsg()[0] != '\0'; }

// ---- the starter ---------------------------------------------------------------------------------

int SystemRestoreJob_Locate(SystemRestoreJob& job, int fileRes) {
  const SystemRestoreJobTexts& t = *job.Texts;
  // The buffer holds 2047 characters plus the terminating NUL, so `sizeof path` is 2048.
  constexpr int longest = 2047;
  char path[longest + 1];
  if (FileRes_GetFullPath(fileRes, path, sizeof path) != 0) {
    System_BackupRestoreFail("Could not get the file name from file resource index %d!", fileRes);
    return 11;
  }
  std::string dir = RootPath_Str(job.Folder);
  std::string full = path;
  // The path must begin with the root-mapped folder and contain ".tar.gz" somewhere after that
  // prefix. For example, with folder "/r/bk/", "/r/bk/a.tar.gz" passes, while "/r/x/a.tar.gz"
  // fails with code 5.
  if (full.compare(0, dir.size(), dir) != 0 || full.find(".tar.gz", dir.size()) == std::string::npos) {
    System_BackupRestoreFail(t.NotArchive, fileRes);
    return 5;
  }
  job.Archive = full;
  // rfind('/') + 1 gives the text after the last slash. If there is no slash, npos + 1 wraps to 0
  // and the whole path is kept.
  job.ArchiveName = full.substr(full.rfind('/') + 1);
  if (!FileUtils_FileExists(full.c_str())) {
    // MissingNamesPath chooses whether the message argument is the full path or only the archive
    // name.
    System_BackupRestoreFail(t.Missing, t.MissingNamesPath ? full.c_str() : job.ArchiveName.c_str());
    return 5;
  }
  // Only a result of exactly 1 is accepted. Any other value, errors included, ends the start with
  // code 11.
  if (FileSignature_Check(full.c_str(), job.Signature) != 1) {
    System_BackupRestoreFail(t.NotSigned, job.ArchiveName.c_str());
    return 11;
  }
  // The folder text already ends with "/", so this yields "<folder>archive".
  std::string work = dir + "archive";
  if (work.size() > longest) {
    System_BackupRestoreFail("The file name in the file resource with index %d, is to long (> %d characters)!", fileRes,
                             longest);
    return 11;
  }
  // A work folder left by an earlier run is removed so the unpack starts empty. If removal fails,
  // the start is abandoned with code 11.
  if (FileUtils_DirExists(work.c_str())) {
    char line[BACKUP_ERRMSG_SIZE];
    snprintf(line, sizeof line, t.EraseOld, work.c_str());
    TVLOG_INFO("%s", line);
    if (remove_directory(work.c_str()) != 0) {
      System_BackupRestoreFail(t.EraseOldFailed, work.c_str());
      return 11;
    }
  }
  // The trailing slash keeps WorkDir usable as a base-folder prefix.
  job.WorkDir = work + "/";
  return 0;
}

bool SystemRestoreJob_TakeLanguage(SystemRestoreJob& job) {
  const char* language = PBAccess_GetLanguage();
  if (!language) {
    System_BackupRestoreFail("Could not get the current language!");
    return false;
  }
  // The job keeps its own copy, and the bank receives that copy's c_str. The copy must therefore
  // stay unchanged until the system language is reset to null.
  job.Language = language;
  PBAccess_SetSystemLanguage(job.Language.c_str());
  System_SetBackupRestoreBaseDir(job.WorkDir.c_str());
  return true;
}

void SystemRestoreJob_UndoStart(SystemRestoreJob& job) {
  job.Archive.clear();
  job.WorkDir.clear();
  job.Language.clear();
  System_SetBackupRestoreBaseDir(nullptr);
  PBAccess_SetSystemLanguage(nullptr);
  // Restore active is cleared before the mutexes are released, so the next starter that takes them
  // sees no running restore.
  System_JobState().RestoreActive = 0;
  pthread_mutex_unlock(&restoreFileMutex);
  System_UnlockJobMutex(&commonBackupRestoreMutex);
}

// ---- the thread ----------------------------------------------------------------------------------

bool SystemRestoreJob_Watch(SystemRestoreJob& job) {
  // The semaphore starts at 0 and is shared only between threads of this process.
  if (sem_init(&job.StoppedSem, 0, 0) != 0) {
    System_BackupRestoreFail("sem_init(restore_thread_stopped) failed!: %s.", strerror(errno));
    return false;
  }
  // The watchdog is given the stop function and the semaphore. EndWatch posts that semaphore when
  // the thread ends normally.
  job.Dog = WatchDog_Register(job.WatchName, 240, WATCHDOG_ACTION_EXIT, System_StopRestoreThread, nullptr,
                              &job.StoppedSem);
  if (job.Dog) return true;
  System_BackupRestoreFail("Could not register a watch dog!");
  // On failure the semaphore is destroyed so Watch leaves nothing behind. Dog stays null, so
  // EndWatch then does nothing.
  if (sem_destroy(&job.StoppedSem) != 0) TVLOG_ERROR("sem_destroy(restore_thread_stopped) failed!: %s.", strerror(errno));
  return false;
}

void SystemRestoreJob_EndWatch(SystemRestoreJob& job) {
  if (!job.Dog) return;
  // The semaphore is posted before the entry is unregistered.
  if (sem_post(&job.StoppedSem) != 0) TVLOG_ERROR("sem_post(restore_thread_stopped) failed!: %s", strerror(errno));
  WatchDog_UnRegister(&job.Dog);
}

void SystemRestoreJob_Kick(SystemRestoreJob& job) {
  // The watchdog is updated only when registered, but the job operations are kicked in every case.
  if (job.Dog) WatchDog_Update(job.Dog);
  System_JobOps().Kick();
}

bool SystemRestoreJob_Unpack(SystemRestoreJob& job, const char* member) {
  const char* name = job.ArchiveName.c_str();
  // The member must be reported present with exactly 1. The archive is then unpacked into the
  // job's folder, not into WorkDir.
  if (TarUtils_PathFileExistsInArchive(job.Archive.c_str(), member) != 1) {
    System_BackupRestoreFail(job.Texts->NoText, name);
    return false;
  }
  if (TarUtils_Extract(job.Archive.c_str(), RootPath_Str(job.Folder).c_str()) != 0) {
    // A no-space code of 28 selects the file-system-full message; every other failure gets the
    // general one.
    if (TarUtils_GetNoSpaceError() == 28)
      System_BackupRestoreFail("Failed to unpack the tar file \"%s\". The file system is full!", name);
    else
      System_BackupRestoreFail("Failed to unpack the tar file \"%s\"!", name);
    return false;
  }
  return true;
}

int64_t SystemRestoreJob_TextSize(const SystemRestoreJob& job) {
  const char* path = job.TextPath.c_str();
  if (!FileUtils_FileExists(path)) {
    System_BackupRestoreFail("Could not find the %s file \"%s\"!", job.Texts->Kind, path);
    return -1;
  }
  int64_t size = FileUtils_GetSize(path);
  // This rejects both an empty file and a negative size returned on error.
  if (size <= 0) {
    System_BackupRestoreFail("The %s file \"%s\" has zero length!", job.Texts->Kind, path);
    return -1;
  }
  return size;
}

bool SystemRestoreJob_ReadText(const SystemRestoreJob& job, int64_t size, std::vector<char>& text) {
  const char* path = job.TextPath.c_str();
  FILE* f = fopen(path, "rb");
  if (!f) {
    System_BackupRestoreFail("Could not open the %s file \"%s\"!", job.Texts->Kind, path);
    return false;
  }
  // One extra zero byte terminates the text. For example, a size of 10 gives 11 bytes, and
  // text[10] stays '\0'.
  text.assign(static_cast<size_t>(size) + 1, '\0');
  bool ok = fread(text.data(), 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
  // errno is saved before fclose can overwrite it.
  int err = errno;
  fclose(f);
  if (!ok) System_BackupRestoreFail(job.Texts->ReadError, path, strerror(err));
  return ok;
}

int SystemRestoreJob_Ask(SystemRestoreJob& job, const char* body, uint32_t type) {
  // The first body byte is cleared so the body reads as empty when no reply arrives.
  job.Reply[PBINTERF_HEADER_SIZE] = '\0';
  int rc = System_JobOps().Ask(body, type, job.Reply.data(), static_cast<uint32_t>(job.Reply.size()));
  // System mode is left after every request, whatever rc is.
  PBAccess_ClearSystemMode();
  return rc;
}

int SystemRestoreJob_SendItem(SystemRestoreJob& job, const char* text) {
  // The text travels by token. A negative token means it could not be registered, so no request is
  // sent.
  int token = ParBank_RegisterRestoreText(text);
  if (token < 0) return -1;
  char body[64];
  // For example, token 26 gives "RESTORE_REQ(0x1a)".
  snprintf(body, sizeof body, "RESTORE_REQ(0x%x)", static_cast<unsigned>(token));
  int rc = SystemRestoreJob_Ask(job, body, SYSTEM_REQ_RESTORE);
  // The token is released once the reply has come, whether or not the request succeeded.
  ParBank_UnregisterRestoreText(token);
  return rc;
}

const char* SystemRestoreJob_Body(const SystemRestoreJob& job) {
  // The body starts directly after the interface header inside Reply.
  return reinterpret_cast<const char*>(job.Reply.data()) + PBINTERF_HEADER_SIZE;
}

std::string SystemRestoreJob_Escaped(const char* body, int size) {
  std::vector<char> out(static_cast<size_t>(size));
  System_EscapeErrorText(out.data(), body, size);
  // The returned string ends at the first NUL that the escape step writes.
  return out.data();
}

bool SystemRestoreJob_CodeZero(const char* body) {
  // The match allows one or two spaces after the colon. Requiring the newline means a reply such
  // as "Code" : 10 does not count.
  return strstr(body, "\"Code\" :  0\n") || strstr(body, "\"Code\" : 0\n");
}

bool SystemRestoreJob_StopModbusSlave(bool* rtuStopped, bool* tcpStopped) {
  SystemJobOps& ops = System_JobOps();
  // When the check function is absent or the slave is disabled, there is nothing to stop and the
  // result is true.
  if (!ops.ModbusSlave_IsEnabled || ops.ModbusSlave_IsEnabled() <= 0) return true;
  struct Side {
    int (*Active)();
    int (*Timeout)();
    int (*Stop)(int);
    int (*Running)();
    bool* Stopped;
    const char *Stopping, *Waiting, *Failed;
  };
  const Side sides[2] = {
      {ops.ModbusSlave_GetRtuActive, ops.ModbusSlave_GetRtuTimeout, ops.ModbusSlave_StopRtuSlaveThread,
       ops.ModbusSlave_IsRtuSlaveRunning, rtuStopped, "Stopping Modbus RTU slave.",
       "Waiting for Modbus RTU slave to stop.", "Could not stop Modbus RTU slave, exiting restore."},
      {ops.ModbusSlave_GetTcpActive, ops.ModbusSlave_GetTcpTimeout, ops.ModbusSlave_StopTcpSlaveThread,
       ops.ModbusSlave_IsTcpSlaveRunning, tcpStopped, "Stopping Modbus TCP slave.",
       "Waiting for Modbus TCP slave to stop.", "Could not stop Modbus TCP slave, exiting restore."}};
  for (const Side& s : sides) {
    // A side with no Active function, or one that is inactive, is skipped.
    if (!s.Active || !s.Active()) continue;
    TVLOG_INFO("%s", s.Stopping);
    s.Stop(0);
    // The side is marked stopped as soon as the stop is requested, even if the wait later fails.
    if (s.Stopped) *s.Stopped = true;
    int timeout = s.Timeout ? s.Timeout() : 1;
    // The poll count is the time-out plus one, with a minimum of 1 for the time-out. A time-out of
    // 5 gives 6 one-unit sleeps; a missing or zero time-out gives 2.
    int left = (timeout < 1 ? 1 : timeout) + 1;
    TVLOG_INFO("%s", s.Waiting);
    for (; left > 0 && s.Running(); left--) ops.Sleep(1);
    // The side is checked once more after the loop. A failed RTU stop returns before TCP is tried.
    if (s.Running()) {
      System_BackupRestoreFail("%s", s.Failed);
      return false;
    }
  }
  return true;
}

void SystemRestoreJob_Finish(SystemRestoreJob& job) {
  // With an empty WorkDir, which is the case after UndoStart, no removal is attempted.
  if (!job.WorkDir.empty() && FileUtils_DirExists(job.WorkDir.c_str())) {
    TVLOG_INFO("Erasing the backup directory '%s'!", job.WorkDir.c_str());
    if (remove_directory(job.WorkDir.c_str()) != 0) {
      char line[BACKUP_ERRMSG_SIZE];
      snprintf(line, sizeof line, job.Texts->EraseWorkFailed, job.WorkDir.c_str());
      TVLOG_ERROR("%s", line);
    }
  }
  // The base folder and language are reset even when the folder removal failed.
  System_SetBackupRestoreBaseDir(nullptr);
  PBAccess_SetSystemLanguage(nullptr);
  job.Language.clear();
  job.Archive.clear();
}
