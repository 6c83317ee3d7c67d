// Hands the per-resource builders to opmenu.
#include "OpMenuBuilderHooks.h"
#include "OpMenuLists.h"
#include "OpMenuRes.h"

using namespace opmenures;

namespace {
// The builder table's slots for applications and reference resources are filled through these two
// adapters, each forwarding its arguments unchanged to the opmenures builder.
int buildApplications(OpMenu* root, int* count) { return OpMenu_Application_BuildRootTree(root, count); }
int buildRefRes(OpMenu* root, int refIndex, int* count) {
  return OpMenu_ReferenceResource_BuildRootTree(root, refIndex, count);
}
}  // namespace

void OpMenuRes_Install() {
  // Value-initialised, so every slot that is not assigned below, and not filled by the
  // manual-override installer, stays null.
  OpMenuBuilders b{};
  b.Application_BuildMenus = buildApplications;
  b.RefRes_BuildMenus = buildRefRes;
  b.Curve_CreateExtraPoint = opmenures::OpMenu_Curve_CreateExtraPoint;
  b.ScheduleRule_AddScheduleRule = opmenures::OpMenu_ScheduleRule_AddScheduleRule;
  b.ScheduleRule_SetupCreateNode = opmenures::OpMenu_ScheduleRule_SetupCreateNode;
  b.Alarm_GetActiveAlarms = opmenures::OpMenu_Alarm_GetActiveAlarms;
  b.Alarm_GetAlarmLog = opmenures::OpMenu_Alarm_GetAlarmLog;
  b.Alarm_IsAckable = opmenures::OpMenu_Alarm_IsAckable;
  b.Alarm_GetActiveDbStrings = opmenures::OpMenu_Alarm_GetActiveDbStrings;
  b.Alarm_GetOpMenuDbStrings = opmenures::Opmenu_Alarm_GetOpMenuDbStrings;
  b.IOUnit_BuildIOChannelList = opmenures::OpMenu_IOUnit_BuildIOChannelList;
  b.IOUnit_GetListEntry = opmenures::OpMenu_IOUnit_GetListEntry;
  b.SdCardRes_GetStatus = opmenures::OpMenu_SdCardRes_GetStatus;
  b.SdCardRes_GetFileList = opmenures::OpMenu_SdCardRes_GetFileList;
  // The manual-override members go into the same table before it is handed over, so one
  // OpMenu_SetBuilders call carries every builder.
  opmenures::opMenuRes_InstallManualOverride(&b);
  // Comes last, so that opmenu receives the table only after every slot has been filled.
  OpMenu_SetBuilders(&b);
}
