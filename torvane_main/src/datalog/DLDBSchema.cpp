// Data-log schema versions, the logtimestamp clock, the level table and its value estimates.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "DBInterf.h"
#include "DLDBInternal.h"
#include "Log.h"
#include "TimeUtil.h"

// Shared state for the functions below: the offset-period list, the current time, the highest
// logtimestamp in use, the clock-check fields and the per-level counts.
dlDb_State dlDb;

namespace {

constexpr int64_t dlDbSchema_Day = 86400;
constexpr int64_t dlDbSchema_Lead = 90000;

// Drops, then recreates, a log table with a logstamp primary key and the columns col1..colN. For
// example, ("change_log", 1) ends in "(logstamp INTEGER PRIMARY KEY, col1);".
std::string dlDbSchema_LogTable(const char* name, int columns) {
  std::string sql = std::string("DROP TABLE IF EXISTS ") + name + ";CREATE TABLE " + name + " (logstamp INTEGER PRIMARY KEY";
  for (int c = 1; c <= columns; c++) sql += ", col" + std::to_string(c);
  return sql + ");";
}

// Builds the full first schema, dropping each table before creating it. It is a std::string
// because it is concatenated at start-up, and dlDbSchema_Steps takes its c_str(), so it must be
// defined above that array.
const std::string dlDbSchema_V1 =
    "DROP TABLE IF EXISTS binding;DROP TABLE IF EXISTS block;"
    "CREATE TABLE block (db_nr integer NOT NULL, b_index integer NOT NULL, b_interval integer NOT NULL, "
    "b_offset integer NOT NULL, used_columns integer NOT NULL, "
    "CONSTRAINT block_db_nr_check CHECK (db_nr IN (1, 2, 3, 100)), "
    "CONSTRAINT block_b_index_check CHECK (b_index > 0), CONSTRAINT block_b_interval_check CHECK (b_interval >= 0), "
    "CONSTRAINT block_b_offset_check CHECK (b_offset = 0 OR (b_offset >= 1 AND b_offset <= b_interval - 1)), "
    "CONSTRAINT block_used_columns_check CHECK (used_columns >= 0 AND used_columns <= 20));"
    "CREATE UNIQUE INDEX block_ukey ON block (db_nr, b_index);"
    "CREATE TABLE binding (lv_id integer NOT NULL, db_nr integer NOT NULL, b_index integer NOT NULL, "
    "column_nr integer NOT NULL, valid_from integer NOT NULL, "
    "CONSTRAINT binding_lv_id_check CHECK (lv_id >= 0), "
    "CONSTRAINT binding_column_nr_check CHECK (column_nr >= 1 AND column_nr <= 20), "
    "CONSTRAINT binding_valid_from_check CHECK (valid_from >= 0), "
    "FOREIGN KEY (db_nr, b_index) REFERENCES block (db_nr, b_index) ON DELETE CASCADE);"
    "CREATE UNIQUE INDEX binding_lv_id_ukey ON binding (lv_id);" +
    dlDbSchema_LogTable("log1", 20) + dlDbSchema_LogTable("log2", 20) + dlDbSchema_LogTable("log3", 20) +
    dlDbSchema_LogTable("smart_log", 20) +
    "DROP TABLE IF EXISTS logtimestamp_offset;"
    "CREATE TABLE logtimestamp_offset (since_epoch integer NOT NULL, offset integer NOT NULL, "
    "CONSTRAINT logtimestamp_offset_check CHECK (since_epoch >= offset));";

// Adds one log_info row per level and the table_size estimate table. InitLogInfo later requires
// four rows below 100, at least two from 100, and a ratio of 0 on the highest db_nr_ext, as 104
// has here.
constexpr const char* dlDbSchema_V10 =
    "DROP TABLE IF EXISTS log_info;"
    "CREATE TABLE log_info (db_nr_ext INTEGER PRIMARY KEY, interval integer NOT NULL, ratio integer NOT NULL, "
    "until_logtimestamp integer NOT NULL);"
    "INSERT INTO log_info VALUES (1, 1, 20, 0), (2, 3600, 20, 0), (3, 86400, 20, 0), (50, 0, 20, 0), "
    "(100, 1, 16, 0), (101, 60, 12, 0), (102, 900, 12, 0), (103, 3600, 8, 0), (104, 86400, 0, 0);"
    "DROP TABLE IF EXISTS table_size;"
    "CREATE TABLE table_size (stamp INTEGER PRIMARY KEY, db_nr_ext integer NOT NULL, "
    "est_num_values integer NOT NULL);";

// Drops estimates of zero values.
constexpr const char* dlDbSchema_V11 = "DELETE FROM table_size WHERE est_num_values = 0;";

// The old binding goes aside first, so that renaming block does not point the new binding at the
// old block table.
constexpr const char* dlDbSchema_V12 =
    "ALTER TABLE binding RENAME TO binding2;ALTER TABLE block RENAME TO block2;DROP INDEX IF EXISTS block_ukey;"
    "DROP INDEX IF EXISTS binding_lv_id_ukey;"
    "CREATE TABLE block (db_nr integer NOT NULL, b_index integer NOT NULL, b_interval integer NOT NULL, "
    "b_offset integer NOT NULL, used_columns integer NOT NULL, "
    "CONSTRAINT block_db_nr_check CHECK (db_nr IN (1, 2, 3, 50, 100)), "
    "CONSTRAINT block_b_index_check CHECK (b_index > 0), CONSTRAINT block_b_interval_check CHECK (b_interval >= 0), "
    "CONSTRAINT block_b_offset_check CHECK (b_offset = 0 OR (b_offset >= 1 AND b_offset <= b_interval - 1)), "
    "CONSTRAINT block_used_columns_check CHECK (used_columns >= 0 AND used_columns <= 20));"
    "CREATE UNIQUE INDEX block_ukey ON block (db_nr, b_index);"
    "INSERT INTO block SELECT db_nr, b_index, b_interval, b_offset, used_columns FROM block2;"
    "CREATE TABLE binding (lv_id integer NOT NULL, db_nr integer NOT NULL, b_index integer NOT NULL, "
    "column_nr integer NOT NULL, valid_from integer NOT NULL, "
    "CONSTRAINT binding_lv_id_check CHECK (lv_id >= 0), "
    "CONSTRAINT binding_column_nr_check CHECK (column_nr >= 1 AND column_nr <= 20), "
    "CONSTRAINT binding_valid_from_check CHECK (valid_from >= 0), "
    "FOREIGN KEY (db_nr, b_index) REFERENCES block (db_nr, b_index) ON DELETE CASCADE);"
    "CREATE UNIQUE INDEX binding_lv_id_ukey ON binding (lv_id);"
    "INSERT INTO binding SELECT lv_id, db_nr, b_index, column_nr, valid_from FROM binding2;"
    "DROP TABLE binding2;DROP TABLE block2;";

// Like V1, this is a std::string built at start-up and read through c_str() in dlDbSchema_Steps.
const std::string dlDbSchema_V13 = dlDbSchema_LogTable("change_log", 1);

// Offset 0 keeps these rows within the block_b_offset_check rule for any interval.
constexpr const char* dlDbSchema_V14 = "UPDATE block SET b_interval = 1, b_offset = 0 WHERE db_nr = 100;";
// The default lets existing rows meet NOT NULL.
constexpr const char* dlDbSchema_V15 = "ALTER TABLE binding ADD COLUMN is_aggregated integer DEFAULT 0 NOT NULL;";
// The EXISTS guards keep until_logtimestamp at 0 when a band has no rows. Without them, MAX over
// no rows would give NULL to a NOT NULL column.
constexpr const char* dlDbSchema_V16 =
    "UPDATE log_info SET until_logtimestamp = 0;"
    "UPDATE log_info SET until_logtimestamp = (SELECT MAX(logstamp) - 4294967296 FROM smart_log WHERE logstamp >= "
    "4294967296 AND logstamp < 8589934592) WHERE db_nr_ext = 100 AND EXISTS (SELECT 1 FROM smart_log WHERE logstamp "
    ">= 4294967296 AND logstamp < 8589934592);"
    "UPDATE log_info SET until_logtimestamp = (SELECT MAX(logstamp) - 8589934592 FROM smart_log WHERE logstamp >= "
    "8589934592 AND logstamp < 12884901888) WHERE db_nr_ext = 101 AND EXISTS (SELECT 1 FROM smart_log WHERE logstamp "
    ">= 8589934592 AND logstamp < 12884901888);";

// verb selects what happens on a duplicate stamp: "INSERT OR REPLACE" overwrites that row, while
// "INSERT OR IGNORE" keeps the existing one. Returns SQLITE_OK or the SQLite error code.
int dlDbSchema_InsertEstimate(sqlite3* h, const char* verb, int64_t stamp, int db_nr_ext, int64_t values) {
  std::string sql = std::string(verb) + " INTO table_size (stamp, db_nr_ext, est_num_values) VALUES (?1, ?2, ?3)";
  dlDb_Stmt st;
  int rc = st.prepare(h, sql.c_str());
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st.s, 1, stamp);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st.s, 2, db_nr_ext);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st.s, 3, values);
  if (rc == SQLITE_OK) rc = sqlite3_step(st.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(h);
  return rc;
}

// Estimates for databases written before the estimates existed: a marker per plain table with
// nine more below it, and one level-101 estimate per day of compressed smart-log data.
int dlDbSchema_V17(sqlite3* h) {
  // Clears until_logtimestamp for level 100, undoing the value V16 may have set there.
  int rc = dlDb_Exec(h, "UPDATE log_info SET until_logtimestamp = 0 WHERE db_nr_ext = 100");
  for (int table = 1; rc == SQLITE_OK && table <= 3; table++) {
    int64_t oldest = 0;
    bool isNull = true;
    // Finds the oldest valid_from of any binding that sits on a block with used columns.
    rc = dlDb_SelectInt64(h,
                          "SELECT MIN(valid_from) FROM binding b JOIN block k ON b.db_nr = k.db_nr AND "
                          "b.b_index = k.b_index WHERE k.db_nr = ?1 AND k.used_columns > 0",
                          table, 0, &oldest, &isNull);
    // SQLITE_DONE means no row came back, which is treated the same as a NULL minimum.
    if (rc == SQLITE_DONE) rc = SQLITE_OK, isNull = true;
    if (rc != SQLITE_OK) break;
    // For example, oldest = 1000 gives marker 999, and no bindings give 1000000000. The floor of 1
    // keeps the marker positive.
    int64_t marker = isNull ? 1000000000 : oldest - 1;
    if (marker < 1) marker = 1;
    rc = dlDbSchema_InsertEstimate(h, "INSERT OR REPLACE", dlDb_Key(table, static_cast<uint32_t>(marker)), table,
                                   1000000000);
    for (int p = 1; rc == SQLITE_OK && p <= 9; p++) {
      // Each step takes a tenth of the marker, truncated. With marker 999, p = 1 gives 999 - 99 =
      // 900 and p = 9 gives 999 - 899 = 100.
      int64_t below = marker - static_cast<int64_t>(static_cast<double>(marker) * p / 10.0);
      rc = dlDbSchema_InsertEstimate(h, "INSERT OR REPLACE", dlDb_Key(table, static_cast<uint32_t>(below)), table,
                                     1000000000);
    }
  }
  // Removes the single level-100 estimate with the lowest stamp.
  if (rc == SQLITE_OK)
    rc = dlDb_Exec(h,
                   "DELETE FROM table_size WHERE stamp = (SELECT MIN(stamp) FROM table_size WHERE db_nr_ext = 100)");
  int64_t until = 0, oldest = 0, newest = 0;
  bool isNull = false;
  if (rc == SQLITE_OK)
    rc = dlDb_SelectInt64(h, "SELECT until_logtimestamp FROM log_info WHERE db_nr_ext = ?1", 101, 0, &until);
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  // The second query runs only if this one found rows; both stamps are measured from the band
  // start dlDb_Key(2, 0).
  if (rc == SQLITE_OK)
    rc = dlDb_SelectInt64(h, "SELECT MIN(logstamp) - ?2 FROM smart_log WHERE logstamp >= ?2 AND logstamp < ?1",
                          dlDb_Key(3, 0), dlDb_Key(2, 0), &oldest, &isNull);
  if (rc == SQLITE_OK && !isNull)
    rc = dlDb_SelectInt64(h, "SELECT MAX(logstamp) - ?2 FROM smart_log WHERE logstamp >= ?2 AND logstamp < ?1",
                          dlDb_Key(3, 0), dlDb_Key(2, 0), &newest, &isNull);
  if (rc == SQLITE_DONE) rc = SQLITE_OK, isNull = true;
  if (rc == SQLITE_OK && !isNull) {
    // Counts whole days only. For example, a span of three days and five hours gives 3.
    int64_t days = (newest - oldest) / dlDbSchema_Day;
    int64_t at = until;
    // Writes the first estimate at until, then steps to the day boundary strictly below it. For
    // example, at = 200000 moves to 172800, then 86400, then 0, which ends the loop even if days
    // remain.
    for (int64_t d = 0; rc == SQLITE_OK && d < days && at > 0; d++) {
      rc = dlDbSchema_InsertEstimate(h, "INSERT OR REPLACE", dlDb_Key(101, static_cast<uint32_t>(at)), 101, 43200);
      at = ((at - 1) / dlDbSchema_Day) * dlDbSchema_Day;
    }
  }
  return rc;
}

// Change-log estimates: one row at the oldest and the newest logtimestamp of every block.
int dlDbSchema_V19(sqlite3* h) {
  // 214748364800 is 50 × 2^32 and 219043332096 is 51 × 2^32, so only level-50 stamps within that
  // band survive.
  int rc = dlDb_Exec(h, "DELETE FROM table_size WHERE db_nr_ext = 50 AND (stamp < 214748364800 OR stamp > "
                        "219043332096)");
  int64_t highest = 0;
  bool isNull = false;
  if (rc == SQLITE_OK)
    rc = dlDb_SelectInt64(h, "SELECT MAX(b_index) FROM block WHERE db_nr = ?1", 50, 0, &highest, &isNull);
  if (rc == SQLITE_DONE) rc = SQLITE_OK, isNull = true;
  // Walks blocks from the highest index down to 1. A NULL maximum starts b at 0, so no block is
  // visited.
  for (int64_t b = isNull ? 0 : highest; rc == SQLITE_OK && b >= 1; b--) {
    for (const char* fn : {"MIN", "MAX"}) {
      // Gives the logstamp relative to the block's base key, dlDb_Key(b, 0).
      std::string sql = std::string("SELECT ") + fn + "(logstamp) - ?1 FROM change_log WHERE logstamp >= ?1 AND logstamp < ?2";
      int64_t lts = 0;
      bool none = false;
      rc = dlDb_SelectInt64(h, sql.c_str(), dlDb_Key(b, 0), dlDb_Key(b + 1, 0), &lts, &none);
      if (rc == SQLITE_DONE) rc = SQLITE_OK, none = true;
      // A break here leaves only the inner loop; the outer loop stops because rc is no longer
      // SQLITE_OK.
      if (rc != SQLITE_OK) break;
      // OR IGNORE keeps a single row when a MIN and a MAX, or two blocks, give the same stamp. The
      // zero estimates are filled in by V20.
      if (!none) rc = dlDbSchema_InsertEstimate(h, "INSERT OR IGNORE", dlDb_Key(50, static_cast<uint32_t>(lts)), 50, 0);
      if (rc != SQLITE_OK) break;
    }
  }
  return rc;
}

// Adds nine evenly spaced level-50 stamps between the lowest and the highest, then gives every
// zero estimate a tenth of the span. For example, low = 100 and high = 1100 add stamps 200 through
// 1000, each with 100.
int dlDbSchema_V20(sqlite3* h) {
  int64_t low = 0, high = 0;
  bool isNull = false;
  int rc = dlDb_SelectInt64(h, "SELECT MIN(stamp) FROM table_size WHERE db_nr_ext = ?1", 50, 0, &low, &isNull);
  if (rc == SQLITE_OK && !isNull)
    rc = dlDb_SelectInt64(h, "SELECT MAX(stamp) FROM table_size WHERE db_nr_ext = ?1", 50, 0, &high, &isNull);
  if (rc == SQLITE_DONE) rc = SQLITE_OK, isNull = true;
  // With no level-50 estimates, the step does nothing and succeeds.
  if (rc != SQLITE_OK || isNull) return rc;
  for (int p = 1; rc == SQLITE_OK && p <= 9; p++)
    rc = dlDbSchema_InsertEstimate(h, "INSERT OR IGNORE", low + (high - low) * p / 10, 50, 0);
  if (rc == SQLITE_OK)
    rc = dlDb_Exec(h, "DELETE FROM table_size WHERE db_nr_ext = 50 AND (stamp < 214748364800 OR stamp > "
                      "219043332096)");
  if (rc == SQLITE_OK) {
    char sql[160];
    snprintf(sql, sizeof sql, "UPDATE table_size SET est_num_values = %lld WHERE db_nr_ext = 50 AND est_num_values = 0",
             static_cast<long long>((high - low) / 10));
    rc = dlDb_Exec(h, sql);
  }
  return rc;
}

// Each entry carries either SQL text or a function, never both. The list ends with an entry whose
// version is 0.
const TableUpdateStep dlDbSchema_Steps[] = {
    {1, dlDbSchema_V1.c_str(), nullptr},
    {10, dlDbSchema_V10, nullptr},
    {11, dlDbSchema_V11, nullptr},
    {12, dlDbSchema_V12, nullptr},
    {13, dlDbSchema_V13.c_str(), nullptr},
    {14, dlDbSchema_V14, nullptr},
    {15, dlDbSchema_V15, nullptr},
    {16, dlDbSchema_V16, nullptr},
    {17, nullptr, dlDbSchema_V17},
    {19, nullptr, dlDbSchema_V19},
    {20, nullptr, dlDbSchema_V20},
    {0, nullptr, nullptr},
};

// Uses floor on a double so that negative values round down. For example, -1 gives -86400, where
// integer division would give 0.
int64_t dlDbSchema_FloorDay(int64_t v) {
  return static_cast<int64_t>(std::floor(static_cast<double>(v) / dlDbSchema_Day)) * dlDbSchema_Day;
}

// Pushes a period at the head of the list (readers see it complete) and, with a handle, stores it.
int dlDbSchema_PushPeriod(sqlite3* h, int64_t since, int64_t offset) {
  // The new node links to the current head and is filled in completely before anyone can see it.
  auto* p = new (std::nothrow) LogTimestampOffset{since, offset, dlDb.periods.load(std::memory_order_acquire)};
  if (!p) return -1;
  // With a handle, the row is stored first. If storing fails, the node is freed and the list stays
  // unchanged.
  if (h) {
    dlDb_Stmt st;
    int rc = st.prepare(h, "INSERT INTO logtimestamp_offset (since_epoch, offset) VALUES (?1, ?2);");
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st.s, 1, since);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st.s, 2, offset);
    if (rc == SQLITE_OK) rc = sqlite3_step(st.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(h);
    if (rc != SQLITE_OK) {
      delete p;
      return rc;
    }
  }
  // The release store pairs with the acquire loads in the conversion functions, so readers see the
  // node's fields complete. Returns 0 on success, -1 if allocation fails, or the SQLite code if
  // storing fails.
  dlDb.periods.store(p, std::memory_order_release);
  return 0;
}

}  // namespace

// Levels 100 to 104 all share smart_log. Unknown numbers give nullptr, and callers skip those.
const char* dlDb_TableName(int db_nr) {
  switch (db_nr) {
    case 1: return "log1";
    case 2: return "log2";
    case 3: return "log3";
    case 50: return "change_log";
    default: return db_nr >= 100 && db_nr <= 104 ? "smart_log" : nullptr;
  }
}

int dlDb_Exec(sqlite3* h, const char* sql) { return sqlite3_exec(h, sql, nullptr, nullptr, nullptr); }

// Binds only as many parameters as the statement has, so b is ignored for one-parameter queries.
// Returns SQLITE_DONE when there is no row. A NULL result gives *out = 0 and sets *isNull only if
// that pointer is given.
int dlDb_SelectInt64(sqlite3* h, const char* sql, int64_t a, int64_t b, int64_t* out, bool* isNull) {
  dlDb_Stmt st;
  int rc = st.prepare(h, sql);
  int params = rc == SQLITE_OK ? sqlite3_bind_parameter_count(st.s) : 0;
  if (rc == SQLITE_OK && params >= 1) rc = sqlite3_bind_int64(st.s, 1, a);
  if (rc == SQLITE_OK && params >= 2) rc = sqlite3_bind_int64(st.s, 2, b);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(st.s);
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_DONE : rc;
  if (isNull) *isNull = sqlite3_column_type(st.s, 0) == SQLITE_NULL;
  *out = sqlite3_column_int64(st.s, 0);
  return SQLITE_OK;
}

int DLDBHandler_SetupTables(sqlite3* handle) {
  if (!handle) return -1;
  return DBInterf_UpdateTable(handle, "datalog_tables", dlDbSchema_Steps);
}

// Rejects 0 and negative epochs; UpdateTableSize and the offset setup read this value.
int DLDBHandler_SetCurrentTime(int64_t epoch) {
  if (epoch < 1) return -1;
  dlDb.currentTime = epoch;
  return 0;
}
int64_t DLDBHandler_GetCurrentTime() { return dlDb.currentTime; }
uint32_t DLDBHandler_GetMaxLogTimestamp() { return dlDb.maxLogTimestamp; }

// Needs the current time set first, since both new periods are derived from it.
int DLDBHandler_InitTimestampOffsets(sqlite3* handle) {
  if (!handle) return -1;
  int64_t now = dlDb.currentTime;
  // A first run creates an unstored base period starting at epoch 0 that maps now to logtimestamp
  // 90000.
  if (!dlDb.periods.load()) {
    int rc = dlDbSchema_PushPeriod(nullptr, 0, now - dlDbSchema_Lead);
    if (rc != 0) return rc;
  }
  // Remembers the head so the code can tell afterwards whether any stored rows were loaded.
  LogTimestampOffset* terminator = dlDb.periods.load();
  {
    dlDb_Stmt st;
    int rc = st.prepare(handle, "SELECT since_epoch, offset FROM logtimestamp_offset ORDER BY rowid ASC");
    if (rc != SQLITE_OK) return rc;
    // Rows are read in rowid order and each is pushed at the head, so the last stored period ends
    // up first.
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW)
      if (dlDbSchema_PushPeriod(nullptr, sqlite3_column_int64(st.s, 0), sqlite3_column_int64(st.s, 1)) != 0) return -1;
    if (rc != SQLITE_DONE) return rc;
  }
  // With no stored periods, one starting now is stored, with a day-aligned offset.
  if (dlDb.periods.load() == terminator) {
    int rc = dlDbSchema_PushPeriod(handle, now, dlDbSchema_FloorDay(now - dlDbSchema_Lead));
    if (rc != 0) return rc;
  }
  // The highest logtimestamp in use over all blocks.
  dlDb.maxLogTimestamp = 0;
  dlDb_Stmt blocks;
  int rc = blocks.prepare(handle, "SELECT db_nr, b_index FROM block;");
  if (rc != SQLITE_OK) return rc;
  while ((rc = sqlite3_step(blocks.s)) == SQLITE_ROW) {
    const char* table = dlDb_TableName(sqlite3_column_int(blocks.s, 0));
    int64_t b = sqlite3_column_int64(blocks.s, 1);
    if (!table) continue;
    std::string sql = std::string("SELECT MAX(logstamp) FROM ") + table + " WHERE logstamp >= ?1 AND logstamp < ?2";
    int64_t top = 0;
    bool isNull = true;
    int qrc = dlDb_SelectInt64(handle, sql.c_str(), dlDb_Key(b, 0), dlDb_Key(b + 1, 0), &top, &isNull);
    // SQLITE_DONE is not an error here; any other failure aborts the setup.
    if (qrc != SQLITE_OK && qrc != SQLITE_DONE) return qrc;
    // The cast keeps the low 32 bits of the stored key.
    if (qrc == SQLITE_OK && !isNull && static_cast<uint32_t>(top) > dlDb.maxLogTimestamp)
      dlDb.maxLogTimestamp = static_cast<uint32_t>(top);
  }
  return rc == SQLITE_DONE ? 0 : rc;
}

// Periods run newest first. The walk stops at the first period that started at or before epoch,
// and no such period gives 0.
uint32_t DLDBHandler_EpochToLogTimestamp(int64_t epoch) {
  const LogTimestampOffset* newer = nullptr;
  const LogTimestampOffset* p = dlDb.periods.load(std::memory_order_acquire);
  while (p && epoch < p->since_epoch) {
    newer = p;
    p = p->next;
  }
  if (!p) return 0;
  // When the clock went back, the older period's stamps are capped one below the first stamp of
  // the newer period. For example, with p offset 1000 and newer since 5000, offset 3000, epoch
  // 4500 gives 1999 instead of 3500.
  if (newer && epoch - p->offset >= newer->since_epoch - newer->offset)
    return static_cast<uint32_t>(newer->since_epoch - newer->offset - 1);
  // Epochs before the offset give 0 rather than wrapping around.
  return epoch >= p->offset ? static_cast<uint32_t>(epoch - p->offset) : 0;
}

int64_t DLDBHandler_LogTimestampToEpoch(uint32_t logtimestamp) {
  for (const LogTimestampOffset* p = dlDb.periods.load(std::memory_order_acquire); p; p = p->next)
    if (static_cast<int64_t>(logtimestamp) + p->offset >= p->since_epoch) return logtimestamp + p->offset;
  // With no matching period, the stamp is returned unchanged.
  return logtimestamp;
}

// A new period starts at the first call after start and whenever the wall clock went back, so
// that logtimestamps never repeat. A clock set forward needs none: the stamps keep growing.
int DLDBHandler_CheckClockJump(sqlite3* handle, int64_t epoch) {
  // Before the first successful offset reading, the result is taken as -1, which forces a new
  // period.
  int jumped = dlDb.clockChecked ? TimeUtil_ClockJumped(dlDb.clockOffsetMs) : -1;
  if (jumped == 0) return 0;
  if (jumped < 0) {
    // For example, epoch 1000000 and max 50000 give 860000, which floors to 777600, so the new
    // stamps start at 222400.
    int64_t offset = dlDbSchema_FloorDay(epoch - static_cast<int64_t>(dlDb.maxLogTimestamp) - dlDbSchema_Lead);
    int rc = dlDbSchema_PushPeriod(handle, epoch, offset);
    if (rc != 0) return rc;
  }
  int64_t now = 0;
  // clockChecked is set only when the reading succeeds; if it fails, the next call pushes another
  // period.
  if (TimeUtil_RealtimeOffsetMs(&now) == 0) {
    dlDb.clockOffsetMs = now;
    dlDb.clockChecked = true;
  }
  return 0;
}

// Maps 1–3 to 1–3, 50 to 4, and 100–104 to 5–9; anything else gives 0. Index 0 of the level array
// is never filled.
int DLDBHandler_LevelIndex(int db_nr_ext) {
  if (db_nr_ext >= 1 && db_nr_ext <= 3) return db_nr_ext;
  if (db_nr_ext == 50) return 4;
  if (db_nr_ext >= 100 && db_nr_ext <= 104) return db_nr_ext - 95;
  return 0;
}

const LogInfoEntry* DLDBHandler_GetLogInfo(int levelIndex) {
  // Returns nullptr until InitLogInfo has succeeded, or when the index is out of range.
  if (levelIndex < 1 || levelIndex > DLDB_LEVELS || !dlDb.levelsLoaded.load()) return nullptr;
  return &dlDb.levels[levelIndex];
}

int DLDBHandler_InitLogInfo(sqlite3* handle) {
  if (!handle) return -1;
  dlDb_Stmt st;
  int rc = st.prepare(handle, "SELECT db_nr_ext, interval, ratio, until_logtimestamp FROM log_info ORDER BY db_nr_ext ASC");
  if (rc != SQLITE_OK) return rc;
  // Built locally and copied in only at the end, so a failed load leaves dlDb.levels untouched.
  LogInfoEntry levels[DLDB_LEVELS + 1]{};
  int plain = 0, smart = 0, n = 0;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    int nr = sqlite3_column_int(st.s, 0);
    if (nr >= 1 && nr < 100) plain++;
    else if (nr >= 100) smart++;
    // Rows beyond DLDB_LEVELS are counted but not stored, which makes the n check fail.
    if (++n > DLDB_LEVELS) continue;
    levels[n] = {nr, sqlite3_column_int(st.s, 1), sqlite3_column_int(st.s, 2), 0,
                 static_cast<uint32_t>(sqlite3_column_int64(st.s, 3))};
  }
  if (rc != SQLITE_DONE) return rc;
  if (plain != 4 || smart < 2 || n != DLDB_LEVELS) return -2;
  // The last row is the highest db_nr_ext, because the query sorts ascending.
  if (levels[n].ratio != 0) return -4;
  // Start-up counts: the rows written since the newest estimate of each table.
  dlDb_Stmt blocks;
  rc = blocks.prepare(handle, "SELECT db_nr, b_index, used_columns FROM block");
  if (rc != SQLITE_OK) return rc;
  while ((rc = sqlite3_step(blocks.s)) == SQLITE_ROW) {
    int nr = sqlite3_column_int(blocks.s, 0);
    int64_t b = sqlite3_column_int64(blocks.s, 1);
    int64_t used = sqlite3_column_int64(blocks.s, 2);
    const char* table = dlDb_TableName(nr);
    int level = DLDBHandler_LevelIndex(nr);
    if (!table || !level) continue;
    int64_t s = 0;
    bool isNull = true;
    // Finds the newest estimate stamp within this db_nr's key band.
    int q = dlDb_SelectInt64(handle, "SELECT MAX(stamp) FROM table_size WHERE stamp >= ?1 AND stamp < ?2",
                             dlDb_Key(nr, 0), dlDb_Key(nr + 1, 0), &s, &isNull);
    if (q != SQLITE_OK && q != SQLITE_DONE) return q;
    // Takes the low 32 bits of that stamp, or 0 when there is no estimate, in which case the whole
    // block is counted.
    uint32_t since = (q == SQLITE_OK && !isNull) ? static_cast<uint32_t>(s) : 0;
    std::string sql = std::string("SELECT COUNT(*) FROM ") + table + " WHERE logstamp >= ?1 AND logstamp < ?2";
    int64_t count = 0;
    q = dlDb_SelectInt64(handle, sql.c_str(), dlDb_Key(b, since), dlDb_Key(b + 1, 0), &count);
    if (q != SQLITE_OK) return q;
    // Rows times used columns gives a number of values.
    levels[level].count += count * used;
  }
  if (rc != SQLITE_DONE) return rc;
  memcpy(dlDb.levels, levels, sizeof levels);
  dlDb.levelsLoaded.store(true);
  return 0;
}

int DLDBHandler_UpdateTableSize(sqlite3* handle) {
  int64_t now = dlDb.currentTime;
  int64_t next = dlDb.nextStamp;
  // Returns while now is still inside the current 900-second slot [next - 900, next).
  if (now < next && now >= next - 900) return 0;
  // For example, now = 1000 sets nextStamp to 1800.
  dlDb.nextStamp = (now / 900 + 1) * 900;
  // The first call only sets up the slot and writes nothing.
  if (next == 0) return 0;
  uint32_t L = DLDBHandler_EpochToLogTimestamp(now);
  int64_t Q = (now / 900) * 900;
  dlDb_Stmt st;
  int rc = st.prepare(handle, "INSERT INTO table_size (stamp, db_nr_ext, est_num_values) VALUES (?1, ?2, ?3)");
  if (rc != SQLITE_OK) return rc;
  // Stops below DLDB_LEVELS, so the last level is never written.
  for (int i = 1; i < DLDB_LEVELS; i++) {
    LogInfoEntry& e = dlDb.levels[i];
    if (e.count == 0) continue;
    // Levels 2 and 3 are written only on slots that start a whole hour.
    if ((i == 2 || i == 3) && Q % 3600 != 0) continue;
    if (i == 4 && e.count < 1000) continue;
    // The reset lets the one prepared statement be reused for each level.
    sqlite3_reset(st.s);
    rc = sqlite3_bind_int64(st.s, 1, dlDb_Key(e.db_nr_ext, L));
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(st.s, 2, e.db_nr_ext);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st.s, 3, e.count);
    if (rc == SQLITE_OK) rc = sqlite3_step(st.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(handle);
    if (rc != SQLITE_OK) return rc;
    // A count is cleared only after its row is stored; a failure keeps the remaining counts for
    // the next slot.
    e.count = 0;
  }
  return 0;
}

void DLDBHandler_Release() {
  dlDb_ReleaseWriteStatements();
  dlDb_ReleaseBindings();
  // The exchange empties the head before the nodes are freed, so later conversions return 0 or the
  // stamp unchanged.
  LogTimestampOffset* p = dlDb.periods.exchange(nullptr);
  while (p) {
    LogTimestampOffset* next = p->next;
    delete p;
    p = next;
  }
  dlDb.levelsLoaded.store(false);
  dlDb.currentTime = dlDb.nextStamp = dlDb.clockOffsetMs = dlDb.lastUpkeep = 0;
  dlDb.clockChecked = false;
  dlDb.maxLogTimestamp = 0;
  memset(dlDb.levels, 0, sizeof dlDb.levels);
}
