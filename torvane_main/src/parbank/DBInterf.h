// The one owner of the main program's SQLite connections. Every database is a numbered row of
// one fixed connection table (1 the parameter database, 3 and 4 the data log, 6 and 7 the alarm
// log, 9 and 10 the change log, the others test copies); callers name a connection by number.
// Around that: the per-connection transaction flag, table versions with upgrade lists, the
// clear-log flag file, bind lists and a SELECT into a typed row set taken from a pool.
#pragma once

#include <cstddef>
#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;
struct ScriptMemPool;
struct ColumnDef;

constexpr int DBINTERF_CONNECTIONS = 12;  // row 0 is never used
constexpr int DBINTERF_PARBANK = 1;
constexpr int DBINTERF_DATALOG_WRITE = 3;
constexpr int DBINTERF_DATALOG_READ = 4;
constexpr int DBINTERF_ALARMLOG = 6;
constexpr int DBINTERF_ALARMLOG_2 = 7;
constexpr int DBINTERF_CHANGELOG = 9;
constexpr int DBINTERF_CHANGELOG_2 = 10;

struct DBConnection {
  sqlite3* Handle;        // none while closed
  int32_t OpenFlags;      // 1 read-only, 2 read-write, 6 read-write and create
  const char* Path;       // absolute paths are taken below the root
  int32_t MaxPageCount;   // 0: no limit
  int32_t InTransaction;  // 1 between a BEGIN and its COMMIT or ROLLBACK through this module
};

// One step of a table's upgrade list; the list ends at the first row with neither SQL nor function.
struct TableUpdateStep {
  int32_t Version;             // the version this step brings the table to
  const char* Sql;             // may hold several statements separated by ";"
  int (*Function)(sqlite3*);   // runs after the SQL; an SQLite result code
};

// Bound values, chained in the caller's pool. A list is held by its last item (none while
// empty); placeholders are written "?<position>", so a statement and its list are built together.
struct BindItem {
  int32_t Position;  // 1 for the first item, then +1
  int32_t Kind;      // value kind of the column tables
  const void* Value; // the integer or double, the text, or the first byte of the blob
  int32_t BlobLength;
  BindItem* First;
  BindItem* Next;
};

struct DBRowColumn {
  int32_t Kind;
  int32_t ColumnId;  // the caller's number for the column
  DBRowColumn* Next;
};

struct DBRow {
  DBRow* Next;
  int32_t Index;   // the first column's integer
  void** Values;   // one per column, in SELECT order: an int32_t, a double or a text
};

struct DBRowSet {
  int32_t RowCount;
  int32_t ColumnCount;
  DBRow* FirstRow;
  DBRowColumn* FirstColumn;
};

// Row-set and bound-execution results.
enum : int {
  DBINTERF_OK = 0,
  DBINTERF_NOT_OPEN = 2,
  DBINTERF_SQL_FAILED = 3,
  DBINTERF_COLUMN_COUNT = 4,
  DBINTERF_FIRST_NOT_INDEX = 5,
  DBINTERF_NESTED_LIST = 6,
  DBINTERF_NO_MEMORY = 7,
  DBINTERF_BAD_ARGUMENT = 8,
  DBINTERF_UNREADABLE = 9,
};

// Connections.
sqlite3* DBInterf_GetDb(int number);
int DBInterf_Open(int number);   // 0, or 1
int DBInterf_Close(int number);  // 0, or 1 (the handle is kept when SQLite refuses)
int DBInterf_DeleteDbFiles(int number);  // 0, 1, or 7 out of memory
// Whole-database copies through SQLite's backup interface, for a job that replaces the
// configuration and must be able to put it back. The copy file (taken below the root) is made
// owner-only. SaveCopy writes the connection's database into the file, LoadCopy writes the file
// over the connection's database. 0, or the SQLite result code of the failure.
int DBInterf_SaveCopy(int number, const char* path);
int DBInterf_LoadCopy(int number, const char* path);
int DBInterf_CheckClearLogFlags();
int DBInterf_SetClearLogFlags(int clearAlarmLog, int clearDataLog);

// Transactions on the connection that owns the handle; SQLite result codes, -1 for a handle
// that belongs to no connection.
int DBInterf_SetTransactionState(sqlite3* handle, const char* statement, int wanted);
int DBInterf_BeginTransaction(sqlite3* handle);
int DBInterf_Commit(sqlite3* handle);
int DBInterf_Rollback(sqlite3* handle);

// Schema.
int DBInterf_SqlTypeName(char* buf, size_t size, int kind);  // length written, 0 for none
int DBInterf_TableExists(sqlite3* handle, const char* name);
// CREATE TABLE from a column table (key column, then every stored column), up to the row whose
// id is the end id; 0, or -1. The resource types give explicit SQL in their upgrade lists instead.
int DBInterf_CreateTable(sqlite3* handle, const char* table, const ColumnDef* columns, uint32_t keyId,
                         uint32_t endId);
int DBInterf_GetTableVersion(sqlite3* handle, const char* table, int* version);
int DBInterf_SetTableVersion(sqlite3* handle, const char* table, int version);
int DBInterf_UpdateTable(sqlite3* handle, const char* table, const TableUpdateStep* steps);

// Plain statements.
int DBInterf_Exec(sqlite3* handle, const char* sql);
int DBInterf_SelectInt(sqlite3* handle, const char* sql);
int DBInterf_SelectIntOnConnection(int number, const char* sql);

// Bound statements.
int DBInterf_AddBind(ScriptMemPool* pool, BindItem** tail, int kind, const void* value, int32_t blobLength);
int DBInterf_AddBindValue(ScriptMemPool* pool, BindItem** tail, int kind, const void* value);
int DBInterf_BindOne(sqlite3_stmt* statement, const BindItem* item);
DBRowSet* DBInterf_SelectRows(int number, const char* sql, const BindItem* first, const int32_t* kinds,
                              const int32_t* columnIds, int count, ScriptMemPool* pool, int* status);
// A failed write (a change the statement could not make) is logged as DBInterf_LogWriteFailure does.
int DBInterf_ExecBound(int number, const char* sql, const BindItem* first);

// Failed writes. A full file system or a damaged database makes every write fail, once a second
// or more: each table logs one line with SQLite's message at most once a second, and the failures
// that line did not tell are counted in the next one.
void DBInterf_LogWriteFailure(sqlite3* handle, const char* table, int rc);
// The same for the table the statement writes (the name after UPDATE, INTO or FROM of its text).
void DBInterf_LogStatementFailure(sqlite3* handle, const char* sql, int rc);
