/*
 * Loads the mail library at run time, resolves its functions, prepares the spool directories,
 * locks and wake-up semaphore of the mail queue thread, rebuilds the queues from disk and starts
 * that thread. mqueue_api_destroy undoes this in order: it stops and waits for the thread, then
 * closes the library and clears the function pointers. Sending, millisecond sleeps and deadline
 * waits go through a MailQueueDeps table that MailQueue_SetDeps can replace. Wrappers over library
 * functions return fallbacks while the library is not loaded.
 */
#include "MailQueueApi.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Alarm.h"
#include "AlarmGroup.h"
#include "Deps.h"
#include "Event.h"
#include "FileUtils.h"
#include "MailHostRecords.h"
#include "MailQueuePending.h"
#include "Log.h"
#include "Mutex.h"
#include "ResourcesPending.h"
#include "RootPath.h"
#include "SmtpMailHost.h"
#include "TimeUtil.h"
#include "msmtp_api.h"

pthread_mutex_t testmail_mutex;
pthread_mutex_t send_mail_mutex;
pthread_mutex_t mqueue_api_queue_control_mutex;
pthread_mutex_t get_server_info_mutex;
CountingSemaphore queue_USema;
// Set once the semaphore exists; destroy and the deadline wait check it before touching
// queue_USema.
int queue_USema_initialised;
// Stays -1 until EMAIL_ERROR is registered, and stays negative if registration fails.
int mqueue_EmailErrorEvent = -1;

namespace {
void* mqueueLibHandle = nullptr;
exitcode_to_string_fn exitcode_to_string = nullptr;
msmtp_check_and_send_mail_fn msmtp_check_and_send_mail = nullptr;
msmtp_get_serverinfo_fn msmtp_get_serverinfo = nullptr;
msmtp_sanitize_string_fn msmtp_sanitize_string = nullptr;
expand_tilde_fn expand_tilde = nullptr;
std::string mqueueSpoolPath, mqueueLogMailPath, mqueueErrorMailPath;

// Looks one function up; the loader's error text is cleared first so that a stale one is never shown.
template <typename Fn>
bool mqueueResolve(Fn* out, const char* name) {
  dlerror();
  *out = reinterpret_cast<Fn>(dlsym(mqueueLibHandle, name));
  const char* err = dlerror();
  // Success needs both a non-null symbol and no loader error; a null symbol without error text is
  // logged as "null symbol".
  if (*out && !err) return true;
  TVLOG_ERROR("Could not find function '%s': %s!", name, err ? err : "null symbol");
  *out = nullptr;
  return false;
}

// Returns 0 if the directory already exists or was created, -1 if creation failed; errorDir only
// picks the log wording.
int mqueueMakeDir(const std::string& path, bool errorDir) {
  if (FileUtils_DirExists(path.c_str())) return 0;
  if (errorDir)
    TVLOG_INFO("Creating the error mail queue file path '%s'.", path.c_str());
  else
    TVLOG_INFO("Creating the mail queue file path '%s'.", path.c_str());
  if (FileUtils_MakePath(path.c_str()) != 0) {
    TVLOG_ERROR("Could not create the mail queue file path '%s'.", path.c_str());
    return -1;
  }
  if (errorDir)
    TVLOG_INFO("Error mail queue file path '%s' created.", path.c_str());
  else
    TVLOG_INFO("Mail queue file path '%s' created.", path.c_str());
  return 0;
}

// The alarms queue their mails and find their mail hosts through the mail module.
// Alarm mails are never test mails, so they carry no owner.
int mqueueSendAlarmMail(const char* recipients, const char* subject, const char* body, const void* host, int,
                        void*, int errorQueue) {
  // The unnamed int and pointer arguments are dropped.
  return send_mail_buf(recipients, subject, body, static_cast<const SmtpMailHost*>(host), 0, 0, errorQueue);
}
const void* mqueueSmtpMailHost(int index) { return MailHost_GetSmtpMailHost(index); }

// Each services table is read, only its mail entries are overwritten, and it is written back, so
// its other entries keep their current values.
void mqueueConnectAlarms() {
  AlarmServices alarms = Alarm_Services();
  alarms.SendMailBuf = mqueueSendAlarmMail;
  alarms.MarkErrorMailsOld = [] { mqueue_api_mark_error_mails_as_old(); };
  Alarm_SetServices(&alarms);
  AlarmGroupMailServices groups = AlarmGroup_MailServices();
  groups.MailHostIndexStatus = MailHost_IndexStatus;
  groups.GetSmtpMailHost = mqueueSmtpMailHost;
  AlarmGroup_SetMailServices(&groups);
}
}  // namespace

// Returns -1 to -6 for library or symbol failures, -7 for path expansion, -9 or -10 for
// directories, -11 for a mutex and -12 for the semaphore; otherwise it returns the error-queue
// rebuild result, so log cleanup, spool rebuild and event failures are only logged.
int mqueue_api_init(const char* path) {
  mqueueLibHandle = dlopen(MQUEUE_MAIL_LIBRARY, RTLD_LAZY);
  if (!mqueueLibHandle) {
    const char* err = dlerror();
    TVLOG_ERROR("Could not open lib '%s': %s.", MQUEUE_MAIL_LIBRARY, err ? err : "");
    return -1;
  }
  if (!mqueueResolve(&exitcode_to_string, "exitcode_to_string")) return -2;
  if (!mqueueResolve(&msmtp_check_and_send_mail, "msmtp_check_and_send_mail")) return -3;
  if (!mqueueResolve(&msmtp_get_serverinfo, "msmtp_get_serverinfo")) return -4;
  if (!mqueueResolve(&msmtp_sanitize_string, "msmtp_sanitize_string")) return -5;
  if (!mqueueResolve(&expand_tilde, "expand_tilde")) return -6;

  // A null path is handled like a failed expansion and returns -7.
  char* expanded = path ? expand_tilde(path) : nullptr;
  if (!expanded) {
    TVLOG_ERROR("Can not expand the mail queue file path '%s'!", path ? path : "");
    return -7;
  }
  // The spool lives below the root like every other absolute path of the system.
  mqueue_api_set_spool_path(RootPath_Str(expanded).c_str());
  // The expanded text is freed only after the root-prefixed copy is stored in the path strings.
  free(expanded);
  if (mqueueMakeDir(mqueueSpoolPath, false) != 0) return -9;
  if (mqueueMakeDir(mqueueLogMailPath, false) != 0) return -10;
  // A failure here returns the same -10 as the log mail directory.
  if (mqueueMakeDir(mqueueErrorMailPath, true) != 0) return -10;

  struct {
    pthread_mutex_t* mutex;
    const char* name;
  } const mutexes[] = {{&testmail_mutex, "testmail_mutex"},
                       {&send_mail_mutex, "send_mail_mutex"},
                       {&mqueue_api_queue_control_mutex, "mqueue_api_queue_control_mutex"},
                       {&get_server_info_mutex, "get_server_info_mutex"}};
  for (const auto& m : mutexes) {
    // rc is an error number, which is why strerror is given rc rather than errno.
    int rc = Mutex_InitQuiet(m.mutex, 1);
    if (rc != 0) {
      TVLOG_ERROR("Thread_InitMutex(%s) failed!: %s.", m.name, strerror(rc));
      return -11;
    }
  }
  // The semaphore is created only on the first successful init, while the mutexes are initialised
  // on every call.
  if (!queue_USema_initialised) {
    if (CountingSemaphore_Init(&queue_USema) != 0) {
      TVLOG_ERROR("USemaInit(queue_USema) failed!: %s.", strerror(errno));
      return -12;
    }
    queue_USema_initialised = 1;
  }

  int rc = cleanup_log_mail_files(mqueueLogMailPath.c_str());
  if (rc != 0) TVLOG_ERROR("Could not remove unwanted mail files in the log mail queue directory, error: %d", rc);
  rc = reread_mail_queue(mqueueSpoolPath.c_str(), &mqueue_alarm_queue, "mail");
  if (rc != 0) TVLOG_ERROR("Could not rebuild the mail queue, error: %d", rc);
  int errorQueueRc = reread_mail_queue(mqueueErrorMailPath.c_str(), &mqueue_error_queue, "error mail");
  if (errorQueueRc != 0) TVLOG_ERROR("Could not rebuild the error mail queue, error: %d", errorQueueRc);
  mqueue_EmailErrorEvent = Event_Register("EMAIL_ERROR", 0, 0x8000000, "EMAIL_ERROR");
  if (mqueue_EmailErrorEvent < 0) TVLOG_ERROR("Could not register the event \"%s\"", "EMAIL_ERROR");
  // Alarm services are connected before the thread starts.
  mqueueConnectAlarms();
  mqueue_api_run_mail_thread();
  return errorQueueRc;
}

int mqueue_api_destroy() {
  // The queue thread is told to stop, woken and waited for; it releases its queues on the way out.
  mqueue_api_set_mail_thread_stop();
  mqueue_api_lock_queue_control();
  mqueue_api_resume_mailproc();
  mqueue_api_unlock_queue_control();
  TVLOG_INFO("Stoping the mail queue thread!");
  // The post makes a pending deadline wait return so the thread can see the stop flag.
  if (queue_USema_initialised && CountingSemaphore_Post(&queue_USema) != 0)
    TVLOG_ERROR("USemaSignal(&queue_USema) failed!");
  TVLOG_INFO("Waiting for the mail queue thread to exit!");
  while (mqueue_api_is_mail_thread_running()) usleep(100000);
  TVLOG_INFO("The mail queue thread has exit!");

  int rc = 0;
  // The library is closed only after the thread has exited, so no call through the pointers below
  // is still running.
  if (mqueueLibHandle) {
    rc = dlclose(mqueueLibHandle);
    mqueueLibHandle = nullptr;
  }
  exitcode_to_string = nullptr;
  msmtp_check_and_send_mail = nullptr;
  msmtp_get_serverinfo = nullptr;
  msmtp_sanitize_string = nullptr;
  expand_tilde = nullptr;
  // Returns the dlclose result, or 0 when no library was open.
  return rc;
}

// Example: "/srv/mq" becomes "/srv/mq/", with "/srv/mq/log_mail" and "/srv/mq/error_mail"; a null
// or empty path leaves all three empty.
void mqueue_api_set_spool_path(const char* path) {
  mqueueSpoolPath = path ? path : "";
  if (!mqueueSpoolPath.empty() && mqueueSpoolPath.back() != '/') mqueueSpoolPath += '/';
  mqueueLogMailPath = mqueueSpoolPath.empty() ? "" : mqueueSpoolPath + "log_mail";
  mqueueErrorMailPath = mqueueSpoolPath.empty() ? "" : mqueueSpoolPath + "error_mail";
}

const char* mqueue_api_exitcode_to_string(int code) {
  if (exitcode_to_string) return exitcode_to_string(code);
  // Without the library, code 0 still reads "success" and any other code reports the missing
  // library.
  return code == 0 ? "success" : "mail library not loaded";
}

const char* mqueue_api_sanitize(const char* text) {
  // Without the library the text is returned unchanged.
  return msmtp_sanitize_string ? msmtp_sanitize_string(text) : text;
}

namespace {
int mqueueLibrarySend(FILE* recipients, FILE* header, FILE* body, SmtpMailHost* account) {
  if (!msmtp_check_and_send_mail) return 69;  // EX_UNAVAILABLE: the library is not loaded
  return msmtp_check_and_send_mail(recipients, header, body, account);
}

// The cast happens before the multiply so large values do not overflow int; 3000 ms becomes
// 3,000,000 µs.
void mqueueSystemSleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// deadline is an absolute time in whole seconds; returns -1 after a one-second sleep when no
// semaphore exists.
int mqueueSemaphoreWaitUntil(int32_t deadline) {
  if (!queue_USema_initialised) {
    // No wake-up to wait on (released at the end of a run): do not spin.
    sleep(1);
    return -1;
  }
  // The kernel waits on the system's monotonic clock, which the time utilities read in a run.
  struct timespec ts = {deadline, 0};
  // Nanoseconds are zero, so the wait ends on a whole second.
  return CountingSemaphore_WaitUntil(&queue_USema, &ts);
}

constexpr MailQueueDeps mqueueRealDeps{mqueueLibrarySend, mqueueSystemSleepMs, mqueueSemaphoreWaitUntil};
// The active table every wrapper below calls; it starts as the real functions.
MailQueueDeps mqueueDeps = mqueueRealDeps;
}  // namespace

int mqueue_api_lib_send(FILE* recipients, FILE* header, FILE* body, SmtpMailHost* account) {
  return mqueueDeps.send(recipients, header, body, account);
}

int mqueue_api_lib_serverinfo(MailHostInfo* info) {
  // Returns the same 69 as a send when the library is not loaded.
  if (!msmtp_get_serverinfo) return 69;
  return msmtp_get_serverinfo(info);
}

// Fractions of a second are dropped.
int32_t mqueue_api_now() { return static_cast<int32_t>(TimeUtil_MonotonicSeconds()); }

int32_t mqueue_api_now_rounded() {
  const int64_t ns = TimeUtil_MonotonicNs();
  // Rounds to the nearest second: 2,600,000,000 ns gives 3, while exactly 2,500,000,000 ns gives 2
  // because only more than half rounds up.
  return static_cast<int32_t>(ns / 1000000000 + (ns % 1000000000 > 500000000 ? 1 : 0));
}

void mqueue_api_sleep_ms(int ms) { mqueueDeps.sleepMs(ms); }

// Goes through the dependency table, so a replaced sleepMs also handles whole-second sleeps.
void mqueue_api_sleep(int seconds) { mqueue_api_sleep_ms(seconds * 1000); }

int mqueue_api_wait_until(int32_t deadline) { return mqueueDeps.waitUntil(deadline); }

// The given table is merged against the real functions rather than the currently active ones.
void MailQueue_SetDeps(const MailQueueDeps* deps) { mqueueDeps = Deps_Merge(deps, mqueueRealDeps); }

// The returned pointers are valid only until the next mqueue_api_set_spool_path call.
const char* mqueue_api_spool_path() { return mqueueSpoolPath.c_str(); }
const char* mqueue_api_log_mail_path() { return mqueueLogMailPath.c_str(); }
const char* mqueue_api_error_mail_path() { return mqueueErrorMailPath.c_str(); }

// Both return the pthread error code, 0 on success.
int mqueue_api_lock_queue_control() { return pthread_mutex_lock(&mqueue_api_queue_control_mutex); }
int mqueue_api_unlock_queue_control() { return pthread_mutex_unlock(&mqueue_api_queue_control_mutex); }
