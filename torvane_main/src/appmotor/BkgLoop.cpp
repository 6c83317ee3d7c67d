/*
 * Runs a background thread that, once BkgLoop_SyncFromSystem has handed over its first copy of
 * system state, makes one pass about every second and does slow upkeep on pass-count schedules:
 * web-server and service-process checks with restarts, NTP checks, file statistics, socket timers
 * and remote-support requests. The upload counter and the support requests and status cross
 * between threads under bkgLock, while the web and service check counters are touched only by the
 * loop thread. Each pass ends by feeding a watchdog entry, and stopping that feed is how a web
 * server that cannot be restarted leads to a reboot. BkgLoop_Init must come before BkgLoop_Run.
 */
#include "BkgLoop.h"

#include <curl/curl.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CmdRunner.h"
#include "Deps.h"
#include "Companion.h"
#include "CompanionCom.h"
#include "FileUtils.h"
#include "Log.h"
#include "Mutex.h"
#include "SupportConnection.h"
#include "ResourcesPending.h"
#include "RootPath.h"
#include "ServProcClient.h"
#include "Services.h"
#include "SocketUtil.h"
#include "Network.h"
#include "SystemStat.h"
#include "ThreadAttr.h"
#include "WatchDog.h"

namespace {
// Passes between two checks of the web server. TORVANE_WEB_CHECK_PERIOD (read at start) shortens
// it for tests that must see the check give up or succeed without waiting minutes.
constexpr int bkgWebCheckDefaultPeriod = 30;
// The period in use. Each BkgLoop_Init resets it, and it always stays between 1 and the default.
int bkgWebCheckPeriod = bkgWebCheckDefaultPeriod;
// Passes between service-process checks, and also between socket-timer checks.
constexpr int bkgServiceCheckPeriod = 10;
// Passes between forced file-statistics updates; an SD-card change triggers one sooner.
constexpr int bkgFileStatsPeriod = 120;
// Passes the web check stays quiet, counted down by the period at each check. With period 30 it
// runs 250, 220, …, 40, 10 over eight skipped checks; at 10 the check runs again.
constexpr int bkgWebHoldOff = 250;
constexpr int bkgTestResultHold = 100;

// Shared by the cycle's hand-over, the web check's upload comparison and every support status
// write.
pthread_mutex_t bkgLock;
// Set once Init has created the mutex. Run and SyncFromSystem do nothing useful before that.
std::atomic<int> bkgInitialised{0};
int bkgPriority = -1;
// Set by Run before the thread is created and cleared by the thread as its very last step, so Run
// refuses to start a second thread while a stop is still in progress.
std::atomic<int> bkgRunning{0};
// Checked once per pass, so a stop takes effect only after the current pass, including any
// blocking check or script, has ended.
std::atomic<int> bkgStopFlag{0};
std::atomic<int> bkgReady{0};
// Each periodic check fires when this counter is a multiple of its period, so pass 0 runs all of
// them at once.
unsigned long bkgPassCounter = 0;
int bkgUploadCounter = 0;
// Requests copied from the support resource; written under the lock, read and cleared by the loop.
std::atomic<int> bkgSupportTestRequest{0};
// 0 means no request, 1 means open the connection and 2 means close it.
std::atomic<int> bkgSupportConnectionRequest{0};
BkgLoopSupportStatus bkgSupport;

// failures counts consecutive failed checks, holdOff holds the passes still to skip, seenOk marks
// that the previous check succeeded, and lastUploadCounter is the upload count already answered
// with a hold-off.
struct BkgWebCheck {
  int failures = 0;
  int holdOff = 0;
  int seenOk = 0;
  int lastUploadCounter = 0;
} bkgWeb;
// Cleared for good by the web check's third consecutive failure, which lets the watchdog entry run
// out.
std::atomic<int> bkgFeedWatchdog{1};
int bkgServiceRestarts = 0;
int bkgServiceVersionFetched = 0;
char bkgServiceVersion[16] = "-";
// Starts at -1 and is passed by address to SdCardRes_HasCardChanged at every pass.
int bkgSdCardLastSeen = -1;

void bkgSystemSleep(unsigned seconds) { sleep(seconds); }
constexpr BkgLoopDeps bkgRealDeps{bkgSystemSleep};
// The sleep in use. Tests swap it through BkgLoop_SetDeps so that passes do not take real seconds.
BkgLoopDeps bkgDeps = bkgRealDeps;

// libcurl write callback that drops the body. Returning size*count tells libcurl every byte was
// handled, so the transfer does not abort.
size_t bkgDiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

void* bkgThread(void*) {
  TVLOG_INFO("Backgound loop thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  sem_t stopped;
  if (sem_init(&stopped, 0, 0) != 0) {
    TVLOG_ERROR("Unable to create semaphore. The background loop will not be started...");
    return nullptr;
  }
  // The entry allows 240 seconds and is fed only at the end of a pass, so a pass blocked longer
  // than that lets it run out. The semaphore is posted once the loop has left.
  WatchDogEntry* entry = WatchDog_Register("Background loop", 240, WATCHDOG_ACTION_REBOOT, BkgLoop_Stop, nullptr, &stopped);
  if (!entry) {
    sem_destroy(&stopped);
    TVLOG_ERROR("Unable to register watchdog. The background loop will not be started...");
    return nullptr;
  }
  while (!bkgStopFlag) {
    // Nothing is done before the application motor has handed over its first copy.
    if (!bkgReady) {
      bkgDeps.sleep(1);
      continue;
    }
    Network_CheckNtp(0);
    if (bkgPassCounter % bkgWebCheckPeriod == 0) CheckWebServer();
    if (bkgPassCounter % bkgServiceCheckPeriod == 0) CheckServiceProcess();
    // The hold count is set only after the test has finished, so results stay shown for 100 passes
    // from completion. On passes without a test, the earlier hold keeps counting down instead.
    if (bkgSupportTestRequest == 1) {
      RunSupportConnectionTest();
      bkgSupportTestRequest = 0;
      bkgSupport.holdCounter = bkgTestResultHold;
    } else {
      Support_TickTestResultTimeout();
    }
    // The request is read once into a local, so the branch taken and the clearing act on the same
    // value.
    int connection = bkgSupportConnectionRequest;
    if (connection == 1) {
      RunSupportConnection();
      bkgSupportConnectionRequest = 0;
    } else if (connection == 2) {
      CloseSupportConnection();
      bkgSupportConnectionRequest = 0;
    } else {
      // The tunnel status and the status file are refreshed only on passes that carry out no
      // connection request.
      Support_UpdateTunnelStatus();
      if (Support_TakeJsonFileDirty()) Support_WriteJsonFile();
    }
    if (bkgPassCounter % bkgFileStatsPeriod == 0 || SdCardRes_HasCardChanged(&bkgSdCardLastSeen))
      SystemStat_UpdateFileStats();
    if (bkgPassCounter % bkgServiceCheckPeriod == 0) SocketUtil_CheckSocketTimers();
    Companion_CheckInviteTimerTick();
    SMHIForecastMotor_Update();
    bkgDeps.sleep(1);
    bkgPassCounter++;
    // Feeding only at the end of a pass means a pass that hangs inside any check is caught by the
    // watchdog.
    if (bkgFeedWatchdog == 1) WatchDog_Update(entry);
  }
  // The running mark is cleared last, after unregistering, so a new Run cannot overlap this
  // thread's cleanup.
  sem_post(&stopped);
  WatchDog_UnRegister(&entry);
  bkgRunning = 0;
  return nullptr;
}
}  // namespace

// Safe to call again: the mutex is created only the first time, and the period is re-read each
// time. For example, TORVANE_WEB_CHECK_PERIOD=5 gives 5, while "0", "45" or "5s" keep 30.
int BkgLoop_Init(int priority) {
  bkgPriority = priority;
  bkgWebCheckPeriod = bkgWebCheckDefaultPeriod;
  if (const char* env = getenv("TORVANE_WEB_CHECK_PERIOD"); env && *env) {
    char* end = nullptr;
    long period = strtol(env, &end, 10);
    if (*end == '\0' && period > 0 && period <= bkgWebCheckDefaultPeriod)
      bkgWebCheckPeriod = static_cast<int>(period);
  }
  if (!bkgInitialised) Mutex_InitQuiet(&bkgLock, 1);
  bkgInitialised = 1;
  return 0;
}

// Returns -1 before Init, 0 if already running, and otherwise Thread_Create's code. If the thread
// could not be created, the running mark is dropped again.
int BkgLoop_Run() {
  if (bkgRunning) {
    TVLOG_INFO("The backgound loop thread is running already!");
    return 0;
  }
  bkgStopFlag = 0;
  if (!bkgInitialised) return -1;
  bkgRunning = 1;
  int rc = Thread_Create(nullptr, bkgPriority, true, bkgThread, nullptr);
  if (rc != 0) bkgRunning = 0;
  return rc;
}

int BkgLoop_IsRunning() { return bkgRunning; }

// Only asks the thread to stop; it ends at its next check of the flag. The function also serves as
// the watchdog entry's stop callback, which is why the argument goes unused.
int BkgLoop_Stop(void*) {
  bkgStopFlag = 1;
  TVLOG_INFO("Stopping the backgound loop thread!");
  return 0;
}

// Uses trylock so the cycle never waits for the loop thread; a hand-over is simply skipped while
// the lock is held. It passes the loop's T1, T2 and connection status to Support_SetStatus, and it
// is the only place that makes the loop ready.
int BkgLoop_SyncFromSystem() {
  if (!bkgInitialised || pthread_mutex_trylock(&bkgLock) != 0) return 0;
  bkgUploadCounter = System_GetUploadCounter();
  // A request stays until the loop has carried it out: the loop's passes are slower than the
  // cycle while it checks the service process, and a later hand-over must not clear it.
  if (int test = Support_TakeTestRequest()) bkgSupportTestRequest = test;
  if (int connection = Support_TakeConnectionRequest()) bkgSupportConnectionRequest = connection;
  const char* id = Support_GetConnectionId();
  // A null id is copied as an empty string, and a longer id is cut to the 50 characters the field
  // holds.
  snprintf(bkgSupport.connectionId, sizeof bkgSupport.connectionId, "%s", id ? id : "");
  Support_SetStatus(bkgSupport.T1, bkgSupport.T2, bkgSupport.connectionStatus);
  bkgReady = 1;
  pthread_mutex_unlock(&bkgLock);
  return 0;
}

BkgLoopSupportStatus* BkgLoop_GetSupportStatus() { return &bkgSupport; }
pthread_mutex_t* BkgLoop_GetLock() { return &bkgLock; }

const char* BkgLoop_GetServiceProcessVersion() { return bkgServiceVersion; }

// For example, "8081" gives 8081, while "0", "70000" or "80a" fall back to the default for the
// root setting.
int BkgLoop_WebServerPort() {
  const char* env = getenv("TORVANE_WEB_PORT");
  if (env && *env) {
    char* end = nullptr;
    long port = strtol(env, &end, 10);
    if (*end == '\0' && port > 0 && port < 65536) return static_cast<int>(port);
  }
  return RootPath_IsSet() ? 8080 : 80;
}

int CheckWebServer() {
  // After three consecutive failures the check is never tried again until ResetForTest.
  if (bkgWeb.failures > 2) return 0;  // given up for good
  if (bkgWeb.holdOff > bkgWebCheckPeriod) {
    bkgWeb.holdOff -= bkgWebCheckPeriod;
    return 0;
  }
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  char url[64];
  int port = BkgLoop_WebServerPort();
  // Port 80 is left out of the URL; any other port is written after the host.
  if (port == 80)
    snprintf(url, sizeof url, "http://127.0.0.1/index.html");
  else
    snprintf(url, sizeof url, "http://127.0.0.1:%d/index.html", port);
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  // Keeps libcurl from using signals for its timeout, which matters because this runs on a
  // secondary thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, bkgDiscardBody);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  long httpCode = 0;
  // httpCode stays 0 when the transfer failed, and the error log reports it that way.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpCode);
  const char* err = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (rc == CURLE_OK && httpCode == 200) {
    // The first success after start or after a failure always holds off. Later successes hold off
    // only if the upload counter changed since the last hold-off.
    if (bkgWeb.seenOk) {
      // Uploads through the web server keep it busy: leave it alone for a while after one.
      pthread_mutex_lock(&bkgLock);
      if (bkgUploadCounter != bkgWeb.lastUploadCounter) {
        bkgWeb.holdOff = bkgWebHoldOff;
        bkgWeb.lastUploadCounter = bkgUploadCounter;
      }
      pthread_mutex_unlock(&bkgLock);
    } else {
      bkgWeb.holdOff = bkgWebHoldOff;
      bkgWeb.seenOk = 1;
    }
    bkgWeb.failures = 0;
  } else {
    bkgWeb.seenOk = 0;
    // Failures one and two each restart the web server. The third one stops feeding the watchdog;
    // after that, the early return at the top ends every check.
    if (bkgWeb.failures < 2) {
      TVLOG_ERROR("Could not get http://127.0.0.1/index.html (%s, http_code=%ld). Web server might be down, trying to "
                  "restart it",
                  err, httpCode);
      Services_RestartWebServer();
    } else {
      TVLOG_ERROR("Could not get http://127.0.0.1/index.html (%s, http_code=%ld). Web server could not be restarted. "
                  "Using the watchdog to reboot the system",
                  err, httpCode);
      bkgFeedWatchdog = 0;
    }
    bkgWeb.failures++;
  }
  curl_easy_cleanup(curl);
  return 0;
}

int CheckServiceProcess() {
  // A service process we started and that ended (killed for a restart, or crashed) is collected
  // here; otherwise each restart would leave one zombie behind.
  CmdRunner_ReapStarted();
  // Failed checks 1 to 4 each restart the process; the fifth only logs. From then on the checks
  // stop, although reaping goes on.
  if (bkgServiceRestarts > 4) return 0;  // given up for good
  bool ok = false;
  // Up to three tries, with a one-second sleep after each try. A healthy check therefore still
  // costs a second, and a failing one costs three.
  for (int attempt = 1; attempt <= 3 && !ok; attempt++) {
    if (ServProcInterf_ConnectClientSocket()) {
      int status = ServProcInterf_Request(1, nullptr, 0);
      if (status == 0)
        ok = true;
      else
        TVLOG_ERROR("Unwanted answer from service process after %d attempts: %d", attempt, status);
      ServProcInterf_Disconnect();
    } else {
      TVLOG_ERROR("Could not establish a connection to the service process after %d attempts", attempt);
    }
    bkgDeps.sleep(1);
  }
  if (ok) {
    bkgServiceRestarts = 0;
    // The version is fetched over a separate connection, and only until the first time it
    // succeeds.
    if (!bkgServiceVersionFetched && GetVersionFromServiceAppl(bkgServiceVersion, sizeof bkgServiceVersion))
      bkgServiceVersionFetched = 1;
    return 0;
  }
  if (bkgServiceRestarts <= 3) {
    TVLOG_INFO("Restarting service process");
    Services_RestartServiceProcess();
  } else {
    TVLOG_ERROR("Unable to restart the service process");
  }
  bkgServiceRestarts++;
  return 0;
}

// Returns 1 when request 2 answers 0, and otherwise 0. When no connection can be made, it writes
// "-" into buf.
int GetVersionFromServiceAppl(char* buf, int size) {
  if (!ServProcInterf_ConnectClientSocket()) {
    TVLOG_ERROR("Could not establish a connection to the service process");
    if (buf && size > 0) snprintf(buf, size, "-");
    return 0;
  }
  int status = ServProcInterf_Request(2, buf, size);
  if (status != 0) TVLOG_ERROR("Unwanted answer from service process: %d", status);
  ServProcInterf_Disconnect();
  return status == 0 ? 1 : 0;
}

void BkgLoop_SetDeps(const BkgLoopDeps* deps) { bkgDeps = Deps_Merge(deps, bkgRealDeps); }

// The running and stop flags, the lock, the support status and the upload counter are left
// untouched. With bkgReady cleared, the loop idles until the next hand-over.
void BkgLoop_ResetForTest() {
  bkgWeb = BkgWebCheck{};
  bkgFeedWatchdog = 1;
  bkgServiceRestarts = 0;
  bkgServiceVersionFetched = 0;
  snprintf(bkgServiceVersion, sizeof bkgServiceVersion, "-");
  bkgPassCounter = 0;
  bkgReady = 0;
}
