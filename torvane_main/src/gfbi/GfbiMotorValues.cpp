// What the rest of the system sees of field-bus devices: their values, names and display formats,
// status codes and counters, line settings and trace, and the properties of loaded definitions.
// Application-motor thread only; counters written by the worker are read as whole 32-bit words.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "GfbiMotor.h"
#include "GfbiServices.h"
#include "GfbiTelegram.h"
#include "LIST.h"
#include "Log.h"
#include "Scope.h"
#include "TextRing.h"

namespace {

// The one word shared by the telegram codes that have no live field of their own.
int32_t gmv_SharedWord;

// Null for anything that does not carry the device id.
GFBI_Device* gmv_Dev(void* p) { return GFBI_Device_IsDevice(p) ? static_cast<GFBI_Device*>(p) : nullptr; }
// A definition is accepted only by its StructID.
GFBI_DevDef* gmv_Def(void* p) {
  auto* d = static_cast<GFBI_DevDef*>(p);
  return d && d->StructID == GFBI_DEVDEF_STRUCTID ? d : nullptr;
}

// The device when motor and device are valid and the device is on the motor (lookup rule).
GFBI_Device* gmv_OnMotor(void* motor, void* device) {
  // Compares each of the motor's n listed devices with the given pointer, so a valid device of
  // another motor is refused.
  if (!GFBI_Motor_IsMotor(motor)) return nullptr;
  auto* m = static_cast<GFBI_Motor*>(motor);
  GFBI_Device* d = gmv_Dev(device);
  if (!d || !m->DeviceList) return nullptr;
  int n = LIST_Length(m->DeviceList);
  for (int k = 0; k < n; k++) {
    if (LIST_CItem(m->DeviceList) == d) return d;
    LIST_Next(m->DeviceList);
  }
  return nullptr;
}

const DevDefValueTable* gmv_Table(const GFBI_Device* d) {
  // Null when the device, its definition or the value table is missing.
  return d && d->Def && d->Def->ValueTable ? d->Def->ValueTable : nullptr;
}

// Entry of the value table for PARAMETER (public false) or PUBLIC (public true) value i.
const PublicValuesDef* gmv_Entry(void* motor, void* device, int i, bool pub) {
  if (!GFBI_Motor_IsMotor(motor) || !gmv_Dev(device) || i < 0) return nullptr;
  const DevDefValueTable* t = gmv_Table(gmv_Dev(device));
  if (!t || !t->Values || t->ParameterCount + t->PublicCount < 1) return nullptr;
  if (i >= (pub ? t->PublicCount : t->ParameterCount)) return nullptr;
  if (!gmv_OnMotor(motor, device)) return nullptr;
  // Parameters come first in Values, then publics. Example: with 4 parameters, public 2 is entry
  // 6.
  return t->Values[pub ? t->ParameterCount + i : i];
}

int gmv_GetValue(void* motor, void* device, int i, double* out, int kind) {
  GFBI_Device* d = gmv_Dev(device);
  const DevDefValueTable* t = gmv_Table(d);
  if (!GFBI_Motor_IsMotor(motor) || !t || !out || i < 0 || !d->Values) return 0;
  // kind 0 reads parameters, 1 publics and 2 privates, each bounded by its own count in the table.
  const int count = kind == 0 ? t->ParameterCount : kind == 1 ? t->PublicCount : t->PrivateCount;
  if (i >= count || !gmv_OnMotor(motor, device)) return 0;
  const double* base = kind == 0 ? d->Parameters : kind == 1 ? d->Publics : d->Privates;
  *out = base[i];
  return 1;
}

const char* gmv_Ident(void* motor, void* device, int i, bool pub) {
  if (!gmv_Entry(motor, device, i, pub)) return nullptr;
  const DevDefValueTable* t = gmv_Table(gmv_Dev(device));
  const char* name = nullptr;
  int kind = pub ? GFBI_DevDef_GetPublicKind() : GFBI_DevDef_GetParameterKind();
  // The id scope is searched by kind and the index i; null when there is no scope or no match.
  if (!t->IdScope || !Scope_FindName(t->IdScope, &name, kind, i, 0, 0)) return nullptr;
  return name;
}

int gmv_Format(void* motor, void* device, int i, char* buffer, int length, bool pub) {
  const PublicValuesDef* e = gmv_Entry(motor, device, i, pub);
  const GfbiValueServices* vs = GFBI_GetValueServices();
  // Needs a format entry and the FormatValue service, and returns whatever FormatValue returns.
  if (!e || !e->Format || !buffer || length < 1 || !vs || !vs->FormatValue) return 0;
  double v = 0;
  if (!gmv_GetValue(motor, device, i, &v, pub ? 1 : 0)) return 0;
  return vs->FormatValue(e->Format, buffer, length, v);
}

// The telegram instance i of a device on the motor.
GFBI_TelegramInst* gmv_Telegram(void* motor, void* device, int i, GFBI_Device** owner) {
  // Checks that the device is on the motor and i is within TelegramCount before indexing.
  GFBI_Device* d = gmv_OnMotor(motor, device);
  if (!d || i < 0 || i >= d->TelegramCount || !d->Telegrams || !d->Telegrams[i]) return nullptr;
  if (owner) *owner = d;
  return d->Telegrams[i];
}

// The pointer to member lets one helper serve each device field. The pointer returned refers to
// the live field, not a copy.
int32_t* gmv_Field(void* device, int32_t GFBI_Device::*field) {
  GFBI_Device* d = gmv_Dev(device);
  return d ? &(d->*field) : nullptr;
}
int gmv_SetField(void* device, int32_t GFBI_Device::*field, int value) {
  GFBI_Device* d = gmv_Dev(device);
  if (!d) return 0;
  d->*field = value;
  return 1;
}
int32_t* gmv_DefField(void* definition, int32_t GFBI_DevDef::*field) {
  GFBI_DevDef* d = gmv_Def(definition);
  return d ? &(d->*field) : nullptr;
}

}  // namespace

// ---- values --------------------------------------------------------------------------------------------

int GFBI_Motor_GetDevParamVal(void* motor, void* device, int i, double* value) {
  return gmv_GetValue(motor, device, i, value, 0);
}
int GFBI_Motor_GetDevPublicVal(void* motor, void* device, int i, double* value) {
  return gmv_GetValue(motor, device, i, value, 1);
}
int GFBI_Motor_GetDevPrivateVal(void* motor, void* device, int i, double* value) {
  return gmv_GetValue(motor, device, i, value, 2);
}

int GFBI_Motor_SetDevParamVal(void* motor, void* device, int i, double value) {
  GFBI_Device* d = gmv_Dev(device);
  const DevDefValueTable* t = gmv_Table(d);
  if (!GFBI_Motor_IsMotor(motor) || !t || i < 0 || i >= t->ParameterCount || !d->Values) return 0;
  if (!gmv_OnMotor(motor, device)) return 0;
  d->Parameters[i] = value;
  return 1;
}

int GFBI_Motor_GetDevParamCount(void* motor, void* device) {
  const DevDefValueTable* t = GFBI_Motor_IsMotor(motor) ? gmv_Table(gmv_Dev(device)) : nullptr;
  return t ? t->ParameterCount : 0;
}
int GFBI_Motor_GetDevPublicCount(void* motor, void* device) {
  const DevDefValueTable* t = GFBI_Motor_IsMotor(motor) ? gmv_Table(gmv_Dev(device)) : nullptr;
  return t ? t->PublicCount : 0;
}
int GFBI_Motor_GetDevPrivateCount(void* motor, void* device) {
  const DevDefValueTable* t = GFBI_Motor_IsMotor(motor) ? gmv_Table(gmv_Dev(device)) : nullptr;
  return t ? t->PrivateCount : 0;
}

StringRes* GFBI_Motor_GetDevParamValName(void* motor, void* device, int i) {
  const PublicValuesDef* e = gmv_Entry(motor, device, i, false);
  return e ? e->Name : nullptr;
}
StringRes* GFBI_Motor_GetDevPublicValName(void* motor, void* device, int i) {
  const PublicValuesDef* e = gmv_Entry(motor, device, i, true);
  return e ? e->Name : nullptr;
}
ShowResDefFormat* GFBI_Motor_GetDevParamShowRes(void* motor, void* device, int i) {
  const PublicValuesDef* e = gmv_Entry(motor, device, i, false);
  return e ? e->Format : nullptr;
}
ShowResDefFormat* GFBI_Motor_GetDevPublicShowRes(void* motor, void* device, int i) {
  const PublicValuesDef* e = gmv_Entry(motor, device, i, true);
  return e ? e->Format : nullptr;
}
const char* GFBI_Motor_GetDevParamIdent(void* motor, void* device, int i) { return gmv_Ident(motor, device, i, false); }
const char* GFBI_Motor_GetDevPublicIdent(void* motor, void* device, int i) { return gmv_Ident(motor, device, i, true); }
int GFBI_Motor_FormatDevParamVal(void* motor, void* device, int i, char* buffer, int length) {
  return gmv_Format(motor, device, i, buffer, length, false);
}
int GFBI_Motor_FormatDevPublicVal(void* motor, void* device, int i, char* buffer, int length) {
  return gmv_Format(motor, device, i, buffer, length, true);
}
StringRes* GFBI_Motor_GetDevName(void* motor, void* device) {
  GFBI_Device* d = gmv_OnMotor(motor, device);
  return d ? d->Name : nullptr;
}

// ---- status ------------------------------------------------------------------------------------------

int GFBI_Motor_GetDevStatus(void* motor, void* device, int code) {
  // Codes 0 to 8 read device counters and Status; 9 reads LastExchangeGood. A bad code or a device
  // not on the motor gives -1.
  if (code < 0 || code > 9) return -1;
  GFBI_Device* d = gmv_OnMotor(motor, device);
  if (!d) return -1;
  switch (code) {
    case 0: return static_cast<int>(d->Transmitted);
    case 1: return static_cast<int>(d->Received);
    case 2: return static_cast<int>(d->LastGoodAnswer);
    case 3: return static_cast<int>(d->NotSent);
    case 4: return d->Status;
    case 5: return static_cast<int>(d->Timeouts);
    case 6: return static_cast<int>(d->BadCRC);
    case 7: return static_cast<int>(d->BadFormat);
    case 8: return static_cast<int>(d->UndefinedErrors);
    default: return d->LastExchangeGood;
  }
}

StringRes* GFBI_Motor_GetDevTelegramName(void* motor, void* device, int i) {
  GFBI_TelegramInst* inst = gmv_Telegram(motor, device, i, nullptr);
  return inst && inst->TelegramDef ? inst->TelegramDef->Name : nullptr;
}

// Most codes give a pointer to the instance's live counter, read as int32. Codes 3, 9 to 12, 14
// and 15 copy into one shared word, so that value changes on the next such call for any telegram.
// Code 13 points into MsgTimeouts.
int32_t* GFBI_Motor_GetDevTelegramStatus(void* motor, void* device, int i, int code) {
  GFBI_Device* d = nullptr;
  GFBI_TelegramInst* inst = gmv_Telegram(motor, device, i, &d);
  if (!inst) return nullptr;
  auto live = [](uint32_t& counter) { return reinterpret_cast<int32_t*>(&counter); };
  switch (code) {
    case 0: return live(inst->Sent);
    case 1: return live(inst->Received);
    case 2: return live(inst->NotSent);
    case 3: gmv_SharedWord = static_cast<int32_t>(inst->LastGoodAnswer); return &gmv_SharedWord;
    case 4: return live(inst->Failed);
    case 5: return live(inst->Timeouts);
    case 6: return live(inst->BadCRC);
    case 7: return live(inst->BadFormat);
    case 8: return live(inst->UnknownError);
    case 9: gmv_SharedWord = inst->Status; return &gmv_SharedWord;
    case 10: gmv_SharedWord = inst->State; return &gmv_SharedWord;
    case 11: gmv_SharedWord = inst->Setting; return &gmv_SharedWord;
    case 12: gmv_SharedWord = inst->Reserved; return &gmv_SharedWord;
    case 13: return d->MsgTimeouts ? &d->MsgTimeouts[i] : nullptr;
    // The gap is stored in tenths of the set value: a stored 80 reads as 8.
    case 14: gmv_SharedWord = d->Chr10bitsGapTimeout / 10; return &gmv_SharedWord;
    case 15: gmv_SharedWord = d->PreMsgDelay; return &gmv_SharedWord;
    default: return nullptr;
  }
}

int GFBI_Motor_SetDevTelegramValue(void* motor, void* device, int i, int code, int value) {
  GFBI_Device* d = nullptr;
  GFBI_TelegramInst* inst = gmv_Telegram(motor, device, i, &d);
  if (!inst) return 0;
  const auto u = static_cast<uint32_t>(value);
  switch (code) {
    case 0: inst->Sent = u; break;
    case 1: inst->Received = u; break;
    case 2: inst->NotSent = u; break;
    case 3: inst->LastGoodAnswer = value; break;
    // Code 4 sets both Failed and FailCount.
    case 4: inst->Failed = u; inst->FailCount = value; break;
    case 5: inst->Timeouts = u; break;
    case 6: inst->BadCRC = u; break;
    case 7: inst->BadFormat = u; break;
    case 8: inst->UnknownError = u; break;
    case 11: inst->Setting = value; break;
    case 12: inst->Reserved = value; break;
    case 13:
      if (!d->MsgTimeouts) return 0;
      d->MsgTimeouts[i] = value;
      break;
    // Clamped and scaled by 10: 3 or less gives 40, above 64 gives 640, and 8 gives 80.
    case 14: d->Chr10bitsGapTimeout = value <= 3 ? 40 : value > 64 ? 640 : value * 10; break;
    case 15: d->PreMsgDelay = value; break;
    default: return 0;  // 9 and 10 are the worker's; anything else is no code
  }
  return 1;
}

int GFBI_Motor_GetDevTelegramLastAnswerTime(void* motor, void* device, int i, double* seconds) {
  GFBI_TelegramInst* inst = gmv_Telegram(motor, device, i, nullptr);
  if (!inst || !seconds) return 0;
  *seconds = inst->Timestamp;
  return 1;
}

int32_t* GFBI_Motor_GetDevTelegramTimeout(void* motor, void* device, int i) {
  GFBI_Device* d = nullptr;
  GFBI_TelegramInst* inst = gmv_Telegram(motor, device, i, &d);
  return inst && d->MsgTimeouts ? &d->MsgTimeouts[i] : nullptr;
}

// Clears the counters of the device and of each of its telegrams. Status, State and the time-outs
// are left unchanged.
int GFBI_Motor_DevResetStatus(void* motor, void* device) {
  if (!GFBI_Motor_IsMotor(motor) || !gmv_Dev(device)) {
    TVLOG_ERROR("Bad input parameters");
    return 0;
  }
  // A device of another motor is left alone: nothing to clear here.
  GFBI_Device* d = gmv_OnMotor(motor, device);
  if (!d) return 0;
  d->Transmitted = d->Received = 0;
  d->LastGoodAnswer = 0;
  d->NotSent = d->Timeouts = d->BadCRC = d->BadFormat = d->UndefinedErrors = 0;
  for (int k = 0; d->Telegrams && k < d->TelegramCount; k++) {
    GFBI_TelegramInst* t = d->Telegrams[k];
    if (!t) continue;
    t->Sent = t->Received = t->NotSent = t->Failed = t->Timeouts = t->BadCRC = t->BadFormat = t->UnknownError = 0;
    t->FailCount = 0;
    t->LastGoodAnswer = 0;
  }
  return 1;
}

// ---- line settings ----------------------------------------------------------------------------------

int32_t* GFBI_Motor_GetDevBaudrate(void* device) { return gmv_Field(device, &GFBI_Device::BaudRate); }
int32_t* GFBI_Motor_GetDevBits(void* device) { return gmv_Field(device, &GFBI_Device::DataBits); }
int32_t* GFBI_Motor_GetDevParity(void* device) { return gmv_Field(device, &GFBI_Device::Parity); }
int32_t* GFBI_Motor_GetDevStopbits(void* device) { return gmv_Field(device, &GFBI_Device::StopBits); }
int GFBI_Motor_SetDevBaudrate(void* device, int v) { return gmv_SetField(device, &GFBI_Device::BaudRate, v); }
int GFBI_Motor_SetDevBits(void* device, int v) { return gmv_SetField(device, &GFBI_Device::DataBits, v); }
int GFBI_Motor_SetDevParity(void* device, int v) { return gmv_SetField(device, &GFBI_Device::Parity, v); }
int GFBI_Motor_SetDevStopbits(void* device, int v) { return gmv_SetField(device, &GFBI_Device::StopBits, v); }

// ---- definitions ---------------------------------------------------------------------------------------

const char* GFBI_Motor_GetDefTypeIdText(void* definition) {
  GFBI_DevDef* d = gmv_Def(definition);
  return d ? d->TypeId : nullptr;
}

unsigned GFBI_Motor_GetDefTypeId(void* motor, void* definition) {
  GFBI_DevDef* d = gmv_Def(definition);
  if (!d || !GFBI_Motor_IsMotor(motor)) return 0;
  unsigned n = 0;
  // Reads leading decimal digits, at most GFBI_TYPEID_SIZE of them: "0123ab" gives 123. A text
  // with no leading digit gives 0.
  for (const char* p = d->TypeId; *p >= '0' && *p <= '9' && p < d->TypeId + GFBI_TYPEID_SIZE; ++p)
    n = n * 10u + static_cast<unsigned>(*p - '0');
  return n;
}

StringRes* GFBI_Motor_GetDefName(void* definition) {
  GFBI_DevDef* d = gmv_Def(definition);
  return d && d->ValueTable ? d->ValueTable->Name : nullptr;
}
int32_t* GFBI_Motor_GetDefUsageCnt(void* definition) { return gmv_DefField(definition, &GFBI_DevDef::DeviceCount); }
int32_t* GFBI_Motor_GetDefBaudrate(void* definition) { return gmv_DefField(definition, &GFBI_DevDef::BaudRate); }
int32_t* GFBI_Motor_GetDefBits(void* definition) { return gmv_DefField(definition, &GFBI_DevDef::DataBits); }
int32_t* GFBI_Motor_GetDefParity(void* definition) { return gmv_DefField(definition, &GFBI_DevDef::Parity); }
int32_t* GFBI_Motor_GetDefStopbits(void* definition) { return gmv_DefField(definition, &GFBI_DevDef::StopBits); }
int32_t* GFBI_Motor_GetDefChrGapTimeout(void* definition) {
  return gmv_DefField(definition, &GFBI_DevDef::Chr10bitsGapTimeout);
}
int32_t* GFBI_Motor_GetDefTelegramCount(void* definition) {
  return gmv_DefField(definition, &GFBI_DevDef::TelegramCount);
}

// ---- trace -------------------------------------------------------------------------------------------

int GFBI_Motor_GetDevVerboseMode(void* motor, void* device) {
  // Returns 0 when the device is not on the motor.
  GFBI_Device* d = gmv_OnMotor(motor, device);
  return d ? d->VerboseMode : 0;
}

int GFBI_Motor_SetDevVerboseMode(void* motor, void* device, int bits) {
  GFBI_Device* d = gmv_OnMotor(motor, device);
  if (!d) return 0;
  d->VerboseMode = bits;
  return 1;
}

// Null, with an error traced, for bad arguments or a device not on the motor.
TextRing* GFBI_Motor_GetVeboseBuffer(void* motor, void* device) {
  if (!GFBI_Motor_IsMotor(motor) || !gmv_Dev(device)) {
    TVLOG_ERROR("Bad input parameters");
    return nullptr;
  }
  GFBI_Device* d = gmv_OnMotor(motor, device);
  if (!d) {
    TVLOG_ERROR("Failed to get device");
    return nullptr;
  }
  return d->Verbose;
}

int GFBI_Motor_VerbosePrintTo(void* motor, void* device, char* buffer, int length) {
  if (!GFBI_Motor_IsMotor(motor)) {
    TVLOG_ERROR("Bad input parameters");
    return 0;
  }
  GFBI_Device* d = gmv_OnMotor(motor, device);
  // Returns 0 when there is no trace buffer; otherwise returns what TextRing_PrintTo returns.
  if (!d || !d->Verbose) return 0;
  return TextRing_PrintTo(d->Verbose, buffer, length);
}
