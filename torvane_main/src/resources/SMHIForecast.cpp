// The SMHIFORECAST resource type.
#include "Resources.h"

int SMHIForecast_Init() {
  // PENDING: not built yet
  return 0;
}
