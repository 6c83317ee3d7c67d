// The parameter-bank message and its socket "/tmp/PBInterf_socket": a header (64 bytes, 68 for
// request types of 128 and more, which carry an access-level word) and a text body, one message per
// connection in each direction. Headers are written and read byte by byte, little-endian; reply
// headers are always 64 bytes. No memory address ever travels in a message.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr uint32_t PBINTERF_MAGIC = 0x50424946;
constexpr int PBINTERF_HEADER_SIZE = 64;
constexpr int PBINTERF_HEADER_SIZE_AL = 68;  // with the access-level word
constexpr uint32_t PBINTERF_TYPE_AL = 128;   // types from here on carry the access-level word
constexpr int PBINTERF_REQUEST_MAX = 10240;  // header and body of one request
constexpr const char* PBINTERF_SOCKET_PATH = "/tmp/PBInterf_socket";

struct PBInterfHeader {
  uint32_t magic;
  uint32_t length;      // request: body bytes; reply: body bytes + 64
  uint32_t type;        // request type, or reply status
  char credential[33];  // session id or API key and its NUL
  char clientAddress[16];
  uint8_t reserved[3];
  uint32_t accessLevel;  // only on the wire when type >= 128 (requests)
};

// Header size of a request of this type: 64, or 68 from type 128 on.
inline int PBInterf_HeaderSize(uint32_t type) {
  return type >= PBINTERF_TYPE_AL ? PBINTERF_HEADER_SIZE_AL : PBINTERF_HEADER_SIZE;
}

// Writes the request form of the header (64 or 68 bytes, by its type) and returns the size.
int PBInterf_PutHeader(const PBInterfHeader* h, uint8_t* out);
// Writes a 64-byte reply header.
void PBInterf_PutReplyHeader(uint32_t length, uint32_t status, uint8_t out[PBINTERF_HEADER_SIZE]);
// Reads a header from at least 64 bytes; the access-level word only when have >= 68 and the type asks.
void PBInterf_GetHeader(const uint8_t* in, size_t have, PBInterfHeader* h);

// Server (the main program) ----------------------------------------------------------------------

// Creates the socket (mode 0660), the request buffer and the thread's own events. The two event ids
// belong to the application motor's group: the first is posted when a request is waiting, the
// second when the server thread has ended on a fault or for idleness. 0, or -1.
int PBInterf_Init(int requestEvent, int failureEvent);
// Starts the joinable thread "pb_interface" (negative priority: ordinary scheduling).
int PBInterf_StartThread(int priority);
// The current request, header first, or null. Either out pointer may be null.
uint8_t* PBInterf_GetRequest(uint32_t* bodyLength, uint32_t* requestType);
// The connecting process of the current request (for the dispatcher's access checks). 0, or -1.
int PBInterf_GetRequestPeer(pid_t* pid, uid_t* uid);
// Called exactly once per request from the application motor. The body must stay valid until the
// next request arrives.
void PBInterf_SetReply(const char* body, uint32_t bodyLength, uint32_t status);
int PBInterf_Shutdown();
void PBInterf_PrintStat();
// How long a connected client may take to deliver its whole request before it is dropped, and how
// long a reply send may block (default 5000 ms). Tests shorten it.
void PBInterf_SetReceiveTimeout(int ms);
// How long the server thread waits for the motor's reply to a request before it answers the client
// with 408 (default 200 s, below the thread's 240 s watchdog). Tests shorten it.
void PBInterf_SetReplyTimeout(int ms);
// Until the application motor serves the socket, a harness takes its place: the hook receives the
// request and failure events instead of the motor's event group (null restores the group).
void PBInterf_SetPostHook(int (*post)(int eventId));

// Client (every program that talks to the parameter bank) ----------------------------------------

// Sends the header and body, then receives the reply header and as much of the reply as fits the
// capacity into reply (the body starts at offset 64). The time-out bounds the whole wait for the
// reply; the unused time is left in it. 0 with the open connection in *socketOut; 408 no connection
// or no reply in time; -1 any other failure (socket closed in both cases).
int PBInterf_AskAndWaitNoClose(const char* body, const PBInterfHeader* header, uint8_t* reply, uint32_t capacity,
                               timeval* timeout, int* socketOut);
// The same, closing the connection itself.
int PBInterf_AskAndWait(const char* body, const PBInterfHeader* header, uint8_t* reply, uint32_t capacity,
                        timeval* timeout);
