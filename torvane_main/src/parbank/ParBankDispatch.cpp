#include "ParBank.h"

const ParBankRegisterFn* ParBank_GetRegisterList() {
  // PENDING: not built yet
  static const ParBankRegisterFn list[] = {nullptr};
  return list;
}
int ParBank_Init(const ParBankRegisterFn*, int) {
  // PENDING: not built yet
  return 0;
}
int ParBank_ReadRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  return 0;
}
int ParBank_WriteRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  return 0;
}
int ParBank_BackupRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  return 0;
}
int ParBank_RestoreEraseRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  return 0;
}
int ParBank_CheckTableRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  return 0;
}
int ParBank_PostInitRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  return 0;
}
int ParBank_RestoreRequest(uint8_t*, uint32_t, uint32_t) {
  // PENDING: not built yet
  return 0;
}
int ParBank_WriteRequestStep() {
  // PENDING: not built yet
  return 0;
}
