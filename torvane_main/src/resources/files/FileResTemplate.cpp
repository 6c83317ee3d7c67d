// File resources in application templates. A template carries no FILERES items of its own: the
// script and graph of an application, and the images of presentation objects, travel as small
// FILERES blocks inside the rows that use them, and the files lie in the template's working folder.
// Here the blocks are written and read, the files copied in while a template is made and copied
// back (with new rows) while one is restored.
//
// A template archive comes from outside: every name read from a block is checked before it
// becomes a path, on both sides (the working folder it is read from and the folder it lands in).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Application.h"
#include "BackupRestoreState.h"
#include "DBInterf.h"
#include "FileResInternal.h"
#include "FileUtils.h"
#include "Log.h"
#include "PBDBHandler.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "RootPath.h"
#include "System.h"

namespace {

constexpr int fileResTmpl_PathSize = 2048;
constexpr int fileResTmpl_MaxPrefix = 1024;

bool fileResTmpl_IsAppKind(int kind) { return kind == FILERES_TYPE_SCRIPT || kind == FILERES_TYPE_GRAPH; }

// The block within room bytes (NUL included): its length, or -1 when it does not fit.
int fileResTmpl_PrintBlock(const FileRes* rec, const std::string& fileName, int offset, char* out, size_t room) {
  if (!out || room == 0) return -1;
  int n = snprintf(out, room,
                   "{\n\"FILERES\"[\n\"Name\"=\"%s\";\n\"Description\"=\"%s\";\n\"Type\"=%d;\n\"FileName\"=\"%s\";\n"
                   "\"FileNameOffset\"=%d;\n]}",
                   rec->Name, rec->Description, rec->Type, fileName.c_str(), offset);
  if (n < 0 || static_cast<size_t>(n) >= room) {
    out[0] = '\0';
    TVLOG_ERROR("The FILERES block of '%s' does not fit its %zu bytes!", rec->Name, room);
    return -1;
  }
  return n;
}

// One field "<name>"=<value>; of a block; p moves behind it.
bool fileResTmpl_Field(const char*& p, const char* name, std::string* text, int* number) {
  std::string key = std::string("\"") + name + "\"=";
  // The key must follow p directly, with no white space allowed before it.
  if (strncmp(p, key.c_str(), key.size()) != 0) return false;
  p += key.size();
  if (text) {
    if (*p != '"') return false;
    const char* end = strchr(p + 1, '"');
    if (!end) return false;
    text->assign(p + 1, end);
    // A text ends at the next quote, with no escapes. A text that contains ';' or ']' is refused.
    if (text->find_first_of(";]") != std::string::npos) return false;
    p = end + 1;
  } else {
    const char* start = p;
    if (*p == '-' || *p == '+') p++;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') p++;
    // At most 9 digits are accepted: 999999999 still fits a 32-bit int, and a tenth digit could
    // overflow it.
    if (p == digits || p - digits > 9) return false;  // no more than an int holds
    *number = static_cast<int>(strtol(start, nullptr, 10));
  }
  if (*p != ';') return false;
  p++;
  return true;
}

}  // namespace

bool fileRes_ReadTemplateBlock(const char* block, FileResTemplateBlock* out) {
  if (!block || *block != '{') return false;
  const char* p = block + 1;
  const char* open = strchr(p, '[');
  // Only "\"FILERES\"" may lie between "{" and "[". The five fields must then follow in this order
  // with nothing between them and "]}" must come last; out may be left partly filled when this
  // returns false.
  if (!open || std::string(p, open) != "\"FILERES\"") return false;
  p = open + 1;
  return fileResTmpl_Field(p, "Name", &out->Name, nullptr) &&
         fileResTmpl_Field(p, "Description", &out->Description, nullptr) &&
         fileResTmpl_Field(p, "Type", nullptr, &out->Type) &&
         fileResTmpl_Field(p, "FileName", &out->FileName, nullptr) &&
         fileResTmpl_Field(p, "FileNameOffset", nullptr, &out->FileNameOffset) && strncmp(p, "]}", 2) == 0;
}

namespace {

// A path below the template's working folder: relative, without "..", "//" or control characters.
bool fileResTmpl_IsInnerPath(const std::string& path) {
  // Any ".." is refused, even inside a single name such as "a..b", and so are a leading "/", "//",
  // control characters and backslashes.
  if (path.empty() || path[0] == '/' || path.find("..") != std::string::npos || path.find("//") != std::string::npos)
    return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

// The own name of a block's file: FileName from FileNameOffset on, which must lie inside it.
bool fileResTmpl_OwnName(const FileResTemplateBlock& b, std::string* out) {
  // Worked case: FileName "apps/x/main.js" with offset 7 gives "main.js". Because the offset must
  // lie inside FileName, the result is never empty, and it must contain no "/".
  if (b.FileNameOffset < 0 || static_cast<size_t>(b.FileNameOffset) >= b.FileName.size()) return false;
  *out = b.FileName.substr(static_cast<size_t>(b.FileNameOffset));
  return out->find('/') == std::string::npos;
}

// The row and its file go again; the database row too, which the slot alone would leave behind.
void fileResTmpl_Drop(int index) {
  fileRes_DeleteRow(index);
  FileRes_FreeAndDeleteFile(index);
}

}  // namespace

// ---- into a template -------------------------------------------------------------------------

int FileRes_CopyAppResToTemplate(int index, const char* dirPath, char* workDir, int size, char* out, size_t room) {
  const FileRes* rec = fileRes_Valid(index);
  if (!rec || !fileResTmpl_IsAppKind(rec->Type)) {
    TVLOG_ERROR("Invalid file resource type %d!", rec ? rec->Type : -1);
    return -1;
  }
  if (!dirPath || !workDir || !out || size < 1) return -1;
  char source[fileResTmpl_PathSize];
  if (fileRes_ExistingSource(index, source, sizeof source) != 0) return -1;
  std::string own = fileRes_OwnFileName(index, rec);
  if (own.empty()) return -1;
  std::string work = workDir;
  // The parts are joined as they are. For example, "/w/" + "apps/" + "main.js" gives
  // "/w/apps/main.js"; the block records "apps/main.js" with offset 5.
  std::string target = work + dirPath + own;
  // size includes the NUL, so a path of exactly size characters is already too long.
  if (static_cast<int>(target.size()) >= size) {
    TVLOG_ERROR("Error template file path is to long, more than %d bytes!", size);
    return -1;
  }
  // The block first: a file whose block does not fit is not copied.
  int n = fileResTmpl_PrintBlock(rec, std::string(dirPath) + own, static_cast<int>(strlen(dirPath)), out, room);
  if (n < 0 || fileRes_CopyFile(source, target.c_str(), FileResCopy::Out) != 0) return -1;
  return n;
}

int FileRes_CopyImageToTemplate(int index, char* workDir, int size, char* out, size_t room) {
  const FileRes* rec = fileRes_Valid(index);
  if (!rec || rec->Type != FILERES_TYPE_IMAGE) {
    TVLOG_ERROR("FileRes(%d) is not an image!", index);
    return -1;
  }
  if (!workDir || !out || size < 1) return -1;
  char source[fileResTmpl_PathSize] = "";
  if (FileRes_GetFullPath(index, source, sizeof source) != 0 || !FileUtils_FileExists(source)) {
    TVLOG_ERROR("Error FileRes file '%s' does not exist!", source);
    return -1;
  }
  int offset = rec->FileNameOffset;
  // An offset outside FileName falls back to 0, which means the whole FileName.
  if (offset < 0 || static_cast<size_t>(offset) >= strlen(rec->FileName)) offset = 0;
  std::string own = rec->FileName + offset;
  std::string work = workDir;
  std::string name = own;
  // While the name is taken in images/, prefixes "img1_", "img2_" and so on are tried, up to 1024
  // of them. For example, "logo.png" becomes "img1_logo.png".
  for (int n = 1; FileUtils_FileExists((work + "images/" + name).c_str()); n++) {
    if (n > fileResTmpl_MaxPrefix) {
      TVLOG_ERROR("To many files with file name '%s' in template directory '%s'!", own.c_str(), work.c_str());
      return -1;
    }
    name = "img" + std::to_string(n) + "_" + own;
  }
  std::string target = work + "images/" + name;
  if (static_cast<int>(target.size()) >= size) {
    TVLOG_ERROR("Error template file path is to long, more than %d bytes!", size);
    return -1;
  }
  int prefix = static_cast<int>(name.size() - own.size());
  // The offset skips "images/" (7) and the prefix. For example, "img1_" gives 7 + 5 = 12, which
  // points at "logo.png".
  int n = fileResTmpl_PrintBlock(rec, "images/" + name, 7 + prefix, out, room);
  if (n < 0 || fileRes_CopyFile(source, target.c_str(), FileResCopy::Out) != 0) return -1;
  return n;
}

// ---- out of a template -----------------------------------------------------------------------

int fileRes_CreateForTemplateFile(int kind, const char* name, const char* description, const char* fileName,
                                  int offset) {
  if ((!fileResTmpl_IsAppKind(kind) && kind != FILERES_TYPE_IMAGE) || !name || !description || !fileName) return -1;
  int slot = 1;
  while (slot <= FILERES_MAX && fileRes_Table[slot]) slot++;
  if (slot > FILERES_MAX) return -1;
  std::string chosen = fileName;
  char path[fileResTmpl_PathSize];
  if (!fileRes_IsFileNameAccepted(chosen.c_str(), kind) || chosen.size() > FILERES_FILENAME_SIZE - 2 ||
      fileRes_TargetPath(kind, chosen.c_str(), path, sizeof path) != 0)
    return -1;
  // An existing target refuses an application file. An image instead gets the first free "img<n>_"
  // prefix, and its offset grows by the prefix length: "a.png" taken and "img1_a.png" free gives
  // offset + 5.
  if (FileUtils_FileExists(path)) {
    if (kind != FILERES_TYPE_IMAGE) return -1;
    std::string own = fileName;
    int n = 1;
    for (;; n++) {
      if (n > fileResTmpl_MaxPrefix) return -1;
      chosen = "img" + std::to_string(n) + "_" + own;
      if (chosen.size() > FILERES_FILENAME_SIZE - 2 || fileRes_TargetPath(kind, chosen.c_str(), path, sizeof path) != 0)
        return -1;
      if (!FileUtils_FileExists(path)) break;
    }
    offset += static_cast<int>(chosen.size() - own.size());
  }
  if (strlen(name) > FILERES_NAME_SIZE - 1 || strlen(description) > FILERES_DESCRIPTION_SIZE - 1) return -1;
  FileRes* rec = fileRes_Create(slot);
  if (!rec) return -1;
  // The verb is TEMPLATE_NEW while a template restore runs, and NEW otherwise.
  uint32_t verb = fileRes_Ops().System_IsTemplateRestoreRunning() ? PB_VERB_TEMPLATE_NEW : PB_VERB_NEW;
  PutRequestItem* item = PBReqPutParser_NewRequest(fileRes_Columns, slot, verb, PB_ALLOC_HEAP);
  bool ok = item && PBReqPutParser_AddValueToRequest(item, FILERES_COL_NAME, PB_ALLOC_HEAP, name) &&
            PBReqPutParser_AddValueToRequest(item, FILERES_COL_DESCRIPTION, PB_ALLOC_HEAP, description) &&
            PBReqPutParser_AddIntValue(item, FILERES_COL_TYPE, PB_ALLOC_HEAP, kind) &&
            PBReqPutParser_AddValueToRequest(item, FILERES_COL_FILENAME, PB_ALLOC_HEAP, chosen.c_str()) &&
            PBReqPutParser_AddIntValue(item, FILERES_COL_FILENAMEOFFSET, PB_ALLOC_HEAP, offset) &&
            PBReqPutParser_AddDefaultValues(item, PB_ALLOC_HEAP) == 0;
  if (ok) {
    // The record is filled before the database write, and a failed write frees the slot again.
    fileRes_CopyValues(rec, item);
    ok = PBDBHandler_WriteReq(DBINTERF_PARBANK, "FILERES", item) == 0;
  }
  if (item) PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  if (!ok) {
    fileRes_Free(slot);
    return -1;
  }
  return slot;
}

int fileRes_CopyGraphWithNewIdentifier(const char* source, const char* target, const char* identifier) {
  int64_t size = FileUtils_GetSize(source);
  // An empty or unreadable file, or a missing identifier, gives 1. The results are 0 for done, 1
  // for an error and 2 for a full file system.
  if (size <= 0 || !identifier) return 1;
  std::string text(static_cast<size_t>(size), '\0');
  FILE* in = fopen(source, "rb");
  if (!in) return 1;
  bool read = fread(text.data(), 1, text.size(), in) == text.size();
  fclose(in);
  if (!read) return 1;
  // The value of a key line: "\n\"KEY\"", white space, ":", white space and a quoted text on the line.
  auto value = [&](const char* key, size_t from, size_t* open, size_t* close) {
    size_t at = text.find(key, from);
    if (at == std::string::npos) return false;
    size_t eol = text.find('\n', at + 1);
    if (eol == std::string::npos) return false;
    size_t p = at + strlen(key);
    while (p < eol && (text[p] == ' ' || text[p] == '\t')) p++;
    if (p >= eol || text[p] != ':') return false;
    p++;
    while (p < eol && (text[p] == ' ' || text[p] == '\t')) p++;
    if (p >= eol || text[p] != '"') return false;
    size_t end = text.find('"', p + 1);
    // The closing quote must lie on the key's own line.
    if (end == std::string::npos || end > eol) return false;
    *open = p;
    *close = end;
    return true;
  };
  size_t idOpen, idClose, typeOpen, typeClose;
  // The first IDENTIFIER line is used, then the first TYPE line after it.
  if (!value("\n\"IDENTIFIER\"", 0, &idOpen, &idClose) || !value("\n\"TYPE\"", idClose, &typeOpen, &typeClose)) return 1;
  // Only the texts between the quotes are replaced. For example, "IDENTIFIER" : "old" becomes
  // "IDENTIFIER" : "new", and TYPE becomes MAINAPPLICATION when the template's parent application
  // is 1, SUBAPPLICATION otherwise.
  std::string out = text.substr(0, idOpen + 1) + identifier + text.substr(idClose, typeOpen + 1 - idClose) +
                    (System_GetTemplateParentAppIndex() == 1 ? "MAINAPPLICATION" : "SUBAPPLICATION") +
                    text.substr(typeClose);
  if (FileUtils_MakeParentDirs(target) != 0) return errno == ENOSPC ? 2 : 1;
  // O_EXCL makes an existing target an error (1) instead of overwriting it.
  int fd = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == ENOSPC ? 2 : 1;
  ssize_t written = write(fd, out.data(), out.size());
  // errno is saved before fsync and close can change it, so that a full disk is still reported as
  // 2.
  int err = errno;
  fsync(fd);
  close(fd);
  if (written != static_cast<ssize_t>(out.size())) {
    unlink(target);
    return err == ENOSPC ? 2 : 1;
  }
  chmod(target, 0644);
  return 0;
}

int fileRes_CopyAppResFromTemplate(int index, const char* source, const char* identifier) {
  const FileRes* rec = fileRes_Valid(index);
  if (!rec || !fileResTmpl_IsAppKind(rec->Type)) {
    TVLOG_ERROR("Invalid file resource type %d", rec ? rec->Type : -1);
    return -1;
  }
  // A new identifier is written only into graphs; any other kind with an identifier is refused.
  if (identifier && rec->Type != FILERES_TYPE_GRAPH) {
    TVLOG_ERROR("The identifier can not be changed when the type is %d", rec->Type);
    return -1;
  }
  char target[fileResTmpl_PathSize];
  if (FileRes_GetFullPath(index, target, sizeof target) != 0) {
    TVLOG_ERROR("Error, could not get path and file name from FileRes[%d]", index);
    return -1;
  }
  if (!identifier)
    return fileRes_CopyFile(source, target, FileResCopy::FromTemplate) == 0 ? 0 : -1;
  int rc = fileRes_CopyGraphWithNewIdentifier(source, target, identifier);
  if (rc == 2) TVLOG_ERROR("File system is full, could not copy from '%s' to '%s'", source, target);
  if (rc == 1) TVLOG_ERROR("Error copying from '%s' to '%s'", source, target);
  return rc == 0 ? 0 : -1;
}

int FileRes_CreateAppResFromTemplate(const char* block, int kind, const char* dirPath, const char* identifier) {
  FileResTemplateBlock b;
  if (!fileResTmpl_IsAppKind(kind) || !block || !dirPath || !fileRes_Ops().System_IsTemplateRestoreRunning() ||
      !fileRes_ReadTemplateBlock(block, &b))
    return -1;
  const char* work = System_GetBackupRestoreBaseDir();
  std::string own;
  // The block's FileName is checked as an inner path before it is joined to the working folder.
  if (!work || !fileResTmpl_OwnName(b, &own) || !fileResTmpl_IsInnerPath(b.FileName)) return -1;
  std::string fileName = std::string(dirPath) + own;
  // The new row's file name is dirPath followed by the block's own name, with offset 0.
  int index = fileRes_CreateForTemplateFile(kind, b.Name.c_str(), b.Description.c_str(), fileName.c_str(), 0);
  if (index < 1) return -1;
  std::string source = std::string(work) + b.FileName;
  if (fileRes_CopyAppResFromTemplate(index, source.c_str(), identifier) != 0) {
    // A failed copy takes the new row, its database row and its file away again.
    fileResTmpl_Drop(index);
    return -1;
  }
  return index;
}

int fileRes_CopyImageToFileRes(int index, const char* source) {
  const FileRes* rec = fileRes_Valid(index);
  if (!rec || rec->Type != FILERES_TYPE_IMAGE) {
    TVLOG_ERROR("Invalid file resource type %d", rec ? rec->Type : -1);
    return -1;
  }
  char target[fileResTmpl_PathSize];
  if (FileRes_GetFullPath(index, target, sizeof target) != 0) return -1;
  return fileRes_CopyFile(source, target, FileResCopy::Image) == 0 ? 0 : -1;
}

int FileRes_CreateImageResFromTemplate(const char* block, int objectKind) {
  FileResTemplateBlock b;
  // The block's Type decides the kind. fileRes_CreateForTemplateFile refuses anything that is not
  // an application file or an image.
  if (objectKind != 102 || !block || !fileRes_Ops().System_IsTemplateRestoreRunning() ||
      !fileRes_ReadTemplateBlock(block, &b))
    return -1;
  std::string own;
  if (!fileResTmpl_OwnName(b, &own) || !fileResTmpl_IsInnerPath(b.FileName)) return -1;
  // Only the own name is kept, so the image lands directly in the image folder.
  int index = fileRes_CreateForTemplateFile(b.Type, b.Name.c_str(), b.Description.c_str(), own.c_str(), 0);
  if (index < 1) return -1;
  const char* work = System_GetBackupRestoreBaseDir();
  if (!work || fileRes_CopyImageToFileRes(index, (std::string(work) + b.FileName).c_str()) != 0) {
    fileResTmpl_Drop(index);
    return -1;
  }
  return index;
}

void FileRes_DropTemplateFile(int index) {
  if (fileRes_Valid(index)) fileResTmpl_Drop(index);
}

// ---- template paths of files -------------------------------------------------------------------

int fileRes_ResolveTemplateFileName(const char* name, char* out, size_t size) {
  if (!name || !out || size < 1) return -1;
  size_t length = strlen(name);
  const char* slash = strrchr(name, '/');
  // The name must contain a "/", and be 1 to 2047 characters long.
  if (length < 1 || length > 2047 || !slash) return -1;
  std::string dir(name, slash);
  std::string own = slash + 1;
  size_t open = dir.find('(');
  if (open == std::string::npos) return -1;
  // A folder that does not begin with exactly "TEMPLATE_ROOT(" (open at 13, the length of
  // "TEMPLATE_ROOT") is copied out unchanged. A name with no "(" in its folder at all is refused.
  if (dir.compare(0, open, "TEMPLATE_ROOT") != 0 || open != 13) {
    if (length >= size) return -1;
    memcpy(out, name, length + 1);
    return 0;
  }
  // Resolution starts at the template's root application, which must be above 1. The text inside
  // the parentheses is not read.
  int app = System_GetTemplateRootAppIndex();
  size_t close = dir.find(')', open);
  if (app <= 1 || close == std::string::npos) return -1;
  size_t p = close + 1;
  // Worked case: "TEMPLATE_ROOT(x)/A/B/main.js" looks up A below the root application, then B
  // below A. The result is B's folder followed by "main.js"; any step that finds no application
  // fails.
  if (p < dir.size()) {
    if (dir[p] != '/') return -1;
    p++;
    while (p <= dir.size()) {
      size_t next = dir.find('/', p);
      std::string id = dir.substr(p, next == std::string::npos ? std::string::npos : next - p);
      app = Application_FindByIdentifier(id.c_str(), app);
      if (app <= 1) return -1;
      if (next == std::string::npos) break;
      p = next + 1;
    }
  }
  char path[fileResTmpl_PathSize];
  if (Application_GetDirPath(app, path, sizeof path) < 0) return -1;
  std::string full = std::string(path) + own;
  if (full.size() >= size) return -1;
  memcpy(out, full.c_str(), full.size() + 1);
  return 0;
}
