// The MODBUSSLAVE resource type: the one settings row of the Modbus slave. Switching a slave's
// flag (or the master switch) starts and stops its thread; a running slave's line or port
// settings change only by switching it off and on. The threads themselves are in the Modbus
// module, which reads the row; this type keeps it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ComMotor.h"
#include "GfbiMotor.h"
#include "Log.h"
#include "ModbusAccess.h"
#include "ModbusSlaveService.h"
#include "PBResourceUtil.h"
#include "ResourceType.h"
#include "Resources.h"
#include "ResourcesPending.h"

// Keeps the single MODBUSSLAVE row in ModbusSlave_Row. The bank fills it through the slot
// callbacks and the Modbus module reads it. A put first goes through modbusSlave_Verify, which
// checks ranges and refuses line or port changes for a side that keeps running. It then goes to
// modbusSlave_Edit, also used for restore, which compares old and new flags to stop or start slave
// threads and rebuilds the mapping before any start. Edit writes the table and updates the live
// row only after every start succeeded. ModbusSlave_Init must run first; after loading,
// modbusSlave_PostInit starts the slaves the stored flags ask for.
extern const ResourceTypeDesc ModbusSlave_Type;

namespace {

// Column ids, numbered from 1 in the order of ModbusSlave_Columns; modbusSlave_IsRtuSetting and
// modbusSlave_IsTcpSetting test ranges of these ids, so an id inserted between MS_RTUDEVICE and
// MS_RTURESPTIMEOUT, or between MS_TCPPORT and MS_TCPRESPTIMEOUT, becomes a setting that a running
// slave refuses.
enum : int {
  MS_I = 1, MS_ACTIVE, MS_RTUACTIVE, MS_ACTIVEANDRTUACTIVE, MS_RTUACTIVATED, MS_RTUDEVICE, MS_RTUBAUD, MS_RTUPARITY,
  MS_RTUDATABITS, MS_RTUSTOPBITS, MS_RTUSLAVEID, MS_RTURESPTIMEOUT, MS_RTUVERBOSEBUFFERSETTINGS, MS_RTUVERBOSEBUFFER,
  MS_TCPACTIVE, MS_ACTIVEANDTCPACTIVE, MS_TCPACTIVATED, MS_TCPPORT, MS_TCPSLAVEID, MS_TCPRESPTIMEOUT,
  MS_TCPVERBOSEBUFFERSETTINGS, MS_TCPVERBOSEBUFFER, MS_CMD, MS_ACCESSLEVEL, MS_WACCESS, MS_CNT, MS_FLAGS,
};

// Indexed by the row's RtuDevice; modbusSlave_StartRtu passes a null device for any other value,
// and since modbusSlave_Verify admits only 1 from a put, rows written through a put select the
// second path.
constexpr const char* modbusSlaveDevicePaths[] = {"/dev/ttymxc1", "/dev/ttymxc2"};
constexpr int modbusSlaveRtuMotor = 3;  // COMMOTOR 3 drives "/dev/ttymxc2"
// Interval between the motor checks of modbusSlave_ReleaseRtuPort, in milliseconds.
constexpr int modbusSlavePollMs = 100;
constexpr int modbusSlaveMotorStopTries = 100;  // 10 s of polls

// Type id returned by ParBank_RegisterResourceType in ModbusSlave_Init; -1 until then.
int modbusSlave_Type = -1;

// Step 1 creates the table and seeds row 1 (Active 1, baud 115200, TCP port 502, TCP slave id 255,
// access level 100); INSERT OR IGNORE leaves an existing row alone. Step 2 rewrites a stored
// RtuDevice of 0 to 1, the only value modbusSlave_Verify accepts from a normal write.
const TableUpdateStep modbusSlave_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS MODBUSSLAVE ('i' INTEGER UNIQUE, 'Active' INTEGER, 'RtuActive' INTEGER, "
     "'RtuDevice' INTEGER, 'RtuBaud' INTEGER, 'RtuParity' INTEGER, 'RtuDataBits' INTEGER, 'RtuStopBits' INTEGER, "
     "'RtuSlaveId' INTEGER, 'RtuRespTimeout' INTEGER, 'TcpActive' INTEGER, 'TcpPort' INTEGER, 'TcpSlaveId' "
     "INTEGER, 'TcpRespTimeout' INTEGER, 'AccessLevel' INTEGER, 'Flags' INTEGER);"
     "INSERT OR IGNORE INTO MODBUSSLAVE VALUES (1, 1, 0, 1, 115200, 0, 8, 1, 1, 1, 0, 502, 255, 1, 100, 0);",
     nullptr},
    {2, "UPDATE MODBUSSLAVE SET RtuDevice = 1 WHERE RtuDevice = 0;", nullptr},
    {0, nullptr, nullptr},
};

// Only index 1 exists; every other index reads as an empty slot.
void* modbusSlave_Slot(int index) { return index == 1 ? ModbusSlave_Row : nullptr; }

// A second call zeroes the existing row instead of allocating another, so ModbusSlave_Row keeps
// its address; apart from the zeroes only StructID and AccessLevel 100 are set, and loaded or
// written values fill the rest.
void* modbusSlave_Alloc(int index) {
  if (index != 1) return nullptr;
  if (!ModbusSlave_Row) {
    ModbusSlave_Row = static_cast<ModbusSlaveRow*>(calloc(1, sizeof(ModbusSlaveRow)));
    if (!ModbusSlave_Row) return nullptr;
  } else {
    memset(ModbusSlave_Row, 0, sizeof *ModbusSlave_Row);
  }
  ModbusSlave_Row->StructID = MODBUSSLAVE_STRUCT_ID;
  ModbusSlave_Row->AccessLevel = 100;
  return ModbusSlave_Row;
}

// Returns 1 for any index but 1 or when there is no row, 0 after freeing; the pointer is cleared
// so later reads find no row.
int modbusSlave_Free(int index) {
  if (index != 1 || !ModbusSlave_Row) return 1;
  free(ModbusSlave_Row);
  ModbusSlave_Row = nullptr;
  return 0;
}

// Maps a column to its stored int32 field; derived, command, text, Cnt and Flags columns give
// null, so modbusSlave_Apply drops them and modbusSlave_GetValue has to handle them itself.
int32_t* modbusSlave_Field(ModbusSlaveRow* r, int column) {
  switch (column) {
    case MS_ACTIVE: return &r->Active;
    case MS_RTUACTIVE: return &r->RtuActive;
    case MS_RTUDEVICE: return &r->RtuDevice;
    case MS_RTUBAUD: return &r->RtuBaud;
    case MS_RTUPARITY: return &r->RtuParity;
    case MS_RTUDATABITS: return &r->RtuDataBits;
    case MS_RTUSTOPBITS: return &r->RtuStopBits;
    case MS_RTUSLAVEID: return &r->RtuSlaveId;
    case MS_RTURESPTIMEOUT: return &r->RtuRespTimeout;
    case MS_RTUVERBOSEBUFFERSETTINGS: return &r->RtuVerboseBufferSettings;
    case MS_TCPACTIVE: return &r->TcpActive;
    case MS_TCPPORT: return &r->TcpPort;
    case MS_TCPSLAVEID: return &r->TcpSlaveId;
    case MS_TCPRESPTIMEOUT: return &r->TcpRespTimeout;
    case MS_TCPVERBOSEBUFFERSETTINGS: return &r->TcpVerboseBufferSettings;
    case MS_ACCESSLEVEL: return &r->AccessLevel;
    default: return nullptr;
  }
}

// Writes one integer value into the live row; a value for a column without a field is ignored.
void modbusSlave_Apply(int index, const PutValue* v) {
  if (index != 1 || !ModbusSlave_Row || !v) return;
  if (int32_t* f = modbusSlave_Field(ModbusSlave_Row, v->ColumnId)) *f = v->Value.Int;
}

// The stored Flags column is not loaded; the rest is as written.
void modbusSlave_Load(int index, const PutValue* v) {
  if (v && v->ColumnId != MS_FLAGS) modbusSlave_Apply(index, v);
}

// Sets *status to 1 for an index above 1 and 0 otherwise, then returns null when there is no row
// at index 1. Computed columns are written into one static word and its address returned, so each
// call overwrites what the previous one returned; stored columns return a pointer into the row.
const void* modbusSlave_GetValue(int index, int columnId, int* status) {
  static int32_t word;
  if (!status) return nullptr;
  *status = index > 1 ? 1 : 0;
  ModbusSlaveRow* r = index == 1 ? ModbusSlave_Row : nullptr;
  if (!r) return nullptr;
  switch (columnId) {
    case MS_I: word = 1; return &word;
    // 1 only when both the master switch and the RTU flag are set, e.g. Active 1 and RtuActive 0
    // gives 0; whether the thread actually runs is RtuActivated.
    case MS_ACTIVEANDRTUACTIVE: word = r->Active && r->RtuActive; return &word;
    case MS_RTUACTIVATED: word = ModbusSlave_IsRtuSlaveRunning(); return &word;
    case MS_ACTIVEANDTCPACTIVE: word = r->Active && r->TcpActive; return &word;
    case MS_TCPACTIVATED: word = ModbusSlave_IsTcpSlaveRunning(); return &word;
    // The first argument is 1 together with the RTU settings and 0 with the TCP ones, as in the
    // ModbusSlave_SetVerbose calls in modbusSlave_Edit.
    case MS_RTUVERBOSEBUFFER: return ModbusSlave_VerboseText(1, r->RtuVerboseBufferSettings);
    case MS_TCPVERBOSEBUFFER: return ModbusSlave_VerboseText(0, r->TcpVerboseBufferSettings);
    // Cmd is only written; a read has no value.
    case MS_CMD: return nullptr;
    // Computed on every read from the row's AccessLevel, never stored.
    case MS_WACCESS: word = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)); return &word;
    case MS_FLAGS: word = r->Flags; return &word;
    default: return modbusSlave_Field(r, columnId);
  }
}

// The ranges cover RtuDevice through RtuRespTimeout and TcpPort through TcpRespTimeout; the
// verbose buffer settings lie outside them, so they may change while a slave runs.
bool modbusSlave_IsRtuSetting(int c) { return c >= MS_RTUDEVICE && c <= MS_RTURESPTIMEOUT; }
bool modbusSlave_IsTcpSetting(int c) { return c >= MS_TCPPORT && c <= MS_TCPRESPTIMEOUT; }

// Stores the code in the item and for the caller and returns 0 only for PB_RESULT_OK, -1
// otherwise, so each exit of Verify, Edit and Cmd is a single return.
int modbusSlave_Answer(PutRequestItem* item, int* code, int c) {
  *code = item->ResultCode = c;
  return c == PB_RESULT_OK ? 0 : -1;
}

// newActive, newRtu and newTcp start from the live row and follow the flags the request writes, so
// the running-settings check below sees the state after the put; flag values are normalised to 0
// or 1 in the request itself, which Edit then stores.
int modbusSlave_Verify(PutRequestItem* item, int* code) {
  bool restore = item->Verb == PB_VERB_RESTORE;
  // A restore may name index 0 or 1; every other verb only index 1.
  if (restore && item->Index > 1) return modbusSlave_Answer(item, code, PB_RESULT_INDEX);
  if (!restore && item->Index != 1) return modbusSlave_Answer(item, code, PB_RESULT_ACCESS);
  ModbusSlaveRow* r = ModbusSlave_Row;
  bool rtuSetting = false, tcpSetting = false;
  int cmds = 0;
  // Without a row, before a first restore, all three start at 0, so the running-settings check
  // cannot refuse anything.
  int32_t newActive = r ? r->Active : 0, newRtu = r ? r->RtuActive : 0, newTcp = r ? r->TcpActive : 0;
  for (PutValue* v = item->Values; v; v = v->Next) {
    int c = v->ColumnId;
    int32_t x = v->Value.Int;
    auto outside = [&](int lo, int hi) { return x < lo || x > hi; };
    switch (c) {
      case MS_I:
      case MS_WACCESS: return modbusSlave_Answer(item, code, PB_RESULT_VALUES);
      case MS_ACTIVEANDRTUACTIVE:
      case MS_RTUACTIVATED:
      case MS_ACTIVEANDTCPACTIVE:
      case MS_TCPACTIVATED: return modbusSlave_Answer(item, code, PB_RESULT_NOT_WRITABLE);
      // Any nonzero value becomes 1, e.g. a request writing 5 stores 1.
      case MS_ACTIVE: v->Value.Int = newActive = x ? 1 : 0; break;
      case MS_RTUACTIVE: v->Value.Int = newRtu = x ? 1 : 0; break;
      case MS_TCPACTIVE: v->Value.Int = newTcp = x ? 1 : 0; break;
      case MS_RTUDEVICE:
        // A restore carrying the old RtuDevice 0 is turned into 1, as update step 2 does for the
        // table; after that any value but 1 is refused.
        if (restore && x == 0) v->Value.Int = x = 1;
        if (x != 1) return modbusSlave_Answer(item, code, PB_RESULT_VALUES);
        break;
      case MS_RTUBAUD:
        // Only rates the serial driver knows: an unknown one would quietly run at 9600.
        switch (x) {
          case 110: case 300: case 600: case 1200: case 2400: case 4800: case 9600: case 19200: case 38400:
          case 57600: case 115200: break;
          default:
            // A restore accepts an unlisted rate; every other verb refuses it.
            if (!restore) return modbusSlave_Answer(item, code, PB_RESULT_VALUES);
        }
        break;
      case MS_RTUPARITY: if (outside(0, 2)) return modbusSlave_Answer(item, code, PB_RESULT_VALUES); break;
      case MS_RTUDATABITS: if (outside(5, 8)) return modbusSlave_Answer(item, code, PB_RESULT_VALUES); break;
      case MS_RTUSTOPBITS: if (outside(1, 2)) return modbusSlave_Answer(item, code, PB_RESULT_VALUES); break;
      // Slave ids 0..247 for both sides; the TCP side also takes 255, its default.
      case MS_RTUSLAVEID: if (outside(0, 247)) return modbusSlave_Answer(item, code, PB_RESULT_VALUES); break;
      case MS_TCPPORT: if (outside(1, 65535)) return modbusSlave_Answer(item, code, PB_RESULT_VALUES); break;
      case MS_TCPSLAVEID:
        if (outside(0, 247) && x != 255) return modbusSlave_Answer(item, code, PB_RESULT_VALUES);
        break;
      case MS_CMD:
        // A second Cmd value in one request is refused.
        if (++cmds > 1) return modbusSlave_Answer(item, code, PB_RESULT_ACCESS);
        break;
      case MS_FLAGS:
        // Flags is accepted only from a restore.
        if (!restore) return modbusSlave_Answer(item, code, PB_RESULT_VALUES);
        break;
      default: break;
    }
    // Notes which side's line settings the request touches, whatever their values.
    if (modbusSlave_IsRtuSetting(c)) rtuSetting = true;
    if (modbusSlave_IsTcpSetting(c)) tcpSetting = true;
  }
  // A CMD put passes here only with a Cmd value; the command text itself is checked in
  // modbusSlave_Cmd. Any other verb carrying Cmd is refused next.
  if (item->Verb == PB_VERB_CMD) return modbusSlave_Answer(item, code, cmds ? PB_RESULT_OK : PB_RESULT_UNKNOWN_CMD);
  if (cmds) return modbusSlave_Answer(item, code, PB_RESULT_VALUES);
  // Refuses a line or port setting for a side that runs now and still runs after the put. Example:
  // Active 1, RtuActive 1 and a request with only RtuBaud 9600 is refused; the same request with
  // RtuActive 0 passes, and Edit stops the RTU slave.
  if (r && r->Active && newActive &&
      ((r->RtuActive && newRtu && rtuSetting) || (r->TcpActive && newTcp && tcpSetting)))
    return modbusSlave_Answer(item, code, PB_RESULT_VALUES);
  // Unless restoring, wanting the RTU slave is refused while the motor found by
  // ComMotor_FindByType(2) has a device; the test runs whenever the new RtuActive is set, also
  // when it was set already.
  if (!restore && newRtu) {
    int motor = ComMotor_FindByType(2);
    if (motor > 0 && GFBI_Motor_GetDevCount(ComMotor_GetMotor(motor)) >= 1)
      return modbusSlave_Answer(item, code, PB_RESULT_ACCESS);
  }
  return modbusSlave_Answer(item, code, PB_RESULT_OK);
}

// Parity 1 gives 'E', 2 gives 'O', any other value 'N'.
char modbusSlave_ParityLetter(int parity) { return parity == 1 ? 'E' : parity == 2 ? 'O' : 'N'; }

// Starts the RTU slave from a row's values; an RtuDevice other than 0 or 1 passes a null device.
int modbusSlave_StartRtu(const ModbusSlaveRow& r) {
  const char* device = r.RtuDevice == 0 || r.RtuDevice == 1 ? modbusSlaveDevicePaths[r.RtuDevice] : nullptr;
  return modbusSlave_RtuSlaveRun(r.RtuSlaveId, device, r.RtuBaud, modbusSlave_ParityLetter(r.RtuParity),
                                 r.RtuDataBits, r.RtuStopBits, r.RtuRespTimeout);
}

int modbusSlave_StartTcp(const ModbusSlaveRow& r) {
  return modbusSlave_TcpSlaveRun(r.TcpPort, r.TcpSlaveId, r.TcpRespTimeout);
}

// Handles both EDIT and RESTORE. Builds the new row n as a copy of the live row plus the request's
// values, derives from old and new flags which threads to stop or start, and writes the table and
// copies n into the live row only after every start succeeded. A restore without a row allocates
// it first.
int modbusSlave_Edit(PutRequestItem* item, int* code) {
  ModbusSlaveRow* r = ModbusSlave_Row;
  if (!r && item->Verb == PB_VERB_RESTORE) r = static_cast<ModbusSlaveRow*>(modbusSlave_Alloc(1));
  if (!r) return modbusSlave_Answer(item, code, PB_RESULT_INDEX);
  // A restore writes the whole row: what it does not carry takes the defaults.
  if (item->Verb == PB_VERB_RESTORE && PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) != 0)
    return modbusSlave_Answer(item, code, PB_RESULT_FAILED);
  // Working on a copy keeps the live row, which the Modbus module reads, unchanged until the put
  // is known to succeed.
  ModbusSlaveRow n = *r;
  for (const PutValue* v = item->Values; v; v = v->Next)
    if (int32_t* f = modbusSlave_Field(&n, v->ColumnId)) *f = v->Value.Int;
  bool startRtu = false, startTcp = false;
  // With the master switch unchanged only per-side flag changes act, e.g. Active 1→1 with
  // TcpActive 1→0 stops the TCP thread. A switch from 0 to 1 starts each side whose new flag is
  // set; a switch from 1 to 0 stops each side whose old flag was set.
  if (r->Active == n.Active) {
    if (n.Active && !r->RtuActive && n.RtuActive) startRtu = true;
    if (n.Active && r->RtuActive && !n.RtuActive) ModbusSlave_StopRtuSlaveThread(0);
    if (n.Active && !r->TcpActive && n.TcpActive) startTcp = true;
    if (n.Active && r->TcpActive && !n.TcpActive) ModbusSlave_StopTcpSlaveThread(0);
  } else if (n.Active) {
    startRtu = n.RtuActive;
    startTcp = n.TcpActive;
  } else {
    if (r->RtuActive) ModbusSlave_StopRtuSlaveThread(0);
    if (r->TcpActive) ModbusSlave_StopTcpSlaveThread(0);
  }
  // The lists are built again before any slave starts: they never lead to an entry that was
  // changed or deleted while the slaves were off.
  if ((startRtu || startTcp || (n.Active && !r->Active)) && Modbus_GenerateMapping(0) < 0)
    return modbusSlave_Answer(item, code, PB_RESULT_FAILED);
  // A failed start returns before the table or the live row changes, so the stored flags keep
  // their old values.
  if ((startRtu && modbusSlave_StartRtu(n) != 0) || (startTcp && modbusSlave_StartTcp(n) != 0))
    return modbusSlave_Answer(item, code, PB_RESULT_NOT_STARTED);
  if (PBResourceUtil_WriteItem(ResourceType_Table(&ModbusSlave_Type), item, nullptr) != PB_RESULT_OK)
    return modbusSlave_Answer(item, code, PB_RESULT_FAILED);
  // A put never writes Flags; the value in memory is kept.
  n.Flags = r->Flags;
  *r = n;
  // Applied on every successful edit, whether the settings changed or not.
  ModbusSlave_SetVerbose(1, r->RtuVerboseBufferSettings);
  ModbusSlave_SetVerbose(0, r->TcpVerboseBufferSettings);
  return modbusSlave_Answer(item, code, PB_RESULT_OK);
}

// Accepts only index 1 and only the text GenerateMap; while the slave is enabled the code 23 is
// answered and nothing is rebuilt, otherwise the mapping is generated at once.
int modbusSlave_Cmd(PutRequestItem* item, int* code) {
  if (item->Index != 1) return modbusSlave_Answer(item, code, PB_RESULT_INDEX);
  const PutValue* v = ResourceType_FindValue(item, MS_CMD);
  if (!v || !v->Value.Text || strcmp(v->Value.Text, "GenerateMap") != 0)
    return modbusSlave_Answer(item, code, PB_RESULT_UNKNOWN_CMD);
  if (ModbusSlave_IsEnabled()) return modbusSlave_Answer(item, code, 23);
  return modbusSlave_Answer(item, code, Modbus_GenerateMapping(0) < 0 ? PB_RESULT_FAILED : PB_RESULT_OK);
}

// Does nothing unless the row exists and the master switch is on. A mapping error is only logged
// and the starts are still tried; a side that already runs is not started again. Always returns 0.
int modbusSlave_PostInit() {
  ModbusSlaveRow* r = ModbusSlave_Row;
  if (!r || !r->Active) return 0;
  if (Modbus_GenerateMapping(0) < 0) TVLOG_ERROR("Modbus_GenerateMapping() returned with error!");
  if (r->RtuActive && !ModbusSlave_IsRtuSlaveRunning() && modbusSlave_StartRtu(*r) != 0)
    TVLOG_ERROR("modbusSlave_RtuSlaveRun() returned with error!");
  if (r->TcpActive && !ModbusSlave_IsTcpSlaveRunning() && modbusSlave_StartTcp(*r) != 0)
    TVLOG_ERROR("modbusSlave_TcpSlaveRun() returned with error!");
  return 0;
}

// Returns -1 when the parameter database has no handle; otherwise loads the row and returns 0.
int modbusSlave_InitData() {
  if (!DBInterf_GetDb(DBINTERF_PARBANK)) return -1;
  ResourceType_LoadRows(&ModbusSlave_Type);
  return 0;
}

// Erasing leaves the single row as it is and reports success.
int modbusSlave_EraseAll() { return 0; }

// Takes "/dev/ttymxc2" from its field-bus motor: stopped, and polled until it has let go.
int modbusSlave_ReleaseRtuPort() {
  // A motor that is not running already leaves the port free.
  if (!ComMotor_IsActive(modbusSlaveRtuMotor)) return 0;
  if (ComMotor_Stop(modbusSlaveRtuMotor) != 0) return -1;
  // Stops polling as soon as the motor reports inactive; the final check decides, so a motor that
  // stops during the last sleep still counts as released.
  for (int i = 0; i < modbusSlaveMotorStopTries && ComMotor_IsActive(modbusSlaveRtuMotor); i++) {
    // 100 ms in nanoseconds: 100 * 1000000 = 100000000.
    timespec t{0, modbusSlavePollMs * 1000000L};
    nanosleep(&t, nullptr);
  }
  return ComMotor_IsActive(modbusSlaveRtuMotor) ? -1 : 0;
}

}  // namespace

// PB_STORE_BOTH columns are the table's columns and the ones flagged for backup; the verbose
// settings, the derived flags, WAccess and Flags exist only in memory, and Cmd and Cnt are kept
// nowhere.
const ColumnDef ModbusSlave_Columns[] = {
    PB_Column(MS_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(MS_ACTIVE, "Active", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MS_RTUACTIVE, "RtuActive", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MS_ACTIVEANDRTUACTIVE, "ActiveAndRtuActive", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MS_RTUACTIVATED, "RtuActivated", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MS_RTUDEVICE, "RtuDevice", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(MS_RTUBAUD, "RtuBaud", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(115200), PB_COLFLAG_BACKUP_A),
    PB_Column(MS_RTUPARITY, "RtuParity", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MS_RTUDATABITS, "RtuDataBits", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(8), PB_COLFLAG_BACKUP_A),
    PB_Column(MS_RTUSTOPBITS, "RtuStopBits", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(MS_RTUSLAVEID, "RtuSlaveId", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(MS_RTURESPTIMEOUT, "RtuRespTimeout", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MS_RTUVERBOSEBUFFERSETTINGS, "RtuVerboseBufferSettings", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM,
              PB_DefaultInt(0), 0),
    PB_Column(MS_RTUVERBOSEBUFFER, "RtuVerboseBuffer", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_MEM, PB_DefaultPtr(""), 0),
    PB_Column(MS_TCPACTIVE, "TcpActive", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(MS_ACTIVEANDTCPACTIVE, "ActiveAndTcpActive", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MS_TCPACTIVATED, "TcpActivated", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MS_TCPPORT, "TcpPort", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(502), PB_COLFLAG_BACKUP_A),
    PB_Column(MS_TCPSLAVEID, "TcpSlaveId", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(255), PB_COLFLAG_BACKUP_A),
    PB_Column(MS_TCPRESPTIMEOUT, "TcpRespTimeout", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MS_TCPVERBOSEBUFFERSETTINGS, "TcpVerboseBufferSettings", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM,
              PB_DefaultInt(0), 0),
    PB_Column(MS_TCPVERBOSEBUFFER, "TcpVerboseBuffer", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_MEM, PB_DefaultPtr(""), 0),
    PB_Column(MS_CMD, "Cmd", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_NONE, PB_DefaultPtr(""), 0),
    PB_Column(MS_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(100),
              PB_COLFLAG_BACKUP_A),
    PB_Column(MS_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_Column(MS_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), 0),
    PB_Column(MS_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), 0),
    PB_ColumnEnd(),
};

extern const ResourceTypeDesc ModbusSlave_Type;
// Edit and restore share modbusSlave_Edit, which adds the defaults for a restore; AfterLoad starts
// the slaves once the row is loaded.
const ResourceTypeDesc ModbusSlave_Type = {
    .Keyword = "MODBUSSLAVE",
    .Columns = ModbusSlave_Columns,
    .Capacity = 1,
    .StructId = MODBUSSLAVE_STRUCT_ID,
    .Slots = {.Get = modbusSlave_Slot, .Alloc = modbusSlave_Alloc, .Free = modbusSlave_Free,
              .Apply = modbusSlave_Apply, .Load = modbusSlave_Load},
    .GetValue = modbusSlave_GetValue,
    .PrintJson = ResourceType_PrintJson<ModbusSlave_Type>,
    .PrintFlat = ResourceType_PrintFlat<ModbusSlave_Type>,
    .Updates = modbusSlave_Updates,
    .BackupData = PBResourceUtil_NoBackupData,
    .Access = {{ResourceAccess::Row, ResourceAccess::Refused, ResourceAccess::Refused, ResourceAccess::Row,
                ResourceAccess::Open, ResourceAccess::Refused, ResourceAccess::Refused}},
    .AccessLevelColumn = MS_ACCESSLEVEL,
    .RestoreIntoTaken = true,
    .AfterLoad = modbusSlave_PostInit,
    .PutEdit = modbusSlave_Edit,
    .PutVerify = modbusSlave_Verify,
    .PutCmd = modbusSlave_Cmd,
    .PutRestore = modbusSlave_Edit,
    .Own = {.InitDataHandler = modbusSlave_InitData, .EraseAll = modbusSlave_EraseAll},
    .ChangeLog = {.TypeName = "ModbusSlave"},
};

// Must run before the type is used: it gives the slave module Modbus_ReadData, Modbus_WriteData
// and the RTU port release, frees any old row and returns the registered type id, also kept in
// modbusSlave_Type.
int ModbusSlave_Init() {
  static const ModbusSlaveHooks hooks = {Modbus_ReadData, Modbus_WriteData, modbusSlave_ReleaseRtuPort};
  ModbusSlave_SetHooks(&hooks);
  modbusSlave_Free(1);
  modbusSlave_Type = ParBank_RegisterResourceType(&ModbusSlave_Type);
  return modbusSlave_Type;
}
