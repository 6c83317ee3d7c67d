#include "MailQueuePending.h"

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
int LogMail_StartQueueThread() {
  // PENDING: not built yet
  return 0;
}
