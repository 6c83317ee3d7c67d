// The parameter bank a benchmark works on: a throw-away root with an empty parameter database,
// opened, with the request pool and the language table ready. A benchmark that cannot set this
// up has nothing to measure, so every failure aborts.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "DBInterf.h"
#include "LangRes.h"
#include "PBReqCommon.h"
#include "RootPath.h"

inline sqlite3* BenchBank_Open() {
  char dir[] = "/tmp/tvbench.XXXXXX";
  if (!mkdtemp(dir)) abort();
  setenv("TORVANE_ROOT", dir, 1);
  RootPath_Reload();
  std::string var = std::string(dir) + "/usr/local/var";
  mkdir((std::string(dir) + "/usr").c_str(), 0700);
  mkdir((std::string(dir) + "/usr/local").c_str(), 0700);
  mkdir(var.c_str(), 0700);
  if (FILE* f = fopen((var + "/pbank.sqlite3").c_str(), "w")) fclose(f);
  if (DBInterf_Open(DBINTERF_PARBANK) != 0) abort();
  PBReqCommon_InitPool();
  LangRes_CheckTableHandler();
  return DBInterf_GetDb(DBINTERF_PARBANK);
}

inline void BenchBank_Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
    abort();
  }
}
