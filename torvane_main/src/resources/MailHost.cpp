// The MAILHOST resource type.
#include "Resources.h"

int MailHost_Init() {
  // PENDING: not built yet
  return 0;
}
