// The data-sharing requests the application motor serves (request types 15, 16 and 17): each
// takes the request buffer (the 64-byte header, then the body), the body length and the type, and
// sets the reply.
#pragma once

#include <cstdint>

int ShareCom_ShareImportRequest(uint8_t* request, uint32_t length, uint32_t type);
int ShareCom_ShareExportRequest(uint8_t* request, uint32_t length, uint32_t type);
int ShareCom_SubscriptionExportRequest(uint8_t* request, uint32_t length, uint32_t type);

// The import of the cache a hand-over token names: the code the import answers (0, 94, 95, 96 or
// the transfer's own error); 94 when the token is not the one the exchange thread waits with.
int ShareRequests_Import(uint32_t token);
