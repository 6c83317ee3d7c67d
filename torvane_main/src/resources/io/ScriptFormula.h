// Script formulas: a conversion written as one expression of the script language in the variable
// x, compiled once and evaluated every second by the IO channel that owns it.
#pragma once

#include <cstdint>

struct Expr;
struct Environment;

constexpr uint32_t SCRIPTFORMULA_STRUCT_ID = 0x4348414E;
constexpr const char* SCRIPTFORMULA_DECLARATION = "VAR x; END";

struct ScriptFormula {
  uint32_t StructID;
  char Name[32];
  int32_t Status;  // 1 when the text compiled
  char Formula[256];
  Expr* Expression;
  Environment* Env;
};

// A new object, also when the text does not compile (status 0); null only without memory.
ScriptFormula* ScriptFormula_Create(const char* name, const char* text);
int ScriptFormula_Parse(ScriptFormula* f, const char* declaration);  // 1, 0, or -1 for a bad object
double ScriptFormula_Calc(ScriptFormula* f, double x);
void ScriptFormula_Destroy(ScriptFormula* f);
int ScriptFormula_VerifySyntax(const char* declaration, const char* text);
