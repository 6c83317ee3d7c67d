// A unit's end of a companion link towards one hub (one COMPANIONCLIENT row): it keeps a TLS
// connection to the hub, runs the client side of the handshake and then serves the hub's tunnel
// requests with the unit's own data, never above the level the row grants. Failed connections
// are retried with a growing wait.
#include <fcntl.h>
#include <openssl/err.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "CgiInterf.h"
#include "CompanionCrypto.h"
#include "CompanionInternal.h"
#include "CompanionWebSocket.h"
#include "Log.h"
#include "PBClient.h"
#include "PBInterfClient.h"
#include "RootPath.h"
#include "SSL_Util.h"
#include "SocketUtil.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"

// clientEntry, started by CompanionClientCom_Run as one thread per COMPANIONCLIENT row, connects
// to the row's hub over TLS and waits with a doubling backoff between tries. On each connection it
// calls CompanionClientCom_Starting, which sends a hello and then either proves keys through
// CompanionClientCom_Challenging or runs the pairing exchange first. A successful handshake hands
// the link to clientRunning, which reads tunnel headers and dispatches each to servePb, serveLog
// or serveFile until a read fails, the row's settings change or running drops. Progress is
// published as a numeric Status in the row, every access to the row happens under
// CompanionClientLock, and the thread owns its CompanionClientThread and deletes it on exit.
int companionClientCom_StoreNewKeyPair(int index);  // CompanionServerCom.cpp

namespace {

// In seconds: an attempt that began longer ago than this resets the backoff to 1 s; otherwise each
// retry doubles the wait, 2, 4 and so on up to 64 s.
constexpr int kBackoffReset = 900;

// Watchdog stop callback registered in CompanionClientCom_Run; clearing running makes the connect,
// pairing and tunnel loops end at their next check.
int clientStopCallback(void* arg) {
  static_cast<CompanionClientThread*>(arg)->running = 0;
  return 0;
}

// Called on each turn of the long waits (backoff, pairing, tunnel loop), so the watchdog and the
// link's socket timer see progress.
void kick(CompanionClientThread* t) {
  WatchDog_Update(t->wd);
  SocketUtil_UpdateSocketTimer(t->timerSlot, 0);
}

// Thread attached to the row, or null when there is no row or no thread.
CompanionClientThread* attached(int index) {
  CompanionClientRecord* r = CompanionClient_Get(index);
  return r ? static_cast<CompanionClientThread*>(r->ConnectionThread) : nullptr;
}

int status(int index) { return CompanionClient_GetStatus(index); }
void setStatus(int index, int s) { CompanionClient_SetStatus(index, s); }

// clientRunning ends the tunnel whenever this flag is set, so clearing it before the challenge and
// after key generation keeps an already set flag from dropping the link just established.
void clearSettingsChanged(int index) {
  CompanionClientLock lock(index);
  if (CompanionClientRecord* r = CompanionClient_Get(index)) r->SettingsChanged = 0;
}

// Texts longer than the row's fields are cut to fit.
void setServerInfo(int index, const char* identity, const char* version) {
  CompanionClientLock lock(index);
  if (CompanionClientRecord* r = CompanionClient_Get(index)) {
    snprintf(r->ServerInfo, sizeof r->ServerInfo, "%s", identity);
    snprintf(r->ServerReleaseVersion, sizeof r->ServerReleaseVersion, "%s", version);
  }
}

// The hub's TLS certificate is pinned when the unit pairs with it; a paired unit talks only to
// that certificate afterwards, so the link cannot be relayed through another TLS end.
std::string pinPath(int index) {
  // Two-digit index: index 3 gives companion_hub03.pin under the root path.
  char name[80];
  snprintf(name, sizeof name, "/usr/local/etc/cert/companion_hub%02d.pin", index);
  return RootPath_Str(name);
}

// Writes the 64-byte digest to a temporary file and renames it over the pin, so a reader sees
// either the old pin or the whole new one; any failure removes the temporary and returns -1. The
// folder is made 0700 when missing, the file 0600.
int writePin(int index, const char* digest) {
  std::string path = pinPath(index);
  std::string dir = path.substr(0, path.rfind('/'));
  mkdir(dir.c_str(), 0700);
  std::string tmp = path + "_tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = write(fd, digest, 64) == 64;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// 1 when the pinned certificate matches (or none is pinned yet: it is pinned now), else 0.
int checkPin(int index, const char* digest) {
  std::string path = pinPath(index);
  char pinned[65] = {};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return writePin(index, digest) == 0 ? 1 : 0;
  ssize_t n = read(fd, pinned, 64);
  close(fd);
  // Constant-time comparison of all 64 bytes; a short read counts as a mismatch.
  return n == 64 && CRYPTO_memcmp(pinned, digest, 64) == 0 ? 1 : 0;
}

}  // namespace

// Client challenge-response, entered with the hub's challenge frame received.
int CompanionClientCom_Challenging(SSL* ssl, int index, CompanionFrame* frame) {
  CompanionIo io = CompanionIo_FromSsl(ssl);
  setStatus(index, 8);
  // Keys are copied out under the lock, so the exchange runs without holding it.
  char serverPublic[COMPANION_KEY_SIZE], myPrivate[COMPANION_KEY_SIZE];
  {
    CompanionClientLock lock(index);
    CompanionClientRecord* r = CompanionClient_Get(index);
    snprintf(serverPublic, sizeof serverPublic, "%.1023s", r ? r->ServerPublicKey : "");
    snprintf(myPrivate, sizeof myPrivate, "%.1023s", r ? r->MyPrivateKey : "");
  }
  // Converted in place from the row's stored form before use.
  companionCrypto_FromStoredForm(serverPublic);
  companionCrypto_FromStoredForm(myPrivate);
  int result = 0;
  // Each failed step breaks out of this block, so the private key copy is wiped on every path.
  do {
    if (frame->command != COMPANION_CMD_CHALLENGE) {
      TVLOG_ERROR("SSL command #%d unexpected", frame->command);
      break;
    }
    char identity[256], version[16];
    CompanionField fields[] = {{256, identity}, {16, version}};
    // The payload must be at least 130 bytes and hold a NUL after the challenge bytes, so the
    // identity and version fields behind them form a terminated text before they are split.
    if (frame->length < 130 || !memchr(frame->payload + COMPANION_CHALLENGE, 0, size_t(frame->length - COMPANION_CHALLENGE)) ||
        companionFrame_SplitFields(reinterpret_cast<char*>(frame->payload + COMPANION_CHALLENGE), fields, 2) != 2) {
      TVLOG_ERROR("SSL command #%d syntax error", frame->command);
      break;
    }
    // The unit first proves itself with its private key, then checks the hub: a fresh challenge
    // encrypted with the hub's public key must come back proven.
    if (!companionHandshake_Answer(&io, frame, myPrivate, COMPANION_CMD_ANSWER)) break;
    if (!companionFrame_ExpectAccepted(&io, frame, 0)) break;
    uint8_t challenge[COMPANION_CHALLENGE], cipher[COMPANION_CHALLENGE];
    int rc = companionCrypto_EncryptChallenge(serverPublic, challenge, cipher);
    if (rc != 1) {
      TVLOG_ERROR("Challenge error (%d, \"%s\")", rc, ERR_error_string(ERR_get_error(), nullptr));
      break;
    }
    frame->command = COMPANION_CMD_CLIENTCHALLENGE;
    memcpy(frame->payload, cipher, COMPANION_CHALLENGE);
    frame->length = COMPANION_CHALLENGE;
    if (companionFrame_Send(&io, frame, 0) != 1) break;
    if (!companionHandshake_CheckProof(&io, frame, COMPANION_CMD_CLIENTANSWER, challenge)) break;
    if (companionFrame_SendStatus(&io, frame, COMPANION_ST_ACCEPTED) != 1) break;
    // Hub identity and version are stored only after both sides are proven.
    setServerInfo(index, identity, version);
    TVLOG_INFO("Challenge suceeded");
    result = 1;
  } while (false);
  OPENSSL_cleanse(myPrivate, sizeof myPrivate);
  return result;
}

namespace {

// Status 7 and 8 from the hub in its first answer or after the pairing.
void handleServerStatus(int index, CompanionFrame* frame) {
  const char* text = reinterpret_cast<const char*>(frame->payload);
  // Forces the last payload byte to NUL so the status text is terminated; the two denials set
  // status 5, other codes are only logged.
  frame->payload[frame->length - 1] = 0;
  TVLOG_ERROR("SSL command #%d '%.12s' received", frame->command, text);
  int code = companionFrame_ParseStatus(text);
  if (code == COMPANION_ST_NO_FREE) {
    TVLOG_INFO("Pairing denied (no free resources)");
    setStatus(index, 5);
  } else if (code == COMPANION_ST_NO_UNKNOWNS) {
    TVLOG_INFO("Pairing denied (unknowns not accepted)");
    setStatus(index, 5);
  }
}

}  // namespace

// Client side of the handshake on a newly opened connection; nonzero when the tunnel may start.
int CompanionClientCom_Starting(int index, SSL* ssl, CompanionClientThread* t) {
  CompanionIo io = CompanionIo_FromSsl(ssl);
  CompanionFrame frame{};
  // Status 2 during the hello; the peer certificate digest taken below serves both the pin check
  // and the pin written after pairing.
  setStatus(index, 2);
  char own[256];
  int rc = companionLink_Identity(own);
  if (rc != 200) {
    TVLOG_ERROR("Parbank read error (%d)", rc);
    return 0;
  }
  char digest[65];
  if (companionCrypto_PeerCertificateDigest(ssl, digest) != 0) return 0;
  bool paired;
  {
    CompanionClientLock lock(index);
    CompanionClientRecord* r = CompanionClient_Get(index);
    if (!r) return 0;
    // A stored hub key means the unit is already paired.
    paired = r->ServerPublicKey[0] != 0;
    // own is braced already; the hello puts the braces back around its inside.
    int inner = int(strlen(own)) - 2;
    if (inner < 0) inner = 0;
    if (inner > 253) inner = 253;
    char hello[COMPANION_FRAME_MAX];
    // Tab-separated hello: paired flag, client id of up to 23 characters, braced identity, version
    // of up to 15 characters.
    snprintf(hello, sizeof hello, "%1d\t%.*s\t{%.*s}\t%.*s", paired ? 1 : 0, 23, r->ClientId, inner, own + 1, 15,
             COMPANION_VERSION);
    companionFrame_SetText(&frame, COMPANION_CMD_HELLO, hello);
  }
  // Only a paired unit checks the pin, and before anything is sent; an unpaired unit pins the
  // certificate after the pairing is accepted.
  if (paired && !checkPin(index, digest)) {
    TVLOG_ERROR("Server certificate differs from the one seen at pairing");
    return 0;
  }
  if (companionFrame_Send(&io, &frame, 1) != 1 || !t->running) return 0;
  int cmd = companionFrame_Receive(&io, &frame, 0);
  if (cmd < 1 || !t->running) return 0;
  // A challenge means the hub knows this unit, a status is a refusal, and a keep-alive starts a
  // pairing.
  if (cmd == COMPANION_CMD_CHALLENGE) {
    clearSettingsChanged(index);
    return CompanionClientCom_Challenging(ssl, index, &frame);
  }
  if (cmd == COMPANION_CMD_STATUS) {
    handleServerStatus(index, &frame);
    return 0;
  }
  if (cmd != COMPANION_CMD_KEEPALIVE) {
    TVLOG_ERROR("SSL command #%d unexpected", cmd);
    return 0;
  }
  // A pairing starts.
  setStatus(index, 3);
  bool needKeys;
  {
    CompanionClientLock lock(index);
    CompanionClientRecord* r = CompanionClient_Get(index);
    // Keys are made only when either half is missing.
    needKeys = !r || !r->MyPublicKey[0] || !r->MyPrivateKey[0];
  }
  if (needKeys) {
    rc = companionClientCom_StoreNewKeyPair(index);
    if (rc != 200) {
      TVLOG_ERROR("Parbank write error (%d)", rc);
      return 0;
    }
    clearSettingsChanged(index);
  }
  // Phase A: keep-alives until the hub's pairing request or its verdict.
  char assignedId[24] = {}, hubIdentity[256] = {}, hubVersion[16] = {}, hubKey[1024] = {};
  // The loop is left only by the break on a pairing request; every other command returns.
  while (cmd == COMPANION_CMD_KEEPALIVE) {
    kick(t);
    cmd = companionFrame_Receive(&io, &frame, 1);
    if (cmd < 1 || !t->running) return 0;
    const char* text = reinterpret_cast<const char*>(frame.payload);
    if (cmd == COMPANION_CMD_STATUS) {
      TVLOG_ERROR("SSL command #%d '%.12s' received", cmd, text);
      int code = companionFrame_ParseStatus(text);
      // Denied ends with status 5, timeout with status 4; any other status just ends the attempt.
      if (code == COMPANION_ST_DENIED) {
        TVLOG_INFO("Pairing denied");
        setStatus(index, 5);
      } else if (code == COMPANION_ST_TIMEOUT) {
        TVLOG_INFO("Pairing timeout");
        setStatus(index, 4);
      }
      return 0;
    }
    if (cmd == COMPANION_CMD_PAIRREQUEST) {
      setStatus(index, 6);
      TVLOG_INFO("Pairing requested");
      // The id the hub assigns, hub identity, version and hub public key, each bounded by its
      // buffer.
      CompanionField fields[] = {{24, assignedId}, {256, hubIdentity}, {16, hubVersion}, {1024, hubKey}};
      if (companionFrame_SplitFields(text, fields, 4) != 4) {
        TVLOG_ERROR("SSL command #%d syntax error", cmd);
        return 0;
      }
      setServerInfo(index, hubIdentity, hubVersion);
      TVLOG_INFO("Waiting for command \"PAIRING_ACCEPTED\" or \"PAIRING_DENIED\"...");
      break;
    }
    if (cmd != COMPANION_CMD_KEEPALIVE) {
      TVLOG_ERROR("SSL command #%d unexpected", cmd);
      return 0;
    }
  }
  // Phase B: wait for the local user's decision.
  for (;;) {
    kick(t);
    if (companionFrame_SendKeepAlive(&io, &frame) != 1) return 0;
    cmd = companionFrame_Receive(&io, &frame, 1);
    if (cmd < 1 || !t->running) return 0;
    if (cmd == COMPANION_CMD_STATUS) {
      const char* text = reinterpret_cast<const char*>(frame.payload);
      TVLOG_ERROR("SSL command #%d '%.12s' received", cmd, text);
      if (companionFrame_ParseStatus(text) == COMPANION_ST_TIMEOUT) {
        TVLOG_INFO("Pairing timeout");
        setStatus(index, 4);
      }
      return 0;
    }
    if (cmd != COMPANION_CMD_KEEPALIVE) {
      TVLOG_ERROR("SSL command #%d unexpected", cmd);
      return 0;
    }
    int s = status(index);
    if (s == 5) {
      TVLOG_INFO("Pairing denied");
      companionFrame_SendStatus(&io, &frame, COMPANION_ST_DENIED);
      companionLink_Sleep(1000);
      return 0;
    }
    if (s == 7) break;
  }
  TVLOG_INFO("Pairing accepted");
  // The key and the id come from the hub: nothing in them may leave their quoted texts.
  for (const char* text : {static_cast<const char*>(hubKey), static_cast<const char*>(assignedId)}) {
    for (const char* p = text; *p; p++) {
      if (*p == '"' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20) {
        TVLOG_ERROR("SSL command #%d syntax error", COMPANION_CMD_PAIRREQUEST);
        return 0;
      }
    }
  }
  bool haveId;
  {
    CompanionClientLock lock(index);
    CompanionClientRecord* r = CompanionClient_Get(index);
    haveId = r && r->ClientId[0];
  }
  // An existing ClientId is kept; the assigned one is written only when the row has none.
  std::string assignments = std::string("ServerPublicKey=\"") + hubKey + "\"";
  if (!haveId) assignments += std::string(";ClientId=\"") + assignedId + "\"";
  rc = companionLink_EditResource("COMPANIONCLIENT", index, assignments.c_str(), 30);
  if (rc != 200) {
    TVLOG_ERROR("Parbank write error (%d)", rc);
    return 0;
  }
  // Pinned only after the hub key is stored, so later connections check this certificate.
  writePin(index, digest);
  {
    CompanionClientLock lock(index);
    CompanionClientRecord* r = CompanionClient_Get(index);
    if (!r) return 0;
    // Sends the unit's public key; the hub then either challenges, as for a paired unit, or
    // refuses with a status.
    companionFrame_SetText(&frame, COMPANION_CMD_CLIENTKEY, r->MyPublicKey);
  }
  if (companionFrame_Send(&io, &frame, 1) != 1) return 0;
  TVLOG_INFO("Pairing done");
  cmd = companionFrame_Receive(&io, &frame, 0);
  if (cmd < 1) return 0;
  if (cmd == COMPANION_CMD_CHALLENGE) {
    clearSettingsChanged(index);
    return CompanionClientCom_Challenging(ssl, index, &frame);
  }
  if (cmd == COMPANION_CMD_STATUS) {
    handleServerStatus(index, &frame);
    return 0;
  }
  TVLOG_ERROR("SSL command #%d unexpected", cmd);
  return 0;
}

// Decodes in place and never lengthens the text: + becomes a space, %XY its byte, a non-hex digit
// counts as 0, and a % without two following characters ends the text. For example a%41+b becomes
// aA b and 4 is returned.
int companionClientCom_UrlDecode(char* text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
  };
  char* out = text;
  for (char* p = text; *p; p++) {
    if (*p == '+') {
      *out++ = ' ';
    } else if (*p == '%') {
      if (!p[1] || !p[2]) break;
      *out++ = char(hex(p[1]) << 4 | hex(p[2]));
      p += 2;
    } else {
      *out++ = *p;
    }
  }
  *out = 0;
  return int(out - text);
}

// out must hold 255 bytes, as directory and name together may be at most 254. Returns -1 for a
// null argument, -2 when too long, -3 when the name holds .. anywhere or a tab or line break.
int companionClientCom_MakeFilePath(const char* directory, const char* name, char* out) {
  if (!directory || !name || !out) return -1;
  size_t a = strnlen(directory, 255), b = strnlen(name, 255);
  if (a + b > 254) return -2;
  if (strstr(name, "..") || strpbrk(name, "\n\r\t")) return -3;
  memcpy(out, directory, a);
  memcpy(out + a, name, b);
  out[a + b] = 0;
  return 0;
}

namespace {

// Per-connection state reused across requests: request only grows, sock and file belong to the
// current request and are closed by closeRequest before the next header, and session lasts for the
// whole link.
struct Tunnel {
  SSL* ssl;
  CompanionIo io;
  CompanionClientThread* t;
  int index;
  PBUtils_Session session;
  std::vector<char> request;
  int sock = -1;
  int file = -1;
};

void closeRequest(Tunnel& tn) {
  if (tn.sock >= 0) close(tn.sock);
  if (tn.file >= 0) close(tn.file);
  tn.sock = tn.file = -1;
}

// A reply header; 1, or the negated error (logged by the caller's text).
int reply(Tunnel& tn, int kind, int length, int statusCode, int more, const char* mime = nullptr) {
  CompanionTunnelHeader h{};
  h.kind = kind;
  h.length = length;
  h.status = statusCode;
  h.more = more;
  if (mime) snprintf(h.text, sizeof h.text, "%.63s", mime);
  return companionTunnel_SendHeader(&tn.io, &h);
}

// Reads and drops a refused request's body: its bytes are the browser user's, and any of them left
// on the link would be taken for the next header. Bounded memory; a hub that stalls halfway is
// ended by the socket timer. true when all of it was read.
bool skipBody(Tunnel& tn, int length) {
  // Reads at most 4096 bytes at a time; a zero or negative length reads nothing.
  uint8_t sink[4096];
  while (length > 0) {
    int n = length < int(sizeof sink) ? length : int(sizeof sink);
    int rc = CompanionIo_ReadAll(&tn.io, sink, n);
    if (rc < 0) {
      TVLOG_ERROR("SSL webrequest receive error (%d)", rc);
      return false;
    }
    length -= n;
  }
  return true;
}

// Reads the request body into the buffer as text. 1 ok; 0 refused (body read past, answered 400);
// -1 end.
int readText(Tunnel& tn, const CompanionTunnelHeader& h, bool fileName) {
  int max = fileName ? COMPANIONTUNNEL_NAME_MAX : COMPANIONTUNNEL_TEXT_MAX;
  // A refused length is still read past and answered 400 with the request's own kind.
  if (h.length < 1 || h.length > max) {
    if (fileName && h.length < 1)
      TVLOG_ERROR("SSL webrequest with too short filename (%d bytes)", h.length);
    else if (fileName)
      TVLOG_ERROR("SSL webrequest with too long filename (%d bytes)", h.length);
    else if (h.length < 1)
      TVLOG_ERROR("SSL webrequest too small (%d bytes)", h.length);
    else
      TVLOG_ERROR("SSL webrequest too big (%d bytes)", h.length);
    if (!skipBody(tn, h.length)) return -1;
    int rc = reply(tn, h.kind, 0, 400, 0);
    if (rc != 1) {
      TVLOG_ERROR("SSL webreply send error (%d)", rc);
      return -1;
    }
    // A negative length tells nothing of where the next header starts: the link is ended after
    // the answer.
    return h.length < 0 ? -1 : 0;
  }
  // Room for the body plus a NUL; the buffer only grows, and an allocation failure ends the link.
  if (int(tn.request.size()) < h.length + 1) {
    try {
      tn.request.resize(size_t(h.length) + 1);
    } catch (const std::bad_alloc&) {
      TVLOG_ERROR("Out of memory");
      return -1;
    }
  }
  int rc = CompanionIo_ReadAll(&tn.io, reinterpret_cast<uint8_t*>(tn.request.data()), h.length);
  if (rc < 0) {
    TVLOG_ERROR("SSL webrequest receive error (%d)", rc);
    return -1;
  }
  tn.request[size_t(h.length)] = 0;
  return 1;
}

int verbose(int index) {
  CompanionClientLock lock(index);
  CompanionClientRecord* r = CompanionClient_Get(index);
  return r ? r->VerboseFlags & 1 : 0;
}

// The level a hub request runs at: the browser user's, but never above what the row grants.
uint32_t grantedLevel(int index, int asked) {
  CompanionClientLock lock(index);
  CompanionClientRecord* r = CompanionClient_Get(index);
  int granted = r ? r->AccessLevel : 0;
  // Asked 150 with 100 granted gives 100; a negative result becomes 0.
  int level = asked < granted ? asked : granted;
  return uint32_t(level < 0 ? 0 : level);
}

// Copies count bytes from a plain socket into the TLS connection: 1, or 0 after logging.
bool pipeOut(Tunnel& tn, int fd, int count) {
  if (count <= 0) return true;
  int n = SSL_Util_PipeFromSock(tn.ssl, fd, count, tn.t->timerSlot);
  if (n != count) {
    TVLOG_ERROR("SSL/PB webreply send/receive error (%d)", n);
    return false;
  }
  return true;
}

// Forwards the decoded request through PBClient_Forward at the granted level, with mode 1 for READ
// and 6 otherwise, then answers with the result code and, on 200, pipes the body from sock.
bool servePb(Tunnel& tn, const CompanionTunnelHeader& h) {
  int rc = readText(tn, h, false);
  if (rc <= 0) return rc == 0;
  companionClientCom_UrlDecode(tn.request.data());
  if (verbose(tn.index)) TVLOG_INFO("Decoded request: %s", tn.request.data());
  uint8_t header[PBINTERF_HEADER_SIZE] = {};
  char language[10];
  // The language is the first 9 characters of the header text.
  snprintf(language, sizeof language, "%.9s", h.text);
  int result = PBClient_Forward(language, tn.request.data(), h.kind == COMPANION_TUNNEL_READ ? 1 : 6, 30, header,
                                sizeof header, grantedLevel(tn.index, h.accessLevel), &tn.session, &tn.sock);
  int length = 0;
  if (result == 200) {
    PBInterfHeader ph;
    PBInterf_GetHeader(header, sizeof header, &ph);
    // Body length is the reply's total minus its header; any result other than 200 sends no body.
    length = ph.length >= uint32_t(PBINTERF_HEADER_SIZE) ? int(ph.length) - PBINTERF_HEADER_SIZE : 0;
  }
  // Reads and writes alike are answered with kind READ.
  rc = reply(tn, COMPANION_TUNNEL_READ, length, result, 0);
  if (rc != 1) {
    TVLOG_ERROR("SSL webreply send header error (%d)", rc);
    return false;
  }
  if (tn.sock < 0) {
    TVLOG_ERROR("PB webreply receive error (0)");
    return length == 0;  // a promised body that cannot come breaks the tunnel's framing
  }
  return pipeOut(tn, tn.sock, length);
}

// Opens the alarm-log or data-log socket with the decoded request, n + 1 bytes counting the NUL,
// and relays its reply chunk by chunk: each CGI chunk header becomes a tunnel header with its
// length and more flag, followed by the chunk's bytes.
bool serveLog(Tunnel& tn, const CompanionTunnelHeader& h) {
  int rc = readText(tn, h, false);
  if (rc <= 0) return rc == 0;
  int n = companionClientCom_UrlDecode(tn.request.data());
  if (verbose(tn.index)) TVLOG_INFO("Decoded request: %s", tn.request.data());
  const char* path = "/tmp/AlarmLog_socket";
  if (h.kind == COMPANION_TUNNEL_DATALOG) {
    path = "/tmp/DataLog_socket";
    if (n >= 8) memcpy(tn.request.data(), "datalog", 7);  // answered without CGI header lines
  }
  uint8_t first[CGIINTERF_HEADER_SIZE];
  PBClient_LogRequest lr{path, tn.request.data(), n + 1, first, 50000, 30};
  char language[10];
  snprintf(language, sizeof language, "%.9s", h.text);
  rc = PBClient_OpenLogSocket(&lr, &tn.sock, language, &tn.session);
  int more = 1;
  while (more) {
    uint8_t raw[CGIINTERF_HEADER_SIZE];
    timeval tv{30, 0};
    // A failed open or a missing chunk header, even after earlier chunks were relayed, is answered
    // with a final 400 header with more 0, so the hub's sequence still ends and the link stays up.
    if (rc != 0 || tn.sock < 0 || PBClient_ReadLogSocket(tn.sock, raw, CGIINTERF_HEADER_SIZE, &tv) != CGIINTERF_HEADER_SIZE) {
      TVLOG_ERROR("PB webreply receive error (0)");
      int w = reply(tn, h.kind, 0, 400, 0);
      if (w != 1) {
        TVLOG_ERROR("SSL webreply send error (%d)", w);
        return false;
      }
      return true;
    }
    CgiInterfHeader ch;
    CgiInterf_GetHeader(raw, &ch);
    more = ch.more ? 1 : 0;
    int w = reply(tn, h.kind, int(ch.length), 200, more);
    if (w != 1) {
      TVLOG_ERROR("SSL webreply send error (%d)", w);
      return false;
    }
    if (!pipeOut(tn, tn.sock, int(ch.length))) return false;
  }
  return true;
}

bool serveFile(Tunnel& tn, const CompanionTunnelHeader& h) {
  int rc = readText(tn, h, true);
  if (rc <= 0) return rc == 0;
  companionClientCom_UrlDecode(tn.request.data());
  bool talk = verbose(tn.index);
  if (talk) TVLOG_INFO("Decoded request: %s", tn.request.data());
  // A query part is cut off before the name is joined to the files folder.
  if (char* q = strchr(tn.request.data(), '?')) *q = 0;
  char path[256];
  // Built once, on first use.
  static const std::string filesDir = RootPath_Str("/usr/local/www/default/files/");
  rc = companionClientCom_MakeFilePath(filesDir.c_str(), tn.request.data(), path);
  const char* mime = rc == 0 ? CompanionWebSocket_GetMimeType(path) : "";
  if (talk && rc == 0) {
    TVLOG_INFO("File path: %s", path);
    TVLOG_INFO("Mime type: %s", mime);
  }
  struct stat st {};
  if (rc == 0) {
    // The resolved file must lie inside the files folder, and backups (which hold secrets) need
    // the top level.
    char real[PATH_MAX], base[PATH_MAX];
    // With base /r/files, /r/files/a passes while /r/filesX/a fails because the byte after the
    // base must be /; links are resolved first, so a symlink leading out of the folder is refused.
    bool inside = realpath(path, real) && realpath(filesDir.c_str(), base) &&
                  strncmp(real, base, strlen(base)) == 0 && real[strlen(base)] == '/';
    bool backup = inside && strncmp(real + strlen(base), "/backup/", 8) == 0;
    if (!inside || (backup && grantedLevel(tn.index, h.accessLevel) < 100))
      rc = -4;
    else if ((tn.file = open(real, O_RDONLY | O_CLOEXEC)) < 0 || fstat(tn.file, &st) != 0 || !S_ISREG(st.st_mode))
      rc = -5;
  }
  // Every refusal looks the same to the hub: 404 with no body.
  if (rc != 0) {
    TVLOG_ERROR("File '%s' not found or invalid", tn.request.data());
    int w = reply(tn, COMPANION_TUNNEL_FILE, 0, 404, 0);
    if (w != 1) {
      TVLOG_ERROR("SSL webreply send error (%d)", w);
      return false;
    }
    return true;
  }
  int w = reply(tn, COMPANION_TUNNEL_FILE, int(st.st_size), 200, 0, mime);
  if (w != 1) {
    TVLOG_ERROR("SSL webreply send error (%d)", w);
    return false;
  }
  // Exactly st_size bytes must be piped; a short copy ends the link since the header promised
  // them.
  int n = st.st_size > 0 ? SSL_Util_PipeFromFile(tn.ssl, tn.file, int(st.st_size), tn.t->timerSlot) : 0;
  if (n != int(st.st_size)) {
    TVLOG_ERROR("SSL/PB webreply send/receive error (%d)", n);
    return false;
  }
  return true;
}

// Status 10 while serving; a changed or removed row ends the loop, so clientEntry reconnects with
// the new settings.
void clientRunning(int index, SSL* ssl, CompanionClientThread* t) {
  setStatus(index, 10);
  Tunnel tn{ssl, CompanionIo_FromSsl(ssl), t, index, {}, {}, -1, -1};
  PBClient_ClearSession(&tn.session);
  while (t->running) {
    kick(t);
    {
      CompanionClientLock lock(index);
      CompanionClientRecord* r = CompanionClient_Get(index);
      if (!r || r->SettingsChanged) {
        TVLOG_INFO("Resource settings has changed, need reconnect");
        if (r) r->SettingsChanged = 0;
        break;
      }
    }
    // Closes the previous request's socket and file before reading the next header.
    closeRequest(tn);
    CompanionTunnelHeader h{};
    int rc = companionTunnel_ReceiveHeader(&tn.io, &h);
    if (rc != 1) {
      TVLOG_ERROR("SSL webrequest header receive error (%d)", rc);
      break;
    }
    if (!t->running) break;
    bool ok = true;
    switch (h.kind) {
      case COMPANION_TUNNEL_READ:
      case COMPANION_TUNNEL_WRITE:
        ok = servePb(tn, h);
        break;
      case COMPANION_TUNNEL_DATALOG:
      case COMPANION_TUNNEL_ALARMLOG:
        ok = serveLog(tn, h);
        break;
      case COMPANION_TUNNEL_FILE:
        ok = serveFile(tn, h);
        break;
      default:
        // Pings and unknown kinds get nothing back; a body announced with one is read past all
        // the same, and a negative length leaves no way to find the next header.
        if (h.length < 0) {
          TVLOG_ERROR("SSL webrequest too small (%d bytes)", h.length);
          ok = false;
        } else {
          ok = skipBody(tn, h.length);
        }
        break;
    }
    if (!ok) break;
  }
  PBClient_Logout(&tn.session);
  closeRequest(tn);
}

// Waits for Run to set started, then loops: from the second pass on it tears down the old link,
// sets status 1 and sleeps the backoff, then reads the row's URL and port under the lock and
// connects.
void* clientEntry(void* arg) {
  auto* t = static_cast<CompanionClientThread*>(arg);
  companionThreads_AwaitStart(&t->started, t->running, t->wd, true);
  int index = t->index;
  TVLOG_INFO("CompanionClientCom%d started, thread ID: %d", index, int(gettid()));
  SSL* ssl = nullptr;
  int exponent = 0;
  int64_t lastStart = 0;
  bool first = true;
  while (t->running) {
    kick(t);
    if (!first) {
      if (ssl) {
        SSL_Util_ShutdownAndDestroy(&ssl, &t->timerSlot);
        companionLink_Sleep(1000);
      }
      int s = status(index);
      // Statuses 3 to 7 come from a pairing attempt: the thread ends instead of retrying.
      if (s >= 3 && s <= 7) break;
      setStatus(index, 1);
      if (TimeUtil_MonotonicSeconds() - lastStart > kBackoffReset)
        exponent = 0;
      else if (exponent < 6)
        exponent++;
      int wait = 1 << exponent;
      TVLOG_ERROR("CompanionClientCom%d paused (status %d), will retry in %d s...", index, status(index), wait);
      // Sleeping in 1-second steps lets a stop be seen within a second and keeps the watchdog fed.
      for (int i = 0; i < wait && t->running; i++) {
        companionLink_Sleep(1000);
        kick(t);
      }
      if (!t->running) break;
    }
    first = false;
    lastStart = TimeUtil_MonotonicSeconds();
    char url[256];
    int port;
    {
      CompanionClientLock lock(index);
      CompanionClientRecord* r = CompanionClient_Get(index);
      if (!r) break;
      snprintf(url, sizeof url, "%.255s", r->ServerUrl);
      port = r->ServerPort;
    }
    int rc = SSL_Util_Connect(nullptr, &ssl, url, port, companionModule().clientCtx, &t->timerSlot, 120);
    if (rc != 0) {
      TVLOG_ERROR("Could not open SSL connection (%d)\n", rc);
      ssl = nullptr;
      // A failed connect goes straight to the backoff at the top of the loop.
      continue;
    }
    // Every exchange on the link is a header and then its body, each a write of its own: without
    // this the second waits for the peer's delayed acknowledgement of the first.
    int one = 1;
    setsockopt(SSL_get_fd(ssl), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (t->running && CompanionClientCom_Starting(index, ssl, t)) clientRunning(index, ssl, t);
  }
  {
    CompanionClientLock lock(index);
    CompanionClientRecord* r = CompanionClient_Get(index);
    // Detaches from the row only when the row still points at this thread, then frees the link or
    // timer, the watchdog and the thread record itself.
    companionThreads_Ended("CompanionClientCom", index, r ? r->Status : 0, t->running, setStatus);
    t->running = 0;
    if (r && r->ConnectionThread == t) r->ConnectionThread = nullptr;
  }
  if (ssl)
    SSL_Util_ShutdownAndDestroy(&ssl, &t->timerSlot);
  else
    SocketUtil_DeleteSocketTimer(&t->timerSlot);
  WatchDog_UnRegister(&t->wd);
  delete t;
  return nullptr;
}

// Lets the shared stop code reach a running thread's flag through clientTable.
std::atomic<int>* clientRunningFlag(int index) {
  CompanionClientThread* t = attached(index);
  return t ? &t->running : nullptr;
}

// Hooks through which companionThreads_Stop and companionThreads_WaitForStop reach this module's
// rows and threads.
const CompanionThreadTable clientTable{"CompanionClientCom", "Invalid resource index", &companionModule().clientInit,
                                       CompanionClient_IndexStatus, CompanionClient_AcquireResourceMutex,
                                       CompanionClient_ReleaseResourceMutex, clientRunningFlag};

// Logs, stores code in error when given and returns 0, the value Run gives on failure.
int refuse(int index, int* error, int code, const char* text) {
  if (text) TVLOG_ERROR("%s", text);
  TVLOG_ERROR("CompanionClientCom%d could not be started", index);
  if (error) *error = code;
  return 0;
}

}  // namespace

// Creates the shared client TLS context once and reuses it on later calls; Run refuses until this
// has succeeded.
int CompanionClientCom_Init() {
  CompanionModule& m = companionModule();
  if (!m.clientCtx) m.clientCtx = SSL_Util_CreateClientContext();
  if (!m.clientCtx) {
    TVLOG_ERROR("Could not create SSL context for clients");
    return -1;
  }
  m.clientInit = 1;
  return 0;
}

// Codes in error: 3 not initialised or thread setup failed, 5 bad index, 30 already running, 12
// out of memory. The row lock is held through thread creation, and started is set only after the
// row points at the thread, which waits for it in companionThreads_AwaitStart. Returns 1 on
// success.
int CompanionClientCom_Run(int index, int* error) {
  if (!companionModule().clientInit) return refuse(index, error, 3, "Not initialized");
  if (CompanionClient_IndexStatus(index) != 0) return refuse(index, error, 5, "Invalid resource index");
  CompanionClientLock lock(index);
  CompanionClientRecord* r = CompanionClient_Get(index);
  if (!r) return refuse(index, error, 5, "Invalid resource index");
  if (r->ConnectionThread) return refuse(index, error, 30, "Already running");
  auto* t = new (std::nothrow) CompanionClientThread{};
  if (!t) return refuse(index, error, 12, "Out of memory");
  t->index = index;
  t->timerSlot = -1;
  t->running = 1;
  char name[32];
  snprintf(name, sizeof name, "comp_client_%d", index);
  // The watchdog's stop callback clears this thread's running flag.
  t->wd = WatchDog_Register(name, 600, WATCHDOG_ACTION_EXIT, clientStopCallback, t, nullptr);
  if (!t->wd) {
    delete t;
    return refuse(index, error, 3, "Watchdog could not be registered");
  }
  int rc = Thread_Create(&t->thread, -1, true, clientEntry, t);
  if (rc != 0) {
    WatchDog_UnRegister(&t->wd);
    delete t;
    char text[64];
    snprintf(text, sizeof text, "Create thread failed, error (%d)", rc);
    return refuse(index, error, 3, text);
  }
  r->ConnectionThread = t;
  t->started = 1;
  if (error) *error = 0;
  return 1;
}

// Stop and wait use the shared thread code with clientTable; the one-argument Stop discards the
// error code.
int CompanionClientCom_Stop(int index, int* error) { return companionThreads_Stop(&clientTable, index, error); }

int CompanionClientCom_Stop(int index) { return CompanionClientCom_Stop(index, nullptr); }

int CompanionClientCom_WaitForStop(int index) { return companionThreads_WaitForStop(&clientTable, index); }
