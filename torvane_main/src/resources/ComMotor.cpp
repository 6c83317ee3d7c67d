// The COMMOTOR resource type.
//
// Until the bus motors come in, a stand-in answers for the five static rows: their Type and
// Active, and the CMD callback. RUN, STOP and PAUSE only change Active in memory and log what
// they would do; the M-Bus texts go to the M-Bus tools, which borrow a port through them.
#include <cstdint>
#include <cstring>

#include "Log.h"
#include "MBus_Tools.h"
#include "PBReqPutParser.h"
#include "ResourceType.h"
#include "Resources.h"

extern const ResourceTypeDesc ComMotor_Type;
int ComMotor_PutCmd(PutRequestItem* item, int* code);

namespace {

constexpr uint32_t COMMOTOR_STRUCT_ID = 0x44544535;
constexpr int COMMOTOR_CAPACITY = 100;
constexpr int COMMOTOR_I = 1, COMMOTOR_TYPE = 2, COMMOTOR_ACTIVE = 5, COMMOTOR_CMD = 45, COMMOTOR_CNT = 48;

struct ComMotorRow {
  uint32_t StructID;
  int32_t Type;
  int32_t Active;
};
// Rows 1..5: expansion bus, the two serial field buses, Modbus TCP, the field bus on the
// expansion-bus port.
ComMotorRow comMotor_Rows[6] = {{}, {COMMOTOR_STRUCT_ID, 6, 1}, {COMMOTOR_STRUCT_ID, 1, 1},
                                {COMMOTOR_STRUCT_ID, 2, 1}, {COMMOTOR_STRUCT_ID, 3, 1},
                                {COMMOTOR_STRUCT_ID, 10, 0}};

void* comMotor_Slot(int index) {
  // PENDING: not built yet
  return index >= 1 && index <= 5 ? &comMotor_Rows[index] : nullptr;
}

const void* comMotor_GetValue(int index, int columnId, int* status) {
  // PENDING: not built yet
  static int32_t indexCopy;
  if (!status) return nullptr;
  if (index > COMMOTOR_CAPACITY) {
    *status = 1;
    return nullptr;
  }
  *status = 0;
  auto* row = static_cast<ComMotorRow*>(comMotor_Slot(index));
  if (!row) return nullptr;
  switch (columnId) {
    case COMMOTOR_I: indexCopy = index; return &indexCopy;
    case COMMOTOR_TYPE: return &row->Type;
    case COMMOTOR_ACTIVE: return &row->Active;
    default: return nullptr;
  }
}

int comMotor_Verify(PutRequestItem* item, int* code) {
  // PENDING: not built yet
  if (ResourceType_CheckAccess(&ComMotor_Type, item, code) != 0) return -1;
  if (!item->Values || item->Values->ColumnId != COMMOTOR_CMD || item->Values->Next) {
    *code = PB_RESULT_VALUES;
    return -1;
  }
  *code = PB_RESULT_OK;
  return 0;
}

int comMotor_Nothing() {
  // PENDING: not built yet
  return 0;
}

// CMD needs system level; nothing else is taken before the real type is in.
constexpr ResourceAccessPolicy comMotor_Access = {{ResourceAccess::Refused, ResourceAccess::Refused,
                                                  ResourceAccess::Refused, ResourceAccess::System,
                                                  ResourceAccess::Refused, ResourceAccess::Refused,
                                                  ResourceAccess::Refused}};

}  // namespace

const ColumnDef ComMotor_Columns[] = {
    PB_Column(COMMOTOR_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_TYPE, "Type", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_ACTIVE, "Active", PB_VK_INT, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultInt(1), PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), PB_COLFLAG_BACKUP_A),
    PB_Column(COMMOTOR_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_ColumnEnd(),
};

const ResourceTypeDesc ComMotor_Type = {
    .Keyword = "COMMOTOR",
    .Columns = ComMotor_Columns,
    .Capacity = COMMOTOR_CAPACITY,
    .StructId = COMMOTOR_STRUCT_ID,
    .Slots = {comMotor_Slot, nullptr, nullptr, nullptr},
    .GetValue = comMotor_GetValue,
    .PrintJson = ResourceType_PrintJson<ComMotor_Type>,
    .PrintFlat = ResourceType_PrintFlat<ComMotor_Type>,
    .Access = comMotor_Access,
    .PutVerify = comMotor_Verify,
    .PutCmd = ComMotor_PutCmd,
    // No table yet: the rows are built in; the start-up walk over every type's table check and
    // data load must still pass this one.
    .Own = {nullptr, comMotor_Nothing, comMotor_Nothing, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

int ComMotor_Init() {
  // PENDING: not built yet
  return ParBank_RegisterResourceType(&ComMotor_Type);
}
int ComMotor_IndexStatus(int index) {
  // PENDING: not built yet
  return ResourceType_IndexStatus(&ComMotor_Type, index);
}
int ComMotor_GetType(int index) {
  // PENDING: not built yet
  auto* row = index >= 1 && index <= 5 ? &comMotor_Rows[index] : nullptr;
  return row ? row->Type : -1;
}
int ComMotor_IsActive(int index) {
  // PENDING: not built yet
  return index >= 1 && index <= 5 && comMotor_Rows[index].Active == 1;
}

int ComMotor_PutCmd(PutRequestItem* item, int* code) {
  // PENDING: not built yet
  auto result = [&](int c) {
    *code = c;
    return c == 0 ? 0 : -1;
  };
  if (!item->Values || item->Values->ColumnId != COMMOTOR_CMD) return result(10);
  const int i = item->Index;
  if (ComMotor_GetType(i) < 0) return result(PB_RESULT_INDEX);
  const char* cmd = item->Values->Value.Text ? item->Values->Value.Text : "";
  if (strcmp(cmd, "RUN") == 0) {
    TVLOG_INFO("Activating ComMotor(%d)", i);
    comMotor_Rows[i].Active = 1;
    return result(0);
  }
  if (strcmp(cmd, "STOP") == 0 || strcmp(cmd, "PAUSE") == 0) {
    if (cmd[0] == 'S') TVLOG_INFO("Stopping ComMotor(%d)", i);
    else TVLOG_INFO("Pausing ComMotor(%d)", i);
    comMotor_Rows[i].Active = 0;
    return result(0);
  }
  int mbusCode;
  if (MBus_Tools_Command(i, cmd, &mbusCode)) return result(mbusCode);
  return result(10);
}
