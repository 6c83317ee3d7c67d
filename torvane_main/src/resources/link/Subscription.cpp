// The SUBSCRIPTION resource type.
#include "Resources.h"

int Subscription_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("SUBSCRIPTION");
}

int Subscription_DeleteByShare([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}
