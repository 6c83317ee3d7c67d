#include "MailQueuePending.h"

int mqueue_api_run_mail_thread() {
  // PENDING: not built yet
  return 0;
}
int mqueue_api_lock_queue_control() {
  // PENDING: not built yet
  return 0;
}
void mqueue_api_resume_mailproc() {
  // PENDING: not built yet
}
int mqueue_api_unlock_queue_control() {
  // PENDING: not built yet
  return 0;
}
int LogMail_StartQueueThread() {
  // PENDING: not built yet
  return 0;
}
