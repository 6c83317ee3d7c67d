// Write-back of values that change at run time (channel values, override values, curve points,
// ...). Each such type describes its rows with a PBWriteBack record and calls
// PBDBHandler_WriteBack from its own *_UpdateValuesToDb once per pass with the milliseconds the
// cycle still allows. One call runs one transaction on the parameter database and one prepared
// statement of the type, continues round-robin where the previous call stopped, and stops when
// the pending rows are done, after one round, or when the budget is used up ("BREAK ON TIME").
//
// Change flags: a non-zero word marks a row to be written. A row whose write fails gets the
// retry bit and is tried again at a later call; a second failure drops the change (counted in
// "update errors"). The flags of written rows are cleared only once the transaction has
// committed: after a failed COMMIT (rolled back) every row keeps its flags for the next call.
// The cursor moves past every index it handles, so a budget of 0 still walks the whole table
// over successive calls instead of handling the same index again and again.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "Log.h"

struct sqlite3_stmt;

// Message texts; a null text takes the usual one. The number of the message (budget, error
// count, result code of the COMMIT) is passed to every text, which may leave it out.
struct PBWriteBackTexts {
  const char* TooSmall;      // "time to run is to small. MillisToRun=%lld ms"
  const char* BreakOnTime;   // "BREAK ON TIME"
  const char* Rollback;      // "made a ROLLBACK!"
  const char* UpdateErrors;  // "update errors %i!"
};

struct PBWriteBack {
  sqlite3_stmt** Statement;  // the type's prepared statement; none makes every row fail
  pthread_mutex_t* Mutex;    // held for the whole call, commit included; may be none
  int32_t RetryFlag;         // the change-flag bit that marks a row that failed once
  // Rows waiting to be written; none: counted over 1..HighestIndex at the start of the call.
  int (*PendingCount)();
  int (*HighestIndex)();             // the last index of the round
  int32_t* (*Flags)(int index);      // change flags of a valid instance, none otherwise
  int (*Bind)(sqlite3_stmt* statement, int index);  // binds the row's values; SQLite result
  PBWriteBackTexts Texts;

  // Kept between calls.
  int32_t Cursor;  // the next index to handle; below 1 or beyond the highest index means 1
  std::vector<int32_t> Written;  // rows written by the running call, waiting for the COMMIT
  LogRateLimit* LogSites[4];
};

// Returns the number of rows attempted. Messages are logged under the calling function.
#define PBDBHandler_WriteBack(wb, budgetMs) pbdbHandler_WriteBack((wb), (budgetMs), __FILE__, __func__, __LINE__)
int pbdbHandler_WriteBack(PBWriteBack* wb, int64_t budgetMs, const char* file, const char* function, int line);
