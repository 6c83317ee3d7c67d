// The COMMOTOR resource type: the bus motors of the controller. Each record holds one motor (a
// field-bus motor for the serial field buses and Modbus TCP, the expansion-bus motor for the
// system's own bus); RUN, STOP and PAUSE switch it, refusing a port another bus holds.
// Everything runs on the application-motor thread, which owns the slot table.
#include "ComMotor.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <vector>

#include "BackupRestoreState.h"
#include "BackupText.h"
#include "DBInterf.h"
#include "GfbiMotor.h"
#include "LIST.h"
#include "Log.h"
#include "MBus_Tools.h"
#include "ModbusPending.h"
#include "PBDBHandler.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ZebcomMotor.h"

namespace {

// Records indexed 1..COMMOTOR_MAX; slot 0 is never used, so a row number indexes the table
// directly. A record is allocated by ComMotor_Alloc and freed only through comMotor_Free.
ComMotorRecord* comMotor_Slots[COMMOTOR_MAX + 1];
// Stays -1 until ComMotor_Register has handed the type to the parameter bank;
// ComMotor_GetResourceTypeNumber returns it as is.
int comMotor_TypeNumber = -1;

// Segment settings of the expansion bus: the master computes its cycle in signed 32-bit
// nanoseconds, so (segments + 1) x segment length (ms) must stay below 2147 ms.
constexpr int COMMOTOR_MAX_SEGMENTS = 128;
// INT32_MAX nanoseconds is about 2147.48 ms, hence this bound. The defaults, 12 segments of 20 ms,
// give (12 + 1) x 20 = 260 ms. At 128 segments the longest segment is 16 ms: 129 x 16 = 2064
// passes, while 129 x 17 = 2193 is refused.
constexpr int COMMOTOR_MAX_CYCLE_MS = 2147;

// Schema steps in ascending version order, ended by the zero entry. Step 1 creates row 1 with the
// expansion-bus line settings (460800 baud, 8 bits, 1 stop bit, 12 segments of 20) and row 2. Step
// 2 rebuilds the table to add Parent, gives old rows -1, and adds rows 3 and 4 under row 2. Step 3
// adds row 5, inactive, also under row 2. INSERT OR IGNORE leaves any existing row as it is.
const TableUpdateStep comMotor_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS COMMOTOR ('i' INTEGER, 'Type' INTEGER, 'Active' INTEGER, 'Baudrate' INTEGER, "
     "'Bits' INTEGER, 'Parity' INTEGER, 'StopBits' INTEGER, 'Segments' INTEGER, 'SegmentSize' INTEGER, "
     "'AccessLevel' INTEGER, 'Flags' INTEGER, UNIQUE(i));"
     "INSERT OR IGNORE INTO COMMOTOR (i, Type, Active, Baudrate, Bits, StopBits, Parity, Segments, SegmentSize, "
     "AccessLevel, Flags) VALUES (1, 6, 1, 460800, 8, 1, 0, 12, 20, 50, 0);"
     "INSERT OR IGNORE INTO COMMOTOR (i, Type, Active, Baudrate, Bits, StopBits, Parity, Segments, SegmentSize, "
     "AccessLevel, Flags) VALUES (2, 1, 1, 0, 0, 0, 0, 0, 0, 50, 0);",
     nullptr},
    {2,
     "ALTER TABLE COMMOTOR RENAME TO COMMOTOR2;"
     "CREATE TABLE COMMOTOR ('i' INTEGER PRIMARY KEY, 'Type' INTEGER, 'Parent' INTEGER, 'Active' INTEGER, "
     "'Baudrate' INTEGER, 'Bits' INTEGER, 'Parity' INTEGER, 'StopBits' INTEGER, 'Segments' INTEGER, "
     "'SegmentSize' INTEGER, 'AccessLevel' INTEGER, 'Flags' INTEGER);"
     "INSERT INTO COMMOTOR (i, Type, Parent, Active, Baudrate, Bits, Parity, StopBits, Segments, SegmentSize, "
     "AccessLevel, Flags) SELECT i, Type, -1, Active, Baudrate, Bits, Parity, StopBits, Segments, SegmentSize, "
     "AccessLevel, Flags FROM COMMOTOR2;"
     "INSERT OR IGNORE INTO COMMOTOR (i, Type, Parent, Active, Baudrate, Bits, StopBits, Parity, Segments, "
     "SegmentSize, AccessLevel, Flags) VALUES (3, 2, 2, 1, 0, 0, 0, 0, 0, 0, 50, 0);"
     "INSERT OR IGNORE INTO COMMOTOR (i, Type, Parent, Active, Baudrate, Bits, StopBits, Parity, Segments, "
     "SegmentSize, AccessLevel, Flags) VALUES (4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 50, 0);"
     "DROP TABLE COMMOTOR2;",
     nullptr},
    {3,
     "INSERT OR IGNORE INTO COMMOTOR (i, Type, Parent, Active, Baudrate, Bits, StopBits, Parity, Segments, "
     "SegmentSize, AccessLevel, Flags) VALUES (5, 10, 2, 0, 0, 0, 0, 0, 0, 0, 50, 0);",
     nullptr},
    {0, nullptr, nullptr},
};

// The four types driven by a field-bus motor; every other check of the GFBI family goes through
// here.
bool comMotor_IsFieldBus(int type) {
  return type == COMMOTOR_TYPE_GFBI1 || type == COMMOTOR_TYPE_GFBI2 || type == COMMOTOR_TYPE_MODBUSTCP ||
         type == COMMOTOR_TYPE_GFBI10;
}
// The types a Type value may carry in a put request; comMotor_Verify refuses any other.
bool comMotor_IsKnownType(int type) { return comMotor_IsFieldBus(type) || type == COMMOTOR_TYPE_ZEBCOM; }

// Slot hooks for the generic resource code. Alloc goes through ComMotor_Alloc, so an existing
// record at the index is released first.
void* comMotor_Slot(int i) { return comMotor_Slots[i]; }
void* comMotor_AllocSlot(int i) { return ComMotor_Alloc(i); }
// Main motors whose records went while sub motors still shared their definitions.
std::vector<void*> comMotor_DetachedMains;

// Another field-bus motor in the slot table, other than m and other than the one at except, that
// uses the same device-definition list. Detached mains are not in the slots, so they never count
// as sharers.
bool comMotor_SharedByOther(const GFBI_Motor* m, int except) {
  for (int k = 1; k <= COMMOTOR_MAX; k++) {
    ComMotorRecord* o = k != except ? comMotor_Slots[k] : nullptr;
    auto* om = o && comMotor_IsFieldBus(o->Type) ? static_cast<GFBI_Motor*>(o->Motor) : nullptr;
    if (om && om != m && GFBI_Motor_IsMotor(om) && om->DeviceDefList == m->DeviceDefList) return true;
  }
  return false;
}

// A field-bus motor goes with its record when its worker is not running; a main motor waits
// until no sub motor shares its definitions any more. A running one stays until the program ends.
// An expansion-bus motor goes the same way: its sub motors share the main motor's definitions.
bool comMotor_ZebSharedByOther(const ZEBCOM_Motor* m, int except) {
  // Same scan as comMotor_SharedByOther, for expansion-bus motors and their definition list.
  for (int k = 1; k <= COMMOTOR_MAX; k++) {
    ComMotorRecord* o = k != except ? comMotor_Slots[k] : nullptr;
    auto* om = o && o->Type == COMMOTOR_TYPE_ZEBCOM ? static_cast<ZEBCOM_Motor*>(o->Motor) : nullptr;
    if (om && om != m && om->DefList == m->DefList) return true;
  }
  return false;
}

// An active motor is left alone. A main that a sub still shares moves to comMotor_DetachedMains,
// and the record drops its pointer. Otherwise the motor is destroyed, and each detached main that
// no slot motor shares any more is destroyed as well.
void comMotor_ReleaseZebMotor(int i) {
  ComMotorRecord* r = comMotor_Slots[i];
  auto* m = static_cast<ZEBCOM_Motor*>(r->Motor);
  if (ZEBCOM_Motor_Is_Active(m) > 0) return;
  if (!m->Sub && comMotor_ZebSharedByOther(m, i)) {
    comMotor_DetachedMains.push_back(r->Motor);
    r->Motor = nullptr;
    return;
  }
  ZEBCOM_Motor_Destroy(&r->Motor);
  for (auto it = comMotor_DetachedMains.begin(); it != comMotor_DetachedMains.end();) {
    void* main = *it;
    auto* zm = static_cast<ZEBCOM_Motor*>(main);
    if (zm->StructID != m->StructID || comMotor_ZebSharedByOther(zm, i)) {
      ++it;
      continue;
    }
    ZEBCOM_Motor_Destroy(&main);
    it = comMotor_DetachedMains.erase(it);
  }
}

// Only valid records with a motor count. Types outside both families keep their pointer, and a
// running field-bus motor is kept. The Modbus TCP object goes before the motor is detached or
// destroyed. A non-running field-bus main that a sub still shares is detached instead. Otherwise
// the sweep over detached mains follows, as in comMotor_ReleaseZebMotor.
void comMotor_ReleaseMotor(int i) {
  ComMotorRecord* r = comMotor_Slots[i];
  if (!r || r->StructID != COMMOTOR_STRUCT_ID || !r->Motor) return;
  if (r->Type == COMMOTOR_TYPE_ZEBCOM) return comMotor_ReleaseZebMotor(i);
  if (!comMotor_IsFieldBus(r->Type)) return;
  auto* m = static_cast<GFBI_Motor*>(r->Motor);
  if (!GFBI_Motor_IsMotor(m) || GFBI_Motor_Is_Running(m)) return;
  if (r->Type == COMMOTOR_TYPE_MODBUSTCP) GFBI_Motor_DetroyModbusTcpObject(r->Motor);
  if (m->SubFlag == 0 && comMotor_SharedByOther(m, i)) {
    comMotor_DetachedMains.push_back(r->Motor);
    r->Motor = nullptr;
    return;
  }
  GFBI_Motor_Destroy(&r->Motor);
  for (auto it = comMotor_DetachedMains.begin(); it != comMotor_DetachedMains.end();) {
    void* main = *it;
    if (comMotor_SharedByOther(static_cast<GFBI_Motor*>(main), i)) {
      ++it;
      continue;
    }
    GFBI_Motor_Destroy(&main);
    it = comMotor_DetachedMains.erase(it);
  }
}

// -2 for an index outside 1..COMMOTOR_MAX. The motor is released before the record's memory goes,
// because the release reads the record's Type and Motor. The slot is nulled, so freeing again is
// harmless.
int comMotor_Free(int i) {
  if (i < 1 || i > COMMOTOR_MAX) return -2;
  comMotor_ReleaseMotor(i);
  free(comMotor_Slots[i]);
  comMotor_Slots[i] = nullptr;
  return 0;
}

// 1 or 0 for the expansion bus; for field buses, whatever GFBI_Motor_Is_Running returns. No motor
// counts as not running.
int comMotor_IsRunning(const ComMotorRecord* r) {
  if (!r->Motor) return 0;
  if (r->Type == COMMOTOR_TYPE_ZEBCOM) return ZEBCOM_Motor_Is_Active(r->Motor) > 0 ? 1 : 0;
  return GFBI_Motor_Is_Running(r->Motor);
}

// ComMotor_SetField: the value into the record, and for the expansion bus its line and segment
// settings into the motor (except while a system restore in system mode replays them).
int comMotor_SetField(int i, const PutValue* v) {
  ComMotorRecord* r = ComMotor_Get(i);
  if (!r || !v) return 0;
  const int x = v->Value.Int;
  // These four are kept in the record for every type and always succeed.
  switch (v->ColumnId) {
    case COMMOTOR_COL_TYPE: r->Type = x; return 1;
    case COMMOTOR_COL_PARENT: r->Parent = x; return 1;
    case COMMOTOR_COL_ACTIVE: r->Active = x; return 1;
    case COMMOTOR_COL_ACCESSLEVEL: r->AccessLevel = x; return 1;
    default: break;
  }
  // For types other than the expansion bus, the line and segment columns are neither stored in the
  // record nor passed on.
  if (r->Type != COMMOTOR_TYPE_ZEBCOM) return 1;
  // During a system-mode restore the record is still updated. The motor gets the values later,
  // when comMotor_PostInit calls ComMotor_SetDefaultSettingsFromDb.
  const bool toMotor = r->Motor && !(PBAccess_IsSystemMode() && System_IsSystemRestoreRunning());
  switch (v->ColumnId) {
    // The result is the setter's, so a value the motor refuses yields 0 while the record already
    // holds it.
    case COMMOTOR_COL_BAUDRATE: r->Baudrate = x; return toMotor ? ZEBCOM_Motor_SetDefBaudrate(r->Motor, x) : 1;
    case COMMOTOR_COL_BITS: r->Bits = x; return toMotor ? ZEBCOM_Motor_SetBits(r->Motor, x) : 1;
    case COMMOTOR_COL_PARITY: r->Parity = x; return toMotor ? ZEBCOM_Motor_SetParity(r->Motor, x) : 1;
    case COMMOTOR_COL_STOPBITS: r->StopBits = x; return toMotor ? ZEBCOM_Motor_SetStopbits(r->Motor, x) : 1;
    case COMMOTOR_COL_SEGMENTS: r->Segments = x; return toMotor ? ZEBCOM_Motor_SetNumberOfSegments(r->Motor, x) : 1;
    case COMMOTOR_COL_SEGMENTSIZE: r->SegmentSize = x; return toMotor ? ZEBCOM_Motor_SetSegmentLength(r->Motor, x) : 1;
    default: return 1;
  }
}

// What the standard loader reads of a row: the stored fields only, never into a motor.
void comMotor_Load(int i, const PutValue* v) {
  // Used while rows load, before comMotor_InitData creates the motors, so no motor setter is
  // reached from here.
  ComMotorRecord* r = ComMotor_Get(i);
  if (!r || !v) return;
  const int x = v->Value.Int;
  switch (v->ColumnId) {
    case COMMOTOR_COL_TYPE: r->Type = x; break;
    case COMMOTOR_COL_PARENT: r->Parent = x; break;
    case COMMOTOR_COL_ACTIVE: r->Active = x; break;
    case COMMOTOR_COL_BAUDRATE: r->Baudrate = x; break;
    case COMMOTOR_COL_BITS: r->Bits = x; break;
    case COMMOTOR_COL_PARITY: r->Parity = x; break;
    case COMMOTOR_COL_STOPBITS: r->StopBits = x; break;
    case COMMOTOR_COL_SEGMENTS: r->Segments = x; break;
    case COMMOTOR_COL_SEGMENTSIZE: r->SegmentSize = x; break;
    case COMMOTOR_COL_ACCESSLEVEL: r->AccessLevel = x; break;
    default: break;
  }
}
// Apply ignores the setter's result.
void comMotor_Apply(int i, const PutValue* v) { comMotor_SetField(i, v); }

// The rows, each with its motor; rows load in ascending order, so a parent has its motor before
// its children.
int comMotor_InitData() {
  // ComMotor_CreateMotor skips records that already have a motor, so this loop can run over every
  // slot.
  int rows = ResourceType_LoadRows(&ComMotor_Type);
  for (int i = 1; i <= COMMOTOR_MAX; i++)
    if (ComMotor_Get(i)) ComMotor_CreateMotor(i);
  return rows;
}

// The line and segment settings of the expansion bus come from its master; the record keeps a copy.
int32_t comMotor_ZebSetting(ComMotorRecord* r, int* (*getter)(void*), int32_t* field) {
  // Returns 0 and leaves the record's copy untouched when there is no motor or the getter yields
  // null.
  int* p = r->Motor ? getter(r->Motor) : nullptr;
  if (p) *field = *p;
  return p ? *p : 0;
}

// Numbers are returned through the one static scratch and text through a static buffer, so a
// returned pointer is only good until the next call. Status is 1 only for an index above
// COMMOTOR_MAX. A missing record gives null with status 0.
const void* comMotor_GetValue(int i, int column, int* status) {
  static int32_t scratch;
  static char text[8];
  if (!status) return nullptr;
  if (i > COMMOTOR_MAX) {
    *status = 1;
    return nullptr;
  }
  *status = 0;
  ComMotorRecord* r = ComMotor_Get(i);
  if (!r) return nullptr;
  const bool zeb = r->Type == COMMOTOR_TYPE_ZEBCOM;
  auto num = [&](int32_t v) -> const void* {
    scratch = v;
    return &scratch;
  };
  switch (column) {
    case COMMOTOR_COL_I: return num(i);
    case COMMOTOR_COL_TYPE: return &r->Type;
    case COMMOTOR_COL_PARENT: return &r->Parent;
    case COMMOTOR_COL_ACTIVE: return &r->Active;
    case COMMOTOR_COL_ACTIVATED: return num(comMotor_IsRunning(r));
    case COMMOTOR_COL_INITIALIZED: return &r->Initialized;
    case COMMOTOR_COL_MSG:
      // A message is shown with apostrophes for its double quotes.
      for (char* p = r->Msg; *p; ++p)
        if (*p == '"') *p = '\'';
      // The replacement is made in the record's own text, so every later read sees apostrophes as
      // well.
      return r->Msg;
    case COMMOTOR_COL_NAME:
    case COMMOTOR_COL_TYPEID:
    case COMMOTOR_COL_FILENAME: text[0] = '\0'; return text;
    case COMMOTOR_COL_SCRIPTSTATUS:
    case COMMOTOR_COL_USAGECNT: return num(0);
    // Other types report 0 for line and segment settings. For the expansion bus, each read also
    // refreshes the record's copy from the master.
    case COMMOTOR_COL_BAUDRATE: return num(zeb ? comMotor_ZebSetting(r, ZEBCOM_Motor_GetBaudrate, &r->Baudrate) : 0);
    case COMMOTOR_COL_BITS: return num(zeb ? comMotor_ZebSetting(r, ZEBCOM_Motor_GetBits, &r->Bits) : 0);
    case COMMOTOR_COL_PARITY: return num(zeb ? comMotor_ZebSetting(r, ZEBCOM_Motor_GetParity, &r->Parity) : 0);
    case COMMOTOR_COL_STOPBITS: return num(zeb ? comMotor_ZebSetting(r, ZEBCOM_Motor_GetStopBits, &r->StopBits) : 0);
    case COMMOTOR_COL_SEGMENTS:
      return num(zeb ? comMotor_ZebSetting(r, ZEBCOM_Motor_GetNumberOfSegments, &r->Segments) : 0);
    case COMMOTOR_COL_SEGMENTSIZE:
      return num(zeb ? comMotor_ZebSetting(r, ZEBCOM_Motor_GetSegmentLength, &r->SegmentSize) : 0);
    case COMMOTOR_COL_TELEGRAMCNT: return &r->TelegramCnt;
    case COMMOTOR_COL_NOTCONNECTEDTELEGRAMS: {
      // This only flags whether the list has entries; comMotor_Print writes out the whole list for
      // this column.
      LIST* unknown = zeb && r->Motor ? ZEBCOM_Motor_GetUnknownIdentityList(r->Motor) : nullptr;
      return num(unknown && LIST_Length(unknown) > 0 ? 1 : 0);
    }
    case COMMOTOR_COL_VERBOSEBUFFER: return "N/A";
    case COMMOTOR_COL_VERBOSEBUFFERSIZE: return &r->VerboseBufferSize;
    case COMMOTOR_COL_VERBOSEBUFFERSETTINGS: return &r->VerboseBufferSettings;
    case COMMOTOR_COL_ACCESSLEVEL: return &r->AccessLevel;
    // 1 when the caller's access level reaches the row's AccessLevel.
    case COMMOTOR_COL_WACCESS: return num(PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)) ? 1 : 0);
    case COMMOTOR_COL_FLAGS: return &r->Flags;
    default:
      // The statistics columns are read as one range from TRANSMITTED to FREEBUFFERS, indexed into
      // Stats. Without a motor they read 0.
      if (column >= COMMOTOR_COL_TRANSMITTED && column <= COMMOTOR_COL_FREEBUFFERS)
        return r->Motor ? &r->Stats[column - COMMOTOR_COL_TRANSMITTED] : num(0);
      return nullptr;
  }
}

// The entries of the expansion bus's unknown-identity list as a JSON array in list order. Each
// entry's position (1..n) is what the array shows and is stored into the entry in place of its
// running number. An entry that would not fit whole in the room is left out, so the array is
// always closed.
int comMotor_PrintIdentityEntries(LIST* list, char* out, size_t room) {
  // The result is the length written, without the terminator.
  if (!out) return 0;
  constexpr size_t entryMax = 256;  // the longest entry below is about 220 characters
  // Three bytes are the least that holds "[]" and its terminator.
  if (room < 3) return 0;
  size_t n = 0;
  out[n++] = '[';
  const int count = list ? LIST_Length(list) : 0;
  ListItem* item = count > 0 ? list->first : nullptr;
  for (int k = 0; k < count && item; k++, item = item->next) {
    auto* r = static_cast<ZEBCOM_IdentityRecord*>(item->data);
    if (!r) continue;
    // What is left must hold this entry, its comma and the closing bracket.
    if (room != SIZE_MAX && room - n < entryMax + 3) break;
    // The position is written into the list entry itself, so the identity records keep the numbers
    // shown last.
    r->Number = k + 1;
    char entry[entryMax];
    int w = snprintf(entry, sizeof entry,
                     "%s{\"i\" : %d,\"DecSN\" : \"%u\",\"HexSN\" : \"%08x\",\"CSN\" : %d,\"Type\":%u,"
                     "\"PermanentSN\" : %d,\"PermanentCSN\" : %d,\"PermanentType\":%d,\"Active\" : %d,"
                     "\"Used\" : %d,\"New\" : %d}",
                     k > 0 ? "," : "", r->Number, static_cast<unsigned>(r->Serial), static_cast<unsigned>(r->Serial),
                     static_cast<int>(r->Csn), static_cast<unsigned>(r->TypeId), static_cast<int>(r->PermanentSerial),
                     static_cast<int>(r->PermanentCsn), static_cast<int>(r->PermanentType), static_cast<int>(r->Active),
                     static_cast<int>(r->Used), static_cast<int>(r->New));
    // A failed or truncated snprintf ends the array at the entries written so far.
    if (w <= 0 || static_cast<size_t>(w) >= sizeof entry) break;
    memcpy(out + n, entry, static_cast<size_t>(w));
    n += static_cast<size_t>(w);
  }
  out[n++] = ']';
  out[n] = '\0';
  return static_cast<int>(n);
}

// The modules heard on the expansion bus that match no configured device, as a JSON array.
int comMotor_PrintUnknownIdentities(int i, char* out, size_t room) {
  ComMotorRecord* r = ComMotor_Get(i);
  LIST* unknown = r && r->Type == COMMOTOR_TYPE_ZEBCOM && r->Motor ? ZEBCOM_Motor_GetUnknownIdentityList(r->Motor) : nullptr;
  // With no expansion-bus motor, or an empty list, the output is "[]".
  if (!unknown || LIST_Length(unknown) <= 0) return PBReqReply_Format(out, room, 0, "[]");
  return comMotor_PrintIdentityEntries(unknown, out, room);
}

int comMotor_Print(int i, int column, int kind, const void* value, char* out, size_t room, bool json) {
  // Every other column goes to the generic printer. This one writes the whole unknown-identity
  // array, preceded by its key in JSON.
  if (column != COMMOTOR_COL_NOTCONNECTEDTELEGRAMS)
    return ResourceType_PrintColumn(&ComMotor_Type, i, column, kind, value, out, room, json);
  if (!out || !ComMotor_Get(i)) return 0;
  int n = json ? PBReqReply_Format(out, room, 0, "\"%s\" : ", "NotConnectedTelegrams") : 0;
  return n + comMotor_PrintUnknownIdentities(i, out + n, room - n);
}
int comMotor_PrintJson(int i, int column, int kind, const void* value, char* out, size_t room) {
  return comMotor_Print(i, column, kind, value, out, room, true);
}
int comMotor_PrintFlat(int i, int column, int kind, const void* value, char* out, size_t room) {
  return comMotor_Print(i, column, kind, value, out, room, false);
}

// 0 with the OK code when the request may proceed; otherwise -1 with the reason in code. EDIT
// needs an existing row. RESTORE needs an existing static row. CMD passes here and comMotor_Cmd
// checks the index. Other verbs are refused.
int comMotor_Verify(PutRequestItem* item, int* code) {
  auto refuse = [&](int c) {
    *code = c;
    return -1;
  };
  if (!item) return refuse(PB_RESULT_FAILED);
  const uint32_t verb = item->Verb;
  ComMotorRecord* r = ComMotor_Get(item->Index);
  switch (verb) {
    case PB_VERB_EDIT:
      if (!r) return refuse(PB_RESULT_ACCESS);
      break;
    case PB_VERB_CMD: break;
    case PB_VERB_RESTORE:
      if (item->Index < 1 || item->Index > COMMOTOR_STATIC_LAST) return refuse(PB_RESULT_INDEX);
      if (!r) return refuse(PB_RESULT_CREATE);
      break;
    default: return refuse(PB_RESULT_ACCESS);
  }
  if (!item->Values) return refuse(PB_RESULT_FAILED);
  const bool restore = verb == PB_VERB_RESTORE;
  bool cmd = false, segments = false;
  int count = 0;
  // Starting from the record's values, a request carrying only one of Segments and SegmentSize is
  // checked against the current value of the other. With 12 segments, SegmentSize 200 gives 13 x
  // 200 = 2600 and is refused.
  int newSegments = r ? r->Segments : 0, newSize = r ? r->SegmentSize : 0;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    count++;
    switch (v->ColumnId) {
      case COMMOTOR_COL_I:
      // The row number and the identity list are never written.
      case COMMOTOR_COL_NOTCONNECTEDTELEGRAMS: return refuse(PB_RESULT_VALUES);
      // Active and Flags are taken only from a restore; outside it, Active changes through RUN,
      // STOP and PAUSE.
      case COMMOTOR_COL_ACTIVE:
      case COMMOTOR_COL_FLAGS:
        if (!restore) return refuse(PB_RESULT_NOT_WRITABLE);
        break;
      case COMMOTOR_COL_ACTIVATED: return refuse(PB_RESULT_NOT_WRITABLE);
      case COMMOTOR_COL_TYPE:
        // Type may only be repeated with its current known value, so a row's type cannot change
        // through a put.
        if (verb == PB_VERB_CMD || !r || v->Value.Int != r->Type || !comMotor_IsKnownType(v->Value.Int))
          return refuse(PB_RESULT_VALUES);
        break;
      case COMMOTOR_COL_PARENT:
        if (!restore && ComMotor_IndexStatus(v->Value.Int) == 0) return refuse(PB_RESULT_VALUES);
        break;
      case COMMOTOR_COL_CMD: cmd = true; break;
      case COMMOTOR_COL_SEGMENTS:
        segments = true;
        newSegments = v->Value.Int;
        break;
      case COMMOTOR_COL_SEGMENTSIZE:
        segments = true;
        newSize = v->Value.Int;
        break;
      case COMMOTOR_COL_ACCESSLEVEL:
        // Who may lock a motor away from others: only the system level.
        if (!restore && !PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return refuse(PB_RESULT_ACCESS);
        break;
      default: break;
    }
  }
  // A command must come alone and with the CMD verb.
  if (cmd && (count != 1 || verb != PB_VERB_CMD)) return refuse(PB_RESULT_VALUES);
  if (segments && r && r->Type == COMMOTOR_TYPE_ZEBCOM) {
    // Segment settings are refused while the expansion-bus motor is active.
    if (r->Motor && ZEBCOM_Motor_Is_Active(r->Motor) > 0) return refuse(PB_RESULT_VALUES);
    // The segment count is bounded first, so newSegments + 1 is at most 129 and the product is
    // formed in 64 bits.
    if (newSegments < 1 || newSegments > COMMOTOR_MAX_SEGMENTS || newSize < 1 ||
        static_cast<long long>(newSegments + 1) * newSize >= COMMOTOR_MAX_CYCLE_MS)
      return refuse(PB_RESULT_VALUES);
  }
  *code = PB_RESULT_OK;
  return 0;
}

// Only static rows are written to the database; higher rows change in memory only. Each value is
// then applied through comMotor_SetField, which may also set the motor.
int comMotor_Edit(PutRequestItem* item, int* code) {
  if (!item || !item->Values) {
    *code = -1;
    return -1;
  }
  if (item->Index <= COMMOTOR_STATIC_LAST &&
      PBDBHandler_WriteReq(DBINTERF_PARBANK, ResourceType_Table(&ComMotor_Type), item) != 0) {
    *code = -1;
    return -1;
  }
  for (const PutValue* v = item->Values; v; v = v->Next) comMotor_SetField(item->Index, v);
  *code = PB_RESULT_OK;
  return 0;
}

int comMotor_Restore(PutRequestItem* item, int* code) {
  if (!item || !item->Values) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  // Rows above the static range are accepted and left unchanged.
  if (item->Index > COMMOTOR_STATIC_LAST) {
    *code = PB_RESULT_OK;
    return 0;
  }
  // A restore never creates a row; Index is reset to 0 along with the CREATE result.
  if (!ComMotor_Get(item->Index)) {
    *code = PB_RESULT_CREATE;
    item->Index = 0;
    return -1;
  }
  // Default values fill the columns the request leaves out, so the stored row is complete before
  // it is written.
  if (PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) != 0 ||
      PBDBHandler_WriteReq(DBINTERF_PARBANK, ResourceType_Table(&ComMotor_Type), item) != 0) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  for (const PutValue* v = item->Values; v; v = v->Next) comMotor_SetField(item->Index, v);
  *code = PB_RESULT_OK;
  return 0;
}

int comMotor_Cmd(PutRequestItem* item, int* code) {
  const PutValue* v = item ? item->Values : nullptr;
  if (!v || v->ColumnId != COMMOTOR_COL_CMD) {
    *code = PB_RESULT_UNKNOWN_CMD;
    return -1;
  }
  const int i = item->Index;
  if (!ComMotor_Get(i)) {
    *code = PB_RESULT_INDEX;
    return -1;
  }
  // A missing text matches no verb and goes on to the Modbus tools.
  const char* cmd = v->Value.Text ? v->Value.Text : "";
  // RUN and STOP keep Active in the database; PAUSE only in memory.
  int value = -1, store = 0, c = 0;
  if (strcmp(cmd, "RUN") == 0) {
    TVLOG_INFO("Activating ComMotor(%d)", i);
    value = 1;
    store = 1;
    if (!commotor_Active(i, value, store, &c)) TVLOG_ERROR("Error Activating ComMotor(%d)", i);
  } else if (strcmp(cmd, "STOP") == 0) {
    TVLOG_INFO("Stopping ComMotor(%d)", i);
    value = 0;
    store = 1;
    if (!commotor_Active(i, value, store, &c)) TVLOG_ERROR("Error Stopping ComMotor(%d)", i);
  } else if (strcmp(cmd, "PAUSE") == 0) {
    TVLOG_INFO("Pausing ComMotor(%d)", i);
    value = 0;
    if (!commotor_Active(i, value, store, &c)) TVLOG_ERROR("Error Pausing ComMotor(%d)", i);
  }
  // value stays -1 only when the text was none of RUN, STOP or PAUSE.
  if (value >= 0) {
    *code = c;
    return c == 0 ? 0 : -1;
  }
  // Any other text is offered to MBus_Tools_Command, which sets the code when it takes it.
  if (MBus_Tools_Command(i, cmd, code)) return *code == 0 ? 0 : -1;
  *code = PB_RESULT_UNKNOWN_CMD;
  return -1;
}

// Puts the static records back to the values the schema steps insert, then drops the version entry
// and the table. The update steps therefore rebuild the table from version 1 at the next start.
int comMotor_EraseAll() {
  sqlite3* db = DBInterf_GetDb(DBINTERF_PARBANK);
  if (!db) {
    TVLOG_ERROR("Error, could not get handle to the parameter database!");
    return -1;
  }
  // Indexed by row number; entry 0 is not used.
  static const int types[] = {0, 6, 1, 2, 3, 10};
  for (int i = 1; i <= COMMOTOR_STATIC_LAST; i++) {
    ComMotorRecord* r = ComMotor_Get(i);
    if (!r) continue;
    r->Type = types[i];
    // Rows 1..4 active and row 5 inactive, matching the schema's inserts.
    r->Active = i <= 4 ? 1 : 0;
    const bool zeb = i == 1;
    r->Baudrate = zeb ? 460800 : 0;
    r->Bits = zeb ? 8 : 0;
    r->StopBits = zeb ? 1 : 0;
    r->Parity = 0;
    r->Segments = zeb ? 12 : 0;
    r->SegmentSize = zeb ? 20 : 0;
    r->AccessLevel = 50;
    r->Flags = 0;
  }
  const char* table = ResourceType_Table(&ComMotor_Type);
  char sql[160];
  int version = 0;
  // The version row is deleted only when the table has a version above 0; a failed delete stops
  // before the drop.
  if (DBInterf_GetTableVersion(db, table, &version) == 0 && version > 0) {
    snprintf(sql, sizeof sql, "DELETE FROM table_versions WHERE table_name='%s';", table);
    int rc = DBInterf_Exec(db, sql);
    if (rc != 0) {
      TVLOG_ERROR("Failed to delete version for the table %s in the database pbank, error: %d", table, rc);
      return -1;
    }
  }
  snprintf(sql, sizeof sql, "DROP TABLE %s;", table);
  int rc = DBInterf_Exec(db, sql);
  if (rc != 0) {
    TVLOG_ERROR("Failed to drop the table %s from the database pbank, error: %d", table, rc);
    return -1;
  }
  return 0;
}

int comMotor_PostInit() {
  // Runs only during a system restore that restores everything; otherwise nothing is done.
  if (!System_IsSystemRestoreRunning() || !System_IsRestoringAll()) return 0;
  if (!ComMotor_SetDefaultSettingsFromDb())
    TVLOG_ERROR("Failed to start static motor(s) and/or set values from db after restore");
  ComMotorRecord* r = ComMotor_Get(1);
  // Polls row 1's motor once a second for up to 10 s. A motor that does not come up is only
  // logged, and the result is 0 either way.
  if (r && r->Active == 1) {
    bool seen = false;
    for (int k = 0; k < 10 && !seen; k++) {
      seen = r->Motor && ZEBCOM_Motor_Is_Active(r->Motor) > 0;
      if (!seen) sleep(1);
    }
    if (!seen) TVLOG_INFO("ZEBCOM_Motor did not start within %d s", 10);
  }
  return 0;
}

int comMotor_BackupPrint(int i, int capacity, char* buffer, int* length) {
  // Rows whose index status is not 0 give no backup text.
  if (ComMotor_IndexStatus(i) != 0) return 0;
  return System_CommonBackupFunc(i, capacity, buffer, length, PBResourceUtil_NoBackupData, ComMotor_Type.Columns,
                                 "COMMOTOR");
}

}  // namespace

// Column table of the type. The COMMOTOR_STAT macro gives each statistics column the same
// memory-only int shape with default 0.
const ColumnDef ComMotor_Columns[] = {
    PB_Column(COMMOTOR_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_TYPE, "Type", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_PARENT, "Parent", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(-1),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_NAME, "Name", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_ACTIVE, "Active", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(1),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_ACTIVATED, "Activated", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(1),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_INITIALIZED, "Initialized", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(COMMOTOR_COL_TYPEID, "TypeID", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_SCRIPTSTATUS, "ScriptStatus", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_MSG, "Msg", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_FILENAME, "FileName", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_MEM, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_USAGECNT, "UsageCnt", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_BAUDRATE, "Baudrate", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_BITS, "Bits", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_PARITY, "Parity", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_STOPBITS, "StopBits", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_TELEGRAMCNT, "TelegramCnt", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_SEGMENTS, "Segments", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_SEGMENTSIZE, "SegmentSize", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
#define COMMOTOR_STAT(ID, NAME) \
  PB_Column(ID, NAME, PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A)
    COMMOTOR_STAT(COMMOTOR_COL_TRANSMITTED, "Transmitted"),
    COMMOTOR_STAT(COMMOTOR_COL_RECEIVED, "Received"),
    COMMOTOR_STAT(COMMOTOR_COL_TIMESTAMP, "Timestamp"),
    COMMOTOR_STAT(COMMOTOR_COL_NOTSENT, "NotSent"),
    COMMOTOR_STAT(COMMOTOR_COL_NOTRECEIVED, "NotReceived"),
    COMMOTOR_STAT(COMMOTOR_COL_ALARMSTATUS, "AlarmStatus"),
    COMMOTOR_STAT(COMMOTOR_COL_TIMEOUT, "Timeout"),
    COMMOTOR_STAT(COMMOTOR_COL_BADCRC, "BadCRC"),
    COMMOTOR_STAT(COMMOTOR_COL_BADFORMAT, "BadFormat"),
    COMMOTOR_STAT(COMMOTOR_COL_BADSEGMENT, "BadSegment"),
    COMMOTOR_STAT(COMMOTOR_COL_BADSEGMENTTIME, "BadSegmentTime"),
    COMMOTOR_STAT(COMMOTOR_COL_UNDEFINEDERRORS, "UndefinedErrors"),
    COMMOTOR_STAT(COMMOTOR_COL_ERRORS, "Errors"),
    COMMOTOR_STAT(COMMOTOR_COL_RECEIVEOK, "ReceiveOk"),
    COMMOTOR_STAT(COMMOTOR_COL_USEDDEVS, "UsedDevs"),
    COMMOTOR_STAT(COMMOTOR_COL_NEWDEVS, "NewDevs"),
    COMMOTOR_STAT(COMMOTOR_COL_USEDTELEGRAMS, "UsedTelegrams"),
    COMMOTOR_STAT(COMMOTOR_COL_NEWTELEGRAMS, "NewTelegrams"),
    COMMOTOR_STAT(COMMOTOR_COL_FREETELEGRAMS, "FreeTelegrams"),
    COMMOTOR_STAT(COMMOTOR_COL_DEVDEFS, "DevDefs"),
    COMMOTOR_STAT(COMMOTOR_COL_FREEBUFFERS, "FreeBuffers"),
#undef COMMOTOR_STAT
    PB_Column(COMMOTOR_COL_NOTCONNECTEDTELEGRAMS, "NotConnectedTelegrams", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM,
              PB_DefaultInt(0), 0),
    PB_Column(COMMOTOR_COL_VERBOSEBUFFER, "VerboseBuffer", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultPtr(""), 0),
    PB_Column(COMMOTOR_COL_VERBOSEBUFFERSIZE, "VerboseBufferSize", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM,
              PB_DefaultInt(0), 0),
    PB_Column(COMMOTOR_COL_VERBOSEBUFFERSETTINGS, "VerboseBufferSettings", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM,
              PB_DefaultInt(0), 0),
    PB_Column(COMMOTOR_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_ColumnEnd(),
};

// A const object at namespace scope has internal linkage in C++; declaring it extern first gives
// the definition below external linkage.
extern const ResourceTypeDesc ComMotor_Type;
// The type's work in the application motor's second.
constexpr ResourceSecondWork comMotor_PerSecond[] = {
    {.Step = ResourceSecondStep::BusStatus, .Order = 2, .Run = ComMotor_UpdateStatistics},
    {},
};

// Wires the hooks in this file into the generic resource code: slots, value reads and prints,
// schema steps, put handlers, the after-load step and the per-second statistics.
const ResourceTypeDesc ComMotor_Type = {
    .Keyword = "COMMOTOR",
    .Columns = ComMotor_Columns,
    .Capacity = COMMOTOR_MAX,
    .StructId = COMMOTOR_STRUCT_ID,
    .Slots = {.Get = comMotor_Slot, .Alloc = comMotor_AllocSlot, .Free = comMotor_Free, .Apply = comMotor_Apply,
              .Load = comMotor_Load},
    .GetValue = comMotor_GetValue,
    .PrintJson = comMotor_PrintJson,
    .PrintFlat = comMotor_PrintFlat,
    .Updates = comMotor_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = {{ResourceAccess::Row, ResourceAccess::Refused, ResourceAccess::Refused, ResourceAccess::System,
                ResourceAccess::Open, ResourceAccess::Refused, ResourceAccess::Refused}},
    .AccessLevelColumn = COMMOTOR_COL_ACCESSLEVEL,
    .ExtraAccess = ResourceType_SystemModeRestore,
    .RestoreIntoTaken = true,
    .AfterLoad = comMotor_PostInit,
    .PutEdit = comMotor_Edit,
    .PutVerify = comMotor_Verify,
    .PutCmd = comMotor_Cmd,
    .PutRestore = comMotor_Restore,
    .Own = {.InitDataHandler = comMotor_InitData, .BackupPrint = comMotor_BackupPrint, .EraseAll = comMotor_EraseAll},
    .PerSecond = comMotor_PerSecond,
};
RESOURCE_TYPE_TIMED(ComMotor_Type);

int ComMotor_Register() {
  // Sub motors (higher rows) go before the main motor whose definitions they share.
  for (int i = COMMOTOR_MAX; i >= 1; i--) comMotor_Free(i);
  // The type number is kept for ComMotor_GetResourceTypeNumber.
  comMotor_TypeNumber = ParBank_RegisterResourceType(&ComMotor_Type);
  return comMotor_TypeNumber;
}
int ComMotor_Init() { return ComMotor_Register(); }
int ComMotor_GetResourceTypeNumber() { return comMotor_TypeNumber; }

int ComMotor_IndexStatus(int i) { return ResourceType_IndexStatus(&ComMotor_Type, i); }
// Goes through the generic resource lookup rather than reading comMotor_Slots directly.
ComMotorRecord* ComMotor_Get(int i) {
  return static_cast<ComMotorRecord*>(ResourceType_Object(&ComMotor_Type, i));
}

// calloc zeroes every other field. Any record already at the index is freed, and its motor
// released, before the new one takes the slot.
ComMotorRecord* ComMotor_Alloc(int i) {
  if (i < 1 || i > COMMOTOR_MAX) return nullptr;
  auto* r = static_cast<ComMotorRecord*>(calloc(1, sizeof(ComMotorRecord)));
  if (!r) return nullptr;
  r->StructID = COMMOTOR_STRUCT_ID;
  r->Index = i;
  r->Parent = -1;
  r->VerboseBufferSize = 10000;
  comMotor_Free(i);
  comMotor_Slots[i] = r;
  return r;
}

void* ComMotor_GetMotor(int i) {
  ComMotorRecord* r = ComMotor_Get(i);
  return r ? r->Motor : nullptr;
}
void* ComMotor_GetZEBCOMMotor(int i) {
  ComMotorRecord* r = ComMotor_Get(i);
  return r && r->Type == COMMOTOR_TYPE_ZEBCOM ? r->Motor : nullptr;
}
int ComMotor_GetType(int i) {
  ComMotorRecord* r = ComMotor_Get(i);
  return r ? r->Type : -1;
}
int ComMotor_GetRecordType(const ComMotorRecord* r) { return r && r->StructID == COMMOTOR_STRUCT_ID ? r->Type : -1; }

// The first static row of the type, or -1.
int ComMotor_FindByType(int type) {
  for (int i = 1; i <= COMMOTOR_STATIC_LAST; i++) {
    ComMotorRecord* r = ComMotor_Get(i);
    if (r && r->Type == type) return i;
  }
  return -1;
}

// The stored Active flag, not whether the motor is actually running.
int ComMotor_IsActive(int i) {
  ComMotorRecord* r = ComMotor_Get(i);
  return r && r->Active == 1 ? 1 : 0;
}
int ComMotor_SetInitialized(int i) {
  ComMotorRecord* r = ComMotor_Get(i);
  if (!r) return 0;
  r->Initialized = 1;
  return 1;
}
int ComMotor_GetTelegramCnt(int i) {
  ComMotorRecord* r = ComMotor_Get(i);
  return r ? r->TelegramCnt : -1;
}

// Does nothing when the record already has a motor. A row that names itself as parent gets no
// parent. A parent of the same family that has a motor yields a sub motor sharing its definitions;
// otherwise a main motor is made. Types outside both families get no motor and return 0.
int ComMotor_CreateMotor(int i) {
  ComMotorRecord* r = ComMotor_Get(i);
  if (!r || r->Motor) return 0;
  ComMotorRecord* parent = r->Parent != i ? ComMotor_Get(r->Parent) : nullptr;
  if (comMotor_IsFieldBus(r->Type)) {
    void* main = parent && comMotor_IsFieldBus(parent->Type) ? parent->Motor : nullptr;
    r->Motor = main ? GFBI_Motor_CreateSub(main) : GFBI_Motor_CreateMain();
    // A Modbus TCP row counts as initialized once its TCP object and COM object exist.
    if (r->Type == COMMOTOR_TYPE_MODBUSTCP && r->Motor && GFBI_Motor_CreateModbusTcpObject(r->Motor, i) &&
        GFBI_Motor_GetCOM(r->Motor))
      r->Initialized = 1;
  } else if (r->Type == COMMOTOR_TYPE_ZEBCOM) {
    void* main = parent && parent->Type == COMMOTOR_TYPE_ZEBCOM ? parent->Motor : nullptr;
    r->Motor = main ? ZEBCOM_Motor_CreateSub(main) : ZEBCOM_Motor_CreateMain();
    // The verbose buffer gets one byte less than VerboseBufferSize; when it cannot be made, the
    // size reads 0.
    if (r->Motor && !ZEBCOM_Motor_CreateVerboseObject(r->Motor, r->VerboseBufferSize - 1)) r->VerboseBufferSize = 0;
  }
  return r->Motor ? 1 : 0;
}

// 1 on success, 0 refused with the reason in code, which may be null. The field-bus row of type 10
// and the expansion bus on row 1 exclude each other through each other's stored Active flag. A row
// that is already active may still be run again.
int commotor_Active(int i, int value, int store, int* code) {
  int dummy = 0;
  if (!code) code = &dummy;
  ComMotorRecord* r = ComMotor_Get(i);
  if (!r) {
    *code = PB_RESULT_INDEX;
    return 0;
  }
  auto refuse = [&](int c) {
    *code = c;
    return 0;
  };
  switch (r->Type) {
    case COMMOTOR_TYPE_GFBI2:
    case COMMOTOR_TYPE_GFBI10:
      // A type-2 field bus will not start while the Modbus RTU slave is active or running.
      if (value == 1 && r->Type == COMMOTOR_TYPE_GFBI2 && (ModbusSlave_GetRtuActive() || ModbusSlave_IsRtuSlaveRunning())) {
        TVLOG_ERROR("Modbus RTU slave is activated!");
        return refuse(23);
      }
      if (value == 1 && r->Type == COMMOTOR_TYPE_GFBI10 && r->Active != 1 && ComMotor_IsActive(1)) {
        TVLOG_ERROR("ZeBCom is activated!");
        return refuse(34);
      }
      [[fallthrough]];
    case COMMOTOR_TYPE_GFBI1:
    case COMMOTOR_TYPE_MODBUSTCP:
      if (value == 1) {
        if (!GFBI_Motor_Run(r->Motor)) return refuse(30);
      } else if (value == 0) {
        if (!GFBI_Motor_Stop(r->Motor)) return refuse(31);
      } else {
        return refuse(PB_RESULT_VALUES);
      }
      break;
    case COMMOTOR_TYPE_ZEBCOM:
      // The expansion bus refuses a switch to the state it already holds, so a second RUN or STOP
      // fails.
      if (value == r->Active) return refuse(PB_RESULT_VALUES);
      if (value == 1) {
        if (ComMotor_IsActive(5) && r->Active != 1) {
          TVLOG_ERROR("GFBI 3 is activated!");
          return refuse(35);
        }
        if (!ZEBCOM_Motor_Run(r->Motor)) return refuse(30);
      } else if (value == 0) {
        if (!ZEBCOM_Motor_Stop(r->Motor, 1)) return refuse(31);
      } else {
        return refuse(PB_RESULT_VALUES);
      }
      break;
    default: return refuse(PB_RESULT_VALUES);
  }
  // Active changes in memory even when the value is not stored, which is how PAUSE works.
  r->Active = value;
  // Only static rows are stored, and not during a full restore in system mode. A failed write
  // returns 0 although the motor has already switched.
  if (store && i <= COMMOTOR_STATIC_LAST && !(PBAccess_IsSystemMode() && System_IsRestoringAll())) {
    PutRequestItem* item = PBReqPutParser_NewRequest(ComMotor_Type.Columns, i, PB_VERB_EDIT, PB_ALLOC_HEAP);
    int rc = -1;
    if (item && PBReqPutParser_AddIntValue(item, COMMOTOR_COL_ACTIVE, PB_ALLOC_HEAP, value))
      rc = PBDBHandler_WriteReq(DBINTERF_PARBANK, ResourceType_Table(&ComMotor_Type), item);
    if (item) PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
    if (rc != 0) {
      TVLOG_ERROR("Failed to store Active of ComMotor(%d)", i);
      return refuse(PB_RESULT_FAILED);
    }
  }
  *code = PB_RESULT_OK;
  return 1;
}

// Each wrapper returns 0 on success and -1 otherwise, and drops the result code.
int ComMotor_Run(int i) { return commotor_Active(i, 1, 1, nullptr) ? 0 : -1; }
int ComMotor_Stop(int i) { return commotor_Active(i, 0, 1, nullptr) ? 0 : -1; }
int ComMotor_Pause(int i) { return commotor_Active(i, 0, 0, nullptr) ? 0 : -1; }

// The six settings are pushed in order, and the first refusal stops the rest. The motor is then
// run only when its row is active and row 5 is not; otherwise it is marked disabled.
int ComMotor_SetDefaultZeBComSettingsFromDb(ComMotorRecord* r) {
  if (!r || r->StructID != COMMOTOR_STRUCT_ID) return 0;
  struct Step {
    int (*Set)(void*, int);
    int32_t Value;
    const char* Error;
  };
  const Step steps[] = {{ZEBCOM_Motor_SetDefBaudrate, r->Baudrate, "Failed to set Baudrate"},
                        {ZEBCOM_Motor_SetBits, r->Bits, "Failed to set Bits"},
                        {ZEBCOM_Motor_SetParity, r->Parity, "Failed to set Parity"},
                        {ZEBCOM_Motor_SetStopbits, r->StopBits, "Failed to set Stopbits"},
                        {ZEBCOM_Motor_SetNumberOfSegments, r->Segments, "Failed to set Number of segments"},
                        {ZEBCOM_Motor_SetSegmentLength, r->SegmentSize, "Failed to set Segment size"}};
  for (const Step& s : steps)
    if (!s.Set(r->Motor, s.Value)) {
      TVLOG_ERROR("%s", s.Error);
      return 0;
    }
  if (r->Active != 1 || ComMotor_IsActive(5)) {
    ZEBCOM_Motor_SetLeagalyDisabled(r->Motor, 1);
  } else if (!ZEBCOM_Motor_Run(r->Motor)) {
    TVLOG_ERROR("Failed to start(RUN) ZEBCOM motor");
    return 0;
  }
  return 1;
}

int ComMotor_SetDefaultSettingsFromDb() {
  // Each static row is handled. A missing row is logged and the rest still go ahead, and the
  // result is 1 in every case.
  for (int i = 1; i <= COMMOTOR_STATIC_LAST; i++) {
    ComMotorRecord* r = ComMotor_Get(i);
    if (!r) {
      TVLOG_ERROR("Failed to start static motor(s) and/or set values from db");
      continue;
    }
    if (comMotor_IsFieldBus(r->Type)) {
      if (r->Active == 1 && !GFBI_Motor_Run(r->Motor)) TVLOG_ERROR("Failed to start(RUN) GFBI motor %d", i);
    } else if (r->Type == COMMOTOR_TYPE_ZEBCOM) {
      ComMotor_SetDefaultZeBComSettingsFromDb(r);
    }
  }
  return 1;
}

// Runs in the application motor's second through comMotor_PerSecond. Rows without a motor are
// skipped.
void ComMotor_UpdateStatistics() {
  for (int i = 1; i <= COMMOTOR_MAX; i++) {
    ComMotorRecord* r = ComMotor_Get(i);
    if (!r || !r->Motor) continue;
    int32_t* s = r->Stats;
    auto at = [&](int column) -> int32_t& { return s[column - COMMOTOR_COL_TRANSMITTED]; };
    if (comMotor_IsFieldBus(r->Type)) {
      // Field-bus statistics live in the devices; the motor gives its counts only.
      const int keep[] = {COMMOTOR_COL_NOTSENT, COMMOTOR_COL_ALARMSTATUS, COMMOTOR_COL_RECEIVEOK};
      int32_t kept[3];
      for (int k = 0; k < 3; k++) kept[k] = at(keep[k]);
      for (int c = COMMOTOR_COL_TRANSMITTED; c <= COMMOTOR_COL_FREEBUFFERS; c++) at(c) = 0;
      for (int k = 0; k < 3; k++) at(keep[k]) = kept[k];
      at(COMMOTOR_COL_USEDDEVS) = GFBI_Motor_GetDevCount(r->Motor);
      at(COMMOTOR_COL_DEVDEFS) = GFBI_Motor_GetDefCount(r->Motor);
    } else if (r->Type == COMMOTOR_TYPE_ZEBCOM) {
      static const struct {
        int Column, Code;
      } map[] = {{COMMOTOR_COL_TRANSMITTED, 15}, {COMMOTOR_COL_RECEIVED, 16},      {COMMOTOR_COL_TIMESTAMP, 18},
                 {COMMOTOR_COL_NOTRECEIVED, 17}, {COMMOTOR_COL_BADCRC, 22},        {COMMOTOR_COL_BADFORMAT, 23},
                 {COMMOTOR_COL_BADSEGMENT, 20},  {COMMOTOR_COL_BADSEGMENTTIME, 21}, {COMMOTOR_COL_UNDEFINEDERRORS, 25},
                 {COMMOTOR_COL_ERRORS, 24},      {COMMOTOR_COL_USEDDEVS, 1},        {COMMOTOR_COL_NEWDEVS, 2},
                 {COMMOTOR_COL_USEDTELEGRAMS, 3}, {COMMOTOR_COL_NEWTELEGRAMS, 4},   {COMMOTOR_COL_FREETELEGRAMS, 5},
                 {COMMOTOR_COL_DEVDEFS, 6},      {COMMOTOR_COL_FREEBUFFERS, 7}};
      // Each column is read from the master status under its code. NotSent, AlarmStatus and
      // ReceiveOk are not in the map and keep their values, and Timeout is held at 0.
      for (const auto& e : map) at(e.Column) = ZEBCOM_Motor_GetMasterStatus(r->Motor, e.Code, 0);
      at(COMMOTOR_COL_TIMEOUT) = 0;
    }
  }
}
