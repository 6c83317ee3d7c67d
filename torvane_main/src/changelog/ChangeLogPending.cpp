#include "ChangeLogPending.h"

int changelog_Start(int, int, int) {
  // PENDING: not built yet
  return 0;
}
