// Parameter-bank objects as SQL on the parameter database: the SELECT of a parsed read request
// (restricted to the instances the in-memory filter chose) and the INSERT, UPDATE or DELETE of
// one request item, the single write path from the resource types to their tables. Texts and
// bind lists are built in a pool; every value is bound by position, never written into the text.
#pragma once

#include <cstdint>

#include "DBInterf.h"

struct ParsedGetRequest;
struct PutRequestItem;
struct ScriptMemPool;

// Rows of the request's stored columns, the index column first. indexes: ascending instance
// indexes, count 0 for no restriction. Null (status untouched) when the text cannot be built;
// null with the status of DBInterf_SelectRows when the database refuses.
DBRowSet* PBDBHandler_ReadReq(int number, const char* table, const ParsedGetRequest* request, const int* indexes,
                              int count, int* status, ScriptMemPool* pool);

// 0 done (or an edit without stored values), 2 connection not open, 3 refused by SQLite, -1 for
// a missing argument or pool, a value that cannot be bound, or a verb without a statement.
int PBDBHandler_WriteReq(int number, const char* table, PutRequestItem* item);

// Row-set access; all tolerate a missing row set.
int PBDBHandler_GetRowCount(const DBRowSet* set);  // -1 for none
DBRow* PBDBHandler_GetRow(const DBRowSet* set, int n);
int PBDBHandler_GetRowIndex(const DBRowSet* set, int n);  // -1 for none
void* PBDBHandler_GetRowValue(const DBRowSet* set, int n, int columnId);
void* PBDBHandler_GetValue(const DBRowSet* set, const DBRow* row, int columnId);
