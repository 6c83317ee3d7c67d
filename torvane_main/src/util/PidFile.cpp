#include "PidFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RootPath.h"

namespace {

bool pidFile_Path(const char* name, char* path, size_t size) {
  if (!name || strlen(name) > 250) return false;
  char rel[272];
  snprintf(rel, sizeof rel, "/var/run/%s.pid", name);
  return RootPath_Map(rel, path, size) == 0;
}

void pidFile_Put(int fd) {
  if (ftruncate(fd, 0) != 0) return;
  dprintf(fd, "%d\n", static_cast<int>(getpid()));
}

}  // namespace

void PidFile_Write(const char* name) {
  char path[2048];
  if (!pidFile_Path(name, path, sizeof path)) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  dprintf(fd, "%d\n", static_cast<int>(getpid()));
  close(fd);
}

int PidFile_Lock(const char* name, pid_t* holder) {
  if (holder) *holder = 0;
  char path[2048];
  if (!pidFile_Path(name, path, sizeof path)) return 0;
  // Not truncated on open: the holder's id stays readable for the refusal.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  // flock belongs to the open file, so it is neither dropped when another descriptor of the file
  // is closed in this process nor shared with a forked child once that child executes a program.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      char text[32] = {};
      ssize_t n = pread(fd, text, sizeof text - 1, 0);
      if (holder && n > 0) *holder = static_cast<pid_t>(strtol(text, nullptr, 10));
      close(fd);
      return -1;
    }
    // A file system without locks: the file is written as before, unlocked.
    break;
  }
  pidFile_Put(fd);
  // The descriptor stays open: the lock ends with the process.
  return 0;
}
