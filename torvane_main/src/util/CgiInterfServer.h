// Server side of the log-socket framing. Each log database owns one CgiInterf (zero-filled, then
// filled in) and calls CgiInterf_HandleRequestOrReturn from its socket thread in a loop.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>

#include "CgiInterf.h"

struct CgiInterf {
  int listenSocket;           // -1 when creation failed
  const char* socketPath;     // mapped path, at most 107 characters
  uint8_t* requestBuffer;     // allocated (malloc) by the owner
  uint32_t requestCapacity;
  uint8_t* chunkData;         // set by the reply producer for each chunk
  int chunkLength;            // 0 ends the answer
  timeval* readTimeLimit;     // bounds reading one request (header and text together); null: the default
  timeval acceptWait;         // how long one call waits for a client
  void (*requestHandler)(uint8_t* request, uint32_t length);
  void (*replyProducer)(uint32_t capacity, uint8_t* more);
  void (*doneHandler)(CgiInterf* server);
  pid_t peerPid;              // credentials of the client being served, for the owner's checks
  uid_t peerUid;
};

// How long a client may take to deliver its request when the owner sets no read time limit.
constexpr int CGIINTERF_DEFAULT_READ_LIMIT_MS = 5000;

// 0; -1 no socket, -2 bind failed, -3 listen failed. The socket file gets mode 0660.
int CgiInterf_Init(CgiInterf* server);

// Waits up to the accept wait for one client and serves it. 0 when nobody came or the request was
// served; -1 wait or accept failed, -2 header incomplete, -3 request longer than the buffer, -4 empty
// or incomplete text, -5 sending an answer header failed, -6 sending chunk data failed.
int CgiInterf_HandleRequestOrReturn(CgiInterf* server);

// Replaces the default read time limit (ms, at least 1; tests shorten it).
void CgiInterf_SetDefaultReadLimit(int ms);

// Frees the request buffer and the chunk data (when set) and closes the listening socket.
void CgiInterf_Destroy(CgiInterf* server);
