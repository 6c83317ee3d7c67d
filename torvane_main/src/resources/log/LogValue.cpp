// The LOGVALUE resource type: the records, their interval groups, the per-second sampling and
// hand-over to the data log, the write-back of running month accumulations, and the request
// handlers on the shared descriptor.
//
// Lock order: the LogValue mutex is taken alone; the data log is reached only through its queue.
#include "LogValue.h"

#include <pthread.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "BackupRestoreState.h"
#include "BackupText.h"
#include "Channel.h"
#include "ChannelDeps.h"
#include "DBInterf.h"
#include "DLDBHandler.h"
#include "DLUpdateHandler.h"
#include "Log.h"
#include "Mutex.h"
#include "PBReqCommon.h"
#include "PBResourceUtil.h"
#include "ResourcePath.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ScriptHost.h"
#include "TimeUtil.h"
#include "Tokenizer.h"

// Declared ahead because the functions below refer to the descriptor and its columns before they
// are defined.
extern const ResourceTypeDesc LogValue_Type;
extern const ColumnDef LogValue_Columns[];

namespace {

// Indexed 1 to LOGVALUE_MAX, with entry 0 unused. A null entry is a free index. Records come from
// ResourceSlot_New and are released only by logValue_FreeRecord.
LogValue* logValue_Slots[LOGVALUE_MAX + 1];
// Guards the sampled fields (Value, NumValues, RunStatus and the rest) between sampling, request
// writes, the data log hand-over and the database write-back.
pthread_mutex_t logValue_Mutex;
// LogValue_SampleChannels does nothing until LogValue_Register has set up the mutex.
bool logValue_MutexReady = false;
int logValue_Type = -1;
sqlite3_stmt* logValue_WriteStmt = nullptr;
// Where the next database write-back resumes. Runs cut short by their time budget then work
// through the table round-robin.
int logValue_WriteCursor = 1;
// Together with FailReported this limits insert-failure logs to one per
// logValue_FailReportSeconds.
int64_t logValue_LastFailReport = 0;
bool logValue_FailReported = false;
// The tick last sampled, so each tick folds once even if sampling is called more often.
int64_t logValue_LastTick = 0;
constexpr int logValue_FailReportSeconds = 1800;

// All records with the same Interval and Offset are due at the same ticks, so each group is handed
// to the data log as one batch. The first Count entries of Members are record indices in join
// order, and Count 0 marks a free group.
struct logValue_Group {
  uint32_t Interval;
  int32_t Offset;
  int32_t Count;
  int32_t Members[LOGVALUE_MAX];
};
// Allocated zeroed in LogValue_Register, so every group starts free.
logValue_Group* logValue_Groups = nullptr;  // LOGVALUE_GROUPS of them

// Holds logValue_Mutex for the scope, so early returns and breaks release it too.
struct logValue_Lock {
  logValue_Lock() { pthread_mutex_lock(&logValue_Mutex); }
  ~logValue_Lock() { pthread_mutex_unlock(&logValue_Mutex); }
};

// Each step after version 1 rebuilds the table and copies the old rows. Step 3 maps Activate 0 to
// RunStatus 2. Step 4 names each row 'LogV' followed by its index, so row 7 gets LogV7. Steps 5
// and 6 add ChangeOffset and DBValueValidUntil as 0.
const TableUpdateStep logValue_Updates[] = {
    {1,
     "DROP TABLE IF EXISTS LOGVALUE;CREATE TABLE LOGVALUE ('i' INTEGER PRIMARY KEY, 'ParentChn' INTEGER, 'Type' "
     "INTEGER, 'Value' DOUBLE, 'Interval' INTEGER, 'Offset' INTEGER, 'NumValues' INTEGER, 'AccessLevel' INTEGER);",
     nullptr},
    {2,
     "ALTER TABLE LOGVALUE RENAME TO LOGVALUE2;CREATE TABLE LOGVALUE ('i' INTEGER PRIMARY KEY, 'ParentChn' INTEGER, "
     "'Type' INTEGER, 'Value' DOUBLE, 'Interval' INTEGER, 'Offset' INTEGER, 'NumValues' INTEGER, 'Activate' INTEGER, "
     "'AccessLevel' INTEGER);INSERT INTO LOGVALUE SELECT i, ParentChn, Type, Value, Interval, Offset, NumValues, 0, "
     "AccessLevel FROM LOGVALUE2;DROP TABLE LOGVALUE2;",
     nullptr},
    {3,
     "ALTER TABLE LOGVALUE RENAME TO LOGVALUE2;CREATE TABLE LOGVALUE ('i' INTEGER PRIMARY KEY, 'ParentChn' INTEGER, "
     "'Type' INTEGER, 'Value' DOUBLE, 'Interval' INTEGER, 'Offset' INTEGER, 'NumValues' INTEGER, 'RunStatus' INTEGER, "
     "'AccessLevel' INTEGER);INSERT INTO LOGVALUE SELECT i, ParentChn, Type, Value, Interval, Offset, NumValues, "
     "CASE WHEN Activate = 0 THEN 2 ELSE Activate END, AccessLevel FROM LOGVALUE2;DROP TABLE LOGVALUE2;",
     nullptr},
    {4,
     "ALTER TABLE LOGVALUE RENAME TO LOGVALUE2;CREATE TABLE LOGVALUE ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, "
     "'ParentChn' INTEGER, 'Type' INTEGER, 'Value' DOUBLE, 'Interval' INTEGER, 'Offset' INTEGER, 'NumValues' INTEGER, "
     "'RunStatus' INTEGER, 'AccessLevel' INTEGER);INSERT INTO LOGVALUE SELECT i, 'LogV' || i, ParentChn, Type, Value, "
     "Interval, Offset, NumValues, RunStatus, AccessLevel FROM LOGVALUE2;DROP TABLE LOGVALUE2;",
     nullptr},
    {5,
     "ALTER TABLE LOGVALUE RENAME TO LOGVALUE2;CREATE TABLE LOGVALUE ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, "
     "'ParentChn' INTEGER, 'Type' INTEGER, 'Value' DOUBLE, 'Interval' INTEGER, 'Offset' INTEGER, 'ChangeOffset' "
     "DOUBLE, 'NumValues' INTEGER, 'RunStatus' INTEGER, 'AccessLevel' INTEGER);INSERT INTO LOGVALUE SELECT i, "
     "Identifier, ParentChn, Type, Value, Interval, Offset, 0, NumValues, RunStatus, AccessLevel FROM LOGVALUE2;"
     "DROP TABLE LOGVALUE2;",
     nullptr},
    {6,
     "ALTER TABLE LOGVALUE RENAME TO LOGVALUE2;CREATE TABLE LOGVALUE ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, "
     "'ParentChn' INTEGER, 'Type' INTEGER, 'Value' DOUBLE, 'Interval' INTEGER, 'Offset' INTEGER, 'ChangeOffset' "
     "DOUBLE, 'NumValues' INTEGER, 'DBValueValidUntil' INTEGER, 'RunStatus' INTEGER, 'AccessLevel' INTEGER);INSERT "
     "INTO LOGVALUE SELECT i, Identifier, ParentChn, Type, Value, Interval, Offset, ChangeOffset, NumValues, 0, "
     "RunStatus, AccessLevel FROM LOGVALUE2;DROP TABLE LOGVALUE2;",
     nullptr},
    {0, nullptr, nullptr},
};

// The script host's clock wins when it supplies one, so sampling and due checks follow that time
// rather than the wall clock.
int64_t logValue_TickTime() {
  const ScriptHost& host = ScriptHost_Get();
  return host.GetTickTime ? static_cast<int64_t>(host.GetTickTime()) : static_cast<int64_t>(TimeUtil_WallSeconds());
}

// Returns a record only when the slot status is 0. logValue_Slot below hands out the raw entry,
// whatever it holds.
LogValue* logValue_Get(int index) { return LogValue_IndexStatus(index) == 0 ? logValue_Slots[index] : nullptr; }

void* logValue_Slot(int index) { return logValue_Slots[index]; }

// New records start as running (RunStatus 2), with interval 1, access level 50 and identifier
// LogV, the same as the column defaults.
void* logValue_Alloc(int index) {
  return ResourceSlot_New(logValue_Slots, index, LOGVALUE_STRUCT_ID, [](LogValue* v) {
    v->Interval = 1;
    v->RunStatus = 2;
    v->AccessLevel = 50;
    snprintf(v->Identifier, sizeof v->Identifier, "LogV");
    return true;
  });
}

// Frees a record without telling the data log (the caller handles the binding).
void logValue_FreeRecord(int index) {
  // Zeroes the struct id before freeing and empties the slot. The record's group membership is
  // left unchanged.
  LogValue* v = logValue_Slots[index];
  if (!v) return;
  v->StructID = 0;
  free(v);
  logValue_Slots[index] = nullptr;
}

// Intervals above LOGVALUE_MONTHS count months, namely Interval - LOGVALUE_MONTHS of them. One
// equal to LOGVALUE_MONTHS is not a month interval.
bool logValue_IsMonth(uint32_t interval) { return interval > LOGVALUE_MONTHS; }

// Joins the group of (interval, offset), or the first free one; -1 when all are taken.
int logValue_JoinGroup(int index, uint32_t interval, int32_t offset) {
  if (!logValue_Groups) return -1;
  int free = -1;
  // A matching group wins even when it comes after a free one. A new group takes the lowest free
  // slot. Membership is not checked for duplicates, so a caller that may already be a member must
  // leave first.
  for (int g = 0; g < LOGVALUE_GROUPS; g++) {
    logValue_Group& grp = logValue_Groups[g];
    if (grp.Count > 0 && grp.Interval == interval && grp.Offset == offset) {
      grp.Members[grp.Count++] = index;
      return g;
    }
    if (grp.Count == 0 && free < 0) free = g;
  }
  if (free < 0) return -1;
  logValue_Group& grp = logValue_Groups[free];
  grp.Interval = interval;
  grp.Offset = offset;
  grp.Members[0] = index;
  grp.Count = 1;
  return free;
}

// Removes the first place the index appears and shifts the later members down, keeping their
// order. With members {4,7,9}, leaving 7 moves one entry and gives {4,9}, Count 2. An emptied
// group gets zero geometry and can be reused.
void logValue_LeaveGroup(int index) {
  if (!logValue_Groups) return;
  for (int g = 0; g < LOGVALUE_GROUPS; g++) {
    logValue_Group& grp = logValue_Groups[g];
    for (int m = 0; m < grp.Count; m++) {
      if (grp.Members[m] != index) continue;
      memmove(&grp.Members[m], &grp.Members[m + 1], sizeof(int32_t) * static_cast<size_t>(grp.Count - m - 1));
      if (--grp.Count == 0) grp.Interval = 0, grp.Offset = 0;
      return;
    }
  }
}

// Joins the group first, then adds the data log binding with type / 1000, so type 3001 passes 3.
// If the binding fails the index leaves its group again, so group and binding are set together or
// not at all.
int logValue_Attach(int index, int type, uint32_t interval, int32_t offset) {
  if (logValue_JoinGroup(index, interval, offset) < 0) return -1;
  if (!DLUpdateHandler_AddLogBinding(index, type / 1000, interval, static_cast<unsigned>(offset))) {
    logValue_LeaveGroup(index);
    return -1;
  }
  return 0;
}

// Each value is copied under the mutex, so sampling never sees a field half written. The group is
// not touched.
void logValue_Apply(int index, const PutValue* v) {
  LogValue* e = logValue_Slots[index];
  if (!e || !v) return;
  logValue_Lock lock;
  switch (v->ColumnId) {
    case LOGVALUE_COL_IDENTIFIER: snprintf(e->Identifier, sizeof e->Identifier, "%s", v->Value.Text ? v->Value.Text : ""); break;
    case LOGVALUE_COL_PARENTCHN: e->ParentChn = v->Value.Int; break;
    case LOGVALUE_COL_TYPE: e->Type = v->Value.Int; break;
    case LOGVALUE_COL_VALUE: e->Value = v->Value.Double; break;
    case LOGVALUE_COL_INTERVAL: e->Interval = static_cast<uint32_t>(v->Value.Int); break;
    case LOGVALUE_COL_OFFSET: e->Offset = v->Value.Int; break;
    case LOGVALUE_COL_CHANGEOFFSET: e->ChangeOffset = v->Value.Double; break;
    case LOGVALUE_COL_NUMVALUES: e->NumValues = v->Value.Int; break;
    case LOGVALUE_COL_DBVALUEVALIDUNTIL: e->DBValueValidUntil = v->Value.Int; break;
    case LOGVALUE_COL_RUNSTATUS: e->RunStatus = v->Value.Int; break;
    case LOGVALUE_COL_ACCESSLEVEL: e->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

// A smart log must be 1 s with offset 0, and a change log 0 with offset 0. Every other type needs
// 0 <= offset < interval: interval 60 takes offsets 0 to 59, and interval 0 takes none.
bool logValue_GeometryOk(int type, uint32_t interval, int32_t offset) {
  if (type == LOGVALUE_SMART_LOG) return interval == 1 && offset == 0;
  if (type == LOGVALUE_CHANGE_LOG) return interval == 0 && offset == 0;
  return offset >= 0 && static_cast<uint32_t>(offset) < interval;
}

// Deletes pass unchecked. Otherwise values are required and i is never writable. A Cmd verb must
// come with a Cmd value alone, and the reverse. Then the access level is checked. Edits may not
// touch the geometry or value columns listed below. New rows need channel, interval and offset,
// and ChangeOffset is refused for types other than the change log unless the verb is a restore or
// template-new.
int logValue_Verify(PutRequestItem* item, int* code) {
  auto refuse = [&](int c) {
    *code = item->ResultCode = c;
    return -1;
  };
  if (item->Verb == PB_VERB_DELETE) return 0;
  if (!item->Values) return refuse(PB_RESULT_FAILED);
  if (ResourceType_FindValue(item, LOGVALUE_COL_I)) return refuse(PB_RESULT_VALUES);
  bool isCmd = item->Verb == PB_VERB_CMD;
  bool hasCmd = ResourceType_FindValue(item, LOGVALUE_COL_CMD) != nullptr;
  if (isCmd != hasCmd || (isCmd && item->Values->Next)) return refuse(PB_RESULT_BADVERB);
  if (isCmd) return *code = PB_RESULT_OK, 0;
  if (PBResourceUtil_VerifyAccessLevel(item, LOGVALUE_COL_ACCESSLEVEL, code) != 0) return -1;
  if (item->Verb == PB_VERB_EDIT) {
    for (int c : {LOGVALUE_COL_PARENTCHN, LOGVALUE_COL_INTERVAL, LOGVALUE_COL_OFFSET, LOGVALUE_COL_TYPE,
                  LOGVALUE_COL_VALUE, LOGVALUE_COL_CHANGEOFFSET, LOGVALUE_COL_NUMVALUES})
      if (ResourceType_FindValue(item, c)) return refuse(PB_RESULT_NOT_WRITABLE);
    return *code = PB_RESULT_OK, 0;
  }
  const PutValue* chn = ResourceType_FindValue(item, LOGVALUE_COL_PARENTCHN);
  const PutValue* iv = ResourceType_FindValue(item, LOGVALUE_COL_INTERVAL);
  const PutValue* off = ResourceType_FindValue(item, LOGVALUE_COL_OFFSET);
  if (!chn || !iv || !off) return refuse(PB_RESULT_MISSING);
  const PutValue* type = ResourceType_FindValue(item, LOGVALUE_COL_TYPE);
  int t = type ? type->Value.Int : 0;
  bool lenient = item->Verb == PB_VERB_RESTORE || item->Verb == PB_VERB_TEMPLATE_NEW;
  if (!lenient && ResourceType_FindValue(item, LOGVALUE_COL_CHANGEOFFSET) && t != LOGVALUE_CHANGE_LOG)
    return refuse(PB_RESULT_VALUES);
  if (!logValue_GeometryOk(t, static_cast<uint32_t>(iv->Value.Int), off->Value.Int)) return refuse(PB_RESULT_VALUES);
  *code = PB_RESULT_OK;
  return 0;
}

// The identifier a new logged value gets when it brings none (or one already used on its channel).
bool logValue_IdentifierTaken(int self, int channel, const char* id) {
  // Identifiers need only be unique among the valid records of the same channel, leaving out the
  // record being named.
  for (int i = 1; i <= LOGVALUE_MAX; i++) {
    const LogValue* v = logValue_Get(i);
    if (v && i != self && v->ParentChn == channel && strcmp(v->Identifier, id) == 0) return true;
  }
  return false;
}

// The record and its binding are created first and the identifier is chosen afterwards. Every
// failure sets Index to 0 and undoes the record. With no identifier, index 12 gets LogV12, and
// LogV12_0, LogV12_1 and so on when that is taken. The base is cut to 24 characters in the
// suffixed form so the result fits 32 bytes. After base_998 is also taken, creation fails.
int logValue_New(PutRequestItem* item, int* code) {
  const PutValue* chn = ResourceType_FindValue(item, LOGVALUE_COL_PARENTCHN);
  const PutValue* iv = ResourceType_FindValue(item, LOGVALUE_COL_INTERVAL);
  const PutValue* off = ResourceType_FindValue(item, LOGVALUE_COL_OFFSET);
  const PutValue* type = ResourceType_FindValue(item, LOGVALUE_COL_TYPE);
  const PutValue* ident = ResourceType_FindValue(item, LOGVALUE_COL_IDENTIFIER);
  auto fail = [&](int c) {
    *code = item->ResultCode = c;
    item->Index = 0;
    return -1;
  };
  if (!chn || !iv || !off) return fail(PB_RESULT_MISSING);
  int index = LogValue_Create(chn->Value.Int, type ? type->Value.Int : 0, static_cast<uint32_t>(iv->Value.Int),
                              off->Value.Int);
  if (index < 0) return fail(PB_RESULT_CREATE);
  char id[32];
  snprintf(id, sizeof id, "%s", ident && ident->Value.Text ? ident->Value.Text : "");
  if (!id[0] || logValue_IdentifierTaken(index, chn->Value.Int, id)) {
    char base[32];
    if (id[0]) snprintf(base, sizeof base, "%s", id);
    else snprintf(base, sizeof base, "LogV%i", index);
    snprintf(id, sizeof id, "%s", base);
    for (int n = 0; logValue_IdentifierTaken(index, chn->Value.Int, id); n++) {
      if (n > 998) {
        LogValue_Delete(index);
        return fail(PB_RESULT_CREATE);
      }
      snprintf(id, sizeof id, "%.24s_%i", base, n);
    }
    // A chosen identifier is written back into the request's own value, so later handling of the
    // request sees the name that was stored.
    if (ident && ident->Value.Text) snprintf(ident->Value.Text, PBREQPUT_TEXT_SIZE, "%s", id);
  }
  // The identifier and the valid-until set by LogValue_Create are given to the row write, so the
  // table matches memory.
  const int32_t validUntil = logValue_Slots[index]->DBValueValidUntil;
  const ResourceGivenValue given[] = {{LOGVALUE_COL_IDENTIFIER, id}, {LOGVALUE_COL_DBVALUEVALIDUNTIL, &validUntil}, {}};
  if (ResourceType_WriteNew(&LogValue_Type, index, item, PB_ALLOC_POOL, given, nullptr, nullptr, 0) != 0) {
    LogValue_Delete(index);
    return fail(PB_RESULT_FAILED);
  }
  *code = item->ResultCode = PB_RESULT_OK;
  return index;
}

// If the edit fails but left the code at OK, the code becomes FAILED, so the caller never sees
// success for a failed write. The code is returned, not -1.
int logValue_Edit(PutRequestItem* item, int* code) {
  if (!item->Values) return *code = -1;
  if (ResourceType_ExecEdit(&LogValue_Type, item, code, nullptr) != 0 && *code == PB_RESULT_OK) *code = PB_RESULT_FAILED;
  return *code;
}

// PAUSE sets RunStatus 1. Any other text, or none, sets 2, which resumes sampling. The status goes
// to the table before memory.
int logValue_Cmd(PutRequestItem* item, int* code) {
  const PutValue* v = item->Values;
  if (!v) return *code = PB_RESULT_FAILED;
  if (v->ColumnId != LOGVALUE_COL_CMD) return *code = PB_RESULT_UNKNOWN_CMD;
  if (!logValue_Get(item->Index)) return *code = PB_RESULT_INDEX;
  int status = v->Value.Text && strcmp(v->Value.Text, "PAUSE") == 0 ? 1 : 2;
  *code = LogValue_SetRunStatus(item->Index, status) == 0 ? PB_RESULT_OK : PB_RESULT_FAILED;
  return *code;
}

// The slot table's Free is a full delete, binding and group included.
int logValue_FreeSlot(int index) { return LogValue_Delete(index); }

int logValue_Delete(PutRequestItem* item, int* code) {
  ResourceType_ExecDelete(&LogValue_Type, item, code, nullptr);
  return *code;
}

// The row goes back in at the index it had, and Identifier is required along with the geometry.
// Failure before the table write frees only the record; failure after the binding goes through
// LogValue_Delete so the binding is removed too. A month fold restored without a valid-until gets
// one from the current tick.
int logValue_Restore(PutRequestItem* item, int* code) {
  auto fail = [&](int c) {
    *code = item->ResultCode = c;
    return -1;
  };
  const PutValue* iv = ResourceType_FindValue(item, LOGVALUE_COL_INTERVAL);
  const PutValue* off = ResourceType_FindValue(item, LOGVALUE_COL_OFFSET);
  const PutValue* ident = ResourceType_FindValue(item, LOGVALUE_COL_IDENTIFIER);
  const PutValue* type = ResourceType_FindValue(item, LOGVALUE_COL_TYPE);
  if (!iv || !off || !ident) return fail(PB_RESULT_MISSING);
  int t = type ? type->Value.Int : 0;
  if (t != LOGVALUE_CHANGE_LOG && !(static_cast<uint32_t>(off->Value.Int) < static_cast<uint32_t>(iv->Value.Int)))
    return fail(PB_RESULT_VALUES);
  int index = item->Index;
  if (!logValue_Alloc(index)) return fail(PB_RESULT_CREATE);
  if (logValue_Attach(index, t, static_cast<uint32_t>(iv->Value.Int), off->Value.Int) != 0) {
    logValue_FreeRecord(index);
    return fail(PB_RESULT_FAILED);
  }
  if (PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) != 0 ||
      PBResourceUtil_WriteItem("LOGVALUE", item, nullptr) != PB_RESULT_OK) {
    LogValue_Delete(index);
    return fail(PB_RESULT_FAILED);
  }
  for (const PutValue* p = item->Values; p; p = p->Next) logValue_Apply(index, p);
  LogValue* v = logValue_Slots[index];
  if (v && v->DBValueValidUntil == 0 && logValue_IsMonth(v->Interval))
    v->DBValueValidUntil = LogValue_GetValidUntil(static_cast<int>(logValue_TickTime()), v->Interval, v->Offset);
  return ResourceType_Answer(item, code, PB_RESULT_OK);
}

// Status is 1 only for indices beyond LOGVALUE_MAX; an empty index in range gives status 0 and a
// null result. Value is copied under the mutex because sampling writes it. The static copies are
// shared by all calls. WAccess is 1 when the caller holds the record's access level.
const void* logValue_GetValue(int index, int columnId, int* status) {
  static int32_t intCopy;
  static double doubleCopy;
  *status = index > LOGVALUE_MAX ? 1 : 0;
  LogValue* v = logValue_Get(index);
  if (!v) return nullptr;
  switch (columnId) {
    case LOGVALUE_COL_I: intCopy = index; return &intCopy;
    case LOGVALUE_COL_IDENTIFIER: return v->Identifier;
    case LOGVALUE_COL_PARENTCHN: return &v->ParentChn;
    case LOGVALUE_COL_TYPE: return &v->Type;
    case LOGVALUE_COL_VALUE: {
      logValue_Lock lock;
      doubleCopy = v->Value;
      return &doubleCopy;
    }
    case LOGVALUE_COL_INTERVAL: intCopy = static_cast<int32_t>(v->Interval); return &intCopy;
    case LOGVALUE_COL_OFFSET: return &v->Offset;
    case LOGVALUE_COL_CHANGEOFFSET: return &v->ChangeOffset;
    case LOGVALUE_COL_NUMVALUES: return &v->NumValues;
    case LOGVALUE_COL_DBVALUEVALIDUNTIL: return &v->DBValueValidUntil;
    case LOGVALUE_COL_RUNSTATUS: return &v->RunStatus;
    case LOGVALUE_COL_ACCESSLEVEL: return &v->AccessLevel;
    case LOGVALUE_COL_WACCESS:
      intCopy = PBAccess_HasLevel(static_cast<unsigned>(v->AccessLevel)) ? 1 : 0;
      return &intCopy;
    default: return nullptr;
  }
}

// The low 16 bits of column are the column id and the rest are flags. For ParentChn the live
// record wins over values[0]. It is printed as =14; for channel 14, or as a template path when the
// reference flag is set. Other columns return -1.
int logValue_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const* values, int, char* out, size_t room) {
  switch (column & 0xffff) {
    case LOGVALUE_COL_PARENTCHN: {
      int channel = values && values[0] ? *static_cast<const int32_t*>(values[0]) : 0;
      const LogValue* v = logValue_Get(rowIndex);
      if (v) channel = v->ParentChn;
      if (!(column & PB_COLFLAG_REFERENCE)) return Backup_Append(out, room, 0, "=%d;", channel);
      return Backup_PrintedValue(out, room, [&](char* b, size_t left) { return Channel_PrintTemplatePath(channel, templateApp, b, left); });
    }
    case LOGVALUE_COL_RUNSTATUS: return Backup_Append(out, room, 0, "=2;");  // a restored logged value always runs
    default: return -1;
  }
}

int logValue_ParseParentChn(Tokenizer* tok, PutValue* value) { return Channel_ParseParentChn(tok, value); }

// A logged value's parent is always its channel. Returns -1 when either ref is null or the record
// is missing.
int logValue_GetParent(const ResourceRef* ref, ResourceRef* parent) {
  const LogValue* v = ref && parent ? logValue_Get(ref->Index) : nullptr;
  if (!v) return -1;
  parent->Type = RES_REF_CHANNEL;
  parent->Index = v->ParentChn;
  parent->Identifier = Channel_GetIdentifier(v->ParentChn);
  return 0;
}

// Declared ahead because the descriptor names it before its definition further down.
int logValue_InitData();

// Deleting a channel pulls in the deletion of its logged values through LogValue_DeleteForChannel.
const ResourceDependant logValue_Dependants[] = {
    {RES_REF_CHANNEL, LogValue_DeleteForChannel, nullptr},
    {0, nullptr, nullptr},
};

// 2 is running; PAUSE sets 1, and paused records are neither sampled nor handed over.
bool logValue_Running(const LogValue* v) { return v->RunStatus == 2; }

// NumValues counts samples since the last hand-over, and a count of 0 makes the next sample start
// the fold afresh. MIN over 5, 3 and 4 gives 5, 3, 3 with count 3. AVG and SUM both add, and AVG
// is divided at hand-over. A change log restarts its count at each change, so the count is 1 only
// in the tick of the change. With ChangeOffset 0.5 and Value 10, the value 10.4 is no change but
// 10.5 is.
void logValue_Fold(LogValue* v, double s, int64_t tick) {
  v->SampledAt = tick;
  switch (v->Type) {
    case LOGVALUE_PLAIN:
    case LOGVALUE_SMART_LOG:
    case LOGVALUE_AGGREGATED_LOG: v->Value = s; break;
    case LOGVALUE_MIN: v->Value = v->NumValues == 0 ? s : std::fmin(v->Value, s); break;
    case LOGVALUE_MAX_TYPE: v->Value = v->NumValues == 0 ? s : std::fmax(v->Value, s); break;
    case LOGVALUE_AVG:
    case LOGVALUE_SUM: v->Value = v->NumValues == 0 ? s : v->Value + s; break;
    case LOGVALUE_CHANGE_LOG: {
      bool change = v->ChangeOffset <= 0 ? s != v->Value
                                         : (s <= v->Value - v->ChangeOffset || s >= v->Value + v->ChangeOffset);
      if (change) {
        v->Value = s;
        v->NumValues = 0;
      }
      break;
    }
    default: break;
  }
  v->NumValues++;
}

// Logs at most once per logValue_FailReportSeconds. A tick earlier than the last report, as after
// a clock step back, logs again at once.
void logValue_ReportRefused(int64_t t) {
  if (logValue_FailReported && t - logValue_LastFailReport < logValue_FailReportSeconds && t >= logValue_LastFailReport)
    return;
  logValue_FailReported = true;
  logValue_LastFailReport = t;
  TVLOG_ERROR("failed to insert log(s). Will not report any more insert failures during the next %i seconds.",
              logValue_FailReportSeconds);
}

// Hands the due groups' values to the data log as one batch per group.
int logValue_UpdateDataLog(int64_t t) {
  // The month position of this tick is worked out once and shared by every group's due check.
  int monthIndex = 0, fromStart = 0, fromEnd = 0;
  LogValue_GetMonthOffsets(static_cast<int>(t), &monthIndex, &fromStart, &fromEnd);
  int result = 0;
  bool queued = false;
  for (int g = 0; logValue_Groups && g < LOGVALUE_GROUPS; g++) {
    logValue_Group& grp = logValue_Groups[g];
    if (grp.Count == 0 ||
        !LogValue_IsIntervalDue(static_cast<unsigned>(t), grp.Interval, grp.Offset, static_cast<unsigned>(monthIndex),
                                fromStart, fromEnd))
      continue;
    auto* records = static_cast<DataLogValue*>(malloc(sizeof(DataLogValue) * static_cast<size_t>(grp.Count)));
    if (!records) {
      TVLOG_ERROR("failed to allocate memory when working on log define with interval %i and offset %i, at time %li",
                  static_cast<int>(grp.Interval), grp.Offset, static_cast<long>(t));
      continue;
    }
    unsigned n = 0;
    {
      logValue_Lock lock;
      for (int m = 0; m < grp.Count; m++) {
        LogValue* v = logValue_Get(grp.Members[m]);
        if (!v || !logValue_Running(v) || v->NumValues == 0) continue;
        // For MIN through SUM, the period must have been sampled for at least half its seconds,
        // with one month counted as 2419200 s. Otherwise the fold is dropped and restarted.
        // Interval 60 needs 30 samples, so 29 are discarded.
        if (v->Type >= LOGVALUE_MIN && v->Type <= LOGVALUE_SUM) {
          int64_t need = logValue_IsMonth(v->Interval) ? static_cast<int64_t>(v->Interval - LOGVALUE_MONTHS) * 2419200
                                                       : static_cast<int64_t>(v->Interval);
          if (2 * static_cast<int64_t>(v->NumValues) < need) {
            v->NumValues = 0;
            continue;
          }
        }
        // An AVG sum of 600 over 60 samples is handed over as 10.
        double value = v->Type == LOGVALUE_AVG ? v->Value / v->NumValues : v->Value;
        if (v->Type == LOGVALUE_CHANGE_LOG) {
          // A second without a sample (no value, or a stopped application) is no change.
          if (v->NumValues != 1 || v->SampledAt != t) continue;
        } else {
          // Resetting the count makes the next sample start a new period in logValue_Fold.
          v->NumValues = 0;
        }
        records[n++] = {static_cast<uint32_t>(grp.Members[m]), value};
        // Only records that have a valid-until, which are month folds, move it on to the end of
        // their next period.
        if (v->DBValueValidUntil > 0) v->DBValueValidUntil = LogValue_GetValidUntil(static_cast<int>(t), v->Interval, v->Offset);
      }
    }
    // Set even when the batch came out empty, so AddNoValues is sent only on ticks where no group
    // was due.
    queued = true;
    if (!DLUpdateHandler_AddValues(static_cast<int>(t), n, records, false)) {
      logValue_ReportRefused(t);
      result = -1;
    }
  }
  if (!queued && !DLUpdateHandler_AddNoValues(static_cast<int>(t))) {
    logValue_ReportRefused(t);
    result = -1;
  }
  return result;
}

// Any earlier statement is finalized first, so a second call replaces it. On failure the statement
// stays null and the write-back does nothing.
int logValue_PrepareWriteStatement() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (logValue_WriteStmt) {
    int rc = sqlite3_finalize(logValue_WriteStmt);
    logValue_WriteStmt = nullptr;
    if (rc != SQLITE_OK) TVLOG_ERROR("sqlite3_finalize() error %d.", rc);
  }
  if (!db) return -1;
  int rc = sqlite3_prepare_v2(db, "UPDATE LOGVALUE SET Value = ?1, NumValues = ?2, DBValueValidUntil = ?3 WHERE i = ?4",
                              -1, &logValue_WriteStmt, nullptr);
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("sqlite3_prepare() error %d.", rc);
    logValue_WriteStmt = nullptr;
    return -1;
  }
  return 0;
}

}  // namespace

// The columns stored in the database match the version 6 schema. WAccess is computed per read, and
// Cmd and Cnt are not stored.
const ColumnDef LogValue_Columns[] = {
    PB_Column(LOGVALUE_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(LOGVALUE_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("LogV"),
              PB_COLFLAG_BACKUP_A),
    PB_Column(LOGVALUE_COL_PARENTCHN, "ParentChn", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A | PB_COLFLAG_REFERENCE, nullptr, logValue_ParseParentChn),
    PB_Column(LOGVALUE_COL_TYPE, "Type", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(LOGVALUE_COL_VALUE, "Value", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(LOGVALUE_COL_INTERVAL, "Interval", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1),
              PB_COLFLAG_BACKUP_A),
    PB_Column(LOGVALUE_COL_OFFSET, "Offset", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(LOGVALUE_COL_CHANGEOFFSET, "ChangeOffset", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultDouble(0), PB_COLFLAG_BACKUP_A),
    PB_Column(LOGVALUE_COL_NUMVALUES, "NumValues", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(LOGVALUE_COL_DBVALUEVALIDUNTIL, "DBValueValidUntil", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(LOGVALUE_COL_RUNSTATUS, "RunStatus", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(2),
              PB_COLFLAG_BACKUP_B),
    PB_Column(LOGVALUE_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_NONE, PB_DefaultPtr(""), 0),
    PB_Column(LOGVALUE_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50),
              PB_COLFLAG_BACKUP_A),
    PB_Column(LOGVALUE_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(LOGVALUE_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

// Deleting through the slot table, the change log and requests all go through LogValue_Delete, so
// the binding and group are always released with the record.
const ResourceTypeDesc LogValue_Type = {
    .Keyword = "LOGVALUE",
    .Columns = LogValue_Columns,
    .Capacity = LOGVALUE_MAX,
    .StructId = LOGVALUE_STRUCT_ID,
    .Slots = {.Get = logValue_Slot, .Alloc = logValue_Alloc, .Free = logValue_FreeSlot, .Apply = logValue_Apply},
    .GetValue = logValue_GetValue,
    .PrintJson = ResourceType_PrintJson<LogValue_Type>,
    .PrintFlat = ResourceType_PrintFlat<LogValue_Type>,
    .Updates = logValue_Updates,
    .BackupData = logValue_BackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = LOGVALUE_COL_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_LOGVALUE, .TypeName = "LogValue", .GetParent = logValue_GetParent,
            .ParsePath = LogValue_FindByPath, .BelongsTo = LogValue_BelongsToApplication,
            .Dependants = logValue_Dependants, .CascadeOrder = RES_CASCADE_LOGVALUE},
    .MarkDelete = ResourceType_MarkDeleteBy<logValue_Get>,
    .AfterLoad = LogValue_PostInit,
    .PutEdit = logValue_Edit,
    .PutVerify = logValue_Verify,
    .PutNew = logValue_New,
    .PutDelete = logValue_Delete,
    .PutCmd = logValue_Cmd,
    .PutRestore = logValue_Restore,
    .PutTemplateNew = logValue_New,
    .PutTemplateEdit = logValue_Edit,
    .Own = {.InitDataHandler = logValue_InitData},
    .WriteBack = {.Run = LogValue_UpdateValuesToDb, .Offset = 5, .Period = 900, .Share = 10, .Order = 3},
};
RESOURCE_TYPE_TIMED(LogValue_Type);

namespace {

// Besides its row a loaded value needs its group of (interval, offset), in index order; a fold
// whose period ended while the controller was off starts afresh (a second-interval fold always
// does, a month period that has not ended goes on). When no group is left the values behind the
// one that found none stay unloaded.
int logValue_InitData() {
  int64_t start = logValue_TickTime();
  int rows = ResourceType_LoadRows(&LogValue_Type);
  if (rows < 0) return -1;
  for (int i = 1; i <= LOGVALUE_MAX; i++) {
    LogValue* v = logValue_Get(i);
    if (!v) continue;
    // Leaving first keeps a record loaded again from sitting in two groups, or twice in one.
    logValue_LeaveGroup(i);
    if (logValue_JoinGroup(i, v->Interval, v->Offset) < 0) {
      for (int k = i + 1; k <= LOGVALUE_MAX; k++) logValue_FreeRecord(k);
      return -1;
    }
    // For second intervals the valid-until is 0, so this always restarts them. A month fold
    // restarts only when its saved period has ended before start.
    if (v->DBValueValidUntil < start) {
      v->Value = 0;
      v->NumValues = 0;
      v->DBValueValidUntil = LogValue_GetValidUntil(static_cast<int>(start), v->Interval, v->Offset);
    }
  }
  return rows;
}

}  // namespace

// The mutex is set up once across repeated calls. Each call drops all records without touching
// data log bindings, and clears the groups, the write-back cursor and the last tick.
int LogValue_Register() {
  if (!logValue_MutexReady) {
    Mutex_InitQuiet(&logValue_Mutex, 1);
    logValue_MutexReady = true;
  }
  for (int i = 1; i <= LOGVALUE_MAX; i++) logValue_FreeRecord(i);
  // If calloc fails the groups stay null, so every join returns -1 and no record can be created or
  // loaded.
  if (!logValue_Groups) logValue_Groups = static_cast<logValue_Group*>(calloc(LOGVALUE_GROUPS, sizeof(logValue_Group)));
  else memset(logValue_Groups, 0, sizeof(logValue_Group) * LOGVALUE_GROUPS);
  logValue_WriteCursor = 1;
  logValue_LastTick = 0;
  logValue_Type = ParBank_RegisterResourceType(&LogValue_Type);
  return logValue_Type;
}

int LogValue_Init() { return LogValue_Register(); }

// sqlite3_finalize accepts a null statement, so this also works when the statement was never
// prepared.
void LogValue_Shutdown() {
  sqlite3_finalize(logValue_WriteStmt);
  logValue_WriteStmt = nullptr;
}

LogValue** LogValue_GetTable() { return logValue_Slots; }

int LogValue_IndexStatus(int index) { return ResourceSlot_Status(logValue_Slots, index, LOGVALUE_STRUCT_ID); }

// Intervals below 3600 s use database 1, 3600 to 86399 s database 2, and longer ones 3: 60 gives
// 1, 3600 gives 2, 86400 gives 3.
int LogValue_GetDbNumber(int index) {
  const LogValue* v = logValue_Get(index);
  if (!v) return -1;
  return v->Interval < 3600 ? 1 : v->Interval > 86399 ? 3 : 2;
}

// Except for change logs the offset must be below the interval as an unsigned value, so a negative
// offset or interval 0 is refused. A free slot of 0 means the table is full. The group and binding
// are added before the fields are set, and the fields are set under the mutex.
int LogValue_Create(int parentChn, int type, uint32_t interval, int32_t offset) {
  if (type != LOGVALUE_CHANGE_LOG && !(static_cast<uint32_t>(offset) < interval)) return -1;
  int index = ResourceType_FreeSlot(&LogValue_Type);
  if (!index || !logValue_Alloc(index)) return -1;
  if (logValue_Attach(index, type, interval, offset) != 0) {
    logValue_FreeRecord(index);
    return -1;
  }
  LogValue* v = logValue_Slots[index];
  logValue_Lock lock;
  v->ParentChn = parentChn;
  v->Type = type;
  v->Interval = interval;
  v->Offset = offset;
  v->NumValues = 0;
  v->DBValueValidUntil = LogValue_GetValidUntil(static_cast<int>(logValue_TickTime()), interval, offset);
  v->RunStatus = 2;
  return index;
}

// A non-zero slot status is returned unchanged. The binding goes first; if the data log refuses,
// -3 is returned and the record stays whole.
int LogValue_Delete(int index) {
  int status = LogValue_IndexStatus(index);
  if (status != 0) return status == 1 ? 1 : status;
  if (!DLUpdateHandler_RemoveLogBinding(index)) return -3;
  logValue_LeaveGroup(index);
  logValue_Lock lock;
  logValue_FreeRecord(index);
  return 0;
}

// The table is written first through a heap request, and memory changes only after it succeeds.
// Any failure returns -1 with memory unchanged.
int LogValue_SetRunStatus(int index, int status) {
  if (!logValue_Get(index)) return -1;
  PutRequestItem* item = PBReqPutParser_NewRequest(LogValue_Columns, index, PB_VERB_EDIT, PB_ALLOC_HEAP);
  if (!item) return -1;
  int rc = PBReqPutParser_AddValueToRequest(item, LOGVALUE_COL_RUNSTATUS, PB_ALLOC_HEAP, &status) != 1
               ? -1
               : PBResourceUtil_WriteItem("LOGVALUE", item, nullptr);
  PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  if (rc != PB_RESULT_OK) return -1;
  logValue_Lock lock;
  logValue_Slots[index]->RunStatus = status;
  return 0;
}

// Makes data log bindings match the records: each record without a binding gets one, and each
// binding without a record is removed. The first index the data log cannot report ends the pass
// with 0, taken to mean there is no data log. The first refused change returns -1.
int LogValue_SyncBindings() {
  for (int i = 1; i <= LOGVALUE_MAX; i++) {
    int db_nr = 0;
    if (DLDBHandler_GetBinding(static_cast<unsigned>(i), &db_nr, nullptr, nullptr, nullptr) != 0) return 0;  // no data log
    const LogValue* v = logValue_Get(i);
    if (v && db_nr == 0) {
      if (!DLUpdateHandler_AddLogBinding(i, v->Type / 1000, v->Interval, static_cast<unsigned>(v->Offset))) return -1;
    } else if (!v && db_nr != 0) {
      if (!DLUpdateHandler_RemoveLogBinding(i)) return -1;
    }
  }
  return 0;
}

// During a template restore the statement is not prepared, so the timed write-back does nothing
// until a later PostInit prepares it.
int LogValue_PostInit() {
  if (LogValue_SyncBindings() != 0) return -1;
  if (!System_IsTemplateRestoreRunning()) logValue_PrepareWriteStatement();
  return 0;
}

// One sample and one hand-over per tick: a channel write between ticks hands the table over
// again (so that other users see it at once), which must not count as another second here.
void LogValue_SampleChannels(const double* values, int length) {
  if (!values || !logValue_MutexReady) return;
  int64_t tick = logValue_TickTime();
  if (tick == logValue_LastTick) return;
  logValue_LastTick = tick;
  {
    logValue_Lock lock;
    for (int i = 1; i <= LOGVALUE_MAX; i++) {
      LogValue* v = logValue_Slots[i];
      // values is indexed by channel number, so channel 0 and channels at or beyond length are
      // skipped.
      if (!v || v->StructID != LOGVALUE_STRUCT_ID || !logValue_Running(v) || v->ParentChn == 0 ||
          v->ParentChn >= length)
        continue;
      double s = values[v->ParentChn];
      // A NaN channel value is not a sample and does not raise the count.
      if (std::isnan(s)) continue;
      logValue_Fold(v, s, tick);
    }
  }
  // The hand-over runs after the sampling lock is released and takes the mutex again for each due
  // group.
  logValue_UpdateDataLog(tick);
}

// Writes the month folds, the records with a valid-until above 0, in one transaction, starting at
// the cursor. The budget is checked after each write. On a break the cursor is not moved past the
// record just written, so the next run writes it first. Returns how many records were tried.
int LogValue_UpdateValuesToDb(int budgetMs) {
  if (budgetMs < 0) {
    TVLOG_WARN("time to run is to small. MillisToRun=%lld ms", static_cast<long long>(budgetMs));
    return 0;
  }
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db || !logValue_WriteStmt) return 0;
  struct timespec started;
  TimeUtil_ReadClock(CLOCK_MONOTONIC, &started);
  DBInterf_Exec(db, "BEGIN TRANSACTION");
  int tried = 0, errors = 0;
  {
    logValue_Lock lock;
    if (logValue_WriteCursor > LOGVALUE_MAX - 1) logValue_WriteCursor = 1;
    for (int n = 0; n < LOGVALUE_MAX; n++) {
      int i = logValue_WriteCursor;
      const LogValue* v = logValue_Get(i);
      if (v && v->DBValueValidUntil > 0) {
        tried++;
        sqlite3_reset(logValue_WriteStmt);
        if (sqlite3_bind_double(logValue_WriteStmt, 1, v->Value) != SQLITE_OK ||
            sqlite3_bind_int(logValue_WriteStmt, 2, v->NumValues) != SQLITE_OK ||
            sqlite3_bind_int(logValue_WriteStmt, 3, v->DBValueValidUntil) != SQLITE_OK ||
            sqlite3_bind_int(logValue_WriteStmt, 4, i) != SQLITE_OK || sqlite3_step(logValue_WriteStmt) != SQLITE_DONE)
          errors++;
        if (TimeUtil_MsSinceTimespec(&started) >= budgetMs) {
          TVLOG_DEBUG("BREAK ON TIME");
          break;
        }
      }
      logValue_WriteCursor = i >= LOGVALUE_MAX ? 1 : i + 1;
    }
  }
  // A failed commit is rolled back, so none of this run's updates stay.
  if (DBInterf_Exec(db, "COMMIT") != SQLITE_OK) {
    DBInterf_Exec(db, "ROLLBACK");
    TVLOG_ERROR("made a ROLLBACK!");
  }
  if (errors) TVLOG_ERROR("update errors %i!", errors);
  return tried;
}

// Works in local time and lets mktime settle daylight saving through tm_isdst -1. monthIndex
// counts months from 1900 starting at 1. offsetFromStart is seconds since the start of the month,
// and offsetFromEnd seconds relative to the start of the next month. Both are shifted by
// LOGVALUE_MONTH_OFFSET. December rolls over to January of the next year. Returns the start of the
// next month.
int LogValue_GetMonthOffsets(int epoch, int* monthIndex, int* offsetFromStart, int* offsetFromEnd) {
  time_t t = epoch;
  struct tm lt;
  localtime_r(&t, &lt);
  struct tm first{};
  first.tm_year = lt.tm_year;
  first.tm_mon = lt.tm_mon;
  first.tm_mday = 1;
  first.tm_isdst = -1;
  time_t start = mktime(&first);
  struct tm next{};
  next.tm_year = lt.tm_year + (lt.tm_mon == 11 ? 1 : 0);
  next.tm_mon = (lt.tm_mon + 1) % 12;
  next.tm_mday = 1;
  next.tm_isdst = -1;
  time_t following = mktime(&next);
  if (monthIndex) *monthIndex = lt.tm_year * 12 + lt.tm_mon + 1;
  if (offsetFromStart) *offsetFromStart = static_cast<int>(t - start) + LOGVALUE_MONTH_OFFSET;
  if (offsetFromEnd) *offsetFromEnd = static_cast<int>(t - following) + LOGVALUE_MONTH_OFFSET;
  return static_cast<int>(following);
}

int LogValue_IsIntervalDue(unsigned epoch, unsigned interval, int offset, unsigned monthIndex, int offsetFromStart,
                           int offsetFromEnd) {
  // A second interval is due when epoch % interval equals the offset: interval 60 with offset 5 is
  // due at each epoch where epoch % 60 is 5. Interval 0 is due every tick.
  if (interval < LOGVALUE_MONTHS) return interval == 0 || epoch % interval == static_cast<unsigned>(offset);
  if (interval == LOGVALUE_MONTHS) return 0;
  unsigned n = interval - LOGVALUE_MONTHS;
  // An interval of n months is due in months whose index divides by n, when the offset matches the
  // position counted from either the start or the end of the month.
  return monthIndex % n == 0 && (offset == offsetFromStart || offset == offsetFromEnd);
}

// Returns 0 for second intervals. For n months it takes the first day of the next month whose
// zero-based number is a multiple of n, then adds the offset minus LOGVALUE_MONTH_OFFSET. With n =
// 3 in March (tm_mon 2), month is 2 + 3 - 2 = 3, which is April 1. With n = 1 in December, month
// 12 rolls over to January of the next year.
int LogValue_GetValidUntil(int epoch, uint32_t interval, int32_t offset) {
  if (interval <= LOGVALUE_MONTHS) return 0;
  int n = static_cast<int>(interval - LOGVALUE_MONTHS);
  time_t t = epoch;
  struct tm lt;
  localtime_r(&t, &lt);
  struct tm base{};
  int month = lt.tm_mon + n - (lt.tm_mon % n);
  base.tm_year = lt.tm_year + month / 12;
  base.tm_mon = month % 12;
  base.tm_mday = 1;
  base.tm_isdst = -1;
  return static_cast<int>(mktime(&base)) + offset - LOGVALUE_MONTH_OFFSET;
}

int LogValue_FindByPath(const char** cursor) {
  if (!cursor || !*cursor) return -1;
  const char* saved = *cursor;
  int channel = Channel_ResolveTemplatePath(cursor);
  if (channel < 0) return -1;
  const char* at = *cursor;
  const char* open = strchr(at, '(');
  // The text before '(' may be any non-empty prefix of LOGVALUE, so LOGV(Temp) is read like
  // LOGVALUE(Temp).
  if (!open || static_cast<size_t>(open - at) > strlen("LOGVALUE") || strncmp(at, "LOGVALUE", static_cast<size_t>(open - at)) != 0 ||
      open == at) {
    (void)saved;
    return -1;
  }
  const char* close = strchr(open + 1, ')');
  if (!close) return -1;
  std::string identifier(open + 1, static_cast<size_t>(close - open - 1));
  int found = -1;
  for (int i = 1; i <= LOGVALUE_MAX && found < 0; i++) {
    const LogValue* v = logValue_Get(i);
    if (v && v->ParentChn == channel && identifier == v->Identifier) found = i;
  }
  *cursor = close + 1;
  if (**cursor == '.') ++*cursor;
  return found;
}

int LogValue_GetPathString(int index, int templateRoot, char* buffer, size_t room) {
  const LogValue* v = logValue_Get(index);
  if (!v || !buffer) return -1;
  // The channel path is printed into the buffer first, and its result is passed on as the length
  // to which the LOGVALUE step is appended.
  return ResourcePath_AppendStep(buffer, room, Channel_PrintTemplatePath(v->ParentChn, templateRoot, buffer, room),
                                 "LOGVALUE", v->Identifier);
}

int LogValue_DeleteForChannel(int index, PutRequestItem** chain) {
  // Collects a delete request for every record whose ParentChn is the given channel.
  return ResourceType_ChainReferrers(&LogValue_Type, logValue_Get, &LogValue::ParentChn, index, chain);
}

int LogValue_BelongsToApplication(int index, int appIndex) {
  const LogValue* v = logValue_Get(index);
  return v && Channel_IsInAppSubtree(v->ParentChn, appIndex) ? 1 : 0;
}

SubQuery* LogValue_ReadNestedList(Tokenizer* tok, int, SelectedField*) {
  // i is the nested rows' key and ParentChn links them to the enclosing channel.
  return PBReqCommon_ParseSubQuery(tok, "LOGVALUE", LogValue_Columns, logValue_GetValue, LogValue_Type.PrintJson,
                                   LOGVALUE_COL_I, LOGVALUE_COL_PARENTCHN);
}
