// The MAILHOST resource type.
#include "Resources.h"

int MailHost_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("MAILHOST", RES_REF_MAILHOST, "MailHost");
}
