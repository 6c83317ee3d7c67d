// The share exchange thread "share_com": polls the active import shares with HTTP GET and pushes
// the valid subscriptions with HTTP PUT, all on one libcurl multi handle. What it fetched goes to
// the application motor as a request of type 15; the body of a push comes from it as a request of
// type 17. Those requests carry a hand-over token, never an address: the slot of the cache and a
// generation that is valid only while the thread waits for that very request.
//
// Threads and locks: the caches belong to the exchange thread; the application motor reaches one
// only through ShareCom_LockShareCache / ShareCom_LockSubscriptionCache, which hold the cache lock
// until ShareCom_UnlockCaches. Lock order: the cache lock before the SHARE or SUBSCRIPTION
// resource mutex; the thread never takes the cache lock while it holds a resource mutex.
//
// The share module lies below the resource types: the rows, the unit number and the application
// motor's clock reach it through hook tables filled at start.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// What the thread copies of a SHARE row.
struct ShareComShareRow {
  int Active;
  int Direction;
  int UpdateInterval;
  int VerboseFlags;
  char Service[33];
  char Path[129];
};
// What the thread copies of a SUBSCRIPTION row.
struct ShareComSubscriptionRow {
  int ShareIndex;
  int MaxWait;
  int64_t Expiration;
  int VerboseFlags;
  char Handler[33];
  char TargetUri[129];
};

// Filled by the SHARE type when it registers.
struct ShareComHooks {
  int (*ShareTestAndClearChanged)(int index);       // 0..64, 0: any share
  int (*ReadShare)(int index, ShareComShareRow* row);  // 1 when the row exists (read under its mutex)
  int (*SubscriptionTestAndClearChanged)(int index);
  int (*ReadSubscription)(int index, ShareComSubscriptionRow* row);
  void (*SubscriptionSetStatus)(int index, int code);
  void (*SubscriptionMarkChanged)(int index);
  int (*UnitNumber)();
  int (*IsRestoreActive)();
};
// Filled by the application motor: its tick second and its start-up state.
struct ShareComMotorHooks {
  int (*TickSeconds)();
  int (*StartupState)();
};

constexpr int SHARECOM_SHARES = 64;
constexpr int SHARECOM_SUBSCRIPTIONS = 128;
constexpr int SHARECOM_KIND_SHARE = 1;
constexpr int SHARECOM_KIND_SUBSCRIPTION = 2;

struct ShareCache {
  int Kind = SHARECOM_KIND_SHARE;
  char Path[149] = {};
  int Interval = 0;
  int ShareIndex = 0;
  int StatusHint = 0;  // the share unit's status channel, remembered by the import
  int NextDue = 0;
  void* CurlHandle = nullptr;
  int Error = 0;
  char* Receive = nullptr;  // SHARE_BUFFER_SIZE bytes each
  char* Convert = nullptr;
  size_t WritePos = 0;
  int Failures = 0;  // consecutive failed imports, kept by the import
  int VerboseFlags = 0;
  bool Inactive = false;
  bool Reset = false;
  std::atomic<bool> InFlight{false};
  bool DataReceived = false;
  uint32_t Token = 0;  // the hand-over under way, 0 for none
};

struct SubscriptionCache {
  int Kind = SHARECOM_KIND_SUBSCRIPTION;
  char TargetUri[129] = {};
  int Interval = 0;
  int64_t Expiration = 0;
  int SubscriptionIndex = 0;
  int NextDue = 0;
  void* CurlHandle = nullptr;
  int Error = 0;
  void* Headers = nullptr;
  int HandlerKind = 0;  // 1 text, 2 SenML, 0 unknown
  char* Send = nullptr;  // SHARE_BUFFER_SIZE bytes
  size_t ReadPos = 0;
  size_t Remaining = 0;
  int VerboseFlags = 0;
  std::atomic<bool> InFlight{false};
  bool DataRead = false;
  uint32_t Token = 0;
};

void ShareCom_Init(const ShareComHooks* hooks);
void ShareCom_SetMotorHooks(const ShareComMotorHooks* hooks);
int ShareCom_IsInitialized();
int ShareCom_Run(int* error);
int ShareCom_Stop(int* error);
void ShareCom_WaitForStop();
int ShareCom_IsRunning();

// The handler kind of a subscription's Handler text.
int ShareCom_HandlerKind(const char* handler);

// The cache a hand-over token names, with the cache lock held, or null (lock not held) when the
// token is not the one the thread waits with.
ShareCache* ShareCom_LockShareCache(uint32_t token);
SubscriptionCache* ShareCom_LockSubscriptionCache(uint32_t token);
void ShareCom_UnlockCaches();

// Hand-overs, as the thread makes them; public for tests that stand in for the thread. Begin gives
// the token the request carries; End withdraws it, so a request served late finds nothing.
uint32_t ShareCom_BeginHandover(ShareCache* cache);
uint32_t ShareCom_BeginSubscriptionHandover(SubscriptionCache* cache);
void ShareCom_EndHandover(ShareCache* cache);
void ShareCom_EndSubscriptionHandover(SubscriptionCache* cache);
// Test seam: a share cache with its buffers in the share's slot (an existing one is returned), and
// its release.
ShareCache* ShareCom_TestShareCache(int share);
SubscriptionCache* ShareCom_TestSubscriptionCache(int subscription);
void ShareCom_TestFreeCaches();

// The two self-requests (time-out in seconds).
int ShareCom_SendShareImport(ShareCache* cache, int timeoutS);
int ShareCom_RequestSubscriptionData(SubscriptionCache* cache, int timeoutS);
