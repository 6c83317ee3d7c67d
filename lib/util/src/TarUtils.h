// Tar archives through libarchive: gzip-compressed ustar archives written from lists of
// directories and files, extraction of plain or gzip-compressed archives, and look-ups of stored
// paths. Every failure is logged; a full disk is remembered so that callers can word it.
//
// Archives come from outside (backups, templates, packets uploaded by users), so extraction
// takes only regular files and folders with relative paths inside the target: no "..", no
// absolute paths, no links of any kind, no devices; owners, ACLs, file flags and set-uid/set-gid
// bits are not restored; the file data together may not exceed TARUTILS_EXTRACT_LIMIT. Any entry
// that is refused or fails to be written fails the whole extraction; refused entries are found
// before anything is written.
//
// Archive creation and extraction change the working directory of the whole process: two of
// them must not run at once, and other threads use absolute paths meanwhile.
#pragma once

#include <cstdint>

struct LIST;

struct TarLists {
  LIST* dirList;   // directories, written first, as entries without data
  LIST* fileList;  // files and symbolic links, written after the directories
};

constexpr int32_t TARITEM_DIR = 0;
constexpr int32_t TARITEM_FILE = 1;
constexpr int32_t TARITEM_SYMLINK = 2;

struct TarItem {
  char* path;         // where the item is on the disk
  int32_t kind;       // TARITEM_*
  char* archivePath;  // the name stored in the archive; null stores it under path
};

constexpr long long TARUTILS_EXTRACT_LIMIT = 256LL * 1024 * 1024;

TarLists* TarUtil_CreateLists();
int TarUtil_DestroyLists(TarLists* lists);
int tarUtil_AddDir(TarLists* lists, const char* dirPath);
int TarUtil_AddFile(TarLists* lists, const char* filePath, const char* archivePath);
// Stores the link itself, not its target.
int TarUtil_AddSymlink(TarLists* lists, const char* linkPath, const char* archivePath);
// Adds the tree below dirPath: each directory (with a trailing "/"), its regular files in
// alphabetical order, then its subdirectories. Links, devices, pipes and sockets are left out.
int TarUtil_ReadFileNamesWithPath(const char* dirPath, TarLists* lists);
// blockCounter, when given, counts every block of up to 10240 bytes of file data read.
int TarUtil_CreateTar(const char* archivePath, TarLists* lists, int* blockCounter);
// Archives baseDir/subDir with paths relative to baseDir (which must end with "/").
int TarUtil_CreateTarFromSubDir(const char* archivePath, const char* baseDir, const char* subDir,
                                int* blockCounter);
int TarUtils_Extract(const char* archivePath, const char* toDir);
// 1 when the archive holds a regular file / a directory stored under exactly that path, else 0.
// Directories are stored with a trailing "/".
int TarUtils_PathFileExistsInArchive(const char* archivePath, const char* pathFileName);
int TarUtils_DirExistsInArchive(const char* archivePath, const char* dirName);
// 28 (ENOSPC) when an operation since the last reset ran out of disk space, else 0. Reset by
// TarUtil_CreateTarFromSubDir and TarUtils_Extract.
int TarUtils_GetNoSpaceError();
