// Declaration hooks for the script fuzz targets, installed in the script's tables in place of the
// resource types that own them: every section reads "name, name, ...;" and enters the names with
// a type of its own.
#include <cstring>
#include <initializer_list>

#include "AppScript.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptServices.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// Registers the type name on the first call only; the function-local static makes every later call
// give the same number, so all sections enter their names under one type.
int fuzzHooks_Type() {
  static const int typeNumber = IdentifierType_Register("FUZZ");
  return typeNumber;
}

// Reads "name, name, ...;" and enters each name under the shared type, with its place in the list
// as index. For example, "a, b;" enters a as 0 and b as 1 and gives 1. A name that Accept_Name or
// Scope_AddIdentifier refuses gives 0 at once. Any token other than ',' or ';' after a name goes
// to ParserPrint_Error with type as its third argument, and then the call gives 0.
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

// Channels, IO units and device definitions as groups and collections see them: every declared
// name binds as a channel; there are no devices.
int fuzzHooks_ChannelGetIdentifierKind() { return fuzzHooks_Type(); }
int fuzzHooks_ChannelGetType(int) { return 0; }
// Every channel reads as 0, and the read succeeds.
int fuzzHooks_ChannelGetValue(int, double* value) {
  *value = 0;
  return 1;
}
int fuzzHooks_ChannelSetValue(int, double) { return 1; }
Expr* fuzzHooks_ChannelExprValCreate(int) { return nullptr; }
Statement* fuzzHooks_ChannelStatementCreateAssign(Tokenizer*, Scope*, int, int) { return nullptr; }
int fuzzHooks_IOUnitFindByDevType(int, int, int*, int, int) { return 0; }
// Sets the value to 0 but returns 0, where the channel read above returns 1.
int fuzzHooks_IOUnitGetDevValue(int, int, int, double* value) {
  *value = 0;
  return 0;
}
int fuzzHooks_IOUnitSetDevValue(int, int, int, double) { return 0; }
int fuzzHooks_IOUnitGetType(int) { return -1; }
// Every unit reports communication status 2, whatever its number.
int fuzzHooks_IOUnitGetCommStatus(int) { return 2; }
double* fuzzHooks_IOUnitGetDevPrivateValues(int) { return nullptr; }
void fuzzHooks_IOChannelSetValueByUnitConnection(int, int, double) {}
int fuzzHooks_DevTypeDefFindByTypeIdText(const char*) { return -1; }
Scope* fuzzHooks_DevTypeDefGetScope(int) { return nullptr; }

// Installed before the fuzzer's first input.
const bool fuzzHooks_Installed = [] {
  // The hooks hold no captures and ignore their three int arguments; each section gets its names
  // from fuzzHooks_Names alone.
  AppScript_SetSectionOwner(APPSCRIPT_SECTION_INPUTS, [](Tokenizer* t, Scope* s, int, int, int) {
    return fuzzHooks_Names(t, s, "Expected ';' or ','.");
  });
  // Outputs, parameters and channels pass the same message text to ParserPrint_Error as inputs do.
  for (int section : {APPSCRIPT_SECTION_OUTPUTS, APPSCRIPT_SECTION_PARAMETERS, APPSCRIPT_SECTION_CHANNELS})
    AppScript_SetSectionOwner(section, [](Tokenizer* t, Scope* s, int, int, int) {
      return fuzzHooks_Names(t, s, "Expected ';' or ','.");
    });
  AppScript_SetSectionOwner(APPSCRIPT_SECTION_CURVES,
                            [](Tokenizer* t, Scope* s, int, int, int) { return fuzzHooks_Names(t, s, "curve"); });
  AppScript_SetSectionOwner(APPSCRIPT_SECTION_CALENDARS,
                            [](Tokenizer* t, Scope* s, int, int, int) { return fuzzHooks_Names(t, s, "calendar"); });
  AppScript_SetSectionOwner(APPSCRIPT_SECTION_ALARMGROUPS, [](Tokenizer* t, Scope* s, int, int, int) {
    return fuzzHooks_Names(t, s, "alarm group");
  });
  AppScript_SetSectionOwner(APPSCRIPT_SECTION_SUBAPPLICATIONS, [](Tokenizer* t, Scope* s, int, int, int) {
    return fuzzHooks_Names(t, s, "sub-application");
  });
  // Static, so both tables stay in place after this lambda returns. Their entries are matched to
  // the members by position only, so they must follow each struct's member order.
  static const ScriptChannelServices channels = {fuzzHooks_ChannelGetIdentifierKind, fuzzHooks_ChannelGetType,
                                                 fuzzHooks_ChannelGetValue,          fuzzHooks_ChannelSetValue,
                                                 fuzzHooks_ChannelExprValCreate,     fuzzHooks_ChannelStatementCreateAssign};
  static const ScriptDeviceServices devices = {
      fuzzHooks_DevTypeDefFindByTypeIdText, fuzzHooks_DevTypeDefGetScope, nullptr, nullptr, nullptr,
      fuzzHooks_IOUnitFindByDevType,        fuzzHooks_IOUnitGetDevValue,  fuzzHooks_IOUnitSetDevValue,
      fuzzHooks_IOUnitGetType,              fuzzHooks_IOUnitGetCommStatus, fuzzHooks_IOUnitGetDevPrivateValues,
      fuzzHooks_IOChannelSetValueByUnitConnection};
  ScriptServices_SetOwners(&channels, &devices);
  return true;
}();

}  // namespace
