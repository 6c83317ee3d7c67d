/*
 * Drives one sysfs GPIO line through paths mapped below the root. GPIO_Open exports the line only
 * when its directory is missing, writes the direction, then keeps the value file open in the
 * record. Read, Write and Toggle work on that descriptor and rewind before each access. A record
 * whose descriptor is -1 makes Read return -1, and makes Write and Close return at once.
 */
#include "GPIO.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Log.h"
#include "RootPath.h"

namespace {
// Opens an absolute sysfs path below the root.
int gpio_OpenMapped(const char* path, int flags) {
  char real[PATH_MAX];
  if (RootPath_Map(path, real, sizeof real) != 0) return -1;
  return open(real, flags | O_CLOEXEC);
}

bool gpio_IsDir(const char* path) {
  char real[PATH_MAX];
  struct stat st;
  return RootPath_Map(path, real, sizeof real) == 0 && stat(real, &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

int GPIO_Open(GPIO* gpio, int number, int direction) {
  if (!gpio) {
    TVLOG_ERROR("Invalid argument");
    return -1;
  }
  gpio->number = number;
  int exportFd = gpio_OpenMapped("/sys/class/gpio/export", O_WRONLY);
  if (exportFd < 0) {
    TVLOG_ERROR("Could not open /sys/class/gpio/export");
    gpio->fd = -1;
    return -1;
  }
  char dir[48];
  std::snprintf(dir, sizeof dir, "/sys/class/gpio/gpio%d", number);
  if (!gpio_IsDir(dir)) {
    // The driver takes the number as text; line numbers stay below 1000.
    char digits[3] = {0, 0, 0};
    char text[12];
    int n = std::snprintf(text, sizeof text, "%d", number);
    // The three-byte buffer is always written whole. For 17, snprintf gives n = 2, so the buffer
    // holds '1', '7' and 0, and all three bytes go to the export file.
    std::memcpy(digits, text, n < 3 ? n : 3);
    if (write(exportFd, digits, sizeof digits) < 0) TVLOG_DEBUG("export of gpio %d failed", number);
  }
  close(exportFd);
  // The direction is written after the export has created the line's directory and before the
  // value file is opened.
  GPIO_SetDirection(gpio, direction);
  std::snprintf(gpio->valuePath, sizeof gpio->valuePath, "/sys/class/gpio/gpio%d/value", number);
  gpio->fd = gpio_OpenMapped(gpio->valuePath, O_RDWR);
  if (gpio->fd < 0) {
    TVLOG_ERROR("Could not open %s\n", gpio->valuePath);
    gpio->fd = -1;
    return -1;
  }
  return gpio->fd;
}

int GPIO_SetDirection(GPIO* gpio, int direction) {
  if (!gpio) {
    TVLOG_ERROR("Invalid argument");
    return -1;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", gpio->number);
  // O_TRUNC empties a plain file below a development root, so it holds only the new "in" or "out"
  // text.
  int fd = gpio_OpenMapped(path, O_RDWR | O_TRUNC);
  if (fd < 0) {
    TVLOG_ERROR("Could not open %s", path);
    return -1;
  }
  const char* text = direction ? "out" : "in";
  if (write(fd, text, std::strlen(text)) < 0) TVLOG_DEBUG("direction of gpio %d not written", gpio->number);
  close(fd);
  return 0;
}

int GPIO_Read(GPIO* gpio) {
  if (!gpio || gpio->fd < 0) return -1;
  char c = 0;
  // A failed seek or read returns 0, not -1, so only a closed record reads -1.
  if (lseek(gpio->fd, 0, SEEK_SET) < 0 || read(gpio->fd, &c, 1) != 1) return 0;
  return c == '1' ? 1 : 0;
}

void GPIO_Write(GPIO* gpio, int value) {
  if (!gpio || gpio->fd < 0) return;
  // Only the low byte counts: 256 writes '0', and 257 writes '1'.
  const char c = (value & 0xff) ? '1' : '0';
  // sysfs ignores the offset; a plain file below a development root needs it to hold one value.
  lseek(gpio->fd, 0, SEEK_SET);
  if (write(gpio->fd, &c, 1) != 1) TVLOG_DEBUG("gpio %d not written", gpio->number);
}

// A read of 0 or -1 writes 1; for a closed record, Write then does nothing.
void GPIO_Toggle(GPIO* gpio) { GPIO_Write(gpio, GPIO_Read(gpio) == 1 ? 0 : 1); }

void GPIO_Close(GPIO* gpio) {
  if (!gpio || gpio->fd < 0) return;
  close(gpio->fd);
  gpio->fd = -1;
}
