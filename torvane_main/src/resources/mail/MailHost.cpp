// The MAILHOST resource type: its records and handlers belong to the mail module, which hands
// its registration over through the mail hooks before the bank starts.
#include "Resources.h"
#include "ResourcesMail.h"

int MailHost_Init() {
  if (Resources_MailHooks.MailHost_Init) return Resources_MailHooks.MailHost_Init();
  // Without the mail module (some test programs) the type keeps its place in the start list.
  return PARBANK_REGISTER_PENDING_REF_TYPE("MAILHOST", RES_REF_MAILHOST, "MailHost");
}
