// The DEVTYPEDEF resource type: device types made available from definition files among the file
// resources. Each row names the file, the kind of motor and the COMMOTOR whose motor compiles and
// keeps the definition; the row shows the outcome of the last compilation and, through the motor,
// the loaded definition's name, type id, line settings and use. A type cannot be compiled again
// or removed while devices use it. Application-motor thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BackupRestoreState.h"
#include "ComMotor.h"
#include "DevTypeDef.h"
#include "FileRes.h"
#include "FileUtils.h"
#include "GfbiMotor.h"
#include "Log.h"
#include "PBResourceUtil.h"
#include "ParserPrint.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ResourcesScript.h"
#include "ScriptServices.h"
#include "StringRes.h"
#include "Zebcom.h"
#include "ZebcomMotor.h"

// The descriptor is defined further down; the handlers above it refer to it through devTypeDef_Get
// and the table writes.
extern const ResourceTypeDesc DevTypeDef_Type;

namespace {

// This tag is stamped into each record when it is allocated, and it is declared as the type's
// struct id in DevTypeDef_Type.
constexpr uint32_t DEVTYPEDEF_STRUCT_ID = 0x44544445;
// Slots run from 1 to DEVTYPEDEF_MAX. Every loop in this file walks that range, and slot 0 of
// devTypeDef_Slots stays unused.
constexpr int DEVTYPEDEF_MAX = 256;
constexpr int DEVTYPEDEF_MSG_SIZE = 4096;

// The column table, devTypeDef_GetValue and the put handlers all share these column ids, which
// start at 1 with the row index.
enum : int {
  DTD_COL_I = 1, DTD_COL_TYPE, DTD_COL_NAME, DTD_COL_TYPEID, DTD_COL_SCRIPTSTATUS, DTD_COL_MSG, DTD_COL_FILERES,
  DTD_COL_GFBIMOTOR, DTD_COL_USAGECNT, DTD_COL_BAUDRATE, DTD_COL_BITS, DTD_COL_PARITY, DTD_COL_STOPBITS,
  DTD_COL_TELEGRAMCNT, DTD_COL_CMD, DTD_COL_ACCESSLEVEL, DTD_COL_WACCESS, DTD_COL_CNT, DTD_COL_FLAGS,
};

// Type decides which motor API handles Def: the types devTypeDef_IsFieldBus accepts go to the GFBI
// calls, and type 6 goes to the ZEBCOM calls. Def stays null until a compilation succeeds, and it
// is null again after a successful removal.
struct DevTypeDefRecord {
  uint32_t StructID;
  int32_t ScriptStatus;  // 0 compiled, 1 missing file, 3 failed or duplicate type id, 4 not compiled yet
  char Msg[DEVTYPEDEF_MSG_SIZE];
  int32_t FileRes;
  int32_t GFBIMotor;
  int32_t Type;
  void* Def;  // owned by the motor's definition list
  int32_t AccessLevel;
  int32_t Flags;
};

DevTypeDefRecord* devTypeDef_Slots[DEVTYPEDEF_MAX + 1];
// Holds -1 until DevTypeDef_Register has registered the type.
int devTypeDef_TypeNumber = -1;

// The table keeps only i, Type, FileRes, GFBIMotor and AccessLevel; every other column lives in
// memory. The zero entry ends the list.
const TableUpdateStep devTypeDef_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS DEVTYPEDEF ('i' INTEGER key, 'Type' INTEGER, 'FileRes' INTEGER, 'GFBIMotor' "
     "INTEGER, 'AccessLevel' INTEGER, UNIQUE(i));",
     nullptr},
    {0, nullptr, nullptr},
};

// devTypeDef_IsKnownType adds 6, the only type routed to the ZEBCOM motor. Verify refuses any
// other number, and Parse loads nothing for it.
bool devTypeDef_IsFieldBus(int type) { return type == 1 || type == 2 || type == 3 || type == 10; }
bool devTypeDef_IsKnownType(int type) { return devTypeDef_IsFieldBus(type) || type == 6; }

// A null result means the index holds no row; every lookup in this file relies on that instead of
// reading devTypeDef_Slots directly.
DevTypeDefRecord* devTypeDef_Get(int i) {
  return static_cast<DevTypeDefRecord*>(ResourceType_Object(&DevTypeDef_Type, i));
}


// The motor that keeps the definitions of a row: the COMMOTOR row GFBIMotor.
void* devTypeDef_Motor(const DevTypeDefRecord* r) { return ComMotor_GetMotor(r->GFBIMotor); }

// Returns 1 when nothing is loaded, otherwise the motor's result. Def is cleared only when the
// motor reports success, so after a failed removal the row still points at its definition.
int devTypeDef_RemoveLoaded(DevTypeDefRecord* r) {
  if (!r->Def) return 1;
  void* motor = devTypeDef_Motor(r);
  int ok = devTypeDef_IsFieldBus(r->Type) ? GFBI_Motor_RemoveDef(motor, r->Def) : ZEBCOM_Motor_RemoveDef(motor, r->Def);
  if (ok) r->Def = nullptr;
  return ok;
}

// 0 stands for "no row or nothing loaded", so a comparison of ids must skip unloaded rows, as the
// loops below do.
unsigned devTypeDef_DefTypeId(const DevTypeDefRecord* r) {
  if (!r || !r->Def) return 0;
  void* motor = devTypeDef_Motor(r);
  return devTypeDef_IsFieldBus(r->Type) ? GFBI_Motor_GetDefTypeId(motor, r->Def) : ZEBCOM_Motor_GetDefTypeIDnr(motor, r->Def);
}

// What a loaded definition says of itself, whichever bus compiled it: an expansion-module
// definition keeps its type-id text, display name and use count in its own record.
const ZEBCOM_DevDef* devTypeDef_ZebDef(const DevTypeDefRecord* r) {
  return r && r->Def && r->Type == 6 ? static_cast<const ZEBCOM_DevDef*>(r->Def) : nullptr;
}
// A field-bus definition is asked through the GFBI call; for a ZEBCOM record the text is read from
// its TypeId field. Returns null when nothing is loaded.
const char* devTypeDef_TypeIdText(const DevTypeDefRecord* r) {
  if (!r || !r->Def) return nullptr;
  if (devTypeDef_IsFieldBus(r->Type)) return GFBI_Motor_GetDefTypeIdText(r->Def);
  const ZEBCOM_DevDef* z = devTypeDef_ZebDef(r);
  return z ? z->TypeId : nullptr;
}
// Returns null when nothing is loaded, or when a ZEBCOM definition has no value table.
StringRes* devTypeDef_DisplayName(const DevTypeDefRecord* r) {
  if (!r || !r->Def) return nullptr;
  if (devTypeDef_IsFieldBus(r->Type)) return GFBI_Motor_GetDefName(r->Def);
  const ZEBCOM_DevDef* z = devTypeDef_ZebDef(r);
  return z && z->ValueTable ? z->ValueTable->Name : nullptr;
}
// The field-bus count is read through a pointer that the motor hands out, and it is 0 when the
// motor gives none. The ZEBCOM count is the record's DeviceInstCount.
int devTypeDef_Usage(const DevTypeDefRecord* r) {
  if (!r || !r->Def) return 0;
  if (devTypeDef_IsFieldBus(r->Type)) {
    int32_t* n = GFBI_Motor_GetDefUsageCnt(r->Def);
    return n ? *n : 0;
  }
  const ZEBCOM_DevDef* z = devTypeDef_ZebDef(r);
  return z ? z->DeviceInstCount : 0;
}

// This is the raw slot for the resource table; the index range is not checked here.
void* devTypeDef_Slot(int i) { return devTypeDef_Slots[i]; }

// A new record starts as not compiled (status 4) with access level 100, the same defaults the
// column table declares.
void* devTypeDef_Alloc(int i) {
  return ResourceSlot_New(devTypeDef_Slots, i, DEVTYPEDEF_STRUCT_ID, [](DevTypeDefRecord* r) {
    r->ScriptStatus = 4;
    r->AccessLevel = 100;
    return true;
  });
}

// DevTypeDef_Free: the file resource is no longer in use; the record goes.
int devTypeDef_Free(int i) {
  // Returns -2 for an index outside 1..DEVTYPEDEF_MAX and 0 otherwise, empty slot included. Only
  // the record and the file's in-use flag are released. A loaded Def is not removed from its
  // motor, so callers remove it first, as devTypeDef_PutDelete does.
  if (i < 1 || i > DEVTYPEDEF_MAX) return -2;
  DevTypeDefRecord* r = devTypeDef_Slots[i];
  if (!r) return 0;
  if (r->FileRes > 0) FileRes_ClearFlagInUse(r->FileRes);
  free(r);
  devTypeDef_Slots[i] = nullptr;
  return 0;
}

// Changing FileRes moves the in-use flag. Going from 3 to 5 clears the flag on 3 and sets it on 5;
// writing 5 again just sets it again. Columns not listed here are ignored, so computed columns
// never change the record.
void devTypeDef_Apply(int i, const PutValue* v) {
  DevTypeDefRecord* r = devTypeDef_Get(i);
  if (!r || !v) return;
  switch (v->ColumnId) {
    case DTD_COL_TYPE: r->Type = v->Value.Int; break;
    case DTD_COL_FILERES:
      if (r->FileRes > 0 && r->FileRes != v->Value.Int) FileRes_ClearFlagInUse(r->FileRes);
      r->FileRes = v->Value.Int;
      if (r->FileRes > 0) FileRes_SetFlagInUse(r->FileRes);
      break;
    case DTD_COL_GFBIMOTOR: r->GFBIMotor = v->Value.Int; break;
    case DTD_COL_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

// The pointers returned may point at the static scratch int or the static text buffer, so a value
// must be read before the next call. An index above the maximum sets status 1; a missing row
// returns null with status 0.
const void* devTypeDef_GetValue(int i, int column, int* status) {
  static int32_t scratch;
  static char text[GFBI_TYPEID_SIZE + 1];
  if (!status) return nullptr;
  if (i > DEVTYPEDEF_MAX) {
    *status = 1;
    return nullptr;
  }
  *status = 0;
  DevTypeDefRecord* r = devTypeDef_Get(i);
  if (!r) return nullptr;
  auto num = [&](int32_t v) -> const void* {
    scratch = v;
    return &scratch;
  };
  // Line settings and telegram count come from a loaded field-bus definition only.
  void* gdef = r->Def && devTypeDef_IsFieldBus(r->Type) ? r->Def : nullptr;
  auto defInt = [&](int32_t* (*getter)(void*)) -> const void* {
    int32_t* p = gdef ? getter(gdef) : nullptr;
    return num(p ? *p : 0);
  };
  switch (column) {
    // The index is not stored in the record, so it is taken from the argument.
    case DTD_COL_I: return num(i);
    case DTD_COL_TYPE: return &r->Type;
    case DTD_COL_NAME: {
      StringRes* name = devTypeDef_DisplayName(r);
      const char* t = name ? StringRes_GetString(name, PBAccess_GetLanguage()) : nullptr;
      // Rows without a loaded name give an empty string, never null.
      return t ? t : "";
    }
    case DTD_COL_TYPEID: {
      const char* t = devTypeDef_TypeIdText(r);
      // The precision limits the copy to GFBI_TYPEID_SIZE characters, so the source text need not
      // be terminated within that length.
      snprintf(text, sizeof text, "%.*s", GFBI_TYPEID_SIZE, t ? t : "");
      return text;
    }
    case DTD_COL_SCRIPTSTATUS: return &r->ScriptStatus;
    // Double quotes are replaced with single quotes in the stored message itself, so the change
    // stays in the record for later reads.
    case DTD_COL_MSG:
      for (char* p = r->Msg; *p; ++p)
        if (*p == '"') *p = '\'';
      return r->Msg;
    case DTD_COL_FILERES: return &r->FileRes;
    case DTD_COL_GFBIMOTOR: return &r->GFBIMotor;
    // This goes through the public lookup by index, which gives 0 for an unloaded row.
    case DTD_COL_USAGECNT: return num(DevTypeDef_GetUsageCnt(i));
    // Each of these reads 0 when the row has no loaded field-bus definition or when the getter
    // returns no value.
    case DTD_COL_BAUDRATE: return defInt(GFBI_Motor_GetDefBaudrate);
    case DTD_COL_BITS: return defInt(GFBI_Motor_GetDefBits);
    case DTD_COL_PARITY: return defInt(GFBI_Motor_GetDefParity);
    case DTD_COL_STOPBITS: return defInt(GFBI_Motor_GetDefStopbits);
    case DTD_COL_TELEGRAMCNT: return defInt(GFBI_Motor_GetDefTelegramCount);
    case DTD_COL_ACCESSLEVEL: return &r->AccessLevel;
    // Reads 1 when PBAccess_HasLevel accepts the row's AccessLevel, and 0 otherwise.
    case DTD_COL_WACCESS: return num(PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)) ? 1 : 0);
    case DTD_COL_FLAGS: return &r->Flags;
    default: return nullptr;
  }
}

// Checks a put before any write and returns 0 or -1 with the code set. DELETE passes straight
// through; its usage check is in devTypeDef_PutDelete. NEW must carry exactly Type and FileRes.
// For example, Type 1 with FileRes 5 passes; adding AccessLevel makes the count 3, which is
// refused as missing; naming GFBIMotor is refused because DevTypeDef_New picks the motor.
int devTypeDef_Verify(PutRequestItem* item, int* code) {
  auto refuse = [&](int c) {
    *code = c;
    return -1;
  };
  if (!item) return refuse(PB_RESULT_FAILED);
  const uint32_t verb = item->Verb;
  DevTypeDefRecord* r = devTypeDef_Get(item->Index);
  // Verbs ordered after PB_VERB_TEMPLATE_EDIT are refused outright.
  if (verb > PB_VERB_TEMPLATE_EDIT) return refuse(PB_RESULT_ACCESS);
  if (verb == PB_VERB_DELETE) {
    *code = PB_RESULT_OK;
    return 0;
  }
  if (!item->Values) return refuse(PB_RESULT_FAILED);
  bool hasType = false, hasFile = false, hasMotor = false, hasCmd = false;
  int count = 0;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    count++;
    switch (v->ColumnId) {
      // The index column can never be written.
      case DTD_COL_I: return refuse(PB_RESULT_VALUES);
      case DTD_COL_TYPE:
        if (!devTypeDef_IsKnownType(v->Value.Int)) return refuse(PB_RESULT_VALUES);
        if (verb == PB_VERB_CMD) return refuse(PB_RESULT_ACCESS);
        hasType = true;
        break;
      case DTD_COL_FILERES:
        // A file can be set only once; a row that already names one refuses a new FileRes.
        if (r && r->FileRes > 0) return refuse(PB_RESULT_ACCESS);
        hasFile = true;
        break;
      case DTD_COL_GFBIMOTOR:
        // The motor index must lie in 0..99.
        if (v->Value.Int < 0 || v->Value.Int > 99) return refuse(PB_RESULT_VALUES);
        if (verb == PB_VERB_CMD) return refuse(PB_RESULT_ACCESS);
        hasMotor = true;
        break;
      case DTD_COL_FLAGS:
        if (verb == PB_VERB_NEW || verb == PB_VERB_CMD) return refuse(PB_RESULT_NOT_WRITABLE);
        break;
      case DTD_COL_ACCESSLEVEL:
        if (PBResourceUtil_VerifyAccessLevel(item, DTD_COL_ACCESSLEVEL, code) != 0) return -1;
        break;
      case DTD_COL_CMD: hasCmd = true; break;
      default: break;
    }
  }
  // Cmd must be the only value, and only in a CMD put.
  if (hasCmd && (count != 1 || verb != PB_VERB_CMD)) return refuse(PB_RESULT_VALUES);
  if (verb == PB_VERB_NEW && (!hasType || !hasFile || hasMotor || count != 2)) return refuse(PB_RESULT_MISSING);
  *code = PB_RESULT_OK;
  return 0;
}

int devTypeDef_PutNew(PutRequestItem* item, int* code) {
  // A result of -1 from New becomes a create error, and index 0 tells the caller that no row was
  // made.
  int i = DevTypeDef_New(item);
  if (i < 1) {
    *code = PB_RESULT_CREATE;
    item->Index = 0;
    return -1;
  }
  *code = PB_RESULT_OK;
  return i;
}

int devTypeDef_PutEdit(PutRequestItem* item, int* code) {
  // The table write comes first and memory changes only after it succeeds, so a failed write
  // leaves the row as it was.
  if (!item || !item->Values || PBResourceUtil_WriteItem(ResourceType_Table(&DevTypeDef_Type), item, nullptr) != 0) {
    *code = -1;
    return -1;
  }
  for (const PutValue* v = item->Values; v; v = v->Next) devTypeDef_Apply(item->Index, v);
  *code = PB_RESULT_OK;
  return 0;
}

int devTypeDef_PutDelete(PutRequestItem* item, int* code) {
  DevTypeDefRecord* r = item ? devTypeDef_Get(item->Index) : nullptr;
  if (!r) {
    *code = PB_RESULT_ACCESS;
    return -1;
  }
  // A loaded type that devices still use cannot be deleted. For a field-bus row, a motor that
  // gives no counter also refuses the delete; other rows use the general usage count.
  if (r->Def) {
    int32_t* used = devTypeDef_IsFieldBus(r->Type) ? GFBI_Motor_GetDefUsageCnt(r->Def) : nullptr;
    if (devTypeDef_IsFieldBus(r->Type) ? (!used || *used != 0) : DevTypeDef_GetUsageCnt(item->Index) != 0) {
      *code = PB_RESULT_ACCESS;
      return -1;
    }
  }
  // The row leaves the table before memory does. The loaded definition is then removed, and the
  // record is freed even if that removal fails, in which case the result reports failure.
  if (PBResourceUtil_WriteItem(ResourceType_Table(&DevTypeDef_Type), item, nullptr) != 0) {
    *code = PB_RESULT_FAILED;
    return -1;
  }
  int removed = devTypeDef_RemoveLoaded(r);
  devTypeDef_Free(item->Index);
  *code = removed ? PB_RESULT_OK : PB_RESULT_FAILED;
  return removed ? 0 : -1;
}

int devTypeDef_PutCmd(PutRequestItem* item, int* code) {
  const PutValue* v = item ? item->Values : nullptr;
  // Only a put whose first value is Cmd reaches the command check.
  if (!v || v->ColumnId != DTD_COL_CMD) {
    *code = PB_RESULT_UNKNOWN_CMD;
    return -1;
  }
  if (!devTypeDef_Get(item->Index)) {
    *code = PB_RESULT_INDEX;
    return -1;
  }
  // strncmp over 20 characters also compares the terminator of "PARSE", so only that exact word is
  // accepted.
  if (strncmp(v->Value.Text ? v->Value.Text : "", "PARSE", 20) != 0) {
    *code = PB_RESULT_UNKNOWN_CMD;
    return -1;
  }
  *code = DevTypeDef_Parse(item->Index, 0) == 0 ? PB_RESULT_OK : 6;
  return *code == PB_RESULT_OK ? 0 : -1;
}

int devTypeDef_PutRestore(PutRequestItem* item, int* code) {
  // The restore is handed to the common routine with the language-string hook, and the result is
  // read back from code.
  ResourceType_ExecRestore(&DevTypeDef_Type, item, code, PBResourceUtil_LangStringsHook);
  return *code == PB_RESULT_OK ? 0 : -1;
}

// The rows, each compiled as it is read (duplicates allowed) with its file in use; a reload
// compiles again what it reads.
int devTypeDef_InitData() {
  // Each loaded row is marked not compiled before parsing, so a path of Parse that sets no status,
  // such as a failed removal, leaves 4. Duplicates are allowed here with a warning. Returns the
  // loader's row count.
  int rows = ResourceType_LoadRows(&DevTypeDef_Type);
  for (int i = 1; i <= DEVTYPEDEF_MAX; i++) {
    DevTypeDefRecord* r = devTypeDef_Get(i);
    if (!r) continue;
    r->ScriptStatus = 4;
    DevTypeDef_Parse(i, 1);
  }
  return rows;
}

// A system restore's definitions are compiled once its rows are in.
int devTypeDef_PostInit() {
  // Outside a system restore nothing happens. During one, every row is compiled again with
  // duplicates allowed; failures are only logged, so the hook returns 0.
  if (!System_IsSystemRestoreRunning()) return 0;
  for (int i = 1; i <= DEVTYPEDEF_MAX; i++) {
    if (!devTypeDef_Get(i)) continue;
    int rc = DevTypeDef_Parse(i, 1);
    if (rc != 0) TVLOG_ERROR("DevTypeDef_Parse(%d) failed with error %d\n", i, rc);
  }
  return 0;
}

}  // namespace

// The five STORE_BOTH columns are the ones kept in the DEVTYPEDEF table and marked for backup. The
// STORE_MEM columns are made by devTypeDef_GetValue at read time. Cmd is stored nowhere and only
// drives devTypeDef_PutCmd.
const ColumnDef DevTypeDef_Columns[] = {
    PB_Column(DTD_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(DTD_COL_TYPE, "Type", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(DTD_COL_NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_MEM, PB_DefaultPtr(""), 0),
    PB_Column(DTD_COL_TYPEID, "TypeID", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_MEM, PB_DefaultPtr(""), 0),
    PB_Column(DTD_COL_SCRIPTSTATUS, "ScriptStatus", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(4), 0),
    PB_Column(DTD_COL_MSG, "Msg", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_MEM, PB_DefaultPtr(""), 0),
    PB_Column(DTD_COL_FILERES, "FileRes", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(DTD_COL_GFBIMOTOR, "GFBIMotor", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(DTD_COL_USAGECNT, "UsageCnt", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(DTD_COL_BAUDRATE, "BaudRate", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(DTD_COL_BITS, "Bits", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(DTD_COL_PARITY, "Parity", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(DTD_COL_STOPBITS, "StopBits", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(DTD_COL_TELEGRAMCNT, "TelegramCnt", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(DTD_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 0),
    PB_Column(DTD_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(100),
              PB_COLFLAG_BACKUP_A),
    PB_Column(DTD_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(DTD_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_Column(DTD_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

// Binds this file's handlers to the resource framework. The JSON and flat printers are
// instantiated for this descriptor, and AfterLoad compiles again after a system restore.
const ResourceTypeDesc DevTypeDef_Type = {
    .Keyword = "DEVTYPEDEF",
    .Columns = DevTypeDef_Columns,
    .Capacity = DEVTYPEDEF_MAX,
    .StructId = DEVTYPEDEF_STRUCT_ID,
    .Slots = {.Get = devTypeDef_Slot, .Alloc = devTypeDef_Alloc, .Free = devTypeDef_Free, .Apply = devTypeDef_Apply},
    .GetValue = devTypeDef_GetValue,
    .PrintJson = ResourceType_PrintJson<DevTypeDef_Type>,
    .PrintFlat = ResourceType_PrintFlat<DevTypeDef_Type>,
    .Updates = devTypeDef_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = {{ResourceAccess::Row, ResourceAccess::System, ResourceAccess::System, ResourceAccess::System,
                ResourceAccess::Open, ResourceAccess::Row, ResourceAccess::Row}},
    .AccessLevelColumn = DTD_COL_ACCESSLEVEL,
    .ExtraAccess = ResourceType_SystemModeRestore,
    .AfterLoad = devTypeDef_PostInit,
    .PutEdit = devTypeDef_PutEdit,
    .PutVerify = devTypeDef_Verify,
    .PutNew = devTypeDef_PutNew,
    .PutDelete = devTypeDef_PutDelete,
    .PutCmd = devTypeDef_PutCmd,
    .PutRestore = devTypeDef_PutRestore,
    .Own = {.InitDataHandler = devTypeDef_InitData},
};

// Every slot is freed before registering, so a repeated registration starts empty and clears the
// in-use flags held by the old rows. Returns the type number from the parameter bank.
int DevTypeDef_Register() {
  for (int i = 1; i <= DEVTYPEDEF_MAX; i++) devTypeDef_Free(i);
  devTypeDef_TypeNumber = ParBank_RegisterResourceType(&DevTypeDef_Type);
  return devTypeDef_TypeNumber;
}
int DevTypeDef_Init() { return DevTypeDef_Register(); }

int DevTypeDef_IndexStatus(int i) { return ResourceType_IndexStatus(&DevTypeDef_Type, i); }

// Takes a free slot; 0 from the free-slot search means none is left. If the table write fails, the
// slot is freed again so no half row remains.
int DevTypeDef_New(PutRequestItem* item) {
  int i = ResourceType_FreeSlot(&DevTypeDef_Type);
  auto* r = i ? static_cast<DevTypeDefRecord*>(devTypeDef_Alloc(i)) : nullptr;
  if (!r) return -1;
  // The definition's motor is the one that drives its type, unless the item names one.
  const PutValue* t = ResourceType_FindValue(item, DTD_COL_TYPE);
  const int32_t motor = t ? ComMotor_FindByType(t->Value.Int) : -1;
  // When ComMotor_FindByType finds a motor, say 2, GFBIMotor is written as 2 along with the item's
  // values. With -1 the entry's column id is 0 instead.
  const ResourceGivenValue given[] = {{motor >= 0 ? DTD_COL_GFBIMOTOR : 0, &motor}, {}};
  if (ResourceType_WriteNew(&DevTypeDef_Type, i, item, PB_ALLOC_POOL, given, nullptr, nullptr, 0) != 0) {
    devTypeDef_Free(i);
    return -1;
  }
  return i;
}

// Compiles the row's file into its motor and records the outcome. Msg is cleared first so that it
// holds only this run's text.
int DevTypeDef_Parse(int i, int allowDuplicates) {
  DevTypeDefRecord* r = devTypeDef_Get(i);
  if (!r) return -1;
  r->Msg[0] = '\0';
  auto missing = [&]() {
    r->ScriptStatus = 1;
    snprintf(r->Msg, sizeof r->Msg, "Missing file.");
    return -1;
  };
  // A non-zero index status or a missing file gives status 1 before anything loaded is touched.
  if (FileRes_IndexStatus(r->FileRes) != 0 || !FileRes_FileExists(r->FileRes)) return missing();
  // Every compiler message of this run lands in the row.
  ParserPrint_SetBufferSize(r->Msg, sizeof r->Msg);
  auto leave = [&](int rc) {
    ParserPrint_SetBuffer(nullptr);
    return rc;
  };
  // The old definition is removed before the new one is added. If the motor refuses, the call ends
  // with Msg set and ScriptStatus unchanged.
  if (r->Def && !devTypeDef_RemoveLoaded(r)) {
    snprintf(r->Msg, sizeof r->Msg, "Remove error.");
    return leave(-1);
  }
  char path[FILEUTILS_PATH_MAX];
  // Releases the message buffer first, then reports the path failure as a missing file.
  if (FileRes_GetFullPath(r->FileRes, path, sizeof path) != 0) {
    leave(0);
    return missing();
  }
  void* motor = devTypeDef_Motor(r);
  // A type outside the field-bus set and other than 6 yields no definition, which ends as status 3
  // below.
  r->Def = devTypeDef_IsFieldBus(r->Type) ? GFBI_Motor_AddDef(motor, path)
           : r->Type == 6                  ? ZEBCOM_Motor_AddDef(motor, path)
                                           : nullptr;
  if (r->Def) {
    // Looks for other rows holding a loaded definition with the same numeric id, and only the
    // first match counts. For example, row 4 holds id 17 and row 9 compiles to 17: without
    // duplicates, row 9 gets status 3 and this message; with duplicates, a warning is logged and
    // row 9 ends with status 0.
    const unsigned id = devTypeDef_DefTypeId(r);
    for (int k = 1; k <= DEVTYPEDEF_MAX; k++) {
      DevTypeDefRecord* o = k != i ? devTypeDef_Get(k) : nullptr;
      if (!o || !o->Def || devTypeDef_DefTypeId(o) != id) continue;
      if (!allowDuplicates) {
        // The compiler output buffer is released before the message is written into Msg.
        ParserPrint_SetBuffer(nullptr);
        r->ScriptStatus = 3;
        snprintf(r->Msg, sizeof r->Msg, "Device with TypeId %u already exist.", id);
        return -1;
      }
      TVLOG_WARN("Device with TypeId %u already exist (allowed for backwards compatibility, but will likely cause "
                 "mixup problems!)",
                 id);
      break;
    }
  }
  leave(0);
  r->ScriptStatus = r->Def ? 0 : 3;
  return r->Def ? 0 : -1;
}

// Returns null when there is no row, nothing is loaded, or the type is one neither bus handles.
Scope* DevTypeDef_GetScope(int i) {
  DevTypeDefRecord* r = devTypeDef_Get(i);
  if (!r || !r->Def) return nullptr;
  if (devTypeDef_IsFieldBus(r->Type)) return GFBI_DevDef_GetScope(static_cast<GFBI_DevDef*>(r->Def));
  return r->Type == 6 ? ZEBCOM_DevDef_GetScope(static_cast<ZEBCOM_DevDef*>(r->Def)) : nullptr;
}

// Returns null when nothing is loaded. Parse replaces this handle and PutDelete removes it, so
// callers should not keep it across those calls.
void* DevTypeDef_GetDefHandle(int i) {
  DevTypeDefRecord* r = devTypeDef_Get(i);
  return r ? r->Def : nullptr;
}

// Returns -1 when there is no row, nothing is loaded or the Type is not known; otherwise the
// unsigned id cast to int.
int DevTypeDef_GetTypeId(int i) {
  DevTypeDefRecord* r = devTypeDef_Get(i);
  if (!r || !r->Def || !devTypeDef_IsKnownType(r->Type)) return -1;
  return static_cast<int>(devTypeDef_DefTypeId(r));
}

// Returns the first row in slot order whose loaded definition has id n. Rows without a definition
// never match, not even for n equal to 0.
int DevTypeDef_FindByTypeId(int n) {
  for (int i = 1; i <= DEVTYPEDEF_MAX; i++) {
    DevTypeDefRecord* r = devTypeDef_Get(i);
    if (r && r->Def && static_cast<int>(devTypeDef_DefTypeId(r)) == n) return i;
  }
  return -1;
}

// Compares at most GFBI_TYPEID_SIZE characters.
int DevTypeDef_FindByTypeIdText(const char* text) {
  if (!text) return -1;
  for (int i = 1; i <= DEVTYPEDEF_MAX; i++) {
    DevTypeDefRecord* r = devTypeDef_Get(i);
    if (!r) continue;
    if (!devTypeDef_IsKnownType(r->Type)) return -1;
    const char* id = devTypeDef_TypeIdText(r);
    if (id && strncmp(id, text, GFBI_TYPEID_SIZE) == 0) return i;
  }
  return -1;
}

// Counts every loaded row with the same id, the row itself included: 1 means the id is unique, and
// 0 means the row has nothing loaded.
int DevTypeDef_CountSameTypeId(int i) {
  DevTypeDefRecord* r = devTypeDef_Get(i);
  if (!r || !r->Def) return 0;
  const unsigned id = devTypeDef_DefTypeId(r);
  int n = 0;
  for (int k = 1; k <= DEVTYPEDEF_MAX; k++) {
    DevTypeDefRecord* o = devTypeDef_Get(k);
    if (o && o->Def && devTypeDef_DefTypeId(o) == id) n++;
  }
  return n;
}

// Returns 0 for a missing row or when nothing is loaded.
int DevTypeDef_GetUsageCnt(int i) {
  DevTypeDefRecord* r = devTypeDef_Get(i);
  return devTypeDef_Usage(r);
}

// Returns the name in the access language, or "" when there is none.
const char* DevTypeDef_GetName(int i) {
  DevTypeDefRecord* r = devTypeDef_Get(i);
  StringRes* name = devTypeDef_DisplayName(r);
  const char* t = name ? StringRes_GetString(name, PBAccess_GetLanguage()) : nullptr;
  return t ? t : "";
}
