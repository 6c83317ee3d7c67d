// Reading a database in tests.
#pragma once

#include <sqlite3.h>

#include <string>

// The rows of a query as "a|b;c|d;" (null columns print as "NULL"), or "prepare failed".
inline std::string TestDb_Rows(sqlite3* db, const std::string& sql) {
  std::string out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "prepare failed";
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      out += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out += ";";
  }
  sqlite3_finalize(st);
  return out;
}
