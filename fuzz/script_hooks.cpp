// Declaration hooks for the script fuzz targets, in place of the resource subsystems that own
// them: every section reads "name, name, ...;" and enters the names with a type of its own.
#include <cstring>

#include "AppScript.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "Tokenizer.h"

namespace {

int fuzzHooks_Names(Tokenizer* tok, Scope* scope, const char* type) {
  static const int typeNumber = IdentifierType_Register("FUZZ");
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
