// File resources: the table of records, registration with the parameter bank, the load at start,
// reads and the accessors other resources call.
#include "FileRes.h"

#include <semaphore.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "CountingSemaphore.h"
#include "DBInterf.h"
#include "Deps.h"
#include "ExpModPacket.h"
#include "FileResInternal.h"
#include "FileUtils.h"
#include "Holiday.h"
#include "IOChannel.h"
#include "Log.h"
#include "Memory.h"
#include "Mutex.h"
#include "MutexNouveau.h"
#include "PBDBHandler.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "RootPath.h"
#include "ScriptMemPool.h"
#include "ScriptObject.h"
#include "SensorTypeDef.h"
#include "BackupRestoreState.h"

// Records are held by index 1..FILERES_MAX, and slot 0 is unused. fileRes_Create stores into a
// slot under FileResLock, and fileRes_Free releases through ResourceSlot_Release with that lock
// type.
FileRes* fileRes_Table[FILERES_MAX + 1];
// Taken through FileResLock around writes of table slots and of the FileName, Type and
// SymbolLibStatus fields.
pthread_mutex_t fileRes_UpdateMutex;
// Set to 1 to ask for a symbol-library update, when a library row turns pending or a library file
// is deleted; FileRes_Init resets it to 0.
int fileRes_UpdateRequest;
const char fileRes_UploadFile[] = "/usr/local/www/default/upload/upload.bin";
const char fileRes_FilesDir[] = "/usr/local/www/default/files";

namespace {
// Short names for the two backup flags used in the column table.
constexpr uint32_t A = PB_COLFLAG_BACKUP_A;
constexpr uint32_t B = PB_COLFLAG_BACKUP_B;
}  // namespace

// STORE_BOTH columns are the ones the FILERES table keeps, and STORE_MEM columns are made by
// fileRes_GetColumnValue. The STORE_NONE columns (NoUpload, Force, Cmd and Cnt) only come with
// requests, and fileRes_PrintColumn prints nothing for them. FileName alone carries the reference
// flag and backup B.
const ColumnDef fileRes_Columns[] = {
    PB_Column(FILERES_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(FILERES_COL_NAME, "Name", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(FILERES_COL_DESCRIPTION, "Description", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(FILERES_COL_TYPE, "Type", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(FILERES_COL_BASEDIR, "BaseDir", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultPtr(""), A),
    PB_Column(FILERES_COL_WEBBASEDIR, "WebBaseDir", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultPtr(""), A),
    PB_Column(FILERES_COL_FILENAME, "FileName", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultPtr(""),
              PB_COLFLAG_REFERENCE | B),
    PB_Column(FILERES_COL_FILENAMEOFFSET, "FileNameOffset", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(0),
              A),
    PB_Column(FILERES_COL_FILESIZE, "FileSize", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(FILERES_COL_FILEMODIFYTIME, "FileModifyTime", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              A),
    PB_Column(FILERES_COL_STATUS, "Status", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(FILERES_COL_SYMBOLLIBSTATUS, "SymbolLibStatus", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0),
              A),
    PB_Column(FILERES_COL_NOUPLOAD, "NoUpload", PB_VK_INT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_Column(FILERES_COL_FORCE, "Force", PB_VK_INT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_Column(FILERES_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), A),
    PB_Column(FILERES_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(100), A),
    PB_Column(FILERES_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(FILERES_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_Column(FILERES_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};

namespace {

// Holds the folder on disk and the matching web path for one file kind.
struct FileResKind {
  const char* Dir;
  const char* WebDir;
};

// Indexed by the record's Type, which must lie in 0..FILERES_TYPE_NONE-1; the two getters return
// null outside that range. The first two kinds share a folder, and every disk path passes through
// RootPath_Str before use.
constexpr FileResKind fileRes_Kinds[FILERES_TYPE_NONE] = {
    {"/usr/local/www/default/files/Applications/", "/files/Applications/"},
    {"/usr/local/www/default/files/Applications/", "/files/Applications/"},
    {"/usr/local/www/default/files/images/", "/files/images/"},
    {"/usr/local/www/default/files/templates/", "/files/templates/"},
    {"/usr/local/www/default/files/backup/", "/files/backup/"},
    {"/usr/local/www/default/files/sensordefs/", "/files/sensordefs/"},
    {"/usr/local/www/default/files/components/", "/files/components/"},
    {"/usr/local/www/default/files/symbollibs/", "/files/symbollibs/"},
    {"/usr/local/www/default/files/comdefs/", "/files/comdefs/"},
    {"/usr/local/www/default/files/namedvalues/", "/files/namedvalues/"},
    {"/usr/local/www/default/files/holidays/", "/files/holidays/"},
    {"/usr/local/www/default/files/public-files/logotype/", "/public-files/logotype/"},
    {"/usr/local/www/default/files/expmodpackets/", "/files/expmodpackets/"},
};

// Positional initialization, so the order must follow the fields of FileResDeps.
constexpr FileResDeps fileRes_DefaultOps = {
    SensorTypeDef_VerifyFile, SensorTypeDef_LoadFile,   SensorTypeDef_FindByFile,        SensorTypeDef_Free,
    IOChannel_IsSensorTypeDefUnused, Holiday_ParseFile, Holiday_FindByFileName,          Holiday_IsUsedBySchedule,
    Holiday_Delete,           Holiday_RefreshSchedules, ExpModPacket_ParseFile,          ExpModPacket_FindByFileRes,
    ExpModPacket_Delete,      System_IsTemplateRestoreRunning, System_IsSystemRestoreRunning,
};
// This is the set in use: FileRes_SetDeps replaces it and fileRes_Ops hands it out.
FileResDeps fileRes_CurrentOps = fileRes_DefaultOps;

// Holds -1 until FileRes_Init registers the type.
int fileRes_ResourceType = -1;
// Keeps the mutex from being initialized twice when FileRes_Init runs again.
bool fileRes_MutexReady = false;

// Step 1 creates the table. Step 2 rebuilds it with i as the primary key and an added
// FileNameOffset column, copying the old rows with offset 0 through a renamed table that is
// dropped afterwards.
constexpr TableUpdateStep fileRes_TableSteps[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS FILERES ('i' INTEGER key, 'Name' TEXT, 'Description' TEXT, 'Type' INTEGER, "
     "'FileName' TEXT, 'Status' INTEGER, 'AccessLevel' INTEGER, 'Flags' INTEGER, UNIQUE(i));",
     nullptr},
    {2,
     "ALTER TABLE FILERES RENAME TO FILERES2;"
     "CREATE TABLE FILERES ('i' INTEGER PRIMARY KEY, 'Name' TEXT, 'Description' TEXT, 'Type' INTEGER, "
     "'FileName' TEXT, 'FileNameOffset' INTEGER, 'Status' INTEGER, 'AccessLevel' INTEGER, 'Flags' INTEGER);"
     "INSERT INTO FILERES (i, Name, Description, Type, FileName, FileNameOffset, Status, AccessLevel, Flags) "
     "SELECT i, Name, Description, Type, FileName, 0, Status, AccessLevel, Flags FROM FILERES2;"
     "DROP TABLE FILERES2;",
     nullptr},
    {0, nullptr, nullptr},
};

// Always terminates and truncates to size; a null text gives an empty string.
void fileRes_CopyText(char* into, size_t size, const char* text) { snprintf(into, size, "%s", text ? text : ""); }

// Values the getter hands out for columns made at read time; read before the next call.
int32_t fileRes_ScratchInt;

// Returns pointers into the record, into the kind table or into fileRes_ScratchInt, and the next
// call overwrites the scratch value. Size and modify time are read from disk on each call,
// narrowed to int32_t, and are 0 when the path cannot be built or the file is absent.
const void* fileRes_GetColumnValue(int index, int columnId, int* status) {
  const FileRes* rec = ResourceType_ValueTarget<fileRes_Valid>(index, FILERES_MAX, status);
  if (!rec) return nullptr;
  if (columnId == FILERES_COL_I) {
    fileRes_ScratchInt = index;
    return &fileRes_ScratchInt;
  }
  char path[FILEUTILS_PATH_MAX];
  switch (columnId) {
    case FILERES_COL_NAME: return rec->Name;
    case FILERES_COL_DESCRIPTION: return rec->Description;
    case FILERES_COL_TYPE: return &rec->Type;
    case FILERES_COL_BASEDIR: return fileRes_GetBaseDir(rec->Type);
    case FILERES_COL_WEBBASEDIR: return fileRes_GetWebBaseDir(rec->Type);
    case FILERES_COL_FILENAME: return rec->FileName;
    case FILERES_COL_FILENAMEOFFSET: return &rec->FileNameOffset;
    case FILERES_COL_FILESIZE:
    case FILERES_COL_FILEMODIFYTIME:
      fileRes_ScratchInt = 0;
      if (FileRes_GetFullPath(index, path, sizeof path) == 0 && FileUtils_FileExists(path))
        fileRes_ScratchInt = columnId == FILERES_COL_FILESIZE ? static_cast<int32_t>(FileUtils_GetSize(path))
                                                              : static_cast<int32_t>(FileUtils_GetModTime(path).tv_sec);
      return &fileRes_ScratchInt;
    case FILERES_COL_STATUS: return &rec->Status;
    case FILERES_COL_SYMBOLLIBSTATUS: return &rec->SymbolLibStatus;
    case FILERES_COL_ACCESSLEVEL: return &rec->AccessLevel;
    case FILERES_COL_WACCESS:
      fileRes_ScratchInt = PBAccess_HasLevel(static_cast<unsigned>(rec->AccessLevel));
      return &fileRes_ScratchInt;
    case FILERES_COL_FLAGS: return &rec->Flags;
    default: return nullptr;
  }
}

// Every column of a row is held in memory or made at read time; write-only columns print nothing.
int fileRes_PrintColumn(int index, int columnId, int valueKind, char* out, size_t room, bool withName) {
  // Returns the number of characters written, or 0 when nothing is printed. With the name, the
  // output starts with "\"Name\" : ", and room shrinks by that prefix before the value is printed.
  const ColumnDef* col = ParBank_FindColumnById(fileRes_Columns, columnId);
  if (!out || !col || !fileRes_Valid(index) || col->Storage == PB_STORE_NONE) return 0;
  int status = 0;
  const void* value = fileRes_GetColumnValue(index, columnId, &status);
  if (!value) return 0;
  int n = withName ? PBReqReply_Format(out, room, 0, "\"%s\" : ", col->Name) : 0;
  return n + PBReqReply_PrintValue(valueKind, value, out + n, room - n);
}

int fileRes_PrintJson(int index, int columnId, int valueKind, const void*, char* out, size_t room) {
  return fileRes_PrintColumn(index, columnId, valueKind, out, room, true);
}

int fileRes_PrintFlat(int index, int columnId, int valueKind, const void*, char* out, size_t room) {
  return fileRes_PrintColumn(index, columnId, valueKind, out, room, false);
}

// Answers 0 for every pair of arguments.
int fileRes_TemplateMembership(int, int) { return 0; }

// Slot access for the resource framework, without the struct check of fileRes_Valid.
void* fileRes_Slot(int index) { return fileRes_Table[index]; }
void* fileRes_AllocSlot(int index) { return fileRes_Create(index); }
// Frees the slot and always reports success.
int fileRes_FreeSlot(int index) {
  fileRes_Free(index);
  return 0;
}
void fileRes_ApplyValue(int index, const PutValue* v) {
  // An invalid index or a null value changes nothing.
  FileRes* rec = fileRes_Valid(index);
  if (!rec || !v) return;
  FileResLock lock;  // FileName and Type are what the symbol-library thread looks at
  fileRes_CopyValue(rec, v);
}

// The rows; libraries whose unpacked folder is gone are unpacked again once the update thread
// runs (the after-load hook starts it).
int fileRes_InitData() {
  // Loads the rows, then the request pool; a pool failure returns -1 even though the rows are in.
  // For a library "x.tar.gz", the folder is the full path with its last seven characters cut off,
  // giving "x"; when that folder is absent, the row is marked pending.
  int rows = ResourceType_LoadRows(&FileRes_Type);
  if (PBReqCommon_InitPool() != 0) return -1;
  for (int i = 1; i <= FILERES_MAX; i++) {
    FileRes* rec = fileRes_Valid(i);
    if (!rec || rec->Type != FILERES_TYPE_SYMBOLLIB || !strstr(rec->FileName, ".tar.gz")) continue;
    char dir[FILEUTILS_PATH_MAX];
    if (FileRes_GetFullPath(i, dir, sizeof dir) != 0) continue;
    dir[strlen(dir) - 7] = '\0';
    if (!FileUtils_DirExists(dir)) rec->SymbolLibStatus = FILERES_SYMLIB_PENDING;
  }
  return rows;
}

// Returns the new Flags, or FileRes_IndexStatus for an index without a valid record. There is no
// lock and no table write; Flags lives only in memory.
int fileRes_ChangeFlag(int index, int32_t bit, bool set) {
  FileRes* rec = fileRes_Valid(index);
  if (!rec) return FileRes_IndexStatus(index);
  rec->Flags = set ? (rec->Flags | bit) : (rec->Flags & ~bit);
  return rec->Flags;
}

}  // namespace

// Locks fileRes_UpdateMutex when constructed and unlocks it when destroyed, so the lock lasts for
// the object's scope.
FileResLock::FileResLock() { Mutex_Lock(&fileRes_UpdateMutex, __func__, __LINE__); }
FileResLock::~FileResLock() { Mutex_Unlock(&fileRes_UpdateMutex, __func__, __LINE__); }

const FileResDeps& fileRes_Ops() { return fileRes_CurrentOps; }

// Deps_Merge combines the caller's set with the defaults.
void FileRes_SetDeps(const FileResDeps* deps) { fileRes_CurrentOps = Deps_Merge(deps, fileRes_DefaultOps); }

// Checks the range, that the slot is occupied and the struct id, so a slot holding anything else
// counts as empty.
FileRes* fileRes_Valid(int index) {
  if (index < 1 || index > FILERES_MAX) return nullptr;
  FileRes* rec = fileRes_Table[index];
  return rec && rec->StructID == FILERES_STRUCT_ID ? rec : nullptr;
}

// Refuses an occupied or out-of-range slot. The record is filled before the lock is taken to
// publish it. Type starts as FILERES_TYPE_NONE, which has no folder, so no path can be built until
// a Type is written.
FileRes* fileRes_Create(int index) {
  if (index < 1 || index > FILERES_MAX || fileRes_Table[index]) return nullptr;
  auto* rec = static_cast<FileRes*>(Memory_Calloc(sizeof(FileRes), __func__, __LINE__));
  if (!rec) return nullptr;
  rec->StructID = FILERES_STRUCT_ID;
  rec->Type = FILERES_TYPE_NONE;
  rec->AccessLevel = 100;
  FileResLock lock;
  fileRes_Table[index] = rec;
  return rec;
}

void fileRes_Free(int index) {
  if (index >= 1 && index <= FILERES_MAX) ResourceSlot_Release<FileResLock>(fileRes_Table[index]);
}

// Writes the base folder plus the name into out and returns 0. Returns -1 when the kind has no
// folder, the name is empty, the result does not fit, or the result resolves outside the folder.
// For example, "../x" resolves beside the folder and is refused; "." resolves to the folder itself
// and fails the length test.
int fileRes_TargetPath(int kind, const char* name, char* out, size_t size) {
  const char* dir = fileRes_GetBaseDir(kind);
  if (!dir || !name || !name[0] || !out) return -1;
  std::string base = RootPath_Str(dir);
  std::string full = base + name;
  if (base.empty() || full.size() >= size) return -1;
  // Links inside the folder must not carry a name out of it.
  std::error_code ec;
  std::filesystem::path canonBase = std::filesystem::weakly_canonical(base, ec);
  if (ec) return -1;
  std::filesystem::path canonFull = std::filesystem::weakly_canonical(full, ec);
  if (ec) return -1;
  std::string b = canonBase.string(), f = canonFull.string();
  // The trailing slash keeps a sibling folder such as "images2" from passing the prefix test for
  // "images".
  if (!b.empty() && b.back() != '/') b += '/';
  if (f.size() <= b.size() || f.compare(0, b.size(), b) != 0) return -1;
  // out receives the path as joined; the resolved form is used only for the check.
  memcpy(out, full.c_str(), full.size() + 1);
  return 0;
}

// Copies one put value. Columns not listed here are ignored, and texts are truncated to the field
// sizes.
void fileRes_CopyValue(FileRes* rec, const PutValue* v) {
  switch (v->ColumnId) {
    case FILERES_COL_NAME: fileRes_CopyText(rec->Name, sizeof rec->Name, v->Value.Text); break;
    case FILERES_COL_DESCRIPTION: fileRes_CopyText(rec->Description, sizeof rec->Description, v->Value.Text); break;
    case FILERES_COL_TYPE: rec->Type = v->Value.Int; break;
    case FILERES_COL_FILENAME: fileRes_CopyText(rec->FileName, sizeof rec->FileName, v->Value.Text); break;
    case FILERES_COL_FILENAMEOFFSET: rec->FileNameOffset = v->Value.Int; break;
    case FILERES_COL_STATUS: rec->Status = v->Value.Int; break;
    case FILERES_COL_ACCESSLEVEL: rec->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

// The lock is taken once for all the values; item must not be null.
void fileRes_CopyValues(FileRes* rec, const PutRequestItem* item) {
  FileResLock lock;  // FileName and Type are what the symbol-library thread looks at
  for (const PutValue* v = item->Values; v; v = v->Next) fileRes_CopyValue(rec, v);
}

// The status is set under the lock, and the request flag is raised after the lock is released.
void fileRes_SetSymbolLibPending(FileRes* rec) {
  {
    FileResLock lock;
    rec->SymbolLibStatus = FILERES_SYMLIB_PENDING;
  }
  fileRes_UpdateRequest = 1;
}

// Writes a DELETE for the row straight to the FILERES table; the memory record is left as it is.
int fileRes_DeleteRow(int index) {
  PutRequestItem* del = PBReqPutParser_NewRequest(fileRes_Columns, index, PB_VERB_DELETE, PB_ALLOC_HEAP);
  if (!del) return -1;
  int rc = PBDBHandler_WriteReq(DBINTERF_PARBANK, "FILERES", del);
  PBReqPutParser_FreeRequest(del, PB_ALLOC_HEAP);
  return rc == 0 ? 0 : -1;
}

// Creates the parent folders, then copies over any existing target. errno is cleared first so that
// only this copy's failure can read as a full disk. Returns 0 on success, -2 when the disk is
// full, and -1 otherwise; what only picks the log text.
int fileRes_CopyFile(const char* source, const char* target, FileResCopy what) {
  FileUtils_MakeParentDirs(target);
  errno = 0;
  if (FileUtils_CopyOverwrite(source, target, 1) == 0) return 0;
  bool full = errno == ENOSPC;
  if (what == FileResCopy::Image) {
    if (full)
      TVLOG_ERROR("File system is full, could not copy image from '%s' to '%s'", source, target);
    else
      TVLOG_ERROR("Error copying image from '%s' to '%s'", source, target);
  } else if (full) {
    TVLOG_ERROR("File system is full, could not copy from '%s' to '%s'", source, target);
  } else if (what == FileResCopy::Out) {
    TVLOG_ERROR("Could not copy '%s' to '%s'!", source, target);
  } else if (what == FileResCopy::Back) {
    TVLOG_ERROR("Could not copy from '%s' to  '%s'!", source, target);
  } else {
    TVLOG_ERROR("Error copying from '%s' to '%s'", source, target);
  }
  return full ? -2 : -1;
}

// Returns 0 when the path builds and the file exists; each failure is logged and gives -1.
int fileRes_ExistingSource(int index, char* path, size_t size) {
  if (FileRes_GetFullPath(index, path, static_cast<int>(size)) != 0) {
    TVLOG_ERROR("Error Could not get file name from FileRes[%d]!", index);
    return -1;
  }
  if (!FileUtils_FileExists(path)) {
    TVLOG_ERROR("Error FileRes file '%s' does not exist!", path);
    return -1;
  }
  return 0;
}

// Returns the part after the last '/', so "a/b.txt" gives "b.txt". A name ending in '/' gives "",
// which is logged but still returned.
const char* fileRes_OwnFileName(int index, const FileRes* rec) {
  const char* slash = strrchr(rec->FileName, '/');
  const char* own = slash ? slash + 1 : rec->FileName;
  if (!*own) TVLOG_ERROR("Error, File name from FileRes[%d] is empty!", index);
  return own;
}

// NEW, DELETE and CMD need system level, EDIT the row's own level; template items come only
// while a template restore runs. What else refuses a DELETE or CMD is in fileRes_ExtraAccess.
constexpr ResourceAccessPolicy fileRes_Access = {{ResourceAccess::Row, ResourceAccess::System, ResourceAccess::System,
                                                  ResourceAccess::System, ResourceAccess::Open,
                                                  ResourceAccess::TemplateRestore, ResourceAccess::TemplateRow}};

// The type's work in the application motor's second.
constexpr ResourceSecondWork fileRes_PerSecond[] = {
    {.Step = ResourceSecondStep::Upkeep, .Order = 1, .Run = FileRes_UpdateSymbolLibs},
    {},
};

// Template NEW and EDIT reuse the ordinary handlers, and the per-second list runs
// FileRes_UpdateSymbolLibs in the upkeep step.
const ResourceTypeDesc FileRes_Type = {
    .Keyword = "FILERES",
    .Columns = fileRes_Columns,
    .Capacity = FILERES_MAX,
    .StructId = FILERES_STRUCT_ID,
    .Slots = {.Get = fileRes_Slot, .Alloc = fileRes_AllocSlot, .Free = fileRes_FreeSlot,
              .Apply = fileRes_ApplyValue},
    .GetValue = fileRes_GetColumnValue,
    .PrintJson = fileRes_PrintJson,
    .PrintFlat = fileRes_PrintFlat,
    .Updates = fileRes_TableSteps,
    .Access = fileRes_Access,
    .AccessLevelColumn = FILERES_COL_ACCESSLEVEL,
    .ExtraAccess = fileRes_ExtraAccess,
    .Ref = {.BelongsTo = fileRes_TemplateMembership},
    .AfterLoad = fileRes_PostInit,
    .PutEdit = FileRes_PutEdit,
    .PutVerify = FileRes_PutVerify,
    .PutNew = FileRes_PutNew,
    .PutDelete = FileRes_PutDelete,
    .PutCmd = FileRes_PutCmd,
    .PutRestore = FileRes_PutRestore,
    .PutTemplateNew = FileRes_PutNew,
    .PutTemplateEdit = FileRes_PutEdit,
    .Own = {.InitDataHandler = fileRes_InitData, .BackupPrint = FileRes_BackupPrint, .EraseAll = fileRes_EraseAll},
    .PerSecond = fileRes_PerSecond,
};
RESOURCE_TYPE_TIMED(FileRes_Type);

// The mutex is created only once; a failure is logged, and a later call tries again. Then every
// slot is freed, the update request is cleared, and the type is registered, returning its number.
int FileRes_Init() {
  if (!fileRes_MutexReady) {
    int rc = Mutex_InitQuiet(&fileRes_UpdateMutex, 1);
    if (rc != 0)
      TVLOG_ERROR("Thread_InitMutex(fileRes_UpdateMutex) failed!: %s.", strerror(rc));
    else
      fileRes_MutexReady = true;
  }
  fileRes_InitUpkeep();
  Object_RegisterKeywords();
  for (int i = 1; i <= FILERES_MAX; i++) fileRes_Free(i);
  fileRes_UpdateRequest = 0;
  fileRes_ResourceType = ParBank_RegisterResourceType(&FileRes_Type);
  return fileRes_ResourceType;
}

int FileRes_GetResourceType() { return fileRes_ResourceType; }

int FileRes_CheckTableHandler() { return ResourceType_CheckTable(&FileRes_Type); }

int FileRes_InitDataHandler() { return ResourceType_InitData(&FileRes_Type) < 0 ? -1 : 0; }

int FileRes_IndexStatus(int index) { return ResourceType_IndexStatus(&FileRes_Type, index); }

// Copies this type's put handlers and descriptor into the item, so the item is dispatched to them.
void FileRes_SetCallbacks(PutRequestItem* item) {
  const ResourceTypeDesc& d = FileRes_Type;
  item->PutEdit = d.PutEdit;
  item->PutVerify = d.PutVerify;
  item->PutNew = d.PutNew;
  item->PutDelete = d.PutDelete;
  item->PutCmd = d.PutCmd;
  item->PutChangeLog = d.PutChangeLog;
  item->PutRestore = d.PutRestore;
  item->PutTemplateNew = d.PutTemplateNew;
  item->PutTemplateEdit = d.PutTemplateEdit;
  item->Type = &d;
}

// Returns null for a kind outside the table, FILERES_TYPE_NONE included.
const char* fileRes_GetBaseDir(int kind) {
  return kind >= 0 && kind < FILERES_TYPE_NONE ? fileRes_Kinds[kind].Dir : nullptr;
}

const char* fileRes_GetWebBaseDir(int kind) {
  return kind >= 0 && kind < FILERES_TYPE_NONE ? fileRes_Kinds[kind].WebDir : nullptr;
}

// Joins the rooted folder of the record's kind with its FileName, without the containment check of
// fileRes_TargetPath. Returns -1 for an invalid row, a kind without a folder, a size below 1, or a
// path that does not fit.
int FileRes_GetFullPath(int index, char* buffer, int size) {
  const FileRes* rec = fileRes_Valid(index);
  const char* dir = rec ? fileRes_GetBaseDir(rec->Type) : nullptr;
  if (!dir || !buffer || size < 1) return -1;
  std::string path = RootPath_Str(dir) + rec->FileName;
  if (path.size() >= static_cast<size_t>(size)) return -1;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return 0;
}

int FileRes_GetType(int index) {
  const FileRes* rec = fileRes_Valid(index);
  return rec ? rec->Type : FILERES_TYPE_NONE;
}

// Returns 1 or 0 for a valid row, and -1 for an invalid index.
int FileRes_IsType(int index, int kind) {
  const FileRes* rec = fileRes_Valid(index);
  return rec ? (rec->Type == kind ? 1 : 0) : -1;
}

int FileRes_GetStatus(int index) {
  const FileRes* rec = fileRes_Valid(index);
  return rec ? rec->Status : -1;
}

// Only 0 and 1 are accepted, and a value already held costs no write. The table is written first
// and memory follows only on success; returns 1 when the row holds the value afterwards, and 0
// otherwise.
int FileRes_SetStatus(int index, int value) {
  FileRes* rec = fileRes_Valid(index);
  if (!rec || value < 0 || value > 1) return 0;
  if (rec->Status == value) return 1;
  PutRequestItem* item = PBReqPutParser_NewRequest(fileRes_Columns, index, PB_VERB_EDIT, PB_ALLOC_HEAP);
  bool ok = item && PBReqPutParser_AddIntValue(item, FILERES_COL_STATUS, PB_ALLOC_HEAP, value) &&
            PBDBHandler_WriteReq(DBINTERF_PARBANK, "FILERES", item) == 0;
  if (ok) rec->Status = value;
  PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  return ok ? 1 : 0;
}

// Returns -1 when the description does not fit; no truncated copy is made.
int FileRes_GetDescription(int index, char* buffer, int size) {
  const FileRes* rec = fileRes_Valid(index);
  if (!rec || !buffer || size < 1 || strlen(rec->Description) >= static_cast<size_t>(size)) return -1;
  memcpy(buffer, rec->Description, strlen(rec->Description) + 1);
  return 0;
}

// Returns the file name of the first logotype row in slot order, or "" when there is none.
const char* FileRes_GetLogotypeFileName() {
  for (int i = 1; i <= FILERES_MAX; i++) {
    const FileRes* rec = fileRes_Valid(i);
    if (rec && rec->Type == FILERES_TYPE_LOGOTYPE) return rec->FileName;
  }
  return "";
}

int FileRes_GetFlags(int index) {
  const FileRes* rec = fileRes_Valid(index);
  return rec ? rec->Flags : 0;
}

// Each of these returns the new Flags, or the index status for an invalid index.
int FileRes_SetFlagInUse(int index) { return fileRes_ChangeFlag(index, FILERES_FLAG_IN_USE, true); }
int FileRes_ClearFlagInUse(int index) { return fileRes_ChangeFlag(index, FILERES_FLAG_IN_USE, false); }
int FileRes_SetFlagParsed(int index) { return fileRes_ChangeFlag(index, FILERES_FLAG_PARSED, true); }
int FileRes_ClearFlagParsed(int index) { return fileRes_ChangeFlag(index, FILERES_FLAG_PARSED, false); }

// Returns 1 only when the path builds and the file is on disk. An invalid index also gives 0,
// whereas FileRes_HasFile tells that case apart with -1.
int FileRes_FileExists(int index) {
  char path[FILEUTILS_PATH_MAX];
  return FileRes_GetFullPath(index, path, sizeof path) == 0 && FileUtils_FileExists(path) ? 1 : 0;
}

int FileRes_HasFile(int index) { return fileRes_Valid(index) ? FileRes_FileExists(index) : -1; }

// Needs an exact match within one kind. Passing 0 as skipIndex searches every row, since index 0
// is never valid.
int FileRes_FindByFileName(int kind, const char* name, int skipIndex) {
  if (!name) return -1;
  for (int i = 1; i <= FILERES_MAX; i++) {
    const FileRes* rec = fileRes_Valid(i);
    if (rec && i != skipIndex && rec->Type == kind && strcmp(rec->FileName, name) == 0) return i;
  }
  return -1;
}

// A non-zero index status is returned unchanged. The file is located through fileRes_TargetPath,
// so a name resolving outside its folder removes nothing, and emptied parent folders are removed
// up to the files folder. Past the status check, the record is always freed.
int FileRes_FreeAndDeleteFile(int index) {
  int status = FileRes_IndexStatus(index);
  if (status != 0) return status;
  FileRes* rec = fileRes_Table[index];
  const char* dir = fileRes_GetBaseDir(rec->Type);
  // A record without a file name (a NEW that failed early) must not take its folder with it.
  if (dir && rec->FileName[0] && strlen(dir) + strlen(rec->FileName) < 256) {
    char path[FILEUTILS_PATH_MAX];
    if (fileRes_TargetPath(rec->Type, rec->FileName, path, sizeof path) == 0)
      FileUtils_RemoveFileAndEmptyParents(RootPath_Str(fileRes_FilesDir).c_str(), path);
    // Deleting a library asks the update work to run again.
    if (rec->Type == FILERES_TYPE_SYMBOLLIB) fileRes_UpdateRequest = 1;
  }
  fileRes_Free(index);
  return 0;
}

// A read-only view of the record; null for an invalid index.
const FileRes* FileRes_Get(int index) { return fileRes_Valid(index); }
