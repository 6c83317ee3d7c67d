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

int Connection_GetMaxIndex() {
  // PENDING: not built yet
  return 0;
}

int Connection_GetChannelApps([[maybe_unused]] int index, [[maybe_unused]] int* sourceApp,
                              [[maybe_unused]] int* targetApp) {
  // PENDING: not built yet
  return 0;
}

void Connection_TransferAppChannels([[maybe_unused]] int app) {
  // PENDING: not built yet
}
