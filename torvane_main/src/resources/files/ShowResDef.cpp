// The SHOWRESDEF resource type.
#include "ChannelDeps.h"
#include "Resources.h"

int ShowResDef_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_TYPE("SHOWRESDEF");
}

int ShowResDef_DeleteForParent([[maybe_unused]] int refType, [[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int ShowResDef_FindByParent(int, int) {
  // PENDING: not built yet
  return 0;
}

int ShowResDef_New(int, int, void*, int, int) {
  // PENDING: not built yet
  return -1;
}

int ShowResDef_FormatValueForParent(int, int, char*, int, double) {
  // PENDING: not built yet
  return 0;
}
int ShowResDef_CorrectFaultyList(int, int, int, const char*, const char*) {
  // PENDING: not built yet
  return 0;
}
