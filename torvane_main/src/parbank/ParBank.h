// The parameter bank's view of a resource type: nine handlers in a registry indexed by the type's
// number (its registration order), a static column table per type, and the delete pass counter.
// The bank reads, writes, backs up, erases and initialises resources only through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct Tokenizer;
struct SelectedField;
struct SubQuery;
struct PutRequestItem;
struct PutValue;

constexpr int PARBANK_MAX_RESOURCE_TYPES = 57;
constexpr int PARBANK_COLUMN_NAME_SIZE = 32;  // at most 31 characters and the NUL
constexpr int PARBANK_ERROR_TEXT_SIZE = 512;  // the shared error text of a failed request

// Value kinds of a column: how the value is held.
constexpr int PB_VK_INT = 0;        // 32-bit signed integer
constexpr int PB_VK_DOUBLE = 1;
constexpr int PB_VK_BOOL = 2;       // held as an integer
constexpr int PB_VK_TEXT = 3;       // 2048-byte text, at most 2047 characters
constexpr int PB_VK_LANGSTR = 4;    // one text per language, kept in LANGRES
constexpr int PB_VK_LIST = 6;       // nested list of instances of another type
constexpr int PB_VK_COUNT = 7;      // count of instances
constexpr int PB_VK_POINTS = 8;     // 8-byte elements defined by the owning type
constexpr int PB_VK_INTARRAY = 9;
constexpr int PB_VK_COMPOSED = 10;  // text made by the type at read time

// Filter kinds: which read conditions a column accepts.
constexpr int PB_FK_EQUAL = 0;      // equality only
constexpr int PB_FK_TEXT = 1;       // equality and LIKE
constexpr int PB_FK_RANGE = 2;      // comparisons, ranges, TRUE/FALSE, no lists
constexpr int PB_FK_ORDERED = 3;    // every comparison, lists, ranges, TRUE/FALSE
constexpr int PB_FK_REFERENCE = 4;  // references to other instances: comparisons, lists, ranges
constexpr int PB_FK_PRESENCE = 5;   // EMPTY and NOTEMPTY only
// Secrets (password and key digests): equality only, and only for the controller's own jobs
// (system mode). Anyone else could otherwise test guesses against a value they cannot read.
constexpr int PB_FK_SECRET = 6;

// Where a column's value lives.
constexpr int PB_STORE_NONE = 0;    // made at read time or only meaningful in requests
constexpr int PB_STORE_MEM = 1;
constexpr int PB_STORE_DB = 2;
constexpr int PB_STORE_BOTH = 3;

// Backup and template selection bits of a column.
constexpr uint32_t PB_COLFLAG_BACKUP_A = 0x1;
constexpr uint32_t PB_COLFLAG_BACKUP_B = 0x2;
constexpr uint32_t PB_COLFLAG_LANGTEXT = 0x4;
constexpr uint32_t PB_COLFLAG_TEMPLATE_PASS = 0x20000000;
constexpr uint32_t PB_COLFLAG_REFERENCE = 0x40000000;

// Nested-list read parser: called with the tokenizer standing at the column name; reads the whole
// list ("Points{x;y;}") and gives its sub-query, or null.
typedef SubQuery* (*PBNestedParser)(Tokenizer* tok, int columnId, SelectedField* field);
// Special write parser: reads everything after the column name up to and including its ";".
typedef int (*PBSpecialParser)(Tokenizer* tok, PutValue* value);

union ColumnDefault {
  int32_t Int;
  double Double;
  const void* Ptr;  // default text, integer array or point list
};
static_assert(sizeof(ColumnDefault) == 8);
// Defaults for column tables written as constant expressions.
constexpr ColumnDefault PB_DefaultInt(int32_t v) {
  ColumnDefault d{};
  d.Int = v;
  return d;
}
constexpr ColumnDefault PB_DefaultDouble(double v) {
  ColumnDefault d{};
  d.Double = v;
  return d;
}
constexpr ColumnDefault PB_DefaultPtr(const void* v) {
  ColumnDefault d{};
  d.Ptr = v;
  return d;
}

struct ColumnDef {
  uint32_t Id;  // 1, 2, 3 ...; a row with id 0 ends the table
  char Name[PARBANK_COLUMN_NAME_SIZE];
  int32_t ValueKind;
  int32_t FilterKind;
  int32_t Storage;
  PBNestedParser NestedParser;
  PBSpecialParser SpecialParser;
  ColumnDefault Default;
  int32_t DefaultCount;  // elements of an array or point-list default
  uint32_t Flags;
};

// A row of a column table with named value kind, filter kind, storage and flags.
constexpr ColumnDef PB_Column(uint32_t id, const char* name, int32_t valueKind, int32_t filterKind, int32_t storage,
                              ColumnDefault def, uint32_t flags, PBNestedParser nested = nullptr,
                              PBSpecialParser special = nullptr, int32_t defaultCount = 0) {
  ColumnDef c{};
  c.Id = id;
  for (int i = 0; name[i] && i < PARBANK_COLUMN_NAME_SIZE - 1; i++) c.Name[i] = name[i];
  c.ValueKind = valueKind;
  c.FilterKind = filterKind;
  c.Storage = storage;
  c.NestedParser = nested;
  c.SpecialParser = special;
  c.Default = def;
  c.DefaultCount = defaultCount;
  c.Flags = flags;
  return c;
}
// The row that ends a column table.
constexpr ColumnDef PB_ColumnEnd() { return ColumnDef{}; }

// Backup formatter of a type (row index, template application index, column id with its flag
// bits, values, value count, output and its room with the NUL): length written, negative for no
// data or a text that does not fit the room.
typedef int (*PBBackupDataFormatter)(int rowIndex, int templateApp, uint32_t column, const void* const* values,
                                     int count, char* out, size_t room);

// Handlers of a resource type, in slot order.
typedef int (*PBGetRequestHandler)(Tokenizer* tok, int mode);  // mode 1 JSON objects, 2 flat list
typedef int (*PBCheckTableHandler)();
typedef int (*PBInitDataHandler)();
typedef PutRequestItem* (*PBPutParser)(Tokenizer* tok, int* status);
typedef int (*PBIndexStatusHandler)(int index);
typedef int (*PBBackupPrintHandler)(int index, int capacity, char* buffer, int* length);
typedef void* (*PBGetInfoHandler)(int what);
typedef int (*PBEraseAllHandler)();

// A type with nothing to do at a step where the standard handler would act for it (its table
// check, data load or erase, or its after-load hook) names PB_HANDLER_NONE there: the step answers 0
// and leaves everything as it is.
int ParBank_HandlerNone();
constexpr PBCheckTableHandler PB_HANDLER_NONE = ParBank_HandlerNone;

// GetInfo questions.
constexpr int PB_INFO_KEYWORD = 0;      // const char*
constexpr int PB_INFO_CAPACITY = 1;     // const int*
constexpr int PB_INFO_MEMBERSHIP = 2;   // PBMembershipTest
constexpr int PB_INFO_HIGHEST = 4;      // const int*
typedef int (*PBMembershipTest)(int index, int appIndex);

// Value getter of a type: a pointer to the value held in memory (int32_t, double, or the text
// itself), null for a free slot or a column it does not hold; column 1 gives the index itself.
// Status 0 while the index lies within the capacity, 1 beyond it.
typedef const void* (*PBValueGetter)(int index, int columnId, int* status);
// Value printer of a type: writes one value at out, never more than room bytes (its NUL included),
// and gives the number of characters written. A value that does not fit is cut and fills the room,
// so the reply that holds it stops there.
typedef int (*PBValuePrinter)(int index, int columnId, int valueKind, const void* value, char* out, size_t room);

// A type's own handlers, in place of the standard ones its descriptor drives (see ResourceType.h).
struct ParBankTypeHandlers {
  PBGetRequestHandler GetRequest{};
  PBCheckTableHandler CheckTableHandler{};
  PBInitDataHandler InitDataHandler{};
  PBPutParser PutParser{};
  PBIndexStatusHandler IndexStatus{};
  PBBackupPrintHandler BackupPrint{};
  PBGetInfoHandler GetInfo{};
  PBEraseAllHandler EraseAll{};
};

struct ResourceTypeDesc;
// Registers one resource type by its descriptor, which must outlive the registry. Gives the new
// type's number, or -1 when the registry is full.
int ParBank_RegisterResourceType(const ResourceTypeDesc* type);
int ParBank_GetResourceTypeCount();
// The descriptor of a registered type, or null.
const ResourceTypeDesc* ParBank_GetType(int type);
// A type whose module is not built yet still takes its place in the start list, so that every
// later type keeps its number: it answers no request, loads nothing and has no instances.
// getInfo answers 0 with the keyword and 1 with a capacity of 0 (see ParBank_PendingInfo).
int ParBank_RegisterPendingType(PBGetInfoHandler getInfo);
void* ParBank_PendingInfo(const char* keyword, int what);
#define PARBANK_REGISTER_PENDING_TYPE(KEYWORD) \
  ParBank_RegisterPendingType([](int what) -> void* { return ParBank_PendingInfo(KEYWORD, what); })
// A pending type that other types already refer to: it is known under its reference type
// number and name, and has no instances to resolve, parent or take along.
int ParBank_RegisterPendingRefType(PBGetInfoHandler getInfo, int refType, const char* typeName);
#define PARBANK_REGISTER_PENDING_REF_TYPE(KEYWORD, REFTYPE, TYPENAME) \
  ParBank_RegisterPendingRefType([](int what) -> void* { return ParBank_PendingInfo(KEYWORD, what); }, REFTYPE, \
                                 TYPENAME)
int ParBank_GetIndexStatus(int type, int index);     // -3: no such type or no IndexStatus
void* ParBank_GetInfo(int type, int what);           // null: no such type or no GetInfo
int ParBank_EraseAll(int type, int log);             // -2: no such type or no EraseAll
int ParBank_PostInit(int type, int log);             // the type's AfterLoad; -1: no such type or none
int ParBank_NewDeleteMark();
int ParBank_GetDeleteMark();

// Column lookups; ids need not follow row order, so both search the whole table. Inline so that
// the request parsers stand without the rest of the bank.
inline const ColumnDef* ParBank_FindColumnById(const ColumnDef* table, int id) {
  if (!table || id <= 0) return nullptr;
  for (; table->Id; table++)
    if (table->Id == static_cast<uint32_t>(id)) return table;
  return nullptr;
}
inline const ColumnDef* ParBank_FindColumnByName(const ColumnDef* table, const char* name) {
  if (!table || !name) return nullptr;
  for (; table->Id; table++)
    if (strcmp(table->Name, name) == 0) return table;
  return nullptr;
}

// The shared error text (512 bytes) into which request parsers write why a request failed.
// Gives it emptied.
char* ParBank_GetErrorText();
// The same text without emptying it, for the dispatcher's answer.
const char* ParBank_PeekErrorText();

// Forgets every registration and sets the delete pass back to 1; for tests.
void ParBank_ResetRegistry();

// Start and dispatch --------------------------------------------------------------------------

// A start function: checks a table or registers one resource type (its result is not used).
typedef int (*ParBankRegisterFn)();
// The fixed start list is the resource types' own (their type table gives PARBANK_START_ENTRIES):
// the language strings' table check, then the types in type order, then the empty entry.

// Runs the start list, then every table check, then every data load; keeps the step event of the
// application motor. 0, or -1 when types are registered already.
int ParBank_Init(const ParBankRegisterFn* registerList, int writeStepEvent);
void ParBank_CheckAllTables();
void ParBank_InitAllData();

// Request handlers of the application motor. Each sets the reply, at once or when its work is done.
// Results: 0, or -1 when the request failed (its reply is set all the same).
int ParBank_ReadRequest(uint8_t* request, uint32_t bodyLength, uint32_t type);
int ParBank_WriteRequest(uint8_t* request, uint32_t bodyLength, uint32_t type);  // 6, 19, 134
int ParBank_WriteRequestStep();  // for every step event
int ParBank_GetWriteState();      // 0 idle, 1 parse, 2 verify, 4 execute, 6 reply

// Maintenance requests of the backup and restore jobs (types 7 to 11).
int ParBank_BackupRequest(uint8_t* request, uint32_t bodyLength, uint32_t type);
// Type 8 also carries the words that keep a system restore undoable: "SNAPSHOT_REQ(n)" copies the
// parameter database to PARBANK_RESTORE_SNAPSHOT before the erase; "ROLLBACK_REQ(n)" erases type n
// (or all, -1) again, going on past failures, and writes the copy back over the database;
// "RELOAD_REQ(n)" then checks the tables and reads the rows into memory as the start does, but
// without the types' after-load hooks: the job ends the put-back with POST_INIT_REQ, which runs
// them once. The job puts the files back between the two. The answers are those of ERASE_REQ.
int ParBank_RestoreEraseRequest(uint8_t* request, uint32_t bodyLength, uint32_t type);
constexpr const char* PARBANK_RESTORE_SNAPSHOT = "/usr/local/var/restore_snapshot.sqlite3";
int ParBank_CheckTableRequest(uint8_t* request, uint32_t bodyLength, uint32_t type);
int ParBank_PostInitRequest(uint8_t* request, uint32_t bodyLength, uint32_t type);
int ParBank_RestoreRequest(uint8_t* request, uint32_t bodyLength, uint32_t type);
// The restore job hands its text over by token: the request "RESTORE_REQ(0x<token>)" runs only a
// registered text. The text must stay valid until the restore request is answered; the token is
// then forgotten. Gives the token (positive), or -1 while another text is registered.
int ParBank_RegisterRestoreText(const char* text);
void ParBank_UnregisterRestoreText(int token);
// A job thread's write that must run on the bank's own thread, so that the rows it writes never
// land inside a transaction of a request the bank is running (the connection is one for all).
// The job registers the step with its number and text (both copied) and sends the backup
// request "JOB_STEP_REQ(0x<token>)" (type 7); the bank runs step(number, text) and answers with
// status 7 and an empty text when it gave 0, else 400 with an error object. Gives the token
// (positive), or -1 while another step is registered. The job unregisters the token when the
// answer is in (or did not come); a registered step runs once at most.
int ParBank_RegisterJobStep(int (*step)(int number, const char* text), int number, const char* text);
void ParBank_UnregisterJobStep(int token);

// What the dispatcher uses around it; a null member keeps the system's own function. Tests stand
// in for the socket, the clock, the session checks and modules not yet built.
struct ParBankHooks {
  void (*SetReply)(const char* body, uint32_t length, uint32_t status);
  int (*GetPeerUid)(uint32_t* uid);            // the connecting process of the current request
  int (*Authenticate)(uint8_t* request, uint32_t type);  // 0 when the credential is accepted
  uint64_t (*NowMs)();                         // monotonic milliseconds
  int (*PostEvent)(int event);
  int (*IsInBackupMode)();
  // Completes the pending change-log entry of an executed item; code out 0 when accepted.
  void (*UpdateChangeEntry)(int index, int* code);
  // Drops the pending change-log entry of an item whose handler refused it: nothing changed.
  void (*DiscardChangeEntry)();
};
void ParBank_SetHooks(const ParBankHooks* hooks);
// The hooks in force, so that one member can be changed and the rest kept.
const ParBankHooks& ParBank_GetHooks();
// Tears down the dispatcher (work pool, write state) and the registry; for tests.
void ParBank_Reset();
