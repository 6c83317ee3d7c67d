// The browser's way into the main program: every FastCGI request becomes one message on the
// parameter-bank socket (login, logout, query, write) or on a log-database socket, and the answer
// goes back as the CGI response. lighttpd fixes the run mode of each process through its
// environment; nothing but the answer buffer and the start-up settings survives a request.
#include <fcgiapp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CgiInterf.h"
#include "FcgiParams.h"
#include "Log.h"
#include "PBInterfClient.h"
#include "RootPath.h"
#include "SockUtil.h"

namespace {
constexpr uint32_t fcgiAnswerCapacity = 0x800000;
constexpr int fcgiTimeoutSeconds = 180;
// No form of this interface comes near this size; a bigger body is refused before it is read.
constexpr long long fcgiBodyMax = 1 << 20;
constexpr size_t fcgiLoginBodySize = 33 + 33 + 16 + 10;  // without the user-agent text

// Run settings, read once at start.
const char* fcgiRunMode;
const char* fcgiProtectedDir;
const char* fcgiLoginPage;
char fcgiVersion[256] = "0";

char* ABuff;
FcgiParams fcgiParams;
// The client's address (REMOTE_ADDR) of the request in hand: every message to the bank carries it,
// and the bank honours a session only from the address that logged in.
char fcgiClientAddress[16];
// Whether the parameters came from a POST body. Logins, logouts and writes are taken only from
// one: a query string ends up in the web server's access log, in the browser's history and in
// links another site can make the browser follow.
bool fcgiPosted;

bool fcgiModeIs(const char* mode) { return fcgiRunMode && std::strcmp(fcgiRunMode, mode) == 0; }

// The first line of the release file; "0" when there is none.
void fcgiReadVersion() {
  std::snprintf(fcgiVersion, sizeof fcgiVersion, "0");
  std::FILE* f = std::fopen(RootPath_Str("/usr/local/etc/versions/vando_release.txt").c_str(), "r");
  if (!f) return;
  char line[256];
  if (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (line[0]) FcgiParams_HeaderSafe(line, fcgiVersion, sizeof fcgiVersion);
  }
  std::fclose(f);
}

int fcgiIsHttps(FCGX_ParamArray envp) {
  const char* https = FCGX_GetParam("HTTPS", envp);
  return https && std::strcmp(https, "on") == 0;
}

int32_t fcgiReplyWord(size_t offset) { return static_cast<int32_t>(SockUtil_GetLE32(reinterpret_cast<uint8_t*>(ABuff) + offset)); }

// Ends the reply body of the last parameter-bank answer where it really ends, so that nothing of an
// earlier, longer answer shows behind it. Returns the body.
const char* fcgiReplyBody() {
  uint32_t length = SockUtil_GetLE32(reinterpret_cast<uint8_t*>(ABuff) + 4);
  if (length < PBINTERF_HEADER_SIZE) length = PBINTERF_HEADER_SIZE;
  if (length > fcgiAnswerCapacity) length = fcgiAnswerCapacity;
  ABuff[length] = '\0';
  return ABuff + PBINTERF_HEADER_SIZE;
}

void fcgiInternalError(FCGX_Stream* out, int rc) {
  FCGX_FPrintF(out,
               "Status: 500 Internal Server Error\r\nContent-type: application/json\r\nX-Ask-And-Wait: %d\r\n\r\n"
               "{\"ERRORMSG\" : \"Internal Server Error\"}",
               rc);
}

PBInterfHeader fcgiHeader(uint32_t type, uint32_t length, const char* sessionId) {
  PBInterfHeader h{};
  h.magic = PBINTERF_MAGIC;
  h.type = type;
  h.length = length;
  std::snprintf(h.credential, sizeof h.credential, "%s", sessionId);
  std::memcpy(h.clientAddress, fcgiClientAddress, sizeof h.clientAddress);
  return h;
}

// A page of another site may make the browser send a form to this server, with this server's
// cookie: a state change must show, by its Origin or Referer, that a page of this server sent it.
// Answers the refusal itself.
bool fcgiSameOrigin(FCGX_Stream* out, FCGX_ParamArray envp, const char* what) {
  if (FcgiParams_SameOrigin(FCGX_GetParam("HTTP_ORIGIN", envp), FCGX_GetParam("HTTP_REFERER", envp),
                            FCGX_GetParam("HTTP_HOST", envp)))
    return true;
  FCGX_FPrintF(out, "Status: 403 Forbidden\r\nContent-type: application/json\r\n\r\n"
                    "{\"ERRORMSG\" : \"Cross-origin %s refused.\"}", what);
  return false;
}

void fcgiLogin(FCGX_Stream* out, FCGX_ParamArray envp) {
  const char* userAgent = FCGX_GetParam("HTTP_USER_AGENT", envp);
  FcgiParams& p = fcgiParams;
  if (!p.username[0] || !p.password[0] || std::strlen(p.lang) < 2 || !userAgent || !userAgent[0]) {
    FCGX_FPrintF(out, "Status: 302\r\nContent-type: text/html\r\nLocation: %s?login=error\r\n\r\n", fcgiLoginPage);
    return;
  }
  // Another site must not log the browser in under an account of its choosing.
  if (!fcgiSameOrigin(out, envp, "login")) return;
  size_t agentLength = std::strlen(userAgent);
  char* body = static_cast<char*>(std::calloc(fcgiLoginBodySize + agentLength + 1, 1));
  if (!body) {
    FCGX_FPrintF(out,
                 "Status: 500\r\nContent-type: application/json\r\n\r\n"
                 "{\"ERRORMSG\" : \"Could not allocate memory for QBuff.\"}");
    return;
  }
  // Fixed fields, each cut to its size and ended by a NUL (the buffer is zeroed).
  auto put = [body](size_t offset, size_t size, const char* text) {
    std::memcpy(body + offset, text, strnlen(text, size - 1));
  };
  put(0, 33, p.username);
  put(33, 33, p.password);
  put(66, 16, fcgiClientAddress);
  put(82, 10, p.lang);
  std::memcpy(body + fcgiLoginBodySize, userAgent, agentLength + 1);
  PBInterfHeader header = fcgiHeader(3, static_cast<uint32_t>(fcgiLoginBodySize + 1 + agentLength), "");
  timeval limit{fcgiTimeoutSeconds, 0};
  int rc = PBInterf_AskAndWait(body, &header, reinterpret_cast<uint8_t*>(ABuff), fcgiAnswerCapacity, &limit);
  std::free(body);

  // A 200 whose body is too short to hold the login reply counts as refused.
  if (rc == 0 && fcgiReplyWord(8) == 200 && fcgiReplyWord(4) >= PBINTERF_HEADER_SIZE + 48) {
    char sessionId[FCGI_SESSIONID_MAX + 1], lang[sizeof p.lang], user[sizeof p.username];
    FcgiParams_HeaderSafe(ABuff + PBINTERF_HEADER_SIZE, sessionId, sizeof sessionId);
    FcgiParams_HeaderSafe(p.lang, lang, sizeof lang);
    FcgiParams_HeaderSafe(p.username, user, sizeof user);
    FCGX_FPrintF(out,
                 "Status: 302\r\nContent-type: text/html\r\nSet-Cookie: %s%s;%s HttpOnly; SameSite=Strict\r\n"
                 "Set-Cookie: lang=%s;\r\n"
                 "Set-Cookie: username=%s;\r\nSet-Cookie: permission=%d;\r\nSet-Cookie: canackalarm=%d;\r\n"
                 "Set-Cookie: limitview=%d;\r\nLocation: %s?v=%s\r\nX-Ask-And-Wait: %d\r\n\r\n",
                 "sessionid=", sessionId, fcgiIsHttps(envp) ? " Secure;" : "", lang, user,
                 fcgiReplyWord(PBINTERF_HEADER_SIZE + 36), fcgiReplyWord(PBINTERF_HEADER_SIZE + 40),
                 fcgiReplyWord(PBINTERF_HEADER_SIZE + 44), p.location[0] ? p.location : fcgiProtectedDir,
                 fcgiVersion, rc);
    return;
  }
  const char* reason = rc == 408 ? "timeout" : rc == -1 ? "500" : "error";
  FCGX_FPrintF(out, "Status: 302\r\nContent-type: text/html\r\nLocation: %s?login=%s\r\nX-Ask-And-Wait: %d\r\n\r\n",
               fcgiLoginPage, reason, rc);
}

void fcgiLogout(FCGX_Stream* out, FCGX_ParamArray envp, const char* sessionId) {
  if (!sessionId[0]) {
    FCGX_FPrintF(out, "Status: 500\r\nContent-type: text/html\r\n\r\nMissing cookie!");
    return;
  }
  if (!fcgiSameOrigin(out, envp, "logout")) return;
  PBInterfHeader header = fcgiHeader(4, 0, sessionId);
  timeval limit{fcgiTimeoutSeconds, 0};
  PBInterf_AskAndWait(nullptr, &header, reinterpret_cast<uint8_t*>(ABuff), fcgiAnswerCapacity, &limit);
  FCGX_FPrintF(out, "Status: 200\r\nContent-type: text/html\r\n\r\nLogged out!");
}

// The logs hold what the controller measured and who changed what: only a live session of this
// client reads them. The log sockets themselves do not know sessions.
bool fcgiLiveSession(FCGX_Stream* out, const char* sessionId) {
  timeval limit{fcgiTimeoutSeconds, 0};
  bool live = false;
  if (sessionId[0]) {
    PBInterfHeader check = fcgiHeader(5, 0, sessionId);
    live = PBInterf_AskAndWait(nullptr, &check, reinterpret_cast<uint8_t*>(ABuff), fcgiAnswerCapacity, &limit) == 0 &&
           fcgiReplyWord(8) == 200;
  }
  if (!live)
    FCGX_FPrintF(out, "Status: 401\r\nContent-type: application/json\r\n\r\n{\"ERRORMSG\" : \"No session.\"}");
  return live;
}

// The alarm log also takes notes and entries from users. The log itself trusts its socket, so the
// bridge reads each write as the log will: a note carries the session's own user; an application
// or alarm entry, and changing or deleting anything, needs the highest level; a User value is
// always the session's own. A write the log would not take whole is answered as its syntax error
// without reaching it. A write is a state change like any other: a POST from a page of this server.
bool fcgiAlarmLogAllowed(FCGX_Stream* out, FCGX_ParamArray envp, const char* sessionId, const char* text) {
  FcgiAlarmLogWrite write;
  FcgiParams_AlarmLogWrite(text, &write);
  if (write.verb == 0) return true;
  if (!fcgiPosted) {
    FCGX_FPrintF(out, "Status: 405 Method Not Allowed\r\nAllow: POST\r\nContent-type: application/json\r\n\r\n"
                      "{\"ERRORMSG\" : \"Writes are POST requests.\"}");
    return false;
  }
  if (!fcgiSameOrigin(out, envp, "write")) return false;
  if (!write.wellFormed) {
    FCGX_FPrintF(out, "Status: 200\r\nContent-type: text/plain\r\n\r\n{\"RESULT\":[{\"Code\":6}]}");
    return false;
  }
  timeval limit{fcgiTimeoutSeconds, 0};
  const char* query = "USER{RequestingUser=1;Name;Permission;}";
  PBInterfHeader header = fcgiHeader(1, static_cast<uint32_t>(std::strlen(query)), sessionId);
  char user[64];
  int permission = 0;
  bool known = PBInterf_AskAndWait(query, &header, reinterpret_cast<uint8_t*>(ABuff), fcgiAnswerCapacity, &limit) == 0 &&
               fcgiReplyWord(8) == 200 && FcgiParams_ReplyUser(fcgiReplyBody(), user, sizeof user, &permission);
  bool note = write.verb == 1 && write.kind == 8;
  bool named = note || (write.verb == 1 && write.kind == 4) || write.users > 0;  // entries that carry a user
  bool allowed = known && (note || permission >= 100) && (!named || FcgiParams_AlarmLogUserIs(write, user));
  if (!allowed)
    FCGX_FPrintF(out, "Status: 403\r\nContent-type: application/json\r\n\r\n{\"RESULT\":[{\"Code\":1}]}");
  return allowed;
}

void fcgiLogRequest(FCGX_Stream* out, FCGX_ParamArray envp, const char* sessionId) {
  const char* socketPath = "/tmp/DataLog_socket";
  const char* text = fcgiParams.datalog;
  if (fcgiModeIs("CHANGELOG")) {
    socketPath = "/tmp/ChangeLog_socket";
    text = fcgiParams.changelog;
  } else if (fcgiModeIs("ALARMLOG")) {
    socketPath = "/tmp/AlarmLog_socket";
    text = fcgiParams.alarmlog;
  }
  if (!fcgiLiveSession(out, sessionId)) return;
  if (fcgiModeIs("ALARMLOG") && !fcgiAlarmLogAllowed(out, envp, sessionId, text)) return;
  char path[256];
  RootPath_Map(socketPath, path, sizeof path);
  // The chunks are written back to back and need not end with a NUL: clear what an earlier
  // answer left behind.
  std::memset(ABuff, 0, fcgiAnswerCapacity + 1);
  timeval limit{fcgiTimeoutSeconds, 0};
  CgiInterfRequest request{path, reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text) + 1),
                           reinterpret_cast<uint8_t*>(ABuff), fcgiAnswerCapacity, &limit};
  int rc = CgiInterf_AskAndWait(&request);
  if (rc != 0) {
    fcgiInternalError(out, rc);
    return;
  }
  // The data and change logs bring their own header lines.
  FCGX_FPrintF(out, fcgiModeIs("ALARMLOG") ? "Status: 200\r\nContent-type: text/plain\r\n\r\n" : "Status: 200\r\n");
  FCGX_PutS(ABuff, out);
}

void fcgiQueryOrWrite(FCGX_Stream* out, FCGX_ParamArray envp, const char* sessionId) {
  const char* text = nullptr;
  uint32_t type = 0;
  if (fcgiParams.query[0] && sessionId[0]) {
    text = fcgiParams.query;
    type = 1;
  } else if (fcgiParams.putpar[0] && sessionId[0]) {
    text = fcgiParams.putpar;
    type = 6;
  } else {
    FCGX_FPrintF(out,
                 "Status: 400 Bad Request\r\nContent-type: application/json\r\n\r\n{\"ERRORMSG\" : \"No input data.\"}");
    return;
  }
  if (type == 6 && !fcgiSameOrigin(out, envp, "write")) return;
  size_t length = std::strlen(text);
  // The bank would refuse a longer text unread, which the browser would only see as a broken answer.
  if (!FcgiParams_FitsBank(length, type)) {
    FCGX_FPrintF(out, "Status: 413\r\nContent-type: text/plain\r\n\r\nInput to long.");
    return;
  }
  PBInterfHeader header = fcgiHeader(type, static_cast<uint32_t>(length), sessionId);
  timeval limit{fcgiTimeoutSeconds, 0};
  int rc = PBInterf_AskAndWait(text, &header, reinterpret_cast<uint8_t*>(ABuff), fcgiAnswerCapacity, &limit);
  if (rc == 0 && !FcgiParams_IsHttpStatus(fcgiReplyWord(8))) rc = -1;
  if (rc == 0) {
    const char* body = fcgiReplyBody();
    FCGX_FPrintF(out, "Status: %d\r\nContent-type: application/json\r\nX-Ask-And-Wait: %d\r\n\r\n", fcgiReplyWord(8), rc);
    FCGX_PutS(body, out);
  } else if (rc == -1) {
    fcgiInternalError(out, rc);
  } else {
    FCGX_FPrintF(out, "Status: %d\r\nContent-type: application/json\r\nX-Ask-And-Wait: %d\r\n\r\n{\"ERRORMSG\" : \"Error\"}",
                 rc, rc);
  }
}

// Outside a POST body the parameters that log in, log out or write are not there at all.
void fcgiPostedOnly() {
  if (fcgiPosted) return;
  for (char* field : {fcgiParams.username, fcgiParams.password, fcgiParams.putpar, fcgiParams.logout}) field[0] = '\0';
}

// Returns true when the request's body was read as far as it was announced (or there was none).
bool fcgiHandleRequest(FCGX_Stream* in, FCGX_Stream* out, FCGX_ParamArray envp) {
  FcgiParams_Clear(&fcgiParams);
  bool login = fcgiModeIs("LOGIN");
  if (!(fcgiModeIs("FCGI") || fcgiModeIs("DATALOG") || fcgiModeIs("CHANGELOG") || fcgiModeIs("ALARMLOG") ||
        (login && fcgiProtectedDir && fcgiLoginPage))) {
    FCGX_FPrintF(out,
                 "Status: 200\r\nContent-type: text/plain\r\n\r\n"
                 "Run mode not set or if in login mode protected dir and/or login page not set.");
    return false;
  }
  const char* contentLength = FCGX_GetParam("CONTENT_LENGTH", envp);
  FcgiParams_HeaderSafe(FCGX_GetParam("REMOTE_ADDR", envp), fcgiClientAddress, sizeof fcgiClientAddress);
  char sessionId[FCGI_SESSIONID_MAX + 1];
  FcgiParams_SessionId(FCGX_GetParam("HTTP_COOKIE", envp), sessionId);

  long long length = contentLength ? std::strtoll(contentLength, nullptr, 10) : 0;
  if (length > fcgiBodyMax) {
    FCGX_FPrintF(out, "Status: 413\r\nContent-type: text/plain\r\n\r\nInput to long.");
    return false;
  }
  char* body = nullptr;
  const char* input;
  bool readAll = true;
  if (length > 0) {
    body = static_cast<char*>(std::calloc(static_cast<size_t>(length) + 2, 1));
    readAll = body != nullptr;
    if (body)
      for (long long i = 0; i < length; ++i) {
        int c = FCGX_GetChar(in);
        if (c < 0) {  // a short body is used as far as it came
          readAll = false;
          break;
        }
        body[i] = static_cast<char>(c);
      }
    input = body;
  } else {
    input = FCGX_GetParam("QUERY_STRING", envp);
  }
  const char* method = FCGX_GetParam("REQUEST_METHOD", envp);
  fcgiPosted = body && method && std::strcmp(method, "POST") == 0;

  if (!input || !input[0]) {
    FCGX_FPrintF(out, "Status: 500\r\nContent-type: text/plain\r\n\r\nNo input.");
  } else if (ParseParameters(input, &fcgiParams) != 0) {
    FCGX_FPrintF(out, "Status: 413\r\nContent-type: text/plain\r\n\r\nInput to long.");
  } else {
    fcgiPostedOnly();
    if (login)
      fcgiLogin(out, envp);
    else if (fcgiParams.logout[0])
      fcgiLogout(out, envp, sessionId);
    else if (fcgiModeIs("FCGI"))
      fcgiQueryOrWrite(out, envp, sessionId);
    else
      fcgiLogRequest(out, envp, sessionId);
  }
  std::free(body);
  return readAll;
}

// Sends the answer and closes the web server's connection. By itself the library shuts the
// sending side and then waits until the web server has closed its end, which it does only on its
// next round of events: every bridge would sit idle for that round before it takes the next request.
// The connection is a local socket, where the lingering close guards against nothing once the
// request's input has been read to its end: after a body read in full only the input's end record
// is left, sent together with the body. Otherwise (a refused or short body, more input than was
// announced, a broken stream) the library's own close is kept, which reads and drops the rest.
void fcgiFinish(FCGX_Request* request, bool bodyRead) {
  if (bodyRead && FCGX_GetChar(request->in) == EOF && FCGX_HasSeenEOF(request->in) && !FCGX_GetError(request->in))
    FCGX_Detach(request);
  FCGX_Finish_r(request);
}
}  // namespace

int main() {
  fcgiRunMode = std::getenv("FCGI_RUN_MODE");
  fcgiProtectedDir = std::getenv("FCGI_PROTECTED_DIR");
  fcgiLoginPage = std::getenv("FCGI_LOGIN_PAGE");
  fcgiReadVersion();
  Log_Init("FCGI");
  ABuff = static_cast<char*>(std::calloc(fcgiAnswerCapacity + 1, 1));
  if (!ABuff) {
    TVLOG_ERROR("Failed to calloc ABuff.");
    return 1;
  }
  // The classic accept loop, on an explicit request record so that the end of a request can skip
  // the library's lingering close (see fcgiFinish).
  FCGX_Init();
  FCGX_Request request;
  FCGX_InitRequest(&request, 0, 0);
  while (FCGX_Accept_r(&request) >= 0) {
    fcgiFinish(&request, fcgiHandleRequest(request.in, request.out, request.envp));
  }
  std::free(ABuff);
  return 0;
}
