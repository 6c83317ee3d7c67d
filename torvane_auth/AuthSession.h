// The module's two parameter-bank exchanges: the session check (request type 5) and the activity
// write that counts an upload and keeps the session alive.
#pragma once

#include <cstdint>

constexpr int AUTHSESSION_ID_MAX = 32;
// Only the reply's status word is used; the buffer still takes a short reply whole.
constexpr uint32_t AUTHSESSION_ANSWER_SIZE = 179;
// lighttpd serves every client from one loop: a silent main program must not stall it for long.
constexpr int AUTHSESSION_TIMEOUT_S = 5;
// Result when the answer buffer could not be allocated (beside 0, 408 and -1 of the client).
constexpr int AUTHSESSION_NO_MEMORY = -2;

// Asks whether the session is alive for this client address (at most 15 characters are sent);
// a successful check also refreshes the session's last access. Result of the client (0, 408, -1)
// or AUTHSESSION_NO_MEMORY; *status is the reply's status word when the result is 0.
int AuthSession_Check(const char* sessionId, const char* clientAddress, uint32_t* status);

// Sends the SYSTEM command "UploadCounter" under the session. Same results as the check.
int AuthSession_Activity(const char* sessionId, uint32_t* status);
