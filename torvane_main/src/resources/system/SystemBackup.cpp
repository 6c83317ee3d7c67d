// Backups of one resource type or of all types, and application templates: the starters (on the
// application-motor thread) and the one archive thread "sys_backup" that asks the bank for every
// row's backup text, writes the data file and the versions file, packs the working folder as a
// gzip-compressed tar archive and appends the description, load-sequence and signature trailers.
//
// Lock order: commonBackupRestoreMutex before bkpFileMutex; both are only try-locked by starters.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Application.h"
#include "ChannelDeps.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "Crc.h"
#include "FileRes.h"
#include "FileSignature.h"
#include "FileUtils.h"
#include "Log.h"
#include "Mutex.h"
#include "PBInterfClient.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "RootPath.h"
#include "SockUtil.h"
#include "Summary.h"
#include "ResourcesPending.h"
#include "System.h"
#include "SystemJobs.h"
#include "TarUtils.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "WatchDog.h"

// Held by a starter from its try-lock until backup_HandOver unlocks it; the archive thread then
// locks it for its whole run and releases it in backup_EndThread. backup_StartFailed releases it
// when a start fails after the try-lock, so while it is held no second backup can start.
pthread_mutex_t bkpFileMutex;

namespace {

// Archives of plain backups must lie directly under this folder once RootPath_Str has mapped it;
// backup_ArchivePath refuses any path without this prefix.
constexpr const char* backup_JobDir = "/usr/local/www/default/files/backup/";
constexpr const char* backup_TemplateDir = "/usr/local/www/default/files/templates/";
constexpr const char* backup_LoadSequence = "{\"Sequence\": [{\"Cmd\": \"RESTORE\", \"Arg\": \"\",\"Status\": 0}]}";
// Upper bound for the full archive path including the ".tar.gz" suffix; the path buffer in
// backup_ArchivePath has one more byte for the terminator.
constexpr int backup_PathMax = 2047;
// Kind passed to FileSignature_Append for backups; the next constant is the kind used for
// templates.
constexpr int backup_SignatureBackup = 2;
constexpr int backup_SignatureTemplate = 0;

// Per-type plan of one job, stored in backupJobRec::Types at the position of its type number. Rows
// lists the indices asked for in the first stage and Rows2 those of the second stage. Test is the
// type's membership predicate, called with (row, application); it is set to null for types that
// are collected separately or must be left out.
struct backupTypeEntry {
  std::string Keyword;
  int Capacity = 0;
  std::vector<int> Rows;
  std::vector<int> Rows2;
  PBMembershipTest Test = nullptr;
};

// The one job shared by the starter on the application-motor thread and the archive thread. Order
// and Order2 hold type numbers in the sequence the two stages walk them. Stop, ParentHolds and
// Alive are atomics because both threads read and write them during the hand-over and while the
// job runs. FileRes is -1 when there is no job row.
struct backupJobRec {
  std::vector<backupTypeEntry> Types;
  std::vector<int> Order;
  std::vector<int> Order2;
  std::string Archive;      // root-mapped path of the archive
  std::string JobDir;       // root-mapped
  std::string BaseDir;      // root-mapped, ending with "/"
  std::string DataFile;
  std::string EraseWord;
  std::string Description;
  int FileRes = -1;
  std::atomic<int> Stop{0};
  std::atomic<int> ParentHolds{0};
  std::atomic<int> Alive{0};
};

backupJobRec backupJob;

// Returns a pointer into the string's own buffer, so it stays valid only while the string is
// unchanged. For example, "/x/backup/nightly.tar.gz" gives "nightly.tar.gz", and a path without a
// slash is returned whole.
const char* backup_LastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

bool backup_HasMaskBits(uint32_t bits) { return (System_GetBackupMask() & bits) != 0; }

// Records the text as the backup error message shown through SYSTEM and also logs it. The callers
// rely on this, so a failure leaves a readable reason behind.
void backup_Fail(const char* text) {
  System_BackupRestoreError("%s", text);
  TVLOG_ERROR("%s", text);
}

// The format attribute lets the compiler check the arguments. The text is cut to
// BACKUP_ERRMSG_SIZE - 1 characters before it is recorded.
__attribute__((format(printf, 1, 2))) void backup_Failf(const char* format, ...) {
  char text[BACKUP_ERRMSG_SIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  backup_Fail(text);
}

// Each direction goes through an optional motor hook; when that hook is null the call does
// nothing.
void backup_SetBackupMode(bool on) {
  SystemJobOps& ops = System_JobOps();
  if (on && ops.Appmotor_SetBackupMode) ops.Appmotor_SetBackupMode(1);
  if (!on && ops.Appmotor_ClearBackupMode) ops.Appmotor_ClearBackupMode(1);
}

// Removes the folder only when BaseDir is set and still exists. The flag only chooses the wording
// of the log line, and a failed removal is only logged.
void backup_RemoveWorkDir(bool isTemplateText) {
  if (!backupJob.BaseDir.empty() && FileUtils_DirExists(backupJob.BaseDir.c_str())) {
    if (isTemplateText)
      TVLOG_INFO("Erasing old template directory '%s'!", backupJob.BaseDir.c_str());
    else
      TVLOG_INFO("Erasing the backup directory '%s'!", backupJob.BaseDir.c_str());
    if (remove_directory(backupJob.BaseDir.c_str()) != 0)
      TVLOG_ERROR("Error erasing backup directory '%s'!", backupJob.BaseDir.c_str());
  }
}

// Tells SYSTEM that no working folder is active, so nothing keeps pointing at the job's BaseDir.
// BaseDir itself is kept; callers clear it when needed.
void backup_FreeJob() {
  backupJob.Types.clear();
  backupJob.Order.clear();
  backupJob.Order2.clear();
  System_SetBackupRestoreBaseDir(nullptr);
}

// Creates the working folder (mode 0755) and records it as the job's base dir.
int system_CreateBackupBaseDir(const std::string& dir, size_t reserved) {
  // The limit counts the folder, the added slash and the data-file name that will follow. For
  // example, a 60-character folder with "backup_data" gives 60 + 1 + 11 = 72, which is accepted.
  if (dir.size() + 1 + reserved > 1791) {
    backup_Fail("The length of the basedir of the backup is to long!");
    return -1;
  }
  // From here on BaseDir always ends with "/", so callers can append a file name directly, as in
  // baseDir + "versions".
  std::string base = dir + "/";
  if (FileUtils_MakePath(base.c_str()) != 0) {
    std::string escaped = base;
    backup_Failf("Could not create the directory for the backup files: \\\"%s\\\"!", base.c_str());
    return -1;
  }
  // chmod sets 0755 whatever the process umask is, so the folder's mode does not depend on how
  // FileUtils_MakePath created it.
  if (chmod(base.c_str(), 0755) != 0) {
    backup_Failf("Could not set permissions on the directory for the backup files: \\\"%s\\\"!", base.c_str());
    return -1;
  }
  backupJob.BaseDir = base;
  System_SetBackupRestoreBaseDir(backupJob.BaseDir.c_str());
  return 0;
}

FILE* backup_CreateFile(const std::string& path) {
  // O_TRUNC empties any earlier file of the same name, and O_CLOEXEC keeps the descriptor out of
  // child processes.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    TVLOG_ERROR("open(%s) returned -1: %s.", path.c_str(), strerror(errno));
    return nullptr;
  }
  // The mode given to open is masked by the umask and is ignored for a file that already exists,
  // so fchmod enforces 0644 in both cases.
  fchmod(fd, 0644);
  FILE* f = fdopen(fd, "w");
  // If fdopen fails the descriptor is closed here and null is returned; on success the caller owns
  // the FILE and must fclose it.
  if (!f) {
    TVLOG_ERROR("fdopen(%s) returned NULL: %s.", path.c_str(), strerror(errno));
    close(fd);
  }
  return f;
}

// One line "Column: value" for each SYSTEM column from SWVersionAppVando to SerialNumber.
int system_WriteVersionsFile(const std::string& baseDir) {
  // Each value is written as text. A null value becomes an empty string, and a column without a
  // definition is left out.
  FILE* f = backup_CreateFile(baseDir + "versions");
  if (!f) return -1;
  for (int col = SYSTEM_COL_SWVERSIONAPPVANDO; col <= SYSTEM_COL_SERIALNUMBER; col++) {
    const ColumnDef* def = ParBank_FindColumnById(System_Columns, col);
    const char* value = static_cast<const char*>(System_GetValue(col));
    if (def) fprintf(f, "%s: %s\n", def->Name, value ? value : "");
  }
  // The result depends on fclose, so write errors that only show up when the buffer is flushed
  // also count as failure.
  return fclose(f) == 0 ? 0 : -1;
}

int system_WriteErrorsFile(const std::string& baseDir) {
  const char* text = System_GetBackupErrMsg();
  // An empty error message writes no file and counts as success.
  if (!*text) return 0;
  FILE* f = backup_CreateFile(baseDir + "errors");
  if (!f) return -1;
  bool ok = fputs(text, f) >= 0;
  return fclose(f) == 0 && ok ? 0 : -1;
}

// Appends a 0 byte, the description bytes, a second 0 byte and the CRC-32 of the description (seed
// 0) in little-endian order. For example, a CRC of 0x11223344 ends the file with 00 44 33 22 11.
int system_AddFileResDescToBackup(const std::string& archive, const std::string& description) {
  TVLOG_DEBUG("Called with file name '%s' and description '%s'\n", archive.c_str(), description.c_str());
  FILE* f = fopen(archive.c_str(), "ab");
  if (!f) {
    backup_Failf("Could not open file: \\\"%s\\\" during append of fileres decription", archive.c_str());
    return -1;
  }
  TVLOG_DEBUG("Writing to '%s'\n", archive.c_str());
  uint32_t crc = Crc_Crc32(0, description.data(), description.size());
  unsigned char tail[5] = {0, static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
                           static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24)};
  bool ok = fputc(0, f) != EOF && fwrite(description.data(), 1, description.size(), f) == description.size() &&
            fwrite(tail, 1, sizeof tail, f) == sizeof tail;
  // A failed fclose also fails the append, because buffered bytes may not have reached the file.
  if (fclose(f) != 0) ok = false;
  if (!ok) {
    backup_Failf("Could not write to file: \\\"%s\\\" during append of fileres decription", archive.c_str());
    return -1;
  }
  return 0;
}

// The trailer follows the description trailer after its own 0 separator byte. Only a failure to
// open the archive is recorded.
void system_AddLoadSequenceToBackup(const std::string& archive) {
  FILE* f = fopen(archive.c_str(), "ab");
  if (!f) {
    backup_Failf("Could not open file: \\\"%s\\\" during append of load sequence", archive.c_str());
    return;
  }
  fputc(0, f);
  fwrite(backup_LoadSequence, 1, strlen(backup_LoadSequence), f);
  fclose(f);
}

// The archive path of the job's FILERES row; false after a logged (and, when record is set,
// recorded) refusal.
bool backup_ArchivePath(int fileRes, bool record, bool isTemplate) {
  // The refuse lambda chooses between recording the text as the job error (record set) and only
  // logging it. The wording ends in "!" or "." to match.
  char path[backup_PathMax + 1];
  auto refuse = [&](const char* text) {
    if (record)
      backup_Fail(text);
    else
      TVLOG_ERROR("%s", text);
    return false;
  };
  char text[BACKUP_ERRMSG_SIZE];
  if (FileRes_GetFullPath(fileRes, path, sizeof path) != 0) {
    snprintf(text, sizeof text, record ? "Could not get the file name from file resource index %d!"
                                       : "Could not get the file name from file resource index %d.", fileRes);
    return refuse(text);
  }
  std::string full = path;
  std::string dir = RootPath_Str(isTemplate ? backup_TemplateDir : backup_JobDir);
  // Refuses a last path component that contains a '.' and any path outside the job folder. For
  // example, ".../backup/nightly" is accepted and becomes "nightly.tar.gz", while
  // ".../backup/nightly.tar" is refused. With no slash, rfind gives npos and npos + 1 wraps to 0,
  // so the whole path is searched.
  if (full.find('.', full.rfind('/') + 1) != std::string::npos || full.compare(0, dir.size(), dir) != 0) {
    snprintf(text, sizeof text, record ? "The file name in FileRes index %d is invalid.!"
                                       : "The file name in FileRes index %d is invalid.", fileRes);
    return refuse(text);
  }
  full += ".tar.gz";
  // The length is checked after the suffix is added, because the suffixed name is the one that
  // gets created.
  if (full.size() > static_cast<size_t>(backup_PathMax)) {
    snprintf(text, sizeof text, "The file name in the file resource with index %d, is to long (> %d characters)%s",
             fileRes, backup_PathMax, record ? "!" : ".");
    return refuse(text);
  }
  // An existing archive is refused, so an earlier backup or template is never overwritten.
  if (FileUtils_FileExists(full.c_str())) {
    if (record)
      snprintf(text, sizeof text, "A %s with file name \\\"%s\\\" already exists!", isTemplate ? "template" : "backup",
               backup_LastComponent(full));
    else
      snprintf(text, sizeof text, "A %s with file name '%s' already exists.", isTemplate ? "template" : "backup",
               backup_LastComponent(full));
    return refuse(text);
  }
  // Archive and JobDir change only on success, so a refused start never removes a file it did not
  // create.
  backupJob.Archive = full;
  backupJob.JobDir = dir;
  return true;
}

// Prepares the working folder "archive" under the job folder for a data file of that name.
bool backup_PrepareWorkDir(const char* dataFile) {
  // The folder is always "archive" inside the job folder, because the thread later packs exactly
  // that subfolder. A leftover one is removed first so none of its files end up in the new
  // archive.
  std::string dir = backupJob.JobDir + "archive";
  if (FileUtils_DirExists(dir.c_str())) {
    TVLOG_INFO("Erasing old backup directory '%s'!", dir.c_str());
    if (remove_directory(dir.c_str()) != 0) {
      backup_Failf("Error erasing old backup directory \\\"%s\\\"!", dir.c_str());
      return false;
    }
  }
  // The data-file name length is reserved so that the path of the data file also passes the length
  // check.
  if (system_CreateBackupBaseDir(dir, strlen(dataFile)) != 0) return false;
  backupJob.DataFile = backupJob.BaseDir + dataFile;
  return true;
}

// Starts of every kind share the job reset.
void backup_ResetJob(const char* eraseWord, uint32_t mask) {
  // Every starter calls this after taking both mutexes. System_SetBackupJobEnded(0) puts
  // BackupResult back to its running value. Stop is cleared so a stop request from an earlier job
  // cannot abort this one.
  backup_FreeJob();
  System_SetBackupJobEnded(0);
  System_ClearBackupErrMsg();
  System_ClearBackupErrorCode();
  System_JobState().BackupMask = mask;
  backupJob.EraseWord = eraseWord ? eraseWord : "";
  backupJob.Description.clear();
  backupJob.Stop = 0;
  backupJob.BaseDir.clear();
  backupJob.Archive.clear();
}

// The failure path of every starter once both mutexes are held.
void backup_StartFailed(bool enableVerbs) {
  backup_SetBackupMode(false);
  if (!backupJob.Archive.empty() && FileUtils_FileExists(backupJob.Archive.c_str()))
    FileUtils_RemoveFile(backupJob.Archive.c_str());
  backup_RemoveWorkDir(true);
  backup_FreeJob();
  backupJob.FileRes = -1;
  System_JobState().JobFileResIndex = -1;
  if (enableVerbs) PBReqPutParser_EnableAllVerbs();
  pthread_mutex_unlock(&bkpFileMutex);
  System_JobState().BackupRunning = 0;
  backupJob.ParentHolds = 0;
  System_UnlockJobMutex(&commonBackupRestoreMutex);
}

// Declared ahead because backup_HandOver passes it to Thread_Create.
void* system_BackupThread(void*);

// Starts the thread and waits until it is alive; false when it could not be created.
bool backup_HandOver() {
  // ParentHolds is set before bkpFileMutex is unlocked, so a thread that gets the mutex at once
  // still waits in its loop until this function has finished. If creation fails, the mutex is
  // locked again so that the unlock in backup_StartFailed has a lock to match.
  backupJob.ParentHolds = 1;
  pthread_mutex_unlock(&bkpFileMutex);
  if (Thread_Create(nullptr, -1, true, system_BackupThread, nullptr) != 0) {
    pthread_mutex_lock(&bkpFileMutex);
    return false;
  }
  // The wait polls every 100 microseconds and ends when the thread sets Alive, which it does only
  // after taking bkpFileMutex. After that the common mutex can be released, because bkpFileMutex
  // now keeps other starters out.
  if (!backupJob.Alive) {
    TVLOG_INFO("Waiting for the backup thread to start up!");
    while (!backupJob.Alive) usleep(100);
  }
  backupJob.ParentHolds = 0;
  System_UnlockJobMutex(&commonBackupRestoreMutex);
  return true;
}

const char* backup_Keyword(int type) { return static_cast<const char*>(ParBank_GetInfo(type, PB_INFO_KEYWORD)); }
int backup_Capacity(int type) {
  // A type that reports no capacity counts as capacity 0, and the starters skip it.
  const int* c = static_cast<const int*>(ParBank_GetInfo(type, PB_INFO_CAPACITY));
  return c ? *c : 0;
}

// Used only by system_StartBackupResource. Locks follow the file's order, and the common mutex is
// released again when bkpFileMutex is busy. rc is the error number returned by the try-lock.
bool backup_TakeBothMutexes() {
  int rc = System_TryLockJobMutex(&commonBackupRestoreMutex);
  if (rc != 0) {
    TVLOG_ERROR("Another backup or restor is already running, can not continue. Errno: %s", strerror(rc));
    return false;
  }
  Mutex_InitNormalPrioInheritMutex(&bkpFileMutex);
  rc = pthread_mutex_trylock(&bkpFileMutex);
  if (rc != 0) {
    TVLOG_ERROR("Another backup is already running, can not continue. Errno: %s", strerror(rc));
    System_UnlockJobMutex(&commonBackupRestoreMutex);
    return false;
  }
  return true;
}

// ---- the thread ----------------------------------------------------------------------------------

struct backupThreadCtx {
  // Dog is the watchdog entry and Stopped is the semaphore handed to it, which is posted when the
  // thread ends. SemOk records whether Stopped was initialised. Data is the open data file. Reply
  // holds each bank reply, header first and then the text body. Total counts the blocks written.
  WatchDogEntry* Dog = nullptr;
  sem_t Stopped;
  bool SemOk = false;
  FILE* Data = nullptr;
  std::vector<uint8_t> Reply;
  int Total = 0;
};

// Called after every request and in every wait loop, so the watchdog and the motor are kept
// informed during long jobs.
void backup_Kick(backupThreadCtx& c) {
  if (c.Dog) WatchDog_Update(c.Dog);
  System_JobOps().Kick();
}

// Shared end of every path of the thread. The semaphore is posted and the watchdog entry removed
// when the entry exists; otherwise an initialised semaphore is destroyed. On failure the archive
// and working folder are deleted. Alive is cleared last, after bkpFileMutex and the running flags
// have been released, so System_IsBackupThreadAlive reports 0 only once a new job can start.
void backup_EndThread(backupThreadCtx& c, bool ok) {
  if (c.Data) fclose(c.Data);
  c.Data = nullptr;
  if (c.Dog) {
    if (sem_post(&c.Stopped) != 0) TVLOG_ERROR("sem_post(backup_thread_stopped) failed!: %s", strerror(errno));
    WatchDog_UnRegister(&c.Dog);
  } else if (c.SemOk) {
    sem_destroy(&c.Stopped);
  }
  if (ok) {
    System_SetBackupJobEnded(1);
  } else {
    if (!backupJob.Archive.empty() && FileUtils_FileExists(backupJob.Archive.c_str()))
      FileUtils_RemoveFile(backupJob.Archive.c_str());
    backup_RemoveWorkDir(false);
  }
  backup_SetBackupMode(false);
  backup_FreeJob();
  backupJob.Description.clear();
  pthread_mutex_unlock(&bkpFileMutex);
  backupJob.FileRes = -1;
  System_JobState().JobFileResIndex = -1;
  System_JobState().BackupRunning = 0;
  PBReqPutParser_EnableAllVerbs();
  backupJob.Alive = 0;
}

// Asks for one row; 0 with the body in c.Reply, else the transport result.
int backup_Ask(backupThreadCtx& c, int type, int index) {
  char body[64];
  // For example, type 7 index 3 sends "RESOURCE(7,3)". The whole Reply buffer is offered for the
  // answer.
  snprintf(body, sizeof body, "RESOURCE(%d,%d)", type, index);
  return System_JobOps().Ask(body, SYSTEM_REQ_RESOURCE, c.Reply.data(), static_cast<uint32_t>(c.Reply.size()));
}

// The reply text starts after PBINTERF_HEADER_SIZE header bytes; callers use it only after the
// request returned 0.
const char* backup_Body(backupThreadCtx& c) { return reinterpret_cast<const char*>(c.Reply.data()) + PBINTERF_HEADER_SIZE; }

// The archive row's writes. The thread does not write rows itself: the bank's connection is one
// for every thread, and a row written here could land inside a transaction the bank's thread has
// open for a request (and go with its rollback). They run on the bank's thread as job steps.
int backup_NameArchiveRow(int fileRes, const char* name) { return FileRes_SetFileName(fileRes, name) == 1 ? 0 : -1; }
// Both steps map the FileRes result 1 to 0 and anything else to -1, the convention a job step
// uses. Marking sets the row status to 1 and ignores the name.
int backup_MarkArchiveRow(int fileRes, const char*) { return FileRes_SetStatus(fileRes, 1) == 1 ? 0 : -1; }

// Runs one of them on the bank's thread and waits for it; true when it was done.
bool backup_OnBankThread(backupThreadCtx& c, int (*step)(int, const char*), int fileRes, const char* name) {
  // The step is registered under a token that is sent in hex; for example, token 26 becomes
  // "JOB_STEP_REQ(0x1a)". The token is unregistered whatever the result. Success requires
  // transport result 0 and the little-endian word at reply offset 8 equal to SYSTEM_REQ_RESOURCE.
  int token = ParBank_RegisterJobStep(step, fileRes, name);
  if (token < 0) return false;
  char body[64];
  snprintf(body, sizeof body, "JOB_STEP_REQ(0x%x)", static_cast<unsigned>(token));
  int rc = System_JobOps().Ask(body, SYSTEM_REQ_RESOURCE, c.Reply.data(), static_cast<uint32_t>(c.Reply.size()));
  ParBank_UnregisterJobStep(token);
  return rc == 0 && SockUtil_GetLE32(c.Reply.data() + 8) == SYSTEM_REQ_RESOURCE;
}

// Compares the 13 characters of the error prefix that the bank puts in front of a failed row.
bool backup_IsError(const char* body) { return strncmp(body, "{\"ERRORMSG\" :", 13) == 0; }

// The first stage: every row of every type in the order list. False when the job fails.
bool backup_FirstStage(backupThreadCtx& c, bool isTemplate) {
  for (int type : backupJob.Order) {
    backupTypeEntry& e = backupJob.Types[static_cast<size_t>(type)];
    if (e.Keyword.empty() || e.Rows.empty()) {
      TVLOG_INFO("Resource %d can not be backed up!", type);
      continue;
    }
    int count = 0;
    for (int index : e.Rows) {
      if (index < 1) continue;
      int rc = backup_Ask(c, type, index);
      backup_Kick(c);
      if (backupJob.Stop) {
        backup_Failf("Backing up to %s. Interrupted by system STOP signal, exiting thread!",
                     backup_LastComponent(backupJob.Archive));
        return false;
      }
      const char* body = backup_Body(c);
      if (rc != 0) {
        backup_Failf("PBInterf_AskAndWait(RESOURCE(%s,%d)) returned error %d!", e.Keyword.c_str(), index, rc);
        if (isTemplate) return false;
        System_UpdateBackupErrorCode(2);
        continue;
      }
      if (!*body) continue;
      if (backup_IsError(body)) {
        char escaped[1984];
        System_EscapeErrorText(escaped, body, sizeof escaped);
        if (isTemplate) {
          backup_Failf("PBInterf_AskAndWait(RESOURCE(%s,%d)) failed to be added to template. Error \\\"%s\\\"!",
                       e.Keyword.c_str(), index, escaped);
          return false;
        }
        backup_Failf("PBInterf_AskAndWait(RESOURCE(%s,%d)) failed to backup. Error \\\"%s\\\"!", e.Keyword.c_str(),
                     index, escaped);
        System_UpdateBackupErrorCode(2);
        continue;
      }
      // For example, keyword "TIMER" index 4 writes "{\nRESTORE TIMER(4){\n<body>}\n}\n". Template
      // blocks are written as TEMPLATE_NEW and carry no index.
      if (isTemplate)
        fprintf(c.Data, "{\nTEMPLATE_NEW %s{\n%s}\n}\n", e.Keyword.c_str(), body);
      else
        fprintf(c.Data, "{\nRESTORE %s(%d){\n%s}\n}\n", e.Keyword.c_str(), index, body);
      count++;
    }
    if (isTemplate)
      TVLOG_INFO("%d %s(S) added to template.", count, e.Keyword.c_str());
    else
      TVLOG_INFO("%d %s(S) backed up.", count, e.Keyword.c_str());
    c.Total += count;
  }
  return true;
}

// The second stage of a template: the root application's language strings.
bool backup_SecondStage(backupThreadCtx& c) {
  // Plain backups keep BACKUP_MASK_SYSTEM and skip this stage; templates set BACKUP_MASK_TEMPLATE.
  // The mask stays BACKUP_MASK_STAGE2_FIRST only until the first row has been skipped or written,
  // and is BACKUP_MASK_STAGE2 after that. In this stage any failure aborts the job.
  if (backupJob.Order2.empty() || System_GetBackupMask() == BACKUP_MASK_SYSTEM) return true;
  System_JobState().BackupMask = BACKUP_MASK_STAGE2_FIRST;
  for (int type : backupJob.Order2) {
    backupTypeEntry& e = backupJob.Types[static_cast<size_t>(type)];
    int count = 0;
    for (int index : e.Rows2) {
      if (index < 1) {
        System_JobState().BackupMask = BACKUP_MASK_STAGE2;
        continue;
      }
      int rc = backup_Ask(c, type, index);
      backup_Kick(c);
      if (backupJob.Stop) {
        backup_Failf("Backing up to %s. Interrupted by system STOP signal, exiting thread!",
                     backup_LastComponent(backupJob.Archive));
        return false;
      }
      const char* body = backup_Body(c);
      if (rc != 0) {
        backup_Failf("PBInterf_AskAndWait(RESOURCE(\\\"%s\\\",%d)) returned error %d!", e.Keyword.c_str(), index, rc);
        return false;
      }
      if (!*body) {
        System_JobState().BackupMask = BACKUP_MASK_STAGE2;
        continue;
      }
      if (backup_IsError(body)) {
        char escaped[1984];
        System_EscapeErrorText(escaped, body, sizeof escaped);
        backup_Failf("PBInterf_AskAndWait(RESOURCE(\\\"%s\\\",%d)) failed to be edited in template. Error: \\\"%s\\\"!",
                     e.Keyword.c_str(), index, escaped);
        return false;
      }
      // Only APPLICATION rows can be written as TEMPLATE_EDIT blocks. Their identifier comes from
      // Application_PrintTemplatePath, with a result below 1 meaning failure, relative to the
      // template's application index.
      if (e.Keyword != "APPLICATION") {
        backup_Failf("Stage 2: The resource \\\"%s\\\" can not be edited in the template!", e.Keyword.c_str());
        return false;
      }
      char path[2048];
      if (Application_PrintTemplatePath(index, System_GetTemplateAppIndex(), path, sizeof path) < 1) {
        backup_Failf("Stage 2: Could not get the idenifier for resource \\\"%s\\\", item index %d!", e.Keyword.c_str(),
                     index);
        return false;
      }
      fprintf(c.Data, "{\nTEMPLATE_EDIT %s(%s){\n%s}\n}\n", e.Keyword.c_str(), path, body);
      count++;
      System_JobState().BackupMask = BACKUP_MASK_STAGE2;
    }
    TVLOG_INFO("%d %s(S) edited in template.", count, e.Keyword.c_str());
    c.Total += count;
  }
  return true;
}

void* system_BackupThread(void*) {
  // Blocks until backup_HandOver unlocks the mutex. Setting Alive afterwards ends the starter's
  // wait. isTemplate is read from the mask the starter set in backup_ResetJob.
  pthread_mutex_lock(&bkpFileMutex);
  TVLOG_INFO("System_Backup thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  backupJob.Alive = 1;
  System_SetBackupJobEnded(0);
  backupThreadCtx c;
  const bool isTemplate = backup_HasMaskBits(BACKUP_FLAG_TEMPLATE_REFERENCE);
  // Every failure path goes through backup_EndThread(c, false). A null text means the reason was
  // already recorded.
  auto fail = [&](const char* text) -> void* {
    if (text) backup_Fail(text);
    backup_EndThread(c, false);
    return nullptr;
  };
  if (backupJob.Order.empty()) return fail("There is nothing to back up!");
  if (sem_init(&c.Stopped, 0, 0) != 0) {
    backup_Failf("sem_init(backup_thread_stopped) failed!: %s!", strerror(errno));
    return fail(nullptr);
  }
  c.SemOk = true;
  // System_StopBackupThread is the watchdog's stop callback, and Stopped is the semaphore that
  // backup_EndThread posts.
  c.Dog = WatchDog_Register("sys_backup", 240, WATCHDOG_ACTION_EXIT, System_StopBackupThread, nullptr, &c.Stopped);
  if (!c.Dog) {
    // SemOk is cleared after destroying the semaphore, so backup_EndThread does not destroy it a
    // second time.
    if (sem_destroy(&c.Stopped) != 0) TVLOG_ERROR("sem_destroy(backup_thread_stopped) failed!: %s.", strerror(errno));
    c.SemOk = false;
    return fail(nullptr);
  }
  bool logged = false;
  // The thread waits until backup_HandOver has finished, polling every 100 ms and kicking the
  // watchdog. A stop request ends the wait.
  while (backupJob.ParentHolds) {
    if (!logged) TVLOG_INFO("Waiting for parent thread to release control");
    logged = true;
    usleep(100000);
    backup_Kick(c);
    if (backupJob.Stop) return fail("Interrupted by system STOP signal, exiting thread!");
  }
  if (!isTemplate) {
    // The "ALL" prefix matches both "ALL" and "ALL_TO_FACTORY". Such backups wait until
    // IOUnit_CreateThreadIsRunning reports 0, polling with Sleep(1) and honouring Stop.
    if (backupJob.EraseWord.compare(0, 3, "ALL") == 0 && System_JobOps().IOUnit_CreateThreadIsRunning()) {
      TVLOG_INFO("Waiting for IOUnit_CreateThreadIsRunning() to finish.");
      while (System_JobOps().IOUnit_CreateThreadIsRunning()) {
        System_JobOps().Sleep(1);
        backup_Kick(c);
        if (backupJob.Stop) return fail("Interrupted by system STOP signal, exiting thread!");
      }
    }
    // Backups disable DELETE requests while they run. backup_EndThread enables all verbs again.
    PBReqPutParser_DisableVerb(PB_VERB_DELETE);
  }
  TVLOG_DEBUG("Setting Appmotor .");
  backup_SetBackupMode(true);
  c.Reply.assign(SYSTEM_BACKUP_REPLY_SIZE, 0);
  // Any earlier data file is removed before it is created again and opened for writing.
  FileUtils_RemoveFile(backupJob.DataFile.c_str());
  c.Data = backup_CreateFile(backupJob.DataFile);
  if (!c.Data) return fail("Could not create the backup data file!");
  char now[64];
  time_t t = TimeUtil_WallSeconds();
  struct tm utc;
  gmtime_r(&t, &utc);
  // Stamps the header with the current UTC time in "%F %H:%M:%S UTC" form.
  strftime(now, sizeof now, "%F %H:%M:%S UTC", &utc);
  if (isTemplate) {
    fprintf(c.Data, "TEMPLATE v%s %s {\n", "1.14", now);
  } else {
    fprintf(c.Data, "BACKUP v%s %s {\n", "1.00", now);
    // Backup files start with an ERASE line naming the job's erase word, written before any
    // RESTORE block.
    fprintf(c.Data, "ERASE %s FOR RESTORE;\n", backupJob.EraseWord.c_str());
  }
  if (!backup_FirstStage(c, isTemplate) || !backup_SecondStage(c)) return fail(nullptr);
  // Closes the block opened by the TEMPLATE or BACKUP header line.
  fputs("}\n", c.Data);
  bool closed = fclose(c.Data) == 0;
  c.Data = nullptr;
  if (!closed) return fail("Could not write the backup data file!");
  // Code 2 (failed rows) still lets the job go on. Any higher code fails the job after the data
  // file is complete.
  if (System_GetBackupErrorCode() > 2) return fail(nullptr);
  // Without a FILERES row no archive is made. The data and versions files are the result, and
  // clearing BaseDir keeps them in place.
  if (backupJob.FileRes < 1) {
    System_SetBackupRestoreBaseDir(nullptr);
    backupJob.BaseDir.clear();  // the working folder stays
    backup_EndThread(c, true);
    return nullptr;
  }
  // The errors file is written into the working folder before packing, so it ends up inside the
  // archive.
  if (*System_GetBackupErrMsg() && system_WriteErrorsFile(backupJob.BaseDir) != 0)
    TVLOG_ERROR("Error saving backup errors in a file.");
  if (TarUtil_CreateTarFromSubDir(backupJob.Archive.c_str(), backupJob.JobDir.c_str(), "archive", nullptr) != 0) {
    if (TarUtils_GetNoSpaceError() == 28)
      backup_Failf("Could not create a backup file with name \\\"%s\\\". The file system is full!",
                   backup_LastComponent(backupJob.Archive));
    else
      backup_Failf("Could not create a backup file with name \\\"%s\\\"!", backup_LastComponent(backupJob.Archive));
    return fail(nullptr);
  }
  // The description trailer, the load sequence and the signature are appended in this order after
  // the gzip data.
  if (FileUtils_FileExists(backupJob.Archive.c_str())) {
    system_AddFileResDescToBackup(backupJob.Archive, backupJob.Description);
    system_AddLoadSequenceToBackup(backupJob.Archive);
    FileSignature_Append(backupJob.Archive.c_str(), isTemplate ? backup_SignatureTemplate : backup_SignatureBackup);
  }
  backup_Kick(c);
  if (backupJob.Stop) {
    backup_Failf("Backing up to %s. Interrupted by system STOP signal, exiting thread!",
                 backup_LastComponent(backupJob.Archive));
    return fail(nullptr);
  }
  // The row's file name is the archive path after the job-folder prefix, which backup_ArchivePath
  // guaranteed. For example, ".../backup/nightly.tar.gz" gives "nightly.tar.gz".
  const char* name = backupJob.Archive.c_str() + backupJob.JobDir.size();
  if (!backup_OnBankThread(c, backup_NameArchiveRow, backupJob.FileRes, name)) {
    backup_Failf("Could not change the file name on the file resource %d!", backupJob.FileRes);
    return fail(nullptr);
  }
  // The row is named before the working folder is removed, and marked only after that.
  backup_RemoveWorkDir(false);
  if (!backup_OnBankThread(c, backup_MarkArchiveRow, backupJob.FileRes, nullptr)) {
    backup_Failf("Could not set status on the file resource %d to active!", backupJob.FileRes);
    // The archive is whole and named; only its row could not be marked. It stays for a rescan.
    backupJob.Archive.clear();
    return fail(nullptr);
  }
  if (backup_HasMaskBits(0xe0000000))
    TVLOG_INFO("%d total items added to template in the file '%s'.", c.Total, backup_LastComponent(backupJob.Archive));
  else
    TVLOG_INFO("%d total items backed up in the file '%s'.", c.Total, backup_LastComponent(backupJob.Archive));
  backup_EndThread(c, true);
  return nullptr;
}

}  // namespace

// Runs as the watchdog's stop callback and may also be called directly. It only sets Stop, which
// the thread checks after each bank request and in its wait loops.
int System_StopBackupThread(void*) {
  backupJob.Stop = 1;
  TVLOG_INFO("Stopping the system backup thread...");
  return 0;
}

int System_IsBackupThreadAlive() { return backupJob.Alive.load(); }

// Walks the type numbers and returns the first whose keyword matches exactly. It returns -1 for a
// null keyword or when no type matches.
int System_FindResourceType(const char* keyword) {
  if (!keyword) return -1;
  for (int t = 0, n = ParBank_GetResourceTypeCount(); t < n; t++) {
    const char* k = backup_Keyword(t);
    if (k && strcmp(k, keyword) == 0) return t;
  }
  return -1;
}

// A null code is redirected to a local variable. The checks run in order: a running restore or
// backup gives 11; a missing FILERES row, a row of another file type, or a row whose status is not
// 0 gives 5. Type -1 starts a backup of all types, using "ALL_TO_FACTORY" only for the exact
// command "BackupAllToFactory". Any other type backs up that one resource with "CALENDARRES" or
// "CALENDARDATES", depending on whether the command contains "CalendarRes".
void system_TryStartBackup(const char* command, const char*, int type, int fileRes, const char* fileName, int* code) {
  int dummy;
  if (!code) code = &dummy;
  if (System_IsRestoreActive()) {
    TVLOG_ERROR("Is restoring! Can not run \"%s\", Try again later.", command);
    *code = 11;
    return;
  }
  if (System_IsBackupRunning()) {
    TVLOG_ERROR("Is already backing up! Can not run \"%s\", Try again later.", command);
    *code = 11;
    return;
  }
  if (FileRes_IndexStatus(fileRes) != 0) {
    TVLOG_ERROR("FileRes index %d does not exist.", fileRes);
    *code = 5;
    return;
  }
  if (FileRes_IsType(fileRes, FILERES_TYPE_BACKUP) < 1) {
    TVLOG_ERROR("FileRes index %d is not a backup file resource.", fileRes);
    *code = 5;
    return;
  }
  if (FileRes_GetStatus(fileRes) != 0) {
    TVLOG_ERROR("Backup with FileRes index %d is created already.", fileRes);
    *code = 5;
    return;
  }
  if (type == -1)
    system_StartBackupAll(fileRes, command && strcmp(command, "BackupAllToFactory") == 0 ? "ALL_TO_FACTORY" : "ALL",
                          code);
  else
    system_StartBackupResource(type, command && strstr(command, "CalendarRes") ? "CALENDARRES" : "CALENDARDATES",
                               fileRes, fileName, code);
}

// code stays 11 unless the thread was handed the job. Types gets type + 1 entries so the entry at
// the type number exists. Only rows whose index status is 0 are backed up. Verbs are never
// disabled here, so every failure passes false.
void system_StartBackupResource(int type, const char* eraseWord, int fileRes, const char* dataFile, int* code) {
  *code = 11;
  if (!backup_TakeBothMutexes())
    return;
  System_JobState().BackupRunning = 1;
  backup_SetBackupMode(true);
  backup_ResetJob(eraseWord, BACKUP_MASK_SYSTEM);
  // With record false, a refused archive path is only logged and not stored as the job error.
  if (!backup_ArchivePath(fileRes, false, false) || !backup_PrepareWorkDir(dataFile ? dataFile : "")) {
    backup_StartFailed(false);
    return;
  }
  backupJob.FileRes = fileRes;
  System_JobState().JobFileResIndex = fileRes;
  backupJob.Types.assign(static_cast<size_t>(type) + 1, backupTypeEntry{});
  backupTypeEntry& e = backupJob.Types[static_cast<size_t>(type)];
  const char* keyword = backup_Keyword(type);
  if (!keyword || !*keyword) {
    TVLOG_ERROR("Resource %d has no *_GetResourceData() function registered! Can not continue!", type);
    backup_StartFailed(false);
    return;
  }
  e.Keyword = keyword;
  e.Capacity = backup_Capacity(type);
  for (int i = 1; i <= e.Capacity; i++)
    if (ParBank_GetIndexStatus(type, i) == 0) e.Rows.push_back(i);
  if (e.Rows.empty()) {
    TVLOG_INFO("There is nothing to back up!!!");
    backup_StartFailed(false);
    return;
  }
  backupJob.Order.push_back(type);
  if (system_WriteVersionsFile(backupJob.BaseDir) != 0) {
    TVLOG_ERROR("Error saving system versions in a file.");
    backup_StartFailed(false);
    return;
  }
  if (!backup_HandOver()) {
    TVLOG_ERROR("Could not start backup thread! Error: '%s'.", strerror(errno));
    backup_StartFailed(false);
    return;
  }
  *code = 0;
}

// A running backup or restore is checked after the common mutex is held, and the mutex is released
// again if one is found. New-row requests are disabled before the job reset, so every failure
// passes true to re-enable them.
void system_StartBackupAll(int fileRes, const char* eraseWord, int* code) {
  *code = 11;
  if (System_TryLockJobMutex(&commonBackupRestoreMutex) != 0) {
    TVLOG_ERROR("An another backup or restor is already running, can not continue. Errno: %s", strerror(EBUSY));
    return;
  }
  if (System_IsBackupOrRestoreRunning()) {
    TVLOG_ERROR("An another backup or restore process is already running, can not continue!");
    System_UnlockJobMutex(&commonBackupRestoreMutex);
    return;
  }
  Mutex_InitNormalPrioInheritMutex(&bkpFileMutex);
  if (int rc = pthread_mutex_trylock(&bkpFileMutex); rc != 0) {
    TVLOG_ERROR("An another backup is already running, can not continue. Error: %s!", strerror(rc));
    System_UnlockJobMutex(&commonBackupRestoreMutex);
    return;
  }
  System_JobState().BackupRunning = 1;
  backup_SetBackupMode(true);
  PBReqPutParser_DisableNew();
  backup_ResetJob(eraseWord, BACKUP_MASK_SYSTEM);
  if (!backup_ArchivePath(fileRes, true, false)) {
    backup_StartFailed(true);
    return;
  }
  char description[FILERES_DESCRIPTION_SIZE];
  if (FileRes_GetDescription(fileRes, description, sizeof description) != 0) {
    TVLOG_ERROR("Could not get the description from file resource index %d.", fileRes);
    backup_StartFailed(true);
    return;
  }
  backupJob.Description = description;
  if (!backup_PrepareWorkDir("backup_data")) {
    backup_StartFailed(true);
    return;
  }
  backupJob.FileRes = fileRes;
  System_JobState().JobFileResIndex = fileRes;
  int count = ParBank_GetResourceTypeCount();
  backupJob.Types.assign(static_cast<size_t>(count), backupTypeEntry{});
  int appType = System_FindResourceType("APPLICATION");
  int fileResType = FileRes_GetResourceType();
  // APPLICATION is always asked first. The other types follow in type-number order, and the
  // application type is not added twice. If it has no rows, backup_FirstStage skips it with a log
  // line.
  if (appType >= 0) backupJob.Order.push_back(appType);
  for (int t = 0; t < count; t++) {
    int capacity = backup_Capacity(t);
    if (capacity < 1) continue;
    const char* keyword = backup_Keyword(t);
    if (!keyword) {
      TVLOG_INFO("Resource %d has no *_GetResourceData() function registered. Skipping this resource!", t);
      continue;
    }
    if (!*keyword) {
      TVLOG_INFO("ParBank_GetResourceData(%d, SYSTEM_RESOURCE_NAME) returned an empty string. Skipping this resource!",
                 t);
      continue;
    }
    backupTypeEntry& e = backupJob.Types[static_cast<size_t>(t)];
    e.Keyword = keyword;
    e.Capacity = capacity;
    for (int i = 1; i <= capacity; i++) {
      // FILERES rows are chosen by FileRes_CheckBackupFile; every other type takes the rows whose
      // index status is 0.
      bool take = t == fileResType ? FileRes_CheckBackupFile(i) != 0 : ParBank_GetIndexStatus(t, i) == 0;
      if (take) e.Rows.push_back(i);
    }
    if (!e.Rows.empty() && t != appType) backupJob.Order.push_back(t);
  }
  if (system_WriteVersionsFile(backupJob.BaseDir) != 0) {
    backup_Fail("Error saving system versions in a file!");
    backup_StartFailed(true);
    return;
  }
  if (!backup_HandOver()) {
    backup_Failf("Could not start backup thread. Error: %s!", strerror(errno));
    backup_StartFailed(true);
    return;
  }
  *code = 0;
}

// Returns 0 once the thread has the job and -1 otherwise. Only types with a membership test and a
// capacity of at least 1 are considered. The failed lambda resets the mask to 0 before undoing the
// start.
int System_CreateAppTemplate(int app, int fileRes) {
  int count = ParBank_GetResourceTypeCount();
  if (System_TryLockJobMutex(&commonBackupRestoreMutex) != 0) {
    TVLOG_ERROR("Another backup or restor is already running, can not continue. Errno: %s", strerror(EBUSY));
    return -1;
  }
  if (System_IsBackupOrRestoreRunning()) {
    TVLOG_ERROR("Another backup or restore process is already running, can not continue.");
    System_UnlockJobMutex(&commonBackupRestoreMutex);
    return -1;
  }
  Mutex_InitNormalPrioInheritMutex(&bkpFileMutex);
  if (int rc = pthread_mutex_trylock(&bkpFileMutex); rc != 0) {
    TVLOG_ERROR("Another backup or restore process is already running, can not continue. Error: %s\n", strerror(rc));
    System_UnlockJobMutex(&commonBackupRestoreMutex);
    return -1;
  }
  System_JobState().BackupRunning = 1;
  backup_SetBackupMode(true);
  backup_ResetJob("", BACKUP_MASK_TEMPLATE);
  auto failed = [&]() {
    System_JobState().BackupMask = 0;
    backup_StartFailed(false);
    return -1;
  };
  if (!backup_ArchivePath(fileRes, true, true)) return failed();
  char description[FILERES_DESCRIPTION_SIZE];
  if (FileRes_GetDescription(fileRes, description, sizeof description) != 0) {
    TVLOG_ERROR("Could not get the description from file resource index %d.", fileRes);
    return failed();
  }
  backupJob.Description = description;
  if (!backup_PrepareWorkDir("app_data")) return failed();
  backupJob.FileRes = fileRes;
  System_JobState().JobFileResIndex = fileRes;
  // Stored so that the second stage can print identifiers relative to this application.
  System_JobState().TemplateAppIndex = app;
  backupJob.Types.assign(static_cast<size_t>(count), backupTypeEntry{});
  int appType = -1, summaryType = -1, overviewType = -1;
  int fileResType = FileRes_GetResourceType();
  for (int t = 0; t < count; t++) {
    auto test = reinterpret_cast<PBMembershipTest>(ParBank_GetInfo(t, PB_INFO_MEMBERSHIP));
    if (!test) continue;
    int capacity = backup_Capacity(t);
    if (capacity < 1) continue;
    const char* keyword = backup_Keyword(t);
    if (!keyword || !*keyword) {
      TVLOG_INFO("Resource %d has no *_GetResourceData() function registered, skipping this resource!", t);
      continue;
    }
    backupTypeEntry& e = backupJob.Types[static_cast<size_t>(t)];
    e.Keyword = keyword;
    e.Capacity = capacity;
    e.Test = test;
    // Clearing Test keeps APPLICATION, SUMMARY and the FILERES type out of the generic membership
    // loop. APPLICATION and SUMMARY are collected separately below, and FILERES rows are never
    // included in a template.
    if (e.Keyword == "APPLICATION") appType = t, e.Test = nullptr;
    if (e.Keyword == "SUMMARY") summaryType = t, e.Test = nullptr;
    if (e.Keyword == "OVERVIEW") overviewType = t;
    if (t == fileResType) e.Test = nullptr;
  }
  if (appType < 0) {
    backup_Fail("The Application resource is not registered, can not create the template!");
    return failed();
  }
  // The application must exist, with index status 0, before any rows are planned.
  if (ParBank_GetIndexStatus(appType, app) != 0) {
    backup_Failf("The APPLICATION(%d) does not exist, can not create the template!", app);
    return failed();
  }
  // The first stage starts with the application's subtree, followed by SUMMARY, then OVERVIEW,
  // then the remaining types in type-number order. The second stage asks only for the application
  // row itself.
  backupJob.Order.push_back(appType);
  backupTypeEntry& apps = backupJob.Types[static_cast<size_t>(appType)];
  apps.Rows = Application_GetSubtreeIndices(app);
  apps.Rows2 = {app};
  backupJob.Order2.push_back(appType);
  if (summaryType >= 0) {
    backupTypeEntry& s = backupJob.Types[static_cast<size_t>(summaryType)];
    // Summary_CollectForTemplate is called for every summary index and appends the indices to
    // include to s.Rows.
    for (int i = 1; i <= s.Capacity; i++) Summary_CollectForTemplate(app, i, &s.Rows);
    if (!s.Rows.empty()) backupJob.Order.push_back(summaryType);
  }
  if (overviewType >= 0) {
    backupTypeEntry& o = backupJob.Types[static_cast<size_t>(overviewType)];
    for (int i = 1; i <= o.Capacity; i++)
      if (o.Test(i, app)) o.Rows.push_back(i);
    // Clearing the test after use keeps OVERVIEW from being collected a second time in the generic
    // loop below.
    o.Test = nullptr;
    if (!o.Rows.empty()) backupJob.Order.push_back(overviewType);
  }
  for (int t = 0; t < count; t++) {
    backupTypeEntry& e = backupJob.Types[static_cast<size_t>(t)];
    if (!e.Test) continue;
    for (int i = 1; i <= e.Capacity; i++)
      if (e.Test(i, app)) e.Rows.push_back(i);
    if (!e.Rows.empty()) backupJob.Order.push_back(t);
  }
  if (system_WriteVersionsFile(backupJob.BaseDir) != 0) {
    backup_Fail("Error saving system versions in a file!");
    return failed();
  }
  if (!backup_HandOver()) {
    backup_Failf("Could not start backup thread! Error: %s.", strerror(errno));
    return failed();
  }
  return 0;
}
