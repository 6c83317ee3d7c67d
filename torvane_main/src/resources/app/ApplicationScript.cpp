// What applications add to the script language: SUBAPPLICATIONS declarations, reading a channel
// of a sub-application, CALL of a sub-application or of one of its subroutines, writing an input
// of a sub-application, ACKALLALARMS, LOGENTRY, PRINT and BREAKPOINT.
//
// Parsing runs inside compilations and interpreting inside the run step, both on the
// application-motor thread; the LOGENTRY and PRINT buffers are shared by all applications.
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "AppScript.h"
#include "Application.h"
#include "ParserPrint.h"
#include "ResourcesScript.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

constexpr uint32_t LOGENTRY_ARG_STRUCT_ID = 0x4C4D5347;
constexpr uint32_t PRINT_ARG_STRUCT_ID = 0x50524120;
constexpr int EXPR_KIND_SUBAPP = 16;
constexpr int STATEMENT_KIND_APPLICATION = 3;
constexpr int STATEMENT_KIND_PRINT = 13;
constexpr int STATEMENT_KIND_LOGENTRY = 14;
constexpr int STATEMENT_KIND_BREAKPOINT = 15;
// APPSCRIPT_TEXT_SIZE bounds both shared buffers and every string literal parseArg accepts;
// LOGENTRY_MAX_TEXT of 510 keeps the assembled log text, with its terminator, inside those 512
// bytes.
constexpr int APPSCRIPT_TEXT_SIZE = 512;
constexpr int LOGENTRY_MAX_TEXT = 510;
constexpr int BREAKPOINT_POSITION_SIZE = 128;
constexpr int SIGN_SIZE = 8;

// A value of -1 means not registered yet; subAppType is set once by
// Application_RegisterScriptKinds, and each kind ID is set when its register function below runs.
int subAppType = -1;
int exprValKind = -1, statementKind = -1, printKind = -1, logentryKind = -1, breakpointKind = -1;

// Shared by every application: one thread parses and runs scripts.
char logentryText[APPSCRIPT_TEXT_SIZE];
// Each buffer has two uses: parsePrint hands it to parseArg as scratch space for string literals,
// and the matching Interpret function builds its output text in it.
char printText[APPSCRIPT_TEXT_SIZE];

const ApplicationDeps& N() { return Application_Deps(); }

// Expression node for "App.channel": the sub-application index and the channel index, both
// resolved at compile time and checked again at each evaluation.
struct SubAppValue {
  uint32_t StructID;
  int32_t Kind;
  int32_t AppIndex;
  int32_t Channel;
};

// Form decides which AppStatement fields matter: INPUT uses Expression, AppIndex and Channel;
// CALL_APP uses AppIndex; CALL_SUB uses AppIndex and Executable; ACKALL uses AppIndex and Sign.
enum : int32_t { FORM_INPUT = 0, FORM_CALL_APP = 1, FORM_CALL_SUB = 2, FORM_ACKALL = 3 };

struct AppStatement {
  uint32_t StructID;
  int32_t Kind;
  Statement* Next;
  StatementInterpretFn Run;  // the rest of the statement header
  Expr* Expression;  // FORM_INPUT only
  int32_t Form;
  int32_t AppIndex;  // the sub-application; for ACKALLALARMS the compiling application
  int32_t Channel;
  int32_t Executable;
  char Sign[SIGN_SIZE];
};

enum : int32_t { ARG_TEXT = 0, ARG_EXPR = 1, ARG_TIME = 2, ARG_DATE = 3 };

// One argument of a LOGENTRY or PRINT, chained through Next in source order and owned by its
// statement; Text is a strdup copy that freeArgs releases.
struct PrintArg {
  uint32_t StructID;
  int32_t PrintType;
  Expr* Expression;
  int32_t TextLength;
  char* Text;
  PrintArg* Next;
};

struct PrintStatement {
  uint32_t StructID;
  int32_t Kind;
  Statement* Next;
  StatementInterpretFn Run;  // the rest of the statement header
  int32_t AppIndex;
  PrintArg* Args;
};

struct BreakpointStatement {
  uint32_t StructID;
  int32_t Kind;
  Statement* Next;
  StatementInterpretFn Run;  // the rest of the statement header
  int32_t AppIndex;
  char Position[BREAKPOINT_POSITION_SIZE];
};

// The statement nodes repeat the header; a list runs them through it.
static_assert(offsetof(AppStatement, Run) == offsetof(Statement, Run) &&
              offsetof(PrintStatement, Run) == offsetof(Statement, Run) &&
              offsetof(BreakpointStatement, Run) == offsetof(Statement, Run));

// A null token or the end token never matches, so callers can test a peek result without a
// separate null check.
bool isWord(const char* token, int kind, const char* word) {
  return token && kind != TOKEN_END && strcmp(token, word) == 0;
}

// Peeks the next token: the sub-application it names, or 0.
int peekSubApplication(Tokenizer* tok, Scope* scope, char* found) {
  int kind, type = 0, v1 = 0, v2, v3;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (!t || kind != TOKEN_NAME || !Scope_FindIdentifier(scope, t, &type, &v1, &v2, &v3) || type != subAppType)
    return 0;
  snprintf(found, TOKENIZER_TOKEN_SIZE, "%s", t);
  return v1;
}

// Reads a symbol that must follow; reports message otherwise.
bool expectSymbol(Tokenizer* tok, const char* symbol, const char* message) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (isWord(t, kind, symbol)) return true;
  ParserPrint_Error(tok, t ? t : "", message);
  return false;
}

// The scope of a sub-application whose script compiled.
Scope* subScope(Tokenizer* tok, int app) {
  AppScript* script = Application_GetScript(app);
  if (script && script->AppScope) return script->AppScope;
  ParserPrint_Error(tok, "", "Expected a channel identifier.");
  return nullptr;
}

int channelKind() { return N().ChannelIdentifierKind(); }
int channelType(int channel) { return N().ChannelType(channel); }
bool channelValid(int channel) { return N().ChannelIsValid(channel); }

// ---- sub-application values --------------------------------------------------------------------

Expr* Application_ExprVal_Parse(Tokenizer* tok, Scope* scope, int, int) {
  char found[TOKENIZER_TOKEN_SIZE];
  int app = peekSubApplication(tok, scope, found);
  if (!app) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  // An identifier can resolve to an index that has no application record; that case is reported
  // here instead of producing a node.
  if (!Application_GetApplication(app)) {
    ParserPrint_Error(tok, found, "Application does not exist.");
    return nullptr;
  }
  if (!expectSymbol(tok, ".", "Expected a . .")) return nullptr;
  Scope* sub = subScope(tok, app);
  if (!sub) return nullptr;
  int channel = Accept_IdentifierIndex(tok, sub, channelKind());
  // A non-positive index means no channel identifier was read; no node is allocated.
  if (channel <= 0) return nullptr;
  int type = channelType(channel);
  // Only channel types 3 and 4 can be read; the message names them output and input.
  if (type != 3 && type != 4) {
    ParserPrint_Error(tok, found, "Channel must be declared as output or input.");
    return nullptr;
  }
  auto* n = static_cast<SubAppValue*>(ParserPrint_Alloc(tok, sizeof(SubAppValue)));
  if (!n) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = exprValKind;
  n->AppIndex = app;
  n->Channel = channel;
  return reinterpret_cast<Expr*>(n);
}

// Application and channel are checked again on every run. On failure the function reports an
// internal error and returns 0, which the script cannot tell apart from a real reading of 0.
double Application_ExprVal_Interpret(Expr* e) {
  SubAppValue* n = Script_ExprNode<SubAppValue>(e, exprValKind, "Application_ExprVal_Interpret");
  if (!n) return 0;
  if (!Application_GetApplication(n->AppIndex) || !channelValid(n->Channel)) {
    Script_InternalError("Internal error in Application_ExprVal_Interpret: Channel error!");
    return 0;
  }
  return N().ChannelValue(n->Channel);
}

int Application_ExprVal_Destroy(Expr* e) { return Script_DestroyExpr<SubAppValue>(e, exprValKind, __func__); }

int Application_ExprVal_Size(Expr* e) { return Script_ExprSize<SubAppValue>(e, exprValKind, __func__); }

// ---- application statements --------------------------------------------------------------------

AppStatement* newAppStatement(Tokenizer* tok, int form) {
  auto* n = static_cast<AppStatement*>(ParserPrint_Alloc(tok, sizeof(AppStatement)));
  if (!n) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = statementKind;
  n->Form = form;
  return n;
}

// Entered after Application_Statement_Parse has peeked CALL and "(". Grammar: CALL ( App ) ; or
// CALL ( App . Sub ) ;. This Accept consumes CALL, "(" and the application name together.
// Executable receives the subroutine's v2 value, which the interpreter uses as an index into
// script->Executables.
Statement* parseCall(Tokenizer* tok, Scope* scope) {
  char found[TOKENIZER_TOKEN_SIZE];
  int app = peekSubApplication(tok, scope, found);
  if (!app) {
    // Not ours: the subroutine CALL and the other kinds get the tokens back.
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  int kind, form = FORM_CALL_APP, executable = 0;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (isWord(t, kind, ".")) {
    Tokenizer_Accept(tok);
    AppScript* script = Application_GetScript(app);
    // Without a compiled scope the subroutine cannot be looked up; only the tokenizer error flag
    // is set, with no message.
    if (!script || !script->AppScope) {
      Tokenizer_SetError(tok, 1);
      return nullptr;
    }
    t = Tokenizer_GetToken(tok, &kind);
    int type = 0, v1, v3;
    if (!t || kind != TOKEN_NAME || !Scope_FindIdentifier(script->AppScope, t, &type, &v1, &executable, &v3) ||
        type != ScriptExecutableRoutine_GetSubroutineType()) {
      ParserPrint_Error(tok, t ? t : "", "Expected a subroutine identifier.");
      return nullptr;
    }
    form = FORM_CALL_SUB;
  } else {
    // The peeked token was not ".", so it is returned for the ")" check below.
    Tokenizer_Reject(tok);
  }
  if (!Accept_Keyword(tok, ")") || !Accept_Keyword(tok, ";")) return nullptr;
  AppStatement* n = newAppStatement(tok, form);
  if (!n) return nullptr;
  n->AppIndex = app;
  n->Executable = executable;
  return reinterpret_cast<Statement*>(n);
}

// Grammar: App "." channel "<-" expression ";", and the channel must be type 3 (input). The
// expression is parsed in the calling script's scope, not the sub-application's. From the parse
// onward e belongs to this function, and each failure path destroys it.
Statement* parseInput(Tokenizer* tok, Scope* scope, int contextFlags, int app, const char* found) {
  Tokenizer_Accept(tok);
  if (!expectSymbol(tok, ".", "Expected a . .")) return nullptr;
  Scope* sub = subScope(tok, app);
  if (!sub) return nullptr;
  int channel = Accept_IdentifierIndex(tok, sub, channelKind());
  if (channel <= 0) return nullptr;
  if (channelType(channel) != 3) {
    ParserPrint_Error(tok, found, "Channel must be of type input.");
    return nullptr;
  }
  if (!expectSymbol(tok, "<-", "Expected a <- .")) return nullptr;
  Expr* e = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, contextFlags);
  if (!e) {
    ParserPrint_Error(tok, found, "Expected an Expression!");
    return nullptr;
  }
  if (!expectSymbol(tok, ";", "Expected a ; .")) {
    Expr_Destroy(e);
    return nullptr;
  }
  AppStatement* n = newAppStatement(tok, FORM_INPUT);
  if (!n) {
    Expr_Destroy(e);
    return nullptr;
  }
  n->Expression = e;
  n->AppIndex = app;
  n->Channel = channel;
  return reinterpret_cast<Statement*>(n);
}

// Grammar: ACKALLALARMS ( "sign" ) ;. AppIndex is the compiling application taken from the scope's
// Environment, not a sub-application, so the alarms acknowledged are this script's own.
Statement* parseAckAll(Tokenizer* tok, Scope* scope) {
  Tokenizer_Accept(tok);
  char sign[SIGN_SIZE];
  if (!Accept_Keyword(tok, "(") || !Accept_String(tok, sign, sizeof sign) || !Accept_Keyword(tok, ")") ||
      !Accept_Keyword(tok, ";"))
    return nullptr;
  AppStatement* n = newAppStatement(tok, FORM_ACKALL);
  if (!n) return nullptr;
  Environment* env = Scope_GetEnvironment(scope);
  if (!env) {
    ParserPrint_Error(tok, "", "Internal error in Application_Statement_Parse: Env == NULL.");
    free(n);
    return nullptr;
  }
  n->AppIndex = env->AppIndex;
  // All SIGN_SIZE bytes of the buffer Accept_String filled are copied.
  memcpy(n->Sign, sign, sizeof sign);
  return reinterpret_cast<Statement*>(n);
}

// Peeks build up until an Accept or Reject. After CALL and "(", the pending tokens go to
// parseCall, whose one Accept consumes them. The input form starts from a Reject, so
// peekSubApplication sees the statement's first token again.
Statement* Application_Statement_Parse(Tokenizer* tok, Scope* scope, int contextFlags) {
  int kind;
  char found[TOKENIZER_TOKEN_SIZE];
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (isWord(t, kind, "CALL")) {
    t = Tokenizer_PeekToken(tok, &kind);
    if (isWord(t, kind, "(")) return parseCall(tok, scope);
    Tokenizer_Reject(tok);
    return nullptr;
  }
  if (isWord(t, kind, "ACKALLALARMS")) return parseAckAll(tok, scope);
  Tokenizer_Reject(tok);
  int app = peekSubApplication(tok, scope, found);
  if (app) return parseInput(tok, scope, contextFlags, app, found);
  Tokenizer_Reject(tok);
  return nullptr;
}

// Returns 1 on success and 0 after an internal error. An ACKALL failure is reported but still
// returns 1, so the script goes on. ACKALL is handled before the application lookup because its
// AppIndex is the running application, not a sub-application.
int Application_Statement_Interpret(Statement* s) {
  AppStatement* n = Script_StatementNode<AppStatement>(s, statementKind, "Application_Statement_Interpret");
  if (!n) return 0;
  if (n->Form == FORM_ACKALL) {
    if (!Application_AckAllAlarms(n->AppIndex, n->Sign, 0))
      Script_InternalError("Internal error in Applicaiton_Statement_Interpret: Application_AckAllAlarms failed!");
    return 1;
  }
  if (!Application_GetApplication(n->AppIndex)) {
    Script_InternalError("Internal error in Applicaiton_Statement_Interpret: Application error!");
    return 0;
  }
  switch (n->Form) {
    case FORM_CALL_APP: {
      // Only a script that compiled runs, whatever the sub-application's own run state.
      AppScript* script = Application_GetScript(n->AppIndex);
      if (!script || AppScript_Run(script, 0) == 0) {
        Script_InternalError("Internal error in Applicaiton_Statement_Interpret: Error running application!");
        return 0;
      }
      return 1;
    }
    case FORM_CALL_SUB: {
      AppScript* script = Application_GetScript(n->AppIndex);
      // The subroutine index was fixed at compile time, so it is checked against the current
      // Executables array before use.
      if (!script || n->Executable < 0 || n->Executable >= script->ExecutableCount ||
          !script->Executables[n->Executable]) {
        Script_InternalError("Internal error in Applicaiton_Statement_Interpret: No subroutine to run!");
        return 0;
      }
      if (ScriptExecutable_Interpret(script->Executables[n->Executable]) == 0) {
        Script_InternalError("Internal error in Applicaiton_Statement_Interpret: Error running subroutine!");
        return 0;
      }
      return 1;
    }
    case FORM_INPUT:
      if (!channelValid(n->Channel)) {
        Script_InternalError("Internal error in Application_Statement_Interpret: Channel error!");
        return 0;
      }
      // The expression is evaluated with the calling script's values, and the result is written to
      // the sub-application's input channel.
      N().ChannelSetValue(n->Channel, Expr_Interpret(n->Expression));
      return 1;
    default:
      Script_InternalError("Internal error in Application_Statement_Interpret: Statement Code = NULL or invalid!");
      return 0;
  }
}

int Application_Statement_Destroy(Statement* s) {
  return Script_DestroyStatement<AppStatement>(s, statementKind, __func__, [](AppStatement* n) {
    // Only FORM_INPUT owns an expression; the other forms have nothing to free but the node.
    return n->Form == FORM_INPUT && n->Expression ? Expr_Destroy(n->Expression) : 1;
  });
}

// The sizes of this type's nodes are the ones the controller has always reported.
int Application_Statement_Size(Statement* s) {
  return Script_StatementSize<AppStatement>(s, statementKind, __func__, [](AppStatement* n) {
    // For example, an input statement whose expression reports size 10 gives 32 + 10 = 42, and a
    // whole-application CALL gives 32.
    if (n->Form == FORM_ACKALL) return 36;
    return 32 + (n->Form == FORM_INPUT ? Expr_Size(n->Expression) : 0);
  });
}

// ---- LOGENTRY and PRINT ------------------------------------------------------------------------

struct PrintKind {
  const char* Word;
  const char* Name;  // for internal-error texts
  uint32_t ArgId;
  bool TimeAndDate;
  int* Kind;
};
const PrintKind logentryDef{"LOGENTRY", "Application_ScriptLogentry", LOGENTRY_ARG_STRUCT_ID, false, &logentryKind};
const PrintKind printDef{"PRINT", "Application_ScriptPrint", PRINT_ARG_STRUCT_ID, true, &printKind};

void printError(const PrintKind& k, const char* op, const char* what) {
  char text[160];
  snprintf(text, sizeof text, "Internal error in %s_%s: %s", k.Name, op, what);
  Script_InternalError(text);
}

// Next is saved before a node is freed; the whole chain from a is released, including each
// expression and text copy.
void freeArgs(PrintArg* a) {
  while (a) {
    PrintArg* next = a->Next;
    if (a->Expression) Expr_Destroy(a->Expression);
    free(a->Text);
    free(a);
    a = next;
  }
}

// Returns 1 to fit the callback contract of Script_DestroyStatement.
int freePrintArgs(PrintStatement* n) {
  freeArgs(n->Args);
  return 1;
}

void destroyPrint(PrintStatement* n) {
  freePrintArgs(n);
  free(n);
}

// One argument: a string literal, TIME or DATE (PRINT only) or an expression.
PrintArg* parseArg(const PrintKind& k, Tokenizer* tok, Scope* scope, int contextFlags, char* buffer) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  char found[TOKENIZER_TOKEN_SIZE];
  snprintf(found, sizeof found, "%s", t ? t : "");
  if (!t || kind == TOKEN_END || strcmp(t, ",") == 0 || strcmp(t, ")") == 0) {
    ParserPrint_Error(tok, found, "Expected an argument");
    return nullptr;
  }
  auto* a = static_cast<PrintArg*>(ParserPrint_Alloc(tok, sizeof(PrintArg)));
  if (!a) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  a->StructID = k.ArgId;
  if (kind == TOKEN_SYMBOL && strcmp(t, "\"") == 0) {
    Tokenizer_Reject(tok);
    if (!Accept_String(tok, buffer, APPSCRIPT_TEXT_SIZE)) {
      ParserPrint_Error(tok, found, "Expected a string!");
      free(a);
      return nullptr;
    }
    a->PrintType = ARG_TEXT;
    a->TextLength = static_cast<int32_t>(strlen(buffer));
    a->Text = strdup(buffer);
    if (!a->Text) {
      ParserPrint_Print("Out of memory error!");
      Tokenizer_SetError(tok, 1);
      free(a);
      return nullptr;
    }
    return a;
  }
  // A second peek looks past TIME or DATE. If a comma or ")" follows, Reject returns both peeks
  // and GetToken consumes only the word, leaving the separator for parsePrint. Otherwise control
  // falls through to expression parsing.
  if (k.TimeAndDate && kind == TOKEN_NAME && (strcmp(t, "TIME") == 0 || strcmp(t, "DATE") == 0)) {
    // TIME on its own; TIME in a longer expression is the expression's.
    int type = strcmp(t, "TIME") == 0 ? ARG_TIME : ARG_DATE;
    const char* next = Tokenizer_PeekToken(tok, &kind);
    if (isWord(next, kind, ",") || isWord(next, kind, ")")) {
      Tokenizer_Reject(tok);
      Tokenizer_GetToken(tok, &kind);
      a->PrintType = type;
      return a;
    }
  }
  // The Reject puts the argument's first token back, so Expr_Parse starts from it.
  Tokenizer_Reject(tok);
  a->PrintType = ARG_EXPR;
  a->Expression = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, contextFlags);
  if (!a->Expression) {
    ParserPrint_Error(tok, found, "Expected an Expression!");
    free(a);
    return nullptr;
  }
  return a;
}

// Grammar: Word ( arg { , arg } ) ;. AppIndex comes from the scope's Environment, or is 0 when
// there is none. On any failure after allocation, destroyPrint frees the node together with every
// argument already linked.
Statement* parsePrint(const PrintKind& k, Tokenizer* tok, Scope* scope, int contextFlags, char* buffer) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (!isWord(t, kind, k.Word)) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  if (!Accept_Keyword(tok, "(")) return nullptr;
  auto* n = static_cast<PrintStatement*>(ParserPrint_Alloc(tok, sizeof(PrintStatement)));
  if (!n) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = *k.Kind;
  Environment* env = Scope_GetEnvironment(scope);
  n->AppIndex = env ? env->AppIndex : 0;
  // link always points at the Next field that will receive the next argument, so appending keeps
  // source order without walking the list.
  PrintArg** link = &n->Args;
  for (;;) {
    PrintArg* a = parseArg(k, tok, scope, contextFlags, buffer);
    if (!a) {
      destroyPrint(n);
      return nullptr;
    }
    *link = a;
    link = &a->Next;
    t = Tokenizer_PeekToken(tok, &kind);
    // The list ends at the first token that is not a comma; for PRINT("a", x); the loop builds two
    // arguments and then requires ")" and ";".
    if (!isWord(t, kind, ",")) {
      Tokenizer_Reject(tok);
      break;
    }
    Tokenizer_Accept(tok);
  }
  if (!Accept_Keyword(tok, ")") || !Accept_Keyword(tok, ";")) {
    destroyPrint(n);
    return nullptr;
  }
  return reinterpret_cast<Statement*>(n);
}

bool argValid(const PrintKind& k, const PrintArg* a) {
  if (a->StructID != k.ArgId) {
    printError(k, "Interpret", "Argument invalid!");
    return false;
  }
  // For LOGENTRY the upper bound is ARG_EXPR, so a TIME or DATE type in a LOGENTRY argument is
  // rejected.
  int last = k.TimeAndDate ? ARG_DATE : ARG_EXPR;
  if (a->PrintType < ARG_TEXT || a->PrintType > last) {
    printError(k, "Interpret", "Argument->PrintType invalid!");
    return false;
  }
  return true;
}

int sizePrint(PrintStatement* n) {
  // 21 for the statement, plus 25 + length for each text, 25 + expression size for each
  // expression, and 24 for TIME or DATE. For example, LOGENTRY("abc", x) with x of size 8 gives 21
  // + 28 + 33 = 82.
  int size = 21;
  for (PrintArg* a = n->Args; a; a = a->Next) {
    if (a->PrintType == ARG_TEXT) size += 25 + a->TextLength;
    else if (a->PrintType == ARG_EXPR) size += 25 + Expr_Size(a->Expression);
    else size += 24;
  }
  return size;
}

Statement* Application_ScriptLogentry_Parse(Tokenizer* tok, Scope* scope, int flags) {
  return parsePrint(logentryDef, tok, scope, flags, logentryText);
}

int Application_ScriptLogentry_Interpret(Statement* s) {
  auto* n = Script_StatementNode<PrintStatement>(s, logentryKind, "Application_LogentryPrint_Interpret");
  if (!n) return 0;
  // Pieces are appended while they fit; the rest of the text is cut at 510 characters.
  int used = 0;
  logentryText[0] = '\0';
  // Once used reaches 510 the loop stops, and later arguments are neither checked nor evaluated.
  for (PrintArg* a = n->Args; a && used < LOGENTRY_MAX_TEXT; a = a->Next) {
    if (!argValid(logentryDef, a)) return 0;
    // room counts the terminator, and snprintf returns the untruncated length. For example, with
    // used = 500 and a 20-character piece, room is 11, 10 characters are written, w = 20 ≥ room,
    // used becomes 510 and the loop ends.
    int room = LOGENTRY_MAX_TEXT - used + 1;
    // Expressions are written with "%f" and a trailing space; text is written exactly as given.
    int w = a->PrintType == ARG_TEXT ? snprintf(logentryText + used, room, "%s", a->Text)
                                     : snprintf(logentryText + used, room, "%f ", Expr_Interpret(a->Expression));
    used += w < room ? w : room - 1;
  }
  const char* identifier = Application_GetIdentifier(n->AppIndex);
  // The assembled text goes to the alarm log once, under the application's index and identifier.
  N().AlarmLogAddAppEntry(n->AppIndex, identifier, logentryText);
  return 1;
}

int Application_ScriptLogentry_Destroy(Statement* s) {
  return Script_DestroyStatement<PrintStatement>(s, logentryKind, __func__, freePrintArgs);
}
int Application_ScriptLogentry_Size(Statement* s) {
  return Script_StatementSize<PrintStatement>(s, logentryKind, __func__, sizePrint);
}

Statement* Application_ScriptPrint_Parse(Tokenizer* tok, Scope* scope, int flags) {
  return parsePrint(printDef, tok, scope, flags, printText);
}

// Each argument goes to the debug output as its own piece, and a newline follows the last one.
// Expression values use "%f " and TIME and DATE use the current local time, each built in the
// shared printText buffer; text arguments are passed straight from the node.
int Application_ScriptPrint_Interpret(Statement* s) {
  auto* n = Script_StatementNode<PrintStatement>(s, printKind, "Application_ScriptPrint_Interpret");
  if (!n) return 0;
  for (PrintArg* a = n->Args; a; a = a->Next) {
    if (!argValid(printDef, a)) return 0;
    if (a->PrintType == ARG_TEXT) {
      Application_DebugPrint(n->AppIndex, a->Text);
      continue;
    }
    if (a->PrintType == ARG_EXPR) {
      snprintf(printText, sizeof printText, "%f ", Expr_Interpret(a->Expression));
    } else {
      time_t now = time(nullptr);
      struct tm local;
      localtime_r(&now, &local);
      // The 25-byte limit fits either format plus its trailing space and terminator within
      // printText.
      strftime(printText, 25, a->PrintType == ARG_TIME ? "%H:%M:%S " : "%Y-%m-%d ", &local);
    }
    Application_DebugPrint(n->AppIndex, printText);
  }
  Application_DebugPrint(n->AppIndex, "\n");
  return 1;
}

int Application_ScriptPrint_Destroy(Statement* s) {
  return Script_DestroyStatement<PrintStatement>(s, printKind, __func__, freePrintArgs);
}
int Application_ScriptPrint_Size(Statement* s) { return Script_StatementSize<PrintStatement>(s, printKind, __func__, sizePrint); }

// ---- BREAKPOINT --------------------------------------------------------------------------------


Statement* Breakpoint_Statement_Parse(Tokenizer* tok, Scope* scope, int) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (!isWord(t, kind, "BREAKPOINT")) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  if (!Accept_Keyword(tok, ";")) return nullptr;
  Environment* env = Scope_GetEnvironment(scope);
  if (!env) {
    ParserPrint_Error(tok, "", "Internal error in Breakpoint_Statement_Parse, No Environment!");
    return nullptr;
  }
  auto* n = static_cast<BreakpointStatement*>(ParserPrint_Alloc(tok, sizeof(BreakpointStatement)));
  if (!n) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = breakpointKind;
  n->AppIndex = env->AppIndex;
  const char* position = Tokenizer_GetPosition(tok);
  snprintf(n->Position, sizeof n->Position, "%s", position ? position : "");
  return reinterpret_cast<Statement*>(n);
}

// With no record, no script or debug off, the breakpoint does nothing and returns 1 like a normal
// statement. Otherwise it stores n->Next as the script's ResumeStatement, writes the position
// message into rec->Msg and returns 2 instead of 1.
int Breakpoint_Statement_Interpret(Statement* s) {
  BreakpointStatement* n = Script_StatementNode<BreakpointStatement>(s, breakpointKind, "Breakpoint_Statement_Interpret");
  if (!n) return 0;
  ApplicationRecord* rec = Application_GetApplication(n->AppIndex);
  if (!rec || !rec->Script || !rec->Script->Debug) return 1;
  rec->Script->ResumeStatement = n->Next;
  snprintf(rec->Msg, sizeof rec->Msg, "%s Breakpoint hit.", n->Position);
  return 2;
}

int Breakpoint_Statement_Destroy(Statement* s) { return Script_DestroyStatement<BreakpointStatement>(s, breakpointKind, __func__); }

int Breakpoint_Statement_Size(Statement* s) { return Script_StatementSize<BreakpointStatement>(s, breakpointKind, __func__); }

// ---- registration ------------------------------------------------------------------------------

int registerExprVal() {
  // Each register function stores the ID the registry returns in the kind variable its Parse,
  // Interpret, Destroy and Size functions check.
  return exprValKind = Expr_RegisterKind(Application_ExprVal_Destroy, Application_ExprVal_Parse,
                                         Application_ExprVal_Interpret, Application_ExprVal_Size);
}

int registerStatement() {
  return statementKind = Statement_RegisterKind(Application_Statement_Destroy, Application_Statement_Parse,
                                                Application_Statement_Interpret, Application_Statement_Size);
}

int registerPrint() {
  // PRINT also reserves TIME and DATE, which parseArg treats specially only when they stand alone.
  Script_AddReservedWord("PRINT", 0);
  Script_AddReservedWord("TIME", 1);
  Script_AddReservedWord("DATE", 1);
  return printKind = Statement_RegisterKind(Application_ScriptPrint_Destroy, Application_ScriptPrint_Parse,
                                            Application_ScriptPrint_Interpret, Application_ScriptPrint_Size);
}

int registerLogentry() {
  Script_AddReservedWord("LOGENTRY", 0);
  return logentryKind = Statement_RegisterKind(Application_ScriptLogentry_Destroy, Application_ScriptLogentry_Parse,
                                               Application_ScriptLogentry_Interpret, Application_ScriptLogentry_Size);
}

int registerBreakpoint() {
  Script_AddReservedWord("BREAKPOINT", 0);
  return breakpointKind = Statement_RegisterKind(Breakpoint_Statement_Destroy, Breakpoint_Statement_Parse,
                                                 Breakpoint_Statement_Interpret, Breakpoint_Statement_Size);
}

}  // namespace

int Application_GetSubApplicationIdentifierType() { return subAppType; }

// subAppType is registered only once, guarded by its -1 initial value. The expression and
// statement kinds are not registered here: each register function is handed to a numbered slot,
// and the kind variables stay -1 until those functions run.
void Application_RegisterScriptKinds() {
  if (subAppType < 0) subAppType = IdentifierType_Register("SUBAPPLICATION");
  Expr_SetKindRegistration(EXPR_KIND_SUBAPP, registerExprVal);
  Statement_SetKindRegistration(STATEMENT_KIND_APPLICATION, registerStatement);
  Statement_SetKindRegistration(STATEMENT_KIND_PRINT, registerPrint);
  Statement_SetKindRegistration(STATEMENT_KIND_LOGENTRY, registerLogentry);
  Statement_SetKindRegistration(STATEMENT_KIND_BREAKPOINT, registerBreakpoint);
}

// Grammar: Name ;, one sub-application per declaration. The name is added to the scope as a
// sub-application identifier whose v1 is the found application index, which peekSubApplication
// later returns. Returns 0 if the name, the lookup or the scope insertion fails; otherwise it
// returns the result of accepting the ";".
int Application_Declaration_Parse(Tokenizer* tok, Scope* scope, int app, int) {
  const char* token;
  if (!Accept_Name(tok, scope, &token)) return 0;
  char name[APPSCRIPT_NAME_SIZE];
  snprintf(name, sizeof name, "%s", token);
  char identifier[APPLICATION_IDENTIFIER_SIZE];
  memcpy(identifier, name, sizeof identifier - 1);  // names are compared by their first 32 characters
  identifier[sizeof identifier - 1] = '\0';
  int child = Application_FindByIdentifier(identifier, app);
  // A non-positive result means no application matched the identifier; nothing is added to the
  // scope.
  if (child <= 0) return 0;
  if (!Scope_AddIdentifier(scope, name, subAppType, child, 0, 0)) return 0;
  return Accept_Keyword(tok, ";");
}
