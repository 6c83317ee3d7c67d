// Logged values: a channel sampled every second, folded (last, minimum, maximum, average, sum,
// change detection) and handed to the data log at its interval (seconds, or whole months).
// LOGVALUE is a resource type of the parameter bank: 4096 slots, the table LOGVALUE.
#pragma once

#include <cstddef>
#include <cstdint>

struct PutRequestItem;
struct Tokenizer;
struct SubQuery;
struct SelectedField;

constexpr uint32_t LOGVALUE_STRUCT_ID = 0x4c4f4756;
constexpr int LOGVALUE_MAX = 4096;
constexpr int LOGVALUE_GROUPS = 100;
constexpr uint32_t LOGVALUE_MONTHS = 100000000;  // an interval of 100000000 + n: every n months
constexpr int32_t LOGVALUE_MONTH_OFFSET = 50000000;

enum : int32_t {
  LOGVALUE_PLAIN = 0, LOGVALUE_MIN = 1, LOGVALUE_MAX_TYPE = 2, LOGVALUE_AVG = 3, LOGVALUE_SUM = 4,
  LOGVALUE_SMART_LOG = 1000, LOGVALUE_CHANGE_LOG = 2000, LOGVALUE_AGGREGATED_LOG = 3000,
};

struct LogValue {
  uint32_t StructID;
  char Identifier[32];
  int32_t ParentChn;
  int32_t Type;
  double Value;
  uint32_t Interval;
  int32_t Offset;
  double ChangeOffset;
  int32_t NumValues;
  int32_t DBValueValidUntil;
  int32_t RunStatus;  // 2 running, 1 paused
  int32_t AccessLevel;
  int32_t DeleteMark;
  int64_t SampledAt;  // tick of the last folded sample: a change is handed over only in its own second
};

enum : int {
  LOGVALUE_COL_I = 1, LOGVALUE_COL_IDENTIFIER, LOGVALUE_COL_PARENTCHN, LOGVALUE_COL_TYPE, LOGVALUE_COL_VALUE,
  LOGVALUE_COL_INTERVAL, LOGVALUE_COL_OFFSET, LOGVALUE_COL_CHANGEOFFSET, LOGVALUE_COL_NUMVALUES,
  LOGVALUE_COL_DBVALUEVALIDUNTIL, LOGVALUE_COL_RUNSTATUS, LOGVALUE_COL_CMD, LOGVALUE_COL_ACCESSLEVEL,
  LOGVALUE_COL_WACCESS, LOGVALUE_COL_CNT,
};

int LogValue_Register();
LogValue** LogValue_GetTable();
int LogValue_IndexStatus(int index);
int LogValue_GetDbNumber(int index);
int LogValue_Create(int parentChn, int type, uint32_t interval, int32_t offset);
int LogValue_Delete(int index);
int LogValue_SetRunStatus(int index, int status);
int LogValue_SyncBindings();
int LogValue_PostInit();
// Releases the prepared write-back statement before the parameter database closes.
void LogValue_Shutdown();

// Per second and every 900 s: the channel snapshot (NaN for no value); must not keep the array.
void LogValue_SampleChannels(const double* values, int length);
int LogValue_UpdateValuesToDb(int budgetMs);

// Interval rules (also used by the log views).
int LogValue_GetMonthOffsets(int epoch, int* monthIndex, int* offsetFromStart, int* offsetFromEnd);
int LogValue_IsIntervalDue(unsigned epoch, unsigned interval, int offset, unsigned monthIndex, int offsetFromStart,
                           int offsetFromEnd);
int LogValue_GetValidUntil(int epoch, uint32_t interval, int32_t offset);

// References and cascades.
int LogValue_FindByPath(const char** cursor);
int LogValue_GetPathString(int index, int templateRoot, char* buffer, size_t room);
int LogValue_DeleteForChannel(int index, PutRequestItem** chain);
int LogValue_BelongsToApplication(int index, int appIndex);
// The channel's LOGVALUE column: the logged values of one channel.
SubQuery* LogValue_ReadNestedList(Tokenizer* tok, int columnId, SelectedField* field);
