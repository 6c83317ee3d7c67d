// Test program around the real parameter-bank socket server, with a stub in place of the
// application motor. Not part of the product.
//
//   tv_pbstub serve            serves the socket below TORVANE_ROOT; prints "READY" once listening.
//                              TV_PB_RECV_MS sets how long a client may take to send its request.
//   tv_pbstub nc-client BODY   sends BODY as a read request with the no-close client and a reply
//                              capacity of 64, then reads the rest of the reply from the socket.
//
// The stub answers every request with JSON that echoes what the server handed over (type, body,
// access level, the peer's pid and uid); the body "EMPTY" gets a reply without a body and "BIG"
// a reply of 300 characters.
#include <jansson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "EventGroup.h"
#include "PBInterf.h"
#include "WatchDog.h"

namespace {
int serve() {
  if (WatchDog_Run(getpid()) != 0) return 2;
  int group = EventGroup_Create();
  int requestEvent = EventGroup_AddEvent(group, 60);
  int failureEvent = EventGroup_AddEvent(group, 60);
  if (const char* ms = getenv("TV_PB_RECV_MS")) PBInterf_SetReceiveTimeout(atoi(ms));
  if (PBInterf_Init(requestEvent, failureEvent) != 0 || PBInterf_StartThread(-1) != 0) return 3;
  printf("READY\n");
  fflush(stdout);
  std::string reply;
  for (;;) {
    int ev = EventGroup_Wait(group);
    if (ev == failureEvent) {
      printf("FAILED\n");
      fflush(stdout);
      return 1;
    }
    if (ev != requestEvent) continue;
    uint32_t length = 0, type = 0;
    uint8_t* req = PBInterf_GetRequest(&length, &type);
    if (!req) continue;
    PBInterfHeader h;
    PBInterf_GetHeader(req, PBINTERF_HEADER_SIZE_AL, &h);
    std::string body(reinterpret_cast<char*>(req) + PBInterf_HeaderSize(type), length);
    if (body == "EMPTY") {
      PBInterf_SetReply(nullptr, 0, 200);
      continue;
    }
    if (body == "BIG") {
      reply = std::string(300, 'b');
    } else {
      pid_t pid = 0;
      uid_t uid = 0;
      PBInterf_GetRequestPeer(&pid, &uid);
      json_t* o = json_pack("{s:i, s:s%, s:i, s:s, s:s, s:i, s:i}", "type", static_cast<int>(type), "body",
                            body.data(), body.size(), "level", static_cast<int>(h.accessLevel), "credential",
                            h.credential, "address", h.clientAddress, "pid", static_cast<int>(pid), "uid",
                            static_cast<int>(uid));
      char* text = json_dumps(o, JSON_COMPACT);
      reply = text ? text : "{}";
      free(text);
      json_decref(o);
    }
    reply.push_back('\0');  // the bank's replies count their NUL
    PBInterf_SetReply(reply.data(), static_cast<uint32_t>(reply.size()), 200);
  }
}

int noCloseClient(const char* body) {
  PBInterfHeader h{};
  h.magic = PBINTERF_MAGIC;
  h.type = 1;
  h.length = static_cast<uint32_t>(strlen(body));
  uint8_t reply[PBINTERF_HEADER_SIZE];
  timeval tv{5, 0};
  int sock = -1;
  int rc = PBInterf_AskAndWaitNoClose(body, &h, reply, sizeof reply, &tv, &sock);
  if (rc != 0) {
    printf("rc=%d\n", rc);
    return 1;
  }
  PBInterfHeader r;
  PBInterf_GetHeader(reply, sizeof reply, &r);
  std::string rest;
  char buf[512];
  ssize_t n;
  while ((n = recv(sock, buf, sizeof buf, 0)) > 0) rest.append(buf, static_cast<size_t>(n));
  close(sock);
  if (!rest.empty() && rest.back() == '\0') rest.pop_back();
  printf("status=%u length=%u rest=%s\n", r.type, r.length, rest.c_str());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "serve") == 0) return serve();
  if (argc >= 3 && strcmp(argv[1], "nc-client") == 0) return noCloseClient(argv[2]);
  fprintf(stderr, "usage: tv_pbstub serve | nc-client BODY\n");
  return 2;
}
