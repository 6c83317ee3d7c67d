// Shared inside the companion module: the links to the records, the thread objects, the row
// locks, the parameter-bank helpers of the handshake and the test seams.
#pragma once

#include <openssl/ssl.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "CompanionFrame.h"
#include "CompanionCom.h"
#include "CompanionRecords.h"
#include "WatchDog.h"

struct CompanionListenerThread {
  pthread_t thread;  // first member: the record's link points here
  int timerSlot;
  WatchDogEntry* wd;
  std::atomic<int> started;
  std::atomic<int> running;
};

struct CompanionServerThread {
  pthread_t thread;
  uint32_t peer;  // IPv4, host order
  SSL* ssl;
  int timerSlot;
  WatchDogEntry* wd;
  std::atomic<int> running;
  int index;  // the attached slot, 0 before
  // While the peer is in its handshake: the monotonic time (ms) by which it must have done its
  // part, with the socket non-blocking meanwhile; 0 outside a handshake (blocking socket).
  int64_t deadline;
  bool admitted;  // counted among the handshakes in progress of its address
};

struct CompanionClientThread {
  pthread_t thread;
  int index;
  int timerSlot;
  WatchDogEntry* wd;
  std::atomic<int> started;
  std::atomic<int> running;
};

struct CompanionModule {
  std::atomic<int> listenerInit{0};
  std::atomic<int> serverInit{0};
  std::atomic<int> clientInit{0};
  SSL_CTX* clientCtx = nullptr;
};
CompanionModule& companionModule();

// Holds a row mutex of a table for one scope (index 0 holds all of them).
struct CompanionClientLock {
  explicit CompanionClientLock(int i) : index(i) { CompanionClient_AcquireResourceMutex(index); }
  ~CompanionClientLock() { CompanionClient_ReleaseResourceMutex(index); }
  int index;
};
struct CompanionServerLock {
  explicit CompanionServerLock(int i) : index(i) { CompanionServer_AcquireResourceMutex(index); }
  ~CompanionServerLock() { CompanionServer_ReleaseResourceMutex(index); }
  int index;
};
struct CompanionLock {
  CompanionLock() { Companion_AcquireResourceMutex(); }
  ~CompanionLock() { Companion_ReleaseResourceMutex(); }
};

// Hooks of the application engine (defaults filled in).
int companionLink_IsMainLoopRunning();
int companionLink_IsRestoreRunning();

// Test seam: every wait of the module goes through here (milliseconds).
void companionLink_Sleep(int ms);
void companionLink_SetSleep(void (*sleeper)(int ms));

// Columns of one resource as "{'A':'x','B':'y'}"-style text without the braces (field and value
// separators given); 200, or 400.
int companionLink_ReadFields(const char* keyword, int index, const char* fields, char* out, int max, char fieldSep,
                             char valueSep, int timeout);
// "{EDIT kw(i){assignments;}}" at level 100; 200 only when the item's code is 0, else 400.
int companionLink_EditResource(const char* keyword, int index, const char* assignments, int timeout);
// The unit's braced identity, at most 255 characters; 200, or 400.
int companionLink_Identity(char out[256]);
// Test seam: where the identity comes from (null: the unit's SYSTEM row).
void companionLink_SetIdentitySource(int (*source)(char out[256]));
// The handshake steps of the server side (CompanionServerCom.cpp).
int CompanionServerCom_Starting(int* indexOut, SSL* ssl, CompanionServerThread* t);

// Handshakes in progress on the hub. A peer has kCompanionHandshakeMs from its accept to finish
// the TLS handshake and send its hello, and as long again for the challenge of a paired client; at
// most kCompanionHandshakesPerAddress of them run for one address and kCompanionHandshakesAll in
// all (each holds a thread and a socket timer). Connections beyond that are closed as accepted.
constexpr int kCompanionHandshakeMs = 10000;
constexpr int kCompanionHandshakesPerAddress = 4;
constexpr int kCompanionHandshakesAll = 16;
// Test seam: the time a handshake may take (ms; 0 or less restores the default). With a root set,
// TORVANE_COMPANION_HANDSHAKE_MS sets it at CompanionServerCom_Init.
void companionServerCom_SetHandshakeTime(int ms);
// The handshakes in progress from one address (0: from all).
int companionServerCom_Handshakes(uint32_t peer);

// The certificate file of the listener, mapped below the root.
std::string companionLink_CertPath();

// Client tunnel helpers. UrlDecode decodes in place ('+' is a space, "%XY" one byte, a '%' without
// two more characters ends the text) and returns the length. MakeFilePath: 0; -1 argument missing;
// -2 the joined path would exceed 254 characters; -3 the name holds ".." or a line feed, carriage
// return or tab.
int companionClientCom_UrlDecode(char* text);
int companionClientCom_MakeFilePath(const char* directory, const char* name, char* out);

// Handshake steps alike on both sides (CompanionHandshake.cpp). Expect: 1 when the next frame
// carries command (else logged, 0). ExpectAccepted: 1 when it is a status that accepts.
int companionFrame_Expect(const CompanionIo* io, CompanionFrame* frame, int text, int command);
int companionFrame_ExpectAccepted(const CompanionIo* io, CompanionFrame* frame, int text);
// Decrypts the challenge in the frame with the own private key and sends the answer as command:
// 1, or 0 (logged).
int companionHandshake_Answer(const CompanionIo* io, CompanionFrame* frame, const char* myPrivate, int command);
// Awaits the peer's answer (command) to the challenge sent: 1 when it proves the peer's key.
int companionHandshake_CheckProof(const CompanionIo* io, CompanionFrame* frame, int command,
                                  const uint8_t challenge[128]);

// One side's table of connection threads, for their stop and wait.
struct CompanionThreadTable {
  const char* name;          // "CompanionClientCom", in the log
  const char* invalidIndex;  // the log text of an index without a row
  const std::atomic<int>* init;
  int (*indexStatus)(int index);
  void (*acquire)(int index);  // the row lock (0: every row)
  void (*release)(int index);
  std::atomic<int>* (*running)(int index);  // the running flag of the row's thread; null: none attached
};
// Stop and WaitForStop of a side (CompanionCom.h).
int companionThreads_Stop(const CompanionThreadTable* table, int index, int* error);
int companionThreads_WaitForStop(const CompanionThreadTable* table, int index);
// A thread's start: waits for started (null: none), then while running for the main loop (the
// watchdog kept) and, when asked, for a system restore to end.
void companionThreads_AwaitStart(const std::atomic<int>* started, const std::atomic<int>& running, WatchDogEntry* wd,
                                 bool untilRestoreEnds);
// The status a row's thread leaves as it ends: the negated status 3..7 when the thread ended on
// its own (still running), else 0; logged with the thread's name.
void companionThreads_Ended(const char* name, int index, int status, bool running, void (*setStatus)(int, int));
