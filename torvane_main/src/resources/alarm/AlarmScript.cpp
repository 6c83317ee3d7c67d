// Alarms in application scripts: the ALARMS list of a channel declaration, the value of an
// alarm (channel "." alarm ["." keyword]) in expressions, the BLOCKED assignment and the
// DISABLEALARM, ENABLEALARM and ACKALARM statements. Names are bound to alarm indexes when the
// script is compiled.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Alarm.h"
#include "Channel.h"
#include "ChannelDeps.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// Turns alarm references in application scripts into parse-tree nodes that hold a fixed alarm
// index, then evaluates or executes them against the live alarm table. Alarm_RegisterScriptKinds
// must run first: it puts the register callbacks into fixed kind slots and installs the hooks
// through which the channel module parses declarations, alarm values and BLOCKED assignments.
// Those callbacks record the kind ids in file-level state, which every interpret, destroy and size
// routine checks against. The expression kind's own registered parse entry never builds a node;
// alarm values are parsed through Alarm_ExprVal_Parse instead.
constexpr int ALARM_EXPR_KIND = 19;
constexpr int ALARM_STATEMENT_KIND = 2;
// Size includes the terminator, so an acknowledge signature keeps at most 7 characters.
constexpr int alarm_SignSize = 8;

// Stay -1 until registration; the node checks in interpret, destroy and size compare a node's Kind
// against these.
int alarmExprKind = -1;
int alarmStatementKind = -1;
int alarmIdentType = -1;

struct AlarmExpr : Expr {
  // Alarm index from Alarm_Find, fixed when the script is compiled.
  int32_t Index;
  // 1 selects the alarm's value; 2 to 10 come from alarm_GetExprKeyword and pick the attribute
  // read in Alarm_ExprVal_Interpret.
  int32_t Field;
};

enum : int32_t { alarmStmt_Blocked = 1, alarmStmt_Disable, alarmStmt_Enable, alarmStmt_Ack };

struct AlarmStatement : Statement {
  int32_t Index;
  // One of the enum codes above; Expression is used only by BLOCKED and Sign only by ACKALARM.
  int32_t Code;
  Expr* Expression;
  char Sign[alarm_SignSize];
};

int alarm_GetExprKeyword(const char* word) {
  static const char* const words[] = {"BLOCKED", "CONDITION", "LIMIT", "LIMIT2", "HYST", "FILTERON", "FILTEROFF",
                                      "TYPE", "PRIO"};
  for (int k = 0; k < 9; k++)
    if (word && strcmp(word, words[k]) == 0) return k + 2;
  return 0;
}

bool alarm_PeekIs(Tokenizer* tok, const char* word) {
  int kind;
  // Only peeks; the caller must then accept or reject the token.
  const char* t = Tokenizer_PeekToken(tok, &kind);
  return t && strcmp(t, word) == 0;
}

int alarm_ScriptApp(Scope* scope, int fallback) {
  // Prefers the application of the compiling environment and uses the fallback when there is no
  // scope or environment.
  Environment* env = scope ? Scope_GetEnvironment(scope) : nullptr;
  return env ? env->AppIndex : fallback;
}

// ---- expression ------------------------------------------------------------------------------

Expr* Alarm_ScriptExprVal_Parse(Tokenizer*, Scope*, int, int) { return nullptr; }

double Alarm_ExprVal_Interpret(Expr* e) {
  auto* n = Script_ExprNode<AlarmExpr>(e, alarmExprKind, "Alarm_ExprVal_Interpret");
  if (!n) return 0;
  const Alarm* a = Alarm_Get(n->Index);
  if (!a) {
    Script_InternalError("Internal error in Alarm_ExprVal_Interpret: Alarm error!");
    return 0;
  }
  // A wrong node kind, a missing alarm or an unknown field all yield 0.
  switch (n->Field) {
    case 1: return a->Value;
    case 2: return a->Blocked;
    case 3: return a->CondType;
    case 4: return a->Limit1;
    case 5: return a->Limit2;
    case 6: return a->Hysteresis;
    case 7: return a->FilterOn;
    case 8: return a->FilterOff;
    case 9: return a->AlarmType;
    case 10: return static_cast<double>(a->AlarmPrio);
    default: return 0;
  }
}

int Alarm_ScriptExprVal_Destroy(Expr* e) { return Script_DestroyExpr<Expr>(e, alarmExprKind, __func__); }

// The sizes of this type's nodes are the ones the controller has always reported.
int Alarm_ScriptExprVal_Size(Expr* e) { return Script_ExprSize<Expr>(e, alarmExprKind, __func__, [](Expr*) { return 16; }); }

// ---- statements ------------------------------------------------------------------------------

AlarmStatement* alarm_NewStatement(Tokenizer* tok, int index, int code) {
  // Every field is initialised here; Sign starts empty and is filled only for ACKALARM.
  auto* n = static_cast<AlarmStatement*>(ParserPrint_Alloc(tok, sizeof(AlarmStatement)));
  if (!n) {
    ParserPrint_Error(tok, "", "Out of memory error!");
    return nullptr;
  }
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = alarmStatementKind;
  n->Next = nullptr;
  n->Index = index;
  n->Code = code;
  n->Expression = nullptr;
  n->Sign[0] = '\0';
  return n;
}

Statement* Alarm_Statement_Parse(Tokenizer* tok, Scope* scope, int) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  // Parses KEYWORD "(" channel "." alarm ["," string] ")" ";". Any other first token is rejected,
  // so it is left unconsumed and null is returned without an error.
  int code = !t ? 0
             : strcmp(t, "DISABLEALARM") == 0 ? alarmStmt_Disable
             : strcmp(t, "ENABLEALARM") == 0  ? alarmStmt_Enable
             : strcmp(t, "ACKALARM") == 0     ? alarmStmt_Ack
                                              : 0;
  if (!code) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  if (!Accept_Keyword(tok, "(")) return nullptr;
  t = Tokenizer_GetToken(tok, &kind);
  char name[ALARM_IDENTIFIER_SIZE];
  snprintf(name, sizeof name, "%s", t ? t : "");
  int type = -1, channel = -1, v2, v3;
  // The identifier passes if it is a channel, or if its type has no registered name.
  if (!t || !Scope_FindIdentifier(scope, name, &type, &channel, &v2, &v3) ||
      (type != Channel_GetIdentifierKind() && IdentifierType_GetName(type) != nullptr)) {
    ParserPrint_Error(tok, name, "Expected a channel identifier.");
    return nullptr;
  }
  if (!Accept_Keyword(tok, ".")) return nullptr;
  t = Tokenizer_GetToken(tok, &kind);
  snprintf(name, sizeof name, "%s", t ? t : "");
  const Channel* c = Channel_Get(channel);
  // The alarm is looked up in the script's application, else in the channel's application, or 0 if
  // the channel is not found.
  int index = t ? Alarm_Find(name, alarm_ScriptApp(scope, c ? c->AppIndex : 0), channel) : -1;
  if (index < 0) {
    ParserPrint_Error(tok, name, "Expected an alarm identifier.");
    return nullptr;
  }
  char sign[alarm_SignSize] = "";
  // Only ACKALARM takes the comma and signature string.
  if (code == alarmStmt_Ack && (!Accept_Keyword(tok, ",") || !Accept_String(tok, sign, sizeof sign))) return nullptr;
  if (!Accept_Keyword(tok, ")") || !Accept_Keyword(tok, ";")) return nullptr;
  AlarmStatement* n = alarm_NewStatement(tok, index, code);
  // snprintf truncates a longer signature to fit Sign.
  if (n && code == alarmStmt_Ack) snprintf(n->Sign, sizeof n->Sign, "%s", sign);
  return n;
}

int Alarm_Statement_Interpret(Statement* s) {
  auto* n = Script_StatementNode<AlarmStatement>(s, alarmStatementKind, "Alarm_Statement_Interpret");
  if (!n) return 0;
  if (!Alarm_Get(n->Index)) {
    Script_InternalError("Internal error in Alarm_Statement_Interpret: Channel error!");
    return 0;
  }
  // BLOCKED re-evaluates its expression on every run and blocks on any nonzero result.
  // DISABLEALARM and ENABLEALARM set the same script-level block, which is separate from the
  // application block set at declaration. Returns 1 on success and 0 on any internal error.
  switch (n->Code) {
    case alarmStmt_Blocked: Alarm_SetScriptBlocked(n->Index, Expr_Interpret(n->Expression) != 0); break;
    case alarmStmt_Disable: Alarm_SetScriptBlocked(n->Index, 1); break;
    case alarmStmt_Enable: Alarm_SetScriptBlocked(n->Index, 0); break;
    case alarmStmt_Ack: Alarm_Acknowledge(n->Index, n->Sign, 0); break;
    default:
      Script_InternalError("Internal error in Alarm_Statement_Interpret: Unknown statement type!");
      return 0;
  }
  return 1;
}

// A failed expression does not fail the statement's destroy.
int Alarm_Statement_Destroy(Statement* s) {
  return Script_DestroyStatement<AlarmStatement>(s, alarmStatementKind, __func__, [](AlarmStatement* n) {
    if (n->Expression) Expr_Destroy(n->Expression);
    return 1;
  });
}

int Alarm_Statement_Size(Statement* s) {
  return Script_StatementSize<AlarmStatement>(s, alarmStatementKind, __func__, [](AlarmStatement* n) {
    // A BLOCKED statement's size also includes its expression's size.
    return 36 + (n->Expression ? Expr_Size(n->Expression) : 0);
  });
}

// Passed as deferred registration callbacks from Alarm_RegisterScriptKinds.
int alarm_RegisterExpr() { return Alarm_ExprVal_Register(); }
int alarm_RegisterStatement() { return Alarm_Statement_Register(); }

// The channel module reaches the alarms through these.
int alarm_DeclareHook(Tokenizer* tok, Scope* scope, int app, int channel, int create) {
  return Alarm_Declaration_Parse(tok, scope, app, channel, create);
}
Expr* alarm_ExprHook(Tokenizer* tok, Scope* scope, int app, int channel) {
  return Alarm_ExprVal_Parse(tok, scope, app, channel);
}
Statement* alarm_StatementHook(Tokenizer* tok, Scope* scope, int app, int channel, int flags) {
  return Alarm_BlockedStatement_Parse(tok, scope, app, channel, flags);
}

}  // namespace

int Alarm_ExprVal_Register() {
  // The identifier type is registered only once, while the expression kind is registered again on
  // every call and replaces alarmExprKind.
  if (alarmIdentType < 0) alarmIdentType = IdentifierType_Register("ALARM");
  alarmExprKind = Expr_RegisterKind(Alarm_ScriptExprVal_Destroy, Alarm_ScriptExprVal_Parse, Alarm_ExprVal_Interpret,
                                    Alarm_ScriptExprVal_Size);
  return alarmExprKind;
}

int Alarm_Statement_Register() {
  alarmStatementKind = Statement_RegisterKind(Alarm_Statement_Destroy, Alarm_Statement_Parse,
                                              Alarm_Statement_Interpret, Alarm_Statement_Size);
  return alarmStatementKind;
}

void Alarm_RegisterScriptKinds() {
  Expr_SetKindRegistration(ALARM_EXPR_KIND, alarm_RegisterExpr);
  Statement_SetKindRegistration(ALARM_STATEMENT_KIND, alarm_RegisterStatement);
  // Static so the hook table stays valid after this function returns, because the channel module
  // keeps the pointer.
  static const ChannelAlarmHooks hooks = {alarm_DeclareHook, alarm_ExprHook, alarm_StatementHook};
  Channel_SetAlarmHooks(&hooks);
}

int Alarm_Declaration_Parse(Tokenizer* tok, Scope* scope, int app, int channel, int create) {
  const char* token;
  if (!Accept_Name(tok, scope, &token)) return 0;
  char name[ALARM_IDENTIFIER_SIZE];
  snprintf(name, sizeof name, "%s", token);
  // A repeated declaration reuses the existing alarm. Returns 0 if the name is rejected, if the
  // alarm is absent and create is 0, or if creation fails.
  int index = Alarm_Find(name, app, channel);
  if (index < 0) {
    if (!create) return 0;
    index = Alarm_Create(name, app, channel, 1, nullptr);
    if (index < 0) return 0;
  }
  Alarm_Get(index)->Flags |= ALARM_FLAG_DECLARED;
  // A compiled application that has not been started must not raise its alarms: they wait
  // blocked until RUN unblocks the application's alarms.
  if (ResourceApp().IsRunning(app) != 1) Alarm_SetAppBlocked(index, 1);
  return 1;
}

Expr* Alarm_ExprVal_Parse(Tokenizer* tok, Scope*, int app, int channel) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  // The channel comes from the caller. A token that is not an alarm of that channel is put back,
  // and null is returned without an error.
  int index = t ? Alarm_Find(t, app, channel) : -1;
  if (index < 0) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  auto* n = static_cast<AlarmExpr*>(ParserPrint_Alloc(tok, sizeof(AlarmExpr)));
  if (!n) return nullptr;
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = alarmExprKind;
  n->Index = index;
  // Without a keyword the expression reads the alarm's value. For example, "HighLevel.LIMIT" sets
  // Field to 4 and reads Limit1.
  n->Field = 1;
  if (alarm_PeekIs(tok, ".")) {
    Tokenizer_Accept(tok);
    t = Tokenizer_GetToken(tok, &kind);
    int field = alarm_GetExprKeyword(t);
    if (!field) {
      ParserPrint_Error(tok, t ? t : "", "Unknown alarm keyword.");
      free(n);
      return nullptr;
    }
    n->Field = field;
  } else {
    // Puts back the peeked token that was not a dot.
    Tokenizer_Reject(tok);
  }
  return n;
}

Statement* Alarm_BlockedStatement_Parse(Tokenizer* tok, Scope* scope, int app, int channel, int flags) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  char name[ALARM_IDENTIFIER_SIZE];
  snprintf(name, sizeof name, "%s", t ? t : "");
  int index = t ? Alarm_Find(name, app, channel) : -1;
  if (index < 0) {
    ParserPrint_Error(tok, name, "Expected an alarm identifier.");
    return nullptr;
  }
  // Expects alarm "." "BLOCKED" "<-" followed by an expression and ";".
  if (!Accept_Keyword(tok, ".") || !Accept_Keyword(tok, "BLOCKED") || !Accept_Keyword(tok, "<-")) return nullptr;
  Expr* e = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, flags);
  if (!e) {
    ParserPrint_Error(tok, name, "Expected an Expression!");
    return nullptr;
  }
  // The expression is destroyed on each failure until it is stored at the end; after that,
  // Alarm_Statement_Destroy releases it with the node.
  if (!Accept_Keyword(tok, ";")) {
    Expr_Destroy(e);
    return nullptr;
  }
  AlarmStatement* n = alarm_NewStatement(tok, index, alarmStmt_Blocked);
  if (!n) {
    Expr_Destroy(e);
    return nullptr;
  }
  n->Expression = e;
  return n;
}
