// The alarm log: alarms and system events going on, off and acknowledged, application entries of
// the scripts and the notes users pin to the log, in "/usr/local/var/alarmlog.sqlite3".
//
// Producers on any thread only fill a slot of a fixed ring; an update thread writes the ring into
// the database through connection 6, and a socket thread answers the web side through
// connection 7. Every statement on either connection runs under the database mutex.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

// Entry kinds; each is one bit so that a query can select several.
constexpr unsigned ALARMLOG_KIND_APP = 1;
constexpr unsigned ALARMLOG_KIND_APP2 = 2;
constexpr unsigned ALARMLOG_KIND_ALARM = 4;
constexpr unsigned ALARMLOG_KIND_NOTE = 8;
constexpr unsigned ALARMLOG_KIND_CHANGE = 16;  // legacy table, only read

constexpr int ALARMLOG_TEXT_SIZE = 64;
constexpr int ALARMLOG_NOTE_SIZE = 256;
constexpr int ALARMLOG_QUEUE_SIZE = 128;

struct AlarmLogAppFields {
  int32_t AppIndex;
  char AppId[ALARMLOG_TEXT_SIZE];
  char Message[ALARMLOG_TEXT_SIZE];
};
struct AlarmLogAlarmFields {
  int32_t AlarmIndex;
  char AlarmId[ALARMLOG_TEXT_SIZE];
  char User[ALARMLOG_TEXT_SIZE];
  char Sign[ALARMLOG_TEXT_SIZE];
  int32_t Status;  // the alarm module's status word
};
struct AlarmLogNoteFields {
  char User[ALARMLOG_TEXT_SIZE];
  char Note[ALARMLOG_NOTE_SIZE];
  int32_t Pin;
};

// One record for the queue, inserts, updates and row reads; the fields of the kinds overlap.
struct AlarmLogEntry {
  int32_t operation;  // 1 insert, the only operation ever queued
  int32_t queuetype;
  uint64_t seqno;
  int32_t Time;
  // legacy change entries (kind 16); the texts are owned
  char* User;
  char* Cmd;
  char* Undo;
  int32_t ResourceType;
  int32_t Status;
  int32_t ResourceIndex;
  int32_t AppIndex;
  union {
    AlarmLogAppFields app;      // kinds 1 and 2
    AlarmLogAlarmFields alarm;  // kind 4
    AlarmLogNoteFields note;    // kind 8
  } u;
};

// SQLite storage classes used by the key tables.
constexpr int ALARMLOG_VK_INT = SQLITE_INTEGER;
constexpr int ALARMLOG_VK_TEXT = SQLITE_TEXT;
constexpr int ALARMLOG_VK_NULL = SQLITE_NULL;

// One key of a kind, in table column order from epochtime on: name (null for a column that has
// none), value kind, the field's place in the record, text buffer size (0: an owned heap text).
struct AlarmLogKey {
  const char* name;
  int32_t kind;
  size_t offset;
  int32_t size;
};
struct AlarmLogKeyTable {
  const AlarmLogKey* keys;
  int count;
};

// Entry interface (any thread) ---------------------------------------------------------------

// 0, or -1 when a side could not be started (nothing is left running or open then). Returns only
// once the threads it started run.
int alarmlog_Start(int updateEnabled, int updatePriority, int socketEnabled, int socketPriority);
int alarmlog_Stop();
// 1 queued, 0 refused (side off, clock unreadable, index 0, a text null or longer than 63).
int alarmlog_AddAppEntry(int appIndex, const char* appId, const char* message);
int alarmlog_AddAlarmEntry(int alarmIndex, const char* alarmId, const char* user, const char* sign, int status);
int alarmlog_AddAlarmEntryAt(int alarmIndex, const char* alarmId, const char* user, const char* sign, int status,
                             int time);
// Notes newer than epoch; -1 when the update side is off, 0 when the statement fails.
int alarmlog_CountNotesSince(int epoch);
// 1 when all three tables were emptied.
int alarmlog_EraseAll();
void alarmlog_SetNoteChangedCallback(void (*callback)(int));
void alarmlogDB_Lock();
void alarmlogDB_Unlock();
int alarmlogDB_IsValidTypeMask(unsigned mask);
int alarmlogDB_IsSingleType(unsigned kind);

// Database layer -----------------------------------------------------------------------------

int alarmlogDB_InitTables(sqlite3* handle);
int alarmlogDB_Insert(sqlite3* handle, AlarmLogEntry* entry, int readBack);
int alarmlogDB_Update(sqlite3* handle, AlarmLogEntry* entry);
int alarmlogDB_Delete(sqlite3* handle, AlarmLogEntry* entry);
const AlarmLogKeyTable* alarmlogDB_GetKeyTable(unsigned kind);
void alarmlogDB_ClearEntry(AlarmLogEntry* entry);

// What one read wrote into a page: rows, whether the statement ran out of rows (or the limit was
// reached) rather than the page of room, and the first row that did not fit.
struct AlarmLogReadResult {
  int32_t rows;
  int32_t complete;
  uint64_t firstNotWritten;
  int32_t firstNotWrittenPin;  // notes: their order is pin first
};
// Steps a bound statement; the caller holds the database mutex. 1 success, 0 failure.
int alarmlogDB_ReadRows(sqlite3_stmt* statement, int maxRows, AlarmLogReadResult* result, AlarmLogEntry* entry,
                        char* page, int pageSize);
// Length written, 0 when the row does not fit (nothing left in the buffer), -1 on error.
int alarmlogDB_FormatRow(const AlarmLogEntry* entry, char* buffer, int size);

// Queue and update side ----------------------------------------------------------------------

int alarmlogQueue_Take(AlarmLogEntry* out);  // 1 taken, 0 when the ring is empty
int alarmlogQueue_Count();
// Records lost because the ring was full, and inserts that failed, since the program started.
uint64_t alarmlog_GetDroppedCount();
uint64_t alarmlog_GetFailedInsertCount();
// One pass of the update thread without its sleep: 1 when a record was taken.
int alarmlogUpdate_WriteOne();

// Socket side (the alarm-log socket of the web gateway) --------------------------------------

int alarmlogCGI_Init();
int alarmlogCGI_Stop(void* unused);
int alarmlogCGI_Close();
// The request handler and the reply producer of the server, also driven directly by tests: the
// producer leaves the chunk in *reply / *length.
void alarmlogCGI_HandleRequest(uint8_t* text, uint32_t length);
void alarmlogCGI_ProduceReply(uint32_t budget, uint8_t* more, const uint8_t** reply, int* length);
void alarmlogCGI_FreeReply();
// Opens connection 7 for tests that drive the handlers without the thread.
int alarmlogCGI_OpenForTest();
