// The MODBUSMAP resource type: the Modbus slave's address spaces. Maps 1 (registers) and 2
// (coils) always exist and cannot be changed; the maps users make inside applications reach the
// slave only where an entry of another map includes them. Nothing changes while a slave runs,
// so the lists the slave serves stay those of the records.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AppOwned.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "ChannelDeps.h"
#include "LangRes.h"
#include "Log.h"
#include "ModbusMaps.h"
#include "ModbusSlaveService.h"
#include "PBReqCommon.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Tokenizer.h"

namespace {

// Column ids of MODBUSMAP, numbered from 1 in the order of ModbusMap_Columns. Apply, GetValue,
// Verify and BackupData switch on these values, so inserting an id in the middle shifts every
// later id.
enum : int {
  MM_I = 1, MM_APPINDEX, MM_IDENTIFIER, MM_TYPE, MM_NAME, MM_NAME_ALL, MM_SIZE, MM_ENABLED, MM_ACCESSLEVEL,
  MM_WACCESS, MM_CNT, MM_FLAGS,
};
constexpr const char* modbusMap_Prefix = "MMap";
// Result code that ModbusMap_VerifyStart answers for an item of either Modbus type while
// ModbusSlave_IsRunning reports true, unless the item is a TEMPLATE_NEW.
constexpr int modbusMap_Refused = 23;  // a slave thread runs

using modbusMap_Slots = ResourceSlotArray<ModbusMap, MODBUSMAP_CAPACITY, MODBUSMAP_STRUCT_ID>;
// Registration handle returned by ParBank_RegisterResourceType. It stays -1 until ModbusMap_Init
// runs.
int modbusMap_Type = -1;

int modbusMap_Create(const char* identifier, int appIndex, int heap, PutRequestItem* item);
// Descriptor the AppOwned helpers work from: where Flags and DeleteMark sit inside a ModbusMap,
// the identifier prefix, and the creator they call. The static_assert below checks that AppIndex
// and Identifier sit at the offsets AppOwnedHead expects, which the helpers depend on.
const AppOwnedType modbusMap_Owned = {&ModbusMap_Type, offsetof(ModbusMap, Flags), offsetof(ModbusMap, DeleteMark),
                                      nullptr, modbusMap_Prefix, modbusMap_Create};
static_assert(offsetof(ModbusMap, AppIndex) == offsetof(AppOwnedHead, AppIndex) &&
              offsetof(ModbusMap, Identifier) == offsetof(AppOwnedHead, Identifier));

// Loads the translated names of the built-in maps MODBUSMAP_REGISTERS and MODBUSMAP_COILS from the
// keywords MODBUS_REGISTERS and MODBUS_COILS. It runs after every successful table check, so both
// maps have names even right after step 1 has created the table.
int modbusMap_NameFromKeywords() {
  LangRes_ReadTranslationData("MODBUS_REGISTERS", LANGRES_MODBUSMAP, 0, MODBUSMAP_REGISTERS);
  LangRes_ReadTranslationData("MODBUS_COILS", LANGRES_MODBUSMAP, 0, MODBUSMAP_COILS);
  return 0;
}

// Step 1 creates the table and seeds rows 1 and 2 as the register and coil maps of application 1,
// each with size 65535. INSERT OR IGNORE leaves rows that already exist as they are. The all-zero
// row ends the list.
const TableUpdateStep modbusMap_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS MODBUSMAP ('i' INTEGER UNIQUE, 'AppIndex' INTEGER, 'Identifier' TEXT, 'Type' "
     "INTEGER, 'Size' INTEGER, 'Enabled' INTEGER, 'AccessLevel' INTEGER, 'Flags' INTEGER);"
     "INSERT OR IGNORE INTO MODBUSMAP VALUES (1, 1, 'MMapRegs', 1, 65535, 1, 255, 0);"
     "INSERT OR IGNORE INTO MODBUSMAP VALUES (2, 1, 'MMapCoils', 0, 65535, 1, 255, 0);",
     nullptr},
    {0, nullptr, nullptr},
};

void* modbusMap_Alloc(int index) { return modbusMap_Slots::Alloc(index); }

// Writes one parsed value into the map record. When AppOwned_SetField returns true it has already
// stored the column, so the switch only handles this type's own columns. Any other id is ignored.
void modbusMap_Apply(int index, const PutValue* v) {
  if (AppOwned_SetField(modbusMap_Owned, index, v)) return;
  ModbusMap* m = ModbusMap_Get(index);
  switch (v->ColumnId) {
    case MM_TYPE: m->Type = v->Value.Int; break;
    case MM_SIZE: m->Size = v->Value.Int; break;
    case MM_ENABLED: m->Enabled = v->Value.Int; break;
    case MM_ACCESSLEVEL: m->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

// Returns a pointer to the column's value. WAccess and Flags are computed into the static word, so
// their pointer stays valid only until the next call. Columns that AppOwned_GetValue marks as
// shared are answered by that helper.
const void* modbusMap_GetValue(int index, int columnId, int* status) {
  static int32_t word;
  bool shared = false;
  const void* v = AppOwned_GetValue(modbusMap_Owned, index, columnId, status, &shared);
  if (shared) return v;
  ModbusMap* m = ModbusMap_Get(index);
  switch (columnId) {
    case MM_TYPE: return &m->Type;
    case MM_SIZE: return &m->Size;
    case MM_ENABLED: return &m->Enabled;
    case MM_ACCESSLEVEL: return &m->AccessLevel;
    // WAccess is the result of PBAccess_HasLevel for this map's AccessLevel.
    case MM_WACCESS: word = PBAccess_HasLevel(static_cast<unsigned>(m->AccessLevel)); return &word;
    case MM_FLAGS: word = 0; return &word;
    default: return nullptr;
  }
}

// Only PB_VK_LANGSTR columns are printed here, from the language resources of this index. In JSON
// they are prefixed by the column name. Every other kind goes to the generic column printer. A
// missing record prints nothing and returns 0.
int modbusMap_Print(int index, int columnId, int valueKind, const void* value, char* out, size_t room, bool json) {
  const ModbusMap* m = ModbusMap_Get(index);
  if (!m) return 0;
  if (valueKind != PB_VK_LANGSTR) return ResourceType_PrintColumn(&ModbusMap_Type, index, columnId, valueKind, value, out, room, json);
  const ColumnDef* col = ParBank_FindColumnById(ModbusMap_Type.Columns, columnId);
  int n = json ? PBReqReply_Format(out, room, 0, "\"%s\" : ", col->Name) : 0;
  // NAME passes no language and an empty string. Name passes PBAccess_GetLanguage and the map's
  // identifier.
  bool all = columnId == MM_NAME_ALL;
  return n + LangRes_PrintJsonString(LANGRES_MODBUSMAP, 0, index, all ? nullptr : PBAccess_GetLanguage(),
                                     all ? "" : m->Identifier, out + n, room - n, nullptr);
}
int modbusMap_PrintJson(int i, int c, int k, const void* v, char* out, size_t room) { return modbusMap_Print(i, c, k, v, out, room, true); }
int modbusMap_PrintFlat(int i, int c, int k, const void* v, char* out, size_t room) { return modbusMap_Print(i, c, k, v, out, room, false); }

int modbusMap_ParseAppIndex(Tokenizer* tok, PutValue* value) { return ResourceApp().ParseAppIndexValue(tok, value); }

int modbusMap_Create(const char* identifier, int appIndex, int heap, PutRequestItem* item) {
  return AppOwned_Create(modbusMap_Owned, identifier, appIndex, heap, item);
}

// ModbusMap_VerifyStart runs first and refuses the item when the slave runs or access fails. The
// verb rules come next, then the checks on each value. Only NEW and restore-mode items must carry
// AppIndex, Type and Size, so an EDIT may send any subset.
int modbusMap_Verify(PutRequestItem* item, int* result) {
  auto fail = [&](int code) { return AppOwned_Answer(item, result, code); };
  if (int go = ModbusMap_VerifyStart(&ModbusMap_Type, item, result); go != 1) return go;
  uint32_t verb = item->Verb;
  // For example, DELETE of index 2 answers PB_RESULT_ACCESS, while DELETE of index 3 answers OK
  // without looking at its values.
  if (verb == PB_VERB_DELETE) return fail(item->Index > 2 ? PB_RESULT_OK : PB_RESULT_ACCESS);
  if (verb == PB_VERB_EDIT && item->Index <= 2) return fail(PB_RESULT_ACCESS);
  // A restore may write over the built-in maps; any other taken slot stays.
  if (verb == PB_VERB_RESTORE && item->Index > 2 && ModbusMap_Get(item->Index)) return fail(PB_RESULT_INDEX);
  // Every verb except DELETE must bring at least one value.
  if (!item->Values) return fail(PB_RESULT_FAILED);
  bool hasApp = false, hasType = false, hasSize = false, name = false, nameAll = false;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case MM_I: return fail(PB_RESULT_VALUES);
      case MM_APPINDEX:
        if (ResourceApp().IndexStatus(v->Value.Int) != 0) return fail(PB_RESULT_VALUES);
        hasApp = true;
        break;
      case MM_IDENTIFIER:
        // A null text passes; only a text longer than MODBUSMAP_IDENTIFIER_MAX fails.
        if (v->Value.Text && strlen(v->Value.Text) > MODBUSMAP_IDENTIFIER_MAX) return fail(PB_RESULT_TOO_LONG);
        break;
      case MM_TYPE:
        // Type 0 makes a coil map and 1 a register map. ModbusMapObj's CheckPlace relies on this
        // to choose the data kinds an entry may use.
        if (v->Value.Int != 0 && v->Value.Int != 1) return fail(PB_RESULT_VALUES);
        hasType = true;
        break;
      case MM_NAME: name = true; break;
      case MM_NAME_ALL: nameAll = true; break;
      case MM_SIZE:
        // The size may be 1 to 65535, the same bound the built-in maps are seeded with.
        if (v->Value.Int < 1 || v->Value.Int > 65535) return fail(PB_RESULT_VALUES);
        hasSize = true;
        break;
      case MM_FLAGS:
        // Flags are accepted only from RESTORE and TEMPLATE_NEW items.
        if (!ModbusMap_RestoreMode(item)) return fail(PB_RESULT_NOT_WRITABLE);
        break;
      case MM_WACCESS: return fail(PB_RESULT_NOT_WRITABLE);
      default: break;
    }
  }
  // Name and NAME write the same language strings, so one item may carry only one of them.
  if (name && nameAll) return fail(PB_RESULT_VALUES);
  if ((verb == PB_VERB_NEW || ModbusMap_RestoreMode(item)) && !(hasApp && hasType && hasSize))
    return fail(PB_RESULT_MISSING);
  return fail(PB_RESULT_OK);
}

// Checks the identifier length before AppOwned_New creates the record. A too-long identifier
// answers PB_RESULT_TOO_LONG and nothing is created.
int modbusMap_New(PutRequestItem* item, int* result) {
  const PutValue* id = ResourceType_FindValue(item, MM_IDENTIFIER);
  if (id && id->Value.Text && strlen(id->Value.Text) > MODBUSMAP_IDENTIFIER_MAX)
    return AppOwned_Answer(item, result, PB_RESULT_TOO_LONG);
  return AppOwned_New(modbusMap_Owned, item, result);
}
int modbusMap_Edit(PutRequestItem* item, int* result) { return AppOwned_Edit(modbusMap_Owned, item, result); }
// Indexes 1 and 2 answer PB_RESULT_INDEX before AppOwned_Delete runs. This guard adds to the ones
// in Verify and modbusMap_PutParser.
int modbusMap_Delete(PutRequestItem* item, int* result) {
  if (item->Index <= 2) return AppOwned_Answer(item, result, PB_RESULT_INDEX);
  return AppOwned_Delete(modbusMap_Owned, item, result);
}
// Freeing slot 1 or 2 leaves it empty for AppOwned_Restore. Verify refuses a restore into any
// other taken slot.
int modbusMap_Restore(PutRequestItem* item, int* result) {
  // The built-in maps are written over in place.
  if (item->Index <= 2) modbusMap_Slots::Free(item->Index);
  return AppOwned_Restore(modbusMap_Owned, item, result);
}

// Runs the table update steps. A non-zero result from them is returned unchanged, and the built-in
// names are then not reloaded.
int modbusMap_CheckTable() {
  int rc = ResourceType_UpdateTable(&ModbusMap_Type);
  return rc != 0 ? rc : modbusMap_NameFromKeywords();
}

// Only AppIndex and NAME have their own backup text. The column id is taken from the low 16 bits
// of column. AppIndex is printed relative to templateApp, and NAME prints every language string of
// the row. Any other column returns -1.
int modbusMap_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out, size_t room) {
  switch (column & 0xffff) {
    case MM_APPINDEX: return AppOwned_BackupAppIndex(modbusMap_Owned, rowIndex, column, templateApp, out, room);
    case MM_NAME_ALL: return LangRes_PrintBackupStrings(LANGRES_MODBUSMAP, 0, rowIndex, nullptr, "", out, room, nullptr);
    default: return -1;
  }
}

PutRequestItem* modbusMap_PutParser(Tokenizer* tok, int* status);

}  // namespace

// Name and NAME use PB_STORE_NONE. Their text comes from the language resources through
// LangRes_ParseColumn, keyed by the map index.
const ColumnDef ModbusMap_Columns[] = {
    PB_Column(MM_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MM_APPINDEX, "AppIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_A, nullptr, modbusMap_ParseAppIndex),
    PB_Column(MM_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(modbusMap_Prefix),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MM_TYPE, "Type", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(MM_NAME, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("ModbusMap"), 0, nullptr,
              LangRes_ParseColumn<LANGRES_MODBUSMAP, 0>),
    PB_Column(MM_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), PB_COLFLAG_LANGTEXT,
              nullptr, LangRes_ParseColumn<LANGRES_MODBUSMAP, 0>),
    PB_Column(MM_SIZE, "Size", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(MM_ENABLED, "Enabled", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(MM_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(100),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MM_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MM_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_Column(MM_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

namespace {
// When an application is deleted, its maps join the delete chain through
// ModbusMap_DeleteByApplication.
constexpr ResourceDependant modbusMap_Dependants[] = {{RES_REF_APPLICATION, ModbusMap_DeleteByApplication, nullptr},
                                                      {}};
}  // namespace

// Maps 1 and 2 survive an erase in memory and in the table (EraseFrom).
const ResourceTypeDesc ModbusMap_Type = {
    .Keyword = "MODBUSMAP", .Columns = ModbusMap_Columns, .Capacity = MODBUSMAP_CAPACITY,
    .StructId = MODBUSMAP_STRUCT_ID,
    .Slots = {.Get = modbusMap_Slots::Get, .Alloc = modbusMap_Alloc, .Free = modbusMap_Slots::Free,
              .Apply = modbusMap_Apply},
    .GetValue = modbusMap_GetValue, .PrintJson = modbusMap_PrintJson, .PrintFlat = modbusMap_PrintFlat,
    .Updates = modbusMap_Updates, .BackupData = modbusMap_BackupData, .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = MM_ACCESSLEVEL,
    .AccessInVerify = true,
    .Ref = {.RefType = RES_REF_MODBUSMAP,
            .TypeName = "ModbusMap",
            .ParsePath = ModbusMap_ParseReference,
            .BelongsTo = ModbusMap_IsInApplication,
            .Dependants = modbusMap_Dependants,
            .CascadeOrder = RES_CASCADE_MODBUSMAP},
    .LangOwner = LANGRES_MODBUSMAP, .MarkDelete = [](int index) { AppOwned_MarkDelete(modbusMap_Owned, index); },
    .RestoreIntoTaken = true, .EraseFrom = MODBUSMAP_COILS + 1, .PutEdit = modbusMap_Edit,
    .PutVerify = modbusMap_Verify, .PutNew = modbusMap_New, .PutDelete = modbusMap_Delete,
    .PutRestore = modbusMap_Restore, .PutTemplateNew = modbusMap_New, .PutTemplateEdit = modbusMap_Edit,
    .Own = {.CheckTableHandler = modbusMap_CheckTable, .PutParser = modbusMap_PutParser},
    .ChangeLog = {.TypeName = "ModbusMap", .ParentAppColumn = MM_APPINDEX, .ParentTypeName = "Application",
                  .ParentIndexColumn = MM_APPINDEX},
};

namespace {
// The built-in maps cannot be deleted: their entries refuse to go along (ModbusMapObj_DeleteByMap),
// and the item answers that its index names no deletable map.
PutRequestItem* modbusMap_PutParser(Tokenizer* tok, int* status) {
  // A DELETE of map 1 or 2 comes back as a finished item that answers PB_RESULT_INDEX. Its Next is
  // cut and status is set to -2 so the caller sees the refusal.
  PutRequestItem* item = ResourceType_StandardPutParser(&ModbusMap_Type, tok, status);
  if (item && item->Verb == PB_VERB_DELETE && item->Index >= 1 && item->Index <= 2) {
    item->ResultCode = PB_RESULT_INDEX;
    item->Next = nullptr;
    if (status) *status = -2;
  }
  return item;
}
}  // namespace

ModbusMap* ModbusMap_Get(int index) { return static_cast<ModbusMap*>(ResourceType_Object(&ModbusMap_Type, index)); }
int ModbusMap_IndexStatus(int index) { return ResourceType_IndexStatus(&ModbusMap_Type, index); }

// Frees every slot before registering, so a repeated Init starts from empty slots. The handle is
// kept in modbusMap_Type and also returned.
int ModbusMap_Init() {
  modbusMap_Slots::FreeAll();
  modbusMap_Type = ParBank_RegisterResourceType(&ModbusMap_Type);
  return modbusMap_Type;
}

// The scan starts at index 3, so maps 1 and 2 are never marked, even though both are seeded with
// AppIndex 1.
int ModbusMap_DeleteByApplication(int appIndex, PutRequestItem** chain) {
  return ResourceType_ChainDeleteEach(&ModbusMap_Type, 3, MODBUSMAP_CAPACITY, chain, [&](int i) -> int32_t* {
    ModbusMap* m = ModbusMap_Get(i);
    return m && m->AppIndex == appIndex ? &m->DeleteMark : nullptr;
  });
}

// Resolves a template path at *cursor and moves the cursor past it. A negative result means the
// path named no map.
int ModbusMap_ParseReference(const char** cursor) {
  return AppOwned_ResolveTemplatePath(modbusMap_Owned, cursor);
}

int ModbusMap_IsInApplication(int index, int appIndex) {
  return AppOwned_IsInAppSubtree(modbusMap_Owned, index, appIndex);
}

int ModbusMap_PrintTemplatePath(int index, int templateRoot, char* buffer, size_t room) {
  return AppOwned_PrintTemplatePath(modbusMap_Owned, index, templateRoot, buffer, room);
}

int modbusMap_FindByIdentifier(const char* identifier, int appIndex) {
  return AppOwned_Find(modbusMap_Owned, identifier, appIndex);
}

namespace {
// Looks at the next token without consuming it: Tokenizer_Reject hands the peeked token back, so
// the next GetToken reads it again.
bool modbusMap_PeekQuote(Tokenizer* tok) {
  int kind;
  const char* p = Tokenizer_PeekToken(tok, &kind);
  bool quote = p && p[0] == '"';
  Tokenizer_Reject(tok);
  return quote;
}

// Consumes one token. The result is true only when that token is ";".
bool modbusMap_Semicolon(Tokenizer* tok) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  return t && strcmp(t, ";") == 0;
}

// Accepts the path only when it resolves to an index of 0 or more and nothing follows it.
// Otherwise it returns 0 and leaves value unchanged.
int modbusMap_ResolveMapPath(const char* path, PutValue* value) {
  const char* cursor = path;
  int index = ModbusMap_ParseReference(&cursor);
  if (index < 0 || *cursor) return 0;
  value->Value.Int = index;
  return 1;
}
}  // namespace

// Parses "= value ;". During a template restore, when there is a resolver and the next token
// starts with a quote, the string is read into a 512-byte buffer and handed to resolve. In every
// other case an integer is required. It returns 0 when the "=", the value or the closing ";" is
// missing.
int ModbusMap_ParseRefValue(Tokenizer* tok, PutValue* value, int (*resolve)(const char* path, PutValue* value)) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, "=") != 0) return 0;
  if (resolve && System_IsTemplateRestoreRunning() && modbusMap_PeekQuote(tok)) {
    char text[512];
    if (PBReqCommon_ParseString(tok, text, sizeof text) != 1 || !modbusMap_Semicolon(tok)) return 0;
    return resolve(text, value);
  }
  int32_t n = 0;
  if (PBReqCommon_ParseInteger(tok, &n) != 1 || !modbusMap_Semicolon(tok)) return 0;
  value->Value.Int = n;
  return 1;
}

int ModbusMap_ParseMapValue(Tokenizer* tok, PutValue* value) {
  return ModbusMap_ParseRefValue(tok, value, modbusMap_ResolveMapPath);
}

// RESTORE and TEMPLATE_NEW count as restore mode. Both Verify functions use this to allow Flags
// and to require the key columns.
bool ModbusMap_RestoreMode(const PutRequestItem* item) {
  return item->Verb == PB_VERB_RESTORE || item->Verb == PB_VERB_TEMPLATE_NEW;
}

// Shared by both Modbus types. It returns 1 when verification may go on, -1 for a null item, and
// otherwise the answer for a running slave (unless the item is a TEMPLATE_NEW) or for a failed
// access check.
int ModbusMap_VerifyStart(const ResourceTypeDesc* d, PutRequestItem* item, int* result) {
  if (!item) return -1;
  if (ModbusSlave_IsRunning() && item->Verb != PB_VERB_TEMPLATE_NEW) return AppOwned_Answer(item, result, modbusMap_Refused);
  int code = PB_RESULT_OK;
  if (ResourceType_CheckAccess(d, item, &code) != 0) return AppOwned_Answer(item, result, code);
  return 1;
}

// Tells whether target can be reached from map through SUBMAP entries, counting map itself. Past a
// depth of MODBUSMAP_CAPACITY the answer is 1, so a cycle reads as inclusion instead of recursing
// without end. Example: map 5 has an entry including map 7, and a new entry in map 7 wants to
// include map 5. Includes(5, 7, 0) follows that entry to Includes(7, 7, 1), which returns 1, so
// the new entry is refused.
int ModbusMap_Includes(int map, int target, int depth) {
  if (map == target) return 1;
  if (depth > MODBUSMAP_CAPACITY) return 1;
  for (int i = 1; i <= MODBUSMAPOBJ_CAPACITY; i++) {
    const ModbusMapObj* e = ModbusMapObj_Get(i);
    if (e && e->MapIndex == map && e->ResType == MODBUS_RES_SUBMAP && ModbusMap_Includes(e->ResIndex, target, depth + 1))
      return 1;
  }
  return 0;
}
