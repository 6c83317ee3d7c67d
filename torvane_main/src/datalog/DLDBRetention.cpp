// Retention of the data log: when free pages run short, the level with the largest weighted
// share of the estimated values loses its oldest slice (plain levels) or has it compressed into
// the next coarser level (smart-log levels).
#include <cstdio>
#include <string>
#include <vector>

#include "DBInterf.h"
#include "DLDBInternal.h"
#include "Log.h"
#include "WatchDog.h"

namespace {

// A query that yields no row counts as SQLITE_ERROR.
int dlDbRet_PragmaInt(sqlite3* h, const char* sql, int64_t* out) {
  dlDb_Stmt st;
  int rc = st.prepare(h, sql);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(st.s);
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
  *out = sqlite3_column_int64(st.s, 0);
  return SQLITE_OK;
}

// Binds only as many of a, b and c as the statement has parameters. Only the first step runs, and
// both SQLITE_DONE and SQLITE_ROW count as success.
int dlDbRet_Run(sqlite3* h, const char* sql, int64_t a, int64_t b, int64_t c = 0) {
  dlDb_Stmt st;
  int rc = st.prepare(h, sql);
  int n = rc == SQLITE_OK ? sqlite3_bind_parameter_count(st.s) : 0;
  if (rc == SQLITE_OK && n >= 1) rc = sqlite3_bind_int64(st.s, 1, a);
  if (rc == SQLITE_OK && n >= 2) rc = sqlite3_bind_int64(st.s, 2, b);
  if (rc == SQLITE_OK && n >= 3) rc = sqlite3_bind_int64(st.s, 3, c);
  if (rc == SQLITE_OK) rc = sqlite3_step(st.s);
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// Appends the b_index of every block of table db_nr to out.
int dlDbRet_Blocks(sqlite3* h, int db_nr, std::vector<int64_t>* out) {
  dlDb_Stmt st;
  int rc = st.prepare(h, "SELECT b_index FROM block WHERE db_nr = ?1");
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st.s, 1, db_nr);
  if (rc != SQLITE_OK) return rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) out->push_back(sqlite3_column_int64(st.s, 0));
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Raises the until_logtimestamp of a level (never lowers it), in the table and in RAM.
int dlDbRet_RaiseUntil(sqlite3* h, int db_nr_ext, uint32_t until) {
  // LevelIndex 0 means the level has no entry in RAM. The table row is then updated without the
  // check, and RAM is left alone.
  int level = DLDBHandler_LevelIndex(db_nr_ext);
  if (level && until <= dlDb.levels[level].until_logtimestamp) return SQLITE_OK;
  int rc = dlDbRet_Run(h, "UPDATE log_info SET until_logtimestamp = ?1 WHERE db_nr_ext = ?2", until, db_nr_ext);
  if (rc == SQLITE_OK && level) dlDb.levels[level].until_logtimestamp = until;
  return rc;
}

}  // namespace

void DLDBHandler_SetWatchDogEntry(WatchDogEntry* entry) { dlDb.watchDog = entry; }

// Pages the file may still grow by, plus pages on the freelist. For example, max 1000, count 900
// and freelist 50 give 150.
int DLDBHandler_GetFreePages(sqlite3* handle, int64_t* freePages) {
  int64_t max = 0, count = 0, freelist = 0;
  int rc = dlDbRet_PragmaInt(handle, "PRAGMA max_page_count", &max);
  if (rc == SQLITE_OK) rc = dlDbRet_PragmaInt(handle, "PRAGMA page_count", &count);
  if (rc == SQLITE_OK) rc = dlDbRet_PragmaInt(handle, "PRAGMA freelist_count", &freelist);
  if (rc == SQLITE_OK) *freePages = max - count + freelist;
  return rc;
}

// A pass that frees nothing ends the check: without estimates left there is nothing to choose,
// and repeating would only hold the thread until the watchdog ends the program.
int DLDBHandler_TrimDatabase(sqlite3* handle) {
  int64_t freePages = 0;
  int rc = DLDBHandler_GetFreePages(handle, &freePages);
  // Trimming starts only below DLDB_MIN_FREE_PAGES and then goes on until DLDB_TARGET_FREE_PAGES
  // is reached.
  if (rc != SQLITE_OK || freePages >= DLDB_MIN_FREE_PAGES) return rc;
  while (freePages < DLDB_TARGET_FREE_PAGES) {
    int level = 0;
    uint32_t until = 0;
    rc = DLDBHandler_ChooseLogsToDelete(handle, &level, &until);
    // Level 0 means no level has anything to give.
    if (rc != SQLITE_OK || level == 0) return rc;
    rc = DLDBHandler_DeleteLogs(handle, level, until);
    if (rc != SQLITE_OK) return rc;
    int64_t now = 0;
    rc = DLDBHandler_GetFreePages(handle, &now);
    if (rc != SQLITE_OK) return rc;
    if (now == freePages) {
      TVLOG_WARN("trimming level %i freed no pages (%lld free), ending the space check", level,
                 static_cast<long long>(now));
      return 0;
    }
    freePages = now;
    // The watchdog is fed after each freed slice, so a long trim does not trip it.
    if (dlDb.watchDog) WatchDog_Update(dlDb.watchDog);
  }
  return 0;
}

// Each level's share of all estimated values is divided by its ratio, and the largest result wins.
// For example, 600 of 1000 with ratio 2 gives 0.3, and 400 with ratio 1 gives 0.4, so the second
// level loses its oldest slice.
int DLDBHandler_ChooseLogsToDelete(sqlite3* handle, int* db_nr_ext, uint32_t* until) {
  *db_nr_ext = 0;
  *until = 0;
  int64_t sums[DLDB_LEVELS + 1]{};
  int64_t total = 0;
  {
    dlDb_Stmt st;
    int rc = st.prepare(handle,
                        "SELECT db_nr_ext, SUM(est_num_values) FROM table_size GROUP BY db_nr_ext ORDER BY db_nr_ext");
    if (rc != SQLITE_OK) return rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
      int level = DLDBHandler_LevelIndex(sqlite3_column_int(st.s, 0));
      int64_t sum = sqlite3_column_int64(st.s, 1);
      // Rows for levels unknown in RAM still count toward the total.
      if (level) sums[level] = sum;
      total += sum;
    }
    if (rc != SQLITE_DONE) return rc;
  }
  if (total == 0) return SQLITE_OK;
  int best = 0;
  double bestX = 0;
  for (int i = 1; i <= DLDB_LEVELS; i++) {
    const LogInfoEntry& e = dlDb.levels[i];
    // Skipping ratio 0 also keeps the division defined.
    if (e.ratio == 0 || sums[i] <= 0) continue;  // a level without estimates has nothing to give
    double x = (static_cast<double>(sums[i]) / static_cast<double>(total)) / e.ratio;
    if (best == 0 || x > bestX) {
      best = i;
      bestX = x;
    }
  }
  if (!best) return SQLITE_OK;
  int nr = dlDb.levels[best].db_nr_ext;
  int64_t stamp = 0;
  bool isNull = true;
  int rc = dlDb_SelectInt64(handle, "SELECT MIN(stamp) FROM table_size WHERE db_nr_ext = ?1", nr, 0, &stamp, &isNull);
  if (rc != SQLITE_OK && rc != SQLITE_DONE) return rc;
  *db_nr_ext = nr;
  *until = isNull ? 0 : static_cast<uint32_t>(stamp);
  return SQLITE_OK;
}

int DLDBHandler_DeleteLogs(sqlite3* handle, int db_nr_ext, uint32_t until) {
  // All steps share one transaction. Any failure is logged with the last step's text and rolled
  // back.
  int rc = DBInterf_BeginTransaction(handle);
  if (rc != SQLITE_OK) return rc;
  const char* what = "failure when deleting/compressing logs";
  bool smart = db_nr_ext >= 100 && db_nr_ext <= 104;
  // Plain levels lose the rows with logtimestamp 0 through until in each of their blocks.
  if (db_nr_ext == 1 || db_nr_ext == 2 || db_nr_ext == 3 || db_nr_ext == 50) {
    std::vector<int64_t> blocks;
    rc = dlDbRet_Blocks(handle, db_nr_ext, &blocks);
    std::string sql = std::string("DELETE FROM ") + dlDb_TableName(db_nr_ext) + " WHERE logstamp >= ?1 AND logstamp <= ?2";
    for (size_t i = 0; rc == SQLITE_OK && i < blocks.size(); i++)
      rc = dlDbRet_Run(handle, sql.c_str(), dlDb_Key(blocks[i], 0), dlDb_Key(blocks[i], until));
  } else if (smart) {
    rc = compressSmartLogs(handle, db_nr_ext, until);
  } else {
    // Any other level number only commits the empty transaction.
    return DBInterf_Commit(handle);
  }
  int64_t low = dlDb_Key(db_nr_ext, 0), high = dlDb_Key(db_nr_ext, until);
  // Smart levels below 104 pass their estimates on to the next level. The sum over this level's
  // stamps up to until is divided by d and stored under the next level's key at the newest stamp.
  if (rc == SQLITE_OK && smart && db_nr_ext < 104) {
    what = "failed to update table size";
    int next = db_nr_ext + 1;
    const LogInfoEntry& cur = dlDb.levels[DLDBHandler_LevelIndex(db_nr_ext)];
    const LogInfoEntry& nxt = dlDb.levels[DLDBHandler_LevelIndex(next)];
    // d is the ratio of the two intervals; for example, 60 and 300 give 5, and at level 100 this
    // is tripled to 15.
    int64_t d = cur.interval > 0 ? nxt.interval / cur.interval : 1;
    if (db_nr_ext == 100) d *= 3;
    if (d < 1) d = 1;
    int64_t top = 0, sum = 0;
    bool isNull = true;
    rc = dlDb_SelectInt64(handle, "SELECT MAX(stamp) FROM table_size WHERE stamp >= ?1 AND stamp <= ?2", low, high, &top,
                          &isNull);
    if (rc == SQLITE_DONE) rc = SQLITE_OK, isNull = true;
    if (rc == SQLITE_OK && !isNull) {
      rc = dlDb_SelectInt64(handle, "SELECT SUM(est_num_values) FROM table_size WHERE stamp >= ?1 AND stamp <= ?2", low,
                            top, &sum);
      int64_t stamp = dlDb_Key(next, static_cast<uint32_t>(top)) ;
      if (rc == SQLITE_OK)
        rc = dlDbRet_Run(handle,
                         "INSERT OR REPLACE INTO table_size (stamp, db_nr_ext, est_num_values) VALUES (?1, ?2, ?3)",
                         stamp, next, sum / d);
    }
  }
  // This level's estimates up to until are removed whether its rows were deleted or compressed.
  if (rc == SQLITE_OK) rc = dlDbRet_Run(handle, "DELETE FROM table_size WHERE stamp >= ?1 AND stamp <= ?2", low, high);
  if (rc == SQLITE_OK && smart && db_nr_ext < 104) {
    what = "failed to compress table size";
    int next = db_nr_ext + 1;
    const LogInfoEntry& nxt = dlDb.levels[DLDBHandler_LevelIndex(next)];
    int64_t nlow = dlDb_Key(next, 0);
    if (nxt.ratio == 0) {
      rc = dlDbRet_Run(handle, "DELETE FROM table_size WHERE stamp >= ?1 AND stamp <= ?2", nlow, dlDb_Key(next, until));
    } else if (nxt.interval > 60) {
      int64_t I = nxt.interval;
      int64_t B = I * 100 * (static_cast<int64_t>(until) / (I * 100));
      int64_t top = 0, sum = 0;
      bool isNull = true;
      rc = dlDb_SelectInt64(handle, "SELECT MAX(stamp) FROM table_size WHERE stamp >= ?1 AND stamp <= ?2",
                            dlDb_Key(next, static_cast<uint32_t>(B)), dlDb_Key(next, until), &top, &isNull);
      if (rc == SQLITE_DONE) rc = SQLITE_OK, isNull = true;
      if (rc == SQLITE_OK && !isNull)
        rc = dlDb_SelectInt64(handle, "SELECT SUM(est_num_values) FROM table_size WHERE stamp >= ?1 AND stamp <= ?2",
                              dlDb_Key(next, static_cast<uint32_t>(B)), top, &sum);
      if (rc == SQLITE_OK && !isNull)
        rc = dlDbRet_Run(handle, "DELETE FROM table_size WHERE stamp >= ?1 AND stamp < ?2",
                         dlDb_Key(next, static_cast<uint32_t>(B)), top);
      if (rc == SQLITE_OK && !isNull)
        rc = dlDbRet_Run(handle, "UPDATE table_size SET est_num_values = ?2 WHERE stamp = ?1", top, sum);
    }
  }
  if (rc == SQLITE_OK) {
    what = "failed to commit the reduction of logs";
    rc = DBInterf_Commit(handle);
  }
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("%s", what);
    TVLOG_ERROR("Got error code (%i) when deleting logs (db nr ext = %i, until_logtimestamp = %i). Performing rollback.",
                rc, db_nr_ext, static_cast<int>(until));
    DBInterf_Rollback(handle);
  }
  return rc;
}

// from is the target level's until, since rows already compressed up to it are skipped. to is
// until lowered so that to+1 is a multiple of the target interval. For example, interval 300 and
// until 1000 give 1001 % 300 = 101 and to 899.
int compressSmartLogs(sqlite3* handle, int db_nr_ext, uint32_t until) {
  int target = db_nr_ext + 1;
  int ti = DLDBHandler_LevelIndex(target);
  if (!ti || db_nr_ext < 100) return -1;
  int64_t from = 0;
  int rc = dlDb_SelectInt64(handle, "SELECT until_logtimestamp FROM log_info WHERE db_nr_ext = ?1", target, 0, &from);
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("failed to find 'until_logtimestamp' for db_nr_ext = %i", target);
    return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
  }
  int64_t It = dlDb.levels[ti].interval;
  uint32_t to = static_cast<uint32_t>(static_cast<int64_t>(until) - ((static_cast<int64_t>(until) + 1) % It));
  std::vector<int64_t> blocks;
  rc = dlDbRet_Blocks(handle, 100, &blocks);
  for (size_t i = 0; rc == SQLITE_OK && i < blocks.size(); i++)
    rc = DLDBHandler_CompressSmartLogsWithoutTimeAdjustment(handle, DLDBHandler_LevelIndex(db_nr_ext),
                                                            static_cast<int>(blocks[i]), static_cast<uint32_t>(from), to);
  // Compression runs on the blocks registered under db_nr 100. The target's until is then raised
  // to to, unless to is 0.
  if (rc == SQLITE_OK && to != 0) rc = dlDbRet_RaiseUntil(handle, target, to);
  return rc;
}

int DLDBHandler_CompressSmartLogsWithoutTimeAdjustment(sqlite3* handle, int levelIndex, int b_index, uint32_t from,
                                                       uint32_t to) {
  // Only levels from index 5 up to one below the last have a coarser level to compress into.
  if (levelIndex < 5 || levelIndex >= DLDB_LEVELS) return -1;
  const LogInfoEntry& src = dlDb.levels[levelIndex];
  const LogInfoEntry& dst = dlDb.levels[levelIndex + 1];
  int64_t Is = src.interval, It = dst.interval;
  // A target bucket is written only when it holds at least half the expected source rows. For
  // example, intervals 60 and 300 need 2 rows.
  int64_t minRows = (It / Is) / 2;
  static const char* const names[] = {"avg", "min", "max"};
  static const char* const fns[] = {"AVG", "MIN", "MAX"};
  // With a source interval of 1, all three series read block b_index. The avg series runs last
  // because its DELETE removes those b_index rows, which min and max must read first.
  for (int series : {1, 2, 0}) {
    int64_t s = Is == 1 ? b_index : b_index + series;
    int64_t t = b_index + series;
    std::string cols, aggs;
    for (int c = 1; c <= 20; c++) {
      cols += ", col" + std::to_string(c);
      aggs += std::string(", ") + fns[series] + "(col" + std::to_string(c) + ")";
    }
    // New rows get negative logstamps, -(target key + newest offset in the bucket). This keeps
    // them out of the positive ranges read and deleted here until the final flip.
    std::string sql = "REPLACE INTO smart_log (logstamp" + cols + ") SELECT -(?3 + MAX(logstamp - ?1))" + aggs +
                      " FROM smart_log WHERE logstamp > ?1 + " + std::to_string(from) + " AND logstamp <= ?1 + " +
                      std::to_string(to) + " GROUP BY (logstamp - ?1) / ?2 HAVING COUNT(*) >= " + std::to_string(minRows);
    int rc = dlDbRet_Run(handle, sql.c_str(), dlDb_Key(s, 0), It, dlDb_Key(t, 0));
    if (rc == SQLITE_OK)
      rc = dlDbRet_Run(handle, "DELETE FROM smart_log WHERE logstamp > ?1 AND logstamp <= ?2", dlDb_Key(t, from),
                       dlDb_Key(t, to));
    if (rc != SQLITE_OK) {
      TVLOG_ERROR("failed to compress to '%s'; db_nr_ext = %i, b_index = %i; from_logtimestamp = %i, to_logtimestamp = %i",
                  names[series], src.db_nr_ext, b_index, static_cast<int>(from), static_cast<int>(to));
      return rc;
    }
  }
  int64_t top = 0;
  bool isNull = true;
  // MAX(-logstamp) is the newest new row's full key, and RaiseUntil keeps its low 32 bits.
  int rc = dlDb_SelectInt64(handle, "SELECT MAX(-logstamp) FROM smart_log WHERE logstamp < 0", 0, 0, &top, &isNull);
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("failed to find logstamp");
    return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
  }
  if (!isNull) {
    rc = dlDbRet_RaiseUntil(handle, dst.db_nr_ext, static_cast<uint32_t>(top));
    if (rc != SQLITE_OK) {
      TVLOG_ERROR("failed to update log_info->until_logtimestamp; db_nr_ext = %i, new value = %i", dst.db_nr_ext,
                  static_cast<int>(static_cast<uint32_t>(top)));
      return rc;
    }
  }
  // Flipping the signs makes the new rows visible. OR REPLACE lets a new row overwrite any row
  // already at its key.
  rc = dlDb_Exec(handle, "UPDATE OR REPLACE smart_log SET logstamp = -logstamp WHERE logstamp < 0");
  if (rc != SQLITE_OK) TVLOG_ERROR("failed to make the new compressed logs visible");
  return rc;
}
