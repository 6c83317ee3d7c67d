// Start of the resource types, the read dispatcher and the write state machine.
//
// Everything here runs on the application-motor thread, one request at a time; the write state
// machine works in steps of about 10 ms and re-posts its step event between them, so a long write
// spreads over the idle time of the one-second cycle. Items are parsed, verified and executed in
// separate passes over the chain: nothing runs when any item fails to parse or verify.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Contract.h"
#include "EventGroup.h"
#include "Log.h"
#include "PBInterf.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "ParBank.h"
#include "ParBankInternal.h"
#include "ParBankModules.h"
#include "ResourceType.h"
#include "ScriptMemPool.h"
#include "SockUtil.h"
#include "TimeUtil.h"
#include "Tokenizer.h"

namespace {

constexpr size_t parBank_WorkPoolSize = 2 * 1024 * 1024;
constexpr uint64_t parBank_SliceMs = 11;  // a step yields once this many whole milliseconds passed
constexpr int parBank_WriteErrorSize = 50;
constexpr int parBank_ReadErrorSize = 30;
constexpr int parBank_ErrorReplySize = 600;

enum parBank_State : int { Idle = 0, Parse = 1, Verify = 2, ToExecute = 3, Execute = 4, ToReply = 5, Reply = 6 };

struct parBank_WriteState {
  int State;
  int ItemCount;
  int ParseErrors;
  int VerifyErrors;
  int ExecErrors;
  size_t ReplyLength;
  Tokenizer* Tok;
  uint8_t* Request;  // none for a restore
  bool Restore;
  char* ReplyText;
  PutRequestItem* First;
  PutRequestItem* Last;
  PutRequestItem* Current;
  int Printed;
};

parBank_WriteState parBank_Write;
int parBank_StepEvent = -1;
ScriptMemPool* ParBankWorkPool;
char parBank_ErrorReply[parBank_ErrorReplySize];

// Fixed replies, sent as bodies of a fixed size (text, NUL, zero bytes).
char parBank_BackupRunning[parBank_WriteErrorSize] = "{\"ERRORMSG\" : \"Backup is running!\"}";
char parBank_RestoreRunning[parBank_WriteErrorSize] = "{\"ERRORMSG\" : \"Restore is running!\"}";
char parBank_UnknownPutError[parBank_WriteErrorSize] = "{\"ERRORMSG\" : \"Unknown put error!\"}";
char parBank_ReadError[parBank_ReadErrorSize] = "{\"ERRORMSG\" : \"Error\"}";

int parBank_DefaultPeerUid(uint32_t* uid) {
  uid_t u;
  if (PBInterf_GetRequestPeer(nullptr, &u) != 0) return -1;
  *uid = static_cast<uint32_t>(u);
  return 0;
}

// Sessions and API keys belong to the user module; it sets the access context when it accepts.
int parBank_DefaultAuthenticate(uint8_t* request, uint32_t type) {
  if (type == 18 || type == 19) {
    // The whole field: a 33rd character makes the key too long, it is not cut off.
    char key[34] = {};
    memcpy(key, request + 12, 33);
    PBInterfHeader h{};
    PBInterf_GetHeader(request, PBINTERF_HEADER_SIZE, &h);
    h.clientAddress[sizeof h.clientAddress - 1] = '\0';
    return ParBank_GetModules().CheckApiKey(key, h.clientAddress) == 1 ? 0 : -1;
  }
  return ParBank_GetModules().SetRequestContextFromSID(request) == 0 ? 0 : -1;
}

uint64_t parBank_DefaultNowMs() { return static_cast<uint64_t>(TimeUtil_MonotonicMs()); }

int parBank_NotInBackupMode() { return 0; }

// No change-log entry can be pending until the change log registers its handler.
void parBank_NoChangeEntry(int, int* code) { *code = 0; }
void parBank_NoChangeToDiscard() {}

const ParBankHooks parBank_Defaults = {PBInterf_SetReply,     parBank_DefaultPeerUid, parBank_DefaultAuthenticate,
                                       parBank_DefaultNowMs,  EventGroup_PostEvent,   parBank_NotInBackupMode,
                                       parBank_NoChangeEntry, parBank_NoChangeToDiscard};
ParBankHooks parBank_Hooks = parBank_Defaults;

}  // namespace

// Shared with the maintenance requests ---------------------------------------------------------

const ParBankHooks& parBank_GetHooks() { return parBank_Hooks; }

ScriptMemPool* parBank_GetWorkPool() {
  if (!ParBankWorkPool) ParBankWorkPool = ScriptMemPool_Create(parBank_WorkPoolSize);
  return ParBankWorkPool;
}

// Requests that run without a session or with a chosen access level come only from processes of
// the controller's own user.
bool parBank_PeerIsOwnUser() {
  uint32_t uid;
  return parBank_Hooks.GetPeerUid(&uid) == 0 && uid == static_cast<uint32_t>(geteuid());
}

// Error texts quote request tokens and bodies as they came, so the text goes through the JSON
// writer: a quote or backslash of the request must not end or break the reply's string.
void parBank_ReplyError(const char* text, uint32_t status) {
  static constexpr char head[] = "{\"ERRORMSG\" : \"";
  static constexpr char tail[] = "\"}";
  constexpr size_t headLength = sizeof head - 1;
  char* out = parBank_ErrorReply;
  memcpy(out, head, headLength);
  size_t n = headLength;
  n += static_cast<size_t>(PBReqReply_PrintJsonText(text, out + n, sizeof parBank_ErrorReply - n - (sizeof tail - 1)));
  memcpy(out + n, tail, sizeof tail);  // with its NUL
  n += sizeof tail - 1;
  parBank_Hooks.SetReply(parBank_ErrorReply, static_cast<uint32_t>(n + 1), status);
}

void parBank_ReplyFixed(const char* text, uint32_t size, uint32_t status) {
  parBank_Hooks.SetReply(text, size, status);
}

namespace {

void parBank_EndWrite() {
  if (parBank_Write.Tok) Tokenizer_Destroy(parBank_Write.Tok);
  parBank_Write.Tok = nullptr;
  parBank_Write.State = Idle;
  parBank_Write.Request = nullptr;
  // The restore job registers its text for one request; other clients' writes leave it alone.
  // A restore ends its system mode however it ends.
  if (parBank_Write.Restore) {
    parBank_ForgetActiveRestoreText();
    PBAccess_ClearSystemMode();
  }
  parBank_Write.Restore = false;
}

void parBank_WriteErrorReply(uint32_t status) {
  const char* text = parBank_UnknownPutError;
  if (ParBank_GetModules().IsBackupRunning()) {
    text = parBank_BackupRunning;
    status = 400;
  } else if (ParBank_GetModules().IsRestoreActive()) {
    if (PBAccess_IsSystemMode()) {
      PBAccess_ClearSystemMode();  // the failing request is the restore itself
    } else if (ParBank_GetModules().IsSystemRestoreRunning()) {
      text = parBank_RestoreRunning;
      status = 400;
    }
  }
  parBank_Hooks.SetReply(text, parBank_WriteErrorSize, status);
  parBank_EndWrite();
}

// Body offset and request type after the access-level word; the header carries the reduced type.
uint8_t* parBank_Body(uint8_t* request, uint32_t* type) {
  if (*type >= PBINTERF_TYPE_AL) {
    *type -= PBINTERF_TYPE_AL;
    SockUtil_PutLE32(request + 8, *type);
    return request + PBINTERF_HEADER_SIZE_AL;
  }
  return request + PBINTERF_HEADER_SIZE;
}

bool parBank_SliceOver(uint64_t start) { return parBank_Hooks.NowMs() - start >= parBank_SliceMs; }

void parBank_Post() { parBank_Hooks.PostEvent(parBank_StepEvent); }

bool parBank_TokenIs(const char* t, int kind, const char* text) {
  return t && !(kind == TOKEN_END && !*t) && strcmp(t, text) == 0;
}

// Peeks at the token after the committed position: 1 for the closing "}", -1 at the end of the
// text, 0 for anything else.
int parBank_LookAtCurrent(Tokenizer* tok) {
  Tokenizer_Reject(tok);
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (!t || (kind == TOKEN_END && !*t)) return -1;
  return strcmp(t, "}") == 0 ? 1 : 0;
}

PutRequestItem* parBank_OfferItem(Tokenizer* tok) {
  const ResourceTypeDesc* d;
  for (int type = 0; (d = ParBank_GetType(type)) && ResourceType_HasPutParser(d); type++) {
    int status = 1;
    Tokenizer_Reject(tok);
    PutRequestItem* item = ResourceType_PutParser(d, tok, &status);
    if (item) return item;
  }
  return nullptr;
}

void parBank_ParseStep() {
  parBank_WriteState& w = parBank_Write;
  uint64_t start = parBank_Hooks.NowMs();
  for (;;) {
    int current = parBank_LookAtCurrent(w.Tok);
    if (current == 1) break;
    // A text that ends before its closing "}" is refused as a whole.
    PutRequestItem* chain = current < 0 ? nullptr : parBank_OfferItem(w.Tok);
    if (!chain) {
      parBank_WriteErrorReply(400);
      return;
    }
    (w.Last ? w.Last->Next : w.First) = chain;
    w.ItemCount++;
    if (chain->ResultCode != 0) {
      w.ParseErrors++;
      PBReqPutParser_SkipToNextVerb(w.Tok);
    }
    for (; chain->Next; chain = chain->Next) {
      w.ItemCount++;
      if (chain->Next->ResultCode != 0) w.ParseErrors++;
    }
    w.Last = chain;
    if (parBank_SliceOver(start)) {
      parBank_Post();
      return;
    }
  }
  w.State = w.ParseErrors ? Reply : Verify;
  w.Current = w.First;
  parBank_Post();
}

void parBank_VerifyStep() {
  parBank_WriteState& w = parBank_Write;
  if (!w.First) {
    parBank_WriteErrorReply(400);
    return;
  }
  uint64_t start = parBank_Hooks.NowMs();
  for (bool first = true; w.Current; w.Current = w.Current->Next, first = false) {
    if (!first && parBank_SliceOver(start)) {
      parBank_Post();
      return;
    }
    PutRequestItem* item = w.Current;
    int code = 0;
    if ((item->Verb == PB_VERB_NEW || item->Verb == PB_VERB_DELETE) && parBank_Hooks.IsInBackupMode()) {
      code = PB_RESULT_BACKUP;
    } else if (!item->PutVerify) {
      code = PB_RESULT_NOCALLBACK;  // an item without a verify callback is never executed
    } else if (ResourceType_VerifyItem(item, &code) == 0) {
      continue;
    } else if (code == 0) {
      code = PB_RESULT_FAILED;  // refused without a code of its own
    }
    item->ResultCode = code;
    item->Index = 0;
    w.VerifyErrors++;
  }
  w.State = w.VerifyErrors ? Reply : ToExecute;
  w.Current = w.First;
  parBank_Post();
}

PutCallback parBank_VerbCallback(const PutRequestItem* item) {
  switch (item->Verb) {
    case PB_VERB_EDIT: return item->PutEdit;
    case PB_VERB_NEW: return item->PutNew;
    case PB_VERB_DELETE: return item->PutDelete;
    case PB_VERB_CMD: return item->PutCmd;
    case PB_VERB_RESTORE: return item->PutRestore;
    case PB_VERB_TEMPLATE_NEW: return item->PutTemplateNew;
    case PB_VERB_TEMPLATE_EDIT: return item->PutTemplateEdit;
    default: return nullptr;
  }
}

void parBank_ExecuteStep() {
  parBank_WriteState& w = parBank_Write;
  if (!w.Current) {
    parBank_WriteErrorReply(400);
    return;
  }
  uint64_t start = parBank_Hooks.NowMs();
  for (bool first = true; w.Current; w.Current = w.Current->Next, first = false) {
    if (!first && parBank_SliceOver(start)) {
      parBank_Post();
      return;
    }
    PutRequestItem* item = w.Current;
    if (item->PutChangeLog) {
      int code = 0;
      item->PutChangeLog(item, &code);
      if (code != 0) TVLOG_ERROR("Result error (%i)", code);
    }
    int code;
    if (item->Verb > PB_VERB_TEMPLATE_EDIT) {
      code = PB_RESULT_FAILED;
    } else if (PutCallback cb = parBank_VerbCallback(item)) {
      code = 0;
      cb(item, &code);
      item->ResultCode = code;
    } else {
      code = item->ResultCode = PB_RESULT_NOCALLBACK;
    }
    if (code != 0 && item->Verb != PB_VERB_CMD) w.ExecErrors++;
    // The change log lists what was done: an item its handler refused changed nothing.
    if (code != 0) {
      parBank_Hooks.DiscardChangeEntry();
      continue;
    }
    int clCode = 0;
    parBank_Hooks.UpdateChangeEntry(item->Index, &clCode);
    if (clCode != 0) TVLOG_ERROR("Result error (%i)", PB_RESULT_FAILED);
  }
  w.State = Reply;
  w.Current = w.First;
  w.Printed = 0;
  parBank_Post();
}

// Appends to the reply text in the work pool; false when the pool is full.
__attribute__((format(printf, 1, 2))) bool parBank_Print(const char* format, ...) {
  parBank_WriteState& w = parBank_Write;
  size_t room = ScriptMemPool_FreeSpace(ParBankWorkPool);
  if (w.ReplyLength >= room) return false;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(w.ReplyText + w.ReplyLength, room - w.ReplyLength, format, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= room - w.ReplyLength) return false;
  w.ReplyLength += static_cast<size_t>(n);
  return true;
}

bool parBank_PrintItem(const PutRequestItem* item) {
  if (item->Verb > PB_VERB_TEMPLATE_EDIT) return parBank_Print("{\n\"Code\" :  %i\n}", PB_RESULT_BADVERB);
  if (item->Verb != PB_VERB_NEW) return parBank_Print("{\n\"Code\" :  %i\n}", item->ResultCode);
  // A NEW that failed made nothing: it answers index 0, never the slot it would have taken (its
  // handler may have picked one before the database refused the row).
  int index = item->ResultCode == 0 ? item->Index : 0;
  if (item->Identifier)
    return parBank_Print("{\n\"Code\" :  %i,\n\"i\" : %i,\n\"Identifier\" : \"%s\"\n}", item->ResultCode, index,
                         item->Identifier);
  return parBank_Print("{\n\"Code\" :  %i,\n\"i\" : %i\n}", item->ResultCode, index);
}

void parBank_ReplyStep() {
  parBank_WriteState& w = parBank_Write;
  if (w.Current == w.First && w.Printed == 0) {
    w.ReplyText = static_cast<char*>(ScriptMemPool_Cursor(ParBankWorkPool));
    w.ReplyLength = 0;
    if (!w.ReplyText || !parBank_Print("{\n\"ParseErrors\" : %i,\n\"VerifyErrors\" : %i,\n\"ExecErrors\" : %i,\n\"RESULT\":\n[\n",
                                        w.ParseErrors, w.VerifyErrors, w.ExecErrors)) {
      parBank_WriteErrorReply(400);
      return;
    }
  }
  uint64_t start = parBank_Hooks.NowMs();
  for (bool first = true; w.Current && w.Printed < w.ItemCount; w.Current = w.Current->Next, first = false) {
    if (!first && parBank_SliceOver(start)) {
      parBank_Post();
      return;
    }
    if (!parBank_PrintItem(w.Current) || !parBank_Print(",\n")) {
      parBank_WriteErrorReply(400);
      return;
    }
    w.Printed++;
  }
  if (w.ReplyLength >= 2 && strncmp(w.ReplyText + w.ReplyLength - 2, ",\n", 2) == 0) w.ReplyLength -= 2;
  if (!parBank_Print("\n]\n}\n")) {
    parBank_WriteErrorReply(400);
    return;
  }
  w.ReplyLength++;  // the NUL counts
  ScriptMemPool_Alloc(ParBankWorkPool, w.ReplyLength);
  parBank_Hooks.SetReply(w.ReplyText, static_cast<uint32_t>(w.ReplyLength), 200);
  PBAccess_ClearSystemMode();
  parBank_EndWrite();
}

}  // namespace

// Starts the state machine over a write text whose first token must be "{".
int parBank_StartWrite(const char* text, int length, uint8_t* request) {
  parBank_Write = parBank_WriteState{};
  parBank_Write.Tok = Tokenizer_CreateFromBuff("Request", text, length);
  if (!parBank_Write.Tok) return -1;
  Tokenizer_SetBracesAsSymbols(parBank_Write.Tok);
  int kind;
  const char* t = Tokenizer_GetToken(parBank_Write.Tok, &kind);
  if (!parBank_TokenIs(t, kind, "{")) {
    Tokenizer_Destroy(parBank_Write.Tok);
    parBank_Write.Tok = nullptr;
    return 1;
  }
  parBank_Write.Request = request;
  parBank_Write.Restore = request == nullptr;
  PBReqCommon_ResetPools();
  parBank_Write.State = Parse;
  parBank_Post();
  return 0;
}

void parBank_ResetWrite() {
  if (parBank_Write.Tok) Tokenizer_Destroy(parBank_Write.Tok);
  parBank_Write = parBank_WriteState{};
}

int ParBank_Init(const ParBankRegisterFn* startList, int stepEvent) {
  if (ParBank_GetResourceTypeCount() > 0) return -1;
  for (int i = 0; startList && i <= PARBANK_MAX_RESOURCE_TYPES && startList[i]; i++) startList[i]();
  ParBank_CheckAllTables();
  ParBank_InitAllData();
  parBank_GetWorkPool();
  parBank_StepEvent = stepEvent;
  return 0;
}

void ParBank_CheckAllTables() {
  const ResourceTypeDesc* d;
  for (int type = 0; (d = ParBank_GetType(type)) && ResourceType_HasCheckTable(d); type++) ResourceType_CheckTable(d);
}

void ParBank_InitAllData() {
  const ResourceTypeDesc* d;
  for (int type = 0; (d = ParBank_GetType(type)) && ResourceType_HasInitData(d); type++) ResourceType_InitData(d);
}

int ParBank_ReadRequest(uint8_t* request, uint32_t bodyLength, uint32_t type) {
  TV_EXPECT_MOTOR_THREAD();
  if (!request) return -1;
  if (type >= PBINTERF_TYPE_AL && !parBank_PeerIsOwnUser()) {
    parBank_ReplyFixed(parBank_ReadError, parBank_ReadErrorSize, 401);
    return -1;
  }
  if (parBank_Hooks.Authenticate(request, type) != 0) {
    parBank_ReplyFixed(parBank_ReadError, parBank_ReadErrorSize, 401);
    return -1;
  }
  if (type == 18) type = 1;
  uint8_t* body = parBank_Body(request, &type);
  Tokenizer* tok = Tokenizer_CreateFromBuff("Request", reinterpret_cast<const char*>(body), static_cast<int>(bodyLength));
  if (!tok) {
    parBank_ReplyFixed(parBank_ReadError, parBank_ReadErrorSize, 400);
    return -1;
  }
  Tokenizer_SetBracesAsSymbols(tok);
  ParBank_GetErrorText();
  int result = -1;
  const ResourceTypeDesc* d;
  for (int t = 0; (d = ParBank_GetType(t)) && ResourceType_HasGetRequest(d); t++) {
    Tokenizer_Rewind(tok);
    int rc = ResourceType_GetRequest(d, tok, static_cast<int>(type));
    if (rc == 0) result = 0;
    if (rc != -1) break;
  }
  Tokenizer_Destroy(tok);
  if (result == 0) return 0;
  const char* why = ParBank_PeekErrorText();
  if (*why)
    parBank_ReplyError(why, 400);
  else
    parBank_ReplyFixed(parBank_ReadError, parBank_ReadErrorSize, 400);
  ParBank_GetErrorText();
  return -1;
}

int ParBank_WriteRequest(uint8_t* request, uint32_t bodyLength, uint32_t type) {
  TV_EXPECT_MOTOR_THREAD();
  parBank_ResetWrite();
  ScriptMemPool_Reset(parBank_GetWorkPool());
  uint32_t status = 400;
  if (request && type >= PBINTERF_TYPE_AL && !parBank_PeerIsOwnUser()) {
    status = 401;
  } else if (request && parBank_Hooks.Authenticate(request, type) != 0) {
    status = type == 19 ? 401 : 400;
  } else if (request) {
    uint8_t* body = parBank_Body(request, &type);
    if (parBank_StartWrite(reinterpret_cast<const char*>(body), static_cast<int>(bodyLength), request) == 0) return 0;
  }
  parBank_WriteErrorReply(status);
  return -1;
}

int ParBank_WriteRequestStep() {
  TV_EXPECT_MOTOR_THREAD();
  switch (parBank_Write.State) {
    case Parse: parBank_ParseStep(); break;
    case Verify: parBank_VerifyStep(); break;
    case ToExecute:
      parBank_Write.State = Execute;
      parBank_ExecuteStep();
      break;
    case Execute: parBank_ExecuteStep(); break;
    case ToReply:
      parBank_Write.State = Reply;
      parBank_ReplyStep();
      break;
    case Reply: parBank_ReplyStep(); break;
    default: parBank_WriteErrorReply(400); return -1;
  }
  return 0;
}

int ParBank_GetWriteState() { return parBank_Write.State; }

void ParBank_SetHooks(const ParBankHooks* hooks) {
  parBank_Hooks = parBank_Defaults;
  if (!hooks) return;
  if (hooks->SetReply) parBank_Hooks.SetReply = hooks->SetReply;
  if (hooks->GetPeerUid) parBank_Hooks.GetPeerUid = hooks->GetPeerUid;
  if (hooks->Authenticate) parBank_Hooks.Authenticate = hooks->Authenticate;
  if (hooks->NowMs) parBank_Hooks.NowMs = hooks->NowMs;
  if (hooks->PostEvent) parBank_Hooks.PostEvent = hooks->PostEvent;
  if (hooks->IsInBackupMode) parBank_Hooks.IsInBackupMode = hooks->IsInBackupMode;
  if (hooks->UpdateChangeEntry) parBank_Hooks.UpdateChangeEntry = hooks->UpdateChangeEntry;
  if (hooks->DiscardChangeEntry) parBank_Hooks.DiscardChangeEntry = hooks->DiscardChangeEntry;
}

const ParBankHooks& ParBank_GetHooks() { return parBank_Hooks; }

void ParBank_Reset() {
  parBank_ResetWrite();
  parBank_ForgetRestoreText();
  parBank_ForgetJobStep();
  ScriptMemPool_Destroy(ParBankWorkPool);
  ParBankWorkPool = nullptr;
  parBank_StepEvent = -1;
  PBAccess_ClearSystemMode();
  ParBank_ResetRegistry();
}
