// The OPPANEL resource type.
#include "ChannelDeps.h"
#include "Resources.h"

int OpPanel_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("OPPANEL");
}

void OpMenu_UpdateIsDirty() {
  // PENDING: not built yet
}

int OpMenu_GetMenuRootKind() {
  // PENDING: not built yet
  return 0;
}

void OpMenu_ManualOverride_SetDirty() {
  // PENDING: not built yet
}

void OpMenu_IOChannelListSetDirty(int) {
  // PENDING: not built yet
}

void OpMenu_ActiveAlarmListSetDirty() {
  // PENDING: not built yet
}

void OpMenu_AlarmLogListSetDirty() {
  // PENDING: not built yet
}

void OpMenu_UpdateIsDirtyForApplication() {
  // PENDING: not built yet
}
