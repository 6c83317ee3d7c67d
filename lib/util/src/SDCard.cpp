#include "SDCard.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Log.h"
#include "RootPath.h"

namespace {
constexpr const char* sdCardMountPoint = "/mnt/backup";
}  // namespace

int SDCard_IsMounted() {
  // The card's own mount point; below a development root it may also appear mapped.
  const std::string mapped = RootPath_Str(sdCardMountPoint);
  FILE* f = fopen(RootPath_Str("/proc/mounts").c_str(), "re");
  if (!f) return 0;
  char line[2048];
  int mounted = 0;
  while (!mounted && fgets(line, sizeof line, f)) {
    // "device mount-point type options dump pass": only the mount point counts, whole.
    char* save = nullptr;
    strtok_r(line, " \t\n", &save);
    const char* point = strtok_r(nullptr, " \t\n", &save);
    mounted = point && (strcmp(point, sdCardMountPoint) == 0 || mapped == point);
  }
  fclose(f);
  return mounted;
}

int SDCard_IsWritable() {
  if (!SDCard_IsMounted()) return 0;
  std::string dummy = RootPath_Str("/mnt/backup/Dummy");
  // The card comes from outside: a link it brings at this name is not followed but removed, and
  // the name tried once more. Not an exclusive create: two threads may probe at the same time.
  constexpr int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = open(dummy.c_str(), flags, 0600);
  if (fd < 0 && errno == ELOOP && unlink(dummy.c_str()) == 0) fd = open(dummy.c_str(), flags, 0600);
  if (fd < 0) return 0;
  close(fd);
  unlink(dummy.c_str());
  return 1;
}

double SDCard_FreeSpace() {
  if (!SDCard_IsMounted()) return 0;
  struct statvfs vfs;
  if (statvfs(RootPath_Str("/mnt/backup/").c_str(), &vfs) != 0) {
    TVLOG_ERROR("Could not get size information from SD-card\n");
    return 0;
  }
  // Available blocks count in fragment-size units.
  return static_cast<double>(vfs.f_frsize) * static_cast<double>(vfs.f_bavail);
}
