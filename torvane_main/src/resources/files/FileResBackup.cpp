// File resources in system backups: the description trailer of backup and template archives,
// read when such an archive is uploaded or found in the backup folder, and the backup, erase and
// restore handlers of the type.
#include <cstdio>
#include <cstring>
#include <vector>

#include "Crc.h"
#include "FileResInternal.h"
#include "Log.h"
#include "Application.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "DBInterf.h"
#include "FileUtils.h"
#include "PBDBHandler.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "RootPath.h"
#include "System.h"

#include <string>

namespace {

// How far back from the end of an archive the description trailer is looked for; a trailer that
// starts further back is not found.
constexpr long fileRes_TrailerWindow = 2304;

// Closes the file on every return of the reader below, including the early ones.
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
  // For a 10000-byte file the window starts at 7695 and holds 2304 bytes (7695..7998). A file
  // shorter than the window is read whole from offset 0.
  long from = size < fileRes_TrailerWindow ? 0 : size - 1 - fileRes_TrailerWindow;
  long count = size < fileRes_TrailerWindow ? size : fileRes_TrailerWindow;
  // A negative size is an ftell failure; a negative start happens only when the size equals the
  // window exactly.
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

// Trailer layout, read from the end: NUL, description, NUL, four-byte little-endian CRC-32 of the
// description, NUL, then at least four bytes of load sequence. The description goes into buffer;
// its CRC must match, or the buffer is left empty.
int fileRes_ReadFileResDescFromBackupfile(const char* path, char* buffer, int size) {
  FileCloser file{path ? fopen(path, "rb") : nullptr};
  if (!file.f) {
    TVLOG_ERROR("Could not open file: \"%s\" to get fileres decription\n", path ? path : "");
    return -1;
  }
  // Without room for even a NUL the file is only checked for opening, and success is reported.
  if (!buffer || size < 1) return 0;
  buffer[0] = '\0';
  std::vector<unsigned char> buf = fileRes_ReadTrailerWindow(file.f, path);
  long n = static_cast<long>(buf.size());
  // Backwards from the fifth-last byte: the NUL in front of the load sequence.
  long loadSep = n - 5;
  while (loadSep >= 0 && buf[loadSep] != 0) loadSep--;
  // A missing trailer is not an error: the result is 0 with an empty buffer, the same as for a bad
  // CRC.
  if (n < 5 || loadSep < 0) {
    TVLOG_INFO("Description not found in the backup file\n");
    return 0;
  }
  // The CRC occupies the four bytes between two NULs. With the load separator at 90, the
  // description's closing NUL must be at 85 and the CRC is bytes 86..89.
  long descEnd = loadSep - 5;
  if (descEnd < 0 || buf[descEnd] != 0) {
    TVLOG_INFO("CRC value for the description not found in the backup file\n");
    return 0;
  }
  uint32_t stored = static_cast<uint32_t>(buf[descEnd + 1]) | static_cast<uint32_t>(buf[descEnd + 2]) << 8 |
                    static_cast<uint32_t>(buf[descEnd + 3]) << 16 | static_cast<uint32_t>(buf[descEnd + 4]) << 24;
  TVLOG_INFO("Found crc: 0x%04X\n", stored);
  // Searches back from the byte before the closing NUL for the NUL that opens the description. If
  // that opening NUL is found at 70, length is 85 - 70 - 1 = 14: the description is bytes 71..84.
  long start = descEnd - 1;
  while (start >= 0 && buf[start] != 0) start--;
  if (start < 0) {
    TVLOG_ERROR("Description not found in the backup file\n");
    return 0;
  }
  long length = descEnd - start - 1;
  // At most size - 1 bytes are copied so the NUL always fits.
  long copied = length < size - 1 ? length : size - 1;
  memcpy(buffer, buf.data() + start + 1, static_cast<size_t>(copied));
  buffer[copied] = '\0';
  TVLOG_INFO("Found description: '%s'\n", buffer);
  if (copied < length) TVLOG_INFO("Description in the backup file is truncated\n");
  // The CRC is taken over the text as copied, so a truncated description is checked in its
  // truncated form. Because strlen is used, a NUL inside the text also ends the checked part.
  uint32_t computed = Crc_Crc32(0, buffer, strlen(buffer));
  TVLOG_INFO("Calculated crc: 0x%04X\n", computed);
  if (computed != stored) {
    TVLOG_INFO("Cecksum missmatch! Removing Description");
    buffer[0] = '\0';
  }
  return 0;
}


namespace {

// The application whose script or graph is this row, 0 when none.
int fileRes_FindApplication(int index) {
  // Linear scan of every application slot. The first application whose script or graph is this row
  // wins.
  int last = Application_GetLastIndex();
  for (int i = 1; i <= last; i++) {
    const ApplicationRecord* app = Application_GetApplication(i);
    if (app && (app->ScriptFileRes == index || app->GraphFileRes == index)) return i;
  }
  return 0;
}

// The last component of the kind's folder ("images" for images), or null.
std::string fileRes_BackupSubDir(int kind) {
  // "/usr/local/www/default/files/images/" loses its trailing slash and yields "images". The
  // result is empty, not null, when the kind has no folder.
  const char* dir = fileRes_GetBaseDir(kind);
  if (!dir) return {};
  std::string d = dir;
  while (!d.empty() && d.back() == '/') d.pop_back();
  size_t slash = d.rfind('/');
  return slash == std::string::npos ? d : d.substr(slash + 1);
}

// 0 copied, -2 the file system is full, -1 any other failure, 1 no such row.
int fileRes_CopyFromFileRes(int index, const std::string& target) {
  // 1 here tells the caller that the row is missing, which is distinct from a failed copy
  // (negative).
  if (!fileRes_Valid(index)) {
    TVLOG_ERROR("FileRes(%d) does not exist!", index);
    return 1;
  }
  char source[2048];
  if (fileRes_ExistingSource(index, source, sizeof source) != 0) return -1;
  return fileRes_CopyFile(source, target.c_str(), FileResCopy::Out);
}

// Copies the restored file from source into the row's real location. Every failure collapses to
// -1.
int fileRes_CopyToFileRes(int index, const std::string& source) {
  if (!fileRes_Valid(index)) return -1;
  char target[2048];
  if (FileRes_GetFullPath(index, target, sizeof target) != 0) {
    TVLOG_ERROR("Error, could not get path and file name from FileRes[%d]!", index);
    return -1;
  }
  return fileRes_CopyFile(source.c_str(), target, FileResCopy::Back) == 0 ? 0 : -1;
}

// The FileName of an application file in a template: its template directory path and own name.
int fileRes_TemplateFileNameData(int index, char* out, size_t room) {
  const FileRes* rec = fileRes_Valid(index);
  if (!rec) return -1;
  // The application is searched below the template's application subtree, matching both the row
  // index and its type.
  int app = Application_FindByFileResInSubtree(System_GetTemplateAppIndex(), index, rec->Type);
  if (app < 0) {
    TVLOG_ERROR("Could not find FileRes index %d (type=%d) in applications!", index, rec->Type);
    return -1;
  }
  const char* own = fileRes_OwnFileName(index, rec);
  if (!*own) return -1;
  // The directory buffer is sized by the longest backup value, plus one byte for the NUL.
  std::vector<char> dir(static_cast<size_t>(System_GetMaxBackupValueLength()) + 1);
  if (Application_GetTemplateDirPath(app, System_GetTemplateAppIndex(), dir.data(), static_cast<int>(dir.size())) < 0)
    return -1;
  // The path goes back as a quoted request-language text.
  std::string path = std::string(dir.data()) + own;
  std::vector<char> escaped(6 * path.size() + 1);
  if (System_EscapeBackupText(escaped.data(), static_cast<int>(escaped.size()), path.c_str()) < 0) return -1;
  // Produces ="<template dir path><own file name>"; and returns Backup_Append's result.
  return Backup_Append(out, room, 0, "=\"%s\";", escaped.data());
}

// Column callback of System_CommonBackupFunc. FileName writes the escaped stored name and, during
// a system backup, also copies the file into the backup. A FileName column flagged as a template
// reference writes the template path instead. Every other column yields -1.
int fileRes_GetBackupData(int index, int, uint32_t column, const void* const* values, int, char* out, size_t room) {
  if (!out) {
    TVLOG_ERROR("OutBuffer == NULL!");
    return -1;
  }
  out[0] = '\0';
  const char* text = values && values[0] ? static_cast<const char*>(values[0]) : "";
  if (column == FILERES_COL_FILENAME) {
    // The file copy happens only in a system backup; other callers get the name alone.
    if (System_IsSystemBackupRunning()) {
      const char* base = System_GetBackupRestoreBaseDir();
      if (!base) {
        TVLOG_ERROR("BackupRestoreBaseDir is NULL!");
        return -1;
      }
      const FileRes* rec = fileRes_Valid(index);
      std::string sub = rec ? fileRes_BackupSubDir(rec->Type) : std::string();
      if (sub.empty()) {
        TVLOG_ERROR("fileRes_GetBaseDir(%d) returned NULL!", rec ? rec->Type : -1);
        return -1;
      }
      // With base "/backup/", an image row named "a.png" is copied to "/backup/images/a.png",
      // under the same folder name that FileRes_PutRestore reads it back from.
      std::string target = std::string(base) + sub + "/" + text;
      if (target.size() > 2047) {
        TVLOG_ERROR("snprintf() returned to long filepath (%d)!", static_cast<int>(target.size()));
        return -1;
      }
      int rc = fileRes_CopyFromFileRes(index, target);
      // A full file system gets its own backup code so the backup run can tell it apart from other
      // failures.
      if (rc == -2) return BACKUP_FILE_SYSTEM_FULL;
      if (rc != 0) return -1;
    }
    // The stored name goes back as a quoted request-language text.
    char escaped[2 * FILERES_FILENAME_SIZE + 8];
    if (System_EscapeBackupText(escaped, sizeof escaped, text) < 0) return -1;
    return Backup_Append(out, room, 0, "=\"%s\";", escaped);
  }
  if (column == (FILERES_COL_FILENAME | BACKUP_FLAG_TEMPLATE_REFERENCE)) return fileRes_TemplateFileNameData(index, out, room);
  return -1;
}

// Shared between fileRes_CleanRestoreName and FileRes_PutRestore: the row index and the file name
// as sent, before cleaning. FileRes_PutRestore resets the index to -1 once it has used the name.
int fileRes_SentIndex = -1;
std::string fileRes_SentName;

// Rows of these kinds lose only their slot in fileRes_EraseAll; their files are not deleted by the
// per-row pass.
bool fileRes_KindKeepsFile(int kind) { return kind == FILERES_TYPE_BACKUP || kind == FILERES_TYPE_SYMBOLLIB; }

}  // namespace

// Keeps the original text for finding the file in the backup, then rewrites the row's name in
// place. Each character other than letters, digits and "$-./_" becomes '_', so "my file#1.png"
// becomes "my_file_1.png".
void fileRes_CleanRestoreName(int index, PutValue* fileName) {
  if (!fileName || !fileName->Value.Text) return;
  fileRes_SentIndex = index;
  fileRes_SentName = fileName->Value.Text;
  for (char* p = fileName->Value.Text; *p; p++) {
    unsigned char ch = static_cast<unsigned char>(*p);
    if (!isalnum(ch) && !strchr("$-./_", ch)) *p = '_';
  }
}

// An invalid index prints nothing, with length 0, and still returns 0.
int FileRes_BackupPrint(int index, int capacity, char* buffer, int* length) {
  if (length) *length = 0;
  if (!fileRes_Valid(index)) {
    if (buffer && capacity > 0) buffer[0] = '\0';
    return 0;
  }
  return System_CommonBackupFunc(index, capacity, buffer, length, fileRes_GetBackupData, fileRes_Columns, "FILERES");
}

// Returns 0 for rows that stay out of a full backup. A missing file is reported as a backup error
// with codes 1, 2 or 3 that rise with severity.
int FileRes_CheckBackupFile(int index) {
  const FileRes* rec = fileRes_Valid(index);
  if (!rec) return 0;
  bool exists = FileRes_FileExists(index) == 1;
  switch (rec->Type) {
    case FILERES_TYPE_SCRIPT:
    case FILERES_TYPE_GRAPH: {
      // For scripts and graphs the owning application index is the answer. An orphan row is left
      // out (code 1); an owned row with a missing file is kept but flagged with code 3.
      int app = fileRes_FindApplication(index);
      if (app && !exists) {
        System_BackupError("FileRes(%d) file '%s' refered by Application(%d) does not exist!", index, rec->FileName, app);
        System_UpdateBackupErrorCode(3);
      } else if (!app) {
        System_BackupError("FileRes(%d) file '%s' is not refered by any Application!", index, rec->FileName);
        System_UpdateBackupErrorCode(1);
      }
      return app;
    }
    case FILERES_TYPE_IMAGE:
      if (!exists) {
        System_BackupError("Image FileRes(%d) file '%s' does not exist!", index, rec->FileName);
        System_UpdateBackupErrorCode(2);
      }
      return 1;
    case FILERES_TYPE_TEMPLATE:
      if (!exists) {
        System_BackupError("Template FileRes(%d) file '%s' does not exist!", index, rec->FileName);
        System_UpdateBackupErrorCode(1);
        return 0;
      }
      return 1;
    // Backup archives never go into a backup themselves.
    case FILERES_TYPE_BACKUP: return 0;
    case FILERES_TYPE_LOGOTYPE:
      if (!exists) {
        System_BackupError("Logotype FileRes(%d) file '%s' does not exist!", index, rec->FileName);
        System_UpdateBackupErrorCode(2);
      }
      return 1;
    default:
      if (!exists) {
        System_BackupError("FileRes(%d), Type %d file '%s' does not exist!", index, rec->Type, rec->FileName);
        System_UpdateBackupErrorCode(2);
      }
      return 1;
  }
}

// Each other resource bound to a row is released before the row and its file go. A release or
// delete that fails leaves that row in place, marks the whole erase as failed and skips the table
// DELETE, so memory and database stay in step.
int fileRes_EraseAll() {
  if (!DBInterf_GetDb(DBINTERF_PARBANK)) {
    TVLOG_ERROR("Error, could not get handle to the parameter database!");
    return -1;
  }
  const FileResDeps& ops = fileRes_Ops();
  bool failed = false;
  for (int i = 1; i <= FILERES_MAX; i++) {
    FileRes* rec = fileRes_Valid(i);
    if (!rec) continue;
    if (fileRes_KindKeepsFile(rec->Type)) {
      fileRes_Free(i);
      continue;
    }
    char path[2048];
    bool havePath = FileRes_GetFullPath(i, path, sizeof path) == 0;
    bool bound = true;
    switch (rec->Type) {
      case FILERES_TYPE_SENSORDEF:
        // The sensor definition is found by the file's full path, so a row without a path counts
        // as failed.
        bound = havePath && ops.SensorTypeDef_Free(ops.SensorTypeDef_FindByFile(path)) == 0;
        if (!bound) TVLOG_ERROR("Error, could not erase SensorTypeDef associated to FileRes[%d]!", i);
        break;
      case FILERES_TYPE_HOLIDAYS: {
        int list = ops.Holiday_FindByFileName(rec->FileName);
        // A list index below 1 means nothing is bound to the file, which counts as success.
        bound = list < 1 || ops.Holiday_Delete(list) == 0;
        if (!bound) TVLOG_ERROR("Error, could not erase Holiday associated to FileRes[%d]!", i);
        break;
      }
      case FILERES_TYPE_EXPMODPACKET: {
        int packet = ops.ExpModPacket_FindByFileRes(i, 0);
        bound = packet < 1 || ops.ExpModPacket_Delete(packet) == 0;
        if (!bound) TVLOG_ERROR("Error, could not erase ExpModPacket associated to FileRes[%d]!", i);
        break;
      }
      default: break;
    }
    if (!bound) {
      failed = true;
      continue;
    }
    if (FileRes_FreeAndDeleteFile(i) != 0) {
      TVLOG_ERROR("Error, could not erase FileRes[%d]!", i);
      failed = true;
    }
  }
  // The symbol-library folder is removed as a whole, after the per-row pass.
  std::string libs = RootPath_Str("/usr/local/www/default/files/symbollibs");
  if (FileUtils_DirExists(libs.c_str()) && remove_directory(libs.c_str()) != 0) {
    TVLOG_ERROR("Error, could not erase directory 'SymbolLibs'!");
    failed = true;
  }
  if (failed) return -1;
  if (DBInterf_Exec(DBInterf_GetDb(DBINTERF_PARBANK), "DELETE FROM FILERES;") != 0) {
    TVLOG_ERROR("Failed to delete from the table %s in the database pbank, error: %d.", "FILERES", -1);
    return -1;
  }
  return 0;
}

// Recreates one row from a RESTORE item: it takes the free slot item->Index, copies the file out
// of the backup folder, lets the owning subsystem load sensor definitions, holiday lists and
// module packets, and then writes the row. On any failure item->Index is set to 0 and code gets
// the error.
int FileRes_PutRestore(PutRequestItem* item, int* code) {
  auto fail = [&](int c) {
    if (item) item->Index = 0;
    *code = c;
    return -1;
  };
  if (!item || !item->Values) return fail(3);
  const char* base = System_GetBackupRestoreBaseDir();
  if (!base) {
    TVLOG_DEBUG("System_GetBackupRestoreBaseDir returned NULL");
    return fail(3);
  }
  // The slot must be free. A second restore of the same index fails with 4 instead of overwriting
  // the row.
  if (fileRes_Valid(item->Index) || !fileRes_Create(item->Index)) {
    TVLOG_DEBUG("FileRes_Create returned NULL");
    return fail(4);
  }
  int index = item->Index;
  // From here on each failure also frees the new slot and deletes any file already copied.
  auto undo = [&](int c) {
    FileRes_FreeAndDeleteFile(index);
    return fail(c);
  };
  int kind = -1;
  PutValue* name = nullptr;
  for (PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId == FILERES_COL_TYPE) kind = v->Value.Int;
    if (v->ColumnId == FILERES_COL_FILENAME) name = v;
  }
  // Only a safe alphabet goes into the row (the verify cleaned it); the file is found in the
  // backup under the name as sent.
  if (name && fileRes_SentIndex != index) fileRes_CleanRestoreName(index, name);
  // The name is taken before the shared index is reset, so a later item cannot pick up this item's
  // name.
  std::string sent = name ? fileRes_SentName : "";
  fileRes_SentIndex = -1;
  if (kind < 0) {
    TVLOG_ERROR("Missing file type!");
    return undo(13);
  }
  if (!name || sent.empty()) {
    TVLOG_ERROR("Missing file name!");
    return undo(13);
  }
  // The cleaned name must still be a name inside the kind's folder.
  if (!fileRes_IsFileNameAccepted(name->Value.Text, kind) || strstr(sent.c_str(), "..")) return undo(14);
  // The backup subfolder name is the same one fileRes_GetBackupData wrote into.
  std::string sub = fileRes_BackupSubDir(kind);
  if (sub.empty()) {
    TVLOG_ERROR("fileRes_GetBaseDir(%d) returned NULL!", kind);
    return undo(3);
  }
  std::string source = std::string(base) + sub + "/" + sent;
  if (source.size() > 2047) return undo(19);
  // Default values are added before the row is filled, so columns the item lacks still get values.
  if (PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) != 0) return undo(3);
  fileRes_CopyValues(fileRes_Valid(index), item);
  if (int rc = fileRes_CopyToFileRes(index, source); rc != 0) {
    TVLOG_DEBUG("fileRes_CopyToFileRes(%d, %s) returned %d.", index, source.c_str(), rc);
    return undo(3);
  }
  char full[2048];
  const FileResDeps& ops = fileRes_Ops();
  if (kind == FILERES_TYPE_SENSORDEF || kind == FILERES_TYPE_HOLIDAYS || kind == FILERES_TYPE_EXPMODPACKET) {
    if (FileRes_GetFullPath(index, full, sizeof full) != 0) return undo(14);
    int rc = kind == FILERES_TYPE_SENSORDEF ? ops.SensorTypeDef_LoadFile(full, 0)
             : kind == FILERES_TYPE_HOLIDAYS ? ops.Holiday_ParseFile(full, index, 1, 1)
                                             : ops.ExpModPacket_ParseFile(full, index, 1, 0);
    // The parsers report success with 1 or more; 0 and negatives undo the restore.
    if (rc < 1) return undo(3);
  }
  // A RESTORE item is written as an insert that replaces a row of the same index.
  if (PBDBHandler_WriteReq(DBINTERF_PARBANK, "FILERES", item) != 0) return undo(3);
  // Restored symbol libraries are only marked pending here; unpacking is left to the update
  // thread.
  if (kind == FILERES_TYPE_SYMBOLLIB) fileRes_SetSymbolLibPending(fileRes_Valid(index));
  *code = PB_RESULT_OK;
  return 0;
}

// Points the row at an existing file in its kind's folder. Rows with no name, completed archives
// (Status 1), names that would make the path too long, and names with no file all return 0
// unchanged.
int FileRes_SetFileName(int index, const char* name) {
  FileRes* rec = fileRes_Valid(index);
  if (!rec || !name) return 0;
  if ((rec->Type == FILERES_TYPE_TEMPLATE || rec->Type == FILERES_TYPE_BACKUP) && rec->Status == 1) return 0;
  const char* dir = fileRes_GetBaseDir(rec->Type);
  // A directory plus name above 254 characters is refused, before the root prefix is added.
  if (!dir || strlen(dir) + strlen(name) > 254) return 0;
  // The existence check uses the root-prefixed path, while FileName stores only the name. For
  // example, dir ".../backups/" with name "b1.tar" checks RootPath(".../backups/") + "b1.tar".
  std::string path = RootPath_Str(dir) + name;
  if (!FileUtils_FileExists(path.c_str())) return 0;
  return FileRes_EditColumn(index, FILERES_COL_FILENAME, name) == 0 ? 1 : 0;
}
