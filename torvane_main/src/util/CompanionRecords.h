// The records of the companion link: the listener's settings row (COMPANION), the links this unit
// opens as a client (COMPANIONCLIENT, rows 1..10) and the links it serves (COMPANIONSERVER, rows
// 1..10). They live here, below both the resource types that keep their rows and the link threads
// that read and update them, so that both can reach them.
//
// Threads and locks: the resource types write rows on the application-motor thread; the listener
// and the connection threads read and update the same rows concurrently. COMPANION has one
// recursive mutex. Each client or server row i has its own recursive mutex i; mutex 0 guards no
// row and is taken only together with all others (index 0 takes 0..10 ascending and releases them
// descending), so a scan of all rows never deadlocks with a thread that holds one row. A failing
// lock or unlock is fatal. The slot pointers are read and written atomically.
//
// `Status` of a row is written by that row's own connection thread only (the record's
// ConnectionThread holds the thread's handle in its first word); the pairing commands change it
// under the row's mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

constexpr uint32_t COMPANION_STRUCT_ID = 0x434F4D50;
constexpr uint32_t COMPANIONCLIENT_STRUCT_ID = 0x434D5043;
constexpr uint32_t COMPANIONSERVER_STRUCT_ID = 0x434D5053;
constexpr int COMPANION_ROWS = 10;  // client and server rows 1..10
constexpr int COMPANION_DEFAULT_PORT = 7503;
constexpr int COMPANION_IDENTIFIER_SIZE = 32;
constexpr int COMPANION_CLIENTID_SIZE = 24;
constexpr int COMPANION_INFO_SIZE = 256;
constexpr int COMPANION_VERSION_SIZE = 16;
constexpr int COMPANION_URL_SIZE = 256;
constexpr int COMPANION_KEY_SIZE = 1024;

struct CompanionRecord {
  uint32_t StructID;
  int32_t Active;  // 0 off, 1 on (paired units only), 2 on and inviting unknown units
  int32_t Status;  // 0 stopped, 1 starting, 2 running, -2 no TLS context or certificate
  int32_t Port;
  int32_t StartPageSetting;
  void* ListenerThread;    // the listener's record (first word: its pthread_t), null when none
  int32_t InviteDeadline;  // monotonic second at which an open invitation ends, 0 when none
  pthread_mutex_t ResourceMutex;
};

struct CompanionClientRecord {
  uint32_t StructID;
  char Identifier[COMPANION_IDENTIFIER_SIZE];
  int32_t Active;
  int32_t Status;
  char ClientId[COMPANION_CLIENTID_SIZE];
  char ServerInfo[COMPANION_INFO_SIZE];
  char ServerReleaseVersion[COMPANION_VERSION_SIZE];
  char ServerUrl[COMPANION_URL_SIZE];
  int32_t ServerPort;
  char ServerPublicKey[COMPANION_KEY_SIZE];
  char MyPublicKey[COMPANION_KEY_SIZE];
  char MyPrivateKey[COMPANION_KEY_SIZE];
  int32_t VerboseFlags;
  int32_t AccessLevel;
  int32_t Flags;
  void* ConnectionThread;  // first word: the connection thread's pthread_t; null when none
  uint8_t SettingsChanged;
};

struct CompanionServerRecord {
  uint32_t StructID;
  char Identifier[COMPANION_IDENTIFIER_SIZE];
  int32_t Active;
  int32_t Status;
  char ClientId[COMPANION_CLIENTID_SIZE];
  char ClientInfo[COMPANION_INFO_SIZE];
  char ClientReleaseVersion[COMPANION_VERSION_SIZE];
  char ClientPublicKey[COMPANION_KEY_SIZE];
  char MyPublicKey[COMPANION_KEY_SIZE];
  char MyPrivateKey[COMPANION_KEY_SIZE];
  int32_t AccessLevel;
  int32_t Flags;
  void* ConnectionThread;  // first word: the connection thread's pthread_t; null when none
  char PendingClientId[COMPANION_CLIENTID_SIZE];
  int32_t PairingDeadline;  // monotonic second, 0 when none
  uint8_t SettingsChanged;
};

// The monotonic seconds the deadlines are kept in; tests put their own clock in (null: the real one).
void CompanionRecords_SetClock(int64_t (*seconds)());
int64_t CompanionRecords_Now();

// COMPANION ---------------------------------------------------------------------------------------
// Sets the record to its defaults (struct id, Active 0, Status 0, Port 7503) and makes its mutex
// the first time.
void Companion_ResetRecord();
CompanionRecord* Companion_GetRecord();
void Companion_AcquireResourceMutex();
void Companion_ReleaseResourceMutex();
// Under the mutex; with a listener linked, only the listener thread itself changes Status.
void Companion_SetStatus(int status);
int Companion_IndexStatus(int index);  // 0 valid row 1, -1 damaged, -2 any other index

// COMPANIONCLIENT ---------------------------------------------------------------------------------
void CompanionClient_InitSlots();  // empties the slots, makes the mutexes once
CompanionClientRecord** CompanionClient_GetTable();  // 11 pointers, rows 1..10
void CompanionClient_AcquireResourceMutex(int index);
void CompanionClient_ReleaseResourceMutex(int index);
int CompanionClient_IndexStatus(int index);  // -2 outside 1..10, 1 free, 0 valid, -1 wrong struct id
CompanionClientRecord* CompanionClient_Get(int index);  // the valid row, else null
// Zeroed, struct id, SettingsChanged 1; null also when a connection thread holds the slot's row.
CompanionClientRecord* CompanionClient_Alloc(int index);
int CompanionClient_Free(int index);  // 0 freed, else the slot check's value
int CompanionClient_GetStatus(int index);  // 0 for any thread but the row's own
void CompanionClient_SetStatus(int index, int status);  // ignored for any thread but the row's own
int CompanionClient_FindByIdentifier(const char* text);  // the row, or -1
int CompanionClient_FindByClientId(const char* text);    // the row, or -1 (also for an empty text)

// COMPANIONSERVER ---------------------------------------------------------------------------------
void CompanionServer_InitSlots();
CompanionServerRecord** CompanionServer_GetTable();
void CompanionServer_AcquireResourceMutex(int index);
void CompanionServer_ReleaseResourceMutex(int index);
int CompanionServer_IndexStatus(int index);
CompanionServerRecord* CompanionServer_Get(int index);
CompanionServerRecord* CompanionServer_Alloc(int index);
int CompanionServer_Free(int index);
int CompanionServer_GetStatus(int index);
// A status outside 3..7 also empties PendingClientId.
void CompanionServer_SetStatus(int index, int status);
// Deadline now + seconds, or 0 for seconds below 1 (valid rows only).
void CompanionServer_SetPairingTimeout(int index, int seconds);
// 1 when the row is not valid or its deadline lies before now (0 counts as passed).
int CompanionServer_IsPairingTimeout(int index);
int CompanionServer_FindByIdentifier(const char* text);
// -1 for an empty text; the first row whose ClientId matches; 0 when a pairing row (Status 3..7)
// holds it as PendingClientId; -1 when none.
int CompanionServer_FindByClientId(const char* text);
// A fresh client id ("$" and 22 upper-case hex digits) that no row bears, into out (24 bytes).
void CompanionServer_NewClientId(char* out);
// The unit number the ids are made from (tests put their own in; null: eth0's MAC address).
void CompanionServer_SetUnitNumberSource(int (*source)(int* out));
