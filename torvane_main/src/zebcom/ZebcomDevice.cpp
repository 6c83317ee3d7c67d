// Devices (one configured expansion module each, owned by an IO unit through the motor) and
// telegram instances (one module heard on the bus, owned by the master's lists).
#include <cstdlib>
#include <cstring>

#include "GfbiDevDef.h"
#include "GfbiServices.h"
#include "Log.h"
#include "Zebcom.h"

namespace {

// ZEBCOM_Device_Init refuses a name longer than this instead of cutting it.
constexpr int zdevNameMax = 255;

// Clears the event counters but leaves Step, Error and Timestamp.
void zdev_ResetCounters(ZEBCOM_Statistics* s) {
  s->Transmitted = s->Received = s->NotReceived = 0;
  s->UndefinedErrors = s->BadCRC = s->BadFormat = s->BadSegment = s->BadSegmentTime = s->Errors = 0;
}

}  // namespace

// Null gives 0. Any other pointer must reach at least the first 32-bit field, which is where the
// tag is read.
int ZEBCOM_Device_IsDevice(const void* object) {
  return object && static_cast<const ZEBCOM_Device*>(object)->StructID == ZEBCOM_DEVICE_STRUCTID;
}

int ZEBCOM_Device_ResetStatus(ZEBCOM_Device* d) {
  if (!ZEBCOM_Device_IsDevice(d)) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Device_ResetStatus");
    return 0;
  }
  d->IdentitySettled = 0;
  zdev_ResetCounters(&d->Stats);
  return 1;
}

// calloc zeroes every other field. The device starts off (Status 3) and uninitialised until
// ZEBCOM_Device_Init gives it a definition.
ZEBCOM_Device* ZEBCOM_Device_Create() {
  auto* d = static_cast<ZEBCOM_Device*>(calloc(1, sizeof(ZEBCOM_Device)));
  if (!d) return nullptr;
  d->StructID = ZEBCOM_DEVICE_STRUCTID;
  d->Status = 3;
  d->Status2 = 3;
  d->Reserved1 = d->Reserved2 = -1;
  if (!ZEBCOM_Device_ResetStatus(d)) {
    TVLOG_ERROR("Failed to reset status error in ZEBCOM_Device_Create");
    free(d);
    return nullptr;
  }
  return d;
}

// A second Init is refused, so UnInit must come between two definitions.
int ZEBCOM_Device_Init(ZEBCOM_Device* d, ZEBCOM_DevDef* def, const char* name) {
  if (!ZEBCOM_Device_IsDevice(d)) {
    TVLOG_ERROR("Bad device error in ZEBCOM_Device_Init");
    return 0;
  }
  if (d->Initialized) {
    TVLOG_ERROR("Device already initialized in ZEBCOM_Device_Init");
    return 0;
  }
  if (!def || def->StructID != ZEBCOM_DEVDEF_STRUCTID) {
    TVLOG_ERROR("Bad devDef error in ZEBCOM_Device_Init");
    return 0;
  }
  DevDefValueTable* t = def->ValueTable;
  if (!t || t->StructID != GFBI_VALUETABLE_STRUCTID) {
    TVLOG_ERROR("Bad devDef->Obj error in ZEBCOM_Device_Init");
    return 0;
  }
  // Example: 2 parameters, 3 publics and 1 private give 6 doubles, so 6 * 8 + 24 = 72 bytes.
  int count = t->ParameterCount + t->PublicCount + t->PrivateCount;
  // The header (struct id and table) and one spare double beside the values.
  size_t bytes = static_cast<size_t>(count) * sizeof(double) + 24;
  auto* block = static_cast<DeviceValueBlock*>(calloc(1, bytes));
  if (!block) {
    TVLOG_ERROR("Failed to allocate Obj error in ZEBCOM_Device_Init");
    return 0;
  }
  block->StructID = GFBI_VALUEBLOCK_STRUCTID;
  block->Table = t;
  const GfbiValueServices* vs = GFBI_GetValueServices();
  // Without a name, the definition's identifier becomes the device name.
  const char* text = name ? name : def->Identifier;
  StringRes* s = nullptr;
  if (strlen(text) <= zdevNameMax && vs) s = vs->CreateString(zdevNameMax, text);
  if (!s) {
    TVLOG_ERROR("Failed to set name error in ZEBCOM_Device_Init");
    free(block);
    return 0;
  }
  d->Def = def;
  // Example: TypeIdNr 70000 gives 4464.
  d->TypeId = static_cast<uint16_t>(def->TypeIdNr & 0xFFFF);
  d->Values = block;
  d->Parameters = block->Values;
  d->Publics = block->Values + t->ParameterCount;
  d->Privates = block->Values + t->ParameterCount + t->PublicCount;
  d->Name = s;
  d->Defined = 1;
  d->Initialized = 1;
  def->DeviceInstCount++;
  return 1;
}

// The identity and counters are cleared even for a device that was never initialised, which then
// returns 0. ZEBCOM_Device_Destroy relies on this and ignores the result.
int ZEBCOM_Device_UnInit(ZEBCOM_Device* d) {
  if (!ZEBCOM_Device_IsDevice(d)) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Device_UnInit");
    return 0;
  }
  d->Serial = d->LastSerial = 0;
  d->Csn = 0;
  d->TypeId = 0;
  d->PermanentSerial = d->PermanentCsn = d->PermanentType = 0;
  d->SerialChanged = d->CsnChanged = 0;
  d->Defined = 0;
  d->Reserved3 = 0;
  d->Reserved1 = d->Reserved2 = -1;
  if (!ZEBCOM_Device_ResetStatus(d)) {
    TVLOG_ERROR("Failed to reset status error in ZEBCOM_Device_UnInit");
    return 0;
  }
  if (!d->Initialized) {
    if (d->Verbose) TVLOG_INFO("Device not initialized in ZEBCOM_Device_UnInit");
    return 0;
  }
  // A still-bound instance belongs to the master's lists, which go on using it: it is only
  // unbound here, and the master gives it back to its pool when its module stays silent.
  if (d->Telegram) {
    ZEBCOM_TelegramInst* inst = d->Telegram;
    d->Telegram = nullptr;
    inst->Device = nullptr;
    inst->PermanentSerial = inst->PermanentCsn = 0;
  }
  // Balances the increment in ZEBCOM_Device_Init.
  if (d->Def) d->Def->DeviceInstCount--;
  d->Def = nullptr;
  d->Parameters = d->Publics = d->Privates = nullptr;
  const GfbiValueServices* vs = GFBI_GetValueServices();
  // Name and Values are nulled after release, so the frees in ZEBCOM_Device_Destroy act only on
  // what an early return here left.
  if (d->Name && vs) vs->FreeString(d->Name);
  d->Name = nullptr;
  free(d->Values);
  d->Values = nullptr;
  d->Initialized = 0;
  // Back to off, as after creation.
  d->Status = 3;
  return 1;
}

int ZEBCOM_Device_Destroy(ZEBCOM_Device** holder) {
  if (!holder || !ZEBCOM_Device_IsDevice(*holder)) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_Device_Destroy");
    return 0;
  }
  ZEBCOM_Device* d = *holder;
  if (!ZEBCOM_Device_UnInit(d) && d->Verbose) TVLOG_INFO("Failed to clean device error in ZEBCOM_Device_Destroy");
  const GfbiValueServices* vs = GFBI_GetValueServices();
  if (d->Name && vs) vs->FreeString(d->Name);
  free(d->Values);
  d->StructID = 0;
  free(d);
  *holder = nullptr;
  return 1;
}

// Links both ways and copies the device's permanent flags into the instance, where the master's
// list search can match on them.
int ZEBCOM_Device_AddTelegram(ZEBCOM_Device* d, ZEBCOM_TelegramInst* inst) {
  if (!ZEBCOM_Device_IsDevice(d) || !inst || inst->StructID != ZEBCOM_TELEGRAMINST_STRUCTID) {
    TVLOG_ERROR("Bad device error in ZEBCOM_Device_AddTelegram");
    return 0;
  }
  d->Telegram = inst;
  inst->Device = d;
  inst->PermanentSerial = d->PermanentSerial;
  inst->PermanentCsn = d->PermanentCsn;
  inst->PermanentType = d->PermanentType;
  return 1;
}

// Serial and Csn are kept only when marked permanent; both links are broken either way.
int ZEBCOM_Device_RemoveTelegram(ZEBCOM_Device* d) {
  if (!ZEBCOM_Device_IsDevice(d) || !d->Telegram) {
    TVLOG_ERROR("Bad device error in ZEBCOM_Device_RemoveTelegram");
    return 0;
  }
  ZEBCOM_TelegramInst* inst = d->Telegram;
  if (!d->PermanentSerial) d->Serial = 0;
  if (!d->PermanentCsn) d->Csn = 0;
  inst->PermanentSerial = inst->PermanentCsn = 0;
  inst->Device = nullptr;
  d->Telegram = nullptr;
  return 1;
}

int ZEBCOM_Device_SetRemoveDev(ZEBCOM_Device* d, int mark) {
  if (!ZEBCOM_Device_IsDevice(d) || (mark != 0 && mark != 1)) return 0;
  d->RemoveMark = mark;
  return 1;
}

// -1 for a non-device keeps a bad pointer apart from the marks 0 and 1.
int ZEBCOM_Device_GetRemoveDev(ZEBCOM_Device* d) { return ZEBCOM_Device_IsDevice(d) ? d->RemoveMark : -1; }

// ---- telegram instances -----------------------------------------------------------------------

ZEBCOM_TelegramInst* ZEBCOM_TelegramInst_Create() {
  // Both tags are set before SetDefault, because it checks both.
  auto* inst = static_cast<ZEBCOM_TelegramInst*>(calloc(1, sizeof(ZEBCOM_TelegramInst)));
  if (!inst) {
    TVLOG_ERROR("Failed to allocate telegramInst error in ZEBCOM_TelegramInst_Create");
    return nullptr;
  }
  inst->StructID = ZEBCOM_TELEGRAMINST_STRUCTID;
  inst->Inst.StructID = GFBI_TELEGRAMINST_STRUCTID;
  if (!ZEBCOM_TelegramInst_SetDefault(inst)) {
    TVLOG_ERROR("Failed to set default-values error in ZEBCOM_TelegramInst_Create");
    ZEBCOM_TelegramInst_Destroy(&inst);
    return nullptr;
  }
  return inst;
}

// Resets the counters, links, flags and State; it does not touch Serial, Csn, TypeId or AckBuffer.
int ZEBCOM_TelegramInst_SetDefault(ZEBCOM_TelegramInst* inst) {
  if (!inst || inst->StructID != ZEBCOM_TELEGRAMINST_STRUCTID) {
    TVLOG_ERROR("Bad ZEBCOM_TelegramInst error in ZEBCOM_TelegramInst_SetDefault");
    return 0;
  }
  if (inst->Inst.StructID != GFBI_TELEGRAMINST_STRUCTID) {
    TVLOG_ERROR("Bad GFBI_TelegramInst error in ZEBCOM_TelegramInst_SetDefault");
    return 0;
  }
  GFBI_TelegramInst& g = inst->Inst;
  g.State = 0;
  g.Status = 0;
  g.NotSent = g.Sent = g.Received = g.Failed = g.Timeouts = g.BadCRC = g.BadFormat = g.UnknownError = 0;
  g.Counter = GFBI_TELEGRAMINST_COUNTER_START;
  inst->Device = nullptr;
  inst->Telegram = nullptr;
  inst->ABuffer = nullptr;
  inst->Verbose = 0;
  memset(inst->DefaultAck, 0, sizeof inst->DefaultAck);
  inst->ReceivedLength = 0;
  inst->AckFlags = 0;
  inst->InTime = inst->Moved = 0;
  inst->ToUsed = inst->Released = inst->SkipOnce = inst->Assigned = inst->AckSent = 0;
  inst->UnInitMark = 0;
  inst->Initialized = 0;
  inst->IdleCount = 0;
  inst->IdleLimit = ZEBCOM_IDLE_LIMIT;
  inst->SegmentIndex = inst->PrevSegmentIndex = -1;
  inst->State = 1;
  inst->Error = 0;
  return 1;
}

// The header is written with the Serial and TypeId the instance holds now, so these must be set
// before Init. The call is refused when already initialised or when the frame could not even hold
// the 8-byte header.
int ZEBCOM_TelegramInst_Init(ZEBCOM_TelegramInst* inst, ZEBCOM_Telegram* t) {
  if (!inst || inst->StructID != ZEBCOM_TELEGRAMINST_STRUCTID || !t || t->StructID != ZEBCOM_TELEGRAM_STRUCTID) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_TelegramInst_Init");
    return 0;
  }
  if (inst->Initialized || t->AckFrameLength <= ZEBCOM_HEADER_SIZE) return 0;
  auto* ack = static_cast<uint8_t*>(calloc(t->AckFrameLength + 1, 1));
  if (!ack) {
    TVLOG_ERROR("Failed to allocate QBuffer error in ZEBCOM_TelegramInst_Init");
    return 0;
  }
  inst->AckBuffer = ack;
  inst->Telegram = t;
  inst->Inst.TelegramDef = &t->Def;
  inst->Inst.QBuffer = ack + ZEBCOM_HEADER_SIZE;
  ZEBCOM_Frame_PutHeader(ack, inst->Serial, inst->TypeId, 0, static_cast<int>(t->AckFrameLength) - ZEBCOM_FRAME_OVERHEAD);
  inst->Initialized = 1;
  return 1;
}

// Moved is cleared even when the instance is not initialised, in which case it returns 0.
int ZEBCOM_TelegramInst_UnInit(ZEBCOM_TelegramInst* inst) {
  if (!inst || inst->StructID != ZEBCOM_TELEGRAMINST_STRUCTID) return 0;
  inst->Moved = 0;
  if (!inst->Initialized) return 0;
  inst->Telegram = nullptr;
  inst->Inst.TelegramDef = nullptr;
  inst->Inst.QBuffer = nullptr;
  free(inst->ABuffer);
  inst->ABuffer = nullptr;
  inst->Inst.ABuffer = nullptr;
  free(inst->AckBuffer);
  inst->AckBuffer = nullptr;
  inst->Serial = 0;
  inst->Csn = 0;
  inst->TypeId = 0;
  inst->PermanentSerial = inst->PermanentCsn = inst->PermanentType = 0;
  inst->UnInitMark = 1;
  inst->Initialized = 0;
  return 1;
}

// The device link is cleared only if the device still points to this instance, so a device rebound
// to another instance keeps that link.
int ZEBCOM_TelegramInst_Destroy(ZEBCOM_TelegramInst** holder) {
  if (!holder || !*holder || (*holder)->StructID != ZEBCOM_TELEGRAMINST_STRUCTID) return 0;
  ZEBCOM_TelegramInst* inst = *holder;
  if (inst->Device && inst->Device->Telegram == inst) inst->Device->Telegram = nullptr;
  free(inst->AckBuffer);
  free(inst->ABuffer);
  inst->StructID = 0;
  inst->Inst.StructID = 0;
  free(inst);
  *holder = nullptr;
  return 1;
}

// -1 for a bad pointer, otherwise 0 or 1.
int ZEBCOM_TelegramInst_IsInitialized(ZEBCOM_TelegramInst* inst) {
  if (!inst || inst->StructID != ZEBCOM_TELEGRAMINST_STRUCTID) return -1;
  return inst->Initialized;
}

// Assigned and in time resets the count to 0. Assigned but late adds 1 and still returns 1.
// Unassigned adds 1 and returns 0, so three silent cycles give IdleCount 3.
int ZEBCOM_TelegramInst_CheckIdle(ZEBCOM_TelegramInst* inst) {
  if (!inst || inst->StructID != ZEBCOM_TELEGRAMINST_STRUCTID) return 0;
  if (inst->Assigned) {
    if (inst->InTime) inst->IdleCount = 0;
    else inst->IdleCount++;
    return 1;
  }
  inst->IdleCount++;
  return 0;
}

// Returns 1 even when it skips or fails. The outcome is in State (17 on success) or Error (6 on
// failure), and any state but 16 is left alone.
int ZEBCOM_TelegramInst_Interpret(ZEBCOM_TelegramInst* inst, Environment* env) {
  if (!inst || inst->StructID != ZEBCOM_TELEGRAMINST_STRUCTID || !env) return 0;
  if (inst->State != 16) return 1;
  if (ZEBCOM_Telegram_Interpret(inst, env)) inst->State = 17;
  else inst->Error = 6;
  return 1;
}
