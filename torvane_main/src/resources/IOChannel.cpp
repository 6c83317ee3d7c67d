// IO channels.
#include "ScriptServices.h"

void IOChannel_SetValueByUnitConnection(int, int, double) {
  // PENDING: not built yet
}
