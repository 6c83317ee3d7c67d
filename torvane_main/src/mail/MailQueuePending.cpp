#include "MailQueuePending.h"

#include "SmtpMailHost.h"

int mqueue_api_run_mail_thread() {
  // PENDING: not built yet
  return 0;
}
void mqueue_api_resume_mailproc() {
  // PENDING: not built yet
}
void mqueue_api_set_mail_thread_stop() {
  // PENDING: not built yet
}
int mqueue_api_is_mail_thread_running() {
  // PENDING: not built yet
  return 0;
}
int cleanup_log_mail_files(const char*) {
  // PENDING: not built yet
  return 0;
}
int reread_mail_queue(const char*, int) {
  // PENDING: not built yet
  return 0;
}
int LogMail_StartQueueThread() {
  // PENDING: not built yet
  return 0;
}
int mqueue_api_is_mailproc_paused() {
  // PENDING: not built yet
  return 0;
}
int mqueue_api_get_alarm_queue_length() {
  // PENDING: not built yet
  return 0;
}
int mqueue_api_get_log_queue_length() {
  // PENDING: not built yet
  return 0;
}
int send_mail_buf(const char*, const char*, const char*, const SmtpMailHost*, int, void*, int) {
  // PENDING: not built yet
  return -1;
}
void mqueue_api_mark_error_mails_as_old() {
  // PENDING: not built yet
}
