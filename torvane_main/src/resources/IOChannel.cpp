#include "IOChannel.h"

int IOChannel_IsSensorTypeDefUnused(int) {
  // PENDING: not built yet
  return 1;
}
