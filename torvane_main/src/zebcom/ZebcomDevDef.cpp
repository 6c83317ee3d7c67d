// ZEBDEVICE texts: a sibling of the field bus's DEVICETYPE language with the same value
// declarations, value table and telegram statements, but no line settings, no checksum, no
// scheduler and exactly one telegram: the MESSAGE a module sends in its segment and the
// ACKNOWLEDGE the master sends back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "GfbiDevDef.h"
#include "GfbiServices.h"
#include "GfbiTelegram.h"
#include "Log.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "Tokenizer.h"
#include "Zebcom.h"

namespace {

// call_once makes keyword registration happen once per process even when several threads parse.
// The cached kinds stay 0 until then.
std::once_flag zdOnce;
std::once_flag ztOnce;
int zdParameterKind = 0, zdPublicKind = 0, zdPrivateKind = 0;
int ztQuestionCtx = 0, ztAnswerCtx = 0, ztIdentKind = 0;

// ZEBDEVICE is registered as a reserved word matched in any case (kind 0) and the section words as
// exact-case keywords (kind 1). The three kinds are read only after the field-bus definition
// language has registered its own keywords.
void zd_RegisterKeywords() {
  std::call_once(zdOnce, [] {
    Script_AddReservedWord("ZEBDEVICE", 0);
    for (const char* w : {"PARAMETER", "PUBLIC", "PRIVATE", "MESSAGE", "ACKNOWLEDGE"}) Script_AddReservedWord(w, 1);
    GFBI_DevDef_RegisterKeywords();
    zdParameterKind = GFBI_DevDef_GetParameterKind();
    zdPublicKind = GFBI_DevDef_GetPublicKind();
    zdPrivateKind = GFBI_DevDef_GetPrivateKind();
  });
}

// MESSAGE and ACKNOWLEDGE are also registered by zd_RegisterKeywords. Each function can run first,
// because ZEBCOM_Telegram_Parse is callable alone.
void zt_RegisterKeywords() {
  std::call_once(ztOnce, [] {
    GFBI_Telegram_RegisterKeywords();
    for (const char* w : {"MESSAGE", "ACKNOWLEDGE", "DATA"}) Script_AddReservedWord(w, 1);
    ztQuestionCtx = GFBI_Telegram_GetQuestionContext();
    ztAnswerCtx = GFBI_Telegram_GetAnswerContext();
    ztIdentKind = GFBI_Telegram_GetIdentifierKind();
  });
}

// Truncating copy that always writes a NUL; size must be at least 1. A 40-character name copied
// into 32 bytes keeps 31 characters.
void zd_Copy(char* dest, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dest, src, n);
  dest[n] = 0;
}

// The peek is always rejected, so the token stays unread whether it matches or not. The caller
// consumes it with Tokenizer_GetToken only after a match.
bool zd_PeekIs(Tokenizer* tok, const char* word) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  bool is = t && kind != TOKEN_END && strcmp(t, word) == 0;
  Tokenizer_Reject(tok);
  return is;
}

// Frees the half-built telegram directly: its tags are set only after a successful parse, so
// ZEBCOM_Telegram_DestroyDef would refuse it.
ZEBCOM_Telegram* zt_Fail(Tokenizer* tok, ZEBCOM_Telegram* t) {
  Tokenizer_SetError(tok, 1);
  if (t) {
    if (t->Def.Question) Statement_Destroy(t->Def.Question);
    if (t->Def.Answer) Statement_Destroy(t->Def.Answer);
    free(t);
  }
  return nullptr;
}

// By the time this is called the definition carries its tag, so ZEBCOM_DevDef_Destroy accepts it
// and also frees the value table and any telegram.
ZEBCOM_DevDef* zd_Fail(Tokenizer* tok, ZEBCOM_DevDef* def) {
  Tokenizer_SetError(tok, 1);
  if (def) ZEBCOM_DevDef_Destroy(&def);
  return nullptr;
}

}  // namespace

// Reads MESSAGE MAXSIZE <integer>, the MESSAGE statements, ACKNOWLEDGE, the ACKNOWLEDGE
// statements, then END ;. Every failure sets the tokenizer error and returns null.
ZEBCOM_Telegram* ZEBCOM_Telegram_Parse(Tokenizer* tok, Scope* scope) {
  zt_RegisterKeywords();
  if (!tok || !scope) return zt_Fail(tok, nullptr);
  if (!Accept_Keyword(tok, "MESSAGE") || !Accept_Keyword(tok, "MAXSIZE")) return zt_Fail(tok, nullptr);
  int maxSize = 0;
  // The number is required but not kept: every module frame lands in a 4096-byte buffer.
  if (!Accept_Integer(tok, &maxSize)) return zt_Fail(tok, nullptr);
  // The identifier is added before any statement is parsed, so both code blocks can name it.
  if (!Scope_AddIdentifier(scope, "Telegram", ztIdentKind, 1, 0, 0)) {
    ParserPrint_Error(tok, nullptr, "Internal error in ZEBCOM_Telegram_Parse when calling Scope_AddIdentifier!");
    return zt_Fail(tok, nullptr);
  }
  auto* t = static_cast<ZEBCOM_Telegram*>(calloc(1, sizeof(ZEBCOM_Telegram)));
  if (!t) {
    ParserPrint_Error(tok, nullptr, "Out of memory error!");
    return zt_Fail(tok, nullptr);
  }
  // These are the default bounds for the message code. ZEBCOM_Telegram_Interpret narrows ABufSize
  // to each received frame's data while it runs.
  t->Def.ABufSize = ZEBCOM_MAX_DATA;
  t->Def.AMaxSize = ZEBCOM_MAX_DATA;
  int kind;
  t->Def.Answer = Statement_Parse(tok, scope, ztAnswerCtx);
  // A tokenizer error takes precedence. A null result without an error means no statement was
  // present; that case is reported at the peeked token, and the peek is then given back.
  if (Tokenizer_GetError(tok)) return zt_Fail(tok, t);
  if (!t->Def.Answer) {
    ParserPrint_Error(tok, Tokenizer_PeekToken(tok, &kind), "Expected statements");
    Tokenizer_Reject(tok);
    return zt_Fail(tok, t);
  }
  if (!Accept_Keyword(tok, "ACKNOWLEDGE")) return zt_Fail(tok, t);
  t->Def.Question = Statement_Parse(tok, scope, ztQuestionCtx);
  if (Tokenizer_GetError(tok)) return zt_Fail(tok, t);
  if (!t->Def.Question) {
    ParserPrint_Error(tok, Tokenizer_PeekToken(tok, &kind), "Expected statements");
    Tokenizer_Reject(tok);
    return zt_Fail(tok, t);
  }
  // Example: an acknowledgement with 20 data bytes gives QSize 22 and AckFrameLength 30.
  int dataLength = GFBI_Telegram_CalcBufferSize(t->Def.Question);
  // The header carries the data length in one byte: longer acknowledgements could never be
  // framed correctly, so they are refused here rather than sent with a wrapped length.
  if (dataLength + ZEBCOM_FRAME_OVERHEAD > ZEBCOM_ABUFFER_SIZE || dataLength > 255) {
    ParserPrint_Error(tok, nullptr, "Illegal Size!");
    return zt_Fail(tok, t);
  }
  t->Def.QSize = dataLength + 2;
  t->AckFrameLength = static_cast<uint32_t>(dataLength + ZEBCOM_FRAME_OVERHEAD);
  t->MsgBufferSize = t->MsgBufferSize2 = ZEBCOM_ABUFFER_SIZE;
  if (!Accept_Keyword(tok, "END") || !Accept_Keyword(tok, ";")) return zt_Fail(tok, t);
  // The tags are set last, which keeps zt_Fail's direct free correct on every earlier path.
  t->Def.StructID = GFBI_TELEGRAM_STRUCTID;
  t->StructID = ZEBCOM_TELEGRAM_STRUCTID;
  return t;
}

int ZEBCOM_Telegram_DestroyDef(ZEBCOM_Telegram* t) {
  if (!t || t->StructID != ZEBCOM_TELEGRAM_STRUCTID || t->Def.StructID != GFBI_TELEGRAM_STRUCTID) return 0;
  int r = 1;
  if (t->Def.Question) r *= Statement_Destroy(t->Def.Question);
  if (t->Def.Answer) r *= Statement_Destroy(t->Def.Answer);
  if (t->Verbose) TVLOG_DEBUG("ZEBCOM_Telegram_DestroyDef done");
  t->StructID = 0;
  t->Def.StructID = 0;
  free(t);
  return r ? 1 : 0;
}

// Reads ZEBDEVICE <name> NAMED "<text>" [TYPEID <integer>], then the value table, the private
// values up to MESSAGE, the telegram, and END ;. It returns null on failure.
ZEBCOM_DevDef* ZEBCOM_DevDef_Parse(Tokenizer* tok, Environment* env) {
  if (!tok || !env) {
    TVLOG_ERROR("Bad parameter error in ZEBCOM_DevDef_Parse");
    return nullptr;
  }
  zd_RegisterKeywords();
  zt_RegisterKeywords();
  const GfbiValueServices* vs = GFBI_GetValueServices();
  Scope* scope = GFBI_DevDef_ParseStart(tok, env, "ZEBDEVICE", "ZEBCOM_DevDef_Parse");
  if (!scope) return nullptr;
  int kind;
  // Until the value table reads its part the scope and the display name are freed here.
  StringRes* display = nullptr;
  auto early = [&]() -> ZEBCOM_DevDef* {
    Tokenizer_SetError(tok, 1);
    if (display && vs) vs->FreeString(display);
    Scope_Destroy(scope);
    return nullptr;
  };
  const char* name;
  char identifier[32];
  char named[64];
  // The name and the string are copied at once because the token text is overwritten by the next
  // scan.
  if (!Accept_Name(tok, scope, &name)) return early();
  zd_Copy(identifier, sizeof identifier, name);
  if (!Accept_Keyword(tok, "NAMED") || !Accept_String(tok, named, sizeof named)) return early();
  char typeId[32];
  zd_Copy(typeId, sizeof typeId, named);
  uint32_t typeIdNr = 0;
  if (zd_PeekIs(tok, "TYPEID")) {
    Tokenizer_GetToken(tok, &kind);
    int id = 0;
    if (!Accept_Integer(tok, &id)) return early();
    typeIdNr = static_cast<uint32_t>(id);
    snprintf(typeId, sizeof typeId, "%lu", static_cast<unsigned long>(typeIdNr));
  }
  // The display name is made from the NAMED text even when TYPEID replaces the text in typeId.
  if (!vs || !(display = vs->CreateString(64, named))) {
    ParserPrint_Error(tok, nullptr, "Out of memory error in ZEBCOM_DevDef_Parse when calling StringRes_Create!");
    return early();
  }
  void* record = nullptr;
  // The definition itself comes from this call, which allocates a record of sizeof(ZEBCOM_DevDef)
  // bytes. ZEBCOM_DevDef_Destroy later releases it with free.
  DevDefValueTable* table = GFBI_DevDef_ParseValueTable(tok, scope, display, sizeof(ZEBCOM_DevDef), &record);
  // Only null is returned here: once the value table has read its part, early() no longer frees
  // the scope and the display name.
  if (!table) return nullptr;
  auto* def = static_cast<ZEBCOM_DevDef*>(record);
  def->StructID = ZEBCOM_DEVDEF_STRUCTID;
  def->ValueTable = table;
  def->TypeIdNr = typeIdNr;
  snprintf(def->TypeId, sizeof def->TypeId, "%s", typeId);
  snprintf(def->Identifier, sizeof def->Identifier, "%s", identifier);

  // ZEBCOM_Telegram_Parse begins by accepting MESSAGE, so that keyword must still be unread when
  // this call returns.
  if (!GFBI_DevDef_ParsePrivates(tok, table, "MESSAGE", "Expected \"MESSAGE\"", "ZEBCOM_DevDef_Parse"))
    return zd_Fail(tok, def);
  def->Telegram = ZEBCOM_Telegram_Parse(tok, scope);
  if (!def->Telegram) return zd_Fail(tok, def);
  // The tokenizer error is checked as well, so an error set anywhere during the parse discards the
  // definition even if END ; followed.
  if (!Accept_Keyword(tok, "END") || !Accept_Keyword(tok, ";") || Tokenizer_GetError(tok)) return zd_Fail(tok, def);
  return def;
}

// Both parts are released even if one of them fails; the result is 0 if either did. The holder is
// nulled so the caller keeps no dangling pointer.
int ZEBCOM_DevDef_Destroy(ZEBCOM_DevDef** holder) {
  if (!holder || !*holder || (*holder)->StructID != ZEBCOM_DEVDEF_STRUCTID) return 0;
  ZEBCOM_DevDef* def = *holder;
  int r = 1;
  if (def->Telegram) r &= ZEBCOM_Telegram_DestroyDef(def->Telegram);
  if (def->ValueTable) r &= GFBI_DevDef_DestroyValueTable(def->ValueTable);
  if (def->Verbose) TVLOG_DEBUG("ZEBCOM_DevDef_Destroy done");
  def->StructID = 0;
  free(def);
  *holder = nullptr;
  return r;
}

int ZEBCOM_DevDef_GetParameterKind() { return zdParameterKind; }
int ZEBCOM_DevDef_GetPublicKind() { return zdPublicKind; }
int ZEBCOM_DevDef_GetPrivateKind() { return zdPrivateKind; }

Scope* ZEBCOM_DevDef_GetScope(ZEBCOM_DevDef* def) {
  if (!def || def->StructID != ZEBCOM_DEVDEF_STRUCTID || !def->ValueTable) return nullptr;
  return def->ValueTable->IdScope;
}

uint32_t ZEBCOM_DevDef_GetTypeIdNr(ZEBCOM_DevDef* def) {
  if (!def || def->StructID != ZEBCOM_DEVDEF_STRUCTID) return 0;
  return def->TypeIdNr;
}

// ---- interpretation ---------------------------------------------------------------------------

int ZEBCOM_Telegram_InterpretAcknowledge(ZEBCOM_TelegramInst* inst, Environment* env) {
  if (!inst || inst->StructID != ZEBCOM_TELEGRAMINST_STRUCTID || inst->Inst.StructID != GFBI_TELEGRAMINST_STRUCTID ||
      !ZEBCOM_Device_IsDevice(inst->Device) || !inst->Telegram || inst->Telegram->StructID != ZEBCOM_TELEGRAM_STRUCTID ||
      !inst->Inst.QBuffer || !env)
    return 0;
  Environment_SetTelegramInst(env, &inst->Inst);
  Environment_SetDeviceData(env, inst->Device->Values);
  return Statement_Interpret(inst->Telegram->Def.Question) == 1 ? 1 : 0;
}

int ZEBCOM_Telegram_Interpret(ZEBCOM_TelegramInst* inst, Environment* env) {
  if (!inst || inst->StructID != ZEBCOM_TELEGRAMINST_STRUCTID || inst->Inst.StructID != GFBI_TELEGRAMINST_STRUCTID ||
      !ZEBCOM_Device_IsDevice(inst->Device) || !env)
    return 0;
  // With no received frame, the generic ABuffer is also nulled so nothing later reads the previous
  // frame through it.
  if (!inst->ABuffer) {
    if (inst->Verbose > 0) TVLOG_DEBUG("No ABuffer to interpret in ZEBCOM_Telegram_Interpret");
    inst->Inst.ABuffer = nullptr;
    return 0;
  }
  ZEBCOM_Telegram* t = inst->Telegram;
  if (!t || t->StructID != ZEBCOM_TELEGRAM_STRUCTID || t->Def.StructID != GFBI_TELEGRAM_STRUCTID) return 0;
  Environment_SetTelegramInst(env, &inst->Inst);
  Environment_SetDeviceData(env, inst->Device->Values);
  // Example: a 14-byte frame puts the MESSAGE code's view at ABuffer + 8 with 4 data bytes.
  inst->Inst.ABuffer = inst->ABuffer + ZEBCOM_HEADER_SIZE;
  inst->Inst.ReceivedAnswerSize = inst->ReceivedLength - ZEBCOM_FRAME_OVERHEAD;
  // The MESSAGE code may read only the data that came: the telegram's buffer bound is narrowed
  // to this frame for the interpretation. All interpretation runs on the application-motor
  // thread, one instance after the other, so the shared telegram is never read meanwhile.
  int data = inst->ReceivedLength - ZEBCOM_FRAME_OVERHEAD;
  // A frame shorter than the 10-byte overhead would give a negative bound; 0 is used instead.
  if (data < 0) data = 0;
  int saved = t->Def.ABufSize;
  t->Def.ABufSize = data;
  int r = Statement_Interpret(t->Def.Answer);
  // The bound is restored whatever the result, so the next instance's interpretation starts from
  // the parsed 4088.
  t->Def.ABufSize = saved;
  return r == 1 ? 1 : 0;
}
