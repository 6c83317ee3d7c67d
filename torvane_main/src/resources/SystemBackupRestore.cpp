#include "SystemBackupRestore.h"

int System_IsTemplateRestoreRunning() {
  // PENDING: not built yet
  return 0;
}

int System_IsSystemRestoreRunning() {
  // PENDING: not built yet
  return 0;
}
