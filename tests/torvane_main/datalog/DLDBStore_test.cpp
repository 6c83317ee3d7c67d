// The data-log store: schema, logtimestamp periods, bindings and value rows.
#include <cmath>
#include <limits>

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

TEST_F(DataLogTest, NewDatabaseEndsAtLastVersionWithOneDayAlignedPeriod) {
  EXPECT_EQ(Rows("SELECT version FROM table_versions WHERE table_name = 'datalog_tables'"), "20;");
  EXPECT_EQ(Rows("SELECT db_nr_ext, interval, ratio FROM log_info"),
            "1|1|20;2|3600|20;3|86400|20;50|0|20;100|1|16;101|60|12;102|900|12;103|3600|8;104|86400|0;");
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM logtimestamp_offset"), 1);
  uint32_t first = DLDBHandler_EpochToLogTimestamp(DataLogClock::now);
  EXPECT_GE(first, 90000u);
  EXPECT_LT(first, 90000u + 86400u);
  EXPECT_EQ(first % 86400, DataLogClock::now % 86400);
  EXPECT_EQ(DLDBHandler_LogTimestampToEpoch(first), DataLogClock::now);

  // The first batch after a start leaps to a new period, more than 25 hours ahead.
  Bind(1, 0, 1);
  Values({{1, 1.0}});
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM logtimestamp_offset"), 2);
  uint32_t after = static_cast<uint32_t>(Int(db, "SELECT logstamp FROM log1") & 0xFFFFFFFF);
  EXPECT_EQ(after % 86400, (DataLogClock::now - 1) % 86400);

  // After a restart the stamps leap at least 90000 above the highest in use.
  Drain();
  ASSERT_EQ(DLUpdateHandler_Destroy(), 0);
  ASSERT_EQ(DLUpdateHandler_Init(&busy), 0);
  db = DBInterf_GetDb(DBINTERF_DATALOG_WRITE);
  Values({{1, 2.0}});
  uint32_t restarted = static_cast<uint32_t>(Int(db, "SELECT MAX(logstamp) FROM log1") & 0xFFFFFFFF);
  EXPECT_GE(restarted, after + 90000u);
  EXPECT_LT(restarted, after + 90000u + 86400u);
  EXPECT_EQ(restarted % 86400, (DataLogClock::now - 1) % 86400);
}

TEST_F(DataLogTest, ClockSetBackStartsNewPeriodAndStampsKeepIncreasing) {
  Bind(1, 0, 1);
  Values({{1, 1.0}});
  Values({{1, 2.0}});
  int periods = static_cast<int>(Int(db, "SELECT COUNT(*) FROM logtimestamp_offset"));
  // A clock set forward needs no new period.
  DataLogClock::wallShift = 120;
  DataLogClock::now += 120;
  Values({{1, 3.0}});
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM logtimestamp_offset"), periods);
  // Set back by an hour: a new period, and the stamps still grow.
  DataLogClock::wallShift = 120 - 3600;
  DataLogClock::now -= 3600;
  Values({{1, 4.0}});
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM logtimestamp_offset"), periods + 1);
  EXPECT_EQ(Rows("SELECT col1 FROM log1 ORDER BY logstamp"), "1.0;2.0;3.0;4.0;");
  // An epoch inside the older period never maps at or beyond the first stamp of the next one.
  int64_t since = Int(db, "SELECT since_epoch FROM logtimestamp_offset ORDER BY rowid DESC LIMIT 1");
  EXPECT_LT(DLDBHandler_EpochToLogTimestamp(since - 1), DLDBHandler_EpochToLogTimestamp(since));
  EXPECT_EQ(DLDBHandler_EpochToLogTimestamp(since + 3500) + 1, DLDBHandler_EpochToLogTimestamp(since + 3501));
}

TEST_F(DataLogTest, BindingsFillBlocksAndReuseFreedColumns) {
  for (int id = 1; id <= 21; id++) ASSERT_EQ(DLUpdateHandler_AddLogBinding(id, 0, 60, 5), 1);
  Drain();
  EXPECT_EQ(Rows("SELECT b_index, used_columns FROM block WHERE db_nr = 1 ORDER BY b_index"), "1|20;2|1;");
  Bind(21, 0, 60, 5);  // an existing binding changes nothing
  EXPECT_EQ(Rows("SELECT db_nr, b_index, column_nr FROM binding WHERE lv_id = 21"), "1|2|1;");
  ASSERT_EQ(DLUpdateHandler_RemoveLogBinding(7), 1);
  Drain();
  Bind(22, 0, 60, 5);
  EXPECT_EQ(Rows("SELECT db_nr, b_index, column_nr FROM binding WHERE lv_id = 22"), "1|1|7;");

  struct Case {
    int id, kind;
    unsigned interval, offset;
    const char* binding;
  };
  const Case cases[] = {
      {30, 1, 1, 0, "100|1|1"},      {31, 0, 3600, 0, "2|1|1"},   {32, 0, 86400, 0, "3|1|1"},
      {33, 2, 0, 0, "50|1|1"},       {34, 2, 0, 0, "50|2|1"},     {35, 3, 900, 0, "1|3|1"},
  };
  for (const Case& c : cases) {
    Bind(c.id, c.kind, c.interval, c.offset);
    EXPECT_EQ(Rows("SELECT db_nr, b_index, column_nr FROM binding WHERE lv_id = " + std::to_string(c.id)),
              std::string(c.binding) + ";")
        << c.id;
  }
  EXPECT_EQ(Rows("SELECT is_aggregated FROM binding WHERE lv_id = 35"), "1;");
  // Smart-log blocks own three key ranges each.
  for (int id = 40; id < 60; id++) ASSERT_EQ(DLUpdateHandler_AddLogBinding(id, 1, 1, 0), 1);
  Drain();
  EXPECT_EQ(Rows("SELECT b_index FROM block WHERE db_nr = 100 ORDER BY b_index"), "1;4;");
  sqlite3* h = db;
  EXPECT_EQ(DLDBHandler_EventAddLogBinding(h, 60, 0, 0, 0), -2);
  EXPECT_EQ(DLDBHandler_EventAddLogBinding(h, 61, 4, 60, 0), -1);
  // A plain value whose offset is not below its interval is refused before it is queued.
  EXPECT_EQ(DLUpdateHandler_AddLogBinding(62, 0, 60, 60), 0);
}

TEST_F(DataLogTest, BatchWritesOneRowPerBlockKeepingPrecision) {
  Bind(1, 0, 1);
  Bind(2, 0, 1);
  Bind(3, 0, 3600);
  Bind(4, 2, 0);
  Values({{1, 1.25e-9}, {2, std::numeric_limits<double>::quiet_NaN()}, {3, 7.5}, {4, -2.0}, {99, 5.0}});
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM log1"), 1);
  EXPECT_EQ(Rows("SELECT col1 * 1e9, col2 FROM log1"), "1.25|NULL;");
  EXPECT_EQ(Rows("SELECT col1 FROM log2"), "7.5;");
  EXPECT_EQ(Rows("SELECT col1 FROM change_log"), "-2.0;");
  // A batch whose only value of a block is NaN still makes the row; a later batch of the same
  // second fills in its column.
  DataLogClock::now -= 1;
  Values({{2, std::numeric_limits<double>::quiet_NaN()}}, 0);
  Values({{2, 3.0}});
  EXPECT_EQ(Rows("SELECT col1 * 1e9, col2 FROM log1"), "1.25|3.0;");
}

// While the data log cannot write, the table tells it at most once a second; when the writes
// resume, the seconds whose values were lost are logged once.
TEST_F(DataLogTest, FailedWritesAreToldAndTheGapLoggedWhenTheyResume) {
  LogCapture log;
  Bind(1, 0, 1);
  Values({{1, 1.0}});
  ASSERT_EQ(DBInterf_Exec(db, "CREATE TRIGGER full BEFORE INSERT ON log1 BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
            SQLITE_OK);
  const time_t first = static_cast<time_t>(DataLogClock::now);
  Values({{1, 2.0}}, 0);
  Values({{1, 3.0}});  // the same second: counted, not told
  EXPECT_EQ(log.Count("Could not write to the table log1: disk full"), 1);
  const time_t last = static_cast<time_t>(DataLogClock::now);
  Values({{1, 4.0}});
  EXPECT_EQ(log.Count("Could not write to the table log1: disk full"), 2);
  EXPECT_EQ(log.Count("1 more failed since the last report"), 1);
  EXPECT_EQ(log.Count("Data log writes resumed"), 0);
  ASSERT_EQ(DBInterf_Exec(db, "DROP TRIGGER full"), SQLITE_OK);
  Values({{1, 5.0}});
  Values({{1, 6.0}});
  char from[32], to[32];
  ASSERT_GT(TimeUtil_FormatTime(first, from, sizeof from), 0);
  ASSERT_GT(TimeUtil_FormatTime(last, to, sizeof to), 0);
  EXPECT_EQ(log.Count(std::string("Data log writes resumed; the values from ") + from + " to " + to + " were not stored"),
            1);
  EXPECT_EQ(log.Count("Data log writes resumed"), 1);
  EXPECT_EQ(Rows("SELECT col1 FROM log1 ORDER BY logstamp"), "1.0;5.0;6.0;");
}

}  // namespace
