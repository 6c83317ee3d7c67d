// A data log in a throw-away root, with its clocks injected: the epoch the update side takes as
// "now" and the wall and monotonic clocks that the clock-jump check compares.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "DBInterf.h"
#include "DLDBHandler.h"
#include "DLUpdateHandler.h"
#include "TestDb.h"
#include "TestRoot.h"
#include "TimeUtil.h"

struct DataLogClock {
  static inline int64_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
  static inline int64_t wallShift = 0;     // how far the wall clock was set (a clock set back is negative)
  static int Read(clockid_t clock, timespec* t) {
    // The wall clock is "now"; the monotonic clock follows it except where the wall clock was set.
    t->tv_nsec = 0;
    t->tv_sec = static_cast<time_t>(clock == CLOCK_REALTIME ? now : now - 1600000000 - wallShift);
    return 0;
  }
};

class DataLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root.path("/usr/local/var"));
    DataLogClock::now = 1700000000;
    DataLogClock::wallShift = 0;
    TimeUtil_SetClock(DataLogClock::Read);
    ASSERT_EQ(DLUpdateHandler_Init(&busy), 0);
    db = DBInterf_GetDb(DBINTERF_DATALOG_WRITE);
    DBInterf_Exec(db, "PRAGMA synchronous = OFF");  // every test second commits; the disk need not wait
  }
  void TearDown() override {
    while (DLUpdateHandler_ProcessOne()) {
    }
    EXPECT_EQ(DLUpdateHandler_Destroy(), 0);
    TimeUtil_SetClock(nullptr);
  }
  // Runs every queued item.
  void Drain() {
    while (DLUpdateHandler_ProcessOne()) {
    }
  }
  void Bind(int id, int kind, unsigned interval, unsigned offset = 0) {
    ASSERT_EQ(DLUpdateHandler_AddLogBinding(id, kind, interval, offset), 1);
    Drain();
  }
  // One batch at the clock's time; the clock then moves on by a second.
  void Values(std::initializer_list<DataLogValue> v, int step = 1) {
    ASSERT_EQ(DLUpdateHandler_AddValues(static_cast<int>(DataLogClock::now), static_cast<unsigned>(v.size()),
                                        const_cast<DataLogValue*>(v.begin()), true),
              1);
    Drain();
    DataLogClock::now += step;
  }
  std::string Rows(const std::string& sql) {
    DBInterf_Commit(db);  // the per-second transaction
    return TestDb_Rows(db, sql);
  }
  TestRoot root;
  char busy = 0;
  sqlite3* db = nullptr;
};
