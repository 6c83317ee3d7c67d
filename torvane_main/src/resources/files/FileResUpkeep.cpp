// Upkeep of the file folders: the thread "fileres_upd" that unpacks symbol libraries beside their
// archives and removes folders no row needs, the rescan that gives backup archives without a
// row one, and the pass that deletes files no row names.
#include <dirent.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "CountingSemaphore.h"
#include "DBInterf.h"
#include "FileResInternal.h"
#include "FileUtils.h"
#include "Log.h"
#include "PBDBHandler.h"
#include "PBReqPutParser.h"
#include "RootPath.h"
#include "TarUtils.h"
#include "ThreadAttr.h"
#include "WatchDog.h"

namespace {

// Keeps the file folders in step with the FileRes table. A worker thread started by
// fileRes_PostInit sleeps on fileRes_UpdateUSema, which FileRes_UpdateSymbolLibs and
// FileRes_StopUpdateThread post. On each wake-up it removes symbol-library folders that no row
// claims and then unpacks the library rows whose status is pending, writing the outcome back into
// the row. fileRes_ThreadRunning and fileRes_ThreadStop are shared between callers and the thread,
// and fileRes_UpdateThreadStoped is posted when its loop ends. Apart from the thread,
// fileRes_ReCreateFileResType adds rows for backup archives that have none, and
// FileRes_RemoveStrayFiles deletes regular files under each kind's folder that no row names.
CountingSemaphore fileRes_UpdateUSema;
sem_t fileRes_UpdateThreadStoped;
std::atomic<int> fileRes_ThreadRunning{0};
std::atomic<int> fileRes_ThreadStop{0};

constexpr char fileRes_SymbolLibDir[] = "/usr/local/www/default/files/symbollibs/";

// Keeps only subfolders for the sweep and drops "." and "..", which would otherwise be treated as
// unclaimed folders.
int fileRes_DirFilter(const dirent* e) {
  return e->d_type == DT_DIR && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
}

int fileRes_RegularFilter(const dirent* e) { return e->d_type == DT_REG; }

// The folder a symbol library unpacks into: its archive path less ".tar.gz".
std::string fileRes_LibDir(const std::string& archive) { return archive.substr(0, archive.size() - 7); }

// A null row is never a library, so callers can pass fileRes_Valid's result straight in. The
// ".tar.gz" check also guarantees the file name is at least 7 characters long.
bool fileRes_IsLibRow(const FileRes* rec) {
  return rec && rec->Type == FILERES_TYPE_SYMBOLLIB && strstr(rec->FileName, ".tar.gz");
}

void fileRes_RemoveTree(const std::string& dir) {
  if (FileUtils_DirExists(dir.c_str())) remove_directory(dir.c_str());
}

// Removes every folder of the symbol-library folder that is no library's.
void fileRes_SweepLibDirs() {
  std::string base = RootPath_Str(fileRes_SymbolLibDir);
  if (!FileUtils_DirExists(base.c_str())) return;
  TVLOG_INFO("Checking '%s'", base.c_str());
  dirent** list = nullptr;
  // Each entry is freed inside the loop and the array after it. alphasort only fixes the order in
  // which folders are visited.
  int n = scandir(base.c_str(), &list, fileRes_DirFilter, alphasort);
  if (n < 0) {
    TVLOG_ERROR("scandir('%s', DirFilter) returned -1: %s", base.c_str(), strerror(errno));
    return;
  }
  for (int k = 0; k < n; k++) {
    const char* name = list[k]->d_name;
    bool keep = false;
    // The lock is taken and released for each slot rather than held for the whole scan. A folder
    // is kept when a library row's file name, less 7 characters, equals the folder name exactly.
    // For "maps.tar.gz" (len 11) only a folder of length 4 named "maps" matches.
    for (int i = 1; i <= FILERES_MAX && !keep; i++) {
      FileResLock lock;
      const FileRes* rec = fileRes_Valid(i);
      size_t len = rec ? strlen(rec->FileName) : 0;
      keep = fileRes_IsLibRow(rec) && len - 7 == strlen(name) && strncmp(rec->FileName, name, len - 7) == 0;
    }
    if (!keep) {
      FileResLock lock;
      fileRes_RemoveTree(base + name);
    }
    free(list[k]);
  }
  free(list);
}

// Unpacks one library through a temporary folder that takes the library's name at the end, so
// that readers never see half a library.
void fileRes_UnpackLib(int slot, const std::string& archive) {
  // The target is the archive path with its 7-character suffix cut off: "/x/maps.tar.gz" gives
  // "/x/maps".
  std::string target = fileRes_LibDir(archive);
  std::string tmp;
  bool oldTargetStuck = false;
  bool ok = false;
  // do/while(false) lets each failure break to the shared status update below. tmp and
  // oldTargetStuck tell that cleanup what is left on disk.
  do {
    if (!TarUtils_PathFileExistsInArchive(archive.c_str(), "symbollib.js")) {
      TVLOG_ERROR("The file '%s' in FileRes(%d) does not contain any symbol library!", archive.c_str(), slot);
      break;
    }
    char tmpl[FILEUTILS_PATH_MAX];
    // mkdtemp fills in XXXXXX. A temp folder left behind here is matched by no row, so the next
    // sweep removes it. The sweep runs before the unpacks on this same thread, so it never removes
    // a folder that is still in use.
    snprintf(tmpl, sizeof tmpl, "%stempDir.XXXXXX", RootPath_Str(fileRes_SymbolLibDir).c_str());
    if (!mkdtemp(tmpl)) {
      TVLOG_ERROR("Could not create unique temporary directory %s, error: %s!", tmpl, strerror(errno));
      break;
    }
    tmp = tmpl;
    // mkdtemp creates the folder with mode 0700; widening it here means the folder keeps 0755
    // after it is renamed to the library's name.
    chmod(tmpl, 0755);
    if (TarUtils_Extract(archive.c_str(), tmpl) != 0) {
      TVLOG_ERROR("TarUtils_Extract(%s, %s) failed to unpack the tar file!", archive.c_str(), tmpl);
      break;
    }
    // The old folder must go first because rename cannot replace a non-empty directory. If that
    // removal fails, the flag makes the cleanup try again under the lock.
    if (FileUtils_DirExists(target.c_str()) && remove_directory(target.c_str()) != 0) {
      TVLOG_ERROR("Could not delete directory %s !", target.c_str());
      oldTargetStuck = true;
      break;
    }
    if (rename(tmpl, target.c_str()) != 0) {
      TVLOG_ERROR("Could not rename %s to %s !", tmpl, target.c_str());
      break;
    }
    // Clearing tmp marks the temp folder as used up, so the cleanup leaves it alone.
    tmp.clear();
    ok = true;
  } while (false);

  // The unpack ran without the lock, so the slot may have been freed or reused in the meantime.
  // same holds only if the slot is still a library row and its folder is the one just built.
  FileResLock lock;
  FileRes* rec = fileRes_Valid(slot);
  char path[FILEUTILS_PATH_MAX];
  bool same = fileRes_IsLibRow(rec) && FileRes_GetFullPath(slot, path, sizeof path) == 0 &&
              fileRes_LibDir(path) == target;
  if (ok) {
    if (same) {
      rec->SymbolLibStatus = (rec->SymbolLibStatus & ~FILERES_SYMLIB_PENDING) | FILERES_SYMLIB_UNPACKED;
      TVLOG_INFO("Symbol directory %s is created", target.c_str());
      return;
    }
    // A folder built for a row that has since changed is removed rather than kept.
    if (rec && rec->Type == FILERES_TYPE_SYMBOLLIB && (rec->SymbolLibStatus & FILERES_SYMLIB_PENDING))
      rec->SymbolLibStatus = (rec->SymbolLibStatus & ~FILERES_SYMLIB_PENDING) | FILERES_SYMLIB_FAILED;
    TVLOG_ERROR("FileRes(%d) is changed, deleting dirctory %s !", slot, target.c_str());
    fileRes_RemoveTree(target);
    return;
  }
  if (rec && rec->Type == FILERES_TYPE_SYMBOLLIB && (rec->SymbolLibStatus & FILERES_SYMLIB_PENDING))
    rec->SymbolLibStatus = (rec->SymbolLibStatus & ~FILERES_SYMLIB_PENDING) | FILERES_SYMLIB_FAILED;
  // Both cleanups run while the lock is still held.
  if (oldTargetStuck) fileRes_RemoveTree(target);
  if (!tmp.empty()) fileRes_RemoveTree(tmp);
}

// One wake-up of the thread: the sweep, then every pending library; false when a stop request
// ended the pass.
bool fileRes_UpdatePass(WatchDogEntry* wd) {
  // The sweep runs before any unpack, so folders built in this pass are not swept.
  fileRes_SweepLibDirs();
  for (int slot = 1; slot <= FILERES_MAX; slot++) {
    // The stop flag is checked between libraries, so a stop waits for at most one unpack to
    // finish.
    if (fileRes_ThreadStop) return false;
    char path[FILEUTILS_PATH_MAX];
    {
      FileResLock lock;
      const FileRes* rec = fileRes_Valid(slot);
      // Only rows whose low three status bits equal PENDING alone are unpacked; a row showing
      // PENDING together with UNPACKED is skipped.
      if (!fileRes_IsLibRow(rec) || (rec->SymbolLibStatus & 7) != FILERES_SYMLIB_PENDING) continue;
      // The watchdog is fed once for each library about to be unpacked.
      if (wd) WatchDog_Update(wd);
      // The path is copied while the lock is held, and the unpack then runs with the lock
      // released.
      if (FileRes_GetFullPath(slot, path, sizeof path) != 0) continue;
    }
    fileRes_UnpackLib(slot, path);
  }
  return true;
}

void* fileRes_UpdateThreadEntry(void*) {
  fileRes_ThreadRunning = 1;
  TVLOG_INFO("FileRes Update thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  // The watchdog gets FileRes_StopUpdateThread as its stop callback and the stopped semaphore to
  // wait on. If registration fails, the semaphore is destroyed and the thread ends without running
  // any pass.
  WatchDogEntry* wd = WatchDog_Register("fileres_upd", 240, WATCHDOG_ACTION_EXIT, FileRes_StopUpdateThread, nullptr,
                                        &fileRes_UpdateThreadStoped);
  if (!wd) {
    if (sem_destroy(&fileRes_UpdateThreadStoped) != 0)
      TVLOG_ERROR("sem_destroy(fileRes_UpdateThreadStoped) failed!: %s.", strerror(errno));
  } else {
    while (!fileRes_ThreadStop) {
      WatchDog_Update(wd);
      // A timeout only loops back to feed the watchdog and recheck the stop flag. Other errors are
      // logged and handled the same way.
      if (CountingSemaphore_TimedWait(&fileRes_UpdateUSema, 10, 0) != 0) {
        if (errno != ETIMEDOUT) TVLOG_ERROR("USemaWaitFor(&fileRes_UpdateUSema ...) failed: %s!", strerror(errno));
        continue;
      }
      // A false result means a stop request ended the pass part-way through.
      if (!fileRes_UpdatePass(wd)) break;
    }
    // Posting tells the watchdog side that the loop has ended. Per fileRes_PostInit, unregistering
    // afterwards destroys this semaphore.
    if (sem_post(&fileRes_UpdateThreadStoped) != 0)
      TVLOG_ERROR("sem_post(fileRes_UpdateThreadStoped) failed!: %s.", strerror(errno));
    WatchDog_UnRegister(&wd);
  }
  // Reset so that posts left over from this run do not trigger an immediate pass in the next
  // thread.
  CountingSemaphore_Reset(&fileRes_UpdateUSema);
  TVLOG_INFO("Thread stopped!");
  fileRes_ThreadRunning = 0;
  return nullptr;
}

// The path of a file relative to the kind's folder as rows name it; "" when too long.
std::string fileRes_RelativeName(int kind, const std::string& kindDir, const std::string& path) {
  // Cuts the kind's folder off the front: kindDir "/r/scripts/" and path "/r/scripts/a/b.js" give
  // "a/b.js". An empty result is never named, so a file whose name exceeds 254 characters counts
  // as stray.
  std::string rel = path.substr(kindDir.size());
  if (rel.size() > 254) return "";
  if (kind == FILERES_TYPE_EXPMODPACKET) {
    size_t at = rel.rfind(".json");
    // The last ".json" is swapped for ".tar.gz", so "p.json" is kept for as long as a row names
    // "p.tar.gz".
    if (at != std::string::npos) rel = rel.substr(0, at) + ".tar.gz";  // a packet's manifest
  }
  return rel;
}

bool fileRes_IsNamed(int kind, const std::string& name) {
  if (name.empty()) return false;
  // Scripts are also kept when a graph row names them, because graph files are cleaned through the
  // script kind.
  return FileRes_FindByFileName(kind, name.c_str(), 0) >= 0 ||
         (kind == FILERES_TYPE_SCRIPT && FileRes_FindByFileName(FILERES_TYPE_GRAPH, name.c_str(), 0) >= 0);
}

int fileRes_RemoveStrayFilesInDir(int kind, const std::string& kindDir, const std::string& dir, int recursive) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    // A missing folder counts as success, since there is nothing to clean.
    if (errno == ENOENT) return 1;
    TVLOG_ERROR("Failed opening directory %s: %s", dir.c_str(), strerror(errno));
    return 0;
  }
  int ok = 1;
  // errno is cleared before each readdir, so the end of the stream can be told apart from a read
  // error.
  errno = 0;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir + (dir.back() == '/' ? "" : "/") + e->d_name;
    if (path.size() > 2046) {
      TVLOG_ERROR("Path too long: %s%s", dir.c_str(), e->d_name);
      ok = 0;
      continue;
    }
    struct stat st;
    // lstat does not follow links, so a symlink is neither a folder nor a regular file here and is
    // left untouched.
    if (lstat(path.c_str(), &st) != 0) {
      TVLOG_ERROR("Error getting status for path %s: %s", path.c_str(), strerror(errno));
      ok = 0;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!recursive) continue;
      if (!fileRes_RemoveStrayFilesInDir(kind, kindDir, path, recursive)) ok = 0;
      // After a subfolder is cleaned, it is removed if nothing is left in it.
      if (FileUtils_CountEntries(path.c_str()) == 0 && FileUtils_RemoveEmptyDir(path.c_str()) == 0)
        TVLOG_INFO("Removed empty sub directory %s", path.c_str());
    } else if (S_ISREG(st.st_mode)) {
      if (fileRes_IsNamed(kind, fileRes_RelativeName(kind, kindDir, path))) continue;
      TVLOG_INFO("Removing stray file: %s", path.c_str());
      if (FileUtils_RemoveFile(path.c_str()) != 0) {
        TVLOG_ERROR("Error erasing file: %s", path.c_str());
        ok = 0;
      }
    }
    // lstat or the file removal may have set errno, which would otherwise look like a readdir
    // error.
    errno = 0;
  }
  if (errno != 0) {
    TVLOG_ERROR("Failed reading directory: %s", dir.c_str());
    ok = 0;
  }
  closedir(d);
  return ok;
}

}  // namespace

void fileRes_InitUpkeep() {
  // structId guards against initialising the counting semaphore twice.
  if (fileRes_UpdateUSema.structId != COUNTING_SEMAPHORE_ID) CountingSemaphore_Init(&fileRes_UpdateUSema);
  sem_init(&fileRes_UpdateThreadStoped, 0, 0);
}

int fileRes_PostInit() {
  int result = 0;
  // During a template restore, both the rescan and the thread start are skipped, but the update
  // request below is still raised.
  if (!fileRes_Ops().System_IsTemplateRestoreRunning()) {
    // Returns -1 only if the backup rescan fails. An existing thread is left running.
    result = fileRes_ReCreateFileResType(FILERES_TYPE_BACKUP, 1) < 0 ? -1 : 0;
    if (!fileRes_ThreadRunning) {
      fileRes_ThreadStop = 0;
      // The previous thread's unregistration destroyed it.
      sem_init(&fileRes_UpdateThreadStoped, 0, 0);
      TVLOG_INFO("Starting the FileRes update thread.");
      fileRes_ThreadRunning = 1;  // so that a stop right after the start is not lost
      int rc = Thread_Create(nullptr, -1, true, fileRes_UpdateThreadEntry, nullptr);
      if (rc != 0) {
        fileRes_ThreadRunning = 0;
        TVLOG_ERROR("An error occured while creating the 'fileRes_UpdateThread': %s.", strerror(rc));
      }
    }
  }
  // This makes the next FileRes_UpdateSymbolLibs call post the semaphore and wake the thread.
  fileRes_UpdateRequest = 1;
  return result;
}

void FileRes_UpdateSymbolLibs() {
  for (int i = 1; i <= FILERES_MAX; i++) {
    FileRes* rec = fileRes_Valid(i);
    if (!fileRes_IsLibRow(rec)) continue;
    int state;
    {
      FileResLock lock;
      state = rec->SymbolLibStatus & 7;
    }
    // Rows that are already pending are skipped. Any other library whose folder is missing is
    // marked pending for the thread.
    if (state == FILERES_SYMLIB_PENDING || state == (FILERES_SYMLIB_PENDING | FILERES_SYMLIB_UNPACKED)) continue;
    char path[FILEUTILS_PATH_MAX];
    if (FileRes_GetFullPath(i, path, sizeof path) != 0) continue;
    if (!FileUtils_DirExists(fileRes_LibDir(path).c_str())) fileRes_SetSymbolLibPending(rec);
  }
  // The semaphore is posted only when a request is raised. The flag is cleared only after a
  // successful post, so a failed post is retried on the next call.
  if (!fileRes_UpdateRequest) return;
  if (CountingSemaphore_Post(&fileRes_UpdateUSema) == 0)
    fileRes_UpdateRequest = 0;
  else
    TVLOG_ERROR("USemaSignal(fileRes_UpdateUSema) failed!");
}

int FileRes_StopUpdateThread(void*) {
  if (!fileRes_ThreadRunning) return 0;
  // The flag is set before the post, so the woken thread sees the stop at once instead of after a
  // wait timeout.
  fileRes_ThreadStop = 1;
  TVLOG_INFO("Stoping the FilRes update thread...");
  if (CountingSemaphore_Post(&fileRes_UpdateUSema) != 0) TVLOG_ERROR("USemaSignal() failed!");
  return 0;
}

int FileRes_IsUpdateThreadRunning() { return fileRes_ThreadRunning ? 1 : 0; }

int FileRes_ReCreateBackupFileRes() { return fileRes_ReCreateFileResType(FILERES_TYPE_BACKUP, 1); }

int fileRes_ReCreateFileResType(int kind, int skipExisting) {
  if (kind != FILERES_TYPE_BACKUP) {
    TVLOG_ERROR("This function can only bee used with type FILERES_TYPE_BACKUP");
    return -1;
  }
  const char* baseDir = fileRes_GetBaseDir(kind);
  if (!baseDir) {
    TVLOG_ERROR("fileRes_GetBaseDir(%d) returned NULL!", kind);
    return -1;
  }
  std::string dir = RootPath_Str(baseDir);
  TVLOG_INFO("Scaning directory '%s' for file resources.", dir.c_str());
  dirent** list = nullptr;
  int n = scandir(dir.c_str(), &list, fileRes_RegularFilter, alphasort);
  if (n < 0) {
    TVLOG_ERROR("scandir('%s') returned -1: %s!", dir.c_str(), strerror(errno));
    return -1;
  }
  int created = 0;
  int slot = 1;
  // The loop stops as soon as created becomes -1.
  for (int k = 0; k < n && created >= 0; k++) {
    const char* file = list[k]->d_name;
    std::string path = dir + file;
    char description[FILERES_DESCRIPTION_SIZE];
    const char* ext = strstr(file, ".tar.gz");
    if (strlen(file) > 255) {
      TVLOG_ERROR("Found file '%s' but file name is too long (max %d characters) and can not be added!", file, 255);
      continue;
    }
    // A file is skipped if a row already names it (when skipExisting is set), if it lacks
    // ".tar.gz", or if no description can be read from it.
    if ((skipExisting && FileRes_FindByFileName(kind, file, 0) >= 0) || !ext ||
        fileRes_ReadFileResDescFromBackupfile(path.c_str(), description, sizeof description) != 0)
      continue;
    // The name is everything before the first ".tar.gz": "site1.tar.gz" gives "site1".
    std::string name(file, static_cast<size_t>(ext - file));
    if (name.size() > FILERES_NAME_SIZE - 1) {
      TVLOG_ERROR("Found file '%s' but name is too long (max %d characters) and can not be added.", path.c_str(),
                  FILERES_NAME_SIZE - 1);
      continue;
    }
    TVLOG_INFO("Found file resource '%s'.", name.c_str());
    while (slot <= FILERES_MAX && fileRes_Table[slot]) slot++;
    if (slot > FILERES_MAX) {
      TVLOG_ERROR("FileRes tabel is full!");
      created = -1;
      break;
    }
    PutRequestItem* item = PBReqPutParser_NewRequest(fileRes_Columns, slot, PB_VERB_NEW, PB_ALLOC_HEAP);
    if (!item) {
      TVLOG_ERROR("Could not create put request for file resource %d!", slot);
      created = -1;
      break;
    }
    // If creating the row fails, the put request is freed; if the database write fails, the row is
    // freed.
    FileRes* rec = fileRes_Create(slot);
    if (!rec) {
      TVLOG_ERROR("Error creating file resource %d!", slot);
      PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
      created = -1;
      break;
    }
    // The && chain stops at the first step that fails; AddDefaultValues and WriteReq signal
    // success with 0.
    bool ok = PBReqPutParser_AddValueToRequest(item, FILERES_COL_NAME, PB_ALLOC_HEAP, name.c_str()) &&
              PBReqPutParser_AddIntValue(item, FILERES_COL_TYPE, PB_ALLOC_HEAP, kind) &&
              PBReqPutParser_AddValueToRequest(item, FILERES_COL_FILENAME, PB_ALLOC_HEAP, file) &&
              PBReqPutParser_AddIntValue(item, FILERES_COL_STATUS, PB_ALLOC_HEAP, 1) &&
              PBReqPutParser_AddValueToRequest(item, FILERES_COL_DESCRIPTION, PB_ALLOC_HEAP, description) &&
              PBReqPutParser_AddDefaultValues(item, PB_ALLOC_HEAP) == 0 &&
              PBDBHandler_WriteReq(DBINTERF_PARBANK, "FILERES", item) == 0;
    if (ok) {
      // The row takes its values only after the database write succeeds.
      fileRes_CopyValues(rec, item);
      created++;
    } else {
      TVLOG_ERROR("Error writing file resource %d put request to database!", slot);
      fileRes_Free(slot);
      created = -1;
    }
    PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  }
  for (int k = 0; k < n; k++) free(list[k]);
  free(list);
  // Returns the number of rows added, or -1. Rows added before a failure stay in place.
  return created;
}

int FileRes_RemoveStrayFiles() {
  TVLOG_INFO("Removing stray files");
  // Scripts are cleaned recursively, and the kinds from IMAGE through EXPMODPACKET only at top
  // level. &= lets every kind run even after one of them fails.
  int ok = fileRes_RemoveStrayFilesForType(FILERES_TYPE_SCRIPT, 1);
  for (int kind = FILERES_TYPE_IMAGE; kind <= FILERES_TYPE_EXPMODPACKET; kind++)
    ok &= fileRes_RemoveStrayFilesForType(kind, 0);
  TVLOG_INFO("Removing stray files done, status: %d", ok ? 1 : 0);
  return ok ? 0 : -1;
}

int fileRes_RemoveStrayFilesForType(int kind, int recursive) {
  if (kind == FILERES_TYPE_GRAPH) {
    TVLOG_ERROR("Removing stray files for Graph type not supported, use Script type instead");
    return 0;
  }
  const char* dir = fileRes_GetBaseDir(kind);
  if (!dir) {
    TVLOG_ERROR("No path for type %d", kind);
    return 0;
  }
  std::string kindDir = RootPath_Str(dir);
  return fileRes_RemoveStrayFilesInDir(kind, kindDir, kindDir, recursive);
}

// For tests: one wake-up's work done on the calling thread.
bool fileRes_RunUpdatePassForTest() {
  // Refuses while the thread is running, so two passes never unpack the same library at once.
  if (fileRes_ThreadRunning) return false;
  fileRes_ThreadStop = 0;  // left set by the last thread's stop
  return fileRes_UpdatePass(nullptr);
}
