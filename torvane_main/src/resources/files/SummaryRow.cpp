// The SUMMARYROW resource type.
#include "Resources.h"

int SummaryRow_Init() {
  // PENDING: not built yet
  return PARBANK_REGISTER_PENDING_REF_TYPE("SUMMARYROW", RES_REF_SUMMARYROW, "SummaryRow");
}

int SummaryRow_DeleteForSummary([[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int SummaryRow_DeleteForResource([[maybe_unused]] int refType, [[maybe_unused]] int index, [[maybe_unused]] PutRequestItem** chain) {
  // PENDING: not built yet
  return 1;
}

int SummaryRow_ParseRefPath([[maybe_unused]] const char** cursor) {
  // PENDING: not built yet
  return -1;
}
