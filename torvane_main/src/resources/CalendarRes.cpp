// The CALENDARRES resource type.
#include "Resources.h"

int CalendarRes_Init() {
  // PENDING: not built yet
  return 0;
}
