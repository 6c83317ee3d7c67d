#include "MBusPending.h"

void MBus_Tools_Init() {
  // PENDING: not built yet
}

int MBus_Tools_ScanPrimary(int, long, unsigned char, int, int, unsigned char, int) {
  // PENDING: not built yet
  return 2;
}
int MBus_Tools_ScanSecondary(int, long, unsigned char, int, const char*, unsigned char, int) {
  // PENDING: not built yet
  return 2;
}
int MBus_Tools_Probe(int, long, unsigned char, const char*) {
  // PENDING: not built yet
  return 2;
}
int MBus_Tools_SwitchBaudrate(int, long, unsigned char, const char*, long, unsigned char, int) {
  // PENDING: not built yet
  return 2;
}
int MBus_Tools_SetPrimaryAddress(int, long, unsigned char, const char*, int, unsigned char, int) {
  // PENDING: not built yet
  return 2;
}
int MBus_Tools_Stop(int) {
  // PENDING: not built yet
  return 2;
}
int MBus_Tools_Clear_Result(int) {
  // PENDING: not built yet
  return 2;
}
