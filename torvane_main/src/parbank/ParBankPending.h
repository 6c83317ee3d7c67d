// The parameter bank's socket server, request pool, reply machinery and database connections, as
// the application motor starts and serves them.
#pragma once

#include <cstdint>

int PBInterf_Init(int requestEvent, int failureEvent);
int PBInterf_StartThread(int priority);
uint8_t* PBInterf_GetRequest(uint32_t* bodyLength, uint32_t* requestType);
int PBInterf_Shutdown();
void PBInterf_PrintStat();
int PBReqCommon_InitPool();
int PBReqReply_Init(int dbDoneEvent, int replyThreadPriority, int flag, int continueOutputEvent, int continueRamEvent);
int PBReqReply_Continue();
int PBReqReply_ContinueDbReply();
int PBReqReply_ContinueRamReply();
int DBInterf_Open(int number);
int DBInterf_Close(int number);
int DBInterf_CheckClearLogFlags();
