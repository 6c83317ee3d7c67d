// Starting and stopping the queue thread, the pause protocol, queue lengths for the system status,
// and the server-information request of a mail host.
#include <atomic>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "CountingSemaphore.h"
#include "Log.h"
#include "MailQueueApi.h"
#include "MailQueuePending.h"
#include "MailHostRecords.h"
#include "ResourcesMail.h"
#include "msmtp_api.h"

namespace {

// The caller's record that the server-information thread fills in. mqueue_api_get_server_info sets
// it. The thread clears it on every way out, and so does a failed thread start.
std::atomic<MailHostInfo*> mqueue_api_MailHostInfo = nullptr;
// Set to -1 once a request is accepted and back to 0 when the thread ends. It is checked before
// the mutex, so a second request is refused even in the short gap after the mutex is released and
// before the thread takes it.
std::atomic<int> running_get_setver_info = 0;

// Starts fn with a null argument as a detached thread with explicit SCHED_OTHER scheduling, so
// nobody joins it. Gives pthread_create's result: 0, or an error number that is also logged.
int mailStartDetached(void* (*fn)(void*), const char* what) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  pthread_t t;
  int rc = pthread_create(&t, &attr, fn, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) TVLOG_ERROR("An error occured while creating the '%s': %s.", what, strerror(rc));
  return rc;
}

// Holds get_server_info_mutex for its whole run, so the trylock of a new request fails meanwhile.
// It waits for send_mail_mutex so the query never overlaps a delivery. There are eight trylock
// attempts with a 5 s sleep after each of the first seven, so it gives up after about 35 s.
void* get_server_info(void*) {
  TVLOG_INFO("GetServerInfoThread thread ID: %d", static_cast<int>(syscall(SYS_gettid)));
  pthread_mutex_lock(&get_server_info_mutex);
  TVLOG_INFO("Starting the GetServerInfoThread!");
  MailHostInfo* info = mqueue_api_MailHostInfo;
  // Only a request with both the flag and the record set is carried out; any other state takes the
  // error path below, which resets both.
  if (running_get_setver_info && info) {
    TVLOG_INFO("GetServerInfoThread started!");
    int tries = 0;
    while (pthread_mutex_trylock(&send_mail_mutex) != 0) {
      if (++tries > 7) {
        TVLOG_ERROR("Could not lock the mutex 'send_mail_mutex'");
        mqueue_api_MailHostInfo = nullptr;
        pthread_mutex_unlock(&get_server_info_mutex);
        running_get_setver_info = 0;
        return nullptr;
      }
      mqueue_api_sleep(5);
    }
    // The library writes into info, which the caller owns; it has to stay valid until
    // mqueue_api_is_get_server_info_running returns 0.
    int rc = mqueue_api_lib_serverinfo(info);
    pthread_mutex_unlock(&send_mail_mutex);
    if (rc != 0) TVLOG_ERROR("msmtp_get_serverinfo() returned error code %d", rc);
    mqueue_api_MailHostInfo = nullptr;
    pthread_mutex_unlock(&get_server_info_mutex);
    running_get_setver_info = 0;
    TVLOG_INFO("GetServerInfoThread finished!");
    return nullptr;
  }
  TVLOG_ERROR("Failed to enter the GetServerInfoThread!");
  if (!running_get_setver_info) TVLOG_DEBUG("running_get_setver_info == 0!");
  if (!info) TVLOG_DEBUG("mqueue_api_MailHostInfo == NULL!");
  mqueue_api_MailHostInfo = nullptr;
  running_get_setver_info = 0;
  pthread_mutex_unlock(&get_server_info_mutex);
  return nullptr;
}

}  // namespace

// Returns 0 without starting anything while a thread is marked running. mail_thread_running is set
// by the new thread itself. The stop flag is cleared first so the new loop does not end at once.
int mqueue_api_run_mail_thread() {
  if (mail_thread_running) {
    TVLOG_INFO("The thread 'processQueueThread' is already running!");
    return 0;
  }
  mail_thread_stop = 0;
  TVLOG_INFO("Starting the mail queue thread.");
  return mailStartDetached(process_mail_queue, "processQueueThread");
}

// Fits the watchdog's stop callback. It only asks: the flag is set and the semaphore posted so a
// thread blocked in its wait wakes and sees it; it does not wait for the thread to end. Gives -1
// when the semaphore was never made or the post fails.
int mqueue_api_stop_mail_thread(void*) {
  if (!mail_thread_running) return 0;
  mail_thread_stop = 1;
  TVLOG_INFO("Stoping the mail queue thread!");
  if (!queue_USema_initialised || CountingSemaphore_Post(&queue_USema) != 0) {
    TVLOG_ERROR("USemaSignal(&queue_USema failed!");
    return -1;
  }
  return 0;
}

void mqueue_api_set_mail_thread_stop() { mail_thread_stop = 1; }
int mqueue_api_is_mail_thread_running() { return mail_thread_running; }

// A request only: the thread confirms it by setting mailproc_paused on its next loop, which
// mqueue_api_is_mailproc_paused reports.
void mqueue_api_pause_mailproc() {
  mailproc_pause = 1;
  if (!queue_USema_initialised || CountingSemaphore_Post(&queue_USema) != 0)
    TVLOG_ERROR("USemaSiganl(&queue_USema) failed!");
}

// Clears only the request; the thread resets mailproc_paused itself in its next normal pass.
void mqueue_api_resume_mailproc() {
  if (mailproc_pause) mailproc_pause = 0;
}

int mqueue_api_is_mailproc_paused() { return mailproc_paused; }

// Entries marked old are waiting to be removed and are left out of the count.
int mqueue_api_get_alarm_queue_length() {
  return mail_queue_count(mqueue_alarm_queue) - mail_queue_old_count(mqueue_alarm_queue);
}

int mqueue_api_get_log_queue_length() {
  return mail_queue_count(mqueue_log_queue) - mail_queue_old_count(mqueue_log_queue);
}

// Returns -1 while a request is running. The flag and the record are set under the mutex, and the
// mutex is released before the thread starts so the thread can take it. The function returns
// before info is filled; on a failed start both are reset and the pthread error is returned.
int mqueue_api_get_server_info(MailHostInfo* info) {
  if (running_get_setver_info) {
    TVLOG_ERROR("Someone is already running GET_SERVER_INFO.");
    return -1;
  }
  int lrc = pthread_mutex_trylock(&get_server_info_mutex);
  if (lrc != 0) {
    TVLOG_ERROR("Someone is already running GET_SERVER_INFO. Error: %s!", strerror(lrc));
    return -1;
  }
  running_get_setver_info = -1;
  TVLOG_INFO("Trying to start the getServerInfoThread!");
  mqueue_api_MailHostInfo = info;
  pthread_mutex_unlock(&get_server_info_mutex);
  int rc = mailStartDetached(get_server_info, "getServerInfoThread");
  if (rc != 0) {
    mqueue_api_MailHostInfo = nullptr;
    running_get_setver_info = 0;
  }
  return rc;
}

int mqueue_api_is_get_server_info_running() { return running_get_setver_info; }

// Points each hook of the resource table at this mail module, so resource code reaches the mail
// functions only through the table.
void Mail_ConnectResources() {
  Resources_MailHooks.send_mail_buf = send_mail_buf;
  Resources_MailHooks.GetSmtpMailHost = MailHost_GetSmtpMailHost;
  Resources_MailHooks.MailHostIndexStatus = MailHost_IndexStatus;
  Resources_MailHooks.get_test_run_state = mqueue_api_get_test_run_state;
  Resources_MailHooks.get_test_send_state = mqueue_api_get_test_send_state;
  Resources_MailHooks.get_test_result = mqueue_api_get_test_result;
  Resources_MailHooks.exitcode_to_string = mqueue_api_exitcode_to_string;
  Resources_MailHooks.MailHost_Init = MailHost_RegisterType;
}
