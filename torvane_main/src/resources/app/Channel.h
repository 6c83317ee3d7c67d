// Channels: the named numeric variables of applications, through which applications,
// connections, alarms, logged values, Modbus, the operator panel and sharing exchange values.
// CHANNEL is a resource type of the parameter bank: 4096 slots in memory, the stored columns in
// the table CHANNEL of the parameter database. Everything runs on the application-motor thread;
// the channel mutex guards the values and override fields that other threads may read.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "ManualOverride.h"

struct PutRequestItem;
struct PutValue;
struct Tokenizer;
struct Scope;
struct Expr;
struct Statement;
struct ResourceRef;
struct ColumnDef;
struct SubQuery;
struct SelectedField;

constexpr uint32_t CHANNEL_STRUCT_ID = 0x4348414E;
constexpr int CHANNEL_MAX = 4096;
constexpr int CHANNEL_IDENTIFIER_SIZE = 64;
constexpr int CHANNEL_UNIT_SIZE = 32;
constexpr int CHANNEL_SHOWRES_SIZE = 32;

// Type: how a channel is declared and whether its value survives a restart.
enum : int32_t {
  CHANNEL_TYPE_INTERNAL = 0,  // CHANNELS, loads as 0
  CHANNEL_TYPE_RETAINED = 1,  // CHANNELS, written back when it changes
  CHANNEL_TYPE_PARAMETER = 2, // PARAMETERS, written by the request that sets it; scripts may not assign
  CHANNEL_TYPE_INPUT = 3,     // INPUTS; scripts may not assign
  CHANNEL_TYPE_OUTPUT = 4,    // OUTPUTS
  CHANNEL_TYPE_INVALID = 5,   // what Channel_GetType gives for no channel
};

constexpr int32_t CHANNEL_FLAG_DECLARED = 1;
// Change flags: a non-zero word means the row waits for the write-back.
constexpr int32_t CHANNEL_CHANGE_VALUE = 0x1;
constexpr int32_t CHANNEL_CHANGE_MOVALUE = 0x2;
constexpr int32_t CHANNEL_CHANGE_RETRY = 0x80;
constexpr int32_t CHANNEL_MOALLOWED_BLOCKED = 0x2;

// Records are aligned to the cache line: the head (struct id, application) is in the first line
// and what the motor reads and writes each second (type, validation, value, change flags and the
// override's state and value) in the second, so that a lookup and a read touch two lines.
struct alignas(64) Channel {
  uint32_t StructID;
  int32_t AppIndex;
  char Identifier[CHANNEL_IDENTIFIER_SIZE];
  int32_t Type;
  int32_t Validation;
  double Value;
  double PrevValue;  // Value at the last per-second pass
  int32_t ChangeFlags;
  int32_t Flags;
  ManualOverrideRecord MO;
  double TrueValue;  // kept at 0
  char Unit[CHANNEL_UNIT_SIZE];
  char ShowResValue[CHANNEL_SHOWRES_SIZE];
  int32_t Dec;
  double LowLimit;
  double HighLimit;
  int32_t AccessLevel;
  int32_t DeleteMark;
};

// Column ids of CHANNEL.
enum : int {
  CHANNEL_COL_I = 1, CHANNEL_COL_APPINDEX, CHANNEL_COL_IDENTIFIER, CHANNEL_COL_TYPE, CHANNEL_COL_NAME_LANG,
  CHANNEL_COL_NAME_ALL, CHANNEL_COL_APPCHANNELNAME, CHANNEL_COL_UNIT, CHANNEL_COL_DEC, CHANNEL_COL_TRUEVALUE,
  CHANNEL_COL_VALUE, CHANNEL_COL_SHOWRESVALUE, CHANNEL_COL_VALIDATION, CHANNEL_COL_LOWLIMIT, CHANNEL_COL_HIGHLIMIT,
  CHANNEL_COL_ALARM, CHANNEL_COL_LOGVALUE, CHANNEL_COL_MOALLOWED, CHANNEL_COL_MOACTIVE, CHANNEL_COL_MOVALUE,
  CHANNEL_COL_MODURATION, CHANNEL_COL_MOTIMER, CHANNEL_COL_MODBUS, CHANNEL_COL_ACCESSLEVEL, CHANNEL_COL_WACCESS,
  CHANNEL_COL_CNT, CHANNEL_COL_FLAGS, CHANNEL_COL_MOSHOWRESVALUE,
};

// Registration and the resource type.
int Channel_GetResourceType();
const ColumnDef* Channel_GetColumns();
pthread_mutex_t* Channel_GetMutex();

// Records and slots.
Channel* Channel_Alloc(int index);
int Channel_Create(const char* identifier, int appIndex, int heap, PutRequestItem* item);
int Channel_Free(int index);
int Channel_SetType(int index, int type);
void Channel_SetField(int index, const PutValue* value);
int Channel_FindByIdentifier(const char* identifier, int appIndex);
int Channel_IndexStatus(int index);  // -2 out of range, 1 free, 0 valid, -1 another struct id
int Channel_IsIndexFree(int index);  // -2 out of range, 1 empty, 0 holds a record
Channel** Channel_GetTable();
int Channel_GetLastIndex();
// Changes whenever a slot is taken or freed or a channel moves to another application.
unsigned Channel_GetGeneration();
Channel* Channel_Get(int index);  // the valid channel, or none

// Write-back of changed values; the number of rows attempted.
int Channel_UpdateValuesToDb(int budgetMs);
// Releases the prepared write-back statement before the database closes.
void Channel_Shutdown();
// Parsers other types use: the CHANNEL list of an application, the ParentChn column.
SubQuery* Channel_ReadNestedList(Tokenizer* tok, int columnId, SelectedField* field);
int Channel_ParseParentChn(Tokenizer* tok, PutValue* value);
int Channel_AppendDependentDeletes(int appIndex, PutRequestItem** chain);
// Gives a request item the callbacks of this type.
void Channel_SetItemCallbacks(PutRequestItem* item);

// Per-second work.
void Channel_UpdateManualOverrides();
int Channel_GetActiveManualOverrideCount();
void Channel_UpdateCycle();
int Channel_GetPendingCount();

// Asks for the line of the values of every channel of the application, ahead of its run.
void Channel_PrefetchApp(int appIndex);

// Values.
int Channel_SetValue(int index, double value);
int Channel_WriteValue(int index, double value);
int Channel_SetMOValue(int index, double value);
int Channel_SetMOActive(int index, int flag);
// For writers of a record's override outside this module (script statements): the per-second
// pass looks at the override again.
void Channel_NoteOverrideWritten(int index);
int Channel_GetValue(int index, double* value);
// The value of a record as Channel_GetValue gives it: the override's value while it acts.
inline double Channel_RecordValue(const Channel* c) { return ManualOverride_Acts(&c->MO) ? c->MO.MOValue : c->Value; }
// Channel_SetValue on a record, for a caller that holds the channel mutex (Channel_GetMutex):
// a batch of transfers between channels takes it once. Nothing else may be locked under it.
int Channel_SetRecordValueLocked(Channel* c, double value);
// The effective value, NaN for no channel: the getter the alarm scan is given.
double Channel_GetValue(int index);
int Channel_GetType(int index);
const char* Channel_GetIdentifier(int index);

// Lookups, names and template paths.
int Channel_GetParentRef(const ResourceRef* ref, ResourceRef* parent);
int Channel_IsInAppSubtree(int index, int appIndex);
int Channel_GetIdentifierKind();
int Channel_GetLangName(int index, char* buffer, size_t room);
int Channel_GetChannelName(int index, char* buffer, int size, const char* language);
int Channel_GetAppAndChannelNames(int index, char* buffer, int size, const char* language);
int Channel_PrintTemplatePath(int index, int templateRoot, char* buffer, size_t room);
int Channel_ResolveTemplatePath(const char** cursor);

// Whole applications.
void Channel_ResetAppValues(int appIndex);
void Channel_ClearDeclared(int appIndex);

// Script binding: the declaration hook, the CHANNEL expression and statement kinds.
// Registers the identifier type and the kinds at start.
void Channel_InitScript();
int Channel_Declaration_Parse(Tokenizer* tok, Scope* scope, int appIndex, int create, int sectionType);
Expr* Channel_ExprVal_Create(int index);
Statement* Channel_Statement_CreateAssign(Tokenizer* tok, Scope* scope, int contextFlags, int index);
int Channel_RegisterExprKind();
int Channel_RegisterStatementKind();
// The alarm declaration and property parsers under a channel; tests put their own in place
// (none: the alarm module's).
struct ChannelAlarmHooks {
  int (*Declare)(Tokenizer* tok, Scope* scope, int appIndex, int channelIndex, int create);
  Expr* (*ParseExpr)(Tokenizer* tok, Scope* scope, int appIndex, int channelIndex);
  Statement* (*ParseStatement)(Tokenizer* tok, Scope* scope, int appIndex, int channelIndex, int contextFlags);
};
void Channel_SetAlarmHooks(const ChannelAlarmHooks* hooks);
