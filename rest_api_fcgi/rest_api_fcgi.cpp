// The REST API's FastCGI program: reads the CGI variables of each request, lets RestApi decide
// what to ask the main program, and writes the response. It writes no log: every refusal is told
// to the caller.
#include <fcgiapp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PBInterfClient.h"
#include "RestApi.h"
#include "RootPath.h"
#include "SockUtil.h"

namespace {
constexpr int restTimeoutSeconds = 180;
constexpr const char* restStandaloneSocket = "/tmp/api-standalone.sock";

char* restAnswer;   // REST_ANSWER_SIZE bytes
char* restPayload;  // REST_PAYLOAD_SIZE bytes

int restAsk(void*, uint32_t type, const char* text, const RestRequest* req, const char** body) {
  PBInterfHeader h{};
  h.magic = PBINTERF_MAGIC;
  h.length = static_cast<uint32_t>(std::strlen(text));
  h.type = type;
  std::snprintf(h.credential, sizeof h.credential, "%s", req->apiKey);
  std::snprintf(h.clientAddress, sizeof h.clientAddress, "%s", req->remoteAddr);
  timeval limit{restTimeoutSeconds, 0};
  auto* answer = reinterpret_cast<uint8_t*>(restAnswer);
  int rc = PBInterf_AskAndWait(text, &h, answer, REST_ANSWER_SIZE - 1, &limit);
  if (rc == 408) return 408;
  if (rc != 0 || SockUtil_GetLE32(answer) != PBINTERF_MAGIC) return 500;
  // End the body where this reply ends, so nothing of an earlier, longer one shows behind it.
  uint32_t end = SockUtil_GetLE32(answer + 4);
  if (end < PBINTERF_HEADER_SIZE) end = PBINTERF_HEADER_SIZE;
  if (end > REST_ANSWER_SIZE - 1) end = REST_ANSWER_SIZE - 1;
  restAnswer[end] = '\0';
  *body = restAnswer + PBINTERF_HEADER_SIZE;
  return static_cast<int>(SockUtil_GetLE32(answer + 8));
}

size_t restRead(void* ctx, char* buf, size_t n) {
  int got = FCGX_GetStr(buf, static_cast<int>(n), static_cast<FCGX_Stream*>(ctx));
  return got > 0 ? static_cast<size_t>(got) : 0;
}
}  // namespace

int main(int argc, char** argv) {
  bool standalone = argc == 2 && std::strcmp(argv[1], "--standalone") == 0;
  if (argc > 1 && !standalone) {
    std::fprintf(stderr, "Usage: %s [--standalone]\n", argv[0]);
    return 1;
  }
  restAnswer = static_cast<char*>(std::calloc(REST_ANSWER_SIZE, 1));
  restPayload = static_cast<char*>(std::calloc(REST_PAYLOAD_SIZE, 1));
  if (!restAnswer || !restPayload) return 1;
  if (FCGX_Init() != 0) {
    std::fprintf(stderr, "FCGX_Init failed\n");
    return 1;
  }
  int fd = 0;  // the socket the web server hands over
  if (standalone) {
    char path[256];
    RootPath_Map(restStandaloneSocket, path, sizeof path);
    fd = FCGX_OpenSocket(path, 5);
    if (fd < 0) {
      std::fprintf(stderr, "FCGX_OpenSocket failed\n");
      return 1;
    }
  }
  FCGX_Request request;
  if (FCGX_InitRequest(&request, fd, 0) != 0) {
    std::fprintf(stderr, "FCGX_InitRequest failed\n");
    return 1;
  }
  RestResponse resp;
  for (;;) {
    if (FCGX_Accept_r(&request) < 0) {
      std::fprintf(stderr, "FCGX_Accept_r failed\n");
      return 1;
    }
    FCGX_ParamArray env = request.envp;
    RestRequest req{FCGX_GetParam("HTTPS", env),          FCGX_GetParam("REQUEST_METHOD", env),
                    FCGX_GetParam("REQUEST_URI", env),    FCGX_GetParam("REMOTE_ADDR", env),
                    FCGX_GetParam("HTTP_VANDO_API_KEY", env), FCGX_GetParam("CONTENT_LENGTH", env),
                    FCGX_GetParam("CONTENT_TYPE", env)};
    RestIo io{request.in, restAsk, restRead};
    RestApi_Handle(&req, &io, restPayload, &resp);
    FCGX_PutS(resp.head.c_str(), request.out);
    if (resp.body) FCGX_PutStr(resp.body, static_cast<int>(resp.bodyLength), request.out);
    FCGX_Finish_r(&request);
  }
}
