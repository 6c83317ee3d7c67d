/*
 * Adds a SCHEDULER block to device definitions in the script language and decides, once per
 * scheduling phase, which telegram instances of a device are due. GFBI_Scheduler_Parse reads
 * SCHEDULER BEGIN … END; in a private parser context, where TRANSMIT(t) and DEFAULT(t) statements
 * and t.WORD expressions become nodes holding a telegram number and the parse-time environment. At
 * run time GFBI_Scheduler_Run points that environment at the device's first telegram instance and
 * its values, then interprets the block, and each node finds its target instance through the
 * device that owns that current instance. Without a block, the default rule steps every instance.
 */
#include "GfbiScheduler.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <mutex>

#include "GfbiDevDef.h"
#include "GfbiTelegram.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// Context flag; it stays 0 until GFBI_Scheduler_RegisterKeywords runs, so until then both parse
// hooks decline every token.
int schedContext = 0;
// Kind numbers returned by the script engine's registries; -1 until registered, and every node is
// checked against them on use.
int schedExprKind = -1, schedStatementKind = -1;
std::once_flag schedOnce;

// Statement forms; 0 is kept for an unset form, which the interpreter reports as an internal
// error.
enum { SCHED_TRANSMIT = 1, SCHED_DEFAULT = 2 };
// Value words that may follow a telegram name; the numbers index schedWords, whose slot 0 is null
// so that word 0 can mean not found.
enum { SW_TIMER = 1, SW_SETTING, SW_FAILCOUNT, SW_ISIDLE, SW_ISENQUEUED, SW_ISTRANSMITTED, SW_ISDISABLED, SW_STATUS,
       SW_RECEIVEDANSWERSIZE };
constexpr const char* schedWords[] = {nullptr, "TIMER", "SETTING", "FAILCOUNT", "ISIDLE", "ISENQUEUED",
                                      "ISTRANSMITTED", "ISDISABLED", "STATUS", "RECEIVEDANSWERSIZE"};

// Node for TRANSMIT(t); and DEFAULT(t);. Telegram is an index into the device's telegram array,
// and Env is the scope's environment, kept from parse time and read again at run time.
struct SchedStatement : Statement {
  int32_t Form;
  int32_t Telegram;
  Environment* Env;
};
// Node for t.WORD, with Word one of the SW_ values and the other fields as in the statement node.
struct SchedExpr : Expr {
  int32_t Word;
  int32_t Telegram;
  Environment* Env;
};

// The instance with that telegram number in the device that owns the environment's current one.
GFBI_TelegramInst* sched_Instance(Environment* env, int telegram, const char* op, bool* envOk) {
  *envOk = env && env->StructID == ENVIRONMENT_STRUCT_ID;
  // A broken environment is reported here and flagged through envOk, so callers return without
  // adding their own No Telegram message.
  if (!*envOk) {
    char line[128];
    snprintf(line, sizeof line, "Internal error in %s: Environment error!", op);
    Script_InternalError(line);
    return nullptr;
  }
  auto* cur = static_cast<GFBI_TelegramInst*>(env->TelegramInst);
  // The current instance must be set and owned by a device; the telegram number then indexes that
  // device's own array.
  if (!cur || cur->StructID != GFBI_TELEGRAMINST_STRUCTID || !GFBI_Device_IsDevice(cur->Owner)) return nullptr;
  auto* d = static_cast<GFBI_Device*>(cur->Owner);
  // Numbers outside 0..TelegramCount-1 give null, e.g. telegram 3 on a device with 3 telegrams.
  if (telegram < 0 || telegram >= d->TelegramCount || !d->Telegrams) return nullptr;
  return d->Telegrams[telegram];
}

// Reads a telegram name of the definition; -1 after a message.
int sched_Telegram(Tokenizer* tok, Scope* scope) {
  return Accept_IdentifierOfType(tok, scope, GFBI_Telegram_GetIdentifierKind());
}

Statement* sched_ParseStatement(Tokenizer* tok, Scope* scope, int ctx) {
  // Outside the scheduler context the hook declines without touching the tokenizer, so other
  // statement kinds get their turn.
  if (!(ctx & schedContext)) return nullptr;
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  // Only TRANSMIT or DEFAULT starts this statement; any other token is given back with
  // Tokenizer_Reject.
  int form = t && strcmp(t, "TRANSMIT") == 0 ? SCHED_TRANSMIT : t && strcmp(t, "DEFAULT") == 0 ? SCHED_DEFAULT : 0;
  if (!form) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  int telegram;
  // Once the keyword is taken, the whole (name); must follow; a failure sets the tokenizer error
  // instead of only returning null, so parsing stops rather than trying other kinds.
  if (!Accept_Keyword(tok, "(") || (telegram = sched_Telegram(tok, scope)) < 0 || !Accept_Keyword(tok, ")") ||
      !Accept_Keyword(tok, ";")) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  auto* n = static_cast<SchedStatement*>(ParserPrint_Alloc(tok, sizeof(SchedStatement)));
  if (!n) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = schedStatementKind;
  n->Form = form;
  n->Telegram = telegram;
  n->Env = Scope_GetEnvironment(scope);
  return n;
}

int sched_InterpretStatement(Statement* s) {
  auto* n = Script_StatementNode<SchedStatement>(s, schedStatementKind, "GFBI_Scheduler_InterpretStatement");
  if (!n) return 0;
  bool envOk;
  GFBI_TelegramInst* inst = sched_Instance(n->Env, n->Telegram, "GFBI_Scheduler_InterpretStatement", &envOk);
  if (!envOk) return 0;
  if (!inst) {
    Script_InternalError("Internal error in GFBI_Scheduler_InterpretStatement: No Telegram!");
    return 0;
  }
  switch (n->Form) {
    case SCHED_TRANSMIT:
      // TRANSMIT marks only an idle instance (state 0) as due (state 1); an instance in any other
      // state keeps it, and the statement still succeeds.
      if (inst->State == 0) inst->State = 1;
      return 1;
    case SCHED_DEFAULT:
      // DEFAULT applies to this one telegram the rule the device would get without a SCHEDULER
      // block.
      return GFBI_Scheduler_DefaultStep(static_cast<GFBI_Device*>(inst->Owner), n->Env, inst);
    case 0:
      Script_InternalError("Internal error in GFBI_Telegram_InterpretStatement: GFBI_TELEGRAM_STATEMENTTYPE_NONE!");
      return 0;
    default:
      Script_InternalError("Internal error in GFBI_Telegram_InterpretStatement: Unknown StatementType!");
      return 0;
  }
}

int sched_DestroyStatement(Statement* s) {
  return Script_DestroyStatement<SchedStatement>(s, schedStatementKind, "GFBI_Scheduler_DestroyStatement");
}

int sched_SizeStatement(Statement* s) {
  return Script_StatementSize<SchedStatement>(s, schedStatementKind, "GFBI_Scheduler_SizeStatement");
}

Expr* sched_ParseExpr(Tokenizer* tok, Scope* scope, int, int ctx) {
  if (!(ctx & schedContext)) return nullptr;
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  int type, number, v2, v3;
  // The expression starts only with a name that the scope knows as a telegram; number receives its
  // telegram index.
  if (!t || kind != TOKEN_NAME || !Scope_FindIdentifier(scope, t, &type, &number, &v2, &v3) ||
      type != GFBI_Telegram_GetIdentifierKind()) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  // After the telegram name has been taken, a missing dot returns null without setting the
  // tokenizer error.
  if (!Accept_Keyword(tok, ".")) return nullptr;
  const char* w = Tokenizer_GetToken(tok, &kind);
  int word = 0;
  // Linear search over the word table, e.g. "ISIDLE" gives 4; a null token leaves word at 0 and
  // takes the error path.
  for (int i = 1; i <= SW_RECEIVEDANSWERSIZE && w; i++)
    if (strcmp(schedWords[i], w) == 0) word = i;
  if (!word) {
    ParserPrint_Error(tok, w, "Expected Telegram value identifier!");
    return nullptr;
  }
  auto* n = static_cast<SchedExpr*>(ParserPrint_Alloc(tok, sizeof(SchedExpr)));
  if (!n) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = schedExprKind;
  n->Word = word;
  n->Telegram = number;
  n->Env = Scope_GetEnvironment(scope);
  return n;
}

double sched_InterpretExpr(Expr* e) {
  auto* n = Script_ExprNode<SchedExpr>(e, schedExprKind, "GFBI_Scheduler_InterpretExpr");
  if (!n) return 0;
  bool envOk;
  GFBI_TelegramInst* inst = sched_Instance(n->Env, n->Telegram, "GFBI_Scheduler_InterpretExpr", &envOk);
  if (!envOk) return 0;
  if (!inst) {
    Script_InternalError("Internal error in GFBI_Scheduler_InterpretExpr: No Telegram!");
    return 0;
  }
  switch (n->Word) {
    // States as read here: 0 idle, 2 enqueued, 3 transmitted; Setting 0 counts as disabled. The
    // yes/no words give 1.0 or 0.0.
    case SW_TIMER: return inst->Counter;
    case SW_SETTING: return inst->Setting;
    case SW_FAILCOUNT: return inst->FailCount;
    case SW_ISIDLE: return inst->State == 0;
    case SW_ISENQUEUED: return inst->State == 2;
    case SW_ISTRANSMITTED: return inst->State == 3;
    case SW_ISDISABLED: return inst->Setting == 0;
    case SW_STATUS: return inst->Status;
    case SW_RECEIVEDANSWERSIZE: return inst->ReceivedAnswerSize;
    case 0:
      Script_InternalError("Internal error in GFBI_Scheduler_InterpretExpr: GFBI_TELEGRAM_STATEMENTTYPE_NONE!");
      return 0;
    default:
      Script_InternalError("Internal error in GFBI_Scheduler_InterpretExpr: Unknown ExprType!");
      return 0;
  }
}

int sched_DestroyExpr(Expr* e) { return Script_DestroyExpr<Expr>(e, schedExprKind, "GFBI_Scheduler_DestroyExpr"); }
int sched_SizeExpr(Expr* e) { return Script_ExprSize<SchedExpr>(e, schedExprKind, "GFBI_Scheduler_SizeExpr"); }

}  // namespace

void GFBI_Scheduler_RegisterKeywords() {
  // call_once makes repeated calls from either Register function or from Parse harmless; SCHEDULER
  // is reserved with a different second argument than the words used inside the block.
  std::call_once(schedOnce, [] {
    Script_AddReservedWord("SCHEDULER", 0);
    for (const char* w : {"TRANSMIT", "DEFAULT", "TIMER", "SETTING", "FAILCOUNT", "ISIDLE", "ISENQUEUED",
                          "ISTRANSMITTED", "ISDISABLED", "RECEIVEDANSWERSIZE"})
      Script_AddReservedWord(w, 1);
    schedContext = Script_NewContextFlag();
  });
}

int GFBI_Scheduler_GetContext() { return schedContext; }

int GFBI_Scheduler_RegisterExprKind() {
  GFBI_Scheduler_RegisterKeywords();
  // Registering the keywords first makes the context flag exist before any parse hook compares
  // against it.
  return schedExprKind = Expr_RegisterKind(sched_DestroyExpr, sched_ParseExpr, sched_InterpretExpr, sched_SizeExpr);
}
int GFBI_Scheduler_RegisterStatementKind() {
  GFBI_Scheduler_RegisterKeywords();
  return schedStatementKind = Statement_RegisterKind(sched_DestroyStatement, sched_ParseStatement,
                                                     sched_InterpretStatement, sched_SizeStatement);
}

// Only looks: the token is always given back, so the caller can go on with GFBI_Scheduler_Parse.
int GFBI_Scheduler_PeekScheduler(Tokenizer* tok) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  bool is = t && kind == TOKEN_NAME && strcmp(t, "SCHEDULER") == 0;
  Tokenizer_Reject(tok);
  return is ? 1 : 0;
}

GFBI_Scheduler* GFBI_Scheduler_Parse(Tokenizer* tok, Scope* scope, GFBI_DevDef* def) {
  GFBI_Scheduler_RegisterKeywords();
  if (!Accept_Keyword(tok, "SCHEDULER") || !Accept_Keyword(tok, "BEGIN")) return nullptr;
  // calloc leaves Statements null, so destroying a half-built scheduler on the error path works.
  auto* s = static_cast<GFBI_Scheduler*>(calloc(1, sizeof(GFBI_Scheduler)));
  if (!s) {
    ParserPrint_Error(tok, nullptr, "Out of memory error!");
    return nullptr;
  }
  s->StructID = GFBI_SCHEDULER_STRUCTID;
  s->Def = def;
  // Statements are parsed in the scheduler context, which is what lets the hooks above accept
  // TRANSMIT, DEFAULT and telegram words.
  s->Statements = Statement_Parse(tok, scope, schedContext);
  if (Tokenizer_GetError(tok) || !Accept_Keyword(tok, "END") || !Accept_Keyword(tok, ";")) {
    GFBI_Scheduler_Destroy(s);
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  return s;
}

int GFBI_Scheduler_Destroy(GFBI_Scheduler* s) {
  if (!s || s->StructID != GFBI_SCHEDULER_STRUCTID) return 0;
  // Returns the statement destroy result, or 1 for an empty block; StructID is cleared before
  // free, so a stale pointer fails the check.
  int r = s->Statements ? Statement_Destroy(s->Statements) : 1;
  s->StructID = 0;
  free(s);
  return r;
}

// Setting drives the rule: -2 makes the instance due once and then becomes -1; -1 puts it in state
// 5 every phase; a positive Setting counts idle phases. With Setting 3, Counter 0 and the instance
// idle, phases raise Counter to 1, 2, 3, and at 3 the state becomes 1 and Counter returns to 0.
// Setting 0 leaves the instance unchanged.
int GFBI_Scheduler_DefaultStep(GFBI_Device* device, Environment* env, GFBI_TelegramInst* inst) {
  if (!GFBI_Device_IsDevice(device) || !env || !inst || inst->StructID != GFBI_TELEGRAMINST_STRUCTID) return 0;
  if (inst->Setting == -2) {
    inst->State = 1;
    inst->Setting = -1;
  } else if (inst->Setting == -1) {
    inst->State = 5;
  } else if (inst->Setting > 0) {
    // Counter advances only while the instance is idle, so the count pauses while a transmission
    // is under way.
    if (inst->State == 0) inst->Counter++;
    if (inst->Counter >= inst->Setting) {
      inst->State = 1;
      inst->Counter = 0;
    }
  }
  return 1;
}

int GFBI_Scheduler_Run(GFBI_Device* device, Environment* env) {
  if (!GFBI_Device_IsDevice(device) || !device->Def || device->Def->StructID != GFBI_DEVDEF_STRUCTID || !env ||
      env->StructID != ENVIRONMENT_STRUCT_ID)
    return 0;
  GFBI_Scheduler* s = device->Def->Scheduler;
  if (s) {
    // A block needs at least one telegram to act as the current instance through which the nodes
    // find their device.
    if (device->TelegramCount < 1 || !device->Telegrams) return 0;
    Environment_SetTelegramInst(env, device->Telegrams[0]);
    Environment_SetDeviceData(env, device->Values);
    // Only an interpreter result of exactly 1 counts as success.
    return s->Statements ? (Statement_Interpret(s->Statements) == 1 ? 1 : 0) : 1;
  }
  // Without a block each instance is stepped; the step results are ignored and the run returns 1.
  for (int i = 0; i < device->TelegramCount; i++) GFBI_Scheduler_DefaultStep(device, env, device->Telegrams[i]);
  return 1;
}
