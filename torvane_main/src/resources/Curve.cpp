// Curves of applications.
#include "AppScript.h"

int Curve_Declaration_Parse(Tokenizer*, Scope*, int, int) {
  // PENDING: not built yet
  return 0;
}
