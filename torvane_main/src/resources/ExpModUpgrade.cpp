// The EXPMODUPGRADE resource type.
#include "Resources.h"

int ExpModUpgrade_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("EXPMODUPGRADE");
}
