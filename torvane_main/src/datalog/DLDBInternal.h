// State and helpers shared by the files of the data-log database layer.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

#include "DLDBHandler.h"

// Finalizes a statement on every way out.
struct dlDb_Stmt {
  sqlite3_stmt* s = nullptr;
  dlDb_Stmt() = default;
  dlDb_Stmt(const dlDb_Stmt&) = delete;
  dlDb_Stmt& operator=(const dlDb_Stmt&) = delete;
  ~dlDb_Stmt() { sqlite3_finalize(s); }
  int prepare(sqlite3* h, const char* sql) { return sqlite3_prepare_v2(h, sql, -1, &s, nullptr); }
};

struct dlDb_State {
  // Written by the update thread only; the period list and the level table are also read by the
  // socket thread, which sees them through the atomics.
  int64_t currentTime = 0;
  int64_t nextStamp = 0;
  int64_t clockOffsetMs = 0;
  bool clockChecked = false;
  std::atomic<LogTimestampOffset*> periods{nullptr};
  uint32_t maxLogTimestamp = 0;
  LogInfoEntry levels[DLDB_LEVELS + 1]{};
  std::atomic<bool> levelsLoaded{false};
  WatchDogEntry* watchDog = nullptr;
  int64_t lastUpkeep = 0;
};
extern dlDb_State dlDb;

constexpr int64_t dlDb_Key(int64_t high, uint32_t low) { return (high << 32) + static_cast<int64_t>(low); }

// The table of a level or a table number (1, 2, 3, 50, 100..104); null for anything else.
const char* dlDb_TableName(int db_nr);
// One statement without results; the SQLite code.
int dlDb_Exec(sqlite3* h, const char* sql);
// The first column of the first row as an integer; SQLITE_DONE when no row, *isNull for NULL.
int dlDb_SelectInt64(sqlite3* h, const char* sql, int64_t a, int64_t b, int64_t* out, bool* isNull = nullptr);
// Frees the cached write statements of the value batches.
void dlDb_ReleaseWriteStatements();
void dlDb_ReleaseBindings();
