// The SMHIFORECAST resource type.
#include "Resources.h"

int SMHIForecast_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("SMHIFORECAST");
}
