// The MODBUSMAPOBJ resource type: the entries of the Modbus slave's maps. An entry places one
// field of one resource at a range of a map's addresses, includes a whole other map there, or
// only holds a place. Curves, time schedules and schedule rules count the entries bound to them.
// Entries are checked when written (range within the map, no overlap, a data kind the map can
// hold, a scale that is not 0, no map that includes itself); restores take what they bring.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Alarm.h"
#include "AlarmGroup.h"
#include "AppOwned.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "Channel.h"
#include "ChannelDeps.h"
#include "Curve.h"
#include "GfbiTelegram.h"
#include "IOChannel.h"
#include "Log.h"
#include "ModbusMaps.h"
#include "ModbusSlaveService.h"
#include "PBReqCommon.h"
#include "PBResourceUtil.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Schedule.h"
#include "Tokenizer.h"

namespace {

// Column ids of MODBUSMAPOBJ, numbered from 1 in the order of ModbusMapObj_Columns. Apply,
// GetValue, Verify and BackupData switch on these values.
enum : int {
  MO_I = 1, MO_APPINDEX, MO_MAPINDEX, MO_RESTYPE, MO_RESSUBTYPE, MO_RESINDEX, MO_REGTYPE, MO_REGOFFSET,
  MO_REGABSADDR, MO_SIZE, MO_READWRITE, MO_SCALE, MO_ACCESSLEVEL, MO_WACCESS, MO_CNT, MO_FLAGS,
};
// Answer given by Verify when a ResIndex path kept from parsing cannot be resolved with the item's
// ResType.
constexpr int modbusMapObj_Unresolved = 13;
constexpr int32_t modbusMapObj_PendingReference = 16000;  // stands in for a path resolved at verify

using modbusMapObj_Slots = ResourceSlotArray<ModbusMapObj, MODBUSMAPOBJ_CAPACITY, MODBUSMAPOBJ_STRUCT_ID>;
// Registration handle from ParBank_RegisterResourceType; it stays -1 until ModbusMapObj_Init runs.
int modbusMapObj_Type = -1;

// Template restores: the ResType of the item being parsed, and a ResIndex path that came before it.
int modbusMapObj_ParsedResType = 0;
// Filled by modbusMapObj_ResolveResPath when ResIndex is parsed before ResType. It is emptied by
// modbusMapObj_PutParser at the start of every item and by Verify once the path has been used.
// snprintf cuts a path to 511 characters.
char modbusMapObj_PendingPath[512];

// Step 1 creates the table. Steps 2 to 4 rewrite stored zero values of ResType, and of ResSubType
// for two ResType values, so older rows read like newer ones.
const TableUpdateStep modbusMapObj_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS MODBUSMAPOBJ ('i' INTEGER UNIQUE, 'AppIndex' INTEGER, 'MapIndex' INTEGER, "
     "'ResType' INTEGER, 'ResSubType' INTEGER, 'ResIndex' INTEGER, 'RegType' INTEGER, 'RegOffset' INTEGER, "
     "'Size' INTEGER, 'ReadWrite' INTEGER, 'Scale' DOUBLE, 'AccessLevel' INTEGER, 'Flags' INTEGER);",
     nullptr},
    {2, "UPDATE MODBUSMAPOBJ SET ResType = 20 WHERE ResType = 0;", nullptr},
    {3, "UPDATE MODBUSMAPOBJ SET ResSubType = 1 WHERE ResType = 1 AND ResSubType = 0;", nullptr},
    {4, "UPDATE MODBUSMAPOBJ SET ResSubType = 112 WHERE ResType = 7 AND ResSubType = 0;", nullptr},
    {0, nullptr, nullptr},
};

// New slots start with RegAbsAddr set to MODBUSMAPOBJ_NO_ADDRESS. That column is not in the table,
// and Verify refuses writes to it.
void* modbusMapObj_Alloc(int index) {
  ModbusMapObj* e = modbusMapObj_Slots::Alloc(index);
  if (e) e->RegAbsAddr = MODBUSMAPOBJ_NO_ADDRESS;
  return e;
}

// Copies one parsed value into the entry by column id. A missing record or value does nothing. The
// ids i, RegAbsAddr, WAccess, Cnt and Flags are ignored.
void modbusMapObj_Apply(int index, const PutValue* v) {
  ModbusMapObj* e = ModbusMapObj_Get(index);
  if (!e || !v) return;
  switch (v->ColumnId) {
    case MO_APPINDEX: e->AppIndex = v->Value.Int; break;
    case MO_MAPINDEX: e->MapIndex = v->Value.Int; break;
    case MO_RESTYPE: e->ResType = v->Value.Int; break;
    case MO_RESSUBTYPE: e->ResSubType = v->Value.Int; break;
    case MO_RESINDEX: e->ResIndex = v->Value.Int; break;
    case MO_REGTYPE: e->RegType = v->Value.Int; break;
    case MO_REGOFFSET: e->RegOffset = v->Value.Int; break;
    case MO_SIZE: e->Size = v->Value.Int; break;
    case MO_READWRITE: e->ReadWrite = v->Value.Int; break;
    case MO_SCALE: e->Scale = v->Value.Double; break;
    case MO_ACCESSLEVEL: e->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

// Works like the map's GetValue: i and the computed columns are returned through the static word,
// which the next call overwrites.
const void* modbusMapObj_GetValue(int index, int columnId, int* status) {
  static int32_t word;
  ModbusMapObj* e = ResourceType_ValueTarget<ModbusMapObj_Get>(index, MODBUSMAPOBJ_CAPACITY, status);
  if (!e) return nullptr;
  switch (columnId) {
    case MO_I: word = index; return &word;
    case MO_APPINDEX: return &e->AppIndex;
    case MO_MAPINDEX: return &e->MapIndex;
    case MO_RESTYPE: return &e->ResType;
    case MO_RESSUBTYPE: return &e->ResSubType;
    case MO_RESINDEX: return &e->ResIndex;
    case MO_REGTYPE: return &e->RegType;
    case MO_REGOFFSET: return &e->RegOffset;
    case MO_REGABSADDR: return &e->RegAbsAddr;
    case MO_SIZE: return &e->Size;
    case MO_READWRITE: return &e->ReadWrite;
    case MO_SCALE: return &e->Scale;
    case MO_ACCESSLEVEL: return &e->AccessLevel;
    case MO_WACCESS: word = PBAccess_HasLevel(static_cast<unsigned>(e->AccessLevel)); return &word;
    case MO_FLAGS: word = 0; return &word;
    default: return nullptr;
  }
}

// Modbus use counts of the bound resource.
void modbusMapObj_AddUse(const ModbusMapObj* e) {
  // Adds one Modbus use to a bound curve, time schedule or schedule rule. Every other kind does
  // nothing.
  switch (e->ResType) {
    case MODBUS_RES_CURVE: Curve_AddModbusUse(e->ResIndex); break;
    case MODBUS_RES_TIMESCHEDULE: TimeSchedule_AddModbusRef(e->ResIndex); break;
    case MODBUS_RES_SCHEDULERULE: ScheduleRule_AddModbusRef(e->ResIndex); break;
    default: break;
  }
}

// Releases a use when the resource is marked as used; true when one was released.
bool modbusMapObj_ReleaseUse(const ModbusMapObj* e) {
  // Returns false for other kinds, and also when the resource reports no Modbus use. Callers rely
  // on the bool to undo a release or to stop a release loop.
  switch (e->ResType) {
    case MODBUS_RES_CURVE:
      if (!Curve_IsUsedByModbus(e->ResIndex)) return false;
      Curve_ReleaseModbusUse(e->ResIndex);
      return true;
    case MODBUS_RES_TIMESCHEDULE:
      if (!TimeSchedule_IsModbusMapped(e->ResIndex)) return false;
      TimeSchedule_ReleaseModbusRef(e->ResIndex);
      return true;
    case MODBUS_RES_SCHEDULERULE:
      if (!ScheduleRule_IsModbusMapped(e->ResIndex)) return false;
      ScheduleRule_ReleaseModbusRef(e->ResIndex);
      return true;
    default: return false;
  }
}

// Gives the reference type used to resolve a ResIndex path and to match a deleted resource in
// DetachFromResource. Both channel kinds give RES_REF_CHANNEL, and placeholders and unknown kinds
// give 0.
int modbusMapObj_RefTypeOf(int resType) {
  switch (resType) {
    case MODBUS_RES_CHANNEL:
    case MODBUS_RES_CHANNEL_BUS: return RES_REF_CHANNEL;
    case MODBUS_RES_ALARM: return RES_REF_ALARM;
    case MODBUS_RES_CURVE: return RES_REF_CURVE;
    case MODBUS_RES_TIMESCHEDULE: return RES_REF_TIMESCHEDULE;
    case MODBUS_RES_ALARMGROUP: return RES_REF_ALARMGROUP;
    case MODBUS_RES_IOCHANNEL: return RES_REF_IOCHANNEL;
    case MODBUS_RES_SUBMAP: return RES_REF_MODBUSMAP;
    case MODBUS_RES_SCHEDULERULE: return RES_REF_SCHEDULERULE;
    default: return 0;
  }
}

// The combination of kind, field and resource (outside restores).
bool modbusMapObj_ValidBinding(int resType, int sub, int index, int readWrite) {
  // Each kind needs a valid resource index and a sub-type within its ranges. CHANNEL_BUS,
  // ALARMGROUP and SUBMAP accept any sub-type, and a placeholder accepts anything. For schedule
  // rules the allowed sub-types depend on ScheduleRule_GetType. Sub-type 64 fits every rule type,
  // but only with ReadWrite at most 1. Example: a rule of type 2 passes with sub-type 81 and fails
  // with 66.
  auto in = [&](int lo, int hi) { return sub >= lo && sub <= hi; };
  switch (resType) {
    case MODBUS_RES_CHANNEL: return Channel_IndexStatus(index) == 0 && in(1, 3);
    case MODBUS_RES_CHANNEL_BUS: return Channel_IndexStatus(index) == 0;
    case MODBUS_RES_ALARM: return Alarm_AppAlarmIndexStatus(index) == 0 && in(16, 24);
    case MODBUS_RES_CURVE: return Curve_IndexStatus(index) == 0 && in(32, 34);
    case MODBUS_RES_TIMESCHEDULE:
      return TimeSchedule_CheckIndex(index) == 0 && ((sub == 48 && readWrite <= 1) || sub == 49);
    case MODBUS_RES_ALARMGROUP: return AlarmGroup_IndexStatus(index) == 0;
    case MODBUS_RES_IOCHANNEL: return IOChannel_IndexStatus(index) == 0 && in(112, 114);
    case MODBUS_RES_SUBMAP: return ModbusMap_IndexStatus(index) == 0;
    case MODBUS_RES_SCHEDULERULE: {
      if (ScheduleRule_CheckIndex(index) != 0) return false;
      if (sub == 64) return readWrite <= 1;
      switch (ScheduleRule_GetType(index)) {
        case 1: return in(65, 69) || sub == 128 || sub == 129;
        case 2: return in(80, 85) || sub == 132 || sub == 133;
        case 3: return in(86, 93) || sub == 134 || sub == 135;
        case 4: return in(70, 79) || sub == 130 || sub == 131;
        case 5: return in(96, 107);
        default: return false;
      }
    }
    case MODBUS_RES_PLACEHOLDER: return true;
    default: return false;
  }
}

// The values an entry has after the item: the record's, then the item's.
struct ModbusMapObjDraft {
  // A NEW item starts from these defaults, so fields it lacks stay 0 and Scale stays at 1.0, the
  // Scale column's default.
  int32_t MapIndex = 0, ResType = 0, ResSubType = 0, ResIndex = 0, RegType = 0, RegOffset = 0, Size = 0,
          ReadWrite = 0;
  double Scale = 1.0;
};

// Range, overlap and data kind of an entry as it will be (written entries only).
int modbusMapObj_CheckPlace(const ModbusMapObjDraft& d, int self) {
  const ModbusMap* map = ModbusMap_Get(d.MapIndex);
  if (!map) return PB_RESULT_VALUES;
  if (d.RegOffset < 0 || d.Size < 0 || static_cast<int64_t>(d.RegOffset) + d.Size > map->Size) return PB_RESULT_VALUES;
  if (d.Scale == 0) return PB_RESULT_VALUES;
  // Submap and placeholder entries carry no data of their own, so their RegType is not checked.
  bool kindFree = d.ResType == MODBUS_RES_SUBMAP || d.ResType == MODBUS_RES_PLACEHOLDER;
  if (!kindFree) {
    int k = GFBI_Data_GetTypeSize(d.RegType);
    // A coil map (Type 0) takes only GFBI_BIT. A register map takes any kind with a positive
    // GFBI_Data_GetTypeSize except GFBI_BIT.
    bool coils = map->Type == 0;
    // One-byte kinds in a register map take the first byte of their register.
    if (coils ? d.RegType != GFBI_BIT : (k < 1 || d.RegType == GFBI_BIT)) return PB_RESULT_VALUES;
  }
  if (d.ResType == MODBUS_RES_SUBMAP && ModbusMap_Includes(d.ResIndex, d.MapIndex, 0)) return PB_RESULT_VALUES;
  // Entries with ReadWrite of 0 or less, size 0, or a placeholder kind take part in no overlap
  // check, neither as the new entry nor as the others.
  if (d.ReadWrite <= 0 || d.Size == 0 || d.ResType == MODBUS_RES_PLACEHOLDER) return PB_RESULT_OK;
  for (int i = 1; i <= MODBUSMAPOBJ_CAPACITY; i++) {
    const ModbusMapObj* o = ModbusMapObj_Get(i);
    if (!o || i == self || o->MapIndex != d.MapIndex || o->ReadWrite <= 0 || o->Size == 0 ||
        o->ResType == MODBUS_RES_PLACEHOLDER)
      continue;
    // Ranges are half-open and overlap when each starts before the other ends. Offset 10 with size
    // 4 clashes with offset 13 with size 2, but not with offset 14. self skips the entry being
    // edited, and 0 for NEW matches no slot.
    if (d.RegOffset < o->RegOffset + o->Size && o->RegOffset < d.RegOffset + d.Size) return PB_RESULT_VALUES;
  }
  return PB_RESULT_OK;
}

// Only an EDIT starts the draft from the stored record, so its checks see the entry as it will be
// after the edit. The flags binding and place record which groups the item touches. An EDIT of
// AccessLevel alone is therefore not checked again, and restores skip both checks.
int modbusMapObj_Verify(PutRequestItem* item, int* result) {
  auto fail = [&](int code) { return AppOwned_Answer(item, result, code); };
  if (int go = ModbusMap_VerifyStart(&ModbusMapObj_Type, item, result); go != 1) return go;
  uint32_t verb = item->Verb;
  // A DELETE needs nothing beyond ModbusMap_VerifyStart.
  if (verb == PB_VERB_DELETE) return fail(PB_RESULT_OK);
  if (!item->Values) return fail(PB_RESULT_FAILED);
  bool restore = ModbusMap_RestoreMode(item);
  ModbusMapObjDraft d;
  if (const ModbusMapObj* e = verb == PB_VERB_EDIT ? ModbusMapObj_Get(item->Index) : nullptr) {
    d = {e->MapIndex, e->ResType, e->ResSubType, e->ResIndex, e->RegType, e->RegOffset, e->Size, e->ReadWrite,
         e->Scale};
  }
  bool hasApp = false, hasMap = false, hasResType = false, hasResIndex = false, binding = false, place = false;
  PutValue* resIndex = nullptr;
  for (PutValue* v = item->Values; v; v = v->Next) {
    int32_t x = v->Value.Int;
    switch (v->ColumnId) {
      case MO_I: return fail(PB_RESULT_VALUES);
      case MO_APPINDEX:
        if (ResourceApp().IndexStatus(x) != 0) return fail(PB_RESULT_VALUES);
        hasApp = true;
        break;
      case MO_MAPINDEX:
        if (ModbusMap_IndexStatus(x) != 0) return fail(PB_RESULT_VALUES);
        d.MapIndex = x;
        // Moving an entry to another map counts as a change of place, so range and overlap are
        // checked against the new map.
        hasMap = place = true;
        break;
      case MO_RESTYPE: d.ResType = x; hasResType = binding = true; break;
      case MO_RESSUBTYPE: d.ResSubType = x; binding = true; break;
      case MO_RESINDEX: d.ResIndex = x; hasResIndex = binding = true; resIndex = v; break;
      case MO_READWRITE: d.ReadWrite = x; binding = place = true; break;
      case MO_REGTYPE: d.RegType = x; place = true; break;
      case MO_REGOFFSET: d.RegOffset = x; place = true; break;
      case MO_SIZE: d.Size = x; place = true; break;
      case MO_SCALE: d.Scale = v->Value.Double; place = true; break;
      case MO_REGABSADDR:
      case MO_WACCESS: return fail(PB_RESULT_NOT_WRITABLE);
      case MO_FLAGS:
        if (!restore) return fail(PB_RESULT_NOT_WRITABLE);
        break;
      default: break;
    }
  }
  // A template path kept by the parser is resolved now that the ResType is known.
  if (resIndex && resIndex->Value.Int == modbusMapObj_PendingReference && modbusMapObj_PendingPath[0]) {
    const char* cursor = modbusMapObj_PendingPath;
    int index = Resource_ParseIdentifierPath(&cursor, modbusMapObj_RefTypeOf(d.ResType));
    modbusMapObj_PendingPath[0] = '\0';
    if (index < 0) return fail(modbusMapObj_Unresolved);
    resIndex->Value.Int = d.ResIndex = index;
  }
  // NEW and restore-mode items need AppIndex, MapIndex, ResType and ResIndex.
  if ((verb == PB_VERB_NEW || restore) && !(hasApp && hasMap && hasResType && hasResIndex))
    return fail(PB_RESULT_MISSING);
  if (!restore && binding && !modbusMapObj_ValidBinding(d.ResType, d.ResSubType, d.ResIndex, d.ReadWrite))
    return fail(PB_RESULT_VALUES);
  // A NEW item is always checked for place, since it has no stored entry to compare against.
  if (!restore && (place || binding || verb == PB_VERB_NEW)) {
    int c = modbusMapObj_CheckPlace(d, verb == PB_VERB_EDIT ? item->Index : 0);
    if (c != PB_RESULT_OK) return fail(c);
  }
  return fail(PB_RESULT_OK);
}

// Returns the new slot number, not the answer code. For a TEMPLATE_NEW with ResType 1, a
// ResSubType of 0 becomes 1, as in update step 3. If WriteNew fails, the slot is freed again and
// item->Index is set to 0. The use is added only after a successful write.
int modbusMapObj_New(PutRequestItem* item, int* result) {
  auto fail = [&](int code) { return AppOwned_Answer(item, result, code); };
  if (!item->Values) return fail(PB_RESULT_FAILED);
  const PutValue* rt = ResourceType_FindValue(item, MO_RESTYPE);
  PutValue* sub = const_cast<PutValue*>(ResourceType_FindValue(item, MO_RESSUBTYPE));
  if (item->Verb == PB_VERB_TEMPLATE_NEW && rt && rt->Value.Int == 1 && sub && sub->Value.Int == 0) sub->Value.Int = 1;
  if (!ResourceType_FindValue(item, MO_APPINDEX)) return fail(PB_RESULT_MISSING);
  int slot = ResourceType_FreeSlot(&ModbusMapObj_Type);
  if (!slot || !modbusMapObj_Alloc(slot)) {
    item->Index = 0;
    return fail(PB_RESULT_CREATE);
  }
  if (ResourceType_WriteNew(&ModbusMapObj_Type, slot, item, PB_ALLOC_POOL, nullptr, nullptr, nullptr, 0) != 0) {
    modbusMapObj_Slots::Free(slot);
    item->Index = 0;
    return fail(PB_RESULT_CREATE);
  }
  modbusMapObj_AddUse(ModbusMapObj_Get(slot));
  // This type has no Identifier column; the item's identifier is cleared before it is answered.
  item->Identifier = nullptr;
  AppOwned_Answer(item, result, PB_RESULT_OK);
  return slot;
}

// If ExecEdit fails, the answer is PB_RESULT_FAILED and the use counts are left unchanged.
int modbusMapObj_Edit(PutRequestItem* item, int* result) {
  ModbusMapObj* e = ModbusMapObj_Get(item->Index);
  if (!e) return AppOwned_Answer(item, result, PB_RESULT_INDEX);
  ModbusMapObj before = *e;
  int code = PB_RESULT_OK;
  if (ResourceType_ExecEdit(&ModbusMapObj_Type, item, &code, nullptr) != 0)
    return AppOwned_Answer(item, result, PB_RESULT_FAILED);
  // An entry bound to another resource moves its use along: else the old one would stay marked
  // (a curve whose point count can never change again) and the new one would not be.
  if (e->ResType != before.ResType || e->ResIndex != before.ResIndex) {
    modbusMapObj_ReleaseUse(&before);
    modbusMapObj_AddUse(e);
  }
  return AppOwned_Answer(item, result, PB_RESULT_OK);
}

// The use is released before the delete. If the delete fails, the kept copy supplies the ResType
// and ResIndex to add the use back, and this happens only when a use was actually released.
int modbusMapObj_Delete(PutRequestItem* item, int* result) {
  ModbusMapObj* e = ModbusMapObj_Get(item->Index);
  if (!e) return AppOwned_Answer(item, result, PB_RESULT_INDEX);
  ModbusMapObj kept = *e;
  bool released = modbusMapObj_ReleaseUse(e);
  int code = PB_RESULT_OK;
  ResourceType_ExecDelete(&ModbusMapObj_Type, item, &code, nullptr);
  if (code != PB_RESULT_OK) {
    if (released) modbusMapObj_AddUse(&kept);
    return AppOwned_Answer(item, result, PB_RESULT_FAILED);
  }
  return AppOwned_Answer(item, result, PB_RESULT_OK);
}

// Before the write, a ResSubType of 0 becomes 1 for a channel or 112 for an IO channel. The use is
// added only when the restore succeeds, and the answer carries ExecRestore's code.
int modbusMapObj_Restore(PutRequestItem* item, int* result) {
  const PutValue* rt = ResourceType_FindValue(item, MO_RESTYPE);
  PutValue* sub = const_cast<PutValue*>(ResourceType_FindValue(item, MO_RESSUBTYPE));
  if (rt && sub && sub->Value.Int == 0) {
    if (rt->Value.Int == MODBUS_RES_CHANNEL) sub->Value.Int = 1;
    if (rt->Value.Int == MODBUS_RES_IOCHANNEL) sub->Value.Int = 112;
  }
  int code = PB_RESULT_OK;
  ResourceType_ExecRestore(&ModbusMapObj_Type, item, &code, nullptr);
  if (code == PB_RESULT_OK) modbusMapObj_AddUse(ModbusMapObj_Get(item->Index));
  return AppOwned_Answer(item, result, code);
}

// A recount, not an addition: it runs after the load and again whenever the bank's
// post-initialisation runs (after a restore, whose RESTORE items added their uses already).
// Nothing but map entries counts these uses.
int modbusMapObj_AddAllModbusUses() {
  // The first pass releases uses through every entry until its resource reports none, at most
  // MODBUSMAPOBJ_CAPACITY + 1 times for each entry. The second pass then adds one use for each
  // entry.
  for (int i = 1; i <= MODBUSMAPOBJ_CAPACITY; i++)
    if (const ModbusMapObj* e = ModbusMapObj_Get(i))
      for (int n = 0; n <= MODBUSMAPOBJ_CAPACITY && modbusMapObj_ReleaseUse(e); n++) {
      }
  for (int i = 1; i <= MODBUSMAPOBJ_CAPACITY; i++)
    if (const ModbusMapObj* e = ModbusMapObj_Get(i)) modbusMapObj_AddUse(e);
  return 0;
}

int modbusMapObj_ParseAppIndex(Tokenizer* tok, PutValue* value) { return ResourceApp().ParseAppIndexValue(tok, value); }

// ResType is read as a plain integer, with no path resolver. During a template restore it is also
// kept, so a ResIndex path later in the same item resolves at once.
int modbusMapObj_ParseResType(Tokenizer* tok, PutValue* value) {
  if (!ModbusMap_ParseRefValue(tok, value, nullptr)) return 0;
  if (System_IsTemplateRestoreRunning()) modbusMapObj_ParsedResType = value->Value.Int;
  return 1;
}

// A path before the item's ResType is kept until verify knows the ResType.
int modbusMapObj_ResolveResPath(const char* path, PutValue* value) {
  if (modbusMapObj_ParsedResType) {
    const char* cursor = path;
    int index = Resource_ParseIdentifierPath(&cursor, modbusMapObj_RefTypeOf(modbusMapObj_ParsedResType));
    if (index < 0) return 0;
    value->Value.Int = index;
    return 1;
  }
  snprintf(modbusMapObj_PendingPath, sizeof modbusMapObj_PendingPath, "%s", path);
  value->Value.Int = modbusMapObj_PendingReference;
  return 1;
}

int modbusMapObj_ParseResIndex(Tokenizer* tok, PutValue* value) {
  return ModbusMap_ParseRefValue(tok, value, modbusMapObj_ResolveResPath);
}

// Prints the template path of the bound resource for its kind. Kinds without a case return -1.
int modbusMapObj_PrintRef(int resType, int index, int templateApp, char* out, size_t room) {
  switch (resType) {
    case MODBUS_RES_CHANNEL:
    case MODBUS_RES_CHANNEL_BUS: return Channel_PrintTemplatePath(index, templateApp, out, room);
    case MODBUS_RES_ALARM: return Alarm_GetPathString(index, templateApp, out, room);
    case MODBUS_RES_CURVE: return Curve_PrintTemplatePath(index, templateApp, out, room);
    case MODBUS_RES_TIMESCHEDULE: return TimeSchedule_GetPath(index, templateApp, out, room);
    case MODBUS_RES_ALARMGROUP: return AlarmGroup_GetPathString(index, templateApp, out, room);
    case MODBUS_RES_SUBMAP: return ModbusMap_PrintTemplatePath(index, templateApp, out, room);
    case MODBUS_RES_SCHEDULERULE: return ScheduleRule_GetPath(index, templateApp, out, room);
    default: return -1;
  }
}

// In plain form AppIndex, MapIndex and ResIndex print "=n;". When column carries
// PB_COLFLAG_REFERENCE they print as template paths relative to templateApp. A missing entry or
// any other column returns -1.
int modbusMapObj_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out, size_t room) {
  const ModbusMapObj* e = ModbusMapObj_Get(rowIndex);
  if (!e) return -1;
  bool reference = column & PB_COLFLAG_REFERENCE;
  switch (column & 0xffff) {
    case MO_APPINDEX:
      if (!reference) return Backup_Append(out, room, 0, "=%d;", e->AppIndex);
      return Backup_PrintedValue(out, room, [&](char* b, size_t left) { return ResourceApp().PrintTemplatePath(e->AppIndex, templateApp, b, left); });
    case MO_MAPINDEX:
      if (!reference) return Backup_Append(out, room, 0, "=%d;", e->MapIndex);
      return Backup_PrintedValue(out, room, [&](char* b, size_t left) { return ModbusMap_PrintTemplatePath(e->MapIndex, templateApp, b, left); });
    case MO_RESINDEX: {
      if (!reference) return Backup_Append(out, room, 0, "=%d;", e->ResIndex);
      // A reference that cannot be printed goes out as 0; one that does not fit fails.
      bool printed = false;
      // A ResIndex of 0 never reaches the printer and goes out as "=0;".
      int n = !e->ResIndex ? -1 : Backup_PrintedValue(out, room, [&](char* b, size_t left) {
        int m = modbusMapObj_PrintRef(e->ResType, e->ResIndex, templateApp, b, left);
        printed = m >= 0;
        return m;
      });
      return printed ? n : Backup_Append(out, room, 0, "=0;");
    }
    default: return -1;
  }
}

PutRequestItem* modbusMapObj_PutParser(Tokenizer* tok, int* status);

// An entry's item for the chain: a DELETE, marked in the current pass.
int modbusMapObj_ChainDelete(int index, PutRequestItem** chain) {
  ModbusMapObj* e = ModbusMapObj_Get(index);
  e->DeleteMark = ParBank_GetDeleteMark();
  return ResourceType_ChainDelete(&ModbusMapObj_Type, index, chain);
}

}  // namespace

const ColumnDef ModbusMapObj_Columns[] = {
    PB_Column(MO_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MO_APPINDEX, "AppIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_A, nullptr, modbusMapObj_ParseAppIndex),
    PB_Column(MO_MAPINDEX, "MapIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_A, nullptr, ModbusMap_ParseMapValue),
    PB_Column(MO_RESTYPE, "ResType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(116), PB_COLFLAG_BACKUP_A,
              nullptr, modbusMapObj_ParseResType),
    PB_Column(MO_RESSUBTYPE, "ResSubType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MO_RESINDEX, "ResIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_A, nullptr, modbusMapObj_ParseResIndex),
    PB_Column(MO_REGTYPE, "RegType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MO_REGOFFSET, "RegOffset", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MO_REGABSADDR, "RegAbsAddr", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MO_SIZE, "Size", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MO_READWRITE, "ReadWrite", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MO_SCALE, "Scale", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(1.0), PB_COLFLAG_BACKUP_A),
    PB_Column(MO_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(100),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MO_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MO_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_Column(MO_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

namespace {
// An entry belongs to appIndex when its own AppIndex lies in that application's subtree; a missing
// entry gives 0.
int modbusMapObj_IsInApp(int index, int appIndex) {
  const ModbusMapObj* e = ModbusMapObj_Get(index);
  return e && ResourceApp().IsInSubtree(e->AppIndex, appIndex) ? 1 : 0;
}
// Deleting an application or a map chains the deletes of its entries. The row with reference type
// 0 registers DetachFromResource as a handler for deleted resources.
constexpr ResourceDependant modbusMapObj_Dependants[] = {
    {RES_REF_APPLICATION, ModbusMapObj_DeleteByApplication, nullptr},
    {RES_REF_MODBUSMAP, ModbusMapObj_DeleteByMap, nullptr},
    {0, nullptr, ModbusMapObj_DetachFromResource},
    {},
};
}  // namespace

// AfterLoad runs modbusMapObj_AddAllModbusUses, so use counts are rebuilt from the entries after
// every load.
const ResourceTypeDesc ModbusMapObj_Type = {
    .Keyword = "MODBUSMAPOBJ", .Columns = ModbusMapObj_Columns, .Capacity = MODBUSMAPOBJ_CAPACITY,
    .StructId = MODBUSMAPOBJ_STRUCT_ID,
    .Slots = {.Get = modbusMapObj_Slots::Get, .Alloc = modbusMapObj_Alloc, .Free = modbusMapObj_Slots::Free,
              .Apply = modbusMapObj_Apply},
    .GetValue = modbusMapObj_GetValue, .PrintJson = ResourceType_PrintJson<ModbusMapObj_Type>,
    .PrintFlat = ResourceType_PrintFlat<ModbusMapObj_Type>, .Updates = modbusMapObj_Updates,
    .BackupData = modbusMapObj_BackupData, .Access = RESOURCE_ACCESS_STANDARD, .AccessLevelColumn = MO_ACCESSLEVEL, .AccessInVerify = true,
    .Ref = {.BelongsTo = modbusMapObj_IsInApp, .Dependants = modbusMapObj_Dependants,
            .CascadeOrder = RES_CASCADE_MODBUSMAPOBJ},
    .AfterLoad = modbusMapObj_AddAllModbusUses,
    .PutEdit = modbusMapObj_Edit, .PutVerify = modbusMapObj_Verify, .PutNew = modbusMapObj_New,
    .PutDelete = modbusMapObj_Delete, .PutRestore = modbusMapObj_Restore, .PutTemplateNew = modbusMapObj_New,
    .PutTemplateEdit = modbusMapObj_Edit,
    .Own = {.PutParser = modbusMapObj_PutParser},
    .ChangeLog = {.TypeName = "ModbusMapObj", .ParentAppColumn = MO_APPINDEX, .ParentTypeName = "Application",
                  .ParentIndexColumn = MO_APPINDEX},
};

namespace {
// Each item starts without a ResType or path kept from the item before.
PutRequestItem* modbusMapObj_PutParser(Tokenizer* tok, int* status) {
  modbusMapObj_ParsedResType = 0;
  modbusMapObj_PendingPath[0] = '\0';
  return ResourceType_StandardPutParser(&ModbusMapObj_Type, tok, status);
}
}  // namespace

ModbusMapObj* ModbusMapObj_Get(int index) {
  return static_cast<ModbusMapObj*>(ResourceType_Object(&ModbusMapObj_Type, index));
}
int ModbusMapObj_IndexStatus(int index) { return ResourceType_IndexStatus(&ModbusMapObj_Type, index); }

// Frees every slot before registering, like ModbusMap_Init, and keeps the handle in
// modbusMapObj_Type.
int ModbusMapObj_Init() {
  modbusMapObj_Slots::FreeAll();
  modbusMapObj_Type = ParBank_RegisterResourceType(&ModbusMapObj_Type);
  return modbusMapObj_Type;
}

int ModbusMapObj_DeleteByApplication(int appIndex, PutRequestItem** chain) {
  return ResourceType_ChainDeleteEach(&ModbusMapObj_Type, 1, MODBUSMAPOBJ_CAPACITY, chain, [&](int i) -> int32_t* {
    ModbusMapObj* e = ModbusMapObj_Get(i);
    return e && e->AppIndex == appIndex ? &e->DeleteMark : nullptr;
  });
}

// Does nothing without a chain to append to. Entries of maps 1 and 2 are skipped.
int ModbusMapObj_DeleteByMap(int mapIndex, PutRequestItem** chain) {
  if (!chain || !*chain) return 0;
  // The built-in maps never go, so neither do their entries.
  if (mapIndex == MODBUSMAP_REGISTERS || mapIndex == MODBUSMAP_COILS) return 0;
  return ResourceType_ChainDeleteEach(&ModbusMapObj_Type, 1, MODBUSMAPOBJ_CAPACITY, chain, [&](int i) -> int32_t* {
    ModbusMapObj* e = ModbusMapObj_Get(i);
    return e && e->MapIndex == mapIndex ? &e->DeleteMark : nullptr;
  });
}

// Handles entries bound to the deleted resource that this pass has not marked yet;
// RES_REF_CHANNEL2 is matched as RES_REF_CHANNEL. An entry is deleted when it reaches the end of
// its map, or when a placeholder already starts where it ends. Otherwise an EDIT turns it into a
// size-0 placeholder at its end offset. Example: in a 100-address map, offset 96 with size 4 ends
// at 100 and is deleted. Offset 10 with size 4 becomes a placeholder at 14 unless one already sits
// there.
int ModbusMapObj_DetachFromResource(int refType, int index, PutRequestItem** chain) {
  if (!chain || !*chain) return 0;
  int mark = ParBank_GetDeleteMark();
  for (int i = 1; i <= MODBUSMAPOBJ_CAPACITY; i++) {
    ModbusMapObj* e = ModbusMapObj_Get(i);
    if (!e || e->ResIndex != index || e->DeleteMark == mark || e->ResType == MODBUS_RES_PLACEHOLDER) continue;
    if (modbusMapObj_RefTypeOf(e->ResType) != (refType == RES_REF_CHANNEL2 ? RES_REF_CHANNEL : refType)) continue;
    int end = e->RegOffset + e->Size;
    const ModbusMap* map = ModbusMap_Get(e->MapIndex);
    // An entry whose map is missing counts as taken and is deleted.
    bool taken = !map || end >= map->Size;
    for (int j = 1; j <= MODBUSMAPOBJ_CAPACITY && !taken; j++) {
      const ModbusMapObj* o = ModbusMapObj_Get(j);
      taken = o && o->MapIndex == e->MapIndex && o->ResType == MODBUS_RES_PLACEHOLDER && o->RegOffset == end;
    }
    if (taken) {
      if (!modbusMapObj_ChainDelete(i, chain)) return 0;
      continue;
    }
    // The entry is marked before its item is built, so later calls in the same pass skip it.
    e->DeleteMark = mark;
    PutRequestItem* item = ResourceType_NewItem(&ModbusMapObj_Type, i, PB_VERB_EDIT);
    if (!item || !PBReqPutParser_AddIntValue(item, MO_RESTYPE, PB_ALLOC_POOL, MODBUS_RES_PLACEHOLDER) ||
        !PBReqPutParser_AddIntValue(item, MO_RESSUBTYPE, PB_ALLOC_POOL, 0) ||
        !PBReqPutParser_AddIntValue(item, MO_RESINDEX, PB_ALLOC_POOL, 0) ||
        !PBReqPutParser_AddIntValue(item, MO_REGTYPE, PB_ALLOC_POOL, 7) ||
        !PBReqPutParser_AddIntValue(item, MO_REGOFFSET, PB_ALLOC_POOL, end) ||
        !PBReqPutParser_AddIntValue(item, MO_SIZE, PB_ALLOC_POOL, 0) ||
        !PBReqPutParser_AddIntValue(item, MO_READWRITE, PB_ALLOC_POOL, 3) ||
        !PBReqPutParser_AddDoubleValue(item, MO_SCALE, PB_ALLOC_POOL, 1.0))
      return 0;
    (*chain)->Next = item;
    *chain = item;
  }
  // Returns 1 once every matching entry has been chained; a failed chain delete or item build
  // returns 0 before this.
  return 1;
}
