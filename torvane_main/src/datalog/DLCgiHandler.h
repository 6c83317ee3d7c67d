// The socket side of the data log: requests on "/tmp/DataLog_socket" read logged values as JSON
// or as a table, one request at a time on connection 4, answered in chunks.
#pragma once

#include <cstdint>

#include "DLDBHandler.h"

constexpr int DLCGI_REQUEST_SIZE = 512;
constexpr unsigned DLCGI_RESPONSE_LIMIT = 50000;
constexpr unsigned DLCGI_CLOSING_RESERVE = 10;

int DLCgiHandler_Init(char* busy);
int DLCgiHandler_Stop();
int DLCgiHandler_Destroy();
void* DLCgiHandler_MotorThread(void* arg);
int DLCgiHandler_SetResponseLimit(unsigned limit);  // 100..50000 before start, else -1
int DLCgiHandler_SetConnection(int connection);     // -1 while running

// The request callback: a text of 19 bytes or fewer, or one that does not parse, gets an empty answer.
void DLCgiHandler_Request(const uint8_t* text, uint32_t length);
// 1 when the request text is valid; the parsed request is kept for the answer.
int DLCgiHandler_ParseRequest(const char* text, unsigned length);
const GetLogsRequest* DLCgiHandler_GetRequest();
// The reply producer and done step of the socket server, callable on their own (tests).
void CGI_GetResponseData(uint32_t capacity, uint8_t* more);
const char* DLCgiHandler_ChunkData(int* length);
void DLCgiHandler_Done();
// Test seam: how long the answer waits for a busy update side at most (ms).
void DLCgiHandler_SetBusyWaitLimit(int ms);
