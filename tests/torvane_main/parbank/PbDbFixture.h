// A throw-away root with an empty parameter database opened as connection 1.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "DBInterf.h"
#include "TestDb.h"
#include "TestRoot.h"

class PbDbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("/usr/local/var/pbank.sqlite3", "");
    ASSERT_EQ(DBInterf_Open(DBINTERF_PARBANK), 0);
    db = DBInterf_GetDb(DBINTERF_PARBANK);
  }
  void TearDown() override { EXPECT_EQ(DBInterf_Close(DBINTERF_PARBANK), 0); }

  void exec(const std::string& sql) { ASSERT_EQ(DBInterf_Exec(db, sql.c_str()), SQLITE_OK) << sql; }
  // The rows of a query as "a|b;c|d;" (null columns print as "NULL").
  std::string rows(const std::string& sql) {
    return TestDb_Rows(db, sql);
  }

  TestRoot root;
  sqlite3* db = nullptr;
};
