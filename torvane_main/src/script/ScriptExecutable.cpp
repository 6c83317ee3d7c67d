// Executables of an application: ROUTINE and SUBROUTINE blocks with their ALIAS and VAR
// sections, the CALL(subroutine); statement and the constant expression.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "AppScript.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptHost.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "Tokenizer.h"
#include "Variable.h"

namespace {

// Registrations beyond this many slots are refused with -1.
constexpr int EXECUTABLE_KIND_SLOTS = 20;

// Four parallel tables indexed by the kind number that ScriptExecutable_RegisterKind hands out;
// Count is the number of slots filled.
struct ExecutableKinds {
  ExecutableDestroyFn Destroy[EXECUTABLE_KIND_SLOTS];
  ExecutableParseFn Parse[EXECUTABLE_KIND_SLOTS];
  ExecutableInterpretFn Interpret[EXECUTABLE_KIND_SLOTS];
  ExecutableSizeFn Size[EXECUTABLE_KIND_SLOTS];
  int Count;
};
ExecutableKinds executableKinds;  // filled once, read-only afterwards
// Makes the registration list run exactly once, even when several threads parse at the same time.
std::once_flag executableOnce;

// The registration list fills only slot 0; the null slots are skipped, and the order here is the
// order in which ScriptExecutable_Parse tries the kinds.
constexpr ScriptKindRegisterFn executableKindList[EXECUTABLE_KIND_SLOTS] = {ScriptExecutableRoutine_RegisterKind};

// These stay -1 until registration sets them; routine_Valid and the node checks compare against
// them.
int routineKind = -1, callKind = -1, constantKind = -1;
int subroutineType = -1, constantType = -1;

// AppIndex and ExecutableIndex are copied from Value1 and Value2 of the subroutine identifier and
// are resolved through the host only when the call runs.
struct CallNode : Statement {
  int32_t AppIndex;
  int32_t ExecutableIndex;
};

struct ConstantNode : Expr {
  double Value;
};

// The kind is range-checked against Count before it is used to index the tables.
bool executable_Valid(const ScriptExecutable* exe) {
  return exe && exe->StructID == SCRIPTEXECUTABLE_STRUCT_ID && exe->Kind >= 0 && exe->Kind < executableKinds.Count;
}

bool routine_Valid(const ScriptExecutable* exe) {
  return exe && exe->StructID == SCRIPTEXECUTABLE_STRUCT_ID && exe->Kind == routineKind;
}

// The peeked token when it is the word; the peek is always given back.
bool routine_NextIs(Tokenizer* tok, const char* word) {
  int kind;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  bool is = token && kind == TOKEN_NAME && strcmp(token, word) == 0;
  Tokenizer_Reject(tok);
  return is;
}

// ALIAS name = identifier; ... up to VAR or BEGIN: each alias names the same thing as the
// application identifier it stands for, inside this routine only.
bool routine_ParseAlias(Tokenizer* tok, Scope* app, Scope* local) {
  if (!Accept_Keyword(tok, "ALIAS")) return false;
  // The loop ends at VAR or BEGIN; at the end of the text both peeks fail, and the failing
  // Accept_Name then ends it.
  while (!routine_NextIs(tok, "VAR") && !routine_NextIs(tok, "BEGIN")) {
    const char* token;
    if (!Accept_Name(tok, app, &token)) return false;
    char name[APPSCRIPT_NAME_SIZE];
    // The name is copied to a local buffer before any further tokens are read.
    snprintf(name, sizeof name, "%s", token);
    int type, v1, v2, v3;
    // The check looks only at the routine's own scope, so it catches a repeated alias or a clash
    // with an earlier local name.
    if (Scope_FindIdentifier(local, name, &type, &v1, &v2, &v3)) {
      ParserPrint_Error(tok, name, "Name already in use.");
      return false;
    }
    if (!Accept_Keyword(tok, "=")) return false;
    int kind;
    token = Tokenizer_GetToken(tok, &kind);
    // The alias takes over the type and all three values of the application identifier, so a
    // look-up of it resolves exactly as the original would.
    if (kind != TOKEN_NAME || !Scope_FindIdentifier(app, token, &type, &v1, &v2, &v3)) {
      ParserPrint_Error(tok, token, "Expected an identifier!");
      return false;
    }
    if (!Accept_Keyword(tok, ";")) return false;
    if (!Scope_AddIdentifier(local, name, type, v1, v2, v3)) {
      ParserPrint_Print("Internal Error, Scope_AddIdentifier failed in ScriptExecutableRoutine_ParseAlias.");
      return false;
    }
  }
  return true;
}

// The result becomes 0 when the statements or the local block report a failure; the node itself
// goes through ParserPrint_NodeFree, which leaves memory of the selected chain alone.
int ScriptExecutableRoutine_Destroy(ScriptExecutable* exe) {
  if (!routine_Valid(exe)) {
    ParserPrint_Print("Internal Error: ScriptExecutable Exe NULL or Invalid in ScriptExecutableRoutine_Destroy.");
    return 0;
  }
  int result = Statement_Destroy(exe->Statements);
  if (exe->Steps) ParserPrint_NodeFree(exe->Steps);
  if (exe->Local && LocalEnvironment_Destroy(exe->Local) != 0) result = 0;
  exe->StructID = 0;
  ParserPrint_NodeFree(exe);
  return result;
}

// The size counts the statements, the step list and the local block on top of the executable
// itself.
int ScriptExecutableRoutine_Size(ScriptExecutable* exe) {
  if (!routine_Valid(exe)) {
    ParserPrint_Print("Internal Error: ScriptExecutable Exe NULL or Invalid in ScriptExecutableRoutine_Size.");
    return 0;
  }
  return static_cast<int>(sizeof(ScriptExecutable)) + Statement_Size(exe->Statements) + RunStep_Size(exe->Steps) +
         LocalEnvironment_Size(exe->Local);
}

// ---- CALL(subroutine); ----------------------------------------------------------------------


Statement* ScriptExecutableRoutine_Statement_Parse(Tokenizer* tok, Scope* scope, int) {
  // The three peeks only look ahead without consuming; on any mismatch the Reject hands every
  // peeked token back, so later statement kinds see unchanged input.
  int kind, type = 0, app = 0, index = 0, v3;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  bool call = token && kind == TOKEN_NAME && strcmp(token, "CALL") == 0;
  if (call) {
    token = Tokenizer_PeekToken(tok, &kind);
    call = kind == TOKEN_SYMBOL && strcmp(token, "(") == 0;
  }
  if (call) {
    token = Tokenizer_PeekToken(tok, &kind);
    call = kind == TOKEN_NAME && Scope_FindIdentifier(scope, token, &type, &app, &index, &v3) &&
           type == subroutineType;
  }
  // Anything else is left to the later kinds (sub-applications, groups, UnsupportedCall).
  if (!call) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  // When allocation fails, the tokens are given back and the error flag is set, which ends the
  // parse.
  auto* n = static_cast<CallNode*>(ParserPrint_NodeAlloc(tok, sizeof(CallNode)));
  if (!n) {
    Tokenizer_Reject(tok);
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  // This consumes CALL, "(" and the subroutine name together.
  Tokenizer_Accept(tok);
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = callKind;
  n->AppIndex = app;
  n->ExecutableIndex = index;
  // Without a closing ")" and ";" the node is freed and no statement results.
  if (Accept_Keyword(tok, ")") && Accept_Keyword(tok, ";")) return n;
  ParserPrint_NodeFree(n);
  return nullptr;
}

int ScriptExecutableRoutine_Statement_Destroy(Statement* s) {
  return Script_DestroyStatement<CallNode>(s, callKind, __func__);
}

int ScriptExecutableRoutine_Statement_Size(Statement* s) { return Script_StatementSize<CallNode>(s, callKind, __func__); }

// ---- constants ------------------------------------------------------------------------------

Expr* ScriptConstant_ScriptExprVal_Parse(Tokenizer* tok, Scope* scope, int, int) {
  // Value1 of a constant identifier is its index into env->Constants; the value is copied into the
  // node here, so later changes to the table do not reach parsed code.
  int kind, type, index, v2, v3;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  Environment* env = Scope_GetEnvironment(scope);
  if (!token || kind != TOKEN_NAME || !Scope_FindIdentifier(scope, token, &type, &index, &v2, &v3) ||
      type != constantType || !env || !env->Constants || index < 0) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  auto* n = static_cast<ConstantNode*>(ParserPrint_NodeAlloc(tok, sizeof(ConstantNode)));
  if (!n) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = constantKind;
  n->Value = env->Constants[index];
  return n;
}

double ScriptConstant_ScriptExprVal_Interpret(Expr* e) {
  if (!Script_ExprNode(e, constantKind, "ScriptConstant_ScriptExprVal_Interpret")) return 0;
  return static_cast<ConstantNode*>(e)->Value;
}

int ScriptConstant_ScriptExprVal_Destroy(Expr* e) { return Script_DestroyExpr<Expr>(e, constantKind, __func__); }

int ScriptConstant_ScriptExprVal_Size(Expr* e) { return Script_ExprSize<ConstantNode>(e, constantKind, __func__); }

}  // namespace

// Called from ScriptExecutable_Parse and ScriptExecutableRoutine_GetSubroutineType, so the kinds
// are registered on first use.
void ScriptExecutable_InitKinds() {
  std::call_once(executableOnce, [] {
    for (ScriptKindRegisterFn fn : executableKindList)
      if (fn) fn();
  });
}

// Returns the slot index, which is the kind number stored in each executable, or -1 when the table
// is full.
int ScriptExecutable_RegisterKind(ExecutableDestroyFn destroy, ExecutableParseFn parse,
                                  ExecutableInterpretFn interpret, ExecutableSizeFn size) {
  ExecutableKinds& k = executableKinds;
  if (k.Count >= EXECUTABLE_KIND_SLOTS) return -1;
  k.Destroy[k.Count] = destroy;
  k.Parse[k.Count] = parse;
  k.Interpret[k.Count] = interpret;
  k.Size[k.Count] = size;
  return k.Count++;
}

// Each kind is tried in registration order until one returns an executable or the tokenizer
// reports an error.
ScriptExecutable* ScriptExecutable_Parse(Tokenizer* tok, Scope* scope, int contextFlags) {
  ScriptExecutable_InitKinds();
  ScriptExecutable* exe = nullptr;
  for (int i = 0; !exe && i < executableKinds.Count && !Tokenizer_GetError(tok); i++)
    if (executableKinds.Parse[i]) exe = executableKinds.Parse[i](tok, scope, contextFlags);
  return exe;
}

int ScriptExecutable_Interpret(ScriptExecutable* exe) {
  if (!executable_Valid(exe)) {
    Script_InternalError("Internal error in ScriptExecutable_Interpret: Expr Exe = NULL or invalid!");
    return 0;
  }
  if (!executableKinds.Interpret[exe->Kind]) {
    Script_InternalError("Internal error in ScriptExecutable_Interpret: Invalid Type");
    return 0;
  }
  return executableKinds.Interpret[exe->Kind](exe);
}

int ScriptExecutable_Destroy(ScriptExecutable* exe) {
  if (!executable_Valid(exe)) {
    Script_InternalError("Internal error in ScriptExecutable_Destroy: Expr Exe = NULL or invalid!");
    return 0;
  }
  if (!executableKinds.Destroy[exe->Kind]) {
    Script_InternalError("Internal error in ScriptExecutable_Destroy: Invalid Type");
    return 0;
  }
  return executableKinds.Destroy[exe->Kind](exe);
}

int ScriptExecutable_Size(ScriptExecutable* exe) {
  if (!executable_Valid(exe)) {
    Script_InternalError("Internal error in ScriptExecutable_Size: Expr Exe = NULL or invalid!");
    return 0;
  }
  if (!executableKinds.Size[exe->Kind]) {
    Script_InternalError("Internal error in ScriptExecutable_Size: Invalid Type");
    return 0;
  }
  return executableKinds.Size[exe->Kind](exe);
}

ScriptExecutable* ScriptExecutableRoutine_Parse(Tokenizer* tok, Scope* scope, int contextFlags) {
  int kind;
  const char* token = Tokenizer_PeekToken(tok, &kind);
  // subroutine is 0 for ROUTINE, 1 for SUBROUTINE and -1 for anything else, which is given back
  // untouched.
  int subroutine = token && kind == TOKEN_NAME ? (strcmp(token, "ROUTINE") == 0 ? 0 : strcmp(token, "SUBROUTINE") == 0 ? 1 : -1) : -1;
  if (subroutine < 0) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  const char* nameToken;
  if (!Accept_Name(tok, scope, &nameToken)) return nullptr;
  char name[APPSCRIPT_NAME_SIZE];
  snprintf(name, sizeof name, "%s", nameToken);

  // The local scope holds the aliases and the VAR names; it is destroyed at the end on both
  // success and failure.
  Scope* local = Scope_Create();
  if (!local) {
    ParserPrint_Print("Out of memory: Failed to allocate LocalScope in ScriptExecutableRoutine_Parse.");
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  Environment* env = Scope_GetEnvironment(scope);
  // The top of the local stack is noted first; if the VAR section pushes a block, the changed top
  // identifies this routine's block.
  LocalEnvironment* before = env ? env->LocalEnv : nullptr;
  LocalEnvironment* block = nullptr;  // this routine's variables, once pushed
  Statement* body = nullptr;
  bool joined = false, ok = true;

  if (routine_NextIs(tok, "ALIAS") && !routine_ParseAlias(tok, scope, local)) {
    ParserPrint_Print("Error when parsing ALIAS section.");
    ok = false;
  }
  if (ok && routine_NextIs(tok, "VAR")) {
    int n = Variable_Declaration_Parse(tok, scope, local, "BEGIN");
    // The block is taken even when the VAR section fails, so the cleanup below pops and destroys
    // it.
    if (env && env->LocalEnv != before) block = env->LocalEnv;
    if (n < 0) {
      ParserPrint_Print("Error when parsing VAR section.");
      ok = false;
    }
  }
  // The body sees the application's names first, then the routine's own.
  if (ok && !(joined = Scope_Join(scope, local) == 1)) {
    ParserPrint_Print("Internal Error, Scope_Join failed in ScriptExecutableRoutine_Parse.");
    ok = false;
  }
  if (ok && Accept_Keyword(tok, "BEGIN")) {
    body = Statement_Parse(tok, scope, contextFlags);
    // An error inside the body, or a missing END or ";", fails the routine.
    ok = !Tokenizer_GetError(tok) && Accept_Keyword(tok, "END") && Accept_Keyword(tok, ";");
  } else {
    ok = false;
  }
  ScriptExecutable* exe = nullptr;
  // The executable is made only after a complete parse; the steps are built only when the
  // statements bind.
  if (ok && (exe = static_cast<ScriptExecutable*>(ParserPrint_NodeAlloc(tok, sizeof(ScriptExecutable))))) {
    exe->StructID = SCRIPTEXECUTABLE_STRUCT_ID;
    exe->Kind = routineKind;
    exe->Subroutine = subroutine;
    exe->Local = block;
    exe->Statements = body;
    exe->StatementsValid = Statement_ListBind(body);
    exe->Steps = exe->StatementsValid ? Statement_ListSteps(tok, body) : nullptr;
    // The whole buffer is copied; snprintf has already terminated the name within it.
    memcpy(exe->Name, name, sizeof name);
  }
  // Names of the routine (variables, aliases) are bound into the nodes by now and go with the
  // local scope.
  if (joined) Scope_Unjoin(scope);
  // Destroying the scope after the unjoin frees only the routine's own identifiers, never the
  // application's.
  Scope_Destroy(local);
  // The block is popped in every case: on success the executable owns it, on failure it is
  // destroyed below.
  if (block) Environment_PopLocal(env);
  if (!exe) {
    // A failure that left no error flag set (for example a failed node allocation) still sets it,
    // so the caller stops parsing.
    if (!Tokenizer_GetError(tok)) Tokenizer_SetError(tok, 1);
    Statement_Destroy(body);
    if (block) LocalEnvironment_Destroy(block);
  }
  return exe;
}

// A step list is run first when there is one, then the bound statements, and the general
// interpreter only as a last resort.
int ScriptExecutableRoutine_Interpret(ScriptExecutable* exe) {
  if (!routine_Valid(exe)) {
    ParserPrint_Print("Internal Error: ScriptExecutable Exe NULL or Invalid in ScriptExecutableRoutine_Interpret.");
    return 0;
  }
  if (exe->Steps) return Statement_RunSteps(exe->Steps);
  return exe->StatementsValid ? Statement_RunValid(exe->Statements) : Statement_Interpret(exe->Statements);
}

int ScriptExecutableRoutine_IsRoutine(ScriptExecutable* exe) { return routine_Valid(exe) ? 1 : 0; }

const char* ScriptExecutableRoutine_GetName(ScriptExecutable* exe) { return routine_Valid(exe) ? exe->Name : nullptr; }

// The kinds are initialised first so that the identifier type has its number.
int ScriptExecutableRoutine_GetSubroutineType() {
  ScriptExecutable_InitKinds();
  return subroutineType;
}

// Runs through the registration list and sets both the routine kind and the SUBROUTINE identifier
// type.
int ScriptExecutableRoutine_RegisterKind() {
  Script_AddReservedWord("APPLICATION", 0);
  subroutineType = IdentifierType_Register("SUBROUTINE");
  return routineKind = ScriptExecutable_RegisterKind(ScriptExecutableRoutine_Destroy, ScriptExecutableRoutine_Parse,
                                                     ScriptExecutableRoutine_Interpret, ScriptExecutableRoutine_Size);
}

int ScriptExecutableRoutine_Statement_Interpret(Statement* s) {
  CallNode* n = Script_StatementNode<CallNode>(s, callKind, "ScriptExecutableRoutine_Statement_Interpret");
  if (!n) return 0;
  const ScriptHost& host = ScriptHost_Get();
  // The called application is looked up through the host at run time by its index.
  AppScript* app = host.GetAppScript ? host.GetAppScript(n->AppIndex) : nullptr;
  if (!app || app->StructID != APPSCRIPT_STRUCT_ID) {
    Script_InternalError("Internal error in ScriptExecutableRoutine_Statement_Interpret: Application error!");
    return 0;
  }
  // The subroutine index is checked against the application's executable table before it is used.
  if (n->ExecutableIndex < 0 || n->ExecutableIndex >= app->ExecutableCount || !app->Executables) {
    Script_InternalError("Internal error in Applicaiton_Statement_Interpret: No subroutine to run!");
    return 0;
  }
  // A breakpoint inside the subroutine ends the subroutine for this pass, not the caller.
  if (!ScriptExecutable_Interpret(app->Executables[n->ExecutableIndex])) {
    Script_InternalError("Internal error in Applicaiton_Statement_Interpret: Error running subroutine!");
    return 0;
  }
  return 1;
}

// Every keyword of the routine syntax is reserved before the CALL statement kind is registered.
int ScriptExecutableRoutine_RegisterStatementKind() {
  for (const char* w : {"BEGIN", "VAR", "ALIAS", "ROUTINE", "SUBROUTINE", "CALL"}) Script_AddReservedWord(w, 0);
  return callKind = Statement_RegisterKind(ScriptExecutableRoutine_Statement_Destroy,
                                           ScriptExecutableRoutine_Statement_Parse,
                                           ScriptExecutableRoutine_Statement_Interpret,
                                           ScriptExecutableRoutine_Statement_Size);
}

// The compile hook returns a function that reads the stored value directly, skipping the node
// check that the interpreter does.
int ScriptConstant_RegisterKind() {
  constantType = IdentifierType_Register("CONSTANT");
  constantKind = Expr_RegisterKind(ScriptConstant_ScriptExprVal_Destroy, ScriptConstant_ScriptExprVal_Parse,
                                   ScriptConstant_ScriptExprVal_Interpret, ScriptConstant_ScriptExprVal_Size);
  // The value was copied into the node by its parse.
  Expr_SetKindCompile(constantKind, [](const Expr*) -> ExprInterpretFn {
    return [](Expr* e) { return static_cast<ConstantNode*>(e)->Value; };
  });
  Expr_SetKindAddress(
      constantKind, [](const Expr* e) -> const double* { return &static_cast<const ConstantNode*>(e)->Value; }, true);
  return constantKind;
}

// The expression kinds are initialised first, so the CONSTANT type has been registered.
int ScriptConstant_GetIdentifierType() {
  Expr_InitKinds();
  return constantType;
}
