// The DEVICETYPE compiler, the value declarations and value nodes, and device instances.
#include "GfbiDevDef.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <mutex>

#include "GfbiChecksum.h"
#include "GfbiScheduler.h"
#include "GfbiServices.h"
#include "GfbiTelegram.h"
#include "Group.h"
#include "Log.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "TextRing.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// Identifier kinds, set once by GFBI_DevDef_RegisterKeywords. They stay 0 before that, and
// dd_ClassOfKind treats 0 as no value class.
int ddParameterKind = 0, ddPublicKind = 0, ddPrivateKind = 0;
// Guards all keyword and identifier-kind registration, so concurrent parsers register it once.
std::once_flag ddOnce;
// Expression kinds by class (PARAMETER, PUBLIC, PRIVATE) and assignment kinds (PUBLIC, PRIVATE).
int ddExprKind[3] = {-1, -1, -1};
int ddStatementKind[2] = {-1, -1};

// Reads one value slot. Env is fixed at parse time, but the value block comes from env->DeviceData
// at run time. So one parsed tree serves whichever device's block is installed in the environment.
struct ValueExpr : Expr {
  int32_t Class;  // 0 PARAMETER, 1 PUBLIC, 2 PRIVATE
  int32_t Number;
  Environment* Env;
};

// Writes "name := expression;" into a PUBLIC or PRIVATE slot. There is no assignment kind for
// PARAMETER, so scripts can only read parameters.
struct ValueAssign : Statement {
  Expr* Value;
  int32_t Class;  // 1 PUBLIC, 2 PRIVATE
  int32_t Number;
  Environment* Env;
};

// Copies at most size - 1 characters and terminates.
void dd_Copy(char* dest, size_t size, const char* src) {
  // size must be at least 1. src is read no further than size - 1 characters, so it need not be
  // terminated within that range.
  size_t n = strnlen(src, size - 1);
  memcpy(dest, src, n);
  dest[n] = 0;
}

// Never consumes a token. Callers take the word with Tokenizer_GetToken after a true result.
bool dd_PeekIs(Tokenizer* tok, const char* word) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  bool is = t && kind != TOKEN_END && strcmp(t, word) == 0;
  Tokenizer_Reject(tok);
  return is;
}

// The class of a value identifier kind, -1 for other kinds.
int dd_ClassOfKind(int kind) {
  // Kind 0 is excluded because the class kinds are 0 before registration and would otherwise match
  // every unregistered kind.
  if (kind == 0) return -1;
  return kind == ddParameterKind ? 0 : kind == ddPublicKind ? 1 : kind == ddPrivateKind ? 2 : -1;
}

// The value slot a node stands for, in the environment's current device value block.
double* dd_Slot(Environment* env, int cls, int number, const char* op, const char* envText) {
  // Both the environment and the device value block it carries are checked by their struct ids
  // before a slot is touched. A failure is reported as an internal error and gives null.
  if (!env || env->StructID != ENVIRONMENT_STRUCT_ID) {
    Script_InternalError(envText);
    return nullptr;
  }
  auto* block = static_cast<DeviceValueBlock*>(env->DeviceData);
  if (!block || block->StructID != GFBI_VALUEBLOCK_STRUCTID || !block->Table ||
      block->Table->StructID != GFBI_VALUETABLE_STRUCTID) {
    Script_InternalError(envText);
    return nullptr;
  }
  const DevDefValueTable* t = block->Table;
  int counts[3] = {t->ParameterCount, t->PublicCount, t->PrivateCount};
  if (number < 0 || number >= counts[cls]) {
    char line[128];
    snprintf(line, sizeof line, "Internal error in %s: Index out of range!", op);
    Script_InternalError(line);
    return nullptr;
  }
  // Slots lie as parameters, then publics, then privates. Example: counts 2, 3 and 4 with PRIVATE
  // number 1 give offset 1 + 2 + 3 = 6.
  int offset = number + (cls >= 1 ? counts[0] : 0) + (cls >= 2 ? counts[1] : 0);
  return &block->Values[offset];
}

Expr* dd_ParseExpr(Tokenizer* tok, Scope* scope, int ctx, int cls) {
  // Inside an iterator context no value expression is parsed, and the tokenizer is left as it was.
  if (ctx & Group_GetIteratorContextFlag()) return nullptr;
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  int type, number, v2, v3;
  // The name must be known in the scope with exactly this class. Otherwise the peek is handed back
  // so another expression kind can take the same token.
  if (!t || kind != TOKEN_NAME || !Scope_FindIdentifier(scope, t, &type, &number, &v2, &v3) ||
      dd_ClassOfKind(type) != cls) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  auto* n = static_cast<ValueExpr*>(ParserPrint_Alloc(tok, sizeof(ValueExpr)));
  if (!n) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = EXPR_STRUCT_ID;
  // The node gets the kind registered for its class, so the shared interpret, size and destroy
  // callbacks find it through ddExprKind.
  n->Kind = ddExprKind[cls];
  n->Class = cls;
  n->Number = number;
  n->Env = Scope_GetEnvironment(scope);
  return n;
}
// These adapters fix the class for each registered parse callback; the ignored int is part of the
// callback signature.
Expr* dd_ParseParameter(Tokenizer* tok, Scope* scope, int, int ctx) { return dd_ParseExpr(tok, scope, ctx, 0); }
Expr* dd_ParsePublic(Tokenizer* tok, Scope* scope, int, int ctx) { return dd_ParseExpr(tok, scope, ctx, 1); }
Expr* dd_ParsePrivate(Tokenizer* tok, Scope* scope, int, int ctx) { return dd_ParseExpr(tok, scope, ctx, 2); }

double dd_InterpretExpr(Expr* e) {
  auto* n = Script_ExprNode<ValueExpr>(e, ddExprKind, "GFBI_DevDef_InterpretExpr");
  // A node of a foreign kind or a failed slot lookup yields 0; the error goes through
  // Script_InternalError.
  if (!n) return 0;
  double* slot = dd_Slot(n->Env, n->Class, n->Number, "GFBI_DevDef_InterpretExpr",
                         "Internal error in Variable_ExprVal_Interpret: Environment error!");
  return slot ? *slot : 0;
}

// This destroy has always reported under the variable kind's name.
int dd_DestroyExpr(Expr* e) { return Script_DestroyExpr<ValueExpr>(e, ddExprKind, "Variable_ExprVal_Destroy"); }

int dd_SizeExpr(Expr* e) { return Script_ExprSize<ValueExpr>(e, ddExprKind, "GFBI_DevDef_SizeExpr"); }

int dd_DestroyStatement(Statement* s) {
  // The node owns its right-hand expression. A missing one counts as a successful destroy, which
  // lets a half-built node be freed on parse errors.
  return Script_DestroyStatement<ValueAssign>(s, ddStatementKind, "GFBI_DevDef_DestroyStatement", [](ValueAssign* n) {
    return n->Value ? Expr_Destroy(n->Value) : 1;
  });
}

int dd_SizeStatement(Statement* s) {
  return Script_StatementSize<ValueAssign>(s, ddStatementKind, "GFBI_DevDef_SizeStatement", [](ValueAssign* n) {
    return static_cast<int>(sizeof(ValueAssign)) + (n->Value ? Expr_Size(n->Value) : 0);
  });
}

Statement* dd_ParseStatement(Tokenizer* tok, Scope* scope, int ctx, int cls) {
  if (ctx == Group_GetIteratorContextFlag()) return nullptr;
  int kind;
  // Both tokens are only peeked at first: the name must be of this class and be followed by ":=".
  // Nothing is consumed until both hold, so a plain expression starting with the name is left for
  // other kinds.
  const char* t = Tokenizer_PeekToken(tok, &kind);
  int type, number, v2, v3;
  if (!t || kind != TOKEN_NAME || !Scope_FindIdentifier(scope, t, &type, &number, &v2, &v3) ||
      dd_ClassOfKind(type) != cls) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  const char* op = Tokenizer_PeekToken(tok, &kind);
  if (!op || strcmp(op, ":=") != 0) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Environment* env = Scope_GetEnvironment(scope);
  // The assignment needs the environment's local environment at parse time. Without it the peek is
  // handed back and an internal error is reported.
  if (!env || env->StructID != ENVIRONMENT_STRUCT_ID || !env->LocalEnv) {
    Tokenizer_Reject(tok);
    Script_InternalError(
        "Internal error in GFBI_DevDef_ParseStatement: Environment or LocalEnvironment = NULL or invalid!");
    return nullptr;
  }
  Tokenizer_Accept(tok);
  auto* n = static_cast<ValueAssign*>(ParserPrint_Alloc(tok, sizeof(ValueAssign)));
  if (!n) {
    Tokenizer_SetError(tok, 1);
    return nullptr;
  }
  n->StructID = STATEMENT_STRUCT_ID;
  // Statement kinds are indexed from PUBLIC, so class 1 takes index 0 and class 2 takes index 1.
  n->Kind = ddStatementKind[cls - 1];
  n->Class = cls;
  n->Number = number;
  n->Env = env;
  // The right side is a full expression in the same context, so it may itself read parameters and
  // other values.
  n->Value = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, ctx);
  if (!n->Value) {
    ParserPrint_Error(tok, nullptr, "Expected an expression!");
    dd_DestroyStatement(n);
    return nullptr;
  }
  // A missing semicolon frees the whole node, and the tokenizer error comes from Accept_Keyword.
  if (!Accept_Keyword(tok, ";")) {
    dd_DestroyStatement(n);
    return nullptr;
  }
  return n;
}
Statement* dd_ParsePublicAssign(Tokenizer* tok, Scope* scope, int ctx) { return dd_ParseStatement(tok, scope, ctx, 1); }
Statement* dd_ParsePrivateAssign(Tokenizer* tok, Scope* scope, int ctx) { return dd_ParseStatement(tok, scope, ctx, 2); }

int dd_InterpretStatement(Statement* s) {
  auto* n = Script_StatementNode<ValueAssign>(s, ddStatementKind, "GFBI_DevDef_InterpretStatement");
  if (!n) return 0;
  double* slot = dd_Slot(n->Env, n->Class, n->Number, "GFBI_DevDef_InterpretStatement",
                         "Internal error in GFBI_DevDef_InterpretStatement: Environment error!");
  if (!slot) return 0;
  *slot = Expr_Interpret(n->Value);
  return 1;
}

// ---- value declarations

// Fills an ENUM list from the bracket text: items "text [= number] [,]"; values count on from the
// previous one. Gives the number of items.
int dd_ParseEnum(const char* text, ShowResDefFormat* format, const GfbiValueServices* vs) {
  // Starting at -1 makes the first unnumbered item 0. Example: "Off, On, Auto = 5, Max" gives Off
  // 0, On 1, Auto 5 and Max 6, with a count of 4.
  const char* p = text;
  double value = -1;
  int count = 0;
  for (;;) {
    while (*p && isspace(static_cast<unsigned char>(*p))) p++;
    // An empty item, a leading '=', ',' or quote, or the end of the text ends the list.
    if (!*p || *p == '=' || *p == ',' || *p == '"') break;
    const char* start = p;
    while (*p && *p != '=' && *p != ',' && *p != '"') p++;
    const char* end = p;
    while (end > start && isspace(static_cast<unsigned char>(end[-1]))) end--;
    char item[65];
    // Item text longer than 64 characters is cut to 64.
    size_t len = static_cast<size_t>(end - start) < 64 ? static_cast<size_t>(end - start) : 64;
    memcpy(item, start, len);
    item[len] = 0;
    value += 1;
    bool more = false;
    if (*p == '=') {
      char* after;
      double v = strtod(p + 1, &after);
      // The pending item is not added.
      if (after == p + 1) break;  // no number: the list ends here
      value = v;
      p = after;
      while (*p && isspace(static_cast<unsigned char>(*p))) p++;
      if (*p == ',') p++;
      more = true;  // after a number the comma is optional
    } else if (*p == ',') {
      p++;
      more = true;
    }
    // StartList is called once, and only when there is at least one item; an empty list leaves the
    // format untouched and returns 0.
    if (count == 0) vs->StartList(format);
    vs->AddListItem(format, item, value);
    count++;
    // An item followed by neither a comma nor a number is the last one, and the rest of the text
    // is ignored.
    if (!more) break;
  }
  return count;
}

// Returns null, so a failing parser can free its value and return in one step.
PublicValuesDef* dd_FreeValue(PublicValuesDef* v) {
  PublicValues_Destroy(v);
  return nullptr;
}

void dd_FreeValueList(PublicValuesDef* v) {
  while (v) {
    PublicValuesDef* next = v->Next;
    PublicValues_Destroy(v);
    v = next;
  }
}

// Destroying the definition also frees its value table, the scope and the display name the table
// took over.
GFBI_DevDef* dd_Fail(Tokenizer* tok, GFBI_DevDef* def) {
  Tokenizer_SetError(tok, 1);
  if (def) GFBI_DevDef_Destroy(def);
  return nullptr;
}

}  // namespace

void GFBI_DevDef_RegisterKeywords() {
  // Words of class 1 are the language words, and DEVICETYPE is registered with class 0. The
  // checksum words and the three value identifier kinds are registered inside the same once-block.
  std::call_once(ddOnce, [] {
    Script_AddReservedWord("DEVICETYPE", 0);
    for (const char* w : {"PARAMETER", "PUBLIC", "PRIVATE", "NAMED", "TYPEID", "BAUDRATE", "PARITY", "EVEN", "ODD",
                          "NONE", "STOPPBITS", "STOPBITS", "CHRGAPTIMEOUT", "TIMEOUT", "SIZE", "CHECKSUM", "XOR8",
                          "SUM8", "ZSUM8", "ZSUM16", "SUM16", "MODBUS", "CRC16", "CRC8", "SKIP", "SWAPPED", "POLY",
                          "INIT", "REFIN", "REFOUT", "SCIENTIFIC", "FLOAT", "INT", "DEC1", "DEC2", "DEC3", "DEC4",
                          "DEC5", "HEX", "HEX8", "ENUM"})
      Script_AddReservedWord(w, 1);
    CRCScript_RegisterKeywords();
    ddParameterKind = IdentifierType_Register("GFBI PARAMETER");
    ddPublicKind = IdentifierType_Register("GFBI PUBLIC");
    ddPrivateKind = IdentifierType_Register("GFBI PRIVATE");
  });
}

int GFBI_DevDef_GetParameterKind() { return ddParameterKind; }
int GFBI_DevDef_GetPublicKind() { return ddPublicKind; }
int GFBI_DevDef_GetPrivateKind() { return ddPrivateKind; }

int GFBI_DevDef_RegisterParameterExprKind() {
  GFBI_DevDef_RegisterKeywords();
  // Each kind registration first ensures the identifier kinds exist, then keeps the returned kind
  // for dd_ParseExpr and the shared callbacks.
  return ddExprKind[0] = Expr_RegisterKind(dd_DestroyExpr, dd_ParseParameter, dd_InterpretExpr, dd_SizeExpr);
}
int GFBI_DevDef_RegisterPublicExprKind() {
  GFBI_DevDef_RegisterKeywords();
  return ddExprKind[1] = Expr_RegisterKind(dd_DestroyExpr, dd_ParsePublic, dd_InterpretExpr, dd_SizeExpr);
}
int GFBI_DevDef_RegisterPrivateExprKind() {
  GFBI_DevDef_RegisterKeywords();
  return ddExprKind[2] = Expr_RegisterKind(dd_DestroyExpr, dd_ParsePrivate, dd_InterpretExpr, dd_SizeExpr);
}
int GFBI_DevDef_RegisterPublicStatementKind() {
  GFBI_DevDef_RegisterKeywords();
  return ddStatementKind[0] =
             Statement_RegisterKind(dd_DestroyStatement, dd_ParsePublicAssign, dd_InterpretStatement, dd_SizeStatement);
}
int GFBI_DevDef_RegisterPrivateStatementKind() {
  GFBI_DevDef_RegisterKeywords();
  return ddStatementKind[1] =
             Statement_RegisterKind(dd_DestroyStatement, dd_ParsePrivateAssign, dd_InterpretStatement, dd_SizeStatement);
}

int PublicValues_Destroy(PublicValuesDef* value) {
  if (!value) return 0;
  const GfbiValueServices* vs = GFBI_GetValueServices();
  // A field that is absent counts as freed (1). A field that is present while no value services
  // exist counts as a failure (0). The record is freed either way, and the result is 1 only when
  // both fields count as freed.
  int a = value->Name && vs ? vs->FreeString(value->Name) : value->Name ? 0 : 1;
  int b = value->Format && vs ? vs->FreeFormat(value->Format) : value->Format ? 0 : 1;
  free(value);
  return a * b;
}

// Reads any number of "| (code) "text"" parts, each giving the name's text in one language with a
// code of at most 8 characters. With no '|' it returns 1 and reads nothing.
int PublicValues_ParseAltLang(Tokenizer* tok, Scope*, StringRes* name) {
  const GfbiValueServices* vs = GFBI_GetValueServices();
  while (dd_PeekIs(tok, "|")) {
    int kind;
    Tokenizer_GetToken(tok, &kind);
    if (!Accept_Keyword(tok, "(")) return 0;
    const char* lang = Tokenizer_GetToken(tok, &kind);
    if (!lang || kind != TOKEN_NAME || strlen(lang) > 8) {
      ParserPrint_Error(tok, lang, "Expected a language definition string!");
      return 0;
    }
    char code[9];
    snprintf(code, sizeof code, "%s", lang);
    char text[GFBI_NAME_MAX];
    if (!Accept_Keyword(tok, ")") || !Accept_String(tok, text, sizeof text)) return 0;
    if (!vs || !vs->SetString(name, code, text)) {
      ParserPrint_Error(tok, nullptr, "Internal Error: StringRes_AddString failed in PublicValues_ParseAltLang!");
      return 0;
    }
  }
  return 1;
}

// Reads "name : "display"" and then ";", "[unit] ;", or "[text] FORMAT" followed by language parts
// and ";". The name is added to the scope with the given kind and slot number before the rest is
// read.
PublicValuesDef* PublicValues_Parse(Tokenizer* tok, Scope* scope, int kind, int number) {
  GFBI_DevDef_RegisterKeywords();
  const GfbiValueServices* vs = GFBI_GetValueServices();
  const char* name;
  if (!Accept_Name(tok, scope, &name)) return nullptr;
  if (!Scope_AddIdentifier(scope, name, kind, number, 0, 0)) {
    ParserPrint_Error(tok, name, "Internal Error: Scope_AddIdentifier failed in PublicValues_Parse!");
    return nullptr;
  }
  char display[GFBI_NAME_MAX];
  if (!Accept_Keyword(tok, ":") || !Accept_String(tok, display, sizeof display)) return nullptr;
  auto* v = static_cast<PublicValuesDef*>(calloc(1, sizeof(PublicValuesDef)));
  if (!v) {
    ParserPrint_Error(tok, nullptr, "Internal Error: Alloc PublicValuesDef failed in PublicValues_Parse!");
    return nullptr;
  }
  v->Name = vs ? vs->CreateString(GFBI_NAME_MAX, display) : nullptr;
  if (!v->Name) {
    ParserPrint_Error(tok, nullptr, "Internal Error: StringRes_Create failed in PublicValues_Parse!");
    return dd_FreeValue(v);
  }
  // The value services are known to exist here, because without them Name is null and the function
  // returned above.
  v->Format = vs->CreateFormat();
  if (!v->Format) {
    ParserPrint_Error(tok, nullptr, "Internal Error: ShowgRes_Create failed in PublicValues_Parse!");
    return dd_FreeValue(v);
  }
  // One buffer per thread, so parsers on different threads never share the unit or ENUM text. It
  // is cleared on every call so an earlier value's unit is not kept.
  thread_local char bracket[2047];  // unit text or ENUM list, at most 2046 characters
  bracket[0] = 0;
  int tkind;
  // A bare semicolon gives the same format as FLOAT with no unit.
  if (dd_PeekIs(tok, ";")) {
    Tokenizer_GetToken(tok, &tkind);
    vs->SetScientific(v->Format, 0, "");
    return v;
  }
  if (dd_PeekIs(tok, "[")) {
    Tokenizer_GetToken(tok, &tkind);
    if (!Accept_String(tok, bracket, sizeof bracket) || !Accept_Keyword(tok, "]")) return dd_FreeValue(v);
    // "[unit] ;" gives FLOAT with that unit.
    if (dd_PeekIs(tok, ";")) {
      Tokenizer_GetToken(tok, &tkind);
      vs->SetScientific(v->Format, 0, bracket);
      return v;
    }
  }
  const char* word = Tokenizer_GetToken(tok, &tkind);
  char w[16];
  // The word is copied into 16 bytes and compared from there, so a longer token is cut before the
  // comparison.
  snprintf(w, sizeof w, "%s", word ? word : "");
  if (strcmp(w, "SCIENTIFIC") == 0) {
    vs->SetScientific(v->Format, 1, bracket);
  } else if (strcmp(w, "FLOAT") == 0) {
    vs->SetScientific(v->Format, 0, bracket);
  } else if (strcmp(w, "INT") == 0) {
    vs->SetDecimals(v->Format, 0, bracket);
  } else if (strncmp(w, "DEC", 3) == 0 && w[3] >= '1' && w[3] <= '5' && w[4] == 0) {
    vs->SetDecimals(v->Format, w[3] - '0', bracket);
  } else if (strcmp(w, "HEX") == 0) {
    // HEX passes 0 digits and HEX8 passes 8, both in base 16.
    vs->SetDigits(v->Format, 0, 16, bracket);
  } else if (strcmp(w, "HEX8") == 0) {
    vs->SetDigits(v->Format, 8, 16, bracket);
  } else if (strcmp(w, "ENUM") == 0) {
    // ENUM takes its list from the bracket text read before it, so "[Off, On] ENUM" works, while
    // ENUM without a bracket is an error.
    if (dd_ParseEnum(bracket, v->Format, vs) == 0) {
      ParserPrint_Error(tok, "ENUM", "Expected a list of enumerated values before ENUM!");
      return dd_FreeValue(v);
    }
  }
  if (!PublicValues_ParseAltLang(tok, scope, v->Name)) return dd_FreeValue(v);
  const char* end = Tokenizer_GetToken(tok, &tkind);
  if (!end || strcmp(end, ";") != 0) {
    ParserPrint_Error(tok, end, "Expected ; or |");
    return dd_FreeValue(v);
  }
  return v;
}

Scope* GFBI_DevDef_ParseStart(Tokenizer* tok, Environment* env, const char* keyword, const char* caller) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  char upper[16] = "";
  // The keyword is compared in upper case, so "devicetype" matches too. Only the first 15
  // characters are copied.
  if (t) Script_UpperCopy(t, upper, sizeof upper - 1);
  char message[160];
  if (!t || strcmp(upper, keyword) != 0) {
    snprintf(message, sizeof message, "Syntax Error: Expected '%s'.", keyword);
    ParserPrint_Error(tok, t, message);
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Scope* scope = Scope_Create();
  if (!scope) {
    snprintf(message, sizeof message, "Out of memory error in %s when calling Scope_Create!", caller);
    ParserPrint_Error(tok, nullptr, message);
    return nullptr;
  }
  // On success the caller owns the scope, which already carries the environment; on failure it is
  // destroyed here.
  if (!env || !Scope_SetEnvironment(scope, env)) {
    snprintf(message, sizeof message, "Internal Error in %s when calling Scope_SetEnvironment!", caller);
    ParserPrint_Error(tok, nullptr, message);
    Scope_Destroy(scope);
    return nullptr;
  }
  return scope;
}

// Reads "IS PARAMETER values PUBLIC values PRIVATE". From this call on the scope and display
// belong to it: on failure it frees them with the parsed values, and on success the table owns
// them. The zeroed caller record of recordSize bytes is returned through record and is not owned
// by the table.
DevDefValueTable* GFBI_DevDef_ParseValueTable(Tokenizer* tok, Scope* scope, StringRes* display, size_t recordSize,
                                              void** record) {
  GFBI_DevDef_RegisterKeywords();
  const GfbiValueServices* vs = GFBI_GetValueServices();
  PublicValuesDef *params = nullptr, *publics = nullptr;
  auto fail = [&]() -> DevDefValueTable* {
    Tokenizer_SetError(tok, 1);
    dd_FreeValueList(params);
    dd_FreeValueList(publics);
    if (display && vs) vs->FreeString(display);
    Scope_Destroy(scope);
    return nullptr;
  };
  if (!Accept_Keyword(tok, "IS") || !Accept_Keyword(tok, "PARAMETER")) return fail();
  int paramCount = 0, publicCount = 0, kind;
  PublicValuesDef** tail = &params;
  while (!dd_PeekIs(tok, "PUBLIC")) {
    // Each value's number is its position within its class, and that is the slot number dd_Slot
    // resolves.
    PublicValuesDef* v = PublicValues_Parse(tok, scope, ddParameterKind, paramCount);
    if (!v) return fail();
    *tail = v;
    tail = &v->Next;
    paramCount++;
  }
  // Consumes the PUBLIC word that ended the loop; the same is done for PRIVATE below.
  Tokenizer_GetToken(tok, &kind);
  tail = &publics;
  while (!dd_PeekIs(tok, "PRIVATE")) {
    PublicValuesDef* v = PublicValues_Parse(tok, scope, ddPublicKind, publicCount);
    if (!v) return fail();
    *tail = v;
    tail = &v->Next;
    publicCount++;
  }
  Tokenizer_GetToken(tok, &kind);

  void* owner = calloc(1, recordSize);
  auto* table = static_cast<DevDefValueTable*>(calloc(1, sizeof(DevDefValueTable)));
  // One extra slot stays null after the parameters and publics.
  auto** values = static_cast<PublicValuesDef**>(calloc(static_cast<size_t>(paramCount + publicCount) + 1, sizeof(PublicValuesDef*)));
  // Any allocation that did succeed is freed before the common failure path runs.
  if (!owner || !table || !values) {
    free(owner);
    free(table);
    free(values);
    ParserPrint_Error(tok, nullptr, "Out of memory error!");
    return fail();
  }
  int i = 0;
  // Parameters first, then publics, matching the slot order of dd_Slot.
  for (PublicValuesDef* v = params; v; v = v->Next) values[i++] = v;
  for (PublicValuesDef* v = publics; v; v = v->Next) values[i++] = v;
  table->StructID = GFBI_VALUETABLE_STRUCTID;
  table->Name = display;
  table->IdScope = scope;
  table->ParameterCount = paramCount;
  table->PublicCount = publicCount;
  table->Values = values;
  *record = owner;
  // PrivateCount is still 0; GFBI_DevDef_ParsePrivates adds the privates to this table later.
  return table;
}

// Reads "name ;" entries until the word until, which is left unconsumed. Each private is numbered
// by the current PrivateCount. With endMessage set, a tokenizer error or the end of input stops
// the loop, and the end of input is reported.
int GFBI_DevDef_ParsePrivates(Tokenizer* tok, DevDefValueTable* table, const char* until, const char* endMessage,
                              const char* caller) {
  const char* name;
  while (!dd_PeekIs(tok, until)) {
    if (endMessage) {
      if (Tokenizer_GetError(tok)) return 0;
      int k;
      const char* peek = Tokenizer_PeekToken(tok, &k);
      Tokenizer_Reject(tok);
      if (!peek || k == TOKEN_END) {
        ParserPrint_Error(tok, nullptr, endMessage);
        return 0;
      }
    }
    if (!Accept_Name(tok, table->IdScope, &name)) return 0;
    char copy[GFBI_NAME_MAX];
    snprintf(copy, sizeof copy, "%s", name);
    if (!Accept_Keyword(tok, ";")) return 0;
    if (!Scope_AddIdentifier(table->IdScope, copy, ddPrivateKind, table->PrivateCount, 0, 0)) {
      char message[128];
      snprintf(message, sizeof message, "Internal error in %s when calling Scope_AddIdentifier!", caller);
      ParserPrint_Error(tok, copy, message);
      return 0;
    }
    table->PrivateCount++;
  }
  return 1;
}

GFBI_DevDef* GFBI_DevDef_Parse(Tokenizer* tok, Environment* env) {
  GFBI_DevDef_RegisterKeywords();
  GFBI_Telegram_RegisterKeywords();
  const GfbiValueServices* vs = GFBI_GetValueServices();
  Scope* scope = GFBI_DevDef_ParseStart(tok, env, "DEVICETYPE", "GFBI_DevDef_Parse");
  if (!scope) return nullptr;
  int kind;
  // Until the value table reads its part the scope and the display name are freed here.
  StringRes* display = nullptr;
  auto early = [&](void) -> GFBI_DevDef* {
    Tokenizer_SetError(tok, 1);
    if (display && vs) vs->FreeString(display);
    Scope_Destroy(scope);
    return nullptr;
  };
  const char* name;
  char named[GFBI_NAME_MAX];
  if (!Accept_Name(tok, scope, &name) || !Accept_Keyword(tok, "NAMED") || !Accept_String(tok, named, sizeof named))
    return early();
  char typeId[GFBI_TYPEID_SIZE];
  char displayText[GFBI_NAME_MAX];
  // By default the type id and display name are both the NAMED text, with the type id cut to
  // GFBI_TYPEID_SIZE - 1 characters.
  dd_Copy(typeId, sizeof typeId, named);
  dd_Copy(displayText, sizeof displayText, named);
  if (dd_PeekIs(tok, "TYPEID")) {
    Tokenizer_GetToken(tok, &kind);
    int id = 0;
    if (!Accept_Integer(tok, &id)) return early();
    // Example: NAMED "Pump" TYPEID 12 gives type id "12" and display "Pump, 12".
    snprintf(typeId, sizeof typeId, "%u", static_cast<unsigned>(id));
    char longer[GFBI_NAME_MAX + GFBI_TYPEID_SIZE + 4];
    int n = snprintf(longer, sizeof longer, "%s, %s", named, typeId);
    if (n > GFBI_NAME_MAX - 1) return early();  // no message: the name with its id does not fit
    dd_Copy(displayText, sizeof displayText, longer);
  }
  if (!vs || !(display = vs->CreateString(GFBI_NAME_MAX, displayText))) {
    ParserPrint_Error(tok, nullptr, "Out of memory error in GFBI_DevDef_Parse when calling StringRes_Create!");
    return early();
  }
  void* record = nullptr;
  DevDefValueTable* table = GFBI_DevDef_ParseValueTable(tok, scope, display, sizeof(GFBI_DevDef), &record);
  // A failing value table has already freed the scope and the display name, so nothing is left to
  // free here.
  if (!table) return nullptr;
  auto* def = static_cast<GFBI_DevDef*>(record);
  def->StructID = GFBI_DEVDEF_STRUCTID;
  def->ValueTable = table;
  snprintf(def->TypeId, sizeof def->TypeId, "%s", typeId);
  // Defaults are 8 data bits and 1 stop bit. The gap of 40 equals CHRGAPTIMEOUT 4, and Parity
  // stays 0 (NONE) from calloc.
  def->DataBits = 8;
  def->StopBits = 1;
  def->Chr10bitsGapTimeout = 40;

  // Privates run until BAUDRATE. From here on a failure destroys the whole definition with
  // dd_Fail.
  if (!GFBI_DevDef_ParsePrivates(tok, table, "BAUDRATE", nullptr, "GFBI_DevDef_Parse")) return dd_Fail(tok, def);
  Tokenizer_GetToken(tok, &kind);
  int n = 0;
  if (!Accept_Integer(tok, &n)) return dd_Fail(tok, def);
  // A baud rate of 0 is accepted, and only negative values are refused.
  if (n < 0) {
    ParserPrint_Error(tok, nullptr, "Expected a valid baudrate!");
    return dd_Fail(tok, def);
  }
  def->BaudRate = n;
  if (!Accept_Keyword(tok, ";")) return dd_Fail(tok, def);
  if (dd_PeekIs(tok, "DATABITS")) {
    Tokenizer_GetToken(tok, &kind);
    if (!Accept_Integer(tok, &n) || (n != 7 && n != 8)) {
      ParserPrint_Error(tok, nullptr, "Expected 7 or 8!");
      return dd_Fail(tok, def);
    }
    def->DataBits = n;
    if (!Accept_Keyword(tok, ";")) return dd_Fail(tok, def);
  }
  if (dd_PeekIs(tok, "PARITY")) {
    Tokenizer_GetToken(tok, &kind);
    const char* p = Tokenizer_GetToken(tok, &kind);
    if (p && strcmp(p, "NONE") == 0) def->Parity = 0;
    else if (p && strcmp(p, "ODD") == 0) def->Parity = 1;
    else if (p && strcmp(p, "EVEN") == 0) def->Parity = 2;
    else {
      ParserPrint_Error(tok, p, "Expected ODD, EVEN or NONE!");
      return dd_Fail(tok, def);
    }
    if (!Accept_Keyword(tok, ";")) return dd_Fail(tok, def);
  }
  // Both spellings of the stop-bits word are accepted.
  if (dd_PeekIs(tok, "STOPBITS") || dd_PeekIs(tok, "STOPPBITS")) {
    Tokenizer_GetToken(tok, &kind);
    if (!Accept_Integer(tok, &n) || (n != 1 && n != 2)) {
      ParserPrint_Error(tok, nullptr, "Expected 1 or 2!");
      return dd_Fail(tok, def);
    }
    def->StopBits = n;
    if (!Accept_Keyword(tok, ";")) return dd_Fail(tok, def);
  }
  if (dd_PeekIs(tok, "CHRGAPTIMEOUT")) {
    Tokenizer_GetToken(tok, &kind);
    if (!Accept_Integer(tok, &n) || n < 4 || n > 64) {
      ParserPrint_Error(tok, nullptr, "Expected a value between 4 and 64!");
      return dd_Fail(tok, def);
    }
    // The gap is stored times ten; for example CHRGAPTIMEOUT 12 gives 120.
    def->Chr10bitsGapTimeout = n * 10;
    if (!Accept_Keyword(tok, ";")) return dd_Fail(tok, def);
  }
  // The CHECKSUM statement is required at this point, since CRCScript_Parse fails without its
  // leading word.
  def->Checksum = CRCScript_Parse(tok);
  if (!def->Checksum) return dd_Fail(tok, def);
  // Appending through the tail link keeps telegrams in source order, which GFBI_Device_Create
  // relies on for indexes and timeouts.
  GFBI_Telegram** link = &def->Telegrams;
  while (GFBI_Telegram_PeekTelegram(tok)) {
    GFBI_Telegram* telegram = GFBI_Telegram_Parse(tok, scope, def);
    if (!telegram) return dd_Fail(tok, def);
    *link = telegram;
    link = &telegram->Next;
    def->TelegramCount++;
  }
  if (GFBI_Scheduler_PeekScheduler(tok)) {
    def->Scheduler = GFBI_Scheduler_Parse(tok, scope, def);
    if (!def->Scheduler) return dd_Fail(tok, def);
  }
  // The definition is returned only after END ; and with no error left on the tokenizer from any
  // earlier step.
  if (!Accept_Keyword(tok, "END") || !Accept_Keyword(tok, ";") || Tokenizer_GetError(tok)) return dd_Fail(tok, def);
  return def;
}

int GFBI_DevDef_DestroyValueTable(DevDefValueTable* table) {
  if (!table || table->StructID != GFBI_VALUETABLE_STRUCTID) return 0;
  const GfbiValueServices* vs = GFBI_GetValueServices();
  // The result is 1 only when every part was freed. A display name with no value services to free
  // it counts as a failure.
  int r = 1;
  for (int i = 0; table->Values && i < table->ParameterCount + table->PublicCount; i++)
    r *= PublicValues_Destroy(table->Values[i]);
  free(table->Values);
  if (table->Name) r *= vs ? vs->FreeString(table->Name) : 0;
  if (table->IdScope) Scope_Destroy(table->IdScope);
  table->StructID = 0;
  free(table);
  return r ? 1 : 0;
}

int GFBI_DevDef_Destroy(GFBI_DevDef* def) {
  if (!def || def->StructID != GFBI_DEVDEF_STRUCTID) return 0;
  int r = 1;
  // Devices hold this same checksum pointer, so it is freed only here, with the definition.
  if (def->Checksum) r *= Checksum_Destroy(def->Checksum);
  for (GFBI_Telegram* t = def->Telegrams; t;) {
    GFBI_Telegram* next = t->Next;
    r *= GFBI_Telegram_Destroy(t);
    t = next;
  }
  if (def->Scheduler) r *= GFBI_Scheduler_Destroy(def->Scheduler);
  if (def->ValueTable) r *= GFBI_DevDef_DestroyValueTable(def->ValueTable);
  def->StructID = 0;
  free(def);
  return r ? 1 : 0;
}

Scope* GFBI_DevDef_GetScope(GFBI_DevDef* def) {
  if (!def || def->StructID != GFBI_DEVDEF_STRUCTID || !def->ValueTable) return nullptr;
  return def->ValueTable->IdScope;
}

int GFBI_Device_IsDevice(const void* object) {
  // Only the first 32 bits are read, so object must point to memory that starts with a struct id.
  return object && *static_cast<const uint32_t*>(object) == GFBI_DEVICE_STRUCTID ? 1 : 0;
}

GFBI_Device* GFBI_Device_Create(GFBI_DevDef* def) {
  if (!def || def->StructID != GFBI_DEVDEF_STRUCTID || !def->ValueTable) return nullptr;
  const DevDefValueTable* t = def->ValueTable;
  auto* d = static_cast<GFBI_Device*>(calloc(1, sizeof(GFBI_Device)));
  if (!d) return nullptr;
  int oldCount = def->DeviceCount;
  d->StructID = GFBI_DEVICE_STRUCTID;
  d->Def = def;
  // The count goes up before anything can fail. GFBI_Device_Destroy takes one off, and the failure
  // path then sets the count back to its old value.
  def->DeviceCount++;
  auto fail = [&]() -> GFBI_Device* {
    GFBI_Device* holder = d;
    GFBI_Device_Destroy(&holder);
    def->DeviceCount = oldCount;
    return nullptr;
  };
  d->Verbose = TextRing_Create(GFBI_TEXTRING_SIZE);
  int total = t->ParameterCount + t->PublicCount + t->PrivateCount;
  // One zeroed block holds the header and one double per parameter, public and private slot.
  d->Values = static_cast<DeviceValueBlock*>(calloc(1, sizeof(DeviceValueBlock) + sizeof(double) * static_cast<size_t>(total)));
  if (!d->Verbose || !d->Values) return fail();
  d->Values->StructID = GFBI_VALUEBLOCK_STRUCTID;
  d->Values->Table = def->ValueTable;
  // The device shares the definition's checksum; each computation works on a Checksum_Copy.
  d->Checksum = def->Checksum;
  d->BaudRate = def->BaudRate;
  d->DataBits = def->DataBits;
  d->Parity = def->Parity;
  d->StopBits = def->StopBits;
  d->Chr10bitsGapTimeout = def->Chr10bitsGapTimeout;
  d->Status = 3;
  d->FailLimit = 10;
  // Three views into the same array in parameter, public, private order, matching the offsets of
  // dd_Slot.
  d->Parameters = d->Values->Values;
  d->Publics = d->Values->Values + t->ParameterCount;
  d->Privates = d->Values->Values + t->ParameterCount + t->PublicCount;
  if (def->TelegramCount > 0) {
    d->Telegrams = static_cast<GFBI_TelegramInst**>(calloc(static_cast<size_t>(def->TelegramCount), sizeof(GFBI_TelegramInst*)));
    d->MsgTimeouts = static_cast<int32_t*>(calloc(static_cast<size_t>(def->TelegramCount), sizeof(int32_t)));
    d->TelegramCount = def->TelegramCount;
    if (!d->Telegrams || !d->MsgTimeouts) return fail();
    GFBI_Telegram* tg = def->Telegrams;
    // The telegram list is walked alongside the index; a list shorter than TelegramCount fails the
    // creation.
    for (int i = 0; i < def->TelegramCount; i++, tg = tg->Next) {
      if (!tg) return fail();
      d->MsgTimeouts[i] = tg->Timeout;
      d->Telegrams[i] = GFBI_TelegramInst_Create(d, tg);
      if (!d->Telegrams[i]) return fail();
      d->Telegrams[i]->Index = i;
    }
  }
  return d;
}

int GFBI_Device_Destroy(GFBI_Device** holder) {
  // The holder is set to null on success, so the caller's pointer cannot be used again after the
  // device is freed.
  if (!holder || !*holder || (*holder)->StructID != GFBI_DEVICE_STRUCTID) return 0;
  GFBI_Device* d = *holder;
  free(d->MsgTimeouts);
  d->MsgTimeouts = nullptr;
  for (int i = 0; d->Telegrams && i < d->TelegramCount; i++) {
    if (!d->Telegrams[i]) continue;
    if (GFBI_TelegramInst_Destroy(&d->Telegrams[i]) != 1) {
      TVLOG_ERROR("GFBI_Device_Destroy, can't destroy (*DI)->Telegram[%d]\n", i);
      return 0;
    }
  }
  // The definition's device count is lowered only while the definition still carries its struct
  // id.
  if (d->Def && d->Def->StructID == GFBI_DEVDEF_STRUCTID) d->Def->DeviceCount--;
  d->Def = nullptr;
  TextRing_Destroy(&d->Verbose);
  free(d->Telegrams);
  const GfbiValueServices* vs = GFBI_GetValueServices();
  if (d->Name && vs) vs->FreeString(d->Name);
  free(d->Values);
  d->StructID = 0;
  free(d);
  *holder = nullptr;
  return 1;
}
