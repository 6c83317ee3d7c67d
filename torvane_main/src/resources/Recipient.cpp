// The RECIPIENT resource type.
#include "Resources.h"

int Recipient_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("RECIPIENT", RES_REF_RECIPIENT, "Recipient");
}

int Recipient_UnlinkMailHost([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int Recipient_GetActive(int) {
  // PENDING: not built yet
  return -1;
}

int Recipient_GetMsgType(int) {
  // PENDING: not built yet
  return -1;
}

int Recipient_GetMailHostIndex(int) {
  // PENDING: not built yet
  return -1;
}

const char* Recipient_GetAddress(int) {
  // PENDING: not built yet
  return nullptr;
}

int Recipient_StoreLastMsgTime(int, int) {
  // PENDING: not built yet
  return 0;
}

int Recipient_IncrementMsgCount(int) {
  // PENDING: not built yet
  return 0;
}

int Recipient_PrintTemplateRef(int, char*) {
  // PENDING: not built yet
  return -1;
}

int Recipient_TemplateParseResIndex(const char**) {
  // PENDING: not built yet
  return -1;
}
