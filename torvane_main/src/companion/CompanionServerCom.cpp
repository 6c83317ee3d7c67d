// The hub's end of one companion link: the server side of the handshake, which binds the thread
// to one COMPANIONSERVER row, and then the web tunnel between the row's local tunnel socket and
// the paired client unit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <openssl/err.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "CompanionCrypto.h"
#include "CompanionInternal.h"
#include "CompanionWebSocket.h"
#include "Log.h"
#include "Mutex.h"
#include "RootPath.h"
#include "SSL_Util.h"
#include "SocketUtil.h"
#include "ThreadAttr.h"

namespace {

constexpr int kPairingWindow = 300;

// Handshakes in progress ------------------------------------------------------------------------
// The listener only accepts: the TLS handshake and the hello run on the connection's own thread
// under a deadline, so a peer that connects and says nothing costs one thread for a few seconds
// and never holds up the next peer. The table bounds how many such threads one address, and all
// addresses together, may hold at once.

struct HandshakeSlot {
  uint32_t peer;
  int count;    // handshakes in progress from peer; 0: slot free
  bool quiet;   // a refusal was logged since this address last finished a handshake
};
HandshakeSlot handshakes[kCompanionHandshakesAll];
int handshakesAll = 0;
bool handshakesAllQuiet = false;
pthread_mutex_t handshakeLock;
std::atomic<int> handshakeMs{kCompanionHandshakeMs};

void lockHandshakes() {
  Mutex_InitNormalPrioInheritMutex(&handshakeLock);
  pthread_mutex_lock(&handshakeLock);
}

void logRefusal(const char* why, uint32_t a) {
  TVLOG_ERROR("Connection from %u.%u.%u.%u refused: %s", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, why);
}

// Counts a new handshake of peer: true, or false (logged once until one of them ends) when its
// address or the hub already has as many as it may.
bool admitHandshake(uint32_t peer) {
  lockHandshakes();
  HandshakeSlot* mine = nullptr;
  HandshakeSlot* free = nullptr;
  for (HandshakeSlot& h : handshakes) {
    if (h.count > 0 && h.peer == peer) mine = &h;
    if (h.count == 0 && !free) free = &h;
  }
  const char* refused = nullptr;
  bool* quiet = nullptr;
  if (mine && mine->count >= kCompanionHandshakesPerAddress) {
    refused = "too many handshakes from this address";
    quiet = &mine->quiet;
  } else if (handshakesAll >= kCompanionHandshakesAll || (!mine && !free)) {
    refused = "too many handshakes";
    quiet = &handshakesAllQuiet;
  } else {
    if (!mine) *(mine = free) = HandshakeSlot{peer, 0, false};
    mine->count++;
    handshakesAll++;
  }
  bool log = refused && !*quiet;
  if (refused) *quiet = true;
  pthread_mutex_unlock(&handshakeLock);
  if (log) logRefusal(refused, peer);
  return !refused;
}

void releaseHandshake(uint32_t peer) {
  lockHandshakes();
  for (HandshakeSlot& h : handshakes) {
    if (h.count > 0 && h.peer == peer) {
      h.count--;
      h.quiet = false;
      handshakesAll--;
      handshakesAllQuiet = false;
      break;
    }
  }
  pthread_mutex_unlock(&handshakeLock);
}

int64_t monotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void setBlocking(SSL* ssl, bool blocking) {
  int fd = SSL_get_fd(ssl);
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// Starts (or restarts) the peer's time for its part of the handshake.
void handshakeDeadline(CompanionServerThread* t) {
  if (!t->deadline) setBlocking(t->ssl, false);
  t->deadline = monotonicMs() + handshakeMs.load();
}

// The peer has done its part: the link goes on with blocking calls under the socket timer, and
// the peer's address may start another handshake.
void handshakeDone(CompanionServerThread* t) {
  if (t->deadline) setBlocking(t->ssl, true);
  t->deadline = 0;
  if (t->admitted) releaseHandshake(t->peer);
  t->admitted = false;
}

// After a TLS call that wants the socket (sslError WANT_READ or WANT_WRITE): waits until it is
// ready, the deadline passes or the thread or its listener is stopped. true when the call may be
// retried.
bool awaitPeer(CompanionServerThread* t, int sslError) {
  if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) return false;
  pollfd pfd{SSL_get_fd(t->ssl), short(sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
  for (;;) {
    int64_t left = t->deadline - monotonicMs();
    if (left <= 0) {
      uint32_t a = t->peer;
      TVLOG_ERROR("Handshake time of %u.%u.%u.%u over", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
      return false;
    }
    // A stop, of this connection or of its listener, is seen within a second.
    if (!t->running || !CompanionCom_IsRunning()) return false;
    int n = poll(&pfd, 1, int(std::min<int64_t>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The link's stream for the handshake: under the deadline while one runs, else the plain one.
int handshakeRead(void* ctx, uint8_t* buffer, int count) {
  auto* t = static_cast<CompanionServerThread*>(ctx);
  for (;;) {
    int r = SSL_read(t->ssl, buffer, count);
    if (r > 0) return r;
    int e = SSL_get_error(t->ssl, r);
    if (!t->deadline || !awaitPeer(t, e)) return -e;
    ERR_clear_error();
  }
}

int handshakeWrite(void* ctx, const uint8_t* buffer, int count) {
  auto* t = static_cast<CompanionServerThread*>(ctx);
  for (;;) {
    int r = SSL_write(t->ssl, buffer, count);
    if (r > 0) return r;
    int e = SSL_get_error(t->ssl, r);
    if (!t->deadline || !awaitPeer(t, e)) return -e;
    ERR_clear_error();
  }
}

// The stream of t's connection (t->ssl is ssl), or the plain one when there is no thread object.
CompanionIo handshakeIo(SSL* ssl, CompanionServerThread* t) {
  return t ? CompanionIo{handshakeRead, handshakeWrite, t} : CompanionIo_FromSsl(ssl);
}

// The TLS handshake under the deadline. 1, or 0 (logged).
int acceptTls(CompanionServerThread* t) {
  for (;;) {
    ERR_clear_error();
    int rc = SSL_accept(t->ssl);
    if (rc == 1) return 1;
    int e = SSL_get_error(t->ssl, rc);
    if (!awaitPeer(t, e)) {
      TVLOG_ERROR("Could not accept SSL connection (%d)", e);
      return 0;
    }
  }
}

int serverStopCallback(void* arg) {
  static_cast<CompanionServerThread*>(arg)->running = 0;
  return 0;
}

void kick(CompanionServerThread* t) {
  WatchDog_Update(t->wd);
  SocketUtil_UpdateSocketTimer(t->timerSlot, 0);
}

// The server's side ends a handshake with a status code: send it, wait 1 s.
int endWith(const CompanionIo* io, CompanionFrame* frame, int code) {
  companionFrame_SendStatus(io, frame, code);
  companionLink_Sleep(1000);
  return 0;
}

CompanionServerThread* attached(int index) {
  CompanionServerRecord* r = CompanionServer_Get(index);
  return r ? static_cast<CompanionServerThread*>(r->ConnectionThread) : nullptr;
}

void renameWatchdog(CompanionServerThread* t, int index) {
  char name[32];
  snprintf(name, sizeof name, "comp_server_%d", index);
  WatchDog_Rename(t->wd, name);
}

// Stores the client's identity fields on the row (under its lock). 200, or 400.
int setClientInfo(int index, const char* pendingId, const char* identity, const char* version) {
  CompanionServerLock lock(index);
  CompanionServerRecord* r = CompanionServer_Get(index);
  if (!r) return 400;
  snprintf(r->PendingClientId, sizeof r->PendingClientId, "%s", pendingId);
  snprintf(r->ClientInfo, sizeof r->ClientInfo, "%s", identity);
  snprintf(r->ClientReleaseVersion, sizeof r->ClientReleaseVersion, "%s", version);
  return 200;
}

int getKeys(int index, char* clientPublic, char* myPrivate) {
  CompanionServerLock lock(index);
  CompanionServerRecord* r = CompanionServer_Get(index);
  if (!r) return 400;
  snprintf(clientPublic, COMPANION_KEY_SIZE, "%.1023s", r->ClientPublicKey);
  snprintf(myPrivate, COMPANION_KEY_SIZE, "%.1023s", r->MyPrivateKey);
  return 200;
}

// Makes a key pair and stores it on the row through the bank. 200, or 400.
int storeNewKeyPair(const char* keyword, int index) {
  char pub[COMPANION_KEY_SIZE] = {};
  char priv[COMPANION_KEY_SIZE] = {};
  int rc = companionCrypto_CreateKeyPair(pub, priv, 1023);
  if (rc != 1) return 400;
  companionCrypto_ToStoredForm(pub);
  companionCrypto_ToStoredForm(priv);
  std::string assignments = std::string("MyPublicKey=\"") + pub + "\";MyPrivateKey=\"" + priv + "\"";
  OPENSSL_cleanse(priv, sizeof priv);
  rc = companionLink_EditResource(keyword, index, assignments.c_str(), 30);
  OPENSSL_cleanse(assignments.data(), assignments.size());
  return rc;
}

void clearSettingsChanged(int index) {
  CompanionServerLock lock(index);
  if (CompanionServerRecord* r = CompanionServer_Get(index)) r->SettingsChanged = 0;
}

}  // namespace

int companionServerCom_StoreNewKeyPair(int index) { return storeNewKeyPair("COMPANIONSERVER", index); }
int companionClientCom_StoreNewKeyPair(int index) { return storeNewKeyPair("COMPANIONCLIENT", index); }

// Challenge-response, server side: the server challenges first. With a thread to attach (a
// returning paired client) the thread is linked to the row once the client has proved itself.
int CompanionServerCom_Challenging(SSL* ssl, CompanionFrame* frame, int index, const char* ownIdentity,
                                   CompanionServerThread* attach) {
  CompanionIo io = handshakeIo(ssl, attach);
  char clientPublic[COMPANION_KEY_SIZE];
  char myPrivate[COMPANION_KEY_SIZE];
  if (getKeys(index, clientPublic, myPrivate) != 200) {
    TVLOG_ERROR("Resource deleted");
    return endWith(&io, frame, COMPANION_ST_DELETED);
  }
  companionCrypto_FromStoredForm(clientPublic);
  companionCrypto_FromStoredForm(myPrivate);
  uint8_t challenge[COMPANION_CHALLENGE];
  uint8_t cipher[COMPANION_CHALLENGE];
  int rc = companionCrypto_EncryptChallenge(clientPublic, challenge, cipher);
  if (rc != 1) {
    TVLOG_ERROR("Challenge error (%d, \"%s\")", rc, ERR_error_string(ERR_get_error(), nullptr));
    OPENSSL_cleanse(myPrivate, sizeof myPrivate);
    return endWith(&io, frame, COMPANION_ST_INTERNAL);
  }
  char text[300];
  int n = snprintf(text, sizeof text, "%.*s\t%.*s", 256, ownIdentity, 16, COMPANION_VERSION);
  frame->command = COMPANION_CMD_CHALLENGE;
  memcpy(frame->payload, cipher, COMPANION_CHALLENGE);
  memcpy(frame->payload + COMPANION_CHALLENGE, text, size_t(n) + 1);
  frame->length = COMPANION_CHALLENGE + n + 1;
  int result = 0;
  do {
    if (companionFrame_Send(&io, frame, 0) != 1) break;
    if (!companionHandshake_CheckProof(&io, frame, COMPANION_CMD_ANSWER, challenge)) break;
    if (companionFrame_SendStatus(&io, frame, COMPANION_ST_ACCEPTED) != 1) break;
    if (!companionFrame_Expect(&io, frame, 0, COMPANION_CMD_CLIENTCHALLENGE)) break;
    if (frame->length != COMPANION_CHALLENGE) {
      TVLOG_ERROR("SSL command #%d unexpected", frame->command);
      break;
    }
    if (!companionHandshake_Answer(&io, frame, myPrivate, COMPANION_CMD_CLIENTANSWER)) break;
    if (!companionFrame_ExpectAccepted(&io, frame, 1)) break;
    if (attach) {
      CompanionServerLock lock(index);
      CompanionServerRecord* r = CompanionServer_Get(index);
      if (!r) {
        TVLOG_ERROR("Resource deleted");
        break;
      }
      if (r->Active != 1) {
        TVLOG_ERROR("Resource inactive");
        break;
      }
      if (r->ConnectionThread) {
        TVLOG_ERROR("Resource busy");
        break;
      }
      attach->running = 1;
      attach->index = index;
      r->ConnectionThread = attach;
      if (!CompanionCom_IsRunning()) attach->running = 0;
    }
    TVLOG_INFO("Challenge succeeded");
    result = 1;
  } while (false);
  OPENSSL_cleanse(myPrivate, sizeof myPrivate);
  return result;
}

namespace {

// The pairing of a new or unpaired client on the row it has been given. The type's lock is held
// on entry (taken by the caller) and released here once the thread is attached.
int serverPairing(CompanionServerThread* t, const CompanionIo* io, CompanionFrame* frame, int index, bool isNew,
                  const char* clientId, const char* identity, const char* version, const char* ownIdentity,
                  int* indexOut) {
  {
    CompanionServerRecord* r = CompanionServer_Get(index);
    t->running = 1;
    t->index = index;
    r->SettingsChanged = 0;
    r->ConnectionThread = t;
  }
  CompanionServer_SetPairingTimeout(index, kPairingWindow);
  setClientInfo(index, clientId, identity, version);
  CompanionServer_SetStatus(index, 3);
  CompanionServer_ReleaseResourceMutex(0);
  *indexOut = index;

  bool needKeys;
  {
    CompanionServerLock lock(index);
    CompanionServerRecord* r = CompanionServer_Get(index);
    needKeys = !r || !r->MyPublicKey[0] || !r->MyPrivateKey[0];
  }
  if (needKeys) {
    int rc = companionServerCom_StoreNewKeyPair(index);
    if (rc != 200) {
      TVLOG_ERROR("Parbank write error (%d)", rc);
      return endWith(io, frame, COMPANION_ST_INTERNAL);
    }
    clearSettingsChanged(index);
  }
  if (!CompanionCom_IsRunning()) t->running = 0;
  TVLOG_INFO("CompanionServerCom%d attached, thread ID: %d", index, int(gettid()));
  renameWatchdog(t, index);
  TVLOG_INFO("Waiting for command \"PAIRING_REQUESTED\" or \"PAIRING_DENIED\"...");

  // Phase A: wait for the local user's decision, keeping the client's timer alive.
  for (;;) {
    kick(t);
    CompanionServer_AcquireResourceMutex(index);
    CompanionServerRecord* r = CompanionServer_Get(index);
    if (!t->running) {
      CompanionServer_ReleaseResourceMutex(index);
      CompanionServer_SetPairingTimeout(index, 0);
      return 0;
    }
    if (!r || r->Active != 1) {
      CompanionServer_ReleaseResourceMutex(index);
      CompanionServer_SetPairingTimeout(index, 0);
      TVLOG_ERROR("Resource inactive");
      return endWith(io, frame, COMPANION_ST_INACTIVE);
    }
    if (CompanionServer_IsPairingTimeout(index)) {
      CompanionServer_SetStatus(index, 4);
      CompanionServer_ReleaseResourceMutex(index);
      CompanionServer_SetPairingTimeout(index, 0);
      TVLOG_ERROR("Pairing timeout");
      return endWith(io, frame, COMPANION_ST_TIMEOUT);
    }
    int status = r->Status;
    CompanionServer_ReleaseResourceMutex(index);
    if (status == 5) {
      CompanionServer_SetPairingTimeout(index, 0);
      TVLOG_ERROR("Pairing denied");
      return endWith(io, frame, COMPANION_ST_DENIED);
    }
    if (status == 6) break;
    companionLink_Sleep(2000);
    if (companionFrame_SendKeepAlive(io, frame) != 1) return 0;
  }

  // Phase B: offer the server's key and the client id, then wait for the client's key.
  CompanionServer_SetPairingTimeout(index, kPairingWindow);
  char myPublic[COMPANION_KEY_SIZE];
  {
    CompanionServerLock lock(index);
    CompanionServerRecord* r = CompanionServer_Get(index);
    snprintf(myPublic, sizeof myPublic, "%.1023s", r ? r->MyPublicKey : "");
  }
  char text[COMPANION_FRAME_MAX];
  snprintf(text, sizeof text, "%.*s\t%.*s\t%.*s\t%.*s", 23, clientId, 255, ownIdentity, 15, COMPANION_VERSION, 1023,
           myPublic);
  if (!companionFrame_SetText(frame, COMPANION_CMD_PAIRREQUEST, text) || companionFrame_Send(io, frame, 1) != 1)
    return 0;
  TVLOG_INFO("Pairing requested");
  for (;;) {
    kick(t);
    int cmd = companionFrame_Receive(io, frame, 1);
    if (cmd < 1) return 0;
    CompanionServer_AcquireResourceMutex(index);
    CompanionServerRecord* r = CompanionServer_Get(index);
    if (!t->running) {
      CompanionServer_ReleaseResourceMutex(index);
      return 0;
    }
    if (!r || r->Active != 1) {
      CompanionServer_ReleaseResourceMutex(index);
      TVLOG_ERROR("Resource inactive");
      return endWith(io, frame, COMPANION_ST_INACTIVE);
    }
    if (CompanionServer_IsPairingTimeout(index)) {
      CompanionServer_SetStatus(index, 4);
      CompanionServer_ReleaseResourceMutex(index);
      TVLOG_ERROR("Pairing timeout");
      return endWith(io, frame, COMPANION_ST_TIMEOUT);
    }
    CompanionServer_ReleaseResourceMutex(index);
    const char* payload = reinterpret_cast<const char*>(frame->payload);
    if (cmd == COMPANION_CMD_STATUS) {
      TVLOG_INFO("SSL command status (%.12s) received", payload);
      if (companionFrame_ParseStatus(payload) == COMPANION_ST_DENIED) {
        TVLOG_INFO("Pairing denied");
        CompanionServer_SetStatus(index, 5);
      }
      return 0;
    }
    if (cmd == COMPANION_CMD_KEEPALIVE) {
      companionLink_Sleep(2000);
      if (companionFrame_SendKeepAlive(io, frame) != 1) return 0;
      continue;
    }
    if (cmd != COMPANION_CMD_CLIENTKEY) {
      TVLOG_ERROR("SSL command #%d unexpected", cmd);
      return endWith(io, frame, COMPANION_ST_UNEXPECTED);
    }
    break;
  }
  CompanionServer_SetStatus(index, 7);
  TVLOG_INFO("Pairing accepted");
  char clientKey[COMPANION_KEY_SIZE];
  snprintf(clientKey, sizeof clientKey, "%.1023s", reinterpret_cast<const char*>(frame->payload));
  // The key travels in stored form; anything that could leave its quoted text is refused.
  for (const char* p = clientKey; *p; p++) {
    if (*p == '"' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20) {
      TVLOG_ERROR("SSL command #%d syntax error", COMPANION_CMD_CLIENTKEY);
      return endWith(io, frame, COMPANION_ST_MALFORMED);
    }
  }
  std::string assignments = std::string("ClientPublicKey=\"") + clientKey + "\"";
  if (isNew) assignments += std::string(";ClientId=\"") + clientId + "\"";
  {
    CompanionServerLock lock(index);
    if (CompanionServerRecord* r = CompanionServer_Get(index)) r->PendingClientId[0] = 0;
  }
  int rc = companionLink_EditResource("COMPANIONSERVER", index, assignments.c_str(), 30);
  if (rc != 200) {
    TVLOG_ERROR("Parbank write error (%d)", rc);
    return endWith(io, frame, COMPANION_ST_INTERNAL);
  }
  clearSettingsChanged(index);
  TVLOG_INFO("Pairing done");
  CompanionServer_SetStatus(index, 8);
  return CompanionServerCom_Challenging(t->ssl, frame, index, ownIdentity, nullptr);
}

}  // namespace

// Server side of the handshake on a newly accepted connection. 1 when the tunnel may start, with
// the row in *indexOut; *indexOut stays 0 while no row is attached.
int CompanionServerCom_Starting(int* indexOut, SSL* ssl, CompanionServerThread* t) {
  *indexOut = 0;
  CompanionIo io = handshakeIo(ssl, t);
  CompanionFrame frame{};
  int cmd = companionFrame_Receive(&io, &frame, 1);
  if (cmd < 1) return 0;
  if (cmd != COMPANION_CMD_HELLO) {
    TVLOG_ERROR("SSL command #%d unexpected", cmd);
    return endWith(&io, &frame, COMPANION_ST_UNEXPECTED);
  }
  char flag[2], clientId[24], identity[256], version[16];
  CompanionField fields[] = {{2, flag}, {24, clientId}, {256, identity}, {16, version}};
  if (companionFrame_SplitFields(reinterpret_cast<char*>(frame.payload), fields, 4) != 4) {
    TVLOG_ERROR("SSL command #%d syntax error", cmd);
    return endWith(&io, &frame, COMPANION_ST_MALFORMED);
  }
  bool claimsPaired = strcmp(flag, "1") == 0;
  // The client's identity with the address it came from; an identity that leaves no room for the
  // address keeps as much of its start as fits.
  char info[256];
  {
    uint32_t a = t->peer;
    char address[40];
    snprintf(address, sizeof address, ",'ClientIp':'%u.%u.%u.%u'}", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
             a & 255);
    size_t n = strlen(identity);
    if (n > 0 && identity[n - 1] == '}') {
      size_t room = sizeof info - 1 - strlen(address);
      snprintf(info, sizeof info, "%.*s%s", int(n - 1 < room ? n - 1 : room), identity, address);
    } else {
      snprintf(info, sizeof info, "%s", identity);
    }
  }
  char own[256];
  int rc = companionLink_Identity(own);
  if (rc != 200) {
    TVLOG_ERROR("Parbank read error (%d)", rc);
    return endWith(&io, &frame, COMPANION_ST_INTERNAL);
  }

  CompanionServer_AcquireResourceMutex(0);
  int index = 0;
  bool isNew = true, paired = false;
  if (clientId[0]) {
    for (int i = 1; i <= COMPANION_ROWS; i++) {
      CompanionServerRecord* r = CompanionServer_Get(i);
      if (r && strncmp(r->ClientId, clientId, 24) == 0) {
        index = i;
        isNew = false;
        paired = claimsPaired && r->ClientPublicKey[0];
        break;
      }
    }
  }
  if (!index && isNew) {
    for (int i = 1; i <= COMPANION_ROWS; i++) {
      CompanionServerRecord* r = CompanionServer_Get(i);
      if (r && r->Active == 1 && !r->ConnectionThread && !(r->ClientId[0] && r->ClientPublicKey[0])) {
        index = i;
        break;
      }
    }
  }
  if (paired && index) {
    CompanionServerRecord* r = CompanionServer_Get(index);
    if (r->Active != 1) {
      CompanionServer_ReleaseResourceMutex(0);
      TVLOG_ERROR("Resource inactive");
      return endWith(&io, &frame, COMPANION_ST_INACTIVE);
    }
    if (auto* other = static_cast<CompanionServerThread*>(r->ConnectionThread)) {
      // The client came back while its old link still hangs here: free the row for its next try.
      bool samePeer = other->peer == t->peer;
      CompanionServer_ReleaseResourceMutex(0);
      TVLOG_ERROR("Resource busy");
      if (samePeer) CompanionServerCom_Stop(index);
      return endWith(&io, &frame, COMPANION_ST_BUSY);
    }
    CompanionServer_ReleaseResourceMutex(0);
    // The bank was asked in between: the client's time for the challenge starts now.
    if (t->deadline) handshakeDeadline(t);
    if (!CompanionServerCom_Challenging(ssl, &frame, index, own, t)) return 0;
    handshakeDone(t);
    setClientInfo(index, "", info, version);
    clearSettingsChanged(index);
    TVLOG_INFO("CompanionServerCom%d attached, thread ID: %d", index, int(gettid()));
    renameWatchdog(t, index);
    *indexOut = index;
    return 1;
  }
  int active;
  {
    CompanionLock g;
    active = Companion_GetRecord()->Active;
  }
  if (isNew && active != 2) {
    CompanionServer_ReleaseResourceMutex(0);
    TVLOG_ERROR("Unknowns not accepted for pairing");
    return endWith(&io, &frame, COMPANION_ST_NO_UNKNOWNS);
  }
  if (!index) {
    CompanionServer_ReleaseResourceMutex(0);
    TVLOG_ERROR("No free resources found for pairing");
    return endWith(&io, &frame, COMPANION_ST_NO_FREE);
  }
  if (CompanionServer_Get(index)->ConnectionThread) {
    // A known client pairing again while another link holds its row.
    CompanionServer_ReleaseResourceMutex(0);
    TVLOG_ERROR("Resource busy");
    return endWith(&io, &frame, COMPANION_ST_BUSY);
  }
  if (isNew && !clientId[0]) CompanionServer_NewClientId(clientId);
  // Tell the client that a pairing starts.
  if (companionFrame_SendKeepAlive(&io, &frame) != 1) {
    CompanionServer_ReleaseResourceMutex(0);
    return 0;
  }
  // From here the local user decides, in a window of its own.
  handshakeDone(t);
  return serverPairing(t, &io, &frame, index, isNew, clientId, info, version, own, indexOut);
}

namespace {

// The tunnel: requests from the row's tunnel socket go to the client unit, its replies come back.
void serverRunning(int index, CompanionServerThread* t) {
  CompanionServer_SetStatus(index, 10);
  CompanionTunnelSocket sock;
  if (CompanionWebSocket_ServerCreateSock(index, "/tmp", &sock) < 0) {
    TVLOG_ERROR("Failed to create web socket (%d)", errno);
    return;
  }
  CompanionIo io = CompanionIo_FromSsl(t->ssl);
  int idle = 0;
  while (t->running) {
    kick(t);
    {
      CompanionServerLock lock(index);
      CompanionServerRecord* r = CompanionServer_Get(index);
      if (r && r->SettingsChanged) {
        TVLOG_INFO("Resource settings has changed, need reconnect");
        r->SettingsChanged = 0;
        break;
      }
    }
    // Between requests the client sends nothing: anything readable on the link now is its end.
    pollfd pfd{SSL_get_fd(t->ssl), POLLIN, 0};
    if (SSL_pending(t->ssl) > 0 || poll(&pfd, 1, 0) != 0) {
      TVLOG_ERROR("SSL webrequest header send error (%d)", -1);
      break;
    }
    int kind = CompanionWebSocket_ServerReceiveRequest(&sock, 10);
    if (!t->running) break;
    if (kind == 0) {
      if (++idle >= 3) {
        idle = 0;
        CompanionTunnelHeader ping{};
        int rc = companionTunnel_SendHeader(&io, &ping);
        if (rc != 1) {
          TVLOG_ERROR("SSL webping send error (%d)", rc);
          break;
        }
      }
      continue;
    }
    if (kind == 7 || kind > 6 || kind < 0) {
      TVLOG_ERROR("WEB webrequest receive error (%d)", kind);
      break;
    }
    idle = 0;
    if (kind == COMPANION_TUNNEL_BADSESSION) {
      // The browser's session is not valid here: answer it at once instead of sending the client
      // a request it would never answer.
      CompanionWebSocket_ServerSendReplyHeaderOnly(&sock, 0, 401, nullptr, 0);
      continue;
    }
    CompanionTunnelHeader req{};
    req.kind = kind;
    req.length = sock.remaining;
    req.accessLevel = sock.accessLevel;
    snprintf(req.text, sizeof req.text, "%.9s", sock.language);
    int rc = companionTunnel_SendHeader(&io, &req);
    if (rc != 1) {
      TVLOG_ERROR("SSL webrequest header send error (%d)", rc);
      break;
    }
    int piped = CompanionWebSocket_ServerPipeFromSock(&sock, t->ssl, req.length, t->timerSlot);
    if (piped != req.length) {
      TVLOG_ERROR("WEB/SSL webrequest header receive/send error (%d, %d)", piped, -SSL_get_error(t->ssl, piped));
      break;
    }
    bool failed = false;
    CompanionTunnelHeader reply{};
    do {
      rc = companionTunnel_ReceiveHeader(&io, &reply);
      if (rc != 1) {
        TVLOG_ERROR("SSL webreply header receive error (%d)", rc);
        failed = true;
        break;
      }
      if (reply.length < 0) {
        TVLOG_ERROR("SSL webreply header receive error (%d)", reply.length);
        failed = true;
        break;
      }
      bool file = kind == COMPANION_TUNNEL_FILE;
      uint32_t announced = uint32_t(reply.length) + (file ? 1u : 0u);
      if (CompanionWebSocket_ServerSendReplyHeaderOnly(&sock, announced, uint32_t(reply.status),
                                                       file && reply.text[0] ? reply.text : nullptr,
                                                       uint32_t(reply.more)) != 0) {
        TVLOG_ERROR("WEB webreply header send error (%d)\n", errno);
        failed = true;
        break;
      }
      piped = CompanionWebSocket_ServerPipeToSock(&sock, t->ssl, reply.length, t->timerSlot);
      if (piped != reply.length) {
        TVLOG_ERROR("SSL/WEB webreply receive/send error (%d, %d)\n", piped, -SSL_get_error(t->ssl, piped));
        failed = true;
        break;
      }
      if (file) {
        char zero = 0;
        if (send(sock.connection, &zero, 1, MSG_NOSIGNAL) != 1) {
          TVLOG_ERROR("WEB webreply file padding send error (%d, %s)", errno, strerror(errno));
          failed = true;
          break;
        }
      }
    } while (reply.more > 0);
    if (failed) break;
  }
  CompanionWebSocket_ServerClose(&sock);
}

void* serverEntry(void* arg) {
  auto* t = static_cast<CompanionServerThread*>(arg);
  t->thread = pthread_self();
  companionThreads_AwaitStart(nullptr, t->running, t->wd, false);
  TVLOG_INFO("CompanionServerCom started, thread ID: %d", int(gettid()));
  int index = 0;
  if (t->running && acceptTls(t) && CompanionServerCom_Starting(&index, t->ssl, t)) serverRunning(index, t);
  handshakeDone(t);
  if (!index) index = t->index;
  if (!index) {
    TVLOG_INFO("CompanionServerCom stopped, thread ID: %d", int(gettid()));
  } else {
    CompanionServerLock lock(index);
    CompanionServerRecord* r = CompanionServer_Get(index);
    if (r && r->ConnectionThread == t) {
      companionThreads_Ended("CompanionServerCom", index, r->Status, t->running, CompanionServer_SetStatus);
      t->running = 0;
      r->ConnectionThread = nullptr;
    }
  }
  SSL_Util_ShutdownAndDestroy(&t->ssl, &t->timerSlot);
  WatchDog_UnRegister(&t->wd);
  delete t;
  return nullptr;
}

std::atomic<int>* serverRunningFlag(int index) {
  CompanionServerThread* t = attached(index);
  return t ? &t->running : nullptr;
}

const CompanionThreadTable serverTable{"CompanionServerCom", "Invalid resIdx", &companionModule().serverInit,
                                       CompanionServer_IndexStatus, CompanionServer_AcquireResourceMutex,
                                       CompanionServer_ReleaseResourceMutex, serverRunningFlag};

int refuseRun(int sock, CompanionServerThread* t, const char* text) {
  if (text) TVLOG_ERROR("%s", text);
  TVLOG_ERROR("CompanionServerCom could not be started");
  if (t) {
    if (t->admitted) releaseHandshake(t->peer);
    if (t->ssl)
      SSL_Util_ShutdownAndDestroy(&t->ssl, &t->timerSlot);
    else if (sock >= 0)
      close(sock);
    WatchDog_UnRegister(&t->wd);
    delete t;
  } else if (sock >= 0) {
    close(sock);
  }
  return 0;
}

}  // namespace

void companionServerCom_SetHandshakeTime(int ms) { handshakeMs = ms > 0 ? ms : kCompanionHandshakeMs; }

int companionServerCom_Handshakes(uint32_t peer) {
  lockHandshakes();
  int n = 0;
  for (const HandshakeSlot& h : handshakes)
    if (h.count > 0 && (peer == 0 || h.peer == peer)) n += h.count;
  pthread_mutex_unlock(&handshakeLock);
  return n;
}

int CompanionServerCom_Init() {
  // Development roots and tests may give peers another time for their handshake.
  if (const char* env = RootPath_IsSet() ? getenv("TORVANE_COMPANION_HANDSHAKE_MS") : nullptr; env && *env) {
    char* end = nullptr;
    long ms = strtol(env, &end, 10);
    if (*end == '\0' && ms > 0 && ms <= 600000) companionServerCom_SetHandshakeTime(int(ms));
  }
  companionModule().serverInit = 1;
  return 0;
}

// Runs on the listener's thread, so nothing here waits for the peer: the TLS handshake is the
// connection thread's first step. -1 when the peer's address (or the hub) already has as many
// handshakes in progress as it may: the connection is closed at once, and the listener goes on
// without the pause it takes after other refusals.
int CompanionServerCom_Run(int sock, SSL_CTX* ctx) {
  if (!companionModule().serverInit) return refuseRun(sock, nullptr, "Not initialized");
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  uint32_t peer = getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET
                      ? ntohl(addr.sin_addr.s_addr)
                      : 0;
  if (!admitHandshake(peer)) {
    close(sock);
    return -1;
  }
  auto* t = new (std::nothrow) CompanionServerThread{};
  if (!t) {
    releaseHandshake(peer);
    return refuseRun(sock, nullptr, "Out of memory");
  }
  t->timerSlot = -1;
  t->running = 1;
  t->peer = peer;
  t->admitted = true;
  t->wd = WatchDog_Register("comp_server", 600, WATCHDOG_ACTION_EXIT, serverStopCallback, t, nullptr);
  if (!t->wd) return refuseRun(sock, t, "Watchdog could not be registered");
  int rc = SSL_Util_CreateServerConnection(&t->ssl, sock, ctx, &t->timerSlot, 120);
  if (rc != 0) {
    TVLOG_ERROR("Could not create SSL connection (%d)", rc);
    t->ssl = nullptr;
    SocketUtil_DeleteSocketTimer(&t->timerSlot);
    return refuseRun(sock, t, nullptr);
  }
  SSL_set_mode(t->ssl, SSL_MODE_AUTO_RETRY);
  // The peer's time runs from its accept.
  handshakeDeadline(t);
  // The thread records its own handle (the row's owner check compares it), so the creator does
  // not write it too.
  pthread_t created;
  rc = Thread_Create(&created, -1, true, serverEntry, t);
  if (rc != 0) {
    TVLOG_ERROR("Create thread failed (%d)", rc);
    return refuseRun(sock, t, nullptr);
  }
  return 1;
}

int CompanionServerCom_Stop(int index, int* error) { return companionThreads_Stop(&serverTable, index, error); }

int CompanionServerCom_Stop(int index) { return CompanionServerCom_Stop(index, nullptr); }

int CompanionServerCom_WaitForStop(int index) { return companionThreads_WaitForStop(&serverTable, index); }
