// Stand-ins for the panel's lists and manual-override menus, which are built by their own
// menu builders.
#include "OpMenuLists.h"

int OpMenu_ManualOverride_Init() {
  // PENDING: not built yet
  return 0;
}
void* OpMenu_ManualOverride_GetMOMenu(int, OpMOMenu*, OpMOMenu*, int* error) {
  // PENDING: not built yet
  if (error) *error = 0;
  return nullptr;
}
int OpMenu_ManualOverride_ReadMoMenu(OpMOMenu*, uint8_t*, uint16_t*) {
  // PENDING: not built yet
  return -1;
}
int OpMenu_ManualOverride_WriteMoMenu(OpMOMenu*, const uint8_t*, PBUtils_Session*) {
  // PENDING: not built yet
  return -1;
}
int OpMenu_ManualOverride_ReadMoEditMenu(OpMOMenu*, uint8_t*, uint16_t*, PBUtils_Session*) {
  // PENDING: not built yet
  return -1;
}
int OpMenu_Alarm_GetActiveAlarms(OpStaticMenu*, int) {
  // PENDING: not built yet
  return 0;
}
int OpMenu_Alarm_GetAlarmLog(OpStaticMenu*, int) {
  // PENDING: not built yet
  return 0;
}
int OpMenu_Alarm_IsAckable(const OpStaticMenu*) {
  // PENDING: not built yet
  return 0;
}
int OpMenu_Alarm_GetActiveDbStrings(OpStaticMenu*) {
  // PENDING: not built yet
  return -1;
}
int Opmenu_Alarm_GetOpMenuDbStrings(OpStaticMenu*) {
  // PENDING: not built yet
  return -1;
}
int OpMenu_IOUnit_BuildIOChannelList(OpStaticMenu*, int, int, int) {
  // PENDING: not built yet
  return 0;
}
OpStaticMenu* OpMenu_IOUnit_GetListEntry(OpStaticMenu*, int) {
  // PENDING: not built yet
  return nullptr;
}
int OpMenu_SdCardRes_GetStatus(int* busy, int* result) {
  // PENDING: not built yet
  if (busy) *busy = 0;
  if (result) *result = 0;
  return 0;
}
int OpMenu_SdCardRes_GetFileList(OpStaticMenu*) {
  // PENDING: not built yet
  return 0;
}
int OpMenu_Curve_CreateExtraPoint(OpMenu*) {
  // PENDING: not built yet
  return -1;
}
int OpMenu_ScheduleRule_AddScheduleRule(OpMenu*, int) {
  // PENDING: not built yet
  return -1;
}
int OpMenu_ScheduleRule_SetupCreateNode(OpMenu*) {
  // PENDING: not built yet
  return -1;
}
