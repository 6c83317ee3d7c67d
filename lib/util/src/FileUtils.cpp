#include "FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "CmdRunner.h"
#include "Log.h"
#include "RootPath.h"
#include "String.h"

namespace {
constexpr size_t fileUtilsCopyBlock = 10000;

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool fileUtilsIsDot(const char* name) { return !strcmp(name, ".") || !strcmp(name, ".."); }

int fileUtilsCopyOut(const char* from, size_t len, char* out, size_t outSize) {
  if (len >= outSize) return 1;
  memcpy(out, from, len);
  out[len] = '\0';
  return 0;
}

// Writes the whole buffer, continuing partial writes and retrying interrupted ones.
bool fileUtilsWriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t w = write(fd, data, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    data += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

ssize_t fileUtilsRead(int fd, char* buf, size_t len) {
  ssize_t r;
  do r = read(fd, buf, len);
  while (r < 0 && errno == EINTR);
  return r;
}

// One level of a path: made with 0755 (set again past the umask); an existing directory is
// fine, anything else that stops the level is a failure.
int fileUtilsMakeLevel(const char* path) {
  if (mkdir(path, 0755) == 0) {
    chmod(path, 0755);
    return 0;
  }
  if (errno == ENOSPC) return 2;
  struct stat st;
  if (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return 1;
}

// Flushes a file or directory to the disk; -1 when it cannot be opened.
int fileUtilsSyncPath(const char* path, int extraFlags) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | extraFlags);
  if (fd < 0) return -1;
  fsync(fd);
  close(fd);
  return 0;
}

// 7za reads the password from its standard input when asked for it; its standard output goes
// to the log file in the shared /tmp, made afresh so that a link or file someone put there is
// neither followed nor written into.
int fileUtilsRun7za(const char* const argv[], const char* password) {
  size_t lineLen = 0;
  for (int i = 0; argv[i]; i++) lineLen += strlen(argv[i]) + 1;
  if (lineLen >= 1024) return 1;
  std::string input = std::string(password) + "\n";
  std::string output;
  CmdRunOpts opts;
  opts.input = input.data();
  opts.inputLen = input.size();
  opts.output = &output;
  int rc = CmdRunner_Run(argv, &opts);
  explicit_bzero(input.data(), input.size());
  int log = FileUtils_CreateExclusive(RootPath_Str("/tmp/7z.log").c_str(), 0644);
  if (log >= 0) {
    fileUtilsWriteAll(log, output.data(), output.size());
    close(log);
  }
  if (rc != 0) {
    TVLOG_ERROR("7za %s returned %d", argv[1], rc);
    return 1;
  }
  return 0;
}

bool fileUtils7zArgsOk(const char* a, const char* b, const char* password) {
  if (!a || !b || !password) return false;
  size_t len = strlen(password);
  // One line on the tool's input: no line breaks inside.
  return len >= 2 && len <= 99 && !strpbrk(password, "\r\n");
}
}  // namespace

mode_t FileUtils_GetMode(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 ? st.st_mode : 0;
}

struct timespec FileUtils_GetModTime(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return timespec{0, 0};
  return st.st_mtim;
}

int FileUtils_FileExists(const char* path) {
  if (!path) {
    errno = ENOENT;
    return 0;
  }
  struct stat st;
  return stat(path, &st) == 0 ? 1 : 0;
}

int FileUtils_DirExists(const char* path) {
  if (!path) {
    errno = ENOTDIR;
    return 0;
  }
  DIR* d = opendir(path);
  if (!d) return 0;
  closedir(d);
  return 1;
}

int64_t FileUtils_GetSize(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

int FileUtils_EndsWith(const char* text, const char* suffix) {
  if (!text || !suffix) return 0;
  size_t tl = strlen(text), sl = strlen(suffix);
  return sl <= tl && memcmp(text + tl - sl, suffix, sl) == 0 ? 1 : 0;
}

int FileUtils_GetDirName(const char* path, char* out, size_t outSize) {
  if (!path || !out) return 1;
  const char* slash = strrchr(path, '/');
  if (!slash) return 1;
  return fileUtilsCopyOut(path, static_cast<size_t>(slash - path), out, outSize);
}

int FileUtils_GetFileName(const char* path, char* out, size_t outSize) {
  if (!path || !out) return 1;
  const char* slash = strrchr(path, '/');
  if (!slash) return 1;
  return fileUtilsCopyOut(slash + 1, strlen(slash + 1), out, outSize);
}

int FileUtils_GetLastPathComponent(const char* path, char* out, size_t outSize) {
  if (!path || !out) return 1;
  size_t len = strlen(path);
  if (len < 2) return fileUtilsCopyOut(path, 0, out, outSize);
  if (path[len - 1] == '/') len--;
  size_t start = len;
  while (start > 0 && path[start - 1] != '/') start--;
  return fileUtilsCopyOut(path + start, len - start, out, outSize);
}

int FileUtils_CountEntries(const char* dir) {
  if (!dir) return -1;
  DirPtr d(opendir(dir));
  if (!d) return -1;
  int count = 0;
  std::string entry;
  while (dirent* e = readdir(d.get())) {
    if (fileUtilsIsDot(e->d_name)) continue;
    entry = std::string(dir) + "/" + e->d_name;
    struct stat st;
    if (lstat(entry.c_str(), &st) == 0) count++;
  }
  return count;
}

namespace {

// Copies the open input into tmp and renames tmp over destination, so that whoever reads
// destination sees the old or the new content, never a part; with times the copy gets the
// source's access and modification times before the rename. 0, 1, or 2 for a full disk.
int fileUtilsCopyOver(int in, const char* source, const char* destination, const char* tmp,
                      const struct stat* times) {
  // A name in the current or the top directory has no directories to make.
  const char* slash = strrchr(tmp, '/');
  if (slash && slash != tmp) {
    int made = FileUtils_MakeParentDirs(tmp);
    if (made != 0) {
      TVLOG_ERROR("Could not make path for temporary file '%s'.", tmp);
      return made;
    }
  }
  // Never through a link left under the temporary name.
  int out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = out >= 0;
  int err = errno;
  char* block = ok ? static_cast<char*>(malloc(fileUtilsCopyBlock)) : nullptr;
  if (ok && !block) ok = false, err = ENOMEM;
  while (ok) {
    ssize_t got = fileUtilsRead(in, block, fileUtilsCopyBlock);
    if (got == 0) break;
    if (got < 0 || !fileUtilsWriteAll(out, block, static_cast<size_t>(got))) ok = false, err = errno;
  }
  free(block);
  if (ok && times) {
    const struct timespec keep[2] = {times->st_atim, times->st_mtim};
    if (futimens(out, keep) != 0) ok = false, err = errno;
  }
  if (ok && (fsync(out) != 0 || fchmod(out, 0644) != 0)) ok = false, err = errno;
  if (out >= 0 && close(out) != 0 && ok) ok = false, err = errno;
  if (ok && rename(tmp, destination) != 0) ok = false, err = errno;
  if (ok) return 0;
  int code = err == ENOSPC ? 2 : 1;
  TVLOG_ERROR("Copy from '%s' to '%s' failed, fileopstat %d (errno %d).", source, destination, code, err);
  unlink(tmp);
  errno = err;
  return code;
}

}  // namespace

int copyFile(const char* destination, const char* source, int overwrite) {
  if (!destination || !source) return 1;
  if (strlen(destination) > 2042) {
    TVLOG_ERROR("Destination filename '%s' is too long.", destination);
    return 1;
  }
  if (overwrite != 1 && FileUtils_FileExists(destination)) {
    TVLOG_ERROR("Destination file '%s' already exists.", destination);
    return 1;
  }
  char tmp[2047];
  int n = snprintf(tmp, sizeof tmp, "%s_tmp", destination);
  if (n < 5 || n > 2046) {
    TVLOG_ERROR("Destination filename '%s' is missing or too long.", destination);
    return 1;
  }
  FdCloser in{open(source, O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    TVLOG_ERROR("Could not open source file '%s'.", source);
    return 1;
  }
  return fileUtilsCopyOver(in.fd, source, destination, tmp, nullptr);
}

int FileUtils_PreservTimes(const char* source, const char* destination) {
  if (!source || !destination) return 1;
  struct stat st;
  if (stat(source, &st) != 0) {
    TVLOG_ERROR("Can not change modification time on destination file, stat(%s) returned -1 and errno %d!\n", source,
                errno);
    return 1;
  }
  struct utimbuf times = {st.st_atime, st.st_mtime};
  if (utime(destination, &times) != 0) {
    TVLOG_ERROR("Can not change modification time on '%s', utime() returned -1 and errno %d!\n", destination, errno);
    return 1;
  }
  return 0;
}

int FileUtils_CopyPreserve(const char* source, const char* destination) {
  if (!source || !destination) return 1;
  FileUtils_RemoveFile(destination);
  int rc = copyFile(destination, source, 0);
  if (rc != 0) {
    FileUtils_RemoveFile(destination);
    return rc;
  }
  FileUtils_PreservTimes(source, destination);
  return 0;
}

int FileUtils_CopyOverwrite(const char* source, const char* destination, int keepTimes) {
  if (!source || !destination) return 1;
  int rc = copyFile(destination, source, 1);
  if (rc == 0 && (keepTimes & 0xFF)) FileUtils_PreservTimes(source, destination);
  return rc;
}

int FileUtils_MoveFile(const char* source, const char* destination) {
  int rc = FileUtils_CopyPreserve(source, destination);
  if (rc != 0) return rc;
  return FileUtils_RemoveFile(source) == 0 ? 0 : 1;
}

int FileUtils_Rename(const char* oldPath, const char* newPath) {
  return oldPath && newPath && rename(oldPath, newPath) == 0 ? 0 : 1;
}

namespace {

// Opens a source that must be a regular file of its own: never through a link, and without
// waiting on a pipe planted under the name. The open descriptor, or -1.
int fileUtilsOpenRegular(const char* path, struct stat* st) {
  int fd = path ? open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

int FileUtils_ReplaceWithRegularFile(const char* source, const char* destination) {
  if (!source || !destination) return 1;
  char tmp[2047];
  int n = snprintf(tmp, sizeof tmp, "%s_tmp", destination);
  if (n < 5 || n > 2046) {
    TVLOG_ERROR("Destination filename '%s' is missing or too long.", destination);
    return 1;
  }
  struct stat st;
  FdCloser in{fileUtilsOpenRegular(source, &st)};
  if (in.fd < 0) {
    TVLOG_ERROR("Source '%s' is not a regular file that can be opened.", source);
    return 1;
  }
  int rc = fileUtilsCopyOver(in.fd, source, destination, tmp, &st);
  if (rc != 0) return rc;
  return unlink(source) == 0 ? 0 : 1;
}

int FileUtils_RenameRegularFile(const char* oldPath, const char* newPath) {
  if (!oldPath || !newPath) return 1;
  struct stat before;
  FdCloser in{fileUtilsOpenRegular(oldPath, &before)};
  if (in.fd < 0) return 1;
  if (rename(oldPath, newPath) != 0) return 1;
  // The name may have been swapped between the look and the rename: what arrived must be the
  // file that was looked at, or it goes again (a link goes as a link).
  struct stat after;
  if (lstat(newPath, &after) == 0 && after.st_dev == before.st_dev && after.st_ino == before.st_ino) return 0;
  TVLOG_ERROR("'%s' changed while it was moved to '%s'.", oldPath, newPath);
  unlink(newPath);
  return 1;
}

int FileUtils_RemoveFile(const char* path) {
  struct stat st;
  if (!path || lstat(path, &st) != 0) return 1;
  // A link goes as a link: neither its target's mode nor its target is touched.
  if (S_ISLNK(st.st_mode)) return unlink(path) == 0 ? 0 : 1;
  // Changing the mode of a directory that then turns out not to be empty would lock it.
  if (S_ISDIR(st.st_mode)) return rmdir(path) == 0 ? 0 : 1;
  // Refuses (rather than follows) a link swapped in since the look above.
  if (fchmodat(AT_FDCWD, path, 0644, AT_SYMLINK_NOFOLLOW) != 0) return 1;
  return unlink(path) == 0 ? 0 : 1;
}

int FileUtils_RemoveEmptyDir(const char* path) { return path && rmdir(path) == 0 ? 0 : 1; }

int FileUtils_RemoveFileAndEmptyParents(const char* stopDir, const char* filePath) {
  if (!stopDir || !filePath || FileUtils_RemoveFile(filePath) != 0) return 1;
  size_t len = strlen(filePath);
  if (len < 2 || len >= FILEUTILS_PATH_MAX) return 1;
  char dir[FILEUTILS_PATH_MAX];
  memcpy(dir, filePath, len + 1);
  for (;;) {
    char* slash = strrchr(dir, '/');
    if (!slash || slash == dir) break;  // a top-level directory is never removed
    *slash = '\0';
    if (strcmp(dir, stopDir) == 0 || FileUtils_CountEntries(dir) != 0) break;
    FileUtils_RemoveEmptyDir(dir);
  }
  return 0;
}

int remove_directory(const char* path) {
  if (!path) return -1;
  // The tree itself must not be a link: its target's content is not ours to remove.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  DirPtr d(fdopendir(fd));
  if (!d) {
    close(fd);
    return -1;
  }
  size_t baseLen = strlen(path);
  while (dirent* e = readdir(d.get())) {
    if (fileUtilsIsDot(e->d_name)) continue;
    size_t len = baseLen + 1 + strlen(e->d_name);
    std::unique_ptr<char, decltype(&free)> entry(static_cast<char*>(malloc(len + 1)), free);
    if (!entry) return -1;
    int n = snprintf(entry.get(), len + 1, "%s/%s", path, e->d_name);
    if (n < 0 || static_cast<size_t>(n) != len) {
      TVLOG_DEBUG("snprintf() returned %d [len = %d], quiting!", n, static_cast<int>(len));
      return -1;
    }
    struct stat st;
    if (lstat(entry.get(), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) {
      int r = remove_directory(entry.get());
      if (r != 0) {
        TVLOG_DEBUG("remove_directory(%s) returned %d, quiting!", entry.get(), r);
        return r;
      }
    } else {
      int r = unlink(entry.get());
      if (r != 0) {
        TVLOG_DEBUG("unlink(%s) returned %d, quiting!", entry.get(), r);
        return r;
      }
    }
  }
  d.reset();
  int r = rmdir(path);
  if (r != 0) {
    TVLOG_DEBUG("rmdir(%s) returned %d, quiting!", path, r);
    return -1;
  }
  return 0;
}

int FileUtils_EmptyDirectory(const char* path) {
  if (!path) return 1;
  DirPtr d(opendir(path));
  if (!d) return 1;
  std::unique_ptr<char, decltype(&free)> base(String_DupNoTrailingSlash(path), free);
  if (!base) return 1;
  int failed = 0;
  char entry[FILEUTILS_PATH_MAX];
  while (dirent* e = readdir(d.get())) {
    if (fileUtilsIsDot(e->d_name)) continue;
    int n = snprintf(entry, sizeof entry, "%s/%s", base.get(), e->d_name);
    if (n < 0 || n >= static_cast<int>(sizeof entry)) continue;
    bool isDir = e->d_type == DT_DIR;
    struct stat st;
    if (e->d_type == DT_UNKNOWN && lstat(entry, &st) == 0) isDir = S_ISDIR(st.st_mode);
    if ((isDir ? remove_directory(entry) : FileUtils_RemoveFile(entry)) != 0) failed = 1;
  }
  return failed;
}

int FileUtils_RemoveSubDir(const char* baseDir, const char* subDir) {
  if (!baseDir || !subDir || !FileUtils_DirExists(baseDir)) return 1;
  // Joined rather than by changing the working directory, which other threads share.
  std::string path = std::string(baseDir) + "/" + subDir;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 1;
  return remove_directory(path.c_str()) == 0 ? 0 : 1;
}

int FileUtils_MakePath(const char* dirPath) {
  if (!dirPath) return 1;
  size_t len = strlen(dirPath);
  if (len == 0 || len >= FILEUTILS_PATH_MAX) return 1;
  char path[FILEUTILS_PATH_MAX];
  memcpy(path, dirPath, len + 1);
  if (len > 1 && path[len - 1] == '/') path[--len] = '\0';
  for (size_t i = 1; i < len; i++) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    int rc = fileUtilsMakeLevel(path);
    path[i] = '/';
    if (rc != 0) return rc;
  }
  return fileUtilsMakeLevel(path);
}

int FileUtils_MakeParentDirs(const char* filePath) {
  if (!filePath) return 1;
  size_t len = strlen(filePath);
  if (len < 2 || len >= FILEUTILS_PATH_MAX) return 1;
  char path[FILEUTILS_PATH_MAX];
  memcpy(path, filePath, len + 1);
  char* slash = strrchr(path, '/');
  if (!slash || slash == path) return 1;
  *slash = '\0';
  return FileUtils_MakePath(path) == 2 ? 2 : 0;
}

int FileUtils_ReadText(const char* path, char* buf, size_t size) {
  if (buf && size > 0) buf[0] = '\0';
  if (!path || !buf || size == 0) return 1;
  FdCloser f{open(path, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return 1;
  size_t have = 0;
  for (;;) {
    ssize_t got = fileUtilsRead(f.fd, buf + have, size - have);
    if (got < 0) {
      buf[0] = '\0';
      return 1;
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
    if (have == size) {  // no room for the terminator: the file is too large
      buf[0] = '\0';
      return 1;
    }
  }
  buf[have] = '\0';
  return 0;
}

int FileUtils_WriteText(const char* path, const char* text) {
  if (!path || !text) return 1;
  char tmp[FILEUTILS_PATH_MAX];
  int n = snprintf(tmp, sizeof tmp, "%s_tmp", path);
  if (n < 1 || n > 2047) return 1;
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  bool ok = fileUtilsWriteAll(fd, text, strlen(text)) && fsync(fd) == 0 && fchmod(fd, 0644) == 0;
  ok = close(fd) == 0 && ok;
  return ok && rename(tmp, path) == 0 ? 0 : 1;
}

int FileUtils_CreateExclusive(const char* path, mode_t mode) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  // unlink takes a link away, not its target; what it may not remove (a folder, another user's
  // file in a sticky folder) makes the exclusive create below fail, which is the answer then.
  unlink(path);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  fchmod(fd, mode);
  return fd;
}

int FileUtils_WriteTextIfChanged(const char* path, const char* text) {
  if (!path || !text) return 1;
  size_t len = strlen(text);
  std::unique_ptr<char, decltype(&free)> current(static_cast<char*>(malloc(len + 1)), free);
  if (!current) return 1;
  if (FileUtils_ReadText(path, current.get(), len + 1) == 0 && memcmp(current.get(), text, len + 1) == 0) return 0;
  return FileUtils_WriteText(path, text);
}

FILE* FileUtils_FOpen(const char* path, const char* mode) {
  if (!path || !mode || !mode[0] || !strchr("rwa", mode[0]) || (mode[1] && (mode[1] != '+' || mode[2])))
    return nullptr;
  bool plus = mode[1] == '+';
  int flags = plus ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
  if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
  if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
  bool creates = mode[0] != 'r';
  struct stat st;
  bool existed = lstat(path, &st) == 0;
  int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  if (creates && !existed) fchmod(fd, 0644);
  FILE* f = fdopen(fd, mode);
  if (!f) {
    int err = errno;
    close(fd);
    if (creates && !existed && lstat(path, &st) == 0) unlink(path);
    errno = err;
  }
  return f;
}

int FileUtils_SyncDir(const char* path) {
  char dir[FILEUTILS_PATH_MAX];
  if (FileUtils_GetDirName(path, dir, sizeof dir) != 0) return -1;
  return fileUtilsSyncPath(dir[0] ? dir : "/", O_DIRECTORY);
}

int FileUtils_SyncFileAndDir(const char* path) {
  if (!path || fileUtilsSyncPath(path, 0) != 0) return -1;
  return FileUtils_SyncDir(path);
}

int FileUtils_PopenReadLine(const char* command, char* buf, size_t size) {
  if (!command || !buf || size == 0) return 0;
  // With a root set, the commands of the line are looked up in the root's programs only.
  std::string rootBin = RootPath_Str("/bin");
  const char* plain[] = {"sh", "-c", command, nullptr};
  const char* guarded[] = {"sh", "-c", "PATH=\"$0\"; export PATH; eval \"$1\"", rootBin.c_str(), command, nullptr};
  std::string output;
  CmdRunOpts opts;
  opts.output = &output;
  int rc = CmdRunner_Run(RootPath_IsSet() ? guarded : plain, &opts);
  if (rc < 0) return 0;
  size_t n = output.find('\n');
  n = n == std::string::npos ? output.size() : n + 1;
  if (n > size - 1) n = size - 1;
  memcpy(buf, output.data(), n);
  buf[n] = '\0';
  return rc;
}

pid_t FileUtils_GetTid() { return gettid(); }

long FileUtils_FindProcessByName(const char* name) {
  if (!name) return -1;
  std::string proc = RootPath_Str("/proc");
  DirPtr d(opendir(proc.c_str()));
  if (!d) return -1;
  while (dirent* e = readdir(d.get())) {
    long pid = strtol(e->d_name, nullptr, 10);
    // Entries that are not process numbers ("self", "meminfo", ...) read as 0, and there is no
    // process 0 to open: skipping them saves a failed open each.
    if (pid <= 0) continue;
    std::string statPath = proc + "/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(statPath.c_str(), "re");
    if (!f) continue;
    long statPid = 0;
    char comm[256] = {};
    char state = 0;
    int got = fscanf(f, "%ld (%255[^)]) %c", &statPid, comm, &state);
    fclose(f);
    if (got != 3) return -1;
    if (strcmp(comm, name) == 0) return pid;
  }
  return 0;
}

int FileUtils_Create7zArchive(const char* source, const char* archive, const char* password, int deleteFirst) {
  if (!fileUtils7zArgsOk(source, archive, password)) return 1;
  if (deleteFirst && FileUtils_FileExists(archive) && FileUtils_RemoveFile(archive) != 0) return 1;
  // "-p" without a value makes the tool ask for the password; "--" keeps paths from being switches.
  const char* argv[] = {"7za", "a", "-t7z", "-mx0", "-mhe=on", "-y", "-p", "--", archive, source, nullptr};
  return fileUtilsRun7za(argv, password);
}

int FileUtils_Extract7zArchive(const char* archive, const char* outDir, const char* password, int emptyFirst) {
  if (!fileUtils7zArgsOk(archive, outDir, password)) return 1;
  if (emptyFirst && FileUtils_DirExists(outDir) && FileUtils_EmptyDirectory(outDir) != 0) return 1;
  // No password switch: on extraction an empty "-p" would mean an empty password, while without
  // it the tool asks for the password once it meets the encrypted headers.
  std::string outSwitch = std::string("-o") + outDir;
  const char* argv[] = {"7za", "x", "-y", outSwitch.c_str(), "--", archive, nullptr};
  return fileUtilsRun7za(argv, password);
}
