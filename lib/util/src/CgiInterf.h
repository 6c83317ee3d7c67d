// Framing of the log-database sockets, client side: one request (a 12-byte header and its text) per
// connection, answered by chunks, each a 12-byte header and its data, until a chunk says that
// nothing more follows. The header is written and read byte by byte, little-endian.
#pragma once

#include <sys/time.h>

#include <cstdint>

constexpr int CGIINTERF_HEADER_SIZE = 12;

struct CgiInterfHeader {
  uint32_t length;    // bytes of text or data that follow
  uint32_t capacity;  // request: what the client can take in total; chunk: what was left before it
  uint8_t more;       // chunk: 1 when another chunk follows
  uint8_t padding[3];
};

void CgiInterf_PutHeader(const CgiInterfHeader* h, uint8_t out[CGIINTERF_HEADER_SIZE]);
void CgiInterf_GetHeader(const uint8_t in[CGIINTERF_HEADER_SIZE], CgiInterfHeader* h);

struct CgiInterfRequest {
  const char* socketPath;      // mapped path of the server's socket
  const uint8_t* requestText;  // must not be null
  int requestLength;
  uint8_t* answerBuffer;       // must not be null; all chunks land here back to back
  uint32_t answerCapacity;
  timeval* readTimeLimit;      // null waits without limit; shared by every read of the exchange
};

// Reads exactly count bytes. Every wait of the read is bounded by *limit together (the unused time
// is left there); null waits without limit. Returns count, or -1.
int CgiInterf_ReadBytes(int sock, uint8_t* buffer, int count, timeval* limit);

// One whole exchange. 0 on success (the answer buffer holds the data of all chunks), 408 when the
// server is not reachable; -1 missing text or buffer, -2 no socket, -3 / -4 sending the header /
// the text failed, -5 an answer header did not arrive, -6 the data of a chunk did not arrive or
// would not fit the answer buffer.
int CgiInterf_AskAndWait(const CgiInterfRequest* request);

// Connects and sends the request, then leaves the open socket in *socketOut for the caller to read
// the chunks and close. Codes as above up to -4.
int CgiInterf_AskAndWaitNoClose(const CgiInterfRequest* request, int* socketOut);

// Makes a server thread waiting for a client return at once (an empty request).
int CgiInterf_Wake(const char* socketPath);
