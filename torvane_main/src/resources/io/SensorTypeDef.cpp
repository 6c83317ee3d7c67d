// The SENSORTYPEDEF resource type: definitions parsed from their files at start and when the file
// resources store, replace or check a sensor file; read through requests, never written.
//
// A file is parsed into a scratch record first and enters its slot only once the whole file was
// good, so a bad upload changes nothing that is loaded.
#include "SensorTypeDef.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FileRes.h"
#include "Interpolation.h"
#include "ResourceSlotArray.h"
#include "SensorTypeDefFile.h"
#include "PBReqPutParser.h"
#include "ResourceType.h"
#include "Resources.h"
#include "RootPath.h"
#include "Tokenizer.h"

namespace {

// The prefix cut from a definition's file path to form its web path.
constexpr const char* SENSORTYPEDEF_WEBROOT = "/usr/local/www/default";

// Slots run from 1 to SENSORTYPEDEF_MAX, index 0 stays unused, and a null entry is a free slot.
SensorTypeDefRecord* sensorTypeDef_Table[SENSORTYPEDEF_MAX + 1];
// Set by the last InitData pass when the system directory could not be opened.
int sensorTypeDef_DirMissing = 0;

// Column numbers start at 1 and follow the order of sensorTypeDef_Columns; the switch in
// sensorTypeDef_GetValue relies on them.
enum : int {
  STD_COL_I = 1, STD_COL_IDENTIFIER, STD_COL_FILE, STD_COL_WEBPATH, STD_COL_SYSTEM, STD_COL_FROMMIN, STD_COL_FROMMAX,
  STD_COL_FROMUNIT, STD_COL_TOUNIT, STD_COL_ACCESSLEVEL, STD_COL_WACCESS, STD_COL_CNT,
};

// ---- parsing ----------------------------------------------------------------------------------

// The slot a parsed definition goes to, or -1 when the mode does not allow it there.
int sensorTypeDef_ChooseSlot(const char* identifier, int mode) {
  // A new identifier takes the lowest free slot, or -1 when every slot is taken. A known
  // identifier is refused when it belongs to a system file and otherwise reuses its slot only in
  // the two replace modes. Example: a LOAD of an identifier already in slot 5 gives -1, so at
  // start the first file with an identifier wins.
  int found = SensorTypeDef_FindByIdentifier(identifier);
  if (found < 0) {
    for (int i = 1; i <= SENSORTYPEDEF_MAX; i++)
      if (!sensorTypeDef_Table[i]) return i;
    return -1;
  }
  if (sensorTypeDef_Table[found]->System) return -1;
  return mode == SENSORTYPEDEF_REPLACE || mode == SENSORTYPEDEF_VERIFY_REPLACE ? found : -1;
}

// Parses the file; on success the slot it may take and the definition in *out (table owned).
int sensorTypeDef_ParseFile(const char* path, int mode, SensorTypeDefRecord* out) {
  // A null path or an unreadable file fails before anything is parsed.
  Tokenizer* tok = path ? Tokenizer_CreateFromFile(path) : nullptr;
  if (!tok) return -1;
  SensorTypeDefText parsed;
  const int ok = SensorTypeDef_ParseText(tok, &parsed);
  Tokenizer_Destroy(tok);
  if (!ok) return -1;
  // The slot is chosen before any memory is taken, and nothing in the table changes in this
  // function.
  int slot = sensorTypeDef_ChooseSlot(parsed.Identifier, mode);
  if (slot < 0) return -1;
  // The points move into a malloc block owned by the record; it is freed by a later install over
  // the slot, by SensorTypeDef_Free, or by SensorTypeDef_VerifyFile.
  const size_t bytes = sizeof(InterpPoint) * parsed.Points.size();
  auto* table = static_cast<InterpPoint*>(malloc(bytes));
  if (!table) return -1;
  memcpy(table, parsed.Points.data(), bytes);
  *out = SensorTypeDefRecord{};
  out->StructID = SENSORTYPEDEF_STRUCT_ID;
  snprintf(out->Identifier, sizeof out->Identifier, "%s", parsed.Identifier);
  snprintf(out->FromUnit, sizeof out->FromUnit, "%s", parsed.FromUnit);
  snprintf(out->ToUnit, sizeof out->ToUnit, "%s", parsed.ToUnit);
  out->Count = static_cast<int32_t>(parsed.Points.size());
  // Table holds what Interpolation_SortPoints returns for the copied points.
  out->Table = Interpolation_SortPoints(table, out->Count);
  snprintf(out->File, sizeof out->File, "%s", path);
  const std::string webRoot = RootPath_Str(SENSORTYPEDEF_WEBROOT);
  // Example: when the web root resolves to /usr/local/www/default,
  // /usr/local/www/default/SensorTypeDef/pt100.json gets the web path /SensorTypeDef/pt100.json; a
  // path elsewhere is kept whole.
  const bool below = strncmp(path, webRoot.c_str(), webRoot.size()) == 0;
  snprintf(out->WebPath, sizeof out->WebPath, "%s", below ? path + webRoot.size() : path);
  return slot;
}

int sensorTypeDef_Install(int slot, const SensorTypeDefRecord& parsed) {
  // A used slot keeps its record: the old point table is freed and the record overwritten, so the
  // pointer in the slot array does not change.
  SensorTypeDefRecord* r = sensorTypeDef_Table[slot];
  if (r) {
    free(r->Table);
  } else {
    r = static_cast<SensorTypeDefRecord*>(calloc(1, sizeof(SensorTypeDefRecord)));
    if (!r) {
      // The parsed table is freed here because no record will own it.
      free(parsed.Table);
      return -1;
    }
    sensorTypeDef_Table[slot] = r;
  }
  *r = parsed;
  return slot;
}

// ---- the resource type -------------------------------------------------------------------------

SensorTypeDefRecord* sensorTypeDef_Valid(int index) {
  // Only a slot whose status is 0 yields its record.
  return SensorTypeDef_IndexStatus(index) == 0 ? sensorTypeDef_Table[index] : nullptr;
}

const void* sensorTypeDef_GetValue(int index, int column, int* status) {
  // The returned pointers to these statics stay valid only until the next call, which may
  // overwrite them.
  static int32_t scratch;
  static double number;
  SensorTypeDefRecord* r = ResourceType_ValueTarget<sensorTypeDef_Valid>(index, SENSORTYPEDEF_MAX, status);
  if (!r) return nullptr;
  switch (column) {
    case STD_COL_I: scratch = index; return &scratch;
    case STD_COL_IDENTIFIER: return r->Identifier;
    case STD_COL_FILE: return r->File;
    case STD_COL_WEBPATH: return r->WebPath;
    case STD_COL_SYSTEM: return &r->System;
    // The first and last points of the stored table give the range; an empty table reports 0.
    case STD_COL_FROMMIN: number = r->Count > 0 ? r->Table[0].x : 0; return &number;
    case STD_COL_FROMMAX: number = r->Count > 0 ? r->Table[r->Count - 1].x : 0; return &number;
    case STD_COL_FROMUNIT: return r->FromUnit;
    case STD_COL_TOUNIT: return r->ToUnit;
    case STD_COL_ACCESSLEVEL: return &r->AccessLevel;
    // Always reported as 0.
    case STD_COL_WACCESS: scratch = 0; return &scratch;
    default: return nullptr;
  }
}

// Returns -1 for every call: the type keeps no table to check.
int sensorTypeDef_CheckTable() { return -1; }

// Loads in two passes: every plain file of the system directory, marked System, then every file
// resource 1 to 1024 of the sensor-definition kind. Both load in LOAD mode, so an uploaded file
// reusing a system identifier is refused. A missing directory returns 0 and skips the uploaded
// files too. Returns the number of definitions loaded.
int sensorTypeDef_InitData() {
  const std::string dir = RootPath_Str(SENSORTYPEDEF_DIR);
  DIR* d = opendir(dir.c_str());
  if (!d) {
    sensorTypeDef_DirMissing = 1;
    fprintf(stderr, "Can't open %s\n", SENSORTYPEDEF_DIR);
    return 0;
  }
  sensorTypeDef_DirMissing = 0;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  int loaded = 0;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // A path longer than 253 characters is skipped like a failed stat.
    if (path.size() > 253 || stat(path.c_str(), &st) != 0) {
      printf("Unable to stat file: %s\n", path.c_str());
      continue;
    }
    // Directory entries, including . and .., are skipped.
    if (S_ISDIR(st.st_mode)) continue;
    int slot = SensorTypeDef_LoadFile(path.c_str(), SENSORTYPEDEF_LOAD);
    if (slot > 0) {
      // Set after the install, so later replace attempts on this identifier are refused by
      // sensorTypeDef_ChooseSlot.
      sensorTypeDef_Table[slot]->System = 1;
      loaded++;
    }
  }
  for (int f = 1; f <= 1024; f++) {
    char path[255];
    if (FileRes_GetType(f) != FILERES_TYPE_SENSORDEF || FileRes_GetFullPath(f, path, sizeof path) != 0) continue;
    if (SensorTypeDef_LoadFile(path, SENSORTYPEDEF_LOAD) > 0) loaded++;
  }
  return loaded;
}

// Nothing can be written: an item of this type is refused, a bad index as anywhere else.
PutRequestItem* sensorTypeDef_PutParser(Tokenizer* tok, int* status) {
  // Without a started item the status is -1 and null is returned; otherwise the item is always
  // returned with status -2.
  PutRequestItem* item = PBReqPutParser_StartRequest("SENSORTYPEDEF", tok);
  if (!item) {
    if (status) *status = -1;
    return nullptr;
  }
  item->Next = nullptr;
  // An index that does not parse or whose status is -2 gets PB_RESULT_INDEX; any other index gets
  // PB_RESULT_BADVERB.
  item->ResultCode = PBReqPutParser_ParseIndex(tok, item, nullptr) != 0 || SensorTypeDef_IndexStatus(item->Index) == -2
                         ? PB_RESULT_INDEX
                         : PB_RESULT_BADVERB;
  if (status) *status = -2;
  return item;
}

// Entries follow the column enum; AccessLevel defaults to 101 while loaded records hold 0.
const ColumnDef sensorTypeDef_Columns[] = {
    PB_Column(STD_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(STD_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultPtr(""), 0),
    PB_Column(STD_COL_FILE, "File", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultPtr(""), 0),
    PB_Column(STD_COL_WEBPATH, "WebPath", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultPtr(""), 0),
    PB_Column(STD_COL_SYSTEM, "System", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(STD_COL_FROMMIN, "FromMinValue", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultDouble(0), 0),
    PB_Column(STD_COL_FROMMAX, "FromMaxValue", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultDouble(0), 0),
    PB_Column(STD_COL_FROMUNIT, "FromUnit", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultPtr(""), 0),
    PB_Column(STD_COL_TOUNIT, "ToUnit", PB_VK_TEXT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultPtr(""), 0),
    PB_Column(STD_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(101), 0),
    PB_Column(STD_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(STD_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

// Returns the slot pointer as it stands, null for a free slot.
void* sensorTypeDef_SlotGet(int index) { return sensorTypeDef_Table[index]; }

}  // namespace

// All seven access entries are Refused.
const ResourceTypeDesc SensorTypeDef_Type = {
    .Keyword = "SENSORTYPEDEF",
    .Columns = sensorTypeDef_Columns,
    .Capacity = SENSORTYPEDEF_MAX,
    .StructId = SENSORTYPEDEF_STRUCT_ID,
    .Slots = {.Get = sensorTypeDef_SlotGet},
    .GetValue = sensorTypeDef_GetValue,
    .PrintJson = ResourceType_PrintJson<SensorTypeDef_Type>,
    .PrintFlat = ResourceType_PrintFlat<SensorTypeDef_Type>,
    .Access = {{ResourceAccess::Refused, ResourceAccess::Refused, ResourceAccess::Refused, ResourceAccess::Refused,
                ResourceAccess::Refused, ResourceAccess::Refused, ResourceAccess::Refused}},
    .Own = {.CheckTableHandler = sensorTypeDef_CheckTable, .InitDataHandler = sensorTypeDef_InitData,
            .PutParser = sensorTypeDef_PutParser, .IndexStatus = SensorTypeDef_IndexStatus},
};

// Every slot is freed before the type is registered, so a second Init starts empty.
int SensorTypeDef_Init() {
  for (int i = 1; i <= SENSORTYPEDEF_MAX; i++) SensorTypeDef_Free(i);
  return ParBank_RegisterResourceType(&SensorTypeDef_Type);
}

int SensorTypeDef_IndexStatus(int index) {
  return ResourceSlot_Status(sensorTypeDef_Table, index, SENSORTYPEDEF_STRUCT_ID);
}

const SensorTypeDefRecord* SensorTypeDef_Get(int index) { return sensorTypeDef_Valid(index); }

// The file is parsed into a stack record and installed only on success, so a bad file leaves the
// slot's current definition in place.
int SensorTypeDef_LoadFile(const char* path, int mode) {
  SensorTypeDefRecord parsed{};
  int slot = sensorTypeDef_ParseFile(path, mode, &parsed);
  return slot < 0 ? -1 : sensorTypeDef_Install(slot, parsed);
}

int SensorTypeDef_VerifyFile(const char* path, int mode) {
  // LOAD and REPLACE are refused here; only modes of 2 and above are checked.
  if (mode < 2) return -1;
  SensorTypeDefRecord parsed{};
  if (sensorTypeDef_ParseFile(path, mode, &parsed) < 0) return -1;
  // A good file is only checked: its table is freed and nothing is installed.
  free(parsed.Table);
  return 0;
}

int SensorTypeDef_FindByIdentifier(const char* identifier) {
  if (!identifier) return -1;
  for (int i = 1; i <= SENSORTYPEDEF_MAX; i++)
    if (SensorTypeDefRecord* r = sensorTypeDef_Valid(i); r && strcmp(r->Identifier, identifier) == 0) return i;
  return -1;
}

int SensorTypeDef_FindByFile(const char* path) {
  if (!path) return -1;
  for (int i = 1; i <= SENSORTYPEDEF_MAX; i++)
    if (SensorTypeDefRecord* r = sensorTypeDef_Valid(i); r && strcmp(r->File, path) == 0) return i;
  return -1;
}

int SensorTypeDef_Free(int index) {
  // A non-zero status of the index is passed back and nothing is freed.
  int status = SensorTypeDef_IndexStatus(index);
  if (status != 0) return status;
  SensorTypeDefRecord* r = sensorTypeDef_Table[index];
  free(r->Table);
  // The struct id is cleared before the record is freed.
  r->StructID = 0;
  free(r);
  sensorTypeDef_Table[index] = nullptr;
  return 0;
}

int SensorTypeDef_Convert(int slot, double* out, double x) {
  SensorTypeDefRecord* r = sensorTypeDef_Valid(slot);
  if (!r || !out) return -1;
  // The result of Interpolation_Linear is passed back as it is.
  return Interpolation_Linear(r->Table, r->Count, x, out);
}

int SensorTypeDef_GetFileResIndex(int slot) {
  SensorTypeDefRecord* r = sensorTypeDef_Valid(slot);
  // A system definition has no file resource and gives -1; others are looked up by the name after
  // the last slash, so /a/b/pt100.json is searched as pt100.json.
  if (!r || r->System) return -1;
  const char* slash = strrchr(r->File, '/');
  return FileRes_FindByFileName(FILERES_TYPE_SENSORDEF, slash ? slash + 1 : r->File, 0);
}

// Holds the result of the last InitData pass, 0 before any.
int SensorTypeDef_IsDirMissing() { return sensorTypeDef_DirMissing; }
