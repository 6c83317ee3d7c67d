// SD-card backups and the progress log the user sees.
//
// A backup is a gzip-compressed tar archive of the databases, the web files and a few settings,
// followed by a 35-byte trailer, optionally encrypted into a 7z archive with the backup password
// (which reaches 7za on its standard input). Entries are stored under their paths without the
// leading "/" ("usr/local/var/pbank.sqlite3"), so an archive means the same on every unit.
//
// The databases are never copied as raw files while the main program writes them: each is
// copied first through SQLite's online backup interface into a staging folder, which gives one
// consistent snapshot, and the archive takes that copy under the database's own name.
//
// Room on the card: the clean-up before a backup deletes old backups only while the card lacks
// the room the new one needs (its estimated size, at most the 700 MiB every backup once asked
// for), leftovers of interrupted backups first, then archives oldest first, and never the newest
// archive: a backup that cannot be made leaves the last good copy where it was. When even the
// old backups it may delete would not give the room, it deletes none of them.
//
// Threads: the main thread prepares and watches, SystemBackupThread writes the archive; they
// share the block counter and the status word (one writer each).
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "EventGroup.h"
#include "FileUtils.h"
#include "Log.h"
#include "RootPath.h"
#include "SDCard.h"
#include "Secrets.h"
#include "ServProc.h"
#include "TarUtils.h"
#include "TimeUtil.h"

const char BACKUP_KIND_ID[17] = "SystemBackupVB20";
const char BACKUP_SIGNATURE[20] = "TorvaneSysBackupSig";

namespace {
constexpr const char* spCardLog = "/mnt/backup/KELO_VandoLog.txt";
constexpr const char* spWebLog = "/usr/local/www/default/status/SDCardLog.txt";
constexpr long spLogMax = 5632;
constexpr long spLogKeep = 5120;
constexpr const char* spTmpDir = "/usr/local/tmp/";
constexpr const char* spDbStaging = "/usr/local/tmp/backupdb/";
constexpr int spWatchPasses = 360;   // checks of the progress, one a minute
constexpr int spWatchSeconds = 60;

enum SpBackupKind { SP_DIR = 0, SP_FILE = 1, SP_LINK = 2, SP_DATABASE = 3 };
struct SpBackupItem {
  const char* path;
  int kind;
  bool secret;  // holds a secret in clear: only in an encrypted backup
};
// The backup list, in this order.
constexpr SpBackupItem spBackupList[] = {
    {"/usr/local/var/pbank.sqlite3", SP_DATABASE, false},
    {"/usr/local/var/datalog.sqlite3", SP_DATABASE, false},
    {"/usr/local/var/alarmlog.sqlite3", SP_DATABASE, false},
    {"/usr/local/www/default/files", SP_DIR, false},
    {"/usr/local/www/default/public", SP_DIR, false},
    {"/usr/local/etc/network/interfaces", SP_FILE, false},
    {"/usr/local/etc/resolv.conf", SP_FILE, false},
    {"/usr/local/etc/localtime", SP_LINK, false},
    {"/usr/local/etc/timezone", SP_FILE, false},
    // The backup password in clear: it never leaves the unit unencrypted.
    {"/usr/local/var/system_persistent_settings.json", SP_FILE, true},
};

int spBackupEventGroup = -1;
int spBackupEvent = -1;
int spAbortEvent = -1;
pthread_t spBackupThread;
bool spBackupThreadRunning = false;
TarLists* spArchiveList = nullptr;
std::string spArchivePath;
int spBlockCounter = 0;
std::atomic<int> spBackupStatus{1};  // 0 running, 1 done, 2 failed
bool spListChanged = false;

std::string spTimeText() {
  time_t now = TimeUtil_WallSeconds();
  struct tm t;
  char out[32];
  if (now == static_cast<time_t>(-1) || !localtime_r(&now, &t) || strftime(out, sizeof out, "%F %H:%M:%S", &t) == 0)
    return std::string(19, ' ');
  return out;
}

void spAppend(const std::string& path, const std::string& line) {
  SDCard_TrimLog(path.c_str());
  // The card comes from outside: a link or anything but a plain file at the log's name is not
  // written into.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  struct stat st;
  FILE* f = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "ae") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    return;
  }
  fputs(line.c_str(), f);
  fclose(f);
}

void* spSystemBackupThread(void*) {
  TVLOG_INFO("System backup thread. Thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  for (;;) {
    int ev = EventGroup_Wait(spBackupEventGroup);
    if (ev < 0 || ev == spAbortEvent) break;
    if (ev != spBackupEvent) continue;
    // The list holds paths relative to the root folder.
    int rc = chdir(SP_Path("/").c_str()) == 0 ? TarUtil_CreateTar(spArchivePath.c_str(), spArchiveList, &spBlockCounter) : -1;
    if (rc != 0) {
      spBackupStatus = 2;
    } else {
      Buttons_AppendBackupTrailer(spArchivePath.c_str());
      spBackupStatus = 1;
    }
  }
  TVLOG_INFO("System backup thread, exit");
  return nullptr;
}

int spStartWorker() {
  if (pthread_create(&spBackupThread, nullptr, spSystemBackupThread, nullptr) != 0) return 0;
  spBackupThreadRunning = true;
  return 1;
}

// Copies a database through SQLite's online backup: a consistent snapshot even while the main
// program writes. 0 copied, -1 failed (logged).
int spCopyDatabase(const std::string& from, const std::string& to) {
  unlink(to.c_str());
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  int rc = -1;
  if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    TVLOG_WARN("Could not open database '%s'\n", from.c_str());
  } else if (sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    TVLOG_WARN("Could not open database '%s'\n", to.c_str());
  } else {
    sqlite3_busy_timeout(src, 5000);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    if (b) {
      int r;
      int waits = 0;
      // A page batch at a time, so the writer is never shut out for long.
      while ((r = sqlite3_backup_step(b, 256)) == SQLITE_OK || r == SQLITE_BUSY || r == SQLITE_LOCKED) {
        if (r != SQLITE_OK) {
          if (++waits > 600) break;
          sqlite3_sleep(50);
        }
      }
      sqlite3_backup_finish(b);
      if (r == SQLITE_DONE) rc = 0;
    }
    if (rc != 0) TVLOG_WARN("Could not copy database '%s': %s\n", from.c_str(), sqlite3_errmsg(dst));
  }
  sqlite3_close(src);
  sqlite3_close(dst);
  if (rc != 0) unlink(to.c_str());
  return rc;
}

bool spHasEnding(const std::string& name, const char* ending) {
  size_t n = strlen(ending);
  return name.size() >= n && name.compare(name.size() - n, n, ending) == 0;
}

// Bytes one ustar entry takes: its header block and its data in 512-byte blocks.
double spTarEntry(double size) { return 512.0 * (1.0 + std::ceil(size / 512.0)); }

// The ustar bytes of a file, link or whole folder tree (links are not followed).
double spTarBytes(const std::string& disk, int depth) {
  struct stat st;
  if (lstat(disk.c_str(), &st) != 0) return 0;
  double total = spTarEntry(S_ISREG(st.st_mode) ? static_cast<double>(st.st_size) : 0.0);
  if (!S_ISDIR(st.st_mode) || depth > 64) return total;
  DIR* d = opendir(disk.c_str());
  if (!d) return total;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      total += spTarBytes(disk + "/" + e->d_name, depth + 1);
  closedir(d);
  return total;
}

// A backup on the card that the clean-up may delete, with the bytes its deletion gives back.
struct SpOldBackup {
  std::string name;
  double bytes;
};

// What the clean-up may delete, in the order it deletes: leftovers of interrupted backups, then
// archives oldest first (for equal dates the smaller time). The newest archive is not among them.
std::vector<SpOldBackup> spDeletableBackups() {
  struct Found {
    SpOldBackup file;
    int isTmp, date, time;
  };
  std::vector<Found> found;
  std::string dir = SP_Path("/mnt/backup/");
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  while (struct dirent* e = readdir(d)) {
    int serial, date, time, isTmp;
    if (!Buttons_ParseBackupName(e->d_name, 1, &serial, &date, &time, &isTmp)) continue;
    struct stat st;
    if (lstat((dir + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({{e->d_name, 512.0 * static_cast<double>(st.st_blocks)}, isTmp, date, time});
  }
  closedir(d);
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.isTmp != b.isTmp) return a.isTmp > b.isTmp;
    if (a.date != b.date) return a.date < b.date;
    if (a.time != b.time) return a.time < b.time;
    return a.file.name < b.file.name;
  });
  // The last one that is not a leftover is the newest archive: the last good copy stays.
  for (auto it = found.rbegin(); it != found.rend(); ++it)
    if (!it->isTmp) {
      found.erase(std::next(it).base());
      break;
    }
  std::vector<SpOldBackup> out;
  for (const Found& f : found) out.push_back(f.file);
  return out;
}

// Deletes one old backup and marks the card's file list changed; 1 deleted.
int spDeleteOld(const SpOldBackup& file) {
  if (SP_EraseFile(SP_Path(("/mnt/backup/" + file.name).c_str()).c_str()) != 0) return 0;
  spListChanged = true;
  return 1;
}

// Makes the room the new backup needs, deleting no more old backups than that takes. 1 when the
// room is there, 0 (nothing deleted, or only what a miscounted deletion took) when it is not.
int spMakeRoom() {
  double free = SDCard_FreeSpace();
  if (free >= SP_MIN_FREE_SPACE) return 1;
  double need = std::min(SP_MIN_FREE_SPACE, Buttons_EstimateBackupSize());
  if (free >= need) return 1;
  double gain = 0;
  for (const SpOldBackup& f : spDeletableBackups()) gain += f.bytes;
  if (free + gain < need) {
    TVLOG_WARN("A backup needs about %.0f bytes on the SD-card; %.0f are free and old backups would give %.0f", need,
               free, gain);
    return 0;
  }
  // Counted again after every deletion; a deletion that gave nothing back (a file still held
  // open, a card that cannot be asked) ends the clean-up rather than taking the next backup too.
  while (free < need) {
    std::vector<SpOldBackup> old = spDeletableBackups();
    if (old.empty() || !spDeleteOld(old.front())) return 0;
    double now = SDCard_FreeSpace();
    if (old.front().bytes > 0 && now <= free) return 0;
    free = now;
  }
  return 1;
}
}  // namespace

void SDCard_TrimLog(const char* path) {
  // The card comes from outside: a link at the log's name is not read through, and the shortened
  // copy goes into a new file of our own, never through a link at "<log>_tmp".
  int in = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return;
  struct stat st;
  FILE* f = fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > spLogMax ? fdopen(in, "re") : nullptr;
  if (!f) {
    close(in);
    return;
  }
  std::string tail(static_cast<size_t>(spLogKeep), '\0');
  fseek(f, -spLogKeep, SEEK_END);
  size_t n = fread(tail.data(), 1, tail.size(), f);
  fclose(f);
  tail.resize(n);
  size_t nl = tail.find('\n');
  tail = nl == std::string::npos ? std::string() : tail.substr(nl + 1);
  std::string tmp = std::string(path) + "_tmp";
  int out = FileUtils_CreateExclusive(tmp.c_str(), 0644);
  FILE* o = out >= 0 ? fdopen(out, "we") : nullptr;
  if (!o) {
    if (out >= 0) close(out);
    return;
  }
  fwrite(tail.data(), 1, tail.size(), o);
  fflush(o);
  fsync(fileno(o));
  fclose(o);
  if (rename(tmp.c_str(), path) != 0) unlink(tmp.c_str());
}

void SDCard_Log(int level, const char* format, ...) {
  char message[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  std::string line = spTimeText() + " " + (level == 0 ? "e" : "i") + " " + message;
  if (SDCard_IsWritable()) spAppend(SP_Path(spCardLog), line);
  spAppend(SP_Path(spWebLog), line);
  std::string cut(message, strnlen(message, 511));
  if (level == 0) TVLOG_ERROR("%s\n", cut.c_str());
  else TVLOG_INFO("%s\n", cut.c_str());
}

int Buttons_Init() {
  spBackupEventGroup = EventGroup_Create();
  if (spBackupEventGroup < 0) {
    TVLOG_ERROR("Unable to create system backup event group");
    return 0;
  }
  if ((spBackupEvent = EventGroup_AddEvent(spBackupEventGroup, 100)) < 0) {
    TVLOG_ERROR("Unable to create backup event");
    return 0;
  }
  if ((spAbortEvent = EventGroup_AddEvent(spBackupEventGroup, 100)) < 0) {
    TVLOG_ERROR("Unable to create abort event");
    return 0;
  }
  FileUtils_MakePath(SP_Path(spTmpDir).c_str());
  return spStartWorker();
}

// Only tells the writer to end: the process does not wait for an archive being written.
void Buttons_AbortBackupThread() {
  if (spAbortEvent >= 0) EventGroup_PostEvent(spAbortEvent);
}

int GetRestoreStatus(int* status) {
  char reply[1024];
  if (PBUtils_Send("SYSTEM{i>0;RestoreStatus;}", 1, 30, reply, sizeof reply) != 200) {
    TVLOG_ERROR("Unable to read system RestoreStatus");
    return 0;
  }
  if (!PBUtils_GetFirstIntegerValue(reply, "RestoreStatus", status)) {
    TVLOG_ERROR("RestoreStatus not found in response");
    return 0;
  }
  return 1;
}

void Buttons_Backup(int fromApp) {
  int result = sp.result.load();
  spListChanged = false;
  int restoring = 1;
  if (!GetRestoreStatus(&restoring) || restoring != 0) {
    result = SP_RESULT_FAILED;
    Buttons_Fail("Skipping backup while system is restoring\n");
  } else if (!SDCard_IsMounted()) {
    result = SP_RESULT_NO_CARD;
    Buttons_Fail("SD-card not found\n");
  } else if (!SDCard_IsWritable()) {
    result = SP_RESULT_NOT_WRITABLE;
    Buttons_Fail("SD-card not writable\n");
  } else {
    SDCard_Log(1, "Preparing backup\n");
    Board_SetIndication(1);
    Buttons_WaitRelease();
    if (!spMakeRoom()) {
      result = SP_RESULT_FAILED;
      Buttons_Fail("Not enough space on SD-card\n");
    } else {
      SDCard_Log(1, "Starting backup\n");
      if (CreateBackupFile() != 0) {
        result = SP_RESULT_FAILED;
        Buttons_Fail("Could not create backup file\n");
      } else {
        SDCard_Log(1, "Backup done!\n");
        result = SP_RESULT_OK;
        Board_SetIndication(2);
      }
    }
  }
  if (fromApp) sp.result = result;
  if (spListChanged) {
    spListChanged = false;
    Buttons_SignalRebuildFileList();
  }
}

int Buttons_ParseBackupName(const char* name, int withTmp, int* serial, int* date, int* time, int* isTmp) {
  static const char* const endings[] = {".tar.gz.7z", ".tar.gz", ".tmp"};
  std::string n = name ? name : "";
  if (n.size() <= 23) return 0;
  for (int e = 0; e < (withTmp ? 3 : 2); e++) {
    if (!spHasEnding(n, endings[e])) continue;
    size_t stem = n.size() - strlen(endings[e]);
    if (stem < 24) return 0;
    std::string part = n.substr(stem - 24, 24);
    if (sscanf(part.c_str(), "%d_%d_%d", serial, date, time) != 3) return 0;
    *isTmp = e == 2;
    return 1;
  }
  return 0;
}

int Buttons_DeleteOldestBackup() {
  std::vector<SpOldBackup> old = spDeletableBackups();
  return old.empty() ? 0 : spDeleteOld(old.front());
}

double Buttons_EstimateBackupSize() {
  double tar = 1024;  // the two end blocks
  for (const SpBackupItem& item : spBackupList) tar += spTarBytes(SP_Path(item.path), 0);
  tar = std::ceil(tar / 10240.0) * 10240.0;
  // gzip of data that does not compress grows it a little, and so does the 7z container around
  // it; a sixty-fourth and a fixed 64 KiB cover both, with the trailer.
  return tar + tar / 64.0 + 65536.0 + BACKUP_TRAILER_SIZE;
}

int Buttons_AppendBackupTrailer(const char* path) {
  FILE* f = fopen(path, "ab");
  if (!f) {
    SDCard_Log(0, "Could not open backup file: %s\n", path);
    return 0;
  }
  std::string signature = Secrets_Get("servproc.backup.signature", BACKUP_SIGNATURE);
  signature.resize(19, ' ');
  fwrite(BACKUP_KIND_ID, 1, 16, f);
  fwrite(signature.data(), 1, 19, f);
  int ok = fclose(f) == 0;
  return ok;
}

void Buttons_SignalRebuildFileList() {
  char reply[1024];
  int pid = -1;
  if (PBUtils_Send("SYSTEM{i>0;ProcessId;}", 1, 30, reply, sizeof reply) == 200) pid = PBUtils_GetPID(reply);
  if (pid > 0) {
    TVLOG_INFO("Sending the signal SIGUSR2 to Vando application\n");
    kill(pid, SIGUSR2);
  } else {
    TVLOG_ERROR("Unable to get pid from vando\n");
  }
}

int CreateBackupFile() {
  int serial = 0;
  char password[100];
  if (!PBUtils_GetSerialNumberAndSysBackupPassword(&serial, password)) {
    SDCard_Log(0, "Could not get serial number or backup password from parameter bank\n");
    return -1;
  }
  size_t pwLen = strlen(password);
  if (pwLen == 1) {
    explicit_bzero(password, sizeof password);
    SDCard_Log(0, "Invalid backup password\n");
    return -1;
  }
  bool encrypt = pwLen > 1;
  spArchiveList = TarUtil_CreateLists();
  if (!spArchiveList) {
    explicit_bzero(password, sizeof password);
    SDCard_Log(0, "Could not create tar list\n");
    return -1;
  }
  int rc = -1;
  bool watched = false;
  std::string staging = SP_Path(spDbStaging);
  std::string root = SP_Path("/");
  FileUtils_MakePath(staging.c_str());
  // Paths in the list are relative to the root folder (the worker changes into it).
  bool listed = chdir(root.c_str()) == 0;
  for (const SpBackupItem& item : spBackupList) {
    if (!listed) break;
    if (item.secret && !encrypt) continue;
    std::string disk = SP_Path(item.path);
    std::string name = item.path + 1;
    struct stat st;
    bool exists = lstat(disk.c_str(), &st) == 0;
    if (item.kind == SP_DIR) {
      if (!exists || !S_ISDIR(st.st_mode)) {
        SDCard_Log(0, "Directory '%s' not found\n", item.path);
        continue;
      }
      if (TarUtil_ReadFileNamesWithPath(name.c_str(), spArchiveList) != 0) {
        SDCard_Log(0, "Could not add directory %s to tar file list\n", item.path);
        listed = false;
      }
      continue;
    }
    if (!exists) {
      SDCard_Log(0, "File '%s' not found\n", item.path);
      continue;
    }
    int added;
    if (item.kind == SP_DATABASE) {
      std::string copy = staging + (strrchr(item.path, '/') + 1);
      added = spCopyDatabase(disk, copy) == 0 ? TarUtil_AddFile(spArchiveList, copy.c_str(), name.c_str()) : -1;
    } else if (item.kind == SP_LINK) {
      added = TarUtil_AddSymlink(spArchiveList, name.c_str(), nullptr);
    } else {
      added = TarUtil_AddFile(spArchiveList, name.c_str(), nullptr);
    }
    if (added != 0) {
      SDCard_Log(0, "Could not add file %s to tar file list\n", item.path);
      listed = false;
    }
  }
  char stamp[32];
  std::string finalName;
  std::string tmpOnCard;
  if (listed) {
    if (!TimeUtil_FormatStampNow(stamp, sizeof stamp)) {
      SDCard_Log(0, "Could not get time when creating filename for backup\n");
      listed = false;
    } else {
      char base[128];
      snprintf(base, sizeof base, "vandoBaseBackup_%08d_%s", serial, stamp);
      tmpOnCard = SP_Path((std::string("/mnt/backup/") + base + ".tmp").c_str());
      if (encrypt) {
        spArchivePath = SP_Path((std::string(spTmpDir) + base + ".tar.gz").c_str());
        finalName = SP_Path((std::string("/mnt/backup/") + base + ".tar.gz.7z").c_str());
      } else {
        spArchivePath = tmpOnCard;
        finalName = SP_Path((std::string("/mnt/backup/") + base + ".tar.gz").c_str());
      }
      if (FileUtils_FileExists(spArchivePath.c_str()) && SP_EraseFile(spArchivePath.c_str()) != 0) {
        SDCard_Log(0, "Could not erase old temporary file for backup\n");
        listed = false;
      }
    }
  }
  // Without the writer (the board runs without measurement) there is no backup to make.
  if (listed && !spBackupThreadRunning) {
    SDCard_Log(0, "Could not create temporary file for backup\n");
    listed = false;
  }
  if (listed) {
    watched = true;
    spBackupStatus = 0;
    __atomic_store_n(&spBlockCounter, 0, __ATOMIC_RELAXED);
    EventGroup_PostEvent(spBackupEvent);
    int last = 0;
    // The outcome is looked at every second; the stall check keeps its one-minute rhythm.
    for (int second = 1;; second++) {
      SP_Sleep(1);
      int status = spBackupStatus.load();
      if (status == 0 && second % spWatchSeconds != 0) continue;
      int blocks = __atomic_load_n(&spBlockCounter, __ATOMIC_RELAXED);
      if (status == 2) {
        SDCard_Log(0, "Could not create temporary file for backup\n");
        break;
      }
      bool lastCheck = second >= spWatchPasses * spWatchSeconds;
      if (status == 0 && (blocks == last || lastCheck)) {
        if (lastCheck) SDCard_Log(0, "Timeout. The temporary backup file was not created within %d seconds\n", 21600);
        else SDCard_Log(0, "No page has been written for the last %d seconds\n", spWatchSeconds);
        pthread_cancel(spBackupThread);
        pthread_join(spBackupThread, nullptr);
        spBackupThreadRunning = false;
        spStartWorker();
        break;
      }
      TVLOG_DEBUG("%d pages has been written to temporary backup file", blocks);
      last = blocks;
      if (status == 0) continue;
      if (encrypt) {
        spListChanged = true;
        if (FileUtils_Create7zArchive(spArchivePath.c_str(), tmpOnCard.c_str(), password, 1) != 0) {
          SDCard_Log(0, "Could not encrypt temporary backup file\n");
          break;
        }
      }
      spListChanged = true;
      if (FileUtils_Rename(tmpOnCard.c_str(), finalName.c_str()) != 0) {
        SDCard_Log(0, "Could not rename temporary backup file to '%s'", finalName.c_str());
        break;
      }
      SDCard_Log(1, "Backupfile '%s' created\n", finalName.c_str() + (SP_Path("/").size() - 1));
      rc = 0;
      break;
    }
  }
  explicit_bzero(password, sizeof password);
  // Whatever happened: no copy of a database and no unencrypted archive stays behind.
  FileUtils_EmptyDirectory(staging.c_str());
  rmdir(staging.c_str());
  unlink(SP_Path("/usr/local/var/pbank.sqlite3.backup").c_str());
  TarUtil_DestroyLists(spArchiveList);
  spArchiveList = nullptr;
  if (!spArchivePath.empty() && (encrypt || rc != 0)) unlink(spArchivePath.c_str());
  spArchivePath.clear();
  (void)watched;
  return rc;
}
