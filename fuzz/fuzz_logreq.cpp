// Feeds arbitrary request texts to the alarm log's and the change log's socket handlers, as a
// client of the log sockets could send them, and drives their reply producers to the end: no
// reply chunk exceeds what the client allows, and an answer always ends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "AlarmLog.h"
#include "ChangeLog.h"

namespace {
void fuzzLogs_Check(bool ok) {
  if (!ok) __builtin_trap();
}
char fuzzLogs_Error[512];
}  // namespace

// The bank's shared error text and reply pool, which the database layer's bind helpers link
// against; the log handlers use neither.
char* ParBank_GetErrorText() {
  fuzzLogs_Error[0] = '\0';
  return fuzzLogs_Error;
}
void PBReqReply_ResetOutputPool() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;  // the servers refuse longer requests unread
  std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t budgets[] = {0x800000, 200, 64};
  for (uint32_t budget : budgets) {
    alarmlogCGI_HandleRequest(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(size));
    uint8_t more = 0;
    uint32_t left = budget;
    int chunks = 0;
    do {
      const uint8_t* reply = nullptr;
      int length = 0;
      alarmlogCGI_ProduceReply(left, &more, &reply, &length);
      fuzzLogs_Check(length >= 0 && static_cast<uint32_t>(length) <= left);
      if (length == 0) break;
      left -= static_cast<uint32_t>(length);
      fuzzLogs_Check(++chunks < 1000);
    } while (more);
    alarmlogCGI_FreeReply();

    CLCgiHandler_HandleRequest(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(size));
    const uint8_t* reply = nullptr;
    int length = 0;
    CGI_GetResponseData(budget, &more, &reply, &length);
    fuzzLogs_Check(more == 0 && length >= 0 && static_cast<uint32_t>(length) <= budget);
    if (length > 0) fuzzLogs_Check(reply[length - 1] == '\0');
    CLCgiHandler_FreeReply();
  }
  return 0;
}
