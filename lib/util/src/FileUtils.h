// The one place where files and directories are tested, copied, moved, written and removed.
// Files that others read while they change are written as "<name>_tmp", flushed and renamed
// over the name; written files get 0644 and made directories 0755 whatever the umask; a full
// disk is told apart as 2 where callers report it. Paths are at most 2047 characters.
// Paths given to these functions are used as they are (callers map their absolute paths).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

constexpr int FILEUTILS_PATH_MAX = 2048;  // buffer size, terminator included

// Tests (following symbolic links).
mode_t FileUtils_GetMode(const char* path);              // 0 when it cannot be examined
struct timespec FileUtils_GetModTime(const char* path);  // {0, 0} when it cannot be examined
int FileUtils_FileExists(const char* path);              // null: 0 with errno ENOENT
int FileUtils_DirExists(const char* path);               // null: 0 with errno ENOTDIR
int64_t FileUtils_GetSize(const char* path);
int FileUtils_EndsWith(const char* text, const char* suffix);
// Path parts into out (outSize bytes); 0, or 1 for a null argument, no "/" or no room.
int FileUtils_GetDirName(const char* path, char* out, size_t outSize);
int FileUtils_GetFileName(const char* path, char* out, size_t outSize);
// The last component, ignoring one trailing "/" ("" for a path of fewer than 2 characters);
// 0, or 1 for a null argument or no room.
int FileUtils_GetLastPathComponent(const char* path, char* out, size_t outSize);
int FileUtils_CountEntries(const char* dir);  // -1 when it cannot be opened

// Copying, moving, removing: 0 for success, 1 for failure, 2 for a full disk.
int copyFile(const char* destination, const char* source, int overwrite);
int FileUtils_CopyPreserve(const char* source, const char* destination);
int FileUtils_CopyOverwrite(const char* source, const char* destination, int keepTimes);
int FileUtils_MoveFile(const char* source, const char* destination);
int FileUtils_Rename(const char* oldPath, const char* newPath);
// The same for a source that must be a regular file (a link, folder or pipe is refused, never
// followed). The replace copies through "<destination>_tmp" and renames it over the
// destination, so a failure leaves an existing destination as it was; the copy keeps the
// source's times and the source goes once the copy is in place.
int FileUtils_ReplaceWithRegularFile(const char* source, const char* destination);
int FileUtils_RenameRegularFile(const char* oldPath, const char* newPath);
int FileUtils_PreservTimes(const char* source, const char* destination);
// Removes a file, symbolic link or empty directory; a link is removed, never followed.
int FileUtils_RemoveFile(const char* path);
int FileUtils_RemoveEmptyDir(const char* path);
int FileUtils_RemoveFileAndEmptyParents(const char* stopDir, const char* filePath);
// Removes a directory tree; links inside are removed as links. 0, or a negative result.
int remove_directory(const char* path);
int FileUtils_EmptyDirectory(const char* path);
int FileUtils_RemoveSubDir(const char* baseDir, const char* subDir);
int FileUtils_MakePath(const char* dirPath);
int FileUtils_MakeParentDirs(const char* filePath);

// Whole texts, streams and flushing to the disk.
int FileUtils_ReadText(const char* path, char* buf, size_t size);  // 0, or 1 with an empty text
int FileUtils_WriteText(const char* path, const char* text);
int FileUtils_WriteTextIfChanged(const char* path, const char* text);
FILE* FileUtils_FOpen(const char* path, const char* mode);  // "r", "r+", "w", "w+", "a", "a+"
int FileUtils_SyncFileAndDir(const char* path);             // 0 or -1
int FileUtils_SyncDir(const char* path);                    // 0 or -1
// A new file of our own in a folder others can write (the root's /tmp): whatever stands at the
// name (a link, somebody's file) is removed, never followed or written into, and the file is
// created exclusively with mode (past the umask). The descriptor is open for writing; -1 when the
// name cannot be had (someone put something back in between, or it is a folder).
int FileUtils_CreateExclusive(const char* path, mode_t mode);

// Processes and archives.
// Runs a fixed shell command line (never one built from data) and reads the first line of its
// output; the command's exit status, or 0 with the buffer unchanged when it could not start.
int FileUtils_PopenReadLine(const char* command, char* buf, size_t size);
pid_t FileUtils_GetTid();
long FileUtils_FindProcessByName(const char* name);  // pid, 0 when none, -1 on error
// Encrypted 7z archives through the external 7za tool; 0 or 1. The password (2 to 99
// characters) reaches the tool on its standard input, never on its command line.
int FileUtils_Create7zArchive(const char* source, const char* archive, const char* password, int deleteFirst);
int FileUtils_Extract7zArchive(const char* archive, const char* outDir, const char* password, int emptyFirst);
