/*
 * Encodes and decodes the fixed little-endian request and reply headers of a local Unix-socket
 * protocol and runs one request. It connects to the socket path mapped below the root and sends
 * header and body together. It then reads at least a header and as much of the declared length as
 * fits. The one time-out value is used up across every wait, so it bounds the whole reply; the
 * no-close variant hands the socket to its caller on success.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PBInterfClient.h"
#include "RootPath.h"
#include "SockUtil.h"

int PBInterf_PutHeader(const PBInterfHeader* h, uint8_t* out) {
  std::memset(out, 0, PBINTERF_HEADER_SIZE);
  SockUtil_PutLE32(out, h->magic);
  SockUtil_PutLE32(out + 4, h->length);
  SockUtil_PutLE32(out + 8, h->type);
  std::memcpy(out + 12, h->credential, sizeof h->credential);
  std::memcpy(out + 45, h->clientAddress, sizeof h->clientAddress);
  out[12 + 32] = 0;  // both texts stay terminated whatever the caller left in them
  out[45 + 15] = 0;
  std::memcpy(out + 61, h->reserved, sizeof h->reserved);
  int size = PBInterf_HeaderSize(h->type);
  // Only a type whose header size is the longer one carries the access level at offset 64; the
  // returned size tells the caller how many bytes to send.
  if (size == PBINTERF_HEADER_SIZE_AL) SockUtil_PutLE32(out + 64, h->accessLevel);
  return size;
}

void PBInterf_PutReplyHeader(uint32_t length, uint32_t status, uint8_t out[PBINTERF_HEADER_SIZE]) {
  std::memset(out, 0, PBINTERF_HEADER_SIZE);
  SockUtil_PutLE32(out, PBINTERF_MAGIC);
  SockUtil_PutLE32(out + 4, length);
  SockUtil_PutLE32(out + 8, status);
}

void PBInterf_GetHeader(const uint8_t* in, size_t have, PBInterfHeader* h) {
  std::memset(h, 0, sizeof *h);
  if (have < PBINTERF_HEADER_SIZE) return;
  h->magic = SockUtil_GetLE32(in);
  h->length = SockUtil_GetLE32(in + 4);
  h->type = SockUtil_GetLE32(in + 8);
  // One byte less than each text field is copied, so the zeroed last byte keeps both texts
  // terminated.
  std::memcpy(h->credential, in + 12, sizeof h->credential - 1);
  std::memcpy(h->clientAddress, in + 45, sizeof h->clientAddress - 1);
  std::memcpy(h->reserved, in + 61, sizeof h->reserved);
  if (h->type >= PBINTERF_TYPE_AL && have >= PBINTERF_HEADER_SIZE_AL) h->accessLevel = SockUtil_GetLE32(in + 64);
}

namespace {
// Waits for readability and receives what fits. 1 when bytes came, 408 on time-out, -1 otherwise.
int pbInterfReceive(int sock, uint8_t* reply, uint32_t capacity, uint32_t* fill, timeval* timeout) {
  // A failed wait is reported as 408 too; a peer that closed (recv gives 0) yields -1.
  if (SockUtil_WaitReadable(sock, timeout) != 1) return 408;
  ssize_t n;
  do n = recv(sock, reply + *fill, capacity - *fill, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  *fill += static_cast<uint32_t>(n);
  return 1;
}
}  // namespace

int PBInterf_AskAndWaitNoClose(const char* body, const PBInterfHeader* header, uint8_t* reply, uint32_t capacity,
                               timeval* timeout, int* socketOut) {
  if (!socketOut || !header || (!body && header->length != 0) || !reply || capacity < PBINTERF_HEADER_SIZE ||
      header->magic != PBINTERF_MAGIC)
    return -1;
  *socketOut = -1;
  char path[128];
  if (RootPath_Map(PBINTERF_SOCKET_PATH, path, sizeof path) != 0) return -1;
  int sock = SockUtil_ConnectUnix(path);
  if (sock == -1) return -1;
  // -2 means nobody is listening or the path did not fit, and it is reported as 408, like a
  // time-out.
  if (sock < 0) return 408;

  uint8_t raw[PBINTERF_HEADER_SIZE_AL];
  int size = PBInterf_PutHeader(header, raw);
  int rc = 0;
  if (SockUtil_SendAll2(sock, raw, static_cast<size_t>(size), body, header->length) < 0) rc = -1;

  timeval forever{0x7fffffff, 0};
  if (!timeout) timeout = &forever;
  uint32_t fill = 0;
  while (rc == 0 && fill < PBINTERF_HEADER_SIZE) {
    int r = pbInterfReceive(sock, reply, capacity, &fill, timeout);
    if (r != 1) rc = r;
  }
  if (rc == 0 && SockUtil_GetLE32(reply) != PBINTERF_MAGIC) rc = -1;
  // A reply longer than the capacity is cut there; the no-close caller may read the rest itself.
  uint32_t want = rc == 0 ? SockUtil_GetLE32(reply + 4) : 0;
  // want is compared with all bytes received, header included. For example, want 100 with capacity
  // 64 stops at 64, and a want below the header size reads nothing more.
  while (rc == 0 && fill < want && fill < capacity) {
    int r = pbInterfReceive(sock, reply, capacity, &fill, timeout);
    if (r != 1) rc = r;
  }
  // On failure the socket is closed here and *socketOut stays -1; on success the caller owns the
  // socket and must close it.
  if (rc != 0) {
    close(sock);
    return rc;
  }
  *socketOut = sock;
  return 0;
}

int PBInterf_AskAndWait(const char* body, const PBInterfHeader* header, uint8_t* reply, uint32_t capacity,
                        timeval* timeout) {
  int sock = -1;
  int rc = PBInterf_AskAndWaitNoClose(body, header, reply, capacity, timeout, &sock);
  if (rc == 0) close(sock);
  return rc;
}
