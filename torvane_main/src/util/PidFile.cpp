#include "PidFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "RootPath.h"

void PidFile_Write(const char* name) {
  if (!name || strlen(name) > 250) return;
  char rel[272], path[2048];
  snprintf(rel, sizeof rel, "/var/run/%s.pid", name);
  if (RootPath_Map(rel, path, sizeof path) != 0) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  dprintf(fd, "%d\n", static_cast<int>(getpid()));
  close(fd);
}
