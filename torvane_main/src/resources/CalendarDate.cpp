// The CALENDARDATE resource type.
#include "Resources.h"

int CalendarDate_Init() {
  // PENDING: not built yet
  return 0;
}
