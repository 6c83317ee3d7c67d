// The data-sharing requests the application motor serves (request types 15, 16 and 17): each
// takes the request buffer (the 64-byte header, then the body), the body length and the type, and
// sets the reply.
#pragma once

#include <cstdint>

int ShareCom_ShareImportRequest(uint8_t* request, uint32_t length, uint32_t type);
int ShareCom_ShareExportRequest(uint8_t* request, uint32_t length, uint32_t type);
int ShareCom_SubscriptionExportRequest(uint8_t* request, uint32_t length, uint32_t type);
