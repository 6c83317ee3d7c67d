/*
 * Moves bytes to and from I2C devices with one I2C_RDWR message per transfer, or appends each
 * transfer as a text line when the descriptor is not a character device. Each transfer also feeds
 * a shared message and failure count, judged in windows of ten.
 */
#include "I2C.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Log.h"
#include "RootPath.h"

namespace {
constexpr int i2cCheckMessages = 10;  // messages looked at per check
constexpr int i2cCheckErrors = 3;     // errors among them that make an error condition

// Updated from the watchdog thread and the application motor alike.
std::atomic<int> i2cMessages{0};
std::atomic<int> i2cErrors{0};
std::atomic<int> i2cErrorConditions{0};

void checkError() {
  // Only successful transfers call this, so a window closes at the first success after ten
  // messages: with seven successes and then three failures, the eleventh message, if it succeeds,
  // finds 11 messages and 3 errors, adds one condition and starts a new window.
  if (i2cMessages.load() < i2cCheckMessages) return;
  if (i2cErrors.load() >= i2cCheckErrors) {
    std::printf("I2C error condition detected, in last %d there where more than %d errors.\n", i2cCheckMessages,
                i2cCheckErrors);
    TVLOG_ERROR("I2C error condition detected, in last %d i2c messages there where %d or more errors.",
                i2cCheckMessages, i2cCheckErrors);
    i2cErrorConditions.fetch_add(1);
  }
  i2cErrors.store(0);
  i2cMessages.store(0);
}

// A bus that is not a character device is a development stand-in: record the transfer as a line.
int i2c_Record(int fd, uint8_t address, bool isRead, uint8_t* buf, uint16_t length) {
  char line[64 + 2 * 256];
  int n = std::snprintf(line, 64, "%c addr=0x%02x len=%u data=", isRead ? 'R' : 'W', address, length);
  // A read returns zeros, and those zeros are what the line records.
  if (isRead) std::memset(buf, 0, length);
  // Each byte becomes two hex digits; a size of 3 leaves room for the terminating null, and at
  // most 256 bytes are shown.
  for (uint16_t i = 0; i < length && i < 256; i++) n += std::snprintf(line + n, 3, "%02x", buf[i]);
  line[n++] = '\n';
  // Each line goes after those before it.
  if (lseek(fd, 0, SEEK_END) < 0) return -1;
  return write(fd, line, n) == n ? 0 : -1;
}

int i2c_Transfer(int fd, uint8_t address, bool isRead, uint8_t* buf, uint16_t length) {
  i2cMessages.fetch_add(1);
  struct stat st;
  int res;
  // If fstat fails, the descriptor is treated as a real bus.
  if (fstat(fd, &st) == 0 && !S_ISCHR(st.st_mode)) {
    res = i2c_Record(fd, address, isRead, buf, length);
  } else {
    struct i2c_msg msg = {address, static_cast<__u16>(isRead ? I2C_M_RD : 0), length, buf};
    struct i2c_rdwr_ioctl_data data = {&msg, 1};
    res = ioctl(fd, I2C_RDWR, &data);
  }
  if (res < 0) {
    i2cErrors.fetch_add(1);
    return res;
  }
  checkError();
  return 0;
}
}  // namespace

int I2C_Open(const char* device) {
  TVLOG_INFO("I2C_Open:  %s\n", device ? device : "");
  char real[PATH_MAX];
  // The device path is mapped below the root path first; a null name or a failed mapping gives -1
  // without opening anything.
  if (!device || RootPath_Map(device, real, sizeof real) != 0) return -1;
  return open(real, O_RDWR | O_CLOEXEC);
}

int I2C_Close(int fd) {
  if (fd >= 0) close(fd);
  return 0;
}

int I2C_Write(int fd, uint8_t address, const uint8_t* data, uint16_t length) {
  // The kernel takes one buffer for both directions; a write does not change it.
  int res = i2c_Transfer(fd, address, false, const_cast<uint8_t*>(data), length);
  if (res != 0) {
    TVLOG_ERROR("I2C_Write: Write error bus=%d err=%d addr=%u\n", fd, res, address);
    return -1;
  }
  return 0;
}

int I2C_Read(int fd, uint8_t address, uint8_t* buffer, uint16_t length) {
  int res = i2c_Transfer(fd, address, true, buffer, length);
  if (res != 0) {
    TVLOG_ERROR("I2C_Read: Read error bus=%d err=%d addr=%u\n", fd, res, address);
    return -1;
  }
  return 0;
}

int I2C_WriteByte(int fd, uint8_t address, uint8_t value) { return I2C_Write(fd, address, &value, 1); }

int I2C_WriteWord(int fd, uint8_t address, uint16_t value) {
  // 0x1234 goes out as 0x34, then 0x12.
  const uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xff), static_cast<uint8_t>(value >> 8)};
  return I2C_Write(fd, address, bytes, 2);
}

int I2C_ReadByte(int fd, uint8_t address, uint8_t* buffer) { return I2C_Read(fd, address, buffer, 1); }

int I2C_ReadWord(int fd, uint8_t address, uint8_t* buffer) { return I2C_Read(fd, address, buffer, 2); }

int I2C_GetErrorConditions() { return i2cErrorConditions.load(); }
