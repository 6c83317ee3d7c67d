/*
 * Compiles a formula text into an expression tree against a private environment built from a
 * declaration string, and evaluates it by writing the input into the first declared variable
 * before interpreting the tree. Parse tears down any earlier expression and environment before
 * building new ones, so it can be called again on a live object; Create always parses once. Calc
 * depends on the first declared variable sitting at Vars[0] of the local environment. Parser
 * messages of every parse go through one static buffer and are printed after the parse.
 */
#include "ScriptFormula.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "Tokenizer.h"
#include "Variable.h"

namespace {
// Cleared before each parse and installed as the parser's print buffer only while Expr_Parse runs;
// one buffer is shared by all formulas.
char scriptFormula_Messages[256];

bool scriptFormula_Valid(const ScriptFormula* f) { return f && f->StructID == SCRIPTFORMULA_STRUCT_ID; }

// The variable blocks belong to the formula, not to the environment.
int scriptFormula_DestroyEnv(Environment* env) {
  // Pops local environments until none is left; if a pop leaves the same block on top, the loop
  // stops rather than spinning or freeing a block still in place.
  while (env->LocalEnv) {
    LocalEnvironment* local = env->LocalEnv;
    Environment_PopLocal(env);
    if (env->LocalEnv == local) break;
    LocalEnvironment_Destroy(local);
  }
  return Environment_Destroy(env);
}
}  // namespace

ScriptFormula* ScriptFormula_Create(const char* name, const char* text) {
  // calloc leaves Expression and Env null, so the parse below finds nothing old to free; Name and
  // Formula are cut to 31 and 255 characters.
  auto* f = static_cast<ScriptFormula*>(calloc(1, sizeof(ScriptFormula)));
  if (!f) return nullptr;
  f->StructID = SCRIPTFORMULA_STRUCT_ID;
  if (name) snprintf(f->Name, sizeof f->Name, "%s", name);
  if (text) snprintf(f->Formula, sizeof f->Formula, "%s", text);
  ScriptFormula_Parse(f, SCRIPTFORMULA_DECLARATION);
  return f;
}

// The formula's scope holds only its variables, so a formula cannot reach application names.
int ScriptFormula_Parse(ScriptFormula* f, const char* declaration) {
  if (!scriptFormula_Valid(f) || !declaration) return -1;
  // A re-parse first drops the old tree and resets Status, so a failed parse always ends with
  // Status 0 and no expression.
  if (f->Expression) {
    int rc = Expr_Destroy(f->Expression);
    if (rc != 1) printf("ScriptFormula_Parse calling Expr_Destroy returned %d\n", rc);
    f->Expression = nullptr;
  }
  f->Status = 0;
  if (f->Env) scriptFormula_DestroyEnv(f->Env);
  f->Env = Environment_Create(0);
  if (!f->Env) {
    printf("ScriptFormula_Parse calling Environment_Create failed! ");
    return -1;
  }
  Scope* scope = Scope_Create();
  if (!scope) {
    printf("ScriptFormula_Parse calling Scope_Create failed! ");
    return -1;
  }
  Scope_SetEnvironment(scope, f->Env);
  // The length includes the terminating NUL, so the tokenizer sees the declaration's end.
  Tokenizer* decl = Tokenizer_CreateFromBuff("VAR", declaration, static_cast<int>(strlen(declaration)) + 1);
  if (decl) {
    // The declared variables go into the local environment of f->Env through the scope; with the
    // default declaration x becomes the only variable, which Calc fills.
    int rc = Variable_Declaration_Parse(decl, scope, scope, "END");
    if (rc != 1) printf("ScriptFormula_Parse calling Variable_Declaration_Parse returned %d\n", rc);
    Tokenizer_Destroy(decl);
  }
  Tokenizer* tok = Tokenizer_CreateFromBuff("Formula", f->Formula, sizeof f->Formula);
  // Either tokenizer failing returns -1 with no expression and Status 0.
  if (!decl || !tok) {
    printf("ScriptFormula_Parse calling Tokenizer_CreateFromBuff failed! ");
    if (tok) Tokenizer_Destroy(tok);
    Scope_Destroy(scope);
    return -1;
  }
  scriptFormula_Messages[0] = '\0';
  // The caller's print buffer is saved and put back after the parse, so messages of an outer
  // parser are not mixed into this one.
  char* previous = ParserPrint_SetBuffer(scriptFormula_Messages);
  f->Expression = Expr_Parse(tok, scope, 15, 0);
  if (f->Expression) {
    // The whole text must be used up: anything left after a complete expression turns a parsed
    // tree into a syntax error and no expression.
    const char* next = Tokenizer_GetChar(tok);
    if (!next || *next != '\0') {
      ParserPrint_Print("Syntax error!");
      Expr_Destroy(f->Expression);
      f->Expression = nullptr;
    }
  }
  ParserPrint_SetBuffer(previous);
  if (scriptFormula_Messages[0]) printf("%s", scriptFormula_Messages);
  Tokenizer_Destroy(tok);
  Scope_Destroy(scope);
  f->Status = f->Expression ? 1 : 0;
  return f->Status;
}

// Returns 0 for a bad object, an uncompiled text or a declaration without variables, so a 0 result
// can also mean failure. Example: formula "x*2+1" with x = 3 stores 3 in Vars[0] and returns 7.
double ScriptFormula_Calc(ScriptFormula* f, double x) {
  if (!scriptFormula_Valid(f) || !f->Env || !f->Expression || !f->Env->LocalEnv || f->Env->LocalEnv->VarCount < 1)
    return 0;
  f->Env->LocalEnv->Vars[0] = x;
  return Expr_Interpret(f->Expression);
}

// The environment is destroyed before the tree; the expected return codes are 0 for the
// environment and 1 for the tree, anything else is only printed.
void ScriptFormula_Destroy(ScriptFormula* f) {
  if (!f) return;
  if (f->Env) {
    int rc = scriptFormula_DestroyEnv(f->Env);
    if (rc != 0) printf("ScriptFormula_Destroy calling Environment_Destroy returned %d\n", rc);
  }
  if (f->Expression) {
    int rc = Expr_Destroy(f->Expression);
    if (rc != 1) printf("ScriptFormula_Destroy calling Expr_Destroy returned %d\n", rc);
  }
  free(f);
}

// Compiles the text on a temporary nameless object and throws it away; both 0 and -1 from Parse
// report 0.
int ScriptFormula_VerifySyntax(const char* declaration, const char* text) {
  if (!declaration || !text) return 0;
  auto* f = static_cast<ScriptFormula*>(calloc(1, sizeof(ScriptFormula)));
  if (!f) return 0;
  f->StructID = SCRIPTFORMULA_STRUCT_ID;
  snprintf(f->Formula, sizeof f->Formula, "%s", text);
  int status = ScriptFormula_Parse(f, declaration) == 1 ? 1 : 0;
  ScriptFormula_Destroy(f);
  return status;
}
