// The module's two parameter-bank exchanges: the session check (request type 5), which also
// gives the session's access level, and the activity write that counts an upload and keeps the
// session alive.
#pragma once

#include <cstdint>
#include <string_view>

constexpr int AUTHSESSION_ID_MAX = 32;
// Only the reply's status word is used; the buffer still takes a short reply whole.
constexpr uint32_t AUTHSESSION_ANSWER_SIZE = 179;
// lighttpd serves every client from one loop: a silent main program must not stall it for long.
constexpr int AUTHSESSION_TIMEOUT_S = 5;
// Result when the answer buffer could not be allocated (beside 0, 408 and -1 of the client).
constexpr int AUTHSESSION_NO_MEMORY = -2;

// Level a session needs for the backups and the SD card's files: they hold every user's password
// digest and the mail accounts' passwords, so only the level that may make backups gets them.
constexpr uint32_t AUTHSESSION_BACKUP_LEVEL = 100;

// Asks whether the session is alive for this client address (at most 15 characters are sent);
// a successful check also refreshes the session's last access. Result of the client (0, 408, -1)
// or AUTHSESSION_NO_MEMORY; *status is the reply's status word when the result is 0. A live
// session's answer carries its access level, which goes to *level when it is set (0 when the
// answer has none).
int AuthSession_Check(const char* sessionId, const char* clientAddress, uint32_t* status, uint32_t* level = nullptr);

// The access level a request for this clean URL path needs beyond a live session: the backup
// folder and the SD card's folder need AUTHSESSION_BACKUP_LEVEL, everything else 0.
uint32_t AuthSession_PathLevel(std::string_view path);

// Sends the SYSTEM command "UploadCounter" under the session, from the client address (the bank
// honours a session only from the address that logged in). Same results as the check.
int AuthSession_Activity(const char* sessionId, const char* clientAddress, uint32_t* status);
