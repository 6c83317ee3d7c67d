// The mail queue module: text encoders, the in-memory queue lists, the test-mail slot, the spool
// writers and the delivery of one spooled mail.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "SharedWord.h"

#include "SmtpMailHost.h"

// ---- Encoders ---------------------------------------------------------------------------------
// Quoted-printable body: 1 changed, 0 unchanged, -1 write failure (-2 push-back failure, streams).
int qp_encode_buf(const char* text, FILE* out);
int qp_encode_file(FILE* in, FILE* out);
int qp_check_file(FILE* in);
// Subject as one encoded word when it needs one: 1 encoded, 0 unchanged, -1 write failure.
// Control bytes are blanked so that no header line can be started from the subject.
int mime_encode_subject(const char* subject, FILE* out);
int write_mime_text_header(FILE* out);

// ---- Queue list -------------------------------------------------------------------------------
struct MailPayload {
  int32_t mailHostIndex;
  char* identifier;
  char* basePath;
};

struct MailQueueEntry {
  MailQueueEntry* next;
  MailQueueEntry* prev;
  int32_t sec;
  int32_t usec;
  int32_t old;
  int32_t attempts;
  int32_t processed;
  MailPayload* payload;
};

struct MailQueue {
  MailQueueEntry* first;
  MailQueueEntry* cursor;
  MailQueueEntry* saved;
  int32_t count;
  int32_t oldCount;
  pthread_mutex_t mutex;
};

using MailPayloadFn = void (*)(MailPayload*);

MailQueue* mail_queue_create();
int mail_queue_free(MailQueue* q);
int mail_queue_append(MailQueue* q, int32_t sec, int32_t usec, MailPayload* payload);
int mail_queue_count(const MailQueue* q);
int mail_queue_old_count(const MailQueue* q);
void mail_queue_save_cursor(MailQueue* q);
void mail_queue_restore_cursor(MailQueue* q);
void mail_queue_next(MailQueue* q);
void mail_queue_prev(MailQueue* q);
void mail_queue_rewind(MailQueue* q);
MailPayload* mail_queue_get_current(MailQueue* q, int* old, int* attempts, int* processed);
void mail_queue_set_processed(MailQueue* q);
// The cursor entry without counting an attempt (a mail whose host rests was not attempted).
MailPayload* mail_queue_peek_current(MailQueue* q, int* processed);
int mail_queue_current_is_old(MailQueue* q);
void mail_queue_remove_current(MailQueue* q, MailPayloadFn release);
MailPayload* mail_queue_select_oldest(MailQueue* q);
int mail_queue_remove_oldest(MailQueue* q, MailPayloadFn release);
int mail_queue_mark_oldest_old(MailQueue* q, MailPayloadFn notify);
int mail_queue_mark_all_old(MailQueue* q, MailPayloadFn notify);
int mail_queue_mark_old_before(MailQueue* q, int32_t sec, MailPayloadFn notify);
int mail_queue_destroy(MailQueue** slot, MailPayloadFn release);

// ---- Test-mail slot ---------------------------------------------------------------------------
struct TestMailSlot {
  SharedWord<int32_t> state;      // 0 idle, 1 queued, 2 finished
  SharedWord<int32_t> runState;   // -1 until the queue thread took the test up, then 0
  SharedWord<int32_t> sendState;  // 0 sent, -1 failed or pending
  SharedWord<int32_t> lastResult;
  SharedWord<int32_t> ownerType;
  SharedWord<int32_t> ownerIndex;
  MailPayload* payload;
};
extern TestMailSlot mqueue_test_slot;

const char* mqueue_api_exitcode_to_string(int code);
int mqueue_api_get_test_run_state();
int mqueue_api_get_test_send_state(int ownerType, int ownerIndex);
int mqueue_api_get_test_result();

// ---- Spool and submission ---------------------------------------------------------------------
// The queues of the alarm, error and log mails; made by the rebuild or the first submission.
extern MailQueue* mqueue_alarm_queue;
extern MailQueue* mqueue_error_queue;
extern MailQueue* mqueue_log_queue;

int send_mail_buf(const char* recipients, const char* subject, const char* body, const SmtpMailHost* account,
                  int ownerType, int ownerIndex, int errorFlag);
int send_mail_file(const char* recipients, const char* subject, FILE* body, const SmtpMailHost* account,
                   int ownerType, int ownerIndex, int errorFlag);
char* msmtp_api_queue_log_mail(const char* recipients, const char* subject, const char* body, const char* csv,
                               const SmtpMailHost* account);
int msmtp_api_get_log_mail_status(const char* basePath);

int mqueue_queue_mail_buf(const char* recipients, const char* subject, const char* body,
                          const SmtpMailHost* account, const char* dir, int ownerIndex, int errorFlag);
int mqueue_queue_mail_file(const char* recipients, const char* subject, FILE* body, const SmtpMailHost* account,
                           const char* dir, int ownerIndex, int errorFlag);
int create_mail_files(const char* dir, FILE** body, FILE** header, FILE** recipients, FILE** mailhost,
                      char** basePath, struct timeval* stamp);
int get_unique_queue_name(char* path, size_t* len);
int build_mail_files(const char* recipients, const char* subject, FILE* header, FILE* rcpt,
                     const SmtpMailHost* account, int bodyEncoded, int multipart);
int build_mail_host_file(FILE* mailhost, const SmtpMailHost* account);
MailPayload* create_payload(const char* basePath, const char* identifier, int mailHostIndex);
void remove_mail_files(const char* basePath);
void free_payload(MailPayload* p);
void free_payload_and_files(MailPayload* p);

// ---- Delivery ---------------------------------------------------------------------------------
extern int mail_files_missing;
int send_queued_mail(MailPayload* payload);
FILE* rewrite_header_file(char* path, size_t baseLen, FILE* header, const SmtpMailHost* account);
int read_mailhost_info(FILE* mailhost, int* index, char identifier[65]);
uint64_t make_message_id_number();

// ---- Spool across restarts --------------------------------------------------------------------
int create_dir(const char* path);
int cleanup_log_mail_files(const char* logMailPath);
// Rebuilds a queue from the ".queued" mails of a folder; label "mail" or "error mail".
int reread_mail_queue(const char* path, MailQueue** slot, const char* label);
// Releases the queues (files stay), the wake-up and the spool paths.
void cleanup_when_exit();

// ---- Queue thread -----------------------------------------------------------------------------
extern std::atomic<int> mail_thread_running;
extern std::atomic<int> mail_thread_stop;
extern std::atomic<int> mailproc_pause;
extern std::atomic<int> mailproc_paused;
extern int email_error_raised;
extern int32_t email_error_clear_time;

void* process_mail_queue(void*);
// The parts of one pass of the thread: a paused pass, the deadline of the wait of a normal pass,
// and what a normal pass does once woken.
void mqueue_paused_pass(bool first);
int32_t mqueue_pass_deadline();
void mqueue_woken_pass();

void process_error_mail_queue(MailQueue* q, int* raised, int32_t* clearTime);
void process_alarm_queue(MailQueue* q, int* raised, int32_t* clearTime);
void process_log_queue(MailQueue* q, int* raised, int32_t* clearTime);
void check_retry_state(MailQueue* q, int outcome, MailPayload* logPayload, int rc, int* raised, int32_t* clearTime,
                       int32_t sendTime);
int process_test_mail(MailPayload** payload, int* raised, int32_t* clearTime);
void remove_processed_log_mail(MailQueue* q, MailPayload* p, int status);
void remove_N_OldestLogMailInQueue(MailQueue* q, int n);
void remove_N_OldestMailInQueue(MailQueue* q, int n);
void remove_old_mails_from_queue(MailQueue* q);
void remove_old_log_mails_from_queue();
void mark_mail_files_as_old(MailPayload* p);
int mqueue_api_mark_error_mails_as_old();
int mqueue_api_mark_alarm_mails_as_old();
int mqueue_api_mark_log_mails_as_old();
int mqueue_api_mark_alarm_mails_before_as_old(int32_t t);
int mqueue_remove_all_mails_immediately();

// ---- Control ----------------------------------------------------------------------------------
int mqueue_api_stop_mail_thread(void*);
void mqueue_api_pause_mailproc();
int mqueue_api_is_mailproc_paused();
int mqueue_api_get_alarm_queue_length();
int mqueue_api_get_log_queue_length();
int mqueue_api_get_server_info(MailHostInfo* info);
int mqueue_api_is_get_server_info_running();
