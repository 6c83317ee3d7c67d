// The SMHIFORECAST resource type.
#include "Resources.h"

int SMHIForecast_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("SMHIFORECAST");
}
int SMHIForecast_GetIOValue(int, double*) {
  // PENDING: not built yet
  return 0;
}
int SMHIForecast_SetIOValue(int, double) {
  // PENDING: not built yet
  return 0;
}
