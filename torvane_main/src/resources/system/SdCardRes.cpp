// The SDCARDRES resource type: the SD card as one row for the web interface and the panel. It
// tells whether a card is present and writable, its free room, its files and whether the service
// process is busy, and turns commands into service-process commands. Everything that may take
// long runs in the update thread "sdcard_res_upd"; requests only queue a command.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CountingSemaphore.h"
#include "FileUtils.h"
#include "Log.h"
#include "OpMenuRecords.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ResourcesPending.h"
#include "RootPath.h"
#include "SDCard.h"
#include "ServProcClient.h"
#include "String.h"
#include "System.h"
#include "ThreadAttr.h"
#include "WatchDog.h"

// Declared here because sdCardRes_PrintColumn passes the type to the generic printer before the
// definition near the end of the file.
extern const ResourceTypeDesc SdCardRes_Type;

namespace {

// Written into the row by sdCardRes_InitData and given as the type's StructId.
constexpr uint32_t SDCARDRES_STRUCT_ID = 0x53444341;  // "SDCA"
// The card's folder, ending in a slash: the file-list walk appends entry names to it directly, and
// sdCardRes_CardPath strips and re-adds it with the slash. Every path below goes through
// RootPath_Str before a file call.
constexpr const char* sdCardDir = "/mnt/backup/";
// The file commands carry no data to the service process. sdCardRes_CreateFileWithFileName writes
// the pending path here just before the command is sent.
constexpr const char* sdCardHandOverFile = "/usr/local/var/file_with_filename.txt";
// sdCardRes_CopySysBackup either moves this upload onto the card or deletes it.
constexpr const char* sdCardUploadedSysBackup = "/usr/local/www/default/upload/upload.bin_sys";
constexpr const char* sdCardWebLink = "/usr/local/www/default/files/sdcard";
// A longer card path makes sdCardRes_CardPath return "", which a request then gets back as a
// missing file (14).
constexpr size_t sdCardMaxPath = 2047;

// Column ids start at 1 and follow the order of SdCardRes_Columns. sdCardRes_GetValue and
// sdCardRes_PutVerify switch on them.
enum : int {
  SD_COL_I = 1, SD_COL_RUNNING, SD_COL_AVAILABLE, SD_COL_BUSY, SD_COL_CMDRESULT, SD_COL_FREESPACE, SD_COL_WRITABLE,
  SD_COL_LOADFILES, SD_COL_FILELISTUPDATED, SD_COL_FILES, SD_COL_CMD, SD_COL_FILENAME, SD_COL_SYSRESTOREPASSWORD,
  SD_COL_ACCESSLEVEL, SD_COL_WACCESS,
};

// Pending commands, done by the update thread.
enum : int {
  // Held in sdCardRes_PendingCmd. SD_CMD_NONE is the only state in which a new command is
  // accepted.
  SD_CMD_NONE = 0, SD_CMD_CHECKIFBUSY = 1, SD_CMD_UPGRADE = 3, SD_CMD_SYSBACKUPCOPY = 5, SD_CMD_MAKEBACKUP = 6,
  SD_CMD_RESTORE = 7, SD_CMD_LOAD = 8, SD_CMD_DELETE = 9,
};

// Service-process commands.
enum : int {
  // Sent without payload by send_sp_command. SP_BUSY answers 0 when the service process is idle,
  // and SP_RESULT answers its last result, which is copied into CmdResult.
  SP_UPGRADE = 3, SP_BUSY = 8, SP_RESULT = 9, SP_BACKUP = 11, SP_RESTORE = 12, SP_LOAD = 13, SP_DELETE = 14,
};

// One regular file found in the card folder. The size is cast to 32 bits as it is listed.
struct SdCardFile {
  std::string Name;
  uint32_t Size;
  int32_t LastModified;
  int32_t FileType;  // 8 load file, 4 backup archive, 1 any other regular file
};

// The resource's single row. It is allocated with calloc, so every field starts at zero; Files is
// pointed at sdCardRes_FileList by sdCardRes_InitData.
struct SdCardResRecord {
  uint32_t StructID;
  int32_t Running;
  int32_t Available;
  int32_t Busy;
  int32_t CmdResult;
  double Freespace;
  int32_t Writable;
  int32_t LoadFiles;
  std::vector<SdCardFile>* Files;
  int32_t AccessLevel;
};

// Null until sdCardRes_InitData runs and again after sdCardRes_Free(1).
SdCardResRecord* sdCardRes_Row = nullptr;
std::vector<SdCardFile> sdCardRes_FileList;
int sdCardRes_TypeNumber = -1;

// Set by the request side and cleared by the update thread only after sdCardRes_DoCommand returns.
// A second command is therefore refused until the first has finished, not just until it has
// started.
std::atomic<int> sdCardRes_PendingCmd{SD_CMD_NONE};
// Guarded by sdCardRes_UpdateMutex. sdCardRes_RunFileCmd and SdCardRes_StartSysBackupCopy set it,
// and the update thread consumes and clears it.
std::string sdCardRes_PendingPath;
// Written by the signal handler (SIGUSR2 present, SIGUSR1 removed) and once at thread start, hence
// sig_atomic_t.
volatile sig_atomic_t sdCardRes_CardPresent = 0;
// Counts card signals and other reasons to rebuild the list. sdCardRes_CardEventsHandled, touched
// only by the update thread, keeps the count last dealt with, so any difference means work is
// pending. Other parts compare it against their own copy through SdCardRes_HasCardChanged.
std::atomic<int> sdCardRes_CardEvents{0};
int sdCardRes_CardEventsHandled = 0;
// Shown as the FileListUpdated column; only a change in its value carries meaning.
std::atomic<int> sdCardRes_FileListUpdated{0};
std::atomic<int> sdCardRes_ThreadStop{0};
std::atomic<int> sdCardRes_ThreadRunning{0};

// Guards the file list, the pending path and the row during a job. The request side and the
// rebuild mostly use trylock, so nothing waits behind a long job; a failed trylock is answered as
// busy (11, -1 or an empty list).
pthread_mutex_t sdCardRes_UpdateMutex;
// Taken and released only through SdCardRes_UpgradeTryLock and SdCardRes_UpgradeUnlock; the update
// thread never takes it.
pthread_mutex_t sdCardRes_UpgradeControlMutex;
// Posted by sdCardRes_Wake and by the signal handler. The update thread waits on it with a 10 s
// timeout.
CountingSemaphore sdCardRes_UpdateUSema;
// Handed to the watchdog at registration and posted when the update thread ends.
sem_t sdCardRes_UpdateThreadStoped;
WatchDogEntry* sdCardRes_Watchdog = nullptr;

// False whenever tail is longer than s. For example, "a.tar.gz" ends with ".tar.gz" but ".gz" does
// not end with ".tar.gz".
bool sdCardRes_EndsWith(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Judged by name alone. ".tar.gz.7z" counts as an archive like ".tar.gz", and PutCmd gates
// RestoreBackup and Load on the same suffixes.
int sdCardRes_FileType(const std::string& name) {
  if (sdCardRes_EndsWith(name, ".load")) return 8;
  if (sdCardRes_EndsWith(name, ".tar.gz") || sdCardRes_EndsWith(name, ".tar.gz.7z")) return 4;
  return 1;
}

// Makes the update thread's timed wait return at once instead of after up to 10 s.
void sdCardRes_Wake() {
  if (CountingSemaphore_Post(&sdCardRes_UpdateUSema) != 0) TVLOG_ERROR("USemaSignal() failed!");
}

// The watchdog was registered with 240 s, so every long loop calls this. It does nothing before
// registration and after unregistration.
void sdCardRes_Kick() {
  if (sdCardRes_Watchdog) WatchDog_Update(sdCardRes_Watchdog);
}

// nanosleep writes the remaining time back into t, so a card signal arriving mid-sleep resumes the
// rest instead of cutting the sleep short. For example, 1500 ms gives {1 s, 500000000 ns}.
void sdCardRes_SleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// ---- the service process --------------------------------------------------------------------

int send_sp_command(int code, int logOnFailure) {
  // The status stays SERVPROC_NO_ANSWER when no connection could be made.
  int status = SERVPROC_NO_ANSWER;
  if (ServProcInterf_ConnectClientSocket()) {
    status = ServProcInterf_Request(code, nullptr, 0);
    ServProcInterf_Disconnect();
  } else if (logOnFailure) {
    TVLOG_ERROR("Could not establish a connection to the service process.");
  }
  // Any no-answer marks the row busy, so the request side keeps refusing commands until
  // CheckIfBusy gets a real answer.
  if (status == SERVPROC_NO_ANSWER && sdCardRes_Row) sdCardRes_Row->Busy = 1;
  return status;
}

// Polls the service process until it is idle; CmdResult follows its last result. False when it
// stopped answering or the thread is asked to stop.
bool sdCardRes_WaitForSpToFinish(int seconds) {
  // Counted over the whole wait and never reset by answers in between, so the second no-answer
  // ends the wait with CmdResult 3.
  int misses = 0;
  while (!sdCardRes_ThreadStop) {
    sdCardRes_Kick();
    // Sleeps in 1 s slices, so a stop request is noticed within about a second.
    for (int s = 0; s < seconds && !sdCardRes_ThreadStop; s++) sdCardRes_SleepMs(1000);
    int busy = send_sp_command(SP_BUSY, 0);
    if (busy == SERVPROC_NO_ANSWER) {
      if (++misses >= 2) {
        TVLOG_INFO("Bailing out!");
        sdCardRes_Row->CmdResult = 3;
        return false;
      }
      TVLOG_INFO("Retry!");
      sdCardRes_SleepMs(200);
      continue;
    }
    sdCardRes_SleepMs(200);
    sdCardRes_Row->CmdResult = send_sp_command(SP_RESULT, 0);
    // Returns true only after a result has been read from an idle process.
    if (busy == 0) return true;
    sdCardRes_SleepMs(200);
  }
  return false;
}

// ---- the file list ---------------------------------------------------------------------------

// The list changed: the web side sees FileListUpdated move, the panel rebuilds its file list at
// its next read of a file window.
void sdCardRes_ListChanged() {
  // Only the counter's movement is a signal; its value means nothing.
  sdCardRes_FileListUpdated++;
  OpMenu_FileListSetDirty();
}

// Under sdCardRes_UpdateMutex.
void sdCardRes_ClearFileList() {
  // Status fields are reset only while the card counts as available. The notification is sent only
  // if entries are actually removed, so clearing an empty list leaves FileListUpdated unchanged.
  SdCardResRecord* r = sdCardRes_Row;
  if (r && r->Available) {
    r->Available = 0;
    r->Freespace = 0;
    r->Writable = 0;
    r->LoadFiles = 0;
  }
  if (!sdCardRes_FileList.empty()) {
    sdCardRes_FileList.clear();
    sdCardRes_ListChanged();
  }
}

// Rebuilds the list while holding the mutex from start to end. When a command holds the mutex, it
// returns false at once and the card event stays pending.
bool sdCardRes_AutoUpdateList() {
  SdCardResRecord* r = sdCardRes_Row;
  if (!r) return false;
  if (pthread_mutex_trylock(&sdCardRes_UpdateMutex) != 0) {
    TVLOG_ERROR("Can Not lock sdCardRes_UpdateMutex");
    return false;
  }
  TVLOG_INFO("Updating sd card file list");
  r->Running = 1;
  r->Busy = 1;
  // Clearing first means a failed rebuild leaves an empty list and Available 0 behind.
  sdCardRes_ClearFileList();
  auto fail = [&] {
    r->Busy = 0;
    r->Running = 0;
    pthread_mutex_unlock(&sdCardRes_UpdateMutex);
    return false;
  };
  if (!sdCardRes_CardPresent) return fail();
  r->Available = SDCard_IsMounted();
  if (!r->Available) {
    // fail() releases the mutex before the log line.
    fail();
    TVLOG_ERROR("Error");
    return false;
  }
  r->Freespace = SDCard_FreeSpace();
  r->Writable = SDCard_IsWritable();
  const std::string dir = RootPath_Str(sdCardDir);
  DIR* d = opendir(dir.c_str());
  if (!d) {
    TVLOG_ERROR("Can't open SDCARD '%s'", dir.c_str());
    return fail();
  }
  // A stop request ends the walk early and keeps only the entries read so far.
  while (!sdCardRes_ThreadStop) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) break;
    sdCardRes_Kick();
    struct stat st;
    std::string path = dir + e->d_name;
    // lstat does not follow links, so links, folders and other non-regular entries are left out.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    SdCardFile f{e->d_name, static_cast<uint32_t>(st.st_size), static_cast<int32_t>(st.st_mtime), 0};
    f.FileType = sdCardRes_FileType(f.Name);
    if (f.FileType == 8) r->LoadFiles++;
    sdCardRes_FileList.push_back(std::move(f));
  }
  closedir(d);
  // An empty card moves the counter only through the clear above, and only when the old list had
  // entries.
  if (!sdCardRes_FileList.empty()) sdCardRes_ListChanged();
  TVLOG_INFO("Done updating sd card file list!");
  r->Busy = 0;
  r->Running = 0;
  pthread_mutex_unlock(&sdCardRes_UpdateMutex);
  return true;
}

// Takes the event count before doing the work. Events that arrive during a rebuild therefore stay
// unhandled and cause another pass.
bool sdCardRes_CheckCard() {
  int events = sdCardRes_CardEvents;
  if (events == sdCardRes_CardEventsHandled) return true;
  if (sdCardRes_CardPresent)
    TVLOG_DEBUG("Got signal SIGUSR2!");
  else
    TVLOG_DEBUG("Got signal SIGUSR1!");
  if (sdCardRes_CardPresent) {
    // On a failed rebuild (mutex held or card not mounted), the list is cleared if the mutex can
    // be had. The events stay unhandled, so the thread re-posts its semaphore and retries after a
    // pause.
    if (!sdCardRes_AutoUpdateList()) {
      if (pthread_mutex_trylock(&sdCardRes_UpdateMutex) == 0) {
        sdCardRes_ClearFileList();
        pthread_mutex_unlock(&sdCardRes_UpdateMutex);
      }
      return false;
    }
  } else {
    // While a command holds the mutex, the removal is handled on a later pass.
    if (pthread_mutex_trylock(&sdCardRes_UpdateMutex) != 0) return false;
    sdCardRes_ClearFileList();
    pthread_mutex_unlock(&sdCardRes_UpdateMutex);
  }
  sdCardRes_CardEventsHandled = events;
  return true;
}

// ---- the commands, in the update thread --------------------------------------------------------

bool sdCardRes_CheckIfBusy() {
  // On an answer, Busy follows it and CmdResult is 0. On no answer, CmdResult is 3 and
  // send_sp_command has already set Busy to 1.
  SdCardResRecord* r = sdCardRes_Row;
  if (pthread_mutex_trylock(&sdCardRes_UpdateMutex) != 0) {
    TVLOG_ERROR("Could not lock sdCardRes_UpdateMutex");
    return false;
  }
  int busy = send_sp_command(SP_BUSY, 1);
  bool ok = busy != SERVPROC_NO_ANSWER;
  if (ok) {
    r->Busy = busy != 0 ? 1 : 0;
    r->CmdResult = 0;
  } else {
    r->CmdResult = 3;
  }
  pthread_mutex_unlock(&sdCardRes_UpdateMutex);
  return ok;
}

// The backup and the web upgrade: one service-process command, then the wait in 10 s steps.
bool sdCardRes_RunSpJob(int spCommand, const char* startLog, const char* failLog) {
  SdCardResRecord* r = sdCardRes_Row;
  // Fails silently while the mutex is held; sdCardRes_DoCommand then logs the failure.
  if (pthread_mutex_trylock(&sdCardRes_UpdateMutex) != 0) return false;
  r->Running = 1;
  r->Busy = 1;
  bool ok = false;
  int busy = send_sp_command(SP_BUSY, 1);
  if (busy == SERVPROC_NO_ANSWER) {
    TVLOG_ERROR("No response.");
  } else if (busy != 0) {
    TVLOG_INFO("The service process is busy.");
  } else {
    if (startLog) TVLOG_INFO("%s", startLog);
    int answer = send_sp_command(spCommand, 1);
    // The upgrade must be accepted; a backup that found the service process busy is waited for.
    if (spCommand == SP_UPGRADE ? answer != 0 : answer == SERVPROC_NO_ANSWER) {
      TVLOG_ERROR("%s", failLog);
    } else {
      ok = sdCardRes_WaitForSpToFinish(10);
      // Busy is cleared only when the wait ended with an idle process. Otherwise it stays 1, and
      // PutCmd then refuses every command except CheckIfBusy.
      if (ok) r->Busy = 0;
    }
  }
  r->Running = 0;
  pthread_mutex_unlock(&sdCardRes_UpdateMutex);
  return ok;
}

// Writes the path exactly as given: no newline, no RootPath_Str. "e" opens with close-on-exec and
// "w" truncates the file. The result is true only when both the write and the close succeeded, and
// the file is closed even after a short write.
bool sdCardRes_CreateFileWithFileName(const std::string& path) {
  const std::string target = RootPath_Str(sdCardHandOverFile);
  FILE* f = fopen(target.c_str(), "we");
  if (!f) {
    TVLOG_ERROR("Could not open file \"%s\" in write mode.", target.c_str());
    return false;
  }
  bool ok = fwrite(path.data(), 1, path.size(), f) == path.size();
  ok = fclose(f) == 0 && ok;
  if (!ok) TVLOG_ERROR("Could not write file name \"%s\" to \"%s\".", path.c_str(), target.c_str());
  return ok;
}

// Takes the mutex and keeps it on success.
bool sdCardRes_InitSpFileCmd() {
  SdCardResRecord* r = sdCardRes_Row;
  if (pthread_mutex_trylock(&sdCardRes_UpdateMutex) != 0) {
    TVLOG_ERROR("Could not lock mutex!");
    return false;
  }
  auto fail = [&] {
    r->Running = 0;
    pthread_mutex_unlock(&sdCardRes_UpdateMutex);
    return false;
  };
  if (sdCardRes_PendingPath.empty()) {
    TVLOG_ERROR("No File Name!");
    return fail();
  }
  // The checks run in this order: pending path, file existence, service-process answer, idle
  // state, writable card, hand-over file. Each failure clears Running and releases the mutex; the
  // caller resets Busy.
  if (access(RootPath_Str(sdCardRes_PendingPath).c_str(), F_OK) != 0) {
    TVLOG_ERROR("File \"%s\" don't exists!", sdCardRes_PendingPath.c_str());
    return fail();
  }
  r->Busy = 1;
  r->Running = 1;
  int busy = send_sp_command(SP_BUSY, 1);
  if (busy == SERVPROC_NO_ANSWER) {
    TVLOG_ERROR("No response.");
    return fail();
  }
  if (busy != 0) {
    TVLOG_INFO("The service process is busy.");
    return fail();
  }
  // Required for every file command, including Load.
  if (!SDCard_IsWritable()) {
    TVLOG_INFO("The SD card is not writable.");
    return fail();
  }
  if (!sdCardRes_CreateFileWithFileName(sdCardRes_PendingPath)) return fail();
  return true;
}

// The service-process code and three log texts that set one file command apart from the others.
struct SdCardFileCmd {
  int SpCommand;
  const char* CouldNot;
  const char* Executing;
  const char* Failed;
};

bool sdCardRes_RunFileCmdInThread(const SdCardFileCmd& c) {
  SdCardResRecord* r = sdCardRes_Row;
  if (!sdCardRes_InitSpFileCmd()) {
    // The path is the mutex's; the preparation failed without it only when another holder had it.
    if (pthread_mutex_trylock(&sdCardRes_UpdateMutex) == 0) {
      sdCardRes_PendingPath.clear();
      pthread_mutex_unlock(&sdCardRes_UpdateMutex);
    }
    TVLOG_ERROR("%s", c.CouldNot);
    r->Busy = 0;
    return false;
  }
  TVLOG_INFO("%s \"%s\"", c.Executing, sdCardRes_PendingPath.c_str());
  bool ok = false;
  // The command must be answered with 0. The wait then polls in 3 s steps.
  if (send_sp_command(c.SpCommand, 1) != 0)
    TVLOG_ERROR("%s", c.Failed);
  else
    ok = sdCardRes_WaitForSpToFinish(3);
  // Cleared on both outcomes before the mutex is released, so the next file command always brings
  // its own path.
  sdCardRes_PendingPath.clear();
  r->Busy = 0;
  r->Running = 0;
  pthread_mutex_unlock(&sdCardRes_UpdateMutex);
  return ok;
}

// Takes the target path under the mutex. Busy and CmdResult are set without it.
bool sdCardRes_CopySysBackup() {
  SdCardResRecord* r = sdCardRes_Row;
  r->Busy = 1;
  const std::string upload = RootPath_Str(sdCardUploadedSysBackup);
  struct stat st;
  // A missing upload gives size 0. That passes the free-room check, and the move below then fails
  // with CmdResult -1.
  double size = stat(upload.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
  std::string target;
  if (pthread_mutex_lock(&sdCardRes_UpdateMutex) == 0) {
    target = sdCardRes_PendingPath;
    sdCardRes_PendingPath.clear();
    pthread_mutex_unlock(&sdCardRes_UpdateMutex);
  }
  // CmdResult ends as -6 when the upload is too big, -1 when the move failed and 0 when it
  // succeeded. Only the move failure returns false.
  bool ok = true;
  if (SDCard_FreeSpace() < size) {
    TVLOG_ERROR("Uploaded sys-backup is to big.");
    unlink(upload.c_str());
    r->CmdResult = -6;
  } else if (target.empty() || FileUtils_MoveFile(upload.c_str(), RootPath_Str(target).c_str()) != 0) {
    TVLOG_ERROR("Failed to move uploaded sys-backup.");
    unlink(upload.c_str());
    r->CmdResult = -1;
    ok = false;
  } else {
    r->CmdResult = 0;
  }
  // Counted as a card event, so the next pass rebuilds the list and the copied file shows up.
  sdCardRes_CardEvents++;
  sdCardRes_Wake();
  r->Busy = 0;
  return ok;
}

// Returns false only for an unknown code. The thread clears the pending command whichever value
// comes back.
bool sdCardRes_DoCommand(int cmd) {
  static const SdCardFileCmd restore = {SP_RESTORE, "Could not run restore backup command!",
                                        "Excecuting restore backup", "Restore backup command failed!"};
  static const SdCardFileCmd load = {SP_LOAD, "Could not run load sd file command!", "Excecuting load file",
                                     "Load file command failed!"};
  static const SdCardFileCmd del = {SP_DELETE, "Could not run delete sd file command!", "Deleting file",
                                    "Delete file command failed!"};
  switch (cmd) {
    case SD_CMD_CHECKIFBUSY:
      if (!sdCardRes_CheckIfBusy()) TVLOG_ERROR("Failed to update SDCard file list!");
      return true;
    case SD_CMD_UPGRADE:
      if (!sdCardRes_RunSpJob(SP_UPGRADE, nullptr, "Upgrade command failed!"))
        TVLOG_ERROR("Failed to run upgrade command!");
      return true;
    case SD_CMD_SYSBACKUPCOPY: sdCardRes_CopySysBackup(); return true;
    case SD_CMD_MAKEBACKUP:
      if (!sdCardRes_RunSpJob(SP_BACKUP, "Running Create backup!", "Make backup command failed!"))
        TVLOG_ERROR("Failed to make backup!");
      return true;
    case SD_CMD_RESTORE:
      if (!sdCardRes_RunFileCmdInThread(restore)) TVLOG_ERROR("Failed to run restore backup command!");
      return true;
    case SD_CMD_LOAD:
      if (!sdCardRes_RunFileCmdInThread(load)) TVLOG_ERROR("Failed to run load file command!");
      return true;
    case SD_CMD_DELETE:
      if (!sdCardRes_RunFileCmdInThread(del)) TVLOG_ERROR("Failed to run delete file command!");
      return true;
    default: return false;
  }
}

// ---- the update thread -----------------------------------------------------------------------

void sdCardRes_OnSignal(int sig) {
  // Only what is safe in a signal handler: two words and a semaphore post.
  int saved = errno;
  // errno is saved and restored because the post may change it under the interrupted code.
  sdCardRes_CardPresent = sig == SIGUSR2 ? 1 : 0;
  sdCardRes_CardEvents++;
  CountingSemaphore_Post(&sdCardRes_UpdateUSema);
  errno = saved;
}

// SA_RESTART lets interrupted system calls continue. With handle false, both signals are ignored
// again, as before the thread started.
void sdCardRes_SetSignals(bool handle) {
  struct sigaction sa {};
  sa.sa_handler = handle ? sdCardRes_OnSignal : SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  sigaction(SIGUSR2, &sa, nullptr);
  if (handle) {
    TVLOG_DEBUG("Handling signal SIGUSR1.");
    TVLOG_DEBUG("Handling signal SIGUSR2.");
  } else {
    TVLOG_DEBUG("Ignoring signal SIGUSR1.");
    TVLOG_DEBUG("Ignoring signal SIGUSR2.");
  }
}

void* sdCardRes_UpdateThreadEntry(void*) {
  sdCardRes_ThreadRunning = 1;
  // A command queued before the thread started is dropped.
  sdCardRes_PendingCmd = SD_CMD_NONE;
  TVLOG_INFO("sdCardRes_ Update thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  // Registered for 240 s, with exit as the action. SdCardRes_StopUpdateThread is the stop function
  // and the stopped-semaphore is posted when the thread ends.
  sdCardRes_Watchdog = WatchDog_Register("sdcard_res_upd", 240, WATCHDOG_ACTION_EXIT, SdCardRes_StopUpdateThread,
                                         nullptr, &sdCardRes_UpdateThreadStoped);
  const bool registered = sdCardRes_Watchdog != nullptr;
  // Without a watchdog the loop never runs: the semaphore is destroyed and the thread goes
  // straight to its cleanup.
  if (!registered) {
    if (sem_destroy(&sdCardRes_UpdateThreadStoped) != 0)
      TVLOG_ERROR("sem_destroy(sdCardRes_UpdateThreadStoped) failed!: %s.", strerror(errno));
  } else {
    // The first pass runs at once instead of after the 10 s timeout.
    sdCardRes_Wake();
    // A card mounted before any signal arrived counts as present.
    if (SDCard_IsMounted()) sdCardRes_CardPresent = 1;
    // The list is built at start as after an insertion.
    sdCardRes_CardEvents++;
    sdCardRes_SetSignals(true);
    while (!sdCardRes_ThreadStop) {
      sdCardRes_Kick();
      // A timeout only loops back to kick the watchdog and check the stop flag.
      if (CountingSemaphore_TimedWait(&sdCardRes_UpdateUSema, 10, 0) != 0) {
        if (errno != ETIMEDOUT) TVLOG_ERROR("USemaWaitFor(sdCardRes_UpdateUSema) failed: %s!", strerror(errno));
        continue;
      }
      bool pause = false;
      // A failed card check re-posts the semaphore so the next pass retries. pause adds a 1 s
      // sleep when no command is pending, so the retries do not spin.
      if (sdCardRes_CardEvents != sdCardRes_CardEventsHandled && !sdCardRes_CheckCard()) {
        if (CountingSemaphore_Post(&sdCardRes_UpdateUSema) != 0)
          TVLOG_ERROR("USemaSignal() failed: %s!", strerror(errno));
        pause = true;
      }
      int cmd = sdCardRes_PendingCmd;
      if (cmd != SD_CMD_NONE) {
        sdCardRes_DoCommand(cmd);
        sdCardRes_PendingCmd = SD_CMD_NONE;
      } else if (pause) {
        sdCardRes_SleepMs(1000);
      }
    }
  }
  if (registered) {
    if (sem_post(&sdCardRes_UpdateThreadStoped) != 0)
      TVLOG_ERROR("sem_post(sdCardRes_UpdateThreadStoped) failed!: %s.", strerror(errno));
    WatchDog_UnRegister(&sdCardRes_Watchdog);
  }
  // After the signals are ignored again, the semaphore reset drops stale posts so they cannot wake
  // a later thread. ThreadRunning is cleared last, which lets sdCardRes_PostInit start a new
  // thread.
  sdCardRes_SetSignals(false);
  CountingSemaphore_Reset(&sdCardRes_UpdateUSema);
  TVLOG_INFO("Thread stopped!");
  sdCardRes_ThreadRunning = 0;
  return nullptr;
}

// Runs as the type's AfterLoad hook. Setting ThreadRunning before the thread is created keeps a
// second call from starting another thread; the flag is reset if creation fails. The
// stopped-semaphore is initialised on each start because the thread destroys or posts it.
int sdCardRes_PostInit() {
  if (sdCardRes_ThreadRunning) return 0;
  sdCardRes_ThreadStop = 0;
  if (sem_init(&sdCardRes_UpdateThreadStoped, 0, 0) != 0) return -1;
  TVLOG_INFO("Starting the sdCardRes update thread.");
  sdCardRes_ThreadRunning = 1;
  int rc = Thread_Create(nullptr, -1, true, sdCardRes_UpdateThreadEntry, nullptr);
  if (rc != 0) {
    sdCardRes_ThreadRunning = 0;
    TVLOG_ERROR("An error occured while creating the 'sdCardRes_UpdateThreadEntry': %s.", strerror(rc));
    return -1;
  }
  return 0;
}

// ---- requests --------------------------------------------------------------------------------

int sdCardRes_Answer(PutRequestItem* item, int* code, int c) {
  // Writes the code to the item and to *code when given. Only PB_RESULT_OK maps to 0.
  if (code) *code = c;
  item->ResultCode = c;
  return c == PB_RESULT_OK ? 0 : -1;
}

// The command is set under the mutex, and the thread is woken only for a real command.
void sdCardRes_SetCmd(int cmd) {
  pthread_mutex_lock(&sdCardRes_UpdateMutex);
  sdCardRes_PendingCmd = cmd;
  pthread_mutex_unlock(&sdCardRes_UpdateMutex);
  if (cmd != SD_CMD_NONE) sdCardRes_Wake();
}

int sdCardRes_StartCmd(int cmd) {
  if (sdCardRes_PendingCmd != SD_CMD_NONE) return 11;
  // Written before queueing, so a result left by the previous command is not read as this one's.
  sdCardRes_Row->CmdResult = -5;
  sdCardRes_SetCmd(cmd);
  return 0;
}

// The card path of a name from a request: a plain file name on the card, or the card's folder
// followed by one. Anything else (a sub-folder, "..", another absolute path) gives "" and is taken
// as a missing file, so no command reaches outside the card.
std::string sdCardRes_CardPath(const char* name) {
  std::string n = name ? name : "";
  // rfind from position 0 tests only for a prefix.
  if (n.rfind(sdCardDir, 0) == 0) n = n.substr(strlen(sdCardDir));
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) return "";
  std::string path = sdCardDir + n;
  return path.size() > sdCardMaxPath ? "" : path;
}

// Returns 11 while the mutex is held and 14 when the name is not a regular file on the card. Path,
// result and command are all set under one lock, and the thread is woken after the unlock.
int sdCardRes_RunFileCmd(int cmd, const char* name) {
  if (pthread_mutex_trylock(&sdCardRes_UpdateMutex) != 0) return 11;
  std::string path = sdCardRes_CardPath(name);
  struct stat st;
  if (path.empty() || stat(RootPath_Str(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    sdCardRes_PendingPath.clear();
    pthread_mutex_unlock(&sdCardRes_UpdateMutex);
    return 14;
  }
  sdCardRes_PendingPath = path;
  sdCardRes_Row->CmdResult = -5;
  sdCardRes_PendingCmd = cmd;
  pthread_mutex_unlock(&sdCardRes_UpdateMutex);
  sdCardRes_Wake();
  return 0;
}

const char* sdCardRes_Text(const PutValue* v) { return v && v->Value.Text ? v->Value.Text : nullptr; }

int sdCardRes_PutVerify(PutRequestItem* item, int* code) {
  const bool restore = item->Verb == PB_VERB_RESTORE;
  // Under the restore verb, only row 1 passes the index check.
  if (restore && item->Index != 1) return sdCardRes_Answer(item, code, PB_RESULT_INDEX);
  if (!restore && (item->Index != 1 || !sdCardRes_Row)) return sdCardRes_Answer(item, code, PB_RESULT_ACCESS);
  if (!item->Values) return sdCardRes_Answer(item, code, PB_RESULT_FAILED);
  // count includes every value, also those of ignored columns. For example, Cmd plus CmdResult
  // gives count 2 without a FileName, which is refused with 13.
  int count = 0, cmd = 0, fileName = 0, password = 0;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    count++;
    switch (v->ColumnId) {
      // Each of Cmd, FileName and SysRestorePassword may appear at most once. Status columns are
      // let through and ignored; any other column is not writable.
      case SD_COL_I: return sdCardRes_Answer(item, code, PB_RESULT_ACCESS);
      case SD_COL_CMD:
        if (++cmd > 1) return sdCardRes_Answer(item, code, PB_RESULT_ACCESS);
        break;
      case SD_COL_FILENAME:
        if (++fileName > 1) return sdCardRes_Answer(item, code, PB_RESULT_ACCESS);
        break;
      case SD_COL_SYSRESTOREPASSWORD:
        if (++password > 1) return sdCardRes_Answer(item, code, PB_RESULT_ACCESS);
        break;
      case SD_COL_ACCESSLEVEL:
      case SD_COL_CMDRESULT:
      case SD_COL_LOADFILES:
      case SD_COL_FILELISTUPDATED:
      case SD_COL_FILES: break;
      default: return sdCardRes_Answer(item, code, PB_RESULT_NOT_WRITABLE);
    }
  }
  // A request that writes none of the three fields passes as a no-op, except under the restore
  // verb.
  if (!cmd && !fileName && !password)
    return sdCardRes_Answer(item, code, restore ? PB_RESULT_MISSING : PB_RESULT_OK);
  if (restore) return sdCardRes_Answer(item, code, PB_RESULT_ACCESS);
  if (!cmd) return sdCardRes_Answer(item, code, 13);
  if (count > 3) return sdCardRes_Answer(item, code, PB_RESULT_VALUES);
  // The accepted shapes are Cmd alone, Cmd with FileName, and Cmd with FileName and
  // SysRestorePassword. For example, Cmd with SysRestorePassword gives 13.
  const bool fits = (count == 1) || (count == 2 && fileName) || (count == 3 && fileName && password);
  return sdCardRes_Answer(item, code, fits ? PB_RESULT_OK : 13);
}

int sdCardRes_PutCmd(PutRequestItem* item, int* code) {
  SdCardResRecord* r = sdCardRes_Row;
  if (item->Index != 1 || !r) return sdCardRes_Answer(item, code, PB_RESULT_INDEX);
  // Refused with 11 while a command is queued or running.
  if (sdCardRes_PendingCmd != SD_CMD_NONE || r->Running) return sdCardRes_Answer(item, code, 11);
  const char* cmd = sdCardRes_Text(ResourceType_FindValue(item, SD_COL_CMD));
  const char* file = sdCardRes_Text(ResourceType_FindValue(item, SD_COL_FILENAME));
  const char* password = sdCardRes_Text(ResourceType_FindValue(item, SD_COL_SYSRESTOREPASSWORD));
  if (!cmd) return sdCardRes_Answer(item, code, 13);
  // All command words are shorter than 16 characters, so the request text has to match a word
  // exactly.
  auto is = [&](const char* word) { return strncmp(cmd, word, 16) == 0; };
  // Accepted even while Busy is set, which makes it the way to clear a Busy flag left by a failed
  // job.
  if (is("CheckIfBusy")) return sdCardRes_Answer(item, code, sdCardRes_StartCmd(SD_CMD_CHECKIFBUSY));
  if (r->Busy) return sdCardRes_Answer(item, code, 11);
  if (is("MakeBackup")) return sdCardRes_Answer(item, code, sdCardRes_StartCmd(SD_CMD_MAKEBACKUP));
  if (!file) return sdCardRes_Answer(item, code, 13);
  // A request's text keeps its escapes ("we\"ird.tar.gz"); the card's file has the plain name.
  char* plain = String_Unescape(file);
  if (!plain) return sdCardRes_Answer(item, code, PB_RESULT_FAILED);
  const std::string name = plain;
  free(plain);
  file = name.c_str();
  if (is("RestoreBackup")) {
    System_SetRestorePassword(password ? password : "");
    // A wrong suffix is answered with 15.
    if (!sdCardRes_EndsWith(name, ".tar.gz") && !sdCardRes_EndsWith(name, ".tar.gz.7z"))
      return sdCardRes_Answer(item, code, 15);
    return sdCardRes_Answer(item, code, sdCardRes_RunFileCmd(SD_CMD_RESTORE, file));
  }
  if (is("Load")) {
    if (!sdCardRes_EndsWith(name, ".load")) return sdCardRes_Answer(item, code, 15);
    return sdCardRes_Answer(item, code, sdCardRes_RunFileCmd(SD_CMD_LOAD, file));
  }
  // Any regular file on the card may be deleted, whatever its type.
  if (is("DeleteFile")) return sdCardRes_Answer(item, code, sdCardRes_RunFileCmd(SD_CMD_DELETE, file));
  return sdCardRes_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
}

const void* sdCardRes_GetValue(int index, int columnId, int* status) {
  // Holds the computed columns. It is shared by all calls, so a returned pointer to it is good
  // only until the next call.
  static int32_t word;
  if (!status) return nullptr;
  *status = index > 1 ? 1 : 0;
  SdCardResRecord* r = index == 1 ? sdCardRes_Row : nullptr;
  if (!r) return nullptr;
  switch (columnId) {
    case SD_COL_I: word = 1; return &word;
    case SD_COL_RUNNING: return &r->Running;
    case SD_COL_AVAILABLE: return &r->Available;
    case SD_COL_BUSY: return &r->Busy;
    case SD_COL_CMDRESULT: return &r->CmdResult;
    case SD_COL_FREESPACE: return &r->Freespace;
    case SD_COL_WRITABLE: return &r->Writable;
    case SD_COL_LOADFILES: return &r->LoadFiles;
    case SD_COL_FILELISTUPDATED: word = sdCardRes_FileListUpdated; return &word;
    // The row itself is returned here; sdCardRes_PrintFileList prints its files.
    case SD_COL_FILES: return r;
    case SD_COL_ACCESSLEVEL: return &r->AccessLevel;
    case SD_COL_WACCESS: word = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)) ? 1 : 0; return &word;
    default: return nullptr;
  }
}

// A card file name as JSON string content. Names come from the card as they are, so every quote,
// backslash and control character is escaped (a backslash is never taken as an escape).
std::string sdCardRes_JsonName(const std::string& name) {
  std::string out;
  for (unsigned char ch : name) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04x", ch);
      out += u;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

// The Files column: the list as JSON, "[]" while the update thread holds the list.
int sdCardRes_PrintFileList(int index, int columnId, char* out, size_t room) {
  // Returns -1 for any other column. The list stays "[]" also while no card is available or the
  // index is not 1.
  if (columnId != SD_COL_FILES) return -1;
  int n = PBReqReply_Format(out, room, 0, "[");
  SdCardResRecord* r = index == 1 ? sdCardRes_Row : nullptr;
  if (r && r->Available && pthread_mutex_trylock(&sdCardRes_UpdateMutex) == 0) {
    bool first = true;
    for (const SdCardFile& f : sdCardRes_FileList) {
      n += PBReqReply_Format(out, room, n, "%s{\"FileName\":\"", first ? "" : ",");
      n += PBReqReply_Format(out, room, n, "%s", sdCardRes_JsonName(f.Name).c_str());
      n += PBReqReply_Format(out, room, n, "\",\"Size\": %u,\"LastModified\": %d,\"FileType\": %d}", f.Size,
                             f.LastModified, f.FileType);
      first = false;
    }
    pthread_mutex_unlock(&sdCardRes_UpdateMutex);
  }
  return n + PBReqReply_Format(out, room, n, "]");
}

int sdCardRes_PrintColumn(int index, int columnId, int valueKind, const void* value, char* out, size_t room,
                          bool json) {
  return ResourceType_PrintWithOwn(&SdCardRes_Type, index, columnId, valueKind, value, out, room, json,
                                   sdCardRes_PrintFileList);
}

// Only index 1 has a slot.
void* sdCardRes_Slot(int index) { return index == 1 ? sdCardRes_Row : nullptr; }

// Returns 1 when there is nothing to free. Only the row is freed; sdCardRes_FileList stays as it
// is.
int sdCardRes_Free(int index) {
  if (index != 1 || !sdCardRes_Row) return 1;
  free(sdCardRes_Row);
  sdCardRes_Row = nullptr;
  return 0;
}

// An existing row keeps its values, but StructID, AccessLevel and Files are set again. The
// AccessLevel of 100 matches the column's default.
int sdCardRes_InitData() {
  if (!sdCardRes_Row) {
    sdCardRes_Row = static_cast<SdCardResRecord*>(calloc(1, sizeof(SdCardResRecord)));
    if (!sdCardRes_Row) return -1;
  }
  sdCardRes_Row->StructID = SDCARDRES_STRUCT_ID;
  sdCardRes_Row->AccessLevel = 100;
  sdCardRes_Row->Files = &sdCardRes_FileList;
  return 0;
}

void* sdCardRes_GetInfo(int what) {
  static const int rows = 1;
  // The keyword is empty and the capacity, one row, comes from a static.
  if (what == PB_INFO_KEYWORD) return const_cast<char*>("");
  if (what == PB_INFO_CAPACITY) return const_cast<int*>(&rows);
  return nullptr;
}

// Reports a backup of length zero.
int sdCardRes_NoBackup(int, int, char*, int* length) {
  if (length) *length = 0;
  return 0;
}

// Uses priority inheritance. A failed init is logged, and the caller goes on regardless.
void sdCardRes_InitMutex(pthread_mutex_t* m, const char* name) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
  int rc = pthread_mutex_init(m, &a);
  if (rc != 0) TVLOG_ERROR("Thread_InitMutex(&%s) failed!: %s.", name, strerror(rc));
  pthread_mutexattr_destroy(&a);
}

// The web server reaches the card's files through files/sdcard, a link to the card.
void sdCardRes_MakeWebLink() {
  const std::string link = RootPath_Str(sdCardWebLink);
  const std::string target = RootPath_Str(sdCardDir);
  struct stat st;
  // An existing link is left as it is, whatever it points to.
  bool isLink = lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (isLink) return;
  if (lstat(link.c_str(), &st) == 0) {
    // A real file or folder in the link's place is moved aside first. If that fails, the symlink
    // below fails too, because the name is still taken.
    const std::string bak = link + ".bak";
    if (rename(link.c_str(), bak.c_str()) != 0)
      TVLOG_ERROR("Could not rename \"%s\" to \"%s\"!", link.c_str(), bak.c_str());
  }
  if (symlink(target.c_str(), link.c_str()) != 0)
    TVLOG_ERROR("Could not create symbolic link of \"%s\" to \"%s\"!", link.c_str(), target.c_str());
}

}  // namespace

// An int column kept in memory, with the given default.
#define SD_INT(ID, NAME, FK, DEF) PB_Column(ID, NAME, PB_VK_INT, FK, PB_STORE_MEM, PB_DefaultInt(DEF), PB_COLFLAG_BACKUP_A)
// Listed in the order of the column enum. Cmd, FileName and SysRestorePassword are not stored;
// PutCmd reads them straight from the request.
const ColumnDef SdCardRes_Columns[] = {
    SD_INT(SD_COL_I, "i", PB_FK_ORDERED, 0),
    SD_INT(SD_COL_RUNNING, "Running", PB_FK_EQUAL, 0),
    SD_INT(SD_COL_AVAILABLE, "Available", PB_FK_EQUAL, 0),
    SD_INT(SD_COL_BUSY, "Busy", PB_FK_EQUAL, 0),
    SD_INT(SD_COL_CMDRESULT, "CmdResult", PB_FK_EQUAL, 0),
    PB_Column(SD_COL_FREESPACE, "Freespace", PB_VK_DOUBLE, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultDouble(0),
              PB_COLFLAG_BACKUP_A),
    SD_INT(SD_COL_WRITABLE, "Writable", PB_FK_EQUAL, 0),
    SD_INT(SD_COL_LOADFILES, "LoadFiles", PB_FK_EQUAL, 0),
    SD_INT(SD_COL_FILELISTUPDATED, "FileListUpdated", PB_FK_EQUAL, 0),
    PB_Column(SD_COL_FILES, "Files", PB_VK_COMPOSED, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(SD_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(SD_COL_FILENAME, "FileName", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(SD_COL_SYSRESTOREPASSWORD, "SysRestorePassword", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE,
              PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    SD_INT(SD_COL_ACCESSLEVEL, "AccessLevel", PB_FK_ORDERED, 100),
    SD_INT(SD_COL_WACCESS, "WAccess", PB_FK_EQUAL, 0),
    PB_ColumnEnd(),
};
#undef SD_INT

// Ties the handlers above to the parameter bank. AfterLoad starts the update thread, and every
// per-row hook serves row 1 only.
const ResourceTypeDesc SdCardRes_Type = {
    .Keyword = "SDCARDRES",
    .Columns = SdCardRes_Columns,
    .Capacity = 1,
    .StructId = SDCARDRES_STRUCT_ID,
    .Slots = {.Get = sdCardRes_Slot, .Free = sdCardRes_Free},
    .GetValue = sdCardRes_GetValue,
    .PrintJson = ResourceType_PrintJsonBy<sdCardRes_PrintColumn>,
    .PrintFlat = ResourceType_PrintFlatBy<sdCardRes_PrintColumn>,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = {{ResourceAccess::Refused, ResourceAccess::Refused, ResourceAccess::Refused, ResourceAccess::Row,
                ResourceAccess::Open, ResourceAccess::Refused, ResourceAccess::Refused}},
    .AccessLevelColumn = SD_COL_ACCESSLEVEL,
    .AfterLoad = sdCardRes_PostInit,
    .PutVerify = sdCardRes_PutVerify,
    .PutCmd = sdCardRes_PutCmd,
    .Own = {.CheckTableHandler = PB_HANDLER_NONE, .InitDataHandler = sdCardRes_InitData,
            .BackupPrint = sdCardRes_NoBackup, .GetInfo = sdCardRes_GetInfo, .EraseAll = PB_HANDLER_NONE},
};

int SdCardRes_Init() {
  // Until the update thread handles them, the card's signals are ignored (their default would end
  // the program).
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  sdCardRes_MakeWebLink();
  sdCardRes_InitMutex(&sdCardRes_UpdateMutex, "sdCardRes_UpdateMutex");
  sdCardRes_InitMutex(&sdCardRes_UpgradeControlMutex, "sdCardRes_UpgradeControlMutex");
  CountingSemaphore_Init(&sdCardRes_UpdateUSema);
  sdCardRes_PendingPath.clear();
  // Drops a row left from an earlier init before the type is registered.
  sdCardRes_Free(1);
  sdCardRes_TypeNumber = ParBank_RegisterResourceType(&SdCardRes_Type);
  return sdCardRes_TypeNumber;
}

// ---- what other parts use --------------------------------------------------------------------

// For the operator panel: the card's files (name and kind) and the busy flag with the last
// command's result, read under the resource's lock; -1 while a card command holds it.
int SdCardRes_CopyFileList(std::vector<std::pair<std::string, int>>* out) {
  // On -1, out is left untouched.
  if (!out) return -1;
  if (pthread_mutex_trylock(&sdCardRes_UpdateMutex) != 0) return -1;
  out->clear();
  for (const SdCardFile& f : sdCardRes_FileList) out->emplace_back(f.Name, f.FileType);
  pthread_mutex_unlock(&sdCardRes_UpdateMutex);
  return 0;
}
int SdCardRes_GetBusyAndResult(int* busy, int* result) {
  // When the lock is not available, busy is reported as 1 and result is left untouched.
  if (pthread_mutex_trylock(&sdCardRes_UpdateMutex) != 0) {
    if (busy) *busy = 1;
    return -1;
  }
  if (busy) *busy = sdCardRes_Row ? sdCardRes_Row->Busy : 0;
  if (result) *result = sdCardRes_Row ? sdCardRes_Row->CmdResult : 0;
  pthread_mutex_unlock(&sdCardRes_UpdateMutex);
  return 0;
}

// Lets other parts hold the list steady while they read it. A 0 from the lock call must be matched
// by SdCardRes_Unlock.
int SdCardRes_TryLock() { return pthread_mutex_trylock(&sdCardRes_UpdateMutex) == 0 ? 0 : -1; }
void SdCardRes_Unlock() { pthread_mutex_unlock(&sdCardRes_UpdateMutex); }

int SdCardRes_UpgradeTryLock() {
  // Refused while an upgrade is already queued.
  if (sdCardRes_PendingCmd == SD_CMD_UPGRADE) return -1;
  return pthread_mutex_trylock(&sdCardRes_UpgradeControlMutex) == 0 ? 0 : -1;
}
void SdCardRes_UpgradeUnlock() { pthread_mutex_unlock(&sdCardRes_UpgradeControlMutex); }

int SdCardRes_StartUpgrade() {
  // Returns 11 while any command is pending or before the row exists.
  if (sdCardRes_PendingCmd != SD_CMD_NONE || !sdCardRes_Row) return 11;
  sdCardRes_Row->CmdResult = -5;
  sdCardRes_SetCmd(SD_CMD_UPGRADE);
  return 0;
}

int SdCardRes_StartSysBackupCopy(const char* name) {
  if (sdCardRes_PendingCmd != SD_CMD_NONE || !sdCardRes_Row) return 11;
  sdCardRes_Row->CmdResult = -5;
  pthread_mutex_lock(&sdCardRes_UpdateMutex);
  // Set under the mutex before the command is queued, so the thread finds the target when it runs.
  // A null name leaves only the folder.
  sdCardRes_PendingPath = std::string(sdCardDir) + (name ? name : "");
  pthread_mutex_unlock(&sdCardRes_UpdateMutex);
  sdCardRes_SetCmd(SD_CMD_SYSBACKUPCOPY);
  return 0;
}

// Also the watchdog's stop function. It only sets the flag and wakes the thread, without waiting;
// the thread posts its stopped-semaphore when it ends.
int SdCardRes_StopUpdateThread(void*) {
  if (sdCardRes_ThreadRunning) {
    sdCardRes_ThreadStop = 1;
    TVLOG_INFO("Stopping the SdCardRes update thread...");
    sdCardRes_Wake();
  }
  return 0;
}

int SdCardRes_IsUpdateThreadRunning() { return sdCardRes_ThreadRunning ? 1 : 0; }
int SdCardRes_IsCardPresent() { return sdCardRes_CardPresent ? 1 : 0; }

// The caller keeps lastSeen. For example, with lastSeen 3 and 5 events, the call returns 1 and
// sets lastSeen to 5; the next call then returns 0.
int SdCardRes_HasCardChanged(int* lastSeen) {
  if (!lastSeen) return 0;
  int now = sdCardRes_CardEvents;
  if (now == *lastSeen) return 0;
  *lastSeen = now;
  return 1;
}
