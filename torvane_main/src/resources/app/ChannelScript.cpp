// The script binding of channels: CHANNELS/PARAMETERS/INPUTS/OUTPUTS declarations, the channel
// expression (value, manual override, blocked override) and the channel statements (assignment,
// the override functions). Scripts write the records directly on the application-motor thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "AppScript.h"
#include "Channel.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// Registry slots of the script kinds channels add.
constexpr int CHANNEL_EXPR_KIND = 7, MO_EXPR_KIND = 24, CHANNEL_STATEMENT_KIND = 1;

}  // namespace


namespace {

// Identifier type that Channel_InitScript registers once under "CHANNEL". It stays -1 until then,
// and channel_PeekChannel accepts a scope entry only when its type equals this value.
int channelIdentType = -1;
// Kind numbers handed out by the registries in Channel_RegisterExprKind and
// Channel_RegisterStatementKind. New nodes are stamped with them, and the interpret, destroy and
// size callbacks check a node's kind against them before using it.
int channelExprKind = -1;
int channelStatementKind = -1;
// Copied by value in Channel_SetAlarmHooks. A member left null makes the alarm suffix of an
// expression or statement parse to nothing, and an ALARMS list fail.
ChannelAlarmHooks channelAlarmHooks;

// Mode of a ChannelExpr: the value after the manual override is applied, whether the override
// acts, and whether it is blocked.
enum : int32_t { channelExpr_Value, channelExpr_Override, channelExpr_Blocked };
// channelStmt_Clr to channelStmt_Unblock must keep the order of the functions array in
// channel_StatementParse, which computes the form as channelStmt_Clr + f. For example,
// BLOCKMANUALOVERRIDE is f 2, so it maps to 3 + 2 = channelStmt_BlockFn.
enum : int32_t {
  channelStmt_Assign, channelStmt_Block, channelStmt_Override, channelStmt_Clr, channelStmt_Set, channelStmt_BlockFn,
  channelStmt_Unblock,
};

struct ChannelExpr : Expr {
  int32_t Index;
  int32_t Mode;
};
// The expression node must stay 16 bytes, so adding a field makes this check fail.
static_assert(sizeof(ChannelExpr) == 16);

// Value is set only through channel_ParseAssignment (assignment, .MANUALOVERRIDE,
// .BLOCKMANUALOVERRIDE). The four function forms carry no expression.
struct ChannelStatement : Statement {
  Expr* Value;
  int32_t Index;
  int32_t Form;
};

// Only peeks, so every caller must follow with Tokenizer_Accept or Tokenizer_Reject. Returns false
// at the end of input.
bool channel_PeekIs(Tokenizer* tok, const char* word) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  return t && kind != TOKEN_END && strcmp(t, word) == 0;
}

// Looks the peeked token up as a declared channel; its index (with the name copied), or -1 with
// the peek given back.
int channel_PeekChannel(Tokenizer* tok, Scope* scope, char* name, bool* known) {
  int kind, type, index, v2, v3;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  *known = t && kind == TOKEN_NAME && Scope_FindIdentifier(scope, t, &type, &index, &v2, &v3);
  // The name is copied even when the token is not a channel, so that callers can quote it in an
  // error. It is empty when there is no token.
  snprintf(name, CHANNEL_IDENTIFIER_SIZE, "%s", t ? t : "");
  if (!*known || type != channelIdentType) {
    Tokenizer_Reject(tok);
    return -1;
  }
  Tokenizer_Accept(tok);
  return index;
}

// With no tokenizer (Channel_ExprVal_Create), the node comes from calloc instead of the parser's
// node allocation.
ChannelExpr* channel_NewExpr(Tokenizer* tok, int index, int mode) {
  auto* n = static_cast<ChannelExpr*>(tok ? ParserPrint_NodeAlloc(tok, sizeof(ChannelExpr)) : calloc(1, sizeof(ChannelExpr)));
  if (!n) return nullptr;
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = channelExprKind;
  n->Index = index;
  n->Mode = mode;
  return n;
}

// Reads ISMANUALOVERRIDE(ch), ch, ch.MANUALOVERRIDE, ch.BLOCKMANUALOVERRIDE, or ch.<alarm>, which
// is handed to the alarm hook.
Expr* channel_ExprParse(Tokenizer* tok, Scope* scope, int, int) {
  int mode = channelExpr_Value;
  bool isOverride = channel_PeekIs(tok, "ISMANUALOVERRIDE");
  // Hands the peeked token back in either case. When it was the keyword, the next two calls peek
  // it again and consume it.
  Tokenizer_Reject(tok);
  if (isOverride) {
    int kind;
    Tokenizer_PeekToken(tok, &kind);
    Tokenizer_Accept(tok);
    if (!Accept_Keyword(tok, "(")) return nullptr;
    mode = channelExpr_Override;
  }
  char name[CHANNEL_IDENTIFIER_SIZE];
  bool known;
  int index = channel_PeekChannel(tok, scope, name, &known);
  if (index < 0) {
    // Only after ISMANUALOVERRIDE is a missing channel reported. A plain non-channel token returns
    // none without a message.
    if (isOverride) ParserPrint_Error(tok, name, "Expected a channel identifier.");
    return nullptr;
  }
  if (!Channel_Get(index)) {
    ParserPrint_Error(tok, name, "Channel does not exist.");
    return nullptr;
  }
  if (isOverride) {
    if (!Accept_Keyword(tok, ")")) return nullptr;
  } else if (channel_PeekIs(tok, ".")) {
    Tokenizer_Accept(tok);
    if (channel_PeekIs(tok, "MANUALOVERRIDE")) {
      mode = channelExpr_Override;
    } else {
      Tokenizer_Reject(tok);
      if (channel_PeekIs(tok, "BLOCKMANUALOVERRIDE")) {
        mode = channelExpr_Blocked;
      } else {
        Tokenizer_Reject(tok);
        // Any other name after the dot is read as an alarm of this channel, parsed with the
        // channel's application index.
        Expr* alarm = channelAlarmHooks.ParseExpr
                          ? channelAlarmHooks.ParseExpr(tok, scope, Channel_Get(index)->AppIndex, index)
                          : nullptr;
        if (!alarm) ParserPrint_Error(tok, name, "Alarm does not exist.");
        return alarm;
      }
    }
    // Consumes the MANUALOVERRIDE or BLOCKMANUALOVERRIDE that was peeked.
    Tokenizer_Accept(tok);
  } else {
    // No dot follows, so the peeked token goes back to the tokenizer.
    Tokenizer_Reject(tok);
  }
  return channel_NewExpr(tok, index, mode);
}

double channel_ExprInterpret(Expr* e) {
  auto* n = Script_ExprNode<ChannelExpr>(e, channelExprKind, "Channel_ExprVal_Interpret");
  if (!n) return 0;
  const Channel* c = Channel_Get(n->Index);
  if (!c) {
    Script_InternalError("Internal error in Channel_ExprVal_Interpret: Channel error!");
    return 0;
  }
  switch (n->Mode) {
    case channelExpr_Override: return ManualOverride_Acts(&c->MO) ? 1.0 : 0.0;
    // Any MOAllowed other than exactly 1 reads as blocked. For example, 0, or 1 with
    // CHANNEL_MOALLOWED_BLOCKED set, gives 1.0.
    case channelExpr_Blocked: return c->MO.MOAllowed != 1 ? 1.0 : 0.0;
    // Plain channel reads pass the stored value through ManualOverride_ApplyValue.
    default: return ManualOverride_ApplyValue(&c->MO, c->Value);
  }
}

int channel_ExprDestroy(Expr* e) { return Script_DestroyExpr<ChannelExpr>(e, channelExprKind, "Channel_ExprVal_Destroy"); }

int channel_ExprSize(Expr* e) { return Script_ExprSize<ChannelExpr>(e, channelExprKind, "Channel_ExprVal_Size"); }

// Statement nodes always come from the parser's allocation, since a statement is only built while
// parsing.
ChannelStatement* channel_NewStatement(Tokenizer* tok, int index, int form) {
  auto* n = static_cast<ChannelStatement*>(ParserPrint_NodeAlloc(tok, sizeof(ChannelStatement)));
  if (!n) return nullptr;
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = channelStatementKind;
  n->Index = index;
  n->Form = form;
  return n;
}

// "<-", an expression and ";" behind a channel; the node, or none after a reported error.
Statement* channel_ParseAssignment(Tokenizer* tok, Scope* scope, int contextFlags, int index, int form,
                                   const char* name) {
  if (!Accept_Keyword(tok, "<-")) return nullptr;
  Expr* value = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, contextFlags);
  if (!value) {
    ParserPrint_Error(tok, name, "Expected an expression!");
    return nullptr;
  }
  // The node is created only once the ';' is there. Without it, the already parsed value
  // expression is destroyed so that it does not leak.
  ChannelStatement* n = Accept_Keyword(tok, ";") ? channel_NewStatement(tok, index, form) : nullptr;
  if (!n) {
    Expr_Destroy(value);
    return nullptr;
  }
  n->Value = value;
  return n;
}

Statement* channel_StatementParse(Tokenizer* tok, Scope* scope, int contextFlags) {
  static const char* const functions[] = {"CLRMANUALOVERRIDE", "SETMANUALOVERRIDE", "BLOCKMANUALOVERRIDE",
                                          "UNBLOCKMANUALOVERRIDE"};
  int form = channelStmt_Assign;
  // Stops at the first match. Each peek is rejected so that the next round sees the same token:
  // "SETMANUALOVERRIDE" matches at f 1, giving channelStmt_Set.
  for (int f = 0; f < 4 && form == channelStmt_Assign; f++) {
    if (channel_PeekIs(tok, functions[f])) form = channelStmt_Clr + f;
    Tokenizer_Reject(tok);
  }
  if (form != channelStmt_Assign) {
    int kind;
    Tokenizer_PeekToken(tok, &kind);
    // Consumes the function name that the loop matched.
    Tokenizer_Accept(tok);
    if (!Accept_Keyword(tok, "(")) return nullptr;
  }
  char name[CHANNEL_IDENTIFIER_SIZE];
  bool known;
  int index = channel_PeekChannel(tok, scope, name, &known);
  // An unknown identifier returns none without a message here.
  if (index < 0) return nullptr;
  const Channel* c = Channel_Get(index);
  if (!c) {
    ParserPrint_Error(tok, name, "Channel does not exist.");
    return nullptr;
  }
  if (form != channelStmt_Assign) {
    // Function forms are just "(ch);" and carry no value expression.
    if (!Accept_Keyword(tok, ")") || !Accept_Keyword(tok, ";")) return nullptr;
    return channel_NewStatement(tok, index, form);
  }
  if (channel_PeekIs(tok, ".")) {
    Tokenizer_Accept(tok);
    if (channel_PeekIs(tok, "MANUALOVERRIDE")) {
      form = channelStmt_Override;
    } else {
      Tokenizer_Reject(tok);
      if (!channel_PeekIs(tok, "BLOCKMANUALOVERRIDE")) {
        Tokenizer_Reject(tok);
        // Any other member after the dot is an alarm statement for the hook. With no hook, it
        // returns none without a message.
        return channelAlarmHooks.ParseStatement
                   ? channelAlarmHooks.ParseStatement(tok, scope, c->AppIndex, index, contextFlags)
                   : nullptr;
      }
      form = channelStmt_Block;
    }
    Tokenizer_Accept(tok);
  } else {
    Tokenizer_Reject(tok);
    // Only plain assignment is refused for parameter and input channels. The .MANUALOVERRIDE and
    // .BLOCKMANUALOVERRIDE forms reach the "<-" parse for any type.
    if (c->Type == CHANNEL_TYPE_PARAMETER || c->Type == CHANNEL_TYPE_INPUT) {
      ParserPrint_Error(tok, name, "Not allowed to assign parameters or input channels.");
      return nullptr;
    }
  }
  return channel_ParseAssignment(tok, scope, contextFlags, index, form, name);
}

int channel_StatementInterpret(Statement* s) {
  auto* n = Script_StatementNode<ChannelStatement>(s, channelStatementKind, "Channel_Statement_Interpret");
  if (!n) return 0;
  Channel* c = Channel_Get(n->Index);
  if (!c) {
    Script_InternalError("Internal error in Channel_Statement_Interpret: Channel error!");
    return 0;
  }
  // Scripts write the record directly: no mutex and no validation; the override timer is loaded
  // by copying the duration, so a duration of 0 ends the override at the next second.
  ManualOverrideRecord& mo = c->MO;
  // Every override form, but not a plain assignment, is reported before the record changes.
  if (n->Form != channelStmt_Assign) Channel_NoteOverrideWritten(n->Index);
  switch (n->Form) {
    case channelStmt_Assign: c->Value = Expr_Interpret(n->Value); break;
    case channelStmt_Block:
      // Keeps bit 0 of MOAllowed, and sets or clears the blocked flag by the truth of the
      // expression.
      mo.MOAllowed = (mo.MOAllowed & 1) | (Expr_Interpret(n->Value) != 0 ? CHANNEL_MOALLOWED_BLOCKED : 0);
      break;
    case channelStmt_Override:
      mo.MOActive = Expr_Interpret(n->Value) != 0;
      mo.MOTimer = mo.MODuration;
      break;
    case channelStmt_Clr: mo.MOActive = 0; break;
    case channelStmt_Set:
      // Activates only when MOAllowed is exactly 1. With the blocked flag set, MOActive becomes 0,
      // but the timer is still reloaded.
      mo.MOActive = mo.MOAllowed == 1;
      mo.MOTimer = mo.MODuration;
      break;
    case channelStmt_BlockFn: mo.MOAllowed |= CHANNEL_MOALLOWED_BLOCKED; break;
    // Unblocking keeps only bit 0, so any other flag bits are dropped too.
    case channelStmt_Unblock: mo.MOAllowed &= 1; break;
    default:
      Script_InternalError("Internal error in Channel_Statement_Interpret: Unknown statement type!");
      return 0;
  }
  return 1;
}

int channel_StatementDestroy(Statement* s) {
  // The value expression is destroyed first. Function forms have none, and their part counts as
  // success (1).
  return Script_DestroyStatement<ChannelStatement>(s, channelStatementKind, "Channel_Statement_Destroy",
                                                   [](ChannelStatement* n) { return n->Value ? Expr_Destroy(n->Value) : 1; });
}

int channel_StatementSize(Statement* s) {
  return Script_StatementSize<ChannelStatement>(s, channelStatementKind, "Channel_Statement_Size", [](ChannelStatement* n) {
    // The statement's own size plus its value expression's size, if it has one.
    return static_cast<int>(sizeof(ChannelStatement)) + (n->Value ? Expr_Size(n->Value) : 0);
  });
}

}  // namespace

// Null resets every hook to empty.
void Channel_SetAlarmHooks(const ChannelAlarmHooks* hooks) { channelAlarmHooks = hooks ? *hooks : ChannelAlarmHooks{}; }

int Channel_GetIdentifierKind() { return channelIdentType; }

// Must run before expressions are parsed, since channel_NewExpr stamps nodes with channelExprKind.
int Channel_RegisterExprKind() {
  channelExprKind = Expr_RegisterKind(channel_ExprDestroy, channel_ExprParse, channel_ExprInterpret, channel_ExprSize);
  Script_AddReservedWord("ISMANUALOVERRIDE", 0);
  return channelExprKind;
}

int Channel_RegisterStatementKind() {
  channelStatementKind = Statement_RegisterKind(channel_StatementDestroy, channel_StatementParse,
                                                channel_StatementInterpret, channel_StatementSize);
  for (const char* word :
       {"CLRMANUALOVERRIDE", "SETMANUALOVERRIDE", "BLOCKMANUALOVERRIDE", "UNBLOCKMANUALOVERRIDE", "MANUALOVERRIDE"})
    Script_AddReservedWord(word, 1);
  return channelStatementKind;
}

// Builds a plain value read outside any parse, so the node is calloc'ed.
Expr* Channel_ExprVal_Create(int index) { return channel_NewExpr(nullptr, index, channelExpr_Value); }

// For callers that already consumed the channel name: parsing starts at "<-", and an unnamed
// channel is quoted as "".
Statement* Channel_Statement_CreateAssign(Tokenizer* tok, Scope* scope, int contextFlags, int index) {
  const char* name = Channel_GetIdentifier(index);
  return channel_ParseAssignment(tok, scope, contextFlags, index, channelStmt_Assign, name ? name : "");
}

// Reads "name = other;" (a second name for a declared channel), "name;", or "name ALARMS a, b;". A
// missing channel is created only when create is set, with the section's type.
int Channel_Declaration_Parse(Tokenizer* tok, Scope* scope, int appIndex, int create, int sectionType) {
  const char* token;
  if (!Accept_Name(tok, scope, &token)) return 0;
  char name[CHANNEL_IDENTIFIER_SIZE];
  snprintf(name, sizeof name, "%s", token);

  if (channel_PeekIs(tok, "=")) {
    Tokenizer_Accept(tok);
    int index = Accept_IdentifierIndex(tok, scope, channelIdentType);
    Channel* c = Channel_Get(index);
    // The alias path neither checks nor sets the channel type. It only binds the new name to an
    // existing channel index.
    if (!c || !Accept_Keyword(tok, ";") || !Scope_AddIdentifier(scope, name, channelIdentType, index, 0, 0)) return 0;
    c->Flags |= CHANNEL_FLAG_DECLARED;
    return 1;
  }
  Tokenizer_Reject(tok);
  bool alarms = channel_PeekIs(tok, "ALARMS");
  Tokenizer_Reject(tok);
  // ALARMS is refused in a PARAMETERS section, reported as a missing ';'.
  if (alarms && sectionType == CHANNEL_TYPE_PARAMETER) {
    ParserPrint_Error(tok, "ALARMS", "Expected ;.");
    return 0;
  }
  // Without ALARMS, the ';' ends the declaration here. With ALARMS, the ';' comes after the alarm
  // list.
  if (!alarms && !Accept_Keyword(tok, ";")) return 0;

  int index = Channel_FindByIdentifier(name, appIndex);
  if (index < 0) {
    // Without create, an unknown channel fails without a message.
    if (!create) return 0;
    index = Channel_Create(name, appIndex, 1, nullptr);
    if (index < 0 || !Channel_SetType(index, sectionType)) {
      ParserPrint_Error(tok, name, "Unable to create channel.");
      return 0;
    }
  }
  Channel* c = Channel_Get(index);
  // Only an INTERNAL section checks the type, and it also accepts a retained channel. For example,
  // an INPUT channel declared in an OUTPUTS section passes this check.
  bool typeOk = c->Type == sectionType || sectionType != CHANNEL_TYPE_INTERNAL || c->Type == CHANNEL_TYPE_RETAINED;
  if (!typeOk) {
    ParserPrint_Error(tok, name, "Channel type error.");
    return 0;
  }
  if (!Scope_AddIdentifier(scope, name, channelIdentType, index, 0, 0)) return 0;
  c->Flags |= CHANNEL_FLAG_DECLARED;
  if (!alarms) return 1;

  // Consumes the ALARMS peeked earlier.
  Accept_Keyword(tok, "ALARMS");
  for (;;) {
    // Each alarm name is read by the hook, which must also leave the tokenizer before the ',' or
    // ';'.
    if (!channelAlarmHooks.Declare || !channelAlarmHooks.Declare(tok, scope, appIndex, index, create)) return 0;
    int kind;
    const char* t = Tokenizer_GetToken(tok, &kind);
    if (t && strcmp(t, ";") == 0) return 1;
    if (!t || strcmp(t, ",") != 0) {
      ParserPrint_Error(tok, t ? t : "", "Expected ';' or ','.");
      return 0;
    }
  }
}

void Channel_InitScript() {
  // Registered once only, so repeated calls keep the same identifier type.
  if (channelIdentType < 0) channelIdentType = IdentifierType_Register("CHANNEL");
  // Gives the registries the functions for slots 7, 24 and 1, which in turn register the kinds and
  // reserved words.
  Expr_SetKindRegistration(CHANNEL_EXPR_KIND, Channel_RegisterExprKind);
  Expr_SetKindRegistration(MO_EXPR_KIND, ManualOverride_RegisterExpr);
  Statement_SetKindRegistration(CHANNEL_STATEMENT_KIND, Channel_RegisterStatementKind);
}
