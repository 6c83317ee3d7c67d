// The share gateway: other controllers and portals fetch export shares from this controller over
// HTTP. The request's path and query go to the main program as a share request (type 16); its
// answer is a complete CGI response (status line, headers and body) and is written back as it is.
// No authentication and no formatting of its own: the main program decides what a path means.
#include <fcgiapp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "PBInterfClient.h"
#include "SockUtil.h"

namespace {

constexpr uint32_t shareFcgi_BodyMax = 0x20000;
constexpr uint32_t shareFcgi_AnswerSize = PBINTERF_HEADER_SIZE + shareFcgi_BodyMax;  // 0x20040
constexpr int shareFcgi_TimeoutSeconds = 30;
constexpr size_t shareFcgi_UriMax = 128;

uint8_t* shareFcgi_Answer;

void shareFcgi_Error(FCGX_Stream* out, int status, const char* message) {
  FCGX_FPrintF(out,
               "Status: %d\r\nCache-Control: no-cache, must-revalidate\r\nExpires: Sat, 01 Jan 2000 00:00:00 "
               "GMT\r\nContent-Type: text/html; charset=utf-8\r\n\r\nFcgi: %s!",
               status, message);
}

// The body length (ending in its NUL), 0 on a time-out, -1 on any other failure.
int shareFcgi_Ask(const char* text) {
  PBInterfHeader h{};
  h.magic = PBINTERF_MAGIC;
  h.type = 16;
  h.length = static_cast<uint32_t>(strlen(text) + 1);
  timeval limit{shareFcgi_TimeoutSeconds, 0};
  int rc = PBInterf_AskAndWait(text, &h, shareFcgi_Answer, shareFcgi_AnswerSize, &limit);
  if (rc == 408) return 0;
  if (rc != 0) return -1;
  uint32_t length = SockUtil_GetLE32(shareFcgi_Answer + 4);
  if (length <= PBINTERF_HEADER_SIZE || length - PBINTERF_HEADER_SIZE > shareFcgi_BodyMax) return -1;
  uint32_t n = length - PBINTERF_HEADER_SIZE;
  shareFcgi_Answer[PBINTERF_HEADER_SIZE + n - 1] = '\0';
  return static_cast<int>(n);
}

}  // namespace

int main() {
  Log_Init("Share fcgi");
  shareFcgi_Answer = static_cast<uint8_t*>(malloc(shareFcgi_AnswerSize));
  if (!shareFcgi_Answer) {
    TVLOG_ERROR("Out of memory!");
    return 0;
  }
  bool configured = getenv("FCGI_SHARE_PATH") != nullptr;
  if (!configured) TVLOG_ERROR("Fcgi-setting FCGI_SHARE_PATH is missing!");
  FCGX_Stream *in, *out, *err;
  FCGX_ParamArray envp;
  while (FCGX_Accept(&in, &out, &err, &envp) >= 0) {
    if (!configured) {
      shareFcgi_Error(out, 500, "Setting SHARE_PATH is missing");
      FCGX_Finish();
      continue;
    }
    const char* uri = FCGX_GetParam("REQUEST_URI", envp);
    if (!uri) {
      TVLOG_ERROR("Fcgi-argument REQUEST_URI is missing!");
      shareFcgi_Error(out, 400, "Argument REQUEST_URI is missing");
      FCGX_Finish();
      continue;
    }
    // The first 128 characters, up to the first "&": the query's first parameter goes along.
    char text[shareFcgi_UriMax + 1];
    snprintf(text, sizeof text, "%.*s", static_cast<int>(shareFcgi_UriMax), uri);
    if (char* amp = strchr(text, '&')) *amp = '\0';
    char logged[shareFcgi_UriMax + 1];
    snprintf(logged, sizeof logged, "%.*s", static_cast<int>(shareFcgi_UriMax), uri);
    if (char* q = strchr(logged, '?')) *q = '\0';
    int n = shareFcgi_Ask(text);
    if (n > 0) {
      FCGX_PutStr(reinterpret_cast<const char*>(shareFcgi_Answer + PBINTERF_HEADER_SIZE), n - 1, out);
    } else if (n == 0) {
      TVLOG_ERROR("Parbank timeout for \"%s\" request", logged);
      shareFcgi_Error(out, 408, "Timeout");
    } else {
      TVLOG_ERROR("Parbank read error for \"%s\" request", logged);
      shareFcgi_Error(out, 500, "Internal error");
    }
    FCGX_Finish();
  }
  return 0;
}
