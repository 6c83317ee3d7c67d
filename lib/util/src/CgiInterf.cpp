/*
 * Client side of the log-database socket exchange. cgiInterfSend connects and writes the 12-byte
 * request header and the request text. CgiInterf_AskAndWait then reads answer chunks, each a
 * header decoded by CgiInterf_GetHeader followed by its data, and appends them to one buffer until
 * a header's more byte is 0. CgiInterf_ReadBytes does every read with the request's one time
 * limit. CgiInterf_AskAndWaitNoClose stops after the send and hands the open socket to the caller.
 */
#include "CgiInterf.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SockUtil.h"

namespace {
// A peer that has closed makes every receive return 0; give up after this many in a row.
constexpr int cgiInterfMaxEmptyReads = 1000;

// Connects and sends header and text. 0 with *sock set, or a client result code.
int cgiInterfSend(const CgiInterfRequest* r, int* sock) {
  if (!r || !r->requestText || !r->answerBuffer || r->requestLength < 0) return -1;
  int fd = SockUtil_ConnectUnix(r->socketPath);
  if (fd == -1) return -2;
  // SockUtil_ConnectUnix's -1 becomes -2 (no socket); any other negative result becomes 408,
  // server not reachable.
  if (fd < 0) return 408;
  *sock = fd;
  // The request header carries the text length and the answer capacity, with more and padding
  // zero. For 300 bytes of text, length goes out as the bytes 2C 01 00 00.
  CgiInterfHeader h{static_cast<uint32_t>(r->requestLength), r->answerCapacity, 0, {0, 0, 0}};
  uint8_t raw[CGIINTERF_HEADER_SIZE];
  CgiInterf_PutHeader(&h, raw);
  if (SockUtil_SendAll(fd, raw, sizeof raw) < 0) return -3;
  if (r->requestLength > 0 && SockUtil_SendAll(fd, r->requestText, static_cast<size_t>(r->requestLength)) < 0)
    return -4;
  return 0;
}
}  // namespace

// Bytes 0-3 hold length and 4-7 capacity, both little-endian; byte 8 holds more and bytes 9-11 the
// padding as given. CgiInterf_GetHeader reads the same layout back.
void CgiInterf_PutHeader(const CgiInterfHeader* h, uint8_t out[CGIINTERF_HEADER_SIZE]) {
  SockUtil_PutLE32(out, h->length);
  SockUtil_PutLE32(out + 4, h->capacity);
  out[8] = h->more;
  std::memcpy(out + 9, h->padding, 3);
}

void CgiInterf_GetHeader(const uint8_t in[CGIINTERF_HEADER_SIZE], CgiInterfHeader* h) {
  h->length = SockUtil_GetLE32(in);
  h->capacity = SockUtil_GetLE32(in + 4);
  h->more = in[8];
  std::memcpy(h->padding, in + 9, 3);
}

int CgiInterf_ReadBytes(int sock, uint8_t* buffer, int count, timeval* limit) {
  if (!buffer || count < 0) return -1;
  int got = 0, empty = 0;
  while (got < count) {
    // Anything but 1 from the wait (time used up or an error) ends the read with -1, even when
    // part of the count has already arrived.
    if (SockUtil_WaitReadable(sock, limit) != 1) return -1;
    ssize_t n = recv(sock, buffer + got, static_cast<size_t>(count - got), MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<int>(n);
      empty = 0;
    } else if (n == 0) {
      // Empty receives are counted, and any byte that arrives resets the count, so only 1000 empty
      // receives in a row give up.
      if (++empty >= cgiInterfMaxEmptyReads) return -1;
    } else if (errno != EINTR && errno != EAGAIN) {
      return -1;
    }
  }
  return count;
}

int CgiInterf_AskAndWait(const CgiInterfRequest* r) {
  int sock = -1;
  int rc = cgiInterfSend(r, &sock);
  uint32_t total = 0;
  for (bool more = true; rc == 0 && more;) {
    uint8_t raw[CGIINTERF_HEADER_SIZE];
    if (CgiInterf_ReadBytes(sock, raw, CGIINTERF_HEADER_SIZE, r->readTimeLimit) != CGIINTERF_HEADER_SIZE) {
      rc = -5;
      break;
    }
    CgiInterfHeader h;
    CgiInterf_GetHeader(raw, &h);
    // total never exceeds answerCapacity, so capacity - total cannot wrap. With capacity 100,
    // total 60 and a 50-byte chunk, 50 > 40 and the exchange ends with -6.
    if (h.length > 0) {
      // The server promises never to send more than the capacity; a chunk that would overrun the
      // buffer anyway is refused rather than written past its end.
      if (h.length > r->answerCapacity - total || h.length > 0x7fffffffu ||
          CgiInterf_ReadBytes(sock, r->answerBuffer + total, static_cast<int>(h.length), r->readTimeLimit) < 0) {
        rc = -6;
        break;
      }
      total += h.length;
    } else if (total < r->answerCapacity) {
      r->answerBuffer[total] = 0;
    }
    more = h.more != 0;
  }
  // Closed on every path, success or error, once cgiInterfSend has set it.
  if (sock >= 0) close(sock);
  return rc;
}

int CgiInterf_AskAndWaitNoClose(const CgiInterfRequest* r, int* socketOut) {
  if (!socketOut) return -1;
  *socketOut = -1;
  int rc = cgiInterfSend(r, socketOut);
  // A socket opened before a failed send is closed here, so the caller owns *socketOut only when 0
  // is returned.
  if (rc != 0 && *socketOut >= 0) {
    close(*socketOut);
    *socketOut = -1;
  }
  return rc;
}

int CgiInterf_Wake(const char* socketPath) {
  int fd = SockUtil_ConnectUnix(socketPath);
  // Returns 0 in every case; a failed connect or send is not reported.
  if (fd < 0) return 0;
  uint8_t zero[CGIINTERF_HEADER_SIZE] = {};
  SockUtil_SendAll(fd, zero, sizeof zero);
  close(fd);
  return 0;
}
