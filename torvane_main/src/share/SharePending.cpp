#include "SharePending.h"

int ShareCom_ShareImportRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  return 0;
}
int ShareCom_ShareExportRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  return 0;
}
int ShareCom_SubscriptionExportRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  return 0;
}
