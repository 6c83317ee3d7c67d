// The EXPMODPACKET resource type.
#include "Resources.h"

int ExpModPacket_Init() {
  // PENDING: not built yet
  return 0;
}
