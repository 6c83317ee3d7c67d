// The SYSTEM resource type.
#include "Resources.h"

int System_Init() {
  // PENDING: not built yet
  return 0;
}

int System_IsBackupRunning() {
  // PENDING: not built yet
  return 0;
}

int System_IsRestoreActive() {
  // PENDING: not built yet
  return 0;
}

int System_IsSystemRestoreRunning() {
  // PENDING: not built yet
  return 0;
}

int System_IsTemplateRestoreRunning() {
  // PENDING: not built yet
  return 0;
}

int System_IsRestoringAll() {
  // PENDING: not built yet
  return 0;
}

int System_CommonBackupFunc([[maybe_unused]] int index, [[maybe_unused]] int capacity, [[maybe_unused]] char* buffer, [[maybe_unused]] int* length, [[maybe_unused]] PBBackupDataFormatter formatter, [[maybe_unused]] const ColumnDef* columns, [[maybe_unused]] const char* keyword) {
  // PENDING: not built yet
  return -1;
}
