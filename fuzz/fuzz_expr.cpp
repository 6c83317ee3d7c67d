// Parses arbitrary bytes as one expression over a scope that holds two variables and a constant,
// then interprets, sizes and frees what was parsed.
#include <cstddef>
#include <cstdint>

#include "AppScript.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "Tokenizer.h"
#include "Variable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static so that env->Constants never points into a finished call; "K" is added with index 0,
  // which is the 2.5 here.
  static double constants[1] = {2.5};
  AppScript_Init();
  char msg[256];
  // Reset to nullptr at the end, or the parser would keep a pointer to this stack buffer after the
  // call returns.
  ParserPrint_SetBuffer(msg);
  Scope* scope = Scope_Create();
  Environment* env = Environment_Create(2);
  LocalEnvironment* vars = LocalEnvironment_Create(2);
  env->Constants = constants;
  Environment_PushLocal(env, vars);
  Scope_SetEnvironment(scope, env);
  Scope_AddIdentifier(scope, "a", Variable_GetIdentifierType(), 0, 0, 0);
  Scope_AddIdentifier(scope, "b", Variable_GetIdentifierType(), 1, 0, 0);
  Scope_AddIdentifier(scope, "K", ScriptConstant_GetIdentifierType(), 0, 0, 0);
  // Gives "b", added with index 1, a negative value, so that operators meet a sign; "a" keeps
  // whatever LocalEnvironment_Create left.
  vars->Vars[1] = -3;
  if (Tokenizer* tok = Tokenizer_CreateFromBuff("fuzz", reinterpret_cast<const char*>(data), static_cast<int>(size))) {
    // Interpret, size and destroy run only on an expression that parsed.
    if (Expr* e = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, 0)) {
      Expr_Interpret(e);
      Expr_Size(e);
      Expr_Destroy(e);
    }
    Tokenizer_Destroy(tok);
  }
  Scope_Destroy(scope);
  Environment_Destroy(env);
  LocalEnvironment_Destroy(vars);
  ParserPrint_SetBuffer(nullptr);
  return 0;
}
