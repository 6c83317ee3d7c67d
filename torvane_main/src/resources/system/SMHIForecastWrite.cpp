// The forecast motor's write of LastUpdate through the parameter bank, kept apart from the JSON
// reading of the motor (the client's JSON library names the same value kinds).
#include <cstdio>

#include "PBUtils.h"
#include "SMHIForecast.h"

void SMHIForecastMotor_WriteLastUpdate(long lastUpdate) {
  PBUtils_Session session;
  PBUtils_ClearSession(&session);
  char request[96];
  snprintf(request, sizeof request, "{EDIT SMHIFORECAST(1){LastUpdate = %ld;}}", lastUpdate);
  char reply[1024];
  (void)PBUtils_Send(&session, "en", request, 6, 30, reply, sizeof reply);
}
