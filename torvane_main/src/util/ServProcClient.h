// The main program's side of the service process's socket. A caller runs one whole sequence
// under the client lock: connect, one request (the service process reads one per connection),
// disconnect.
#pragma once

#include <cstddef>

constexpr int SERVPROC_NO_ANSWER = 3;

int ServProcInterf_Init();
// 1 when connected (the client lock stays held until ServProcInterf_Disconnect), 0 when not.
int ServProcInterf_ConnectClientSocket();
// Sends one command and returns the answer's status, or SERVPROC_NO_ANSWER. The answer's text
// (at most 15 characters) goes to text when textSize > 0.
int ServProcInterf_Request(int command, char* text, int textSize);
void ServProcInterf_Disconnect();

// Test seam: how long a request waits for the whole answer (5000 ms unless changed).
void ServProcInterf_SetAnswerTimeout(int ms);
