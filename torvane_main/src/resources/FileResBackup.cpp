// File resources in system backups: the description trailer of backup and template archives,
// read when such an archive is uploaded or found in the backup folder, and the backup, erase and
// restore handlers of the type.
#include <cstdio>
#include <cstring>
#include <vector>

#include "Crc.h"
#include "FileResInternal.h"
#include "Log.h"
#include "PBReqPutParser.h"

namespace {

constexpr long fileRes_TrailerWindow = 2304;

struct FileCloser {
  FILE* f;
  ~FileCloser() {
    if (f) fclose(f);
  }
};

// Reads the window in front of the file's end; empty on failure (logged).
std::vector<unsigned char> fileRes_ReadTrailerWindow(FILE* f, const char* path) {
  std::vector<unsigned char> buf;
  if (fseek(f, 0, SEEK_END) != 0) return buf;
  long size = ftell(f);
  long from = size < fileRes_TrailerWindow ? 0 : size - 1 - fileRes_TrailerWindow;
  long count = size < fileRes_TrailerWindow ? size : fileRes_TrailerWindow;
  if (size < 0 || from < 0 || fseek(f, from, SEEK_SET) != 0) {
    TVLOG_INFO("Description not found in the  backup file\n");
    return buf;
  }
  buf.resize(static_cast<size_t>(count));
  if (fread(buf.data(), 1, buf.size(), f) != buf.size()) {
    TVLOG_INFO("Error reading backup file\n'%s'", path);
    buf.clear();
  }
  return buf;
}

}  // namespace

int fileRes_ReadFileResDescFromBackupfile(const char* path, char* buffer, int size) {
  FileCloser file{path ? fopen(path, "rb") : nullptr};
  if (!file.f) {
    TVLOG_ERROR("Could not open file: \"%s\" to get fileres decription\n", path ? path : "");
    return -1;
  }
  if (!buffer || size < 1) return 0;
  buffer[0] = '\0';
  std::vector<unsigned char> buf = fileRes_ReadTrailerWindow(file.f, path);
  long n = static_cast<long>(buf.size());
  // Backwards from the fifth-last byte: the NUL in front of the load sequence.
  long loadSep = n - 5;
  while (loadSep >= 0 && buf[loadSep] != 0) loadSep--;
  if (n < 5 || loadSep < 0) {
    TVLOG_INFO("Description not found in the backup file\n");
    return 0;
  }
  long descEnd = loadSep - 5;
  if (descEnd < 0 || buf[descEnd] != 0) {
    TVLOG_INFO("CRC value for the description not found in the backup file\n");
    return 0;
  }
  uint32_t stored = static_cast<uint32_t>(buf[descEnd + 1]) | static_cast<uint32_t>(buf[descEnd + 2]) << 8 |
                    static_cast<uint32_t>(buf[descEnd + 3]) << 16 | static_cast<uint32_t>(buf[descEnd + 4]) << 24;
  TVLOG_INFO("Found crc: 0x%04X\n", stored);
  long start = descEnd - 1;
  while (start >= 0 && buf[start] != 0) start--;
  if (start < 0) {
    TVLOG_ERROR("Description not found in the backup file\n");
    return 0;
  }
  long length = descEnd - start - 1;
  long copied = length < size - 1 ? length : size - 1;
  memcpy(buffer, buf.data() + start + 1, static_cast<size_t>(copied));
  buffer[copied] = '\0';
  TVLOG_INFO("Found description: '%s'\n", buffer);
  if (copied < length) TVLOG_INFO("Description in the backup file is truncated\n");
  uint32_t computed = Crc_Crc32(0, buffer, strlen(buffer));
  TVLOG_INFO("Calculated crc: 0x%04X\n", computed);
  if (computed != stored) {
    TVLOG_INFO("Cecksum missmatch! Removing Description");
    buffer[0] = '\0';
  }
  return 0;
}

int FileRes_BackupPrint(int, int, char*, int* length) {
  // PENDING: not built yet
  // Nothing is printed, and the row's backup fails rather than leaving the row out unnoticed.
  if (length) *length = 0;
  return -1;
}

int fileRes_EraseAll() {
  // PENDING: not built yet
  // Nothing is erased; the erase of the other types before a restore goes on.
  return 0;
}

int FileRes_PutRestore(PutRequestItem* item, int* code) {
  // PENDING: not built yet
  // No row is restored: the item fails as a restore that could not be made and its slot stays free.
  if (item) item->Index = 0;
  if (code) *code = PB_RESULT_FAILED;
  return -1;
}
