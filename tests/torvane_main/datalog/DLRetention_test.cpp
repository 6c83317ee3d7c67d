// Retention: the choice of the level to trim, deletion down to the free-page band, and the
// compression of the one-second smart log into minutes.
#include <string>

#include "DataLogFixture.h"
#include "LogCapture.h"

namespace {

int64_t Int(sqlite3* db, const std::string& sql) {
  int64_t v = -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

std::string Key(int64_t high, int64_t low) { return std::to_string((high << 32) + low); }

TEST_F(DataLogTest, EqualEstimatesTrimTheSmallestRatioFirstAndNeverTheLastLevel) {
  DBInterf_Commit(db);
  ASSERT_EQ(DBInterf_Exec(db, "DELETE FROM table_size"), SQLITE_OK);  // the markers a new database starts with
  for (int level : {1, 100, 101, 102, 103, 104})
    ASSERT_EQ(DBInterf_Exec(db, ("INSERT INTO table_size VALUES (" + Key(level, 100000 + level) + ", " +
                                 std::to_string(level) + ", 5000)").c_str()),
              SQLITE_OK);
  int level = 0;
  uint32_t until = 0;
  ASSERT_EQ(DLDBHandler_ChooseLogsToDelete(db, &level, &until), 0);
  EXPECT_EQ(level, 103);
  EXPECT_EQ(until, 100103u);
  ASSERT_EQ(DBInterf_Exec(db, "DELETE FROM table_size WHERE db_nr_ext <> 104"), SQLITE_OK);
  ASSERT_EQ(DLDBHandler_ChooseLogsToDelete(db, &level, &until), 0);
  EXPECT_EQ(level, 0);
}

TEST_F(DataLogTest, CompressionKeepsOnlyMinutesWithEnoughSeconds) {
  Bind(1, 1, 1);
  DBInterf_Commit(db);
  // Minute 2000 (logtimestamps 120000..120059) has 30 one-second rows, minute 2001 only 29.
  auto put = [&](int64_t lts, double v) {
    ASSERT_EQ(DBInterf_Exec(db, ("INSERT INTO smart_log (logstamp, col1) VALUES (" + Key(1, lts) + ", " +
                                 std::to_string(v) + ")").c_str()),
              SQLITE_OK);
  };
  for (int s = 0; s < 30; s++) put(120000 + 2 * s, s);
  for (int s = 0; s < 29; s++) put(120060 + 2 * s, 100 + s);
  put(120200, 7);  // beyond the window: stays a one-second row
  ASSERT_EQ(compressSmartLogs(db, 100, 120130), 0);
  EXPECT_EQ(TestDb_Rows(db, "SELECT logstamp - " + Key(1, 0) + ", col1 FROM smart_log WHERE logstamp < " + Key(2, 0) +
                                " ORDER BY logstamp"),
            "120058|14.5;120200|7.0;");
  EXPECT_EQ(TestDb_Rows(db, "SELECT logstamp - " + Key(2, 0) + ", col1 FROM smart_log WHERE logstamp >= " + Key(2, 0) +
                                " AND logstamp < " + Key(3, 0)),
            "120058|0.0;");
  EXPECT_EQ(TestDb_Rows(db, "SELECT logstamp - " + Key(3, 0) + ", col1 FROM smart_log WHERE logstamp >= " + Key(3, 0)),
            "120058|29.0;");
  EXPECT_EQ(DLDBHandler_GetLogInfo(DLDBHandler_LevelIndex(101))->until_logtimestamp, 120119u);
  EXPECT_EQ(Rows("SELECT until_logtimestamp FROM log_info WHERE db_nr_ext = 101"), "120119;");
  // The window's end never goes back.
  ASSERT_EQ(compressSmartLogs(db, 100, 60000), 0);
  EXPECT_EQ(Rows("SELECT until_logtimestamp FROM log_info WHERE db_nr_ext = 101"), "120119;");
}

TEST_F(DataLogTest, TrimmingDeletesOldestSlicesUntilTheFreeBandIsReached) {
  Bind(1, 0, 1);
  Values({{1, 1.0}});
  DBInterf_Commit(db);
  ASSERT_EQ(DBInterf_Exec(db, "DELETE FROM table_size"), SQLITE_OK);
  // About 2500 pages of one-second rows in block 1, with one estimate row per 1000 of them.
  ASSERT_EQ(DBInterf_Exec(db, ("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 30000) "
                               "INSERT INTO log1 (logstamp, col1, col2, col3, col4, col5, col6, col7, col8, col9, col10, "
                               "col11, col12, col13, col14, col15, col16, col17, col18, col19, col20) SELECT " +
                               Key(1, 0) + " + 1000 + x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x "
                                           "FROM n")
                                  .c_str()),
            SQLITE_OK);
  for (int k = 1; k <= 12; k++)
    ASSERT_EQ(DBInterf_Exec(db, ("INSERT INTO table_size VALUES (" + Key(1, 1000 + 2500 * k) + ", 1, 50000)").c_str()),
              SQLITE_OK);
  int64_t pages = Int(db, "PRAGMA page_count");
  ASSERT_GT(pages, 2000);
  int64_t freePages = 0;
  // 1400 free pages: nothing happens.
  ASSERT_EQ(DBInterf_Exec(db, ("PRAGMA max_page_count = " + std::to_string(pages + 1400)).c_str()), SQLITE_OK);
  ASSERT_EQ(DLDBHandler_TrimDatabase(db), 0);
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM log1"), 30001);
  // 500 free pages: the oldest slices go until at least 1500 are free, and no more than needed.
  ASSERT_EQ(DBInterf_Exec(db, ("PRAGMA max_page_count = " + std::to_string(pages + 500)).c_str()), SQLITE_OK);
  ASSERT_EQ(DLDBHandler_TrimDatabase(db), 0);
  ASSERT_EQ(DLDBHandler_GetFreePages(db, &freePages), 0);
  EXPECT_GE(freePages, 1500);
  int64_t left = Int(db, "SELECT COUNT(*) FROM log1");
  EXPECT_LT(left, 30001);
  EXPECT_GT(left, 10000);
  // What is left is the newest rows, from the start of a slice, and the estimates of the deleted
  // slices are gone.
  EXPECT_EQ(Int(db, "SELECT MAX(logstamp) - " + Key(1, 1000) + " FROM log1 WHERE logstamp < " + Key(1, 90000)), 30000);
  int64_t oldest = Int(db, "SELECT MIN(logstamp) - " + Key(1, 0) + " FROM log1");
  EXPECT_EQ((oldest - 1001) % 2500, 0) << oldest;
  EXPECT_EQ(Int(db, "SELECT MIN(stamp) - " + Key(1, 0) + " FROM table_size WHERE db_nr_ext = 1"), oldest - 1 + 2500);

  // With nothing left to choose, the check ends instead of looping.
  LogCapture log;
  ASSERT_EQ(DBInterf_Exec(db, "DELETE FROM table_size"), SQLITE_OK);
  ASSERT_EQ(DBInterf_Exec(db, ("PRAGMA max_page_count = " + std::to_string(Int(db, "PRAGMA page_count") + 100)).c_str()),
            SQLITE_OK);
  EXPECT_EQ(DLDBHandler_TrimDatabase(db), 0);
}

}  // namespace
