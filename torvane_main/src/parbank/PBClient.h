// The main program's own threads (the companion link, the support functions) reaching the unit's
// parameter bank as an internal service: a session made by the local service login, requests sent
// with an access level the caller chooses (request type + 128, accepted only from the controller's
// own user), replies collected into a buffer or left on the open socket for the caller to stream;
// and the log-database sockets for streamed log requests.
//
// None of these calls logs; they report through their results and the callers log. A session is
// used by one thread at a time; every call opens its own connection and closes it or hands it over.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "PBUtils.h"

// The log request of PBClient_OpenLogSocket: the text goes with the log-socket framing (a 12-byte
// header with the text's length and the answer capacity, then the text).
struct PBClient_LogRequest {
  const char* socketPath;  // e.g. "/tmp/DataLog_socket" (mapped below the root here)
  const char* text;
  int textLength;          // with its NUL
  uint8_t* answerHeader;   // 12 bytes for the caller's first answer header
  uint32_t answerCapacity;
  int timeoutSeconds;
};

void PBClient_ClearSession(PBUtils_Session* session);
// 1 logged in (id and language stored); 0 with the session marked logged out.
int PBClient_Login(PBUtils_Session* session, const char* language);
// 1 logged out (or it was not logged in); 0 when the exchange failed or was refused.
int PBClient_Logout(PBUtils_Session* session);
// Sends text as type + 128 with the access level and reads the 64-byte reply header into
// replyHeader, leaving the connection in *socketOut. The reply status; 400 when the exchange
// failed, 401 when no login could be had. A 401 of the bank (the session was forgotten) logs in
// again and sends once more.
int PBClient_Forward(const char* language, const char* text, uint32_t type, int timeoutSeconds, uint8_t* replyHeader,
                     uint32_t capacity, uint32_t accessLevel, PBUtils_Session* session, int* socketOut);
// PBClient_Forward and the reply body into buffer (not terminated); 408 when a wait ends without
// data, 400 on a broken read; otherwise the reply status. The body is cut at the capacity.
int PBClient_Ask(const char* language, const char* text, uint32_t type, int timeoutSeconds, char* buffer,
                 uint32_t capacity, uint32_t accessLevel, PBUtils_Session* session);
// 0 with the open socket in *socketOut; -1 missing argument, -2 no socket, 408 not reachable,
// -3 / -4 header / text not sent, 401 no login.
int PBClient_OpenLogSocket(const PBClient_LogRequest* request, int* socketOut, const char* language,
                           PBUtils_Session* session);
// Exactly count bytes within the time-out: count, or -1.
int PBClient_ReadLogSocket(int socket, uint8_t* buffer, int count, timeval* timeout);
