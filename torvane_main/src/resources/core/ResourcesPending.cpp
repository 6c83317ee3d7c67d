#include "ResourcesPending.h"

int ShowResDef_UpdateValuesToDb(int) {
  // PENDING: not built yet
  return 0;
}
