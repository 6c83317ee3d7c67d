// The EXPMODPACKET resource type.
#include "Resources.h"
#include "ExpModPacket.h"

int ExpModPacket_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("EXPMODPACKET");
}

int ExpModPacket_ParseFile(const char*, int, int, int) {
  // PENDING: not built yet
  return -6;
}

int ExpModPacket_FindByFileRes(int, int) {
  // PENDING: not built yet
  return 0;
}

int ExpModPacket_Delete(int) {
  // PENDING: not built yet
  return -1;
}
