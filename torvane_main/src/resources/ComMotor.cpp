// The COMMOTOR resource type.
#include "Resources.h"

int ComMotor_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("COMMOTOR");
}
int ComMotor_IndexStatus(int) {
  // PENDING: not built yet
  return 1;
}
int ComMotor_GetType(int) {
  // PENDING: not built yet
  return -1;
}
int ComMotor_IsActive(int) {
  // PENDING: not built yet
  return 0;
}
int ComMotor_Stop(int) {
  // PENDING: not built yet
  return 0;
}
