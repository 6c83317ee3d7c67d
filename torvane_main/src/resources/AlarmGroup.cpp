// Alarm groups.
#include "AppScript.h"

int AlarmGroup_Declaration_Parse(Tokenizer*, Scope*, int, int) {
  // PENDING: not built yet
  return 0;
}
