// Alarms: one table of 4096 rows. Rows 1..64 carry the system events that other subsystems
// raise (see Event.h); rows 65..4096 are application alarms, each watching the value of its
// parent channel. ALARM is a resource type of the parameter bank (AlarmRes.cpp); the evaluation
// runs once a second on the application-motor thread (Alarm_Scan).
//
// Locks: the table mutex is held while a slot pointer is cleared and while the operator panel
// walks the table; each record's own mutex guards its event request word, which any thread may
// write. The two are never held together.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "AlarmTemplate.h"

struct PutRequestItem;
struct PutValue;
struct Tokenizer;
struct Scope;
struct Expr;
struct Statement;

constexpr uint32_t ALARM_STRUCT_ID = 0x414C524D;  // "ALRM"
constexpr int ALARM_MAX = 4096;
constexpr int ALARM_EVENTS = 64;  // rows 1..64
constexpr int ALARM_IDENTIFIER_SIZE = 65;
constexpr int ALARM_IDENTIFIER_MAX = 63;  // what requests may give; the alarm log takes no longer
constexpr int ALARM_SIGN_SIZE = 33;

constexpr uint32_t ALARM_PRIO_EVENTS = 0x4000000;
constexpr uint32_t ALARM_PRIO_ERRORS = 0x8000000;
constexpr uint32_t ALARM_PRIO_CLASSES = 0x3FFFFFF;  // A..Z

// Block bits.
enum : int32_t { ALARM_BLOCK_USER = 1, ALARM_BLOCK_SCRIPT = 2, ALARM_BLOCK_APP = 4 };
// LogMsgFlag / PrevLogMsgFlag bits.
enum : int32_t { ALARM_LOG_ON = 1, ALARM_LOG_OFF = 2, ALARM_LOG_ACK = 4 };
// State steps (low half; the high half holds the step to fall back to).
enum : int32_t { ALARM_STEP_ON = 1, ALARM_STEP_BACK = 2, ALARM_STEP_OFF = 4, ALARM_STEP_ACKED = 16 };
constexpr int32_t ALARM_STEP_MASK = 0xFFFF;
constexpr int32_t ALARM_FLAG_DECLARED = 1;
// ChangeBits: the stored values changed since the last write-back, one bit per value.
constexpr uint32_t ALARM_CHANGE_VALUE = 0x1, ALARM_CHANGE_EXPECTACK = 0x2, ALARM_CHANGE_ISACK = 0x4,
                   ALARM_CHANGE_ALARMTIME = 0x8, ALARM_CHANGE_PREVVALUE = 0x10, ALARM_CHANGE_LOGMSGFLAG = 0x20,
                   ALARM_CHANGE_PREVLOGMSGFLAG = 0x40, ALARM_CHANGE_LIMIT1 = 0x80, ALARM_CHANGE_LIMIT2 = 0x100,
                   ALARM_CHANGE_HYSTERESIS = 0x200, ALARM_CHANGE_FILTERON = 0x400, ALARM_CHANGE_FILTEROFF = 0x800,
                   ALARM_CHANGE_PRIOMASK = 0x1000, ALARM_CHANGE_ACKSIGN = 0x2000, ALARM_CHANGE_ACKTIME = 0x4000,
                   ALARM_CHANGE_STATE = 0x8000;
constexpr uint32_t ALARM_CHANGE_RETRY = 0x40000000;

struct Alarm {
  uint32_t StructID;
  int32_t AppIndex;
  int32_t ParentChn;
  char Identifier[ALARM_IDENTIFIER_SIZE];
  double Value;
  int32_t PrevValue;
  int32_t State;
  int32_t Blocked;
  int32_t AlarmType;
  int32_t CondType;
  double Limit1;
  double Limit2;
  double Hysteresis;
  int32_t FilterOn;
  int32_t FilterOff;
  int32_t FilterCount;
  int32_t AlarmTime;
  int32_t AckTime;
  int32_t ExpectAck;
  int32_t IsAck;
  int32_t LogMsgFlag;
  int32_t PrevLogMsgFlag;
  char AckSign[ALARM_SIGN_SIZE];
  char AckUser[ALARM_SIGN_SIZE];
  uint32_t AlarmPrio;
  int32_t AccessLevel;
  int32_t Flags;
  uint32_t ChangeBits;
  int32_t CondResult;
  int32_t DeleteMark;
  int32_t EventRequest;
  pthread_mutex_t Mutex;
};

// Column ids of ALARM.
enum : int {
  ALARM_COL_I = 1, ALARM_COL_APPINDEX, ALARM_COL_PARENTCHN, ALARM_COL_IDENTIFIER, ALARM_COL_NAME, ALARM_COL_NAME_ALL,
  ALARM_COL_APPCHNALRMNAME, ALARM_COL_CHNALRMNAME, ALARM_COL_MESSAGE, ALARM_COL_MESSAGE_ALL, ALARM_COL_HINT,
  ALARM_COL_HINT_ALL, ALARM_COL_VALUE, ALARM_COL_PREVVALUE, ALARM_COL_BLOCKED, ALARM_COL_ALARMTYPE, ALARM_COL_CONDTYPE,
  ALARM_COL_LIMIT1, ALARM_COL_LIMIT2, ALARM_COL_HYSTERESIS, ALARM_COL_FILTERON, ALARM_COL_FILTEROFF,
  ALARM_COL_ALARMTIME, ALARM_COL_EXPECTACK, ALARM_COL_ISACK, ALARM_COL_ACKSIGN, ALARM_COL_ACKTIME,
  ALARM_COL_LOGMSGFLAG, ALARM_COL_PREVLOGMSGFLAG, ALARM_COL_ALARMPRIO, ALARM_COL_STATE, ALARM_COL_CMD, ALARM_COL_SIGN,
  ALARM_COL_ACCESSLEVEL, ALARM_COL_WACCESS, ALARM_COL_CNT, ALARM_COL_FLAGS,
};

// What the alarms use of modules above them (mail) and of the clock; the defaults are filled at
// start, tests put their own in place. A null member refuses (mails) or gives the wall clock.
struct AlarmServices {
  time_t (*Now)();  // tick time of the running cycle
  // Queues one mail; 0 when queued.
  int (*SendMailBuf)(const char* recipients, const char* subject, const char* body, const void* mailHost, int test,
                     void* owner, int errorQueue);
  void (*MarkErrorMailsOld)();
  // Marks of the operator panel's lists.
  void (*ActiveAlarmListDirty)();
  void (*AlarmLogListDirty)();
  // Alarm-log entries; 1 when queued.
  int (*AddAlarmEntry)(int index, const char* identifier, const char* user, const char* sign, int status);
};
void Alarm_SetServices(const AlarmServices* services);  // null: the defaults
const AlarmServices& Alarm_Services();
time_t Alarm_Now();

// Table and lookups.
Alarm** Alarm_GetTable();
Alarm* Alarm_Get(int index);  // the valid record, or null
int Alarm_IndexStatus(int index);
int Alarm_AppAlarmIndexStatus(int index);
int Alarm_IsFree(int index);
int Alarm_Find(const char* identifier, int app, int channel);
int Alarm_GetValue(int index, double* out);
int Alarm_IsActive(int index);
const char* Alarm_GetIdentifier(int index);
int Alarm_GetPrioClass(int index);
int Alarm_PrioMaskToClass(uint32_t mask);
int Alarm_ChannelHasDeclaredAlarm(int channel);
void Alarm_ResetDeclaredFlags(int app);
int Alarm_BelongsToApplication(int index, int app);
// The nested ALARM list of CHANNEL and APPLICATION reads: the alarms whose ParentChn (resp.
// AppIndex) is the parent row, with this type's columns.
struct SubQuery;
struct SelectedField;
SubQuery* Alarm_ParseChannelSubQuery(Tokenizer* tok, int columnId, SelectedField* field);
SubQuery* Alarm_ParseAppSubQuery(Tokenizer* tok, int columnId, SelectedField* field);
int Alarm_GetApplication(int index);
void Alarm_LockTable();
void Alarm_UnlockTable();
int Alarm_TakeChangedFlag();
void Alarm_SetChangedFlag();

// Creation and removal.
Alarm* alarm_GetOrAllocSlot(int index);
int Alarm_Create(const char* identifier, int app, int channel, int heap, PutRequestItem* item);
int Alarm_CreateForEvent(const char* key, int alarmType, uint32_t prioMask);
int Alarm_UpdateEventDef(int index, int alarmType, uint32_t prioMask);
int alarm_Free(int index);
void Alarm_FreeAll();  // every row, events included (start and tests)

// Setters of run-time fields (change bit and the alarms-changed flag).
void alarm_SetValue(Alarm* a, double v);
void alarm_SetExpectAck(Alarm* a, int v);
void alarm_SetIsAck(Alarm* a, int v);
void alarm_SetAlarmTime(Alarm* a, int v);
void alarm_SetPrevValue(Alarm* a, int v);
void alarm_SetLogMsgFlag(Alarm* a, int v);
void alarm_SetPrevLogMsgFlag(Alarm* a, int v);
void alarm_SetEventRequest(Alarm* a, int v);
void alarm_SetAckSign(Alarm* a, const char* sign);
void alarm_SetAckTime(Alarm* a, int v);
void alarm_SetState(Alarm* a, int v);
void Alarm_SetLimit1(int index, double v);
void Alarm_SetLimit2(int index, double v);
void Alarm_SetHysteresis(int index, double v);
void Alarm_SetFilterOn(int index, int v);
void Alarm_SetFilterOff(int index, int v);
void Alarm_SetPrioMask(int index, uint32_t v);

// Block bits.
int Alarm_SetBlockedBits(int index, uint32_t bits);
int Alarm_GetUserBlocked(int index);
int Alarm_SetUserBlocked(int index, int on);
int Alarm_GetScriptBlocked(int index);
int Alarm_GetAppBlocked(int index);
int Alarm_SetScriptBlocked(int index, int on);
int Alarm_SetAppBlocked(int index, int on);
// Application blocks; an application that is not valid changes nothing.
void Alarm_BlockApplicationAlarms(int app);
void Alarm_UnblockApplicationAlarms(int app);

// Selection by priority for the alarm groups.
int Alarm_CountByPrioMask(uint32_t mask, int app);
int Alarm_CollectByPrioMask(uint32_t mask, int app, int32_t* array);

// Evaluation and acknowledgement. getValue gives the channel's effective value, NaN for none.
void Alarm_Scan(double (*getValue)(int channel), int mode);
int alarm_CheckCondition(const Alarm* a, double x);
int Alarm_Acknowledge(int index, const char* sign, int withUser);
int Alarm_RequestEventState(int index, int on);
int Alarm_SetEventState(int index, int on, int time);
int Alarm_GetStatusCount(int code);
int Alarm_GetChangedRecordCount();

// Alarm log and mails.
void alarm_UpdateAlarmMsgLog(int index);
int Alarm_HasPendingMail(int index, int sendOff, int sendAck);
int Alarm_SendGroupMail(int index, const void* mailHost, const char* recipients, int sendOff, int sendAck,
                        const char* language, const char* subjectTemplate, const char* bodyTemplate);
int Alarm_MarkMailed(int index);
int alarm_GetNoneText(const char* language, char* out, int size);
int alarm_GetAlarmName(int index, const char* language, char* out, int size);
int alarm_GetAppChnAndAlarmNames(int index, const char* language, char* out, int size);
int alarm_GetAlarmMsg(int index, const char* language, char* out, int size);
int alarm_HaveAlarmMsg(int index, const char* language);
int alarm_GetAlarmHint(int index, const char* language, char* out, int size);
int alarm_PrioString(int index, const char* language, char* out, int size);
void alarm_ReadTranslations();  // the keywords the mails use


// Resource type.
int Alarm_GetResourceType();
void alarm_ApplyValue(int index, const PutValue* v);
int Alarm_UpdateValuesToDb(int budgetMs);
int Alarm_GetPathString(int index, int templateRoot, char* buffer, size_t room);
int Alarm_FindByPath(const char** cursor);
int Alarm_DeleteForApplication(int app, PutRequestItem** chain);
int Alarm_DeleteForChannel(int channel, PutRequestItem** chain);
void Alarm_Shutdown();  // releases the write-back statement

// Script binding.
int Alarm_ExprVal_Register();
int Alarm_Statement_Register();
int Alarm_Declaration_Parse(Tokenizer* tok, Scope* scope, int app, int channel, int create);
Expr* Alarm_ExprVal_Parse(Tokenizer* tok, Scope* scope, int app, int channel);
Statement* Alarm_BlockedStatement_Parse(Tokenizer* tok, Scope* scope, int app, int channel, int flags);
void Alarm_RegisterScriptKinds();
