// The REGISTRY resource type, the smallest complete type: a new type starts as a copy of this
// file. What a type writes itself is its slots, its value getter, its verify rules and the
// executors of its verbs; everything else comes from the descriptor at the bottom.
// Memory and table change together, the table first: a row that cannot be written leaves the
// entry as it was.
#include "Registry.h"

#include <cstdio>
#include <cstdlib>

#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"

namespace {

// Entries are kept in slots 1 to REGISTRY_CAPACITY. Slot 0 is never allocated, because
// Registry_Alloc refuses index 0, so a slot number of 0 can mean "none".
RegistryEntry* registry_Slots[REGISTRY_CAPACITY + 1];
// Holds -1 until Registry_Init has registered the descriptor, and the registered type id after
// that.
int registry_Type = -1;

// Table upgrade steps, read up to the {0, nullptr} terminator. Step 1 creates the table. Step 2
// rebuilds it with a Type column, copying existing rows with Type 0 and StrValue cast to TEXT.
const TableUpdateStep registry_Updates[] = {
    {1,
     "DROP TABLE IF EXISTS REGISTRY;CREATE TABLE REGISTRY ('i' INTEGER PRIMARY KEY, 'Name' TEXT, 'FloatValue' REAL, "
     "'StrValue' TEXT,  'AccessLevel' INTEGER);",
     nullptr},
    {2,
     "ALTER TABLE REGISTRY RENAME TO REGISTRY2; CREATE TABLE REGISTRY ('i' INTEGER PRIMARY KEY, 'Name' TEXT, "
     "'FloatValue' REAL, 'StrValue' TEXT,  'Type' INTEGER,  'AccessLevel' INTEGER); INSERT INTO REGISTRY ('i', "
     "'Name', 'FloatValue', 'StrValue', 'Type', 'AccessLevel') SELECT i, Name, FloatValue, CAST(StrValue as TEXT), "
     "0,      AccessLevel FROM REGISTRY2; DROP TABLE REGISTRY2; ",
     nullptr},
    {0, nullptr, nullptr},
};

// Looks the entry up through the descriptor, so the descriptor's slot getter supplies the pointer;
// the cast expects each slot to hold a RegistryEntry or null.
RegistryEntry* registry_Entry(int index) { return static_cast<RegistryEntry*>(ResourceType_Object(&Registry_Type, index)); }

void* registry_Slot(int index) { return registry_Slots[index]; }
void* registry_Alloc(int index) { return Registry_Alloc(index); }

// Copies one parsed value into the in-memory entry and does nothing when the entry or value is
// null. Name is cut to the field and NUL-terminated, and a null text becomes "". Other columns are
// ignored, including StrValue, which is stored only in the table.
void registry_Apply(int index, const PutValue* v) {
  RegistryEntry* e = registry_Entry(index);
  if (!e || !v) return;
  switch (v->ColumnId) {
    case REGISTRY_NAME: snprintf(e->Name, sizeof e->Name, "%s", v->Value.Text ? v->Value.Text : ""); break;
    case REGISTRY_FLOATVALUE: e->FloatValue = v->Value.Double; break;
    case REGISTRY_TYPE: e->Type = v->Value.Int; break;
    case REGISTRY_ACCESSLEVEL: e->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

// Deletes pass unchecked. Other verbs need values and may not set i, since the slot decides the
// index. The access-level helper sets its own code. Creating verbs (NEW, RESTORE, TEMPLATE_NEW)
// also need a Name. The code is written only when the pointer is non-null.
int registry_Verify(PutRequestItem* item, int* code) {
  auto refuse = [&](int c) {
    if (code) *code = c;
    return -1;
  };
  if (item->Verb == PB_VERB_DELETE) return 0;
  if (!item->Values) return refuse(PB_RESULT_FAILED);
  if (ResourceType_HasValue(item, REGISTRY_I)) return refuse(PB_RESULT_VALUES);
  if (PBResourceUtil_VerifyAccessLevel(item, REGISTRY_ACCESSLEVEL, code) != 0) return -1;
  bool creates = item->Verb == PB_VERB_NEW || item->Verb == PB_VERB_RESTORE || item->Verb == PB_VERB_TEMPLATE_NEW;
  if (creates && !ResourceType_HasValue(item, REGISTRY_NAME)) return refuse(PB_RESULT_MISSING);
  if (code) *code = PB_RESULT_OK;
  return 0;
}

// The first empty slot gets a new entry and its row; the entry is freed again when the row
// cannot be written.
int registry_New(PutRequestItem* item, int* code) {
  // A result of 0 means no free slot, which leads to PB_RESULT_CREATE below.
  int slot = ResourceType_FreeSlot(&Registry_Type);
  RegistryEntry* e = slot ? Registry_Alloc(slot) : nullptr;
  if (e &&
      ResourceType_WriteNew(&Registry_Type, slot, item, PB_ALLOC_POOL, nullptr, nullptr, nullptr, 0) != 0) {
    // Frees the memory again, so a failed row write leaves no entry behind.
    Registry_Free(slot);
    e = nullptr;
  }
  if (!e) {
    *code = PB_RESULT_CREATE;
    // Clears the index so the caller sees that no item was created.
    item->Index = 0;
    return -1;
  }
  *code = PB_RESULT_OK;
  // On success the result is the new slot number, which is always 1 or more.
  return slot;
}

// A row that cannot be written answers -1 here, as the registry always has.
int registry_Edit(PutRequestItem* item, int* code) {
  // Any nonzero result from ExecEdit replaces the code with -1. On success the code ExecEdit left
  // is returned.
  if (ResourceType_ExecEdit(&Registry_Type, item, code, nullptr) != 0) *code = -1;
  return *code;
}
int registry_Delete(PutRequestItem* item, int* code) {
  // A failure becomes -1 only when ExecEdit did not already leave PB_RESULT_OK in code.
  if (ResourceType_ExecDelete(&Registry_Type, item, code, nullptr) != 0 && *code != PB_RESULT_OK) *code = -1;
  return *code;
}

}  // namespace

// StrValue is PB_STORE_DB, so only the table holds it and Registry_GetValue has no case for it.
// WAccess exists only in memory and is computed on each read. Cnt has no storage.
const ColumnDef Registry_Columns[] = {
    PB_Column(REGISTRY_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(REGISTRY_NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("Registry"),
              PB_COLFLAG_BACKUP_A),
    PB_Column(REGISTRY_FLOATVALUE, "FloatValue", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultDouble(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(REGISTRY_STRVALUE, "StrValue", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, PB_DefaultPtr(""),
              PB_COLFLAG_BACKUP_A),
    PB_Column(REGISTRY_TYPE, "Type", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50), PB_COLFLAG_BACKUP_A),
    PB_Column(REGISTRY_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50),
              PB_COLFLAG_BACKUP_A),
    PB_Column(REGISTRY_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(REGISTRY_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_ColumnEnd(),
};

// The extern declaration gives this const object external linkage, so other files can name it.
extern const ResourceTypeDesc Registry_Type;
const ResourceTypeDesc Registry_Type = {
    .Keyword = "REGISTRY",
    .Columns = Registry_Columns,
    .Capacity = REGISTRY_CAPACITY,
    .StructId = REGISTRY_STRUCT_ID,
    .Slots = {.Get = registry_Slot, .Alloc = registry_Alloc, .Free = Registry_Free, .Apply = registry_Apply},
    .GetValue = Registry_GetValue,
    .PrintJson = ResourceType_PrintJson<Registry_Type>,
    .PrintFlat = ResourceType_PrintFlat<Registry_Type>,
    .Updates = registry_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = REGISTRY_ACCESSLEVEL,
    .PutEdit = registry_Edit,
    .PutVerify = registry_Verify,
    .PutNew = registry_New,
    .PutDelete = registry_Delete,
    .PutRestore = Registry_PutRestore,
    .ChangeLog = {.TypeName = "Registry"},
};

// Frees every slot that Registry_Free accepts, then registers the type. The result is kept for
// Registry_GetResourceType, which returns -1 before this runs.
int Registry_Init() {
  for (int i = 1; i <= REGISTRY_CAPACITY; i++) Registry_Free(i);
  registry_Type = ParBank_RegisterResourceType(&Registry_Type);
  return registry_Type;
}

int Registry_GetResourceType() { return registry_Type; }

int Registry_IndexStatus(int index) { return ResourceType_IndexStatus(&Registry_Type, index); }

int Registry_PutRestore(PutRequestItem* item, int* code) {
  return ResourceType_ExecRestore(&Registry_Type, item, code, nullptr);
}

// The values for i and WAccess live in static variables, so a returned pointer for them is valid
// only until the next such call. WAccess is derived from the entry's AccessLevel through
// PBAccess_HasLevel. StrValue and Cnt return null.
const void* Registry_GetValue(int index, int columnId, int* status) {
  static int32_t indexCopy;
  static int32_t writeAccess;
  const RegistryEntry* e = ResourceType_ValueTarget<registry_Entry>(index, REGISTRY_CAPACITY, status);
  if (!e) return nullptr;
  switch (columnId) {
    case REGISTRY_I: indexCopy = index; return &indexCopy;
    case REGISTRY_NAME: return e->Name;
    case REGISTRY_FLOATVALUE: return &e->FloatValue;
    case REGISTRY_TYPE: return &e->Type;
    case REGISTRY_ACCESSLEVEL: return &e->AccessLevel;
    case REGISTRY_WACCESS:
      writeAccess = PBAccess_HasLevel(static_cast<unsigned>(e->AccessLevel));
      return &writeAccess;
    default: return nullptr;
  }
}

const RegistryEntry* Registry_Get(int index) { return registry_Entry(index); }

// An index outside 1..REGISTRY_CAPACITY returns null. calloc zeroes every field before the struct
// id is stamped.
RegistryEntry* Registry_Alloc(int index) {
  if (index < 1 || index > REGISTRY_CAPACITY) return nullptr;
  auto* e = static_cast<RegistryEntry*>(calloc(1, sizeof(RegistryEntry)));
  if (!e) return nullptr;
  e->StructID = REGISTRY_STRUCT_ID;
  registry_Slots[index] = e;
  return e;
}

// A nonzero index status is returned unchanged and nothing is freed; only status 0 frees the slot
// and clears it.
int Registry_Free(int index) {
  int status = Registry_IndexStatus(index);
  if (status != 0) return status;
  free(registry_Slots[index]);
  registry_Slots[index] = nullptr;
  return 0;
}
