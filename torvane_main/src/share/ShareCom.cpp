/*
 * Runs a background exchange thread that, once per tick second, polls configured shares with HTTP
 * GETs and uploads subscription data, all through one libcurl multi handle. Per-slot caches are
 * built from rows read through hooks when a changed flag is set, published in atomic slots under
 * one cache lock, and freed on reconfiguration or stop. Received share data and outgoing
 * subscription payloads pass to and from the application motor through a self-request that carries
 * a generation token, which the motor's handler turns back into a locked cache. ShareCom_Init must
 * come before ShareCom_Run, which starts the thread and waits for its watchdog registration;
 * ShareCom_Stop posts a wake signal so the loop ends and frees everything.
 */
#include "ShareCom.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Log.h"
#include "Mutex.h"
#include "PBInterfClient.h"
#include "ShareFormat.h"
#include "ThreadAttr.h"
#include "WakeSignal.h"
#include "WatchDog.h"

namespace {

// Watchdog period for the exchange thread, which feeds the watchdog on each pass of its loop.
constexpr int shareCom_WatchdogSeconds = 600;
// Overall libcurl limit for one transfer, set on every easy handle.
constexpr long shareCom_TransferSeconds = 60;
// Example: a share with Interval 30 that is still in flight when due again is kept and counted
// busy; with Interval 120 it is cancelled with a timeout error and restarted.
constexpr int shareCom_LongInterval = 59;  // up to this interval a slow transfer is left running
// VerboseFlags bits: bit 1 is tested with & and enables error logs, while trace is chosen by
// equality with 2, so a value of 3 logs errors but installs no libcurl trace.
constexpr int shareCom_VerboseErrors = 1;
constexpr int shareCom_VerboseTrace = 2;

// Hook tables copied in by ShareCom_Init and ShareCom_SetMotorHooks; zero-initialised, so any hook
// not supplied is null.
ShareComHooks shareCom_Hooks{};
ShareComMotorHooks shareCom_Motor{};
std::atomic<bool> shareCom_Initialized{false};
std::atomic<bool> shareCom_Running{false};
// Holds the thread's watchdog entry while the thread runs, null before and after.
std::atomic<WatchDogEntry*> shareCom_Watchdog{nullptr};
std::atomic<bool> shareCom_Alive{false};      // from Run until the thread has left the watchdog
// ShareCom_Run spins while this is 0, then reads which way the thread's registration went.
std::atomic<int> shareCom_Registered{0};      // the thread's registration: 1 done, -1 refused

// The caches; slots are written by the exchange thread (or a test standing in for it) under the
// cache lock and read by the application motor under it.
std::atomic<ShareCache*> shareCom_Shares[SHARECOM_SHARES + 1];
// Index 0 of both arrays is unused; valid slots run from 1 to the count.
std::atomic<SubscriptionCache*> shareCom_Subscriptions[SHARECOM_SUBSCRIPTIONS + 1];
// Highest occupied slot of each array, so the request scan stops early; recomputed only after a
// cache update changed something.
int shareCom_HighestShare = 0;
int shareCom_HighestSubscription = 0;
pthread_mutex_t shareCom_CacheLock;
// 24-bit counter behind the tokens of shareCom_NewToken.
uint32_t shareCom_Generation = 0;  // under the cache lock

// Exists only inside the thread, from curl_multi_init until curl_multi_cleanup.
CURLM* shareCom_Multi = nullptr;
// Last tick second that was scanned, so each second starts requests once; -1 makes the first scan
// run at once.
int shareCom_LastSecond = -1;
// True while any transfer is in flight, letting the one-second wait return early so
// curl_multi_perform keeps driving transfers.
std::atomic<bool> shareCom_Busy{false};

// Posted by a stop, so that the thread's long idle wait ends at once.
WakeSignal shareCom_Wake;

// The flag is cleared before the post, so the woken waiter's predicate already sees the stop.
void shareCom_RequestStop() {
  shareCom_Running = false;
  shareCom_Wake.Post();
}

// One wait of the given seconds that a stop cuts short: an idle thread wakes once in that time
// instead of every few hundred milliseconds to look at the run flag.
void shareCom_IdleWait(int seconds) {
  shareCom_Wake.Wait([] { return !shareCom_Running.load(); }, seconds);
}
// Suppress the "settings has changed" log during the first fill after each start.
bool shareCom_FirstShares = true;
bool shareCom_FirstSubscriptions = true;

// Every cache access takes the one cache lock through this function.
pthread_mutex_t* shareCom_Lock() {
  Mutex_InitNormalPrioInheritMutex(&shareCom_CacheLock);
  return &shareCom_CacheLock;
}

// Seconds from the motor's clock when it supplies one, else the wall clock.
int shareCom_Tick() { return shareCom_Motor.TickSeconds ? shareCom_Motor.TickSeconds() : static_cast<int>(time(nullptr)); }

// A token: the slot in the low byte, a generation (never 0) above it.
uint32_t shareCom_NewToken(int slot) {
  // The generation wraps at 24 bits and skips 0, so no token is 0; example: generation 5 for slot
  // 3 gives 0x503, and the Lock functions recover the slot from the low byte.
  shareCom_Generation = (shareCom_Generation + 1) & 0xFFFFFF;
  if (shareCom_Generation == 0) shareCom_Generation = 1;
  return (shareCom_Generation << 8) | static_cast<uint32_t>(slot);
}

// Callers remove the easy handle from the multi handle and empty the slot before freeing.
void shareCom_FreeShareCache(ShareCache* c) {
  if (!c) return;
  if (c->CurlHandle) curl_easy_cleanup(static_cast<CURL*>(c->CurlHandle));
  free(c->Receive);
  free(c->Convert);
  delete c;
}

void shareCom_FreeSubscriptionCache(SubscriptionCache* c) {
  if (!c) return;
  if (c->CurlHandle) curl_easy_cleanup(static_cast<CURL*>(c->CurlHandle));
  if (c->Headers) curl_slist_free_all(static_cast<curl_slist*>(c->Headers));
  free(c->Send);
  delete c;
}

// Empties a slot under the cache lock, so that no request of the application motor holds it.
template <class Cache>
void shareCom_ClearSlot(std::atomic<Cache*>* slot) {
  // Taking the lock means a motor that holds this cache through a Lock function finishes first,
  // and afterwards no token lookup can find it.
  MutexGuard g(shareCom_Lock());
  slot->store(nullptr);
}
template <class Cache>
void shareCom_Publish(std::atomic<Cache*>* slot, Cache* c) {
  MutexGuard g(shareCom_Lock());
  slot->store(c);
}

// Hex dump, 16 bytes per log line: the offset, the hex bytes padded to a fixed width, then the
// bytes as text in brackets with bytes below 32 or above 127 shown as '.'.
void shareCom_Dump(const char* owner, int index, const char* label, const unsigned char* data, size_t size) {
  TVLOG_INFO("%s%d %s, %u bytes (0x%X)", owner, index, label, static_cast<unsigned>(size), static_cast<unsigned>(size));
  for (size_t i = 0; i < size; i += 16) {
    char line[128];
    int n = snprintf(line, sizeof line, "%04lX: ", static_cast<unsigned long>(i));
    for (size_t c = 0; c < 16; c++)
      n += i + c < size ? snprintf(line + n, sizeof line - n, "%02X ", data[i + c]) : snprintf(line + n, sizeof line - n, "   ");
    n += snprintf(line + n, sizeof line - n, "[");
    for (size_t c = 0; c < 16; c++) {
      char ch = ' ';
      if (i + c < size) ch = data[i + c] < 32 || data[i + c] > 127 ? '.' : static_cast<char>(data[i + c]);
      // Characters are stored directly; the closing snprintf terminates the line.
      line[n++] = ch;
    }
    snprintf(line + n, sizeof line - n, "]");
    TVLOG_INFO("%s", line);
  }
}

// Installed only in trace mode; the user pointer is the cache itself, told apart by the kind each
// cache begins with.
int shareCom_CurlDebugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  const auto* kind = static_cast<const int*>(user);  // both caches begin with their kind
  const char* owner = *kind == SHARECOM_KIND_SHARE ? "Share" : "Subscription";
  int index = *kind == SHARECOM_KIND_SHARE ? static_cast<ShareCache*>(user)->ShareIndex
                                           : static_cast<SubscriptionCache*>(user)->SubscriptionIndex;
  const char* label = nullptr;
  switch (type) {
    // Informational text is logged inline; header and data types are hex-dumped; other types are
    // ignored, and 0 is always returned to libcurl.
    case CURLINFO_TEXT: TVLOG_INFO("%s%d == Info: %.*s", owner, index, static_cast<int>(size), data); return 0;
    case CURLINFO_HEADER_IN: label = "<- Recv header"; break;
    case CURLINFO_HEADER_OUT: label = "-> Send header"; break;
    case CURLINFO_DATA_IN: label = "<- Recv data"; break;
    case CURLINFO_DATA_OUT: label = "-> Send data"; break;
    case CURLINFO_SSL_DATA_IN: label = "<- Recv SSL data"; break;
    case CURLINFO_SSL_DATA_OUT: label = "-> Send SSL data"; break;
    default: return 0;
  }
  shareCom_Dump(owner, index, label, reinterpret_cast<const unsigned char*>(data), size);
  return 0;
}

// Takes at most SHARE_RECEIVE_MAX bytes; more ends the transfer with the write error (23).
size_t shareCom_CurlWriteShareCallback(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<ShareCache*>(user);
  // Data arriving after the request was removed or cancelled is refused with 0, which aborts the
  // transfer.
  if (!c->InFlight.load()) return 0;
  c->DataReceived = true;
  size_t n = size * count;
  // The receive buffer keeps room for a terminator: a chunk is taken only while WritePos + n stays
  // at most SHARE_RECEIVE_MAX, so the bytes so far always form a string.
  if (c->WritePos + n < SHARE_RECEIVE_MAX + 1) {
    memcpy(c->Receive + c->WritePos, data, n);
    c->WritePos += n;
    c->Receive[c->WritePos] = '\0';
    return n;
  }
  // On overflow the data received so far stays terminated and the 0 return ends the transfer.
  c->Receive[c->WritePos] = '\0';
  return 0;
}

// Feeds the Send buffer to the upload, starting at ReadPos; Remaining is set by the request scan
// to the payload length without its terminator.
size_t shareCom_CurlReadSubscriptionCallback(char* out, size_t size, size_t count, void* user) {
  auto* c = static_cast<SubscriptionCache*>(user);
  if (!c->InFlight.load() || c->Remaining > SHARE_RECEIVE_MAX) return CURL_READFUNC_ABORT;
  c->DataRead = true;
  // Copies no more than libcurl offers; once Remaining reaches 0 the return of 0 ends the upload
  // body.
  size_t n = std::min(size * count, c->Remaining);
  memcpy(out, c->Send + c->ReadPos, n);
  c->ReadPos += n;
  c->Remaining -= n;
  return n;
}

// Shared setup: only http and https for requests and redirects, peer and host verification, no
// signals for use in a thread, the overall timeout, and the cache as PRIVATE so a completed handle
// leads back to its cache.
CURL* shareCom_NewEasy(const char* url, void* cache, int verbose) {
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vando/1.82");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, shareCom_TransferSeconds);
  // HTTP error statuses complete normally; shareCom_Complete reads the status and judges it.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_PRIVATE, cache);
  if (verbose == shareCom_VerboseTrace) {
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, shareCom_CurlDebugCallback);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, cache);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }
  return h;
}

// The handle is removed only while its request is in flight, so one never added is not removed;
// the flag is cleared in every case.
void shareCom_Remove(void* handle, std::atomic<bool>* inFlight) {
  if (inFlight->load() && shareCom_Multi && handle) curl_multi_remove_handle(shareCom_Multi, static_cast<CURL*>(handle));
  inFlight->store(false);
}

// Returns the highest non-empty slot, or 0 when every slot is empty.
int shareCom_RecomputeHighest(bool shares) {
  int h = 0;
  if (shares) {
    for (int i = 1; i <= SHARECOM_SHARES; i++)
      if (shareCom_Shares[i].load()) h = i;
  } else {
    for (int i = 1; i <= SHARECOM_SUBSCRIPTIONS; i++)
      if (shareCom_Subscriptions[i].load()) h = i;
  }
  return h;
}

// For each slot whose changed flag the hook reports (and clears), stops any running transfer,
// drops the easy handle, rereads the row, then either rebuilds a polled cache, sends one final
// import for an inactive row, or frees the cache.
void ShareCom_UpdateShareCache() {
  bool any = false;
  for (int i = 1; i <= SHARECOM_SHARES; i++) {
    if (!shareCom_Hooks.ShareTestAndClearChanged || !shareCom_Hooks.ShareTestAndClearChanged(i)) continue;
    any = true;
    if (!shareCom_FirstShares) TVLOG_INFO("Share%d resource settings has changed, updating cache", i);
    ShareCache* c = shareCom_Shares[i].load();
    if (c) {
      // An existing cache is reused; its buffers survive, only the transfer and handle are
      // dropped.
      shareCom_Remove(c->CurlHandle, &c->InFlight);
      if (c->CurlHandle) curl_easy_cleanup(static_cast<CURL*>(c->CurlHandle));
      c->CurlHandle = nullptr;
    } else {
      c = new (std::nothrow) ShareCache;
      if (!c) {
        TVLOG_ERROR("Out of memory");
        continue;
      }
      c->ShareIndex = i;
      c->Reset = true;
    }
    ShareComShareRow row{};
    int exists = shareCom_Hooks.ReadShare(i, &row);
    // Polled only when the row exists, is active, has direction 1 and a nonzero interval.
    if (exists && row.Active == 1 && row.Direction == 1 && row.UpdateInterval != 0) {
      // Buffers are allocated once and kept across later updates of the same slot.
      if (!c->Receive) c->Receive = static_cast<char*>(calloc(1, SHARE_BUFFER_SIZE));
      if (!c->Convert) c->Convert = static_cast<char*>(calloc(1, SHARE_BUFFER_SIZE));
      if (!c->Receive || !c->Convert) {
        shareCom_ClearSlot(&shareCom_Shares[i]);
        shareCom_FreeShareCache(c);
        TVLOG_ERROR("Out of memory");
        continue;
      }
      c->StatusHint = 0;
      c->Reset = false;
      c->VerboseFlags = row.VerboseFlags;
      c->Interval = row.UpdateInterval;
      // The path is capped at 128 characters.
      snprintf(c->Path, sizeof c->Path, "%.128s", row.Path);
      // For this service the unit number is appended as a v parameter: "/data" becomes
      // "/data?v=7", and "/data?a=1" becomes "/data?a=1&v=7".
      if (strcmp(row.Service, "TorvaneShare") == 0) {
        size_t n = strlen(c->Path);
        unsigned unit = shareCom_Hooks.UnitNumber ? static_cast<unsigned>(shareCom_Hooks.UnitNumber()) : 0;
        snprintf(c->Path + n, sizeof c->Path - n, strchr(c->Path, '?') ? "&v=%u" : "?v=%u", unit);
      }
      CURL* h = shareCom_NewEasy(c->Path, c, c->VerboseFlags);
      if (!h) {
        shareCom_ClearSlot(&shareCom_Shares[i]);
        shareCom_FreeShareCache(c);
        TVLOG_ERROR("Curl easy init failed");
        continue;
      }
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, shareCom_CurlWriteShareCallback);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, c);
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      c->CurlHandle = h;
      // NextDue 0 makes the next scan start the first request at once.
      c->NextDue = 0;
      shareCom_Publish(&shareCom_Shares[i], c);
    } else if (exists && row.Active == 0 && row.Direction == 1) {
      c->Inactive = true;
      c->Reset = true;
      c->Error = 0;
      shareCom_Publish(&shareCom_Shares[i], c);  // the import handler finds it by its slot
      ShareCom_SendShareImport(c, 30);
      shareCom_ClearSlot(&shareCom_Shares[i]);
      shareCom_FreeShareCache(c);
    } else {
      shareCom_ClearSlot(&shareCom_Shares[i]);
      shareCom_FreeShareCache(c);
    }
  }
  // The highest slot is recomputed only when some slot changed.
  if (any) shareCom_HighestShare = shareCom_RecomputeHighest(true);
  shareCom_FirstShares = false;
}

void ShareCom_UpdateSubscriptionCache() {
  bool any = false;
  time_t now = time(nullptr);
  for (int i = 1; i <= SHARECOM_SUBSCRIPTIONS; i++) {
    if (!shareCom_Hooks.SubscriptionTestAndClearChanged || !shareCom_Hooks.SubscriptionTestAndClearChanged(i)) continue;
    any = true;
    if (!shareCom_FirstSubscriptions) TVLOG_INFO("Subscription%d resource settings has changed, updating cache", i);
    SubscriptionCache* c = shareCom_Subscriptions[i].load();
    if (c) {
      shareCom_Remove(c->CurlHandle, &c->InFlight);
      if (c->CurlHandle) curl_easy_cleanup(static_cast<CURL*>(c->CurlHandle));
      c->CurlHandle = nullptr;
      if (c->Headers) curl_slist_free_all(static_cast<curl_slist*>(c->Headers));
      c->Headers = nullptr;
    }
    ShareComSubscriptionRow row{};
    int exists = shareCom_Hooks.ReadSubscription(i, &row);
    // A subscription is kept only with an existing row, a share index in range, a nonzero MaxWait,
    // and an expiration that is 0 or less (none) or still ahead; example: an expiration one second
    // past now drops the cache.
    bool valid = exists && row.ShareIndex >= 1 && row.ShareIndex <= SHARECOM_SHARES && row.MaxWait != 0 &&
                 (row.Expiration <= 0 || row.Expiration > static_cast<int64_t>(now));
    if (!valid) {
      if (c) {
        shareCom_ClearSlot(&shareCom_Subscriptions[i]);
        shareCom_FreeSubscriptionCache(c);
      }
      continue;
    }
    if (!c) {
      c = new (std::nothrow) SubscriptionCache;
      if (!c) {
        TVLOG_ERROR("Out of memory");
        continue;
      }
      c->SubscriptionIndex = i;
    }
    if (!c->Send) c->Send = static_cast<char*>(calloc(1, SHARE_BUFFER_SIZE));
    if (!c->Send) {
      shareCom_ClearSlot(&shareCom_Subscriptions[i]);
      shareCom_FreeSubscriptionCache(c);
      TVLOG_ERROR("Out of memory");
      continue;
    }
    // The handler kind picks the Content-Type sent below; kind 0 sends none of its own.
    c->HandlerKind = ShareCom_HandlerKind(row.Handler);
    c->VerboseFlags = row.VerboseFlags;
    c->Interval = row.MaxWait;
    c->Expiration = row.Expiration;
    // The target is capped at 128 characters.
    snprintf(c->TargetUri, sizeof c->TargetUri, "%.128s", row.TargetUri);
    CURL* h = shareCom_NewEasy(c->TargetUri, c, c->VerboseFlags);
    if (!h) {
      shareCom_ClearSlot(&shareCom_Subscriptions[i]);
      shareCom_FreeSubscriptionCache(c);
      TVLOG_ERROR("Curl easy init failed");
      continue;
    }
    curl_easy_setopt(h, CURLOPT_READFUNCTION, shareCom_CurlReadSubscriptionCallback);
    curl_easy_setopt(h, CURLOPT_READDATA, c);
    // With UPLOAD set, libcurl sends the read callback's data as the HTTP request body.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // The empty Content-Type first takes the library's own away, so exactly one goes out.
    curl_slist* headers = nullptr;
    // The empty Expect header stops libcurl from waiting for a 100-continue reply.
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Cache-Control: no-cache, must-revalidate");
    headers = curl_slist_append(headers, "Expires: Sat, 01 Jan 2000 00:00:00 GMT");
    if (c->HandlerKind == 1) {
      headers = curl_slist_append(headers, "Content-Type:");
      headers = curl_slist_append(headers, "Content-Type: text/plain; charset=utf-8");
    } else if (c->HandlerKind == 2) {
      headers = curl_slist_append(headers, "Content-Type:");
      headers = curl_slist_append(headers, "Content-Type: application/senml+json; charset=utf-8");
    }
    // The list is kept with the cache because the handle uses it; it is freed on the next update
    // or when the cache is freed.
    c->Headers = headers;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    c->CurlHandle = h;
    c->NextDue = 0;
    shareCom_Publish(&shareCom_Subscriptions[i], c);
  }
  if (any) shareCom_HighestSubscription = shareCom_RecomputeHighest(false);
  shareCom_FirstSubscriptions = false;
}

// Called on each loop pass; 0 makes the loop skip curl_multi_perform (nothing configured or a
// stop), 1 lets it run. Waits for the tick second to change, polling every 200 ms but returning
// early when transfers are busy, then starts every share and subscription that is due.
int ShareCom_CheckAndAddNewRequest() {
  if (shareCom_HighestShare == 0 && shareCom_HighestSubscription == 0) {
    // Nothing configured: look again for changes now and then.
    shareCom_IdleWait(5);
    return 0;
  }
  int second = shareCom_Tick();
  // Example: still in second 1000 with a transfer running, Busy makes this return 1 so perform
  // runs without a new scan.
  while (second == shareCom_LastSecond) {
    usleep(200 * 1000);
    if (shareCom_Busy.load()) return 1;
    if (!shareCom_Running.load()) return 0;
    second = shareCom_Tick();
  }
  shareCom_LastSecond = second;
  // Busy is worked out afresh for this second from the slots below.
  shareCom_Busy = false;
  for (int i = 1; i <= shareCom_HighestShare; i++) {
    ShareCache* c = shareCom_Shares[i].load();
    if (!c) continue;
    // A slot that is not yet due still counts as busy while its request runs.
    if (second < c->NextDue) {
      if (c->InFlight.load()) shareCom_Busy = true;
      continue;
    }
    if (c->InFlight.load()) {
      if (c->Interval <= shareCom_LongInterval) {
        shareCom_Busy = true;
        continue;
      }
      // The cancelled request is reported to the motor through an import carrying the timeout
      // error.
      c->Error = CURLE_OPERATION_TIMEDOUT;
      shareCom_Remove(c->CurlHandle, &c->InFlight);
      if (c->VerboseFlags & shareCom_VerboseErrors) TVLOG_ERROR("Share%d timeout", i);
      ShareCom_SendShareImport(c, 30);
    }
    // Receive state is reset for the new request; example: second 1000 with Interval 10 makes the
    // next request due at 1010.
    c->WritePos = 0;
    c->Receive[0] = '\0';
    c->DataReceived = false;
    c->Error = 0;
    c->NextDue = second + c->Interval;
    c->InFlight = true;
    curl_multi_add_handle(shareCom_Multi, static_cast<CURL*>(c->CurlHandle));
    shareCom_Busy = true;
  }
  // Wall time is read at most once per scan, and only when some subscription is due.
  time_t now = 0;
  for (int i = 1; i <= shareCom_HighestSubscription; i++) {
    SubscriptionCache* c = shareCom_Subscriptions[i].load();
    if (!c) continue;
    if (second < c->NextDue) {
      if (c->InFlight.load()) shareCom_Busy = true;
      continue;
    }
    if (!now) now = time(nullptr);
    if (c->Expiration > 0 && static_cast<int64_t>(now) >= c->Expiration) {
      if (c->VerboseFlags & shareCom_VerboseErrors) TVLOG_ERROR("Subscription%d expired", i);
      // The next cache update drops the cache; the row stays.
      if (shareCom_Hooks.SubscriptionMarkChanged) shareCom_Hooks.SubscriptionMarkChanged(i);
      // INT32_MAX keeps the slot out of later scans until the update replaces or drops it.
      c->NextDue = INT32_MAX;
      continue;
    }
    if (c->InFlight.load()) {
      if (c->Interval <= shareCom_LongInterval) {
        shareCom_Busy = true;
        continue;
      }
      c->Error = CURLE_OPERATION_TIMEDOUT;
      shareCom_Remove(c->CurlHandle, &c->InFlight);
      if (shareCom_Hooks.SubscriptionSetStatus) shareCom_Hooks.SubscriptionSetStatus(i, CURLE_OPERATION_TIMEDOUT);
      if (c->VerboseFlags & shareCom_VerboseErrors) TVLOG_ERROR("Subscription%d timeout", i);
    }
    c->ReadPos = 0;
    c->DataRead = false;
    c->NextDue = second + c->Interval;
    // The motor fills Send; the result counts the terminator, so n = 6 uploads 5 bytes and sets
    // the upload size to 5.
    int n = ShareCom_RequestSubscriptionData(c, 30);
    if (n > 0) {
      c->Remaining = static_cast<size_t>(n - 1);
      curl_easy_setopt(static_cast<CURL*>(c->CurlHandle), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(n - 1));
      c->InFlight = true;
      curl_multi_add_handle(shareCom_Multi, static_cast<CURL*>(c->CurlHandle));
      shareCom_Busy = true;
    } else {
      // A 0 or negative result records error 94 and reports it; NextDue already moved on, so the
      // retry waits one interval.
      c->Error = 94;
      if (c->VerboseFlags & shareCom_VerboseErrors) TVLOG_ERROR("Subscription%d parbank read error", i);
      if (shareCom_Hooks.SubscriptionSetStatus) shareCom_Hooks.SubscriptionSetStatus(i, 94);
    }
  }
  return 1;
}

// Only 200, 202 and 204 count as success.
bool shareCom_StatusOk(long status) { return status == 200 || status == 202 || status == 204; }

// Finds the cache through PRIVATE and sets its Error: the transport result first, then a failed
// status read, then a status outside 200, 202 and 204, then no data at all; example: a share
// answered 200 with an empty body gets CURLE_GOT_NOTHING.
void shareCom_Complete(CURL* h, CURLcode result) {
  void* p = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIVATE, &p);
  if (!p) return;
  const char* owner = *static_cast<int*>(p) == SHARECOM_KIND_SHARE ? "Share" : "Subscription";
  auto judge = [&](int index, int verbose, std::atomic<bool>* inFlight, bool data, int* error) {
    *error = result;
    long status = 0;
    if (*error == 0) *error = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle is removed before the outcome is reported, so InFlight is already false when the
    // motor is told.
    shareCom_Remove(h, inFlight);
    if (*error != 0) {
      if (verbose & shareCom_VerboseErrors) TVLOG_ERROR("%s%d request failed (%d)", owner, index, *error);
    } else if (!shareCom_StatusOk(status)) {
      *error = CURLE_HTTP_RETURNED_ERROR;
      if (verbose & shareCom_VerboseErrors) TVLOG_ERROR("%s%d request failed (%d, %d)", owner, index, *error, static_cast<int>(status));
    } else if (!data) {
      *error = CURLE_GOT_NOTHING;
      if (verbose & shareCom_VerboseErrors) TVLOG_ERROR("%s%d request failed (%d)", owner, index, *error);
    }
  };
  // A share always gets an import with its result, a subscription a status report.
  if (*static_cast<int*>(p) == SHARECOM_KIND_SHARE) {
    auto* c = static_cast<ShareCache*>(p);
    judge(c->ShareIndex, c->VerboseFlags, &c->InFlight, c->DataReceived, &c->Error);
    ShareCom_SendShareImport(c, 30);
  } else {
    auto* c = static_cast<SubscriptionCache*>(p);
    judge(c->SubscriptionIndex, c->VerboseFlags, &c->InFlight, c->DataRead, &c->Error);
    if (shareCom_Hooks.SubscriptionSetStatus) shareCom_Hooks.SubscriptionSetStatus(c->SubscriptionIndex, c->Error);
  }
}

// Frees every cache, removing in-flight handles first, and resets both highest-slot counters.
void shareCom_FreeAll() {
  for (int i = 1; i <= SHARECOM_SHARES; i++) {
    ShareCache* c = shareCom_Shares[i].load();
    if (!c) continue;
    shareCom_Remove(c->CurlHandle, &c->InFlight);
    shareCom_ClearSlot(&shareCom_Shares[i]);
    shareCom_FreeShareCache(c);
  }
  for (int i = 1; i <= SHARECOM_SUBSCRIPTIONS; i++) {
    SubscriptionCache* c = shareCom_Subscriptions[i].load();
    if (!c) continue;
    shareCom_Remove(c->CurlHandle, &c->InFlight);
    shareCom_ClearSlot(&shareCom_Subscriptions[i]);
    shareCom_FreeSubscriptionCache(c);
  }
  shareCom_HighestShare = shareCom_HighestSubscription = 0;
}

// Watchdog stop callback; it only requests the stop.
int ShareCom_StopCallback(void*) {
  shareCom_RequestStop();
  return 0;
}

// Thread body: registers with the watchdog (on failure it reports -1 and exits), waits for the
// motor's start-up state to reach 1 and for any restore to end, creates the multi handle, builds
// all caches, then loops on updates, request starts and completions until stopped.
void* ShareCom_Entry(void*) {
  WatchDogEntry* wd = WatchDog_Register("share_com", shareCom_WatchdogSeconds, WATCHDOG_ACTION_EXIT,
                                        ShareCom_StopCallback, nullptr, nullptr);
  if (!wd) {
    shareCom_Running = false;
    shareCom_Alive = false;
    shareCom_Registered = -1;
    return nullptr;
  }
  shareCom_Watchdog.store(wd);
  shareCom_Registered = 1;
  while (shareCom_Running.load() && shareCom_Motor.StartupState && shareCom_Motor.StartupState() < 1) {
    usleep(100 * 1000);
    WatchDog_Update(wd);
  }
  while (shareCom_Running.load() && shareCom_Hooks.IsRestoreActive && shareCom_Hooks.IsRestoreActive()) usleep(100 * 1000);
  int tid = static_cast<int>(syscall(SYS_gettid));
  TVLOG_INFO("ShareCom started, thread ID: %d", tid);
  if (shareCom_Running.load()) {
    shareCom_Multi = curl_multi_init();
    if (!shareCom_Multi) {
      TVLOG_ERROR("Curl multi init failed");
    } else {
      curl_multi_setopt(shareCom_Multi, CURLMOPT_MAXCONNECTS, static_cast<long>(SHARECOM_SHARES + SHARECOM_SUBSCRIPTIONS));
      shareCom_FirstShares = shareCom_FirstSubscriptions = true;
      shareCom_LastSecond = -1;
      // Index 0 is tested as the overall changed flag; clearing it before the full build keeps the
      // loop from rebuilding at once.
      if (shareCom_Hooks.ShareTestAndClearChanged) shareCom_Hooks.ShareTestAndClearChanged(0);
      if (shareCom_Hooks.SubscriptionTestAndClearChanged) shareCom_Hooks.SubscriptionTestAndClearChanged(0);
      ShareCom_UpdateShareCache();
      ShareCom_UpdateSubscriptionCache();
    }
  }
  while (shareCom_Multi && shareCom_Running.load()) {
    WatchDog_Update(wd);
    if (shareCom_Hooks.ShareTestAndClearChanged(0)) ShareCom_UpdateShareCache();
    if (shareCom_Hooks.SubscriptionTestAndClearChanged(0)) ShareCom_UpdateSubscriptionCache();
    // 0 goes straight back to the loop test, which ends the loop after a stop.
    if (ShareCom_CheckAndAddNewRequest() == 0) continue;
    int still = 0;
    // Drives all transfers, then hands each finished one to shareCom_Complete.
    CURLMcode rc = curl_multi_perform(shareCom_Multi, &still);
    if (rc != CURLM_OK) {
      TVLOG_ERROR("Share multi request failed, error (%d)", static_cast<int>(rc));
      continue;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(shareCom_Multi, &queued))
      if (m->msg == CURLMSG_DONE) shareCom_Complete(m->easy_handle, m->data.result);
  }
  // Caches are freed before the multi handle is cleaned up, and Alive is cleared last, so
  // ShareCom_WaitForStop and ShareCom_Run see the thread gone only after all teardown.
  shareCom_FreeAll();
  if (shareCom_Multi) curl_multi_cleanup(shareCom_Multi);
  shareCom_Multi = nullptr;
  TVLOG_INFO("ShareCom stopped, thread ID: %d", tid);
  shareCom_Watchdog.store(nullptr);
  WatchDog_UnRegister(&wd);
  shareCom_Running = false;
  shareCom_Alive = false;
  return nullptr;
}

}  // namespace

// The lock is set up here; null hooks leave the module not initialised.
void ShareCom_Init(const ShareComHooks* hooks) {
  if (hooks) shareCom_Hooks = *hooks;
  shareCom_Lock();
  shareCom_Initialized = hooks != nullptr;
}

void ShareCom_SetMotorHooks(const ShareComMotorHooks* hooks) {
  if (hooks) shareCom_Motor = *hooks;
}

int ShareCom_IsInitialized() { return shareCom_Initialized.load() ? 1 : 0; }
// Reports Alive, which is true from ShareCom_Run until the thread has finished its teardown.
int ShareCom_IsRunning() { return shareCom_Alive.load() ? 1 : 0; }

// Maps a handler name to kind 1 or 2, and a null or unknown name to 0; the second name is accepted
// in two spellings.
int ShareCom_HandlerKind(const char* handler) {
  if (!handler) return 0;
  if (strcmp(handler, "TorvaneShare") == 0) return 1;
  if (strcmp(handler, "SenMLREST") == 0 || strcmp(handler, "SenMlREST") == 0) return 2;
  return 0;
}

// Returns 1 and error 0 on success; on failure returns 0 with error 3 (not initialised or watchdog
// refused), 30 (already running) or 11 (thread not created).
int ShareCom_Run(int* error) {
  auto fail = [&](int code) {
    if (error) *error = code;
    TVLOG_ERROR("ShareCom could not be started");
    return 0;
  };
  // Without an application motor (its clock and start-up state) there is nothing to run for.
  if (!shareCom_Initialized.load() || !shareCom_Motor.TickSeconds || !shareCom_Motor.StartupState) {
    TVLOG_ERROR("Not initialized");
    return fail(3);
  }
  if (shareCom_Alive.load()) {
    TVLOG_ERROR("Already running");
    return fail(30);
  }
  // The thread registers with the watchdog itself (registering names the calling thread) and
  // tells here whether that worked.
  shareCom_Running = true;
  // Alive is set before the thread exists, so a second ShareCom_Run in the meantime is refused.
  shareCom_Alive = true;
  shareCom_Registered = 0;
  if (int rc = Thread_Create(nullptr, -1, true, ShareCom_Entry, nullptr); rc != 0) {
    shareCom_Running = false;
    shareCom_Alive = false;
    TVLOG_ERROR("Create thread failed (%d)", rc);
    return fail(11);
  }
  while (shareCom_Registered.load() == 0) usleep(1000);
  if (shareCom_Registered.load() < 0) {
    TVLOG_ERROR("Watchdog could not be registered");
    return fail(3);
  }
  if (error) *error = 0;
  return 1;
}

// Only requests the stop and does not wait; error 31 when already stopped or stopping, logged only
// when an error pointer is given.
int ShareCom_Stop(int* error) {
  if (!shareCom_Initialized.load()) {
    TVLOG_ERROR("Not initialized");
    if (error) *error = 3;
    TVLOG_ERROR("ShareCom could not be stopped");
    return 0;
  }
  if (!shareCom_Running.load() || !shareCom_Alive.load()) {
    if (error) {
      *error = 31;
      TVLOG_ERROR("Already stopped, or pending stop");
      TVLOG_ERROR("ShareCom could not be stopped");
    }
    return 0;
  }
  shareCom_RequestStop();
  if (error) *error = 0;
  return 1;
}

void ShareCom_WaitForStop() {
  while (shareCom_Alive.load()) sleep(1);
}

// On success returns with the cache lock held, and the caller must release it with
// ShareCom_UnlockCaches; otherwise the lock is released. Example: token 0x503 means slot 3 and
// matches only while that handover is open.
ShareCache* ShareCom_LockShareCache(uint32_t token) {
  int slot = static_cast<int>(token & 0xFF);
  if (token == 0 || slot < 1 || slot > SHARECOM_SHARES) return nullptr;
  pthread_mutex_lock(shareCom_Lock());
  ShareCache* c = shareCom_Shares[slot].load();
  if (c && c->Token == token) return c;
  pthread_mutex_unlock(shareCom_Lock());
  return nullptr;
}

SubscriptionCache* ShareCom_LockSubscriptionCache(uint32_t token) {
  int slot = static_cast<int>(token & 0xFF);
  if (token == 0 || slot < 1 || slot > SHARECOM_SUBSCRIPTIONS) return nullptr;
  pthread_mutex_lock(shareCom_Lock());
  SubscriptionCache* c = shareCom_Subscriptions[slot].load();
  if (c && c->Token == token) return c;
  pthread_mutex_unlock(shareCom_Lock());
  return nullptr;
}

void ShareCom_UnlockCaches() { pthread_mutex_unlock(shareCom_Lock()); }

// The token is stored under the lock; ShareCom_EndHandover zeroes it, so any later lookup with it
// fails.
uint32_t ShareCom_BeginHandover(ShareCache* c) {
  MutexGuard g(shareCom_Lock());
  return c->Token = shareCom_NewToken(c->ShareIndex);
}
uint32_t ShareCom_BeginSubscriptionHandover(SubscriptionCache* c) {
  MutexGuard g(shareCom_Lock());
  return c->Token = shareCom_NewToken(c->SubscriptionIndex);
}
void ShareCom_EndHandover(ShareCache* c) {
  MutexGuard g(shareCom_Lock());
  c->Token = 0;
}
void ShareCom_EndSubscriptionHandover(SubscriptionCache* c) {
  MutexGuard g(shareCom_Lock());
  c->Token = 0;
}

namespace {
// One self-request with a 4-byte token body; the reply's length word, or a negative result.
int shareCom_Ask(uint32_t type, uint32_t token, int timeoutS) {
  PBInterfHeader h{};
  h.magic = PBINTERF_MAGIC;
  h.length = 4;
  h.type = type;
  // The token goes into the body low byte first.
  char body[4] = {static_cast<char>(token & 0xFF), static_cast<char>((token >> 8) & 0xFF),
                  static_cast<char>((token >> 16) & 0xFF), static_cast<char>((token >> 24) & 0xFF)};
  uint8_t reply[PBINTERF_HEADER_SIZE + 4] = {};
  timeval tv{timeoutS, 0};
  int rc = PBInterf_AskAndWait(body, &h, reply, sizeof reply, &tv);
  // A result of 408 from the ask comes back as -408, other failures as -1; otherwise the reply
  // header's length word.
  if (rc == 408) return -408;
  if (rc != 0) return -1;
  PBInterfHeader r{};
  PBInterf_GetHeader(reply, PBINTERF_HEADER_SIZE, &r);
  return static_cast<int>(r.length);
}
}  // namespace

// The token is valid only while the ask is pending, so the motor's handler must do its work within
// the request; returns 1 when the reply length is the header plus 4, 0 when the ask gave 408, and
// -1 otherwise.
int ShareCom_SendShareImport(ShareCache* c, int timeoutS) {
  if (!c || !c->Receive) return -1;
  uint32_t token = ShareCom_BeginHandover(c);
  int length = shareCom_Ask(15, token, timeoutS);
  ShareCom_EndHandover(c);
  if (length == -408) return 0;
  return length == PBINTERF_HEADER_SIZE + 4 ? 1 : -1;
}

int ShareCom_RequestSubscriptionData(SubscriptionCache* c, int timeoutS) {
  if (!c || !c->Send) return -1;
  // Remaining is zeroed so that a handler that writes nothing yields -1.
  c->Remaining = 0;
  uint32_t token = ShareCom_BeginSubscriptionHandover(c);
  int length = shareCom_Ask(17, token, timeoutS);
  ShareCom_EndSubscriptionHandover(c);
  if (length == -408) return 0;
  size_t n = c->Remaining;
  // The handler's Remaining counts the terminator; example: 6 forces Send[5] to '\0' and returns
  // 6; 0 or more than SHARE_BUFFER_SIZE gives -1.
  if (length == PBINTERF_HEADER_SIZE + 4 && n >= 1 && n <= SHARE_BUFFER_SIZE) {
    c->Send[n - 1] = '\0';
    return static_cast<int>(n);
  }
  c->Remaining = 0;
  return -1;
}

// Returns the existing cache, or creates and publishes one with buffers but no easy handle, so no
// request is ever started for it.
ShareCache* ShareCom_TestShareCache(int share) {
  if (share < 1 || share > SHARECOM_SHARES) return nullptr;
  if (ShareCache* c = shareCom_Shares[share].load()) return c;
  auto* c = new ShareCache;
  c->ShareIndex = share;
  c->Reset = true;
  c->Receive = static_cast<char*>(calloc(1, SHARE_BUFFER_SIZE));
  c->Convert = static_cast<char*>(calloc(1, SHARE_BUFFER_SIZE));
  shareCom_Publish(&shareCom_Shares[share], c);
  return c;
}

SubscriptionCache* ShareCom_TestSubscriptionCache(int subscription) {
  if (subscription < 1 || subscription > SHARECOM_SUBSCRIPTIONS) return nullptr;
  if (SubscriptionCache* c = shareCom_Subscriptions[subscription].load()) return c;
  auto* c = new SubscriptionCache;
  c->SubscriptionIndex = subscription;
  c->Send = static_cast<char*>(calloc(1, SHARE_BUFFER_SIZE));
  shareCom_Publish(&shareCom_Subscriptions[subscription], c);
  return c;
}

// Frees every cache through the same path as the thread's teardown.
void ShareCom_TestFreeCaches() { shareCom_FreeAll(); }
