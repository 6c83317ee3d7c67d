// The CALENDARRES resource type.
#include "Resources.h"

int CalendarRes_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("CALENDARRES");
}
