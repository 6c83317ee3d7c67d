// One record per resource type: what the type is (keyword, table, columns, capacity, slots),
// how it is reached from other types (reference type, parents, paths, dependants), who may use
// which verb, and the type's own callbacks. The standard handlers below are written once and
// driven by the record; a type writes only its own rules and registers its record through
// ParBank_RegisterResourceType.
//
// The smallest complete type (REGISTRY) shows what a new type needs.
#pragma once

#include <cstdint>

#include "DBInterf.h"
#include "PBReqPutParser.h"
#include "PBResourceUtil.h"
#include "ParBank.h"

struct ResourceRef;
struct ResourceTypeDesc;

// Who may use a verb. Row: the instance's own access level (the descriptor's AccessLevelColumn).
enum class ResourceAccess : uint8_t {
  Open,             // no check of its own
  System,           // system level
  Operator,         // operator level
  Row,              // an existing instance whose access level the requester has
  TemplateRestore,  // only while a template restore runs
  TemplateRow,      // while a template restore runs, on an existing instance
  Refused,
};
// Indexed by the verb number (PB_VERB_EDIT .. PB_VERB_TEMPLATE_EDIT).
struct ResourceAccessPolicy {
  ResourceAccess Verb[7];
};
// The usual policy: NEW and DELETE need system level, EDIT and CMD the instance's level,
// TEMPLATE_NEW a template restore, TEMPLATE_EDIT is refused, RESTORE is open.
constexpr ResourceAccessPolicy RESOURCE_ACCESS_STANDARD = {{
    ResourceAccess::Row, ResourceAccess::System, ResourceAccess::System, ResourceAccess::Row, ResourceAccess::Open,
    ResourceAccess::TemplateRestore, ResourceAccess::Refused}};

// What goes along when an instance of another type goes: asked for one reference type, or for
// any (ForAny) when Type is 0. chain: the chain's last item, moved as items are appended.
struct ResourceDependant {
  int Type;
  int (*ForType)(int index, PutRequestItem** chain);
  int (*ForAny)(int refType, int index, PutRequestItem** chain);
};

// How other types reach this one through its reference type number(s).
struct ResourceRefOps {
  int RefType{};                                   // 0: not referable
  int AltRefType{};                                // a second number the type is known under, or 0
  const char* TypeName{};                          // name in identifier paths
  int (*GetParent)(const ResourceRef* ref, ResourceRef* parent){};
  int (*IndexIsValid)(int index){};                // 1 for a valid instance; null: the type's IndexStatus
  int (*ParsePath)(const char** cursor){};         // index of an identifier path, or negative; null: no path form
  int (*BelongsTo)(int index, int appIndex){};
  const ResourceDependant* Dependants{};           // ends with a zero row; null for none
  // Where this type's dependants stand when an instance of another type goes: the types' rows run
  // in ascending order of this number, types with the same number in registration order.
  int CascadeOrder{};
};

// Slot access of a type whose instances live in a slot array (1..Capacity) and begin with their
// struct id. Null members: the type answers for its slots with its own handlers.
struct ResourceSlots {
  void* (*Get)(int index){};    // the slot's object, or null for a free slot; index within 1..Capacity
  void* (*Alloc)(int index){};  // a zero-filled object with its struct id in the slot, or null
  int (*Free)(int index){};     // 0 when freed
  void (*Apply)(int index, const PutValue* value){};  // a value into the object in memory
  // A value read from the table at start, where loading differs from a written value; null: Apply.
  void (*Load)(int index, const PutValue* value){};
};

// What the change log records of a type's write items: the type's name in the log and the
// columns that give the parent application and the parent's index (-1: none), with the parent's
// type name. A null TypeName records nothing.
struct ResourceChangeLog {
  const char* TypeName{};
  int ParentAppColumn{-1};
  const char* ParentTypeName{};
  int ParentIndexColumn{-1};
};
// The change log's entry for one write item (filled at start by the program; null: no change log).
typedef void (*ResourceChangeRecorder)(PutRequestItem* item, int* code, const char* typeName, PBValueGetter getter,
                                       int objectIndex, int parentAppColumn, const char* parentTypeName,
                                       int parentIndexColumn);
void ResourceType_SetChangeRecorder(ResourceChangeRecorder recorder);

// The steps of the application motor's second at which the types' per-second work runs, in the
// cycle's order. Between them the motor does what is not a type's own (the buses, the board, the
// alarm scan and the LEDs, values handed from one type to another).
enum class ResourceSecondStep : uint8_t {
  None,
  Overrides,  // first: manual overrides count down
  Sources,    // the expansion bus's read results are in: what feeds the connections
  Inputs,     // the measured inputs and the field buses' answers are in: schedules, channels, forecast
  Compute,    // the applications
  Outputs,    // after the alarm scan and the LEDs: alarm groups, then the values out to the IO channels
  BusStatus,  // after the IO units' status: connection status and bus statistics
  Snapshot,   // the channels' snapshot for logged values
  LogViews,   // the log views
  Mails,      // after the write-backs: mails about external devices
  Sessions,   // after the portal's and the background loop's settings: idle sessions expire
  Upkeep,     // last: symbol libraries
};
// One piece of a type's per-second work: Run at its step, pieces of one step in ascending Order.
struct ResourceSecondWork {
  ResourceSecondStep Step{};
  int Order{};
  void (*Run)(){};
};

// A type's write-back of its fast-changing values to its table, run by the application motor
// near the end of the second: Run(budgetMs) in each second whose tick count t gives
// (t + Offset) % Period == 0, with the budget a Share of what is left of the second (the time
// left divided by Share, in ms; zero or less after an overrun). The write-backs of one second
// run in ascending Order.
struct ResourceWriteBack {
  int (*Run)(int budgetMs){};
  int Offset{};
  int Period{1};
  int Share{1};
  int Order{};
};

struct ResourceTypeDesc {
  const char* Keyword{};            // keyword of requests and, by default, the table
  const char* Table{};              // null: the keyword
  const ColumnDef* Columns{};
  int Capacity{};
  uint32_t StructId{};
  ResourceSlots Slots{};
  PBValueGetter GetValue{};
  PBValuePrinter PrintJson{};       // ResourceType_PrintJson<desc> for plain columns
  PBValuePrinter PrintFlat{};
  const TableUpdateStep* Updates{};  // the table's versions
  PBBackupDataFormatter BackupData{};  // special backup columns; null: plain columns only
  ResourceAccessPolicy Access{};
  int AccessLevelColumn{};          // column holding an instance's own access level, 0 for none
  int (*ExtraAccess)(const PutRequestItem* item, int* result){};  // after the policy; 0 to allow
  // The write path checks Access, AccessLevelColumn and ExtraAccess before the type's verify. A
  // type whose verify checks the requester's rights itself (other checks of its own go first, or
  // the policy does not say all of them) sets this, and the write path leaves access to it.
  bool AccessInVerify{};
  ResourceRefOps Ref{};
  int LangOwner{};                  // owner type of the item's language strings, 0 for none
  PBReqPutParser_IndexReader IndexReader{};  // null: decimal indexes only
  void (*MarkDelete)(int index){};  // stamps an instance before its DELETE collects its dependants
  // RESTORE may also name a taken slot: the type's verify moves such an item to a free one.
  bool RestoreIntoTaken{};
  // The type's upkeep once its rows are in memory (statements, counts, devices, what other types
  // derive from them). It runs once per load:
  //  - at start, right after the type's own rows are loaded (ResourceType_InitData: the type's
  //    InitDataHandler or the standard row loader, then this), type by type in type order;
  //  - on POST_INIT_REQ (ResourceType_PostInit), which ends every restore, template restore and
  //    the put-back of a failed restore, once the rows have come in as RESTORE or TEMPLATE_NEW
  //    items or through RELOAD_REQ. RELOAD_REQ reads the rows only (ResourceType_ReadRows) and
  //    leaves the hook to the POST_INIT_REQ that follows it.
  // It runs whatever the load gave, so it must stand on what is there. What a reload must build
  // from the rows alone (motors, parsed definitions) belongs in the type's InitDataHandler.
  // Null: nothing to do; PB_HANDLER_NONE for a type without columns that still answers
  // POST_INIT_REQ.
  int (*AfterLoad)(){};
  // The write parser's check of a parsed index for a verb other than NEW and TEMPLATE_NEW: the
  // result code (0 to go on). Null: a valid instance, or for RESTORE a free slot (or a taken one
  // under RestoreIntoTaken).
  int (*AcceptIndex)(uint32_t verb, int index){};
  // The columns an instance's backup prints, where they differ between instances; null: Columns.
  const ColumnDef* (*BackupColumns)(int index){};
  // The first index EraseAll removes: the instances below it belong to the controller itself and
  // stay, with their rows. 0 or 1: every instance.
  int EraseFrom{};
  const int* Highest{};  // the highest index in use, for types that keep it; null for none
  // Called as the write parser starts an item of the type, before its index and values are read,
  // for a type whose value parsers keep state of the item being parsed. Null: nothing.
  void (*StartItem)(){};
  // The DELETE chain of a type that takes along more than what other types hang on the instance
  // (instances of its own below it, its files): appends everything that goes ahead of the
  // instance's own DELETE, 1 when all agreed. Null: MarkDelete, then the reference type's dependants.
  int (*ChainDependants)(int index, PutRequestItem** chain){};
  // Request-item callbacks of the type; PutVerify is required.
  PutCallback PutEdit{}, PutVerify{}, PutNew{}, PutDelete{}, PutCmd{}, PutChangeLog{}, PutRestore{}, PutTemplateNew{},
      PutTemplateEdit{};
  // A type's own handlers in place of the standard ones; a null member takes the standard handler.
  ParBankTypeHandlers Own{};
  ResourceChangeLog ChangeLog{};
  // Columns kept in the table only whose value the record also keeps: the standard row loader
  // reads them too and hands them to Slots.Load (else Apply). Ends with 0; null for none.
  const int* LoadAlso{};
  // Told of each row the standard row loader leaves: its index outside the slots, its slot damaged
  // or not to be had. Null: such rows go silently.
  void (*RowSkipped)(int index){};
  // Work of the type's own in the application motor's second (see RESOURCE_TYPE_TIMED): its
  // per-second work (ends with a null Run; null for none) and its write-back.
  const ResourceSecondWork* PerSecond{};
  ResourceWriteBack WriteBack{};
};

// The types whose descriptors name work for the application motor's second. Such a type lists
// its descriptor as the program loads, with RESOURCE_TYPE_TIMED(descriptor) beside it, and the
// motor walks the list: it does not depend on the bank having started. The list holds
// RESOURCE_TYPE_TIMED_MAX descriptors.
constexpr int RESOURCE_TYPE_TIMED_MAX = 32;
bool ResourceType_ListTimed(const ResourceTypeDesc* d);
int ResourceType_TimedCount();
const ResourceTypeDesc* ResourceType_Timed(int i);  // null outside 0..count-1
#define RESOURCE_TYPE_TIMED(DESC) [[maybe_unused]] const bool DESC##_Timed = ResourceType_ListTimed(&DESC)

const char* ResourceType_Table(const ResourceTypeDesc* d);

// The standard handlers. Each takes the type's own handler when it has one; -1 (null for the
// pointers) when the type has neither (a type without columns has no standard handlers).
int ResourceType_GetRequest(const ResourceTypeDesc* d, Tokenizer* tok, int mode);
int ResourceType_CheckTable(const ResourceTypeDesc* d);
// The standard table check alone (the type's table versions), for a type that does more there.
int ResourceType_UpdateTable(const ResourceTypeDesc* d);
// The start's load of a type: its rows (ResourceType_ReadRows), then its AfterLoad. Gives what
// the rows' load gave (the number of rows for the standard loader).
int ResourceType_InitData(const ResourceTypeDesc* d);
// The type's rows alone: its InitDataHandler, else the standard row loader; no AfterLoad.
int ResourceType_ReadRows(const ResourceTypeDesc* d);
// The standard row loader alone, for a type that does more at start: the number of rows loaded.
// Columns of points come as their doubles (Elements, Count).
int ResourceType_LoadRows(const ResourceTypeDesc* d);
// Gives a request item the type's columns and callbacks.
void ResourceType_SetItemCallbacks(const ResourceTypeDesc* d, PutRequestItem* item);
// A new item of the type for an instance, with the type's callbacks (as the write parser gives it).
PutRequestItem* ResourceType_NewItem(const ResourceTypeDesc* d, int index, uint32_t verb);
// Appends the DELETE of an instance behind what refers to it: 1 when all agreed.
int ResourceType_ChainDelete(const ResourceTypeDesc* d, int index, PutRequestItem** chain);
// Appends the DELETEs of the instances first..last that go along: pick(index) gives the delete
// mark of an instance that goes, or null. An instance that carries the mark of the DELETE under
// way is in the chain already; the others get it as they are appended. 1 when all agreed.
template <class Pick>
int ResourceType_ChainDeleteEach(const ResourceTypeDesc* d, int first, int last, PutRequestItem** chain, Pick pick) {
  if (!chain || !*chain) return 0;
  const int mark = ParBank_GetDeleteMark();
  for (int i = first; i <= last; i++) {
    int32_t* own = pick(i);
    if (!own || *own == mark) continue;
    *own = mark;
    if (!ResourceType_ChainDelete(d, i, chain)) return 0;
  }
  return 1;
}
// Appends the DELETE of every instance whose reference field holds the given index, unless this
// delete already took it along (its DeleteMark): 1 when all agreed. get gives valid instances only.
template <typename Rec, typename Field>
int ResourceType_ChainReferrers(const ResourceTypeDesc* d, Rec* (*get)(int), Field Rec::*reference, int index,
                                PutRequestItem** chain) {
  return ResourceType_ChainDeleteEach(d, 1, d->Capacity, chain, [&](int i) {
    Rec* r = get(i);
    return r && r->*reference == index ? &r->DeleteMark : nullptr;
  });
}
// The start of a type's value getter: for an index beyond the capacity *status 1 and no instance,
// else *status 0 and the type's valid instance at index (Get), or null. Null status: null.
template <auto Get>
auto ResourceType_ValueTarget(int index, int capacity, int* status) -> decltype(Get(index)) {
  if (!status) return nullptr;
  *status = index > capacity ? 1 : 0;
  return *status ? nullptr : Get(index);
}
// The MarkDelete of a type whose valid instances (get gives them, else null) carry a DeleteMark.
template <auto Get>
void ResourceType_MarkDeleteBy(int index) {
  if (auto* r = Get(index)) r->DeleteMark = ParBank_NewDeleteMark();
}
PutRequestItem* ResourceType_PutParser(const ResourceTypeDesc* d, Tokenizer* tok, int* status);
// The standard write parser alone, for a type whose own parser wraps it.
PutRequestItem* ResourceType_StandardPutParser(const ResourceTypeDesc* d, Tokenizer* tok, int* status);
int ResourceType_IndexStatus(const ResourceTypeDesc* d, int index);  // -2 outside, 1 free, -1 damaged, 0 valid
int ResourceType_BackupPrint(const ResourceTypeDesc* d, int index, int capacity, char* buffer, int* length);
void* ResourceType_GetInfo(const ResourceTypeDesc* d, int what);
int ResourceType_EraseAll(const ResourceTypeDesc* d);
// The type's AfterLoad, as POST_INIT_REQ runs it: its result, 0 for a type without one.
int ResourceType_PostInit(const ResourceTypeDesc* d);
// Which of the handlers the type has at all (own or standard).
bool ResourceType_HasGetRequest(const ResourceTypeDesc* d);
bool ResourceType_HasCheckTable(const ResourceTypeDesc* d);
bool ResourceType_HasInitData(const ResourceTypeDesc* d);
bool ResourceType_HasPutParser(const ResourceTypeDesc* d);
bool ResourceType_HasBackupPrint(const ResourceTypeDesc* d);
bool ResourceType_HasEraseAll(const ResourceTypeDesc* d);
bool ResourceType_HasPostInit(const ResourceTypeDesc* d);

// The change-log hook of the type's items: the type's own PutChangeLog, else the standard one
// when the descriptor names a ChangeLog type, else null. The standard hook hands the item, the
// type's value getter and its ChangeLog columns to the change log.
PutCallback ResourceType_ChangeLogHook(const ResourceTypeDesc* d);

// A value a new instance is given unless its item carries one (as PBReqPutParser_AddValueToRequest
// takes it), or, with Replace, in place of the item's own (a name the type chose, a value only the
// controller sets); a zero Column ends a list.
struct ResourceGivenValue {
  int Column;
  const void* Value;
  bool Replace{};
};
// The row of a new instance in a slot the caller holds: the item (one of the allocation kind is
// made when there is none) with the given values and the defaults, written with the hook in one
// transaction; before its commit every value but skipColumn's goes into the record through apply
// (null apply: the descriptor's Slots.Apply, which takes every value). A value apply refuses rolls
// the row back. 0, or -1 with no row written (the caller frees the slot, and with it the record).
int ResourceType_WriteNew(const ResourceTypeDesc* d, int index, PutRequestItem* item, int kind,
                          const ResourceGivenValue* given, PBResourceUtil_Hook hook,
                          bool (*apply)(int index, const PutValue* value), int skipColumn);

// Gives the result code to the caller and the item: 0 for success, else -1.
int ResourceType_Answer(PutRequestItem* item, int* result, int code);

// The verb policy and the extra check for an item: 0 allowed; else result code 1 (access) and -1.
int ResourceType_CheckAccess(const ResourceTypeDesc* d, const PutRequestItem* item, int* result);
// The write path's check of one item: the access check of the type the item was made from (when
// it was made from one), then the item's verify. 0 to go on; else -1 with the result code.
int ResourceType_VerifyItem(PutRequestItem* item, int* result);
// An ExtraAccess for a type whose RESTORE replays backed-up rows that only the controller itself
// writes: a RESTORE outside system mode is refused.
int ResourceType_SystemModeRestore(const PutRequestItem* item, int* result);
// The slot's object when it holds a valid instance, else null.
void* ResourceType_Object(const ResourceTypeDesc* d, int index);
// The standard executors: the row first, memory after the commit (hook: more to write in the
// same transaction, such as language strings; may be null).
// NEW into the first free slot: the slot's object (Slots.Alloc), the row with the defaults and each
// value into the object through apply (null: Slots.Apply) in the row's transaction
// (ResourceType_WriteNew); the object goes again when the row cannot be written or apply refuses
// a value, and the row with it. The new index, or -1 with PB_RESULT_CREATE (PB_RESULT_FAILED: no
// values).
int ResourceType_ExecNew(const ResourceTypeDesc* d, PutRequestItem* item, int* result,
                         bool (*apply)(int index, const PutValue* value));
int ResourceType_ExecEdit(const ResourceTypeDesc* d, PutRequestItem* item, int* result, PBResourceUtil_Hook hook);
int ResourceType_ExecDelete(const ResourceTypeDesc* d, PutRequestItem* item, int* result, PBResourceUtil_Hook hook);
int ResourceType_ExecRestore(const ResourceTypeDesc* d, PutRequestItem* item, int* result, PBResourceUtil_Hook hook);
// The lowest free slot, or 0.
int ResourceType_FreeSlot(const ResourceTypeDesc* d);
// 1 when the item carries a value for the column.
int ResourceType_HasValue(const PutRequestItem* item, int columnId);
// The item's value for the column, or null.
const PutValue* ResourceType_FindValue(const PutRequestItem* item, int columnId);

// The standard value printers; column 1 prints the index, columns stored only in the database
// print what the reply read from the table.
int ResourceType_PrintColumn(const ResourceTypeDesc* d, int index, int columnId, int valueKind, const void* value,
                             char* out, size_t room, bool json);
template <const ResourceTypeDesc& D>
int ResourceType_PrintJson(int index, int columnId, int valueKind, const void* value, char* out, size_t room) {
  return ResourceType_PrintColumn(&D, index, columnId, valueKind, value, out, room, true);
}
template <const ResourceTypeDesc& D>
int ResourceType_PrintFlat(int index, int columnId, int valueKind, const void* value, char* out, size_t room) {
  return ResourceType_PrintColumn(&D, index, columnId, valueKind, value, out, room, false);
}

// A type's own columns of a printer: prints the column at out (behind its JSON name) within room
// bytes and gives the length, or -1 for a column that prints as a plain one.
typedef int (*ResourceOwnColumnPrinter)(int index, int columnId, char* out, size_t room);
// The printer of a type that prints some columns itself: nothing for a missing instance, an
// unknown column or (but for language strings) a missing value; column 1 prints the index, the
// type's own columns what own gives, columns held nowhere nothing, and the rest the value getter's
// value (or, for columns stored only in the database, what the reply read from the table).
int ResourceType_PrintWithOwn(const ResourceTypeDesc* d, int index, int columnId, int valueKind, const void* value,
                              char* out, size_t room, bool json, ResourceOwnColumnPrinter own);

// The JSON and flat printers of a type whose own printer takes the form as its last argument.
typedef int (*ResourcePrinter)(int index, int columnId, int valueKind, const void* value, char* out, size_t room,
                               bool json);
template <ResourcePrinter P>
int ResourceType_PrintJsonBy(int index, int columnId, int valueKind, const void* value, char* out, size_t room) {
  return P(index, columnId, valueKind, value, out, room, true);
}
template <ResourcePrinter P>
int ResourceType_PrintFlatBy(int index, int columnId, int valueKind, const void* value, char* out, size_t room) {
  return P(index, columnId, valueKind, value, out, room, false);
}
