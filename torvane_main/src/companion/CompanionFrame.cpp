/*
 * Encodes and decodes the companion link's two wire records, the 12-byte command frame and the
 * 84-byte tunnel header, as 32-bit little-endian fields, and moves them through a CompanionIo,
 * which is a pair of read and write callbacks sharing one context. CompanionIo_ReadAll and
 * CompanionIo_WriteAll repeat a callback until the whole count has moved. The frame and tunnel
 * operations build a contiguous buffer, pass it to those loops and report 1 (or the command) on
 * success, 0 for a refused or malformed frame, or a negated error. The SSL wrappers bind the
 * callbacks to SSL_read and SSL_write, and the client and server names both reach the same code.
 */
#include "CompanionFrame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "Log.h"

namespace {

// Writes the least significant byte first whatever the host order, so 0x01020304 becomes 04 03 02
// 01.
void putLe(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t getLe(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Keeps the CompanionIo contract: a positive count passes through, and anything else becomes the
// negated SSL_get_error code, so SSL_ERROR_WANT_READ (2) arrives as -2.
int sslRead(void* ctx, uint8_t* buffer, int count) {
  SSL* ssl = static_cast<SSL*>(ctx);
  int r = SSL_read(ssl, buffer, count);
  return r > 0 ? r : -SSL_get_error(ssl, r);
}

int sslWrite(void* ctx, const uint8_t* buffer, int count) {
  SSL* ssl = static_cast<SSL*>(ctx);
  int r = SSL_write(ssl, buffer, count);
  return r > 0 ? r : -SSL_get_error(ssl, r);
}

}  // namespace

// The five integers take offsets 0, 4, 8, 12 and 16, and all 64 text bytes fill offsets 20..83,
// which covers the 84 bytes with no gap.
void CompanionTunnelHeader_Put(const CompanionTunnelHeader* h, uint8_t out[COMPANION_TUNNEL_HEADER]) {
  putLe(out, uint32_t(h->kind));
  putLe(out + 4, uint32_t(h->length));
  putLe(out + 8, uint32_t(h->accessLevel));
  putLe(out + 12, uint32_t(h->status));
  putLe(out + 16, uint32_t(h->more));
  memcpy(out + 20, h->text, 64);
}

void CompanionTunnelHeader_Get(const uint8_t in[COMPANION_TUNNEL_HEADER], CompanionTunnelHeader* h) {
  h->kind = int32_t(getLe(in));
  h->length = int32_t(getLe(in + 4));
  h->accessLevel = int32_t(getLe(in + 8));
  h->status = int32_t(getLe(in + 12));
  h->more = int32_t(getLe(in + 16));
  memcpy(h->text, in + 20, 64);
  h->text[63] = 0;  // a peer's text is never trusted to end itself
}

CompanionIo CompanionIo_FromSsl(SSL* ssl) { return CompanionIo{sslRead, sslWrite, ssl}; }

// Loops because one read may return fewer bytes than asked. The error queue is cleared first so
// that SSL_get_error in sslRead judges only this call. A zero from the callback becomes -1, so the
// sign alone separates success from failure. A count of 0 returns 0 at once.
int CompanionIo_ReadAll(const CompanionIo* io, uint8_t* buffer, int count) {
  int done = 0;
  while (done < count) {
    ERR_clear_error();
    int r = io->read(io->ctx, buffer + done, count - done);
    if (r <= 0) return r < 0 ? r : -1;
    done += r;
  }
  return count;
}

int CompanionIo_WriteAll(const CompanionIo* io, const uint8_t* buffer, int count) {
  int done = 0;
  while (done < count) {
    ERR_clear_error();
    int r = io->write(io->ctx, buffer + done, count - done);
    if (r <= 0) return r < 0 ? r : -1;
    done += r;
  }
  return count;
}

// Refuses with 0 a length outside 1..2048. When text is set, it also refuses a full 2048-byte
// payload that holds no NUL. The magic is written into the frame even when the frame is refused.
int companionFrame_Send(const CompanionIo* io, CompanionFrame* frame, int text) {
  frame->magic = COMPANION_FRAME_MAGIC;
  int result;
  if (frame->length < 1 || frame->length > COMPANION_FRAME_MAX ||
      (text && frame->length == COMPANION_FRAME_MAX && !memchr(frame->payload, 0, COMPANION_FRAME_MAX))) {
    result = 0;
  } else {
    // Header and payload leave in one write.
    uint8_t wire[COMPANION_FRAME_HEADER + COMPANION_FRAME_MAX];
    putLe(wire, frame->magic);
    putLe(wire + 4, uint32_t(frame->command));
    putLe(wire + 8, uint32_t(frame->length));
    // Only length payload bytes follow the header, so a 5-byte payload leaves as 17 bytes.
    memcpy(wire + COMPANION_FRAME_HEADER, frame->payload, size_t(frame->length));
    int r = CompanionIo_WriteAll(io, wire, COMPANION_FRAME_HEADER + frame->length);
    // WriteAll returns the byte count on success, which is reported as 1; negative errors pass
    // through unchanged.
    result = r > 0 ? 1 : r;
  }
  if (result != 1) {
    // %.12s reads at most 12 payload bytes, so a status payload without a NUL is still logged
    // within bounds.
    if (frame->command == COMPANION_CMD_STATUS)
      TVLOG_ERROR("SSL command #%d '%.12s' send error (%d)", frame->command,
                  frame->length > 0 ? reinterpret_cast<const char*>(frame->payload) : "", result);
    else
      TVLOG_ERROR("SSL command #%d send error (%d)", frame->command, result);
  }
  return result;
}

// Reads the 12-byte header, then exactly length payload bytes. The result stays 0 when the magic
// differs, the length is outside 1..2048, or a text frame has no NUL anywhere in its payload.
int companionFrame_Receive(const CompanionIo* io, CompanionFrame* frame, int text) {
  uint8_t head[COMPANION_FRAME_HEADER];
  int r = CompanionIo_ReadAll(io, head, COMPANION_FRAME_HEADER);
  int result = 0;
  if (r < 0) {
    result = r;
  } else {
    frame->magic = getLe(head);
    frame->command = int32_t(getLe(head + 4));
    frame->length = int32_t(getLe(head + 8));
    if (frame->magic == COMPANION_FRAME_MAGIC && frame->length >= 1 && frame->length <= COMPANION_FRAME_MAX) {
      r = CompanionIo_ReadAll(io, frame->payload, frame->length);
      if (r < 0)
        result = r;
      else if (!text || memchr(frame->payload, 0, size_t(frame->length)))
        result = frame->command;
    }
  }
  if (result <= 0) TVLOG_ERROR("SSL command receive error (%d)", result);
  return result;
}

// n counts the NUL, so "12" gives length 3. A 2047-character text fits exactly; a longer one
// returns 0 and leaves the frame unchanged.
int companionFrame_SetText(CompanionFrame* frame, int command, const char* text) {
  size_t n = strlen(text) + 1;
  if (n > size_t(COMPANION_FRAME_MAX)) return 0;
  frame->command = command;
  memcpy(frame->payload, text, n);
  frame->length = int32_t(n);
  return 1;
}

// Sixteen bytes hold any int in decimal: "-2147483648" is 11 characters plus the NUL.
int companionFrame_SendStatus(const CompanionIo* io, CompanionFrame* frame, int code) {
  char text[16];
  snprintf(text, sizeof text, "%d", code);
  companionFrame_SetText(frame, COMPANION_CMD_STATUS, text);
  return companionFrame_Send(io, frame, 1);
}

// A single NUL byte is the smallest payload a frame allows, and it is still a valid text.
int companionFrame_SendKeepAlive(const CompanionIo* io, CompanionFrame* frame) {
  frame->command = COMPANION_CMD_KEEPALIVE;
  frame->payload[0] = 0;
  frame->length = 1;
  return companionFrame_Send(io, frame, 1);
}

// strtol skips leading white space and stops at the first non-digit, so "12" and "12abc" both give
// 12. "" or "x" moves no character and gives 2. The long is cut to int.
int companionFrame_ParseStatus(const char* text) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text) return 2;
  return int(v);
}

// Walks the text once, copying each tab-separated run into the next destination. "a\tb" with count
// 3 fills two fields and returns 2. "a\t" with count 2 returns 2, the second field empty.
// "a\tb\tc" with count 2 returns 3.
int companionFrame_SplitFields(const char* text, CompanionField* fields, int count) {
  const char* p = text;
  int done = 0;
  for (int f = 0; f < count; f++) {
    int cap = fields[f].capacity;
    char* d = fields[f].dest;
    int n = 0;
    while (*p && *p != '\t') {
      // A field reaching cap-1 characters with more to copy ends the split; that field is not
      // counted.
      if (n >= cap - 1) return done;  // the field fills its room: the split ends here
      d[n++] = *p++;
    }
    d[n] = 0;
    done++;
    if (*p == '\t') {
      p++;
    } else {
      return done;  // end of the text
    }
  }
  // Every destination filled and text left over: more fields than asked for.
  return count + 1;
}

// The 84 header bytes leave in one WriteAll; a success reads as 1.
int companionTunnel_SendHeader(const CompanionIo* io, const CompanionTunnelHeader* h) {
  uint8_t wire[COMPANION_TUNNEL_HEADER];
  CompanionTunnelHeader_Put(h, wire);
  int r = CompanionIo_WriteAll(io, wire, COMPANION_TUNNEL_HEADER);
  return r > 0 ? 1 : r;
}

int companionTunnel_ReceiveHeader(const CompanionIo* io, CompanionTunnelHeader* h) {
  uint8_t wire[COMPANION_TUNNEL_HEADER];
  int r = CompanionIo_ReadAll(io, wire, COMPANION_TUNNEL_HEADER);
  if (r < 0) return r;
  // Get always puts a NUL at text[63], so the caller may treat text as a C string.
  CompanionTunnelHeader_Get(wire, h);
  return 1;
}

int CompanionClientCom_Send(SSL* ssl, CompanionFrame* frame, int text) {
  CompanionIo io = CompanionIo_FromSsl(ssl);
  return companionFrame_Send(&io, frame, text);
}
int CompanionClientCom_Receive(SSL* ssl, CompanionFrame* frame, int text) {
  CompanionIo io = CompanionIo_FromSsl(ssl);
  return companionFrame_Receive(&io, frame, text);
}
// The server names forward to the client functions, so both sides share one framing.
int CompanionServerCom_Send(SSL* ssl, CompanionFrame* frame, int text) { return CompanionClientCom_Send(ssl, frame, text); }
int CompanionServerCom_Receive(SSL* ssl, CompanionFrame* frame, int text) {
  return CompanionClientCom_Receive(ssl, frame, text);
}

uint32_t companionServerCom_GetPeerAddress(SSL* ssl) {
  int fd = ssl ? SSL_get_fd(ssl) : -1;
  if (fd < 0) return 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) return 0;
  return ntohl(reinterpret_cast<sockaddr_in*>(&addr)->sin_addr.s_addr);
}
