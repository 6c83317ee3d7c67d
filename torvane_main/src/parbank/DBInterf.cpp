// SQLite connections of the main program, table versions, bind lists and row sets.
#include "DBInterf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DBWalBuffer.h"
#include "FileUtils.h"
#include "Log.h"
#include "ParBank.h"
#include "Mutex.h"
#include "RootPath.h"
#include "TimeUtil.h"
#include "ScriptMemPool.h"

namespace {

// Value kinds as the column tables use them; kind 5 has no name of its own but reads as text.
constexpr int dbInterf_KindInt = PB_VK_INT;
constexpr int dbInterf_KindDouble = PB_VK_DOUBLE;
constexpr int dbInterf_KindBool = PB_VK_BOOL;
constexpr int dbInterf_KindText = PB_VK_TEXT;
constexpr int dbInterf_KindLangString = PB_VK_LANGSTR;
// Kind 5 is read as text by dbInterf_ReadColumn, but DBInterf_SqlTypeName gives it no SQL type and
// DBInterf_BindOne refuses it.
constexpr int dbInterf_KindText5 = 5;
// DBInterf_SelectRows rejects any column of this kind.
constexpr int dbInterf_KindNestedList = PB_VK_LIST;
constexpr int dbInterf_KindPointList = PB_VK_POINTS;
constexpr int dbInterf_KindIntArray = PB_VK_INTARRAY;

// Flag file read at DBInterf_CheckClearLogFlags; holds a decimal number whose bits select the logs
// to clear.
constexpr const char* dbInterf_ClearLogFile = "/usr/local/var/clearlog.flg";

// The unique index on table_name lets INSERT OR REPLACE in DBInterf_SetTableVersion replace a
// table's row instead of adding a second one.
constexpr const char* dbInterf_CreateVersionsSql =
    "CREATE TABLE table_versions (table_name  text NOT NULL, version     integer NOT NULL, CONSTRAINT "
    "table_version_value_check CHECK (version >= 0));CREATE UNIQUE INDEX table_versions_ukey ON "
    "table_versions(table_name);";

// Read-only connections may share the file with a writer; the change log is made when missing.
DBConnection DBConnections[DBINTERF_CONNECTIONS] = {
    {nullptr, 0, nullptr, 0, 0},
    {nullptr, 2, "/usr/local/var/pbank.sqlite3", 0, 0},
    {nullptr, 6, "output/pbank.test.sqlite3", 0, 0},
    {nullptr, 2, "/usr/local/var/datalog.sqlite3", 200000, 0},
    {nullptr, 1, "/usr/local/var/datalog.sqlite3", 200000, 0},
    {nullptr, 6, "output/datalog.test.sqlite3", 200000, 0},
    {nullptr, 2, "/usr/local/var/alarmlog.sqlite3", 0, 0},
    {nullptr, 2, "/usr/local/var/alarmlog.sqlite3", 0, 0},
    {nullptr, 6, "output/alarmlog.test.sqlite3", 0, 0},
    {nullptr, 6, "/usr/local/var/changelog.sqlite3", 0, 0},
    {nullptr, 6, "/usr/local/var/changelog.sqlite3", 0, 0},
    {nullptr, 6, "output/changelog.test.sqlite3", 0, 0},
};

// Slot 0 of DBConnections is an empty entry that never counts as valid; numbers run from 1 to
// DBINTERF_CONNECTIONS - 1.
bool dbInterf_ValidNumber(int number) { return number >= 1 && number < DBINTERF_CONNECTIONS; }

// The parameter database holds password hashes and API-key digests, the logs what users did: only
// the controller's own user may read them. SQLite gives the files it makes beside a database
// (journal, WAL, shared memory) the database file's own mode, so the database file is made here
// with the narrow mode before SQLite sees it, and files left wider by an older start are narrowed.
constexpr mode_t dbInterf_FileMode = 0600;
// The empty suffix makes the loop below check the database file itself as well as its side files.
constexpr const char* dbInterf_SideSuffixes[] = {"", "-journal", "-wal", "-shm"};

// create is true only for connections whose open flags carry SQLITE_OPEN_CREATE.
void dbInterf_TightenFiles(const char* path, bool create) {
  // Only a missing file is made here: closing a descriptor of a file that another connection of
  // this process has open would drop that connection's locks (they belong to the process), and a
  // reader elsewhere could then take itself for the last user and remove the write-ahead log.
  if (create) {
    // O_EXCL leaves an existing file untouched and O_NOFOLLOW refuses a symlink at the path, so
    // only a new regular file is made. Its mode is 0600 or narrower after the umask.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, dbInterf_FileMode);
    if (fd >= 0) close(fd);  // an existing file or a failure shows when SQLite opens the path
  }
  for (const char* suffix : dbInterf_SideSuffixes) {
    std::string file = std::string(path) + suffix;
    struct stat st;
    // Skipped: missing files, anything that is not a regular file (lstat does not follow a
    // symlink) and files with no group or other bits. Example: 0644 becomes 0600 and 0755 becomes
    // 0700.
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) continue;
    if (chmod(file.c_str(), st.st_mode & 0700) != 0)
      TVLOG_ERROR("Could not restrict the permissions of '%s': %d - %s", file.c_str(), errno, strerror(errno));
  }
}

// Finalizes a prepared statement on every way out.
struct dbInterf_Stmt {
  sqlite3_stmt* s = nullptr;
  // sqlite3_finalize on a null statement does nothing, so the guard also works when prepare
  // failed.
  ~dbInterf_Stmt() { sqlite3_finalize(s); }
};

// The error text is freed unread; callers see only the result code.
int dbInterf_ExecQuiet(sqlite3* handle, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(handle, sql, nullptr, nullptr, &err);
  sqlite3_free(err);
  return rc;
}

// Allocates zeroed, pointer-aligned memory from a pool.
void* dbInterf_PoolAlloc(ScriptMemPool* pool, size_t n) {
  // The zeroing gives every link field of a new BindItem, DBRowSet, DBRowColumn or DBRow a null
  // start, which ends the lists. It also supplies the terminator of each text buffer.
  void* p = ScriptMemPool_AllocAligned(pool, n, alignof(max_align_t));
  if (p) memset(p, 0, n);
  return p;
}

}  // namespace

// Null for an invalid number or for a connection that is not open.
sqlite3* DBInterf_GetDb(int number) { return dbInterf_ValidNumber(number) ? DBConnections[number].Handle : nullptr; }

// Returns 0 on success or when already open, 1 on any failure; a failed open leaves Handle null.
int DBInterf_Open(int number) {
  if (!dbInterf_ValidNumber(number)) return 1;
  // The parameter database is used by the application motor and the reply thread at once.
  if (!sqlite3_threadsafe()) {
    TVLOG_ERROR("SQLite is built without thread support");
    return 1;
  }
  DBConnection& c = DBConnections[number];
  if (c.Handle) return 0;  // already open and configured
  char path[FILEUTILS_PATH_MAX];
  if (RootPath_Map(c.Path, path, sizeof path) != 0) return 1;
  // Runs before SQLite touches the path, so the side files SQLite creates take the narrow mode of
  // the database file.
  dbInterf_TightenFiles(path, (c.OpenFlags & SQLITE_OPEN_CREATE) != 0);
  // The data log's writer commits every second: its log appends go out in one write a commit.
  const char* vfs = number == DBINTERF_DATALOG_WRITE ? DBWalBuffer_VfsName() : nullptr;
  // SQLITE_OPEN_FULLMUTEX serialises all use of this one handle across threads. A failed open can
  // still hand back a handle, which the failure path below closes.
  int rc = sqlite3_open_v2(path, &c.Handle, c.OpenFlags | SQLITE_OPEN_FULLMUTEX, vfs);
  char pageCount[64];
  snprintf(pageCount, sizeof pageCount, "PRAGMA max_page_count = %zu", static_cast<size_t>(c.MaxPageCount));
  // cache_size 10 keeps a page cache of ten pages. page_size takes effect only on a database that
  // has no pages yet.
  if (rc == SQLITE_OK) rc = dbInterf_ExecQuiet(c.Handle, "PRAGMA cache_size = 10;");
  if (rc == SQLITE_OK) rc = dbInterf_ExecQuiet(c.Handle, "PRAGMA page_size = 1024;");
  if (rc == SQLITE_OK && c.MaxPageCount) rc = dbInterf_ExecQuiet(c.Handle, pageCount);
  // The log databases are shared by a writing and a reading connection: they wait for each
  // other instead of failing at once. The parameter database answers busy at once.
  if (rc == SQLITE_OK && number != 1 && number != 2) {
    // Waits up to 10000 ms for a lock held by the other connection before returning busy.
    rc = sqlite3_busy_timeout(c.Handle, 10000);
    // In WAL mode the reading connection can go on reading while the writer commits.
    if (rc == SQLITE_OK) rc = dbInterf_ExecQuiet(c.Handle, "PRAGMA journal_mode = WAL");
    if (rc == SQLITE_OK) rc = dbInterf_ExecQuiet(c.Handle, "PRAGMA foreign_keys = on");
  }
  // Any failure after the open closes the handle, so Handle is either a fully configured
  // connection or null.
  if (rc != SQLITE_OK) {
    sqlite3_close(c.Handle);
    c.Handle = nullptr;
    return 1;
  }
  // A fresh handle is outside any transaction; DBInterf_SetTransactionState relies on this flag.
  c.InTransaction = 0;
  return 0;
}

// sqlite3_close on a null handle succeeds, so closing a connection that is not open returns 0. If
// the close fails, for example with statements still unfinalized, Handle stays set and 1 is
// returned.
int DBInterf_Close(int number) {
  if (!dbInterf_ValidNumber(number)) return 1;
  DBConnection& c = DBConnections[number];
  if (sqlite3_close(c.Handle) != SQLITE_OK) return 1;
  c.Handle = nullptr;
  c.InTransaction = 0;
  return 0;
}

// Deletes the database file and its side files, then leaves an empty file of mode 0600 at the
// path. Returns 0, 7 when out of memory, or 1; the connection's Handle is not touched.
int DBInterf_DeleteDbFiles(int number) {
  if (!dbInterf_ValidNumber(number)) return 1;
  char path[FILEUTILS_PATH_MAX], dir[FILEUTILS_PATH_MAX], name[FILEUTILS_PATH_MAX];
  if (RootPath_Map(DBConnections[number].Path, path, sizeof path) != 0) return 1;
  const char* slash = strrchr(path, '/');
  if (slash) {
    // Example: /a/b/x.db gives dir /a/b and name x.db; /x.db gives an empty dir, which becomes /;
    // a path without a slash uses the current directory.
    snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - path), path);
    if (!dir[0]) snprintf(dir, sizeof dir, "/");
    snprintf(name, sizeof name, "%s", slash + 1);
  } else {
    snprintf(dir, sizeof dir, ".");
    snprintf(name, sizeof name, "%s", path);
  }
  // The result is not checked; the truncating open at the end leaves the file empty in any case.
  unlink(path);
  // The side files are the database name followed by "-" (journal, WAL, shared memory).
  DIR* d = opendir(dir);
  if (!d) return errno == ENOMEM ? 7 : 1;
  size_t nameLen = strlen(name);
  while (const dirent* e = readdir(d)) {
    // Matches x.db-wal, x.db-shm and x.db-journal but not x.db2 or x.db itself.
    if (strncmp(e->d_name, name, nameLen) != 0 || e->d_name[nameLen] != '-') continue;
    char side[FILEUTILS_PATH_MAX];
    // A name too long for the buffer is skipped rather than cut short, so no other file can be
    // removed by mistake.
    if (snprintf(side, sizeof side, "%s/%s", dir, e->d_name) < static_cast<int>(sizeof side)) unlink(side);
  }
  closedir(d);
  // O_TRUNC empties a file that reappeared since the unlink; O_NOFOLLOW refuses a symlink put
  // there.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, dbInterf_FileMode);
  if (fd < 0) return errno == ENOMEM ? 7 : 1;
  close(fd);
  return 0;
}

namespace {

// One backup run from one open database into another: every page in one step, so that the copy
// is taken under one read lock and is consistent.
int dbInterf_Copy(sqlite3* to, sqlite3* from) {
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  // The error of a failed init is recorded on the destination handle; SQLITE_ERROR stands in when
  // no code was recorded there.
  if (!b) return sqlite3_errcode(to) != SQLITE_OK ? sqlite3_errcode(to) : SQLITE_ERROR;
  // A count of -1 copies all pages in this single step.
  int rc = sqlite3_backup_step(b, -1);
  int finish = sqlite3_backup_finish(b);
  // A failed finish turns a DONE step into its error code; an error from the step itself is
  // returned even if finish succeeds.
  if (rc == SQLITE_DONE) rc = finish;
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

// Returns SQLITE_MISUSE for a closed connection, a null path or a path that cannot be mapped, and
// SQLITE_CANTOPEN when the file cannot be made; otherwise the copy's SQLite code.
int DBInterf_SaveCopy(int number, const char* path) {
  sqlite3* live = DBInterf_GetDb(number);
  char file[FILEUTILS_PATH_MAX];
  if (!live || !path || RootPath_Map(path, file, sizeof file) != 0) return SQLITE_MISUSE;
  // Any old file is removed and the new one made with O_EXCL and mode 0600, so the copy starts
  // empty and narrow before SQLite opens it.
  unlink(file);
  int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SQLITE_CANTOPEN;
  close(fd);
  sqlite3* copy = nullptr;
  int rc = sqlite3_open_v2(file, &copy, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = dbInterf_Copy(copy, live);
  sqlite3_close(copy);
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("Copying the database '%s' to '%s' failed: %s", DBConnections[number].Path, path, sqlite3_errstr(rc));
    // A failed copy leaves no partial file behind.
    unlink(file);
  }
  return rc;
}

// Replaces the whole live database with the file's content through the backup API. The file is
// opened read-only and stays in place whether or not the load succeeds.
int DBInterf_LoadCopy(int number, const char* path) {
  sqlite3* live = DBInterf_GetDb(number);
  char file[FILEUTILS_PATH_MAX];
  if (!live || !path || RootPath_Map(path, file, sizeof file) != 0) return SQLITE_MISUSE;
  sqlite3* copy = nullptr;
  int rc = sqlite3_open_v2(file, &copy, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) rc = dbInterf_Copy(live, copy);
  sqlite3_close(copy);
  if (rc != SQLITE_OK)
    TVLOG_ERROR("Putting '%s' back into the database '%s' failed: %s", path, DBConnections[number].Path,
                sqlite3_errstr(rc));
  return rc;
}

// Reads the flag file written by DBInterf_SetClearLogFlags, a decimal 0 to 3: bit 1 clears the
// alarm log and bit 2 the data log, so "3" clears both. An empty text, a non-digit or 4 or more
// returns 1. The file is removed whenever it exists; 0 means no file or all wanted clears
// succeeded.
int DBInterf_CheckClearLogFlags() {
  std::string file = RootPath_Str(dbInterf_ClearLogFile);
  if (!FileUtils_FileExists(file.c_str())) return 0;
  char text[16];
  int bad = FileUtils_ReadText(file.c_str(), text, sizeof text) != 0 || !text[0];
  unsigned long value = 0;
  for (const char* p = text; !bad && *p; ++p) {
    if (*p < '0' || *p > '9') bad = 1;
    else value = value * 10 + static_cast<unsigned long>(*p - '0');  // at most 15 digits: no overflow
  }
  if (bad || value >= 4) {
    FileUtils_RemoveFile(file.c_str());
    return 1;
  }
  int result = 0;
  if (value & 1) {
    if (DBInterf_DeleteDbFiles(DBINTERF_ALARMLOG) != 0) {
      TVLOG_ERROR("Failed to clear Alarm log!");
      result = 1;
    } else {
      TVLOG_ERROR("Cleared Alarm log");
    }
  }
  if (value & 2) {
    if (DBInterf_DeleteDbFiles(DBINTERF_DATALOG_WRITE) != 0) {
      TVLOG_ERROR("Failed to clear Data log!");
      result = 1;
    } else {
      TVLOG_ERROR("Cleared Data log");
    }
  }
  FileUtils_RemoveFile(file.c_str());
  return result;
}

// Encodes the two wishes as 0 to 3: alarm log only gives "1", data log only "2", both "3". Returns
// 0, or 1 when the write fails.
int DBInterf_SetClearLogFlags(int clearAlarmLog, int clearDataLog) {
  char text[16];
  snprintf(text, sizeof text, "%d", (clearAlarmLog ? 1 : 0) + 2 * (clearDataLog ? 1 : 0));
  return FileUtils_WriteText(RootPath_Str(dbInterf_ClearLogFile).c_str(), text) == 0 ? 0 : 1;
}

// Finds the connection by its handle to keep a per-connection flag. The statement runs only when
// the wanted state differs, so a second BEGIN, or a COMMIT outside a transaction, returns
// SQLITE_OK without running any SQL. An unknown handle gives -1.
int DBInterf_SetTransactionState(sqlite3* handle, const char* statement, int wanted) {
  if (!handle) return -1;
  DBConnection* c = nullptr;
  for (DBConnection& row : DBConnections)
    if (row.Handle == handle) c = &row;
  if (!c) return -1;
  if (c->InTransaction == wanted) return SQLITE_OK;
  int rc = dbInterf_ExecQuiet(handle, statement);
  if (rc == SQLITE_OK) c->InTransaction = wanted;
  // A COMMIT or ROLLBACK that failed may still have ended the transaction (SQLite rolls back on
  // its own after some errors): the flag must not claim a transaction that no longer exists,
  // or every later BEGIN through here would be skipped.
  else if (wanted == 0 && sqlite3_get_autocommit(handle))
    c->InTransaction = 0;
  return rc;
}

// BEGIN IMMEDIATE takes the write lock at once, so a busy database fails here rather than at the
// first write.
int DBInterf_BeginTransaction(sqlite3* handle) { return DBInterf_SetTransactionState(handle, "BEGIN IMMEDIATE", 1); }
int DBInterf_Commit(sqlite3* handle) { return DBInterf_SetTransactionState(handle, "COMMIT", 0); }
int DBInterf_Rollback(sqlite3* handle) { return DBInterf_SetTransactionState(handle, "ROLLBACK", 0); }

// Writes the SQL type of a column kind into buf and returns its length. Example: the double kind
// writes DOUBLE, returns 6 and needs size 7 or more. Language strings, kind 5, nested lists and a
// buffer too small give 0.
int DBInterf_SqlTypeName(char* buf, size_t size, int kind) {
  const char* type = nullptr;
  switch (kind) {
    case dbInterf_KindInt:
    case dbInterf_KindBool: type = "INTEGER"; break;
    case dbInterf_KindDouble: type = "DOUBLE"; break;
    case dbInterf_KindText: type = "TEXT"; break;
    case dbInterf_KindPointList:
    case dbInterf_KindIntArray: type = "BLOB"; break;
    default: return 0;
  }
  size_t len = strlen(type);
  if (!buf || size <= len) return 0;
  memcpy(buf, type, len + 1);
  return static_cast<int>(len);
}

int DBInterf_TableExists(sqlite3* handle, const char* name) {
  // A name of 61 characters or more counts as missing without a query.
  if (!handle || !name || strlen(name) >= 61) return 0;
  dbInterf_Stmt st;
  if (sqlite3_prepare_v2(handle, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &st.s,
                         nullptr) != SQLITE_OK ||
      sqlite3_bind_text(st.s, 1, name, -1, SQLITE_TRANSIENT) != SQLITE_OK || sqlite3_step(st.s) != SQLITE_ROW)
    return 0;
  // A failed prepare, bind or step also reads as no such table.
  return sqlite3_column_int(st.s, 0) > 0 ? 1 : 0;
}

// Reads columns until an Id of 0 or endId. The key column becomes INTEGER PRIMARY KEY, other
// columns appear only when stored in the database, and the rest are left out. The key column must
// come before every stored column, since only the others start with a comma.
int DBInterf_CreateTable(sqlite3* handle, const char* table, const ColumnDef* columns, uint32_t keyId,
                         uint32_t endId) {
  if (!table || !columns) return -1;
  char sql[16384];
  size_t len = 0;
  bool fits = true;
  // Appends one formatted piece. Once a piece is cut short, fits stays false and the table is not
  // created.
  auto put = [&](const char* fmt, const char* text) {
    int n = snprintf(sql + len, sizeof sql - len, fmt, text);
    if (n < 0 || static_cast<size_t>(n) >= sizeof sql - len) fits = false;
    else len += static_cast<size_t>(n);
  };
  put("CREATE TABLE %s (", table);
  for (const ColumnDef* c = columns; fits && c->Id && c->Id != endId; ++c) {
    if (c->Id == keyId) {
      put("'%s' INTEGER PRIMARY KEY NOT NULL", c->Name);
    } else if (c->Storage == PB_STORE_DB || c->Storage == PB_STORE_BOTH) {
      char type[16] = "";
      // A kind with no SQL type leaves type empty, so the column is created without a declared
      // type.
      DBInterf_SqlTypeName(type, sizeof type, c->ValueKind);
      put(", '%s' ", c->Name);
      put("%s", type);
    }
  }
  put("%s", ")");
  if (!fits || dbInterf_ExecQuiet(handle, sql) != SQLITE_OK) {
    printf("Failed to create %s table! (%s)\n", table, sql);
    return -1;
  }
  return 0;
}

// Creates table_versions on first use. A table with no row in it reads as version 0.
int DBInterf_GetTableVersion(sqlite3* handle, const char* table, int* version) {
  if (!handle || !table || !version) return SQLITE_MISUSE;
  if (!DBInterf_TableExists(handle, "table_versions")) {
    int rc = dbInterf_ExecQuiet(handle, dbInterf_CreateVersionsSql);
    if (rc != SQLITE_OK) return rc;
  }
  dbInterf_Stmt st;
  int rc = sqlite3_prepare_v2(handle, "SELECT version FROM table_versions WHERE table_name = ?1", -1, &st.s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(st.s, 1, table, -1, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(st.s);
  if (rc == SQLITE_ROW) {
    *version = sqlite3_column_int(st.s, 0);
    return SQLITE_OK;
  }
  if (rc == SQLITE_DONE) {
    *version = 0;
    return SQLITE_OK;
  }
  return rc;
}

int DBInterf_SetTableVersion(sqlite3* handle, const char* table, int version) {
  // Version 0 is never written, since a missing row already reads as 0.
  if (version == 0) return SQLITE_OK;
  if (!handle || !table) return SQLITE_MISUSE;
  dbInterf_Stmt st;
  int rc = sqlite3_prepare_v2(handle, "INSERT OR REPLACE INTO table_versions (table_name, version) VALUES (?1, ?2)",
                              -1, &st.s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(st.s, 1, table, -1, SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st.s, 2, version);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(st.s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Runs, in one transaction, each step whose Version is above the stored one, in array order, until
// an entry with neither Sql nor Function. Example: stored 2, steps 1 to 4 gives steps 3 and 4,
// then 4 is stored. Versions must rise along the array, since current takes each run step's
// Version.
int DBInterf_UpdateTable(sqlite3* handle, const char* table, const TableUpdateStep* steps) {
  if (!table) return SQLITE_MISUSE;
  int current = 0;
  int rc = DBInterf_GetTableVersion(handle, table, &current);
  if (rc != SQLITE_OK) {
    printf("Failed to create %s table!\n", table);
    return rc;
  }
  // When the connection is already marked as in a transaction, no BEGIN runs: the updates join
  // that transaction, and the commit below ends it.
  rc = DBInterf_BeginTransaction(handle);
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("failed to start transaction, on '%s' (result code: %d)", table, rc);
    return rc;
  }
  // A null steps pointer runs no step, but the version is still stored and committed.
  for (const TableUpdateStep* s = steps; s && (s->Sql || s->Function); ++s) {
    if (s->Version <= current) continue;
    if (s->Sql && (rc = dbInterf_ExecQuiet(handle, s->Sql)) != SQLITE_OK) {
      TVLOG_ERROR("failed to perform database update query, on '%s' with version '%d' (result code: %d), doing rollback",
                  table, s->Version, rc);
      DBInterf_Rollback(handle);
      return rc;
    }
    if (s->Function && (rc = s->Function(handle)) != SQLITE_OK) {
      TVLOG_ERROR("failed to run database update function, on '%s' with version '%d' (result code: %d), doing rollback",
                  table, s->Version, rc);
      DBInterf_Rollback(handle);
      return rc;
    }
    // Only a step that succeeded moves current on, so the version stored below is that of the last
    // step run.
    current = s->Version;
  }
  if ((rc = DBInterf_SetTableVersion(handle, table, current)) != SQLITE_OK) {
    TVLOG_ERROR("failed to set the new table version '%d' on '%s' (result code: %d), doing rollback", current, table, rc);
    DBInterf_Rollback(handle);
    return rc;
  }
  if ((rc = DBInterf_Commit(handle)) != SQLITE_OK) {
    TVLOG_ERROR("failed to commit updates (up to) version '%d' on '%s' (result code: %d), doing rollback", current,
                table, rc);
    DBInterf_Rollback(handle);
    return rc;
  }
  return SQLITE_OK;
}

int DBInterf_Exec(sqlite3* handle, const char* sql) { return dbInterf_ExecQuiet(handle, sql); }

// Returns the first column of the first row. A failed query and a query with no rows both give 0,
// the same as a real 0.
int DBInterf_SelectInt(sqlite3* handle, const char* sql) {
  if (!handle || !sql) return 0;
  dbInterf_Stmt st;
  if (sqlite3_prepare_v2(handle, sql, -1, &st.s, nullptr) != SQLITE_OK || !st.s || sqlite3_step(st.s) != SQLITE_ROW)
    return 0;
  return sqlite3_column_int(st.s, 0);
}

int DBInterf_SelectIntOnConnection(int number, const char* sql) {
  return sql ? DBInterf_SelectInt(DBInterf_GetDb(number), sql) : 0;
}

// Appends to a list kept through its tail: each item records the first item and its 1-based
// Position, which is its SQL parameter number. Example: three calls from a null tail give
// positions 1, 2 and 3, all sharing First. value is stored as a pointer; returns 1, or 0 leaving
// the list unchanged.
int DBInterf_AddBind(ScriptMemPool* pool, BindItem** tail, int kind, const void* value, int32_t blobLength) {
  if (!pool || !tail) return 0;
  auto* item = static_cast<BindItem*>(dbInterf_PoolAlloc(pool, sizeof(BindItem)));
  if (!item) return 0;
  item->Kind = kind;
  item->Value = value;
  item->BlobLength = blobLength;
  if (*tail) {
    item->Position = (*tail)->Position + 1;
    item->First = (*tail)->First;
    (*tail)->Next = item;
  } else {
    item->Position = 1;
    item->First = item;
  }
  *tail = item;
  return 1;
}

// Blob length 0, for the kinds that are not blobs.
int DBInterf_AddBindValue(ScriptMemPool* pool, BindItem** tail, int kind, const void* value) {
  return DBInterf_AddBind(pool, tail, kind, value, 0);
}

// Binds one item at its Position according to its Kind; integers and booleans are read as int32_t.
// SQLITE_TRANSIENT makes SQLite copy texts and blobs during this call. A null Value, a negative
// blob length or another kind gives SQLITE_ERROR.
int DBInterf_BindOne(sqlite3_stmt* statement, const BindItem* item) {
  if (!statement || !item || !item->Value) return SQLITE_ERROR;
  switch (item->Kind) {
    case dbInterf_KindInt:
    case dbInterf_KindBool:
      return sqlite3_bind_int(statement, item->Position, *static_cast<const int32_t*>(item->Value));
    case dbInterf_KindDouble:
      return sqlite3_bind_double(statement, item->Position, *static_cast<const double*>(item->Value));
    case dbInterf_KindText:
      return sqlite3_bind_text(statement, item->Position, static_cast<const char*>(item->Value), -1, SQLITE_TRANSIENT);
    case dbInterf_KindPointList:
    case dbInterf_KindIntArray:
      if (item->BlobLength < 0) return SQLITE_ERROR;
      return sqlite3_bind_blob(statement, item->Position, item->Value, item->BlobLength, SQLITE_TRANSIENT);
    default:
      return SQLITE_ERROR;
  }
}

namespace {

// Stops at the first item that fails and reports SQLITE_ERROR instead of SQLite's own code.
int dbInterf_BindAll(sqlite3_stmt* statement, const BindItem* first) {
  for (const BindItem* b = first; b; b = b->Next)
    if (DBInterf_BindOne(statement, b) != SQLITE_OK) return SQLITE_ERROR;
  return SQLITE_OK;
}

// Reads one column into memory of the pool; 0, or a row-set status.
int dbInterf_ReadColumn(sqlite3_stmt* st, int col, int kind, ScriptMemPool* pool, void** out) {
  switch (kind) {
    case dbInterf_KindInt:
    case dbInterf_KindBool: {
      auto* v = static_cast<int32_t*>(dbInterf_PoolAlloc(pool, sizeof(int32_t)));
      if (!v) return DBINTERF_NO_MEMORY;
      *v = sqlite3_column_int(st, col);
      *out = v;
      return DBINTERF_OK;
    }
    case dbInterf_KindDouble: {
      auto* v = static_cast<double*>(dbInterf_PoolAlloc(pool, sizeof(double)));
      if (!v) return DBINTERF_NO_MEMORY;
      *v = sqlite3_column_double(st, col);
      *out = v;
      return DBINTERF_OK;
    }
    case dbInterf_KindText:
    case dbInterf_KindLangString:
    case dbInterf_KindText5:
    case dbInterf_KindPointList:
    case dbInterf_KindIntArray: {
      // Blobs are not read here: their owners load them with statements of their own.
      const char* text = nullptr;
      int len = 0;
      // Blob kinds get a one-byte empty text as their value.
      if (kind != dbInterf_KindPointList && kind != dbInterf_KindIntArray) {
        text = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
        // Taken after sqlite3_column_text, so it gives the length of the text form; a NULL column
        // gives a null text and length 0, read as an empty text.
        len = sqlite3_column_bytes(st, col);
      }
      // len + 1 bytes; the zeroing puts the terminator after the copied text.
      auto* v = static_cast<char*>(dbInterf_PoolAlloc(pool, static_cast<size_t>(len) + 1));
      if (!v) return DBINTERF_NO_MEMORY;
      if (text) memcpy(v, text, static_cast<size_t>(len));
      *out = v;
      return DBINTERF_OK;
    }
    default:
      return DBINTERF_UNREADABLE;
  }
}

}  // namespace

// Runs sql with the bind list and returns all rows in pool memory, or null with *status set. kinds
// and columnIds hold count entries, one per selected column. The first column must be an integer
// index, and it is copied into each row's Index. Nothing allocated in the pool is released on
// failure.
DBRowSet* DBInterf_SelectRows(int number, const char* sql, const BindItem* first, const int32_t* kinds,
                              const int32_t* columnIds, int count, ScriptMemPool* pool, int* status) {
  int dummy;
  // A null status is allowed: results then go to a local.
  if (!status) status = &dummy;
  if (!kinds || !pool || !sql || !sql[0] || !columnIds || count < 0) {
    *status = DBINTERF_BAD_ARGUMENT;
    return nullptr;
  }
  sqlite3* db = DBInterf_GetDb(number);
  if (!db) {
    *status = DBINTERF_NOT_OPEN;
    return nullptr;
  }
  // Checked after the argument test, so count 0 reports DBINTERF_FIRST_NOT_INDEX rather than a bad
  // argument.
  if (count < 1 || kinds[0] != dbInterf_KindInt) {
    *status = DBINTERF_FIRST_NOT_INDEX;
    return nullptr;
  }
  auto* set = static_cast<DBRowSet*>(dbInterf_PoolAlloc(pool, sizeof(DBRowSet)));
  if (!set) {
    *status = DBINTERF_NO_MEMORY;
    return nullptr;
  }
  set->ColumnCount = count;
  DBRowColumn** link = &set->FirstColumn;
  for (int i = 0; i < count; ++i) {
    if (kinds[i] == dbInterf_KindNestedList) {
      *status = DBINTERF_NESTED_LIST;
      return nullptr;
    }
    auto* c = static_cast<DBRowColumn*>(dbInterf_PoolAlloc(pool, sizeof(DBRowColumn)));
    if (!c) {
      *status = DBINTERF_NO_MEMORY;
      return nullptr;
    }
    c->Kind = kinds[i];
    c->ColumnId = columnIds[i];
    *link = c;
    link = &c->Next;
  }
  dbInterf_Stmt st;
  if (sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr) != SQLITE_OK || !st.s ||
      dbInterf_BindAll(st.s, first) != SQLITE_OK) {
    *status = DBINTERF_SQL_FAILED;
    return nullptr;
  }
  // The column count is checked after the first step, and also when the result has no rows, since
  // it comes from the prepared statement.
  int rc = sqlite3_step(st.s);
  if (sqlite3_column_count(st.s) != count) {
    *status = DBINTERF_COLUMN_COUNT;
    return nullptr;
  }
  DBRow** rowLink = &set->FirstRow;
  int rows = 0;
  for (; rc == SQLITE_ROW; rc = sqlite3_step(st.s)) {
    auto* row = static_cast<DBRow*>(dbInterf_PoolAlloc(pool, sizeof(DBRow)));
    auto* values = static_cast<void**>(dbInterf_PoolAlloc(pool, sizeof(void*) * static_cast<size_t>(count)));
    if (!row || !values) {
      *status = DBINTERF_NO_MEMORY;
      return nullptr;
    }
    row->Values = values;
    for (int i = 0; i < count; ++i) {
      int s = dbInterf_ReadColumn(st.s, i, kinds[i], pool, &values[i]);
      if (s != DBINTERF_OK) {
        *status = s;
        return nullptr;
      }
    }
    // values[0] holds an int32_t, because kinds[0] was checked to be the integer kind.
    row->Index = *static_cast<int32_t*>(values[0]);
    *rowLink = row;
    rowLink = &row->Next;
    ++rows;
  }
  // A read that breaks off part-way is a failure, not a shorter answer.
  if (rc != SQLITE_DONE) {
    *status = DBINTERF_SQL_FAILED;
    return nullptr;
  }
  // RowCount is set only on success; an empty result gives a set with no rows and status OK.
  set->RowCount = rows;
  *status = DBINTERF_OK;
  return set;
}

// Runs one statement to completion. Only SQLITE_DONE counts as success, so a statement that
// returns rows fails. Prepare and bind failures are not logged; step failures are logged by table
// name.
int DBInterf_ExecBound(int number, const char* sql, const BindItem* first) {
  sqlite3* db = DBInterf_GetDb(number);
  if (!db) return DBINTERF_NOT_OPEN;
  if (!sql) return DBINTERF_SQL_FAILED;
  dbInterf_Stmt st;
  if (sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr) != SQLITE_OK || !st.s ||
      dbInterf_BindAll(st.s, first) != SQLITE_OK)
    return DBINTERF_SQL_FAILED;
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return DBINTERF_OK;
  DBInterf_LogStatementFailure(db, sql, rc);
  return DBINTERF_SQL_FAILED;
}

namespace {
// One record per table that failed; a table beyond the last record shares that one.
struct dbInterf_WriteFailure {
  char Table[64];
  int64_t LoggedAt;    // monotonic second of the last line, 0 before the first
  uint32_t Untold;     // failures since that line
  uint8_t Generation;  // the log's limit generation of LoggedAt: a reset of the limits clears it
};
constexpr int dbInterf_FailureTables = 32;
// Zero-initialised: an empty Table marks a free record.
dbInterf_WriteFailure dbInterf_Failures[dbInterf_FailureTables];
pthread_mutex_t dbInterf_FailureLock = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

// Logs at most one line per table per monotonic second and counts the failures in between.
// Example: failures in seconds 10, 10, 10 and 11 log at 10, count two, then log at 11 with 2 more
// failed.
void DBInterf_LogWriteFailure(sqlite3* handle, const char* table, int rc) {
  if (!table || !*table) table = "?";
  // The connection's message belongs to its last call, made just now by this thread.
  const char* text = handle && sqlite3_errcode(handle) == (rc & 0xff) ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
  char message[160];
  // Copied before the lock is taken, so the text no longer depends on the connection's next call.
  snprintf(message, sizeof message, "%s", text ? text : "");
  int64_t now = TimeUtil_MonotonicSeconds();
  uint8_t generation = Log_LimitGeneration();
  uint32_t untold = 0;
  {
    MutexGuard lock(&dbInterf_FailureLock);
    dbInterf_WriteFailure* f = nullptr;
    for (dbInterf_WriteFailure& r : dbInterf_Failures) {
      // Takes the record whose name matches on its first 63 characters, the length a record keeps,
      // or else the first free one.
      if (strncmp(r.Table, table, sizeof r.Table - 1) == 0 || !r.Table[0]) {
        f = &r;
        break;
      }
    }
    if (!f) f = &dbInterf_Failures[dbInterf_FailureTables - 1];
    if (!f->Table[0]) snprintf(f->Table, sizeof f->Table, "%s", table);
    // A new limit generation of the log resets the record, so the next failure logs at once.
    if (f->Generation != generation) {
      f->Generation = generation;
      f->LoggedAt = 0;
      f->Untold = 0;
    }
    // A clock that went back (a test's) counts as a second passed.
    if (f->LoggedAt != 0 && now >= f->LoggedAt && now - f->LoggedAt < 1) {
      f->Untold++;
      return;
    }
    f->LoggedAt = now;
    untold = f->Untold;
    f->Untold = 0;
  }
  // The line is written outside the lock; untold carries the count taken while it was held.
  if (untold)
    TVLOG_ERROR("Could not write to the table %s: %s (%d); %u more failed since the last report", table, message, rc,
                untold);
  else
    TVLOG_ERROR("Could not write to the table %s: %s (%d)", table, message, rc);
}

// Finds the table for the log line: the earliest of "UPDATE ", "INTO " or "FROM " in any case,
// then the word after it up to a space, '(', ';' or newline. Example: INSERT INTO "alarms" (a)
// gives alarms. With no keyword, or a name of 64 characters or more, the table stays "?".
void DBInterf_LogStatementFailure(sqlite3* handle, const char* sql, int rc) {
  char table[64] = "?";
  if (sql) {
    // The first word after the keyword that names the table written.
    const char* at = nullptr;
    for (const char* key : {"UPDATE ", "INTO ", "FROM "})
      if (const char* p = strcasestr(sql, key); p && (!at || p < at)) at = p + strlen(key);
    if (at) {
      while (*at == ' ') at++;
      size_t n = strcspn(at, " (;\n");
      if (n > 0 && n < sizeof table) {
        memcpy(table, at, n);
        table[n] = '\0';
        // Quoted names lose their quotes.
        if (n >= 2 && strchr("`\"[", table[0])) {
          // Drops the first and last character of the word, for example [alarms] becomes alarms.
          memmove(table, table + 1, n - 2);
          table[n - 2] = '\0';
        }
      }
    }
  }
  DBInterf_LogWriteFailure(handle, table, rc);
}
