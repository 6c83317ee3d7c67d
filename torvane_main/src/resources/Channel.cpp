// The CHANNEL resource type: records and slots, the column table and the database table, the
// request handlers, the per-second work, the value services and the script binding.
//
// Lock order: the channel mutex is the only lock taken here; the write-back holds it for its
// whole loop and commit, the snapshot for its pass (with the hand-over to logged values).
#include "Channel.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <initializer_list>
#include <string>

#include "AppScript.h"
#include "ChannelDeps.h"
#include "DBInterf.h"
#include "Log.h"
#include "Mutex.h"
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

namespace {

// Used as the reference type for ShowResDef, LangRes and template paths throughout this file.
constexpr int channel_RefType = 1;        // reference type and language owner type of channels
constexpr const char* channel_Prefix = "Chn";
constexpr int channel_NameTries = 1000;   // "%s%i_%i" counters 0..999
// Registry slots of the script kinds channels add.
constexpr int CHANNEL_EXPR_KIND = 7, MO_EXPR_KIND = 24, CHANNEL_STATEMENT_KIND = 1;

// Slots 1..CHANNEL_MAX; slot 0 is never used. A slot can hold a record of another struct id, which
// Channel_IndexStatus reports as -1 and Channel_Alloc frees and replaces.
Channel* channelTable[CHANNEL_MAX + 1];
// Highest slot that holds a record, or 0; Channel_Alloc raises it and Channel_Free lowers it, and
// every table loop here runs 1..channelLastIndex.
int channelLastIndex;
// Guards Value, the override fields and slot removal against Channel_UpdateCycle and the
// write-back, which both read the table while holding it.
pthread_mutex_t channelMutex;
// Stays -1 until Channel_Init registers the type with the parameter bank.
int channelResourceType = -1;
// The prepared UPDATE of Value and MOValue used by the write-back; null when preparing failed.
sqlite3_stmt* channelWriteStmt;
// Number of channels whose ChangeFlags were set at the last Channel_UpdateCycle.
int channelPendingCount;
// Number of overrides found active by the last Channel_UpdateManualOverrides.
int channelActiveMOCount;

// Holds channelMutex for the lifetime of the object.
struct channel_Lock : MutexGuard {
  channel_Lock() : MutexGuard(&channelMutex) {}
};


// Column parser for AppIndex; it goes through the swappable application queries, not Application_
// directly.
int channel_ParseAppIndex(Tokenizer* tok, PutValue* value) { return ResourceApp().ParseAppIndexValue(tok, value); }
int channel_ParseName(Tokenizer* tok, PutValue* value) { return LangRes_ParseValue(tok, value, 1, 0); }

// The PB_STORE_BOTH rows are exactly the 14 columns of the CHANNEL table in channelTableSteps and
// of the SELECT in channel_InitData; a new stored column needs all three. PB_STORE_MEM and
// PB_STORE_NONE columns exist only in memory or are computed in channel_GetValue and
// channel_PrintValue. The table ends with a row of id 0 and an empty name.
const ColumnDef channelColumns[] = {
    {CHANNEL_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultInt(0), 0, 1},
    {CHANNEL_COL_APPINDEX, "AppIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, nullptr, channel_ParseAppIndex,
     PB_DefaultInt(0), 0, 0x40000001},
    {CHANNEL_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr,
     PB_DefaultPtr(channel_Prefix), 0, 1},
    {CHANNEL_COL_TYPE, "Type", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultInt(0), 0, 1},
    {CHANNEL_COL_NAME_LANG, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr, channel_ParseName,
     PB_DefaultPtr("Channel"), 0, 0},
    {CHANNEL_COL_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, nullptr, channel_ParseName,
     PB_DefaultPtr(""), 0,
     4},
    {CHANNEL_COL_APPCHANNELNAME, "AppChannelName", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr, nullptr,
     PB_DefaultPtr(""), 0, 0},
    {CHANNEL_COL_UNIT, "Unit", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultPtr(""), 0, 1},
    {CHANNEL_COL_DEC, "Dec", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultInt(1), 0, 1},
    {CHANNEL_COL_TRUEVALUE, "TrueValue", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr,
     PB_DefaultDouble(0), 0, 1},
    {CHANNEL_COL_VALUE, "Value", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultDouble(0), 0, 2},
    {CHANNEL_COL_SHOWRESVALUE, "ShowResValue", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr,
     PB_DefaultPtr(nullptr), 0, 1},
    {CHANNEL_COL_VALIDATION, "Validation", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr,
     PB_DefaultInt(0), 0, 1},
    {CHANNEL_COL_LOWLIMIT, "LowLimit", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr,
     PB_DefaultDouble(0), 0, 1},
    {CHANNEL_COL_HIGHLIMIT, "HighLimit", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr,
     PB_DefaultDouble(0), 0, 1},
    {CHANNEL_COL_ALARM, "ALARM", PB_VK_LIST, PB_FK_PRESENCE, PB_STORE_NONE, nullptr, nullptr, PB_DefaultInt(0), 0, 1},
    {CHANNEL_COL_LOGVALUE, "LOGVALUE", PB_VK_LIST, PB_FK_PRESENCE, PB_STORE_NONE, LogValue_ReadNestedList, nullptr,
     PB_DefaultInt(0), 0, 1},
    {CHANNEL_COL_MOALLOWED, "MOAllowed", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultInt(0), 0,
     1},
    {CHANNEL_COL_MOACTIVE, "MOActive", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, PB_DefaultInt(0), 0, 1},
    {CHANNEL_COL_MOVALUE, "MOValue", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, PB_DefaultDouble(0),
     0, 1},
    {CHANNEL_COL_MODURATION, "MODuration", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr,
     PB_DefaultInt(MO_TIMER_ENDLESS), 0, 1},
    {CHANNEL_COL_MOTIMER, "MOTimer", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, PB_DefaultInt(0), 0, 1},
    {CHANNEL_COL_MODBUS, "MODBUS", PB_VK_LIST, PB_FK_PRESENCE, PB_STORE_NONE, nullptr, nullptr, PB_DefaultInt(0), 0, 1},
    {CHANNEL_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr,
     PB_DefaultInt(50), 0, 1},
    {CHANNEL_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, nullptr, nullptr, PB_DefaultInt(0), 0, 1},
    {CHANNEL_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, nullptr, nullptr, PB_DefaultInt(0), 0, 1},
    {CHANNEL_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, PB_DefaultInt(0), 0, 1},
    {CHANNEL_COL_MOSHOWRESVALUE, "MOShowResValue", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr,
     PB_DefaultPtr(""), 0, 1},
    {0, "", 0, 0, 0, nullptr, nullptr, PB_DefaultInt(0), 0, 0},
};

// Steps for DBInterf_UpdateTable; step 1 creates the table, and the all-null row ends the list.
const TableUpdateStep channelTableSteps[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS CHANNEL ('i' INTEGER PRIMARY KEY, 'AppIndex' INTEGER, 'Identifier' TEXT, 'Type' "
     "INTEGER, 'Unit' TEXT, 'Dec' INTEGER, 'Value' DOUBLE, 'Validation' INTEGER, 'LowLimit' DOUBLE, 'HighLimit' "
     "DOUBLE, 'MOAllowed' INTEGER, 'MOValue' DOUBLE, 'MODuration' INTEGER, 'AccessLevel' INTEGER);",
     nullptr},
    {0, nullptr, nullptr},
};

// The first value of the column in the item's list; a null item or a column that is absent gives
// null.
const PutValue* channel_FindValue(const PutRequestItem* item, int columnId) {
  for (const PutValue* v = item ? item->Values : nullptr; v; v = v->Next)
    if (v->ColumnId == columnId) return v;
  return nullptr;
}

// The row of an item and its language texts in one transaction of the parameter database.
bool channel_WriteItem(PutRequestItem* item) {
  return PBResourceUtil_WriteItem("CHANNEL", item, PBResourceUtil_LangStringsHook) == PB_RESULT_OK;
}

// After the last slot is freed, walks down to the highest slot that is still occupied, or to 0
// when none is.
void channel_LowerLastIndex() {
  while (channelLastIndex > 0 && !channelTable[channelLastIndex]) channelLastIndex--;
}

// Names only clash inside one application; except lets a channel ignore its own slot.
bool channel_IdentifierTaken(const char* identifier, int appIndex, int except) {
  for (int i = 1; i <= channelLastIndex; i++) {
    const Channel* c = Channel_Get(i);
    if (c && i != except && c->AppIndex == appIndex && strcmp(c->Identifier, identifier) == 0) return true;
  }
  return false;
}

// For callers that do not hold the mutex: locks around the override timer restart.
void channel_RestartTimerLocked(Channel* c) {
  channel_Lock lock;
  ManualOverride_RestartTimer(&c->MO);
}

// Only Validation 1 applies the limits, and both ends count; with LowLimit 0 and HighLimit 10, the
// value 10 passes and 10.1 fails. Any other Validation accepts every value.
bool channel_InRange(const Channel* c, double value) {
  return c->Validation != 1 || (value >= c->LowLimit && value <= c->HighLimit);
}

// The default queries are bound to the Application_ functions; ResourceApp_Set can replace them.
constexpr ResourceAppQueries resourceApp_Own = {
    Application_IndexStatus,         Application_IsInSubtree,    Application_IsRunning,
    Application_PrintTemplatePath,   Application_ResolveTemplatePath, Application_GetAppNamePath,
    Application_ParseAppIndexValue,
};
ResourceAppQueries resourceAppQueries = resourceApp_Own;

}  // namespace

// Copies the struct, so the caller's storage need not outlive the call; null brings back the
// defaults.
void ResourceApp_Set(const ResourceAppQueries* queries) {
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

// -2 when the index is out of range, 1 when the slot is empty, 0 when it holds a channel, -1 when
// it holds a record of another struct id.
int Channel_IndexStatus(int index) {
  if (index < 1 || index > CHANNEL_MAX) return -2;
  const Channel* c = channelTable[index];
  if (!c) return 1;
  return c->StructID == CHANNEL_STRUCT_ID ? 0 : -1;
}

// A slot that holds a record of another struct id counts as taken here.
int Channel_IsIndexFree(int index) {
  if (index < 1 || index > CHANNEL_MAX) return -2;
  return channelTable[index] ? 0 : 1;
}

Channel* Channel_Get(int index) { return Channel_IndexStatus(index) == 0 ? channelTable[index] : nullptr; }

// An existing channel is returned unchanged. Otherwise the new record starts zeroed with its
// override initialised. Only memory is touched, never the database.
Channel* Channel_Alloc(int index) {
  if (index < 1 || index > CHANNEL_MAX) return nullptr;
  if (Channel_IndexStatus(index) == 0) return channelTable[index];
  auto* c = static_cast<Channel*>(calloc(1, sizeof(Channel)));
  if (!c) return nullptr;
  // Empty slots hold null, which free ignores.
  free(channelTable[index]);  // a record of another struct id
  c->StructID = CHANNEL_STRUCT_ID;
  ManualOverride_Init(&c->MO);
  channelTable[index] = c;
  if (index > channelLastIndex) channelLastIndex = index;
  return c;
}

// Passes on any non-zero status of Channel_IndexStatus; 0 when the channel was removed.
int Channel_Free(int index) {
  int status = Channel_IndexStatus(index);
  if (status != 0) return status;
  Channel* c = channelTable[index];
  // Read before the free, so the override panel can be told afterwards.
  bool hadOverride = c->MO.MOAllowed != 0;
  {
    // The table is read under the mutex by the snapshot and the write-back.
    channel_Lock lock;
    channelTable[index] = nullptr;
    if (index == channelLastIndex) channel_LowerLastIndex();
  }
  // The struct id is cleared so that a stale pointer no longer passes the check in
  // Channel_IndexStatus.
  c->StructID = 0;
  free(c);
  if (hadOverride) OpMenu_ManualOverride_SetDirty();
  return 0;
}

// Applies one parsed value to the record in memory only; columns the switch does not list are
// ignored, and a missing channel or value does nothing.
void Channel_SetField(int index, const PutValue* v) {
  Channel* c = Channel_Get(index);
  if (!c || !v) return;
  switch (v->ColumnId) {
    case CHANNEL_COL_APPINDEX: c->AppIndex = v->Value.Int; break;
    case CHANNEL_COL_TYPE: c->Type = v->Value.Int; break;
    case CHANNEL_COL_DEC: c->Dec = v->Value.Int; break;
    case CHANNEL_COL_VALIDATION: c->Validation = v->Value.Int; break;
    case CHANNEL_COL_ACCESSLEVEL: c->AccessLevel = v->Value.Int; break;
    case CHANNEL_COL_LOWLIMIT: c->LowLimit = v->Value.Double; break;
    case CHANNEL_COL_HIGHLIMIT: c->HighLimit = v->Value.Double; break;
    case CHANNEL_COL_IDENTIFIER:
      // A longer text is cut to the field's size.
      if (v->Value.Text) snprintf(c->Identifier, sizeof c->Identifier, "%s", v->Value.Text);
      break;
    case CHANNEL_COL_UNIT:
      if (v->Value.Text) snprintf(c->Unit, sizeof c->Unit, "%s", v->Value.Text);
      OpMenu_UpdateIsDirty();
      break;
    case CHANNEL_COL_NAME_LANG:
    case CHANNEL_COL_NAME_ALL: OpMenu_UpdateIsDirty(); break;
    case CHANNEL_COL_VALUE: {
      channel_Lock lock;
      c->Value = v->Value.Double;
      break;
    }
    case CHANNEL_COL_MOALLOWED: {
      // Keeps the blocked bit and replaces bit 0 with the low bit of the request; BLOCKED|1 with a
      // request of 0 becomes BLOCKED.
      c->MO.MOAllowed = (c->MO.MOAllowed & CHANNEL_MOALLOWED_BLOCKED) | (v->Value.Int & 1);
      channel_RestartTimerLocked(c);
      break;
    }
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
    // The duration and the timer are stored without the lock; only the timer restart after them is
    // locked.
    case CHANNEL_COL_MODURATION:
      c->MO.MODuration = v->Value.Int;
      channel_RestartTimerLocked(c);
      break;
    case CHANNEL_COL_MOTIMER:
      c->MO.MOTimer = v->Value.Int;
      channel_RestartTimerLocked(c);
      break;
    default: break;
  }
}

// Takes the lowest free slot, writes the row together with its language texts, and only then makes
// the record; returns the index, or -1 when no slot is free, no name can be made, or a step fails.
int Channel_Create(const char* identifier, int appIndex, int heap, PutRequestItem* item) {
  int index = 1;
  while (index <= CHANNEL_MAX && Channel_IsIndexFree(index) != 1) index++;
  if (index > CHANNEL_MAX) return -1;

  char name[CHANNEL_IDENTIFIER_SIZE];
  if (identifier && *identifier) {
    snprintf(name, sizeof name, "%s", identifier);
  } else {
    // For slot 5 the name is "Chn5"; if that name is taken in the same application it tries
    // "Chn5_0", "Chn5_1" and so on up to "Chn5_999".
    snprintf(name, sizeof name, "%s%i", channel_Prefix, index);
    for (int n = 0; channel_IdentifierTaken(name, appIndex, index); n++) {
      if (n >= channel_NameTries) return -1;
      snprintf(name, sizeof name, "%s%i_%i", channel_Prefix, index, n);
    }
  }

  // Decides both how a request made here is allocated and how the values added below are
  // allocated.
  int kind = heap ? PB_ALLOC_HEAP : PB_ALLOC_POOL;
  // Only a request made here is freed here; a caller's item is left to the caller, with the
  // AppIndex, Identifier and default values now added to it.
  PutRequestItem* own = nullptr;
  if (!item) {
    item = own = PBReqPutParser_NewRequest(channelColumns, index, PB_VERB_NEW, kind);
    if (!own) return -1;
  }
  int32_t app = appIndex;
  item->Index = index;
  // The steps run in order and stop at the first failure, so nothing reaches the database unless
  // every value was added.
  bool ok = PBReqPutParser_SetValue(item, CHANNEL_COL_APPINDEX, kind, &app) &&
            PBReqPutParser_SetValue(item, CHANNEL_COL_IDENTIFIER, kind, name) && PBReqPutParser_AddDefaultValues(item, kind) == 0 &&
            channel_WriteItem(item);
  Channel* c = ok ? Channel_Alloc(index) : nullptr;
  if (!c) {
    if (ok) {
      // The row is in but no record could be made: take the row out again.
      item->Verb = PB_VERB_DELETE;
      // Undoes the row written just before, so the database holds no row without a record.
      PBDBHandler_WriteReq(DBINTERF_PARBANK, "CHANNEL", item);
    }
    PBReqPutParser_FreeRequest(own, kind);
    return -1;
  }
  // Copies every value of the item into the new record, defaults included.
  for (const PutValue* v = item->Values; v; v = v->Next) Channel_SetField(index, v);
  // An item of PB_VERB_TEMPLATE_NEW gets no display definition here.
  if (item->Verb != PB_VERB_TEMPLATE_NEW) ShowResDef_New(channel_RefType, index, nullptr, 0, 0);
  channel_RestartTimerLocked(c);
  PBReqPutParser_FreeRequest(own, kind);
  if (c->MO.MOAllowed != 0) OpMenu_ManualOverride_SetDirty();
  return index;
}

// The row is written first; the record changes only when that write succeeded. Returns 0 for a
// missing channel or a failed write.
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

// A linear search that returns the first match in that application, or -1.
int Channel_FindByIdentifier(const char* identifier, int appIndex) {
  if (!identifier) return -1;
  for (int i = 1; i <= channelLastIndex; i++) {
    const Channel* c = Channel_Get(i);
    if (c && c->AppIndex == appIndex && strcmp(c->Identifier, identifier) == 0) return i;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Database table, load and erase

namespace {

// During a template restore the current statement is kept as it is; otherwise it is finalised and
// prepared again, so a call after the database changed gets a fresh statement.
void channel_InitPrepStatement() {
  if (System_IsTemplateRestoreRunning()) return;
  if (channelWriteStmt) {
    int rc = sqlite3_finalize(channelWriteStmt);
    channelWriteStmt = nullptr;
    if (rc != SQLITE_OK) TVLOG_ERROR("sqlite3_finalize() error %d.", rc);
  }
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  // The placeholders are bound by channel_BindRow in this order: ?1 Value, ?2 MOValue, ?3 the
  // index.
  int rc = db ? sqlite3_prepare_v2(db, "UPDATE CHANNEL SET Value = ?1, MOValue = ?2 WHERE i = ?3", -1, &channelWriteStmt,
                                   nullptr)
              : SQLITE_MISUSE;
  if (rc != SQLITE_OK) {
    channelWriteStmt = nullptr;
    TVLOG_ERROR("sqlite3_prepare() error %d.", rc);
  }
}

int channel_CheckTable() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) return -1;
  return DBInterf_UpdateTable(db, "CHANNEL", channelTableSteps);
}

// A restore can bring channels without a display definition, so one is made for each channel that
// lacks one.
int channel_PostInit() {
  if (System_IsRestoreActive()) {
    for (int i = 1; i <= channelLastIndex; i++)
      if (Channel_Get(i) && ShowResDef_FindByParent(channel_RefType, i) == 0)
        ShowResDef_New(channel_RefType, i, nullptr, 0, 0);
  }
  channel_InitPrepStatement();
  return 0;
}

// Rows are loaded in ascending index order; a row whose index is out of range gets no record and
// is skipped. Only retained channels and parameters keep their stored Value; every other type
// starts at 0. PrevValue is set to the same value, so the first Channel_UpdateCycle flags no
// change.
int channel_InitData() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  sqlite3_stmt* st = nullptr;
  if (db && sqlite3_prepare_v2(db,
                               "SELECT i, AppIndex, Identifier, Type, Unit, Dec, Value, Validation, LowLimit, "
                               "HighLimit, MOAllowed, MOValue, MODuration, AccessLevel FROM CHANNEL ORDER BY i ASC",
                               -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      Channel* c = Channel_Alloc(sqlite3_column_int(st, 0));
      if (!c) continue;
      // A NULL text column reads as "".
      auto text = [&](int col) {
        const unsigned char* t = sqlite3_column_text(st, col);
        return t ? reinterpret_cast<const char*>(t) : "";
      };
      c->AppIndex = sqlite3_column_int(st, 1);
      snprintf(c->Identifier, sizeof c->Identifier, "%s", text(2));
      c->Type = sqlite3_column_int(st, 3);
      snprintf(c->Unit, sizeof c->Unit, "%s", text(4));
      c->Dec = sqlite3_column_int(st, 5);
      c->Value = (c->Type == CHANNEL_TYPE_RETAINED || c->Type == CHANNEL_TYPE_PARAMETER) ? sqlite3_column_double(st, 6)
                                                                                           : 0;
      c->PrevValue = c->Value;
      c->Validation = sqlite3_column_int(st, 7);
      c->LowLimit = sqlite3_column_double(st, 8);
      c->HighLimit = sqlite3_column_double(st, 9);
      c->MO.MOAllowed = sqlite3_column_int(st, 10);
      c->MO.MOValue = sqlite3_column_double(st, 11);
      c->MO.MODuration = sqlite3_column_int(st, 12);
      c->AccessLevel = sqlite3_column_int(st, 13);
    }
  }
  // sqlite3_finalize accepts the null left behind when preparing failed, and the prepared UPDATE
  // is made even then.
  sqlite3_finalize(st);
  channel_PostInit();
  return 0;
}

// Erases every slot from 1 to the highest index, using Channel_IndexStatus and Channel_Free.
int channel_EraseAll() {
  return PBResourceUtil_EraseIndexInterval("CHANNEL", 1, channelLastIndex, Channel_IndexStatus, Channel_Free);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Replies

namespace {

int channel_Membership(int index, int appIndex) { return Channel_IsInAppSubtree(index, appIndex); }

// A per-call value for the computed columns.
int32_t channel_ValueInt;

// Returns a pointer into the record, or into channel_ValueInt for the computed columns. That
// pointer is only good until the next call. *status is 1 past CHANNEL_MAX and 0 otherwise, and a
// missing channel gives null.
const void* channel_GetValue(int index, int columnId, int* status) {
  *status = index > CHANNEL_MAX ? 1 : 0;
  Channel* c = Channel_Get(index);
  if (!c) return nullptr;
  switch (columnId) {
    case CHANNEL_COL_I: channel_ValueInt = index; return &channel_ValueInt;
    case CHANNEL_COL_APPINDEX: return &c->AppIndex;
    case CHANNEL_COL_IDENTIFIER: return c->Identifier;
    case CHANNEL_COL_TYPE: return &c->Type;
    case CHANNEL_COL_UNIT: return c->Unit;
    case CHANNEL_COL_DEC: return &c->Dec;
    case CHANNEL_COL_TRUEVALUE: return &c->TrueValue;
    // Points to the override value or to Value, as ManualOverride_SelectValuePtr chooses.
    case CHANNEL_COL_VALUE: return ManualOverride_SelectValuePtr(&c->MO, &c->Value);
    case CHANNEL_COL_SHOWRESVALUE:
      // Formats the effective value through the channel's display definition; when formatting
      // fails the text is left empty.
      if (ShowResDef_FormatValueForParent(channel_RefType, index, c->ShowResValue, CHANNEL_SHOWRES_SIZE,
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
      // 1 when the caller holds the channel's access level.
      channel_ValueInt = PBAccess_HasLevel(static_cast<unsigned>(c->AccessLevel)) ? 1 : 0;
      return &channel_ValueInt;
    case CHANNEL_COL_FLAGS: return &c->Flags;
    case CHANNEL_COL_MOSHOWRESVALUE:
      if (ShowResDef_FormatValueForParent(channel_RefType, index, c->MO.MOShowResValue, MO_SHOWRES_SIZE,
                                          c->MO.MOValue) != 1)
        c->MO.MOShowResValue[0] = '\0';
      return c->MO.MOShowResValue;
    default: return nullptr;
  }
}

// Mode of the GET that is running, set by channel_GetRequest. Mode 1 prefixes each value with its
// column name; other modes print values alone and drop the language columns.
int channelReplyMode = 1;

// Returns the number of characters written; 0 leaves the column out of the reply.
int channel_PrintValue(int index, int columnId, int valueKind, const void* value, char* out) {
  const Channel* c = Channel_Get(index);
  const ColumnDef* col = ParBank_FindColumnById(channelColumns, columnId);
  // Only language columns may come without a value pointer; a column with PB_STORE_NONE storage is
  // otherwise skipped.
  if (!c || !col || (valueKind != PB_VK_LANGSTR && (!value || col->Storage == PB_STORE_NONE))) return 0;
  // Flat lists hold only the columns that have a value.
  if (channelReplyMode != 1 && valueKind == PB_VK_LANGSTR) return 0;
  int n = channelReplyMode == 1 ? sprintf(out, "\"%s\" : ", col->Name) : 0;
  switch (columnId) {
    case CHANNEL_COL_NAME_LANG:
      return n + LangRes_PrintJsonString(channel_RefType, 0, index, PBAccess_GetLanguage(), c->Identifier, out + n,
                                         nullptr);
    case CHANNEL_COL_NAME_ALL:
      return n + LangRes_PrintJsonString(channel_RefType, 0, index, nullptr, "", out + n, nullptr);
    case CHANNEL_COL_APPCHANNELNAME: {
      const char* language = PBAccess_GetLanguage();
      char app[PBREQPUT_TEXT_SIZE] = "";
      char name[PBREQPUT_TEXT_SIZE] = "";
      // An AppIndex of 0 or 1, or an application whose path cannot be printed, is shown as "NONE",
      // so the text reads "NONE - <channel name>".
      if (c->AppIndex <= 1 || ResourceApp().GetAppNamePath(c->AppIndex, app, sizeof app, language) <= 0)
        snprintf(app, sizeof app, "NONE");
      Channel_GetChannelName(index, name, sizeof name, language);
      char text[2 * PBREQPUT_TEXT_SIZE + 4];
      snprintf(text, sizeof text, "%s - %s", app, name);
      return n + PBReqReply_PrintValue(PB_VK_TEXT, text, out + n);
    }
    default:
      if (valueKind == PB_VK_LANGSTR) return 0;
      return n + PBReqReply_PrintValue(valueKind, value, out + n);
  }
}

}  // namespace

// Parses a CHANNEL sub-query nested in another type's request, keyed by i and filtered by
// AppIndex.
SubQuery* Channel_ReadNestedList(Tokenizer* tok, int, SelectedField*) {
  return PBReqCommon_ParseSubQuery(tok, "CHANNEL", channelColumns, channel_GetValue, channel_PrintValue, CHANNEL_COL_I,
                                   CHANNEL_COL_APPINDEX);
}

// ---------------------------------------------------------------------------------------------
// Write items

namespace {

// Restores and template creations fill empty slots; only these verbs may set Flags, must carry
// AppIndex, and have Value zeroed for types that do not keep it.
bool channel_NeedsFreeSlot(uint32_t verb) { return verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW; }

// Stores the code in both *result and the item; returns 0 for OK and -1 otherwise. A DELETE
// returns before any value checks.
int channel_Verify(PutRequestItem* item, int* result) {
  auto fail = [&](int code) {
    *result = item->ResultCode = code;
    return code == 0 ? 0 : -1;
  };
  uint32_t verb = item->Verb;
  Channel* c = Channel_Get(item->Index);
  switch (verb) {
    case PB_VERB_NEW:
      if (!PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return fail(PB_RESULT_ACCESS);
      break;
    case PB_VERB_DELETE:
      if (!PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return fail(PB_RESULT_ACCESS);
      // A channel declared by a running script cannot be deleted.
      if (c && (c->Flags & CHANNEL_FLAG_DECLARED)) return fail(25);
      return fail(PB_RESULT_OK);
    case PB_VERB_TEMPLATE_NEW:
      if (!System_IsTemplateRestoreRunning()) return fail(PB_RESULT_ACCESS);
      break;
    case PB_VERB_TEMPLATE_EDIT: return fail(PB_RESULT_ACCESS);
    case PB_VERB_EDIT:
    case PB_VERB_CMD:
      if (!c || !PBAccess_HasLevel(static_cast<unsigned>(c->AccessLevel))) return fail(PB_RESULT_ACCESS);
      break;
    default: break;
  }
  // Every verb that gets this far needs at least one value.
  if (!item->Values) return fail(PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, CHANNEL_COL_ACCESSLEVEL, nullptr) != 0) return fail(PB_RESULT_ACCESS);

  bool hasIndex = false, hasName = false, hasNAME = false;
  PutValue *type = nullptr, *value = nullptr;
  for (PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case CHANNEL_COL_I: hasIndex = true; break;
      case CHANNEL_COL_APPINDEX:
        if (ResourceApp().IndexStatus(v->Value.Int) != 0) return fail(PB_RESULT_VALUES);
        break;
      case CHANNEL_COL_TYPE:
        // An edit may change the type only when both the old and the new type are at most
        // CHANNEL_TYPE_RETAINED.
        if (v->Value.Int < CHANNEL_TYPE_INTERNAL || v->Value.Int > CHANNEL_TYPE_OUTPUT) return fail(PB_RESULT_ACCESS);
        if (verb == PB_VERB_EDIT && c && v->Value.Int != c->Type &&
            !(v->Value.Int <= CHANNEL_TYPE_RETAINED && c->Type <= CHANNEL_TYPE_RETAINED))
          return fail(PB_RESULT_ACCESS);
        type = v;
        break;
      // Name and NAME exclude each other in one request, in either order.
      case CHANNEL_COL_NAME_LANG:
        if (hasNAME) return fail(PB_RESULT_VALUES);
        hasName = true;
        break;
      case CHANNEL_COL_NAME_ALL:
        if (hasName) return fail(PB_RESULT_VALUES);
        hasNAME = true;
        break;
      // Flags come only from a restore or a template creation; any other verb fails with code 21.
      case CHANNEL_COL_FLAGS:
        if (!channel_NeedsFreeSlot(verb)) return fail(21);
        break;
      case CHANNEL_COL_VALUE: value = v; break;
      default: break;
    }
  }
  // "i" is never written by a request; the index always comes from the item.
  if (hasIndex) return fail(PB_RESULT_VALUES);

  // Only retained channels and parameters start with a restored value.
  if (channel_NeedsFreeSlot(verb) && type && value && type->Value.Int != CHANNEL_TYPE_RETAINED &&
      type->Value.Int != CHANNEL_TYPE_PARAMETER)
    value->Value.Double = 0;

  // Values missing from the request are taken from the record on edit, or are 0 on create. An edit
  // that sets only LowLimit 5 while the stored HighLimit is 3 fails. With validation on, a new
  // channel without a Value is not range-checked.
  if (verb == PB_VERB_EDIT || verb == PB_VERB_NEW) {
    bool edit = verb == PB_VERB_EDIT && c;
    const PutValue* v;
    int validation = (v = channel_FindValue(item, CHANNEL_COL_VALIDATION)) ? v->Value.Int : edit ? c->Validation : 0;
    double low = (v = channel_FindValue(item, CHANNEL_COL_LOWLIMIT)) ? v->Value.Double : edit ? c->LowLimit : 0;
    double high = (v = channel_FindValue(item, CHANNEL_COL_HIGHLIMIT)) ? v->Value.Double : edit ? c->HighLimit : 0;
    if (high < low) return fail(PB_RESULT_VALUES);
    if (validation == 1) {
      double x = value ? value->Value.Double : edit ? c->Value : low;
      if ((value || edit) && (x < low || x > high)) return fail(PB_RESULT_VALUES);
    }
  }
  // Creating needs an application; an edit keeps the one it has.
  if ((verb == PB_VERB_NEW || channel_NeedsFreeSlot(verb)) && !channel_FindValue(item, CHANNEL_COL_APPINDEX))
    return fail(PB_RESULT_MISSING);
  return fail(PB_RESULT_OK);
}

// Passes the item to Channel_Create, so its values become the new row; the identifier comes from
// the request or is made up.
int channel_PutNew(PutRequestItem* item, int* result) {
  const PutValue* app = channel_FindValue(item, CHANNEL_COL_APPINDEX);
  if (!app) {
    *result = item->ResultCode = PB_RESULT_MISSING;
    return -1;
  }
  const PutValue* id = channel_FindValue(item, CHANNEL_COL_IDENTIFIER);
  int index = Channel_Create(id ? id->Value.Text : nullptr, app->Value.Int, 0, item);
  if (index < 0) {
    *result = item->ResultCode = PB_RESULT_CREATE;
    return -1;
  }
  item->Index = index;
  // Points into the record, so it stays valid until the channel is freed.
  item->Identifier = channelTable[index]->Identifier;
  *result = item->ResultCode = PB_RESULT_OK;
  return index;
}

// The row is written before memory; when the database write fails, the record is left as it was.
int channel_PutEdit(PutRequestItem* item, int* result) {
  if (!Channel_Get(item->Index)) {
    *result = item->ResultCode = PB_RESULT_INDEX;
    return -1;
  }
  if (!channel_WriteItem(item)) {
    *result = item->ResultCode = PB_RESULT_FAILED;
    return -1;
  }
  bool panel = false;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    // Override and name changes also mark the override panel as changed.
    panel = panel || v->ColumnId == CHANNEL_COL_MOALLOWED || v->ColumnId == CHANNEL_COL_MOACTIVE ||
            v->ColumnId == CHANNEL_COL_NAME_LANG || v->ColumnId == CHANNEL_COL_NAME_ALL;
    Channel_SetField(item->Index, v);
  }
  // A retained channel's new value is its previous value now, and logged values see it at once.
  Channel_UpdateCycle();
  if (panel) {
    OpMenu_UpdateIsDirty();
    OpMenu_ManualOverride_SetDirty();
  }
  *result = item->ResultCode = PB_RESULT_OK;
  return 0;
}

// Adapters to the signatures PBResourceUtil_ExecRestore expects; the allocator refuses any slot
// that is taken, including one that holds a record of another struct id.
void channel_FreeVoid(int index) { Channel_Free(index); }
void* channel_AllocVoid(int index) { return Channel_IsIndexFree(index) == 1 ? Channel_Alloc(index) : nullptr; }

// Deletes the row and its language texts, then frees the record through Channel_Free.
int channel_PutDelete(PutRequestItem* item, int* result) {
  PBResourceUtil_ExecDelete(item, result, "CHANNEL", Channel_IndexStatus, nullptr, PBResourceUtil_LangStringsHook,
                            Channel_Free);
  item->ResultCode = *result;
  if (*result != PB_RESULT_OK) return -1;
  OpMenu_UpdateIsDirty();
  return 0;
}

// Flags are taken in a restore but never copied.
void channel_RestoreField(int index, const PutValue* v) {
  if (v->ColumnId != CHANNEL_COL_FLAGS) Channel_SetField(index, v);
}

int channel_PutRestore(PutRequestItem* item, int* result) {
  if (!item->Values) {
    *result = item->ResultCode = PB_RESULT_FAILED;
    return -1;
  }
  PBResourceUtil_ExecRestore(item, result, "CHANNEL", channel_AllocVoid, channel_RestoreField, channel_FreeVoid,
                             PBResourceUtil_LangStringsHook);
  item->ResultCode = *result;
  return *result == PB_RESULT_OK ? 0 : -1;
}

// Answers the bank's queries about this type; PB_INFO_HIGHEST points to the live last index, not
// to a copy.
void* channel_GetInfo(int what) {
  static const int capacity = CHANNEL_MAX;
  switch (what) {
    case PB_INFO_KEYWORD: return const_cast<char*>("CHANNEL");
    case PB_INFO_CAPACITY: return const_cast<int*>(&capacity);
    case PB_INFO_MEMBERSHIP: return reinterpret_cast<void*>(&channel_Membership);
    case PB_INFO_HIGHEST: return &channelLastIndex;
    default: return nullptr;
  }
}

}  // namespace

// Gives a request item the callbacks of this type.
void Channel_SetItemCallbacks(PutRequestItem* item) {
  // The template verbs reuse the new and edit handlers; this type has no command and no change log
  // handler.
  item->PutEdit = channel_PutEdit;
  item->PutVerify = channel_Verify;
  item->PutNew = channel_PutNew;
  item->PutDelete = channel_PutDelete;
  item->PutCmd = nullptr;
  item->PutChangeLog = nullptr;
  item->PutRestore = channel_PutRestore;
  item->PutTemplateNew = channel_PutNew;
  item->PutTemplateEdit = channel_PutEdit;
  item->LangOwnerType = channel_RefType;
  item->Columns = channelColumns;
}


// Appends DELETE items for every channel of the application after *chain and moves *chain to the
// new tail. The delete mark skips channels already queued in this delete pass. Returns 0 on an
// empty chain or a failure, and items appended before a failure stay in the chain.
int Channel_AppendDependentDeletes(int appIndex, PutRequestItem** chain) {
  if (!chain || !*chain) return 0;
  int mark = ParBank_GetDeleteMark();
  for (int i = 1; i <= channelLastIndex; i++) {
    Channel* c = Channel_Get(i);
    if (!c || c->AppIndex != appIndex || c->DeleteMark == mark) continue;
    c->DeleteMark = mark;
    // The instance's own dependants go before its DELETE.
    if (!Resource_AddDependentDeletes(channel_RefType, i, chain)) return 0;
    PutRequestItem* item = PBReqPutParser_NewRequest(channelColumns, i, PB_VERB_DELETE, PB_ALLOC_POOL);
    if (!item) return 0;
    Channel_SetItemCallbacks(item);
    (*chain)->Next = item;
    *chain = item;
  }
  return 1;
}

// Reads "= value ;" into value->Value.Int: a quoted template path during a template restore, a
// plain integer otherwise; 0 on any syntax error.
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
    // The whole path must be used up; anything left over after the channel is refused.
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

int32_t* channel_ChangeFlags(int index) {
  Channel* c = Channel_Get(index);
  return c ? &c->ChangeFlags : nullptr;
}

// Binds in the order of the UPDATE placeholders; the record is read straight from the table, with
// no struct id check.
int channel_BindRow(sqlite3_stmt* st, int index) {
  const Channel* c = channelTable[index];
  int rc = sqlite3_bind_double(st, 1, c->Value);
  if (rc == SQLITE_OK) rc = sqlite3_bind_double(st, 2, c->MO.MOValue);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 3, index);
  return rc;
}

// Ties the write-back to this type's statement, mutex, retry flag, pending count, last index,
// change flags and row binder; Channel_Init sets its Cursor back to 1.
PBWriteBack channelWriteBack = {
    &channelWriteStmt, &channelMutex, CHANNEL_CHANGE_RETRY, Channel_GetPendingCount, Channel_GetLastIndex,
    channel_ChangeFlags, channel_BindRow, {}, 1, {}, {},
};

}  // namespace

// Must come before the database closes, so the prepared statement is not left open.
void Channel_Shutdown() {
  sqlite3_finalize(channelWriteStmt);
  channelWriteStmt = nullptr;
}

// Hands the write of changed rows to PBDBHandler_WriteBack, passing budgetMs as the time limit.
int Channel_UpdateValuesToDb(int budgetMs) { return PBDBHandler_WriteBack(&channelWriteBack, budgetMs); }

// ---------------------------------------------------------------------------------------------
// Per-second work

void Channel_UpdateManualOverrides() {
  // Runs once per second without the mutex; counts the overrides whose MOActive bit 0 is set after
  // each timer step.
  int active = 0;
  for (int i = 1; i <= channelLastIndex; i++) {
    Channel* c = channelTable[i];
    if (!c) continue;
    ManualOverride_UpdateTimer(&c->MO);
    if (c->MO.MOActive & 1) active++;
  }
  channelActiveMOCount = active;
}

int Channel_GetActiveManualOverrideCount() { return channelActiveMOCount; }

int Channel_GetPendingCount() { return channelPendingCount; }

// Makes one snapshot under the mutex. Channels of application 1, or of a running application, give
// their value; all others give NaN. A retained channel whose value moved is flagged for
// write-back. The array holds last + 1 entries, slot 0 being 0, and goes to the logged values.
void Channel_UpdateCycle() {
  // The whole table on the stack, handed over without a copy.
  double values[CHANNEL_MAX + 2];
  channel_Lock lock;
  int last = channelLastIndex;
  int pending = 0;
  values[0] = 0;
  const ResourceAppQueries& app = ResourceApp();
  for (int i = 1; i <= last; i++) {
    Channel* c = Channel_Get(i);
    if (c && (c->AppIndex == 1 || app.IsRunning(c->AppIndex))) {
      values[i] = c->Value;
      // With PrevValue 3 and Value 4 the channel is flagged once; on the next cycle PrevValue is
      // 4, so the same value is not flagged again.
      if (c->Type == CHANNEL_TYPE_RETAINED && c->Value != c->PrevValue) c->ChangeFlags |= CHANNEL_CHANGE_VALUE;
      c->PrevValue = c->Value;
    } else {
      values[i] = std::numeric_limits<double>::quiet_NaN();
    }
    // Rows marked while their application is stopped (bus writes) wait with the others.
    if (c && c->ChangeFlags) pending++;
  }
  // Also counts rows marked while their application was stopped, since the check uses c rather
  // than the running test.
  channelPendingCount = pending;
  LogValue_SampleChannels(values, last + 1);
}

// ---------------------------------------------------------------------------------------------
// Values

int Channel_SetValue(int index, double value) {
  // Parameters and out-of-range values are refused. No change flag is set, so this value is not
  // written back to the database, unlike with Channel_WriteValue.
  Channel* c = Channel_Get(index);
  if (!c || c->Type == CHANNEL_TYPE_PARAMETER || !channel_InRange(c, value)) return 0;
  channel_Lock lock;
  c->Value = value;
  return 1;
}

// Parameters are accepted here; the row is only flagged when the value really changed.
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

// The override timer restarts and the row is flagged only when the value changed.
int Channel_SetMOValue(int index, double value) {
  channel_Lock lock;
  Channel* c = Channel_Get(index);
  if (!c || !channel_InRange(c, value)) return 0;
  if (c->MO.MOValue != value) {
    c->MO.MOValue = value;
    ManualOverride_RestartTimer(&c->MO);
    c->ChangeFlags |= CHANNEL_CHANGE_MOVALUE;
  }
  return 1;
}

int Channel_SetMOActive(int index, int flag) {
  channel_Lock lock;
  Channel* c = Channel_Get(index);
  if (!c) return 0;
  // Any non-zero flag becomes 1, and the timer restarts even when the flag did not change.
  c->MO.MOActive = flag != 0;
  ManualOverride_RestartTimer(&c->MO);
  return 1;
}

// Gives the value after ManualOverride_ApplyValue, so it can differ from Value while an override
// is in place.
int Channel_GetValue(int index, double* value) {
  const Channel* c = Channel_Get(index);
  if (!c || !value) return 0;
  *value = ManualOverride_ApplyValue(&c->MO, c->Value);
  return 1;
}

double Channel_GetValue(int index) {
  // A missing channel gives NaN.
  double value = std::numeric_limits<double>::quiet_NaN();
  Channel_GetValue(index, &value);
  return value;
}

int Channel_GetType(int index) {
  const Channel* c = Channel_Get(index);
  // A missing channel gives CHANNEL_TYPE_INVALID.
  return c ? c->Type : CHANNEL_TYPE_INVALID;
}

const char* Channel_GetIdentifier(int index) {
  const Channel* c = Channel_Get(index);
  return c ? c->Identifier : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Lookups, names and template paths

int Channel_GetParentRef(const ResourceRef* ref, ResourceRef* parent) {
  // The parent of a channel is always its application.
  const Channel* c = ref && parent ? Channel_Get(ref->Index) : nullptr;
  if (!c) return -1;
  parent->Type = RES_REF_APPLICATION;
  parent->Index = c->AppIndex;
  parent->Identifier = Application_GetIdentifier(c->AppIndex);
  return 0;
}

int Channel_IsInAppSubtree(int index, int appIndex) {
  const Channel* c = Channel_Get(index);
  return c && ResourceApp().IsInSubtree(c->AppIndex, appIndex) ? 1 : 0;
}

int Channel_GetLangName(int index, char* buffer) {
  const Channel* c = Channel_Get(index);
  if (!c || !buffer) return 0;
  // The name in the caller's language, falling back to the identifier; the buffer size is not
  // checked here.
  return LangRes_PrintJsonString(channel_RefType, 0, index, PBAccess_GetLanguage(), c->Identifier, buffer, nullptr);
}

namespace {

// Copies text into buffer, cut to size - 1 characters with a warning; the length written.
int channel_CopyCut(char* buffer, int size, const char* text) {
  // With size 8 and "Temperature" (11 characters), 7 characters are kept and a warning is logged.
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

// Returns the length written, or -1 with an empty buffer when the channel is missing.
int Channel_GetChannelName(int index, char* buffer, int size, const char* language) {
  if (!buffer || size < 1) return -1;
  const Channel* c = Channel_Get(index);
  if (!c) {
    buffer[0] = '\0';
    TVLOG_WARN("A channel with index %d does not exists!", index);
    return -1;
  }
  char name[PBREQPUT_TEXT_SIZE];
  // Without a language text the identifier is used.
  if (LangRes_PrintPlainString(channel_RefType, 0, index, language, c->Identifier, name, nullptr) <= 0)
    snprintf(name, sizeof name, "%s", c->Identifier);
  return channel_CopyCut(buffer, size, name);
}

int Channel_GetAppAndChannelNames(int index, char* buffer, int size, const char* language) {
  if (!buffer || size < 1) return -1;
  const Channel* c = Channel_Get(index);
  if (!c) return -1;
  char path[PBREQPUT_TEXT_SIZE] = "";
  // A negative result for the path fails the call; an empty path leaves only the channel name.
  if (ResourceApp().GetAppNamePath(c->AppIndex, path, sizeof path, language) < 0) return -1;
  char name[PBREQPUT_TEXT_SIZE];
  if (LangRes_PrintPlainString(channel_RefType, 0, index, language, c->Identifier, name, nullptr) <= 0)
    snprintf(name, sizeof name, "%s", c->Identifier);
  std::string whole = *path ? std::string(path) + " - " + name : std::string(name);
  return channel_CopyCut(buffer, size, whole.c_str());
}

// The application's path ends in a quote, which is overwritten: a path "P" of n = 3 becomes
// "P.CHANNEL(X)", and the result is n - 1 plus the length of the appended part.
int Channel_PrintTemplatePath(int index, int templateRoot, char* buffer) {
  const Channel* c = Channel_Get(index);
  if (!c || !buffer) return -1;
  int n = ResourceApp().PrintTemplatePath(c->AppIndex, templateRoot, buffer);
  if (n <= 0 || buffer[n - 1] != '"') return -1;
  return n - 1 + sprintf(buffer + n - 1, ".CHANNEL(%s)\"", c->Identifier);
}

// Reads the application path, then "CHANNEL(identifier)". Application 1 and failures are refused.
// The cursor moves past ')' and one optional '.', even when the identifier names no channel and -1
// comes back.
int Channel_ResolveTemplatePath(const char** cursor) {
  if (!cursor || !*cursor) return -1;
  int app = ResourceApp().ResolveTemplatePath(cursor);
  if (app <= 1) return -1;
  const char* at = *cursor;
  const char* open = at ? strchr(at, '(') : nullptr;
  if (!open) return -1;
  // The text before '(' must be exactly "CHANNEL".
  if (open - at != 7 || strncmp(at, "CHANNEL", 7) != 0) return -1;
  const char* close = strchr(open + 1, ')');
  if (!close) return -1;
  std::string identifier(open + 1, static_cast<size_t>(close - open - 1));
  int index = Channel_FindByIdentifier(identifier.c_str(), app);
  *cursor = close + 1;
  if (**cursor == '.') ++*cursor;
  return index;
}

// Clears the values of one application's channels; retained channels and parameters keep theirs.
// Only Value is set under the mutex.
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

// Drops the declared mark from one application's channels; Channel_Declaration_Parse sets it again
// for each channel a script declares.
void Channel_ClearDeclared(int appIndex) {
  for (int i = 1; i <= channelLastIndex; i++) {
    Channel* c = Channel_Get(i);
    if (c && c->AppIndex == appIndex) c->Flags &= ~CHANNEL_FLAG_DECLARED;
  }
}

// ---------------------------------------------------------------------------------------------
// Script binding: declarations, the CHANNEL expression and the channel statements

namespace {

// Registry ids of the script kinds; each stays -1 until its registration runs.
int channelIdentType = -1;
int channelExprKind = -1;
int channelStatementKind = -1;
ChannelAlarmHooks channelAlarmHooks;

enum : int32_t { channelExpr_Value, channelExpr_Override, channelExpr_Blocked };
// The order matters: channelStmt_Clr through channelStmt_Unblock must follow the order of the
// names in channel_StatementParse, which computes channelStmt_Clr + f.
enum : int32_t {
  channelStmt_Assign, channelStmt_Block, channelStmt_Override, channelStmt_Clr, channelStmt_Set, channelStmt_BlockFn,
  channelStmt_Unblock,
};

struct ChannelExpr : Expr {
  int32_t Index;
  int32_t Mode;
};
// Ties the node to 16 bytes: the Expr base takes 8 and the two fields take the rest.
static_assert(sizeof(ChannelExpr) == 16);

struct ChannelStatement : Statement {
  Expr* Value;
  int32_t Index;
  int32_t Form;
};

// The token stays peeked; the caller must Accept or Reject after each call.
bool channel_PeekIs(Tokenizer* tok, const char* word) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  return t && kind != TOKEN_END && strcmp(t, word) == 0;
}

// Looks the peeked token up as a declared channel; its index (with the name copied), or -1 with
// the peek given back.
int channel_PeekChannel(Tokenizer* tok, Scope* scope, char* name, bool* known) {
  int kind, type, index, v2, v3;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  *known = t && kind == TOKEN_NAME && Scope_FindIdentifier(scope, t, &type, &index, &v2, &v3);
  snprintf(name, CHANNEL_IDENTIFIER_SIZE, "%s", t ? t : "");
  if (!*known || type != channelIdentType) {
    Tokenizer_Reject(tok);
    return -1;
  }
  Tokenizer_Accept(tok);
  return index;
}

// Without a tokenizer the node is calloc'd, and channel_ExprDestroy frees it with free.
ChannelExpr* channel_NewExpr(Tokenizer* tok, int index, int mode) {
  auto* n = static_cast<ChannelExpr*>(tok ? ParserPrint_Alloc(tok, sizeof(ChannelExpr)) : calloc(1, sizeof(ChannelExpr)));
  if (!n) return nullptr;
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = channelExprKind;
  n->Index = index;
  n->Mode = mode;
  return n;
}

// Accepts ISMANUALOVERRIDE(ch), ch, ch.MANUALOVERRIDE, ch.BLOCKMANUALOVERRIDE and ch.<alarm>
// through the alarm hook. A plain token that is not a channel gives null with no error, so another
// kind can try it.
Expr* channel_ExprParse(Tokenizer* tok, Scope* scope, int, int) {
  int mode = channelExpr_Value;
  bool isOverride = channel_PeekIs(tok, "ISMANUALOVERRIDE");
  Tokenizer_Reject(tok);
  if (isOverride) {
    int kind;
    // The keyword is peeked again so it can be accepted.
    Tokenizer_PeekToken(tok, &kind);
    Tokenizer_Accept(tok);
    if (!Accept_Keyword(tok, "(")) return nullptr;
    mode = channelExpr_Override;
  }
  char name[CHANNEL_IDENTIFIER_SIZE];
  bool known;
  int index = channel_PeekChannel(tok, scope, name, &known);
  if (index < 0) {
    if (isOverride) ParserPrint_Error(tok, name, "Expected a channel identifier.");
    return nullptr;
  }
  if (!Channel_Get(index)) {
    ParserPrint_Error(tok, name, "Channel does not exist.");
    return nullptr;
  }
  if (isOverride) {
    if (!Accept_Keyword(tok, ")")) return nullptr;
  } else if (channel_PeekIs(tok, ".")) {
    Tokenizer_Accept(tok);
    if (channel_PeekIs(tok, "MANUALOVERRIDE")) {
      mode = channelExpr_Override;
    } else {
      Tokenizer_Reject(tok);
      if (channel_PeekIs(tok, "BLOCKMANUALOVERRIDE")) {
        mode = channelExpr_Blocked;
      } else {
        Tokenizer_Reject(tok);
        // The alarm hook parses what follows the dot; without a hook the expression always fails.
        Expr* alarm = channelAlarmHooks.ParseExpr
                          ? channelAlarmHooks.ParseExpr(tok, scope, Channel_Get(index)->AppIndex, index)
                          : nullptr;
        if (!alarm) ParserPrint_Error(tok, name, "Alarm does not exist.");
        return alarm;
      }
    }
    Tokenizer_Accept(tok);
  } else {
    Tokenizer_Reject(tok);
  }
  return channel_NewExpr(tok, index, mode);
}

// Override mode gives 1 or 0 from ManualOverride_Acts. Blocked mode gives 1 whenever MOAllowed is
// not exactly 1, that is when overrides are not allowed or the blocked bit is set.
double channel_ExprInterpret(Expr* e) {
  if (!Expr_IsKind(e, channelExprKind)) {
    Script_InternalError("Internal error in Channel_ExprVal_Interpret: Expr E = NULL or invalid!");
    return 0;
  }
  auto* n = static_cast<ChannelExpr*>(e);
  const Channel* c = Channel_Get(n->Index);
  if (!c) {
    Script_InternalError("Internal error in Channel_ExprVal_Interpret: Channel error!");
    return 0;
  }
  switch (n->Mode) {
    case channelExpr_Override: return ManualOverride_Acts(&c->MO) ? 1.0 : 0.0;
    case channelExpr_Blocked: return c->MO.MOAllowed != 1 ? 1.0 : 0.0;
    default: return ManualOverride_ApplyValue(&c->MO, c->Value);
  }
}

// The node is freed with free, matching the calloc in channel_NewExpr.
int channel_ExprDestroy(Expr* e) {
  if (!Expr_IsKind(e, channelExprKind)) {
    Script_InternalError("Internal error in Channel_ExprVal_Destroy: Expr E = NULL or invalid!");
    return 0;
  }
  e->StructID = 0;
  free(e);
  return 1;
}

int channel_ExprSize(Expr* e) {
  if (!Expr_IsKind(e, channelExprKind)) {
    Script_InternalError("Internal error in Channel_ExprVal_Size: Expr E = NULL or invalid!");
    return 0;
  }
  return static_cast<int>(sizeof(ChannelExpr));
}

ChannelStatement* channel_NewStatement(Tokenizer* tok, int index, int form) {
  auto* n = static_cast<ChannelStatement*>(ParserPrint_Alloc(tok, sizeof(ChannelStatement)));
  if (!n) return nullptr;
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = channelStatementKind;
  n->Index = index;
  n->Form = form;
  return n;
}

// "<-", an expression and ";" behind a channel; the node, or none after a reported error.
Statement* channel_ParseAssignment(Tokenizer* tok, Scope* scope, int contextFlags, int index, int form,
                                   const char* name) {
  if (!Accept_Keyword(tok, "<-")) return nullptr;
  Expr* value = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, contextFlags);
  if (!value) {
    ParserPrint_Error(tok, name, "Expected an expression!");
    return nullptr;
  }
  // The node is only allocated once the ';' is there; on failure the parsed expression is
  // destroyed.
  ChannelStatement* n = Accept_Keyword(tok, ";") ? channel_NewStatement(tok, index, form) : nullptr;
  if (!n) {
    Expr_Destroy(value);
    return nullptr;
  }
  n->Value = value;
  return n;
}

// Accepts CLRMANUALOVERRIDE(ch); and the other three functions, ch <- e;, ch.MANUALOVERRIDE <- e;,
// ch.BLOCKMANUALOVERRIDE <- e; and ch.<alarm> through the alarm hook.
Statement* channel_StatementParse(Tokenizer* tok, Scope* scope, int contextFlags) {
  static const char* const functions[] = {"CLRMANUALOVERRIDE", "SETMANUALOVERRIDE", "BLOCKMANUALOVERRIDE",
                                          "UNBLOCKMANUALOVERRIDE"};
  int form = channelStmt_Assign;
  // Tries each function name in turn, giving the peek back after each try.
  for (int f = 0; f < 4 && form == channelStmt_Assign; f++) {
    if (channel_PeekIs(tok, functions[f])) form = channelStmt_Clr + f;
    Tokenizer_Reject(tok);
  }
  if (form != channelStmt_Assign) {
    int kind;
    Tokenizer_PeekToken(tok, &kind);
    Tokenizer_Accept(tok);
    if (!Accept_Keyword(tok, "(")) return nullptr;
  }
  char name[CHANNEL_IDENTIFIER_SIZE];
  bool known;
  int index = channel_PeekChannel(tok, scope, name, &known);
  if (index < 0) return nullptr;
  const Channel* c = Channel_Get(index);
  if (!c) {
    ParserPrint_Error(tok, name, "Channel does not exist.");
    return nullptr;
  }
  if (form != channelStmt_Assign) {
    if (!Accept_Keyword(tok, ")") || !Accept_Keyword(tok, ";")) return nullptr;
    return channel_NewStatement(tok, index, form);
  }
  if (channel_PeekIs(tok, ".")) {
    Tokenizer_Accept(tok);
    if (channel_PeekIs(tok, "MANUALOVERRIDE")) {
      form = channelStmt_Override;
    } else {
      Tokenizer_Reject(tok);
      if (!channel_PeekIs(tok, "BLOCKMANUALOVERRIDE")) {
        Tokenizer_Reject(tok);
        return channelAlarmHooks.ParseStatement
                   ? channelAlarmHooks.ParseStatement(tok, scope, c->AppIndex, index, contextFlags)
                   : nullptr;
      }
      form = channelStmt_Block;
    }
    Tokenizer_Accept(tok);
  } else {
    Tokenizer_Reject(tok);
    // Only a plain assignment is refused for parameters and inputs; their override and block forms
    // are still allowed.
    if (c->Type == CHANNEL_TYPE_PARAMETER || c->Type == CHANNEL_TYPE_INPUT) {
      ParserPrint_Error(tok, name, "Not allowed to assign parameters or input channels.");
      return nullptr;
    }
  }
  return channel_ParseAssignment(tok, scope, contextFlags, index, form, name);
}

int channel_StatementInterpret(Statement* s) {
  if (!Statement_IsKind(s, channelStatementKind)) {
    Script_InternalError("Internal error in Channel_Statement_Interpret: Statement Code = NULL or invalid!");
    return 0;
  }
  auto* n = static_cast<ChannelStatement*>(s);
  Channel* c = Channel_Get(n->Index);
  if (!c) {
    Script_InternalError("Internal error in Channel_Statement_Interpret: Channel error!");
    return 0;
  }
  // Scripts write the record directly: no mutex and no validation; the override timer is loaded
  // by copying the duration, so a duration of 0 ends the override at the next second.
  ManualOverrideRecord& mo = c->MO;
  switch (n->Form) {
    case channelStmt_Assign: c->Value = Expr_Interpret(n->Value); break;
    case channelStmt_Block:
      // A non-zero expression sets the blocked bit; bit 0, which says whether overrides are
      // allowed, is kept.
      mo.MOAllowed = (mo.MOAllowed & 1) | (Expr_Interpret(n->Value) != 0 ? CHANNEL_MOALLOWED_BLOCKED : 0);
      break;
    case channelStmt_Override:
      mo.MOActive = Expr_Interpret(n->Value) != 0;
      mo.MOTimer = mo.MODuration;
      break;
    case channelStmt_Clr: mo.MOActive = 0; break;
    case channelStmt_Set:
      // The override only becomes active when MOAllowed is exactly 1, meaning allowed and not
      // blocked.
      mo.MOActive = mo.MOAllowed == 1;
      mo.MOTimer = mo.MODuration;
      break;
    case channelStmt_BlockFn: mo.MOAllowed |= CHANNEL_MOALLOWED_BLOCKED; break;
    // Clears every bit except bit 0, which says whether overrides are allowed.
    case channelStmt_Unblock: mo.MOAllowed &= 1; break;
    default:
      Script_InternalError("Internal error in Channel_Statement_Interpret: Unknown statement type!");
      return 0;
  }
  return 1;
}

// Also destroys the statements that follow in the chain; the result is 0 when any part fails.
int channel_StatementDestroy(Statement* s) {
  if (!Statement_IsKind(s, channelStatementKind)) {
    Script_InternalError("Internal error in Channel_Statement_Destroy: Statement Code = NULL or invalid!");
    return 0;
  }
  auto* n = static_cast<ChannelStatement*>(s);
  int result = n->Value ? Expr_Destroy(n->Value) : 1;
  result *= Statement_Destroy(n->Next);
  n->StructID = 0;
  free(n);
  return result;
}

int channel_StatementSize(Statement* s) {
  if (!Statement_IsKind(s, channelStatementKind)) {
    Script_InternalError("Internal error in Channel_Statement_Size: Statement Code = NULL or invalid!");
    return 0;
  }
  auto* n = static_cast<ChannelStatement*>(s);
  // Counts the node, its expression and every statement after it in the chain.
  return static_cast<int>(sizeof(ChannelStatement)) + (n->Value ? Expr_Size(n->Value) : 0) + Statement_Size(n->Next);
}

}  // namespace

// Copies the hooks; null clears them, which makes alarm parsing and ALARMS declarations fail.
void Channel_SetAlarmHooks(const ChannelAlarmHooks* hooks) { channelAlarmHooks = hooks ? *hooks : ChannelAlarmHooks{}; }

int Channel_GetIdentifierKind() { return channelIdentType; }

int Channel_RegisterExprKind() {
  channelExprKind = Expr_RegisterKind(channel_ExprDestroy, channel_ExprParse, channel_ExprInterpret, channel_ExprSize);
  Script_AddReservedWord("ISMANUALOVERRIDE", 0);
  return channelExprKind;
}

int Channel_RegisterStatementKind() {
  channelStatementKind = Statement_RegisterKind(channel_StatementDestroy, channel_StatementParse,
                                                channel_StatementInterpret, channel_StatementSize);
  for (const char* word :
       {"CLRMANUALOVERRIDE", "SETMANUALOVERRIDE", "BLOCKMANUALOVERRIDE", "UNBLOCKMANUALOVERRIDE", "MANUALOVERRIDE"})
    Script_AddReservedWord(word, 1);
  return channelStatementKind;
}

// A value expression with no tokenizer, allocated by calloc.
Expr* Channel_ExprVal_Create(int index) { return channel_NewExpr(nullptr, index, channelExpr_Value); }

Statement* Channel_Statement_CreateAssign(Tokenizer* tok, Scope* scope, int contextFlags, int index) {
  const char* name = Channel_GetIdentifier(index);
  return channel_ParseAssignment(tok, scope, contextFlags, index, channelStmt_Assign, name ? name : "");
}

// Accepts "name = <channel identifier> ;" as an alias, "name ;", or "name ALARMS a, b ;". A
// channel that is missing is created only when create is set. Returns 1 on success, with the
// channel entered into the scope and marked as declared.
int Channel_Declaration_Parse(Tokenizer* tok, Scope* scope, int appIndex, int create, int sectionType) {
  const char* token;
  if (!Accept_Name(tok, scope, &token)) return 0;
  char name[CHANNEL_IDENTIFIER_SIZE];
  snprintf(name, sizeof name, "%s", token);

  if (channel_PeekIs(tok, "=")) {
    Tokenizer_Accept(tok);
    int index = Accept_IdentifierIndex(tok, scope, channelIdentType);
    Channel* c = Channel_Get(index);
    // The alias is also marked as declared, which blocks deleting the channel.
    if (!c || !Accept_Keyword(tok, ";") || !Scope_AddIdentifier(scope, name, channelIdentType, index, 0, 0)) return 0;
    c->Flags |= CHANNEL_FLAG_DECLARED;
    return 1;
  }
  Tokenizer_Reject(tok);
  bool alarms = channel_PeekIs(tok, "ALARMS");
  Tokenizer_Reject(tok);
  // A parameter section takes no ALARMS list.
  if (alarms && sectionType == CHANNEL_TYPE_PARAMETER) {
    ParserPrint_Error(tok, "ALARMS", "Expected ;.");
    return 0;
  }
  // Without ALARMS the ';' is needed now; with ALARMS the list itself ends with ';'.
  if (!alarms && !Accept_Keyword(tok, ";")) return 0;

  int index = Channel_FindByIdentifier(name, appIndex);
  if (index < 0) {
    if (!create) return 0;
    // Created with heap allocation; the section's type is written after the row exists.
    index = Channel_Create(name, appIndex, 1, nullptr);
    if (index < 0 || !Channel_SetType(index, sectionType)) {
      ParserPrint_Error(tok, name, "Unable to create channel.");
      return 0;
    }
  }
  Channel* c = Channel_Get(index);
  // Only an internal section checks the type: there the channel must be internal or retained, and
  // any other section accepts every type.
  bool typeOk = c->Type == sectionType || sectionType != CHANNEL_TYPE_INTERNAL || c->Type == CHANNEL_TYPE_RETAINED;
  if (!typeOk) {
    ParserPrint_Error(tok, name, "Channel type error.");
    return 0;
  }
  if (!Scope_AddIdentifier(scope, name, channelIdentType, index, 0, 0)) return 0;
  c->Flags |= CHANNEL_FLAG_DECLARED;
  if (!alarms) return 1;

  Accept_Keyword(tok, "ALARMS");
  for (;;) {
    // Each alarm goes through the hook; items are separated by ',' and the list ends at ';'.
    if (!channelAlarmHooks.Declare || !channelAlarmHooks.Declare(tok, scope, appIndex, index, create)) return 0;
    int kind;
    const char* t = Tokenizer_GetToken(tok, &kind);
    if (t && strcmp(t, ";") == 0) return 1;
    if (!t || strcmp(t, ",") != 0) {
      ParserPrint_Error(tok, t ? t : "", "Expected ';' or ','.");
      return 0;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Write parser, backups and registration

namespace {

PutRequestItem* channel_PutParser(Tokenizer* tok, int* status) {
  // Gives the shared put parser this type's keyword, callbacks, free test, exists test and
  // delete-mark setter.
  static const ResourcePutParserSpec spec = {
      "CHANNEL",
      Channel_SetItemCallbacks,
      Channel_IsIndexFree,
      [](int index) { return Channel_Get(index) != nullptr; },
      [](int index) { channelTable[index]->DeleteMark = ParBank_NewDeleteMark(); },
      channel_RefType,
  };
  return Resource_ParsePutItem(tok, status, spec);
}

// The low 16 bits of column hold the column id, and PB_COLFLAG_REFERENCE asks for a template path
// in place of a number. Types that do not keep Value write 0. Returns the length written, or -1
// for a missing channel or another column.
int channel_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out) {
  const Channel* c = Channel_Get(rowIndex);
  if (!c) return -1;
  switch (column & 0xffff) {
    case CHANNEL_COL_VALUE:
      return sprintf(out, "=%e;",
                     c->Type == CHANNEL_TYPE_RETAINED || c->Type == CHANNEL_TYPE_PARAMETER ? c->Value : 0.0);
    case CHANNEL_COL_APPINDEX: {
      if (!(column & PB_COLFLAG_REFERENCE)) return sprintf(out, "=%d;", c->AppIndex);
      out[0] = '=';
      int n = ResourceApp().PrintTemplatePath(c->AppIndex, templateApp, out + 1);
      if (n < 0) return -1;
      // For a path of n characters the text is "=", the path and ";", so n + 2 characters.
      out[n + 1] = ';';
      out[n + 2] = '\0';
      return n + 2;
    }
    case CHANNEL_COL_NAME_ALL: return LangRes_PrintBackupStrings(channel_RefType, 0, rowIndex, nullptr, "", out, nullptr);
    default: return -1;
  }
}

int channel_BackupPrint(int index, int capacity, char* buffer, int* length) {
  if (!Channel_Get(index)) return 0;
  return System_CommonBackupFunc(index, capacity, buffer, length, channel_BackupData, channelColumns, "CHANNEL");
}

// Resets the pools before each request; the mode is stored for channel_PrintValue to read.
int channel_GetRequest(Tokenizer* tok, int mode) {
  PBReqCommon_ResetPools();
  ParsedGetRequest* request = PBReqCommon_ParseGetRequest("CHANNEL", channelColumns, tok);
  if (!request) return -1;
  channelReplyMode = mode;
  return PBReqReply_MakeReply(request, mode, "CHANNEL", channelColumns, channel_GetValue, channel_PrintValue);
}

}  // namespace

// Frees every record left in the table, so a second call starts empty. The identifier type is
// registered only once. The script kinds are not registered here but queued for their registry
// slots.
int Channel_Init() {
  Mutex_InitQuiet(&channelMutex, 1);
  for (int i = 1; i <= CHANNEL_MAX; i++) {
    free(channelTable[i]);
    channelTable[i] = nullptr;
  }
  channelLastIndex = 0;
  channelPendingCount = 0;
  channelWriteBack.Cursor = 1;
  if (channelIdentType < 0) channelIdentType = IdentifierType_Register("CHANNEL");
  static const ResourceTypeDesc desc = {.Own = {channel_GetRequest, channel_CheckTable, channel_InitData, channel_PutParser, Channel_IndexStatus, channel_BackupPrint, channel_GetInfo, channel_EraseAll, channel_PostInit}};
  channelResourceType = ParBank_RegisterResourceType(&desc);
  Expr_SetKindRegistration(CHANNEL_EXPR_KIND, Channel_RegisterExprKind);
  Expr_SetKindRegistration(MO_EXPR_KIND, ManualOverride_RegisterExpr);
  Statement_SetKindRegistration(CHANNEL_STATEMENT_KIND, Channel_RegisterStatementKind);
  return channelResourceType;
}
