// The steps both sides of the companion handshake take alike: awaiting a frame of one command, a
// status that accepts, proving a challenge and checking the peer's proof. And what the listener
// and the connection threads do alike as they start, end, are stopped and are waited for.
#include <cstring>

#include "CompanionCrypto.h"
#include "CompanionInternal.h"
#include "Log.h"
#include "SocketUtil.h"
#include "ThreadAttr.h"

// Receive already logs transport errors and malformed frames, so only a wrong command is logged
// here. The frame keeps whatever was received.
int companionFrame_Expect(const CompanionIo* io, CompanionFrame* frame, int text, int command) {
  int cmd = companionFrame_Receive(io, frame, text);
  if (cmd < 1) return 0;
  if (cmd != command) {
    TVLOG_ERROR("SSL command #%d unexpected", cmd);
    return 0;
  }
  return 1;
}

int companionFrame_ExpectAccepted(const CompanionIo* io, CompanionFrame* frame, int text) {
  if (!companionFrame_Expect(io, frame, text, COMPANION_CMD_STATUS)) return 0;
  // Receive guarantees length ≥ 1, so this index is valid. Writing a NUL into the last byte ends
  // the text even when the frame was read with text 0.
  frame->payload[frame->length - 1] = 0;
  const char* status = reinterpret_cast<const char*>(frame->payload);
  // Only "12" (with any trailing non-digits) accepts. Any other number, or a text that does not
  // start with one and so reads as 2, is refused.
  if (companionFrame_ParseStatus(status) != COMPANION_ST_ACCEPTED) {
    TVLOG_ERROR("SSL command #%d '%.12s' received", frame->command, status);
    return 0;
  }
  return 1;
}

// Decrypts the received challenge, then reuses the same frame to send the plain bytes back as
// binary (text 0), which overwrites the challenge in the payload. Any decrypt result other than 1
// aborts.
int companionHandshake_Answer(const CompanionIo* io, CompanionFrame* frame, const char* myPrivate, int command) {
  uint8_t plain[COMPANION_CHALLENGE] = {};
  int rc = companionCrypto_DecryptChallenge(myPrivate, frame->payload, plain);
  if (rc != 1) {
    TVLOG_ERROR("Challenge not accepted (%d)", rc);
    return 0;
  }
  frame->command = command;
  memcpy(frame->payload, plain, COMPANION_CHALLENGE);
  frame->length = COMPANION_CHALLENGE;
  return companionFrame_Send(io, frame, 0) == 1 ? 1 : 0;
}

int companionHandshake_CheckProof(const CompanionIo* io, CompanionFrame* frame, int command,
                                  const uint8_t challenge[COMPANION_CHALLENGE]) {
  if (!companionFrame_Expect(io, frame, 0, command)) return 0;
  // The answer must be exactly COMPANION_CHALLENGE bytes before it is compared. A shorter or
  // longer answer fails without comparing.
  if (frame->length != COMPANION_CHALLENGE || companionCrypto_CompareChallenge(frame->payload, challenge) != 1) {
    TVLOG_ERROR("Challenge response not accepted");
    return 0;
  }
  return 1;
}

// Clearing a running flag only asks the thread to end; WaitForStop waits for that end. Codes: 3
// not initialized, 5 index without a row, 31 already stopped or a stop already pending. Index 0
// holds lock 0 (every row), returns how many threads it asked, 0 when none ran, and sets *error to
// 0.
int companionThreads_Stop(const CompanionThreadTable* table, int index, int* error) {
  int code = 0;
  if (!*table->init) {
    code = 3;
    TVLOG_ERROR("Not initialized");
  } else if (index == 0) {
    table->acquire(0);
    int asked = 0;
    for (int i = 1; i <= COMPANION_ROWS; i++) {
      std::atomic<int>* running = table->running(i);
      if (running && *running) {
        *running = 0;
        asked++;
      }
    }
    table->release(0);
    if (error) *error = 0;
    return asked;
  } else if (table->indexStatus(index) != 0) {
    code = 5;
    TVLOG_ERROR("%s", table->invalidIndex);
  } else {
    table->acquire(index);
    std::atomic<int>* running = table->running(index);
    if (!running || !*running) {
      code = 31;
      if (error) TVLOG_ERROR("Already stopped, or pending stop");
    } else {
      *running = 0;
    }
    table->release(index);
  }
  if (error) *error = code;
  if (code == 0) return 1;
  // Without an error pointer, an already stopped row returns 0 and is not logged.
  if (code != 31 || error) TVLOG_ERROR("%s%d could not be stopped", table->name, index);
  return 0;
}

// Polls each row once a second until running(i) is null, that is, until no thread is attached to
// the row. The row lock is released before each sleep, so a thread ending is not blocked by the
// wait. Socket timers are serviced between polls. Index 0 waits for every row in turn, and the
// result is always 0.
int companionThreads_WaitForStop(const CompanionThreadTable* table, int index) {
  if (!*table->init) return 0;
  int from = index == 0 ? 1 : index, to = index == 0 ? COMPANION_ROWS : index;
  for (int i = from; i <= to; i++) {
    for (;;) {
      table->acquire(i);
      const bool gone = !table->running(i);
      table->release(i);
      if (gone) break;
      SocketUtil_CheckSocketTimers();
      companionLink_Sleep(1000);
    }
  }
  return 0;
}

// Three waits in order: the started flag, then the main loop, then (when asked) the end of a
// system restore. Once running is cleared by a stop request, the second and third waits end early.
// The watchdog is fed only during the main-loop wait.
void companionThreads_AwaitStart(const std::atomic<int>* started, const std::atomic<int>& running, WatchDogEntry* wd,
                                 bool untilRestoreEnds) {
  while (started && !*started) companionLink_Sleep(10);
  while (running && !companionLink_IsMainLoopRunning()) {
    companionLink_Sleep(100);
    WatchDog_Update(wd);
  }
  while (untilRestoreEnds && running && companionLink_IsRestoreRunning()) companionLink_Sleep(100);
}

// Status 5 with running still set leaves -5 in the row. Status 2, or any status after a stop
// request has cleared running, leaves 0.
void companionThreads_Ended(const char* name, int index, int status, bool running, void (*setStatus)(int, int)) {
  if (status >= 3 && status <= 7 && running) {
    setStatus(index, -status);
    TVLOG_INFO("%s%d stopped (status %d), thread ID: %d", name, index, -status, int(gettid()));
  } else {
    setStatus(index, 0);
    TVLOG_INFO("%s%d stopped, thread ID: %d", name, index, int(gettid()));
  }
}
