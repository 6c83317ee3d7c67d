// The OPPANEL resource type.
#include "ChannelDeps.h"
#include "Resources.h"

int OpPanel_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("OPPANEL");
}
