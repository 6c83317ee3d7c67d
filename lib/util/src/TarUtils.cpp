/*
 * Builds and reads tar archives through libarchive. To create one, callers collect TarItem records
 * in the two lists of a TarLists, either one at a time or with a depth-first scandir walk.
 * TarUtil_CreateTar then drains the directory list and then the file list into a gzip ustar
 * writer, releasing each item as it goes. Extraction reads the archive twice: tarCheckEntries vets
 * every header first, then TarUtils_Extract reopens it, vets each entry again and streams it to a
 * disk writer from inside the target directory. Every failure goes through tarNote, whose
 * remembered ENOSPC is module state that only the two directory-changing entry points reset.
 */
#include "TarUtils.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "FileUtils.h"
#include "LIST.h"
#include "Log.h"

namespace {
// This is the libarchive block size for writing and reading, and the size of each read()/copy
// buffer, so one counted block holds at most this many bytes.
constexpr size_t tarBlock = 10240;
// Holds the whole relative path built by the tree walk, terminator included; a directory path that
// does not fit stops the walk.
constexpr size_t tarPathBuf = 2048;
// ENOSPC once any failure since the last reset met a full disk, else 0; it is process-wide and
// read by TarUtils_GetNoSpaceError.
int tarNoSpace = 0;

// Every failure notes the error it met; only running out of space is kept.
void tarNote(int err) {
  // The first ENOSPC sticks; later errors, including a 0 from archive_errno after a success, never
  // clear it.
  if (err == ENOSPC && tarNoSpace == 0) tarNoSpace = ENOSPC;
}

// Releases an item and both its strings; it accepts null, and a null archivePath, since
// free(nullptr) does nothing.
void tarItemFree(TarItem* item) {
  if (!item) return;
  free(item->path);
  free(item->archivePath);
  free(item);
}

void tarEntryFree(archive_entry* e) {
  if (e) archive_entry_free(e);
}

// Returns to the directory an operation started in; a failure is logged and changes nothing.
void tarRestoreCwd(const char* cwd) {
  if (chdir(cwd) != 0) TVLOG_ERROR("Could not change back to original working directory '%s'!", cwd);
}

// Appends an item to a list; -1 (item released) when the list did not grow.
int tarAppend(LIST* list, TarItem* item) {
  // The result of LIST_Append is not checked here, so success is judged by the length growing by
  // exactly one.
  int before = LIST_Length(list);
  LIST_Append(list, item);
  if (LIST_Length(list) != before + 1) {
    tarItemFree(item);
    tarNote(ENOMEM);
    return -1;
  }
  return 0;
}

// Shared body of TarUtil_AddFile and TarUtil_AddSymlink. Without symlinkFlag the path must exist
// as judged by FileUtils_FileExists. With it, lstat must show a symbolic link, so a dangling link
// is accepted while a regular file is refused with ENOENT. Both strings are duplicated, so the
// caller keeps its own; on any failure nothing is appended and the item is released.
int tarUtil_AddFile(TarLists* lists, const char* path, int symlinkFlag, const char* archivePath) {
  if (!lists || !lists->fileList || !path) {
    tarNote(EINVAL);
    return -1;
  }
  struct stat st;
  if (!symlinkFlag) {
    if (!FileUtils_FileExists(path)) {
      tarNote(errno);
      TVLOG_ERROR("File '%s' does not exist!", path);
      return -1;
    }
  } else if (lstat(path, &st) != 0) {
    tarNote(errno);
    TVLOG_ERROR("Symlink '%s' does not exist!", path);
    return -1;
  } else if (!S_ISLNK(st.st_mode)) {
    tarNote(ENOENT);
    TVLOG_ERROR("Symlink '%s' is not a symbolic link!", path);
    return -1;
  }
  auto* item = static_cast<TarItem*>(calloc(1, sizeof(TarItem)));
  if (!item) {
    tarNote(ENOMEM);
    TVLOG_ERROR("Not enough memory for list item!");
    return -1;
  }
  if (!(item->path = strdup(path))) {
    tarNote(ENOMEM);
    TVLOG_ERROR("Could not copy file name '%s', out of memory!", path);
    tarItemFree(item);
    return -1;
  }
  // archivePath stays null from calloc when none is given, and tarWriteItem then stores the item
  // under path.
  if (archivePath && !(item->archivePath = strdup(archivePath))) {
    tarNote(ENOMEM);
    TVLOG_ERROR("Could not copy archive path name '%s', out of memory!", archivePath);
    tarItemFree(item);
    return -1;
  }
  item->kind = symlinkFlag ? TARITEM_SYMLINK : TARITEM_FILE;
  return tarAppend(lists->fileList, item);
}

// Keeps only entries whose d_type says regular file, so links, devices, pipes and sockets are
// never listed by the walk.
int FileFilter(const struct dirent* d) { return d->d_type == DT_REG; }

// Excludes "." and ".." because recursing into them would make the walk loop on itself.
int DirFilter(const struct dirent* d) {
  return d->d_type == DT_DIR && strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0;
}

// One level of the tree walk; path holds the walk's path so far (pathLen bytes).
int tarUtil_ReadFileNames(char* path, size_t pathLen, const char* name, TarLists* lists) {
  // Appends "name/" at pathLen. Example: with path "sub/" (pathLen 4) and name "x", path becomes
  // "sub/x/" and len is 6. A result that needs 2048 bytes or more is refused and the buffer is cut
  // back to pathLen.
  int n = snprintf(path + pathLen, tarPathBuf - pathLen, "%s/", name);
  if (n < 0 || size_t(n) >= tarPathBuf - pathLen) {
    path[pathLen] = '\0';
    TVLOG_ERROR("Path '%s%s/' is too long!", path, name);
    return -1;
  }
  size_t len = pathLen + size_t(n);
  TVLOG_INFO("Scanning directory '%s'", path);
  int rc = 0;
  struct dirent** files = nullptr;
  // Regular files are listed first, sorted by alphasort; the directory itself goes into the dir
  // list only after this scan succeeds.
  int nFiles = scandir(path, &files, FileFilter, alphasort);
  if (nFiles < 0) {
    tarNote(errno);
    TVLOG_ERROR("scandir('%s', FileFilter) returned -1: %s", path, strerror(errno));
    path[pathLen] = '\0';
    return -1;
  }
  // Each directory is stored with its trailing slash, which is why directory look-ups need names
  // like "sub/x/".
  if (tarUtil_AddDir(lists, path) != 0) {
    TVLOG_ERROR("tarUtil_AddDir returned error!");
    rc = -1;
  }
  std::string file;
  // After the first failure the loop adds nothing more but still frees every remaining dirent.
  for (int i = 0; i < nFiles; i++) {
    if (rc == 0) {
      file = std::string(path) + files[i]->d_name;
      // No archivePath is given, so this relative path is also the name stored in the archive.
      if (TarUtil_AddFile(lists, file.c_str(), nullptr) != 0) {
        TVLOG_ERROR("TarUtil_AddFile returned error!");
        rc = -1;
      }
    }
    free(files[i]);
  }
  free(files);
  if (rc == 0) {
    struct dirent** dirs = nullptr;
    // Subdirectories are scanned second and recursed into in alphabetical order, each call
    // extending the same buffer from len. A failing child stops its later siblings, but their
    // dirents are still freed.
    int nDirs = scandir(path, &dirs, DirFilter, alphasort);
    if (nDirs < 0) {
      tarNote(errno);
      TVLOG_ERROR("scandir('%s', DirFilter) returned -1: %s", path, strerror(errno));
      rc = -1;
    }
    for (int i = 0; i < nDirs; i++) {
      if (rc == 0) rc = tarUtil_ReadFileNames(path, len, dirs[i]->d_name, lists);
      free(dirs[i]);
    }
    free(dirs);
  }
  // Restores the buffer to the caller's length so the parent can append its next sibling at the
  // same place.
  path[pathLen] = '\0';
  return rc;
}

// Writes one item's header and data; -1 on any failure (the caller releases the item).
int tarWriteItem(archive* a, const TarItem* item, int* counter) {
  if (!item->path) {
    TVLOG_ERROR("File name in List item is NULL, aborting!");
    return -1;
  }
  struct stat st;
  // lstat is used for links so the link itself is stored. Every other kind goes through stat,
  // which follows links, so a file item that is a link is archived with its target's content.
  if ((item->kind == TARITEM_SYMLINK ? lstat(item->path, &st) : stat(item->path, &st)) != 0) {
    tarNote(errno);
    TVLOG_ERROR("File '%s' does not exist, aborting!", item->path);
    return -1;
  }
  archive_entry* entry = archive_entry_new();
  if (!entry) {
    tarNote(ENOMEM);
    TVLOG_ERROR("out of memory entry == NULL");
    return -1;
  }
  if (item->kind == TARITEM_SYMLINK) {
    // One byte larger than the accepted length so the target can be terminated; readlink does not
    // add the terminator, hence target[n].
    char target[4096 + 1];
    ssize_t n = readlink(item->path, target, sizeof target);
    if (n < 0 || n > 4096) {
      tarNote(errno);
      TVLOG_ERROR("File '%s' is not a symbolic link (length=%zd, errno=%d)", item->path, n, errno);
      tarEntryFree(entry);
      return -1;
    }
    target[n] = '\0';
    archive_entry_set_symlink(entry, target);
    archive_entry_set_filetype(entry, AE_IFLNK);
  } else if (S_ISREG(st.st_mode)) {
    archive_entry_set_filetype(entry, AE_IFREG);
  } else if (S_ISDIR(st.st_mode)) {
    archive_entry_set_filetype(entry, AE_IFDIR);
  } else {
    // It returns 0, not -1, so such an item is left out silently and the remaining items are still
    // written.
    tarEntryFree(entry);  // devices, pipes and sockets have no place in an archive
    return 0;
  }
  // One scratch buffer serves both reentrant look-ups in turn, and each name is copied into the
  // entry before the buffer is reused. An unknown id, or a record that does not fit 1024 bytes,
  // leaves only the number stored.
  char buf[1024];
  struct passwd pw, *pwp = nullptr;
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &pwp) == 0 && pwp) archive_entry_copy_uname(entry, pw.pw_name);
  struct group gr, *grp = nullptr;
  if (getgrgid_r(st.st_gid, &gr, buf, sizeof buf, &grp) == 0 && grp) archive_entry_copy_gname(entry, gr.gr_name);
  archive_entry_copy_pathname(entry, item->archivePath ? item->archivePath : item->path);
  // Only a regular file item gets a size and data; directories and links are written as headers
  // with size 0.
  bool isFile = item->kind == TARITEM_FILE && S_ISREG(st.st_mode);
  archive_entry_set_size(entry, isFile ? st.st_size : 0);
  archive_entry_set_ctime(entry, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  archive_entry_set_atime(entry, st.st_atim.tv_sec, st.st_atim.tv_nsec);
  // Keeps the permission, set-id and sticky bits; the file type comes from set_filetype above.
  archive_entry_set_perm(entry, st.st_mode & 07777);
  archive_entry_set_uid(entry, st.st_uid);
  archive_entry_set_gid(entry, st.st_gid);
  int r = archive_write_header(a, entry);
  // The error is noted before the result is checked, so a full disk is remembered even when the
  // header write only warns.
  tarNote(archive_errno(a));
  // ARCHIVE_WARN and better are accepted; only FAILED and FATAL abort.
  if (r < ARCHIVE_WARN) {
    TVLOG_ERROR("archive_write_header() returned '%s'", archive_error_string(a));
    tarEntryFree(entry);
    return -1;
  }
  int rc = 0;
  if (isFile) {
    int fd = open(item->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      tarNote(errno);
      TVLOG_ERROR("Problem open the file '%s' error \"%s\"!", item->path, strerror(errno));
      tarEntryFree(entry);
      return -1;
    }
    char data[tarBlock];
    ssize_t n;
    // Reads until end of file and retries an interrupted read. Each successful read adds one to
    // *counter before its data is written, so a 25000-byte file counts 3 blocks (10240 + 10240 +
    // 4520).
    while (rc == 0 && (n = read(fd, data, sizeof data)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        tarNote(errno);
        TVLOG_ERROR("Problem reading the file '%s' error \"%s\"!", item->path, strerror(errno));
        rc = -1;
        break;
      }
      if (counter) (*counter)++;
      la_ssize_t w = archive_write_data(a, data, size_t(n));
      tarNote(archive_errno(a));
      // A short write fails like an error; the loop then stops because rc is no longer 0.
      if (w < n) {
        TVLOG_ERROR("archive_write_data() returned '%s'", archive_error_string(a));
        rc = -1;
      }
    }
    close(fd);
  }
  tarEntryFree(entry);
  return rc;
}

// Drains the list front to back and releases every item it removes, whether or not it was written.
// On the first failure it returns -1, and the items not yet reached stay in the list for
// TarUtil_DestroyLists.
int tarUtil_WriteTarItems(archive* a, LIST* list, int* counter) {
  if (!a || !list) {
    TVLOG_ERROR("Function called with null pointer");
    return -1;
  }
  while (LIST_Length(list) > 0) {
    auto* item = static_cast<TarItem*>(LIST_RemoveFirst(list));
    int rc = item ? tarWriteItem(a, item, counter) : -1;
    if (!item) TVLOG_ERROR("File name in List item is NULL, aborting!");
    tarItemFree(item);
    if (rc != 0) return -1;
  }
  return 0;
}

// Removes a partly written archive; a missing file is left alone.
void tarRemoveFile(const char* path) {
  if (FileUtils_FileExists(path)) unlink(path);
}

// Accepts tar formats, plain or gzip-compressed; the same setup serves the check, the extraction
// and the look-ups.
archive* tarNewReader() {
  archive* a = archive_read_new();
  if (!a) {
    tarNote(ENOMEM);
    TVLOG_ERROR("archive_read_new() returned NULL");
    return nullptr;
  }
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  return a;
}

int tarOpenReader(archive* a, const char* path) {
  // Any result but ARCHIVE_OK, including a warning, counts as failure.
  int r = archive_read_open_filename(a, path, tarBlock);
  if (r == ARCHIVE_OK) return 0;
  if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL || r == ARCHIVE_FAILED || r == ARCHIVE_WARN || r == ARCHIVE_RETRY) {
    tarNote(archive_errno(a));
    TVLOG_ERROR("archive_read_open_filename() returned '%s'", archive_error_string(a));
  } else {
    TVLOG_ERROR("archive_read_open_filename() returned unknown result %d", r);
  }
  return -1;
}

void tarFreeArchive(archive* a, bool writer) {
  if (!a) return;
  if (writer) {
    archive_write_close(a);
    archive_write_free(a);
  } else {
    archive_read_close(a);
    archive_read_free(a);
  }
}

// Splits the path at '/' and tests each segment for exactly "..". Example: "a/../b" and "a/.." are
// caught, while "a..b/c" and "..a" are not. Empty segments, as in "a//b", do not match.
bool tarHasDotDot(std::string_view path) {
  while (!path.empty()) {
    size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return false;
}

// Whether an entry of an archive from outside may be extracted; adds its data to *total.
bool tarEntryAllowed(archive_entry* e, long long* total) {
  // The reasons are tried in order, and only the first one found is logged.
  const char* path = archive_entry_pathname(e);
  const char* why = nullptr;
  if (!path || !*path) {
    why = "no name";
  } else if (path[0] == '/') {
    why = "absolute path";
  } else if (archive_entry_hardlink(e) || archive_entry_symlink(e)) {
    why = "link";
  } else if (archive_entry_filetype(e) != AE_IFREG && archive_entry_filetype(e) != AE_IFDIR) {
    why = "not a regular file or directory";
  } else if (tarHasDotDot(path)) {
    why = "\"..\" in path";
  }
  // Only regular files count toward the limit, by the size in their header. Example: two entries
  // of 200 MiB each reach 400 MiB, which is over the 256 MiB limit, so the second is refused. A
  // negative size is refused outright.
  if (!why && archive_entry_filetype(e) == AE_IFREG) {
    *total += archive_entry_size(e);
    if (archive_entry_size(e) < 0 || *total > TARUTILS_EXTRACT_LIMIT) why = "archive too large";
  }
  if (why) TVLOG_ERROR("Refusing archive entry '%s': %s", path ? path : "", why);
  return !why;
}

// Reads every header of the archive and tells whether all of them may be extracted.
int tarCheckEntries(const char* archivePath) {
  archive* a = tarNewReader();
  if (!a) return -1;
  // total is shared by all entries, so the limit applies to the whole archive rather than to each
  // file.
  int rc = tarOpenReader(a, archivePath);
  long long total = 0;
  archive_entry* e;
  int r;
  while (rc == 0 && (r = archive_read_next_header(a, &e)) != ARCHIVE_EOF) {
    if (r != ARCHIVE_OK) TVLOG_ERROR("archive_read_next_header(a) returned '%s'", archive_error_string(a));
    // Warnings are logged and the entry is still vetted; FAILED, FATAL or the first refused entry
    // ends the loop with rc -1.
    if (r < ARCHIVE_WARN) {
      tarNote(archive_errno(a));
      rc = -1;
    } else if (!tarEntryAllowed(e, &total)) {
      rc = -1;
    }
  }
  tarFreeArchive(a, false);
  return rc;
}

// Streams the current entry's data from the reader to the disk writer in 10240-byte reads, adding
// each read to *total. It returns 0 at the end of the data, the reader's own negative code on a
// read error, or ARCHIVE_FATAL when the limit is passed or the writer fails. The caller fails only
// on results below ARCHIVE_WARN.
int copy_data(archive* ar, archive* aw, long long* total) {
  char buf[tarBlock];
  for (;;) {
    la_ssize_t n = archive_read_data(ar, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      tarNote(archive_errno(ar));
      TVLOG_ERROR("archive_read_data(ar) returned '%s'", archive_error_string(ar));
      return int(n);
    }
    *total += n;
    // This counts data actually read, unlike the declared sizes vetted by tarEntryAllowed, so a
    // header that under-declares its size still cannot get past the limit.
    if (*total > TARUTILS_EXTRACT_LIMIT) {
      TVLOG_ERROR("Archive data exceeds %lld bytes", TARUTILS_EXTRACT_LIMIT);
      return ARCHIVE_FATAL;
    }
    // The disk writer may accept fewer bytes than it was given, so the rest is offered again; 0
    // bytes written counts as failure, which keeps the loop from spinning.
    for (la_ssize_t done = 0; done < n;) {
      la_ssize_t w = archive_write_data(aw, buf + done, size_t(n - done));
      tarNote(archive_errno(aw));
      if (w < 0) {
        TVLOG_ERROR("archive_write_data(aw) returned '%s'", archive_error_string(aw));
        return ARCHIVE_FATAL;
      }
      if (w == 0) {
        TVLOG_ERROR("archive_write_data(aw,%d) did not write anything!", int(n - done));
        return ARCHIVE_FATAL;
      }
      done += w;
    }
  }
}

// Gives 1 for the first entry whose type equals type and whose stored name equals name byte for
// byte. An archive that cannot be opened, or a header that fails, reads as not found (0).
int tarUtils_FileOrDirExistsInArchive(const char* archivePath, const char* name, unsigned type) {
  archive* a = tarNewReader();
  if (!a) return 0;
  int found = 0;
  if (tarOpenReader(a, archivePath) == 0) {
    archive_entry* e;
    int r;
    while ((r = archive_read_next_header(a, &e)) != ARCHIVE_EOF) {
      if (r != ARCHIVE_OK) TVLOG_ERROR("archive_read_next_header(a) returned '%s'", archive_error_string(a));
      if (r < ARCHIVE_WARN) break;
      const char* p = archive_entry_pathname(e);
      if (archive_entry_filetype(e) == type && p && strcmp(p, name) == 0) {
        found = 1;
        break;
      }
    }
  }
  tarFreeArchive(a, false);
  return found;
}
}  // namespace

// Both lists must exist. On a partial failure whatever was made is destroyed and null is returned,
// so a non-null result always has two lists.
TarLists* TarUtil_CreateLists() {
  auto* lists = static_cast<TarLists*>(calloc(1, sizeof(TarLists)));
  if (!lists) return nullptr;
  lists->dirList = LIST_Create();
  lists->fileList = LIST_Create();
  if (!lists->dirList || !lists->fileList) {
    if (lists->dirList) LIST_Destroy(lists->dirList);
    if (lists->fileList) LIST_Destroy(lists->fileList);
    free(lists);
    return nullptr;
  }
  return lists;
}

// Releases every item left in either list, then each list. If LIST_Destroy does not report 1, that
// list is kept and the struct is not freed, giving -1. Lists that were destroyed are nulled so a
// later call skips them.
int TarUtil_DestroyLists(TarLists* lists) {
  if (!lists) return 0;
  int rc = 0;
  for (LIST** list : {&lists->dirList, &lists->fileList}) {
    if (!*list) continue;
    while (LIST_Length(*list) > 0) tarItemFree(static_cast<TarItem*>(LIST_RemoveFirst(*list)));
    if (LIST_Destroy(*list) == 1)
      *list = nullptr;
    else
      rc = -1;
  }
  if (rc == 0) free(lists);
  return rc;
}

// Same steps as tarUtil_AddFile but for the directory list; the path must exist as a directory and
// is duplicated.
int tarUtil_AddDir(TarLists* lists, const char* dirPath) {
  if (!lists || !lists->dirList || !dirPath) {
    tarNote(EINVAL);
    return -1;
  }
  if (!FileUtils_DirExists(dirPath)) {
    tarNote(errno);
    TVLOG_ERROR("Directory '%s' does not exist!", dirPath);
    return -1;
  }
  auto* item = static_cast<TarItem*>(calloc(1, sizeof(TarItem)));
  if (!item) {
    tarNote(ENOMEM);
    TVLOG_ERROR("Not enough memory for list item!");
    return -1;
  }
  if (!(item->path = strdup(dirPath))) {
    tarNote(ENOMEM);
    TVLOG_ERROR("Could not copy directory name '%s', out of memory!", dirPath);
    tarItemFree(item);
    return -1;
  }
  item->kind = TARITEM_DIR;
  return tarAppend(lists->dirList, item);
}

int TarUtil_AddFile(TarLists* lists, const char* filePath, const char* archivePath) {
  return tarUtil_AddFile(lists, filePath, 0, archivePath);
}

int TarUtil_AddSymlink(TarLists* lists, const char* linkPath, const char* archivePath) {
  return tarUtil_AddFile(lists, linkPath, 1, archivePath);
}

// Starts the walk with an empty buffer, so every collected path is dirPath followed by "/" and the
// names below it.
int TarUtil_ReadFileNamesWithPath(const char* dirPath, TarLists* lists) {
  TVLOG_INFO("Scaning directory '%s' for tar input files.", dirPath ? dirPath : "");
  if (!dirPath || !FileUtils_DirExists(dirPath)) {
    TVLOG_ERROR("The directory to read '%s' does not exist!", dirPath ? dirPath : "");
    return -1;
  }
  char path[tarPathBuf] = "";
  return tarUtil_ReadFileNames(path, 0, dirPath, lists);
}

// Writes gzip-compressed ustar in 10240-byte blocks: every directory item, then every file item,
// draining both lists. Any failure, including one at close or at the final chmod, removes the
// archive file. It does not reset the remembered full-disk state.
int TarUtil_CreateTar(const char* archivePath, TarLists* lists, int* blockCounter) {
  if (!archivePath || !lists || !lists->fileList) return -1;
  archive* a = archive_write_new();
  if (!a) {
    tarNote(ENOMEM);
    return -1;
  }
  archive_write_add_filter_gzip(a);
  archive_write_set_format_ustar(a);
  archive_write_set_bytes_per_block(a, tarBlock);
  archive_clear_error(a);
  int r = ARCHIVE_RETRY;
  // The open is tried up to five times while libarchive asks for a retry; the error was cleared
  // just before, so archive_errno reflects only this open.
  for (int attempt = 0; attempt < 5 && r == ARCHIVE_RETRY; attempt++) r = archive_write_open_filename(a, archivePath);
  int rc = 0;
  if (r != ARCHIVE_OK) {
    tarNote(archive_errno(a));
    TVLOG_ERROR("archive open error: %s", archive_error_string(a));
    rc = -1;
  }
  // dirList may be null; fileList was checked above.
  if (rc == 0 && lists->dirList) rc = tarUtil_WriteTarItems(a, lists->dirList, blockCounter);
  if (rc == 0) rc = tarUtil_WriteTarItems(a, lists->fileList, blockCounter);
  // Closing flushes the last blocks: a full disk often shows only here.
  if (archive_write_close(a) != ARCHIVE_OK && rc == 0) {
    tarNote(archive_errno(a));
    TVLOG_ERROR("archive close error: %s", archive_error_string(a));
    rc = -1;
  }
  archive_write_free(a);
  // The mode is set to 0644 after closing, so it does not depend on the umask in force when the
  // file was created.
  if (rc == 0 && chmod(archivePath, 0644) != 0) {
    tarNote(errno);
    rc = -1;
  }
  if (rc != 0) tarRemoveFile(archivePath);
  return rc;
}

// Resets the full-disk state, checks the arguments and moves into baseDir so that stored names are
// relative to it. It then walks subDir, writes the archive and returns to the original directory
// on every path after getcwd. Example: baseDir "/data/" with subDir "logs/" stores "logs/",
// "logs/a.txt" and so on.
int TarUtil_CreateTarFromSubDir(const char* archivePath, const char* baseDir, const char* subDir, int* blockCounter) {
  tarNoSpace = 0;
  const char* refusal = !archivePath ? "TarFileName is NULL!"
                        : !baseDir   ? "BaseDir is NULL!"
                        : !subDir    ? "SubDir is NULL!"
                        : !FileUtils_EndsWith(baseDir, "/")
                            ? "The base directory name did not end with a '/', can not continue!"
                            : nullptr;
  if (refusal) {
    tarNote(EINVAL);
    TVLOG_ERROR("%s", refusal);
    return -1;
  }
  // Saved before any chdir so every later exit can return to it.
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    TVLOG_ERROR("Could not read current working directory!");
    return -1;
  }
  TVLOG_INFO("Changing working directory to '%s'", baseDir);
  if (chdir(baseDir) != 0) {
    TVLOG_ERROR("Could not change working directory to '%s'", baseDir);
    tarRemoveFile(archivePath);
    tarRestoreCwd(cwd);
    return -1;
  }
  // The tree is stored under the subdirectory's own name; the walk adds the "/".
  std::string sub(subDir);
  // Example: "logs/" becomes "logs", so the walk yields "logs/" rather than "logs//".
  if (!sub.empty() && sub.back() == '/') sub.pop_back();
  int rc = -1;
  TarLists* lists = TarUtil_CreateLists();
  if (!lists) {
    TVLOG_ERROR("Could not create TarLists, out of memory!");
  } else if (TarUtil_ReadFileNamesWithPath(sub.c_str(), lists) != 0) {
    TVLOG_ERROR("Could not create lists of directorys and files from the directory '%s'!", sub.c_str());
  } else {
    rc = TarUtil_CreateTar(archivePath, lists, blockCounter);
  }
  // Also covers failures before TarUtil_CreateTar ran, such as a failed walk.
  if (rc != 0) tarRemoveFile(archivePath);
  if (lists && TarUtil_DestroyLists(lists) != 0) TVLOG_ERROR("Could not destroy TarLists, possible memory leak!");
  tarRestoreCwd(cwd);
  return rc;
}

// Refuses the whole archive if any entry fails the vetting pass, then extracts from inside toDir
// with libarchive's own checks for "..", absolute paths and links on top. Permissions and times
// are restored; owners are not, since no owner option is set.
int TarUtils_Extract(const char* archivePath, const char* toDir) {
  tarNoSpace = 0;
  if (!archivePath || !toDir) {
    tarNote(EINVAL);
    TVLOG_ERROR("%s", !archivePath ? "TarFileName is NULL" : "ToDir is NULL");
    return -1;
  }
  if (!FileUtils_DirExists(toDir)) {
    TVLOG_ERROR("The directory to exract to '%s' does not exist!", toDir);
    return -1;
  }
  // Nothing is written unless every entry may be.
  if (tarCheckEntries(archivePath) != 0) return -1;
  // Taken after the vetting pass, which never changes the working directory.
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    TVLOG_ERROR("Could not read current working directory!");
    return -1;
  }
  archive* a = tarNewReader();
  if (!a) return -1;
  if (tarOpenReader(a, archivePath) != 0) {
    tarFreeArchive(a, false);
    return -1;
  }
  archive* ext = archive_write_disk_new();
  if (!ext) {
    tarNote(ENOMEM);
    TVLOG_ERROR("archive_write_disk_new() returned NULL");
    tarFreeArchive(a, false);
    return -1;
  }
  archive_write_disk_set_options(ext, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (chdir(toDir) != 0) {
    TVLOG_ERROR("Could not change working directory to '%s'", toDir);
    tarFreeArchive(ext, true);
    tarFreeArchive(a, false);
    tarRestoreCwd(cwd);
    return -1;
  }
  int rc = 0;
  // declared sums the header sizes; copied sums the data bytes actually read. Each total is
  // checked against the limit on its own.
  long long declared = 0, copied = 0;
  archive_entry* e;
  int r;
  while (rc == 0 && (r = archive_read_next_header(a, &e)) != ARCHIVE_EOF) {
    if (r != ARCHIVE_OK) TVLOG_ERROR("archive_read_next_header(a) returned '%s'", archive_error_string(a));
    if (r < ARCHIVE_WARN) {
      tarNote(archive_errno(a));
      rc = -1;
      break;
    }
    // Checked again: the file may have changed since the first look.
    if (!tarEntryAllowed(e, &declared)) {
      rc = -1;
      break;
    }
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);  // no set-uid, set-gid or sticky bits
    // A warning from the header write is logged but the entry is still written; only FAILED or
    // FATAL stops.
    r = archive_write_header(ext, e);
    if (r != ARCHIVE_OK) {
      tarNote(archive_errno(ext));
      TVLOG_ERROR("archive_write_header(ext) returned '%s'", archive_error_string(ext));
    }
    if (r < ARCHIVE_WARN) {
      rc = -1;
      break;
    }
    // Entries without data, such as directories, skip the copy.
    if (archive_entry_size(e) > 0 && copy_data(a, ext, &copied) < ARCHIVE_WARN) {
      rc = -1;
      break;
    }
    // Completes the entry on disk. As with the header, only results below ARCHIVE_WARN fail, and
    // the loop condition then stops before the next header.
    r = archive_write_finish_entry(ext);
    if (r != ARCHIVE_OK) {
      TVLOG_ERROR("archive_write_finish_entry(a, ext) returned '%s'", archive_error_string(ext));
      tarNote(archive_errno(ext));
    }
    if (r < ARCHIVE_WARN) rc = -1;
  }
  // Closing the disk writer sets the folders' permissions and times, and may fail too.
  if (archive_write_close(ext) != ARCHIVE_OK && rc == 0) {
    tarNote(archive_errno(ext));
    TVLOG_ERROR("archive_write_close(ext) returned '%s'", archive_error_string(ext));
    rc = -1;
  }
  archive_write_free(ext);
  tarFreeArchive(a, false);
  tarRestoreCwd(cwd);
  return rc;
}

// Gives 0 both for not found and for null arguments; the name must equal the stored path exactly.
int TarUtils_PathFileExistsInArchive(const char* archivePath, const char* pathFileName) {
  if (!archivePath) {
    TVLOG_ERROR("TarFileName is NULL");
    return 0;
  }
  if (!pathFileName) {
    TVLOG_ERROR("PathFileName is NULL");
    return 0;
  }
  return tarUtils_FileOrDirExistsInArchive(archivePath, pathFileName, AE_IFREG);
}

// The tree walk stores directories with a trailing slash, so pass "logs/" rather than "logs".
int TarUtils_DirExistsInArchive(const char* archivePath, const char* dirName) {
  if (!archivePath) {
    TVLOG_ERROR("TarFileName is NULL");
    return 0;
  }
  if (!dirName) {
    TVLOG_ERROR("DirName is NULL");
    return 0;
  }
  return tarUtils_FileOrDirExistsInArchive(archivePath, dirName, AE_IFDIR);
}

// The value stays set until the next TarUtil_CreateTarFromSubDir or TarUtils_Extract call.
int TarUtils_GetNoSpaceError() { return tarNoSpace; }
