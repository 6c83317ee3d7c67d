#include "DBWalBuffer.h"

#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// The standard layer writes less than 128 KiB in one call (it never needs more for a page): a
// longer run goes out in several writes of at most this.
constexpr int wb_Capacity = 127 * 1024;

struct WbFile {
  sqlite3_file base;  // the layer's face: pMethods is wb_Methods
  sqlite3_file* real;  // the standard layer's file, in the memory right after this record
  bool wal;
  char* buffer;  // appends not yet written, from offset start on
  int length;
  sqlite3_int64 start;
  int error;  // a write that failed where SQLite could not be told: the next call reports it
  // A database file: its name, and the log file of the same connection while one is open.
  std::string name;
  WbFile* log;
  WbFile* next;  // the open database files of the layer
};

sqlite3_vfs* wb_Real = nullptr;
sqlite3_vfs wb_Vfs;
std::atomic<long long> wb_Appends{0}, wb_Writes{0};
pthread_mutex_t wb_Lock = PTHREAD_MUTEX_INITIALIZER;  // the list of database files
WbFile* wb_Databases = nullptr;

constexpr size_t wb_RealOffset = (sizeof(WbFile) + 15) & ~size_t{15};

WbFile* wb_Of(sqlite3_file* f) { return reinterpret_cast<WbFile*>(f); }
const sqlite3_io_methods* wb_M(WbFile* f) { return f->real->pMethods; }

int wb_Flush(WbFile* f) {
  if (f->length == 0) return SQLITE_OK;
  int rc = wb_M(f)->xWrite(f->real, f->buffer, f->length, f->start);
  wb_Writes++;
  f->length = 0;
  return rc;
}

// Writes what waits and reports an earlier failure that had nobody to go to.
int wb_Settle(WbFile* f) {
  int rc = wb_Flush(f);
  if (f->error != SQLITE_OK) {
    if (rc == SQLITE_OK) rc = f->error;
    f->error = SQLITE_OK;
  }
  return rc;
}

// Before SQLite shows readers new frames through the shared index (or takes its locks), the
// frames are in the log file. Called on the database file, whose connection owns the log.
void wb_SettleLogOf(WbFile* db) {
  if (db->log && db->log->length > 0) {
    int rc = wb_Flush(db->log);
    if (rc != SQLITE_OK) db->log->error = rc;
  }
}

int wb_Close(sqlite3_file* file) {
  WbFile* f = wb_Of(file);
  int rc = wb_Settle(f);
  if (f->wal) {
    pthread_mutex_lock(&wb_Lock);
    for (WbFile* d = wb_Databases; d; d = d->next)
      if (d->log == f) d->log = nullptr;
    pthread_mutex_unlock(&wb_Lock);
  } else {
    pthread_mutex_lock(&wb_Lock);
    for (WbFile** p = &wb_Databases; *p; p = &(*p)->next)
      if (*p == f) {
        *p = f->next;
        break;
      }
    pthread_mutex_unlock(&wb_Lock);
  }
  int closed = wb_M(f)->xClose(f->real);
  free(f->buffer);
  f->buffer = nullptr;
  f->name.~basic_string();
  return rc != SQLITE_OK ? rc : closed;
}

int wb_Read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  WbFile* f = wb_Of(file);
  int rc = wb_Settle(f);
  return rc != SQLITE_OK ? rc : wb_M(f)->xRead(f->real, out, amount, offset);
}

int wb_Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  WbFile* f = wb_Of(file);
  if (!f->wal) return wb_M(f)->xWrite(f->real, data, amount, offset);
  if (f->length > 0 && offset == f->start + f->length && f->length + amount <= wb_Capacity) {
    memcpy(f->buffer + f->length, data, static_cast<size_t>(amount));
    f->length += amount;
    wb_Appends++;
    return SQLITE_OK;
  }
  int rc = wb_Settle(f);
  if (rc != SQLITE_OK) return rc;
  if (!f->buffer && amount < wb_Capacity) f->buffer = static_cast<char*>(malloc(wb_Capacity));
  if (!f->buffer || amount >= wb_Capacity) {
    wb_Writes++;
    return wb_M(f)->xWrite(f->real, data, amount, offset);
  }
  memcpy(f->buffer, data, static_cast<size_t>(amount));
  f->length = amount;
  f->start = offset;
  wb_Appends++;
  return SQLITE_OK;
}

int wb_Truncate(sqlite3_file* file, sqlite3_int64 size) {
  WbFile* f = wb_Of(file);
  int rc = wb_Settle(f);
  return rc != SQLITE_OK ? rc : wb_M(f)->xTruncate(f->real, size);
}

int wb_Sync(sqlite3_file* file, int flags) {
  WbFile* f = wb_Of(file);
  int rc = wb_Settle(f);
  return rc != SQLITE_OK ? rc : wb_M(f)->xSync(f->real, flags);
}

int wb_FileSize(sqlite3_file* file, sqlite3_int64* size) {
  WbFile* f = wb_Of(file);
  int rc = wb_Settle(f);
  return rc != SQLITE_OK ? rc : wb_M(f)->xFileSize(f->real, size);
}

int wb_LockFile(sqlite3_file* file, int level) {
  WbFile* f = wb_Of(file);
  wb_SettleLogOf(f);
  return wb_M(f)->xLock(f->real, level);
}

int wb_Unlock(sqlite3_file* file, int level) {
  WbFile* f = wb_Of(file);
  wb_SettleLogOf(f);
  return wb_M(f)->xUnlock(f->real, level);
}

int wb_CheckReserved(sqlite3_file* file, int* out) {
  WbFile* f = wb_Of(file);
  return wb_M(f)->xCheckReservedLock(f->real, out);
}

int wb_FileControl(sqlite3_file* file, int op, void* arg) {
  WbFile* f = wb_Of(file);
  int rc = wb_Settle(f);
  wb_SettleLogOf(f);
  if (rc != SQLITE_OK) return rc;
  return wb_M(f)->xFileControl(f->real, op, arg);
}

int wb_SectorSize(sqlite3_file* file) { return wb_M(wb_Of(file))->xSectorSize(wb_Of(file)->real); }

int wb_DeviceCharacteristics(sqlite3_file* file) {
  return wb_M(wb_Of(file))->xDeviceCharacteristics(wb_Of(file)->real);
}

int wb_ShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  WbFile* f = wb_Of(file);
  return wb_M(f)->xShmMap(f->real, page, size, extend, out);
}

int wb_ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  WbFile* f = wb_Of(file);
  wb_SettleLogOf(f);
  return wb_M(f)->xShmLock(f->real, offset, n, flags);
}

void wb_ShmBarrier(sqlite3_file* file) {
  WbFile* f = wb_Of(file);
  wb_SettleLogOf(f);
  wb_M(f)->xShmBarrier(f->real);
}

int wb_ShmUnmap(sqlite3_file* file, int deleteFlag) {
  WbFile* f = wb_Of(file);
  wb_SettleLogOf(f);
  return wb_M(f)->xShmUnmap(f->real, deleteFlag);
}

int wb_Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  WbFile* f = wb_Of(file);
  int rc = wb_Settle(f);
  if (rc != SQLITE_OK) return rc;
  return wb_M(f)->xFetch(f->real, offset, amount, out);
}

int wb_Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  WbFile* f = wb_Of(file);
  return wb_M(f)->xUnfetch(f->real, offset, page);
}

const sqlite3_io_methods wb_Methods = {
    3,         wb_Close,   wb_Read,         wb_Write,     wb_Truncate,   wb_Sync,
    wb_FileSize, wb_LockFile, wb_Unlock,     wb_CheckReserved, wb_FileControl, wb_SectorSize,
    wb_DeviceCharacteristics, wb_ShmMap, wb_ShmLock, wb_ShmBarrier, wb_ShmUnmap, wb_Fetch,
    wb_Unfetch,
};

int wb_Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = wb_Of(file);
  new (f) WbFile{};
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + wb_RealOffset);
  int rc = wb_Real->xOpen(wb_Real, name, f->real, flags, outFlags);
  // The standard layer's methods must offer what ours pass on (shared memory, memory mapping).
  if (rc != SQLITE_OK || !f->real->pMethods || f->real->pMethods->iVersion < 3) {
    if (rc == SQLITE_OK && f->real->pMethods) {
      f->real->pMethods->xClose(f->real);
      rc = SQLITE_CANTOPEN;
    }
    f->name.~basic_string();
    f->base.pMethods = nullptr;
    return rc;
  }
  f->base.pMethods = &wb_Methods;
  f->wal = (flags & SQLITE_OPEN_WAL) != 0;
  if (flags & SQLITE_OPEN_MAIN_DB) {
    f->name = name ? name : "";
    pthread_mutex_lock(&wb_Lock);
    f->next = wb_Databases;
    wb_Databases = f;
    pthread_mutex_unlock(&wb_Lock);
  } else if (f->wal && name) {
    // The log of a database is its name with "-wal", opened by the connection that has the
    // database open. Only an owner known for certain (one open database of that name without a
    // log) settles the log at its index barrier; otherwise the sync before a commit becomes
    // visible does it alone, as it does anyway with SQLite's full synchronous mode.
    std::string owner(name);
    if (owner.size() > 4) owner.resize(owner.size() - 4);
    pthread_mutex_lock(&wb_Lock);
    WbFile* found = nullptr;
    int candidates = 0;
    for (WbFile* d = wb_Databases; d; d = d->next)
      if (d->name == owner && !d->log) {
        found = d;
        candidates++;
      }
    if (candidates == 1) found->log = f;
    pthread_mutex_unlock(&wb_Lock);
  }
  return rc;
}

int wb_Delete(sqlite3_vfs*, const char* name, int syncDir) { return wb_Real->xDelete(wb_Real, name, syncDir); }
int wb_Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return wb_Real->xAccess(wb_Real, name, flags, out);
}
int wb_FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return wb_Real->xFullPathname(wb_Real, name, size, out);
}
int wb_Randomness(sqlite3_vfs*, int n, char* out) { return wb_Real->xRandomness(wb_Real, n, out); }
int wb_Sleep(sqlite3_vfs*, int us) { return wb_Real->xSleep(wb_Real, us); }
int wb_CurrentTime(sqlite3_vfs*, double* out) { return wb_Real->xCurrentTime(wb_Real, out); }
int wb_GetLastError(sqlite3_vfs*, int n, char* out) { return wb_Real->xGetLastError(wb_Real, n, out); }
int wb_CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return wb_Real->xCurrentTimeInt64(wb_Real, out); }

bool wb_Register() {
  wb_Real = sqlite3_vfs_find(nullptr);
  if (!wb_Real || wb_Real->iVersion < 2) return false;
  wb_Vfs = {};
  wb_Vfs.iVersion = 2;
  wb_Vfs.szOsFile = static_cast<int>(wb_RealOffset) + wb_Real->szOsFile;
  wb_Vfs.mxPathname = wb_Real->mxPathname;
  wb_Vfs.zName = "torvane-walbuffer";
  wb_Vfs.xOpen = wb_Open;
  wb_Vfs.xDelete = wb_Delete;
  wb_Vfs.xAccess = wb_Access;
  wb_Vfs.xFullPathname = wb_FullPathname;
  wb_Vfs.xRandomness = wb_Randomness;
  wb_Vfs.xSleep = wb_Sleep;
  wb_Vfs.xCurrentTime = wb_CurrentTime;
  wb_Vfs.xGetLastError = wb_GetLastError;
  wb_Vfs.xCurrentTimeInt64 = wb_CurrentTimeInt64;
  return sqlite3_vfs_register(&wb_Vfs, 0) == SQLITE_OK;
}

}  // namespace

const char* DBWalBuffer_VfsName() {
  static const bool registered = wb_Register();
  return registered ? wb_Vfs.zName : nullptr;
}

DBWalBufferStats DBWalBuffer_Stats() { return {wb_Appends.load(), wb_Writes.load()}; }
