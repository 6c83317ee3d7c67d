// Declaration hooks for the script fuzz targets, in place of the resource subsystems that own
// them: every section reads "name, name, ...;" and enters the names with a type of its own.
#include <cstring>

#include "AppScript.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptServices.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

int fuzzHooks_Type() {
  static const int typeNumber = IdentifierType_Register("FUZZ");
  return typeNumber;
}

int fuzzHooks_Names(Tokenizer* tok, Scope* scope, const char* type) {
  const int typeNumber = fuzzHooks_Type();
  for (int index = 0;; index++) {
    const char* name;
    if (!Accept_Name(tok, scope, &name) || !Scope_AddIdentifier(scope, name, typeNumber, index, 0, 0)) return 0;
    int kind;
    const char* t = Tokenizer_GetToken(tok, &kind);
    if (strcmp(t, ";") == 0) return 1;
    if (strcmp(t, ",") != 0) {
      ParserPrint_Error(tok, t, type);
      return 0;
    }
  }
}

}  // namespace

int Channel_Declaration_Parse(Tokenizer* tok, Scope* scope, int, int, int) {
  return fuzzHooks_Names(tok, scope, "Expected ';' or ','.");
}
int Curve_Declaration_Parse(Tokenizer* tok, Scope* scope, int, int) { return fuzzHooks_Names(tok, scope, "curve"); }
int TimeSchedule_Script(Tokenizer* tok, Scope* scope, int, int) { return fuzzHooks_Names(tok, scope, "calendar"); }
int AlarmGroup_Declaration_Parse(Tokenizer* tok, Scope* scope, int, int) {
  return fuzzHooks_Names(tok, scope, "alarm group");
}
int Application_Declaration_Parse(Tokenizer* tok, Scope* scope, int, int) {
  return fuzzHooks_Names(tok, scope, "sub-application");
}

// Channels, IO units and device definitions as groups and collections see them: every declared
// name binds as a channel; there are no devices.
int Channel_GetIdentifierKind() { return fuzzHooks_Type(); }
int Channel_GetType(int) { return 0; }
int Channel_GetValue(int, double* value) {
  *value = 0;
  return 1;
}
int Channel_SetValue(int, double) { return 1; }
Expr* Channel_ExprVal_Create(int) { return nullptr; }
Statement* Channel_Statement_CreateAssign(Tokenizer*, Scope*, int, int) { return nullptr; }
int IOUnit_FindByDevType(int, int, int*, int, int) { return 0; }
int IOUnit_GetDevValue(int, int, int, double* value) {
  *value = 0;
  return 0;
}
int IOUnit_SetDevValue(int, int, int, double) { return 0; }
int IOUnit_GetType(int) { return -1; }
int IOUnit_GetCommStatus(int) { return 2; }
double* IOUnit_GetDevPrivateValues(int) { return nullptr; }
void IOChannel_SetValueByUnitConnection(int, int, double) {}
int DevTypeDef_FindByTypeIdText(const char*) { return -1; }
Scope* DevTypeDef_GetScope(int) { return nullptr; }
