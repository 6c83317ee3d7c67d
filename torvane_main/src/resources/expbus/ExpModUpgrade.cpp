// The EXPMODUPGRADE resource type: upgrade candidates, refreshed once per read request from
// their IO unit (or the bus's unknown-module list), their packet and the upgrade motor's state.
#include "ExpModUpgrade.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ComMotor.h"
#include "ExpModPacket.h"
#include "ExpModShared.h"
#include "ExpModUpgradeMotor.h"
#include "IOChannel.h"
#include "IOUnit.h"
#include "LIST.h"
#include "LangRes.h"
#include "Log.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ZebcomMotor.h"

namespace {

// Candidates by index 1..EXPMODUPGRADE_MAX; slot 0 is never used and a null entry is a free slot.
// Records are calloc'd here and freed only by ExpModUpgrade_Delete.
ExpModUpgradeRecord* expModUpgrade_Table[EXPMODUPGRADE_MAX + 1];
// The highest occupied index, or 0 when the table is empty. New and Delete keep it current, and
// the descriptor exposes it as Highest.
int expModUpgrade_Highest = 0;
// Advanced once per read request. A candidate whose RefreshStamp equals it has already been
// refreshed for this request, so Refresh skips it.
int expModUpgrade_ReadStamp = 0;

// The two files a candidate without a packet lists.
const ExpModUpgradeFile expModUpgrade_Placeholders[2] = {
    {"Bootloader version", 0, "", 0, 0, 0, 0, 0},
    {"Firmware version", 0, "", 1, 0, 0, 0, 0},
};

// Ids start at 1 and follow the declaration order, which must match expModUpgrade_Columns.
// ExpMod_Verify refuses writes to column 1 (i) by its number.
enum : int {
  EMU_COL_I = 1, EMU_COL_DEVTYPE, EMU_COL_EXPMODPACKETINDEX, EMU_COL_IOUNITINDEX, EMU_COL_IOCHANNELNAME,
  EMU_COL_IOCHANNELINDEX, EMU_COL_COMMOTORINDEX, EMU_COL_COMMOTORTYPE, EMU_COL_BAUDRATE, EMU_COL_DECSN, EMU_COL_CSN,
  EMU_COL_ALARMSTATUS, EMU_COL_STATUS, EMU_COL_CANUPGRADE, EMU_COL_FILECOUNT, EMU_COL_FILES, EMU_COL_CMD,
  EMU_COL_FLAGS, EMU_COL_ACCESSLEVEL, EMU_COL_WACCESS,
};

// Most columns are memory-only ordered integers with default 0. AccessLevel defaults to 50, the
// same value expModUpgrade_New gives a record.
#define EMU_INT(ID, NAME, DEF) PB_Column(ID, NAME, PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(DEF), 0)
const ColumnDef expModUpgrade_Columns[] = {
    EMU_INT(EMU_COL_I, "i", 0),
    EMU_INT(EMU_COL_DEVTYPE, "DevType", 0),
    EMU_INT(EMU_COL_EXPMODPACKETINDEX, "ExpModPacketIndex", 0),
    EMU_INT(EMU_COL_IOUNITINDEX, "IOUnitIndex", 0),
    PB_Column(EMU_COL_IOCHANNELNAME, "IOChannelName", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_MEM, PB_DefaultPtr(""), 0),
    EMU_INT(EMU_COL_IOCHANNELINDEX, "IOChannelIndex", 0),
    EMU_INT(EMU_COL_COMMOTORINDEX, "ComMotorIndex", 0),
    EMU_INT(EMU_COL_COMMOTORTYPE, "ComMotorType", 0),
    EMU_INT(EMU_COL_BAUDRATE, "Baudrate", 0),
    EMU_INT(EMU_COL_DECSN, "DecSN", 0),
    EMU_INT(EMU_COL_CSN, "CSN", 0),
    EMU_INT(EMU_COL_ALARMSTATUS, "AlarmStatus", 0),
    EMU_INT(EMU_COL_STATUS, "Status", 0),
    EMU_INT(EMU_COL_CANUPGRADE, "CanUpgrade", 0),
    EMU_INT(EMU_COL_FILECOUNT, "FileCount", 0),
    PB_Column(EMU_COL_FILES, "Files", PB_VK_COMPOSED, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(EMU_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 0),
    EMU_INT(EMU_COL_FLAGS, "Flags", 0),
    EMU_INT(EMU_COL_ACCESSLEVEL, "AccessLevel", 50),
    PB_Column(EMU_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};
#undef EMU_INT

// Scans from 1 and returns the lowest free index, or 0 when all EXPMODUPGRADE_MAX slots are taken.
int expModUpgrade_FreeSlot() {
  for (int i = 1; i <= EXPMODUPGRADE_MAX; i++)
    if (!expModUpgrade_Table[i]) return i;
  return 0;
}

// Creates a zeroed record in the lowest free slot with the serial channel name and bootloader
// baudrate of its device type. It returns null when the table is full or memory runs out. The file
// list is still empty, and callers follow with Unbind. RefreshStamp -1 differs from the read
// stamp, which starts at 0 and only grows, so the first Refresh is not skipped.
ExpModUpgradeRecord* expModUpgrade_New(uint32_t devType) {
  int slot = expModUpgrade_FreeSlot();
  if (!slot) return nullptr;
  auto* c = static_cast<ExpModUpgradeRecord*>(calloc(1, sizeof(ExpModUpgradeRecord)));
  if (!c) return nullptr;
  c->StructID = EXPMODUPGRADE_STRUCT_ID;
  c->i = slot;
  c->DevType = devType;
  c->IOChannelName = ExpModType_GetSerialChannelName(devType);
  c->Baudrate = ExpModType_GetBootloaderBaudrate(devType);
  c->AccessLevel = 50;
  c->CanUpgrade = -1;
  c->RefreshStamp = -1;
  expModUpgrade_Table[slot] = c;
  if (slot > expModUpgrade_Highest) expModUpgrade_Highest = slot;
  return c;
}

// Replaces the file list with a fresh copy and frees the old one only after the copy succeeded; on
// failure it returns false and leaves the old list. Only the structs are copied, so the texts
// still point into the packet or the placeholders. With count 0, a null return from calloc counts
// as failure.
bool expModUpgrade_SetFiles(ExpModUpgradeRecord* c, const ExpModUpgradeFile* files, int count) {
  auto* copy = static_cast<ExpModUpgradeFile*>(calloc(static_cast<size_t>(count), sizeof(ExpModUpgradeFile)));
  if (!copy) return false;
  for (int k = 0; k < count; k++) copy[k] = files[k];
  free(c->Files);
  c->Files = copy;
  c->FileCount = count;
  return true;
}

// Returns the candidate to the packet-less state: the two placeholder files, alarm status 3 and
// status unknown. If even the placeholders cannot be copied, the list is emptied rather than left
// pointing at an old packet's texts.
void expModUpgrade_Unbind(ExpModUpgradeRecord* c) {
  c->ExpModPacketIndex = 0;
  c->PacketStamp = 0;
  c->IOChannelName = ExpModType_GetSerialChannelName(c->DevType);
  c->IOChannelIndex = 0;
  c->Baudrate = ExpModType_GetBootloaderBaudrate(c->DevType);
  c->AlarmStatus = 3;
  c->Status = EXPMODUPGRADE_UNKNOWN;
  if (!expModUpgrade_SetFiles(c, expModUpgrade_Placeholders, 2)) {
    free(c->Files);
    c->Files = nullptr;
    c->FileCount = 0;
  }
}

// Copies the packet's files with OldVersion 0, which Refresh fills from the module. PacketStamp
// records the packet's ChangeStamp so that Refresh and GetFileName notice a packet changed later.
// A missing packet, or a failed copy, falls back to Unbind. A packet without files binds with
// alarm status 3.
void expModUpgrade_Bind(ExpModUpgradeRecord* c, int packetIndex) {
  const ExpModPacket* p = ExpModPacket_Get(packetIndex);
  if (!p) return expModUpgrade_Unbind(c);
  ExpModUpgradeFile files[EXPMODPACKET_MAX_FILES]{};
  for (int k = 0; k < p->FileCount; k++) {
    const ExpModPacketFile& f = p->Files[k];
    files[k] = {f.IOChannelName, 0, f.Name, f.Id, f.Version, 0, f.Size, f.Crc32};
  }
  if (!expModUpgrade_SetFiles(c, files, p->FileCount)) return expModUpgrade_Unbind(c);
  c->ExpModPacketIndex = packetIndex;
  c->PacketStamp = p->ChangeStamp;
  c->IOChannelName = ExpModType_GetSerialChannelName(c->DevType);
  c->IOChannelIndex = 0;
  c->Baudrate = ExpModType_GetBootloaderBaudrate(c->DevType);
  c->AlarmStatus = p->FileCount > 0 ? 0 : 3;
  c->Status = EXPMODUPGRADE_UNKNOWN;
}

// The IO unit's channel whose English name is name; 0 when none.
int expModUpgrade_FindChannel(int unit, const char* name) {
  if (!name || !name[0]) return 0;
  // The English text is printed into a static buffer, so calls must not overlap. Only channels
  // whose parent is this unit are compared, by their English name rather than their identifier;
  // the lowest matching index wins.
  static char english[4096];
  for (int i = 1; i <= IOChannel_GetMaxIndex(); i++) {
    IOChannelRecord* r = IOChannel_Get(i);
    if (!r || r->ParentIOUnit != unit) continue;
    english[0] = '\0';
    LangRes_PrintPlainString(LANGRES_IOCHANNEL, 0, i, "en", r->Identifier, english, sizeof english, nullptr);
    if (strcmp(english, name) == 0) return i;
  }
  return 0;
}

// The channel's value; false when it cannot be read.
bool expModUpgrade_ReadChannel(int unit, const char* name, int32_t* index, double* value) {
  // A cached index is kept while it still names a valid channel. Otherwise the channel is looked
  // up again by name, and the result, 0 when none, is stored back into the record. A value counts
  // only when IOChannel_GetValue returns 1.
  if (*index == 0 || IOChannel_IndexStatus(*index) != 0) *index = expModUpgrade_FindChannel(unit, name);
  return *index > 0 && IOChannel_GetValue(*index, value) == 1;
}

// For any index above 0 this is just CandidateIndex == index. The motor keeps that after its
// thread ends, until Refresh or Run releases it, so DELETE stays refused until the result has been
// taken over.
bool expModUpgrade_UpgradeHolds(int index) {
  const ExpModUpgradeState* s = ExpModUpgradeMotor_GetState();
  return s->CandidateIndex == index && (ExpModUpgradeMotor_IsRunning() || s->CandidateIndex != 0);
}

// ---- requests ---------------------------------------------------------------------------------

const void* expModUpgrade_GetValue(int index, int columnId, int* status) {
  // Values computed on the fly (i, DevType, DecSN, WAccess) go through this one static, so each
  // returned pointer is valid only until the next call.
  static int32_t number;
  ExpModUpgradeRecord* c = ResourceType_ValueTarget<ExpModUpgrade_Get>(index, EXPMODUPGRADE_MAX, status);
  if (!c) return nullptr;
  switch (columnId) {
    case EMU_COL_I: number = index; return &number;
    case EMU_COL_DEVTYPE: number = static_cast<int32_t>(c->DevType); return &number;
    case EMU_COL_EXPMODPACKETINDEX: return &c->ExpModPacketIndex;
    case EMU_COL_IOUNITINDEX: return &c->IOUnitIndex;
    case EMU_COL_IOCHANNELNAME: return c->IOChannelName ? c->IOChannelName : "";
    case EMU_COL_IOCHANNELINDEX: return &c->IOChannelIndex;
    case EMU_COL_COMMOTORINDEX: return &c->ComMotorIndex;
    case EMU_COL_COMMOTORTYPE: return &c->ComMotorType;
    case EMU_COL_BAUDRATE: return &c->Baudrate;
    case EMU_COL_DECSN: number = static_cast<int32_t>(c->DecSN); return &number;
    case EMU_COL_CSN: return &c->CSN;
    case EMU_COL_ALARMSTATUS: return &c->AlarmStatus;
    case EMU_COL_STATUS: return &c->Status;
    case EMU_COL_CANUPGRADE: return &c->CanUpgrade;
    case EMU_COL_FILECOUNT: return &c->FileCount;
    // The record itself stands for the Files value. ExpMod_Print ignores it and renders the column
    // by index through expModUpgrade_FilesJson.
    case EMU_COL_FILES: return c;
    case EMU_COL_FLAGS: return &c->Flags;
    case EMU_COL_ACCESSLEVEL: return &c->AccessLevel;
    // 1 when the current session has the record's access level, otherwise 0.
    case EMU_COL_WACCESS: number = PBAccess_HasLevel(static_cast<unsigned>(c->AccessLevel)) ? 1 : 0; return &number;
    default: return nullptr;
  }
}

// Builds the Files list with entries numbered from 1, text fields escaped by ExpMod_Json and
// versions printed with two decimals. A missing record or an empty list gives "[]", and one file
// gives [{"i" : 1,...}].
std::string expModUpgrade_FilesJson(int index) {
  const ExpModUpgradeRecord* c = ExpModUpgrade_Get(index);
  std::string s = "[";
  char part[200];
  for (int k = 0; c && k < c->FileCount; k++) {
    const ExpModUpgradeFile& f = c->Files[k];
    // Only the fixed parts go through part's 200 bytes. The escaped texts are appended separately,
    // so their length is not limited by it.
    snprintf(part, sizeof part, "%s{\"i\" : %d,\"IOChannelName\" : \"", k ? "," : "", k + 1);
    s += part + ExpMod_Json(f.IOChannelName);
    snprintf(part, sizeof part, "\",\"IOChannelIndex\" : %d,\"Name\" : \"", f.IOChannelIndex);
    s += part + ExpMod_Json(f.Name);
    snprintf(part, sizeof part,
             "\",\"Id\" : %u,\"NewVersion\" : %0.02lf,\"OldVersion\" : %0.02lf,\"Size\" : %u,\"Crc32\" : %u}", f.Id,
             f.NewVersion, f.OldVersion, f.Size, f.Crc32);
    s += part;
  }
  return s + "]";
}

// Called only through ExpMod_PutEdit, after it has checked that a record exists at the index, so
// the table is indexed directly.
int32_t* expModUpgrade_EditField(int index, int columnId) {
  ExpModUpgradeRecord* c = expModUpgrade_Table[index];
  return columnId == EMU_COL_ACCESSLEVEL ? &c->AccessLevel : columnId == EMU_COL_FLAGS ? &c->Flags : nullptr;
}

// CmdAtZero is false, so CMD needs an existing candidate. Held refuses DELETE of the candidate the
// motor holds.
constexpr ExpModRules expModUpgrade_Rules = {&ExpModUpgrade_Type,       EMU_COL_CMD,     EMU_COL_ACCESSLEVEL,
                                             EMU_COL_FILES,             false,           expModUpgrade_UpgradeHolds,
                                             expModUpgrade_EditField,   expModUpgrade_FilesJson};

// Serves only modes 1 (JSON) and 2 (flat). Before the reply is built, the read stamp advances, the
// bus-heard candidates may be rebuilt, and every candidate is refreshed once, so all printed
// values reflect this request.
int expModUpgrade_GetRequest(Tokenizer* tok, int mode) {
  if (!tok || (mode != 1 && mode != 2)) return -1;
  PBReqCommon_ResetPools();
  ParsedGetRequest* request = PBReqCommon_ParseGetRequest(ExpModUpgrade_Type.Keyword, expModUpgrade_Columns, tok);
  if (!request) return -1;
  ExpModUpgrade_NewReadRequest();
  const ExpModUpgradeState* s = ExpModUpgradeMotor_GetState();
  // A rebuild deletes and re-creates the bus-heard candidates, possibly under new indexes, which
  // would detach the motor's CandidateIndex. It is therefore skipped while an upgrade runs or its
  // result is still held.
  if (!ExpModUpgradeMotor_IsRunning() && s->CandidateIndex == 0) ExpModUpgrade_RebuildUnconfigured();
  for (int i = 1; i <= EXPMODUPGRADE_MAX; i++)
    if (ExpModUpgradeRecord* c = ExpModUpgrade_Get(i)) ExpModUpgrade_Refresh(c);
  return PBReqReply_MakeReply(request, mode, ExpModUpgrade_Type.Keyword, expModUpgrade_Columns, expModUpgrade_GetValue,
                              mode == 1 ? ExpModUpgrade_Type.PrintJson : ExpModUpgrade_Type.PrintFlat);
}

// Only the first value's Cmd text is read. RUN and TEST_RUN start the motor, with TEST_RUN passing
// force so that CanUpgrade 0 is enough. STOP asks the thread to end. The motor's code becomes the
// item's result.
int expModUpgrade_PutCmd(PutRequestItem* item, int* result) {
  auto done = [&](int code) {
    *result = item->ResultCode = code;
    return code == 0 ? 0 : -1;
  };
  if (!ExpModUpgrade_Get(item->Index)) return done(PB_RESULT_INDEX);
  const PutValue* v = item->Values;
  if (!v || v->ColumnId != EMU_COL_CMD || !v->Value.Text) return done(PB_RESULT_UNKNOWN_CMD);
  const char* cmd = v->Value.Text;
  int code = 0;
  if (strcmp(cmd, "RUN") == 0 || strcmp(cmd, "TEST_RUN") == 0) {
    ExpModUpgradeMotor_Run(item->Index, cmd[0] == 'T' ? 1 : 0, &code);
    return done(code);
  }
  if (strcmp(cmd, "STOP") == 0) {
    ExpModUpgradeMotor_Stop(&code);
    return done(code);
  }
  int value;
  char extra;
  // The trailing %c makes extra text fail: "TEST_SETSTATUS=4" converts one item,
  // "TEST_SETSTATUS=4x" converts two and is refused. The accepted range -2..5 runs from
  // NOT_VERIFIED to DONE.
  if (sscanf(cmd, "TEST_SETSTATUS=%d%c", &value, &extra) == 1) {
    if (value < -2 || value > 5) return done(PB_RESULT_BADVERB);
    if (ExpModUpgradeMotor_IsRunning()) return done(PB_RESULT_ACCESS);
    ExpModUpgradeState* s = ExpModUpgradeMotor_GetState();
    // Lets go of any held packet, then makes the state look as if this candidate's upgrade had
    // ended with value, starting now. The next Refresh applies it; for TRANSFERRED that includes
    // the result wait.
    ExpModUpgradeMotor_Release();
    s->CandidateIndex = item->Index;
    s->Status = value;
    s->StartTime = ExpModUpgradeMotor_Now();
    return done(PB_RESULT_OK);
  }
  return done(PB_RESULT_UNKNOWN_CMD);
}

// Slot accessors for the descriptor: Get returns the raw table entry, whatever it holds, and Free
// deletes only a valid record.
void* expModUpgrade_Slot(int index) { return expModUpgrade_Table[index]; }
int expModUpgrade_SlotFree(int index) { return ExpModUpgrade_Delete(index); }

}  // namespace

// Binds the shared ExpMod rules into the descriptor: NEW and template verbs are refused, EDIT
// writes only AccessLevel and Flags, and there is no backup or database store.
const ResourceTypeDesc ExpModUpgrade_Type = {
    .Keyword = "EXPMODUPGRADE",
    .Columns = expModUpgrade_Columns,
    .Capacity = EXPMODUPGRADE_MAX,
    .StructId = EXPMODUPGRADE_STRUCT_ID,
    .Slots = {.Get = expModUpgrade_Slot, .Free = expModUpgrade_SlotFree},
    .GetValue = expModUpgrade_GetValue,
    .PrintJson = ResourceType_PrintJsonBy<ExpMod_PrintBy<expModUpgrade_Rules>>,
    .PrintFlat = ResourceType_PrintFlatBy<ExpMod_PrintBy<expModUpgrade_Rules>>,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = EXPMOD_ACCESS,
    .AccessLevelColumn = EMU_COL_ACCESSLEVEL,
    .AcceptIndex = ExpMod_AcceptIndexBy<expModUpgrade_Rules>,
    .Highest = &expModUpgrade_Highest,
    .PutEdit = ExpMod_PutEditBy<expModUpgrade_Rules>,
    .PutVerify = ExpMod_VerifyBy<expModUpgrade_Rules>,
    .PutDelete = ExpMod_PutDeleteBy<expModUpgrade_Rules>,
    .PutCmd = expModUpgrade_PutCmd,
    .PutRestore = ExpMod_PutRestore,
    .Own = {.GetRequest = expModUpgrade_GetRequest, .CheckTableHandler = PB_HANDLER_NONE,
            .InitDataHandler = PB_HANDLER_NONE, .BackupPrint = ExpMod_NoBackup, .EraseAll = PB_HANDLER_NONE},
};

// Deleting every slot frees the records of an earlier Init before Highest is reset. The motor is
// then initialized, and the function returns what the type registration returns.
int ExpModUpgrade_Init() {
  for (int i = 1; i <= EXPMODUPGRADE_MAX; i++) ExpModUpgrade_Delete(i);
  expModUpgrade_Highest = 0;
  ExpModUpgradeMotor_Init();
  return ParBank_RegisterResourceType(&ExpModUpgrade_Type);
}

ExpModUpgradeRecord** ExpModUpgrade_GetTable() { return expModUpgrade_Table; }

// Returns the entry only when ResourceSlot_Status reports 0 for it and the struct id; otherwise
// null.
ExpModUpgradeRecord* ExpModUpgrade_Get(int index) {
  return ExpModUpgrade_IndexStatus(index) == 0 ? expModUpgrade_Table[index] : nullptr;
}

int ExpModUpgrade_IndexStatus(int index) {
  return ResourceSlot_Status(expModUpgrade_Table, index, EXPMODUPGRADE_STRUCT_ID);
}

// When the highest index is deleted, Highest drops to the next occupied slot below it, or 0.
// Example: with slots 2 and 7 taken, deleting 7 makes Highest 2.
int ExpModUpgrade_Delete(int index) {
  ExpModUpgradeRecord* c = ExpModUpgrade_Get(index);
  if (!c) return -1;
  free(c->Files);
  c->StructID = 0;
  free(c);
  expModUpgrade_Table[index] = nullptr;
  if (index == expModUpgrade_Highest) {
    int h = index - 1;
    while (h > 0 && !expModUpgrade_Table[h]) h--;
    expModUpgrade_Highest = h;
  }
  return 0;
}

int ExpModUpgrade_CreateForIOUnit(int ioUnitIndex, int comMotorType, uint32_t devType) {
  // Deletes every existing candidate of the unit first, so a unit keeps at most one. A type that
  // is not upgradable then returns 0, and an invalid unit returns -1.
  for (int c; (c = ExpModUpgrade_FindByIOUnit(ioUnitIndex, 0)) > 0;) ExpModUpgrade_Delete(c);
  if (!ExpModType_IsUpgradable(comMotorType, devType)) return 0;
  if (IOUnit_IndexStatus(ioUnitIndex) != 0) return -1;
  ExpModUpgradeRecord* c = expModUpgrade_New(devType);
  if (!c) return -1;
  c->IOUnitIndex = ioUnitIndex;
  // The new candidate starts with the placeholder files; its packet is bound at its next Refresh.
  expModUpgrade_Unbind(c);
  return c->i;
}

// IOUnitIndex 0 never matches, so bus-heard candidates are never found here. With check set, an
// invalid unit gives -1. The lowest matching index wins.
int ExpModUpgrade_FindByIOUnit(int ioUnitIndex, int check) {
  if (check && IOUnit_IndexStatus(ioUnitIndex) != 0) return -1;
  for (int i = 1; i <= EXPMODUPGRADE_MAX; i++) {
    const ExpModUpgradeRecord* c = ExpModUpgrade_Get(i);
    if (c && c->IOUnitIndex == ioUnitIndex && ioUnitIndex != 0) return i;
  }
  return 0;
}

// Packet index 0 never matches; with check set, a missing packet gives -1.
int ExpModUpgrade_FindByPacket(int packetIndex, int check) {
  if (check && !ExpModPacket_Get(packetIndex)) return -1;
  for (int i = 1; i <= EXPMODUPGRADE_MAX; i++) {
    const ExpModUpgradeRecord* c = ExpModUpgrade_Get(i);
    if (c && c->ExpModPacketIndex == packetIndex && packetIndex != 0) return i;
  }
  return 0;
}

// fileNumber counts from 0, and one past FileCount gives "". Names longer than 31 characters are
// cut to fit out's 32 bytes with the terminator.
int ExpModUpgrade_GetFileName(int index, int fileNumber, char out[32]) {
  const ExpModUpgradeRecord* c = ExpModUpgrade_Get(index);
  if (!c || !out || fileNumber < 0) return -1;
  // The names are the packet's: a packet replaced or gone since the last refresh has none.
  const ExpModPacket* p = ExpModPacket_Get(c->ExpModPacketIndex);
  // A candidate without a packet (index 0) gets its placeholder names.
  if (c->ExpModPacketIndex && (!p || p->ChangeStamp != c->PacketStamp)) {
    out[0] = '\0';
    return 0;
  }
  const char* name = fileNumber < c->FileCount && c->Files[fileNumber].Name ? c->Files[fileNumber].Name : "";
  snprintf(out, 32, "%s", name);
  return 0;
}

// Returns 1 only when the packet exists, the alarm status is 0, the bus type is 1, 2 or 6 (the
// types the motor has a port for), and no upgrade is running or holds a result.
int ExpModUpgrade_CanRun(const ExpModUpgradeRecord* c) {
  if (!c || !ExpModPacket_Get(c->ExpModPacketIndex) || c->AlarmStatus != 0) return 0;
  if (c->ComMotorType != 1 && c->ComMotorType != 2 && c->ComMotorType != 6) return 0;
  if (ExpModUpgradeMotor_IsRunning() || ExpModUpgradeMotor_GetState()->CandidateIndex != 0) return 0;
  return 1;
}

void ExpModUpgrade_NewReadRequest() { expModUpgrade_ReadStamp++; }

// Recomputes a candidate at most once per read stamp, in the numbered steps below. Later steps
// override earlier ones: a too-low serial overrides the version verdict, and the motor's result
// overrides both.
void ExpModUpgrade_Refresh(ExpModUpgradeRecord* c) {
  if (!c || c->RefreshStamp == expModUpgrade_ReadStamp) return;
  c->RefreshStamp = expModUpgrade_ReadStamp;

  // 1. The packet of the module type.
  const ExpModPacket* bound = ExpModPacket_Get(c->ExpModPacketIndex);
  // Rebinds when the packet is gone, belongs to another device type, or changed since binding.
  // With no packet for the type, a bound candidate falls back to the placeholders. An unbound
  // candidate that has files keeps its list and their OldVersions.
  if (!bound || bound->DevType != c->DevType || bound->ChangeStamp != c->PacketStamp) {
    int p = ExpModPacket_FindByDevType(c->DevType, 0);
    if (p > 0)
      expModUpgrade_Bind(c, p);
    else if (c->ExpModPacketIndex != 0 || c->Files == nullptr)
      expModUpgrade_Unbind(c);
  }

  // 2. and 3. What the module reports.
  if (c->IOUnitIndex) {
    IOUnitRecord* u = IOUnit_Get(c->IOUnitIndex);
    // A candidate whose IO unit is gone shows unknown with alarm status 3 and skips steps 4 and 5,
    // so no motor result is taken over in this read.
    if (!u) {
      c->AlarmStatus = 3;
      c->Status = EXPMODUPGRADE_UNKNOWN;
      c->CanUpgrade = -1;
      return;
    }
    c->ComMotorIndex = u->Motor;
    c->ComMotorType = ComMotor_GetType(u->Motor);
    c->CSN = u->CSN;
    c->AlarmStatus = u->AlarmStatus;
    // Type 6 buses carry the serial in the unit record; other buses report it through the serial
    // channel. A channel serial is kept only within 0..4294967295, otherwise DecSN becomes 0.
    if (c->ComMotorType == 6) {
      c->DecSN = static_cast<uint32_t>(u->DecSN);
    } else {
      double serial = 0;
      c->DecSN = expModUpgrade_ReadChannel(c->IOUnitIndex, c->IOChannelName, &c->IOChannelIndex, &serial) &&
                         serial >= 0 && serial < 4294967296.0
                     ? static_cast<uint32_t>(serial)
                     : 0;
    }
    // Starts from SAME with a packet, or UNKNOWN without one, and CanUpgrade 0 when runnable. Each
    // file may then raise the status to AVAILABLE, reset it to UNKNOWN when its version cannot be
    // read, or end the loop with NOT_UPGRADABLE when file Id 1 reports less than the type's
    // minimum version.
    if (c->FileCount > 0) {
      const bool canRun = ExpModUpgrade_CanRun(c) != 0;
      c->Status = c->ExpModPacketIndex ? EXPMODUPGRADE_SAME : EXPMODUPGRADE_UNKNOWN;
      c->CanUpgrade = canRun ? 0 : -1;
      for (int k = 0; k < c->FileCount; k++) {
        ExpModUpgradeFile& f = c->Files[k];
        double installed = 0;
        // A reported version of 0 or below counts as unreadable.
        if (expModUpgrade_ReadChannel(c->IOUnitIndex, f.IOChannelName, &f.IOChannelIndex, &installed) &&
            installed > 0) {
          f.OldVersion = installed;
          if (f.Id == 1 && installed < ExpModType_GetMinimumVersion(c->DevType)) {
            c->Status = EXPMODUPGRADE_NOT_UPGRADABLE;
            c->CanUpgrade = -1;
            break;
          }
          // Versions are compared as floats, so differences below float precision do not count as
          // a change. AVAILABLE is reached only from SAME, so an earlier unreadable file keeps
          // UNKNOWN, and a later unreadable file still turns AVAILABLE back to UNKNOWN.
          if (f.NewVersion > 0 && static_cast<float>(f.NewVersion) != static_cast<float>(installed) &&
              c->Status == EXPMODUPGRADE_SAME) {
            c->Status = EXPMODUPGRADE_AVAILABLE;
            c->CanUpgrade = canRun ? 1 : -1;
          }
        } else {
          f.OldVersion = 0;
          c->Status = EXPMODUPGRADE_UNKNOWN;
          c->CanUpgrade = canRun ? 0 : -1;
        }
      }
    } else {
      c->Status = EXPMODUPGRADE_UNKNOWN;
      c->CanUpgrade = -1;
    }
  } else {
    // Bus-heard candidates have no channels to read. The alarm status comes from the packet, and
    // CanUpgrade is 1 whenever CanRun allows, since no versions can be compared.
    const ExpModPacket* p = ExpModPacket_Get(c->ExpModPacketIndex);
    c->AlarmStatus = p && p->FileCount > 0 ? 0 : 3;
    c->Status = EXPMODUPGRADE_UNKNOWN;
    c->CanUpgrade = ExpModUpgrade_CanRun(c) ? 1 : -1;
  }

  // 4. Too old a module.
  if (c->DecSN < ExpModType_GetMinimumSerial(c->DevType)) {
    // An unreadable serial, stored as 0, lands here for any positive minimum.
    c->Status = EXPMODUPGRADE_NOT_UPGRADABLE;
    c->CanUpgrade = -1;
  }

  // 5. The upgrade of this candidate, or one whose candidate has gone.
  ExpModUpgradeState* s = ExpModUpgradeMotor_GetState();
  // Releases a held result whose candidate no longer exists once no thread runs, so it stops
  // blocking CanRun for the others.
  if (s->CandidateIndex != 0 && s->CandidateIndex != c->i && !ExpModUpgrade_Get(s->CandidateIndex) &&
      !ExpModUpgradeMotor_IsRunning()) {
    ExpModUpgradeMotor_Release();
  }
  // Only the candidate the motor holds takes over the motor's status.
  if (s->CandidateIndex != c->i) return;
  const int status = s->Status.load();
  const bool running = ExpModUpgradeMotor_IsRunning() != 0;
  // Negative statuses (FAILED, or -2 set by TEST_SETSTATUS) are shown as they are. The hold is
  // released only once the thread has ended.
  if (status < 0) {
    c->Status = status;
    if (!running) ExpModUpgradeMotor_Release();
  } else if (status == EXPMODUPGRADE_DONE) {
    // DONE is shown once and released, so later reads recompute the status from the versions.
    c->Status = EXPMODUPGRADE_DONE;
    ExpModUpgradeMotor_Release();
  } else if (status == EXPMODUPGRADE_TRANSFERRED && !running) {
    // AVAILABLE here is freshly computed, so the module still reports a different version. It
    // shows TRANSFERRED until EXPMODUPGRADE_RESULT_WAIT seconds have passed since Run set
    // StartTime, then NOT_VERIFIED. Example: started at 1000, read at 1200 → TRANSFERRED; read at
    // 1301 → NOT_VERIFIED and released.
    if (c->Status == EXPMODUPGRADE_AVAILABLE) {
      if (ExpModUpgradeMotor_Now() - s->StartTime <= EXPMODUPGRADE_RESULT_WAIT) {
        c->Status = EXPMODUPGRADE_TRANSFERRED;
      } else {
        c->Status = EXPMODUPGRADE_NOT_VERIFIED;
        ExpModUpgradeMotor_Release();
      }
    } else {
      c->Status = EXPMODUPGRADE_DONE;
      ExpModUpgradeMotor_Release();
    }
  } else if (status == EXPMODUPGRADE_TRANSFERRING || status == EXPMODUPGRADE_TRANSFERRED) {
    // While the thread runs, TRANSFERRING and TRANSFERRED are shown as they are. Status 0 leaves
    // the computed verdict in place.
    c->Status = status;
  }
}

// Deletes every candidate without an IO unit, then creates one per upgradable identity on the
// unknown-identity list of the first ZEBCOM bus. Indexes may therefore change between rebuilds.
void ExpModUpgrade_RebuildUnconfigured() {
  for (int i = 1; i <= EXPMODUPGRADE_MAX; i++) {
    const ExpModUpgradeRecord* c = ExpModUpgrade_Get(i);
    if (c && c->IOUnitIndex == 0) ExpModUpgrade_Delete(i);
  }
  int motorIndex = ComMotor_FindByType(COMMOTOR_TYPE_ZEBCOM);
  void* motor = motorIndex > 0 ? ComMotor_GetZEBCOMMotor(motorIndex) : nullptr;
  LIST* unknown = motor ? ZEBCOM_Motor_GetUnknownIdentityList(motor) : nullptr;
  int count = unknown ? LIST_Length(unknown) : 0;
  // With no ZEBCOM motor, no list or an empty list, no bus-heard candidates remain.
  if (count <= 0) return;
  LIST_First(unknown);
  // The count is taken once, and the list cursor is moved from the first item, one step per pass.
  for (int k = 0; k < count; k++, LIST_Next(unknown)) {
    const auto* id = static_cast<const ZEBCOM_IdentityRecord*>(LIST_CItem(unknown));
    if (!id || ExpModType_IsUpgradable(COMMOTOR_TYPE_ZEBCOM, id->TypeId) != 1) continue;
    ExpModUpgradeRecord* c = expModUpgrade_New(id->TypeId);
    // A full table ends the walk, and the remaining identities get no candidate.
    if (!c) break;
    expModUpgrade_Unbind(c);
    c->ComMotorIndex = motorIndex;
    c->ComMotorType = COMMOTOR_TYPE_ZEBCOM;
    c->DecSN = id->Serial;
    c->CSN = id->Csn;
    // Alarm status 0 holds only until the next Refresh, which derives it from the packet instead.
    c->AlarmStatus = 0;
    c->Status = EXPMODUPGRADE_UNKNOWN;
  }
}
