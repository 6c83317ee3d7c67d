// Forwarders from opmenu to the per-resource menu builders, and the manual-override menus'
// change counter (which the resource types move from below those builders).
#include "OpMenuBuilderHooks.h"

#include <pthread.h>

#include "Mutex.h"
#include "OpMenuLists.h"
#include "OpMenuTree.h"

namespace {
// The installed table, value-initialised so every member starts null. Each forwarder below then
// takes its fallback until OpMenu_SetBuilders copies a table in.
OpMenuBuilders builders{};
// Guards moCounter and moSnapshot. Both are read and changed only between lockMo and the unlock
// that follows it.
pthread_mutex_t mo_MenuMutex = PTHREAD_MUTEX_INITIALIZER;
// The counter starts ahead of the snapshot, so the first read builds both menus.
long moCounter = 0;
// After a snapshot, IsDirty answers 0 until the next SetDirty. Several SetDirty calls between two
// snapshots still read as one pending change.
long moSnapshot = -1;

// Runs Mutex_InitNormalPrioInheritMutex before every lock, as OpMenu_ManualOverride_Init does.
// Locking therefore goes through the same initialisation whichever of these calls comes first.
void lockMo() {
  Mutex_InitNormalPrioInheritMutex(&mo_MenuMutex);
  pthread_mutex_lock(&mo_MenuMutex);
}
}  // namespace

// Copies the struct by value, so the caller's table need not outlive the call. A null argument
// resets every member to null, which brings back the "nothing to show" answers.
void OpMenu_SetBuilders(const OpMenuBuilders* b) { builders = b ? *b : OpMenuBuilders{}; }

// Counts changes instead of setting a flag. A change made after TakeSnapshot copied the counter
// still shows as dirty, because the counter moves past the stored snapshot.
void OpMenu_ManualOverride_SetDirty() {
  lockMo();
  moCounter++;
  pthread_mutex_unlock(&mo_MenuMutex);
}
void OpMenu_ManualOverride_TakeSnapshot() {
  lockMo();
  moSnapshot = moCounter;
  pthread_mutex_unlock(&mo_MenuMutex);
}
int OpMenu_ManualOverride_IsDirty() {
  lockMo();
  int dirty = moSnapshot != moCounter ? 1 : 0;
  pthread_mutex_unlock(&mo_MenuMutex);
  return dirty;
}

int OpMenu_Application_BuildMenus(OpMenu* root, int* count) {
  return builders.Application_BuildMenus ? builders.Application_BuildMenus(root, count) : 0;
}
int OpMenu_RefRes_BuildMenus(OpMenu* root, int refIndex, int* count) {
  return builders.RefRes_BuildMenus ? builders.RefRes_BuildMenus(root, refIndex, count) : 0;
}
int OpMenu_ManualOverride_Init() {
  Mutex_InitNormalPrioInheritMutex(&mo_MenuMutex);
  return builders.ManualOverride_Init ? builders.ManualOverride_Init() : 0;
}
// With no builder installed, reports error 0 and returns null. The dispatcher's manual-override
// lookup then finds no record, and the request fails without an error being raised.
void* OpMenu_ManualOverride_GetMOMenu(int reg, OpMOMenu* active, OpMOMenu* available, int* error) {
  if (builders.ManualOverride_GetMOMenu) return builders.ManualOverride_GetMOMenu(reg, active, available, error);
  if (error) *error = 0;
  return nullptr;
}
// The fallback is -1 here, as for the other per-record reads and writes, so a request reaching an
// uninstalled builder counts as failed. The list builders fall back to 0, which means an empty
// list built without error.
int OpMenu_ManualOverride_ReadMoMenu(OpMOMenu* menu, uint8_t* reply, uint16_t* replyLength) {
  return builders.ManualOverride_ReadMoMenu ? builders.ManualOverride_ReadMoMenu(menu, reply, replyLength) : -1;
}
int OpMenu_ManualOverride_WriteMoMenu(OpMOMenu* menu, const uint8_t* data, PBUtils_Session* session) {
  return builders.ManualOverride_WriteMoMenu ? builders.ManualOverride_WriteMoMenu(menu, data, session) : -1;
}
int OpMenu_ManualOverride_ReadMoEditMenu(OpMOMenu* menu, uint8_t* reply, uint16_t* replyLength,
                                         PBUtils_Session* session) {
  return builders.ManualOverride_ReadMoEditMenu
             ? builders.ManualOverride_ReadMoEditMenu(menu, reply, replyLength, session)
             : -1;
}
int OpMenu_Alarm_GetActiveAlarms(OpStaticMenu* root, int firstRegister) {
  return builders.Alarm_GetActiveAlarms ? builders.Alarm_GetActiveAlarms(root, firstRegister) : 0;
}
int OpMenu_Alarm_GetAlarmLog(OpStaticMenu* root, int firstRegister) {
  return builders.Alarm_GetAlarmLog ? builders.Alarm_GetAlarmLog(root, firstRegister) : 0;
}
int OpMenu_Alarm_IsAckable(const OpStaticMenu* entry) {
  return builders.Alarm_IsAckable ? builders.Alarm_IsAckable(entry) : 0;
}
int OpMenu_Alarm_GetActiveDbStrings(OpStaticMenu* entry) {
  return builders.Alarm_GetActiveDbStrings ? builders.Alarm_GetActiveDbStrings(entry) : -1;
}
int Opmenu_Alarm_GetOpMenuDbStrings(OpStaticMenu* entry) {
  return builders.Alarm_GetOpMenuDbStrings ? builders.Alarm_GetOpMenuDbStrings(entry) : -1;
}
int OpMenu_IOUnit_BuildIOChannelList(OpStaticMenu* root, int first, int last, int icon) {
  return builders.IOUnit_BuildIOChannelList ? builders.IOUnit_BuildIOChannelList(root, first, last, icon) : 0;
}
OpStaticMenu* OpMenu_IOUnit_GetListEntry(OpStaticMenu* root, int reg) {
  return builders.IOUnit_GetListEntry ? builders.IOUnit_GetListEntry(root, reg) : nullptr;
}
// Without a builder, reports not busy and result 0 through whichever of the two pointers are
// non-null, and returns 0.
int OpMenu_SdCardRes_GetStatus(int* busy, int* result) {
  if (builders.SdCardRes_GetStatus) return builders.SdCardRes_GetStatus(busy, result);
  if (busy) *busy = 0;
  if (result) *result = 0;
  return 0;
}
int OpMenu_SdCardRes_GetFileList(OpStaticMenu* root) {
  return builders.SdCardRes_GetFileList ? builders.SdCardRes_GetFileList(root) : 0;
}
int OpMenu_Curve_CreateExtraPoint(OpMenu* node) {
  return builders.Curve_CreateExtraPoint ? builders.Curve_CreateExtraPoint(node) : -1;
}
int OpMenu_ScheduleRule_AddScheduleRule(OpMenu* node, int ruleIndex) {
  return builders.ScheduleRule_AddScheduleRule ? builders.ScheduleRule_AddScheduleRule(node, ruleIndex) : -1;
}
int OpMenu_ScheduleRule_SetupCreateNode(OpMenu* node) {
  return builders.ScheduleRule_SetupCreateNode ? builders.ScheduleRule_SetupCreateNode(node) : -1;
}
