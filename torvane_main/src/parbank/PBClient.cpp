/*
 * Connects the main program's threads to the parameter bank, keeping a session (id, language,
 * logged-in flag) that is prepared before each request: a session in another language is logged
 * out, and a missing one is logged in. PBClient_Forward sends the text with an access level, reads
 * only the reply header and leaves the socket open. PBClient_Ask then reads the body under one
 * time budget and closes the socket. A 401 from the bank leads to one fresh login and one resend.
 * Log requests go through CgiInterf to their own socket path, which the caller then reads in fixed
 * counts.
 */
#include "PBClient.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "CgiInterf.h"
#include "PBInterfClient.h"
#include "RootPath.h"
#include "SockUtil.h"

namespace {

constexpr uint32_t pbClientTypeLogout = 4;
constexpr uint32_t pbClientTypeServiceLogin = 12;
constexpr int pbClientLoginBodySize = 92;  // user 33, password 33, address 16, language 10
constexpr int pbClientSessionSeconds = 5;
constexpr int pbClientLanguageCompare = 10;
constexpr const char* pbClientLoopback = "127.0.0.1";

// Copies at most size - 1 bytes and always terminates the copy, so size must be at least 1; a null
// src gives an empty string.
void pbClient_Copy(char* dst, size_t size, const char* src) {
  size_t n = src ? strnlen(src, size - 1) : 0;
  memcpy(dst, src ? src : "", n);
  dst[n] = '\0';
}

// The header starts zeroed, so any field not set here is sent as zero.
PBInterfHeader pbClient_Header(uint32_t type, uint32_t length, const char* credential) {
  PBInterfHeader h{};
  h.magic = PBINTERF_MAGIC;
  h.type = type;
  h.length = length;
  pbClient_Copy(h.credential, sizeof h.credential, credential);
  pbClient_Copy(h.clientAddress, sizeof h.clientAddress, pbClientLoopback);
  return h;
}

// A session in another language is logged out first; one not logged in is logged in. 0, or 401.
int pbClient_Prepare(PBUtils_Session* s, const char* language) {
  if (s->loggedIn == 1 && strncmp(s->language, language, pbClientLanguageCompare) != 0) PBClient_Logout(s);
  if (s->loggedIn != 1 || s->sessionId[0] == '\0') {
    if (!PBClient_Login(s, language)) return 401;
  }
  return 0;
}

int pbClient_Send(const char* text, uint32_t type, int seconds, uint8_t* reply, uint32_t capacity, uint32_t level,
                  PBUtils_Session* s, int* socketOut) {
  PBInterfHeader h = pbClient_Header(type + PBINTERF_TYPE_AL, static_cast<uint32_t>(strlen(text)), s->sessionId);
  h.accessLevel = level;
  timeval tv{seconds, 0};
  // The receive capacity is capped at the header size, so only the header is read and the body
  // stays on the socket for the caller.
  int rc = PBInterf_AskAndWaitNoClose(text, &h, reply, capacity < PBINTERF_HEADER_SIZE ? capacity : PBINTERF_HEADER_SIZE,
                                      &tv, socketOut);
  if (rc != 0) {
    *socketOut = -1;
    return -1;
  }
  // The reply status is the little-endian word at offset 8 of the header.
  return static_cast<int>(SockUtil_GetLE32(reply + 8));
}

}  // namespace

void PBClient_ClearSession(PBUtils_Session* s) {
  if (!s) return;
  s->loggedIn = 0;
  s->sessionId[0] = '\0';
  s->language[0] = '\0';
}

int PBClient_Login(PBUtils_Session* s, const char* language) {
  if (!s) return 0;
  // The session is cleared first, so any failed step below leaves it logged out.
  s->loggedIn = 0;
  s->sessionId[0] = '\0';
  char body[pbClientLoginBodySize] = {};
  // User and password stay zero; the address starts at 33 + 33 = 66 and the language at 66 + 16 =
  // 82, which ends at 92.
  pbClient_Copy(body + 66, 16, pbClientLoopback);
  pbClient_Copy(body + 82, 10, language);
  PBInterfHeader h = pbClient_Header(pbClientTypeServiceLogin, pbClientLoginBodySize, "");
  uint8_t reply[PBINTERF_HEADER_SIZE + 64];
  timeval tv{pbClientSessionSeconds, 0};
  if (PBInterf_AskAndWait(body, &h, reply, sizeof reply, &tv) != 0) return 0;
  // The reply length at offset 4 must cover the header plus at least 32 bytes of session id.
  if (SockUtil_GetLE32(reply + 8) != 200 || SockUtil_GetLE32(reply + 4) < PBINTERF_HEADER_SIZE + 32) return 0;
  memcpy(s->sessionId, reply + PBINTERF_HEADER_SIZE, sizeof s->sessionId);
  // The id is copied at full field size, so its last byte is forced to a terminator.
  s->sessionId[sizeof s->sessionId - 1] = '\0';
  pbClient_Copy(s->language, sizeof s->language, language);
  s->loggedIn = 1;
  return 1;
}

int PBClient_Logout(PBUtils_Session* s) {
  if (!s) return 1;
  // Only a live session is logged out at the bank; a failed exchange returns 0 and leaves the
  // session as it was.
  if (s->loggedIn == 1 && s->sessionId[0] != '\0') {
    PBInterfHeader h = pbClient_Header(pbClientTypeLogout, 0, s->sessionId);
    uint8_t reply[PBINTERF_HEADER_SIZE + 64];
    timeval tv{pbClientSessionSeconds, 0};
    if (PBInterf_AskAndWait(nullptr, &h, reply, sizeof reply, &tv) != 0) return 0;
    if (SockUtil_GetLE32(reply + 8) != 200) return 0;
  }
  s->loggedIn = 0;
  s->sessionId[0] = '\0';
  return 1;
}

int PBClient_Forward(const char* language, const char* text, uint32_t type, int seconds, uint8_t* reply,
                     uint32_t capacity, uint32_t level, PBUtils_Session* s, int* socketOut) {
  if (!socketOut) return 400;
  *socketOut = -1;
  if (!reply || !s || !language || !text || capacity < PBINTERF_HEADER_SIZE) return 400;
  if (pbClient_Prepare(s, language) != 0) return 401;
  int status = pbClient_Send(text, type, seconds, reply, capacity, level, s, socketOut);
  if (status == 401) {
    // The bank forgot the session (it restarted): one new login and one more try.
    if (*socketOut >= 0) close(*socketOut);
    *socketOut = -1;
    s->loggedIn = 0;
    if (!PBClient_Login(s, language)) return 401;
    status = pbClient_Send(text, type, seconds, reply, capacity, level, s, socketOut);
  }
  // A negative status comes only from a failed send; marking the session logged out makes the next
  // call log in again.
  if (status < 0) {
    s->loggedIn = 0;
    return 400;
  }
  return status;
}

int PBClient_Ask(const char* language, const char* text, uint32_t type, int seconds, char* buffer, uint32_t capacity,
                 uint32_t level, PBUtils_Session* s) {
  if (!buffer) return 400;
  uint8_t header[PBINTERF_HEADER_SIZE];
  int sock = -1;
  int status = PBClient_Forward(language, text, type, seconds, header, sizeof header, level, s, &sock);
  // With no open socket, the status from PBClient_Forward is already final.
  if (sock < 0) return status;
  uint32_t length = SockUtil_GetLE32(header + 4);
  // For example, a length of 64 + 200 gives a body of 200; with a capacity of 128, only 128 bytes
  // are read and the rest is dropped at close.
  uint32_t body = length > PBINTERF_HEADER_SIZE ? length - PBINTERF_HEADER_SIZE : 0;
  if (status != 200 || SockUtil_GetLE32(header) != PBINTERF_MAGIC) body = 0;
  if (body > capacity) body = capacity;
  // One budget for all waits of the body.
  timeval left{seconds, 0};
  uint32_t got = 0;
  while (got < body) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock, &set);
    // On Linux, select lowers left by the time it waited, so all the waits together stay within
    // seconds.
    int ready = select(sock + 1, &set, nullptr, nullptr, &left);
    if (ready <= 0) {
      close(sock);
      return 408;
    }
    ssize_t n = recv(sock, buffer + got, body - got, 0);
    // Zero means the peer closed before the whole body arrived.
    if (n <= 0) {
      close(sock);
      return 400;
    }
    got += static_cast<uint32_t>(n);
  }
  close(sock);
  return status;
}

int PBClient_OpenLogSocket(const PBClient_LogRequest* r, int* socketOut, const char* language, PBUtils_Session* s) {
  if (socketOut) *socketOut = -1;
  if (!r || !socketOut || !r->text || !r->answerHeader || !r->socketPath || !language || !s) return -1;
  if (pbClient_Prepare(s, language) != 0) return 401;
  // path lives until this function returns, so its c_str stays valid for the request.
  std::string path = RootPath_Str(r->socketPath);
  timeval tv{r->timeoutSeconds, 0};
  CgiInterfRequest request{path.c_str(), reinterpret_cast<const uint8_t*>(r->text), r->textLength, r->answerHeader,
                           r->answerCapacity, &tv};
  return CgiInterf_AskAndWaitNoClose(&request, socketOut);
}

int PBClient_ReadLogSocket(int socket, uint8_t* buffer, int count, timeval* timeout) {
  if (socket < 0 || !buffer || !timeout) return -1;
  return CgiInterf_ReadBytes(socket, buffer, count, timeout);
}
