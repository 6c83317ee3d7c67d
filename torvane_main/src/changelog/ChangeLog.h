// The change log: who changed which setting, when, from where, and from what to what, in
// "/usr/local/var/changelog.sqlite3".
//
// While the application motor executes a write item, the type's change-log hook opens a pending
// entry with the old and the new values; after the item's handler the bank closes it and it goes
// to a queue. An update thread writes it through connection 9 (the newest 10000 entries are
// kept); a socket thread answers the web side's CHANGELOG requests through connection 10.
#pragma once

#include <cstdint>

#include "ParBank.h"
#include "PBReqPutParser.h"

constexpr int CHANGELOG_KEEP_ENTRIES = 10000;
// Entries waiting for the update thread; beyond this the oldest waiting one is dropped.
constexpr int CHANGELOG_QUEUE_MAX = 4096;
// What a secret column (password, digest, key) is recorded as, in place of its value.
constexpr const char* CHANGELOG_SECRET_TEXT = "*****";

struct ChangeValue {
  char Name[32];
  int32_t Type;
  uint8_t* Old;  // owned, or null
  int32_t OldLength;
  uint8_t* New;
  int32_t NewLength;
  int32_t Secret;  // recorded masked, without an undo
};

struct ChangeEntry {
  int32_t Timestamp;
  char UserName[33];
  char Ip[16];
  char Lang[10];
  int32_t RequestType;
  char ParentTypeName[32];
  int32_t ParentIndex;
  char TypeName[32];
  int32_t Index;
  int32_t ParentApp;
  int32_t ValueCount;
  ChangeValue* Values;
};

// Bit 0 of the mask starts the update side, bit 1 the socket side. 0, or -1.
int changelog_Start(int mask, int updatePriority, int socketPriority);

// The change-log hook of a write item. getter: the type's value getter (the current value of a
// column of the instance); objectIndex: the instance the item changes, 0 when there is none yet
// (NEW). Column ids of the parent application and parent index: -1 for none.
void CLUpdateHandler_InsertChangeEntry(PutRequestItem* item, int* code, const char* typeName, PBValueGetter getter,
                                       int objectIndex, int parentAppColumn, const char* parentTypeName,
                                       int parentIndexColumn);
void CLUpdateHandler_InsertChangeEntryOnTimestamp(PutRequestItem* item, int* code, const char* typeName,
                                                  PBValueGetter getter, int objectIndex, int parentAppColumn,
                                                  const char* parentTypeName, int parentIndexColumn, int timestamp);
// 0, 3 for a null text or an index below 1, 12 out of memory.
int CLUpdateHandler_InsertCmdChangeEntry(const char* typeName, int index, const char* commandName,
                                         const char* commandText);
// Closes the pending entry (after every executed item) and queues it.
void CLUpdateHandler_UpdateChangeEntry(int index, int* code);
// Drops the pending entry of an item whose handler refused it.
void CLUpdateHandler_DiscardChangeEntry();
// "{[x=..;y=..;],...}" of count doubles (x and y alternating); the caller frees it.
char* CLUpdateHandler_FormatCurvePoints(const double* values, unsigned count);

// What the change log needs of the layers above it, filled at start: the client address of the
// current request's login, and the text of one language in a language-text value of a request.
struct ChangeLogServices {
  void (*GetRequestIP)(char* out16);
  const char* (*LangText)(const void* langList, const char* language);
};
void CLUpdateHandler_SetServices(const ChangeLogServices* services);

// Update side, also driven by tests without the thread.
int CLUpdateHandler_Init();
void CLUpdateHandler_Close();
int CLUpdateHandler_ProcessOne();  // 1 when an entry was taken from the queue
int CLUpdateHandler_QueueLength();
uint64_t CLUpdateHandler_GetDroppedCount();
void CLUpdateHandler_FreeEntry(ChangeEntry* entry);

// Socket side.
int CLCgiHandler_Init();
int CLCgiHandler_Stop(void* unused);
int CLCgiHandler_Close();
void CLCgiHandler_HandleRequest(uint8_t* text, uint32_t length);
// The whole answer in *reply / *length for a client that allows budget bytes.
void CGI_GetResponseData(uint32_t budget, uint8_t* more, const uint8_t** reply, int* length);
void CLCgiHandler_FreeReply();
int CLCgiHandler_OpenForTest();
