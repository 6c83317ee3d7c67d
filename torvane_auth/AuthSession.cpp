#include "AuthSession.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "PBInterfClient.h"
#include "SockUtil.h"

namespace {
// The command with its NUL: the main program takes the body as a C text.
constexpr char authSession_ActivityBody[] = "{CMD SYSTEM(1){Cmd=\"UploadCounter\";}}";
static_assert(sizeof authSession_ActivityBody == 38);

int authSession_Exchange(uint32_t type, const char* sessionId, const char* clientAddress, const char* body,
                         uint32_t bodyLength, uint32_t* status) {
  std::unique_ptr<uint8_t, decltype(&std::free)> answer(
      static_cast<uint8_t*>(std::calloc(1, AUTHSESSION_ANSWER_SIZE)), &std::free);
  if (!answer) return AUTHSESSION_NO_MEMORY;
  PBInterfHeader h{};
  h.magic = PBINTERF_MAGIC;
  h.length = bodyLength;
  h.type = type;
  std::strncpy(h.credential, sessionId, AUTHSESSION_ID_MAX);
  if (clientAddress) std::strncpy(h.clientAddress, clientAddress, sizeof h.clientAddress - 1);
  timeval timeout{AUTHSESSION_TIMEOUT_S, 0};
  int rc = PBInterf_AskAndWait(body, &h, answer.get(), AUTHSESSION_ANSWER_SIZE, &timeout);
  if (rc == 0 && status) *status = SockUtil_GetLE32(answer.get() + 8);
  return rc;
}
}  // namespace

int AuthSession_Check(const char* sessionId, const char* clientAddress, uint32_t* status) {
  return authSession_Exchange(5, sessionId, clientAddress, nullptr, 0, status);
}

int AuthSession_Activity(const char* sessionId, uint32_t* status) {
  return authSession_Exchange(6, sessionId, nullptr, authSession_ActivityBody, sizeof authSession_ActivityBody,
                              status);
}
