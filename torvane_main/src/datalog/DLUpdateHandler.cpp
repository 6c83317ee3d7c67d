#include "DLUpdateHandler.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "DBInterf.h"
#include "FileUtils.h"
#include "LIST.h"
#include "Log.h"
#include "Mutex.h"
#include "RootPath.h"
#include "TimeUtil.h"
#include "WakeSignal.h"
#include "WatchDog.h"

namespace {

std::atomic<bool> dlUpd_Run{false};
char* dlUpd_Busy = nullptr;
int dlUpd_Connection = DBINTERF_DATALOG_WRITE;
// The idle thread waits for a post instead of polling; the interval is kept for its setter's callers.
int dlUpd_PollUs = 500000;
LIST* dlUpd_Queue = nullptr;
pthread_mutex_t dlUpd_MailLock;
bool dlUpd_MailLockReady = false;
std::atomic<LogMailRequest*> dlUpd_Held{nullptr};
// Extract requests that came while a result was still held: they wait here, so that the value
// batches behind them go on.
std::deque<LogMailRequest*> dlUpd_Waiting;
bool dlUpd_QueueFull = false;
// Ends the idle wait when something is queued or the handler stops. Idle, the thread wakes at
// least this often to kick its watchdog entry.
WakeSignal dlUpd_Wake;
constexpr int dlUpd_IdleSeconds = 30;

// 512 pages of 1 KiB: room for every block table's path with some to spare.
constexpr const char* dlUpd_CacheSql = "PRAGMA cache_size = 512;";
// Every second's commit rewrites mostly the same pages: the last leaf of each block and the inner
// pages above it. Checkpointed after the default thousand frames (every seven or eight seconds at
// a thousand logged values) the log copied a few hundred pages into the database, read back from
// the log, that the next seconds wrote again. With 8192 frames (8 MiB of log) the copy comes about
// once a minute and holds each page once; the log file is reused from its start after that.
constexpr const char* dlUpd_CheckpointSql = "PRAGMA wal_autocheckpoint = 8192;";

time_t dlUpd_Now() { return TimeUtil_WallSeconds(); }

// The seconds of the first and the last batch that could not be stored while writes fail (a full
// disk); 0 while they succeed. The gap is told once, when the writes resume.
int dlUpd_GapFirst = 0, dlUpd_GapLast = 0;

void dlUpd_NoteInsert(int epoch, int rc) {
  if (rc != 0) {
    if (dlUpd_GapFirst == 0) dlUpd_GapFirst = epoch;
    dlUpd_GapLast = epoch;
    return;
  }
  if (dlUpd_GapFirst == 0) return;
  char from[32] = "?", to[32] = "?";
  TimeUtil_FormatTime(dlUpd_GapFirst, from, sizeof from);
  TimeUtil_FormatTime(dlUpd_GapLast, to, sizeof to);
  TVLOG_WARN("Data log writes resumed; the values from %s to %s were not stored", from, to);
  dlUpd_GapFirst = dlUpd_GapLast = 0;
}

void dlUpd_SetBusy(char v) {
  if (dlUpd_Busy) __atomic_store_n(dlUpd_Busy, v, __ATOMIC_RELEASE);
}

// The database file is opened without the create flag; a board without one (first start, or a
// root made afresh) gets an empty file, which the schema steps then fill.
void dlUpd_EnsureFile() {
  std::string path = RootPath_Str("/usr/local/var/datalog.sqlite3");
  if (!FileUtils_FileExists(path.c_str())) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
}

int dlUpd_Queue1(void* item) {
  LIST* q = dlUpd_Queue;
  if (!q || !dlUpd_Run.load()) return 0;
  if (LIST_AddBefore(q, item) != 1) return 0;
  dlUpd_Wake.Post();
  return 1;
}

int dlUpd_HandleBinding(DataLogBindingItem* item) {
  sqlite3* h = DBInterf_GetDb(dlUpd_Connection);
  int rc;
  if (item->action == DLBINDING_ADD)
    rc = DLDBHandler_EventAddLogBinding(h, item->id, item->bindingKind, static_cast<int>(item->interval), item->offset);
  else if (item->action == DLBINDING_REMOVE)
    rc = DLDBHandler_EventRemoveLogBinding(h, item->id);
  else
    rc = -1;
  if (rc != 0)
    TVLOG_ERROR("Got failure status %i from log-binding event-action %i when handling logvalue-id %i", rc,
                item->action, item->id);
  free(item);
  return rc;
}

void dlUpd_Extract(LogMailRequest* r) {
  pthread_mutex_lock(&dlUpd_MailLock);
  dlUpd_Held.store(r);
  r->status = 0;
  bool csv = r->csv_attachment != nullptr;
  char* text = csv ? r->csv_attachment : r->body;
  int size = csv ? r->csvSize : r->bodySize;
  int end = r->endEpoch;
  bool rows = false;
  int rc = DLDBHandler_GetLogExtract(DBInterf_GetDb(dlUpd_Connection), r->ids, static_cast<unsigned>(r->idCount),
                                     r->startEpoch, &end, text, size, csv, &rows);
  r->hasRows = rows ? 1 : 0;
  r->lastEpoch = end;
  bool subjectOk = false;
  time_t last = end;
  struct tm tmv;
  if (!localtime_r(&last, &tmv)) {
    TVLOG_ERROR("failed to convert epoch (%li) to a 'tm'-structure", static_cast<long>(last));
  } else if (r->subjectSize > DLUPDATE_SUBJECT_MAX || r->subjectSize < 1) {
    TVLOG_ERROR("failed to render subject line");
  } else {
    char rendered[DLUPDATE_SUBJECT_MAX + 1];
    size_t n = strftime(rendered, static_cast<size_t>(r->subjectSize), r->subject, &tmv);
    if (n == 0) {
      TVLOG_ERROR("failed to render subject line");
    } else {
      memcpy(r->subject, rendered, n + 1);
      subjectOk = true;
    }
  }
  r->status = rc == 0 && subjectOk ? 1 : -1;
  pthread_mutex_unlock(&dlUpd_MailLock);
}

int dlUpd_StopCallback(void*) { return DLUpdateHandler_Stop(); }

}  // namespace

bool DLUpdateHandler_IsRunning() { return dlUpd_Run.load(); }

int DLUpdateHandler_SetConnection(int connection) {
  if (dlUpd_Run.load()) return -1;
  dlUpd_Connection = connection;
  return 0;
}

int DLUpdateHandler_SetPollInterval(int microseconds) {
  if (microseconds < 5000) return -1;
  dlUpd_PollUs = microseconds;
  return 0;
}

int DLUpdateHandler_Init(char* busy) {
  if (!busy) {
    TVLOG_ERROR("argument is null");
    return -1;
  }
  dlUpd_Busy = busy;
  if (!dlUpd_MailLockReady) {
    if (Mutex_InitQuiet(&dlUpd_MailLock, 1) != 0) {
      TVLOG_ERROR("failed to initialize maildata-mutex");
      return -1;
    }
    dlUpd_MailLockReady = true;
  }
  if (dlUpd_Connection == DBINTERF_DATALOG_WRITE) dlUpd_EnsureFile();
  if (DBInterf_Open(dlUpd_Connection) != 0) {
    TVLOG_ERROR("failed to open database");
    return -1;
  }
  sqlite3* h = DBInterf_GetDb(dlUpd_Connection);
  // Each second's batch touches a leaf and its parents in every block table it writes. With the
  // small cache every connection starts with, the open transaction spilled its pages into the WAL
  // and the commit read them back to rewrite their checksums, and the next second read them all
  // again: hundreds of reads and writes a second for about fifty rows. This connection keeps the
  // pages it writes; the reading connection keeps the small cache.
  if (sqlite3_exec(h, dlUpd_CacheSql, nullptr, nullptr, nullptr) != SQLITE_OK)
    TVLOG_WARN("failed to enlarge the data log cache: %s", sqlite3_errmsg(h));
  if (sqlite3_exec(h, dlUpd_CheckpointSql, nullptr, nullptr, nullptr) != SQLITE_OK)
    TVLOG_WARN("failed to set the data log checkpoint size: %s", sqlite3_errmsg(h));
  auto fail = [&](const char* what, bool bindings) {
    TVLOG_ERROR("%s", what);
    if (bindings) DLDBHandler_Release();
    DBInterf_Close(dlUpd_Connection);
    return -1;
  };
  if (DLDBHandler_SetupTables(h) != 0) return fail("failed to setup database tables", false);
  if (DLDBHandler_SetCurrentTime(dlUpd_Now()) != 0) return fail("failed to set the current time", false);
  if (DLDBHandler_InitBindings(h, DLDB_MAX_LV_ID) != 0) return fail("failed to init RAM structure", true);
  if (DLDBHandler_InitTimestampOffsets(h) != 0) return fail("failed to init timestamp offset", true);
  if (DLDBHandler_InitLogInfo(h) != 0) return fail("failed to init log info", true);
  dlUpd_Queue = LIST_Create();
  if (!dlUpd_Queue) return fail("failed to init queue-list", true);
  dlUpd_QueueFull = false;
  dlUpd_Run.store(true);
  return 0;
}

int DLUpdateHandler_Stop() {
  dlUpd_Run.store(false);
  dlUpd_Wake.Post();
  return 0;
}

int DLUpdateHandler_Destroy() {
  dlUpd_Run.store(false);
  if (dlUpd_Queue && LIST_Length(dlUpd_Queue) > 0) return -1;
  dlUpd_GapFirst = dlUpd_GapLast = 0;
  sqlite3* h = DBInterf_GetDb(dlUpd_Connection);
  if (h) DBInterf_Commit(h);
  DLDBHandler_Release();
  int result = DBInterf_Close(dlUpd_Connection) == 0 ? 0 : -1;
  if (dlUpd_Queue) {
    LIST_Destroy(dlUpd_Queue);
    dlUpd_Queue = nullptr;
  }
  dlUpd_Waiting.clear();
  return result;
}

int DLUpdateHandler_QueueLength() { return dlUpd_Queue ? LIST_Length(dlUpd_Queue) : -1; }

int dlupdatehandler_isUpdateQueueFilled() {
  int n = DLUpdateHandler_QueueLength();
  if (n < 0) return 1;
  if (!dlUpd_QueueFull) {
    if (n > DLUPDATE_QUEUE_FULL) {
      dlUpd_QueueFull = true;
      TVLOG_ERROR("The buffer to the datalog is filled with more then %i items, refusing to insert any more. "
                  "Activating alarm",
                  DLUPDATE_QUEUE_FULL);
      return 1;
    }
    return 0;
  }
  if (n > DLUPDATE_QUEUE_RESUME) return 1;
  dlUpd_QueueFull = false;
  TVLOG_INFO("The buffer to the datalog has dropped from being filled (%i) to less then %i. Deactivating alarm.",
             DLUPDATE_QUEUE_FULL, DLUPDATE_QUEUE_RESUME);
  return 0;
}

int DLUpdateHandler_AddLogBinding(int id, int kind, unsigned interval, unsigned offset) {
  if (kind != 2 && !(offset < interval)) return 0;
  auto* item = static_cast<DataLogBindingItem*>(calloc(1, sizeof(DataLogBindingItem)));
  if (!item) return 0;
  *item = {DLQUEUE_BINDING, DLBINDING_ADD, static_cast<uint16_t>(id), static_cast<uint16_t>(kind), interval,
           static_cast<int32_t>(offset)};
  if (dlUpd_Queue1(item)) return 1;
  free(item);
  return 0;
}

int DLUpdateHandler_RemoveLogBinding(int id) {
  auto* item = static_cast<DataLogBindingItem*>(calloc(1, sizeof(DataLogBindingItem)));
  if (!item) return 0;
  *item = {DLQUEUE_BINDING, DLBINDING_REMOVE, static_cast<uint16_t>(id), 0, 0, 0};
  if (dlUpd_Queue1(item)) return 1;
  free(item);
  return 0;
}

int DLUpdateHandler_AddValues(int epoch, unsigned count, DataLogValue* values, bool copy) {
  if (!values) return 0;
  DataLogValue* own = values;
  auto refuse = [&]() {
    if (!copy) free(values);
    if (own != values) free(own);
    return 0;
  };
  if (dlupdatehandler_isUpdateQueueFilled()) return refuse();
  if (copy) {
    own = static_cast<DataLogValue*>(malloc(sizeof(DataLogValue) * (count ? count : 1)));
    if (!own) return refuse();
    if (count) memcpy(own, values, sizeof(DataLogValue) * count);
  }
  auto* item = static_cast<DataLogValuesItem*>(calloc(1, sizeof(DataLogValuesItem)));
  if (!item) return refuse();
  *item = {DLQUEUE_VALUES, epoch, count, own};
  if (dlUpd_Queue1(item)) return 1;
  free(item);
  return refuse();
}

int DLUpdateHandler_AddNoValues(int epoch) {
  auto* empty = static_cast<DataLogValue*>(malloc(sizeof(DataLogValue)));
  if (!empty) return 0;
  return DLUpdateHandler_AddValues(epoch, 0, empty, false);
}

int DLUpdateHandler_RequestLogMail(LogMailRequest* r) {
  if (!r || r->idCount == 0 || !r->subject || r->subjectSize == 0 || !r->body || r->bodySize == 0 || !dlUpd_Run.load())
    return 0;
  r->kind = DLQUEUE_LOGMAIL;
  r->status = 0;
  return dlUpd_Queue1(r);
}

LogMailRequest* DLUpdateHandler_GetLogMailResult() {
  if (!dlUpd_MailLockReady || pthread_mutex_trylock(&dlUpd_MailLock) != 0) return nullptr;
  LogMailRequest* r = dlUpd_Held.load();
  pthread_mutex_unlock(&dlUpd_MailLock);
  return r;
}

void DLUpdateHandler_FreeLogMailResult() {
  LogMailRequest* r = dlUpd_Held.load();
  if (!r) return;
  free(r->csv_attachment);
  free(r->body);
  free(r->subject);
  free(r);
  dlUpd_Held.store(nullptr);
}

int DLUpdateHandler_ProcessOne() {
  if (!dlUpd_Held.load() && !dlUpd_Waiting.empty()) {
    LogMailRequest* r = dlUpd_Waiting.front();
    dlUpd_Waiting.pop_front();
    dlUpd_Extract(r);
    return 1;
  }
  LIST* q = dlUpd_Queue;
  if (!q || LIST_Length(q) <= 0) {
    dlUpd_SetBusy(0);
    return 0;
  }
  dlUpd_SetBusy(1);
  void* data = LIST_Remove(q);
  if (!data) {
    TVLOG_ERROR("data packet is NULL");
    return 1;
  }
  uint8_t kind = *static_cast<uint8_t*>(data);
  if (DLDBHandler_SetCurrentTime(dlUpd_Now()) != 0) {
    TVLOG_ERROR("failed to update current time");
    if (kind != DLQUEUE_LOGMAIL) {
      if (kind == DLQUEUE_VALUES) free(static_cast<DataLogValuesItem*>(data)->values);
      free(data);
    }
    return 1;
  }
  switch (kind) {
    case DLQUEUE_VALUES: {
      auto* item = static_cast<DataLogValuesItem*>(data);
      dlUpd_NoteInsert(item->epoch,
                       DLDBHandler_InsertValues(DBInterf_GetDb(dlUpd_Connection), item->epoch, item->count, item->values));
      free(item->values);
      free(item);
      break;
    }
    case DLQUEUE_LOGMAIL: {
      auto* r = static_cast<LogMailRequest*>(data);
      if (dlUpd_Held.load() || !dlUpd_Waiting.empty()) dlUpd_Waiting.push_back(r);
      else dlUpd_Extract(r);
      break;
    }
    case DLQUEUE_BINDING: dlUpd_HandleBinding(static_cast<DataLogBindingItem*>(data)); break;
    default:
      TVLOG_ERROR("data packet could not be handled, freeing it");
      free(data);
      break;
  }
  return 1;
}

void* DLUpdateHandler_MotorThread(void*) {
  TVLOG_INFO("DLUpdateHandler thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  sem_t stopped;
  if (sem_init(&stopped, 0, 0) != 0) {
    TVLOG_ERROR("Unable to create semaphore. Data log update handler will not be started...");
    return nullptr;
  }
  WatchDogEntry* wd = WatchDog_Register("data_log_upd", 1800, WATCHDOG_ACTION_EXIT, dlUpd_StopCallback, nullptr, &stopped);
  if (!wd) {
    TVLOG_ERROR("Unable to register watchdog. Data log update handler will not be started...");
    sem_destroy(&stopped);
    return nullptr;
  }
  DLDBHandler_SetWatchDogEntry(wd);
  while (dlUpd_Run.load()) {
    WatchDog_Update(wd);
    if (DLUpdateHandler_ProcessOne() != 0) continue;
    // A held extract result is looked at again soon; otherwise the thread sleeps until work
    // comes (a second's batch, a binding, a log mail) or the handler stops.
    if (!dlUpd_Waiting.empty())
      usleep(20000);
    else
      dlUpd_Wake.Wait([] { return !dlUpd_Run.load() || DLUpdateHandler_QueueLength() > 0; }, dlUpd_IdleSeconds);
  }
  DLDBHandler_SetWatchDogEntry(nullptr);
  sem_post(&stopped);
  WatchDog_UnRegister(&wd);
  return nullptr;
}
