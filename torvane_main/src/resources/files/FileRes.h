// File resources: every file the controller keeps for its users (application scripts and graphs,
// images, templates, backups, sensor definitions, components, symbol libraries, bus device
// definitions, named values, holiday lists, the logotype, module packets) is one FILERES row
// naming a file in the folder of its kind below "/usr/local/www/default/files/". Other resources
// refer to files only by FILERES index.
//
// Everything here runs on the application-motor thread, except the symbol-library thread
// "fileres_upd", which reads records under fileRes_UpdateMutex (see FileResInternal.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Tokenizer;
struct PutRequestItem;

enum FileResType : int32_t {
  FILERES_TYPE_SCRIPT = 0,
  FILERES_TYPE_GRAPH = 1,
  FILERES_TYPE_IMAGE = 2,
  FILERES_TYPE_TEMPLATE = 3,
  FILERES_TYPE_BACKUP = 4,
  FILERES_TYPE_SENSORDEF = 5,
  FILERES_TYPE_COMPONENT = 6,
  FILERES_TYPE_SYMBOLLIB = 7,
  FILERES_TYPE_COMDEF = 8,
  FILERES_TYPE_NAMEDVALUES = 9,
  FILERES_TYPE_HOLIDAYS = 10,
  FILERES_TYPE_LOGOTYPE = 11,
  FILERES_TYPE_EXPMODPACKET = 12,
  FILERES_TYPE_NONE = 13,
};

constexpr uint32_t FILERES_STRUCT_ID = 0x47494C53;
constexpr int FILERES_MAX = 1024;  // indexes 1..1024
constexpr int FILERES_NAME_SIZE = 32;
constexpr int FILERES_DESCRIPTION_SIZE = 2048;
constexpr int FILERES_FILENAME_SIZE = 256;

constexpr int32_t FILERES_FLAG_IN_USE = 0x10;  // another resource uses the file
constexpr int32_t FILERES_FLAG_PARSED = 0x80;  // its user accepted the content

// Unpack state of a symbol library.
constexpr int32_t FILERES_SYMLIB_PENDING = 1;
constexpr int32_t FILERES_SYMLIB_FAILED = 2;
constexpr int32_t FILERES_SYMLIB_UNPACKED = 4;

// Column numbers.
enum FileResColumn : uint32_t {
  FILERES_COL_I = 1,
  FILERES_COL_NAME = 2,
  FILERES_COL_DESCRIPTION = 3,
  FILERES_COL_TYPE = 4,
  FILERES_COL_BASEDIR = 5,
  FILERES_COL_WEBBASEDIR = 6,
  FILERES_COL_FILENAME = 7,
  FILERES_COL_FILENAMEOFFSET = 8,
  FILERES_COL_FILESIZE = 9,
  FILERES_COL_FILEMODIFYTIME = 10,
  FILERES_COL_STATUS = 14,
  FILERES_COL_SYMBOLLIBSTATUS = 15,
  FILERES_COL_CMD = 16,
  FILERES_COL_NOUPLOAD = 17,
  FILERES_COL_FORCE = 18,
  FILERES_COL_ACCESSLEVEL = 19,
  FILERES_COL_WACCESS = 20,
  FILERES_COL_CNT = 21,
  FILERES_COL_FLAGS = 22,
};

struct FileRes {
  uint32_t StructID;
  char Name[FILERES_NAME_SIZE];
  char Description[FILERES_DESCRIPTION_SIZE];
  int32_t Type;
  char FileName[FILERES_FILENAME_SIZE];  // relative to the kind's folder
  int32_t FileNameOffset;                // where the file's own name starts in FileName
  int32_t Status;                        // templates and backups: 1 once the archive is complete
  int32_t SymbolLibStatus;               // FILERES_SYMLIB_* bits; memory only
  int32_t AccessLevel;
  int32_t Flags;                         // FILERES_FLAG_* bits; memory only
  int32_t DeleteMark;                    // last delete pass that chained this row
};

// Test seam: calls into the subsystems that parse file contents and into the backup and restore
// state. The real functions are those subsystems' own; a test puts fakes in their places, and a
// null member keeps the real function.
struct FileResDeps {
  int (*SensorTypeDef_VerifyFile)(const char* path, int mode);
  int (*SensorTypeDef_LoadFile)(const char* path, int mode);
  int (*SensorTypeDef_FindByFile)(const char* path);
  int (*SensorTypeDef_Free)(int index);
  int (*IOChannel_IsSensorTypeDefUnused)(int definition);
  int (*Holiday_ParseFile)(const char* path, int fileRes, int store, int isNew);
  int (*Holiday_FindByFileName)(const char* name);
  int (*Holiday_IsUsedBySchedule)(int list);
  int (*Holiday_Delete)(int list);
  void (*Holiday_RefreshSchedules)(int list);
  int (*ExpModPacket_ParseFile)(const char* path, int fileRes, int store, int force);
  int (*ExpModPacket_FindByFileRes)(int fileRes, int check);
  int (*ExpModPacket_Delete)(int packet);
  int (*System_IsTemplateRestoreRunning)();
  int (*System_IsSystemRestoreRunning)();
};
// Null puts every real function back.
void FileRes_SetDeps(const FileResDeps* deps);

// Registration with the parameter bank; the table check, the load of the rows and the slot
// status come from the descriptor's standard handlers.
struct ResourceTypeDesc;
extern const ResourceTypeDesc FileRes_Type;
int FileRes_GetResourceType();
int FileRes_CheckTableHandler();
int FileRes_InitDataHandler();  // 0, or -1 when the rows could not be read
int FileRes_IndexStatus(int index);
int fileRes_PostInit();
// Backups and restores of rows and their files; registered with the type.
int FileRes_BackupPrint(int index, int capacity, char* buffer, int* length);
int fileRes_EraseAll();
// Whether the row goes into a backup of all types (non-zero yes); reports missing files.
int FileRes_CheckBackupFile(int index);
// The backup thread names its archive row: 1 when FileName was changed.
int FileRes_SetFileName(int index, const char* name);

// Request-item callbacks.
int FileRes_PutVerify(PutRequestItem* item, int* code);
int FileRes_PutNew(PutRequestItem* item, int* code);
int FileRes_PutEdit(PutRequestItem* item, int* code);
int FileRes_PutDelete(PutRequestItem* item, int* code);
int FileRes_PutCmd(PutRequestItem* item, int* code);
int FileRes_PutRestore(PutRequestItem* item, int* code);
void FileRes_SetCallbacks(PutRequestItem* item);

// Operations for other resources; an invalid index is one whose FileRes_IndexStatus is not 0.
const char* fileRes_GetBaseDir(int kind);     // "/usr/local/www/default/files/..." or null
const char* fileRes_GetWebBaseDir(int kind);  // "/files/..." or null
// The real location of the row's file (below the root folder when one is set); 0, or -1.
int FileRes_GetFullPath(int index, char* buffer, int size);
int FileRes_GetType(int index);  // FILERES_TYPE_NONE for an invalid index
int FileRes_IsType(int index, int kind);
int FileRes_GetStatus(int index);
int FileRes_SetStatus(int index, int value);
int FileRes_GetDescription(int index, char* buffer, int size);
const char* FileRes_GetLogotypeFileName();
int FileRes_GetFlags(int index);
int FileRes_SetFlagInUse(int index);
int FileRes_ClearFlagInUse(int index);
int FileRes_SetFlagParsed(int index);
int FileRes_ClearFlagParsed(int index);
int FileRes_FileExists(int index);
int FileRes_HasFile(int index);
int FileRes_FindByFileName(int kind, const char* name, int skipIndex);
int FileRes_FreeAndDeleteFile(int index);
int FileRes_Delete(int index);
int FileRes_DeleteAllOfType(int kind);
int FileRes_ChainDelete(int index, PutRequestItem** current);
int FileRes_EditColumn(int index, int column, const char* text);
int fileRes_IsFileNameAccepted(const char* name, int kind);

// Upkeep: the symbol-library thread, the backup rescan and the stray-file pass.
void FileRes_UpdateSymbolLibs();
int FileRes_StopUpdateThread(void* unused);
int FileRes_IsUpdateThreadRunning();
int FileRes_ReCreateBackupFileRes();
int fileRes_ReCreateFileResType(int kind, int skipExisting);
int FileRes_RemoveStrayFiles();
int fileRes_RemoveStrayFilesForType(int kind, int recursive);

// The description an archive carries in its trailer; -1 when the file cannot be opened, else 0
// with the text (possibly empty) in the buffer.
int fileRes_ReadFileResDescFromBackupfile(const char* path, char* buffer, int size);

// A FILERES block of a template as the owning row's parser hands it over (no white space outside
// quoted texts): true when it reads, with its fields.
struct FileResTemplateBlock {
  std::string Name, Description, FileName;
  int Type = -1;
  int FileNameOffset = 0;
};
bool fileRes_ReadTemplateBlock(const char* block, FileResTemplateBlock* out);
// Application templates: the files of applications and images travel as FILERES blocks inside
// the rows that use them (the length of the block written within room bytes at out, NUL included,
// or the new row's index; -1 on failure, also when the block does not fit).
int FileRes_CopyAppResToTemplate(int index, const char* dirPath, char* workDir, int size, char* out, size_t room);
int FileRes_CopyImageToTemplate(int index, char* workDir, int size, char* out, size_t room);
int FileRes_CreateAppResFromTemplate(const char* block, int kind, const char* dirPath, const char* identifier);
int FileRes_CreateImageResFromTemplate(const char* block, int objectKind);
// Removes a row that a template restore created: its database row, its file and its slot.
void FileRes_DropTemplateFile(int index);
int fileRes_CreateForTemplateFile(int kind, const char* name, const char* description, const char* fileName,
                                  int offset);
int fileRes_CopyAppResFromTemplate(int index, const char* source, const char* identifier);
// 0 written, 1 failed, 2 the file system is full.
int fileRes_CopyGraphWithNewIdentifier(const char* source, const char* target, const char* identifier);
int fileRes_CopyImageToFileRes(int index, const char* source);
// A file name below a template directory path, as the file's name below the restored application:
// 0 with the name in out (unchanged when it does not start with TEMPLATE_ROOT), else -1.
int fileRes_ResolveTemplateFileName(const char* name, char* out, size_t size);

// Read access to the table for the other resources of the main program and for tests.
const FileRes* FileRes_Get(int index);
