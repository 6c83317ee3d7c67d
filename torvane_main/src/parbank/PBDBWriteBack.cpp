// The common write-back loop of fast-changing values.
#include "Mutex.h"
#include "PBDBWriteBack.h"

#include <sqlite3.h>

#include <cstdio>
#include <ctime>

#include "DBInterf.h"
#include "TimeUtil.h"

namespace {

enum { pbWriteBack_TooSmall, pbWriteBack_Break, pbWriteBack_Rollback, pbWriteBack_Errors };

// Logs one message of a type's write-back with the caller's file, function and line in the
// prefix and the type's own rate-limit record per message.
void pbWriteBack_Log(PBWriteBack* wb, int slot, unsigned level, const char* text, long long number, const char* file,
                     const char* function, int line) {
  char message[160];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (slot == pbWriteBack_TooSmall)
    snprintf(message, sizeof message, text, number);
  else
    snprintf(message, sizeof message, text, static_cast<int>(number));
#pragma GCC diagnostic pop
  char prefix[16];
  Log_Write(&wb->LogSites[slot], prefix, TV_LOG_RESET_CHECK, level, TV_LOG_MAXLEVEL, TV_LOG_DEST, "%s%s>%s():%i: %s",
            prefix, Log_SourceName(file), function, line, message);
}

// One row: reset, bind, step. True when the row reached the database.
bool pbWriteBack_WriteRow(PBWriteBack* wb, int index) {
  sqlite3_stmt* st = wb->Statement ? *wb->Statement : nullptr;
  if (!st || sqlite3_reset(st) != SQLITE_OK || !wb->Bind || wb->Bind(st, index) != SQLITE_OK) return false;
  int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) DBInterf_LogStatementFailure(sqlite3_db_handle(st), sqlite3_sql(st), rc);
  sqlite3_reset(st);  // releases the statement's hold on the database before the COMMIT
  return rc == SQLITE_DONE;
}

using pbWriteBack_Lock = MutexGuard;

}  // namespace

int pbdbHandler_WriteBack(PBWriteBack* wb, int64_t budgetMs, const char* file, const char* function, int line) {
  if (!wb || !wb->Flags || !wb->HighestIndex) return 0;
  const PBWriteBackTexts& t = wb->Texts;
  if (budgetMs < 0) {
    pbWriteBack_Log(wb, pbWriteBack_TooSmall, 4u, t.TooSmall ? t.TooSmall : "time to run is to small. MillisToRun=%lld ms",
                    budgetMs, file, function, line);
    return 0;
  }
  int highest = wb->HighestIndex();
  int pending = 0;
  if (wb->PendingCount) {
    pending = wb->PendingCount();
  } else {
    for (int i = 1; i <= highest; ++i) {
      const int32_t* f = wb->Flags(i);
      if (f && *f) ++pending;
    }
  }
  if (pending <= 0 || highest < 1) return 0;

  timespec start{};
  TimeUtil_ReadClock(CLOCK_MONOTONIC, &start);
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db || DBInterf_BeginTransaction(db) != SQLITE_OK) return 0;

  int attempted = 0, visited = 0, errors = 0;
  {
    // The lock is kept until the flags have followed the outcome of the COMMIT, so that no change
    // made in between can be cleared unwritten.
    pbWriteBack_Lock lock(wb->Mutex);
    highest = wb->HighestIndex();
    wb->Written.clear();
    wb->Written.reserve(static_cast<size_t>(pending));
    while (highest >= 1) {
      if (wb->Cursor < 1 || wb->Cursor > highest) wb->Cursor = 1;
      int index = wb->Cursor++;
      int32_t* flags = wb->Flags(index);
      if (flags && *flags) {
        if (pbWriteBack_WriteRow(wb, index)) {
          wb->Written.push_back(index);
        } else if (*flags & wb->RetryFlag) {
          *flags = 0;  // failed twice: the change is dropped
          ++errors;
        } else {
          *flags |= wb->RetryFlag;
        }
        ++attempted;
      }
      ++visited;
      if (attempted >= pending || visited >= highest) break;
      if (TimeUtil_MsSinceTimespec(&start) >= budgetMs) {
        pbWriteBack_Log(wb, pbWriteBack_Break, 7u, t.BreakOnTime ? t.BreakOnTime : "BREAK ON TIME", 0, file, function,
                        line);
        break;
      }
    }

    int rc = DBInterf_Commit(db);
    if (rc != SQLITE_OK) {
      DBInterf_Rollback(db);
      pbWriteBack_Log(wb, pbWriteBack_Rollback, 3u, t.Rollback ? t.Rollback : "made a ROLLBACK!", rc, file, function,
                      line);
    } else {
      for (int32_t index : wb->Written)
        if (int32_t* flags = wb->Flags(index)) *flags = 0;
    }
    wb->Written.clear();
  }
  if (errors)
    pbWriteBack_Log(wb, pbWriteBack_Errors, 3u, t.UpdateErrors ? t.UpdateErrors : "update errors %i!", errors, file,
                    function, line);
  return attempted;
}
