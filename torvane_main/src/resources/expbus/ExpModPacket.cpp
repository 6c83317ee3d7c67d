// The EXPMODPACKET resource type: module firmware packets kept in memory, rebuilt at start from
// the manifest copies beside the stored packets.
//
// A packet from outside is checked before anything of it is used: its signature trailer first,
// then it is extracted with the safe extraction (regular files and folders only, no "..", no
// absolute paths, a size limit) into a folder of its own made with mkdtemp, which goes again
// before the parse returns, whatever the outcome.
#include "ExpModPacket.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ExpModShared.h"
#include "FileRes.h"
#include "FileSignature.h"
#include "FileUtils.h"
#include "Log.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "RootPath.h"
#include "String.h"
#include "TarUtils.h"
#include "Tokenizer.h"

namespace {

constexpr const char* expModPacket_UploadPath = "/usr/local/www/default/upload/upload.bin";
constexpr const char* expModPacket_TmpTemplate = "/tmp/expmodpacket.XXXXXX";
constexpr int expModPacket_PathMax = 255;

ExpModPacket* expModPacket_Table[EXPMODPACKET_MAX + 1];  // 0: the packet being parsed
int expModPacket_Highest = 0;
int expModPacket_StampCounter = 0;

enum : int {
  EMP_COL_I = 1, EMP_COL_DEVTYPE, EMP_COL_FILERESINDEX, EMP_COL_FILECOUNT, EMP_COL_FILES, EMP_COL_CMD, EMP_COL_FLAGS,
  EMP_COL_ACCESSLEVEL, EMP_COL_WACCESS,
};

const ColumnDef expModPacket_Columns[] = {
    PB_Column(EMP_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(EMP_COL_DEVTYPE, "DevType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(EMP_COL_FILERESINDEX, "FileResIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(EMP_COL_FILECOUNT, "FileCount", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(EMP_COL_FILES, "Files", PB_VK_COMPOSED, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(EMP_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 0),
    PB_Column(EMP_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(EMP_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(50), 0),
    PB_Column(EMP_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

// Frees the packet of a slot (also the scratch slot 0) and keeps the highest index in step.
void expModPacket_Free(int index) {
  if (index < 0 || index > EXPMODPACKET_MAX) return;
  ExpModPacket* p = expModPacket_Table[index];
  if (index > 0 && index == expModPacket_Highest) {
    int h = index - 1;
    while (h > 0 && !expModPacket_Table[h]) h--;
    expModPacket_Highest = h;
  }
  if (!p) return;
  ExpModPacket_FreeFiles(p->Files, p->FileCount);
  p->StructID = 0;
  free(p);
  expModPacket_Table[index] = nullptr;
}

bool expModPacket_EndsWith(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The manifest copy's path for a packet path: the last ".tar.gz" replaced by ".json".
bool expModPacket_JsonPath(const std::string& packet, std::string* json) {
  size_t at = packet.rfind(".tar.gz");
  if (at == std::string::npos) return false;
  *json = packet;
  json->replace(at, 7, ".json");
  return true;
}

// A private folder for one unpack, below the root's /tmp; "" when it cannot be made.
std::string expModPacket_MakeTempDir() {
  std::string tmpl = RootPath_Str(expModPacket_TmpTemplate);
  if (!FileUtils_DirExists(RootPath_Str("/tmp").c_str())) FileUtils_MakePath(RootPath_Str("/tmp").c_str());
  if (!mkdtemp(tmpl.data())) {
    TVLOG_ERROR("Could not create a folder to unpack module packets in");
    return "";
  }
  return tmpl;
}

void expModPacket_RemoveDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // links inside are removed, never followed
  if (ec) TVLOG_ERROR("Could not remove %s: %s", dir.c_str(), ec.message().c_str());
}

int expModPacket_ReadManifestFile(const std::string& path, ExpModPacket* packet) {
  Tokenizer* tok = Tokenizer_CreateFromFile(path.c_str());
  if (!tok) return -3;
  Tokenizer_SetBracesAsSymbols(tok);
  int rc = ExpModPacket_ReadManifest(tok, packet);
  Tokenizer_Destroy(tok);
  return rc;
}

int expModPacket_Parse(const char* path, int fileRes, int store, int replace);

// ---- requests ---------------------------------------------------------------------------------

const void* expModPacket_GetValue(int index, int columnId, int* status) {
  static int32_t number;
  const ExpModPacket* p = ResourceType_ValueTarget<ExpModPacket_Get>(index, EXPMODPACKET_MAX, status);
  if (!p) return nullptr;
  switch (columnId) {
    case EMP_COL_I: number = index; return &number;
    case EMP_COL_DEVTYPE: number = static_cast<int32_t>(p->DevType); return &number;
    case EMP_COL_FILERESINDEX: return &p->FileResIndex;
    case EMP_COL_FILECOUNT: return &p->FileCount;
    case EMP_COL_FILES: return p;
    case EMP_COL_FLAGS: return &p->Flags;
    case EMP_COL_ACCESSLEVEL: return &p->AccessLevel;
    case EMP_COL_WACCESS: number = PBAccess_HasLevel(static_cast<unsigned>(p->AccessLevel)) ? 1 : 0; return &number;
    default: return nullptr;
  }
}

std::string expModPacket_FilesJson(int index) {
  const ExpModPacket* p = ExpModPacket_Get(index);
  std::string s = "[";
  char number[160];
  for (int k = 0; p && k < p->FileCount; k++) {
    const ExpModPacketFile& f = p->Files[k];
    snprintf(number, sizeof number, "%s{\"i\" : %d,\"IOChannelName\" : \"", k ? "," : "", k + 1);
    s += number;
    s += ExpMod_Json(f.IOChannelName) + "\",\"Name\" : \"" + ExpMod_Json(f.Name) + "\"";
    snprintf(number, sizeof number, ",\"Id\" : %u,\"Description\" : \"", f.Id);
    s += number;
    s += ExpMod_Json(f.Description);
    snprintf(number, sizeof number, "\",\"Version\" : %0.02lf,\"Size\" : %u,\"Crc32\" : %u}", f.Version, f.Size,
             f.Crc32);
    s += number;
  }
  return s + "]";
}

bool expModPacket_Held(int index) {
  int fileRes = expModPacket_Table[index]->FileResIndex;
  return fileRes > 0 && (FileRes_GetFlags(fileRes) & FILERES_FLAG_IN_USE);
}

int32_t* expModPacket_EditField(int index, int columnId) {
  ExpModPacket* p = expModPacket_Table[index];
  return columnId == EMP_COL_ACCESSLEVEL ? &p->AccessLevel : columnId == EMP_COL_FLAGS ? &p->Flags : nullptr;
}

// CMD may also name index 0: the test commands.
constexpr ExpModRules expModPacket_Rules = {&ExpModPacket_Type, EMP_COL_CMD,       EMP_COL_ACCESSLEVEL,
                                            EMP_COL_FILES,      true,              expModPacket_Held,
                                            expModPacket_EditField, expModPacket_FilesJson};

// A path the test command may read: a packet of the packet folder, named plainly or in full.
bool expModPacket_TestPathOk(const char* path) {
  if (strstr(path, "..")) return false;
  size_t dir = strlen(EXPMODPACKET_DIR);
  const char* name = strncmp(path, EXPMODPACKET_DIR, dir) == 0 ? path + dir : path;
  return *name && !strchr(name, '/');
}

// Commands for checking the packet handling on the controller; each logs what the call gave.
int expModPacket_PutCmd(PutRequestItem* item, int* result) {
  auto done = [&](int code) {
    *result = item->ResultCode = code;
    return code == 0 ? 0 : -1;
  };
  const PutValue* v = item->Values;
  if (!v || v->ColumnId != EMP_COL_CMD || !v->Value.Text) return done(PB_RESULT_UNKNOWN_CMD);
  const char* cmd = v->Value.Text;
  if (strncmp(cmd, "TEST_PARSEFILE=", 15) == 0) {
    char path[256], extra;
    if (sscanf(cmd, "TEST_PARSEFILE=%255s%c", path, &extra) != 1) return done(PB_RESULT_UNKNOWN_CMD);
    if (item->Index != 0) return done(PB_RESULT_ACCESS);
    if (!expModPacket_TestPathOk(path)) return done(PB_RESULT_ACCESS);
    std::string full = path[0] == '/' ? RootPath_Str(path) : RootPath_Str(std::string(EXPMODPACKET_DIR) + path);
    int rc = ExpModPacket_ParseFile(full.c_str(), 0, 1, 0);
    TVLOG_INFO("CMD_TEST_PARSEFILE: ExpModPacket_ParseFile(\"%s\", 0, true) returned %d", path, rc);
    return done(PB_RESULT_OK);
  }
  if (strcmp(cmd, "TEST_DELETE") == 0) {
    int rc = ExpModPacket_Delete(item->Index);
    TVLOG_INFO("CMD_TEST_DELETE: ExpModPacket_Delete(%d) returned %d", item->Index, rc);
    return done(PB_RESULT_OK);
  }
  return done(PB_RESULT_UNKNOWN_CMD);
}

// Every module packet of the file resources; a packet that cannot be loaded stays out.
int expModPacket_InitData() {
  for (int i = 1; i <= FILERES_MAX; i++) {
    if (FileRes_GetType(i) != FILERES_TYPE_EXPMODPACKET) continue;
    int rc = ExpModPacket_ParseFile(nullptr, i, 1, 0);
    if (rc < 1) TVLOG_ERROR("Failed to parse and create ExpModPacket for FileRes[%d] at startup (error %d)", i, rc);
  }
  return 0;
}

void* expModPacket_Slot(int index) { return expModPacket_Table[index]; }
int expModPacket_SlotFree(int index) { return ExpModPacket_Delete(index); }

}  // namespace

const ResourceTypeDesc ExpModPacket_Type = {
    .Keyword = "EXPMODPACKET",
    .Columns = expModPacket_Columns,
    .Capacity = EXPMODPACKET_MAX,
    .StructId = EXPMODPACKET_STRUCT_ID,
    .Slots = {.Get = expModPacket_Slot, .Free = expModPacket_SlotFree},
    .GetValue = expModPacket_GetValue,
    .PrintJson = ResourceType_PrintJsonBy<ExpMod_PrintBy<expModPacket_Rules>>,
    .PrintFlat = ResourceType_PrintFlatBy<ExpMod_PrintBy<expModPacket_Rules>>,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = EXPMOD_ACCESS,
    .AccessLevelColumn = EMP_COL_ACCESSLEVEL,
    .AcceptIndex = ExpMod_AcceptIndexBy<expModPacket_Rules>,
    .Highest = &expModPacket_Highest,
    .PutEdit = ExpMod_PutEditBy<expModPacket_Rules>,
    .PutVerify = ExpMod_VerifyBy<expModPacket_Rules>,
    .PutDelete = ExpMod_PutDeleteBy<expModPacket_Rules>,
    .PutCmd = expModPacket_PutCmd,
    .PutRestore = ExpMod_PutRestore,
    .Own = {.CheckTableHandler = PB_HANDLER_NONE, .InitDataHandler = expModPacket_InitData,
            .BackupPrint = ExpMod_NoBackup, .EraseAll = PB_HANDLER_NONE},
};

int ExpModPacket_Init() {
  for (int i = 0; i <= EXPMODPACKET_MAX; i++) expModPacket_Free(i);
  expModPacket_Highest = 0;
  return ParBank_RegisterResourceType(&ExpModPacket_Type);
}

const ExpModPacket* ExpModPacket_Get(int index) {
  return ExpModPacket_IndexStatus(index) == 0 ? expModPacket_Table[index] : nullptr;
}

ExpModPacket** ExpModPacket_GetTable() { return expModPacket_Table; }

int ExpModPacket_IndexStatus(int index) {
  return ResourceSlot_Status(expModPacket_Table, index, EXPMODPACKET_STRUCT_ID);
}

int ExpModPacket_FindByFileRes(int fileRes, int check) {
  if (check && FileRes_IndexStatus(fileRes) != 0) return -1;
  for (int i = 1; i <= EXPMODPACKET_MAX; i++) {
    const ExpModPacket* p = ExpModPacket_Get(i);
    if (p && p->FileResIndex == fileRes) return i;
  }
  return 0;
}

int ExpModPacket_FindByDevType(uint32_t devType, int exceptIndex) {
  for (int i = 1; i <= EXPMODPACKET_MAX; i++) {
    const ExpModPacket* p = ExpModPacket_Get(i);
    if (p && i != exceptIndex && p->DevType == devType) return i;
  }
  return 0;
}

int ExpModPacket_FindFreeIndex() {
  for (int i = 1; i <= EXPMODPACKET_MAX; i++)
    if (!expModPacket_Table[i]) return i;
  return 0;
}

int ExpModPacket_Delete(int packet) {
  if (!ExpModPacket_Get(packet)) return -1;
  expModPacket_Free(packet);
  return 0;
}

int ExpModPacket_SetFileResInUse(int index, int inUse) {
  const ExpModPacket* p = ExpModPacket_Get(index);
  if (!p) return 0;
  FileRes_SetFlagParsed(p->FileResIndex);
  if (inUse)
    FileRes_SetFlagInUse(p->FileResIndex);
  else
    FileRes_ClearFlagInUse(p->FileResIndex);
  return 1;
}

int ExpModPacket_EmptyDir(const char* directory) {
  if (!directory || !FileUtils_DirExists(directory)) return -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) return -1;
  }
  return ec ? -1 : 0;
}

int ExpModPacket_Unpack(const char* file, const char* directory, int keyIndex) {
  if (!file || !directory || keyIndex < 0 || keyIndex >= FILESIGNATURE_KEYS) return -6;
  if (FileUtils_DirExists(directory) ? ExpModPacket_EmptyDir(directory) != 0 : FileUtils_MakePath(directory) != 0)
    return -6;
  int signature = FileSignature_Check(file, keyIndex);
  if (signature < 0) return -6;
  if (signature == 0) {
    TVLOG_ERROR("The signature of %s does not match", file);
    return -1;
  }
  if (TarUtils_Extract(file, directory) != 0) {
    ExpModPacket_EmptyDir(directory);
    return -2;
  }
  return 0;
}

int ExpModPacket_ParseFile(const char* path, int fileRes, int store, int replace) {
  int rc = expModPacket_Parse(path, fileRes, store, replace);
  expModPacket_Free(0);
  return rc;
}

namespace {

// The combinations the system uses:
//   path, no file resource, no store:  check the upload (unpacked from upload.bin);
//   path, file resource, no store:     check an upload that is to replace that resource's file;
//   path, file resource, store:        unpack the stored packet, keep its manifest beside it;
//   no path, file resource, store:     start-up: the manifest copy, or the packet when it is gone;
//   path, no file resource, store:     the test command: the manifest copy of a named packet.
int expModPacket_Parse(const char* path, int fileRes, int store, int replace) {
  if (fileRes ? FileRes_IndexStatus(fileRes) != 0 || FileRes_GetType(fileRes) != FILERES_TYPE_EXPMODPACKET : !path)
    return -6;
  std::string packetPath;
  if (path) {
    packetPath = path[0] == '/' ? std::string(path) : RootPath_Str(std::string(EXPMODPACKET_DIR) + path);
    if (packetPath.size() >= expModPacket_PathMax) return -6;
  } else {
    char full[FILEUTILS_PATH_MAX];
    if (FileRes_GetFullPath(fileRes, full, sizeof full) != 0) return -6;
    packetPath = full;
  }
  std::string jsonPath;
  if (!expModPacket_JsonPath(packetPath, &jsonPath) || !expModPacket_EndsWith(packetPath, ".tar.gz")) return -6;

  // What to read: a manifest copy, or the manifest of a freshly unpacked packet.
  const bool unpack = !store || (fileRes && path);
  if (!path && store && fileRes && !FileUtils_FileExists(jsonPath.c_str())) {
    return expModPacket_Parse(packetPath.c_str(), fileRes, store, replace);
  }
  std::string tmpDir;
  struct DirGuard {
    std::string* Dir;
    ~DirGuard() { expModPacket_RemoveDir(*Dir); }
  } guard{&tmpDir};
  std::string manifestPath = jsonPath;
  if (unpack) {
    tmpDir = expModPacket_MakeTempDir();
    if (tmpDir.empty()) return -6;
    std::string source = store ? packetPath : RootPath_Str(expModPacket_UploadPath);
    int rc = ExpModPacket_Unpack(source.c_str(), tmpDir.c_str(), EXPMODPACKET_SIGNATURE_KEY);
    if (rc != 0) return rc;
    manifestPath = tmpDir + "/manifest.json";
  }

  // The slot: the file resource's own packet, else a new one.
  int slot = fileRes ? ExpModPacket_FindByFileRes(fileRes, 0) : 0;
  if (slot <= 0) slot = ExpModPacket_FindFreeIndex();
  if (slot <= 0) return -5;

  auto* p = static_cast<ExpModPacket*>(calloc(1, sizeof(ExpModPacket)));
  if (!p) return -3;
  expModPacket_Free(0);
  expModPacket_Table[0] = p;
  p->StructID = EXPMODPACKET_STRUCT_ID;
  p->i = slot;
  p->FileResIndex = fileRes;
  p->AccessLevel = 50;
  if (expModPacket_ReadManifestFile(manifestPath, p) != 0) return -3;

  // Another packet for the same module type.
  int own = fileRes ? ExpModPacket_FindByFileRes(fileRes, 0) : 0;
  int other = ExpModPacket_FindByDevType(p->DevType, own);
  if (other && !replace) return -4;
  if (!store) return slot;

  // The manifest copy is written only for a manifest that passed.
  if (unpack && fileRes && FileUtils_CopyOverwrite(manifestPath.c_str(), jsonPath.c_str(), 0) != 0) {
    TVLOG_ERROR("Could not copy the manifest of %s", packetPath.c_str());
    return -6;
  }
  while ((other = ExpModPacket_FindByDevType(p->DevType, own)) > 0) {
    int otherRes = expModPacket_Table[other]->FileResIndex;
    if (otherRes > 0 ? FileRes_Delete(otherRes) != 0 : ExpModPacket_Delete(other) != 0) return -6;
    // A file resource whose deletion left its packet behind would loop for ever.
    if (ExpModPacket_Get(other) && expModPacket_Table[other]->DevType == p->DevType) return -6;
  }
  auto* shrunk = static_cast<ExpModPacketFile*>(realloc(p->Files, sizeof(ExpModPacketFile) * p->FileCount));
  if (!shrunk) return -3;
  p->Files = shrunk;
  p->ChangeStamp = ++expModPacket_StampCounter;
  expModPacket_Free(slot);
  if (fileRes) FileRes_SetFlagParsed(fileRes);
  expModPacket_Table[slot] = p;
  expModPacket_Table[0] = nullptr;
  if (slot > expModPacket_Highest) expModPacket_Highest = slot;
  return slot;
}

}  // namespace
