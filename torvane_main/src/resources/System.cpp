// The SYSTEM resource type. The backup and restore state it shows lives in BackupRestoreState.cpp,
// the backup text of rows in BackupText.cpp.
#include "Resources.h"

int System_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("SYSTEM");
}
