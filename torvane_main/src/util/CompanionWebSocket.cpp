/*
 * Serves the hub side of the companion tunnel over a Unix stream socket. ServerCreateSock binds
 * and listens; each ServerReceiveRequest call then closes the previous request's connection,
 * accepts one, checks the peer's credentials, reads the first 43 bytes, asks the parameter bank
 * for the session's access level and language, and matches the request path against a prefix
 * table. An accepted request leaves its text unread on the connection, with its length in
 * remaining, which ServerPipeFromSock counts down. Replies go back through the header, reply, file
 * and pipe functions. All state lives in the CompanionTunnelSocket passed in, apart from the
 * process-wide peer rule.
 */
#include "CompanionWebSocket.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "PBInterfClient.h"
#include "RootPath.h"
#include "SSL_Util.h"
#include "SockUtil.h"

namespace {

// Read by every peer check without a lock; while null, companionWebSocket_OwnPeer decides.
bool (*companionWebSocket_PeerCheck)(uid_t, gid_t) = nullptr;

constexpr uint32_t companionWebSocketSessionInfo = 14;
constexpr int companionWebSocketSessionSeconds = 5;
constexpr int companionWebSocketBacklog = 64;
// The MIME type a reply header gets when the caller passes a null or empty one.
constexpr const char* companionWebSocketJson = "application/json";

// A request path prefix and the kind ServerReceiveRequest returns for it; kind 5 gets the shorter
// name limit.
struct companionWebSocket_Prefix {
  const char* text;
  int kind;
};
// In the order they are compared.
constexpr companionWebSocket_Prefix companionWebSocket_Prefixes[] = {
    {"/streamer.fcgi?query=", 1}, {"/streamer.fcgi?putpar=", 2}, {"/alarmlog.fcgi?alarmlog=", 4},
    {"/datalog.fcgi?datalog=", 3}, {"/file/", 5},
};

struct companionWebSocket_Mime {
  const char* ext;
  const char* type;
};
// Extensions with their leading dot, compared whole and without regard to case against the text
// from a path's last dot; the first match wins.
constexpr companionWebSocket_Mime companionWebSocket_MimeTypes[] = {
    {".png", "image/png"}, {".gif", "image/gif"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
    {".pdf", "application/pdf"}, {".ugp", "text/plain"}, {".ups", "text/plain"}, {".gps", "text/plain"},
    {".gpss", "text/plain"}, {".asc", "text/plain"}, {".c", "text/plain"}, {".conf", "text/plain"},
    {".text", "text/plain"}, {".txt", "text/plain"}, {".js", "text/javascript"}, {".dtd", "text/xml"},
    {".xml", "text/xml"}, {".torrent", "application/x-bittorrent"}, {".dvi", "application/x-dvi"},
    {".gz", "application/x-gzip"}, {".pac", "application/x-ns-proxy-autoconfig"},
    {".swf", "application/x-shockwave-flash"}, {".tgz", "application/x-tgz"}, {".tar", "application/x-tar"},
    {".zip", "application/zip"}, {".mp3", "audio/mpeg"}, {".m3u", "audio/x-mpegurl"}, {".wma", "audio/x-ms-wma"},
    {".wax", "audio/x-ms-wax"}, {".ogg", "audio/x-wav"}, {".wav", "audio/x-wav"}, {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"}, {".mov", "video/quicktime"}, {".qt", "video/quicktime"}, {".avi", "video/x-msvideo"},
    {".xbm", "image/x-xbitmap"}, {".xpm", "image/x-xpixmap"}, {".xwd", "image/x-xwindowdump"}, {".css", "text/css"},
    {".html", "text/html"}, {".htm", "text/html"}, {".asf", "video/x-ms-asf"}, {".asx", "video/x-ms-asf"},
    {".wmv", "video/x-ms-wmv"}, {".bz2", "application/x-bzip"}, {".tbz", "application/x-bzip-compressed-tar"},
    {".jnlp", "application/x-java-jnlp-file"}, {".sig", "application/pgp-signature"},
    {".spl", "application/futuresplash"}, {".class", "application/octet-stream"}, {".ps", "application/postscript"},
    {".jar", "application/java-archive"},
};

// Either the effective user or the effective group of this process is enough; both need not match.
bool companionWebSocket_OwnPeer(uid_t uid, gid_t gid) { return uid == geteuid() || gid == getegid(); }

void companionWebSocket_CloseConnection(CompanionTunnelSocket* s) {
  if (s->connection >= 0) close(s->connection);
  s->connection = -1;
}

// 1 readable, 0 time-out or interruption, -1 failure.
int companionWebSocket_Wait(int fd, int seconds) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv{seconds, 0};
  // select rewrites tv and set, so both are built fresh on each call; an interrupted wait is
  // reported like a time-out (0).
  int rc = select(fd + 1, &set, nullptr, nullptr, &tv);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  return rc > 0 ? 1 : 0;
}

// Reads exactly count bytes (flags: 0 or MSG_PEEK|MSG_WAITALL for a look ahead). 0, or -1.
int companionWebSocket_Read(int fd, uint8_t* buffer, int count, int flags) {
  // Look-ahead path: one recv with the caller's flags. With MSG_PEEK the bytes stay queued for
  // later plain reads, and any short result is -1.
  if (flags) {
    ssize_t n;
    do n = recv(fd, buffer, static_cast<size_t>(count), flags);
    while (n < 0 && errno == EINTR);
    return n == count ? 0 : -1;
  }
  // Plain path: loops until count bytes have arrived, retrying on EINTR; end of stream (0) before
  // that is a failure.
  int got = 0;
  while (got < count) {
    ssize_t n = recv(fd, buffer + got, static_cast<size_t>(count - got), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += static_cast<int>(n);
  }
  return 0;
}

// A broken request on its own connection: that connection is closed unanswered and the tunnel goes
// on (no request), so a local writer cannot end the link by sending rubbish.
int companionWebSocket_Fail(CompanionTunnelSocket* s, const char* what) {
  if (what) printf("CompanionWebSocket_ServerReceiveRequest %s failed: %s\n", what, strerror(errno));
  companionWebSocket_CloseConnection(s);
  return 0;
}

bool companionWebSocket_PeerAllowed(int fd) {
  ucred c{};
  socklen_t len = sizeof c;
  // A failed query or a short credentials structure refuses the peer.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0 || len != sizeof c) return false;
  auto check = companionWebSocket_PeerCheck ? companionWebSocket_PeerCheck : companionWebSocket_OwnPeer;
  return check(c.uid, c.gid);
}

// The session-information request (type 14) for the browser session: 200 with the access level and
// language, else the status (or the exchange's failure, negative).
int companionWebSocket_CheckSession(CompanionTunnelSocket* s, const char* sessionId) {
  PBInterfHeader h{};
  h.magic = PBINTERF_MAGIC;
  h.type = companionWebSocketSessionInfo;
  h.length = 0;
  // At most 32 characters of the session id go in the credential field; the request has no body
  // (length 0).
  snprintf(h.credential, sizeof h.credential, "%.32s", sessionId);
  snprintf(h.clientAddress, sizeof h.clientAddress, "127.0.0.1");
  uint8_t reply[PBINTERF_HEADER_SIZE + 64] = {};
  timeval tv{companionWebSocketSessionSeconds, 0};
  int rc = PBInterf_AskAndWait(nullptr, &h, reply, sizeof reply, &tv);
  if (rc != 0) {
    printf("Session check failed: %d %s %d %d\n", static_cast<int>(companionWebSocketSessionInfo), h.credential, 0, rc);
    // A failed exchange is always made negative (rc 3 gives -3, rc -3 stays -3), so it never looks
    // like a status; the caller turns it into 7.
    return rc < 0 ? rc : -rc;
  }
  // The status word sits at offset 8 of the reply; anything but 200 goes back positive and leads
  // to result 6.
  uint32_t status = SockUtil_GetLE32(reply + 8);
  if (status != 200) return static_cast<int>(status);
  s->accessLevel = static_cast<int>(SockUtil_GetLE32(reply + PBINTERF_HEADER_SIZE));
  // The language is cut to 9 characters, so the 10-byte field keeps its NUL.
  snprintf(s->language, sizeof s->language, "%.9s", reinterpret_cast<const char*>(reply + PBINTERF_HEADER_SIZE + 4));
  return 200;
}

}  // namespace

void CompanionWebSocket_SetPeerCheck(bool (*allowed)(uid_t uid, gid_t gid)) { companionWebSocket_PeerCheck = allowed; }

int CompanionWebSocket_ServerCreateSock(int number, const char* folder, CompanionTunnelSocket* s) {
  if (!folder || !s) {
    printf("CompanionWebSocket_ServerCreateSock NULL arguments\n");
    return -1;
  }
  // The reset comes before the number check, so even a refused call leaves both descriptors at -1.
  memset(s, 0, sizeof *s);
  s->listenSocket = -1;
  s->connection = -1;
  if (number < 0 || number > 99) {
    printf("CompanionWebSocket_ServerCreateSock invalid Number\n");
    return -1;
  }
  char name[96];
  // Numbers get two digits: folder "/tmp" with 7 gives "/tmp/comptunnel07", with 12
  // "/tmp/comptunnel12"; RootPath_Str then maps the name.
  snprintf(name, sizeof name, number < 10 ? "%s%s0%d" : "%s%s%d", folder, "/comptunnel", number);
  std::string path = RootPath_Str(name);
  // address (108 bytes) must hold the path and its NUL, so a 108-character path is refused before
  // any socket exists.
  if (path.size() >= sizeof s->address) {
    printf("CompanionWebSocket_ServerCreateSock bind failed: %s\n", strerror(ENAMETOOLONG));
    return -1;
  }
  snprintf(s->address, sizeof s->address, "%s", path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    printf("CompanionWebSocket_ServerCreateSock socket creation failed\n");
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s->address);
  // An existing file at the path would make bind fail, hence the unlink first; its own failure is
  // ignored.
  unlink(s->address);
  // The file is limited to owner and group before listen, so no other user can connect once
  // connections are taken.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(s->address, 0660) != 0) {
    printf("CompanionWebSocket_ServerCreateSock bind failed: %s\n", strerror(errno));
    close(fd);
    return -1;
  }
  if (listen(fd, companionWebSocketBacklog) != 0) {
    printf("CompanionWebSocket_ServerCreateSock listen failed: %s\n", strerror(errno));
    close(fd);
    return -1;
  }
  s->listenSocket = fd;
  return fd;
}

void CompanionWebSocket_ServerClose(CompanionTunnelSocket* s) {
  if (!s) return;
  companionWebSocket_CloseConnection(s);
  if (s->listenSocket >= 0) close(s->listenSocket);
  s->listenSocket = -1;
}

int CompanionWebSocket_ServerReceiveRequest(CompanionTunnelSocket* s, int timeoutSeconds) {
  if (!s) {
    printf("CompanionWebSocket_ServerReceiveRequest NULL arguments\n");
    return 7;
  }
  if (s->listenSocket < 0 || !s->address[0]) {
    printf("CompanionWebSocket_ServerReceiveRequest missing ReqInfo data\n");
    return 7;
  }
  // This close is what finally ends a refused session (6) or an unknown prefix, both left open for
  // a reply.
  companionWebSocket_CloseConnection(s);
  int ready = companionWebSocket_Wait(s->listenSocket, timeoutSeconds);
  if (ready == 0) return 0;
  if (ready < 0) {
    printf("CompanionWebSocket_ServerReceiveRequest select failed: %s\n", strerror(errno));
    return 7;
  }
  s->connection = accept4(s->listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
  if (s->connection < 0) {
    printf("CompanionWebSocket_ServerReceiveRequest accept failed: %s\n", strerror(errno));
    s->connection = -1;
    return 7;
  }
  // Cleared first so that a rejected connection never keeps the last request's count.
  s->remaining = 0;
  // Only the controller's own processes write requests; anyone else is sent away unanswered.
  if (!companionWebSocket_PeerAllowed(s->connection)) {
    printf("CompanionWebSocket_ServerReceiveRequest peer refused\n");
    companionWebSocket_CloseConnection(s);
    return 0;
  }
  // The peer gets the same timeout to start writing; silence closes the connection and returns 0.
  ready = companionWebSocket_Wait(s->connection, timeoutSeconds);
  if (ready == 0) {
    companionWebSocket_CloseConnection(s);
    return 0;
  }
  if (ready < 0) {
    companionWebSocket_Fail(s, "select");
    return 7;
  }
  uint8_t head[COMPANIONTUNNEL_LOOKAHEAD + 1] = {};
  // Only the magic and the total length come first, so a wrong magic is rejected before the
  // session id is read.
  if (companionWebSocket_Read(s->connection, head, 8, 0) != 0) return companionWebSocket_Fail(s, "recv");
  if (SockUtil_GetLE32(head) != COMPANIONTUNNEL_MAGIC) {
    printf("CompanionWebSocket_ServerReceiveRequest false header\n");
    return companionWebSocket_Fail(s, nullptr);
  }
  uint32_t total = SockUtil_GetLE32(head + 4);
  // The total must exceed the 43 bytes read below (41 header bytes and two request characters) and
  // must fit in an int.
  if (total <= 43 || total > 0x7fffffffu) {
    printf("CompanionWebSocket_ServerReceiveRequest request to short\n");
    return companionWebSocket_Fail(s, nullptr);
  }
  s->totalLength = static_cast<int>(total);
  if (companionWebSocket_Read(s->connection, head + 8, 43 - 8, 0) != 0) return companionWebSocket_Fail(s, "recv");
  char sessionId[33];
  // The request need not terminate the session id, so its 32 bytes at offset 8 are copied and
  // terminated here.
  memcpy(sessionId, head + 8, 32);
  sessionId[32] = '\0';
  int session = companionWebSocket_CheckSession(s, sessionId);
  // A negative result means the exchange with the parameter bank failed: the connection is closed
  // and 7 returned.
  if (session < 0) {
    companionWebSocket_Fail(s, nullptr);
    return 7;
  }
  // A refused session keeps its connection until the next request is taken, so that the hub can
  // answer it (401) itself instead of sending it over the link.
  if (session != 200) {
    s->accessLevel = 0;
    s->remaining = 0;
    return 6;
  }
  // The two request characters read already and what follows, up to byte 143, looked at in place.
  int look = (s->totalLength < COMPANIONTUNNEL_LOOKAHEAD ? s->totalLength : COMPANIONTUNNEL_LOOKAHEAD) - 43;
  if (look > 0 && companionWebSocket_Read(s->connection, head + 43, look, MSG_PEEK | MSG_WAITALL) != 0)
    return companionWebSocket_Fail(s, "recv");
  head[43 + look] = '\0';
  // The text starts at byte 41, the first request character, and runs to the NUL written above.
  const char* text = reinterpret_cast<const char*>(head + COMPANIONTUNNEL_REQUEST_HEADER);
  for (const auto& p : companionWebSocket_Prefixes) {
    size_t n = strlen(p.text);
    if (strncmp(text, p.text, n - 1) != 0) continue;
    // A total that ends before the matched prefix does leaves the loop, and the request is logged
    // as unknown (0).
    if (s->totalLength < COMPANIONTUNNEL_REQUEST_HEADER + static_cast<int>(n)) break;
    // The rest of the prefix (all of it but the two characters read with the header) is consumed.
    uint8_t skip[32];
    // The header read already took two prefix characters, so n - 2 more (4 for "/file/") leave the
    // stream at the text after the prefix.
    if (companionWebSocket_Read(s->connection, skip, static_cast<int>(n) - 2, 0) != 0)
      return companionWebSocket_Fail(s, "recv");
    // For example, "/file/" (n 6) with total 57 leaves 57 - 41 - 6 = 10 text bytes unread.
    int length = s->totalLength - COMPANIONTUNNEL_REQUEST_HEADER - static_cast<int>(n);
    // File requests (kind 5) carry a file name and get the 254-byte limit; all other kinds get
    // 10240.
    int max = p.kind == 5 ? COMPANIONTUNNEL_NAME_MAX : COMPANIONTUNNEL_TEXT_MAX;
    if (length > max) {
      // Refused here, before the link: the text is the browser user's, and the unit is never
      // handed more of it than it takes. The local program gets the answer the unit would give;
      // the unread text goes with the connection.
      printf("CompanionWebSocket_ServerReceiveRequest request too long (%d bytes)\n", length);
      CompanionWebSocket_ServerSendReplyHeaderOnly(s, 0, 400, nullptr, 0);
      companionWebSocket_CloseConnection(s);
      return 0;
    }
    s->kind = p.kind;
    s->remaining = length;
    return p.kind;
  }
  // The connection stays open here; the close at the start of the next call ends it.
  printf("CompanionWebSocket_ServerReceiveRequest unknown request: %s\n", text);
  return 0;
}

int CompanionWebSocket_ServerSendReplyHeaderOnly(CompanionTunnelSocket* s, uint32_t length, uint32_t status,
                                                 const char* mimeType, uint32_t more) {
  // Without an open request connection (never accepted, or closed by an earlier failure), nothing
  // is sent.
  if (!s || s->connection < 0) return -1;
  uint8_t h[COMPANIONTUNNEL_REPLY_HEADER] = {};
  SockUtil_PutLE32(h, COMPANIONTUNNEL_MAGIC);
  SockUtil_PutLE32(h + 4, length);
  SockUtil_PutLE32(h + 8, status);
  SockUtil_PutLE32(h + 12, more);
  // A null or empty type becomes application/json. Longer types are cut to 63 characters so the
  // 64-byte field keeps its NUL.
  snprintf(reinterpret_cast<char*>(h + 16), COMPANIONTUNNEL_MIME_SIZE, "%s",
           mimeType && *mimeType ? mimeType : companionWebSocketJson);
  if (SockUtil_SendAll(s->connection, h, sizeof h) != static_cast<ssize_t>(sizeof h)) {
    printf("CompanionWebSocket_ServerSendReplyHeaderOnly send failed: %s\n", strerror(errno));
    companionWebSocket_CloseConnection(s);
    return -1;
  }
  return 0;
}

int CompanionWebSocket_ServerPipeToSock(CompanionTunnelSocket* s, SSL* ssl, int length, int timerSlot) {
  if (!s || !ssl || s->connection < 0) return 0;
  return SSL_Util_PipeToSock(ssl, s->connection, length, timerSlot);
}

int CompanionWebSocket_ServerPipeFromSock(CompanionTunnelSocket* s, SSL* ssl, int length, int timerSlot) {
  if (!s || !ssl || s->connection < 0) return 0;
  int copied = SSL_Util_PipeFromSock(ssl, s->connection, length, timerSlot);
  // Only bytes actually copied come off remaining; a result of 0 or less leaves it unchanged.
  if (copied > 0) s->remaining -= copied;
  return copied;
}

int CompanionWebSocket_ServerSendReply(CompanionTunnelSocket* s, const char* body, uint32_t length, uint32_t status,
                                       const char* mimeType) {
  if (CompanionWebSocket_ServerSendReplyHeaderOnly(s, length, status, mimeType, 0) != 0) return -1;
  // A nonzero length with a null body counts as a failed send and closes the connection after the
  // header has gone out.
  if (length && (!body || SockUtil_SendAll(s->connection, body, length) != static_cast<ssize_t>(length))) {
    printf("CompanionWebSocket_ServerSendReply send failed: %s\n", strerror(errno));
    companionWebSocket_CloseConnection(s);
    return -1;
  }
  return 0;
}

int CompanionWebSocket_ServerSendFile(CompanionTunnelSocket* s, const char* path) {
  if (!s || !path) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st{};
  // A missing file, a failed fstat, or anything but a regular file (a directory, say) is answered
  // 404 with length 0.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    printf("CompanionWebSocket_ServerSendFile file not found = %s\n", path);
    return CompanionWebSocket_ServerSendReplyHeaderOnly(s, 0, 404, CompanionWebSocket_GetMimeType(path), 0);
  }
  // The header announces st_size before any byte is read, so the loop must deliver exactly that
  // many bytes or close the connection.
  int rc = CompanionWebSocket_ServerSendReplyHeaderOnly(s, static_cast<uint32_t>(st.st_size), 200,
                                                        CompanionWebSocket_GetMimeType(path), 0);
  char buffer[4096];
  for (off_t left = st.st_size; rc == 0 && left > 0;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A read returning 0 before left reaches 0 (the file shrank) is handled like a send failure,
    // since the announced length can no longer be met.
    if (n <= 0 || SockUtil_SendAll(s->connection, buffer, static_cast<size_t>(n)) != n) {
      printf("CompanionWebSocket_ServerSendFile send failed: %s\n", strerror(errno));
      companionWebSocket_CloseConnection(s);
      rc = -1;
      break;
    }
    left -= n;
  }
  close(fd);
  return rc;
}

const char* CompanionWebSocket_GetMimeType(const char* path) {
  // The last dot anywhere in the path counts: "a.tar.gz" gives ".gz", while "/x.d/file" gives
  // ".d/file", which matches nothing.
  const char* dot = path ? strrchr(path, '.') : nullptr;
  if (!dot) return "";
  // strcasecmp lets ".PNG" match ".png"; an unknown extension gives "", which the header function
  // turns into application/json.
  for (const auto& m : companionWebSocket_MimeTypes)
    if (strcasecmp(dot, m.ext) == 0) return m.type;
  return "";
}
