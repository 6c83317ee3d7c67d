// The TCP client of a Modbus TCP connection: a host (dotted address or name) and a port, a
// connect with a bounded wait, and sends and receives with per-call time-outs that report a
// closed connection apart from a time-out.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>

constexpr uint32_t GFBI_SOCKET_STRUCTID = 0x47564287;
constexpr int GFBI_SOCKET_HOST_SIZE = 256;
constexpr int GFBI_SOCKET_CONNECT_TIMEOUT_S = 10;
constexpr int GFBI_SOCKET_CLOSED = -104;

struct GFBI_Socket {
  uint32_t StructID;
  char Host[GFBI_SOCKET_HOST_SIZE];
  int Fd;
  int Port;
  sockaddr_in socketInfo;
  int Connected;  // 1, or -1
  int Debug;
};

GFBI_Socket* GFBI_Socket_Create();
int GFBI_Socket_Destroy(GFBI_Socket** holder);
int GFBI_Socket_IsValid(const void* object);
int GFBI_Socket_SetDebug(GFBI_Socket* s, int level);
int GFBI_Socket_Set(GFBI_Socket* s, const char* host, int port);
int GFBI_SocketT_Connect(GFBI_Socket* s);
int GFBI_SocketT_Disconnect(GFBI_Socket* s);
int GFBI_Socket_Send(GFBI_Socket* s, const uint8_t* data, int length, const timespec* timeout);
int GFBI_Socket_Receive(GFBI_Socket* s, uint8_t* buffer, int size, timespec* timeout, int report);
int GFBI_Socket_GetPort(const GFBI_Socket* s);
int GFBI_Socket_SetPort(GFBI_Socket* s, int port);
const char* GFBI_Socket_GetIpStr(GFBI_Socket* s);
int GFBI_Socket_SetIpStr(GFBI_Socket* s, const char* host);
int GFBI_Socket_CheckIpExist(const GFBI_Socket* s, const char* dotted);
int GFBI_Socket_Print(const GFBI_Socket* s);

// Test seam: how long a connect may wait, in seconds (the real one: GFBI_SOCKET_CONNECT_TIMEOUT_S).
// A null member or record restores the real one.
struct GFBI_SocketDeps {
  int (*connectTimeoutS)() = nullptr;
};
void GFBI_Socket_SetDeps(const GFBI_SocketDeps* deps);
