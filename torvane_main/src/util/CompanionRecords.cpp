/*
 * Keeps the single companion record and two tables of client and server records, rows 1 to
 * COMPANION_ROWS, each row guarded by its own mutex and published through an atomic pointer. The
 * mutexes are set up once, by Companion_ResetRecord and by the InitSlots functions. Index 0 on the
 * acquire and release functions takes every row mutex in ascending order and releases them in
 * descending order. A row's status is read and written only by the thread whose handle heads that
 * row's connection record. Server client ids are built from time, random and unit bytes, and a new
 * one is made until no row already holds it.
 */
#include "CompanionRecords.h"

#include <sys/random.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Mutex.h"
#include "RootPath.h"
#include "TimeUtil.h"

namespace {

// Test hooks: when they are null, the monotonic clock and the eth0 MAC address are used instead.
int64_t (*companionRecords_Clock)() = nullptr;
int (*companionRecords_UnitSource)(int*) = nullptr;

CompanionRecord companion_Record;
pthread_once_t companion_Once = PTHREAD_ONCE_INIT;

// Slot 0 stays null, and rows run from 1 to COMPANION_ROWS. Mutex 0 is taken only together with
// all the rows, under index 0.
CompanionClientRecord* companionClient_Slots[COMPANION_ROWS + 1];
pthread_mutex_t companionClient_Mutex[COMPANION_ROWS + 1];
pthread_once_t companionClient_Once = PTHREAD_ONCE_INIT;

CompanionServerRecord* companionServer_Slots[COMPANION_ROWS + 1];
pthread_mutex_t companionServer_Mutex[COMPANION_ROWS + 1];
pthread_once_t companionServer_Once = PTHREAD_ONCE_INIT;

void companionRecords_Lock(pthread_mutex_t* m) {
  int rc = pthread_mutex_lock(m);
  assert(rc == 0 && "companion record lock failed");
  // A failed lock or unlock ends the process through abort, even when assert is compiled out.
  if (rc != 0) abort();
}
void companionRecords_Unlock(pthread_mutex_t* m) {
  int rc = pthread_mutex_unlock(m);
  assert(rc == 0 && "companion record unlock failed");
  if (rc != 0) abort();
}

// The all-rows case always locks in one ascending order, so two threads taking all rows cannot
// deadlock against each other. An index outside 0..COMPANION_ROWS takes nothing.
void companionRecords_LockRows(pthread_mutex_t* mutexes, int index) {
  if (index == 0) {
    for (int i = 0; i <= COMPANION_ROWS; i++) companionRecords_Lock(&mutexes[i]);
  } else if (index >= 1 && index <= COMPANION_ROWS) {
    companionRecords_Lock(&mutexes[index]);
  }
}
void companionRecords_UnlockRows(pthread_mutex_t* mutexes, int index) {
  if (index == 0) {
    for (int i = COMPANION_ROWS; i >= 0; i--) companionRecords_Unlock(&mutexes[i]);
  } else if (index >= 1 && index <= COMPANION_ROWS) {
    companionRecords_Unlock(&mutexes[index]);
  }
}

template <class Rec>
Rec* companionRecords_Load(Rec** slots, int index) {
  // This acquire load pairs with the release store below, so a reader that takes no lock still
  // sees a record published by Alloc fully initialised.
  return __atomic_load_n(&slots[index], __ATOMIC_ACQUIRE);
}
template <class Rec>
void companionRecords_Store(Rec** slots, int index, Rec* r) {
  __atomic_store_n(&slots[index], r, __ATOMIC_RELEASE);
}

template <class Rec>
int companionRecords_IndexStatus(Rec** slots, int index, uint32_t structId) {
  // Returns -2 for an index out of range, 1 for an empty row, -1 for a record of another kind and
  // 0 for a valid record.
  if (index < 1 || index > COMPANION_ROWS) return -2;
  Rec* r = companionRecords_Load(slots, index);
  if (!r) return 1;
  return r->StructID == structId ? 0 : -1;
}

// The connection thread record's first word is the thread's handle.
bool companionRecords_IsOwnThread(void* connection) {
  if (!connection) return false;
  pthread_t owner;
  memcpy(&owner, connection, sizeof owner);
  return pthread_equal(owner, pthread_self()) != 0;
}

int companionRecords_UnitFromMac(int* out) {
  std::string path = RootPath_Str("/sys/class/net/eth0/address");
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return 1;
  unsigned b[6];
  int n = fscanf(f, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
  fclose(f);
  if (n != 6) return 1;
  *out = static_cast<int>(((b[3] & 0xFF) << 16) | ((b[4] & 0xFF) << 8) | (b[5] & 0xFF));
  return 0;
}

uint32_t companionRecords_Random() {
  uint32_t r = 0;
  // Falls back to random() when getrandom delivers fewer than four bytes; the mask keeps the
  // result within 31 bits.
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint32_t>(random());
  return r & 0x7fffffffu;
}

}  // namespace

void CompanionRecords_SetClock(int64_t (*seconds)()) { companionRecords_Clock = seconds; }
// Seconds from the hook set by CompanionRecords_SetClock, otherwise from the monotonic clock; the
// pairing deadlines are compared against this value.
int64_t CompanionRecords_Now() { return companionRecords_Clock ? companionRecords_Clock() : TimeUtil_MonotonicSeconds(); }

// COMPANION ---------------------------------------------------------------------------------------

void Companion_ResetRecord() {
  // The record's mutex is initialised once per process; later calls only reset the fields under
  // it.
  pthread_once(&companion_Once, [] { Mutex_InitQuietTyped(&companion_Record.ResourceMutex, 1, 1); });
  Companion_AcquireResourceMutex();
  companion_Record.StructID = COMPANION_STRUCT_ID;
  companion_Record.Active = 0;
  companion_Record.Status = 0;
  companion_Record.Port = COMPANION_DEFAULT_PORT;
  companion_Record.StartPageSetting = 0;
  companion_Record.InviteDeadline = 0;
  Companion_ReleaseResourceMutex();
}

CompanionRecord* Companion_GetRecord() { return &companion_Record; }

void Companion_AcquireResourceMutex() { companionRecords_Lock(&companion_Record.ResourceMutex); }
void Companion_ReleaseResourceMutex() { companionRecords_Unlock(&companion_Record.ResourceMutex); }

void Companion_SetStatus(int status) {
  Companion_AcquireResourceMutex();
  // When no listener thread is recorded, any caller may set the status; otherwise only that thread
  // may.
  if (!companion_Record.ListenerThread || companionRecords_IsOwnThread(companion_Record.ListenerThread))
    companion_Record.Status = status;
  Companion_ReleaseResourceMutex();
}

int Companion_IndexStatus(int index) {
  // The companion record has the single row 1.
  if (index != 1) return -2;
  return companion_Record.StructID == COMPANION_STRUCT_ID ? 0 : -1;
}

// COMPANIONCLIENT ---------------------------------------------------------------------------------

void CompanionClient_InitSlots() {
  pthread_once(&companionClient_Once, [] {
    for (auto& m : companionClient_Mutex) Mutex_InitQuietTyped(&m, 1, 1);
  });
  // Freeing every row also empties the table on a repeat call; Free skips rows that hold no valid
  // record.
  for (int i = 1; i <= COMPANION_ROWS; i++) CompanionClient_Free(i);
}

CompanionClientRecord** CompanionClient_GetTable() { return companionClient_Slots; }
void CompanionClient_AcquireResourceMutex(int index) { companionRecords_LockRows(companionClient_Mutex, index); }
void CompanionClient_ReleaseResourceMutex(int index) { companionRecords_UnlockRows(companionClient_Mutex, index); }

int CompanionClient_IndexStatus(int index) {
  return companionRecords_IndexStatus(companionClient_Slots, index, COMPANIONCLIENT_STRUCT_ID);
}

CompanionClientRecord* CompanionClient_Get(int index) {
  return CompanionClient_IndexStatus(index) == 0 ? companionRecords_Load(companionClient_Slots, index) : nullptr;
}

CompanionClientRecord* CompanionClient_Alloc(int index) {
  if (index < 1 || index > COMPANION_ROWS) return nullptr;
  // calloc zeroes every other field. The record is built before the row lock is taken, so the lock
  // is held only for the swap.
  auto* r = static_cast<CompanionClientRecord*>(calloc(1, sizeof(CompanionClientRecord)));
  if (!r) return nullptr;
  r->StructID = COMPANIONCLIENT_STRUCT_ID;
  r->SettingsChanged = 1;
  CompanionClient_AcquireResourceMutex(index);
  CompanionClientRecord* old = companionRecords_Load(companionClient_Slots, index);
  // A row that a connection thread holds is not replaced under it.
  const bool held = old && old->ConnectionThread;
  if (!held) companionRecords_Store(companionClient_Slots, index, r);
  CompanionClient_ReleaseResourceMutex(index);
  if (held) {
    free(r);
    return nullptr;
  }
  // The replaced record is freed after the lock is dropped; free accepts the null of an empty row.
  free(old);
  return r;
}

int CompanionClient_Free(int index) {
  // An invalid index or an empty row returns its status without locking. The pointer is loaded
  // again under the lock before the slot is cleared.
  int status = CompanionClient_IndexStatus(index);
  if (status != 0) return status;
  CompanionClient_AcquireResourceMutex(index);
  CompanionClientRecord* r = companionRecords_Load(companionClient_Slots, index);
  companionRecords_Store(companionClient_Slots, index, static_cast<CompanionClientRecord*>(nullptr));
  CompanionClient_ReleaseResourceMutex(index);
  free(r);
  return 0;
}

int CompanionClient_GetStatus(int index) {
  if (index < 1 || index > COMPANION_ROWS) return 0;
  int status = 0;
  CompanionClient_AcquireResourceMutex(index);
  CompanionClientRecord* r = CompanionClient_Get(index);
  // Only the row's own connection thread sees its status. Every other caller gets 0, as it does
  // for a bad index or an empty row.
  if (r && companionRecords_IsOwnThread(r->ConnectionThread)) status = r->Status;
  CompanionClient_ReleaseResourceMutex(index);
  return status;
}

void CompanionClient_SetStatus(int index, int status) {
  if (index < 1 || index > COMPANION_ROWS) return;
  CompanionClient_AcquireResourceMutex(index);
  CompanionClientRecord* r = CompanionClient_Get(index);
  if (r && companionRecords_IsOwnThread(r->ConnectionThread)) r->Status = status;
  CompanionClient_ReleaseResourceMutex(index);
}

int CompanionClient_FindByIdentifier(const char* text) {
  if (!text) return -1;
  for (int i = 1; i <= COMPANION_ROWS; i++) {
    CompanionClientRecord* r = CompanionClient_Get(i);
    // Rows are scanned in index order without their locks; the first match wins, and -1 means no
    // row matched.
    if (r && strcmp(r->Identifier, text) == 0) return i;
  }
  return -1;
}

int CompanionClient_FindByClientId(const char* text) {
  // An empty id never matches, so rows whose ClientId is still empty cannot be found through it.
  if (!text || !*text) return -1;
  for (int i = 1; i <= COMPANION_ROWS; i++) {
    CompanionClientRecord* r = CompanionClient_Get(i);
    if (r && strncmp(r->ClientId, text, COMPANION_CLIENTID_SIZE) == 0) return i;
  }
  return -1;
}

// COMPANIONSERVER ---------------------------------------------------------------------------------

void CompanionServer_InitSlots() {
  pthread_once(&companionServer_Once, [] {
    for (auto& m : companionServer_Mutex) Mutex_InitQuietTyped(&m, 1, 1);
  });
  for (int i = 1; i <= COMPANION_ROWS; i++) CompanionServer_Free(i);
}

CompanionServerRecord** CompanionServer_GetTable() { return companionServer_Slots; }
void CompanionServer_AcquireResourceMutex(int index) { companionRecords_LockRows(companionServer_Mutex, index); }
void CompanionServer_ReleaseResourceMutex(int index) { companionRecords_UnlockRows(companionServer_Mutex, index); }

int CompanionServer_IndexStatus(int index) {
  return companionRecords_IndexStatus(companionServer_Slots, index, COMPANIONSERVER_STRUCT_ID);
}

CompanionServerRecord* CompanionServer_Get(int index) {
  return CompanionServer_IndexStatus(index) == 0 ? companionRecords_Load(companionServer_Slots, index) : nullptr;
}

// Same scheme as CompanionClient_Alloc: returns null for a bad index, a failed allocation, or a
// row still held by a connection thread.
CompanionServerRecord* CompanionServer_Alloc(int index) {
  if (index < 1 || index > COMPANION_ROWS) return nullptr;
  auto* r = static_cast<CompanionServerRecord*>(calloc(1, sizeof(CompanionServerRecord)));
  if (!r) return nullptr;
  r->StructID = COMPANIONSERVER_STRUCT_ID;
  r->SettingsChanged = 1;
  CompanionServer_AcquireResourceMutex(index);
  CompanionServerRecord* old = companionRecords_Load(companionServer_Slots, index);
  // A row that a connection thread holds is not replaced under it.
  const bool held = old && old->ConnectionThread;
  if (!held) companionRecords_Store(companionServer_Slots, index, r);
  CompanionServer_ReleaseResourceMutex(index);
  if (held) {
    free(r);
    return nullptr;
  }
  free(old);
  return r;
}

int CompanionServer_Free(int index) {
  int status = CompanionServer_IndexStatus(index);
  if (status != 0) return status;
  CompanionServer_AcquireResourceMutex(index);
  CompanionServerRecord* r = companionRecords_Load(companionServer_Slots, index);
  companionRecords_Store(companionServer_Slots, index, static_cast<CompanionServerRecord*>(nullptr));
  CompanionServer_ReleaseResourceMutex(index);
  free(r);
  return 0;
}

int CompanionServer_GetStatus(int index) {
  if (index < 1 || index > COMPANION_ROWS) return 0;
  int status = 0;
  CompanionServer_AcquireResourceMutex(index);
  CompanionServerRecord* r = CompanionServer_Get(index);
  if (r && companionRecords_IsOwnThread(r->ConnectionThread)) status = r->Status;
  CompanionServer_ReleaseResourceMutex(index);
  return status;
}

void CompanionServer_SetStatus(int index, int status) {
  if (index < 1 || index > COMPANION_ROWS) return;
  CompanionServer_AcquireResourceMutex(index);
  CompanionServerRecord* r = CompanionServer_Get(index);
  if (r && companionRecords_IsOwnThread(r->ConnectionThread)) {
    r->Status = status;
    // The pending id is kept only while the status is within 3..7, the same range in which
    // CompanionServer_FindByClientId matches it.
    if (status < 3 || status > 7) r->PendingClientId[0] = '\0';
  }
  CompanionServer_ReleaseResourceMutex(index);
}

void CompanionServer_SetPairingTimeout(int index, int seconds) {
  if (index < 1 || index > COMPANION_ROWS) return;
  CompanionServer_AcquireResourceMutex(index);
  if (CompanionServerRecord* r = CompanionServer_Get(index))
    r->PairingDeadline = seconds < 1 ? 0 : static_cast<int32_t>(CompanionRecords_Now() + seconds);
  CompanionServer_ReleaseResourceMutex(index);
}

int CompanionServer_IsPairingTimeout(int index) {
  if (index < 1 || index > COMPANION_ROWS) return 1;
  CompanionServer_AcquireResourceMutex(index);
  CompanionServerRecord* r = CompanionServer_Get(index);
  // The deadline passes only when it is strictly earlier than now: 1030 has not passed at 1030 but
  // has at 1031. A missing record counts as passed.
  int passed = !r || r->PairingDeadline < CompanionRecords_Now();
  CompanionServer_ReleaseResourceMutex(index);
  return passed;
}

int CompanionServer_FindByIdentifier(const char* text) {
  if (!text) return -1;
  for (int i = 1; i <= COMPANION_ROWS; i++) {
    CompanionServerRecord* r = CompanionServer_Get(i);
    if (r && strcmp(r->Identifier, text) == 0) return i;
  }
  return -1;
}

int CompanionServer_FindByClientId(const char* text) {
  if (!text || !*text) return -1;
  for (int i = 1; i <= COMPANION_ROWS; i++) {
    CompanionServerRecord* r = CompanionServer_Get(i);
    if (!r) continue;
    // A confirmed id returns its row. A pending id, read under the row lock, returns 0, which is
    // never a row index.
    if (strncmp(r->ClientId, text, COMPANION_CLIENTID_SIZE) == 0) return i;
    CompanionServer_AcquireResourceMutex(i);
    bool pending = r->Status >= 3 && r->Status <= 7 && strncmp(r->PendingClientId, text, COMPANION_CLIENTID_SIZE) == 0;
    CompanionServer_ReleaseResourceMutex(i);
    if (pending) return 0;
  }
  return -1;
}

void CompanionServer_SetUnitNumberSource(int (*source)(int* out)) { companionRecords_UnitSource = source; }

// The bytes of the time, a random number and the unit number, mixed in a fixed order; the random
// part comes from the system's random source, so ids made in the same second still differ.
void CompanionServer_NewClientId(char* out) {
  if (!out) return;
  for (;;) {
    uint32_t t = static_cast<uint32_t>(time(nullptr));
    uint32_t r = companionRecords_Random();
    int unit = 0;
    int (*source)(int*) = companionRecords_UnitSource ? companionRecords_UnitSource : companionRecords_UnitFromMac;
    // A failed unit source is replaced by another random number, so the id still gets three
    // varying bytes.
    uint32_t u = source(&unit) == 0 ? static_cast<uint32_t>(unit) : companionRecords_Random();
    auto b = [](uint32_t v, int n) { return static_cast<unsigned>((v >> (8 * n)) & 0xFF); };
    // '$' followed by eleven bytes as 22 hex digits, cut by snprintf to fit
    // COMPANION_CLIENTID_SIZE with its terminator.
    snprintf(out, COMPANION_CLIENTID_SIZE, "$%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X", b(t, 1), b(r, 0), b(r, 2),
             b(r, 3), b(t, 2), b(r, 1), b(u, 1), b(u, 0), b(t, 3), b(t, 0), b(u, 2));
    bool taken = false;
    // Index 0 holds every row lock, so no row can be replaced or freed while the new id is
    // compared with all of them. An id that is already taken loops back for fresh time and random
    // bytes.
    CompanionServer_AcquireResourceMutex(0);
    for (int i = 1; i <= COMPANION_ROWS && !taken; i++) {
      CompanionServerRecord* row = CompanionServer_Get(i);
      taken = row && strncmp(row->ClientId, out, COMPANION_CLIENTID_SIZE) == 0;
    }
    CompanionServer_ReleaseResourceMutex(0);
    if (!taken) return;
  }
}
