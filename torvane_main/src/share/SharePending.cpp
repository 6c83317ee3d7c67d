#include "SharePending.h"

#include "Log.h"
#include "PBInterf.h"

// Until data sharing is built its requests are answered as those of a module that was never
// initialised: every request needs its reply, or the socket thread waits for it.
namespace {
// Import code 94 as the 4-byte answer body, little-endian.
const char shareComRefusedCode[4] = {94, 0, 0, 0};
const char shareComNotInitialized[] = "Not initialized";

int shareComRefuseCode() {
  TVLOG_ERROR("Not initialized");
  PBInterf_SetReply(shareComRefusedCode, sizeof shareComRefusedCode, 400);
  return 0;
}
}  // namespace

int ShareCom_ShareImportRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  return shareComRefuseCode();
}
int ShareCom_ShareExportRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  TVLOG_ERROR("Not initialized");
  PBInterf_SetReply(shareComNotInitialized, sizeof shareComNotInitialized, 500);
  return 0;
}
int ShareCom_SubscriptionExportRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  return shareComRefuseCode();
}
int ShareCom_Stop() {
  // PENDING: not built yet
  return 0;
}
int ShareCom_WaitForStop() {
  // PENDING: not built yet
  return 0;
}
