// The panel firmware file: its version word and the blocks the panel reads to update itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "Log.h"
#include "OpMenuThreads.h"
#include "RootPath.h"

namespace {
// -1 until a version has been read from the file. A failed read keeps the previous value. The
// value is atomic, so other threads never see a partly written float.
std::atomic<float> opMenuFirmwareVersion{-1.0f};
constexpr int OPMENU_FW_BLOCK = 512;
constexpr off_t OPMENU_FW_VERSION_POINTER = 748;
constexpr int64_t OPMENU_FW_LOAD_ADDRESS = 0x8FE00;  // the pointer is a load address, not an offset

// pread leaves the file position alone. Any short read counts as a failure.
int opMenuReadAt(int fd, off_t offset, uint8_t* out, size_t n) {
  ssize_t r = pread(fd, out, n, offset);
  return r == (ssize_t)n ? 0 : -1;
}
}  // namespace

double OpMenu_GetFirmwareVersion() { return opMenuFirmwareVersion.load(); }

// The version is found in two steps. A little-endian 32-bit pointer sits at byte 748; subtracting
// the load address turns it into a file offset, and the four bytes at that offset are a
// little-endian float. Example: pointer 0x8FF00 gives offset 0x100. A pointer below the load
// address fails.
int opMenu_ReadFirmwareVersionFromFile(const char* path) {
  std::string mapped = RootPath_Str(path);
  if (access(mapped.c_str(), F_OK) != 0) {
    TVLOG_ERROR("\t<err>Firware file '%s' does not exist!", path);
    return -1;
  }
  int fd = open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
  uint8_t w[4];
  int rc = -1;
  if (fd >= 0 && opMenuReadAt(fd, OPMENU_FW_VERSION_POINTER, w, 4) == 0) {
    int64_t pointer = (int64_t)((uint32_t)w[0] | ((uint32_t)w[1] << 8) | ((uint32_t)w[2] << 16) | ((uint32_t)w[3] << 24));
    int64_t offset = pointer - OPMENU_FW_LOAD_ADDRESS;
    if (offset >= 0 && opMenuReadAt(fd, (off_t)offset, w, 4) == 0) {
      uint32_t bits = (uint32_t)w[0] | ((uint32_t)w[1] << 8) | ((uint32_t)w[2] << 16) | ((uint32_t)w[3] << 24);
      float v;
      memcpy(&v, &bits, sizeof v);
      opMenuFirmwareVersion.store(v);
      rc = 0;
    }
  }
  if (fd >= 0) close(fd);
  if (rc != 0) TVLOG_ERROR("\t<err>Could not read firmware version from '%s'", path);
  return rc;
}

// Block n starts at byte 512·n, and the last block may be shorter. Example: a 1300-byte file gives
// 276 bytes for block 2, and 0 bytes with success for block 3, which ends the transfer. The reply
// length is replaced, not added to. A short read fails.
int opMenu_ReadFirmwareBlock(int block, uint8_t* reply, uint16_t* replyLength) {
  std::string mapped = RootPath_Str(OPMENU_FIRMWARE_FILE);
  struct stat st;
  if (block < 0 || stat(mapped.c_str(), &st) != 0) return -1;
  int64_t pos = (int64_t)OPMENU_FW_BLOCK * block;
  int64_t size = (int64_t)st.st_size - pos;
  if (size > OPMENU_FW_BLOCK) size = OPMENU_FW_BLOCK;
  if (size <= 0) {
    *replyLength = 0;
    return 0;
  }
  int fd = open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    TVLOG_ERROR("\t<err>Could not open the file '%s' error = '%s'", OPMENU_FIRMWARE_FILE, strerror(errno));
    return -1;
  }
  if (lseek(fd, (off_t)pos, SEEK_SET) != (off_t)pos) {
    TVLOG_ERROR("\t<err>lseek(%d, %d, SEEK_SET) returned error: '%s'", fd, (int)pos, strerror(errno));
    close(fd);
    return -1;
  }
  ssize_t r = read(fd, reply, (size_t)size);
  int e = errno;
  close(fd);
  if (r < 0) {
    TVLOG_ERROR("\t<err>Could not read %d bytes the file '%s' from position %d. Error msg '%s'!", (int)size,
                OPMENU_FIRMWARE_FILE, (int)pos, strerror(e));
    return -1;
  }
  if (r != size) {
    TVLOG_ERROR("\t<err>Could not read all %d bytes the file '%s' from position %d. No of read bytes = %d!",
                (int)size, OPMENU_FIRMWARE_FILE, (int)pos, (int)r);
    return -1;
  }
  *replyLength = (uint16_t)r;
  return 0;
}
