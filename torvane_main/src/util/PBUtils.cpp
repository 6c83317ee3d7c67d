/*
 * Speaks to the parameter bank in framed messages: a session logs in with an empty user and a
 * loopback address, and each sender goes through pbUtils_Prepare, which logs out on a change of
 * language and logs in when no session id is held. A failed exchange or a non-200 status clears
 * loggedIn, so the retry in PBUtils_Send and later calls log in afresh. Write replies are JSON
 * whose error counts and RESULT codes the checks read into a PBUtils_ReplyCheck; the builders keep
 * outside values from breaking a request, and the key:value tools scan texts with pbUtils_FindKey.
 */
#include "PBUtils.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "PBInterf.h"
#include "SockUtil.h"

namespace {
// Header types for logout, write and service login; the access-level senders add PBINTERF_TYPE_AL
// to whatever type they are given.
constexpr uint32_t pbUtilsTypeLogout = 4;
constexpr uint32_t pbUtilsTypeWrite = 6;
constexpr uint32_t pbUtilsTypeServiceLogin = 12;
constexpr int pbUtilsLoginBodySize = 92;  // user 33, password 33, address 16, language 10
// Login and logout wait 5 seconds for a reply of up to 1024 bytes; write requests wait 30 seconds
// with room for 2048, header included.
constexpr int pbUtilsSessionSeconds = 5;
constexpr uint32_t pbUtilsSessionCapacity = 1024;
constexpr int pbUtilsWriteSeconds = 30;
constexpr uint32_t pbUtilsWriteCapacity = 2048;
// A create request of 4096 characters or more, or a delete request of 256 or more, is refused
// rather than cut.
constexpr size_t pbUtilsCreateBuffer = 4096;
constexpr size_t pbUtilsDeleteBuffer = 256;

// Copies at most size - 1 characters and always terminates; a null src gives an empty string, and
// size must be at least 1.
void pbUtils_Copy(char* dst, size_t size, const char* src) {
  size_t n = src ? strnlen(src, size - 1) : 0;
  memcpy(dst, src ? src : "", n);
  dst[n] = '\0';
}

// The header starts zeroed, so fields not set here, the access level among them, go out as 0
// unless the caller fills them.
PBInterfHeader pbUtils_Header(uint32_t type, uint32_t length, const char* credential) {
  PBInterfHeader h{};
  h.magic = PBINTERF_MAGIC;
  h.type = type;
  h.length = length;
  pbUtils_Copy(h.credential, sizeof h.credential, credential);
  return h;
}

// The status word sits at byte 8 of the reply header, little-endian; the total length is at byte
// 4.
uint32_t pbUtils_Status(const uint8_t* reply) { return SockUtil_GetLE32(reply + 8); }

// Steps shared by the one-attempt senders: change of language, login when needed, the header.
int pbUtils_Prepare(PBUtils_Session* s, const char* language, const char* request, uint32_t type,
                    PBInterfHeader* h) {
  // 400 stands for every local failure: no session, no request, or a login that did not succeed. A
  // session opened in another language is closed first so the login uses the new one, and the
  // header length counts the request text without its NUL.
  if (!s || !request) return 400;
  if (!language) language = "";
  if (s->loggedIn == 1 && strncmp(s->language, language, sizeof s->language) != 0) PBUtils_Logout(s);
  if (s->loggedIn != 1 || s->sessionId[0] == '\0') {
    if (!PBUtils_Login(s, language)) return 400;
  }
  *h = pbUtils_Header(type, static_cast<uint32_t>(strlen(request)), s->sessionId);
  return 0;
}

// One exchange. On success the reply buffer holds only the reply text; on a transport failure it
// is empty and 400 returns; on another status the text is kept and the status returns, and both
// failures clear loggedIn so the next attempt logs in again.
int pbUtils_Attempt(PBUtils_Session* s, const char* language, const char* request, uint32_t type, int seconds,
                    char* reply, uint32_t capacity, bool withLevel, uint32_t level) {
  if (!reply || capacity == 0) return 400;
  PBInterfHeader h;
  // The level word is set after pbUtils_Prepare because that builds a zeroed header.
  if (pbUtils_Prepare(s, language, request, withLevel ? type + PBINTERF_TYPE_AL : type, &h) != 0) return 400;
  h.accessLevel = level;
  reply[0] = '\0';
  timeval tv{seconds, 0};
  int rc = PBInterf_AskAndWait(request, &h, reinterpret_cast<uint8_t*>(reply), capacity, &tv);
  if (rc != 0) {
    TVLOG_ERROR("AskandWait failed. %d", rc);
    reply[0] = '\0';
    s->loggedIn = 0;
    return 400;
  }
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(reply);
  uint32_t status = pbUtils_Status(raw);
  uint32_t length = SockUtil_GetLE32(raw + 4);
  // The text is taken up to what arrived; a reply cut at the capacity is terminated here.
  uint32_t text = length > PBINTERF_HEADER_SIZE ? length - PBINTERF_HEADER_SIZE : 0;
  // The length word counts the header: a length of 100 gives 36 text bytes, and with a capacity of
  // 80 only 16 are kept, so reply[text] stays inside the buffer.
  if (text > capacity - PBINTERF_HEADER_SIZE) text = capacity - PBINTERF_HEADER_SIZE;
  memmove(reply, reply + PBINTERF_HEADER_SIZE, text);
  reply[text] = '\0';
  if (status == 200) return 200;
  TVLOG_ERROR("Wrong answer from parbank: %u", status);
  s->loggedIn = 0;
  return static_cast<int>(status);
}

// Sends a write request and parses the JSON reply. The value (release it), or null after logging.
json_t* pbUtils_WriteRequest(PBUtils_Session* s, const char* language, const char* request) {
  // Goes through PBUtils_Send, so one failed exchange is retried once after a fresh login.
  char reply[pbUtilsWriteCapacity];
  int status = PBUtils_Send(s, language, request, pbUtilsTypeWrite, pbUtilsWriteSeconds, reply, sizeof reply);
  if (status != 200) {
    TVLOG_ERROR("PBUtils_Send() returned with error %d!", status);
    return nullptr;
  }
  json_t* root = json_loads(reply, 0, nullptr);
  // A reply that parses but is not an object is released and treated like a parse failure.
  if (!root || !json_is_object(root)) {
    TVLOG_ERROR("PBUtils_Send() returned a non json string!");
    json_decref(root);
    return nullptr;
  }
  return root;
}

// code stays -1 when no Code was read. Callers pass only outcomes 4 or 5, so the name given to %s
// is never null.
void pbUtils_LogOutcome(int outcome, const PBUtils_ReplyCheck& c) {
  if (c.code != -1)
    TVLOG_ERROR("PBUtils_Send() returned with %s error. Code %d!", PBUtils_OutcomeName(outcome), c.code);
  else
    TVLOG_ERROR("PBUtils_Send() returned with %s error but without code!", PBUtils_OutcomeName(outcome));
}

// Reads an integer member. 1 and *out set, or 0 when it is missing or not an integer.
int pbUtils_Int(json_t* obj, const char* name, int32_t* out) {
  // A missing member gives null, which json_is_integer rejects, so *out keeps its value.
  json_t* v = json_object_get(obj, name);
  if (!json_is_integer(v)) return 0;
  *out = static_cast<int32_t>(json_integer_value(v));
  return 1;
}

// Null unless all three error counts are integers and RESULT is a non-empty array; c is filled by
// PBUtils_ReadErrorCounts either way.
json_t* pbUtils_Results(json_t* reply, PBUtils_ReplyCheck* c) {
  if (PBUtils_ReadErrorCounts(reply, c) != PBUTILS_OK) return nullptr;
  json_t* r = json_object_get(reply, "RESULT");
  return json_is_array(r) && json_array_size(r) > 0 ? r : nullptr;
}

bool pbUtils_IsIdentChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Finds the next occurrence of key, at or after from, that stands as a whole key: at the start of
// the text or behind a character that cannot be part of a name, and followed by ':' (white space
// allowed between), so that "Id" never finds "ClientId". The value runs from behind the ':' and
// its white space up to the next ',' or '}'. Returns the occurrence, or null; *malformed is set
// when the value is empty or has no end. text is the start of the whole text.
const char* pbUtils_FindKey(const char* text, const char* from, const char* key, const char** valueStart,
                            const char** terminator, bool* malformed) {
  size_t keyLen = strlen(key);
  *malformed = false;
  // Each miss resumes the search behind the rejected occurrence. For "ClientId:7,Id:3}" and key
  // Id, the first hit follows 't' and is skipped; the second follows ',' and gives the value 3,
  // ended by '}'.
  for (const char* q = strstr(from, key); q; q = strstr(q + keyLen, key)) {
    if (q > text && pbUtils_IsIdentChar(q[-1])) continue;
    const char* p = q + keyLen;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    // A key not followed by ':', as in "Ids", is no match.
    if (*p != ':') continue;
    p++;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    // White space before the terminator stays in the value, so "Id: 3 ," gives "3 ".
    const char* v = p;
    while (*p && *p != ',' && *p != '}') p++;
    *malformed = p == v || *p == '\0';
    *valueStart = v;
    *terminator = p;
    return q;
  }
  return nullptr;
}
}  // namespace

// Resets local state only; nothing is sent to the bank.
void PBUtils_ClearSession(PBUtils_Session* s) {
  if (!s) return;
  s->sessionId[0] = '\0';
  s->language[0] = '\0';
  s->loggedIn = 0;
}

int PBUtils_Login(PBUtils_Session* s, const char* language) {
  if (!s) return 0;
  // calloc leaves user and password (bytes 0 to 65) empty and every field terminated; only the
  // address at 66 and the language at 82 are filled.
  char* body = static_cast<char*>(calloc(1, pbUtilsLoginBodySize));
  if (!body) {
    TVLOG_ERROR("%s", "calloc returned null!");
    return 0;
  }
  pbUtils_Copy(body + 66, 16, "127.0.0.1");
  pbUtils_Copy(body + 82, 10, language);
  // A login carries no credential; the session id comes back as the first 33 bytes of the reply
  // text.
  PBInterfHeader h = pbUtils_Header(pbUtilsTypeServiceLogin, pbUtilsLoginBodySize, "");
  uint8_t reply[pbUtilsSessionCapacity];
  timeval tv{pbUtilsSessionSeconds, 0};
  int rc = PBInterf_AskAndWait(body, &h, reply, sizeof reply, &tv);
  free(body);
  if (rc != 0) {
    TVLOG_ERROR("AskandWait failed. %d", rc);
    return 0;
  }
  uint32_t status = pbUtils_Status(reply);
  if (status != 200) {
    TVLOG_ERROR("Wrong answer from parbank. %d", static_cast<int>(status));
    return 0;
  }
  // Copied at full width and terminated in the last byte, so a 32-character id fits whole and a
  // longer one is cut.
  memcpy(s->sessionId, reply + PBINTERF_HEADER_SIZE, sizeof s->sessionId);
  s->sessionId[sizeof s->sessionId - 1] = '\0';
  s->loggedIn = 1;
  // The language is kept so pbUtils_Prepare can tell when a request needs a session in another
  // one.
  pbUtils_Copy(s->language, sizeof s->language, language);
  return 1;
}

int PBUtils_Logout(PBUtils_Session* s) {
  // Nothing to close counts as success: without a live session only the local fields are cleared
  // and nothing is sent.
  if (!s) return 1;
  if (s->loggedIn != 1 || s->sessionId[0] == '\0') {
    s->sessionId[0] = '\0';
    s->loggedIn = 0;
    return 1;
  }
  PBInterfHeader h = pbUtils_Header(pbUtilsTypeLogout, 0, s->sessionId);
  uint8_t reply[pbUtilsSessionCapacity];
  timeval tv{pbUtilsSessionSeconds, 0};
  int rc = PBInterf_AskAndWait(nullptr, &h, reply, sizeof reply, &tv);
  // After a failed exchange or status the session fields stay as they were and 0 returns.
  if (rc != 0) {
    TVLOG_ERROR("AskandWait failed. %d", rc);
    return 0;
  }
  uint32_t status = pbUtils_Status(reply);
  if (status != 200) {
    TVLOG_ERROR("Wrong answer from parbank. %d", static_cast<int>(status));
    return 0;
  }
  s->sessionId[0] = '\0';
  s->loggedIn = 0;
  return 1;
}

// Single attempts; each goes through pbUtils_Prepare and may log in.
int trySend(PBUtils_Session* s, const char* language, const char* request, uint32_t type, int seconds, char* reply,
            uint32_t capacity) {
  return pbUtils_Attempt(s, language, request, type, seconds, reply, capacity, false, 0);
}

int trySendWithAccesslevel(PBUtils_Session* s, const char* language, const char* request, uint32_t type, int seconds,
                           char* reply, uint32_t capacity, uint32_t level) {
  return pbUtils_Attempt(s, language, request, type, seconds, reply, capacity, true, level);
}

int PBUtils_Send(PBUtils_Session* s, const char* language, const char* request, uint32_t type, int seconds,
                 char* reply, uint32_t capacity) {
  // Any result other than 200, a local 400 included, leads to a second attempt; when an exchange
  // took place the first one cleared loggedIn, so pbUtils_Prepare logs in again. The second result
  // is returned as it is.
  int rc = trySend(s, language, request, type, seconds, reply, capacity);
  if (rc == 200) return rc;
  TVLOG_ERROR("First call to AskandWait() failed, trying again.");
  return trySend(s, language, request, type, seconds, reply, capacity);
}

int PBUtils_SendWithAccessLevel(PBUtils_Session* s, const char* language, const char* request, uint32_t type,
                                int seconds, char* reply, uint32_t capacity, uint32_t level) {
  // Same retry rule as PBUtils_Send.
  int rc = trySendWithAccesslevel(s, language, request, type, seconds, reply, capacity, level);
  if (rc == 200) return rc;
  TVLOG_ERROR("First call to AskandWait() failed, trying again.");
  return trySendWithAccesslevel(s, language, request, type, seconds, reply, capacity, level);
}

int PBUtils_SendWithAccessLevel_ReceiveHeader(PBUtils_Session* s, const char* language, const char* request,
                                              uint32_t type, int seconds, uint8_t* replyHeader, uint32_t level,
                                              int* socketOut) {
  // One attempt with no retry. *socketOut is reset to -1 first, so it reads -1 after a failure in
  // pbUtils_Prepare.
  if (!replyHeader || !socketOut) return 400;
  *socketOut = -1;
  PBInterfHeader h;
  if (pbUtils_Prepare(s, language, request, type + PBINTERF_TYPE_AL, &h) != 0) return 400;
  h.accessLevel = level;
  timeval tv{seconds, 0};
  // Only PBINTERF_HEADER_SIZE bytes are read; the reply text is left on the connection.
  int rc = PBInterf_AskAndWaitNoClose(request, &h, replyHeader, PBINTERF_HEADER_SIZE, &tv, socketOut);
  if (rc != 0) {
    TVLOG_ERROR("PBUtils_SendWithAccessLevel_ReceiveHeader failed. %d", rc);
    s->loggedIn = 0;
    return 400;
  }
  // A non-200 status also clears loggedIn, while the socket in *socketOut stays open for the
  // caller.
  uint32_t status = pbUtils_Status(replyHeader);
  if (status == 200) return 200;
  TVLOG_ERROR("Wrong answer from parbank: %u", status);
  s->loggedIn = 0;
  return static_cast<int>(status);
}

// Resets every field first (counts and code to -1, index to 0), so after any outcome c shows -1
// for what was not read. Only the presence of the three counts as integers decides the outcome;
// their values are stored for the caller.
int PBUtils_ReadErrorCounts(json_t* reply, PBUtils_ReplyCheck* c) {
  *c = PBUtils_ReplyCheck{-1, -1, -1, -1, 0};
  if (!pbUtils_Int(reply, "ParseErrors", &c->parseErrors) || !pbUtils_Int(reply, "VerifyErrors", &c->verifyErrors) ||
      !pbUtils_Int(reply, "ExecErrors", &c->execErrors))
    return PBUTILS_JSON_ERROR;
  return PBUTILS_OK;
}

// Only the first RESULT element is examined: its Code must be an integer and 0, and its optional
// "i" gives the index, which stays 0 when absent.
int PBUtils_CheckNewReply(json_t* reply, PBUtils_ReplyCheck* c) {
  json_t* results = pbUtils_Results(reply, c);
  if (!results) return PBUTILS_JSON_ERROR;
  json_t* first = json_array_get(results, 0);
  if (!pbUtils_Int(first, "Code", &c->code)) return PBUTILS_JSON_ERROR;
  if (c->code != 0) return PBUTILS_RESULT_ERROR;
  pbUtils_Int(first, "i", &c->index);
  return PBUTILS_OK;
}

// Stops at the first element without an integer Code or with a Code other than 0; on success code
// is 0, taken from the last element.
int PBUtils_CheckReplyCodes(json_t* reply, PBUtils_ReplyCheck* c) {
  json_t* results = pbUtils_Results(reply, c);
  if (!results) return PBUTILS_JSON_ERROR;
  for (size_t i = 0; i < json_array_size(results); i++) {
    if (!pbUtils_Int(json_array_get(results, i), "Code", &c->code)) return PBUTILS_JSON_ERROR;
    if (c->code != 0) return PBUTILS_RESULT_ERROR;
  }
  return PBUTILS_OK;
}

// Null for any other outcome, PBUTILS_OK included.
const char* PBUtils_OutcomeName(int outcome) {
  if (outcome == PBUTILS_RESULT_ERROR) return "result";
  if (outcome == PBUTILS_JSON_ERROR) return "json";
  return nullptr;
}

// Digits may lead: "ROBOT_2" and "2D" pass, "Robot" and an empty name do not.
int PBUtils_IsTypeName(const char* name) {
  if (!name || !*name) return 0;
  for (; *name; name++)
    if (!((*name >= 'A' && *name <= 'Z') || (*name >= '0' && *name <= '9') || *name == '_')) return 0;
  return 1;
}

// "x_2" passes, "2x" and "a-b" do not; a null or empty name gives 0.
int PBUtils_IsKeyName(const char* name) {
  if (!name || !(isalpha(static_cast<unsigned char>(*name)) || *name == '_')) return 0;
  for (; *name; name++)
    if (!pbUtils_IsIdentChar(*name)) return 0;
  return 1;
}

namespace {
// The request language reads a string up to its closing quote and takes JSON escapes inside it.
std::string pbUtils_Quoted(const char* value) {
  std::string q = "\"";
  for (auto* p = reinterpret_cast<const unsigned char*>(value ? value : ""); *p; p++) {
    switch (*p) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      case '\b': q += "\\b"; break;
      case '\f': q += "\\f"; break;
      default:
        if (*p < 0x20) {
          char u[8];
          snprintf(u, sizeof u, "\\u%04x", *p);
          q += u;
        } else {
          q += static_cast<char>(*p);
        }
    }
  }
  return q + '"';
}

int pbUtils_AddValue(char* list, size_t size, const char* key, const std::string& value) {
  // The value arrives already formatted, as quoted text or a decimal number, and is not checked
  // here.
  if (!list || !PBUtils_IsKeyName(key)) return -1;
  size_t used = strnlen(list, size);
  std::string item = std::string(key) + "=" + value + ";";
  // used == size means the buffer holds no terminator. item.size() must stay below size - used to
  // leave room for the NUL: with size 16 and "A=1;" in it, an item of up to 11 characters fits.
  if (used >= size || item.size() >= size - used) return -1;
  memcpy(list + used, item.c_str(), item.size() + 1);
  return 0;
}
}  // namespace

int PBUtils_QuoteText(const char* value, char* out, size_t size) {
  // The returned length excludes the NUL: quoting a"b gives 6 characters and needs size 7 or more.
  if (!out || size == 0) return -1;
  std::string q = pbUtils_Quoted(value);
  if (q.size() >= size) {
    out[0] = '\0';
    return -1;
  }
  memcpy(out, q.c_str(), q.size() + 1);
  return static_cast<int>(q.size());
}

int PBUtils_AddTextValue(char* list, size_t size, const char* key, const char* value) {
  return pbUtils_AddValue(list, size, key, pbUtils_Quoted(value));
}

int PBUtils_AddIntValue(char* list, size_t size, const char* key, long value) {
  // A decimal number without quotes, a negative one with its sign.
  return pbUtils_AddValue(list, size, key, std::to_string(value));
}

// Builds {NEW typeName{assignments}}, with the assignments inserted unchanged.
int PBUtils_CreateResource(PBUtils_Session* s, const char* language, const char* typeName, const char* assignments) {
  if (!typeName || !*typeName) {
    TVLOG_ERROR("Resource Name is empty");
    return -1;
  }
  if (!PBUtils_IsTypeName(typeName)) {
    TVLOG_ERROR("Resource Name is not a type keyword");
    return -1;
  }
  if (!assignments || !*assignments) {
    TVLOG_ERROR("Name-Value String is empty");
    return -1;
  }
  char request[pbUtilsCreateBuffer];
  int n = snprintf(request, sizeof request, "{NEW %s{%s}}", typeName, assignments);
  if (n < 0) {
    TVLOG_ERROR("snprintf returned -1");
    return -1;
  }
  // snprintf reports the full length, so n of 4096 or more means the request would be cut, and it
  // is refused.
  if (static_cast<size_t>(n) >= sizeof request) {
    TVLOG_ERROR("Query string to long (> %d)", static_cast<int>(sizeof request - 1));
    return -1;
  }
  json_t* reply = pbUtils_WriteRequest(s, language, request);
  if (!reply) return -1;
  PBUtils_ReplyCheck c;
  int outcome = PBUtils_CheckNewReply(reply, &c);
  // An index below 1, a missing "i" included, counts as failure; the reply is released on every
  // path.
  int result = -1;
  if (outcome != PBUTILS_OK) {
    pbUtils_LogOutcome(outcome, c);
  } else if (c.index < 1) {
    TVLOG_ERROR("Could not create a resource named '%s'", typeName);
  } else {
    result = c.index;
  }
  json_decref(reply);
  return result;
}

int PBUtils_DeleteResource(PBUtils_Session* s, const char* language, const char* typeName, int index) {
  if (!typeName || !*typeName) {
    TVLOG_ERROR("Resource Name is empty");
    return -1;
  }
  if (!PBUtils_IsTypeName(typeName)) {
    TVLOG_ERROR("Resource Name is not a type keyword");
    return -1;
  }
  char request[pbUtilsDeleteBuffer];
  // The index goes in as %d; no range is checked locally.
  int n = snprintf(request, sizeof request, "{DELETE %s(%d);}", typeName, index);
  if (n < 0 || static_cast<size_t>(n) >= sizeof request) {
    TVLOG_ERROR("snprintf returned -1");
    return -1;
  }
  json_t* reply = pbUtils_WriteRequest(s, language, request);
  if (!reply) return -1;
  PBUtils_ReplyCheck c;
  // Every RESULT element must carry Code 0.
  int outcome = PBUtils_CheckReplyCodes(reply, &c);
  int result = 0;
  if (outcome != PBUTILS_OK) {
    pbUtils_LogOutcome(outcome, c);
    // A malformed reply behind good codes must not read as success.
    result = c.code != 0 ? c.code : -1;
  } else {
    TVLOG_DEBUG("PBUtils_Send() returned ok and with code %d.", c.code);
  }
  json_decref(reply);
  return result;
}

// The request text is sent unchanged; the result is the check outcome itself (0, 4 or 5), or -1
// for an empty request or a failed exchange or parse.
int PBUtils_EditMultiResources(PBUtils_Session* s, const char* language, const char* request) {
  if (!request || !*request) {
    TVLOG_ERROR("Request is empty");
    return -1;
  }
  json_t* reply = pbUtils_WriteRequest(s, language, request);
  if (!reply) return -1;
  PBUtils_ReplyCheck c;
  int outcome = PBUtils_CheckReplyCodes(reply, &c);
  if (outcome != PBUTILS_OK)
    pbUtils_LogOutcome(outcome, c);
  else
    TVLOG_DEBUG("PBUtils_Send() returned ok and with code %d.", c.code);
  json_decref(reply);
  return outcome;
}

// Only a text framed by single quotes at both ends changes: 'abc' becomes abc in place and ''
// becomes empty; anything else gives null and leaves the text as it was.
char* PBUtils_StripQuotes(char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  if (n < 2 || text[0] != '\'' || text[n - 1] != '\'') return nullptr;
  memmove(text, text + 1, n - 2);
  text[n - 2] = '\0';
  return text;
}

// A null value counts every occurrence of key; an empty value, text or key gives -1, and so does
// any malformed occurrence, even after some were counted. Values compare exactly, white space
// before the terminator included.
int PBUtils_CountKeyValue(const char* text, const char* key, const char* value) {
  if (!text || !*text || !key || !*key || (value && !*value)) return -1;
  int count = 0;
  const char *v, *t;
  bool malformed;
  for (const char* q = pbUtils_FindKey(text, text, key, &v, &t, &malformed); q;
       q = pbUtils_FindKey(text, q + strlen(key), key, &v, &t, &malformed)) {
    if (malformed) return -1;
    // The length test keeps value 3 from matching a longer value such as 35.
    if (!value || (strlen(value) == static_cast<size_t>(t - v) && strncmp(v, value, t - v) == 0)) count++;
  }
  return count;
}

// Only the first whole occurrence of key is read. For a value of 2 characters, size 0 allocates 3
// bytes, size 10 allocates 13, and size 300 allocates 300 unless the value has 300 characters or
// more.
char* PBUtils_GetKeyValue(const char* text, const char* key, unsigned size) {
  if (!text || !*text || !key || !*key) return nullptr;
  const char *v, *t;
  bool malformed;
  if (!pbUtils_FindKey(text, text, key, &v, &t, &malformed) || malformed) return nullptr;
  size_t len = static_cast<size_t>(t - v);
  size_t alloc = len + 1;
  if (size > 255) {
    if (len >= size) return nullptr;
    alloc = size;
  } else {
    alloc += size;
  }
  char* out = static_cast<char*>(malloc(alloc));
  if (!out) return nullptr;
  memcpy(out, v, len);
  out[len] = '\0';
  return out;
}

// size 0 takes the current length plus 1, so the text may not grow; a text already as long as size
// gives -1. Only the first occurrence is replaced.
int PBUtils_SetKeyValue(char* text, const char* key, const char* newValue, unsigned size) {
  if (!text || !*text || !key || !*key || !newValue || !*newValue) return -1;
  size_t len = strlen(text);
  if (size == 0) size = static_cast<unsigned>(len + 1);
  if (len >= size) return -1;
  const char *v, *t;
  bool malformed;
  const char* q = pbUtils_FindKey(text, text, key, &v, &t, &malformed);
  if (!q) return 0;
  if (malformed) return -1;
  // The new text is the part up to the end of the key, then ':' and newValue, then the rest from
  // the old terminator on, so white space around the old ':' is dropped: "A:1,B : 22}" with key B
  // and value 7 becomes "A:1,B:7}".
  std::string out(text, static_cast<size_t>(q - text) + strlen(key));
  out += ':';
  out += newValue;
  out += t;
  // When the result does not fit, the buffer is still rewritten with its first size - 1 characters
  // and -1 is returned.
  size_t keep = out.size() < size ? out.size() : size - 1;
  memcpy(text, out.data(), keep);
  text[keep] = '\0';
  return out.size() < size ? 1 : -1;
}
