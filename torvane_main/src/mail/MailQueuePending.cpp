#include "MailQueuePending.h"

int LogMail_StartQueueThread() {
  // PENDING: not built yet
  return 0;
}
