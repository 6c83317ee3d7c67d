// The records that the companion link threads share with the COMPANION, COMPANIONCLIENT and
// COMPANIONSERVER resource types. The types own the rows (they create, fill and free them on the
// application-motor thread); the listener and the connection threads read them and publish their
// state in them, always under the row's mutex. The records live here, below the resource types,
// because the threads must see them and may not include a resource header.
//
// Lock order: a table's mutex 0 (which stands for "all rows") is taken together with every row
// mutex in ascending order; a thread that holds one row mutex takes no other row's mutex and never
// the COMPANION mutex after it. The COMPANION mutex may be held while a row mutex is taken.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

constexpr int COMPANION_SLOTS = 10;  // rows 1..10 of both slot tables
constexpr uint32_t COMPANION_STRUCT_ID = 0x434F4D50;
constexpr uint32_t COMPANIONCLIENT_STRUCT_ID = 0x434D5043;
constexpr uint32_t COMPANIONSERVER_STRUCT_ID = 0x434D5053;
constexpr int COMPANION_DEFAULT_PORT = 7503;
constexpr int COMPANION_KEY_SIZE = 1024;  // stored-form key texts with their NUL

struct CompanionRecord {
  uint32_t structId;
  int32_t Active;  // 0 off, 1 on, 2 on and inviting
  int32_t Status;  // listener: 0 stopped, 1 starting, 2 running, -2 no certificate
  int32_t Port;
  int32_t StartPageSetting;
  void* ListenerThread;  // the listener's object (first word its pthread_t), null when none
  int32_t InviteDeadline;
  pthread_mutex_t ResourceMutex;  // recursive, priority inheritance
};

struct CompanionClientRecord {
  uint32_t structId;
  char Identifier[32];
  int32_t Active;
  int32_t Status;
  char ClientId[24];
  char ServerInfo[256];
  char ServerReleaseVersion[16];
  char ServerUrl[256];
  int32_t ServerPort;
  char ServerPublicKey[COMPANION_KEY_SIZE];
  char MyPublicKey[COMPANION_KEY_SIZE];
  char MyPrivateKey[COMPANION_KEY_SIZE];
  int32_t VerboseFlags;
  int32_t AccessLevel;
  int32_t Flags;
  void* ConnectionThread;  // the connection object (first word its pthread_t), null when none
  uint8_t SettingsChanged;
};

struct CompanionServerRecord {
  uint32_t structId;
  char Identifier[32];
  int32_t Active;
  int32_t Status;
  char ClientId[24];
  char ClientInfo[256];
  char ClientReleaseVersion[16];
  char ClientPublicKey[COMPANION_KEY_SIZE];
  char MyPublicKey[COMPANION_KEY_SIZE];
  char MyPrivateKey[COMPANION_KEY_SIZE];
  int32_t AccessLevel;
  int32_t Flags;
  void* ConnectionThread;
  char PendingClientId[24];
  int32_t PairingDeadline;
  uint8_t SettingsChanged;
};

// A slot table: 11 row pointers (slot 0 unused) and 11 recursive mutexes, mutex i guarding row i.
template <typename Record>
struct CompanionSlotTable {
  std::atomic<Record*> slot[COMPANION_SLOTS + 1];
  pthread_mutex_t mutex[COMPANION_SLOTS + 1];
};
using CompanionClientTable = CompanionSlotTable<CompanionClientRecord>;
using CompanionServerTable = CompanionSlotTable<CompanionServerRecord>;

// What the threads need of the resource types beyond the records. The types fill it at
// registration; a null member keeps the default named beside it.
struct CompanionTypeHooks {
  // A fresh client id for an unpaired client ("$" and 22 hex digits), unique among the server
  // rows; 0, or -1 (default: refuses, so no unknown client can pair).
  int (*serverNewClientId)(char out[24]);
  // 1 once the application motor runs its main loop (default 1).
  int (*isMainLoopRunning)();
  // 1 while a system restore runs (default: asks the parameter bank's modules table).
  int (*isRestoreRunning)();
};
void CompanionLink_SetTypeHooks(const CompanionTypeHooks* hooks);
