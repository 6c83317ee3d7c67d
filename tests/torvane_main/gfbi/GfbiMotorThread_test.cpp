// The motor thread on a serial port: a pseudo-terminal named as the first field bus below a test
// root, with a scripted device on its other end.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Crc.h"
#include "GfbiDevDef.h"
#include "GfbiManuel.h"
#include "GfbiMotorThread.h"
#include "GfbiTelegram.h"
#include "GfbiTest.h"
#include "TestRoot.h"
#include "ThreadAttr.h"
#include "UART.h"
#include "WatchDog.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the Crc_Modbus16 value low byte first, the layout of CHECKSUM MODBUS SWAPPED in
// deviceDef. For example, withCrc({7, 3}) is the question of Fixed.
Bytes withCrc(Bytes b) {
  uint16_t crc = Crc_Modbus16(b.data(), static_cast<int32_t>(b.size()));
  b.push_back(static_cast<uint8_t>(crc));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  return b;
}

// The device end of the port: answers each question (one read per question) with what the
// script gives; every question is kept.
class SerialPeer {
 public:
  SerialPeer(int masterFd, std::function<Bytes(const Bytes&)> script) : fd(masterFd), reply(std::move(script)) {
    worker = std::thread([this] { run(); });
  }
  ~SerialPeer() {
    stop = true;
    worker.join();
  }
  std::vector<Bytes> questions() {
    std::lock_guard<std::mutex> g(lock);
    return seen;
  }

 private:
  void run() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The 20 ms poll bounds how long the destructor's join waits after stop is set.
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      // A failed or empty read is ignored and the loop polls again.
      if (n <= 0) continue;
      Bytes q(buf, buf + n);
      Bytes a;
      {
        // The question is recorded and answered under one lock, so questions() never sees a
        // half-updated list.
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(q);
        a = reply(q);
      }
      // An empty reply writes nothing, which leaves the motor thread to time out; a write error
      // ends the peer.
      if (!a.empty() && write(fd, a.data(), a.size()) < 0) break;
    }
  }
  int fd;
  std::function<Bytes(const Bytes&)> reply;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<Bytes> seen;
  // Declared last, so fd, reply, stop, lock and seen are all built before the constructor starts
  // the thread that uses them.
  std::thread worker;
};

// Fixed accepts exactly 8 answer bytes and Variable 5 to 20. Each question is address 7 and a
// function byte, followed by the swapped MODBUS checksum.
const char* deviceDef = R"(
DEVICETYPE Meter NAMED "Meter" IS PARAMETER PUBLIC PRIVATE
BAUDRATE 38400 ;
CHECKSUM MODBUS SWAPPED ;
TELEGRAM Fixed NAMED "fixed" IS QUESTION BYTE[0] := 7 ; DATA[1] := HEX(03) ; ANSWER SIZE 8 DATA[0] = HEX(07) ; TIMEOUT 1000 END ;
TELEGRAM Variable NAMED "var" IS QUESTION BYTE[0] := 7 ; DATA[1] := HEX(04) ; ANSWER SIZE 5 TO 20 DATA[0] = HEX(07) ; TIMEOUT 1000 END ;
END ;
)";

// Waits (bounded) until the answer queue holds n items.
bool waitAnswers(GFBI_MotorThread* t, int n) {
  // At most 2000 waits of 5 ms, about 10 s, before giving up.
  for (int i = 0; i < 2000 && GFBI_MotorThread_GetAQueueSize(t) < n; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return GFBI_MotorThread_GetAQueueSize(t) >= n;
}

bool waitStatus(GFBI_MotorThread* t, int status) {
  for (int i = 0; i < 2000 && GFBI_MotorThread_GetStatus(t) != status; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return GFBI_MotorThread_GetStatus(t) == status;
}

struct Line {
  Line() {
    openpty(&master, &slave, nullptr, nullptr, nullptr);
    termios tio;
    tcgetattr(master, &tio);
    // Raw mode passes every byte unchanged, with no echo or line editing, so the peer reads
    // exactly what was written.
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
    std::string dev = root.path("/dev");
    mkdir(dev.c_str(), 0755);
    // The UART opens the /dev name below the test root, and this link points it at the pty's other
    // end.
    symlink(ttyname(slave), root.path("/dev/ttymxc1").c_str());
    uart = UART_Create("/dev/ttymxc1");
    thread = GFBI_MotorThread_Create(0);
    GFBI_MotorThread_SetComUnit(thread, uart);
  }
  ~Line() {
    // The thread is killed only if still running, and is waited down to status 0 before its queues
    // and the UART are torn down.
    if (GFBI_MotorThread_GetStatus(thread) != 0) {
      GFBI_MotorThread_KillThread(thread);
      waitStatus(thread, 0);
    }
    GFBI_MotorThread_EmptyAllQueues(thread);
    GFBI_MotorThread_Destroy(&thread);
    UART_Destroy(&uart);
    close(master);
    close(slave);
  }
  void start() {
    pthread_t th;
    ASSERT_EQ(Thread_Create(&th, 0, true, GFBI_MotorThreadRun, thread), 0);
    // Exchanges are only queued once the thread reports status 1.
    ASSERT_TRUE(waitStatus(thread, 1));
  }
  // Queues the instance, posts its new data and takes it back from the answer queue.
  GFBI_TelegramInst* exchange(GFBI_TelegramInst* inst) {
    GFBI_MotorThread_AddTelegramToQQueue(thread, inst);
    GFBI_MotorThread_NewDataInQQueue(thread);
    if (!waitAnswers(thread, 1)) return nullptr;
    return static_cast<GFBI_TelegramInst*>(GFBI_MotorThread_GetTelegramFromAQueue(thread, 3));
  }
  TestRoot root;
  int master = -1, slave = -1;
  UART* uart = nullptr;
  GFBI_MotorThread* thread = nullptr;
};

TEST(GfbiMotorThread, SerialExchangesAreCheckedAndCounted) {
  // Being static, the watchdog is started once per process even when the test is repeated.
  static bool watchdog = WatchDog_Run(getpid()) == 0;  // the worker registers with it
  ASSERT_TRUE(watchdog);
  Line line;
  TestDef t;
  ASSERT_NE(t.compile(deviceDef), nullptr) << t.messages();
  GFBI_Device* d = GFBI_Device_Create(t.def);
  GFBI_TelegramInst* fixed = d->Telegrams[0];
  GFBI_TelegramInst* var = d->Telegrams[1];
  ASSERT_EQ(GFBI_Telegram_MakeQuestion(fixed, t.env), 1);
  ASSERT_EQ(GFBI_Telegram_MakeQuestion(var, t.env), 1);

  std::atomic<int> mode{0};
  SerialPeer peer(line.master, [&mode](const Bytes& q) -> Bytes {
    switch (mode.load()) {
      case 0: return withCrc({7, 3, 2, 0, 42, 0});                     // 8 bytes, good
      case 1: return Bytes{7, 3, 2, 0, 42};                            // 5 of 8
      case 2: return withCrc({7, 4, 1, 2, 3, 4, 5, 6, 7, 8});          // 12 of 5..20
      case 3: return Bytes{7, 3, 2, 0, 42, 0, 0, 0};                   // wrong CRC
      // In mode 4 a question starting with 9, the manual one, gets a 2-byte answer; the others get
      // a good 8-byte frame.
      case 4: return q[0] == 9 ? Bytes{9, 9} : withCrc({7, 3, 2, 0, 1, 0});
      default: return {};
    }
  });
  line.start();

  ASSERT_EQ(line.exchange(fixed), fixed);
  EXPECT_EQ(peer.questions().back(), withCrc({7, 3}));
  EXPECT_EQ(fixed->Status, 1);
  EXPECT_EQ(fixed->State, 4);
  EXPECT_EQ(fixed->Received, 1u);
  EXPECT_EQ(fixed->ReceivedAnswerSize, 8);

  mode = 1;
  ASSERT_EQ(line.exchange(fixed), fixed);
  EXPECT_EQ(fixed->Status, 2);
  EXPECT_EQ(fixed->State, 3);
  // Five of eight bytes within the timeout count both as a timeout and as a failure, and the 5
  // received bytes are still reported.
  EXPECT_EQ(fixed->Timeouts, 1u);
  EXPECT_EQ(fixed->Failed, 1u);
  EXPECT_EQ(fixed->ReceivedAnswerSize, 5);

  mode = 2;
  // Pre-filling with 0xEE shows that the bytes beyond the 12 received are zeroed, not left over.
  memset(var->ABuffer, 0xEE, 20);
  ASSERT_EQ(line.exchange(var), var);
  EXPECT_EQ(var->Status, 1);
  EXPECT_EQ(var->ReceivedAnswerSize, 12);
  for (int i = 12; i < 20; i++) EXPECT_EQ(var->ABuffer[i], 0) << i;

  mode = 3;
  ASSERT_EQ(line.exchange(fixed), fixed);
  EXPECT_EQ(fixed->Status, 3);
  // A full 8 bytes with a zero checksum is a CRC failure, not a timeout.
  EXPECT_EQ(fixed->BadCRC, 1u);

  // A manual telegram queued behind a normal one goes first.
  mode = 4;
  GFBI_Device_Manuel* m = GFBI_Device_Manuel_Create();
  GFBI_Device_Manuel_SetLineSettings(m, 38400, 1, 8, 0, 1000, 40);
  GFBI_TelegramInst* manual = GFBI_TelegramInst_Create(m, t.def->Telegrams);
  const uint8_t mq[] = {9, 1, 0};
  GFBI_TelegramInst_SetQBuffer(manual, mq, 2);
  GFBI_TelegramInst_AllocateABuffer(manual, 2);
  size_t before = peer.questions().size();
  EXPECT_EQ(GFBI_MotorThread_AddTelegramToQQueue(line.thread, fixed), 1);
  EXPECT_EQ(GFBI_MotorThread_AddTelegramToQQueue(line.thread, manual), 2);
  GFBI_MotorThread_NewDataInQQueue(line.thread);
  GFBI_MotorThread_NewDataInQQueue(line.thread);
  ASSERT_TRUE(waitAnswers(line.thread, 2));
  // The manual telegram is answered first although it was added second.
  EXPECT_EQ(GFBI_MotorThread_GetTelegramFromAQueue(line.thread, 1), manual);
  EXPECT_EQ(GFBI_MotorThread_GetTelegramFromAQueue(line.thread, 2), fixed);
  std::vector<Bytes> qs = peer.questions();
  ASSERT_EQ(qs.size(), before + 2);
  // The manual question goes out exactly as set, with no checksum added.
  EXPECT_EQ(qs[before], (Bytes{9, 1}));
  EXPECT_EQ(manual->Status, 1);
  EXPECT_EQ(GFBI_Device_Manuel_GetAnswerLength(m), 2);

  // A kill while telegrams wait: none of them is sent; the queues are emptied afterwards.
  before = peer.questions().size();
  GFBI_MotorThread_AddTelegramToQQueue(line.thread, fixed);
  GFBI_MotorThread_AddTelegramToQQueue(line.thread, var);
  // The kill is posted before the wake-ups, so the thread stops without sending either waiting
  // telegram.
  GFBI_MotorThread_KillThread(line.thread);
  GFBI_MotorThread_NewDataInQQueue(line.thread);
  GFBI_MotorThread_NewDataInQQueue(line.thread);
  ASSERT_TRUE(waitStatus(line.thread, 0));
  EXPECT_EQ(peer.questions().size(), before);
  EXPECT_EQ(GFBI_MotorThread_GetQQueueSize(line.thread), 2);
  EXPECT_EQ(GFBI_MotorThread_EmptyAllQueues(line.thread), 1);
  EXPECT_EQ(GFBI_MotorThread_GetQQueueSize(line.thread), 0);
  // Emptying the queues puts the waiting telegram's state back to 0.
  EXPECT_EQ(fixed->State, 0);

  GFBI_TelegramInst_Destroy(&manual);
  GFBI_Device_Manuel_Destroy(&m);
  GFBI_Device_Destroy(&d);
}

TEST(GfbiMotorThread, UnknownPortEndsTheThreadAndDevicesComeBackAfterTheirTelegrams) {
  GFBI_MotorThread* t = GFBI_MotorThread_Create(0);
  UART* other = UART_Create("/dev/ttymxc3");
  GFBI_MotorThread_SetComUnit(t, other);
  // The thread's bus index 0 does not match this port, so the run ends at once with status 0.
  GFBI_MotorThreadRun(t);  // returns at once
  EXPECT_EQ(GFBI_MotorThread_GetStatus(t), 0);
  EXPECT_EQ(GFBI_MotorThread_Create(-1), nullptr);
  EXPECT_EQ(GFBI_MotorThread_GetTelegramFromAQueue(t, 4), nullptr);
  EXPECT_EQ(GFBI_MotorThread_GetQQueueSize(nullptr), -1);

  // A device handed over for removal is destroyed when the queues are emptied.
  TestDef def;
  ASSERT_NE(def.compile(deviceDef), nullptr);
  GFBI_Device* d = GFBI_Device_Create(def.def);
  EXPECT_EQ(GFBI_MotorThread_AddTelegramToQQueue(t, d->Telegrams[0]), 1);
  // Adding the device itself hands it over for removal, so emptying the queues destroys it and
  // DeviceCount drops from 1 to 0.
  EXPECT_EQ(GFBI_MotorThread_AddTelegramToQQueue(t, d), 1);
  EXPECT_EQ(def.def->DeviceCount, 1);
  EXPECT_EQ(GFBI_MotorThread_EmptyAllQueues(t), 1);
  EXPECT_EQ(def.def->DeviceCount, 0);
  GFBI_MotorThread_Destroy(&t);
  EXPECT_EQ(t, nullptr);
  UART_Destroy(&other);
}

}  // namespace
