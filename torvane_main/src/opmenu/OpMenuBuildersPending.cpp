// Stand-ins for the menus built from the parameter bank, so that a build makes the static parts.
#include "OpMenuTree.h"

int OpMenu_Application_BuildMenus(OpMenu* /*root*/, int* /*count*/) {
  // PENDING: not built yet
  return 0;
}

int OpMenu_RefRes_BuildMenus(OpMenu* /*root*/, int /*refIndex*/, int* /*count*/) {
  // PENDING: not built yet
  return 0;
}

void OpMenu_ManualOverride_SetDirty() {
  // PENDING: not built yet
}
