// The EXPMODUPGRADE resource type.
#include "Resources.h"

int ExpModUpgrade_Init() {
  // PENDING: not built yet
  return 0;
}
