// The data-sharing requests served on the application motor.
#pragma once

#include <cstdint>

int ShareCom_ShareImportRequest(uint8_t* request, uint32_t length, uint32_t type);
int ShareCom_ShareExportRequest(uint8_t* request, uint32_t length, uint32_t type);
int ShareCom_SubscriptionExportRequest(uint8_t* request, uint32_t length, uint32_t type);
// Stops the data-sharing thread, and waits until it has ended.
int ShareCom_Stop();
int ShareCom_WaitForStop();
