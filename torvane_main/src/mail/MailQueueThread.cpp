// The mail queue thread: one pass per wake-up sends at most the test mail and one mail of each
// queue (error mails first), rests the mail host that carried it, retries or drops by result
// code, and raises or clears EMAIL_ERROR.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "BackupRestoreState.h"
#include "CountingSemaphore.h"
#include "Event.h"
#include "Log.h"
#include "MailHostRecords.h"
#include "MailQueueApi.h"
#include "MailQueuePending.h"
#include "Resources.h"
#include "ResourcesPending.h"
#include "WatchDog.h"
#include "msmtp_api.h"

// Set by the queue thread at its start and cleared as its last step; other code only reads it.
std::atomic<int> mail_thread_running = 0;
std::atomic<int> mail_thread_stop = 0;
// mailproc_pause is the request from outside; mailproc_paused is the thread's acknowledgement that
// it is in the paused pass.
std::atomic<int> mailproc_pause = 0;
std::atomic<int> mailproc_paused = 0;
// Mirrors whether this code has set EMAIL_ERROR active. The clear time is a second that must be
// passed before the idle checks may clear the event.
int email_error_raised = 0;
int32_t email_error_clear_time = 0;

namespace {

// Posted when the thread leaves, and handed to the watchdog at registration.
sem_t mail_thread_stoped;
WatchDogEntry* mailWatchDog = nullptr;
// Second after which a held test result (state 2) is dropped back to idle.
int32_t testMailExpiry = 0;

enum { kSent = 1, kDrop = 2, kRetry = 3 };

void mailKick() {
  if (mailWatchDog) WatchDog_Update(mailWatchDog);
}

void mailPost() {
  if (!queue_USema_initialised || CountingSemaphore_Post(&queue_USema) != 0)
    TVLOG_ERROR("USemaSignal(&queue_USema) failed!");
}

// Acts only on the change from 0 to 1, and only then fixes the clear time. Raised with send time
// 1000, the event is not cleared before second 1004. Later failures do not move that time.
void mailRaise(int* raised, int32_t* clearTime, int32_t sendTime) {
  if (mqueue_EmailErrorEvent < 0) {
    TVLOG_ERROR("Could not set the event \"%s\" (event not registred)", "EMAIL_ERROR");
    return;
  }
  if (*raised == 0) {
    Event_SetActive(mqueue_EmailErrorEvent);
    *clearTime = sendTime + 3;
    *raised = 1;
  }
}

// Acts only on the change from 1 to 0, so repeated successes do not touch the event again.
void mailClear(int* raised) {
  if (mqueue_EmailErrorEvent < 0) {
    TVLOG_ERROR("Could not clear the event \"%s\" (event not registred)", "EMAIL_ERROR");
    return;
  }
  if (*raised == 1) {
    Event_SetInactive(mqueue_EmailErrorEvent);
    *raised = 0;
  }
}

// Empty queues count as all old, so this is true when nothing sendable is left.
bool mailAllOld() {
  for (MailQueue* q : {mqueue_error_queue, mqueue_alarm_queue, mqueue_log_queue})
    if (mail_queue_count(q) != mail_queue_old_count(q)) return false;
  return true;
}

int32_t mailSendTime() { return mqueue_api_now_rounded(); }

// Outcome and host rest of one attempt, per queue kind.
enum class Kind { Alarm, Error, Log };

// Success sends with a 1 s host rest. Log queue: 71 retries, any other failure drops. Error queue:
// retried without limit except 68, and 66 while mail_files_missing is set (that flag is used up).
// Alarm queue: listed codes drop, 71 retries, others retry until attempts reaches 10, and attempts
// includes this try, so the tenth failure drops. Outside the listed cases the rest is 5 s for
// 0x10006, else 30 s.
void mailRule(Kind kind, int rc, int attempts, int* outcome, int* rest) {
  if (rc == 0) {
    *outcome = kSent, *rest = 1;
    return;
  }
  if (kind == Kind::Log) {
    if (rc == 71)
      *outcome = kRetry, *rest = 1;
    else
      *outcome = kDrop, *rest = rc == 0x10006 ? 5 : 30;
    return;
  }
  if (kind == Kind::Error) {
    *rest = 30;
    *outcome = kRetry;
    if (rc == 68) {
      *outcome = kDrop;
    } else if (rc == 66 && mail_files_missing) {
      *outcome = kDrop;
      mail_files_missing = 0;
    } else if (rc == 71) {
      *rest = 1;
    } else if (rc == 0x10006) {
      *rest = 5;
    }
    return;
  }
  switch (rc) {
    case 65: case 66: case 68: case 70: case 77: case 78:
    case 0x10001: case 0x10003: case 0x20001: case 0x20002: case 0x20003: case 0x20005:
    case 0x40003: case 0x40005: case 0x40006:
      *outcome = kDrop, *rest = 30;
      return;
    case 71:
      *outcome = kRetry, *rest = 1;
      return;
    default:
      *outcome = attempts >= 10 ? kDrop : kRetry;
      *rest = rc == 0x10006 ? 5 : 30;
  }
}

// The common walk of the three queues; the log queue differs in how entries leave it.
void mailProcess(MailQueue* q, Kind kind, int* raised, int32_t* clearTime) {
  const bool log = kind == Kind::Log;
  // Old entries are removed first, so the walk below normally starts among live ones.
  if (log)
    remove_old_log_mails_from_queue();
  else
    remove_old_mails_from_queue(q);
  if (mail_queue_count(q) == 0) {
    mqueue_api_sleep_ms(500);
    return;
  }
  // Only the surplus over 100 is trimmed, oldest first: 103 entries drop 3.
  if (mail_queue_count(q) > 100) {
    int n = mail_queue_count(q) - 100;
    if (log)
      remove_N_OldestLogMailInQueue(q, n);
    else
      remove_N_OldestMailInQueue(q, n);
    if (mail_thread_stop) return;
    mailKick();
  }
  MailPayload* p;
  int processed;
  // Advances past entries that cannot be sent: no payload, marked old, or for the log queue
  // already processed. Log entries leave through remove_processed_log_mail with status 3, so a
  // status file is written.
  while (!(p = mail_queue_peek_current(q, &processed)) || mail_queue_current_is_old(q) || (log && processed)) {
    if (log && p)
      remove_processed_log_mail(q, p, 3);
    else
      mail_queue_remove_current(q, free_payload_and_files);
    if (mail_queue_count(q) == 0) {
      mqueue_api_sleep_ms(500);
      return;
    }
  }
  if (MailHost_GetNextSendTime(p->mailHostIndex) > mqueue_api_now()) {
    // The host rests: the mail keeps its place (its attempts are not counted) and others go first.
    mailPost();
    mail_queue_next(q);
    mqueue_api_sleep_ms(500);
    return;
  }
  int attempts;
  // This is the only place in the pass that counts an attempt, so the host-rest skip above costs
  // none.
  mail_queue_get_current(q, nullptr, &attempts, nullptr);
  mailKick();
  int rc = send_queued_mail(p);
  int32_t sendTime = mailSendTime();
  int outcome, rest;
  mailRule(kind, rc, attempts, &outcome, &rest);
  mailKick();
  // The host's next slot is the rounded send time plus the rest. A 30 s rest after a send at 1000
  // blocks that host's mails until 1030.
  MailHost_SetNextSendTime(p->mailHostIndex, sendTime + rest);
  if (log && !(outcome == kRetry && rc == 71)) mail_queue_set_processed(q);
  // The payload is passed only for the log queue, whose removal needs its base path for the status
  // files.
  check_retry_state(q, outcome, log ? p : nullptr, rc, raised, clearTime, sendTime);
  mqueue_api_sleep_ms(500);
}

void mailEndTestIfExpired(int32_t now) {
  if (mqueue_test_slot.state == 2 && now > testMailExpiry) mqueue_test_slot.state = 0;
}

}  // namespace

// Marks a mail as old on disk by setting the group-execute bit of its .queued file; mailIsCurrent
// refuses such files, so the mail is not queued again after a restart. Skipped when the file is
// missing, already marked, or the path is over 4096 bytes.
void mark_mail_files_as_old(MailPayload* p) {
  if (!p || !p->basePath) return;
  std::string path = std::string(p->basePath) + ".queued";
  if (path.size() > 4096) return;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXGRP)) return;
  if (chmod(path.c_str(), (st.st_mode & 07777) | S_IXGRP) != 0)
    TVLOG_ERROR("Chmod('%s') returned -1: %s", path.c_str(), mqueue_api_sanitize(strerror(errno)));
}

// Each of these returns how many entries were newly marked, or 0 when that queue does not exist.
int mqueue_api_mark_error_mails_as_old() {
  return mqueue_error_queue ? mail_queue_mark_all_old(mqueue_error_queue, mark_mail_files_as_old) : 0;
}
int mqueue_api_mark_alarm_mails_as_old() {
  return mqueue_alarm_queue ? mail_queue_mark_all_old(mqueue_alarm_queue, mark_mail_files_as_old) : 0;
}
int mqueue_api_mark_log_mails_as_old() {
  return mqueue_log_queue ? mail_queue_mark_all_old(mqueue_log_queue, mark_mail_files_as_old) : 0;
}
int mqueue_api_mark_alarm_mails_before_as_old(int32_t t) {
  return mqueue_alarm_queue ? mail_queue_mark_old_before(mqueue_alarm_queue, t, mark_mail_files_as_old) : 0;
}

// Acts on the cursor entry, so p must be the current payload. Status 2 deletes .dead and creates
// .sent. Other statuses create .dead unless .sent already exists. An existing status file is left
// as it is.
void remove_processed_log_mail(MailQueue* q, MailPayload* p, int status) {
  std::string base = p && p->basePath ? p->basePath : "";
  if (!base.empty()) {
    std::string statusFile;
    if (status == 2) {
      unlink((base + ".dead").c_str());
      statusFile = base + ".sent";
    } else if (access((base + ".sent").c_str(), F_OK) != 0) {
      statusFile = base + ".dead";
    }
    if (!statusFile.empty() && access(statusFile.c_str(), F_OK) != 0) {
      int fd = open(statusFile.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (fd < 0)
        TVLOG_ERROR("Could not create log status file '%s'. Error %s.", statusFile.c_str(), strerror(errno));
      else
        close(fd);
    }
    TVLOG_INFO("Removing the mail '%s' from the log queue!", base.substr(base.rfind('/') + 1).c_str());
  }
  mail_queue_remove_current(q, free_payload_and_files);
}

// select_oldest moves the cursor, so it is saved first and restored at the end; each dropped log
// mail gets a .dead file.
void remove_N_OldestLogMailInQueue(MailQueue* q, int n) {
  mail_queue_save_cursor(q);
  for (int i = 0; i < n && !mail_thread_stop; ++i) {
    mailKick();
    MailPayload* p = mail_queue_select_oldest(q);
    if (!p) {
      TVLOG_ERROR("Could not find the oldest mail in the logmail queue!");
      break;
    }
    TVLOG_ERROR("The log mail queue is too long, dropping '%s'", p->basePath);
    remove_processed_log_mail(q, p, 3);
  }
  mail_queue_restore_cursor(q);
}

// The cursor is not saved here; after each removal it rests on the successor of the dropped entry.
// EMAIL_ERROR is raised once for the whole trim, with the clear time now plus 3.
void remove_N_OldestMailInQueue(MailQueue* q, int n) {
  int dropped = 0;
  for (int i = 0; i < n && !mail_thread_stop; ++i) {
    mailKick();
    MailPayload* p = mail_queue_select_oldest(q);
    if (!p) break;
    // Trimming loses mail: say which, and let EMAIL_ERROR tell the operator.
    TVLOG_ERROR("The %smail queue is too long, dropping '%s'", q == mqueue_error_queue ? "error " : "", p->basePath);
    dropped += mail_queue_remove_oldest(q, free_payload_and_files);
  }
  if (dropped > 0) mailRaise(&email_error_raised, &email_error_clear_time, mqueue_api_now());
}

// Walks the ring from the cursor, removing old entries and stepping over live ones, until none are
// old. This ends because each removal lowers the old count. A stop request ends it early.
void remove_old_mails_from_queue(MailQueue* q) {
  if (mail_queue_old_count(q) == 0) return;
  mail_queue_save_cursor(q);
  while (mail_queue_old_count(q) > 0 && mail_queue_count(q) > 0 && !mail_thread_stop) {
    mailKick();
    if (mail_queue_current_is_old(q))
      mail_queue_remove_current(q, free_payload_and_files);
    else
      mail_queue_next(q);
  }
  mail_queue_restore_cursor(q);
}

// Same walk for the log queue, except that old entries get a .dead status file.
void remove_old_log_mails_from_queue() {
  MailQueue* q = mqueue_log_queue;
  if (mail_queue_old_count(q) == 0) return;
  mail_queue_save_cursor(q);
  while (mail_queue_old_count(q) > 0 && mail_queue_count(q) > 0 && !mail_thread_stop) {
    mailKick();
    int processed;
    MailPayload* p = mail_queue_peek_current(q, &processed);
    if (mail_queue_current_is_old(q))
      remove_processed_log_mail(q, p, 3);
    else
      mail_queue_next(q);
  }
  mail_queue_restore_cursor(q);
}

// A success clears EMAIL_ERROR; a drop or a retry raises it. A retry posts the semaphore so the
// next pass does not wait for the deadline, and moves the cursor on so other mails get a turn. An
// unknown outcome leaves the entry as it is.
void check_retry_state(MailQueue* q, int outcome, MailPayload* logPayload, int rc, int* raised, int32_t* clearTime,
                       int32_t sendTime) {
  switch (outcome) {
    case kSent:
      mailClear(raised);
      if (q == mqueue_log_queue)
        remove_processed_log_mail(q, logPayload, 2);
      else
        mail_queue_remove_current(q, free_payload_and_files);
      break;
    case kDrop:
      mailRaise(raised, clearTime, sendTime);
      TVLOG_ERROR("send_queued_mail() failed! Exitcode: '%s'. Removing the mail from the queue!",
                  mqueue_api_exitcode_to_string(rc));
      if (q == mqueue_log_queue)
        remove_processed_log_mail(q, logPayload, 3);
      else
        mail_queue_remove_current(q, free_payload_and_files);
      break;
    case kRetry:
      mailRaise(raised, clearTime, sendTime);
      TVLOG_ERROR("send_queued_mail() failed! Exitcode: '%s'. Leaving it in the queue for a retry later.",
                  mqueue_api_exitcode_to_string(rc));
      mailPost();
      mail_queue_next(q);
      break;
    default:
      break;
  }
}

void process_error_mail_queue(MailQueue* q, int* raised, int32_t* clearTime) {
  mailProcess(q, Kind::Error, raised, clearTime);
}
void process_alarm_queue(MailQueue* q, int* raised, int32_t* clearTime) {
  mailProcess(q, Kind::Alarm, raised, clearTime);
}
void process_log_queue(MailQueue* q, int* raised, int32_t* clearTime) { mailProcess(q, Kind::Log, raised, clearTime); }

// The payload is freed and the slot emptied whatever the result. Only success touches EMAIL_ERROR,
// by clearing it; a failure only sets sendState -1 and lastResult.
int process_test_mail(MailPayload** payload, int* raised, int32_t*) {
  int rc = send_queued_mail(*payload);
  mqueue_test_slot.lastResult = rc;
  if (rc != 0) {
    mqueue_test_slot.sendState = -1;
    TVLOG_ERROR("send_queued_mail() failed! Exitcode: '%s'.", mqueue_api_exitcode_to_string(rc));
  } else {
    mqueue_test_slot.sendState = 0;
    mailClear(raised);
    TVLOG_DEBUG("send_queued_mail() exited without errors.");
  }
  free_payload_and_files(*payload);
  *payload = nullptr;
  return rc;
}

// Refuses with -1 while the thread runs and has not yet acknowledged a pause. Log entries without
// a payload are removed without a release.
int mqueue_remove_all_mails_immediately() {
  TVLOG_INFO("Remove all mail in the mail queue.");
  if (mail_thread_running && !mailproc_paused) {
    TVLOG_ERROR("Mail queue is not paused!");
    return -1;
  }
  TVLOG_INFO("Removing error mail.");
  while (mail_queue_count(mqueue_error_queue) > 0) mail_queue_remove_current(mqueue_error_queue, free_payload_and_files);
  TVLOG_INFO("Removing alarm mail.");
  while (mail_queue_count(mqueue_alarm_queue) > 0) mail_queue_remove_current(mqueue_alarm_queue, free_payload_and_files);
  TVLOG_INFO("Removing log mail.");
  while (mail_queue_count(mqueue_log_queue) > 0) {
    int processed;
    MailPayload* p = mail_queue_peek_current(mqueue_log_queue, &processed);
    if (p)
      remove_processed_log_mail(mqueue_log_queue, p, 3);
    else
      mail_queue_remove_current(mqueue_log_queue, nullptr);
  }
  TVLOG_INFO("Done removing all mails.");
  return 0;
}

// On the first paused pass the acknowledgement is set, and a waiting test mail is given up with
// lastResult -100, its result held for 7 s. Every pass may clear EMAIL_ERROR and removes old
// entries. It sleeps 1 s only when nothing was old, because it never waits on the semaphore.
void mqueue_paused_pass(bool first) {
  if (first) {
    mailproc_paused = 1;
    int32_t now = mqueue_api_now();
    if (mqueue_test_slot.state == 1) {
      mqueue_test_slot.lastResult = -100;
      free_payload_and_files(mqueue_test_slot.payload);
      mqueue_test_slot.payload = nullptr;
      mqueue_test_slot.sendState = -1;
      mqueue_test_slot.runState = 0;
      testMailExpiry = now + 7;
      mqueue_test_slot.state = 2;
    } else {
      mailEndTestIfExpired(now);
    }
  }
  if (email_error_raised && mailAllOld() && email_error_clear_time < mqueue_api_now()) mailClear(&email_error_raised);
  bool any = mail_queue_old_count(mqueue_alarm_queue) || mail_queue_old_count(mqueue_error_queue) ||
             mail_queue_old_count(mqueue_log_queue);
  if (mqueue_alarm_queue) remove_old_mails_from_queue(mqueue_alarm_queue);
  if (mqueue_error_queue) remove_old_mails_from_queue(mqueue_error_queue);
  if (mqueue_log_queue) remove_old_log_mails_from_queue();
  if (!any) mqueue_api_sleep_ms(1000);
}

// Normally the deadline is now plus 10. While the event is raised and its clear time lies ahead,
// the deadline is one second past it: clear time 1003 gives 1004. At that wake the event clears if
// all queues hold only old entries.
int32_t mqueue_pass_deadline() {
  mailproc_paused = 0;
  int32_t now = mqueue_api_now();
  mailEndTestIfExpired(now);
  if (email_error_raised && email_error_clear_time < now) {
    if (mailAllOld()) mailClear(&email_error_raised);
    return now + 10;
  }
  if (email_error_raised) return email_error_clear_time + 1;
  return now + 10;
}

// The test mail goes first. Then error, alarm and log queues are served in that order, each
// sending at most one mail. A pause request is checked again only after a queue that was empty.
void mqueue_woken_pass() {
  if (mqueue_test_slot.state != 0) {
    int32_t now = mqueue_api_now();
    if (mqueue_test_slot.state == 1) {
      if (mqueue_test_slot.payload) {
        process_test_mail(&mqueue_test_slot.payload, &email_error_raised, &email_error_clear_time);
        testMailExpiry = now + 7;
        mqueue_test_slot.state = 2;
      } else {
        mqueue_test_slot.lastResult = -1;
        mqueue_test_slot.sendState = -1;
        mqueue_test_slot.state = 0;
      }
      mqueue_test_slot.runState = 0;
    } else {
      mailEndTestIfExpired(now);
    }
  }
  if (mailproc_pause) return;
  if (mail_queue_count(mqueue_error_queue) > 0) {
    process_error_mail_queue(mqueue_error_queue, &email_error_raised, &email_error_clear_time);
  } else if (mailproc_pause) {
    mqueue_api_sleep_ms(500);
    return;
  }
  if (mail_queue_count(mqueue_alarm_queue) > 0) {
    process_alarm_queue(mqueue_alarm_queue, &email_error_raised, &email_error_clear_time);
  } else if (mailproc_pause) {
    mqueue_api_sleep_ms(500);
    return;
  }
  if (mail_queue_count(mqueue_log_queue) > 0)
    process_log_queue(mqueue_log_queue, &email_error_raised, &email_error_clear_time);
  else
    mqueue_api_sleep_ms(500);
}

// Start-up needs the stop semaphore and a watchdog entry; without either the thread ends with
// running 0. It then polls every 1 ms for the event resource and reads EMAIL_ERROR's current
// state, so email_error_raised matches an event left active from before.
void* process_mail_queue(void*) {
  mail_thread_running = 1;
  TVLOG_INFO("Mail queue thread ID: %d", static_cast<int>(syscall(SYS_gettid)));
  email_error_clear_time = mqueue_api_now();
  bool started = false;
  if (sem_init(&mail_thread_stoped, 0, 0) != 0) {
    TVLOG_ERROR("sem_init(mail_thread_stoped) failed!: %s", strerror(errno));
  } else if (!(mailWatchDog = WatchDog_Register("mail_queue", 900, 0, mqueue_api_stop_mail_thread, nullptr,
                                                &mail_thread_stoped))) {
    if (sem_destroy(&mail_thread_stoped) != 0)
      TVLOG_ERROR("sem_destroy(mail_thread_stoped) failed!: %s!", strerror(errno));
  } else {
    started = true;
  }
  if (!started) {
    mail_thread_running = 0;
    return nullptr;
  }
  TVLOG_INFO("Waiting for the event resource to be initialized!");
  while (!Event_IsInitialized() && !mail_thread_stop) usleep(1000);
  if (!mail_thread_stop) {
    mqueue_api_sleep(1);
    email_error_raised = mqueue_EmailErrorEvent >= 0 && Event_IsActive(mqueue_EmailErrorEvent) ? 1 : 0;
    TVLOG_INFO("The event resource is initialized.");
    if (email_error_raised)
      TVLOG_INFO("The error mail event is activated.");
    else
      TVLOG_INFO("The error mail event is NOT activated.");
  }
  bool wasPaused = false;
  while (!mail_thread_stop) {
    mailKick();
    if (mailproc_pause) {
      mqueue_paused_pass(!wasPaused);
      wasPaused = true;
      continue;
    }
    wasPaused = false;
    int32_t deadline = mqueue_pass_deadline();
    // A time-out skips the sending pass; the next loop recomputes the deadline, which is where an
    // expired EMAIL_ERROR gets cleared.
    if (mqueue_api_wait_until(deadline) != 0) continue;
    mqueue_woken_pass();
  }
  TVLOG_INFO("Leaving process mail queue thread.");
  // During a full restore the queues are kept and only the semaphore is reset; otherwise
  // cleanup_when_exit frees them and clears the spool path.
  if (System_IsRestoringAll())
    CountingSemaphore_Reset(&queue_USema);
  else
    cleanup_when_exit();
  if (sem_post(&mail_thread_stoped) != 0) TVLOG_ERROR("sem_post(mail_thread_stoped) failed!: %s", strerror(errno));
  WatchDog_UnRegister(&mailWatchDog);
  mail_thread_running = 0;
  return nullptr;
}
