#include "CompanionPending.h"

void Companion_CheckInviteTimer() {
  // PENDING: not built yet
}
