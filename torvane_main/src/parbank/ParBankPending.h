// The parameter bank's reply machinery, as the application motor starts and continues it.
#pragma once

int PBReqReply_Init(int dbDoneEvent, int replyThreadPriority, int flag, int continueOutputEvent, int continueRamEvent);
int PBReqReply_Continue();
int PBReqReply_ContinueDbReply();
int PBReqReply_ContinueRamReply();
