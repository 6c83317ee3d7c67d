// The portal update thread. See PortalUpdate.h.
#include "PortalUpdate.h"

#include <curl/curl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Deps.h"
#include "FileUtils.h"
#include "Log.h"
#include "Mutex.h"
#include "Network.h"
#include "ThreadAttr.h"
#include "WakeSignal.h"
#include "WatchDog.h"

namespace {

constexpr int portalPassPeriodDefault = 30;
// Seconds between passes; Init resets to this and accepts TORVANE_PORTAL_PERIOD only as a whole
// number from 1 up to this value.
constexpr long portalRequestTimeout = 30;
constexpr char portalUserAgent[] = "vando/1.82";

pthread_mutex_t portalLock;
bool portalLockMade = false;
// The thread's own copy of each portal row, guarded by portalLock and allocated once by Init with
// PORTAL_CAPACITY + 1 entries so slot indexes match table indexes.
PortalSlot* portalSlots = nullptr;  // 1..PORTAL_CAPACITY, slot 0 unused
// Row pointers indexed like the slots; a null table or null entry makes SyncRegs treat the row as
// invalid.
PortalRecord* const* portalTable = nullptr;
int portalUnitNumber = 0;
int portalPriority = -1;
int portalPassPeriod = portalPassPeriodDefault;
std::atomic<int> portalInitialised{0};
std::atomic<int> portalRunning{0};
std::atomic<int> portalStopFlag{0};

// Returning size * count tells curl every byte was taken, so the body is dropped without aborting
// the transfer.
size_t portalDiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Plain HTTP only, no redirects: a portal learns the address from the request itself, and a
// server text must not send the request anywhere else.
int portalRealFetch(const char* url, long* httpStatus, long long* contentLength) {
  // Returns 2 when no handle could be made, 1 when the transfer failed, 0 with status and length
  // filled in.
  CURL* curl = curl_easy_init();
  if (!curl) return 2;
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, portalDiscardBody);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, portalRequestTimeout);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, portalUserAgent);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, httpStatus);
    // The length stays -1 when the server sent none, which portalOutcome counts as a failure.
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    *contentLength = static_cast<long long>(length);
  }
  curl_easy_cleanup(curl);
  return rc == CURLE_OK ? 0 : 1;
}

time_t portalRealNow() { return time(nullptr); }
// Posted by a stop: the pause between passes is one wait that a stop (a restore waits for it)
// ends at once, instead of a wake-up every second to look at the stop flag.
WakeSignal portalWake;
void portalRealSleep(unsigned seconds) {
  // Returns after the given seconds or as soon as a Post finds the stop flag set.
  portalWake.Wait([] { return portalStopFlag.load() != 0; }, static_cast<int>(seconds));
}

constexpr PortalUpdateDeps portalRealDeps{portalRealNow, portalRealSleep, portalRealFetch};
// The set of clock, sleep and fetch used by the thread; SetDeps replaces it.
PortalUpdateDeps portalDeps = portalRealDeps;

bool portalLockSlots() {
  int rc = pthread_mutex_lock(&portalLock);
  if (rc != 0) TVLOG_ERROR("Failed to lock %d (%s)", rc, strerror(rc));
  return rc == 0;
}
bool portalUnlockSlots() {
  int rc = pthread_mutex_unlock(&portalLock);
  if (rc != 0) TVLOG_ERROR("Failed to unlock %d (%s)", rc, strerror(rc));
  return rc == 0;
}

// Maps a fetch to a status: fetched 0 with 200 and length 0 gives UPDATED, 200 with length 12 or
// 403 with length -1 gives FAILED, fetched 2 gives NO_HANDLE.
int portalOutcome(int fetched, long httpStatus, long long contentLength) {
  if (fetched == 2) return PORTAL_STATUS_NO_HANDLE;
  if (fetched != 0) return PORTAL_STATUS_FAILED;
  if (httpStatus == 200 && contentLength == 0) return PORTAL_STATUS_UPDATED;
  if (httpStatus == 403 && contentLength == 0) return PORTAL_STATUS_REFUSED;
  return PORTAL_STATUS_FAILED;
}

// The slot is copied under the lock and the fetch runs unlocked, so SyncRegs is not held off for
// up to the request time-out; the result goes back only to the same generation.
void portalUpdateSlot(int i) {
  PortalSlot s{};
  if (!portalLockSlots()) return;
  const bool inUse = portalSlots[i].InUse == 1;
  if (inUse) s = portalSlots[i];
  if (!portalUnlockSlots() || !inUse) return;

  // An interval below 1 switches the portal off and clears its times and error count.
  if (s.Interval < 1) {
    if (!portalLockSlots()) return;
    portalSlots[i].Status = PORTAL_STATUS_OFF;
    portalSlots[i].LastUpdateEpoch = 0;
    portalSlots[i].LastTryEpoch = 0;
    portalSlots[i].ErrorCounter = 0;
    portalUnlockSlots();
    return;
  }
  const time_t now = portalDeps.now();
  // LastUpdateEpoch 1000 with Interval 60: at now 1060 the slot waits, at 1061 it fetches; a zero
  // epoch fetches on the first pass.
  if (static_cast<long long>(s.LastUpdateEpoch) + s.Interval >= static_cast<long long>(now)) return;

  // The try time is taken before the request, the update time after it.
  const int32_t tryTime = static_cast<int32_t>(now);
  char url[256];
  snprintf(url, sizeof url, "http://%s:%i/update_ip.php?id=%i", s.Server, s.Port, portalUnitNumber);
  long httpStatus = 0;
  long long contentLength = -1;
  const int fetched = portalDeps.fetch(url, &httpStatus, &contentLength);
  const int outcome = portalOutcome(fetched, httpStatus, contentLength);
  int32_t lastUpdate = 0;
  if (outcome == PORTAL_STATUS_UPDATED) {
    lastUpdate = static_cast<int32_t>(portalDeps.now());
    s.ErrorCounter = 0;
  } else if (outcome != PORTAL_STATUS_NO_HANDLE) {
    s.ErrorCounter++;
  }
  if (s.Debug != 0) TVLOG_DEBUG("Portal %s update status: %i", url, outcome);

  if (!portalLockSlots()) return;
  // The row may have gone or been replaced while the request ran: its fresh slot keeps its zeros.
  if (portalSlots[i].InUse == 1 && portalSlots[i].Generation == s.Generation) {
    portalSlots[i].Status = outcome;
    if (lastUpdate != 0) portalSlots[i].LastUpdateEpoch = lastUpdate;
    portalSlots[i].LastTryEpoch = tryTime;
    portalSlots[i].ErrorCounter = s.ErrorCounter;
  }
  portalUnlockSlots();
}

void* portalThread(void*) {
  TVLOG_INFO("Portal update thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  if (!portalInitialised) {
    TVLOG_ERROR("Portal not inited. Portal updater will not be started...");
    portalRunning = 0;
    return nullptr;
  }
  // Handed to the watchdog along with the stop function and posted once the loop has ended.
  sem_t stopped;
  if (sem_init(&stopped, 0, 0) != 0) {
    TVLOG_ERROR("Unable to create semaphore. Portal updater will not be started...");
    portalRunning = 0;
    return nullptr;
  }
  WatchDogEntry* entry =
      WatchDog_Register("portal_update", 240, WATCHDOG_ACTION_EXIT, PortalUpdateThread_Stop, nullptr, &stopped);
  if (!entry) {
    TVLOG_ERROR("Unable to register watchdog. Portal updater will not be started...");
    sem_destroy(&stopped);
    portalRunning = 0;
    return nullptr;
  }
  while (!portalStopFlag) {
    PortalUpdateThread_Pass(entry);
    WatchDog_Update(entry);
    // No pause once a stop is seen, so the thread ends right after its pass.
    if (!portalStopFlag) portalDeps.sleep(static_cast<unsigned>(portalPassPeriod));
  }
  sem_post(&stopped);
  WatchDog_UnRegister(&entry);
  portalRunning = 0;
  return nullptr;
}

}  // namespace

void PortalUpdateThread_SetTable(PortalRecord* const* table) { portalTable = table; }

int PortalUpdateThread_Init(int priority) {
  portalPriority = priority;
  portalPassPeriod = portalPassPeriodDefault;
  // "10" gives 10; "10s", "0" or "45" keep the default.
  if (const char* env = getenv("TORVANE_PORTAL_PERIOD"); env && *env) {
    char* end = nullptr;
    long period = strtol(env, &end, 10);
    if (*end == '\0' && period > 0 && period <= portalPassPeriodDefault) portalPassPeriod = static_cast<int>(period);
  }
  // The mutex is made only once, so Init may run again without re-creating it.
  if (!portalLockMade) {
    Mutex_InitQuiet(&portalLock, 1);
    portalLockMade = true;
  }
  int unit = 0;
  // A failure here returns 1 and leaves the initialised flag as it was.
  if (Network_GetUnitNumber(&unit) != 0) return 1;
  portalUnitNumber = unit;
  if (!portalSlots) {
    portalSlots = static_cast<PortalSlot*>(calloc(PORTAL_CAPACITY + 1, sizeof(PortalSlot)));
    if (!portalSlots) {
      TVLOG_ERROR("Failed to allocate memory. Portal will be unavailable.");
      return 1;
    }
  }
  portalInitialised = 1;
  return 0;
}

// Returns -1 when already running or not initialised, else the thread creation result.
int PortalUpdateThread_Run() {
  if (portalRunning) {
    TVLOG_INFO("PortalUpdateThread is already running!");
    return -1;
  }
  portalStopFlag = 0;
  if (!portalInitialised) return -1;
  // Set before the thread exists so a second Run sees it, and cleared again if creation fails.
  portalRunning = 1;
  int rc = Thread_Create(nullptr, portalPriority, true, portalThread, nullptr);
  if (rc != 0) portalRunning = 0;
  return rc;
}

// Also the watchdog's stop function; the post ends the thread's pause at once.
int PortalUpdateThread_Stop(void*) {
  portalStopFlag = 1;
  portalWake.Post();
  TVLOG_INFO("Stopping the portal update thread!");
  return 0;
}

int PortalUpdateThread_IsRunning() { return portalRunning ? 1 : 0; }

void PortaUpdateThread_SyncRegs() {
  if (!portalInitialised) return;
  // Uses trylock, so a sync is skipped while the thread holds the lock rather than waiting.
  if (pthread_mutex_trylock(&portalLock) != 0) return;
  for (int i = 1; i <= PORTAL_CAPACITY; i++) {
    PortalSlot& s = portalSlots[i];
    PortalRecord* r = portalTable ? portalTable[i] : nullptr;
    const bool valid = r && r->StructID == PORTAL_STRUCT_ID;
    // An invalid or new row resets the slot and bumps its generation, so a fetch still running for
    // the old row is not written back.
    if (!valid || r->NewRow) {
      if (s.InUse || (valid && r->NewRow)) s.Generation++;
      s.InUse = 0;
      s.Status = 0;
      s.LastUpdateEpoch = 0;
      s.LastTryEpoch = 0;
      s.ErrorCounter = 0;
      // An invalid row leaves the slot unused.
      if (!valid) continue;
      r->NewRow = 0;
    }
    s.InUse = 1;
    s.Port = r->Port;
    s.Interval = r->Interval;
    s.Debug = r->Debug;
    // The server text is rewritten only when it differs, at most PORTAL_SERVER_SIZE - 1
    // characters.
    if (strncmp(s.Server, r->Server, PORTAL_SERVER_SIZE - 1) != 0)
      snprintf(s.Server, sizeof s.Server, "%.*s", PORTAL_SERVER_SIZE - 1, r->Server);
    // Results flow back from the slot to the row.
    r->Status = s.Status;
    r->LastUpdateEpoch = s.LastUpdateEpoch;
    r->LastTryEpoch = s.LastTryEpoch;
    r->ErrorCounter = s.ErrorCounter;
  }
  int rc = pthread_mutex_unlock(&portalLock);
  if (rc != 0) TVLOG_ERROR("Failed to unlock mutex %d (%s)", rc, strerror(rc));
}

// The thread then works through the merged clock, sleep and fetch.
void PortalUpdateThread_SetDeps(const PortalUpdateDeps* deps) { portalDeps = Deps_Merge(deps, portalRealDeps); }

void PortalUpdateThread_Pass(WatchDogEntry* entry) {
  if (!portalInitialised) return;
  for (int i = 1; i <= PORTAL_CAPACITY && !portalStopFlag; i++) {
    portalUpdateSlot(i);
    // Ten portals that time out take five minutes, longer than the entry's time-out: each
    // portal's request is bounded, so a kick per portal keeps a slow pass alive.
    WatchDog_Update(entry);
  }
}

// Gives a copy of one slot taken under the lock; -1 before Init, for a null out or an index
// outside 1..PORTAL_CAPACITY.
int PortalUpdateThread_GetSlot(int index, PortalSlot* out) {
  if (!portalInitialised || !out || index < 1 || index > PORTAL_CAPACITY) return -1;
  pthread_mutex_lock(&portalLock);
  *out = portalSlots[index];
  pthread_mutex_unlock(&portalLock);
  return 0;
}

int PortalUpdateThread_GetUnitNumber() { return portalUnitNumber; }
