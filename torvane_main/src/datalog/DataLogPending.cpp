#include "DataLogPending.h"

int datalog_Start(int, int, int) {
  // PENDING: not built yet
  return 0;
}
