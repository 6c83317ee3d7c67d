// Applications and their tree.
#include "AppScript.h"

int Application_Declaration_Parse(Tokenizer*, Scope*, int, int) {
  // PENDING: not built yet
  return 0;
}
