// The CONNECTION resource type.
#include "Resources.h"

int Connection_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("CONNECTION");
}

int Connection_AppendDependentDeletes([[maybe_unused]] int refType, [[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

void Connection_TransferAppChannels([[maybe_unused]] int app) {
  // PENDING: not built yet
}
