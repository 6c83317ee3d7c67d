// The main program's own client of its parameter bank: logs in as the local internal service,
// sends request texts with the session id (logging in again when needed), creates, edits and
// deletes resources and checks the JSON replies of write requests. Beside it, small tools for reply
// texts made of key:value pairs.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

struct PBUtils_Session {
  char sessionId[33];  // empty when not logged in
  char language[10];
  uint8_t loggedIn;
};

struct PBUtils_ReplyCheck {
  int32_t parseErrors;
  int32_t verifyErrors;
  int32_t execErrors;
  int32_t code;   // Code of the RESULT element examined last
  int32_t index;  // i of the first RESULT element
};

// Reply-check outcomes.
constexpr int PBUTILS_OK = 0;
constexpr int PBUTILS_RESULT_ERROR = 4;
constexpr int PBUTILS_JSON_ERROR = 5;

void PBUtils_ClearSession(PBUtils_Session* session);
int PBUtils_Login(PBUtils_Session* session, const char* language);
int PBUtils_Logout(PBUtils_Session* session);

// The reply status (200 on success), or 400 when no exchange took place. The reply buffer holds
// the reply text (or is empty). One failed attempt is repeated once, after a fresh login.
int PBUtils_Send(PBUtils_Session* session, const char* language, const char* request, uint32_t type,
                 int timeLimitSeconds, char* reply, uint32_t capacity);
// The same with type + 128 and the access-level word, so that the request runs at that level.
int PBUtils_SendWithAccessLevel(PBUtils_Session* session, const char* language, const char* request, uint32_t type,
                                int timeLimitSeconds, char* reply, uint32_t capacity, uint32_t accessLevel);
// Receives only the 64-byte reply header into replyHeader and leaves the connection open in
// *socketOut for the caller to read the text and close (also when the status is not 200).
int PBUtils_SendWithAccessLevel_ReceiveHeader(PBUtils_Session* session, const char* language, const char* request,
                                              uint32_t type, int timeLimitSeconds, uint8_t* replyHeader,
                                              uint32_t accessLevel, int* socketOut);
// One attempt each of the senders above.
int trySend(PBUtils_Session* session, const char* language, const char* request, uint32_t type,
            int timeLimitSeconds, char* reply, uint32_t capacity);
int trySendWithAccesslevel(PBUtils_Session* session, const char* language, const char* request, uint32_t type,
                           int timeLimitSeconds, char* reply, uint32_t capacity, uint32_t accessLevel);

// Request texts that carry values from outside are built here, never by hand: a text value goes
// inside double quotes with the request language's escapes (\" and \\, control characters as
// \n, \t, ... or \u00XX), so it cannot end its string or add an assignment of its own; names
// must be names.
// 1 when name can stand as a type keyword: upper-case letters, digits and "_" only; else 0.
int PBUtils_IsTypeName(const char* name);
// 1 when name can stand as a column name: a letter or "_", then letters, digits and "_"; else 0.
int PBUtils_IsKeyName(const char* name);
// The value between double quotes, escaped, into out (size bytes, NUL included). The length
// written, or -1 (nothing usable written) when it does not fit.
int PBUtils_QuoteText(const char* value, char* out, size_t size);
// Append "key=\"value\";" or "key=value;" to the assignment list in list (a text in a buffer of
// size bytes). 0, or -1 with the list unchanged for a key that is no name or a list that is full.
int PBUtils_AddTextValue(char* list, size_t size, const char* key, const char* value);
int PBUtils_AddIntValue(char* list, size_t size, const char* key, long value);

// Index of the new resource (1 or more), or -1. The type name must be a type keyword; the
// assignments are a list made with the PBUtils_Add*Value builders.
int PBUtils_CreateResource(PBUtils_Session* session, const char* language, const char* typeName,
                           const char* assignments);
// 0; -1 on a local failure (a type name that is no type keyword included) or a malformed reply;
// otherwise the failing Code.
int PBUtils_DeleteResource(PBUtils_Session* session, const char* language, const char* typeName, int index);
// 0; -1 on a local failure; otherwise the outcome 4 or 5.
int PBUtils_EditMultiResources(PBUtils_Session* session, const char* language, const char* request);

int PBUtils_ReadErrorCounts(json_t* reply, PBUtils_ReplyCheck* check);
int PBUtils_CheckNewReply(json_t* reply, PBUtils_ReplyCheck* check);
int PBUtils_CheckReplyCodes(json_t* reply, PBUtils_ReplyCheck* check);
const char* PBUtils_OutcomeName(int outcome);

char* PBUtils_StripQuotes(char* text);
int PBUtils_CountKeyValue(const char* text, const char* key, const char* value);
// A new allocation (free() it) or null. size 0: exact; 1..255: that much extra room; above 255:
// the total size wanted (a value that long or longer gives null).
char* PBUtils_GetKeyValue(const char* text, const char* key, unsigned size);
// 1 replaced, 0 key absent, -1 error. size is the text's buffer size (0: it may not grow).
int PBUtils_SetKeyValue(char* text, const char* key, const char* newValue, unsigned size);
