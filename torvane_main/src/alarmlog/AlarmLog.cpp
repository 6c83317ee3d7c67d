// The alarm log's entry interface, its ring of pending records and the update thread that writes
// them. Producers (the application motor above all) never wait for SQL: they hold the queue mutex
// only while they fill one slot. The queue mutex and the database mutex are never held together.
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "AlarmLog.h"
#include "AlarmLogInternal.h"
#include "DBInterf.h"
#include "FileUtils.h"
#include "Log.h"
#include "Mutex.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "WatchDog.h"
#include "WakeSignal.h"

namespace {

// Texts must fit their 64-byte fields with the terminator, so 63 characters pass and 64 are
// refused.
constexpr int alarmlog_MaxText = ALARMLOG_TEXT_SIZE - 1;

// The ring: head is the oldest record.
struct alarmlog_Ring {
  // The newest record sits at (head + count - 1) % ALARMLOG_QUEUE_SIZE; count runs from 0 to
  // ALARMLOG_QUEUE_SIZE.
  AlarmLogEntry slot[ALARMLOG_QUEUE_SIZE];
  uint16_t head;
  int count;
};
alarmlog_Ring alarmlog_Queue;
pthread_mutex_t alarmlog_QueueMutex;
bool alarmlog_QueueMutexReady = false;

// Gates the Add calls; a 0 makes them refuse at once.
std::atomic<int> alarmlog_UpdateEnabled{0};
std::atomic<int> alarmlog_SocketEnabled{0};
// The update thread's loop runs while this is 1; it is set before the thread is made.
std::atomic<int> alarmlog_UpdateRun{0};
std::atomic<bool> alarmlog_UpdatePaused{false};
// Ends the idle wait when a record is queued, the writer is resumed or stopped; idle, the thread
// still wakes this often to kick its watchdog entry.
WakeSignal alarmlog_Wake;
// Far below the 240 seconds the update thread registers with its watchdog, so an idle writer kicks
// it several times per period.
constexpr int alarmlog_IdleSeconds = 30;
std::atomic<uint64_t> alarmlog_Dropped{0};
std::atomic<uint64_t> alarmlog_FailedInserts{0};
pthread_t alarmlog_UpdateThread;
bool alarmlog_UpdateThreadMade = false;
pthread_t alarmlog_SocketThread;
bool alarmlog_SocketThreadMade = false;
void (*alarmlog_NoteChanged)(int) = nullptr;

// Made on first use; a failure is tried again at the next use.
bool alarmlog_QueueLock() {
  // The static guard lets only one first caller create the mutex; a failed creation leaves the
  // flag false, so the next call tries again.
  if (!alarmlog_QueueMutexReady) {
    static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&guard);
    if (!alarmlog_QueueMutexReady) {
      int rc = Mutex_InitQuiet(&alarmlog_QueueMutex, 1);
      if (rc != 0)
        TVLOG_ERROR("Unable to initialize QueueMutex. Error %s.", strerror(rc));
      else
        alarmlog_QueueMutexReady = true;
    }
    pthread_mutex_unlock(&guard);
    // Callers read false as nothing done: Put and Take return 0 and Count returns 0.
    if (!alarmlog_QueueMutexReady) return false;
  }
  pthread_mutex_lock(&alarmlog_QueueMutex);
  return true;
}
void alarmlog_QueueUnlock() { pthread_mutex_unlock(&alarmlog_QueueMutex); }

// strnlen reads at most 64 bytes, so an unterminated long text is refused without being scanned
// further.
bool alarmlog_TextOk(const char* text) { return text && strnlen(text, alarmlog_MaxText + 1) <= alarmlog_MaxText; }

bool alarmlog_Now(int* seconds) {
  timespec ts{};
  if (TimeUtil_ReadClock(CLOCK_REALTIME, &ts) != 0) return false;
  *seconds = static_cast<int>(ts.tv_sec);
  return true;
}

// Fills the next slot under the queue mutex; when the ring is full the oldest record goes.
template <typename Fill>
int alarmlog_Put(unsigned kind, int time, Fill fill) {
  if (!alarmlog_QueueLock()) return 0;
  alarmlog_Ring& q = alarmlog_Queue;
  bool dropped = false;
  // A full ring moves head on by one, and the slot computed below is the old head's: with head 5
  // and count 128, head becomes 6 and the record goes into slot (6 + 127) % 128 = 5.
  if (q.count == ALARMLOG_QUEUE_SIZE) {
    q.head = static_cast<uint16_t>((q.head + 1) % ALARMLOG_QUEUE_SIZE);
    dropped = true;
  } else {
    q.count++;
  }
  AlarmLogEntry& e = q.slot[(q.head + q.count - 1) % ALARMLOG_QUEUE_SIZE];
  // Zeroing clears the union and the owned-text pointers, so no field of a dropped record survives
  // into the new one.
  memset(&e, 0, sizeof e);
  e.operation = 1;
  e.queuetype = static_cast<int32_t>(kind);
  e.Time = time;
  // The fill runs under the queue mutex and only copies fields, which keeps the producer's wait
  // short.
  fill(e);
  alarmlog_QueueUnlock();
  // Posted after unlocking, so the writer it wakes can take the record at once.
  alarmlog_Wake.Post();
  if (dropped) {
    uint64_t n = ++alarmlog_Dropped;
    TVLOG_WARN("Alarm log queue full: the oldest record was dropped (%llu so far)", static_cast<unsigned long long>(n));
  }
  return 1;
}

// Copies the terminator too; callers have checked every text with alarmlog_TextOk, so each fits
// its 64-byte field.
void alarmlog_Copy(char* to, const char* from) { memcpy(to, from, strlen(from) + 1); }

int alarmlog_QueueAlarm(int alarmIndex, const char* alarmId, const char* user, const char* sign, int status, int time) {
  return alarmlog_Put(ALARMLOG_KIND_ALARM, time, [&](AlarmLogEntry& e) {
    e.u.alarm.AlarmIndex = alarmIndex;
    alarmlog_Copy(e.u.alarm.AlarmId, alarmId);
    alarmlog_Copy(e.u.alarm.User, user);
    alarmlog_Copy(e.u.alarm.Sign, sign);
    e.u.alarm.Status = status;
  });
}

bool alarmlog_AlarmArgsOk(int alarmIndex, const char* alarmId, const char* user, const char* sign) {
  return alarmlog_UpdateEnabled && alarmIndex != 0 && alarmlog_TextOk(alarmId) && alarmlog_TextOk(user) &&
         alarmlog_TextOk(sign);
}

// The watchdog's callback: clearing the run flag and posting ends the loop, which then posts the
// stopped semaphore.
int alarmlog_StopUpdateCallback(void*) {
  alarmlog_UpdateRun = 0;
  alarmlog_Wake.Post();
  return 0;
}

void* alarmlogUpdate_MotorThread_Entry(void* arg) {
  TVLOG_INFO("Alarm log update handler thread ID: %d", static_cast<int>(FileUtils_GetTid()));
  sem_t stopped;
  if (sem_init(&stopped, 0, 0) != 0) {
    TVLOG_ERROR("Unable to create semaphore. Alarm log update handler will not be started...");
    // Reporting 0 lets the creator learn that the thread will not run, so alarmlog_Start fails
    // instead of waiting.
    Thread_ReportStarted(arg, 0);
    return nullptr;
  }
  WatchDogEntry* wd = WatchDog_Register("alarm_log_upd", 240, WATCHDOG_ACTION_EXIT, alarmlog_StopUpdateCallback,
                                        nullptr, &stopped);
  if (!wd) {
    TVLOG_ERROR("Unable to register watchdog. Alarm log update handler will not be started...");
    sem_destroy(&stopped);
    Thread_ReportStarted(arg, 0);
    return nullptr;
  }
  Thread_ReportStarted(arg, 1);
  // Paused, the thread polls every half second; otherwise it writes one record per pass and waits
  // only when the ring was empty, until a record, a pause or resume, a stop or 30 seconds.
  while (alarmlog_UpdateRun) {
    if (alarmlog_UpdatePaused)
      usleep(500000);
    else if (!alarmlogUpdate_WriteOne())
      alarmlog_Wake.Wait([] { return !alarmlog_UpdateRun || alarmlog_UpdatePaused || alarmlogQueue_Count() > 0; },
                         alarmlog_IdleSeconds);
    // Kicked on every pass, so a single slow insert is the longest gap while records flow.
    WatchDog_Update(wd);
  }
  // Posted before unregistering.
  sem_post(&stopped);
  WatchDog_UnRegister(&wd);
  return nullptr;
}

void alarmlog_StopSocketSide() {
  if (alarmlog_SocketThreadMade) {
    // The thread is joined before alarmlogCGI_Close, so it no longer touches connection 7 when
    // that closes.
    alarmlogCGI_Stop(nullptr);
    pthread_join(alarmlog_SocketThread, nullptr);
    alarmlog_SocketThreadMade = false;
  }
  alarmlogCGI_Close();
}

void alarmlog_StopUpdateSide() {
  // The post ends an idle wait at once, so the join does not wait up to 30 seconds.
  alarmlog_UpdateRun = 0;
  alarmlog_Wake.Post();
  if (alarmlog_UpdateThreadMade) {
    pthread_join(alarmlog_UpdateThread, nullptr);
    alarmlog_UpdateThreadMade = false;
  }
  // Closed only after the join, so no insert is running on connection 6.
  DBInterf_Close(DBINTERF_ALARMLOG);
}

}  // namespace

// The record leaves the ring under the queue mutex and is inserted after releasing it, so the two
// mutexes are never held together.
int alarmlogUpdate_WriteOne() {
  AlarmLogEntry e;
  if (!alarmlogQueue_Take(&e)) return 0;
  if (!alarmlogDB_Insert(DBInterf_GetDb(DBINTERF_ALARMLOG), &e, 0)) {
    uint64_t n = ++alarmlog_FailedInserts;
    TVLOG_ERROR("Alarm log insert of a kind-%d record failed (%llu failed so far)", e.queuetype,
                static_cast<unsigned long long>(n));
  }
  return 1;
}

// The post lets a thread in its idle wait see the change without waiting up to 30 seconds.
void alarmlogUpdate_SetPaused(bool paused) {
  alarmlog_UpdatePaused = paused;
  alarmlog_Wake.Post();
}

int alarmlogQueue_Take(AlarmLogEntry* out) {
  if (!alarmlog_QueueLock()) return 0;
  alarmlog_Ring& q = alarmlog_Queue;
  int taken = 0;
  if (q.count > 0) {
    *out = q.slot[q.head];
    q.head = static_cast<uint16_t>((q.head + 1) % ALARMLOG_QUEUE_SIZE);
    q.count--;
    taken = 1;
  }
  alarmlog_QueueUnlock();
  return taken;
}

int alarmlogQueue_Count() {
  if (!alarmlog_QueueLock()) return 0;
  int n = alarmlog_Queue.count;
  alarmlog_QueueUnlock();
  return n;
}

uint64_t alarmlog_GetDroppedCount() { return alarmlog_Dropped; }
uint64_t alarmlog_GetFailedInsertCount() { return alarmlog_FailedInserts; }

int alarmlog_Start(int updateEnabled, int updatePriority, int socketEnabled, int socketPriority) {
  alarmlog_UpdateEnabled = updateEnabled ? 1 : 0;
  alarmlog_SocketEnabled = socketEnabled ? 1 : 0;
  // Records queued while the log was stopped are dropped.
  if (alarmlog_QueueLock()) {
    // Only count is reset; head may stay anywhere, since slots are indexed from it.
    alarmlog_Queue.count = 0;
    alarmlog_QueueUnlock();
  }
  bool ok = true;
  bool updateOpen = false, socketOpen = false;
  if (updateEnabled) {
    ok = DBInterf_Open(DBINTERF_ALARMLOG) == 0 && alarmlogDB_InitTables(DBInterf_GetDb(DBINTERF_ALARMLOG)) == 1;
    // Set even when the open fails, so the failure path below closes connection 6 in every case.
    updateOpen = true;
    if (ok) alarmlog_UpdateRun = 1;
  }
  if (ok && socketEnabled) {
    ok = alarmlogCGI_Init() == 0;
    socketOpen = true;
  }
  if (ok && updateEnabled)
    ok = alarmlog_UpdateThreadMade =
        Thread_CreateConfirmed(&alarmlog_UpdateThread, updatePriority, alarmlogUpdate_MotorThread_Entry);
  if (ok && socketEnabled)
    ok = alarmlog_SocketThreadMade = Thread_CreateConfirmed(&alarmlog_SocketThread, socketPriority, alarmlogCGI_ThreadEntry);
  if (ok) return 0;
  // Opened sides are undone in turn: with the update thread running and the socket thread failing,
  // the socket side closes, then the update thread is stopped, joined and connection 6 closed.
  if (socketOpen) alarmlog_StopSocketSide();
  if (updateOpen) alarmlog_StopUpdateSide();
  // Cleared so that the Add calls refuse while nothing writes the ring.
  alarmlog_UpdateEnabled = 0;
  alarmlog_SocketEnabled = 0;
  TVLOG_ERROR("The alarm log could not be started");
  return -1;
}

// The enable flags stay set: records keep going into the ring, and the next start drops them.
int alarmlog_Stop() {
  // The socket side goes first, then the update side.
  if (alarmlog_SocketEnabled) alarmlog_StopSocketSide();
  if (alarmlog_UpdateEnabled) alarmlog_StopUpdateSide();
  return 0;
}

int alarmlog_AddAppEntry(int appIndex, const char* appId, const char* message) {
  int now;
  // Application entries are stamped with the clock's seconds; an unreadable clock refuses the
  // entry.
  if (!alarmlog_UpdateEnabled || appIndex == 0 || !alarmlog_TextOk(appId) || !alarmlog_TextOk(message) ||
      !alarmlog_Now(&now))
    return 0;
  return alarmlog_Put(ALARMLOG_KIND_APP, now, [&](AlarmLogEntry& e) {
    e.u.app.AppIndex = appIndex;
    alarmlog_Copy(e.u.app.AppId, appId);
    alarmlog_Copy(e.u.app.Message, message);
  });
}

int alarmlog_AddAlarmEntry(int alarmIndex, const char* alarmId, const char* user, const char* sign, int status) {
  int now;
  if (!alarmlog_AlarmArgsOk(alarmIndex, alarmId, user, sign) || !alarmlog_Now(&now)) return 0;
  return alarmlog_QueueAlarm(alarmIndex, alarmId, user, sign, status, now);
}

int alarmlog_AddAlarmEntryAt(int alarmIndex, const char* alarmId, const char* user, const char* sign, int status,
                             int time) {
  // The caller's time is stored as given, unchecked.
  if (!alarmlog_AlarmArgsOk(alarmIndex, alarmId, user, sign)) return 0;
  return alarmlog_QueueAlarm(alarmIndex, alarmId, user, sign, status, time);
}

int alarmlog_CountNotesSince(int epoch) {
  if (!alarmlog_UpdateEnabled) return -1;
  sqlite3* db = DBInterf_GetDb(DBINTERF_ALARMLOG);
  if (!db) return 0;
  alarmlogDB_Lock();
  sqlite3_stmt* st = nullptr;
  int count = 0;
  // Counts rows strictly newer than epoch; the database mutex is held from prepare through
  // finalize.
  if (sqlite3_prepare_v2(db, "SELECT COUNT(seqno) from notelog WHERE epochtime > ?1;", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_bind_int64(st, 1, epoch) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    count = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  alarmlogDB_Unlock();
  return count;
}

// Connection 6 stays open afterwards; the following start uses it as it is.
int alarmlog_EraseAll() {
  // Opening connection 6 here lets the tables be emptied even while the log is stopped.
  if (!alarmlog_UpdateEnabled || DBInterf_Open(DBINTERF_ALARMLOG) != 0) return 0;
  sqlite3* db = DBInterf_GetDb(DBINTERF_ALARMLOG);
  int ok = 1;
  for (const char* table : {"alarmlog", "notelog", "changelog"}) {
    char sql[64];
    snprintf(sql, sizeof sql, "DELETE FROM %s;", table);
    // Each DELETE takes the mutex on its own, so inserts can land between tables; every table is
    // tried even after a failure.
    alarmlogDB_Lock();
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    alarmlogDB_Unlock();
    if (rc != SQLITE_OK) {
      TVLOG_ERROR("Failed to delete all from the table %s in the database alarmlog, error: %d.", table, rc);
      ok = 0;
    }
  }
  return ok;
}

void alarmlog_SetNoteChangedCallback(void (*callback)(int)) { alarmlog_NoteChanged = callback; }

void alarmlog_NotifyNoteChanged() {
  // With no callback set, nothing happens; a set one always receives 1.
  if (alarmlog_NoteChanged) alarmlog_NoteChanged(1);
}
