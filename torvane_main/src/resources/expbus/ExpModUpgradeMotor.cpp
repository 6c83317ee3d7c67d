// The module upgrade motor: one upgrade at a time. Run (application-motor thread) checks the
// candidate and its packet, unpacks the packet into a folder of its own (mkdtemp), opens the
// files to send, pauses the bus that owns the module's port and starts the thread, which talks
// to the bootloader: per file a start command, then the file in blocks of at most 128 bytes,
// each answered by the module. At the end the thread runs the bus again, but only when this
// upgrade paused it: a bus an operator had stopped stays stopped.
//
// Shared between the application-motor thread and the upgrade thread: Running, ThreadActive,
// BusPaused and the open-file entries (atomics). The other fields are written by Run before the
// thread starts; Status and Sequence are written by the thread alone afterwards.
#include "ExpModUpgradeMotor.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BackupRestoreState.h"
#include "ComMotor.h"
#include "Crc.h"
#include "ExpModPacket.h"
#include "ExpModUpgrade.h"
#include "Deps.h"
#include "FileRes.h"
#include "FileUtils.h"
#include "Log.h"
#include "PBUtils.h"
#include "RootPath.h"
#include "Secrets.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "UART.h"
#include "WatchDog.h"

namespace {

// The one upgrade's state. Run writes most fields before the thread starts, and Refresh and PutCmd
// read it to show or release a result.
ExpModUpgradeState expModUpgrade_State;
// Prepare fills these entries from index 0 in file order. An Fd of 0 or below marks an unused
// entry, so Prepare moves a real descriptor 0 to another number.
ExpModUpgradeOpenFile expModUpgrade_Files[EXPMODPACKET_MAX_FILES];
std::string expModUpgrade_Dir;  // the folder the packet was unpacked into; "" when none

void expModUpgrade_SystemSleep(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }
int expModUpgrade_RunBusRequest(int comMotorIndex);

// The default dependencies, a real sleep and a bus restart through a local session. SetDeps can
// replace them, merged with these defaults.
constexpr ExpModUpgradeMotorDeps expModUpgrade_RealDeps{expModUpgrade_SystemSleep, expModUpgrade_RunBusRequest};
ExpModUpgradeMotorDeps expModUpgrade_Deps = expModUpgrade_RealDeps;

// Every wait in the thread and in WaitUntilDone goes through the dependency, so a replaced sleepMs
// shortens all of them.
void expModUpgrade_SleepMs(int ms) { expModUpgrade_Deps.sleepMs(ms); }

// Exchange takes each descriptor out atomically, so when both threads close at once, each
// descriptor is still closed only once.
void expModUpgrade_CloseFiles() {
  for (ExpModUpgradeOpenFile& f : expModUpgrade_Files) {
    int fd = f.Fd.exchange(0);
    if (fd > 0) close(fd);
    f.Id = f.Size = f.Crc32 = 0;
  }
}

// Removes the unpack folder with its contents and ignores errors through the error_code. The path
// is cleared either way, so a second call does nothing.
void expModUpgrade_RemoveDir() {
  if (expModUpgrade_Dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(expModUpgrade_Dir, ec);
  expModUpgrade_Dir.clear();
}

// ---- frames -------------------------------------------------------------------------------------

void put16(uint8_t* p, uint32_t v) {
  // Little-endian: put32 with 0x12345678 writes 78 56 34 12.
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
// Writes the 8-byte header. dataLength counts the bytes between the header and the 2-byte CRC: 20
// in a start frame, len + 8 in a block frame.
void expModUpgrade_Header(uint8_t* out, uint32_t serial, uint8_t dataLength) {
  put32(out, serial);
  put16(out + 4, EXPMODUPGRADEMOTOR_REQUEST_TYPE);
  out[6] = 0;
  out[7] = dataLength;
}

// ---- the exchange -------------------------------------------------------------------------------

timespec expModUpgrade_Span(int ms) { return {ms / 1000, (ms % 1000) * 1000000L}; }
// The inverse of expModUpgrade_Span, e.g. {1, 500000000} gives 1500.
int expModUpgrade_Ms(const timespec& t) { return static_cast<int>(t.tv_sec * 1000 + t.tv_nsec / 1000000); }

// One request with up to four attempts; the module's result (0..3), or -1 when no valid answer
// came. The answer is awaited for what is left of the send time-out, or answerMs when longer.
int expModUpgrade_Exchange(UART* uart, const uint8_t* request, int length, const uint8_t expected[16], int sendMs,
                           int answerMs) {
  // Each attempt gets a fresh send budget, and UART_Send lowers left by the time sending took. The
  // answer is awaited for what remains unless answerMs is set: with sendMs 2000 and a 300 ms send,
  // it waits 1700 ms. A valid answer returns at once, even with result 1..3. Only a short send or
  // a missing or invalid answer is retried, after 100 ms.
  for (int attempt = 0; attempt < 4; attempt++) {
    timespec left = expModUpgrade_Span(sendMs);
    int sent = UART_Send(uart, request, length, &left);
    if (sent == length) {
      int waitMs = answerMs > 0 ? answerMs : expModUpgrade_Ms(left);
      uint8_t answer[64];
      int got = UART_ReceiveMultiple(uart, answer, sizeof answer, expModUpgrade_Span(waitMs), 35);
      int result = ExpModUpgradeMotor_CheckAnswer(answer, got, expected);
      if (result >= 0) return result;
    }
    expModUpgrade_SleepMs(100);
  }
  return -1;
}

// Resets the sequence so the file's first block carries 1. The expected answer echoes command 2
// with sequence 0. A size over the limit returns -2 without sending anything.
int expModUpgrade_SendStart(UART* uart, uint32_t fileId, uint32_t crc32, uint32_t size) {
  ExpModUpgradeState& s = expModUpgrade_State;
  if (size > EXPMODPACKET_SIZE_MAX) return -2;
  s.Sequence = 0;
  uint8_t request[EXPMODUPGRADEMOTOR_START_SIZE], expected[16];
  ExpModUpgradeMotor_BuildStart(request, s.SerialNumber, uint16_t(s.DevType), crc32, uint16_t(fileId), size);
  ExpModUpgradeMotor_ExpectedAnswer(expected, 2, s.SerialNumber, uint16_t(s.DevType), 0);
  return expModUpgrade_Exchange(uart, request, sizeof request, expected, 5000, 0);
}

int expModUpgrade_SendBlock(UART* uart, uint32_t fileId, uint8_t flags, const uint8_t* data, int len) {
  ExpModUpgradeState& s = expModUpgrade_State;
  if (!data || len < 1 || len > EXPMODUPGRADEMOTOR_BLOCK || flags > 3) return -2;
  // The sequence wraps after 255 to 0. The first block of a file gets 5 s of send time, later
  // blocks 2 s.
  s.Sequence = (s.Sequence + 1) & 0xFF;
  uint8_t request[EXPMODUPGRADEMOTOR_BLOCK + 18], expected[16];
  int n = ExpModUpgradeMotor_BuildBlock(request, s.SerialNumber, uint16_t(s.DevType), uint16_t(fileId),
                                        uint8_t(s.Sequence), flags, data, len);
  ExpModUpgradeMotor_ExpectedAnswer(expected, 3, s.SerialNumber, uint16_t(s.DevType), uint8_t(s.Sequence));
  int sendMs = s.Sequence == 1 ? 5000 : 2000;
  // With the last block of a file the module programs it before it answers.
  int answerMs = flags & EXPMODUPGRADEMOTOR_LAST_BLOCK ? 10000 : 0;
  return expModUpgrade_Exchange(uart, request, n, expected, sendMs, answerMs);
}

// Called before every step of the thread: true when the thread is to end.
bool expModUpgrade_ShouldExit() {
  // Also feeds the watchdog on every call. The thread ends when the candidate was released, or
  // when Running was cleared by Stop, the watchdog callback or a failed pause, or when more than
  // EXPMODUPGRADEMOTOR_TIME_LIMIT has passed since Run. The last two mark FAILED.
  ExpModUpgradeState& s = expModUpgrade_State;
  if (s.WatchDog) WatchDog_Update(s.WatchDog);
  if (s.CandidateIndex == 0) return true;
  if (s.Running.load()) {
    if (ExpModUpgradeMotor_Now() - s.StartTime <= EXPMODUPGRADEMOTOR_TIME_LIMIT) return false;
    TVLOG_ERROR("Upgrade timeout");
    s.Status = -1;
    return true;
  }
  TVLOG_ERROR("Upgrade aborted");
  s.Status = -1;
  return true;
}

// Types 1, 2 and 6, the ones CanRun accepts, each map to a serial device. Any other type gives
// null, and the thread fails before opening a port.
const char* expModUpgrade_PortOf(int comType) {
  switch (comType) {
    case 1: return "/dev/ttymxc1";
    case 2: return "/dev/ttymxc2";
    case 6: return "/dev/ttymxc4";
    default: return nullptr;
  }
}

// Reads a whole file; false with the message logged.
bool expModUpgrade_ReadFile(int fd, uint32_t id, uint32_t size, std::vector<uint8_t>* content) {
  // Reads until size bytes have arrived or the file ends, retrying on EINTR. A file shorter than
  // its recorded size fails; a longer one is read only up to size.
  content->assign(size, 0);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, content->data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      TVLOG_ERROR("Mismatching file size %d for file id %u", -1, id);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < size) {
    TVLOG_ERROR("Failed to read file with file id %u", id);
    return false;
  }
  return true;
}

// Sends every file of the open-file table; true when all were taken.
bool expModUpgrade_Transfer(UART* uart) {
  // Counting the open entries first lets the loop recognize the last file, whose last block also
  // carries LAST_FILE. If Prepare skipped every file, nothing is sent and the transfer still
  // counts as complete.
  ExpModUpgradeState& s = expModUpgrade_State;
  int used = 0;
  for (const ExpModUpgradeOpenFile& f : expModUpgrade_Files)
    if (f.Fd.load() > 0) used++;
  int number = 0;
  for (ExpModUpgradeOpenFile& f : expModUpgrade_Files) {
    int fd = f.Fd.load();
    if (fd <= 0) continue;
    number++;
    if (expModUpgrade_ShouldExit()) return false;
    TVLOG_INFO("Upgrade file id %u...", f.Id);
    // The size is checked before the buffer is allocated, and a failed allocation ends the
    // transfer through the bad_alloc catch.
    if (f.Size < 1 || f.Size > EXPMODPACKET_SIZE_MAX) {
      TVLOG_ERROR("Invalid file size %u for file id %u", f.Size, f.Id);
      return false;
    }
    std::vector<uint8_t> content;
    try {
      if (!expModUpgrade_ReadFile(fd, f.Id, f.Size, &content)) return false;
    } catch (const std::bad_alloc&) {
      TVLOG_ERROR("Out of memory");
      return false;
    }
    // The packet's CRC is checked on the extracted content before the start command, so a damaged
    // extraction stops before the module is told to expect a file.
    uint32_t crc = Crc_Crc32(0, content.data(), content.size());
    if (crc != f.Crc32) {
      TVLOG_ERROR("Invalid file checksum for file id %u, expected %04X got %04X", f.Id, f.Crc32, crc);
      return false;
    }
    if (expModUpgrade_ShouldExit()) return false;
    int rc = expModUpgrade_SendStart(uart, f.Id, f.Crc32, f.Size);
    if (rc != 0) {
      TVLOG_ERROR("Failed to send start command for file id %u (%d)", f.Id, rc);
      return false;
    }
    const bool lastFile = number == used;
    // With a block size of 128, a 300-byte file goes out as 128, 128 and 44 bytes, and only the
    // 44-byte block carries LAST_BLOCK.
    for (uint32_t at = 0; at < f.Size; at += EXPMODUPGRADEMOTOR_BLOCK) {
      if (expModUpgrade_ShouldExit()) return false;
      int len = static_cast<int>(f.Size - at < EXPMODUPGRADEMOTOR_BLOCK ? f.Size - at : EXPMODUPGRADEMOTOR_BLOCK);
      uint8_t flags = 0;
      if (at + static_cast<uint32_t>(len) >= f.Size) {
        flags |= EXPMODUPGRADEMOTOR_LAST_BLOCK;
        if (lastFile) flags |= EXPMODUPGRADEMOTOR_LAST_FILE;
      }
      rc = expModUpgrade_SendBlock(uart, f.Id, flags, content.data() + at, len);
      if (rc != 0) {
        TVLOG_ERROR("Failed to send block[%u] with size %u and statusmask %u for file id %u (%d)",
                    static_cast<unsigned>(s.Sequence), static_cast<unsigned>(len), static_cast<unsigned>(flags), f.Id,
                    rc);
        return false;
      }
    }
  }
  return true;
}

// Restarts the bus with a CMD request in a local session logged in with "en". It returns what
// EditMultiResources returns, or -1 when the login fails; the thread counts only 0 as success.
int expModUpgrade_RunBusRequest(int comMotorIndex) {
  char request[64];
  snprintf(request, sizeof request, "{CMD COMMOTOR(%d){Cmd=\"RUN\";}}", comMotorIndex);
  PBUtils_Session session{};
  PBUtils_ClearSession(&session);
  int rc = -1;
  if (PBUtils_Login(&session, "en") == 1) {
    rc = PBUtils_EditMultiResources(&session, "en", request);
    PBUtils_Logout(&session);
  }
  return rc;
}

void* expModUpgrade_Entry(void*) {
  ExpModUpgradeState& s = expModUpgrade_State;
  const int tid = static_cast<int>(syscall(SYS_gettid));
  TVLOG_INFO("ExpModUpgradeMotor started, thread ID: %d", tid);
  // Marks TRANSFERRING, then waits until Run has paused the bus or cleared Running. Run starts the
  // thread before pausing, and a failed pause clears Running instead.
  s.Status = 3;
  while (!s.BusPaused.load() && s.Running.load()) expModUpgrade_SleepMs(10);
  UART* uart = nullptr;
  bool done = false;
  // After the 10-second silence the exit check runs again, so a stop during the wait opens no
  // port.
  if (!expModUpgrade_ShouldExit()) {
    // The modules on the bus notice the silence and wait for their bootloader's turn.
    expModUpgrade_SleepMs(10000);
    if (!expModUpgrade_ShouldExit()) {
      const char* port = expModUpgrade_PortOf(s.ComMotorType);
      uart = port ? UART_Create(port) : nullptr;
      if (!uart || UART_Open(uart, 1) != 1) {
        TVLOG_ERROR("Failed to open COM port for com type %u", static_cast<unsigned>(s.ComMotorType));
        s.Status = -1;
      } else if (UART_SetTransferMode(uart, s.Baudrate, 8, 0, 1, 35, 0) <= 0) {
        TVLOG_ERROR("Failed to initialize COM port for com type %u", static_cast<unsigned>(s.ComMotorType));
        s.Status = -1;
      } else {
        done = expModUpgrade_Transfer(uart);
        if (done) {
          TVLOG_INFO("Upgrade ready!");
          s.Status = 4;
        } else {
          s.Status = -1;
        }
      }
    }
  }
  // Any way out without a complete transfer leaves FAILED, including a release noticed at the
  // first check.
  if (!done && s.Status.load() != -1) s.Status = -1;
  // Cleanup runs in a fixed order: files, folder, port. Then comes the bus restart, which only the
  // upgrade that paused the bus performs. Exchange claims it once, and it gets up to three
  // attempts 5 s apart.
  expModUpgrade_CloseFiles();
  expModUpgrade_RemoveDir();
  if (uart) {
    UART_CloseChannel(uart);
    UART_Destroy(&uart);
  }
  if (s.BusPaused.exchange(0)) {
    bool ran = false;
    for (int attempt = 0; attempt < 3 && !ran; attempt++) {
      if (attempt) expModUpgrade_SleepMs(5000);
      ran = expModUpgrade_Deps.runBus(s.ComMotorIndex) == 0;
    }
    if (!ran) TVLOG_ERROR("Failed to restart ComMotor[%u]", static_cast<unsigned>(s.ComMotorIndex));
  }
  TVLOG_INFO("ExpModUpgradeMotor stopped, thread ID: %d", tid);
  // Running and ThreadActive are cleared last, so IsRunning stays 1 through all cleanup and the
  // bus restart, and Run cannot start another upgrade before they finish.
  if (s.WatchDog) WatchDog_UnRegister(&s.WatchDog);
  s.Running = 0;
  s.ThreadActive = 0;
  return nullptr;
}

// The watchdog callback only clears Running; ShouldExit then ends the thread as FAILED.
int expModUpgrade_StopCallback(void*) {
  expModUpgrade_State.Running = 0;
  return 0;
}

// Unpacks the candidate's packet and opens the files to send; 1, or 0 with the code.
int expModUpgrade_Prepare(int candidateIndex, int* code) {
  // Codes: 5 for no candidate or no packet, 1 for a packet that changed, belongs to another type
  // or has CanUpgrade below 0, 3 for any file or unpack failure. The folder and opened files are
  // left for Run's undo to remove.
  const ExpModUpgradeRecord* c = ExpModUpgrade_Get(candidateIndex);
  auto fail = [&](int value) {
    *code = value;
    return 0;
  };
  if (!c) return fail(5);
  if (c->FileCount < 1 || c->FileCount > EXPMODPACKET_MAX_FILES) return fail(3);
  const ExpModPacket* p = ExpModPacket_Get(c->ExpModPacketIndex);
  if (!p) return fail(5);
  if (p->ChangeStamp != c->PacketStamp || p->DevType != c->DevType || c->CanUpgrade < 0) return fail(1);
  char packetPath[FILEUTILS_PATH_MAX];
  if (FileRes_GetFullPath(p->FileResIndex, packetPath, sizeof packetPath) != 0) return fail(3);
  std::string tmpl = RootPath_Str("/tmp/expmodupgrade.XXXXXX");
  FileUtils_MakePath(RootPath_Str("/tmp").c_str());
  // mkdtemp replaces the XXXXXX in place and creates the folder with owner-only access. Dir is set
  // before unpacking so that a failed unpack still has its folder removed.
  if (!mkdtemp(tmpl.data())) return fail(3);
  expModUpgrade_Dir = tmpl;
  if (ExpModPacket_Unpack(packetPath, expModUpgrade_Dir.c_str(), EXPMODPACKET_SIGNATURE_KEY) != 0) return fail(3);
  expModUpgrade_CloseFiles();
  int next = 0;
  for (int k = 0; k < c->FileCount; k++) {
    const ExpModUpgradeFile& f = c->Files[k];
    // Skips files without a new version. It also skips files already at it, but only when
    // CanUpgrade is above 0; with CanUpgrade 0, only TEST_RUN gets this far and every file with a
    // new version is sent.
    if (f.NewVersion <= 0 || (f.NewVersion == f.OldVersion && c->CanUpgrade > 0)) continue;
    if (!f.Name || !f.Name[0]) return fail(3);
    std::string path = expModUpgrade_Dir + "/" + f.Name;
    if (path.size() >= 2047) return fail(3);
    // Only a regular file the extraction wrote: no link is followed out of the folder.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(3);
    if (fd == 0) {  // 0 marks an empty entry; keep the descriptor out of its way
      int other = fcntl(fd, F_DUPFD_CLOEXEC, 1);
      close(fd);
      if (other < 0) return fail(3);
      fd = other;
    }
    // Entries are filled in the candidate's file order, which is also the order the transfer sends
    // them in.
    ExpModUpgradeOpenFile& e = expModUpgrade_Files[next++];
    e.Id = f.Id;
    e.Size = f.Size;
    e.Crc32 = f.Crc32;
    e.Fd = fd;
  }
  *code = 0;
  return 1;
}

}  // namespace

// ---- frames -------------------------------------------------------------------------------------

uint32_t ExpModUpgradeMotor_StartKey() {
  // Reads the key as hex text from the secret store. Empty text, trailing non-hex characters or a
  // value over 32 bits fall back to EXPMODUPGRADEMOTOR_START_KEY.
  std::string text = Secrets_Get("expmod.bootloader.startkey", "");
  char* end = nullptr;
  unsigned long key = text.empty() ? 0 : strtoul(text.c_str(), &end, 16);
  if (text.empty() || *end != '\0' || key > 0xFFFFFFFFUL) return EXPMODUPGRADEMOTOR_START_KEY;
  return static_cast<uint32_t>(key);
}

// Layout: header, command 2, device type, a zero byte, key, file CRC32, file id, two zero bytes,
// size, then the Modbus CRC16 of the first 28 bytes at bytes 28..29.
void ExpModUpgradeMotor_BuildStart(uint8_t out[EXPMODUPGRADEMOTOR_START_SIZE], uint32_t serial, uint16_t devType,
                                   uint32_t crc32, uint16_t fileId, uint32_t size) {
  expModUpgrade_Header(out, serial, 20);
  out[8] = 2;
  put16(out + 9, devType);
  out[11] = 0;
  put32(out + 12, ExpModUpgradeMotor_StartKey());
  put32(out + 16, crc32);
  put16(out + 20, fileId);
  put16(out + 22, 0);
  put32(out + 24, size);
  put16(out + 28, Crc_Modbus16(out, 28));
}

// Layout: header, command 3, device type, file id, sequence, flags, length, data, then the CRC16
// of everything before it. Returns len + 18 bytes, e.g. 62 for a 44-byte block, or 0 for bad
// arguments.
int ExpModUpgradeMotor_BuildBlock(uint8_t* out, uint32_t serial, uint16_t devType, uint16_t fileId, uint8_t sequence,
                                  uint8_t flags, const uint8_t* data, int len) {
  if (!out || !data || len < 1 || len > EXPMODUPGRADEMOTOR_BLOCK) return 0;
  expModUpgrade_Header(out, serial, static_cast<uint8_t>(len + 8));
  out[8] = 3;
  put16(out + 9, devType);
  put16(out + 11, fileId);
  out[13] = sequence;
  out[14] = flags;
  out[15] = static_cast<uint8_t>(len);
  memcpy(out + 16, data, static_cast<size_t>(len));
  put16(out + 16 + len, Crc_Modbus16(out, 16 + len));
  return len + 18;
}

// The first 16 bytes the answer must carry: a zero serial in the header, the answer type, data
// length 9, the echoed command, the module's serial, the device type and the sequence.
void ExpModUpgradeMotor_ExpectedAnswer(uint8_t out[16], uint8_t command, uint32_t serial, uint16_t devType,
                                       uint8_t sequence) {
  put32(out, 0);
  put16(out + 4, EXPMODUPGRADEMOTOR_ANSWER_TYPE);
  out[6] = 0;
  out[7] = 9;
  out[8] = command;
  put32(out + 9, serial);
  put16(out + 13, devType);
  out[15] = sequence;
}

// The answer must have exactly the answer size and match all 16 expected bytes. Byte 16 is a
// signed result, and bytes 17..18 are the little-endian CRC16 of the first 17 bytes. Results
// outside 0..3 count as no valid answer.
int ExpModUpgradeMotor_CheckAnswer(const uint8_t* answer, int length, const uint8_t expected[16]) {
  if (!answer || length != EXPMODUPGRADEMOTOR_ANSWER_SIZE || memcmp(answer, expected, 16) != 0) return -1;
  if ((answer[17] | answer[18] << 8) != Crc_Modbus16(answer, 17)) return -1;
  int result = static_cast<int8_t>(answer[16]);
  return result >= 0 && result <= 3 ? result : -1;
}

// ---- the motor ----------------------------------------------------------------------------------

int ExpModUpgradeMotor_Init() {
  // A running upgrade keeps its candidate, status and packet hold across Init.
  ExpModUpgradeState& s = expModUpgrade_State;
  if (!ExpModUpgradeMotor_IsRunning()) {
    s.CandidateIndex = 0;
    s.Status = 0;
    s.PacketIndex = 0;
  }
  s.Initialized = 1;
  return 1;
}

ExpModUpgradeState* ExpModUpgradeMotor_GetState() { return &expModUpgrade_State; }

int ExpModUpgradeMotor_Now() { return static_cast<int>(TimeUtil_MonotonicSeconds()); }

// Covers the whole span from Run until the thread has cleaned up, including a pending stop
// (Running cleared, thread still active).
int ExpModUpgradeMotor_IsRunning() {
  return expModUpgrade_State.Running.load() || expModUpgrade_State.ThreadActive.load() ? 1 : 0;
}

void ExpModUpgradeMotor_WaitUntilDone() {
  while (ExpModUpgradeMotor_IsRunning()) expModUpgrade_SleepMs(1000);
}

// Lets go of the packet's file-resource hold and forgets the candidate, so a finished result is
// gone after this. Running is not touched.
void ExpModUpgradeMotor_Release() {
  ExpModUpgradeState& s = expModUpgrade_State;
  if (s.PacketIndex) ExpModPacket_SetFileResInUse(s.PacketIndex, 0);
  s.PacketIndex = 0;
  s.CandidateIndex = 0;
}

int ExpModUpgradeMotor_Run(int candidateIndex, int force, int* outCode) {
  ExpModUpgradeState& s = expModUpgrade_State;
  int dummy = 0;
  // Without an out pointer, codes go to a local and are dropped.
  int& code = outCode ? *outCode : dummy;
  auto refuse = [&](int value, const char* why) {
    if (why) TVLOG_ERROR("%s", why);
    TVLOG_ERROR("ExpModUpgradeMotor could not be started");
    code = value;
    return 0;
  };
  if (!s.Initialized) return refuse(3, "Not initialized");
  ExpModUpgradeRecord* c = ExpModUpgrade_Get(candidateIndex);
  if (!c) return refuse(5, "Invalid ExpModUpgrade index");
  // A finished upgrade whose result no read has taken over yet counts as CanUpgrade -1, also
  // for a candidate that was not read since.
  const bool pending = s.CandidateIndex != 0 && !ExpModUpgradeMotor_IsRunning();
  // force lowers the requirement from CanUpgrade 1 to 0. A held result refuses any new run until a
  // Refresh releases it.
  if (c->CanUpgrade < (force ? 0 : 1) || pending) return refuse(1, "Permission to upgrade denied");
  if (ComMotor_IndexStatus(c->ComMotorIndex) != 0) return refuse(5, "Invalid ComMotor index");
  if (ExpModUpgradeMotor_IsRunning()) return refuse(30, "Already running, or pending stop");

  // Every refusal from here on lets go of the candidate, the files and the folder.
  auto undo = [&](int value, const char* why) {
    // Clears Running before releasing, so nothing still looks started.
    s.Running = 0;
    ExpModUpgradeMotor_Release();
    expModUpgrade_CloseFiles();
    expModUpgrade_RemoveDir();
    return refuse(value, why);
  };
  int prepared = 0;
  if (!expModUpgrade_Prepare(candidateIndex, &prepared)) {
    TVLOG_ERROR("Unable to parse or unpack upgrade packet, or open contained file(s)");
    return undo(prepared, nullptr);
  }
  // The state is filled before the remaining checks so the thread finds it complete; each later
  // refusal clears it again through undo.
  s.Running = 1;
  s.ThreadActive = 0;
  s.StartTime = ExpModUpgradeMotor_Now();
  s.DevType = static_cast<int>(c->DevType);
  s.CandidateIndex = candidateIndex;
  s.ComMotorIndex = c->ComMotorIndex;
  s.BusPaused = 0;
  s.ComMotorType = ComMotor_GetType(c->ComMotorIndex);
  s.Baudrate = c->Baudrate;
  s.SerialNumber = c->DecSN;
  s.Status = 0;
  s.Sequence = 0;
  if (System_IsRestoreActive()) return undo(1, "Permission to upgrade denied during restore");
  // Registered with the same time limit the thread enforces. The watchdog's callback only asks the
  // thread to stop.
  s.WatchDog = WatchDog_Register("expmodupgr_motor", EXPMODUPGRADEMOTOR_TIME_LIMIT, WATCHDOG_ACTION_EXIT,
                                 expModUpgrade_StopCallback, nullptr, nullptr);
  if (!s.WatchDog) return undo(3, "Watchdog could not be registered");
  // Set before the thread is created, so IsRunning covers the gap until the thread runs; the
  // thread clears it at its end.
  s.ThreadActive = 1;
  int rc = Thread_Create(nullptr, -1, true, expModUpgrade_Entry, nullptr);
  if (rc != 0) {
    s.ThreadActive = 0;
    WatchDog_UnRegister(&s.WatchDog);
    char why[64];
    snprintf(why, sizeof why, "Create thread failed (%d)", rc);
    return undo(11, why);
  }
  // The packet's file resource may not go while its files are being sent.
  s.PacketIndex = c->ExpModPacketIndex;
  ExpModPacket_SetFileResInUse(s.PacketIndex, 1);
  // On a failed pause the candidate and packet stay held. The thread sees Running cleared and ends
  // as FAILED without restarting the bus, and a later Refresh shows the failure and releases the
  // hold.
  if (ComMotor_Pause(s.ComMotorIndex) != 0) {
    // The thread sees Running cleared, ends as aborted and leaves the bus as it was.
    TVLOG_ERROR("ComMotor could not be paused (or wasn't active)");
    s.Running = 0;
    TVLOG_ERROR("ExpModUpgradeMotor could not be started");
    code = 3;
    return 0;
  }
  // Set only after the pause succeeded. The thread starts transferring only after this, and
  // restarts the bus at its end only when the flag is set.
  s.BusPaused = 1;
  code = 0;
  return 1;
}

// Clears Running only, and the thread notices at its next check. Code 31 means nothing was running
// or a stop is already pending; with a null outCode nothing is logged.
int ExpModUpgradeMotor_Stop(int* outCode) {
  ExpModUpgradeState& s = expModUpgrade_State;
  if (!s.Initialized) {
    TVLOG_ERROR("Not initialized");
    TVLOG_ERROR("ExpModUpgrade could not be stopped");
    if (outCode) *outCode = 3;
    return 0;
  }
  if (!s.Running.exchange(0)) {
    if (outCode) {
      TVLOG_ERROR("Already stopped, or pending stop");
      TVLOG_ERROR("ExpModUpgrade could not be stopped");
      *outCode = 31;
    }
    return 0;
  }
  if (outCode) *outCode = 0;
  return 1;
}

// Missing entries in deps are filled from the real dependencies through Deps_Merge.
void ExpModUpgradeMotor_SetDeps(const ExpModUpgradeMotorDeps* deps) {
  expModUpgrade_Deps = Deps_Merge(deps, expModUpgrade_RealDeps);
}
