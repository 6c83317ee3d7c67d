// The CHANNEL resource type: records and slots, the column table and the database table, its own
// request rules (verify, edit side effects, the stored-row loader), the per-second work and the
// value services. The standard handlers run it from the descriptor at the bottom; what it shares
// with curves is in AppOwned, its script binding in ChannelScript.cpp.
//
// Lock order: the channel mutex is the only lock taken here; the write-back holds it for its
// whole loop and commit, the snapshot for its pass (with the hand-over to logged values).
#include "Channel.h"

#include <sanitizer/asan_interface.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <initializer_list>
#include <string>

#include "AppScript.h"
#include "AppOwned.h"
#include "Alarm.h"
#include "Application.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "ChannelDeps.h"
#include "DBInterf.h"
#include "Log.h"
#include "LogValue.h"
#include "Mutex.h"
#include "ResourceSlotArray.h"
#include "PBDBHandler.h"
#include "PBDBWriteBack.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "LangRes.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ParBank.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

// Declared here because the owned-type table below points at the descriptor defined at the bottom.
extern const ResourceTypeDesc Channel_Type;

namespace {


// Slots 1 to CHANNEL_MAX; slot 0 is never used and a null entry is a free slot.
Channel* channelTable[CHANNEL_MAX + 1];
// The records themselves, in blocks of consecutive slots: a block is made with the first record
// in it and kept until the table is cleared, so records lie in slot order whatever order they
// were made in (the applications' channels, made one request at a time among everything else a
// configuration tool sends, ended up on as many pages as channels). A freed record is poisoned for
// the address sanitizer until its slot is taken again.
constexpr int channelBlockSlots = 64;
// Block k holds slots k * 64 up to k * 64 + 63; for example slot 130 lies in block 2 at position
// 2.
Channel* channelBlocks[CHANNEL_MAX / channelBlockSlots + 1];
// 1 where the slot holds a record made by Channel_Alloc, whose struct id is ours: the lookups of
// each second answer from this small table instead of reading the struct id in every record.
uint8_t channelSlotValid[CHANNEL_MAX + 1];
// 1 where the manual override may have something to do in the next second (its timer counts or
// it is on): set wherever a record is made or its override written, cleared by the per-second
// pass once the override is off with no time left, which it then stays until written again.
uint8_t channelMOBusy[CHANNEL_MAX + 1];
// Guards the table entries, Value, the override fields and ChangeFlags against the snapshot and
// the write-back.
pthread_mutex_t channelMutex;
// -1 until Channel_Init registers the type.
int channelResourceType = -1;
// The prepared UPDATE of Value and MOValue by index; null when not prepared or preparing failed.
sqlite3_stmt* channelWriteStmt;
// The number of records with ChangeFlags set, as counted by the last Channel_UpdateCycle.
int channelPendingCount;
// The number of overrides found active by the last Channel_UpdateManualOverrides.
int channelActiveMOCount;

// The default Identifier and the prefix handed to the shared owned-type code.
constexpr const char* channel_Prefix = "Chn";
// The highest slot in use; 0 when the table is empty.
int channelLastIndex;
// Counts every slot taken or freed and every change of a channel's application: what the motor
// keeps between seconds (the connections grouped by application, the run order) is taken again
// once it moves.
unsigned channelGeneration;
// Lets the shared owned-type code reach this record's Flags and DeleteMark fields and the type's
// create function.
const AppOwnedType channel_Owned = {&Channel_Type, offsetof(Channel, Flags), offsetof(Channel, DeleteMark),
                                    &channelLastIndex, channel_Prefix, Channel_Create};
// The shared code reads a channel through AppOwnedHead, so the head fields and their column ids
// must match.
static_assert(offsetof(Channel, AppIndex) == offsetof(AppOwnedHead, AppIndex) &&
              offsetof(Channel, Identifier) == offsetof(AppOwnedHead, Identifier) &&
              CHANNEL_COL_APPINDEX == APPOWNED_COL_APPINDEX && CHANNEL_COL_IDENTIFIER == APPOWNED_COL_IDENTIFIER);
static_assert(offsetof(Channel, Type) >= 64 &&
                  offsetof(Channel, MO) + offsetof(ManualOverrideRecord, MOValue) + sizeof(double) <= 128,
              "the fields of the per-second work share the record's second cache line");

// Holds the channel mutex for the scope it lives in.
struct channel_Lock : MutexGuard {
  channel_Lock() : MutexGuard(&channelMutex) {}
};


// Goes through the replaceable application queries, so ResourceApp_Set changes how AppIndex is
// parsed.
int channel_ParseAppIndex(Tokenizer* tok, PutValue* value) { return ResourceApp().ParseAppIndexValue(tok, value); }

constexpr uint32_t A = PB_COLFLAG_BACKUP_A;
constexpr uint32_t B = PB_COLFLAG_BACKUP_B;
// A reference column is also in backup A.
constexpr uint32_t R = PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_A;
// The PB_STORE_BOTH columns are exactly the fourteen columns of the CREATE TABLE below;
// PB_STORE_MEM columns exist only in memory and PB_STORE_NONE columns are computed or nested
// lists.
const ColumnDef channelColumns[] = {
    PB_Column(CHANNEL_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(CHANNEL_COL_APPINDEX, "AppIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0), R,
              nullptr, channel_ParseAppIndex),
    PB_Column(CHANNEL_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH,
              PB_DefaultPtr(channel_Prefix), A),
    PB_Column(CHANNEL_COL_TYPE, "Type", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(CHANNEL_COL_NAME_LANG, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("Channel"), 0,
              nullptr, LangRes_ParseColumn<LANGRES_CHANNEL, 0>),
    PB_Column(CHANNEL_COL_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT, nullptr, LangRes_ParseColumn<LANGRES_CHANNEL, 0>),
    PB_Column(CHANNEL_COL_APPCHANNELNAME, "AppChannelName", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE,
              PB_DefaultPtr(""), 0),
    PB_Column(CHANNEL_COL_UNIT, "Unit", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(CHANNEL_COL_DEC, "Dec", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), A),
    PB_Column(CHANNEL_COL_TRUEVALUE, "TrueValue", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultDouble(0), A),
    PB_Column(CHANNEL_COL_VALUE, "Value", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0), B),
    PB_Column(CHANNEL_COL_SHOWRESVALUE, "ShowResValue", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM,
              PB_DefaultPtr(nullptr), A),
    PB_Column(CHANNEL_COL_VALIDATION, "Validation", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(CHANNEL_COL_LOWLIMIT, "LowLimit", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0), A),
    PB_Column(CHANNEL_COL_HIGHLIMIT, "HighLimit", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0), A),
    PB_Column(CHANNEL_COL_ALARM, "ALARM", PB_VK_LIST, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A,
              Alarm_ParseChannelSubQuery),
    PB_Column(CHANNEL_COL_LOGVALUE, "LOGVALUE", PB_VK_LIST, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A,
              LogValue_ReadNestedList),
    PB_Column(CHANNEL_COL_MOALLOWED, "MOAllowed", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(CHANNEL_COL_MOACTIVE, "MOActive", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(CHANNEL_COL_MOVALUE, "MOValue", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0), A),
    PB_Column(CHANNEL_COL_MODURATION, "MODuration", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(MO_TIMER_ENDLESS), A),
    PB_Column(CHANNEL_COL_MOTIMER, "MOTimer", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(CHANNEL_COL_MODBUS, "MODBUS", PB_VK_LIST, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_Column(CHANNEL_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50), A),
    PB_Column(CHANNEL_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(CHANNEL_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_Column(CHANNEL_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(CHANNEL_COL_MOSHOWRESVALUE, "MOShowResValue", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM,
              PB_DefaultPtr(""), A),
    PB_ColumnEnd(),
};

// One table step, number 1, then the zero entry that ends the list.
const TableUpdateStep channelTableSteps[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS CHANNEL ('i' INTEGER PRIMARY KEY, 'AppIndex' INTEGER, 'Identifier' TEXT, 'Type' "
     "INTEGER, 'Unit' TEXT, 'Dec' INTEGER, 'Value' DOUBLE, 'Validation' INTEGER, 'LowLimit' DOUBLE, 'HighLimit' "
     "DOUBLE, 'MOAllowed' INTEGER, 'MOValue' DOUBLE, 'MODuration' INTEGER, 'AccessLevel' INTEGER);",
     nullptr},
    {0, nullptr, nullptr},
};

// The row of an item and its language texts in one transaction of the parameter database.
bool channel_WriteItem(PutRequestItem* item) {
  // True only for PB_RESULT_OK.
  return PBResourceUtil_WriteItem("CHANNEL", item, PBResourceUtil_LangStringsHook) == PB_RESULT_OK;
}

// Moves the highest index down past free slots; used when the highest slot is freed.
void channel_LowerLastIndex() {
  while (channelLastIndex > 0 && !channelTable[channelLastIndex]) channelLastIndex--;
}

// Takes the channel mutex itself, restarts the override timer and marks the slot busy for the next
// second.
void channel_RestartTimerLocked(int index, Channel* c) {
  channel_Lock lock;
  ManualOverride_RestartTimer(&c->MO);
  channelMOBusy[index] = 1;
}

// Limits hold only with Validation 1, and inclusively: with LowLimit 0 and HighLimit 10, 10 passes
// and 10.1 fails. Any other Validation accepts every value.
bool channel_InRange(const Channel* c, double value) {
  return c->Validation != 1 || (value >= c->LowLimit && value <= c->HighLimit);
}

// The application module's own queries, used until ResourceApp_Set installs others.
constexpr ResourceAppQueries resourceApp_Own = {
    Application_IndexStatus,         Application_IsInSubtree,    Application_IsRunning,
    Application_PrintTemplatePath,   Application_ResolveTemplatePath, Application_GetAppNamePath,
    Application_ParseAppIndexValue,
};
ResourceAppQueries resourceAppQueries = resourceApp_Own;

}  // namespace

void ResourceApp_Set(const ResourceAppQueries* queries) {
  // A null argument puts the module's own queries back.
  resourceAppQueries = queries ? *queries : resourceApp_Own;
}

const ResourceAppQueries& ResourceApp() { return resourceAppQueries; }

// ---------------------------------------------------------------------------------------------
// Records and slots

const ColumnDef* Channel_GetColumns() { return channelColumns; }
pthread_mutex_t* Channel_GetMutex() { return &channelMutex; }
int Channel_GetResourceType() { return channelResourceType; }
Channel** Channel_GetTable() { return channelTable; }
int Channel_GetLastIndex() { return channelLastIndex; }
// Compared by the motor with what it saw last to know when to rebuild its per-application data.
unsigned Channel_GetGeneration() { return channelGeneration; }

// The motor looks channels up tens of thousands of times a second (every connection, every
// script operand): straight from the tables, without touching the record. Only Channel_Alloc
// puts a record into a slot, and only Channel_Free takes it out, so the valid mark says what the
// struct id would.
int Channel_IndexStatus(int index) {
  // -2 out of range, 1 free, 0 a valid record, -1 a taken slot without the valid mark.
  if (index < 1 || index > CHANNEL_MAX) return -2;
  if (!channelTable[index]) return 1;
  return channelSlotValid[index] ? 0 : -1;
}

// A block is allocated with the first record asked for in it and poisoned whole, so untaken slots
// stay poisoned; only a failed allocation gives null.
Channel* channel_Record(int index) {
  Channel*& block = channelBlocks[index / channelBlockSlots];
  if (!block) {
    block = static_cast<Channel*>(aligned_alloc(alignof(Channel), channelBlockSlots * sizeof(Channel)));
    if (!block) return nullptr;
    ASAN_POISON_MEMORY_REGION(block, channelBlockSlots * sizeof(Channel));
  }
  return &block[index % channelBlockSlots];
}

// Only whether the slot is taken; unlike Channel_IndexStatus it does not look at the valid mark.
int Channel_IsIndexFree(int index) {
  if (index < 1 || index > CHANNEL_MAX) return -2;
  return channelTable[index] ? 0 : 1;
}

Channel* Channel_Get(int index) { return Channel_IndexStatus(index) == 0 ? channelTable[index] : nullptr; }

Channel* Channel_Alloc(int index) {
  // Asking for a valid slot again returns its record unchanged.
  if (index < 1 || index > CHANNEL_MAX) return nullptr;
  if (Channel_IndexStatus(index) == 0) return channelTable[index];
  Channel* c = channel_Record(index);
  if (!c) return nullptr;
  // Unpoisoned before the record is zeroed, since the block was poisoned when made or when this
  // slot was freed.
  ASAN_UNPOISON_MEMORY_REGION(c, sizeof(Channel));
  memset(c, 0, sizeof(Channel));
  c->StructID = CHANNEL_STRUCT_ID;
  ManualOverride_Init(&c->MO);
  // Marked busy so that the first per-second pass handles the new override.
  channelMOBusy[index] = 1;
  channelSlotValid[index] = 1;
  channelTable[index] = c;
  if (index > channelLastIndex) channelLastIndex = index;
  // A new slot moves the generation, so the motor's grouping is rebuilt.
  channelGeneration++;
  return c;
}

// Returns the slot's status when it holds no valid record, otherwise 0.
int Channel_Free(int index) {
  int status = Channel_IndexStatus(index);
  if (status != 0) return status;
  Channel* c = channelTable[index];
  // Read before the record is poisoned below.
  bool hadOverride = c->MO.MOAllowed != 0;
  {
    // The table is read under the mutex by the snapshot and the write-back.
    channel_Lock lock;
    channelTable[index] = nullptr;
    channelSlotValid[index] = 0;
    // Freeing the highest slot lowers channelLastIndex to the next slot in use.
    if (index == channelLastIndex) channel_LowerLastIndex();
  }
  channelGeneration++;
  // The record stays in its block, cleared of its struct id and poisoned until the slot is taken
  // again.
  c->StructID = 0;
  ASAN_POISON_MEMORY_REGION(c, sizeof(Channel));
  if (hadOverride) OpMenu_ManualOverride_SetDirty();
  return 0;
}

// Shared columns are applied by AppOwned_SetField and end here; the rest go to the record. A
// change of AppIndex moves the generation, and every write marks the override busy.
void Channel_SetField(int index, const PutValue* v) {
  if (v && v->ColumnId == CHANNEL_COL_APPINDEX) channelGeneration++;
  if (index >= 1 && index <= CHANNEL_MAX) channelMOBusy[index] = 1;
  if (AppOwned_SetField(channel_Owned, index, v)) return;
  Channel* c = Channel_Get(index);
  switch (v->ColumnId) {
    case CHANNEL_COL_TYPE: c->Type = v->Value.Int; break;
    case CHANNEL_COL_DEC: c->Dec = v->Value.Int; break;
    case CHANNEL_COL_VALIDATION: c->Validation = v->Value.Int; break;
    case CHANNEL_COL_ACCESSLEVEL: c->AccessLevel = v->Value.Int; break;
    case CHANNEL_COL_LOWLIMIT: c->LowLimit = v->Value.Double; break;
    case CHANNEL_COL_HIGHLIMIT: c->HighLimit = v->Value.Double; break;
    case CHANNEL_COL_UNIT:
      if (v->Value.Text) snprintf(c->Unit, sizeof c->Unit, "%s", v->Value.Text);
      OpMenu_UpdateIsDirty();
      break;
    case CHANNEL_COL_NAME_LANG:
    case CHANNEL_COL_NAME_ALL: OpMenu_UpdateIsDirty(); break;
    // Value is read by the snapshot and the write-back, so it is written under the mutex.
    case CHANNEL_COL_VALUE: {
      channel_Lock lock;
      c->Value = v->Value.Double;
      break;
    }
    case CHANNEL_COL_MOALLOWED: {
      // The blocked bit is kept and only the low bit of the value is taken: with MOAllowed blocked
      // and 1, a value of 0 leaves only blocked.
      c->MO.MOAllowed = (c->MO.MOAllowed & CHANNEL_MOALLOWED_BLOCKED) | (v->Value.Int & 1);
      channel_RestartTimerLocked(index, c);
      break;
    }
    // The busy mark was already set above, so only the timer restart is needed under the lock.
    case CHANNEL_COL_MOACTIVE: {
      channel_Lock lock;
      c->MO.MOActive = v->Value.Int & 1;
      ManualOverride_RestartTimer(&c->MO);
      break;
    }
    case CHANNEL_COL_MOVALUE: {
      channel_Lock lock;
      c->MO.MOValue = v->Value.Double;
      ManualOverride_RestartTimer(&c->MO);
      break;
    }
    case CHANNEL_COL_MODURATION:
      c->MO.MODuration = v->Value.Int;
      channel_RestartTimerLocked(index, c);
      break;
    case CHANNEL_COL_MOTIMER:
      c->MO.MOTimer = v->Value.Int;
      channel_RestartTimerLocked(index, c);
      break;
    default: break;
  }
}

int Channel_Create(const char* identifier, int appIndex, int heap, PutRequestItem* item) {
  // Read before AppOwned_Create, which gets the same item.
  bool fromTemplate = item && item->Verb == PB_VERB_TEMPLATE_NEW;
  int index = AppOwned_Create(channel_Owned, identifier, appIndex, heap, item);
  Channel* c = Channel_Get(index);
  if (!c) return -1;
  // Template channels get their display definition from the template itself.
  if (!fromTemplate) ShowResDef_New(RES_REF_CHANNEL, index, nullptr, 0, 0);
  channel_RestartTimerLocked(index, c);
  // The override panel changes only for a channel that allows an override.
  if (c->MO.MOAllowed != 0) OpMenu_ManualOverride_SetDirty();
  return index;
}

// The database row is written first; the record's Type changes only when that succeeded. Returns 1
// or 0.
int Channel_SetType(int index, int type) {
  Channel* c = Channel_Get(index);
  if (!c) return 0;
  PutRequestItem* item = PBReqPutParser_NewRequest(channelColumns, index, PB_VERB_EDIT, PB_ALLOC_HEAP);
  bool ok = item && PBReqPutParser_AddIntValue(item, CHANNEL_COL_TYPE, PB_ALLOC_HEAP, type) && channel_WriteItem(item);
  PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  if (!ok) return 0;
  c->Type = type;
  return 1;
}

int Channel_FindByIdentifier(const char* identifier, int appIndex) {
  return AppOwned_Find(channel_Owned, identifier, appIndex);
}

// ---------------------------------------------------------------------------------------------
// Database table, load and erase

namespace {

void channel_InitPrepStatement() {
  // While a template restore runs the existing statement is kept untouched.
  if (System_IsTemplateRestoreRunning()) return;
  // The old statement is finalized before a new one is prepared, so repeated calls leave one
  // statement.
  if (channelWriteStmt) {
    int rc = sqlite3_finalize(channelWriteStmt);
    channelWriteStmt = nullptr;
    if (rc != SQLITE_OK) TVLOG_ERROR("sqlite3_finalize() error %d.", rc);
  }
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  int rc = db ? sqlite3_prepare_v2(db, "UPDATE CHANNEL SET Value = ?1, MOValue = ?2 WHERE i = ?3", -1, &channelWriteStmt,
                                   nullptr)
              : SQLITE_MISUSE;
  if (rc != SQLITE_OK) {
    channelWriteStmt = nullptr;
    TVLOG_ERROR("sqlite3_prepare() error %d.", rc);
  }
}

// After a restore every channel without a display definition gets the default one; the write
// statement is then prepared.
int channel_PostInit() {
  if (System_IsRestoreActive()) {
    for (int i = 1; i <= channelLastIndex; i++)
      if (Channel_Get(i) && ShowResDef_FindByParent(RES_REF_CHANNEL, i) == 0)
        ShowResDef_New(RES_REF_CHANNEL, i, nullptr, 0, 0);
  }
  channel_InitPrepStatement();
  return 0;
}

// A stored row: only retained channels and parameters keep their value over a restart, and the
// override settings come back as stored, with no timer running.
void channel_LoadField(int index, const PutValue* v) {
  // Marks the slot busy so the first second handles the override read from the row.
  Channel* c = Channel_Get(index);
  if (!c) return;
  channelMOBusy[index] = 1;
  switch (v->ColumnId) {
    case CHANNEL_COL_VALUE:
      // Uses the Type already set on the record, so the stored value survives only when Type was
      // loaded before Value. PrevValue equals it, so the first snapshot marks no change.
      c->Value = c->Type == CHANNEL_TYPE_RETAINED || c->Type == CHANNEL_TYPE_PARAMETER ? v->Value.Double : 0;
      c->PrevValue = c->Value;
      break;
    case CHANNEL_COL_UNIT: snprintf(c->Unit, sizeof c->Unit, "%s", v->Value.Text ? v->Value.Text : ""); break;
    // The override columns are set directly, without the timer restart of Channel_SetField.
    case CHANNEL_COL_MOALLOWED: c->MO.MOAllowed = v->Value.Int; break;
    case CHANNEL_COL_MOVALUE: c->MO.MOValue = v->Value.Double; break;
    case CHANNEL_COL_MODURATION: c->MO.MODuration = v->Value.Int; break;
    // Every other column goes through the normal field writer.
    default: Channel_SetField(index, v); break;
  }
}


}  // namespace

// ---------------------------------------------------------------------------------------------
// Replies

namespace {

// A per-call value for the computed columns.
int32_t channel_ValueInt;

// Shared columns come from AppOwned_GetValue; the rest point into the record. The value shown is
// picked by the override.
const void* channel_GetValue(int index, int columnId, int* status) {
  bool shared;
  const void* value = AppOwned_GetValue(channel_Owned, index, columnId, status, &shared);
  Channel* c = Channel_Get(index);
  if (shared || !c) return value;
  switch (columnId) {
    case CHANNEL_COL_TYPE: return &c->Type;
    case CHANNEL_COL_UNIT: return c->Unit;
    case CHANNEL_COL_DEC: return &c->Dec;
    case CHANNEL_COL_TRUEVALUE: return &c->TrueValue;
    case CHANNEL_COL_VALUE: return ManualOverride_SelectValuePtr(&c->MO, &c->Value);
    case CHANNEL_COL_SHOWRESVALUE:
      // Formatted again on every call into the record's buffer; an empty text when formatting
      // fails.
      if (ShowResDef_FormatValueForParent(RES_REF_CHANNEL, index, c->ShowResValue, CHANNEL_SHOWRES_SIZE,
                                          ManualOverride_ApplyValue(&c->MO, c->Value)) != 1)
        c->ShowResValue[0] = '\0';
      return c->ShowResValue;
    case CHANNEL_COL_VALIDATION: return &c->Validation;
    case CHANNEL_COL_LOWLIMIT: return &c->LowLimit;
    case CHANNEL_COL_HIGHLIMIT: return &c->HighLimit;
    case CHANNEL_COL_MOALLOWED: return &c->MO.MOAllowed;
    case CHANNEL_COL_MOACTIVE: return &c->MO.MOActive;
    case CHANNEL_COL_MOVALUE: return &c->MO.MOValue;
    case CHANNEL_COL_MODURATION: return &c->MO.MODuration;
    case CHANNEL_COL_MOTIMER: return &c->MO.MOTimer;
    case CHANNEL_COL_ACCESSLEVEL: return &c->AccessLevel;
    case CHANNEL_COL_WACCESS:
      // 1 when the caller has the channel's access level, held in a file-level int reused by each
      // call.
      channel_ValueInt = PBAccess_HasLevel(static_cast<unsigned>(c->AccessLevel)) ? 1 : 0;
      return &channel_ValueInt;
    case CHANNEL_COL_FLAGS: return &c->Flags;
    case CHANNEL_COL_MOSHOWRESVALUE:
      if (ShowResDef_FormatValueForParent(RES_REF_CHANNEL, index, c->MO.MOShowResValue, MO_SHOWRES_SIZE,
                                          c->MO.MOValue) != 1)
        c->MO.MOShowResValue[0] = '\0';
      return c->MO.MOShowResValue;
    default: return nullptr;
  }
}

// Returns the length written, 0 when there is nothing to print for the column.
int channel_PrintValue(int index, int columnId, int valueKind, const void* value, char* out, size_t room, bool json) {
  const Channel* c = Channel_Get(index);
  const ColumnDef* col = ParBank_FindColumnById(channelColumns, columnId);
  // Language columns have no value pointer, so they pass without one; other columns need a value
  // and some storage.
  if (!c || !col || (valueKind != PB_VK_LANGSTR && (!value || col->Storage == PB_STORE_NONE))) return 0;
  // Flat lists hold only the columns that have a value.
  if (!json && valueKind == PB_VK_LANGSTR) return 0;
  int n = json ? PBReqReply_Format(out, room, 0, "\"%s\" : ", col->Name) : 0;
  size_t left = room - n;
  switch (columnId) {
    case CHANNEL_COL_NAME_LANG:
      return n + LangRes_PrintJsonString(LANGRES_CHANNEL, 0, index, PBAccess_GetLanguage(), c->Identifier, out + n,
                                         left, nullptr);
    case CHANNEL_COL_NAME_ALL:
      return n + LangRes_PrintJsonString(LANGRES_CHANNEL, 0, index, nullptr, "", out + n, left, nullptr);
    case CHANNEL_COL_APPCHANNELNAME: {
      const char* language = PBAccess_GetLanguage();
      char app[PBREQPUT_TEXT_SIZE] = "";
      char name[PBREQPUT_TEXT_SIZE] = "";
      // Applications of index 1 or less, and a failed name path, print as "NONE"; for example
      // "NONE - Pump".
      if (c->AppIndex <= 1 || ResourceApp().GetAppNamePath(c->AppIndex, app, sizeof app, language) <= 0)
        snprintf(app, sizeof app, "NONE");
      Channel_GetChannelName(index, name, sizeof name, language);
      char text[2 * PBREQPUT_TEXT_SIZE + 4];
      snprintf(text, sizeof text, "%s - %s", app, name);
      return n + PBReqReply_PrintValue(PB_VK_TEXT, text, out + n, left);
    }
    default:
      if (valueKind == PB_VK_LANGSTR) return 0;
      return n + PBReqReply_PrintValue(valueKind, value, out + n, left);
  }
}
int channel_PrintJson(int index, int columnId, int valueKind, const void* value, char* out, size_t room) {
  return channel_PrintValue(index, columnId, valueKind, value, out, room, true);
}
int channel_PrintFlat(int index, int columnId, int valueKind, const void* value, char* out, size_t room) {
  return channel_PrintValue(index, columnId, valueKind, value, out, room, false);
}

}  // namespace

// Nested CHANNEL lists in another type's reply, tied by i and AppIndex.
SubQuery* Channel_ReadNestedList(Tokenizer* tok, int, SelectedField*) {
  return PBReqCommon_ParseSubQuery(tok, "CHANNEL", channelColumns, channel_GetValue, channel_PrintJson, CHANNEL_COL_I,
                                   CHANNEL_COL_APPINDEX);
}

// ---------------------------------------------------------------------------------------------
// Write items

namespace {

// The shared checks answer first; only when they return 1 are the channel's own rules checked, and
// the answer always goes through AppOwned_Answer.
int channel_Verify(PutRequestItem* item, int* result) {
  auto fail = [&](int code) { return AppOwned_Answer(item, result, code); };
  int go = AppOwned_VerifyCommon(channel_Owned, item, result, CHANNEL_COL_ACCESSLEVEL);
  if (go != 1) return go;
  uint32_t verb = item->Verb;
  Channel* c = Channel_Get(item->Index);

  bool hasIndex = false, hasName = false, hasNAME = false;
  PutValue *type = nullptr, *value = nullptr;
  for (PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case CHANNEL_COL_I: hasIndex = true; break;
      case CHANNEL_COL_APPINDEX:
        // The application named must exist.
        if (ResourceApp().IndexStatus(v->Value.Int) != 0) return fail(PB_RESULT_VALUES);
        break;
      case CHANNEL_COL_TYPE:
        // An EDIT may change Type only within the types up to CHANNEL_TYPE_RETAINED; for example
        // from a retained channel to an output channel is refused.
        if (v->Value.Int < CHANNEL_TYPE_INTERNAL || v->Value.Int > CHANNEL_TYPE_OUTPUT) return fail(PB_RESULT_ACCESS);
        if (verb == PB_VERB_EDIT && c && v->Value.Int != c->Type &&
            !(v->Value.Int <= CHANNEL_TYPE_RETAINED && c->Type <= CHANNEL_TYPE_RETAINED))
          return fail(PB_RESULT_ACCESS);
        type = v;
        break;
      case CHANNEL_COL_NAME_LANG:
        // Name and NAME exclude each other in one item.
        if (hasNAME) return fail(PB_RESULT_VALUES);
        hasName = true;
        break;
      case CHANNEL_COL_NAME_ALL:
        if (hasName) return fail(PB_RESULT_VALUES);
        hasNAME = true;
        break;
      case CHANNEL_COL_FLAGS:
        if (!AppOwned_RestoreLike(verb)) return fail(PB_RESULT_NOT_WRITABLE);
        break;
      case CHANNEL_COL_VALUE: value = v; break;
      default: break;
    }
  }
  // The index is never a value of its own.
  if (hasIndex) return fail(PB_RESULT_VALUES);

  // Only retained channels and parameters start with a restored value.
  if (AppOwned_RestoreLike(verb) && type && value && type->Value.Int != CHANNEL_TYPE_RETAINED &&
      type->Value.Int != CHANNEL_TYPE_PARAMETER)
    value->Value.Double = 0;

  // Each limit comes from the item, on EDIT from the record, otherwise 0.
  if (verb == PB_VERB_EDIT || verb == PB_VERB_NEW) {
    bool edit = verb == PB_VERB_EDIT && c;
    const PutValue* v;
    int validation = (v = ResourceType_FindValue(item, CHANNEL_COL_VALIDATION)) ? v->Value.Int : edit ? c->Validation : 0;
    double low = (v = ResourceType_FindValue(item, CHANNEL_COL_LOWLIMIT)) ? v->Value.Double : edit ? c->LowLimit : 0;
    double high = (v = ResourceType_FindValue(item, CHANNEL_COL_HIGHLIMIT)) ? v->Value.Double : edit ? c->HighLimit : 0;
    if (high < low) return fail(PB_RESULT_VALUES);
    if (validation == 1) {
      // A NEW without a value is not checked; for example NEW with Validation 1, limits 5 and 10
      // and Value 12 is refused.
      double x = value ? value->Value.Double : edit ? c->Value : low;
      if ((value || edit) && (x < low || x > high)) return fail(PB_RESULT_VALUES);
    }
  }
  // Every new or restored channel must name its application.
  if ((verb == PB_VERB_NEW || AppOwned_RestoreLike(verb)) && !ResourceType_FindValue(item, CHANNEL_COL_APPINDEX))
    return fail(PB_RESULT_MISSING);
  return fail(PB_RESULT_OK);
}

int channel_PutNew(PutRequestItem* item, int* result) { return AppOwned_New(channel_Owned, item, result); }

// After the shared edit the snapshot runs at once; a change to the override or the names also
// marks the panels dirty.
int channel_PutEdit(PutRequestItem* item, int* result) {
  if (AppOwned_Edit(channel_Owned, item, result) != 0) return -1;
  bool panel = false;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    panel = panel || v->ColumnId == CHANNEL_COL_MOALLOWED || v->ColumnId == CHANNEL_COL_MOACTIVE ||
            v->ColumnId == CHANNEL_COL_NAME_LANG || v->ColumnId == CHANNEL_COL_NAME_ALL;
  }
  // A retained channel's new value is its previous value now, and logged values see it at once.
  Channel_UpdateCycle();
  if (panel) {
    OpMenu_UpdateIsDirty();
    OpMenu_ManualOverride_SetDirty();
  }
  return 0;
}

// Makes a record only in a free slot; a taken slot gives null.
void* channel_AllocVoid(int index) { return Channel_IsIndexFree(index) == 1 ? Channel_Alloc(index) : nullptr; }
// The raw slot entry, null when free.
void* channel_Slot(int index) { return channelTable[index]; }
int channel_PutDelete(PutRequestItem* item, int* result) { return AppOwned_Delete(channel_Owned, item, result); }
int channel_PutRestore(PutRequestItem* item, int* result) { return AppOwned_Restore(channel_Owned, item, result); }
// A channel goes neither while a script declares it nor while a script declares an alarm on it.
int channel_ExtraAccess(const PutRequestItem* item, int* result) {
  // The shared refusal is checked first; then only a DELETE of a channel with a declared alarm is
  // refused.
  if (AppOwned_RefuseDeclaredDelete(channel_Owned, item, result) != 0) return -1;
  if (item->Verb != PB_VERB_DELETE || !Alarm_ChannelHasDeclaredAlarm(item->Index)) return 0;
  if (result) *result = PB_RESULT_DECLARED;
  return -1;
}


}  // namespace

void Channel_SetItemCallbacks(PutRequestItem* item) { ResourceType_SetItemCallbacks(&Channel_Type, item); }

int Channel_AppendDependentDeletes(int appIndex, PutRequestItem** chain) {
  return AppOwned_AppendDeletes(channel_Owned, appIndex, chain);
}

// While a template restore runs the value is a template path that must resolve fully to an index
// of 0 or more; otherwise it is an integer. Both end with ";".
int Channel_ParseParentChn(Tokenizer* tok, PutValue* value) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, "=") != 0) return 0;
  int index = -1;
  if (System_IsTemplateRestoreRunning()) {
    char path[PBREQCOMMON_TEXT_SIZE];
    if (!PBReqCommon_ParseString(tok, path, sizeof path) || !*path) return 0;
    const char* cursor = path;
    index = Channel_ResolveTemplatePath(&cursor);
    if (index < 0 || *cursor) return 0;
  } else if (!PBReqCommon_ParseInteger(tok, &index)) {
    return 0;
  }
  t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, ";") != 0) return 0;
  value->Value.Int = index;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Write-back of values that change at run time

namespace {

// The write-back marks and clears the change flags through this pointer; null for a missing
// record.
int32_t* channel_ChangeFlags(int index) {
  Channel* c = Channel_Get(index);
  return c ? &c->ChangeFlags : nullptr;
}

// Binds Value, MOValue and the index to ?1, ?2, ?3; the write-back holds the mutex while it calls
// this.
int channel_BindRow(sqlite3_stmt* st, int index) {
  const Channel* c = channelTable[index];
  int rc = sqlite3_bind_double(st, 1, c->Value);
  if (rc == SQLITE_OK) rc = sqlite3_bind_double(st, 2, c->MO.MOValue);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 3, index);
  return rc;
}

// The write-back runs on the prepared statement under the channel mutex, with the pending count,
// the highest index and the two functions above; Channel_Init sets its Cursor to 1.
PBWriteBack channelWriteBack = {
    &channelWriteStmt, &channelMutex, CHANNEL_CHANGE_RETRY, Channel_GetPendingCount, Channel_GetLastIndex,
    channel_ChangeFlags, channel_BindRow, {}, 1, {}, {},
};

}  // namespace

void Channel_Shutdown() {
  sqlite3_finalize(channelWriteStmt);
  channelWriteStmt = nullptr;
}

// Runs the shared write-back within the budget in milliseconds.
int Channel_UpdateValuesToDb(int budgetMs) { return PBDBHandler_WriteBack(&channelWriteBack, budgetMs); }

// ---------------------------------------------------------------------------------------------
// Per-second work

namespace {

// The walks over the whole table ask for the line of the values of the record a few slots
// ahead, so that it is on its way while this one is handled.
constexpr int channel_PrefetchAhead = 16;

// Prefetches the Type field of the record 16 slots ahead, which opens the record's second cache
// line.
inline void channel_Prefetch(int i, int last) {
  if (i + channel_PrefetchAhead <= last)
    if (const Channel* ahead = channelTable[i + channel_PrefetchAhead]) __builtin_prefetch(&ahead->Type);
}

}  // namespace

namespace {

// The channels grouped by application, each group in ascending index: application a's are
// channelByApp[channelAppFirst[a]] up to, not including, channelByApp[channelAppFirst[a + 1]].
// Taken again when a slot or a channel's application changed (channelGeneration).
int channelByApp[CHANNEL_MAX];
// One entry more than applications, so that channelAppFirst[a + 1] exists for the last
// application.
int channelAppFirst[APPLICATION_MAX + 2];
// Each valid slot's application as the grouping found it, so that the per-second pass does
// not read the head line of every record.
int32_t channelAppOf[CHANNEL_MAX + 1];
bool channelByAppBuilt = false;
// The generation the grouping was built at.
unsigned channelByAppGeneration = 0;

// Counting sort: count per application, prefix sums into first positions, then place each index.
// Example: slot 1 in app 2, slot 2 in app 1, slot 3 in app 2 give first[1] 0, first[2] 1, first[3]
// 3 and channelByApp 2, 1, 3. An AppIndex out of range is kept in channelAppOf but in no group.
void channel_GroupByApp() {
  int count[APPLICATION_MAX + 1] = {};
  for (int i = 1; i <= channelLastIndex; i++) {
    const Channel* c = Channel_Get(i);
    channelAppOf[i] = c ? c->AppIndex : 0;
    if (c && c->AppIndex >= 0 && c->AppIndex <= APPLICATION_MAX) count[c->AppIndex]++;
  }
  channelAppFirst[0] = 0;
  for (int a = 0; a <= APPLICATION_MAX; a++) channelAppFirst[a + 1] = channelAppFirst[a] + count[a];
  int next[APPLICATION_MAX + 1];
  for (int a = 0; a <= APPLICATION_MAX; a++) next[a] = channelAppFirst[a];
  for (int i = 1; i <= channelLastIndex; i++)
    if (const Channel* c = Channel_Get(i); c && c->AppIndex >= 0 && c->AppIndex <= APPLICATION_MAX)
      channelByApp[next[c->AppIndex]++] = i;
  channelByAppGeneration = channelGeneration;
  channelByAppBuilt = true;
}

// Rebuilds only before the first use and after the generation moved.
void channel_GroupCurrent() {
  if (!channelByAppBuilt || channelByAppGeneration != channelGeneration) channel_GroupByApp();
}

}  // namespace

// Prefetches for writing the records of one application, through the grouping.
void Channel_PrefetchApp(int appIndex) {
  if (appIndex < 0 || appIndex > APPLICATION_MAX) return;
  channel_GroupCurrent();
  for (int k = channelAppFirst[appIndex]; k < channelAppFirst[appIndex + 1]; k++)
    if (const Channel* c = channelTable[channelByApp[k]]) __builtin_prefetch(&c->Type, 1);
}

// Only busy slots are visited; a slot left off stays skipped until something marks it busy again.
void Channel_UpdateManualOverrides() {
  int active = 0;
  for (int i = 1; i <= channelLastIndex; i++) {
    if (!channelMOBusy[i]) continue;
    Channel* c = channelTable[i];
    if (!c) continue;
    ManualOverride_UpdateTimer(&c->MO);
    if (c->MO.MOActive & 1) active++;
    // Off with no time left: the next seconds would change nothing.
    if (c->MO.MOActive == 0 && c->MO.MOTimer < 1) channelMOBusy[i] = 0;
  }
  channelActiveMOCount = active;
}

int Channel_GetActiveManualOverrideCount() { return channelActiveMOCount; }

int Channel_GetPendingCount() { return channelPendingCount; }

// Takes each value under the mutex, flags retained changes, counts pending rows and hands the
// values to the logged values. Index 0 is 0 and the count is the highest index plus 1.
void Channel_UpdateCycle() {
  // The whole table on the stack, handed over without a copy.
  double values[CHANNEL_MAX + 2];
  channel_GroupCurrent();
  channel_Lock lock;
  int last = channelLastIndex;
  int pending = 0;
  values[0] = 0;
  const ResourceAppQueries& app = ResourceApp();
  // Whether an application runs, asked once a pass: 0 not asked yet, 1 runs, -1 does not.
  int8_t runs[APPLICATION_MAX + 1] = {};
  // Application 1 always runs; others are asked at most once per pass, and indices outside the
  // table each time.
  auto running = [&](int a) {
    if (a == 1) return true;
    if (a < 0 || a > APPLICATION_MAX) return app.IsRunning(a) != 0;
    if (!runs[a]) runs[a] = app.IsRunning(a) ? 1 : -1;
    return runs[a] > 0;
  };
  for (int i = 1; i <= last; i++) {
    channel_Prefetch(i, last);
    Channel* c = Channel_Get(i);
    // Uses the application the grouping recorded, which channel_GroupCurrent brought up to date at
    // the start of this call.
    if (c && running(channelAppOf[i])) {
      values[i] = c->Value;
      // Only retained channels mark a value change here; the write-back then stores it.
      if (c->Type == CHANNEL_TYPE_RETAINED && c->Value != c->PrevValue) c->ChangeFlags |= CHANNEL_CHANGE_VALUE;
      c->PrevValue = c->Value;
    } else {
      // Free slots and channels of stopped applications are NaN for the logged values.
      values[i] = std::numeric_limits<double>::quiet_NaN();
    }
    // Rows marked while their application is stopped (bus writes) wait with the others.
    if (c && c->ChangeFlags) pending++;
  }
  channelPendingCount = pending;
  LogValue_SampleChannels(values, last + 1);
}

// ---------------------------------------------------------------------------------------------
// Values

int Channel_SetValue(int index, double value) {
  // Parameters and values out of the limits are refused; the value is written under the mutex but
  // not marked for the write-back.
  Channel* c = Channel_Get(index);
  if (!c || c->Type == CHANNEL_TYPE_PARAMETER || !channel_InRange(c, value)) return 0;
  channel_Lock lock;
  c->Value = value;
  return 1;
}

// The caller holds the channel mutex; same rules as Channel_SetValue.
int Channel_SetRecordValueLocked(Channel* c, double value) {
  if (!c || c->Type == CHANNEL_TYPE_PARAMETER || !channel_InRange(c, value)) return 0;
  c->Value = value;
  return 1;
}

// Unlike Channel_SetValue this also writes parameters, and marks the row for the write-back only
// when the value changed.
int Channel_WriteValue(int index, double value) {
  channel_Lock lock;
  Channel* c = Channel_Get(index);
  if (!c || !channel_InRange(c, value)) return 0;
  if (c->Value != value) {
    c->Value = value;
    c->ChangeFlags |= CHANNEL_CHANGE_VALUE;
  }
  return 1;
}

int Channel_SetMOValue(int index, double value) {
  channel_Lock lock;
  Channel* c = Channel_Get(index);
  if (!c || !channel_InRange(c, value)) return 0;
  // Timer restart, busy mark and change flag happen only when the value changed.
  if (c->MO.MOValue != value) {
    c->MO.MOValue = value;
    ManualOverride_RestartTimer(&c->MO);
    channelMOBusy[index] = 1;
    c->ChangeFlags |= CHANNEL_CHANGE_MOVALUE;
  }
  return 1;
}

int Channel_SetMOActive(int index, int flag) {
  channel_Lock lock;
  Channel* c = Channel_Get(index);
  if (!c) return 0;
  // Any nonzero flag is stored as 1; the timer restarts even when nothing changed.
  c->MO.MOActive = flag != 0;
  ManualOverride_RestartTimer(&c->MO);
  channelMOBusy[index] = 1;
  return 1;
}

void Channel_NoteOverrideWritten(int index) {
  if (index >= 1 && index <= CHANNEL_MAX) channelMOBusy[index] = 1;
}

// The value as the override makes it; 0 for a missing channel or no output.
int Channel_GetValue(int index, double* value) {
  const Channel* c = Channel_Get(index);
  if (!c || !value) return 0;
  *value = ManualOverride_ApplyValue(&c->MO, c->Value);
  return 1;
}

double Channel_GetValue(int index) {
  // NaN when the channel does not exist.
  double value = std::numeric_limits<double>::quiet_NaN();
  Channel_GetValue(index, &value);
  return value;
}

int Channel_GetType(int index) {
  const Channel* c = Channel_Get(index);
  return c ? c->Type : CHANNEL_TYPE_INVALID;
}

const char* Channel_GetIdentifier(int index) {
  const Channel* c = Channel_Get(index);
  return c ? c->Identifier : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Lookups, names and template paths

int Channel_GetParentRef(const ResourceRef* ref, ResourceRef* parent) {
  // A channel's parent is always its application.
  const Channel* c = ref && parent ? Channel_Get(ref->Index) : nullptr;
  if (!c) return -1;
  parent->Type = RES_REF_APPLICATION;
  parent->Index = c->AppIndex;
  parent->Identifier = Application_GetIdentifier(c->AppIndex);
  return 0;
}

int Channel_IsInAppSubtree(int index, int appIndex) { return AppOwned_IsInAppSubtree(channel_Owned, index, appIndex); }
int Channel_GetLangName(int index, char* buffer, size_t room) {
  const Channel* c = Channel_Get(index);
  if (!c || !buffer) return 0;
  return LangRes_PrintJsonString(LANGRES_CHANNEL, 0, index, PBAccess_GetLanguage(), c->Identifier, buffer, room,
                                 nullptr);
}

namespace {

// Copies text into buffer, cut to size - 1 characters with a warning; the length written.
int channel_CopyCut(char* buffer, int size, const char* text) {
  // Example: size 8 and "Temperature" (11 characters) give "Tempera" and 7, with a warning.
  int length = static_cast<int>(strlen(text));
  if (length <= size - 1) {
    memcpy(buffer, text, static_cast<size_t>(length) + 1);
    return length;
  }
  memcpy(buffer, text, static_cast<size_t>(size - 1));
  buffer[size - 1] = '\0';
  TVLOG_WARN("Name text is too long (> %d characters), name is trucated!", size - 1);
  return size - 1;
}

}  // namespace

int Channel_GetChannelName(int index, char* buffer, int size, const char* language) {
  if (!buffer || size < 1) return -1;
  const Channel* c = Channel_Get(index);
  if (!c) {
    buffer[0] = '\0';
    TVLOG_WARN("A channel with index %d does not exists!", index);
    return -1;
  }
  char name[PBREQPUT_TEXT_SIZE];
  // Falls back to the identifier when there is no language text.
  if (LangRes_PrintPlainString(LANGRES_CHANNEL, 0, index, language, c->Identifier, name, sizeof name, nullptr) <= 0)
    snprintf(name, sizeof name, "%s", c->Identifier);
  return channel_CopyCut(buffer, size, name);
}

int Channel_GetAppAndChannelNames(int index, char* buffer, int size, const char* language) {
  if (!buffer || size < 1) return -1;
  const Channel* c = Channel_Get(index);
  if (!c) return -1;
  char path[PBREQPUT_TEXT_SIZE] = "";
  if (ResourceApp().GetAppNamePath(c->AppIndex, path, sizeof path, language) < 0) return -1;
  char name[PBREQPUT_TEXT_SIZE];
  if (LangRes_PrintPlainString(LANGRES_CHANNEL, 0, index, language, c->Identifier, name, sizeof name, nullptr) <= 0)
    snprintf(name, sizeof name, "%s", c->Identifier);
  // With an empty application path only the channel name is given.
  std::string whole = *path ? std::string(path) + " - " + name : std::string(name);
  return channel_CopyCut(buffer, size, whole.c_str());
}

int Channel_PrintTemplatePath(int index, int templateRoot, char* buffer, size_t room) {
  return AppOwned_PrintTemplatePath(channel_Owned, index, templateRoot, buffer, room);
}

int Channel_ResolveTemplatePath(const char** cursor) { return AppOwned_ResolveTemplatePath(channel_Owned, cursor); }

// Only channels of exactly this application, not of its subtree; retained channels and parameters
// keep their values. Value is set under the mutex, TrueValue without it.
void Channel_ResetAppValues(int appIndex) {
  for (int i = 1; i <= channelLastIndex; i++) {
    Channel* c = Channel_Get(i);
    if (!c || c->AppIndex != appIndex || c->Type == CHANNEL_TYPE_RETAINED || c->Type == CHANNEL_TYPE_PARAMETER) continue;
    {
      channel_Lock lock;
      c->Value = 0;
    }
    c->TrueValue = 0;
  }
}

void Channel_ClearDeclared(int appIndex) { AppOwned_ClearDeclared(channel_Owned, appIndex); }

// ---------------------------------------------------------------------------------------------
// Write parser, backups and registration

namespace {

int channel_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out, size_t room) {
  const Channel* c = Channel_Get(rowIndex);
  if (!c) return -1;
  switch (column & 0xffff) {
    case CHANNEL_COL_VALUE:
      return Backup_Append(out, room, 0, "=" BACKUP_DOUBLE_FORMAT ";",
                     c->Type == CHANNEL_TYPE_RETAINED || c->Type == CHANNEL_TYPE_PARAMETER ? c->Value : 0.0);
    // AppIndex goes out through the shared code, which also handles the template form.
    case CHANNEL_COL_APPINDEX: return AppOwned_BackupAppIndex(channel_Owned, rowIndex, column, templateApp, out, room);
    case CHANNEL_COL_NAME_ALL: return LangRes_PrintBackupStrings(LANGRES_CHANNEL, 0, rowIndex, nullptr, "", out, room, nullptr);
    default: return -1;
  }
}


}  // namespace

// Returns the registered type. The generation moves so the grouping is rebuilt from the empty
// table.
int Channel_Init() {
  Mutex_InitQuiet(&channelMutex, 1);
  for (int i = 1; i <= CHANNEL_MAX; i++) {
    channelTable[i] = nullptr;
    channelSlotValid[i] = 0;
    channelMOBusy[i] = 0;
  }
  for (Channel*& block : channelBlocks) {
    // The blocks are unpoisoned before they are freed, since this file poisoned them.
    if (block) ASAN_UNPOISON_MEMORY_REGION(block, channelBlockSlots * sizeof(Channel));
    free(block);
    block = nullptr;
  }
  channelLastIndex = 0;
  channelGeneration++;
  channelPendingCount = 0;
  channelWriteBack.Cursor = 1;
  channelResourceType = ParBank_RegisterResourceType(&Channel_Type);
  Channel_InitScript();
  return channelResourceType;
}

// ---------------------------------------------------------------------------------------------
// The descriptor

namespace {
// Deleting an application appends the deletes of its channels.
constexpr ResourceDependant channel_Dependants[] = {{RES_REF_APPLICATION, Channel_AppendDependentDeletes, nullptr}, {}};
}  // namespace

// The type's work in the application motor's second.
constexpr ResourceSecondWork channel_PerSecond[] = {
    {.Step = ResourceSecondStep::Overrides, .Order = 2, .Run = Channel_UpdateManualOverrides},
    {.Step = ResourceSecondStep::Snapshot, .Order = 1, .Run = Channel_UpdateCycle},
    {},
};

// Template NEW and EDIT use the same handlers as NEW and EDIT.
const ResourceTypeDesc Channel_Type = {
    .Keyword = "CHANNEL",
    .Columns = channelColumns,
    .Capacity = CHANNEL_MAX,
    .StructId = CHANNEL_STRUCT_ID,
    .Slots = {.Get = channel_Slot, .Alloc = channel_AllocVoid, .Free = Channel_Free, .Apply = Channel_SetField,
              .Load = channel_LoadField},
    .GetValue = channel_GetValue,
    .PrintJson = channel_PrintJson,
    .PrintFlat = channel_PrintFlat,
    .Updates = channelTableSteps,
    .BackupData = channel_BackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = CHANNEL_COL_ACCESSLEVEL,
    .ExtraAccess = channel_ExtraAccess,
    .Ref = {.RefType = RES_REF_CHANNEL,
            .AltRefType = RES_REF_CHANNEL2,
            .TypeName = "Channel",
            .GetParent = Channel_GetParentRef,
            .ParsePath = Channel_ResolveTemplatePath,
            .BelongsTo = Channel_IsInAppSubtree,
            .Dependants = channel_Dependants,
            .CascadeOrder = RES_CASCADE_CHANNEL},
    .LangOwner = LANGRES_CHANNEL,
    .MarkDelete = [](int index) { AppOwned_MarkDelete(channel_Owned, index); },
    .AfterLoad = channel_PostInit,
    .Highest = &channelLastIndex,
    .PutEdit = channel_PutEdit,
    .PutVerify = channel_Verify,
    .PutNew = channel_PutNew,
    .PutDelete = channel_PutDelete,
    .PutRestore = channel_PutRestore,
    .PutTemplateNew = channel_PutNew,
    .PutTemplateEdit = channel_PutEdit,
    .ChangeLog = {.TypeName = "Channel", .ParentAppColumn = CHANNEL_COL_APPINDEX, .ParentTypeName = "Application",
                  .ParentIndexColumn = CHANNEL_COL_APPINDEX},
    .PerSecond = channel_PerSecond,
    .WriteBack = {.Run = Channel_UpdateValuesToDb, .Offset = 0, .Period = 30, .Share = 10, .Order = 1},
};
RESOURCE_TYPE_TIMED(Channel_Type);
