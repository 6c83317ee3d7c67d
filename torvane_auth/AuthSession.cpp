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

// Folders whose files need the backup level, as clean paths (lighttpd has decoded and simplified
// them: no "//", "." or ".." is left).
constexpr std::string_view authSession_BackupFolders[] = {"/files/backup", "/files/sdcard"};

int authSession_Exchange(uint32_t type, const char* sessionId, const char* clientAddress, const char* body,
                         uint32_t bodyLength, uint32_t* status, uint32_t* level = nullptr) {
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
  if (level) {
    // The reply's length word counts its header: a level is there when 4 body bytes came.
    const uint32_t length = rc == 0 ? SockUtil_GetLE32(answer.get() + 4) : 0;
    *level = length >= PBINTERF_HEADER_SIZE + 4 ? SockUtil_GetLE32(answer.get() + PBINTERF_HEADER_SIZE) : 0;
  }
  return rc;
}
}  // namespace

int AuthSession_Check(const char* sessionId, const char* clientAddress, uint32_t* status, uint32_t* level) {
  return authSession_Exchange(5, sessionId, clientAddress, nullptr, 0, status, level);
}

uint32_t AuthSession_PathLevel(std::string_view path) {
  for (std::string_view folder : authSession_BackupFolders)
    if (path.substr(0, folder.size()) == folder && (path.size() == folder.size() || path[folder.size()] == '/'))
      return AUTHSESSION_BACKUP_LEVEL;
  return 0;
}

int AuthSession_Activity(const char* sessionId, const char* clientAddress, uint32_t* status) {
  return authSession_Exchange(6, sessionId, clientAddress, authSession_ActivityBody, sizeof authSession_ActivityBody,
                              status);
}
