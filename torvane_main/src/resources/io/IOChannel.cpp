// The IOCHANNEL resource type: records and table, requests, creation and the start-up pass, the
// per-second value transfer between the channels and their units, and the write-back of changed
// override values.
//
// Lock order: the IO-channel mutex is the only lock taken here.
#include "IOChannel.h"

#include <pthread.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BackupRestoreState.h"
#include "BackupText.h"
#include "Connection.h"
#include "DBInterf.h"
#include "FileRes.h"
#include "IOUnit.h"
#include "LangRes.h"
#include "Log.h"
#include "Mutex.h"
#include "ChangeLog.h"
#include "ChannelDeps.h"
#include "PBDBHandler.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "Random.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ResourcesPending.h"
#include "ScriptFormula.h"
#include "SensorTypeDef.h"
#include "Share.h"
#include "StringRes.h"
#include "Tokenizer.h"
#include "VandoBaseMeasure.h"

namespace {

constexpr const char* IOCHANNEL_TABLE = "IOCHANNEL";
constexpr const char* IOCHANNEL_UPDATE_SQL = "UPDATE IOCHANNEL SET MOValue = ?1 WHERE i = ?2";

// Slot table indexed by channel number; slot 0 is never used, so valid indexes run
// 1..IOCHANNEL_MAX.
IOChannelRecord* ioChannel_Table[IOCHANNEL_MAX + 1];
// Highest index whose slot holds a record; every scan over the channels stops here instead of at
// IOCHANNEL_MAX.
int ioChannel_MaxIndex = 0;
int ioChannel_ResType = -1;
pthread_mutex_t ioChannel_Mutex;
// Number of channels whose override is active, recounted by IOChannel_UpdateMOTimers each run and
// read by IOChannel_GetActiveMOCount.
int ioChannel_ActiveMO = 0;
// Prepared statement for IOCHANNEL_UPDATE_SQL, made by ioChannel_InitPrepStatement and used only
// by IOChannel_UpdateValuesToDb; while it is null, write-back does nothing.
sqlite3_stmt* ioChannel_UpdateStmt = nullptr;
// Slot where the next write-back pass starts, so a pass cut short by its time budget resumes there
// instead of starting over at 1.
int ioChannel_Cursor = 1;

// The board's three override-state channels listed their states in the wrong order; the display
// definitions of a database that has them are corrected.
int ioChannel_FixOverrideListRows(sqlite3* db) {
  // The SHOWRESDEF table is checked for first, so a database without it passes this step with
  // SQLITE_OK and nothing else is run.
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'SHOWRESDEF'", -1, &st,
                              nullptr);
  if (rc != SQLITE_OK) return rc;
  const bool present = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  if (!present) return SQLITE_OK;
  // Only rows that still hold the old list order are matched, so running the step again changes
  // nothing.
  return DBInterf_Exec(
      db,
      "UPDATE SHOWRESDEF SET List = '{''0'':''Auto''},{''1'':''Closed''},{''2'':''Open''}' WHERE ParentType = 7 AND "
      "List = '{''0'':''Auto''},{''1'':''Open''},{''2'':''Closed''}' AND ParentIndex IN (SELECT c.i FROM IOCHANNEL c "
      "JOIN IOUNIT u ON c.ParentIOUnit = u.i WHERE u.Type = 0 AND c.Identifier IN ('DO1 Manually overriden', "
      "'DO2 Manually overriden', 'DO3 Manually overriden'));");
}

// Schema steps, each tagged with its number and carrying either SQL text or a function, ended by
// the all-zero entry; step 2 zeroes every stored override value and step 3 is
// ioChannel_FixOverrideListRows.
const TableUpdateStep ioChannel_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS IOCHANNEL ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, 'Unit' TEXT, "
     "'ParentIOUnit' INTEGER, 'Direction' INTEGER, 'ConnectionIO' INTEGER, 'Scale' DOUBLE, 'Offset' DOUBLE, "
     "'DefaultValue' DOUBLE, 'DefaultOnError' INTEGER, 'MOAllowed' INTEGER, 'MODuration' INTEGER, 'MOValue' DOUBLE, "
     "'SensorTypeDefId' TEXT, 'ScriptFormula' TEXT, 'AccessLevel' INTEGER, UNIQUE(i));",
     nullptr},
    {2, "UPDATE IOCHANNEL SET MOValue = 0.0;", nullptr},
    {3, nullptr, ioChannel_FixOverrideListRows},
    {0, nullptr, nullptr},
};

// Returns -1 when the parameter-bank database is not open; otherwise the result of bringing the
// IOCHANNEL table through the steps of ioChannel_Updates, logged when it is not zero.
int ioChannel_CheckTable() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  int rc = DBInterf_UpdateTable(db, IOCHANNEL_TABLE, ioChannel_Updates);
  if (rc != 0) TVLOG_ERROR("sqlite error: %d.", rc);
  return rc;
}

// ---- records ------------------------------------------------------------------------------------

IOChannelRecord* ioChannel_Alloc(int index) {
  // The lambda runs on a new record before it is returned, so its override state starts from
  // ManualOverride_Init; a null result means ResourceSlot_New made no record.
  IOChannelRecord* r = ResourceSlot_New(ioChannel_Table, index, IOCHANNEL_STRUCT_ID, [](IOChannelRecord* n) {
    ManualOverride_Init(&n->MO);
    return true;
  });
  if (!r) return nullptr;
  // Raising the high-water mark here lets every later scan over 1..ioChannel_MaxIndex see the new
  // record.
  if (index > ioChannel_MaxIndex) ioChannel_MaxIndex = index;
  return r;
}

// Frees the record only; the row is the caller's.
int ioChannel_Free(int index) {
  // A nonzero status from IOChannel_IndexStatus is passed straight back and nothing is freed.
  int status = IOChannel_IndexStatus(index);
  if (status != 0) return status;
  IOChannelRecord* r = ioChannel_Table[index];
  if (r->Formula) ScriptFormula_Destroy(r->Formula);
  {
    // The slot is emptied under the mutex that value readers and the write-back pass hold, so none
    // of them can pick up the record once it is being freed.
    MutexGuard lock(&ioChannel_Mutex);
    ioChannel_Table[index] = nullptr;
  }
  // Read before free(), because the record cannot be touched after it; StructID is zeroed first so
  // a stale pointer fails the struct-id check.
  const bool overridable = r->MO.MOAllowed != 0;
  r->StructID = 0;
  free(r);
  while (ioChannel_MaxIndex > 0 && !ioChannel_Table[ioChannel_MaxIndex]) ioChannel_MaxIndex--;
  // The loop above drops the high-water mark past empty trailing slots: with records at 1, 2 and
  // 5, freeing 5 leaves ioChannel_MaxIndex at 2.
  if (overridable) OpMenu_ManualOverride_SetDirty();
  return 0;
}

// Cuts the text to the field.
void ioChannel_CopyText(char* target, size_t size, const char* text) {
  // With no room at all nothing is written, not even the terminator.
  if (size == 0) return;
  // At most size-1 characters are taken and a null text counts as empty: with size 8 and
  // "ABCDEFGHIJ", seven characters are copied, then the terminator.
  size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) memcpy(target, text, n);
  target[n] = '\0';
}

// The base value readers see: the default while the unit has failed, when the channel asks for it.
double ioChannel_BaseValue(const IOChannelRecord* r) {
  // The default replaces the live value only when the parent unit's alarm status is above 1 and
  // DefaultOnError is exactly 1; in every other case Value is returned.
  return IOUnit_GetAlarmStatus(r->ParentIOUnit) > 1 && r->DefaultOnError == 1 ? r->DefaultValue : r->Value;
}

void ioChannel_SetField(int index, const PutValue* v) {
  // Applies one value already accepted by a write to the in-memory record; an index with no
  // record, or a null value, changes nothing.
  IOChannelRecord* r = IOChannel_Get(index);
  if (!r || !v) return;
  const int x = v->Value.Int;
  const double d = v->Value.Double;
  switch (v->ColumnId) {
    case IOCHANNEL_COL_IDENTIFIER: ioChannel_CopyText(r->Identifier, sizeof r->Identifier, v->Value.Text); break;
    // Value is also read by IOChannel_GetValue and ioChannel_GetValue under this mutex, so it is
    // written under the same lock.
    case IOCHANNEL_COL_VALUE: {
      MutexGuard lock(&ioChannel_Mutex);
      r->Value = d;
      break;
    }
    case IOCHANNEL_COL_UNIT:
      ioChannel_CopyText(r->Unit, sizeof r->Unit, v->Value.Text);
      OpMenu_UpdateIsDirty();
      break;
    case IOCHANNEL_COL_NAME:
    case IOCHANNEL_COL_NAME_ALL: OpMenu_UpdateIsDirty(); break;
    case IOCHANNEL_COL_PARENTIOUNIT: r->ParentIOUnit = x; break;
    case IOCHANNEL_COL_DIRECTION: r->Direction = x; break;
    case IOCHANNEL_COL_CONNECTIONIO: r->ConnectionIO = x; break;
    case IOCHANNEL_COL_DEFAULTONERROR: r->DefaultOnError = x; break;
    case IOCHANNEL_COL_STATE: r->State = x; break;
    case IOCHANNEL_COL_ACCESSLEVEL: r->AccessLevel = x; break;
    case IOCHANNEL_COL_SCALE: r->Scale = d; break;
    case IOCHANNEL_COL_OFFSET: r->Offset = d; break;
    case IOCHANNEL_COL_DEFAULTVALUE: r->DefaultValue = d; break;
    case IOCHANNEL_COL_RAWVALUE:
      // Only a share unit's channels take their raw value from outside; every other unit delivers it.
      if (IOUnit_GetType(r->ParentIOUnit) == IOUNIT_TYPE_SHARE) r->RawValue = d;
      break;
    case IOCHANNEL_COL_MOALLOWED:
    case IOCHANNEL_COL_MOACTIVE:
    case IOCHANNEL_COL_MODURATION:
    case IOCHANNEL_COL_MOVALUE:
    // All override columns share one locked block, and the timer is restarted after any of them
    // changes, so the override runs with the new settings.
    case IOCHANNEL_COL_MOTIMER: {
      MutexGuard lock(&ioChannel_Mutex);
      switch (v->ColumnId) {
        case IOCHANNEL_COL_MOALLOWED: r->MO.MOAllowed = x; break;
        case IOCHANNEL_COL_MOACTIVE: r->MO.MOActive = x; break;
        case IOCHANNEL_COL_MODURATION: r->MO.MODuration = x; break;
        case IOCHANNEL_COL_MOVALUE: r->MO.MOValue = d; break;
        default: r->MO.MOTimer = x; break;
      }
      ManualOverride_RestartTimer(&r->MO);
      break;
    }
    case IOCHANNEL_COL_SENSORTYPEDEFID:
      ioChannel_CopyText(r->SensorTypeDefId, sizeof r->SensorTypeDefId, v->Value.Text);
      break;
    default: break;
  }
}

// The slot callbacks of IOChannel_Type; freeing goes through IOChannel_Delete, so the row is
// removed from the database along with the record.
void* ioChannel_SlotGet(int index) { return ioChannel_Table[index]; }
void* ioChannel_SlotAlloc(int index) { return ioChannel_Alloc(index); }
int ioChannel_SlotFree(int index) { return IOChannel_Delete(index, PB_ALLOC_HEAP, nullptr); }

// ---- reads --------------------------------------------------------------------------------------

const void* ioChannel_GetValue(int index, int column, int* status) {
  // Function-local statics hold the computed results whose addresses are returned, so each pointer
  // stays valid only until the next call overwrites it.
  static int32_t scratch;
  static double value;
  // Yields the record or null; when it is null, *status has been set by ResourceType_ValueTarget.
  IOChannelRecord* r = ResourceType_ValueTarget<IOChannel_Get>(index, IOCHANNEL_MAX, status);
  if (!r) return nullptr;
  // Formats x with the display definition of this channel into a 32-byte field of the record; a
  // formatter result of zero or less leaves the field empty.
  auto format = [&](char* out, double x) {
    if (ShowResDef_FormatValueForParent(RES_REF_IOCHANNEL, index, out, 32, x) <= 0) out[0] = '\0';
    return out;
  };
  switch (column) {
    case IOCHANNEL_COL_I: scratch = index; return &scratch;
    case IOCHANNEL_COL_IDENTIFIER: return r->Identifier;
    // The value chosen by the override is copied out under the lock, so a reader cannot see it
    // half-written by a concurrent setter.
    case IOCHANNEL_COL_VALUE: {
      MutexGuard lock(&ioChannel_Mutex);
      value = *ManualOverride_SelectValuePtr(&r->MO, &r->Value);
      return &value;
    }
    case IOCHANNEL_COL_SHOWRESVALUE:
      // The display text shows the override applied to the base value, so a failed unit with
      // DefaultOnError set shows its default value.
      return format(r->ShowResValue, ManualOverride_ApplyValue(&r->MO, ioChannel_BaseValue(r)));
    case IOCHANNEL_COL_MOSHOWRESVALUE: return format(r->MO.MOShowResValue, r->MO.MOValue);
    case IOCHANNEL_COL_DEFSHOWRESVALUE: return format(r->DefShowResValue, r->DefaultValue);
    case IOCHANNEL_COL_UNIT: return r->Unit;
    case IOCHANNEL_COL_PARENTIOUNIT: return &r->ParentIOUnit;
    case IOCHANNEL_COL_USEFLAGS: return &r->UseFlags;
    case IOCHANNEL_COL_DIRECTION: return &r->Direction;
    case IOCHANNEL_COL_CONNECTIONIO: return &r->ConnectionIO;
    case IOCHANNEL_COL_SCALE: return &r->Scale;
    case IOCHANNEL_COL_OFFSET: return &r->Offset;
    case IOCHANNEL_COL_DEFAULTVALUE: return &r->DefaultValue;
    case IOCHANNEL_COL_DEFAULTONERROR: return &r->DefaultOnError;
    case IOCHANNEL_COL_RAWVALUE: return &r->RawValue;
    case IOCHANNEL_COL_STATE: return &r->State;
    case IOCHANNEL_COL_MOALLOWED: return &r->MO.MOAllowed;
    case IOCHANNEL_COL_MOACTIVE: return &r->MO.MOActive;
    case IOCHANNEL_COL_MODURATION: return &r->MO.MODuration;
    case IOCHANNEL_COL_MOVALUE: return &r->MO.MOValue;
    case IOCHANNEL_COL_MOTIMER: return &r->MO.MOTimer;
    case IOCHANNEL_COL_SENSORTYPEDEFID: return r->SensorTypeDefId;
    case IOCHANNEL_COL_SCRIPTFORMULA: return r->Formula ? r->Formula->Formula : "";
    case IOCHANNEL_COL_SCRIPTFORMULASTATUS:
      // 0 when the channel has no formula, 1 when its formula text is empty, otherwise the status
      // the formula holds.
      scratch = !r->Formula ? 0 : r->Formula->Formula[0] == '\0' ? 1 : r->Formula->Status;
      return &scratch;
    case IOCHANNEL_COL_ACCESSLEVEL: return &r->AccessLevel;
    // Computed at each read from the channel's AccessLevel by PBAccess_HasLevel, so it is never
    // stored.
    case IOCHANNEL_COL_WACCESS: scratch = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &scratch;
    default: return nullptr;
  }
}

// "Unit name - channel name" as one JSON string.
int ioChannel_PrintUnitChannelName(int index, char* out, size_t room) {
  // The two name buffers are static, so the text built here is valid only until the next call.
  IOChannelRecord* r = IOChannel_Get(index);
  static char unit[4 * LANGRES_TEXT_SIZE];
  static char own[4 * LANGRES_TEXT_SIZE];
  const char* language = PBAccess_GetLanguage();
  // A null or empty language is replaced by "def".
  language = language && *language ? language : "def";
  unit[0] = own[0] = '\0';
  IOUnit_GetNameText(r->ParentIOUnit, language, IOUnit_GetIdentifier(r->ParentIOUnit), unit, sizeof unit);
  LangRes_PrintPlainString(LANGRES_IOCHANNEL, 0, index, language, r->Identifier, own, sizeof own, nullptr);
  // With a unit name the result is "unit - channel"; when the unit text is empty only the
  // channel's own name is quoted.
  std::string text = unit[0] ? std::string(unit) + " - " + own : std::string(own);
  return PBReqReply_Quoted(out, room, 0, text.c_str());
}

int ioChannel_PrintOwn(int index, int column, char* out, size_t room) {
  // Prints the three name columns that have no stored value; any other column returns -1.
  switch (column) {
    case IOCHANNEL_COL_NAME: return IOChannel_PrintName(index, out, room);
    case IOCHANNEL_COL_NAME_ALL:
      return LangRes_PrintJsonString(LANGRES_IOCHANNEL, 0, index, nullptr, "", out, room, nullptr);
    case IOCHANNEL_COL_IOUNITCHANNELNAME: return ioChannel_PrintUnitChannelName(index, out, room);
    default: return -1;
  }
}
int ioChannel_Print(int index, int column, int kind, const void* value, char* out, size_t room, bool json) {
  return ResourceType_PrintWithOwn(&IOChannel_Type, index, column, kind, value, out, room, json, ioChannel_PrintOwn);
}

int ioChannel_BackupData(int row, int, uint32_t column, const void* const*, int, char* out, size_t room) {
  if (!out) return -1;
  *out = '\0';
  // Only the low 16 bits of the column are compared, and only NAME_ALL has backup text; all other
  // columns give -1 with an empty output.
  if ((column & 0xffff) == IOCHANNEL_COL_NAME_ALL)
    return LangRes_PrintBackupStrings(LANGRES_IOCHANNEL, 0, row, nullptr, "", out, room, nullptr);
  return -1;
}

void* ioChannel_Info(int what) {
  // Static, so the pointer handed out for PB_INFO_CAPACITY stays valid after the call;
  // PB_INFO_HIGHEST points at the live high-water mark instead.
  static const int capacity = IOCHANNEL_MAX;
  switch (what) {
    case PB_INFO_KEYWORD: return const_cast<char*>(IOCHANNEL_TABLE);
    case PB_INFO_CAPACITY: return const_cast<int*>(&capacity);
    case PB_INFO_HIGHEST: return &ioChannel_MaxIndex;
    default: return nullptr;
  }
}

int ioChannel_ParseName(Tokenizer* tok, PutValue* value) {
  // The "=" must be read before the language value, and both must succeed for a nonzero result.
  return LangRes_ParseEquals(tok) && LangRes_ParseValue(tok, value, LANGRES_IOCHANNEL, 0);
}

// ---- write requests ----------------------------------------------------------------------------

int ioChannel_FindOther(const char* identifier, int self) {
  // Returns the lowest other index whose identifier matches in its first 31 characters, or -1;
  // passing self as 0 lets every channel count as a match.
  for (int i = 1; i <= ioChannel_MaxIndex; i++) {
    IOChannelRecord* r = IOChannel_Get(i);
    if (r && i != self && strncmp(r->Identifier, identifier, 31) == 0) return i;
  }
  return -1;
}

// Checks a write item against the current channels before any change is made; on refusal *code
// holds the result and -1 is returned.
int ioChannel_PutVerify(PutRequestItem* item, int* code) {
  auto refuse = [&](int c) {
    *code = c;
    return -1;
  };
  if (!item) return refuse(PB_RESULT_FAILED);
  IOChannelRecord* r = IOChannel_Get(item->Index);
  // RESTORE is treated like NEW: it needs no existing record and must bring the unit, connection
  // and direction.
  const bool restore = item->Verb == PB_VERB_RESTORE;
  const bool creates = item->Verb == PB_VERB_NEW || restore;
  // DELETE is refused while the channel is the source or target of any connection and accepted
  // otherwise, without looking at values; every verb except NEW, DELETE and RESTORE needs an
  // existing record.
  switch (item->Verb) {
    case PB_VERB_NEW: break;
    case PB_VERB_DELETE:
      if (Connection_FindBySource(RES_REF_IOCHANNEL, item->Index) > 0 ||
          Connection_FindByTarget(RES_REF_IOCHANNEL, item->Index) > 0)
        return refuse(PB_RESULT_DECLARED);
      *code = PB_RESULT_OK;
      return 0;
    case PB_VERB_RESTORE: break;
    default:
      if (!r) return refuse(PB_RESULT_ACCESS);
      break;
  }
  if (!item->Values) return refuse(PB_RESULT_FAILED);
  bool hasI = false, hasUnit = false, hasConnection = false, hasDirection = false;
  // Starts from the current direction, so an EDIT that does not touch Direction is compared below
  // with the value it already has.
  int direction = r ? r->Direction : -1;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case IOCHANNEL_COL_I: hasI = true; break;
      case IOCHANNEL_COL_PARENTIOUNIT:
        if (IOUnit_IndexStatus(v->Value.Int) != 0) return refuse(PB_RESULT_VALUES);
        hasUnit = true;
        break;
      case IOCHANNEL_COL_USEFLAGS:
        if (!restore) return refuse(PB_RESULT_NOT_WRITABLE);
        break;
      case IOCHANNEL_COL_DIRECTION:
        // Only directions 0..2 count; any other value leaves hasDirection false, so a NEW or
        // RESTORE that carries it is later refused as missing.
        if (v->Value.Int >= 0 && v->Value.Int <= 2) {
          hasDirection = true;
          direction = v->Value.Int;
        }
        break;
      case IOCHANNEL_COL_CONNECTIONIO: hasConnection = true; break;
      case IOCHANNEL_COL_SCALE:
        // A scale of 0 puts an infinite or undefined raw value on an output.
        if (v->Value.Double == 0.0 || !std::isfinite(v->Value.Double)) return refuse(PB_RESULT_VALUES);
        break;
      default: break;
    }
  }
  // The index column is never writable through a request item.
  if (hasI) return refuse(PB_RESULT_VALUES);
  if (const PutValue* id = ResourceType_FindValue(item, IOCHANNEL_COL_IDENTIFIER)) {
    const char* text = id->Value.Text ? id->Value.Text : "";
    // On creation the new channel has no index of its own yet, so any channel holding the
    // identifier counts as a clash; on EDIT the channel itself is left out.
    if (ioChannel_FindOther(text, creates ? 0 : item->Index) > 0) {
      // The item index is reset so the refused creation does not report a slot it never got.
      if (creates) item->Index = 0;
      return refuse(PB_RESULT_VALUES);
    }
  }
  if (creates && (!hasUnit || !hasConnection || !hasDirection)) return refuse(PB_RESULT_MISSING);
  // A direction that contradicts a connection on the channel would leave that connection dead.
  if (item->Verb == PB_VERB_EDIT && r && direction != r->Direction) {
    bool source = Connection_FindBySource(RES_REF_IOCHANNEL, item->Index) > 0;
    bool target = Connection_FindByTarget(RES_REF_IOCHANNEL, item->Index) > 0;
    // Refused when a source channel would become an output, a target would become an input, or the
    // channel is both source and target; any other change is accepted.
    if ((source && direction == IOCHANNEL_OUTPUT) || (target && direction == IOCHANNEL_INPUT) ||
        (source && target))
      return refuse(PB_RESULT_DECLARED);
  }
  *code = PB_RESULT_OK;
  return 0;
}

// Creates a channel from the item's values; a column the item lacks is passed as null text or
// integer 0, and checking the required columns is left to ioChannel_PutVerify.
int ioChannel_PutNew(PutRequestItem* item, int* code) {
  auto text = [&](int column) -> const char* {
    const PutValue* v = ResourceType_FindValue(item, column);
    return v ? v->Value.Text : nullptr;
  };
  auto integer = [&](int column) {
    const PutValue* v = ResourceType_FindValue(item, column);
    return v ? v->Value.Int : 0;
  };
  const char* sensor = text(IOCHANNEL_COL_SENSORTYPEDEFID);
  // Because the item is passed, IOChannel_New writes the row from the item with pool memory and
  // returns the slot it picked.
  int index = IOChannel_New(text(IOCHANNEL_COL_IDENTIFIER), integer(IOCHANNEL_COL_PARENTIOUNIT),
                            integer(IOCHANNEL_COL_CONNECTIONIO), integer(IOCHANNEL_COL_DIRECTION), sensor,
                            text(IOCHANNEL_COL_SCRIPTFORMULA), PB_ALLOC_POOL, item, nullptr);
  if (index < 0) {
    *code = PB_RESULT_CREATE;
    item->Index = 0;
    return -1;
  }
  item->Index = index;
  item->Identifier = ioChannel_Table[index]->Identifier;
  // When the new channel uses a known sensor definition, that definition's file resource is marked
  // as in use.
  if (sensor && *sensor && ioChannel_Table[index]->SensorIndex > 0) {
    int file = SensorTypeDef_GetFileResIndex(ioChannel_Table[index]->SensorIndex);
    if (file > 0) FileRes_SetFlagInUse(file);
  }
  OpMenu_IOChannelListSetDirty(2);
  *code = PB_RESULT_OK;
  return 0;
}

int ioChannel_PutEdit(PutRequestItem* item, int* code) {
  // Change order: sensor lookup, then the row write, then the in-use file flags and formula, then
  // the in-memory fields; a failed lookup or write leaves the record as it was.
  IOChannelRecord* r = IOChannel_Get(item->Index);
  if (!r) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  const int oldSensor = r->SensorIndex;
  // Counted before the change, so the count still includes this channel; 1 means no other channel
  // uses the old sensor definition.
  const int oldUsers = oldSensor > 0 ? IOChannel_CountSensorUsers(oldSensor) : 0;
  bool menus = false, list = false;
  const char* sensorText = nullptr;
  const char* formulaText = nullptr;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case IOCHANNEL_COL_NAME:
      case IOCHANNEL_COL_NAME_ALL: menus = list = true; break;
      case IOCHANNEL_COL_UNIT: list = true; break;
      case IOCHANNEL_COL_MOALLOWED:
        if (v->Value.Int != r->MO.MOAllowed) menus = true;
        break;
      case IOCHANNEL_COL_MOACTIVE:
        if (v->Value.Int != r->MO.MOActive) menus = true;
        break;
      case IOCHANNEL_COL_SENSORTYPEDEFID: sensorText = v->Value.Text ? v->Value.Text : ""; break;
      case IOCHANNEL_COL_SCRIPTFORMULA: formulaText = v->Value.Text ? v->Value.Text : ""; break;
      default: break;
    }
  }
  // -1 stands for no sensor definition; an empty text therefore detaches the channel from its
  // sensor.
  int newSensor = -1;
  if (sensorText && *sensorText) {
    newSensor = SensorTypeDef_FindByIdentifier(sensorText);
    if (newSensor < 1) {
      *code = PB_RESULT_FAILED;
      return -1;
    }
  }
  // The database row is written before any in-memory change, so a failed write leaves memory
  // matching the stored row.
  if (PBResourceUtil_WriteItem(IOCHANNEL_TABLE, item, PBResourceUtil_LangStringsHook) != PB_RESULT_OK ||
      !IOChannel_Get(item->Index)) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  if (sensorText) {
    // The old definition's file loses its in-use flag only when the sensor really changes and this
    // channel was its sole user, e.g. oldUsers 2 keeps the flag for the remaining channel.
    if (oldSensor > 0 && newSensor != oldSensor && oldUsers == 1) {
      int file = SensorTypeDef_GetFileResIndex(oldSensor);
      if (file > 0) FileRes_ClearFlagInUse(file);
    }
    r->SensorIndex = newSensor;
    if (newSensor > 0) {
      int file = SensorTypeDef_GetFileResIndex(newSensor);
      if (file > 0) FileRes_SetFlagInUse(file);
    }
  }
  // The formula is rebuilt only when its text differs within the formula buffer's length, so an
  // EDIT carrying the same text keeps the existing formula object and its status.
  if (formulaText && (!r->Formula || strncmp(r->Formula->Formula, formulaText, sizeof r->Formula->Formula - 1) != 0)) {
    if (r->Formula) ScriptFormula_Destroy(r->Formula);
    r->Formula = ScriptFormula_Create("", formulaText);
  }
  // Every value of the item goes through ioChannel_SetField, which also marks the menu as dirty
  // for name and unit columns.
  for (const PutValue* v = item->Values; v; v = v->Next) ioChannel_SetField(item->Index, v);
  if (menus) {
    OpMenu_UpdateIsDirty();
    OpMenu_ManualOverride_SetDirty();
  }
  if (list) OpMenu_IOChannelListSetDirty(1);
  *code = PB_RESULT_OK;
  return 0;
}

int ioChannel_PutDelete(PutRequestItem* item, int* code) {
  // A missing record is reported as failure before anything is deleted.
  IOChannelRecord* r = IOChannel_Get(item->Index);
  if (!r) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  int file = 0;
  // Read while the record still exists: the sensor's file loses its in-use flag only when this
  // channel was the sole user of that definition.
  if (r->SensorTypeDefId[0] && r->SensorIndex > 0 && IOChannel_CountSensorUsers(r->SensorIndex) == 1)
    file = SensorTypeDef_GetFileResIndex(r->SensorIndex);
  // Deletes the row and frees the record; the in-use flag and menus are touched only after this
  // succeeds.
  int rc = IOChannel_Delete(item->Index, PB_ALLOC_POOL, item);
  *code = rc == 0 ? PB_RESULT_OK : PB_RESULT_FAILED;
  if (rc != 0) return -1;
  if (file > 0) FileRes_ClearFlagInUse(file);
  OpMenu_UpdateIsDirty();
  OpMenu_IOChannelListSetDirty(2);
  return 0;
}

int ioChannel_PutRestore(PutRequestItem* item, int* code) {
  if (!item->Values) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  // A restore keeps the index the item carries, so the channel returns to its old slot instead of
  // the first free one.
  const int index = item->Index;
  IOChannelRecord* r = ioChannel_Alloc(index);
  if (!r) {
    *code = PB_RESULT_CREATE;
    item->Index = 0;
    return -1;
  }
  // The formula is made from the item's text, or from empty text when the item has none, before
  // the row is written.
  const PutValue* f = ResourceType_FindValue(item, IOCHANNEL_COL_SCRIPTFORMULA);
  r->Formula = ScriptFormula_Create("", f ? f->Value.Text : "");
  // Columns the item lacks are filled with their defaults before the write; on either failure the
  // record made above is freed again.
  if (PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) != 0 ||
      PBResourceUtil_WriteItem(IOCHANNEL_TABLE, item, PBResourceUtil_LangStringsHook) != PB_RESULT_OK) {
    ioChannel_Free(index);
    *code = PB_RESULT_FAILED;
    return -1;
  }
  // Every column, defaults included, is then applied to the record, so memory matches the row just
  // written.
  for (const PutValue* v = item->Values; v; v = v->Next) ioChannel_SetField(index, v);
  OpMenu_IOChannelListSetDirty(2);
  *code = PB_RESULT_OK;
  return 0;
}

// CMD is accepted by no channel: each such item fails.
int ioChannel_PutCmd(PutRequestItem*, int* code) {
  *code = PB_RESULT_FAILED;
  return -1;
}

// EDIT and CMD items go to the change log, with the unit as the channel's parent. Channels come
// and go in whole sets with their units (and the creation thread makes them one request each), so
// NEW and DELETE leave no entries of their own.
int ioChannel_PutChangeLog(PutRequestItem* item, int* code) {
  *code = PB_RESULT_OK;
  // NEW, DELETE, RESTORE and a null item return 0 with *code set to OK and no entry written.
  if (!item || (item->Verb != PB_VERB_EDIT && item->Verb != PB_VERB_CMD)) return 0;
  CLUpdateHandler_InsertChangeEntry(item, code, "IOChannel", ioChannel_GetValue, item->Index, -1, "IOUnit",
                                    IOCHANNEL_COL_PARENTIOUNIT);
  return *code;
}

// ---- load and post-initialisation --------------------------------------------------------------

// A stored value read at start goes into the record as the row holds it, without what a write
// sets off (the panel's menu, the override timer); the formula is made from its text.
void ioChannel_LoadField(int index, const PutValue* v) {
  // Used while loading stored rows; a slot without a record, or a null value, is skipped.
  IOChannelRecord* r = IOChannel_Get(index);
  if (!r || !v) return;
  switch (v->ColumnId) {
    // Written directly instead of through ioChannel_SetField, which would also mark the menu as
    // dirty.
    case IOCHANNEL_COL_UNIT: ioChannel_CopyText(r->Unit, sizeof r->Unit, v->Value.Text); break;
    // The stored override settings are taken without the lock and without restarting the timer,
    // which a write through ioChannel_SetField would do.
    case IOCHANNEL_COL_MOALLOWED: r->MO.MOAllowed = v->Value.Int; break;
    case IOCHANNEL_COL_MODURATION: r->MO.MODuration = v->Value.Int; break;
    case IOCHANNEL_COL_MOVALUE: r->MO.MOValue = v->Value.Double; break;
    case IOCHANNEL_COL_SCRIPTFORMULA:
      if (r->Formula) ScriptFormula_Destroy(r->Formula);
      r->Formula = ScriptFormula_Create("", v->Value.Text ? v->Value.Text : "");
      break;
    default: ioChannel_SetField(index, v); break;
  }
}

// Finalizes any earlier statement before preparing a new one, so each post-init pass holds one
// statement; without a database it is left null and write-back stays idle.
void ioChannel_InitPrepStatement() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (ioChannel_UpdateStmt) {
    int rc = sqlite3_finalize(ioChannel_UpdateStmt);
    if (rc != SQLITE_OK) TVLOG_ERROR("sqlite3_finalize() error %d.", rc);
    ioChannel_UpdateStmt = nullptr;
  }
  if (!db) return;
  int rc = sqlite3_prepare_v2(db, IOCHANNEL_UPDATE_SQL, -1, &ioChannel_UpdateStmt, nullptr);
  if (rc != SQLITE_OK) TVLOG_ERROR("sqlite3_prepare() error %d.", rc);
}

// The board's channels take the names of the board's IO definition; a name the user gave keeps
// its place, a language the channel lacks is added.
int ioChannel_UpdateFromBaseUnitDef(sqlite3* db, IOChannelRecord* r, int index, int inputs, int outputs) {
  // Inputs are checked against the definition's input count, outputs against its output count; any
  // other direction gives -1 and the channel is left alone.
  int limit = r->Direction == IOCHANNEL_INPUT ? inputs : r->Direction == IOCHANNEL_OUTPUT ? outputs : -1;
  // The connection must lie in 0..limit-1: with 4 inputs, an input on connection 4 gets no names
  // from the definition.
  if (limit < 0 || r->ConnectionIO >= limit || r->ConnectionIO < 0) return 0;
  StringRes* current = LangRes_GetStringResFromLangRes(db, LANGRES_IOCHANNEL, 0, index);
  if (!current) {
    TVLOG_ERROR("Could not get the NAME field for IOCHANNEL(%d) from langres!", index);
    return -1;
  }
  // The definition's names for this direction and connection; when there are none, the strings
  // read from the language table are freed before returning.
  const StringRes* def = r->Direction == IOCHANNEL_INPUT ? VandoBaseMeasure_GetInputName(r->ConnectionIO)
                                                         : VandoBaseMeasure_GetOutputName(r->ConnectionIO);
  if (!def) {
    StringRes_Free(current);
    TVLOG_ERROR("Could not get the definitions for IOCHANNEL(%d) from 'VandoBaseIO.def'!", index);
    return -1;
  }
  // changed records that a string was added; tookDef records that the default entry came from the
  // definition.
  bool changed = false, tookDef = false;
  for (int k = 0; k < StringRes_GetCount(def); k++) {
    const char* code = nullptr;
    const char* text = nullptr;
    if (!StringRes_GetEntry(def, k, &code, &text) || !code || !*code || !text || !*text) continue;
    bool has = false;
    const char* mine = nullptr;
    // Looks for the definition's language among the channel's strings; when it appears more than
    // once, the text of the last match is kept.
    for (int m = 0; m < StringRes_GetCount(current); m++) {
      const char* c2 = nullptr;
      const char* t2 = nullptr;
      if (StringRes_GetEntry(current, m, &c2, &t2) && c2 && strcmp(c2, code) == 0) {
        has = true;
        mine = t2;
      }
    }
    // A language the channel lacks is added, e.g. a definition with "def" and "sv" added to a
    // channel holding only "def" gains "sv" and keeps its own default text.
    if (!has) {
      StringRes_SetString(current, code, text);
      changed = true;
    } else if (strcmp(code, "def") == 0 && (!mine || !*mine)) {
      // The definition's default replaces the channel's own only when that text is empty or
      // missing.
      StringRes_SetString(current, code, text);
      changed = tookDef = true;
    }
  }
  int result = 0;
  // When other languages were added but the default came from nowhere and is still empty, the
  // channel's identifier fills it.
  if (changed && !tookDef) {
    const char* d = StringRes_GetString(current, "def");
    if ((!d || !*d) && !StringRes_SetString(current, "def", r->Identifier)) {
      TVLOG_ERROR("Could not update the empty default lang 'def' to identifier, no update on IOCHANNEL(%d)!", index);
      result = -1;
    }
  }
  // Names are stored only when something changed and nothing failed; the strings are freed in
  // every case.
  if (changed && result == 0) IOChannel_SetName(index, current);
  StringRes_Free(current);
  return result;
}

// Runs once the stored rows are loaded; during a template restore it does nothing, not even
// preparing the write-back statement.
int ioChannel_PostInit() {
  const int inputs = VandoBaseMeasure_GetInputCount();
  const int outputs = VandoBaseMeasure_GetOutputCount();
  if (System_IsTemplateRestoreRunning()) return 0;
  ioChannel_InitPrepStatement();
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) TVLOG_ERROR("Could not get the parbank DB-handler, no update from '%s'!", "VandoBaseIO.def");
  int baseUnit = 0;
  for (int i = 1; i <= ioChannel_MaxIndex; i++) {
    IOChannelRecord* r = ioChannel_Table[i];
    if (!r) continue;
    // Each channel starts from its default value; the live value is not restored from the
    // database.
    r->Value = r->DefaultValue;
    // The sensor index is resolved again from the stored identifier text, and the definition's
    // file is marked in use; no text gives -1.
    if (r->SensorTypeDefId[0]) {
      r->SensorIndex = SensorTypeDef_FindByIdentifier(r->SensorTypeDefId);
      if (r->SensorIndex > 0) {
        int file = SensorTypeDef_GetFileResIndex(r->SensorIndex);
        if (file > 0) FileRes_SetFlagInUse(file);
      }
    } else {
      r->SensorIndex = -1;
    }
    // Each channel gets a display definition when it has none.
    if (ShowResDef_FindByParent(RES_REF_IOCHANNEL, i) < 1) ShowResDef_New(RES_REF_IOCHANNEL, i, nullptr, 1, 0);
    if (!db) continue;
    // The first channel whose parent is a base unit fixes that unit; only its channels are
    // refreshed from the definition, and channels of any other base unit are left alone.
    if (!baseUnit && IOUnit_IsBaseUnit(r->ParentIOUnit)) baseUnit = r->ParentIOUnit;
    if (baseUnit && r->ParentIOUnit == baseUnit) ioChannel_UpdateFromBaseUnitDef(db, r, i, inputs, outputs);
  }
  return 0;
}

// Deletes each channel through IOChannel_Delete, then empties the table; any failure in the loop
// returns -1 before the table is emptied.
int ioChannel_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("Could get handle to the parameter database!");
    return -1;
  }
  int result = 0;
  for (int i = 1; i <= ioChannel_MaxIndex; i++) {
    if (IOChannel_IndexStatus(i) != 0) continue;
    if (IOChannel_Delete(i, PB_ALLOC_HEAP, nullptr) != 0) {
      TVLOG_ERROR("Could not erase IOChannel with index %d!", i);
      result = -1;
    }
  }
  if (result != 0) return result;
  // Clears any rows left without a record in memory.
  int rc = DBInterf_Exec(db, "DELETE FROM IOCHANNEL;");
  if (rc != SQLITE_OK) {
    TVLOG_ERROR("Failed to drop the table %s from the database pbank, error: %d.", IOCHANNEL_TABLE, rc);
    return -1;
  }
  return 0;
}

// Column definitions in PB_Column form; MODuration's default is the largest 32-bit int, MOAllowed
// defaults to 1 and AccessLevel to 50.
const ColumnDef ioChannel_Columns[] = {
    PB_Column(IOCHANNEL_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("IOChn"),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_NAME, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("IOChannel"), 0,
              nullptr,
              ioChannel_ParseName),
    PB_Column(IOCHANNEL_COL_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT,
              nullptr, ioChannel_ParseName),
    PB_Column(IOCHANNEL_COL_IOUNITCHANNELNAME, "IOUnitChannelName", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE,
              PB_DefaultPtr(""),
              0),
    PB_Column(IOCHANNEL_COL_VALUE, "Value", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultDouble(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_SHOWRESVALUE, "ShowResValue", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_UNIT, "Unit", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_PARENTIOUNIT, "ParentIOUnit", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_USEFLAGS, "UseFlags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_DIRECTION, "Direction", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_CONNECTIONIO, "ConnectionIO", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_SCALE, "Scale", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(1.0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_OFFSET, "Offset", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_DEFAULTVALUE, "DefaultValue", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultDouble(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_DEFAULTONERROR, "DefaultOnError", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_RAWVALUE, "RawValue", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultDouble(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_STATE, "State", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_MOALLOWED, "MOAllowed", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_MOACTIVE, "MOActive", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_MODURATION, "MODuration", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(2147483647),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_MOVALUE, "MOValue", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_MOTIMER, "MOTimer", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_SENSORTYPEDEFID, "SensorTypeDefId", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_SCRIPTFORMULA, "ScriptFormula", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_SCRIPTFORMULASTATUS, "ScriptFormulaStatus", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM,
              PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_MOSHOWRESVALUE, "MOShowResValue", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM,
              PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(IOCHANNEL_COL_DEFSHOWRESVALUE, "DefShowResValue", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM,
              PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_ColumnEnd(),
};

// Deleting a unit or a share import row removes the channels that depend on it, through the
// functions named here.
const ResourceDependant ioChannel_Dependants[] = {
    {RES_REF_IOUNIT, IOChannel_DeleteForIOUnit, nullptr},
    {RES_REF_SHAREREF, IOChannel_DeleteForShareRef, nullptr},
    {0, nullptr, nullptr},
};

}  // namespace

// The type's work in the application motor's second.
constexpr ResourceSecondWork ioChannel_PerSecond[] = {
    {.Step = ResourceSecondStep::Overrides, .Order = 1, .Run = IOChannel_UpdateMOTimers},
    {},
};

// Binds the callbacks of this file to the resource type: verify, then the verb handlers, then the
// change log for writes, with loading, post-init and timed work besides.
const ResourceTypeDesc IOChannel_Type = {
    .Keyword = "IOCHANNEL",
    .Columns = ioChannel_Columns,
    .Capacity = IOCHANNEL_MAX,
    .StructId = IOCHANNEL_STRUCT_ID,
    .Slots = {.Get = ioChannel_SlotGet, .Alloc = ioChannel_SlotAlloc, .Free = ioChannel_SlotFree,
              .Apply = ioChannel_SetField, .Load = ioChannel_LoadField},
    .GetValue = ioChannel_GetValue,
    .PrintJson = ResourceType_PrintJsonBy<ioChannel_Print>,
    .PrintFlat = ResourceType_PrintFlatBy<ioChannel_Print>,
    .Updates = ioChannel_Updates,
    .BackupData = ioChannel_BackupData,
    .Access = {{ResourceAccess::Row, ResourceAccess::System, ResourceAccess::System, ResourceAccess::Row,
                ResourceAccess::Open, ResourceAccess::Refused, ResourceAccess::Refused}},
    .AccessLevelColumn = IOCHANNEL_COL_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_IOCHANNEL, .TypeName = "IOChannel", .GetParent = IOChannel_GetParent,
            .BelongsTo = IOChannel_BelongsToApplication, .Dependants = ioChannel_Dependants,
            .CascadeOrder = RES_CASCADE_IOCHANNEL},
    .LangOwner = LANGRES_IOCHANNEL,
    .MarkDelete = ResourceType_MarkDeleteBy<IOChannel_Get>,
    .AfterLoad = ioChannel_PostInit,
    .PutEdit = ioChannel_PutEdit,
    .PutVerify = ioChannel_PutVerify,
    .PutNew = ioChannel_PutNew,
    .PutDelete = ioChannel_PutDelete,
    .PutCmd = ioChannel_PutCmd,
    .PutChangeLog = ioChannel_PutChangeLog,
    .PutRestore = ioChannel_PutRestore,
    .Own = {.CheckTableHandler = ioChannel_CheckTable, .IndexStatus = IOChannel_IndexStatus,
            .GetInfo = ioChannel_Info, .EraseAll = ioChannel_EraseAll},
    .PerSecond = ioChannel_PerSecond,
    .WriteBack = {.Run = IOChannel_UpdateValuesToDb, .Offset = 3, .Period = 30, .Share = 10, .Order = 2},
};
RESOURCE_TYPE_TIMED(IOChannel_Type);

int IOChannel_Init() {
  // The mutex is made only on the first call; later calls to IOChannel_Init reuse it.
  static bool mutexReady = false;
  if (!mutexReady) {
    Mutex_InitNormalPrioInheritMutex(&ioChannel_Mutex);
    mutexReady = true;
  }
  // Any record left from an earlier run is freed before the slots are cleared.
  for (int i = 1; i <= IOCHANNEL_MAX; i++) ioChannel_Free(i);
  for (int i = 0; i <= IOCHANNEL_MAX; i++) ioChannel_Table[i] = nullptr;
  ioChannel_MaxIndex = 0;
  ioChannel_Cursor = 1;
  // Returns the type number that ParBank_RegisterResourceType assigned, which is also kept in
  // ioChannel_ResType.
  ioChannel_ResType = ParBank_RegisterResourceType(&IOChannel_Type);
  return ioChannel_ResType;
}

// ---- accessors ---------------------------------------------------------------------------------

void IOChannel_Shutdown() {
  // The statement is finalized and the pointer cleared, so a later post-init pass prepares a fresh
  // one.
  if (ioChannel_UpdateStmt) sqlite3_finalize(ioChannel_UpdateStmt);
  ioChannel_UpdateStmt = nullptr;
}

IOChannelRecord** IOChannel_GetTable() { return ioChannel_Table; }
int IOChannel_GetMaxIndex() { return ioChannel_MaxIndex; }

// 0 means a valid record is in the slot; any other value is passed on by callers as their own
// status.
int IOChannel_IndexStatus(int i) { return ResourceSlot_Status(ioChannel_Table, i, IOCHANNEL_STRUCT_ID); }
// -2 outside 1..IOCHANNEL_MAX, 0 when the slot holds a record, 1 when it is empty; the record's
// struct id is not checked here.
int IOChannel_IsFree(int i) {
  if (i < 1 || i > IOCHANNEL_MAX) return -2;
  return ioChannel_Table[i] ? 0 : 1;
}
// Null unless IOChannel_IndexStatus returns 0, so callers test for null only.
IOChannelRecord* IOChannel_Get(int i) { return IOChannel_IndexStatus(i) == 0 ? ioChannel_Table[i] : nullptr; }
const char* IOChannel_GetIdentifier(int i) {
  IOChannelRecord* r = IOChannel_Get(i);
  return r ? r->Identifier : nullptr;
}
int IOChannel_GetParentIOUnit(int i) {
  IOChannelRecord* r = IOChannel_Get(i);
  return r ? r->ParentIOUnit : 0;
}
int IOChannel_GetDirection(int i, int* out) {
  IOChannelRecord* r = IOChannel_Get(i);
  if (!r || !out) return 0;
  *out = r->Direction;
  return 1;
}
// Searches every channel, none excluded; a null text gives -1.
int IOChannel_FindByIdentifier(const char* text) { return text ? ioChannel_FindOther(text, 0) : -1; }
// Linear search by address; a null record or one outside the table gives -1.
int IOChannel_IndexOfRecord(const IOChannelRecord* record) {
  for (int i = 1; i <= ioChannel_MaxIndex; i++)
    if (record && ioChannel_Table[i] == record) return i;
  return -1;
}
// Both flag setters return 1 on success and 0 for an index without a record.
int IOChannel_SetUseFlags(int i, int bits) {
  IOChannelRecord* r = IOChannel_Get(i);
  if (!r) return 0;
  r->UseFlags = static_cast<int32_t>(Flags_Set(static_cast<uint32_t>(r->UseFlags), static_cast<uint32_t>(bits)));
  return 1;
}
int IOChannel_ClearUseFlags(int i, int bits) {
  IOChannelRecord* r = IOChannel_Get(i);
  if (!r) return 0;
  r->UseFlags = static_cast<int32_t>(Flags_Clear(static_cast<uint32_t>(r->UseFlags), static_cast<uint32_t>(bits)));
  return 1;
}
// The live value is written under the mutex, so readers that take the lock see it whole.
int IOChannel_SetValue(int i, double x) {
  IOChannelRecord* r = IOChannel_Get(i);
  if (!r) return 0;
  MutexGuard lock(&ioChannel_Mutex);
  r->Value = x;
  return 1;
}
// A value equal to the current one changes nothing; a new one restarts the timer and sets the
// write-back flag that IOChannel_UpdateValuesToDb persists.
int IOChannel_SetMOValue(int i, double x) {
  IOChannelRecord* r = IOChannel_Get(i);
  if (!r) return 0;
  MutexGuard lock(&ioChannel_Mutex);
  // Compared exactly as doubles, so any difference, however small, counts as a change.
  if (x != r->MO.MOValue) {
    r->MO.MOValue = x;
    ManualOverride_RestartTimer(&r->MO);
    r->WriteBackFlags |= IOCHANNEL_WB_MOVALUE;
  }
  return 1;
}
// Any nonzero flag is stored as 1; this state is not marked for write-back.
int IOChannel_SetMOActive(int i, int flag) {
  IOChannelRecord* r = IOChannel_Get(i);
  if (!r) return 0;
  MutexGuard lock(&ioChannel_Mutex);
  r->MO.MOActive = flag != 0;
  ManualOverride_RestartTimer(&r->MO);
  return 1;
}
// Sets only the first output channel on this unit and connection, searching upward from index 1.
void IOChannel_SetValueByUnitConnection(int unit, int connection, double x) {
  for (int i = 1; i <= ioChannel_MaxIndex; i++) {
    IOChannelRecord* r = ioChannel_Table[i];
    if (r && r->Direction == IOCHANNEL_OUTPUT && r->ParentIOUnit == unit && r->ConnectionIO == connection) {
      r->Value = x;
      return;
    }
  }
}
// 0 as soon as one channel uses the definition, 1 when none does.
int IOChannel_IsSensorTypeDefUnused(int definition) {
  for (int i = 1; i <= ioChannel_MaxIndex; i++)
    if (IOChannelRecord* r = IOChannel_Get(i); r && r->SensorIndex == definition) return 0;
  return 1;
}
// Counts every channel on the definition; ioChannel_PutEdit and ioChannel_PutDelete test the count
// for exactly 1.
int IOChannel_CountSensorUsers(int definition) {
  int n = 0;
  for (int i = 1; i <= ioChannel_MaxIndex; i++)
    if (ioChannel_Table[i] && ioChannel_Table[i]->SensorIndex == definition) n++;
  return n;
}
// 0 when LangRes_StoreStringRes reports 1; a missing channel, null strings or any other result
// gives -1.
int IOChannel_SetName(int i, const StringRes* strings) {
  if (!IOChannel_Get(i) || !strings) return -1;
  return LangRes_StoreStringRes(LANGRES_IOCHANNEL, 0, i, strings) == 1 ? 0 : -1;
}
int IOChannel_PrintName(int i, char* out, size_t room) {
  IOChannelRecord* r = IOChannel_Get(i);
  if (!r || !out) return 0;
  return LangRes_PrintJsonString(LANGRES_IOCHANNEL, 0, i, PBAccess_GetLanguage(), r->Identifier, out, room, nullptr);
}
// 1 when no channel of the unit is the source or target of a connection, 0 as soon as one is; a
// unit with no channels gives 1.
int IOChannel_UnitChannelsUnconnected(int unit) {
  for (int i = 1; i <= ioChannel_MaxIndex; i++) {
    IOChannelRecord* r = IOChannel_Get(i);
    if (!r || r->ParentIOUnit != unit) continue;
    if (Connection_FindBySource(RES_REF_IOCHANNEL, i) > 0 || Connection_FindByTarget(RES_REF_IOCHANNEL, i) > 0)
      return 0;
  }
  return 1;
}
// A channel's parent is its unit: type, index and identifier of that unit are filled in.
int IOChannel_GetParent(const ResourceRef* ref, ResourceRef* parent) {
  if (!ref || !parent) return -1;
  IOChannelRecord* r = IOChannel_Get(ref->Index);
  if (!r) return -1;
  parent->Type = RES_REF_IOUNIT;
  parent->Index = r->ParentIOUnit;
  parent->Identifier = IOUnit_GetIdentifier(r->ParentIOUnit);
  return 0;
}
// A channel with a valid record belongs only to application 1.
int IOChannel_BelongsToApplication(int index, int appIndex) {
  return IOChannel_IndexStatus(index) == 0 && appIndex == 1 ? 1 : 0;
}

// Each channel of the unit has its DeleteMark handed to ResourceType_ChainDeleteEach; channels of
// other units give null and are left out.
int IOChannel_DeleteForIOUnit(int unit, PutRequestItem** chain) {
  return ResourceType_ChainDeleteEach(&IOChannel_Type, 1, ioChannel_MaxIndex, chain, [&](int i) -> int32_t* {
    IOChannelRecord* r = IOChannel_Get(i);
    return r && r->ParentIOUnit == unit ? &r->DeleteMark : nullptr;
  });
}

// An import row of a share names an IO channel on that share's own unit: the channel goes with the
// row, unless a row of another share still reads it (then the row's delete is refused).
int IOChannel_DeleteForShareRef(int ref, PutRequestItem** chain) {
  // The channel index taken from the import row.
  const int channel = ShareRef_GetRefId(ref, IOUNIT_TYPE_SHARE);
  IOChannelRecord* r = IOChannel_Get(channel);
  if (!r) return 1;
  const int unit = r->ParentIOUnit;
  // Returns 1 when the row names no channel, or when that channel is not on the unit of this
  // share.
  if (IOUnit_GetType(unit) != IOUNIT_TYPE_SHARE || IOUnit_GetDefIndex(unit) != ShareRef_GetShareIndex(ref)) return 1;
  // Another share still reading the channel gives 0, which refuses the row's delete.
  if (ShareRef_CountInOtherShares(ref, IOUNIT_TYPE_SHARE, channel) > 0) return 0;
  // The range runs from channel to channel, so only that one channel is chained for deletion.
  return ResourceType_ChainDeleteEach(&IOChannel_Type, channel, channel, chain, [](int i) -> int32_t* {
    IOChannelRecord* c = IOChannel_Get(i);
    return c ? &c->DeleteMark : nullptr;
  });
}

// ---- creation and removal ----------------------------------------------------------------------

// A requested name that another channel holds gets "%" and three random capitals in place of its
// tail, until it is unique.
int ioChannel_MakeUniqueIdentifier(const char* name, IOChannelRecord* r) {
  // 32 bytes: a base of at most 27 characters plus "%" and three capitals is 31 characters and the
  // terminator.
  char candidate[32];
  snprintf(candidate, sizeof candidate, "%s", name);
  // The base is cut to 27 characters so the four-character suffix always fits in the candidate.
  const size_t base = std::min<size_t>(strlen(name), 27);
  // The first try uses the name unchanged; up to 100 random suffixes follow, after which the
  // identifier is left empty and -1 returned.
  for (int attempt = 0; attempt < 101; attempt++) {
    if (ioChannel_FindOther(candidate, IOChannel_IndexOfRecord(r)) < 0) {
      snprintf(r->Identifier, sizeof r->Identifier, "%s", candidate);
      return 0;
    }
    snprintf(candidate, sizeof candidate, "%.*s%%%c%c%c", static_cast<int>(base), name, Random_Int(65, 90),
             Random_Int(65, 90), Random_Int(65, 90));
  }
  r->Identifier[0] = '\0';
  return -1;
}

// Creates a channel at the lowest free slot and writes its row, either from a request item or from
// the values built here; returns the new index or -1.
int IOChannel_New(const char* identifier, int unit, int connection, int direction, const char* sensorId,
                  const char* formula, int heap, PutRequestItem* item, const ShowResDefFormat* format) {
  // The sensor definition is looked up before any slot is taken, so an unknown sensor identifier
  // fails without touching the table.
  int sensor = -1;
  if (sensorId && *sensorId) {
    sensor = SensorTypeDef_FindByIdentifier(sensorId);
    if (sensor < 1) return -1;
  }
  int index = 0;
  // Lowest free slot; a full table leaves index 0, so no record is made.
  for (int i = 1; i <= IOCHANNEL_MAX && !index; i++)
    if (!ioChannel_Table[i]) index = i;
  IOChannelRecord* r = index ? ioChannel_Alloc(index) : nullptr;
  if (!r) return -1;
  r->ParentIOUnit = unit;
  r->ConnectionIO = connection;
  r->Direction = direction;
  r->SensorIndex = sensor;
  r->Formula = ScriptFormula_Create("", formula ? formula : "");
  ioChannel_CopyText(r->SensorTypeDefId, sizeof r->SensorTypeDefId, sensorId);
  // A given name is made unique; without one, "IOChn" and the index is tried, then "IOChn7_0",
  // "IOChn7_1" and so on for index 7.
  if (identifier && *identifier) {
    ioChannel_MakeUniqueIdentifier(identifier, r);
  } else {
    char candidate[64];
    snprintf(candidate, sizeof candidate, "%s%i", "IOChn", index);
    // After 1000 suffixed tries still clashing, the new record is freed and -1 returned.
    for (int j = 0; ioChannel_FindOther(candidate, index) > 0; j++) {
      if (j > 999) {
        ioChannel_Free(index);
        return -1;
      }
      snprintf(candidate, sizeof candidate, "%s%i_%i", "IOChn", index, j);
    }
    ioChannel_CopyText(r->Identifier, sizeof r->Identifier, candidate);
  }
  // The integer values live in this array so the pointers in given stay valid until
  // ResourceType_WriteNew returns.
  const int32_t ints[] = {unit, connection, direction, 0};
  ResourceGivenValue given[9] = {{IOCHANNEL_COL_IDENTIFIER, r->Identifier, true},
                                 {IOCHANNEL_COL_PARENTIOUNIT, &ints[0], true},
                                 {IOCHANNEL_COL_CONNECTIONIO, &ints[1], true},
                                 {IOCHANNEL_COL_DIRECTION, &ints[2], true}};
  // The four values set above are always given; up to four optional ones follow, so nine entries
  // are enough.
  int n = 4;
  // Inputs are stored not overridable; outputs and scaled values take the column default.
  if (direction == IOCHANNEL_INPUT) given[n++] = {IOCHANNEL_COL_MOALLOWED, &ints[3]};
  if (const char* unitText = format ? ShowResDef_GetFormatUnit(format) : nullptr)
    given[n++] = {IOCHANNEL_COL_UNIT, unitText, true};
  if (formula && *formula) given[n++] = {IOCHANNEL_COL_SCRIPTFORMULA, formula, true};
  if (sensorId && *sensorId) given[n++] = {IOCHANNEL_COL_SENSORTYPEDEFID, sensorId, true};
  // With a request item the row is written with pool memory, otherwise with the heap the caller
  // named; a failed write frees the new record.
  if (ResourceType_WriteNew(&IOChannel_Type, index, item, item ? PB_ALLOC_POOL : heap, given,
                            PBResourceUtil_LangStringsHook, nullptr, 0) != 0) {
    ioChannel_Free(index);
    return -1;
  }
  // A failed display definition is only logged; the channel itself stays created.
  if (ShowResDef_New(RES_REF_IOCHANNEL, index, const_cast<ShowResDefFormat*>(format), 1, 0) == -1)
    TVLOG_ERROR("ShowResDef_New() returned -1\n");
  {
    // The override timer is restarted under the mutex, after the row is stored.
    MutexGuard lock(&ioChannel_Mutex);
    ManualOverride_RestartTimer(&r->MO);
  }
  return index;
}

// Deletes the row, then frees the record; a status other than 0 from the index check is returned
// as it is.
int IOChannel_Delete(int index, int heap, PutRequestItem* item) {
  int status = IOChannel_IndexStatus(index);
  if (status != 0) return status;
  PutRequestItem* own = nullptr;
  // Without an item, a DELETE request is built here from the type's columns with the given heap,
  // and freed again after the write.
  if (!item) {
    own = item = PBReqPutParser_NewRequest(IOChannel_Type.Columns, index, PB_VERB_DELETE, heap);
    if (!item) return -1;
    item->LangOwnerType = LANGRES_IOCHANNEL;
  }
  int rc = PBResourceUtil_WriteItem(IOCHANNEL_TABLE, item, PBResourceUtil_LangStringsHook);
  if (own) PBReqPutParser_FreeRequest(own, heap);
  if (rc != PB_RESULT_OK) return -1;
  // The record is freed only after the row is gone, so a failed row delete leaves both in place.
  return ioChannel_Free(index);
}

// Corrects the state list of the unit's three override-state channels by identifier; the search
// stops after the third is found.
void IOChannel_FixBaseOverrideLists(int unit) {
  int found = 0;
  for (int i = 1; i <= ioChannel_MaxIndex && found < 3; i++) {
    IOChannelRecord* r = IOChannel_Get(i);
    if (!r || r->ParentIOUnit != unit) continue;
    if (strcmp(r->Identifier, "DO1 Manually overriden") != 0 && strcmp(r->Identifier, "DO2 Manually overriden") != 0 &&
        strcmp(r->Identifier, "DO3 Manually overriden") != 0)
      continue;
    found++;
    ShowResDef_CorrectFaultyList(RES_REF_IOCHANNEL, i, 5, "{'0':'Auto'},{'1':'Open'},{'2':'Closed'}",
                                 "{'0':'Auto'},{'1':'Closed'},{'2':'Open'}");
  }
}

// ---- the per-second transfer -------------------------------------------------------------------

void IOChannel_ReadInput(int i) {
  // Brings an input or scaled channel up to date for this cycle; outputs and other directions are
  // left alone.
  IOChannelRecord* r = IOChannel_Get(i);
  if (!r) return;
  if (r->Direction == IOCHANNEL_INPUT) {
    // A share unit's channels, except its status connection, keep the raw value written from
    // outside through the RawValue column, so the unit is not read for them.
    const bool shared = IOUnit_GetType(r->ParentIOUnit) == IOUNIT_TYPE_SHARE && r->ConnectionIO != IOUNIT_STATUS_CONNECTION;
    // The unit read sets the state; 1 means a good raw value was read.
    if (!shared) r->State = IOUnit_ReadValue(r->ParentIOUnit, r->ConnectionIO, &r->RawValue);
    // Order on input: scale and offset first, then the sensor conversion, then the formula if its
    // status is 1; e.g. raw 2.0, scale 10, offset 5 gives 15 before conversion.
    if (r->State == 1) {
      double value = r->RawValue * r->Scale - r->Offset;
      SensorTypeDef_Convert(r->SensorIndex, &value, value);
      if (r->Formula && r->Formula->Status == 1) value = ScriptFormula_Calc(r->Formula, value);
      r->Value = value;
    } else if (r->DefaultOnError == 1) {
      // A failed read with DefaultOnError set gives the default; otherwise Value keeps its last
      // good reading.
      r->Value = r->DefaultValue;
    }
    r->Handled = 1;
  } else if (r->Direction == IOCHANNEL_SCALED) {
    // A scaled channel reads no unit: it only derives Value from whatever RawValue holds and is
    // then marked good and handled.
    r->Value = r->RawValue * r->Scale - r->Offset;
    r->State = 1;
    r->Handled = 1;
  }
}

// Returns 1 for output and scaled channels once handled, 0 for any other channel or a missing
// record.
int IOChannel_WriteOutput(int i, double x) {
  IOChannelRecord* r = IOChannel_Get(i);
  if (!r) return 0;
  if (r->Direction == IOCHANNEL_OUTPUT) {
    // Value keeps the requested value; the override is applied only to what goes to the unit.
    r->Value = x;
    // Order on output is the reverse of input: override, then formula if its status is 1, then
    // sensor conversion.
    double out = ManualOverride_ApplyValue(&r->MO, x);
    if (r->Formula && r->Formula->Status == 1) out = ScriptFormula_Calc(r->Formula, out);
    SensorTypeDef_Convert(r->SensorIndex, &out, out);
    // Inverse of the input scaling: an output of 15 with offset 5 and scale 10 gives raw (15+5)/10
    // = 2.0.
    r->RawValue = (out + r->Offset) / r->Scale;
    r->State = IOUnit_WriteValue(r->ParentIOUnit, r->ConnectionIO, r->RawValue);
    r->Handled = 1;
    return 1;
  }
  // A scaled channel is computed back to its raw value with no override, formula or sensor, and no
  // unit write.
  if (r->Direction == IOCHANNEL_SCALED) {
    r->Value = x;
    r->RawValue = (x + r->Offset) / r->Scale;
    r->State = 1;
    r->Handled = 1;
    return 1;
  }
  return 0;
}

// Clears the handled marks so IOChannel_UpdateRemaining can tell which channels were handled
// since.
void IOChannel_ClearCycleFlags() {
  for (int i = 1; i <= ioChannel_MaxIndex; i++)
    if (IOChannelRecord* r = IOChannel_Get(i)) r->Handled = 0;
}

// Each channel not yet handled is written with its current value and then read; each call acts
// only on its own directions, so one of the two does the work.
void IOChannel_UpdateRemaining() {
  for (int i = 1; i <= ioChannel_MaxIndex; i++) {
    IOChannelRecord* r = IOChannel_Get(i);
    if (!r || r->Handled) continue;
    IOChannel_WriteOutput(i, r->Value);
    IOChannel_ReadInput(i);
  }
}

// Returns 1 with the override applied to the base value, computed under the mutex; 0 for a missing
// record or null output.
int IOChannel_GetValue(int i, double* out) {
  IOChannelRecord* r = IOChannel_Get(i);
  if (!r || !out) return 0;
  MutexGuard lock(&ioChannel_Mutex);
  *out = ManualOverride_ApplyValue(&r->MO, ioChannel_BaseValue(r));
  return 1;
}

// Advances every channel's override timer and recounts the active overrides, testing only bit 0 of
// MOActive.
void IOChannel_UpdateMOTimers() {
  ioChannel_ActiveMO = 0;
  for (int i = 1; i <= ioChannel_MaxIndex; i++) {
    IOChannelRecord* r = ioChannel_Table[i];
    if (!r) continue;
    ManualOverride_UpdateTimer(&r->MO);
    if (r->MO.MOActive & 1) ioChannel_ActiveMO++;
  }
}

int IOChannel_GetActiveMOCount() { return ioChannel_ActiveMO; }

// Writes changed override values back to their rows in one transaction, within budgetMs
// milliseconds; returns the number of channels handled.
int IOChannel_UpdateValuesToDb(int budgetMs) {
  if (budgetMs < 0) {
    TVLOG_WARN("time to run is to small. MillisToRun=%lld ms", static_cast<long long>(budgetMs));
    return 0;
  }
  // Counted without the lock, so the pass knows when it can stop early; nothing pending means no
  // transaction is opened.
  int pending = 0;
  for (int i = 1; i <= ioChannel_MaxIndex; i++)
    if (ioChannel_Table[i] && ioChannel_Table[i]->WriteBackFlags) pending++;
  if (!pending) return 0;
  const auto start = std::chrono::steady_clock::now();
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  // Without a database, a prepared statement or an open transaction, nothing is written and 0 is
  // returned.
  if (!db || !ioChannel_UpdateStmt || DBInterf_Exec(db, "BEGIN TRANSACTION") != SQLITE_OK) return 0;
  int handled = 0, errors = 0;
  {
    MutexGuard lock(&ioChannel_Mutex);
    // A cursor past the high-water mark, e.g. after records were freed, restarts at 1.
    if (ioChannel_Cursor > ioChannel_MaxIndex) ioChannel_Cursor = 1;
    // At most ioChannel_MaxIndex slots are visited, starting at the cursor and wrapping to 1 after
    // the last slot.
    for (int visited = 0; visited < ioChannel_MaxIndex; visited++) {
      IOChannelRecord* r = ioChannel_Table[ioChannel_Cursor];
      if (r && r->WriteBackFlags) {
        sqlite3_reset(ioChannel_UpdateStmt);
        sqlite3_bind_double(ioChannel_UpdateStmt, 1, r->MO.MOValue);
        sqlite3_bind_int(ioChannel_UpdateStmt, 2, ioChannel_Cursor);
        // A written row clears the flags; a first failure sets the retry flag and keeps the
        // change, and a second failure drops it and counts an error.
        if (sqlite3_step(ioChannel_UpdateStmt) == SQLITE_DONE) {
          r->WriteBackFlags = 0;
        } else if (r->WriteBackFlags & IOCHANNEL_WB_RETRY) {
          r->WriteBackFlags = 0;
          errors++;
        } else {
          // The channel stays pending so the next pass tries it again.
          r->WriteBackFlags |= IOCHANNEL_WB_RETRY;
        }
        handled++;
      }
      // Example: high-water mark 5, cursor 4, changes at slots 5 and 2; the pass visits 4, 5,
      // wraps to 1, then 2, and stops with the cursor left at 2.
      if (handled >= pending) break;
      // At the last slot the cursor wraps to 1 without checking the time.
      if (ioChannel_Cursor >= ioChannel_MaxIndex) {
        ioChannel_Cursor = 1;
      } else if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(budgetMs)) {
        // The cursor moves on only while time remains; otherwise the pass stops and the next one
        // resumes at the current slot.
        ioChannel_Cursor++;
      } else {
        TVLOG_DEBUG("BREAK ON TIME");
        break;
      }
    }
  }
  // Rows updated in this pass are committed together; a failed commit is rolled back, but the
  // flags already cleared stay cleared.
  if (DBInterf_Exec(db, "COMMIT") != SQLITE_OK) {
    DBInterf_Exec(db, "ROLLBACK");
    TVLOG_ERROR("made a ROLLBACK!");
  }
  if (errors) TVLOG_ERROR("update errors %i!", errors);
  return handled;
}
