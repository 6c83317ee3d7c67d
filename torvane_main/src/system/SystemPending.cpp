#include "SystemPending.h"

int SystemStat_Init() {
  // PENDING: not built yet
  return 1;
}
void SystemStat_Update(int64_t, uint64_t, int64_t, int64_t, int64_t, int) {
  // PENDING: not built yet
}
void SystemStat_UpdateFileStats() {
  // PENDING: not built yet
}
double SystemStat_GetStatistic(int, int) {
  // PENDING: not built yet
  return 0;
}
void UpgradeEvent_Validate() {
  // PENDING: not built yet
}
int Network_CheckNtp(int) {
  // PENDING: not built yet
  return 0;
}
uint32_t System_GetUnitNumber() {
  // PENDING: not built yet
  return 0;
}
