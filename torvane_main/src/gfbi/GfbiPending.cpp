#include "GfbiPending.h"

int GFBI_Motor_Update(void*, int, int) {
  // PENDING: not built yet
  return 0;
}
int GFBI_Motor_SetComUnit(void*, UART*) {
  // PENDING: not built yet
  return 0;
}
int GFBI_Motor_SetPriority(void*, int) {
  // PENDING: not built yet
  return 0;
}
