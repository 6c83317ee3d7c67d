#include "DBWalBuffer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "TestRoot.h"

namespace {

sqlite3* openDb(const std::string& path, const char* vfs) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, vfs),
            SQLITE_OK);
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
}

long long count(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  long long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

std::string text(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  std::string s = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
  sqlite3_finalize(st);
  return s;
}

// One "second" of a log writer: rows spread over several tables, so that the commit holds many
// pages in several places of the file.
void writeSecond(sqlite3* db, int second) {
  for (int t = 0; t < 4; t++)
    for (int k = 0; k < 30; k++)
      exec(db, "INSERT INTO t" + std::to_string(t) + " VALUES (" + std::to_string(second * 1000 + k) +
                   ", randomblob(150))");
}

}  // namespace

// Written through the layer, read by connections of the standard one: every commit is there for
// the reader at once and nothing before it, spilled pages, checkpoints, restarts of the log and a
// rollback included; the files stay a sound database; and the appends went out in few writes.
TEST(DBWalBuffer, CommitsReachOtherConnectionsWholeAndTheFileStaysSound) {
  TestRoot root;
  ASSERT_NE(DBWalBuffer_VfsName(), nullptr);
  const std::string path = root.path("/wb.sqlite3");
  sqlite3* w = openDb(path, DBWalBuffer_VfsName());
  exec(w, "PRAGMA page_size = 1024; PRAGMA journal_mode = WAL; PRAGMA cache_size = 10; PRAGMA wal_autocheckpoint = 200");
  for (int t = 0; t < 4; t++) exec(w, "CREATE TABLE t" + std::to_string(t) + " (k INTEGER PRIMARY KEY, v BLOB)");
  sqlite3* r = openDb(path, nullptr);
  const DBWalBufferStats before = DBWalBuffer_Stats();

  long long rows = 0;
  for (int second = 1; second <= 40; second++) {
    exec(w, "BEGIN");
    writeSecond(w, second);
    // The small cache spills pages into the log before the commit; the reader sees none of it.
    EXPECT_EQ(count(r, "SELECT count(*) FROM t0") * 4, rows) << second;
    if (second % 7 == 0) {
      exec(w, "ROLLBACK");
    } else {
      exec(w, "COMMIT");
      rows += 120;
    }
    long long seen = 0;
    for (int t = 0; t < 4; t++) seen += count(r, "SELECT count(*) FROM t" + std::to_string(t));
    EXPECT_EQ(seen, rows) << second;
    if (second % 10 == 0) exec(w, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const DBWalBufferStats after = DBWalBuffer_Stats();
  EXPECT_GT(after.Appends - before.Appends, 4 * (after.Writes - before.Writes));
  // A commit larger than what the system layer writes in one call (held in the cache whole).
  exec(w, "PRAGMA cache_size = 2000; BEGIN");
  exec(w, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000) "
          "INSERT INTO t3 SELECT 900000 + x, randomblob(600) FROM n");
  exec(w, "COMMIT");
  EXPECT_EQ(count(r, "SELECT count(*) FROM t3"), rows / 4 + 1000);

  sqlite3_close(r);
  EXPECT_EQ(sqlite3_close(w), SQLITE_OK);
  sqlite3* check = openDb(path, nullptr);
  EXPECT_EQ(text(check, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(count(check, "SELECT count(*) FROM t3"), rows / 4 + 1000);
  sqlite3_close(check);
}

// Without the sync before a commit (a writer not in full synchronous mode) the appends still
// reach the file before SQLite shows the frames to readers; two writers of one file through the
// layer leave nothing behind either.
TEST(DBWalBuffer, FramesAreWrittenBeforeReadersAreShownThemWithoutASync) {
  TestRoot root;
  const std::string path = root.path("/wb2.sqlite3");
  sqlite3* w = openDb(path, DBWalBuffer_VfsName());
  exec(w, "PRAGMA page_size = 1024; PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF");
  for (int t = 0; t < 4; t++) exec(w, "CREATE TABLE t" + std::to_string(t) + " (k INTEGER PRIMARY KEY, v BLOB)");
  sqlite3* r = openDb(path, nullptr);
  sqlite3* w2 = openDb(path, DBWalBuffer_VfsName());
  for (int second = 1; second <= 10; second++) {
    sqlite3* writer = second % 2 ? w : w2;
    exec(writer, "BEGIN");
    writeSecond(writer, second);
    exec(writer, "COMMIT");
    EXPECT_EQ(count(r, "SELECT count(*) FROM t2"), second * 30) << second;
    EXPECT_EQ(count(second % 2 ? w2 : w, "SELECT count(*) FROM t1"), second * 30) << second;
  }
  sqlite3_close(w2);
  sqlite3_close(w);
  EXPECT_EQ(text(r, "PRAGMA integrity_check"), "ok");
  sqlite3_close(r);
}
