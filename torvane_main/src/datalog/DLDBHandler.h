// The data-log database: shared tables of 20 value columns per block, row keys that pack a block
// number and a monotonic time (the logtimestamp), the binding of logged values to columns, the
// writing of value batches, retention by free space, and the reader that merges the rows of many
// logged values on time. Everything that writes runs on the update thread (connection 3); the
// reader also runs on the socket thread (connection 4).
#pragma once

#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;
struct WatchDogEntry;

constexpr int DLDB_MAX_LV_ID = 4096;          // ids 0..4096 have a binding entry
constexpr uint32_t DLDB_DONE_ID = 4097;       // written into settled batch records
constexpr int DLDB_LEVELS = 9;                // level indexes 1..9
constexpr int DLDB_MAX_IDS = 100;             // ids of one read
constexpr int DLDB_ROW_SLOTS = 1000;          // row buffer of one read
constexpr int DLDB_MIN_FREE_PAGES = 501;      // below this the space check trims
constexpr int DLDB_TARGET_FREE_PAGES = 1500;  // trimming goes on until this many are free

// One value of a batch: the logged value's id and its value.
struct DataLogValue {
  uint32_t id;
  double value;
};

// One period of the logtimestamp clock: logtimestamp = epoch - offset from since_epoch on.
struct LogTimestampOffset {
  int64_t since_epoch;
  int64_t offset;
  LogTimestampOffset* next;  // the older period
};

struct LogInfoEntry {
  int32_t db_nr_ext;
  int32_t interval;
  int32_t ratio;
  int64_t count;  // values written to the level since its last table_size stamp
  uint32_t until_logtimestamp;
};

struct LogBinding {
  int32_t db_nr;  // 0: no binding
  int32_t b_index;
  int32_t column_nr;
  uint32_t valid_from;
  uint8_t is_aggregated;
};

struct GetLogsRow {
  uint32_t logtimestamp;
  double value;
};

struct GetLogsWindow {
  uint32_t first, end, current;
};

struct GetLogsRequest {
  int32_t kind;  // socket keyword: 0 DATALOG, 1 DATALOGFILE, 2 datalog
  uint32_t ids[DLDB_MAX_IDS];
  int32_t id_count;
  int32_t start_epoch, end_epoch;
  int32_t num_decimals;  // -1: "%f" with trailing zeros removed
  int32_t max_num_rows;  // -1: no limit
  uint8_t ascending, epoch_time, json;
  char separator;
  sqlite3* handle;
  GetLogsWindow window[DLDB_MAX_IDS];
  sqlite3_stmt* statement[DLDB_MAX_IDS];
  uint8_t exhausted[DLDB_MAX_IDS];
  int32_t block[DLDB_MAX_IDS];
  uint8_t aggregated[DLDB_MAX_IDS];
  // What each id's binding said when it was prepared: where its rows begin (the later of the
  // start and the binding's valid_from), the binding's valid_from, column and table.
  uint32_t base_from[DLDB_MAX_IDS];
  uint32_t valid_from[DLDB_MAX_IDS];
  int32_t column[DLDB_MAX_IDS];
  int32_t db_nr[DLDB_MAX_IDS];
  int32_t current_id;  // -1: every id in every row, else only that position
  uint32_t from, to, last, rows_emitted;
  uint32_t last_rendered;  // the time of the last row rendered, 0 before the first
  GetLogsRow rows[DLDB_ROW_SLOTS];
};

// Schema, clock and levels.
int DLDBHandler_SetupTables(sqlite3* handle);
int DLDBHandler_InitTimestampOffsets(sqlite3* handle);
int DLDBHandler_InitLogInfo(sqlite3* handle);
uint32_t DLDBHandler_EpochToLogTimestamp(int64_t epoch);
int64_t DLDBHandler_LogTimestampToEpoch(uint32_t logtimestamp);
int DLDBHandler_CheckClockJump(sqlite3* handle, int64_t epoch);
int DLDBHandler_UpdateTableSize(sqlite3* handle);
int DLDBHandler_SetCurrentTime(int64_t epoch);  // 0, -1 below 1
int64_t DLDBHandler_GetCurrentTime();
uint32_t DLDBHandler_GetMaxLogTimestamp();
int DLDBHandler_LevelIndex(int db_nr_ext);
const LogInfoEntry* DLDBHandler_GetLogInfo(int levelIndex);  // null outside 1..9 or before loading
// Frees the RAM state of the update side (periods, levels, bindings, cached statements).
void DLDBHandler_Release();

// Retention.
void DLDBHandler_SetWatchDogEntry(WatchDogEntry* entry);
int DLDBHandler_GetFreePages(sqlite3* handle, int64_t* freePages);
int DLDBHandler_TrimDatabase(sqlite3* handle);
int DLDBHandler_ChooseLogsToDelete(sqlite3* handle, int* db_nr_ext, uint32_t* until);
int DLDBHandler_DeleteLogs(sqlite3* handle, int db_nr_ext, uint32_t until);
int compressSmartLogs(sqlite3* handle, int db_nr_ext, uint32_t until);
int DLDBHandler_CompressSmartLogsWithoutTimeAdjustment(sqlite3* handle, int levelIndex, int b_index, uint32_t from,
                                                       uint32_t to);

// Bindings and values.
int DLDBHandler_InitBindings(sqlite3* handle, int maxId);
int DLDBHandler_LoadBindings(sqlite3* handle);
int DLDBHandler_GetBinding(unsigned id, int* db_nr, int* b_index, int* column_nr, int* valid_from);
int DLDBHandler_GetBindingEntry(unsigned id, LogBinding* out);  // 0 with a binding, -1 none
int DLDBHandler_EventAddLogBinding(sqlite3* handle, int lv_id, int kind, int interval, int offset);
int DLDBHandler_EventRemoveLogBinding(sqlite3* handle, int lv_id);
int DLDBHandler_InsertValues(sqlite3* handle, int epoch, unsigned count, DataLogValue* values);

// Reads.
void DLDBHandler_InitGetLogs(GetLogsRequest* r, int first_id, int start, int end);
int DLDBHandler_AddGetLogsId(GetLogsRequest* r, int id);
void DLDBHandler_RemoveGetLogsId(GetLogsRequest* r, unsigned position);
int DLDBHandler_PrepareGetLogs(sqlite3* handle, GetLogsRequest* r);
int DLDBHandler_GetLogs(sqlite3* handle, char* buffer, unsigned size, GetLogsRequest* r);
void DLDBHandler_ContinueGetLogs(GetLogsRequest* r);
int DLDBHandler_FinalizeGetLogs(GetLogsRequest* r);
int DLDBHandler_GetLogExtract(sqlite3* handle, const uint16_t* ids, unsigned count, int start, int* end, char* text,
                              int size, bool csv, bool* has_rows);
