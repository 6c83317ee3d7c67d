/*
 * Tests the table of socket timers, each slot holding a socket and a deadline in seconds of the
 * fake monotonic clock, created, restarted, disarmed and deleted, while
 * SocketUtil_CheckSocketTimers shuts down the socket of every timer whose deadline has come. Each
 * test starts the clock at 1000 with a Unix socket pair and watches the far end to see whether the
 * near end was shut down; timeout messages are counted from the log sink. TearDown deletes every
 * slot a test recorded, so none stays taken for the next test.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "Log.h"
#include "SocketUtil.h"

namespace {
std::vector<std::string> logLines;
void logSink(unsigned, const char* line) { logLines.emplace_back(line); }

class SocketTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log_Init("test");
    const LogDeps logDeps{logSink};
    Log_SetDeps(&logDeps);
    logLines.clear();
    FakeClock::SetMono(1000);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  }
  void TearDown() override {
    for (int& s : slots) SocketUtil_DeleteSocketTimer(&s);
    Log_SetDeps(nullptr);
    close(fds[0]);
    close(fds[1]);
  }
  // Whether the far end sees our end shut down (end of file instead of "would block").
  bool peerSeesShutdown() {
    char c;
    return recv(fds[1], &c, 1, MSG_DONTWAIT) == 0;
  }
  int timeoutLogs() {
    int n = 0;
    for (auto& l : logLines) n += l.find("Socket[" + std::to_string(fds[0]) + "] timeout") != std::string::npos;
    return n;
  }
  int fds[2];
  FakeClock clock;
  std::vector<int> slots;
};
}  // namespace

TEST_F(SocketTimerTest, RefusesBadArgumentsAndTheFortyFirstSocket) {
  // Refused: socket 0 or negative, seconds 0 or negative, and a deadline that would pass INT_MAX,
  // as INT_MAX - 5 plus 10 would.
  struct { int socket, seconds; long now; } bad[] = {{0, 5, 1000}, {-1, 5, 1000}, {fds[0], 0, 1000},
                                                     {fds[0], -3, 1000}, {fds[0], 10, INT_MAX - 5}};
  for (auto& b : bad) {
    FakeClock::SetMono(b.now);
    EXPECT_EQ(SocketUtil_CreateSocketTimer(b.socket, b.seconds), -1) << b.socket << " " << b.seconds;
  }
  FakeClock::SetMono(1000);
  // Slots are handed out in order from 0 until the table is full; one more request gets -1.
  for (int i = 0; i < SOCKETUTIL_TIMERS; i++) {
    slots.push_back(SocketUtil_CreateSocketTimer(fds[0], 30));
    EXPECT_EQ(slots.back(), i);
  }
  EXPECT_EQ(SocketUtil_CreateSocketTimer(fds[0], 30), -1);
  // A freed slot is the first one taken again; deleting through a variable of -1 changes nothing.
  SocketUtil_DeleteSocketTimer(&slots[7]);
  EXPECT_EQ(slots[7], -1);
  int none = -1;
  SocketUtil_DeleteSocketTimer(&none);
  SocketUtil_DeleteSocketTimer(nullptr);
  slots[7] = SocketUtil_CreateSocketTimer(fds[0], 30);
  EXPECT_EQ(slots[7], 7);
}

TEST_F(SocketTimerTest, ExpiryShutsTheSocketOnceAndDoesNotRearm) {
  slots.push_back(SocketUtil_CreateSocketTimer(fds[0], 5));
  ASSERT_GE(slots[0], 0);
  // Deadline 1005: at 1004 nothing happens, at 1005 the socket is shut down, so reaching the
  // deadline already counts.
  FakeClock::SetMono(1004);
  SocketUtil_CheckSocketTimers();
  EXPECT_FALSE(peerSeesShutdown());
  FakeClock::SetMono(1005);
  SocketUtil_CheckSocketTimers();
  EXPECT_TRUE(peerSeesShutdown());
  // After expiry the deadline is 0 but the socket stays recorded until the owner deletes the slot;
  // updates no longer rearm it, and the timeout is logged once.
  EXPECT_EQ(SocketUtil_GetTimer(slots[0]).deadline, 0);
  EXPECT_EQ(SocketUtil_GetTimer(slots[0]).socket, fds[0]);  // the owner frees it
  FakeClock::SetMono(1100);
  SocketUtil_UpdateSocketTimer(slots[0], 0);
  SocketUtil_UpdateSocketTimer(slots[0], 10);
  SocketUtil_CheckSocketTimers();
  EXPECT_EQ(SocketUtil_GetTimer(slots[0]).deadline, 0);
  EXPECT_EQ(timeoutLogs(), 1);
}

TEST_F(SocketTimerTest, UpdateRestartsOrDisarms) {
  slots.push_back(SocketUtil_CreateSocketTimer(fds[0], 5));
  FakeClock::SetMono(1004);
  // 0 means the timer's own 5 s from now: 1004 + 5 = 1009; 20 gives 1004 + 20 = 1024.
  SocketUtil_UpdateSocketTimer(slots[0], 0);  // own time-out again: 1009
  EXPECT_EQ(SocketUtil_GetTimer(slots[0]).deadline, 1009);
  SocketUtil_UpdateSocketTimer(slots[0], 20);
  EXPECT_EQ(SocketUtil_GetTimer(slots[0]).deadline, 1024);
  SocketUtil_UpdateSocketTimer(slots[0], -2);  // invalid: ignored
  EXPECT_EQ(SocketUtil_GetTimer(slots[0]).deadline, 1024);
  FakeClock::SetMono(1023);
  SocketUtil_CheckSocketTimers();
  EXPECT_FALSE(peerSeesShutdown());
  // -1 disarms the timer, so even at 5000 the socket is left open and nothing is logged.
  SocketUtil_UpdateSocketTimer(slots[0], -1);
  FakeClock::SetMono(5000);
  SocketUtil_CheckSocketTimers();
  EXPECT_FALSE(peerSeesShutdown());
  EXPECT_EQ(timeoutLogs(), 0);
}
