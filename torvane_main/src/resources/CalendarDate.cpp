// The CALENDARDATE resource type.
#include "Resources.h"

int CalendarDate_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("CALENDARDATE");
}
