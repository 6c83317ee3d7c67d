// The parameter bank's start and its request dispatch, as the application motor calls them.
#pragma once

#include <cstdint>

// A resource type's register function; the start list ends with a null entry.
typedef int (*ParBankRegisterFn)();

// The system's fixed start list of register functions.
const ParBankRegisterFn* ParBank_GetRegisterList();
int ParBank_Init(const ParBankRegisterFn* registerList, int writeStepEvent);
int ParBank_ReadRequest(uint8_t* request, uint32_t length, uint32_t type);
int ParBank_WriteRequest(uint8_t* request, uint32_t length, uint32_t type);
int ParBank_BackupRequest(uint8_t* request, uint32_t length, uint32_t type);
int ParBank_RestoreEraseRequest(uint8_t* request, uint32_t length, uint32_t type);
int ParBank_CheckTableRequest(uint8_t* request, uint32_t length, uint32_t type);
int ParBank_PostInitRequest(uint8_t* request, uint32_t length, uint32_t type);
int ParBank_RestoreRequest(uint8_t* request, uint32_t length, uint32_t type);
int ParBank_WriteRequestStep();
