// Serial ports on a pseudo-terminal pair: the test holds the master side, the port under test
// opens the slave through a link below a throw-away root.
#include "UART.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestRoot.h"
#include "TimeUtil.h"

namespace {

// Simulated monotonic clock that the port's sleeps move forward.
struct FakeTime {
  static inline int64_t nowNs = 0;
  static inline std::vector<int64_t> sleeps;
  static inline void (*onSleep)(int64_t totalUs) = nullptr;
  static inline int64_t sleptUs = 0;

  static int clock(clockid_t, timespec* t) {
    *t = {static_cast<time_t>(nowNs / 1000000000), static_cast<long>(nowNs % 1000000000)};
    return 0;
  }
  static void sleep(int64_t us) {
    sleeps.push_back(us);
    nowNs += us * 1000;
    sleptUs += us;
    if (onSleep) onSleep(sleptUs);
  }
  // Characters the far end sends while the port waits for more of a frame: at a time on this
  // clock, in order. The wait ends when the first of them is due within it.
  static inline std::vector<std::pair<int64_t, std::string>> due;
  static inline std::vector<int64_t> waits;
  static inline void (*deliver)(const std::string& bytes) = nullptr;
  static int waitInput(int, int64_t ns) {
    waits.push_back(ns);
    if (!due.empty() && due.front().first <= nowNs + ns) {
      nowNs = std::max(nowNs, due.front().first);
      deliver(due.front().second);
      due.erase(due.begin());
      return 1;
    }
    nowNs += ns;
    return 0;
  }
  static void install() {
    nowNs = int64_t{1000} * 1000000000;
    sleeps.clear();
    sleptUs = 0;
    onSleep = nullptr;
    due.clear();
    waits.clear();
    TimeUtil_SetClock(clock);
    const UARTDeps deps{.sleepUs = sleep, .waitInput = waitInput};
    UART_SetDeps(&deps);
  }
  static void remove() {
    TimeUtil_SetClock(nullptr);
    UART_SetDeps(nullptr);
  }
};

class UARTPty : public ::testing::Test {
 public:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    root.write("/dev/.keep", "");
    ASSERT_EQ(symlink(ptsname(master), root.path("/dev/ttymxc9").c_str()), 0);
    uart = UART_Create("/dev/ttymxc9");
    ASSERT_NE(uart, nullptr);
  }
  void TearDown() override {
    FakeTime::remove();
    UART_Destroy(&uart);
    if (master >= 0) close(master);
  }

  termios shared() {
    termios t{};
    tcgetattr(master, &t);  // a pseudo-terminal pair shares one set of attributes
    return t;
  }
  // Writes from the far end and waits until the port's input queue holds the bytes.
  void arrive(const std::string& bytes) {
    int before = queued();
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    for (int i = 0; i < 1000 && queued() < before + static_cast<int>(bytes.size()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(queued(), before + static_cast<int>(bytes.size()));
  }
  int queued() {
    int n = -1;
    ioctl(uart->fd, FIONREAD, &n);
    return n;
  }
  std::string receive(int size = 255, timespec timeout = {1, 0}) {
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    int n = UART_ReceiveMultiple(uart, buf.data(), size, timeout, 35);
    return n > 0 ? std::string(buf.begin(), buf.begin() + n) : std::string();
  }

  TestRoot root;
  int master = -1;
  UART* uart = nullptr;
};

UARTPty* current = nullptr;

TEST(UARTSpeedCode, TableOfRates) {
  struct Case {
    int rate;
    int code;
  } cases[] = {{0, B0},           {50, B50},         {134, B134},         {9600, B9600},
               {115200, B115200}, {460800, B460800}, {1152000, B1152000}, {4000000, B4000000},
               {9601, -1},        {-9600, -1},       {128000, -1},        {4000001, -1}};
  for (const auto& c : cases) EXPECT_EQ(UART_SpeedCode(c.rate), c.code) << c.rate;
}

TEST_F(UARTPty, OpenCloseAndObjectChecks) {
  EXPECT_EQ(UART_Send(uart, reinterpret_cast<const uint8_t*>("x"), 1, nullptr), -3);
  ASSERT_EQ(UART_OpenRS485(uart), 1);  // taken as set: a pseudo-terminal has no transmitter
  EXPECT_EQ(uart->emulated, 1);
  EXPECT_EQ(UART_Open(uart, 0), -2);
  termios t = shared();
  EXPECT_EQ(cfgetospeed(&t), speed_t{B57600});
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CREAD), tcflag_t{CS8 | CREAD});
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  timespec tmo{0, 32000000};
  EXPECT_EQ(UART_Send(uart, reinterpret_cast<const uint8_t*>("x"), 0, &tmo), -2);
  EXPECT_EQ(UART_CloseChannel(uart), 1);
  EXPECT_EQ(UART_CloseChannel(uart), 0);
  EXPECT_EQ(UART_OpenPlain(uart), 1);  // a closed port opens again

  UART* missing = UART_Create("/dev/ttymxc8");
  EXPECT_EQ(UART_OpenPlain(missing), -1);
  EXPECT_EQ(missing->fd, -1);
  EXPECT_STREQ(UART_GetPath(missing), "/dev/ttymxc8");
  EXPECT_EQ(UART_Destroy(&missing), 1);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(UART_Destroy(&missing), 0);
  int notAPort = 0;
  EXPECT_EQ(UART_IsValid(&notAPort), 0);
  EXPECT_EQ(UART_Open(reinterpret_cast<UART*>(&notAPort), 0), -3);
}

TEST_F(UARTPty, TransferSettingsAreAppliedOnce) {
  FakeTime::install();
  ASSERT_EQ(UART_OpenPlain(uart), 1);
  // Same as the settings of the open: nothing to apply, only the silence.
  EXPECT_EQ(UART_SetTransferMode(uart, 57600, 8, 0, 1, 1, 0), 8);
  struct Bad {
    int baud, bits, parity, stop;
  } bad[] = {{9601, 8, 0, 1}, {9600, 9, 0, 1}, {9600, 4, 0, 1}, {9600, 8, 3, 1}, {9600, 8, -1, 1},
             {9600, 8, 0, 3}, {9600, 8, 0, 0}};
  for (const auto& b : bad) {
    EXPECT_EQ(UART_SetTransferMode(uart, b.baud, b.bits, b.parity, b.stop, 35, 0), 0) << b.baud;
    EXPECT_EQ(uart->baudrate, 57600);
  }
  termios t = shared();
  EXPECT_EQ(cfgetospeed(&t), speed_t{B57600});

  EXPECT_EQ(UART_SetTransferMode(uart, 9600, 7, 1, 2, 35, 0), 7);
  t = shared();
  EXPECT_EQ(cfgetospeed(&t), speed_t{B9600});
  EXPECT_EQ(cfgetispeed(&t), speed_t{B9600});
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  // A pseudo-terminal forces 8 bits without parity on what it keeps: check what was applied.
  EXPECT_EQ(uart->tio.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), tcflag_t{CS7 | PARENB | PARODD | CSTOPB});
  EXPECT_EQ(UART_SetTransferMode(uart, 9600, 7, 1, 2, 35, 0), 8);
  EXPECT_EQ(uart->emuLevel, 1);
  // Only the idle bits differ: applied again, with the level they ask for.
  EXPECT_EQ(UART_SetTransferMode(uart, 9600, 7, 1, 2, 200, 0), 7);
  EXPECT_EQ(uart->emuLevel, 3);
  EXPECT_EQ(UART_SetTransferMode(uart, 460800, 8, 2, 1, 35, 0), 7);
  t = shared();
  EXPECT_EQ(cfgetospeed(&t), speed_t{B460800});
  EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(uart->tio.c_cflag & (CBAUD | CSIZE | PARENB | PARODD | CSTOPB), tcflag_t{B460800 | CS8 | PARENB});
  EXPECT_TRUE(FakeTime::sleeps.empty());  // nothing received yet: no silence to keep
}

TEST_F(UARTPty, SendAndReceiveAFrame) {
  ASSERT_EQ(UART_OpenPlain(uart), 1);
  // 255 characters at 9600 would take 1.2 s: the frame must end on the silence after it.
  ASSERT_EQ(UART_SetTransferMode(uart, 9600, 8, 0, 1, 35, 0), 7);
  const uint8_t request[] = {0x01, 0xFE, 0x41, 0x06, 0xD0, 0x7A};
  timespec tmo{0, 32000000};
  ASSERT_EQ(UART_Send(uart, request, sizeof request, &tmo), 6);
  EXPECT_EQ(tmo.tv_sec, 0);
  EXPECT_GT(tmo.tv_nsec, 0);
  EXPECT_LE(tmo.tv_nsec, 32000000);
  char got[16] = {};
  pollfd p{master, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  ASSERT_EQ(read(master, got, sizeof got), 6);
  EXPECT_EQ(memcmp(got, request, 6), 0);

  const std::string reply("\x01\xFE\x41\x0A\x06\x14\x03\x00\x49\x64", 10);
  ASSERT_EQ(write(master, reply.data(), reply.size()), 10);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(), reply);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // The reception is dated back by the idle time the silence took to notice (40 bits).
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t back = TimeUtil_TimespecDiffNs(&now, &uart->lastRx);
  EXPECT_GE(back, 4166000);
  EXPECT_LT(back, 400000000);

  // Bytes that arrived but were not read are gone after a send.
  arrive("stale");
  ASSERT_EQ(UART_Send(uart, request, sizeof request, &tmo), 6);
  EXPECT_EQ(receive(255, {0, 20000000}), "");
}

TEST_F(UARTPty, EmulatedIdleCounterWaitsForTheSilence) {
  FakeTime::install();
  ASSERT_EQ(UART_OpenPlain(uart), 1);
  // 115200 baud, idle level 1: 40 bit times (347 us) of silence end a frame.
  ASSERT_EQ(UART_SetTransferMode(uart, 115200, 8, 0, 1, 35, 0), 7);
  const int64_t silence = 347222;
  const int start = UART_GetIdleTimeouts(uart);
  current = this;
  FakeTime::deliver = [](const std::string& bytes) { current->arrive(bytes); };
  const int64_t t0 = FakeTime::nowNs;

  // The second part follows 200 us after the first: one frame, ended one silence after it.
  arrive("\x01\xFE\x42");
  FakeTime::due = {{t0 + 200000, "\x66\x06"}};
  EXPECT_EQ(receive(), std::string("\x01\xFE\x42\x66\x06"));
  EXPECT_EQ(FakeTime::waits, (std::vector<int64_t>{silence, silence}));
  EXPECT_EQ(FakeTime::nowNs, t0 + 200000 + silence);
  EXPECT_EQ(UART_GetIdleTimeouts(uart), start + 1);

  // Alone, a part ends after its silence; what follows later is the next frame.
  arrive("AB");
  FakeTime::due = {{FakeTime::nowNs + 400000, "CD"}};
  EXPECT_EQ(receive(), "AB");
  EXPECT_EQ(receive(255, {0, 0}), "");  // not there yet
  FakeTime::due.clear();
  arrive("CD");
  EXPECT_EQ(receive(), "CD");
  EXPECT_EQ(UART_GetIdleTimeouts(uart), start + 3);

  // A stream without a pause ends with the budget (20 characters of 10 bits: 1736 us), not
  // counted as a silence.
  FakeTime::waits.clear();
  const int64_t t1 = FakeTime::nowNs;
  for (int i = 1; i <= 8; i++) FakeTime::due.push_back({t1 + i * 300000, std::string(1, char('a' + i))});
  arrive("a");
  uint8_t buf[20];
  EXPECT_EQ(UART_ReceiveMultiple(uart, buf, sizeof buf, {1, 0}, 0), 6);
  EXPECT_EQ(std::string(buf, buf + 6), "abcdef");
  EXPECT_EQ(FakeTime::nowNs, t1 + 1736000);
  EXPECT_EQ(UART_GetIdleTimeouts(uart), start + 3);

  // A frame longer than the buffer: the rest stays queued, and its silence is still waited for.
  FakeTime::due.clear();
  arrive("123456");
  FakeTime::sleptUs = 0;
  EXPECT_EQ(receive(4), "1234");
  EXPECT_EQ(FakeTime::sleptUs, 400);
  EXPECT_EQ(queued(), 2);
  EXPECT_EQ(UART_GetIdleTimeouts(uart), start + 4);
}

TEST_F(UARTPty, EmulatedPortWithTheFarEndGoneAnswersAfterItsTimeOut) {
  FakeTime::install();
  ASSERT_EQ(UART_OpenPlain(uart), 1);
  ASSERT_EQ(UART_SetTransferMode(uart, 115200, 8, 0, 1, 35, 0), 7);
  close(master);
  master = -1;
  // Nothing arrives: the answer comes after the time-out, as from a silent line, not after a
  // wait for a silence that a hung-up line never shows (its budget, 1.6 s here).
  uint8_t buf[4096];
  EXPECT_EQ(UART_ReceiveMultiple(uart, buf, sizeof buf, {0, 300000000}, 35), 0);
  ASSERT_EQ(FakeTime::sleeps.size(), 1u);
  EXPECT_GT(FakeTime::sleeps[0], 200000);
  EXPECT_LE(FakeTime::sleeps[0], 300000);
  EXPECT_TRUE(FakeTime::waits.empty());
}

TEST_F(UARTPty, EmulatedSendWaitsForRoomOnlyAsLongAsItsTimeOut) {
  ASSERT_EQ(UART_OpenPlain(uart), 1);
  ASSERT_EQ(UART_SetTransferMode(uart, 115200, 8, 0, 1, 35, 0), 7);
  // Far more than the pseudo-terminal holds while nobody reads: what fitted, and no time left.
  std::vector<uint8_t> big(1 << 20);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  timespec tmo{0, 20000000};
  int n = UART_Send(uart, big.data(), static_cast<int>(big.size()), &tmo);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int>(big.size()));
  EXPECT_EQ(tmo.tv_sec, 0);
  EXPECT_EQ(tmo.tv_nsec, 0);

  // With the far end reading, a frame that does not fit at once goes out whole and in order.
  std::vector<uint8_t> seen;
  std::atomic<bool> sent{false};
  std::thread reader([&] {
    uint8_t chunk[4096];
    for (int quiet = 0; quiet < 50;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) {
        quiet += sent ? 10 : 1;
        continue;
      }
      ssize_t r = read(master, chunk, sizeof chunk);
      if (r <= 0) break;
      seen.insert(seen.end(), chunk, chunk + r);
      quiet = 0;
    }
  });
  tmo = {5, 0};
  EXPECT_EQ(UART_Send(uart, big.data(), static_cast<int>(big.size()), &tmo), static_cast<int>(big.size()));
  sent = true;
  reader.join();
  // The send discarded what the first one left queued; the second frame is what follows it.
  ASSERT_GE(seen.size(), big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), seen.end() - static_cast<long>(big.size())));
}

TEST_F(UARTPty, SilenceBeforeTheNextFrame) {
  FakeTime::install();
  ASSERT_EQ(UART_OpenPlain(uart), 1);
  ASSERT_EQ(UART_SetTransferMode(uart, 9600, 8, 0, 1, 35, 0), 7);
  EXPECT_EQ(UART_DoChrTimeout(uart, 10, 0), 1);
  EXPECT_TRUE(FakeTime::sleeps.empty());  // nothing received yet

  // Nothing arrives: still a reception, dated back 40 bit times (4166 us at 9600).
  EXPECT_EQ(receive(255, {0, 1000000}), "");
  struct Case {
    int64_t pauseUs;
    int bits, us;
    int64_t sleep;  // -1: none
  } cases[] = {
      {0, 100, 0, 10416 - 4166},       // 100 bits
      {0, 10, 0, -1},                  // at least 35 bits, already over by the dating back
      {6000, 100, 0, 10416 - 4166 - 6000},
      {7000, 100, 0, -1},
      {0, 0, 8000, 8000 - 4166},       // microseconds given
      {0, 0, 3000000, 1000000},        // never more than a second
  };
  const timespec rx = uart->lastRx;
  for (const auto& c : cases) {
    FakeTime::sleeps.clear();
    FakeTime::nowNs = TimeUtil_TimespecToNs(&rx) + 4166666 + c.pauseUs * 1000;
    EXPECT_EQ(UART_DoChrTimeout(uart, c.bits, c.us), 1);
    if (c.sleep < 0)
      EXPECT_TRUE(FakeTime::sleeps.empty()) << c.pauseUs << " " << c.bits;
    else
      EXPECT_EQ(FakeTime::sleeps, std::vector<int64_t>{c.sleep}) << c.pauseUs << " " << c.bits << " " << c.us;
  }

  // Rate 0 is accepted, but nothing divides by it: no reception, and the longest silence.
  ASSERT_EQ(UART_SetTransferMode(uart, 0, 8, 0, 1, 35, 0), 7);
  arrive("xy");
  const int count = UART_GetIdleTimeouts(uart);
  EXPECT_EQ(receive(), "");
  EXPECT_EQ(queued(), 2);
  EXPECT_EQ(TimeUtil_TimespecDiffNs(&uart->lastRx, &rx), 0);
  FakeTime::sleeps.clear();
  FakeTime::nowNs = TimeUtil_TimespecToNs(&rx);
  EXPECT_EQ(UART_DoChrTimeout(uart, 10, 0), 1);
  EXPECT_EQ(FakeTime::sleeps, std::vector<int64_t>{1000000});
  FakeTime::nowNs += int64_t{10} * 1000000000;
  EXPECT_EQ(UART_GetIdleTimeouts(uart), count);  // no bit time, so no silence is ever counted
}

TEST_F(UARTPty, NothingReceivedWaitsTheMessageTimeOut) {
  ASSERT_EQ(UART_OpenPlain(uart), 1);
  ASSERT_EQ(UART_SetTransferMode(uart, 115200, 8, 0, 1, 35, 0), 7);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(255, {0, 30000000}), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
  EXPECT_GT(uart->lastRx.tv_sec, 0);
  EXPECT_EQ(UART_ReceiveMultiple(nullptr, nullptr, 1, {0, 0}, 35), -3);
  UART_CloseChannel(uart);
  uint8_t b;
  EXPECT_EQ(UART_ReceiveMultiple(uart, &b, 1, {0, 0}, 35), -2);
}

}  // namespace
