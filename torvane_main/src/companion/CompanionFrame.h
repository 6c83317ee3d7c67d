// Wire forms of the companion link. The handshake travels in CompanionFrame messages ("LSSC",
// command, length, payload of 1..2048 bytes); once both sides have passed the challenge-response
// the same TLS connection carries the web tunnel: fixed 84-byte CompanionTunnelHeader records,
// each followed by a raw body. All integers are 32-bit little-endian, written byte by byte.
//
// The send and receive operations work on a CompanionIo so that the framing can be exercised
// without TLS; CompanionIo_FromSsl wraps a TLS connection.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

constexpr uint32_t COMPANION_FRAME_MAGIC = 0x4353534C;  // "LSSC" on the wire
constexpr int COMPANION_FRAME_HEADER = 12;
constexpr int COMPANION_FRAME_MAX = 2048;
constexpr int COMPANION_TUNNEL_HEADER = 84;
constexpr const char* COMPANION_VERSION = "1.82";

enum CompanionCommand : int32_t {
  COMPANION_CMD_STATUS = 1,
  COMPANION_CMD_HELLO = 2,
  COMPANION_CMD_KEEPALIVE = 3,
  COMPANION_CMD_PAIRREQUEST = 4,
  COMPANION_CMD_CLIENTKEY = 5,
  COMPANION_CMD_CHALLENGE = 6,
  COMPANION_CMD_ANSWER = 7,
  COMPANION_CMD_CLIENTCHALLENGE = 8,
  COMPANION_CMD_CLIENTANSWER = 9,
};

enum CompanionStatusCode : int32_t {
  COMPANION_ST_UNEXPECTED = 1,
  COMPANION_ST_MALFORMED = 2,
  COMPANION_ST_BUSY = 3,
  COMPANION_ST_INACTIVE = 4,
  COMPANION_ST_DELETED = 5,
  COMPANION_ST_NO_FREE = 7,
  COMPANION_ST_NO_UNKNOWNS = 8,
  COMPANION_ST_DENIED = 9,
  COMPANION_ST_TIMEOUT = 10,
  COMPANION_ST_ACCEPTED = 12,
  COMPANION_ST_INTERNAL = -1,
};

enum CompanionTunnelKind : int32_t {
  COMPANION_TUNNEL_PING = 0,
  COMPANION_TUNNEL_READ = 1,
  COMPANION_TUNNEL_WRITE = 2,
  COMPANION_TUNNEL_DATALOG = 3,
  COMPANION_TUNNEL_ALARMLOG = 4,
  COMPANION_TUNNEL_FILE = 5,
  COMPANION_TUNNEL_BADSESSION = 6,
};

struct CompanionFrame {
  uint32_t magic;
  int32_t command;
  int32_t length;
  uint8_t payload[COMPANION_FRAME_MAX];
};

struct CompanionTunnelHeader {
  int32_t kind;
  int32_t length;
  int32_t accessLevel;
  int32_t status;
  int32_t more;
  char text[64];  // request: language; file reply: MIME type
};

void CompanionTunnelHeader_Put(const CompanionTunnelHeader* h, uint8_t out[COMPANION_TUNNEL_HEADER]);
void CompanionTunnelHeader_Get(const uint8_t in[COMPANION_TUNNEL_HEADER], CompanionTunnelHeader* h);

// A byte stream: read and write return the bytes moved (> 0) or a TLS-style error code (<= 0).
struct CompanionIo {
  int (*read)(void* ctx, uint8_t* buffer, int count);
  int (*write)(void* ctx, const uint8_t* buffer, int count);
  void* ctx;
};
CompanionIo CompanionIo_FromSsl(SSL* ssl);

// Whole reads and writes: count on success, else the negated error code (or -1 for a closed
// stream). The TLS error queue is cleared before every call.
int CompanionIo_ReadAll(const CompanionIo* io, uint8_t* buffer, int count);
int CompanionIo_WriteAll(const CompanionIo* io, const uint8_t* buffer, int count);

// Frame send and receive shared by both sides. Send: 1, 0 for a refused frame, or the negated
// error. Receive: the command (> 0), 0 for a malformed frame, or the negated error.
int companionFrame_Send(const CompanionIo* io, CompanionFrame* frame, int text);
int companionFrame_Receive(const CompanionIo* io, CompanionFrame* frame, int text);
int companionFrame_SendStatus(const CompanionIo* io, CompanionFrame* frame, int code);
int companionFrame_SendKeepAlive(const CompanionIo* io, CompanionFrame* frame);
// Puts a NUL-terminated text as payload (length counts the NUL); 0 when it does not fit.
int companionFrame_SetText(CompanionFrame* frame, int command, const char* text);

// A status text as a decimal number; a text that does not start with one reads as 2.
int companionFrame_ParseStatus(const char* text);

// The tab splitter: arguments are pairs of capacity and destination. The number of completed
// fields; any other count than the caller expects, or a text with more fields, is malformed.
struct CompanionField {
  int capacity;
  char* dest;
};
int companionFrame_SplitFields(const char* text, CompanionField* fields, int count);

// Tunnel headers over the stream: 1, or the negated error.
int companionTunnel_SendHeader(const CompanionIo* io, const CompanionTunnelHeader* h);
int companionTunnel_ReceiveHeader(const CompanionIo* io, CompanionTunnelHeader* h);

// Each side of the link has its own names for the same operations.
int CompanionClientCom_Send(SSL* ssl, CompanionFrame* frame, int text);
int CompanionClientCom_Receive(SSL* ssl, CompanionFrame* frame, int text);
int CompanionServerCom_Send(SSL* ssl, CompanionFrame* frame, int text);
int CompanionServerCom_Receive(SSL* ssl, CompanionFrame* frame, int text);
// The IPv4 address of the peer (host order), 0 when the socket is not valid or not IPv4.
uint32_t companionServerCom_GetPeerAddress(SSL* ssl);
