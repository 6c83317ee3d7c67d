// The SUMMARY resource type.
#include "Resources.h"

int Summary_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("SUMMARY", RES_REF_SUMMARY, "Summary");
}

int Summary_DeleteForApplication([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int Summary_DeleteForParentSummary([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int Summary_ParseRefPath([[maybe_unused]] const char** cursor) {
  // PENDING: not built yet
  return -1;
}

int Summary_IsInApplication([[maybe_unused]] int index, [[maybe_unused]] int appIndex) {
  // PENDING: not built yet
  return 0;
}
