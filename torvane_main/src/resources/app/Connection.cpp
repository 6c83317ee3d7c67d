// The CONNECTION resource type: records and table, requests with the endpoint rules, the use
// flags of the IO channels at the ends, and the four per-second transfers.
#include "Connection.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Alarm.h"
#include "AlarmGroup.h"
#include "Application.h"
#include "BackupRestoreState.h"
#include "Channel.h"
#include "DBInterf.h"
#include "IOChannel.h"
#include "Log.h"
#include "Mutex.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"

namespace {

// The row table for writes in edit, delete and restore, and for erasing.
constexpr const char* CONNECTION_TABLE = "CONNECTION";

// Slot 0 is never used: connections are indexed 1 to CONNECTION_MAX.
ConnectionRecord* connection_Table[CONNECTION_MAX + 1];
// The highest occupied slot. Every scan stops here, connection_Alloc raises it, and
// Connection_Free lowers it past empty slots.
int connection_MaxIndex = 0;
int connection_ResType = -1;
// An optional callback told about each channel-to-channel transfer of
// Connection_TransferAppChannels. Null means none.
void (*connection_AppTransferTrace)(int app, int connection) = nullptr;

// Counts every change of a record's ends and every slot taken or freed.
unsigned connection_Generation = 0;

// The channel-to-channel connections grouped by the application of their source channel, each
// group in ascending connection index: application a's are connection_ByApp[connection_AppFirst[a]]
// up to, not including, connection_ByApp[connection_AppFirst[a + 1]]. Each entry holds what its
// transfer touches (the two channel records), so that a transfer reads neither the connection
// record nor the channel table. Kept from second to second and taken again when the
// applications' run starts after a connection or a channel changed (connection_Generation,
// Channel_GetGeneration: a record only comes and goes with a slot taken or freed).
struct connection_AppPass {
  int32_t Connection;
  const Channel* Source;
  Channel* Target;  // none: a target slot without a channel, nothing is set
};
// CONNECTION_MAX entries are enough, since each connection lands in at most one group.
connection_AppPass connection_ByApp[CONNECTION_MAX];
// Applications 0 to APPLICATION_MAX each need a start, plus one more entry that ends the last
// group.
int connection_AppFirst[APPLICATION_MAX + 2];
// Indexed by connection, 1 to connection_MaxIndex.
int connection_SourceApp[CONNECTION_MAX + 1];  // scratch of the grouping: -1 none
// True only between Connection_BeginAppTransfers and Connection_EndAppTransfers. Outside that,
// Connection_TransferAppChannels scans every connection instead of using the groups.
bool connection_ByAppActive = false;
bool connection_ByAppBuilt = false;
unsigned connection_ByAppGeneration = 0;
unsigned connection_ByAppChannelGeneration = 0;

// The groups may be used only if they were built and neither connections nor channel slots changed
// since.
bool connection_ByAppCurrent() {
  return connection_ByAppBuilt && connection_ByAppGeneration == connection_Generation &&
         connection_ByAppChannelGeneration == Channel_GetGeneration();
}

// What the three walks over all connections each second need, in ascending connection index:
// the IO channels read as sources, and the connections into channels and into IO channels with
// their ends (a channel end also as its record). Taken again after any change of a connection
// or of a channel slot, so that the walks read neither the connection records nor the tables.
struct connection_Pass {
  int32_t SourceType;
  int32_t SourceIndex;
  int32_t TargetIndex;
  const Channel* Source;  // the record of a channel source (none: the slot is empty)
  Channel* Target;        // the record of a channel target (none: the slot is empty)
};
// One entry per connection with an IO channel source, so an IO channel feeding two connections is
// listed, and read, twice.
int32_t connection_IOSources[CONNECTION_MAX];
int connection_IOSourceCount = 0;
connection_Pass connection_IntoChannels[CONNECTION_MAX];
int connection_IntoChannelCount = 0;
connection_Pass connection_IntoIOChannels[CONNECTION_MAX];
int connection_IntoIOChannelCount = 0;
bool connection_PassesBuilt = false;
unsigned connection_PassesGeneration = 0;
unsigned connection_PassesChannelGeneration = 0;

// Schema steps applied in order of their number, ending at the zero entry. Step 3 adds the GP
// columns as 0, and step 4 rebuilds the table without them.
const TableUpdateStep connection_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS CONNECTION ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, 'SourceType' INTEGER, "
     "'SourceId' TEXT, 'SourceIndex' INTEGER, 'SourceParentId' TEXT, 'SourceParentIndex' INTEGER, 'TargetType' "
     "INTEGER, 'TargetId' TEXT, 'TargetIndex' INTEGER, 'TargetParentId' TEXT, 'TargetParentIndex' INTEGER, "
     "'AccessLevel' INTEGER);",
     nullptr},
    {2, "UPDATE CONNECTION SET SourceType = 7 WHERE SourceType = 2;UPDATE CONNECTION SET TargetType = 7 WHERE TargetType = 2;",
     nullptr},
    {3,
     "ALTER TABLE CONNECTION RENAME TO CONNECTION2; CREATE TABLE CONNECTION ('i' INTEGER PRIMARY KEY, 'Identifier' "
     "TEXT, 'SourceType' INTEGER, 'SourceIndex' INTEGER, 'SourceGPX' INTEGER, 'SourceGPY' INTEGER, 'TargetType' "
     "INTEGER, 'TargetIndex' INTEGER, 'TargetGPX' INTEGER, 'TargetGPY' INTEGER, 'AccessLevel' INTEGER); INSERT INTO "
     "CONNECTION SELECT i, Identifier, SourceType, SourceIndex, 0, 0, TargetType, TargetIndex, 0, 0, AccessLevel FROM "
     "CONNECTION2; DROP TABLE CONNECTION2;",
     nullptr},
    {4,
     "ALTER TABLE CONNECTION RENAME TO CONNECTION2; CREATE TABLE CONNECTION ('i' INTEGER PRIMARY KEY, 'Identifier' "
     "TEXT, 'SourceType' INTEGER, 'SourceIndex' INTEGER, 'TargetType' INTEGER, 'TargetIndex' INTEGER, 'AccessLevel' "
     "INTEGER); INSERT INTO CONNECTION SELECT i, Identifier, SourceType, SourceIndex, TargetType, TargetIndex, "
     "AccessLevel FROM CONNECTION2; DROP TABLE CONNECTION2;",
     nullptr},
    {0, nullptr, nullptr},
};

// Only a slot whose status is 0 counts as a record. Any other status gives none.
ConnectionRecord* connection_Get(int index) {
  return Connection_IndexStatus(index) == 0 ? connection_Table[index] : nullptr;
}

// The generation moves even when allocation fails, which at worst only forces a rebuild of the
// passes.
ConnectionRecord* connection_Alloc(int index) {
  ConnectionRecord* c = ResourceSlot_New(connection_Table, index, CONNECTION_STRUCT_ID);
  if (c && index > connection_MaxIndex) connection_MaxIndex = index;
  connection_Generation++;
  return c;
}

// Gives the raw slot without a status check, as the slot interface asks.
void* connection_SlotGet(int index) { return connection_Table[index]; }
void* connection_SlotAlloc(int index) { return connection_Alloc(index); }

// Every applied value bumps the generation, even the identifier or access level, so cached passes
// are rebuilt. A null text becomes "", and unknown columns are ignored.
void connection_SetField(int index, const PutValue* v) {
  ConnectionRecord* c = connection_Get(index);
  if (!c || !v) return;
  connection_Generation++;
  switch (v->ColumnId) {
    case CONNECTION_COL_IDENTIFIER:
      snprintf(c->Identifier, sizeof c->Identifier, "%s", v->Value.Text ? v->Value.Text : "");
      break;
    case CONNECTION_COL_SOURCETYPE: c->SourceType = v->Value.Int; break;
    case CONNECTION_COL_SOURCEINDEX: c->SourceIndex = v->Value.Int; break;
    case CONNECTION_COL_TARGETTYPE: c->TargetType = v->Value.Int; break;
    case CONNECTION_COL_TARGETINDEX: c->TargetIndex = v->Value.Int; break;
    case CONNECTION_COL_ACCESSLEVEL: c->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

// ---- use flags ---------------------------------------------------------------------------------

void connection_SetUseFlag(int type, int index) {
  // Only IO channel ends carry a use flag. Other types are ignored.
  if (type != RES_REF_IOCHANNEL) return;
  if (!IOChannel_SetUseFlags(index, IOCHANNEL_USE_CONNECTION))
    fprintf(stderr, "Warning: Connection Resource failed to set IOChannel UseFlag\n");
}

// The flag stays while another connection still uses the channel.
void connection_ClearUseFlag(int type, int index, int self) {
  // Zero type, index or self clears nothing. For example, if connections 3 and 5 both read IO
  // channel 7, removing 3 finds 5 and keeps the flag.
  if (!type || !index || !self) return;
  for (int i = 1; i <= connection_MaxIndex; i++) {
    ConnectionRecord* c = connection_Get(i);
    if (!c || i == self) continue;
    if ((c->SourceType == type && c->SourceIndex == index) || (c->TargetType == type && c->TargetIndex == index))
      return;
  }
  if (type == RES_REF_IOCHANNEL && !IOChannel_ClearUseFlags(index, IOCHANNEL_USE_CONNECTION))
    fprintf(stderr, "Warning: Connection Resource failed to clear IOChannel UseFlag\n");
}

// ---- reads --------------------------------------------------------------------------------------

const char* connection_EndIdentifier(int type, int index) {
  const char* id = nullptr;
  switch (type) {
    case RES_REF_CHANNEL:
    case RES_REF_CHANNEL2: id = Channel_GetIdentifier(index); break;
    case RES_REF_IOCHANNEL: id = IOChannel_GetIdentifier(index); break;
    case RES_REF_ALARM: id = Alarm_GetIdentifier(index); break;
    case RES_REF_ALARMGROUP: id = AlarmGroup_GetIdentifier(index); break;
    default: break;
  }
  return id ? id : "";
}

// The returned pointer may point into the static scratch or parent, which the next call
// overwrites, so callers must copy the value first.
const void* connection_GetValue(int index, int column, int* status) {
  static int32_t scratch;
  static ResourceRef parent;
  ConnectionRecord* c = ResourceType_ValueTarget<connection_Get>(index, CONNECTION_MAX, status);
  if (!c) return nullptr;
  // Parent lookup failure leaves type 0, index 0 and no identifier, which the id columns turn into
  // "".
  auto parentOf = [&](bool source) {
    ResourceRef ref{source ? c->SourceType : c->TargetType, source ? c->SourceIndex : c->TargetIndex, nullptr};
    parent = ResourceRef{0, 0, nullptr};
    if (Resource_GetParentRef(&ref, &parent) != 0) parent = ResourceRef{0, 0, nullptr};
    return &parent;
  };
  switch (column) {
    case CONNECTION_COL_I: scratch = index; return &scratch;
    case CONNECTION_COL_IDENTIFIER: return c->Identifier;
    case CONNECTION_COL_SOURCETYPE: return &c->SourceType;
    case CONNECTION_COL_SOURCEID: return connection_EndIdentifier(c->SourceType, c->SourceIndex);
    case CONNECTION_COL_SOURCEINDEX: return &c->SourceIndex;
    case CONNECTION_COL_TARGETTYPE: return &c->TargetType;
    case CONNECTION_COL_TARGETID: return connection_EndIdentifier(c->TargetType, c->TargetIndex);
    case CONNECTION_COL_TARGETINDEX: return &c->TargetIndex;
    case CONNECTION_COL_SOURCEPARENTTYPE: return &parentOf(true)->Type;
    case CONNECTION_COL_TARGETPARENTTYPE: return &parentOf(false)->Type;
    case CONNECTION_COL_SOURCEPARENTINDEX: return &parentOf(true)->Index;
    case CONNECTION_COL_TARGETPARENTINDEX: return &parentOf(false)->Index;
    case CONNECTION_COL_SOURCEPARENTID: {
      const char* id = parentOf(true)->Identifier;
      return id ? id : "";
    }
    case CONNECTION_COL_TARGETPARENTID: {
      const char* id = parentOf(false)->Identifier;
      return id ? id : "";
    }
    case CONNECTION_COL_ACCESSLEVEL: return &c->AccessLevel;
    // Computed on each read from the row's access level.
    case CONNECTION_COL_WACCESS: scratch = PBAccess_HasLevel(static_cast<unsigned>(c->AccessLevel)); return &scratch;
    default: return nullptr;
  }
}

// ---- verification ------------------------------------------------------------------------------

enum class connection_Side { Source, Target };

// self is the connection being checked (0 for a new one). It lets an edit or restore keep its own
// target and scaled-value role.
bool connection_CheckEndpoint(int self, int type, int index, connection_Side side) {
  const bool target = side == connection_Side::Target;
  if (target) {
    int other = Connection_FindByTarget(type, index);
    // A target can be fed by only one connection.
    if (other > 0 && other != self) return false;
  }
  switch (type) {
    case RES_REF_CHANNEL: {
      if (Channel_IndexStatus(index) != 0) return false;
      int t = Channel_GetType(index);
      // Internal and retained channels may be either end. Input channels can only be fed, and
      // output channels can only feed.
      if (t == CHANNEL_TYPE_INTERNAL || t == CHANNEL_TYPE_RETAINED) return true;
      if (t == CHANNEL_TYPE_INPUT) return target;
      if (t == CHANNEL_TYPE_OUTPUT) return !target;
      return false;
    }
    // Alarms and alarm groups can only be sources.
    case RES_REF_ALARM: return !target && Alarm_IndexStatus(index) == 0;
    case RES_REF_ALARMGROUP: return !target && AlarmGroup_IndexStatus(index) == 0;
    case RES_REF_IOCHANNEL: {
      int direction = -1;
      if (!IOChannel_GetDirection(index, &direction)) return false;
      if (direction == 2) {
        // A scaled value is either fed by one connection or feeds others, never both.
        int other = target ? Connection_FindBySource(type, index) : Connection_FindByTarget(type, index);
        // For example, scaled IO channel 4 already feeds connection 6: a new connection targeting
        // it gets 6 from Connection_FindBySource, which is not self 0, so it is refused.
        return other < 0 || other == self;
      }
      // Other directions: 0 can only be a target, and 1 can only be a source.
      return target ? direction == 0 : direction == 1;
    }
    default: return false;
  }
}

int connection_PutVerify(PutRequestItem* item, int* code) {
  auto refuse = [&](int c) {
    *code = c;
    return -1;
  };
  if (!item) return refuse(PB_RESULT_FAILED);
  // Deletes are always accepted here, without looking at the record.
  if (item->Verb == PB_VERB_DELETE) return *code = 0, 0;
  ConnectionRecord* rec = connection_Get(item->Index);
  if (!item->Values) return refuse(PB_RESULT_FAILED);
  // An edit starts from the stored ends so that ends it leaves out are still checked. Other verbs
  // start from zeros.
  ConnectionRecord copy{};
  if (item->Verb == PB_VERB_EDIT && rec) copy = *rec;
  bool hasI = false;
  int given = 0;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case CONNECTION_COL_I: hasI = true; break;
      case CONNECTION_COL_SOURCETYPE: copy.SourceType = v->Value.Int; given |= 1; break;
      case CONNECTION_COL_SOURCEINDEX: copy.SourceIndex = v->Value.Int; given |= 2; break;
      case CONNECTION_COL_TARGETTYPE: copy.TargetType = v->Value.Int; given |= 4; break;
      case CONNECTION_COL_TARGETINDEX: copy.TargetIndex = v->Value.Int; given |= 8; break;
      case CONNECTION_COL_SOURCEID:
      case CONNECTION_COL_SOURCEPARENTID:
      case CONNECTION_COL_SOURCEPARENTINDEX:
      case CONNECTION_COL_TARGETID:
      case CONNECTION_COL_TARGETPARENTID:
      case CONNECTION_COL_TARGETPARENTINDEX:
        // The derived end and parent columns may only arrive in a restore, where they are ignored.
        if (item->Verb != PB_VERB_RESTORE) return refuse(PB_RESULT_NOT_WRITABLE);
        break;
      default: break;
    }
  }
  if (hasI) return refuse(PB_RESULT_VALUES);
  const bool creates = item->Verb == PB_VERB_NEW || item->Verb == PB_VERB_RESTORE;
  // New and restore need all four end columns (bits 1, 2, 4 and 8 give 15). Only a source type and
  // index give 3, so the request is refused as missing.
  if (creates && given != 15) return refuse(PB_RESULT_MISSING);
  if (creates || item->Verb == PB_VERB_EDIT) {
    // A new connection has no index yet, so any existing connection on its target counts as a
    // conflict.
    const int self = item->Verb == PB_VERB_NEW ? 0 : item->Index;
    if (!connection_CheckEndpoint(self, copy.SourceType, copy.SourceIndex, connection_Side::Source) ||
        !connection_CheckEndpoint(self, copy.TargetType, copy.TargetIndex, connection_Side::Target))
      return refuse(PB_RESULT_VALUES);
  }
  *code = PB_RESULT_OK;
  return 0;
}

// ---- executors ---------------------------------------------------------------------------------

int connection_Create(const char* identifier, PutRequestItem* item) {
  int index = 0;
  // Takes the lowest free slot. With all slots full, index stays 0 and creation fails.
  for (int i = 1; i <= CONNECTION_MAX && !index; i++)
    if (!connection_Table[i]) index = i;
  ConnectionRecord* c = index ? connection_Alloc(index) : nullptr;
  if (!c) return -1;
  char chosen[64];
  if (identifier && *identifier) {
    // A given identifier is cut to 32 characters.
    snprintf(chosen, sizeof chosen, "%.32s", identifier);
  } else {
    // The default is "Con<index>". If taken, "Con<index>_0", "_1" and so on are tried, and after
    // 1000 tries the slot is freed and creation fails.
    snprintf(chosen, sizeof chosen, "%s%i", "Con", index);
    for (int j = 0; Connection_FindByIdentifier(chosen) > 0; j++) {
      if (j > 999) {
        Connection_Free(index);
        return -1;
      }
      snprintf(chosen, sizeof chosen, "%s%i_%i", "Con", index, j);
    }
  }
  const ResourceGivenValue name[] = {{CONNECTION_COL_IDENTIFIER, chosen, true}, {}};
  // Writes the row and values. On failure the new slot is freed so that no half-made record
  // remains.
  if (ResourceType_WriteNew(&Connection_Type, index, item, PB_ALLOC_POOL, name, nullptr, nullptr, 0) != 0) {
    Connection_Free(index);
    return -1;
  }
  // The flags follow the ends as now stored in the record.
  connection_SetUseFlag(c->SourceType, c->SourceIndex);
  connection_SetUseFlag(c->TargetType, c->TargetIndex);
  return index;
}

int connection_PutNew(PutRequestItem* item, int* code) {
  const PutValue* id = ResourceType_FindValue(item, CONNECTION_COL_IDENTIFIER);
  int index = connection_Create(id ? id->Value.Text : nullptr, item);
  if (index < 0) {
    *code = PB_RESULT_CREATE;
    // Index 0 tells the caller that nothing was created.
    item->Index = 0;
    return -1;
  }
  // Points into the record, so it is valid only while the connection exists.
  item->Identifier = connection_Table[index]->Identifier;
  *code = PB_RESULT_OK;
  return 0;
}

int connection_PutEdit(PutRequestItem* item, int* code) {
  ConnectionRecord* c = connection_Get(item->Index);
  // The row is written first. If that fails, memory and use flags stay as they were.
  if (!c || PBResourceUtil_WriteItem(CONNECTION_TABLE, item, nullptr) != PB_RESULT_OK) {
    *code = -1;
    return -1;
  }
  auto value = [&](int column) {
    const PutValue* v = ResourceType_FindValue(item, column);
    // A column the edit does not give reads as 0.
    return v ? v->Value.Int : 0;
  };
  // Only an end the edit names can move; an end it leaves out stays where it is.
  const bool sourceNamed =
      ResourceType_FindValue(item, CONNECTION_COL_SOURCETYPE) || ResourceType_FindValue(item, CONNECTION_COL_SOURCEINDEX);
  const bool targetNamed =
      ResourceType_FindValue(item, CONNECTION_COL_TARGETTYPE) || ResourceType_FindValue(item, CONNECTION_COL_TARGETINDEX);
  // Naming only one half of an end still compares both halves. For example, giving only
  // TargetIndex 9 while the target is IO channel 3 reads type 0, which differs, so IO channel 3's
  // flag is cleared unless another connection uses it.
  if (sourceNamed && (value(CONNECTION_COL_SOURCETYPE) != c->SourceType || value(CONNECTION_COL_SOURCEINDEX) != c->SourceIndex))
    connection_ClearUseFlag(c->SourceType, c->SourceIndex, item->Index);
  if (targetNamed && (value(CONNECTION_COL_TARGETTYPE) != c->TargetType || value(CONNECTION_COL_TARGETINDEX) != c->TargetIndex))
    connection_ClearUseFlag(c->TargetType, c->TargetIndex, item->Index);
  for (const PutValue* v = item->Values; v; v = v->Next) connection_SetField(item->Index, v);
  // Both ends are flagged again after the fields change, whether they moved or not.
  connection_SetUseFlag(c->SourceType, c->SourceIndex);
  connection_SetUseFlag(c->TargetType, c->TargetIndex);
  *code = PB_RESULT_OK;
  return 0;
}

// The row goes first: the flags of the ends change only once the connection is really gone.
int connection_PutDelete(PutRequestItem* item, int* code) {
  ConnectionRecord* c = connection_Get(item->Index);
  if (!c || PBResourceUtil_WriteItem(CONNECTION_TABLE, item, nullptr) != PB_RESULT_OK) {
    *code = -1;
    return -1;
  }
  // The ends are copied before the record is freed, since the flags are cleared afterwards.
  const ConnectionRecord ends = *c;
  Connection_Free(item->Index);
  connection_ClearUseFlag(ends.SourceType, ends.SourceIndex, item->Index);
  connection_ClearUseFlag(ends.TargetType, ends.TargetIndex, item->Index);
  *code = PB_RESULT_OK;
  return 0;
}

int connection_PutRestore(PutRequestItem* item, int* code) {
  if (!item->Values) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  // The restore takes the slot named by the request rather than a free one.
  if (!connection_Alloc(item->Index)) {
    *code = PB_RESULT_CREATE;
    item->Index = 0;
    return -1;
  }
  if (PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) != 0 ||
      PBResourceUtil_WriteItem(CONNECTION_TABLE, item, nullptr) != PB_RESULT_OK) {
    Connection_Free(item->Index);
    *code = PB_RESULT_FAILED;
    return -1;
  }
  // Fields are applied, but no use flags are set here.
  for (const PutValue* v = item->Values; v; v = v->Next) connection_SetField(item->Index, v);
  *code = PB_RESULT_OK;
  return 0;
}

int connection_PostInit() {
  // During a template restore, no use flags are set.
  if (System_IsTemplateRestoreRunning()) return 0;
  for (int i = 1; i <= connection_MaxIndex; i++) {
    ConnectionRecord* c = connection_Get(i);
    if (!c) continue;
    connection_SetUseFlag(c->SourceType, c->SourceIndex);
    connection_SetUseFlag(c->TargetType, c->TargetIndex);
  }
  return 0;
}

int connection_EraseAll() {
  // The interval is at least slot 1 even when no connection exists.
  return PBResourceUtil_EraseIndexInterval(CONNECTION_TABLE, 1, connection_MaxIndex > 0 ? connection_MaxIndex : 1,
                                           Connection_IndexStatus, Connection_Free);
}

// STORE_BOTH columns live in the table row. STORE_MEM columns are computed by connection_GetValue
// only.
const ColumnDef connection_Columns[] = {
    PB_Column(CONNECTION_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(CONNECTION_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultPtr("Con"),
              PB_COLFLAG_BACKUP_A),
    PB_Column(CONNECTION_COL_SOURCETYPE, "SourceType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(CONNECTION_COL_SOURCEID, "SourceId", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(CONNECTION_COL_SOURCEINDEX, "SourceIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(CONNECTION_COL_SOURCEPARENTTYPE, "SourceParentType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM,
              PB_DefaultInt(0), 0),
    PB_Column(CONNECTION_COL_SOURCEPARENTID, "SourceParentId", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM,
              PB_DefaultPtr(""), 0),
    PB_Column(CONNECTION_COL_SOURCEPARENTINDEX, "SourceParentIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM,
              PB_DefaultInt(0), 0),
    PB_Column(CONNECTION_COL_TARGETTYPE, "TargetType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(CONNECTION_COL_TARGETID, "TargetId", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(CONNECTION_COL_TARGETINDEX, "TargetIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(CONNECTION_COL_TARGETPARENTTYPE, "TargetParentType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM,
              PB_DefaultInt(0), 0),
    PB_Column(CONNECTION_COL_TARGETPARENTID, "TargetParentId", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM,
              PB_DefaultPtr(""), 0),
    PB_Column(CONNECTION_COL_TARGETPARENTINDEX, "TargetParentIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM,
              PB_DefaultInt(0), 0),
    PB_Column(CONNECTION_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50),
              PB_COLFLAG_BACKUP_A),
    PB_Column(CONNECTION_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(CONNECTION_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_ColumnEnd(),
};

// When another resource is deleted, Connection_AppendDependentDeletes chains the deletion of
// connections at either end of it.
const ResourceDependant connection_Dependants[] = {
    {0, nullptr, Connection_AppendDependentDeletes},
    {0, nullptr, nullptr},
};

}  // namespace

// The type's work in the application motor's second.
constexpr ResourceSecondWork connection_PerSecond[] = {
    {.Step = ResourceSecondStep::Sources, .Order = 1, .Run = Connection_UpdateIOChannelSources},
    {.Step = ResourceSecondStep::Inputs, .Order = 2, .Run = Connection_TransferToChannels},
    {.Step = ResourceSecondStep::Outputs, .Order = 2, .Run = Connection_TransferToIOChannels},
    {},
};

// The descriptor ties the slots, column reads, put executors, load step and per-second work of
// connections together for the resource framework.
const ResourceTypeDesc Connection_Type = {
    .Keyword = "CONNECTION",
    .Columns = connection_Columns,
    .Capacity = CONNECTION_MAX,
    .StructId = CONNECTION_STRUCT_ID,
    .Slots = {.Get = connection_SlotGet, .Alloc = connection_SlotAlloc, .Free = Connection_Free,
              .Apply = connection_SetField},
    .GetValue = connection_GetValue,
    .PrintJson = ResourceType_PrintJson<Connection_Type>,
    .PrintFlat = ResourceType_PrintFlat<Connection_Type>,
    .Updates = connection_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    // The template verbs need the instance's level, as an edit does.
    .Access = {{ResourceAccess::Row, ResourceAccess::System, ResourceAccess::System, ResourceAccess::Row,
                ResourceAccess::Open, ResourceAccess::Row, ResourceAccess::Row}},
    .AccessLevelColumn = CONNECTION_COL_ACCESSLEVEL,
    .Ref = {.TypeName = "Connection", .Dependants = connection_Dependants, .CascadeOrder = RES_CASCADE_CONNECTION},
    .MarkDelete = ResourceType_MarkDeleteBy<connection_Get>,
    // The loaded connections flag the IO channels at their ends.
    .AfterLoad = connection_PostInit,
    .Highest = &connection_MaxIndex,
    .PutEdit = connection_PutEdit,
    .PutVerify = connection_PutVerify,
    .PutNew = connection_PutNew,
    .PutDelete = connection_PutDelete,
    .PutRestore = connection_PutRestore,
    .Own = {.IndexStatus = Connection_IndexStatus, .EraseAll = connection_EraseAll},
    .PerSecond = connection_PerSecond,
};
RESOURCE_TYPE_TIMED(Connection_Type);

// Clears every slot and the highest index, bumps the generation so cached passes are dropped, and
// returns the type number from the registration.
int Connection_Init() {
  for (int i = 1; i <= CONNECTION_MAX; i++) Connection_Free(i);
  for (int i = 0; i <= CONNECTION_MAX; i++) connection_Table[i] = nullptr;
  connection_MaxIndex = 0;
  connection_Generation++;
  connection_ResType = ParBank_RegisterResourceType(&Connection_Type);
  return connection_ResType;
}

ConnectionRecord** Connection_GetTable() { return connection_Table; }

int Connection_IndexStatus(int index) { return ResourceSlot_Status(connection_Table, index, CONNECTION_STRUCT_ID); }

int Connection_GetMaxIndex() { return connection_MaxIndex; }

unsigned Connection_GetGeneration() { return connection_Generation; }

// A nonzero slot status is returned unchanged. For example, with slots 1, 2 and 5 used, freeing 5
// lowers the highest index to 2.
int Connection_Free(int index) {
  int status = Connection_IndexStatus(index);
  if (status != 0) return status;
  // The struct id is cleared before freeing, so the slot's status no longer reads as a record.
  connection_Table[index]->StructID = 0;
  free(connection_Table[index]);
  connection_Table[index] = nullptr;
  connection_Generation++;
  while (connection_MaxIndex > 0 && !connection_Table[connection_MaxIndex]) connection_MaxIndex--;
  return 0;
}

// Returns the lowest matching connection index, or -1.
int Connection_FindBySource(int type, int index) {
  for (int i = 1; i <= connection_MaxIndex; i++)
    if (ConnectionRecord* c = connection_Get(i); c && c->SourceType == type && c->SourceIndex == index) return i;
  return -1;
}

int Connection_FindByTarget(int type, int index) {
  for (int i = 1; i <= connection_MaxIndex; i++)
    if (ConnectionRecord* c = connection_Get(i); c && c->TargetType == type && c->TargetIndex == index) return i;
  return -1;
}

int Connection_FindByIdentifier(const char* text) {
  if (!text) return -1;
  for (int i = 1; i <= connection_MaxIndex; i++)
    if (ConnectionRecord* c = connection_Get(i); c && strcmp(c->Identifier, text) == 0) return i;
  return -1;
}

int Connection_AppendDependentDeletes(int type, int index, PutRequestItem** chain) {
  // Marks every connection with either end at the given resource for deletion, in ascending index.
  return ResourceType_ChainDeleteEach(&Connection_Type, 1, connection_MaxIndex, chain, [&](int i) -> int32_t* {
    ConnectionRecord* c = connection_Get(i);
    bool ends = c && ((c->SourceType == type && c->SourceIndex == index) ||
                      (c->TargetType == type && c->TargetIndex == index));
    return ends ? &c->DeleteMark : nullptr;
  });
}

// Returns 1 only when the source's own getter returned exactly 1. An unknown source type gives 0.
int Connection_GetSourceValue(const ConnectionRecord* c, double* value) {
  if (!c || !value) return 0;
  switch (c->SourceType) {
    case RES_REF_CHANNEL: return Channel_GetValue(c->SourceIndex, value) == 1 ? 1 : 0;
    case RES_REF_ALARM: return Alarm_GetValue(c->SourceIndex, value) == 1 ? 1 : 0;
    case RES_REF_ALARMGROUP: return AlarmGroup_GetValue(c->SourceIndex, value) == 1 ? 1 : 0;
    case RES_REF_IOCHANNEL: return IOChannel_GetValue(c->SourceIndex, value) == 1 ? 1 : 0;
    default: return 0;
  }
}

int Connection_GetChannelApps(int index, int* sourceApp, int* targetApp) {
  ConnectionRecord* c = connection_Get(index);
  // Only connections from a channel to a channel have applications at both ends.
  if (!c || c->SourceType != RES_REF_CHANNEL || c->TargetType != RES_REF_CHANNEL) return 0;
  const Channel* s = Channel_Get(c->SourceIndex);
  const Channel* t = Channel_Get(c->TargetIndex);
  if (!s || !t) return 0;
  if (sourceApp) *sourceApp = s->AppIndex;
  if (targetApp) *targetApp = t->AppIndex;
  return 1;
}

namespace {

void connection_TakePasses() {
  // Rebuilds only when a connection or a channel slot changed since the last build.
  if (connection_PassesBuilt && connection_PassesGeneration == connection_Generation &&
      connection_PassesChannelGeneration == Channel_GetGeneration())
    return;
  connection_IOSourceCount = connection_IntoChannelCount = connection_IntoIOChannelCount = 0;
  for (int i = 1; i <= connection_MaxIndex; i++) {
    const ConnectionRecord* c = connection_Get(i);
    if (!c) continue;
    // Every IO channel source is listed, whatever the target's type.
    if (c->SourceType == RES_REF_IOCHANNEL) connection_IOSources[connection_IOSourceCount++] = c->SourceIndex;
    connection_Pass p{c->SourceType, c->SourceIndex, c->TargetIndex,
                      c->SourceType == RES_REF_CHANNEL ? Channel_Get(c->SourceIndex) : nullptr, nullptr};
    if (c->TargetType == RES_REF_CHANNEL) {
      p.Target = Channel_Get(c->TargetIndex);
      connection_IntoChannels[connection_IntoChannelCount++] = p;
    } else if (c->TargetType == RES_REF_IOCHANNEL) {
      // Targets other than channels and IO channels enter neither list.
      connection_IntoIOChannels[connection_IntoIOChannelCount++] = p;
    }
  }
  connection_PassesGeneration = connection_Generation;
  connection_PassesChannelGeneration = Channel_GetGeneration();
  connection_PassesBuilt = true;
}

// The walk into channels asks for the two channel lines of the entry a few ahead, so that they
// are on their way while this one is handled.
constexpr int connection_PassAhead = 8;
// The largest run of channel-to-channel transfers done under one hold of the channel mutex.
constexpr int connection_PassesPerHold = 64;

inline void connection_PrefetchPass(int k) {
  // Prefetching stops at the end of the list. The second argument 1 asks for the target line to be
  // written.
  if (k >= connection_IntoChannelCount) return;
  const connection_Pass& p = connection_IntoChannels[k];
  if (p.Source) __builtin_prefetch(&p.Source->Value);
  if (p.Target) __builtin_prefetch(&p.Target->Value, 1);
}

// The source's value as Connection_GetSourceValue gives it.
bool connection_PassValue(const connection_Pass& p, double* value) {
  if (p.SourceType != RES_REF_CHANNEL) {
    // A temporary record holding just the source ends lets non-channel sources use
    // Connection_GetSourceValue.
    ConnectionRecord c{};
    c.SourceType = p.SourceType;
    c.SourceIndex = p.SourceIndex;
    return Connection_GetSourceValue(&c, value) == 1;
  }
  if (!p.Source) return false;
  *value = Channel_RecordValue(p.Source);
  return true;
}

}  // namespace

void Connection_UpdateIOChannelSources() {
  // Cycle flags are cleared before the sources are read again.
  IOChannel_ClearCycleFlags();
  connection_TakePasses();
  for (int k = 0; k < connection_IOSourceCount; k++) IOChannel_ReadInput(connection_IOSources[k]);
}

void Connection_TransferToChannels() {
  connection_TakePasses();
  // A run of connections from channel to channel passes its values under one hold of the channel
  // mutex (at most connection_PassesPerHold, so that other threads wait briefly); the others read
  // their source (with its own lock) before the channel mutex is taken.
  for (int k = 0; k < connection_IntoChannelCount;) {
    const connection_Pass& p = connection_IntoChannels[k];
    if (p.SourceType == RES_REF_CHANNEL) {
      MutexGuard lock(Channel_GetMutex());
      for (const int end = k + connection_PassesPerHold;
           k < end && k < connection_IntoChannelCount && connection_IntoChannels[k].SourceType == RES_REF_CHANNEL; k++) {
        connection_PrefetchPass(k + connection_PassAhead);
        const connection_Pass& q = connection_IntoChannels[k];
        if (q.Source && q.Target) Channel_SetRecordValueLocked(q.Target, Channel_RecordValue(q.Source));
      }
      continue;
    }
    double value;
    // A target slot without a channel is skipped, although its source is still read.
    if (connection_PassValue(p, &value) && p.Target) {
      MutexGuard lock(Channel_GetMutex());
      Channel_SetRecordValueLocked(p.Target, value);
    }
    k++;
  }
}

void Connection_BeginAppTransfers() {
  // Marked active even when nothing needs rebuilding, so that Connection_TransferAppChannels may
  // use the groups.
  connection_ByAppActive = true;
  if (connection_ByAppCurrent()) return;
  // A counting sort by source application. For example, connections 2 (application 1), 5
  // (application 0) and 7 (application 1) give counts 1 and 2, starts 0, 1 and 3, and order 5, 2,
  // 7.
  int count[APPLICATION_MAX + 1] = {};
  for (int i = 1; i <= connection_MaxIndex; i++) {
    connection_SourceApp[i] = -1;
    ConnectionRecord* c = connection_Get(i);
    if (!c || c->SourceType != RES_REF_CHANNEL || c->TargetType != RES_REF_CHANNEL) continue;
    const Channel* s = Channel_Get(c->SourceIndex);
    // A channel of no application in range is never anyone's; such an application walks them all.
    if (!s || s->AppIndex < 0 || s->AppIndex > APPLICATION_MAX) continue;
    connection_SourceApp[i] = s->AppIndex;
    count[s->AppIndex]++;
  }
  connection_AppFirst[0] = 0;
  for (int a = 0; a <= APPLICATION_MAX; a++) connection_AppFirst[a + 1] = connection_AppFirst[a] + count[a];
  int next[APPLICATION_MAX + 1];
  for (int a = 0; a <= APPLICATION_MAX; a++) next[a] = connection_AppFirst[a];
  for (int i = 1; i <= connection_MaxIndex; i++)
    if (connection_SourceApp[i] >= 0) {
      // The table is read directly, since a connection gets an application only when its record
      // and source channel were valid in the count above.
      const ConnectionRecord* c = connection_Table[i];
      connection_ByApp[next[connection_SourceApp[i]]++] = {i, Channel_Get(c->SourceIndex), Channel_Get(c->TargetIndex)};
    }
  connection_ByAppGeneration = connection_Generation;
  connection_ByAppChannelGeneration = Channel_GetGeneration();
  connection_ByAppBuilt = true;
}

// After this, Connection_TransferAppChannels scans all connections until the next begin.
void Connection_EndAppTransfers() { connection_ByAppActive = false; }

namespace {

// One connection of Connection_TransferAppChannels: passed on when it joins two channels and its
// source is a channel of the application.
void connection_TransferAppChannel(int app, int i) {
  ConnectionRecord* c = connection_Get(i);
  if (!c || c->SourceType != RES_REF_CHANNEL || c->TargetType != RES_REF_CHANNEL) return;
  const Channel* s = Channel_Get(c->SourceIndex);
  double value;
  // The source must be a channel of this application. The target is written through
  // Channel_SetValue, by index.
  if (!s || s->AppIndex != app || !Connection_GetSourceValue(c, &value)) return;
  if (connection_AppTransferTrace) connection_AppTransferTrace(app, i);
  Channel_SetValue(c->TargetIndex, value);
}

}  // namespace

void Connection_TransferAppChannels(int app) {
  // The groups are used only inside a begin/end pair, when they are current, and for an
  // application in range. Otherwise every connection is checked one by one.
  if (connection_ByAppActive && connection_ByAppCurrent() && app >= 0 && app <= APPLICATION_MAX) {
    const int first = connection_AppFirst[app], end = connection_AppFirst[app + 1];
    // With no connections, the channel mutex is not taken at all.
    if (first == end) return;
    // The sources are the application's own channels: nothing but channel records is read or
    // written, so the whole batch runs under one hold of the channel mutex.
    MutexGuard lock(Channel_GetMutex());
    for (int k = first; k < end; k++) {
      const connection_AppPass& p = connection_ByApp[k];
      // Sources in the groups are always records found when grouping, while a missing target is
      // skipped below.
      double value = Channel_RecordValue(p.Source);
      if (connection_AppTransferTrace) connection_AppTransferTrace(app, p.Connection);
      if (p.Target) Channel_SetRecordValueLocked(p.Target, value);
    }
    return;
  }
  for (int i = 1; i <= connection_MaxIndex; i++) connection_TransferAppChannel(app, i);
}

// Null turns tracing off.
void Connection_SetAppTransferTrace(void (*trace)(int app, int connection)) { connection_AppTransferTrace = trace; }

void Connection_TransferToIOChannels() {
  connection_TakePasses();
  for (int k = 0; k < connection_IntoIOChannelCount; k++) {
    const connection_Pass& p = connection_IntoIOChannels[k];
    double value;
    // Only sources that give a value are written to their IO channel.
    if (connection_PassValue(p, &value)) IOChannel_WriteOutput(p.TargetIndex, value);
  }
  // Runs once, after every connection into an IO channel has been written.
  IOChannel_UpdateRemaining();
}
