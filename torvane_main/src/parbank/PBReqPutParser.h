// Request items: one PutRequestItem per resource operation of a write request (verb, target
// index, values and the type's callbacks), built by the write parser from request text in the
// request pool, or by types and workers themselves from the pool or the heap. Also the access
// context under which the current request runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PBResultCodes.h"
#include "ParBank.h"

// Verbs.
constexpr uint32_t PB_VERB_EDIT = 0;
constexpr uint32_t PB_VERB_NEW = 1;
constexpr uint32_t PB_VERB_DELETE = 2;
constexpr uint32_t PB_VERB_CMD = 3;
constexpr uint32_t PB_VERB_RESTORE = 4;
constexpr uint32_t PB_VERB_TEMPLATE_NEW = 5;
constexpr uint32_t PB_VERB_TEMPLATE_EDIT = 6;

// Allocation kinds of items and values.
constexpr int PB_ALLOC_POOL = 0;  // request pool, released with the pool
constexpr int PB_ALLOC_HEAP = 1;  // heap, zero-filled, released by PBReqPutParser_FreeRequest

constexpr int PBREQPUT_TEXT_SIZE = 2048;
constexpr int PBREQPUT_MAX_ONLY_IDS = 64;

struct PutRequestItem;
struct ResourceTypeDesc;

// Every callback stores the item's result code through its second argument (0 on success).
typedef int (*PutCallback)(PutRequestItem* item, int* result);

struct PutValue {
  int32_t ColumnId;
  union {
    int32_t Int;       // value kinds 0 and 2
    double Double;     // 1
    char* Text;        // 3: 2048-byte buffer
    void* LangList;    // 4: language-string list
    void* Elements;    // 8 and 9
  } Value;
  int32_t Count;  // elements for kinds 8 and 9; 1 for a language string; else 0
  PutValue* Next;
};
static_assert(sizeof(PutValue) == 32);

struct PutRequestItem {
  PutCallback PutEdit;
  PutCallback PutVerify;  // required
  PutCallback PutNew;
  PutCallback PutDelete;
  PutCallback PutCmd;
  PutCallback PutChangeLog;
  PutCallback PutRestore;
  PutCallback PutTemplateNew;
  PutCallback PutTemplateEdit;
  int32_t ResultCode;
  int32_t Index;
  const char* Identifier;  // owned by the new instance
  uint32_t Verb;
  PutRequestItem* Next;
  const ColumnDef* Columns;
  PutValue* Values;
  int32_t LangOwnerType;
  // The type the item was made from: the write path checks the type's access policy before its
  // verify. Null for items a type builds by hand, which check access in their own verify.
  const ResourceTypeDesc* Type;
};

// An integer array handed to PBReqPutParser_AddValueToRequest: the elements are copied.
struct PutArrayArg {
  const int32_t* Elements;
  int32_t Count;
};

typedef void* (*PBReqPutParser_Allocator)(int kind, size_t size);

PutRequestItem* PBReqPutParser_NewRequest(const ColumnDef* columns, int index, uint32_t verb, int kind);
// value: const int32_t* (kinds 0, 2), const double* (1), the text itself (3), the language-string
// list itself (4), const PutArrayArg* (9).
int PBReqPutParser_AddValueToRequest(PutRequestItem* item, int columnId, int kind, const void* value);
int PBReqPutParser_AddIntValue(PutRequestItem* item, int columnId, int kind, int value);
int PBReqPutParser_AddDoubleValue(PutRequestItem* item, int columnId, int kind, double value);
int PBReqPutParser_SetValue(PutRequestItem* item, int columnId, int kind, const void* value);
// Column ids end at the first id below 1; at most 64 are taken.
int PBReqPutParser_HasOnlyValues(PutRequestItem* item, ...);
void PBReqPutParser_FreeRequest(PutRequestItem* item, int kind);
void* PBReqPutParser_AllocDefault(int kind, size_t size);
int PBReqPutParser_SetAllocator(PBReqPutParser_Allocator allocator);

// Access context of the request being handled: one per program, set by the session and API-key
// checks before every request and consulted by every callback.
constexpr unsigned PB_ACCESS_VIEW = 25;
constexpr unsigned PB_ACCESS_OPERATOR = 50;
constexpr unsigned PB_ACCESS_SYSTEM = 100;
constexpr int PB_ACCESS_APIKEY_SLOT = 128;
constexpr int PBACCESS_LANGUAGE_SIZE = 10;   // at most 9 characters
constexpr int PBACCESS_USERNAME_SIZE = 33;   // at most 32 characters

struct PBAccessContext {
  uint32_t AccessLevel;
  int32_t SessionSlot;  // 0..127, or 128 for a request authenticated by API key
  char Language[PBACCESS_LANGUAGE_SIZE];
  char UserName[PBACCESS_USERNAME_SIZE];
  int32_t SystemMode;  // on while a maintenance request runs
  int32_t LocalService;  // on for a request of a local service program (another process, own user)
  const char* SystemLanguage;  // null: "def"
};

void PBAccess_SetContext(unsigned level, int sessionSlot, const char* language, const char* userName);
unsigned PBAccess_GetLevel();
int PBAccess_HasLevel(unsigned level);
int PBAccess_GetSessionSlot();
const char* PBAccess_GetUserName();
const char* PBAccess_GetLanguage();
void PBAccess_SetSystemMode();
void PBAccess_ClearSystemMode();
int PBAccess_IsSystemMode();
// A request of a local service program: made under a local service login by another process of
// the controller's own user, with a plain request type. Only such a request may read the stored
// passwords in clear. Every PBAccess_SetContext clears it.
void PBAccess_SetLocalService(int on);
int PBAccess_IsLocalService();
void PBAccess_SetSystemLanguage(const char* language);

// The write-request language: "{VERB KEYWORD(index){Column = value; ...} ...}". A type's write
// parser reads its items with these; the dispatcher offers every item to each type in turn.
constexpr int PBREQPUT_MAX_ARRAY = 256;  // elements of an integer array value

// An index reader of a type's own syntax (for example an identifier): called after "(", it may
// set *index; when it leaves -1 the index is read as a decimal integer.
typedef int (*PBReqPutParser_IndexReader)(Tokenizer* tok, int* index);

// The verb of the next token under the verb rules in force, or -1; nothing is consumed.
int PBReqPutParser_ParseVerb(Tokenizer* tok);
// Consumes verb and keyword and gives a new item from the request pool, or null (nothing consumed)
// when the item is not of this keyword or its verb is not recognised.
PutRequestItem* PBReqPutParser_StartRequest(const char* keyword, Tokenizer* tok);
int PBReqPutParser_ParseIndex(Tokenizer* tok, PutRequestItem* item, PBReqPutParser_IndexReader reader);
int PBReqPutParser_ParseValues(Tokenizer* tok, PutRequestItem* item);
void PBReqPutParser_SkipToNextVerb(Tokenizer* tok);
int PBReqPutParser_AddDefaultValues(PutRequestItem* item, int kind);

// The verb table: EDIT, NEW and DELETE can be switched off while backups and restores run.
void PBReqPutParser_EnableVerb(uint32_t verb);
void PBReqPutParser_DisableVerb(uint32_t verb);
void PBReqPutParser_DisableEditNewCmd();
void PBReqPutParser_DisableNew();
void PBReqPutParser_EnableAllVerbs();
