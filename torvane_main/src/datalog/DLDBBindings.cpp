// Bindings of logged values to block columns, and the writing of value batches as one row per
// block and second.
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "DBInterf.h"
#include "DLDBInternal.h"
#include "Log.h"
#include "Mutex.h"

namespace {

// The bindings by logged-value id. The update thread builds a new table aside and swaps it in
// under the lock; readers copy one entry under the lock, so they never see a half-built table.
pthread_mutex_t dlDbBind_Lock = PTHREAD_MUTEX_INITIALIZER;
bool dlDbBind_LockReady = false;
LogBinding* dlDbBind_Table = nullptr;
int dlDbBind_MaxId = 0;

// Sets the mutex up with priority inheritance the first time a binding function needs it.
void dlDbBind_EnsureLock() {
  if (!dlDbBind_LockReady) {
    Mutex_InitNormalPrioInheritMutex(&dlDbBind_Lock);
    dlDbBind_LockReady = true;
  }
}

// Cached write statements, by table and the set of columns they assign.
std::map<std::pair<int, uint32_t>, sqlite3_stmt*> dlDbBind_Writes;
// The handle the cached statements were prepared on; a different handle finalises them all first.
sqlite3* dlDbBind_WritesHandle = nullptr;

// The db_nr range searched and the column count per block when looking for a block with a free
// column.
struct dlDbBind_Kind {
  int dbLow, dbHigh, columns;
};

sqlite3_stmt* dlDbBind_WriteStmt(sqlite3* h, int db_nr, uint32_t mask) {
  if (dlDbBind_WritesHandle != h) {
    dlDb_ReleaseWriteStatements();
    dlDbBind_WritesHandle = h;
  }
  auto key = std::make_pair(db_nr, mask);
  auto it = dlDbBind_Writes.find(key);
  if (it != dlDbBind_Writes.end()) return it->second;
  // A row that exists already (another batch of the same second) only gets its columns set.
  std::string table = dlDb_TableName(db_nr);
  std::string sql;
  // Mask bit c-1 selects column colc, bound at ?2 upward in increasing column order, the order
  // DLDBHandler_InsertValues binds in; mask 0b101 gives INSERT INTO T (logstamp, col1, col3)
  // VALUES (?1, ?2, ?3) ON CONFLICT (logstamp) DO UPDATE SET col1 = excluded.col1, col3 =
  // excluded.col3, and mask 0 only makes sure the row exists.
  if (mask == 0) {
    sql = "INSERT OR IGNORE INTO " + table + " (logstamp) VALUES (?1)";
  } else {
    std::string cols, vals, sets;
    int n = 2;
    for (int c = 1; c <= 20; c++) {
      if (!(mask & (1u << (c - 1)))) continue;
      std::string col = "col" + std::to_string(c);
      cols += ", " + col;
      vals += ", ?" + std::to_string(n++);
      sets += (sets.empty() ? "" : ", ") + col + " = excluded." + col;
    }
    sql = "INSERT INTO " + table + " (logstamp" + cols + ") VALUES (?1" + vals + ") ON CONFLICT (logstamp) DO UPDATE SET " +
          sets;
  }
  sqlite3_stmt* st = nullptr;
  // A statement that fails to prepare is finalised and not cached, so the next call tries again.
  if (sqlite3_prepare_v3(h, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  dlDbBind_Writes[key] = st;
  return st;
}

// Binds the arguments as integers from ?1 on and steps once; SQLITE_DONE and SQLITE_ROW both count
// as success.
int dlDbBind_Run(sqlite3* h, const char* sql, std::initializer_list<int64_t> args) {
  dlDb_Stmt st;
  int rc = st.prepare(h, sql);
  int i = 1;
  for (int64_t a : args)
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st.s, i++, a);
  if (rc == SQLITE_OK) rc = sqlite3_step(st.s);
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

}  // namespace

// Finalises every cached write statement and forgets the handle, so the next write prepares anew.
void dlDb_ReleaseWriteStatements() {
  for (auto& [key, st] : dlDbBind_Writes) sqlite3_finalize(st);
  dlDbBind_Writes.clear();
  dlDbBind_WritesHandle = nullptr;
}

void dlDb_ReleaseBindings() {
  dlDbBind_EnsureLock();
  MutexGuard g(&dlDbBind_Lock);
  free(dlDbBind_Table);
  dlDbBind_Table = nullptr;
  dlDbBind_MaxId = 0;
}

// A null handle or negative maxId is refused before anything changes; the table then covers ids
// 0..maxId.
int DLDBHandler_InitBindings(sqlite3* handle, int maxId) {
  if (!handle || maxId < 0) return -1;
  dlDbBind_EnsureLock();
  {
    MutexGuard g(&dlDbBind_Lock);
    dlDbBind_MaxId = maxId;
  }
  return DLDBHandler_LoadBindings(handle);
}

int DLDBHandler_LoadBindings(sqlite3* handle) {
  int maxId = dlDbBind_MaxId;
  // Built aside with maxId + 1 zeroed entries, so an id without a row reads as db_nr 0, meaning no
  // binding.
  auto* fresh = static_cast<LogBinding*>(calloc(static_cast<size_t>(maxId) + 1, sizeof(LogBinding)));
  if (!fresh) return -1;
  dlDb_Stmt st;
  int rc = st.prepare(handle, "SELECT lv_id, db_nr, b_index, column_nr, valid_from, is_aggregated FROM binding");
  while (rc == SQLITE_OK && (rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    rc = SQLITE_OK;
    int64_t id = sqlite3_column_int64(st.s, 0);
    // Rows whose lv_id falls outside the table are skipped.
    if (id < 0 || id > maxId) continue;
    fresh[id] = {sqlite3_column_int(st.s, 1), sqlite3_column_int(st.s, 2), sqlite3_column_int(st.s, 3),
                 static_cast<uint32_t>(sqlite3_column_int64(st.s, 4)),
                 static_cast<uint8_t>(sqlite3_column_int(st.s, 5) != 0)};
  }
  // On any failure the new table is dropped and the old one stays in use.
  if (rc != SQLITE_DONE) {
    free(fresh);
    return rc;
  }
  LogBinding* old;
  {
    MutexGuard g(&dlDbBind_Lock);
    old = dlDbBind_Table;
    dlDbBind_Table = fresh;
  }
  // The old table is freed after the lock is released, since readers only copy entries while
  // holding it.
  free(old);
  return 0;
}

int DLDBHandler_GetBindingEntry(unsigned id, LogBinding* out) {
  dlDbBind_EnsureLock();
  MutexGuard g(&dlDbBind_Lock);
  // Also -1 when the entry exists but has db_nr 0.
  if (!dlDbBind_Table || id > static_cast<unsigned>(dlDbBind_MaxId) || dlDbBind_Table[id].db_nr == 0) return -1;
  *out = dlDbBind_Table[id];
  return 0;
}

int DLDBHandler_GetBinding(unsigned id, int* db_nr, int* b_index, int* column_nr, int* valid_from) {
  // Only the low 16 bits of the id count, so 0x10005 reads entry 5; unlike
  // DLDBHandler_GetBindingEntry, an unbound entry returns 0 with all outputs 0.
  id &= 0xFFFF;
  dlDbBind_EnsureLock();
  MutexGuard g(&dlDbBind_Lock);
  if (!dlDbBind_Table || id > static_cast<unsigned>(dlDbBind_MaxId)) return -1;
  const LogBinding& b = dlDbBind_Table[id];
  if (db_nr) *db_nr = b.db_nr;
  if (b_index) *b_index = b.b_index;
  if (column_nr) *column_nr = b.column_nr;
  if (valid_from) *valid_from = static_cast<int>(b.valid_from);
  return 0;
}

int DLDBHandler_EventAddLogBinding(sqlite3* handle, int lv_id, int kind, int interval, int offset) {
  // Returns 0 without change when lv_id already has a binding, and the select's code when it
  // fails; it goes on only when no row is found.
  int exists = 0;
  {
    int64_t one = 0;
    int rc = dlDb_SelectInt64(handle, "SELECT 1 FROM binding WHERE lv_id = ?1;", lv_id, 0, &one);
    if (rc == SQLITE_OK) exists = 1;
    if (rc != SQLITE_OK && rc != SQLITE_DONE) exists = 0;
    if (rc == SQLITE_OK || rc != SQLITE_DONE) {
      int status = rc == SQLITE_OK ? 0 : rc;
      TVLOG_INFO("did not add binding due to status ret (%i) and exists(%i)", status, exists);
      return status;
    }
  }
  // Kind 1 uses tables 100..199 with interval 1 and offset 0, and kind 2 uses tables 50..99 with
  // one column per block. Kinds 0 and 3 use tables 1..49, with the table picked by interval: 60
  // gives 1, 3600 gives 2, 86400 gives 3, and 0 is refused with -2. A negative interval becomes a
  // large unsigned value and so gives 3.
  if (kind < 0 || kind > 3) return -1;
  int db_nr = 0;
  dlDbBind_Kind k{1, 49, 20};
  int64_t bInterval = interval, bOffset = offset;
  if (kind == 1) {
    db_nr = 100, k = {100, 199, 20}, bInterval = 1, bOffset = 0;
  } else if (kind == 2) {
    db_nr = 50, k = {50, 99, 1}, bInterval = 0, bOffset = 0;
  } else {
    uint32_t iv = static_cast<uint32_t>(interval);
    db_nr = iv == 0 ? 0 : iv < 3600 ? 1 : iv > 86399 ? 3 : 2;
  }
  if (db_nr == 0) {
    TVLOG_WARN("failed to add binding due to invalid db-nr");
    return -2;
  }
  int64_t b_index = 0;
  {
    dlDb_Stmt st;
    // Finds the fullest block in the kind's range that has a free column and the same interval and
    // offset, taking the lowest b_index on ties; when none is found, b_index stays 0.
    int rc = st.prepare(handle,
                        "SELECT b_index FROM block WHERE db_nr >= ?1 AND db_nr <= ?2 AND b_interval = ?3 AND "
                        "b_offset = ?4 AND used_columns < ?5 ORDER BY used_columns DESC, b_index ASC LIMIT 1");
    if (rc != SQLITE_OK) {
      TVLOG_WARN("failed to find block, got status (%i) when preparing SQL", rc);
      return rc;
    }
    int64_t args[] = {k.dbLow, k.dbHigh, bInterval, bOffset, k.columns};
    for (int i = 0; rc == SQLITE_OK && i < 5; i++) rc = sqlite3_bind_int64(st.s, i + 1, args[i]);
    if (rc != SQLITE_OK) {
      TVLOG_WARN("failed to find block, got status (%i) when binding SQL values", rc);
      return rc;
    }
    rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) b_index = sqlite3_column_int64(st.s, 0);
    else if (rc != SQLITE_DONE) {
      TVLOG_WARN("failed to find block, got status (%i) when step()", rc);
      return rc;
    }
  }
  int rc = DBInterf_BeginTransaction(handle);
  if (rc != SQLITE_OK) {
    TVLOG_WARN("failed to begin transaction, got status (%i)", rc);
    return rc;
  }
  auto fail = [&](const char* what, int code) {
    TVLOG_WARN("%s, got status (%i)", what, code);
    DBInterf_Rollback(handle);
    return code;
  };
  // A new block takes the table's next b_index, or 1 in an empty table; kind 1 skips two more
  // after the first block, so a top of 4 gives 7.
  if (b_index == 0) {
    int64_t top = 0;
    bool isNull = true;
    rc = dlDb_SelectInt64(handle, "SELECT MAX(b_index) FROM block WHERE db_nr = ?1", db_nr, 0, &top, &isNull);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) return fail("failed to add block", rc);
    b_index = (rc == SQLITE_OK && !isNull) ? top + 1 : 1;
    if (kind == 1 && b_index > 1) b_index += 2;
    rc = dlDbBind_Run(handle,
                      "INSERT INTO block (db_nr, b_index, b_interval, b_offset, used_columns) VALUES (?1, ?2, ?3, ?4, 0)",
                      {db_nr, b_index, bInterval, bOffset});
    if (rc != SQLITE_OK) return fail("failed to add block", rc);
  }
  // Takes the lowest unused column of the block: used columns 1, 2 and 4 give 3.
  int column = 1;
  {
    dlDb_Stmt st;
    rc = st.prepare(handle, "SELECT column_nr FROM binding WHERE db_nr = ?1 AND b_index = ?2 ORDER BY column_nr ASC");
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(st.s, 1, db_nr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st.s, 2, b_index);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st.s)) == SQLITE_ROW) {
      if (sqlite3_column_int(st.s, 0) != column) break;
      column++;
      rc = SQLITE_OK;
    }
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
    if (rc != SQLITE_OK) return fail("failed to insert binding", rc);
  }
  // valid_from is the logtimestamp of the current time, taken after the clock-jump check.
  rc = DLDBHandler_CheckClockJump(handle, dlDb.currentTime);
  if (rc != SQLITE_OK) return fail("failed to insert binding", rc);
  uint32_t validFrom = DLDBHandler_EpochToLogTimestamp(dlDb.currentTime);
  rc = dlDbBind_Run(handle,
                    "INSERT INTO binding (lv_id, db_nr, b_index, column_nr, is_aggregated, valid_from) VALUES (?1, ?2, "
                    "?3, ?4, ?5, ?6)",
                    {lv_id, db_nr, b_index, column, kind == 3 ? 1 : 0, validFrom});
  // The binding and the block's column count change in one transaction; any failure rolls both
  // back.
  if (rc == SQLITE_OK)
    rc = dlDbBind_Run(handle, "UPDATE block SET used_columns = used_columns + 1 WHERE db_nr = ?1 AND b_index = ?2",
                      {db_nr, b_index});
  if (rc != SQLITE_OK) return fail("failed to insert binding", rc);
  rc = DBInterf_Commit(handle);
  if (rc != SQLITE_OK) return fail("failed to commit transaction", rc);
  // The RAM table is reloaded after the commit, so readers and writes see the new binding.
  return DLDBHandler_LoadBindings(handle);
}

int DLDBHandler_EventRemoveLogBinding(sqlite3* handle, int lv_id) {
  int rc = DBInterf_BeginTransaction(handle);
  if (rc != SQLITE_OK) return rc;
  // Decrements the binding's block count, then deletes the binding, in one transaction; an lv_id
  // without a binding changes no row and still commits and reloads.
  rc = dlDbBind_Run(handle,
                    "UPDATE OR ROLLBACK block SET used_columns = used_columns - 1 WHERE (db_nr, b_index) = "
                    "(SELECT db_nr, b_index FROM binding WHERE lv_id = ?1)",
                    {lv_id});
  if (rc == SQLITE_OK) rc = dlDbBind_Run(handle, "DELETE FROM binding WHERE lv_id = ?1", {lv_id});
  if (rc == SQLITE_OK) rc = DBInterf_Commit(handle);
  if (rc != SQLITE_OK) {
    DBInterf_Rollback(handle);
    return rc;
  }
  return DLDBHandler_LoadBindings(handle);
}

// Values are bound as doubles, so a stored value keeps its full precision.
int DLDBHandler_InsertValues(sqlite3* handle, int epoch, unsigned count, DataLogValue* values) {
  if (!handle) return -1;
  int rc = DLDBHandler_UpdateTableSize(handle);
  if (rc != SQLITE_OK) return rc;
  // Once per current time, the database is trimmed and the running transaction is committed and a
  // new one begun, so the trim's changes are committed apart from the values; a failed trim is
  // only logged.
  if (dlDb.lastUpkeep != dlDb.currentTime) {
    dlDb.lastUpkeep = dlDb.currentTime;
    int trim = DLDBHandler_TrimDatabase(handle);
    if (trim != SQLITE_OK) TVLOG_ERROR("the space check of the data log failed (%i)", trim);
    DBInterf_Commit(handle);
    rc = DBInterf_BeginTransaction(handle);
    if (rc != SQLITE_OK) return rc;
  }
  // Without values, a zero count succeeds.
  if (!values) return count ? -1 : 0;
  // The bindings of the batch are copied under one lock; the records are then grouped by block in
  // the order in which each block first appears, every record settled with the done id.
  struct Group {
    LogBinding block;
    uint32_t mask;
    double cols[20];
  };
  std::vector<Group> groups;
  {
    std::unordered_map<int64_t, size_t> byBlock;
    dlDbBind_EnsureLock();
    MutexGuard g(&dlDbBind_Lock);
    for (unsigned i = 0; i < count; i++) {
      DataLogValue& v = values[i];
      uint32_t id = v.id;
      // Settled records are skipped; each other record is marked settled before its lookup, so
      // unbound ids and unusable values are settled too.
      if (id >= DLDB_DONE_ID) continue;
      v.id = DLDB_DONE_ID;
      if (!dlDbBind_Table || id > static_cast<uint32_t>(dlDbBind_MaxId) || dlDbBind_Table[id].db_nr == 0) continue;
      const LogBinding& b = dlDbBind_Table[id];
      int64_t key = dlDb_Key(b.db_nr, static_cast<uint32_t>(b.b_index));
      auto [it, fresh] = byBlock.try_emplace(key, groups.size());
      // The group exists even when the value is then skipped, so its block still gets its row for
      // this second.
      if (fresh) groups.push_back(Group{b, 0, {}});
      Group& grp = groups[it->second];
      if (!std::isfinite(v.value) || b.column_nr < 1 || b.column_nr > 20) continue;
      grp.mask |= 1u << (b.column_nr - 1);
      grp.cols[b.column_nr - 1] = v.value;
      // Level counts go by table, with every table from 100 up counted as 100.
      int level = DLDBHandler_LevelIndex(b.db_nr >= 100 ? 100 : b.db_nr);
      if (level) dlDb.levels[level].count++;
    }
  }
  for (const Group& grp : groups) {
    // Each group is written with its cached statement: ?1 holds the row key of block and
    // logtimestamp, then come the values in column order. The first failure returns at once, and
    // later groups stay unwritten although their records are settled.
    rc = DLDBHandler_CheckClockJump(handle, epoch);
    if (rc != SQLITE_OK) return rc;
    uint32_t L = DLDBHandler_EpochToLogTimestamp(epoch);
    sqlite3_stmt* st = dlDbBind_WriteStmt(handle, grp.block.db_nr, grp.mask);
    if (!st) return sqlite3_errcode(handle) ? sqlite3_errcode(handle) : SQLITE_ERROR;
    sqlite3_reset(st);
    rc = sqlite3_bind_int64(st, 1, dlDb_Key(grp.block.b_index, L));
    int n = 2;
    for (int c = 0; rc == SQLITE_OK && c < 20; c++)
      if (grp.mask & (1u << c)) rc = sqlite3_bind_double(st, n++, grp.cols[c]);
    if (rc == SQLITE_OK) rc = sqlite3_step(st) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(handle);
    if (rc != SQLITE_OK) DBInterf_LogStatementFailure(handle, sqlite3_sql(st), rc);
    sqlite3_reset(st);
    if (rc != SQLITE_OK) return rc;
    // maxLogTimestamp only grows.
    if (L > dlDb.maxLogTimestamp) dlDb.maxLogTimestamp = L;
  }
  return 0;
}
