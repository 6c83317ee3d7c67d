#include "ResourcesPending.h"

int ShowResDef_UpdateValuesToDb(int) {
  // PENDING: not built yet
  return 0;
}
int SdCardRes_HasCardChanged(int*) {
  // PENDING: not built yet
  return 0;
}
int SdCardRes_IsCardPresent() {
  // PENDING: not built yet
  return 0;
}
double Portal_GetStatus(int) {
  // PENDING: not built yet
  return 0;
}
double Portal_GetErrorCounter(int) {
  // PENDING: not built yet
  return 0;
}
int Support_TakeTestRequest() {
  // PENDING: not built yet
  return 0;
}
int Support_TakeConnectionRequest() {
  // PENDING: not built yet
  return 0;
}
const char* Support_GetConnectionId() {
  // PENDING: not built yet
  return "";
}
void Support_SetStatus(int, int, int) {
  // PENDING: not built yet
}
int Support_TakeJsonFileDirty() {
  // PENDING: not built yet
  return 0;
}
void Support_WriteJsonFile() {
  // PENDING: not built yet
}
void Support_TickTestResultTimeout() {
  // PENDING: not built yet
}
void Support_UpdateTunnelStatus() {
  // PENDING: not built yet
}
int SdCardRes_IsUpdateThreadRunning() {
  // PENDING: not built yet
  return 0;
}
int SdCardRes_StopUpdateThread(void*) {
  // PENDING: not built yet
  return 0;
}
int SdCardRes_UpgradeTryLock() {
  // PENDING: not built yet
  return 0;
}
void SdCardRes_UpgradeUnlock() {
  // PENDING: not built yet
}
int SdCardRes_StartUpgrade() {
  // PENDING: not built yet
  // No SD-card thread takes the job: answered as busy.
  return 11;
}
int SdCardRes_StartSysBackupCopy(const char*) {
  // PENDING: not built yet
  return 11;
}
