// Channels of applications.
#include "AppScript.h"

int Channel_Declaration_Parse(Tokenizer*, Scope*, int, int, int) {
  // PENDING: not built yet
  return 0;
}
