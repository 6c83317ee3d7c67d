// The LOGVALUE resource type.
#include "ChannelDeps.h"
#include "Resources.h"

int LogValue_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("LOGVALUE", RES_REF_LOGVALUE, "LogValue");
}

int LogValue_DeleteForChannel([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int LogValue_FindByPath([[maybe_unused]] const char** cursor) {
  // PENDING: not built yet
  return -1;
}

int LogValue_BelongsToApplication([[maybe_unused]] int index, [[maybe_unused]] int appIndex) {
  // PENDING: not built yet
  return 0;
}

void LogValue_SampleChannels(const double*, int) {
  // PENDING: not built yet
}
