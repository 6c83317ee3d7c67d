#include "ResourcesPending.h"

int IOUnit_StartUpInit() {
  // PENDING: not built yet
  return 1;
}
int IOUnit_UpdateStatusAll() {
  // PENDING: not built yet
  return 0;
}
int IOUnit_UpdateValuesToDb(int) {
  // PENDING: not built yet
  return 0;
}
void IOChannel_UpdateMOTimers() {
  // PENDING: not built yet
}
int IOChannel_GetActiveMOCount() {
  // PENDING: not built yet
  return 0;
}
int IOChannel_UpdateValuesToDb(int) {
  // PENDING: not built yet
  return 0;
}
int SensorTypeDef_IsDirMissing() {
  // PENDING: not built yet
  return 0;
}
void Connection_TransferToIOChannels() {
  // PENDING: not built yet
}
void Connection_UpdateIOChannelSources() {
  // PENDING: not built yet
}
void Connection_TransferToChannels() {
  // PENDING: not built yet
}
void Alarm_Scan(double (*)(int index), int) {
  // PENDING: not built yet
}
int Alarm_GetStatusCount(int) {
  // PENDING: not built yet
  return 0;
}
int Alarm_UpdateValuesToDb(int) {
  // PENDING: not built yet
  return 0;
}
void AlarmGroup_UpdateAll() {
  // PENDING: not built yet
}
int Event_Init() {
  // PENDING: not built yet
  return 0;
}
int Event_Register(const char*, int, int, const char*) {
  // PENDING: not built yet
  return -1;
}
int Event_SetActive(int) {
  // PENDING: not built yet
  return 0;
}
int Event_SetInactive(int) {
  // PENDING: not built yet
  return 0;
}
int Event_IsActive(int) {
  // PENDING: not built yet
  return 0;
}
int Event_IsInitialized() {
  // PENDING: not built yet
  return 1;
}
void TimeSchedule_Update() {
  // PENDING: not built yet
}
int TimeSchedule_UpdateValuesToDb(int) {
  // PENDING: not built yet
  return 0;
}
int ScheduleRule_UpdateValuesToDb(int) {
  // PENDING: not built yet
  return 0;
}
int ShowResDef_UpdateValuesToDb(int) {
  // PENDING: not built yet
  return 0;
}
int LogValue_UpdateValuesToDb(int) {
  // PENDING: not built yet
  return 0;
}
void LogView_Update() {
  // PENDING: not built yet
}
int LogViewRcpt_UpdateValuesToDb(int) {
  // PENDING: not built yet
  return 0;
}
void ExtDevMail_Update() {
  // PENDING: not built yet
}
int ComMotor_FindByType(int) {
  // PENDING: not built yet
  return -1;
}
void* ComMotor_GetMotor(int) {
  // PENDING: not built yet
  return nullptr;
}
void ComMotor_SetInitialized(int) {
  // PENDING: not built yet
}
int ComMotor_SetDefaultSettingsFromDb() {
  // PENDING: not built yet
  return 0;
}
void ComMotor_UpdateStatistics() {
  // PENDING: not built yet
}
void System_SetErrorModeStatus(int) {
  // PENDING: not built yet
}
void System_SetActiveMO(int) {
  // PENDING: not built yet
}
int System_TakeNotesChangedFlag() {
  // PENDING: not built yet
  return 0;
}
int System_GetUploadCounter() {
  // PENDING: not built yet
  return 0;
}
void System_NotesChanged() {
  // PENDING: not built yet
}
int SdCardRes_HasCardChanged(int*) {
  // PENDING: not built yet
  return 0;
}
void SMHIForecast_Update() {
  // PENDING: not built yet
}
void SMHIForecastMotor_Update() {
  // PENDING: not built yet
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
