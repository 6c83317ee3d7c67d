// The read-request language: "KEYWORD{field;*hidden=3;other>=1.5;Name LIKE \"A%\";Sub{x;}}".
// A type's read handler parses the request against its column table into a ParsedGetRequest;
// everything of a request lives in the request pool, which is emptied before the next one.
// Also here: the value readers the write language shares, the in-memory filter with LIKE, and
// nested lists (sub-queries).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ParBank.h"

struct ScriptMemPool;

constexpr uint32_t PARSEDGETREQUEST_STRUCT_ID = 0x50425271;  // "qRBP" in memory order
constexpr size_t PBREQCOMMON_POOL_SIZE = 2 * 1024 * 1024;
constexpr int PBREQCOMMON_TEXT_SIZE = 2048;  // request strings: at most 2047 characters

// Condition operators.
constexpr int PB_OP_EQUAL = 1;
constexpr int PB_OP_NOTEQUAL = 2;
constexpr int PB_OP_INLIST = 3;
constexpr int PB_OP_NOTINLIST = 4;
constexpr int PB_OP_BETWEEN = 5;
constexpr int PB_OP_NOTBETWEEN = 6;
constexpr int PB_OP_GREATER = 7;
constexpr int PB_OP_GREATEREQUAL = 8;
constexpr int PB_OP_LESS = 9;
constexpr int PB_OP_LESSEQUAL = 10;
constexpr int PB_OP_TRUE = 11;
constexpr int PB_OP_FALSE = 12;
constexpr int PB_OP_EMPTY = 13;
constexpr int PB_OP_NOTEMPTY = 14;
constexpr int PB_OP_LIKE = 15;
constexpr int PB_OP_BELONGSTO = 16;

union PBReqValue {
  int32_t Int;
  double Double;
  char* Text;  // 2048-byte buffer
  int32_t* IntList;
  double* DoubleList;
};

struct GetCondition {
  int32_t ColumnId;
  int32_t Operator;
  int32_t ValueKind;
  PBReqValue Value;
  PBReqValue Upper;  // upper bound of a range
  int32_t ListCount;
  GetCondition* Next;
};

struct SelectedField {
  int32_t ColumnId;
  int32_t ValueKind;
  SelectedField* Next;
  SubQuery* Sub;  // nested list, null for plain fields
};

struct ParsedGetRequest {
  uint32_t StructID;
  GetCondition* Conditions;
  SelectedField* Fields;
  const ColumnDef* Columns;
};

struct SubQuery {
  ParsedGetRequest* Request;
  PBValueGetter Getter;
  PBValuePrinter Printer;
  int32_t Mode;
  const char* Name;  // copy in the request pool
};

// Pools.
int PBReqCommon_InitPool();
void* PBReqCommon_Alloc(size_t size);  // zeroed, 8-byte aligned; made on first use
void* PBReqCommon_AllocAligned(size_t size, size_t unit);
void PBReqCommon_ResetPools();  // the reply output pool and the request pool
ScriptMemPool* PBReqCommon_GetPool();
uint32_t PBReqCommon_GetFreeSpace();

// Parsing. Null with an empty shared error text: the request is not this keyword's.
ParsedGetRequest* PBReqCommon_ParseGetRequest(const char* keyword, const ColumnDef* columns, Tokenizer* tok);
// Nested lists open inside one another at most this deep (the types nest two or three deep); a
// deeper request is refused with "Request nested too deeply" rather than run the stack out.
constexpr int PBREQCOMMON_MAX_NESTING = 64;
SubQuery* PBReqCommon_ParseSubQuery(Tokenizer* tok, const char* listName, const ColumnDef* childColumns,
                                    PBValueGetter getter, PBValuePrinter printer, int indexColumnId,
                                    int parentColumnId);
SubQuery* PBReqCommon_NewSubQuery(ParsedGetRequest* request, const char* listName, int mode,
                                  PBValueGetter getter, PBValuePrinter printer);
GetCondition* PBReqCommon_AddCondition(ParsedGetRequest* request);  // placed first
SelectedField* PBReqCommon_AddSelectedField(SelectedField* after);  // placed after the given one

// Value readers shared with the write language; 1 on success, 0 on failure.
int PBReqCommon_ParseInteger(Tokenizer* tok, int* value);
int PBReqCommon_ParseString(Tokenizer* tok, char* buffer, int size);
int PBReqCommon_ParseDouble(Tokenizer* tok, double* value);
int PBReqCommon_ParseIntegerArray(Tokenizer* tok, int32_t** array, int* count, int maximum);

// Evaluation. Storage classes: 0 none, 1 memory, 2 database only, 3 mixed.
int PBReqCommon_GetConditionStorage(const ParsedGetRequest* request);
int PBReqCommon_GetFieldStorage(const ParsedGetRequest* request);
int* PBReqCommon_FilterInMemory(const ParsedGetRequest* request, PBValueGetter getter, int* count);
// value: int32_t* for integers and booleans, double* for doubles, the text itself for texts.
int PBReqCommon_TestCondition(const GetCondition* condition, const void* value);
int PBReqCommon_Like(const char* text, const char* pattern);
