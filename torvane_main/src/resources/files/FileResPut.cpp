// Write requests on file resources: the accepted file names, verification, and NEW, EDIT,
// DELETE and CMD UPDATE with the hand-over of "upload.bin" to the kind's folder and to the
// subsystem that parses the content. All of it runs on the application-motor thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "DBInterf.h"
#include "FileRes.h"
#include "FileResInternal.h"
#include "FileUtils.h"
#include "PBDBHandler.h"
#include "PBReqPutParser.h"
#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "RootPath.h"

namespace {

// Endings the web server would run instead of serving; refused in any letter case.
constexpr const char* fileRes_ExecutableEndings[] = {".php", ".phtml", ".phar", ".cgi", ".fcgi"};

bool fileRes_IsApplicationKind(int kind) { return kind == FILERES_TYPE_SCRIPT || kind == FILERES_TYPE_GRAPH; }

// What verification and execution learn from an item's values.
struct FileResItemValues {
  const PutValue* Name = nullptr;
  const PutValue* FileName = nullptr;
  const PutValue* Cmd = nullptr;
  bool HasType = false;
  int32_t Type = FILERES_TYPE_NONE;
  bool HasIndex = false;
  bool WithUpload = true;
  int32_t Force = 0;
};

FileResItemValues fileRes_ReadValues(const PutRequestItem* item) {
  FileResItemValues r;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case FILERES_COL_I: r.HasIndex = true; break;
      case FILERES_COL_NAME: r.Name = v; break;
      case FILERES_COL_FILENAME: r.FileName = v; break;
      case FILERES_COL_CMD: r.Cmd = v; break;
      case FILERES_COL_TYPE:
        r.HasType = true;
        r.Type = v->Value.Int;
        break;
      case FILERES_COL_NOUPLOAD: r.WithUpload = v->Value.Int == 0; break;
      case FILERES_COL_FORCE: r.Force = v->Value.Int != 0; break;
      default: break;
    }
  }
  return r;
}

std::string fileRes_Upload() { return RootPath_Str(fileRes_UploadFile); }

// Whether an upload waits: a regular file of its own under the upload name. A link or anything
// else planted there counts as no upload, so that no check reads through it.
bool fileRes_UploadWaits() {
  // O_NOFOLLOW makes the open fail when the last part of the name is a symbolic link, and
  // O_NONBLOCK keeps it from waiting on a FIFO planted there. The file is then judged by fstat on
  // the opened descriptor, not by a second lookup of the name.
  int fd = open(fileRes_Upload().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
}

// Result of a content parser as an item code: -1 (and for packets -2, -3) the content does not
// parse, -4 the packet is stored already, anything else below 1 refused.
int fileRes_ContentCode(int kind, int result) {
  // Worked cases: (HOLIDAYS, 5) gives 0; (EXPMODPACKET, -3) gives BAD_CONTENT; (EXPMODPACKET, -4)
  // gives PACKET_STORED; (HOLIDAYS, -2) gives ACCESS, because -2 and -3 count as bad content only
  // for packets.
  if (result >= 0) return 0;
  if (result == -1 || (kind == FILERES_TYPE_EXPMODPACKET && (result == -2 || result == -3))) return PB_RESULT_BAD_CONTENT;
  if (kind == FILERES_TYPE_EXPMODPACKET && result == -4) return PB_RESULT_PACKET_STORED;
  return PB_RESULT_ACCESS;
}

// Image UPDATE=<new name>: 0 with the name in out, or the item code.
int fileRes_ReadNewImageName(int index, const char* text, char* out) {
  char extra;
  out[0] = '\0';
  // %255s reads one word of at most 255 characters, and %c catches whatever follows it. So n is 1
  // only when the rest of the text is a single word that fits. "UPDATE=a.png b" and a
  // 300-character name both give 2. An empty "UPDATE=" gives 0 or EOF.
  int n = sscanf(text, "UPDATE=%255s%c", out, &extra);
  if (n != 1 || !fileRes_IsFileNameAccepted(out, FILERES_TYPE_IMAGE)) return PB_RESULT_BAD_FILE_NAME;
  // A 255-character name gets through sscanf but is refused here; at most 254 characters remain.
  if (strlen(out) > 254) return PB_RESULT_TOO_LONG;
  if (FileRes_FindByFileName(FILERES_TYPE_IMAGE, out, index) >= 0) return PB_RESULT_FILE_EXISTS;
  char path[FILEUTILS_PATH_MAX];
  if (fileRes_TargetPath(FILERES_TYPE_IMAGE, out, path, sizeof path) != 0) return PB_RESULT_BAD_FILE_NAME;
  return 0;
}

int fileRes_VerifyValues(PutRequestItem* item, const FileResItemValues& vals, int kind, bool restoreMode) {
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case FILERES_COL_NAME:
        if (strlen(v->Value.Text) > FILERES_NAME_SIZE - 1) return PB_RESULT_TOO_LONG;
        break;
      case FILERES_COL_DESCRIPTION:
        if (strlen(v->Value.Text) > FILERES_DESCRIPTION_SIZE - 1) return PB_RESULT_TOO_LONG;
        break;
      case FILERES_COL_TYPE:
        if (v->Value.Int < 0 || v->Value.Int >= FILERES_TYPE_NONE) return PB_RESULT_VALUES;
        break;
      case FILERES_COL_FILENAME:
        if (!fileRes_IsFileNameAccepted(v->Value.Text, kind)) return PB_RESULT_BAD_FILE_NAME;
        if (strlen(v->Value.Text) > FILERES_FILENAME_SIZE - 2) return PB_RESULT_TOO_LONG;
        break;
      case FILERES_COL_STATUS:
      case FILERES_COL_FLAGS:
        if (!restoreMode) return PB_RESULT_NOT_WRITABLE;
        break;
      case FILERES_COL_SYMBOLLIBSTATUS: return PB_RESULT_NOT_WRITABLE;
      default: break;
    }
  }
  if (vals.Cmd) {
    if (item->Values->Next || item->Verb != PB_VERB_CMD) return PB_RESULT_VALUES;
    const FileRes* rec = fileRes_Valid(item->Index);
    // An image's UPDATE=<name> has its new name checked now, before the command runs and consumes
    // the upload.
    if (rec && rec->Type == FILERES_TYPE_IMAGE && strncmp(vals.Cmd->Value.Text, "UPDATE=", 7) == 0) {
      char name[FILERES_FILENAME_SIZE];
      if (int code = fileRes_ReadNewImageName(item->Index, vals.Cmd->Value.Text, name)) return code;
    }
  }
  if (vals.HasIndex) return PB_RESULT_VALUES;
  // NOUPLOAD is allowed only with a sent Type of template or backup. An item that sets NOUPLOAD
  // and sends no Type has Type NONE, so it is refused.
  if (!vals.WithUpload && vals.Type != FILERES_TYPE_TEMPLATE && vals.Type != FILERES_TYPE_BACKUP) return PB_RESULT_VALUES;
  return 0;
}

// The target of a new file must lie in the kind's folder and must not exist yet.
int fileRes_VerifyTarget(int kind, const char* name) {
  char path[FILEUTILS_PATH_MAX];
  if (fileRes_TargetPath(kind, name, path, sizeof path) != 0) return PB_RESULT_BAD_FILE_NAME;
  return FileUtils_FileExists(path) ? PB_RESULT_FILE_EXISTS : PB_RESULT_OK;
}

int fileRes_VerifyNew(const FileResItemValues& vals) {
  // NEW needs Name, FileName and Type. Without an upload nothing else is checked here, not even
  // the target.
  if (!vals.Name || !vals.FileName || !vals.HasType) return PB_RESULT_MISSING;
  if (!vals.WithUpload) return 0;
  if (!fileRes_UploadWaits()) return PB_RESULT_NO_UPLOAD;
  const char* name = vals.FileName->Value.Text;
  if (name[0])  // an empty name passes here and fails when executed
    if (int code = fileRes_VerifyTarget(vals.Type, name)) return code;
  const FileResDeps& ops = fileRes_Ops();
  switch (vals.Type) {
    case FILERES_TYPE_SENSORDEF:
      // A sensor definition is checked on the upload itself. Holiday lists and packets are handed
      // the sent file name with index 0, and symbol libraries are judged only by ".tar.gz"
      // appearing somewhere in the name.
      return fileRes_ContentCode(vals.Type, ops.SensorTypeDef_VerifyFile(fileRes_Upload().c_str(), 3));
    case FILERES_TYPE_SYMBOLLIB: return strstr(name, ".tar.gz") ? PB_RESULT_OK : PB_RESULT_BAD_FILE_NAME;
    case FILERES_TYPE_HOLIDAYS: return fileRes_ContentCode(vals.Type, ops.Holiday_ParseFile(name, 0, 0, 1));
    case FILERES_TYPE_EXPMODPACKET:
      return fileRes_ContentCode(vals.Type, ops.ExpModPacket_ParseFile(name, 0, 0, vals.Force));
    default: return 0;
  }
}

int fileRes_VerifyCmd(const PutRequestItem* item) {
  const FileRes* rec = fileRes_Valid(item->Index);
  const FileResDeps& ops = fileRes_Ops();
  // The existing row's type chooses the check. Sensor definitions check the waiting upload;
  // holiday lists and packets are handed the row's file name and index.
  switch (rec->Type) {
    case FILERES_TYPE_SENSORDEF:
      return fileRes_ContentCode(rec->Type, ops.SensorTypeDef_VerifyFile(fileRes_Upload().c_str(), 4));
    case FILERES_TYPE_HOLIDAYS: return fileRes_ContentCode(rec->Type, ops.Holiday_ParseFile(rec->FileName, item->Index, 0, 0));
    case FILERES_TYPE_EXPMODPACKET:
      return fileRes_ContentCode(rec->Type, ops.ExpModPacket_ParseFile(rec->FileName, item->Index, 0, 0));
    default: return 0;
  }
}

int fileRes_Verify(PutRequestItem* item) {
  if (item->Verb > PB_VERB_TEMPLATE_EDIT) return PB_RESULT_BADVERB;
  // NEW and TEMPLATE_NEW get index 0 here, because their slot is chosen only in fileRes_NewRow.
  if (item->Verb == PB_VERB_NEW || item->Verb == PB_VERB_TEMPLATE_NEW) item->Index = 0;
  if (item->Verb == PB_VERB_DELETE) return 0;
  if (!item->Values) return PB_RESULT_NO_VALUES;
  if (PBResourceUtil_VerifyAccessLevel(item, FILERES_COL_ACCESSLEVEL, nullptr) != 0) return PB_RESULT_ACCESS;
  FileResItemValues vals = fileRes_ReadValues(item);
  const FileRes* rec = fileRes_Valid(item->Index);
  // The kind used for name checks is the sent Type if there is one, else the row's type, else
  // NONE.
  int kind = vals.HasType ? vals.Type : rec ? rec->Type : FILERES_TYPE_NONE;
  bool restoreMode = item->Verb == PB_VERB_RESTORE || item->Verb == PB_VERB_TEMPLATE_NEW;
  // RESTORE cleans FileName in place before fileRes_VerifyValues runs, so the cleaned name is the
  // one that gets checked.
  if (item->Verb == PB_VERB_RESTORE && vals.FileName) fileRes_CleanRestoreName(item->Index, const_cast<PutValue*>(vals.FileName));
  if (int code = fileRes_VerifyValues(item, vals, kind, restoreMode)) return code;
  switch (item->Verb) {
    case PB_VERB_EDIT:
      // An EDIT never takes a file: a waiting upload is removed and the edit is refused.
      if (FileUtils_FileExists(fileRes_Upload().c_str())) {
        FileUtils_RemoveFile(fileRes_Upload().c_str());
        return PB_RESULT_ACCESS;
      }
      // EDIT may not change FileName or Type; any other column goes through.
      return vals.FileName || vals.HasType ? PB_RESULT_ACCESS : PB_RESULT_OK;
    case PB_VERB_NEW: return fileRes_VerifyNew(vals);
    case PB_VERB_CMD: return fileRes_VerifyCmd(item);
    case PB_VERB_RESTORE:
      if (!vals.Name || !vals.FileName || !vals.HasType) return PB_RESULT_MISSING;
      return fileRes_VerifyTarget(vals.Type, vals.FileName->Value.Text);
    case PB_VERB_TEMPLATE_NEW: {
      if (!vals.Name || !vals.FileName || !vals.HasType) return PB_RESULT_MISSING;
      if (!fileRes_IsApplicationKind(vals.Type)) return PB_RESULT_VALUES;
      char resolved[FILERES_FILENAME_SIZE];
      // For TEMPLATE_NEW the resolved path replaces the sent FileName in the item, so later steps
      // see only the resolved name.
      if (fileRes_ResolveTemplateFileName(vals.FileName->Value.Text, resolved, sizeof resolved) != 0) return PB_RESULT_FAILED;
      PBReqPutParser_SetValue(item, FILERES_COL_FILENAME, PB_ALLOC_POOL, resolved);
      return 0;
    }
    default: return 0;
  }
}

// Gives up a NEW whose row is in the database and in the table: neither stays behind.
int fileRes_DropNew(int index, int code) {
  // The database row goes first, then the table record and its file. The given code is passed
  // back, so callers can write return fileRes_DropNew(...).
  fileRes_DeleteRow(index);
  FileRes_FreeAndDeleteFile(index);
  return code;
}

int fileRes_NewRow(PutRequestItem* item) {
  int slot = 1;
  while (slot <= FILERES_MAX && fileRes_Table[slot]) slot++;
  FileRes* rec = slot <= FILERES_MAX ? fileRes_Create(slot) : nullptr;
  if (!rec) return PB_RESULT_CREATE;
  // The item takes the slot as its index before the database write, which stores the row under
  // that index. On failure both the record and the index are reset.
  item->Index = slot;
  if (PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) != 0 || PBDBHandler_WriteReq(DBINTERF_PARBANK, "FILERES", item) != 0) {
    fileRes_Free(slot);
    item->Index = 0;
    return PB_RESULT_CREATE;
  }
  // The table is filled only after the database write succeeds, so a failed write leaves no record
  // with values.
  fileRes_CopyValues(rec, item);
  return 0;
}

int fileRes_New(PutRequestItem* item) {
  FileResItemValues vals = fileRes_ReadValues(item);
  int kind = vals.HasType ? vals.Type : FILERES_TYPE_NONE;
  // A new logotype first deletes every existing logotype row, so at most one remains. If any of
  // those deletes fails, the NEW stops before its own row exists.
  if (kind == FILERES_TYPE_LOGOTYPE && FileRes_DeleteAllOfType(FILERES_TYPE_LOGOTYPE) < 0) return PB_RESULT_FAILED;
  if (vals.WithUpload && (kind == FILERES_TYPE_TEMPLATE || kind == FILERES_TYPE_BACKUP)) {
    char description[FILERES_DESCRIPTION_SIZE];
    // For template and backup uploads, a description read from the archive is added to the item.
    // When it cannot be read, the item keeps whatever Description it had.
    if (fileRes_ReadFileResDescFromBackupfile(fileRes_Upload().c_str(), description, sizeof description) == 0)
      PBReqPutParser_AddValueToRequest(item, FILERES_COL_DESCRIPTION, PB_ALLOC_POOL, description);
  }
  if (int code = fileRes_NewRow(item)) return code;
  int index = item->Index;
  FileRes* rec = fileRes_Valid(index);
  char path[FILEUTILS_PATH_MAX];
  // The path is built from the record's FileName, which is set only by fileRes_CopyValues in
  // fileRes_NewRow. From here on, every failure must also undo the row through fileRes_DropNew.
  if (fileRes_TargetPath(kind, rec->FileName, path, sizeof path) != 0) return fileRes_DropNew(index, PB_RESULT_FAILED);
  if (FileUtils_MakeParentDirs(path) != 0) return fileRes_DropNew(index, PB_RESULT_FAILED);
  // A TEMPLATE_NEW row ends here, with its folders made and no upload moved.
  if (item->Verb == PB_VERB_TEMPLATE_NEW) return 0;

  if (!vals.WithUpload) {
    if (kind != FILERES_TYPE_TEMPLATE && kind != FILERES_TYPE_BACKUP) return fileRes_DropNew(index, PB_RESULT_VALUES);
    // Without an upload, status 1 is set only when a file already lies at the target path.
    if (FileUtils_FileExists(path)) FileRes_SetStatus(index, 1);
    return 0;
  }
  // Archives, images and packets change folders by rename; the other kinds are copied with their
  // times and the upload removed. Either way only a regular file moves: a link planted as the
  // upload is neither followed nor carried into the folder.
  bool rename = kind == FILERES_TYPE_IMAGE || kind == FILERES_TYPE_TEMPLATE || kind == FILERES_TYPE_BACKUP ||
                kind == FILERES_TYPE_SYMBOLLIB || kind == FILERES_TYPE_LOGOTYPE || kind == FILERES_TYPE_EXPMODPACKET;
  std::string upload = fileRes_Upload();
  if ((rename ? FileUtils_RenameRegularFile(upload.c_str(), path)
              : FileUtils_ReplaceWithRegularFile(upload.c_str(), path)) != 0)
    return fileRes_DropNew(index, PB_RESULT_FAILED);
  // A symbol library is marked pending only once its file lies in the folder.
  if (kind == FILERES_TYPE_SYMBOLLIB) fileRes_SetSymbolLibPending(rec);

  const FileResDeps& ops = fileRes_Ops();
  // parsed starts at 1, so kinds without a parser succeed. A parser result below 1 removes the
  // row, the database row and the file that was just moved in.
  int parsed = 1;
  switch (kind) {
    case FILERES_TYPE_TEMPLATE:
    // Templates and backups skip the parsers; a non-zero result from FileRes_SetStatus counts as
    // success.
    case FILERES_TYPE_BACKUP: return FileRes_SetStatus(index, 1) ? PB_RESULT_OK : PB_RESULT_FAILED;
    case FILERES_TYPE_SENSORDEF: parsed = ops.SensorTypeDef_LoadFile(path, 0); break;
    case FILERES_TYPE_HOLIDAYS: parsed = ops.Holiday_ParseFile(path, index, 1, 1); break;
    case FILERES_TYPE_EXPMODPACKET: parsed = ops.ExpModPacket_ParseFile(path, index, 1, vals.Force); break;
    default: break;
  }
  return parsed < 1 ? fileRes_DropNew(index, PB_RESULT_BAD_CONTENT) : 0;
}

int fileRes_Delete(PutRequestItem* item) {
  FileRes* rec = fileRes_Valid(item->Index);
  if (!rec) return PB_RESULT_INDEX;
  const FileResDeps& ops = fileRes_Ops();
  char path[FILEUTILS_PATH_MAX];
  // The path is needed for sensor definitions and packets. For holiday lists the row's FileName is
  // used instead.
  bool havePath = FileRes_GetFullPath(item->Index, path, sizeof path) == 0;
  switch (rec->Type) {
    case FILERES_TYPE_SENSORDEF:
      if (!havePath || ops.SensorTypeDef_Free(ops.SensorTypeDef_FindByFile(path)) != 0) return PB_RESULT_FAILED;
      break;
    case FILERES_TYPE_HOLIDAYS: {
      int list = ops.Holiday_FindByFileName(rec->FileName);
      if (list > 0 && ops.Holiday_Delete(list) != 0) return PB_RESULT_FAILED;
      break;
    }
    case FILERES_TYPE_EXPMODPACKET: {
      if (!havePath) return PB_RESULT_FAILED;
      std::string manifest = path;
      // The manifest lies next to the archive. For example, ".../p.tar.gz" gives ".../p.json",
      // using the last ".tar.gz" in the path. A missing manifest is not an error.
      size_t at = manifest.rfind(".tar.gz");
      if (at != std::string::npos) {
        manifest.replace(at, 7, ".json");
        if (FileUtils_FileExists(manifest.c_str()) && FileUtils_RemoveFile(manifest.c_str()) != 0) return PB_RESULT_FAILED;
      }
      int packet = ops.ExpModPacket_FindByFileRes(item->Index, 0);
      if (packet > 0 && ops.ExpModPacket_Delete(packet) != 0) return PB_RESULT_FAILED;
      break;
    }
    default: break;
  }
  // The loaded content is dropped before the row. If the database delete fails, the record and its
  // file stay in the table.
  if (fileRes_DeleteRow(item->Index) != 0) return PB_RESULT_FAILED;
  return FileRes_FreeAndDeleteFile(item->Index) == 0 ? PB_RESULT_OK : PB_RESULT_FAILED;
}

int fileRes_Cmd(PutRequestItem* item) {
  // Only the item's first value is read as the command.
  if (!item->Values || item->Values->ColumnId != FILERES_COL_CMD) return PB_RESULT_UNKNOWN_CMD;
  FileRes* rec = fileRes_Valid(item->Index);
  if (!rec) return PB_RESULT_INDEX;
  const char* text = item->Values->Value.Text;
  char newName[FILERES_FILENAME_SIZE] = "";
  if (rec->Type == FILERES_TYPE_IMAGE && strncmp(text, "UPDATE=", 7) == 0) {
    if (int code = fileRes_ReadNewImageName(item->Index, text, newName)) return code;
    // After its name has been checked, an image UPDATE=<name> runs as a plain UPDATE, with the new
    // name kept in newName.
    text = "UPDATE";
  }
  if (strcmp(text, "UPDATE") != 0) return PB_RESULT_UNKNOWN_CMD;
  std::string upload = fileRes_Upload();
  if (!fileRes_UploadWaits()) return PB_RESULT_NO_UPLOAD;
  char path[FILEUTILS_PATH_MAX];
  if (fileRes_TargetPath(rec->Type, rec->FileName, path, sizeof path) != 0) return PB_RESULT_FAILED;
  // A target file without the owner's write bit is refused before anything is replaced.
  if ((FileUtils_GetMode(path) & S_IWUSR) == 0) return PB_RESULT_ACCESS;
  // The new content takes the old file's place in one rename: a copy that fails (a full disk,
  // a blocked temporary name) leaves the old file and the row as they were.
  if (FileUtils_ReplaceWithRegularFile(upload.c_str(), path) != 0) return PB_RESULT_FAILED;

  const FileResDeps& ops = fileRes_Ops();
  switch (rec->Type) {
    case FILERES_TYPE_IMAGE: {
      // A plain image UPDATE keeps its name, so only the content changes.
      if (!newName[0]) break;
      char target[FILEUTILS_PATH_MAX];
      if (fileRes_TargetPath(FILERES_TYPE_IMAGE, newName, target, sizeof target) != 0 ||
          FileUtils_Rename(path, target) != 0)
        return PB_RESULT_FAILED;
      // The row must keep naming the file: a name that cannot be written moves the file back.
      if (FileRes_EditColumn(item->Index, FILERES_COL_FILENAME, newName) != 0) {
        // If the FileName cannot be written, the file is moved back to its old name. The new
        // content stays in place.
        FileUtils_Rename(target, path);
        return PB_RESULT_FAILED;
      }
      // The name loses its last extension; a name that is nothing but an extension keeps it.
      char* dot = strrchr(newName, '.');
      if (dot && dot != newName) *dot = '\0';
      if (FileRes_EditColumn(item->Index, FILERES_COL_NAME, newName) != 0) return PB_RESULT_FAILED;
      break;
    }
    case FILERES_TYPE_SENSORDEF:
      if (ops.SensorTypeDef_LoadFile(path, 1) < 1) return PB_RESULT_FAILED;
      break;
    case FILERES_TYPE_HOLIDAYS: {
      int list = ops.Holiday_ParseFile(path, item->Index, 1, 0);
      if (list < 1) return PB_RESULT_FAILED;
      // The list number returned by the parser is used to refresh the schedules.
      ops.Holiday_RefreshSchedules(list);
      break;
    }
    case FILERES_TYPE_EXPMODPACKET:
      if (ops.ExpModPacket_ParseFile(path, item->Index, 1, 0) < 1) return PB_RESULT_FAILED;
      break;
    case FILERES_TYPE_SYMBOLLIB: fileRes_SetSymbolLibPending(rec); break;
    default: break;
  }
  return 0;
}

}  // namespace

// After the verb policy: a file another resource uses is not deleted, nor is a sensor definition
// a channel still reads or a holiday list a schedule still names; a file in use is updated only
// once its user has accepted its content.
int fileRes_ExtraAccess(const PutRequestItem* item, int* code) {
  const FileRes* rec = fileRes_Valid(item->Index);
  const FileResDeps& ops = fileRes_Ops();
  bool refused = false;
  if (item->Verb == PB_VERB_DELETE) {
    // DELETE is refused when the row is missing or flagged IN_USE. A sensor definition is also
    // refused while a channel still reads it (the unused check returns 0), and a holiday list
    // while a schedule names it. If the definition's path or number cannot be found, def stays at
    // or below 0 and nothing is refused on that ground.
    refused = !rec || (rec->Flags & FILERES_FLAG_IN_USE);
    if (!refused && rec->Type == FILERES_TYPE_SENSORDEF) {
      char path[FILEUTILS_PATH_MAX];
      int def = FileRes_GetFullPath(item->Index, path, sizeof path) == 0 ? ops.SensorTypeDef_FindByFile(path) : -1;
      refused = def > 0 && ops.IOChannel_IsSensorTypeDefUnused(def) == 0;
    }
    if (!refused && rec->Type == FILERES_TYPE_HOLIDAYS) {
      int list = ops.Holiday_FindByFileName(rec->FileName);
      refused = list > 0 && ops.Holiday_IsUsedBySchedule(list);
    }
  } else if (item->Verb == PB_VERB_CMD) {
    // CMD is refused when the row is missing, or when it is IN_USE and not yet flagged PARSED.
    // Other verbs are never refused here.
    refused = !rec || ((rec->Flags & FILERES_FLAG_IN_USE) && !(rec->Flags & FILERES_FLAG_PARSED));
  }
  if (!refused) return 0;
  *code = PB_RESULT_ACCESS;
  return -1;
}

// Worked cases: "app/main.js" is accepted for a script but refused for an image (a slash). "a..b",
// "a//b", "dir/" and "/x" are refused, and so is "x.PhP" because the comparison ignores letter
// case. An empty name returns 1.
int fileRes_IsFileNameAccepted(const char* name, int kind) {
  if (!name || name[0] == '/') return 0;
  bool slashes = fileRes_IsApplicationKind(kind);  // application files carry their folders
  for (const char* p = name; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' ? !slashes : !(isalnum(c) || c == '.' || c == '-' || c == '_')) return 0;
    // No character may follow an equal "." or "/", which also keeps ".." out of a name.
    if ((c == '.' || c == '/') && p[1] == c) return 0;
  }
  size_t len = strlen(name);
  if (len && name[len - 1] == '/') return 0;
  const char* ext = strrchr(name, '.');
  // Only the text from the last dot on is compared with the executable endings.
  if (ext)
    for (const char* bad : fileRes_ExecutableEndings)
      if (strcasecmp(ext, bad) == 0) return 0;
  return 1;
}

int FileRes_PutVerify(PutRequestItem* item, int* code) {
  *code = item ? fileRes_Verify(item) : PB_RESULT_FAILED;
  return *code;
}

int FileRes_PutNew(PutRequestItem* item, int* code) {
  *code = item ? fileRes_New(item) : PB_RESULT_FAILED;
  // A failed NEW resets the index here as well, because fileRes_DropNew leaves item->Index set to
  // the slot it freed.
  if (item && *code) item->Index = 0;
  return *code;
}

int FileRes_PutEdit(PutRequestItem* item, int* code) {
  FileRes* rec = item ? fileRes_Valid(item->Index) : nullptr;
  // The code here is -1, not a PB_RESULT value. The database is written first, and the record is
  // copied only after that write succeeds.
  if (!rec || !item->Values || PBDBHandler_WriteReq(DBINTERF_PARBANK, "FILERES", item) != 0) {
    *code = -1;
    return -1;
  }
  fileRes_CopyValues(rec, item);
  *code = 0;
  return 0;
}

int FileRes_PutDelete(PutRequestItem* item, int* code) {
  *code = item ? fileRes_Delete(item) : PB_RESULT_INDEX;
  return *code;
}

int FileRes_PutCmd(PutRequestItem* item, int* code) {
  *code = item ? fileRes_Cmd(item) : PB_RESULT_UNKNOWN_CMD;
  return *code;
}

int FileRes_Delete(int index) {
  // The DELETE is built on the heap and handed straight to FileRes_PutDelete, so fileRes_Verify
  // and fileRes_ExtraAccess do not run.
  PutRequestItem* item = PBReqPutParser_NewRequest(fileRes_Columns, index, PB_VERB_DELETE, PB_ALLOC_HEAP);
  if (!item) return -1;
  int code = 0;
  FileRes_PutDelete(item, &code);
  PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  return code == 0 ? 0 : -1;
}

int FileRes_DeleteAllOfType(int kind) {
  int deleted = 0;
  bool failed = false;
  for (int i = 1; i <= FILERES_MAX; i++) {
    const FileRes* rec = fileRes_Valid(i);
    if (!rec || rec->Type != kind) continue;
    if (FileRes_Delete(i) == 0)
      deleted++;
    else
      failed = true;
  }
  // Every row of the kind is tried, even after a failure. With three rows of which one fails, two
  // are gone and the result is -1.
  return failed ? -1 : deleted;
}

int FileRes_ChainDelete(int index, PutRequestItem** current) {
  // A row whose DeleteMark already equals the current mark is queued only once, and still counts
  // as success (1). The result is 0 only when there is no current item or the request cannot be
  // made.
  int mark = ParBank_GetDeleteMark();
  if (!current || !*current) return 0;
  FileRes* rec = fileRes_Valid(index);
  if (!rec || rec->DeleteMark == mark) return 1;
  rec->DeleteMark = mark;
  PutRequestItem* item = PBReqPutParser_NewRequest(fileRes_Columns, index, PB_VERB_DELETE, PB_ALLOC_POOL);
  if (!item) return 0;
  FileRes_SetCallbacks(item);
  // The new DELETE is linked directly after *current, and *current moves on to it, so the next
  // chained delete follows it in order.
  item->Next = (*current)->Next;
  (*current)->Next = item;
  *current = item;
  return 1;
}

int FileRes_EditColumn(int index, int column, const char* text) {
  FileRes* rec = fileRes_Valid(index);
  if (!rec || !text) return -1;
  PutRequestItem* item = PBReqPutParser_NewRequest(fileRes_Columns, index, PB_VERB_EDIT, PB_ALLOC_HEAP);
  bool ok = item && PBReqPutParser_AddValueToRequest(item, column, PB_ALLOC_HEAP, text) &&
            PBDBHandler_WriteReq(DBINTERF_PARBANK, "FILERES", item) == 0;
  // The record takes the value only after the database write succeeds; the request is freed on
  // both paths.
  if (ok) fileRes_CopyValues(rec, item);
  PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  return ok ? 0 : -1;
}
