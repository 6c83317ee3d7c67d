#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "Log.h"
#include "PBDBWriteBack.h"
#include "PbDbFixture.h"
#include "TimeUtil.h"

namespace {

// A type with ten rows whose Value changes at run time; each row write takes 10 ms on the
// injected clock.
constexpr int wbRows = 10;
constexpr int32_t wbRetry = 0x80;
struct WbRow {
  bool valid;
  double value;
  int32_t flags;
};
WbRow wbTable[wbRows + 1];
int wbHighest = wbRows;
sqlite3_stmt* wbStatement = nullptr;
int64_t wbNowMs = 0;
std::vector<std::string> wbLog;

int wbClock(clockid_t, timespec* t) {
  *t = timespec{static_cast<time_t>(wbNowMs / 1000), static_cast<long>(wbNowMs % 1000) * 1000000};
  return 0;
}
int32_t* wbFlags(int index) {
  return index >= 1 && index <= wbRows && wbTable[index].valid ? &wbTable[index].flags : nullptr;
}
int wbPending() {
  int n = 0;
  for (int i = 1; i <= wbRows; ++i) n += wbTable[i].valid && wbTable[i].flags;
  return n;
}
int wbHighestIndex() { return wbHighest; }
int wbBind(sqlite3_stmt* st, int index) {
  wbNowMs += 10;
  int rc = sqlite3_bind_double(st, 1, wbTable[index].value);
  return rc == SQLITE_OK ? sqlite3_bind_int(st, 2, index) : rc;
}
void wbSink(unsigned level, const char* line) {
  std::string text(line);
  wbLog.push_back(std::to_string(level) + " " + text.substr(text.find(": ") + 2));
  // Logged under the caller, but for the failed write's own line, which the database module writes.
  if (text.find("Could not write to the table") == std::string::npos) {
    EXPECT_NE(text.find("wbUpdateValuesToDb()"), std::string::npos) << text;
  }
}

PBWriteBack wbDesc = {&wbStatement, nullptr, wbRetry, wbPending, wbHighestIndex, wbFlags, wbBind, {}, 1, {}, {}};

int wbUpdateValuesToDb(int64_t budgetMs) { return PBDBHandler_WriteBack(&wbDesc, budgetMs); }

class WriteBack : public PbDbFixture {
 protected:
  void SetUp() override {
    PbDbFixture::SetUp();
    exec("CREATE TABLE WB (i INTEGER PRIMARY KEY, Value DOUBLE)");
    for (int i = 1; i <= wbRows; ++i) {
      exec("INSERT INTO WB VALUES (" + std::to_string(i) + ", 0)");
      wbTable[i] = {true, 0, 0};
    }
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE WB SET Value = ?1 WHERE i = ?2", -1, &wbStatement, nullptr), SQLITE_OK);
    wbDesc.Cursor = 1;
    wbHighest = wbRows;
    wbNowMs = 1000000;
    wbLog.clear();
    Log_ResetLimits();  // what earlier tests logged does not hold back this one's lines
    TimeUtil_SetClock(wbClock);
    const LogDeps logDeps{wbSink};
    Log_SetDeps(&logDeps);
  }
  void TearDown() override {
    Log_SetDeps(nullptr);
    TimeUtil_SetClock(nullptr);
    sqlite3_finalize(wbStatement);
    wbStatement = nullptr;
    PbDbFixture::TearDown();
  }
  void change(std::initializer_list<int> indexes) {
    for (int i : indexes) {
      wbTable[i].value = i * 1.5;
      wbTable[i].flags |= 1;
    }
  }
  std::string stored() { return rows("SELECT i FROM WB WHERE Value != 0 ORDER BY i"); }
  std::string flagged() {
    std::string out;
    for (int i = 1; i <= wbRows; ++i)
      if (wbTable[i].flags) out += std::to_string(i) + (wbTable[i].flags & wbRetry ? "r;" : ";");
    return out;
  }
};

}  // namespace

TEST_F(WriteBack, StopsOnTimeAndContinuesWhereItStopped) {
  change({2, 4, 6, 8, 10});
  // Rows 2, 4 and 6 take 30 ms: the budget of 25 ms runs out after row 6.
  EXPECT_EQ(wbUpdateValuesToDb(25), 3);
  EXPECT_EQ(wbLog, std::vector<std::string>{"7 BREAK ON TIME"});
  EXPECT_EQ(stored(), "2;4;6;");
  EXPECT_EQ(flagged(), "8;10;");
  EXPECT_EQ(wbDesc.Cursor, 7);
  // The next call starts behind row 6 and stops as soon as the pending rows are done.
  wbLog.clear();
  EXPECT_EQ(wbUpdateValuesToDb(1000), 2);
  EXPECT_EQ(wbLog, std::vector<std::string>{});
  EXPECT_EQ(stored(), "2;4;6;8;10;");
  EXPECT_EQ(flagged(), "");
  EXPECT_EQ(wbUpdateValuesToDb(1000), 0);  // nothing pending: no transaction at all
}

// Each call with no time left handles one index and moves on, so every row is reached in turn;
// a cursor left beyond a shrunken table starts again at 1.
TEST_F(WriteBack, ZeroBudgetStillWalksEveryIndex) {
  change({1, 3, 5});
  wbDesc.Cursor = 9;
  wbHighest = 5;
  std::vector<int> attempted;
  for (int call = 0; call < 5; ++call) attempted.push_back(wbUpdateValuesToDb(0));
  EXPECT_EQ(attempted, (std::vector<int>{1, 0, 1, 0, 1}));
  EXPECT_EQ(stored(), "1;3;5;");
  EXPECT_EQ(wbLog.size(), 4u);  // the last call ends because the pending rows are done

  // An overrun second leaves the rows for later and says so.
  change({2});
  wbLog.clear();
  EXPECT_EQ(wbUpdateValuesToDb(-3), 0);
  EXPECT_EQ(wbLog, std::vector<std::string>{"4 time to run is to small. MillisToRun=-3 ms"});
  EXPECT_EQ(flagged(), "2;");
}

TEST_F(WriteBack, FailingRowIsRetriedOnceThenDropped) {
  exec("CREATE TRIGGER no_four BEFORE UPDATE ON WB WHEN NEW.i = 4 BEGIN SELECT RAISE(ABORT, 'no'); END");
  change({3, 4, 5});
  EXPECT_EQ(wbUpdateValuesToDb(1000), 3);
  EXPECT_EQ(stored(), "3;5;");  // the failed row does not undo the others
  EXPECT_EQ(flagged(), "4r;");
  // The failed row tells its table and SQLite's message; its retry within the same second only
  // counts, and the round's own line follows.
  const std::string failed = "3 Could not write to the table WB: no (19)";
  EXPECT_EQ(wbLog, std::vector<std::string>{failed});
  EXPECT_EQ(wbUpdateValuesToDb(1000), 1);
  EXPECT_EQ(flagged(), "");
  EXPECT_EQ(wbLog, (std::vector<std::string>{failed, "3 update errors 1!"}));

  // Without a statement every row fails the same way.
  sqlite3_stmt* saved = wbStatement;
  wbStatement = nullptr;
  change({6});
  EXPECT_EQ(wbUpdateValuesToDb(1000), 1);
  EXPECT_EQ(flagged(), "6r;");
  wbStatement = saved;
}

// Changes stay marked until the transaction that wrote them has committed.
TEST_F(WriteBack, FailedCommitKeepsEveryChangeForTheNextCall) {
  change({1, 7});
  sqlite3_commit_hook(db, [](void*) { return 1; }, nullptr);
  EXPECT_EQ(wbUpdateValuesToDb(1000), 2);
  EXPECT_EQ(wbLog, std::vector<std::string>{"3 made a ROLLBACK!"});
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(flagged(), "1;7;");
  EXPECT_NE(sqlite3_get_autocommit(db), 0);

  sqlite3_commit_hook(db, nullptr, nullptr);
  EXPECT_EQ(wbUpdateValuesToDb(1000), 2);
  EXPECT_EQ(stored(), "1;7;");
  EXPECT_EQ(flagged(), "");
}

TEST_F(WriteBack, TypeTextsReplaceTheUsualOnes) {
  static PBWriteBack curves = {&wbStatement, nullptr, 2, nullptr, wbHighestIndex, wbFlags, wbBind,
                        {"time to run is to small, MillisToRun=%lld ms", nullptr, nullptr, "update errors %i!\n"},
                        0, {}, {}};
  change({2});
  wbTable[2].flags |= 2;
  exec("CREATE TRIGGER no_two BEFORE UPDATE ON WB WHEN NEW.i = 2 BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto run = [&](int64_t budget) { return pbdbHandler_WriteBack(&curves, budget, __FILE__, "wbUpdateValuesToDb", 1); };
  EXPECT_EQ(run(-1), 0);
  EXPECT_EQ(run(100), 1);  // pending rows counted by the loop itself
  EXPECT_EQ(wbLog, (std::vector<std::string>{"4 time to run is to small, MillisToRun=-1 ms",
                                              "3 Could not write to the table WB: no (19)", "3 update errors 1!\n"}));
}
