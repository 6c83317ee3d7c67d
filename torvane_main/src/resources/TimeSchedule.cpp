// Time schedules and their calendars.
#include "AppScript.h"

int TimeSchedule_Script(Tokenizer*, Scope*, int, int) {
  // PENDING: not built yet
  return 0;
}
