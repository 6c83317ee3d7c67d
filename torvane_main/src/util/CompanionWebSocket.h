// The tunnel sockets of the companion link's hub side. Each running server connection offers its
// paired unit to local programs through a Unix stream socket named "/tmp/comptunnel" and its slot
// number as two digits (below the root). A local web front end connects, writes one request for a
// logged-in browser session, and reads reply headers and bodies until a header says no more follow.
//
// Request (little-endian): magic 0x436F6D70, total length (above 43), the browser's session id in
// 33 bytes, then the request path with its query from byte 41. Reply header (80 bytes): magic,
// body length, status, more flag, a NUL-terminated MIME type in 64 bytes.
//
// The socket file has mode 0660 and each connecting process is checked with SO_PEERCRED: only the
// controller's own user and its group (the web server's group on the board) may write requests.
// What a request may do is bounded by the access level of the browser session it names, which the
// parameter bank confirms for each request.
//
// Each socket object belongs to its server connection thread. Messages go to standard output.
#pragma once

#include <sys/types.h>

#include <cstdint>

typedef struct ssl_st SSL;

constexpr uint32_t COMPANIONTUNNEL_MAGIC = 0x436F6D70;
constexpr int COMPANIONTUNNEL_REQUEST_HEADER = 41;    // magic, total length, session id
constexpr int COMPANIONTUNNEL_REPLY_HEADER = 80;
constexpr int COMPANIONTUNNEL_MIME_SIZE = 64;
constexpr int COMPANIONTUNNEL_LANGUAGE_SIZE = 10;
constexpr int COMPANIONTUNNEL_LOOKAHEAD = 143;        // request bytes looked at for the prefix
// The longest text a request may carry behind its prefix: a request or log text, and a file name.
// The client unit refuses longer ones too; the hub refuses them before they reach the link.
constexpr int COMPANIONTUNNEL_TEXT_MAX = 10240;
constexpr int COMPANIONTUNNEL_NAME_MAX = 254;

struct CompanionTunnelSocket {
  int kind;                // CompanionTunnelKind of the current request
  int accessLevel;         // of the browser session, from the session check
  int totalLength;         // of the current request
  int remaining;           // request bytes not yet read (the text after its prefix)
  char address[108];       // the socket's path
  int listenSocket;        // -1 when closed
  int connection;          // the current request's connection, -1 when none
  char language[COMPANIONTUNNEL_LANGUAGE_SIZE];
};

// Who may write requests, by the connecting process's credentials (tests put their own rule in;
// null: the controller's own user or group).
void CompanionWebSocket_SetPeerCheck(bool (*allowed)(uid_t uid, gid_t gid));

// Number 0..99 (the slot); folder: where the socket goes, "/tmp" (mapped below the root). The
// listening socket, or -1 (printed).
int CompanionWebSocket_ServerCreateSock(int number, const char* folder, CompanionTunnelSocket* s);
void CompanionWebSocket_ServerClose(CompanionTunnelSocket* s);
// 0 no request (time-out, interruption, a refused peer, a broken request or an unknown prefix: its
// connection is closed, an unknown prefix's only when the next request is taken; a text longer than
// its kind allows is answered 400 first); 1..5 the kind of a request whose text is still unread
// (s->remaining, never above the kind's limit); 6 the session check refused it (the connection
// stays open for a reply until the next request is taken); 7 an error of the listening socket or
// of the session check's exchange with the parameter bank.
int CompanionWebSocket_ServerReceiveRequest(CompanionTunnelSocket* s, int timeoutSeconds);
// One 80-byte header in one write; 0, or -1 with the connection closed.
int CompanionWebSocket_ServerSendReplyHeaderOnly(CompanionTunnelSocket* s, uint32_t length, uint32_t status,
                                                 const char* mimeType, uint32_t more);
// Exactly length bytes from the TLS connection into the request's connection, or the other way;
// the number of bytes copied.
int CompanionWebSocket_ServerPipeToSock(CompanionTunnelSocket* s, SSL* ssl, int length, int timerSlot);
int CompanionWebSocket_ServerPipeFromSock(CompanionTunnelSocket* s, SSL* ssl, int length, int timerSlot);
// A header (more 0) and a body from memory; 0, or -1 with the connection closed.
int CompanionWebSocket_ServerSendReply(CompanionTunnelSocket* s, const char* body, uint32_t length, uint32_t status,
                                       const char* mimeType);
// A header with the file's size and its MIME type, then the file (404 and length 0 when absent).
int CompanionWebSocket_ServerSendFile(CompanionTunnelSocket* s, const char* path);
// The MIME type of a path by its last extension, compared without regard to case; "" when unknown.
const char* CompanionWebSocket_GetMimeType(const char* path);
