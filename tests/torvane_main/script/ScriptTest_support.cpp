/*
 * Supplies test doubles for the parts of the application engine that the script core expects: a
 * channel value, a channel assignment, a BREAKPOINT statement, the channel declaration sections,
 * the channel services used by collections, and an application table. A static initializer
 * installs the kind registrations and declaration hooks before any test parses. Channel state
 * lives in file-level arrays indexed in declaration order, and channelNames maps each name to its
 * index. TestApp resets that state, installs the host and services, compiles a script at
 * application index 2 and registers it in apps. TestEval parses, runs and frees one expression
 * over a fresh scope.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unistd.h>

#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptHost.h"
#include "ScriptNode.h"
#include "ScriptServices.h"
#include "ScriptTest.h"
#include "TestRoot.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// These are the registration slots handed to the core. The kind numbers the nodes actually carry
// are the ones returned by registration, which are stored in the variables below.
constexpr int CHANNEL_VALUE_KIND = 7, CHANNEL_STATEMENT_KIND = 1, BREAKPOINT_KIND = 15;
constexpr int TEST_APP_INDEX = 2;

double channels[64];
int channelTypes[64];
std::map<std::string, int> channelNames;
// Each stays -1 until the core calls the matching registration callback.
int channelType = -1, channelValueKind = -1, channelStatementKind = -1, breakpointKind = -1;
// The table is indexed by application index, and app_Lookup allows only 0 to 7.
AppScript* apps[8];

struct ChannelValue : Expr {
  int32_t Index;
};
struct ChannelAssign : Statement {
  int32_t Index;
  Expr* Value;
};
struct Breakpoint : Statement {
  int32_t AppIndex;
};

// The result is the channel index when the next token is a name declared with channelType. The
// token then stays pending, and the caller must call Tokenizer_Accept. Any other token is put back
// and -1 is returned, so other kinds can try to parse it.
int channel_Peek(Tokenizer* tok, Scope* scope) {
  int kind, type, index, v2, v3;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (kind == TOKEN_NAME && Scope_FindIdentifier(scope, t, &type, &index, &v2, &v3) && type == channelType)
    return index;
  Tokenizer_Reject(tok);
  return -1;
}

Expr* channelValue_Parse(Tokenizer* tok, Scope* scope, int, int) {
  int index = channel_Peek(tok, scope);
  if (index < 0) return nullptr;
  Tokenizer_Accept(tok);
  auto* n = static_cast<ChannelValue*>(ParserPrint_Alloc(tok, sizeof(ChannelValue)));
  if (!n) return nullptr;
  *n = {};
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = channelValueKind;
  n->Index = index;
  return n;
}
// The channel is read at run time, so values written later by assignments or TestChannel_Set are
// seen.
double channelValue_Interpret(Expr* e) { return channels[static_cast<ChannelValue*>(e)->Index]; }
int channelValue_Destroy(Expr* e) {
  free(e);
  return 1;
}
// Only the node itself is counted, because a channel value has no children.
int channelValue_Size(Expr*) { return sizeof(ChannelValue); }

// "<-", an expression and ";" for one channel.
Statement* channelAssign_Make(Tokenizer* tok, Scope* scope, int flags, int index) {
  auto* n = static_cast<ChannelAssign*>(ParserPrint_Alloc(tok, sizeof(ChannelAssign)));
  if (!n) return nullptr;
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = channelStatementKind;
  n->Index = index;
  if (Accept_Keyword(tok, "<-") && (n->Value = Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, flags)) &&
      Accept_Keyword(tok, ";"))
    return n;
  if (n->Value) Expr_Destroy(n->Value);
  free(n);
  return nullptr;
}
Statement* channelAssign_Parse(Tokenizer* tok, Scope* scope, int flags) {
  int index = channel_Peek(tok, scope);
  if (index < 0) return nullptr;
  Tokenizer_Accept(tok);
  return channelAssign_Make(tok, scope, flags, index);
}
// The return value 1 lets the run continue. BREAKPOINT returns 2 to stop it.
int channelAssign_Interpret(Statement* s) {
  auto* n = static_cast<ChannelAssign*>(s);
  channels[n->Index] = Expr_Interpret(n->Value);
  return 1;
}
int channelAssign_Destroy(Statement* s) {
  auto* n = static_cast<ChannelAssign*>(s);
  // The results are multiplied, so a failure in either the expression or the rest of the statement
  // list gives 0.
  int r = Expr_Destroy(n->Value) * Statement_Destroy(n->Next);
  free(n);
  return r;
}
int channelAssign_Size(Statement* s) {
  auto* n = static_cast<ChannelAssign*>(s);
  // The size counts this node, its expression and every following statement through Next,
  // recursively.
  return static_cast<int>(sizeof(ChannelAssign)) + Expr_Size(n->Value) + Statement_Size(n->Next);
}

// BREAKPOINT; stops a debug run: the statement behind it is where the next debug run goes on.
Statement* breakpoint_Parse(Tokenizer* tok, Scope* scope, int) {
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (strcmp(t, "BREAKPOINT") != 0) {
    Tokenizer_Reject(tok);
    return nullptr;
  }
  Tokenizer_Accept(tok);
  // The keyword has already been accepted, so a missing ";" fails without putting it back.
  if (!Accept_Keyword(tok, ";")) return nullptr;
  auto* n = static_cast<Breakpoint*>(ParserPrint_Alloc(tok, sizeof(Breakpoint)));
  n->StructID = STATEMENT_STRUCT_ID;
  n->Kind = breakpointKind;
  // The application index is taken from the scope's environment at parse time, and interpret uses
  // it to find the right app in apps.
  n->AppIndex = Scope_GetEnvironment(scope)->AppIndex;
  return n;
}
int breakpoint_Interpret(Statement* s) {
  AppScript* app = apps[static_cast<Breakpoint*>(s)->AppIndex];
  // Outside a debug run the breakpoint does nothing and the run continues.
  if (!app->Debug) return 1;
  app->ResumeStatement = s->Next;
  // The return value 2 stops the run, and ResumeStatement remembers the statement after the
  // breakpoint so the next debug run starts there.
  return 2;
}
int breakpoint_Destroy(Statement* s) {
  int r = Statement_Destroy(s->Next);
  free(s);
  return r;
}
int breakpoint_Size(Statement* s) { return static_cast<int>(sizeof(Breakpoint)) + Statement_Size(s->Next); }

// INPUTS and the other channel sections: "name, name, ...;".
int channel_Declaration(Tokenizer* tok, Scope* scope, int, int, int type) {
  for (;;) {
    const char* name;
    if (!Accept_Name(tok, scope, &name)) return 0;
    // Indexes follow declaration order across all sections. For example, with "a, b;" a gets 0 and
    // b gets 1.
    int index = static_cast<int>(channelNames.size());
    channelNames[name] = index;
    channelTypes[index] = type;
    // The name is entered in the scope with channelType, which is what channel_Peek looks for.
    Scope_AddIdentifier(scope, name, channelType, index, 0, 0);
    int kind;
    const char* t = Tokenizer_GetToken(tok, &kind);
    if (strcmp(t, ";") == 0) return 1;
    if (strcmp(t, ",") != 0) {
      // Any token other than ";" or "," ends the declaration with an error.
      ParserPrint_Error(tok, t, "Expected ';' or ','.");
      return 0;
    }
  }
}

// The channel services that collections use, over the channels above.
bool channel_Valid(int c) { return c >= 0 && c < static_cast<int>(channelNames.size()); }
// The entries in order: the channel identifier type, a channel's declared type (5 for an invalid
// index), a read (value 0 and result 0 when invalid), a write, a value node built without a
// tokenizer, and the assignment parser.
const ScriptChannelServices testChannels = {
    [] { return channelType; },
    [](int c) { return channel_Valid(c) ? channelTypes[c] : 5; },
    [](int c, double* v) {
      *v = channel_Valid(c) ? channels[c] : 0;
      return channel_Valid(c) ? 1 : 0;
    },
    [](int c, double v) {
      // A write is refused for an invalid index or a channel declared with type 2.
      if (!channel_Valid(c) || channelTypes[c] == 2) return 0;
      channels[c] = v;
      return 1;
    },
    [](int c) -> Expr* {
      // calloc zero-fills, so the base fields that are not set here start empty.
      auto* n = static_cast<ChannelValue*>(calloc(1, sizeof(ChannelValue)));
      n->StructID = EXPR_STRUCT_ID;
      n->Kind = channelValueKind;
      n->Index = c;
      return n;
    },
    channelAssign_Make,
};

AppScript* app_Lookup(int index) { return index >= 0 && index < 8 ? apps[index] : nullptr; }

// Put in place before anything parses, as the application engine does at its start.
const bool installed = [] {
  // The identifier type is registered before the value kind, because channel_Peek compares
  // identifiers against channelType.
  Expr_SetKindRegistration(CHANNEL_VALUE_KIND, [] {
    channelType = IdentifierType_Register("CHANNEL");
    return channelValueKind =
               Expr_RegisterKind(channelValue_Destroy, channelValue_Parse, channelValue_Interpret, channelValue_Size);
  });
  Statement_SetKindRegistration(CHANNEL_STATEMENT_KIND, [] {
    return channelStatementKind = Statement_RegisterKind(channelAssign_Destroy, channelAssign_Parse,
                                                         channelAssign_Interpret, channelAssign_Size);
  });
  Statement_SetKindRegistration(BREAKPOINT_KIND, [] {
    // BREAKPOINT becomes a reserved word, so a script cannot use it as an identifier.
    Script_AddReservedWord("BREAKPOINT", 0);
    return breakpointKind =
               Statement_RegisterKind(breakpoint_Destroy, breakpoint_Parse, breakpoint_Interpret, breakpoint_Size);
  });
  // All four sections share one hook, and the type argument that the hook receives is stored per
  // channel.
  for (int s : {APPSCRIPT_SECTION_INPUTS, APPSCRIPT_SECTION_OUTPUTS, APPSCRIPT_SECTION_PARAMETERS,
                APPSCRIPT_SECTION_CHANNELS})
    AppScript_SetDeclarationHook(s, channel_Declaration);
  // The value itself is not used. Initializing it makes the lambda run during static
  // initialization.
  return true;
}();

}  // namespace

double TestChannel_Get(const std::string& name) {
  auto it = channelNames.find(name);
  // An undeclared name gives NaN rather than 0.
  return it == channelNames.end() ? NAN : channels[it->second];
}

void TestChannel_Set(const std::string& name, double value) {
  auto it = channelNames.find(name);
  // An undeclared name is ignored.
  if (it != channelNames.end()) channels[it->second] = value;
}

std::map<std::string, double> TestChannel_GetAll() {
  std::map<std::string, double> all;
  // The result is ordered by channel name because it is a std::map.
  for (const auto& [name, index] : channelNames) all[name] = channels[index];
  return all;
}

TestApp::TestApp(const ScriptDeviceServices* devices) {
  // Each app starts with no channel names and all values zero, so indexes restart at 0.
  channelNames.clear();
  memset(channels, 0, sizeof channels);
  ScriptHost host{};
  // Only GetAppScript is set, so CALL and BREAKPOINT find their scripts through app_Lookup. All
  // other host callbacks stay zero.
  host.GetAppScript = app_Lookup;
  ScriptHost_Set(&host);
  ScriptServicesDeps deps{};
  deps.Channels = testChannels;
  // Bus devices are installed only when the caller passes them.
  if (devices) deps.Devices = *devices;
  ScriptServices_SetDeps(&deps);
  ParserPrint_SetBufferSize(msg, sizeof msg);
}

TestApp::~TestApp() {
  ParserPrint_SetBuffer(nullptr);
  // The script is removed from the table before it is destroyed, so app_Lookup cannot return a
  // freed script.
  apps[TEST_APP_INDEX] = nullptr;
  if (script) AppScript_Destroy(script);
  // The temporary file written by compileText is deleted here.
  if (!tmp.empty()) unlink(tmp.c_str());
  // The bus devices given to this app go with it; the test channels stay for whatever runs next.
  ScriptServicesDeps deps{};
  deps.Channels = testChannels;
  ScriptServices_SetDeps(&deps);
}

int TestApp::compile(const std::string& p) {
  path = p;
  // -100 marks a failed creation, as distinct from the result of AppScript_Parse. The script is
  // registered in apps only after creation succeeds.
  script = AppScript_Create(path.c_str(), TEST_APP_INDEX);
  if (!script) return -100;
  apps[TEST_APP_INDEX] = script;
  return AppScript_Parse(script, 0);
}

int TestApp::compileText(const std::string& text) {
  // mkstemp replaces the XXXXXX in place, so name becomes the path of the new file.
  char name[] = "/tmp/tvscript.XXXXXX";
  int fd = mkstemp(name);
  // A failed open or a short write gives -100, the same code used for a failed creation.
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -100;
  close(fd);
  // The path is kept so the destructor can unlink the file.
  tmp = name;
  return compile(tmp);
}

int TestApp::compileFixture(const std::string& name) {
  return compile(TestSourceDir() + "/tests/torvane_main/script/fixtures/" + name);
}

double TestApp::var(const std::string& executable, int index) const {
  // Executables are searched by name. NaN is returned when no executable matches, it has no
  // locals, or the index is not below VarCount.
  for (int i = 0; script && i < script->ExecutableCount; i++) {
    ScriptExecutable* exe = script->Executables[i];
    if (executable == exe->Name && exe->Local && index < exe->Local->VarCount) return exe->Local->Vars[index];
  }
  return NAN;
}

double TestEval(const std::string& text, bool* ok, std::string* messages) {
  AppScript_Init();
  char msg[1024] = "";
  ParserPrint_SetBufferSize(msg, sizeof msg);
  Scope* scope = Scope_Create();
  // The environment uses the test app index, so nodes that read the environment's AppIndex, such
  // as BREAKPOINT, refer to the test slot.
  Environment* env = Environment_Create(TEST_APP_INDEX);
  Scope_SetEnvironment(scope, env);
  Tokenizer* tok = Tokenizer_CreateFromBuff("expr", text.data(), static_cast<int>(text.size()));
  Expr* e = tok ? Expr_Parse(tok, scope, EXPR_PRECEDENCE_ALL, 0) : nullptr;
  // A parsed expression is interpreted even when tokens remain after it. ok reports that case
  // separately.
  double v = e ? Expr_Interpret(e) : NAN;
  int kind = 0;
  // The token after the parsed expression is inspected. For "1 e3" the parse stops after 1, so the
  // result is 1 but ok is false.
  const char* rest = e ? Tokenizer_PeekToken(tok, &kind) : nullptr;
  if (ok) *ok = e && kind == TOKEN_END && !*rest;  // the whole text was the expression
  if (e) Expr_Destroy(e);
  // The messages are copied before the buffer is detached below.
  if (messages) *messages = msg;
  Tokenizer_Destroy(tok);
  Scope_Destroy(scope);
  Environment_Destroy(env);
  ParserPrint_SetBuffer(nullptr);
  return v;
}
