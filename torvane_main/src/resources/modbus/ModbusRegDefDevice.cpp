// The register device type: how user-defined Modbus registers travel over the field-bus engine.
//
// Each IO unit of Type 8 compiles one built-in device type into its bus motor: ten identical
// telegrams whose question and answer code is a single MODBUSREGDEF statement, and a scheduler
// that does nothing by itself. Once a second the due registers are lent to idle telegrams of
// their unit's device; the question code then writes the Modbus RTU request of the lent register
// into the telegram (the engine adds the checksum and sends it), and the answer code reads the
// answer into the register's raw value and counters.
//
// All of it runs on the application-motor thread: the hand-over, the question code (second
// field-bus phase) and the answer code (first phase of the next second). The motor's worker
// thread only moves the buffers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "GfbiDevDef.h"
#include "GfbiMotor.h"
#include "GfbiScheduler.h"
#include "GfbiTelegram.h"
#include "IOUnit.h"
#include "ModbusRegDef.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "TimeUtil.h"
#include "Tokenizer.h"

namespace {

// The built-in device type text handed to the motor: ten identical telegrams t1 to t10, each
// running one MODBUSREGDEF statement as question and as answer, a MODBUS checksum and a scheduler
// whose only statement is MODBUSREGDEFSCHEDULER. The answer size 0 and the 1000 ms time-out here
// are only starting values, because each request sets the telegram's lengths and time-out again.
constexpr const char* MODBUSREGDEF_DEVICETYPE =
    "DEVICETYPE ModbusRegDef NAMED \"ModbusRegDef\" IS PARAMETER PUBLIC PRIVATE BAUDRATE 19200; CHECKSUM MODBUS "
    "SWAPPED; "
    "TELEGRAM t1 NAMED \"t1\" IS QUESTION MODBUSREGDEF; ANSWER SIZE 0 MODBUSREGDEF; TIMEOUT 1000 END; "
    "TELEGRAM t2 NAMED \"t2\" IS QUESTION MODBUSREGDEF; ANSWER SIZE 0 MODBUSREGDEF; TIMEOUT 1000 END; "
    "TELEGRAM t3 NAMED \"t3\" IS QUESTION MODBUSREGDEF; ANSWER SIZE 0 MODBUSREGDEF; TIMEOUT 1000 END; "
    "TELEGRAM t4 NAMED \"t4\" IS QUESTION MODBUSREGDEF; ANSWER SIZE 0 MODBUSREGDEF; TIMEOUT 1000 END; "
    "TELEGRAM t5 NAMED \"t5\" IS QUESTION MODBUSREGDEF; ANSWER SIZE 0 MODBUSREGDEF; TIMEOUT 1000 END; "
    "TELEGRAM t6 NAMED \"t6\" IS QUESTION MODBUSREGDEF; ANSWER SIZE 0 MODBUSREGDEF; TIMEOUT 1000 END; "
    "TELEGRAM t7 NAMED \"t7\" IS QUESTION MODBUSREGDEF; ANSWER SIZE 0 MODBUSREGDEF; TIMEOUT 1000 END; "
    "TELEGRAM t8 NAMED \"t8\" IS QUESTION MODBUSREGDEF; ANSWER SIZE 0 MODBUSREGDEF; TIMEOUT 1000 END; "
    "TELEGRAM t9 NAMED \"t9\" IS QUESTION MODBUSREGDEF; ANSWER SIZE 0 MODBUSREGDEF; TIMEOUT 1000 END; "
    "TELEGRAM t10 NAMED \"t10\" IS QUESTION MODBUSREGDEF; ANSWER SIZE 0 MODBUSREGDEF; TIMEOUT 1000 END; "
    "SCHEDULER BEGIN MODBUSREGDEFSCHEDULER; END; END;";

// A parsed MODBUSREGDEF or MODBUSREGDEFSCHEDULER statement. Env is the scope's environment, kept
// so that interpreting can reach the telegram instance that is running the statement.
struct ModbusRegDef_Statement : Statement {
  Environment* Env;
  // The mode is chosen from the parse context. The scheduler context is tested first, then
  // question, then answer.
  int32_t Mode;  // 0 scheduler, 1 question, 2 answer
};

// Stays -1 until ModbusRegDef_RegisterStatement runs. Parse stamps it into each node, and
// interpret accepts only nodes of this kind.
int modbusRegDef_StatementKind = -1;

// Wall-clock seconds of the last hand-over. 0 means there has been no pass, so the clock-went-back
// correction is skipped.
int64_t modbusRegDef_PreviousPass = 0;

// One row that is due this second. Slot is its table index and Overdue is how many seconds it is
// past its due time.
struct DueEntry {
  int Slot;
  uint32_t Overdue;
};
// One entry per possible slot, so even a pass where all 1000 rows are due fits.
DueEntry modbusRegDef_Due[MODBUSREGDEF_MAX + 1];

// Writes the low 16 bits of v in big-endian order, as Modbus fields are laid out. For example,
// 0x0102 becomes bytes 01 02.
void modbusRegDef_PutBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The internal-error texts go to standard output, without a line end.
void modbusRegDef_Internal(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

// Sets the question length to send, the answer buffer size, and the smallest and largest answer
// the engine accepts. All of these counts include the two checksum bytes.
void modbusRegDef_SetLengths(GFBI_Telegram* t, int question, int answer, int smallest, int largest) {
  t->QSize = question;
  t->ABufSize = answer;
  t->AMinSize = smallest;
  t->AMaxSize = largest;
}

bool modbusRegDef_Valid(const ModbusRegDef* reg) { return reg && reg->StructID == MODBUSREGDEF_STRUCT_ID; }

GFBI_TelegramInst* modbusRegDef_Inst(void* p) {
  auto* inst = static_cast<GFBI_TelegramInst*>(p);
  return inst && inst->StructID == GFBI_TELEGRAMINST_STRUCTID && inst->TelegramDef ? inst : nullptr;
}

// ---- the statement kind -------------------------------------------------------------------------------

Statement* modbusRegDef_StatementParse(Tokenizer* tok, Scope* scope, int ctx) {
  // Only the scheduler, question or answer context can hold this statement, and each expects its
  // own keyword. In any other context, or on any other token, the peeked token is handed back and
  // null tells the caller the statement is not of this kind.
  int mode = -1;
  const char* word = nullptr;
  if (ctx & GFBI_Scheduler_GetContext()) {
    mode = 0;
    word = "MODBUSREGDEFSCHEDULER";
  } else if (ctx & GFBI_Telegram_GetQuestionContext()) {
    mode = 1;
    word = "MODBUSREGDEF";
  } else if (ctx & GFBI_Telegram_GetAnswerContext()) {
    mode = 2;
    word = "MODBUSREGDEF";
  }
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (mode < 0 || !t || strcmp(t, word) != 0) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Reject(tok);
  // The keyword and its terminating semicolon are consumed here. A missing semicolon fails the
  // parse.
  if (!Accept_Keyword(tok, word) || !Accept_Keyword(tok, ";")) return nullptr;
  auto* n = static_cast<ModbusRegDef_Statement*>(ParserPrint_Alloc(tok, sizeof(ModbusRegDef_Statement)));
  if (!n) {
    ParserPrint_Error(tok, word, "Out of memory error!");
    return nullptr;
  }
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = modbusRegDef_StatementKind;
  n->Env = Scope_GetEnvironment(scope);
  n->Mode = mode;
  return n;
}

int modbusRegDef_StatementInterpret(Statement* s) {
  // The node must carry the kind this module registered. Otherwise, treating it as a
  // ModbusRegDef_Statement below would read foreign memory.
  if (!Statement_IsKind(s, modbusRegDef_StatementKind)) {
    modbusRegDef_Internal("Internal error in ModbusRegDef_Statement_Interpret: Statement Code = NULL or invalid!");
    return 0;
  }
  auto* n = static_cast<ModbusRegDef_Statement*>(s);
  // The scheduler statement does nothing, because the registers are lent by ModbusRegDef_Update
  // instead.
  if (n->Mode == 0) return 1;
  if (!n->Env || n->Env->StructID != ENVIRONMENT_STRUCT_ID) {
    modbusRegDef_Internal("Internal error in ModbusRegDef_Statement_Interpret: Environment = NULL or invalid!");
    return 0;
  }
  GFBI_TelegramInst* inst = modbusRegDef_Inst(n->Env->TelegramInst);
  // The register comes from the slot that ModbusRegDef_Update stored in the running telegram
  // instance. A freed or invalid slot gives null here.
  ModbusRegDef* reg = inst ? ModbusRegDef_Get(inst->AssignedRegister) : nullptr;
  if (!reg) {
    modbusRegDef_Internal("Internal error in ModbusRegDef_Statement_Interpret: GFBI_TelegramInst = NULL or invalid!");
    return 0;
  }
  if (n->Mode == 1) {
    if (!inst->QBuffer) {
      modbusRegDef_Internal("Internal error in ModbusRegDef_Statement_Interpret: QBuff = NULL or invalid!");
      return 0;
    }
    // The request is built (or the telegram marked to skip); the engine goes on either way.
    ModbusRegDef_MakeModbusReq(reg, inst);
    return 1;
  }
  if (!inst->ABuffer) {
    modbusRegDef_Internal("Internal error in ModbusRegDef_Statement_Interpret: ABuff = NULL or invalid!");
    return 0;
  }
  // The answer phase passes on the reply's outcome: 1 for an accepted answer and 0 otherwise.
  return ModbusRegDef_InterpretModbusReply(reg, inst);
}

int modbusRegDef_StatementDestroy(Statement* s) {
  if (!s || s->StructID != STATEMENT_STRUCT_ID) {
    modbusRegDef_Internal("Internal error in ModbusRegDef_Statement_Destroy: Statement Code = NULL or invalid!");
    return 0;
  }
  // The statement chain is destroyed from this node onward. This node is freed here, and the rest
  // of the chain goes back through the generic Statement_Destroy.
  Statement* next = s->Next;
  s->StructID = 0;
  free(s);
  return next ? Statement_Destroy(next) : 1;
}

// Reports a fixed size of 20 for every valid node.
int modbusRegDef_StatementSize(Statement* s) {
  if (!s || s->StructID != STATEMENT_STRUCT_ID) {
    modbusRegDef_Internal("Internal error in ModbusRegDef_Statement_Size: Statement Code = NULL or invalid!");
    return 0;
  }
  return 20;
}

// The IO unit a register's requests go to, when it is a Type-8 unit.
IOUnitRecord* modbusRegDef_Unit(const ModbusRegDef* reg) {
  // Null when the unit does not exist or is not of Type 8. Callers treat that as an unusable
  // register.
  IOUnitRecord* u = IOUnit_Get(reg->ParentIOUnit);
  return u && u->Type == IOUNIT_TYPE_MODBUS ? u : nullptr;
}

}  // namespace

// After this call, the next hand-over takes the clock as it finds it and moves no timestamps.
void ModbusRegDef_ForgetPreviousPass() { modbusRegDef_PreviousPass = 0; }

// The scheduler keyword is reserved before the kind is registered. The returned kind number is
// also kept in modbusRegDef_StatementKind for parse and interpret.
int ModbusRegDef_RegisterStatement() {
  Script_AddReservedWord("MODBUSREGDEFSCHEDULER", 0);
  modbusRegDef_StatementKind = Statement_RegisterKind(modbusRegDef_StatementDestroy, modbusRegDef_StatementParse,
                                                      modbusRegDef_StatementInterpret, modbusRegDef_StatementSize);
  return modbusRegDef_StatementKind;
}

void* ModbusRegDef_AddDevTypeDef(void* motor) { return GFBI_Motor_AddDefBuf(motor, MODBUSREGDEF_DEVICETYPE); }

// Only telegrams present both in the definition and in the device are touched, and empty instances
// are skipped. An allocation failure returns 0 at once, so telegrams earlier in the loop keep
// their new buffers.
int ModbusRegDef_ResetTelegramBuffers(void* device) {
  if (!GFBI_Device_IsDevice(device)) return 0;
  auto* d = static_cast<GFBI_Device*>(device);
  if (!d->Def || !d->Telegrams) return 0;
  for (int i = 0; i < d->Def->TelegramCount && i < d->TelegramCount; i++) {
    GFBI_TelegramInst* inst = d->Telegrams[i];
    if (!inst) continue;
    free(inst->QBuffer);
    free(inst->ABuffer);
    inst->QBuffer = static_cast<uint8_t*>(calloc(MODBUSREGDEF_TELEGRAM_BUFFER, 1));
    inst->ABuffer = static_cast<uint8_t*>(calloc(MODBUSREGDEF_TELEGRAM_BUFFER, 1));
    if (!inst->QBuffer || !inst->ABuffer) return 0;
    inst->Setting = -1;
  }
  return 1;
}

// Decides whether a write request goes out: 1 send, 0 skip. Rows that are not write-on-change
// always send. A changed request is stored without its two checksum bytes and bumps WriteSeq. An
// unchanged request is sent again only while its sequence is unacknowledged. For example, WriteSeq
// 4 with AckWriteSeq 4 skips, and WriteSeq 5 with AckWriteSeq 4 resends.
int ModbusRegDef_CheckWriteChange(ModbusRegDef* reg, const uint8_t* question, int length) {
  if (reg->Direction != MODBUSREGDEF_DIRECTION_WRITEONCHANGE) return 1;
  if (length < 2) return 0;
  // When the request length changes, the stored copy is replaced by a zero-filled one. The
  // comparison below then treats the new request as a change unless it is all zeros.
  if (!reg->LastRequest || reg->LastRequestLength != length) {
    free(reg->LastRequest);
    reg->LastRequest = static_cast<uint8_t*>(calloc(static_cast<size_t>(length - 2) + 1, 1));
    reg->LastRequestLength = reg->LastRequest ? length : 0;
    if (!reg->LastRequest) return 0;
  }
  if (memcmp(reg->LastRequest, question, static_cast<size_t>(length - 2)) == 0)
    return static_cast<uint32_t>(reg->WriteSeq) != reg->AckWriteSeq ? 1 : 0;
  memcpy(reg->LastRequest, question, static_cast<size_t>(length - 2));
  reg->WriteSeq++;
  return 1;
}

// Fills the telegram's question buffer with the lent register's RTU request. The layout is unit
// address, function code and big-endian register address, followed by fields that depend on the
// function code. The engine appends the checksum, and Skip tells it not to send.
int ModbusRegDef_MakeModbusReq(ModbusRegDef* reg, GFBI_TelegramInst* inst) {
  if (!modbusRegDef_Valid(reg) || !modbusRegDef_Inst(inst) || !inst->QBuffer) return 0;
  if (reg->Direction > MODBUSREGDEF_DIRECTION_WRITEONCHANGE) {
    modbusRegDef_Internal(
        "Internal error in ModbusRegDef_MakeModbusReq: Direction > MODBUSREGDEF_DIRECTION_WRITEONCHANGE!");
    inst->Skip = 1;
    return 0;
  }
  const IOUnitRecord* u = modbusRegDef_Unit(reg);
  if (!u) {
    modbusRegDef_Internal("Internal error in ModbusRegDef_MakeModbusReq: ParentIOUnit check failed!");
    inst->Skip = 1;
    return 0;
  }
  GFBI_Telegram* t = inst->TelegramDef;
  // The Timeout counter is derived, not counted: requests sent minus good answers. For example, 12
  // sent and 9 accepted gives 3.
  reg->Timeout = reg->Transmitted - reg->ReceiveOk;
  // A unit without a time-out of its own keeps the definition's second.
  t->Timeout = u->ProtocolTimeout > 0 ? u->ProtocolTimeout : 1000;
  inst->Skip = 0;
  uint8_t* q = inst->QBuffer;
  q[0] = static_cast<uint8_t>(u->ProtocolAddress);
  q[1] = static_cast<uint8_t>(reg->FunctionCode);
  modbusRegDef_PutBE16(q + 2, static_cast<uint32_t>(reg->RegAddress) & 0xFFFF);
  const int size = GFBI_Data_GetTypeSize(reg->RegType);
  bool write = false;
  switch (reg->FunctionCode) {
    case 1:
    case 2:
      modbusRegDef_PutBE16(q + 4, 1);
      modbusRegDef_SetLengths(t, 8, 6, 6, 6);
      break;
    case 3:
    case 4:
      modbusRegDef_PutBE16(q + 4, static_cast<uint32_t>(size / 2));
      // The register count is the data size in 16-bit words. For a 4-byte type this is 2
      // registers, and the answer is 9 bytes: address, function, byte count, 4 data bytes and 2
      // checksum bytes.
      modbusRegDef_SetLengths(t, 8, size + 5, size + 5, size + 5);
      break;
    case 5:
      modbusRegDef_PutBE16(q + 4, reg->RawValue != 0 ? 0xFF00 : 0x0000);
      modbusRegDef_SetLengths(t, 8, 8, 8, 8);
      write = true;
      break;
    case 6: {
      // Only the first two encoded bytes fit a single register.
      uint8_t value[8] = {};
      GFBI_Data_SetBufferValue(reg->RegType, value, reg->RawValue);
      q[4] = value[0];
      q[5] = value[1];
      modbusRegDef_SetLengths(t, 8, 8, 8, 8);
      write = true;
      break;
    }
    case 15:
      modbusRegDef_PutBE16(q + 4, 1);
      q[6] = 1;
      q[7] = reg->RawValue != 0 ? 1 : 0;
      // Forces a single coil. The quantity is 1 and the byte count is 1, with the coil in bit 0.
      // The question is 8 bytes plus the checksum.
      modbusRegDef_SetLengths(t, 10, 8, 8, 8);
      write = true;
      break;
    case 16:
      modbusRegDef_PutBE16(q + 4, static_cast<uint32_t>(size / 2));
      q[6] = static_cast<uint8_t>(size);
      GFBI_Data_SetBufferValue(reg->RegType, q + 7, reg->RawValue);
      // A 4-byte type gives a question of 13 bytes: 7 header bytes, 4 data bytes and 2 checksum
      // bytes. The answer echoes address, function, start and count in 8 bytes.
      modbusRegDef_SetLengths(t, size + 9, 8, 8, 8);
      write = true;
      break;
    default: {
      char text[96];
      snprintf(text, sizeof text, "Internal error in ModbusRegDef_MakeModbusReq: Unsupported FunctionCode %d!",
               static_cast<int>(reg->FunctionCode));
      modbusRegDef_Internal(text);
      // An unsupported code sets neither the read nor the write flag, so it is not counted as
      // transmitted.
      modbusRegDef_SetLengths(t, 3, 3, 1, 1);
      break;
    }
  }
  const bool read = reg->FunctionCode >= 1 && reg->FunctionCode <= 4;
  if (read) {
    reg->Transmitted++;
  } else if (write) {
    // The checksum-free part of the question is compared, using t->QSize minus 2.
    if (ModbusRegDef_CheckWriteChange(reg, q, t->QSize))
      reg->Transmitted++;
    else
      inst->Skip = 1;
  }
  // The alarm level comes from the unanswered requests before this send: none gives 0, 1 to 9
  // gives 1, and 10 or more gives 2.
  reg->AlarmStatus = reg->Unanswered == 0 ? 0 : reg->Unanswered < 10 ? 1 : 2;
  // The instance remembers the sequence it carries. Its answer then acknowledges exactly that
  // write, even if WriteSeq has moved on in the meantime.
  inst->WriteSequence = reg->WriteSeq;
  if (!inst->Skip) reg->Unanswered++;
  return 0;
}

// Reads the answer of the lent register. Only supported function codes are counted as received. A
// mismatched address or function code, as in a Modbus exception reply, counts as BadFormat and
// leaves RawValue alone.
int ModbusRegDef_InterpretModbusReply(ModbusRegDef* reg, GFBI_TelegramInst* inst) {
  if (!modbusRegDef_Valid(reg) || !modbusRegDef_Inst(inst) || !inst->ABuffer) return 0;
  if (reg->Direction > MODBUSREGDEF_DIRECTION_WRITEONCHANGE) {
    modbusRegDef_Internal(
        "Internal error in ModbusRegDef_InterpretModbusReply: Direction > MODBUSREGDEF_DIRECTION_WRITEONCHANGE!");
    return 0;
  }
  const IOUnitRecord* u = modbusRegDef_Unit(reg);
  if (!u) {
    modbusRegDef_Internal("Internal error in ModbusRegDef_InterpretModbusReply: ParentIOUnit check failed!");
    return 0;
  }
  switch (reg->FunctionCode) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 15: case 16: break;
    default: return 0;
  }
  reg->Received++;
  const uint8_t* a = inst->ABuffer;
  if (a[0] != static_cast<uint8_t>(u->ProtocolAddress) || a[1] != static_cast<uint8_t>(reg->FunctionCode)) {
    reg->BadFormat++;
    return 0;
  }
  switch (reg->FunctionCode) {
    case 3:
    // Register data starts after the byte-count byte.
    case 4: reg->RawValue = GFBI_Data_GetBufferValue(reg->RegType, a + 3); break;
    case 1:
    // Only the first coil or input is asked for, so only bit 0 of the first data byte counts.
    case 2: reg->RawValue = a[3] & 1; break;
    // A write answer carries no value. Its acceptance marks the sent sequence as acknowledged,
    // which stops write-on-change resends.
    default: reg->AckWriteSeq = static_cast<uint32_t>(inst->WriteSequence); break;
  }
  reg->ReceiveOk++;
  reg->Unanswered = 0;
  return 1;
}

// Rows are lent in the order of how long they are overdue, the longest first. A row whose IO unit
// is gone or no longer of Type 8 is passed over for this second (the rows behind it are still
// served) and the pass reports -1.
int ModbusRegDef_Update() {
  // When the wall clock went back since the last pass, every valid row's timestamp moves back by
  // the same amount, so the periods keep running. For example, previous 1000 and now 990 shift a
  // stamp of 995 to 985.
  const int64_t now64 = llabs(static_cast<int64_t>(TimeUtil_WallSeconds()));
  const auto now = static_cast<uint32_t>(now64);
  ModbusRegDef** table = ModbusRegDef_GetTable();
  if (modbusRegDef_PreviousPass != 0 && now64 < modbusRegDef_PreviousPass) {
    const auto back = static_cast<int32_t>(now64 - modbusRegDef_PreviousPass);
    for (int i = 1; i <= MODBUSREGDEF_MAX; i++)
      if (ModbusRegDef* r = ModbusRegDef_Get(i)) r->Timestamp += back;
  }
  modbusRegDef_PreviousPass = now64;
  int due = 0;
  for (int i = 1; i <= MODBUSREGDEF_MAX; i++) {
    const ModbusRegDef* r = table[i] ? ModbusRegDef_Get(i) : nullptr;
    if (!r || r->UpdateSetting == 0) continue;
    // The due time is the stamp plus the period, in unsigned seconds. For example, stamp 100,
    // period 5 and now 107 make the row due and 2 seconds overdue. A period of 0 means the row is
    // never polled.
    const uint32_t at = static_cast<uint32_t>(r->Timestamp) + static_cast<uint32_t>(r->UpdateSetting);
    if (now < at) continue;
    modbusRegDef_Due[due++] = {i, now - at};
  }
  std::sort(modbusRegDef_Due, modbusRegDef_Due + due,
            [](const DueEntry& a, const DueEntry& b) { return a.Overdue > b.Overdue; });
  int result = 0;
  for (int k = 0; k < due; k++) {
    const int slot = modbusRegDef_Due[k].Slot;
    ModbusRegDef* r = ModbusRegDef_Get(slot);
    IOUnitRecord* u = r ? modbusRegDef_Unit(r) : nullptr;
    if (!u) {
      result = -1;
      continue;
    }
    auto* d = static_cast<GFBI_Device*>(u->GFBIDev);
    // A row whose unit is inactive or has no usable device is passed over quietly and does not set
    // -1.
    if (!u->Active || !GFBI_Device_IsDevice(d) || !d->Telegrams) continue;
    if (d->Status != 0) {
      // While the device is not well, a row waits for its earlier request to come back.
      bool waiting = false;
      for (int t = 0; t < d->TelegramCount && !waiting; t++)
        waiting = d->Telegrams[t] && d->Telegrams[t]->State != 0 && d->Telegrams[t]->AssignedRegister == slot;
      if (waiting) continue;
    }
    // The row takes the first idle telegram. Only then is its stamp set to now. With every
    // telegram busy, the row stays due and ranks higher next second.
    for (int t = 0; t < d->TelegramCount; t++) {
      GFBI_TelegramInst* inst = d->Telegrams[t];
      if (!inst || inst->State != 0) continue;
      inst->AssignedRegister = slot;
      inst->State = 1;
      r->Timestamp = static_cast<int32_t>(now);
      break;
    }
  }
  return result;
}
