/*
 * Runs the application module over a fake world: channels become a script identifier type with an
 * expression kind that reads a channel's value and a statement kind "name <- expression;" that
 * sets it, both registered under fixed kind numbers, while declarations in the scripts' input,
 * output, parameter and channel sections create the channels. The module's dependencies are
 * lambdas over the single FakeWorld, which SetUp resets. write works as the dispatcher does: it
 * parses every item, verifies them only when none failed to parse, and executes them in chain
 * order only when every verify passed. newApp, cmd and rows need SetUp's open database and
 * initialized application table.
 */
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "AppScript.h"
#include "AppTest.h"
#include "DBInterf.h"
#include "LangRes.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "Resources.h"
#include "TestDb.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "TokenAccept.h"
#include "Tokenizer.h"

namespace {

// Fixed kind numbers under which the registration hooks are installed.
constexpr int CHANNEL_VALUE_KIND = 7, CHANNEL_STATEMENT_KIND = 1;
// -1 until the module calls the registration functions; the identifier type is registered at most
// once.
int channelType = -1, channelValueKind = -1, channelStatementKind = -1;
FakeWorld world;

// Index 0 is never a valid channel, so real channels start at 1.
bool validChannel(int i) { return i > 0 && i < static_cast<int>(world.Channels.size()); }

struct ChannelValue : Expr {
  int32_t Index;
};
struct ChannelAssign : Statement {
  int32_t Index;
  Expr* Value;
};

// On a channel name the token is left pending and the caller accepts it; otherwise it is pushed
// back and -1 lets other kinds try.
int peekChannel(Tokenizer* tok, Scope* scope) {
  int kind, type, index, v2, v3;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  if (kind == TOKEN_NAME && Scope_FindIdentifier(scope, t, &type, &index, &v2, &v3) && type == channelType)
    return index;
  Tokenizer_Reject(tok);
  return -1;
}

// Null without consuming anything when the next token is no channel, so other expression kinds can
// parse it.
Expr* valueParse(Tokenizer* tok, Scope* scope, int, int) {
  int index = peekChannel(tok, scope);
  if (index < 0) return nullptr;
  Tokenizer_Accept(tok);
  auto* n = static_cast<ChannelValue*>(ParserPrint_Alloc(tok, sizeof(ChannelValue)));
  n->StructID = EXPR_STRUCT_ID;
  n->Kind = channelValueKind;
  n->Index = index;
  return n;
}
// Reads the channel's value at interpretation time, so later assignments are seen.
double valueInterpret(Expr* e) { return world.Channels[static_cast<ChannelValue*>(e)->Index].Value; }
int valueDestroy(Expr* e) {
  free(e);
  return 1;
}
int valueSize(Expr*) { return sizeof(ChannelValue); }

// Parses "name <- expression ;"; on any failure the node is released and null returned.
Statement* assignParse(Tokenizer* tok, Scope* scope, int flags) {
  int index = peekChannel(tok, scope);
  if (index < 0) return nullptr;
  Tokenizer_Accept(tok);
  auto* n = static_cast<ChannelAssign*>(ParserPrint_Alloc(tok, sizeof(ChannelAssign)));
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
// Evaluates the expression and stores it into the channel; it reports 1 every time.
int assignInterpret(Statement* s) {
  auto* n = static_cast<ChannelAssign*>(s);
  world.Channels[n->Index].Value = Expr_Interpret(n->Value);
  return 1;
}
int assignDestroy(Statement* s) {
  auto* n = static_cast<ChannelAssign*>(s);
  int r = Expr_Destroy(n->Value);
  free(n);
  return r;
}
// The size includes the assigned expression.
int assignSize(Statement* s) { return static_cast<int>(sizeof(ChannelAssign)) + Expr_Size(static_cast<ChannelAssign*>(s)->Value); }

// "name, name;": a channel per name, found again by (application, name) on later compiles.
int declareChannels(Tokenizer* tok, Scope* scope, int app, int, int type) {
  // Example: "a, b;" declares two channels; any separator other than "," or ";" fails with 0.
  for (;;) {
    const char* name;
    if (!Accept_Name(tok, scope, &name)) return 0;
    // Looked up by application and name, so compiling the same script again reuses the channel
    // instead of appending a second one.
    int index = FindChannel(app, name);
    if (index < 0) {
      // A new channel starts with value 0 and the section's type.
      world.Channels.push_back({name, app, type, 0});
      index = static_cast<int>(world.Channels.size()) - 1;
    }
    Scope_AddIdentifier(scope, name, channelType, index, 0, 0);
    int kind;
    const char* t = Tokenizer_GetToken(tok, &kind);
    if (strcmp(t, ";") == 0) return 1;
    if (strcmp(t, ",") != 0) return 0;
  }
}

// Called by the expression module when it needs the kind; the identifier type is registered first
// so channel names can be declared.
int registerValueKind() {
  if (channelType < 0) channelType = IdentifierType_Register("CHANNEL");
  return channelValueKind = Expr_RegisterKind(valueDestroy, valueParse, valueInterpret, valueSize);
}
int registerStatementKind() {
  return channelStatementKind = Statement_RegisterKind(assignDestroy, assignParse, assignInterpret, assignSize);
}

// Runs once at static initialization so the kinds and the application's script kinds exist before
// any test.
const bool installed = [] {
  Expr_SetKindRegistration(CHANNEL_VALUE_KIND, registerValueKind);
  Statement_SetKindRegistration(CHANNEL_STATEMENT_KIND, registerStatementKind);
  Application_RegisterScriptKinds();
  return true;
}();

// Other suites of this program put the real channel kinds and declarations in place: every test
// here takes the stand-ins back.
void installDeclarations() {
  // Installed again for each test, since other suites replace these hooks.
  Expr_SetKindRegistration(CHANNEL_VALUE_KIND, registerValueKind);
  Statement_SetKindRegistration(CHANNEL_STATEMENT_KIND, registerStatementKind);
  for (int s : {APPSCRIPT_SECTION_INPUTS, APPSCRIPT_SECTION_OUTPUTS, APPSCRIPT_SECTION_PARAMETERS,
                APPSCRIPT_SECTION_CHANNELS})
    AppScript_SetDeclarationHook(s, declareChannels);
}

ApplicationDeps fakes() {
  ApplicationDeps n{};
  n.FileExists = [](int f) { return world.Files.count(f) ? 1 : 0; };
  n.GetFullPath = [](int f, char* buf, int size) {
    if (!world.Files.count(f)) return -1;
    // snprintf cuts a path longer than the buffer.
    snprintf(buf, static_cast<size_t>(size), "%s", world.Files[f].c_str());
    return 0;
  };
  // Only records non-zero file ids and chains no request items.
  n.ChainFileDelete = [](int f, PutRequestItem**) {
    if (f) world.Deleted.push_back(f);
    return 1;
  };
  n.ChannelIdentifierKind = [] { return channelType; };
  // A channel outside the list reports type 5, the same type slot 0 holds.
  n.ChannelType = [](int c) { return validChannel(c) ? world.Channels[c].Type : 5; };
  n.ChannelValue = [](int c) { return world.Channels[c].Value; };
  n.ChannelSetValue = [](int c, double v) {
    world.Channels[c].Value = v;
    return 1;
  };
  n.ChannelIsValid = [](int c) { return validChannel(c) ? 1 : 0; };
  n.ChannelResetAppValues = [](int app) {
    for (auto& c : world.Channels)
      if (c.App == app) c.Value = 0;
  };
  n.AlarmOwnerApp = [](int a) { return world.AlarmApps.count(a) ? world.AlarmApps[a] : -1; };
  n.AlarmAcknowledge = [](int a, const char* sign, int withUser) {
    world.Acked.push_back(std::to_string(a) + ":" + sign + ":" + std::to_string(withUser));
    return 1;
  };
  // -1 when there are no links.
  n.ConnectionLastIndex = [] { return static_cast<int>(world.Links.size()) - 1; };
  n.ConnectionChannelApps = [](int c, int* s, int* t) {
    *s = world.Links[static_cast<size_t>(c)].first;
    *t = world.Links[static_cast<size_t>(c)].second;
    return 1;
  };
  // The fake links change without telling anyone: never keep a run order.
  n.LinkGeneration = [] {
    // Counts up on every call, so no two calls give the same generation.
    static unsigned calls;
    return ++calls;
  };
  n.AlarmLogAddAppEntry = [](int app, const char* id, const char* text) {
    // A null id is written as "-".
    world.LogEntries.push_back(std::to_string(app) + ":" + (id ? id : "-") + ":" + text);
    return 1;
  };
  return n;
}

}  // namespace

FakeWorld& World() { return world; }

// Linear search from 1; the first match wins.
int FindChannel(int app, const std::string& name) {
  for (size_t i = 1; i < world.Channels.size(); i++)
    if (world.Channels[i].App == app && world.Channels[i].Name == name) return static_cast<int>(i);
  return -1;
}

void AppFixture::SetUp() {
  installDeclarations();
  world = FakeWorld{};
  // Slot 0 is filled so channel indexes start at 1, matching validChannel.
  world.Channels.push_back({"", 0, 5, 0});
  // An empty database file in the test root is created before the database is opened.
  root.write("/usr/local/var/pbank.sqlite3", "");
  ASSERT_EQ(DBInterf_Open(DBINTERF_PARBANK), 0);
  // The file resources' table, which the application table's upgrade reads.
  ASSERT_EQ(DBInterf_Exec(DBInterf_GetDb(DBINTERF_PARBANK), "CREATE TABLE FILERES (i INTEGER, FileName TEXT)"), 0);
  LangRes_CheckTableHandler();
  ParBank_ResetRegistry();
  // System access context, so the fixture's requests are not limited by user rights.
  PBAccess_SetContext(PB_ACCESS_SYSTEM, 0, "en", "admin");
  ASSERT_GE(Application_Init(), 0);
  ApplicationDeps n = fakes();
  // Dependencies are set after Init and before the table check and data handler start.
  Application_SetDeps(&n);
  ASSERT_EQ(Application_CheckTableHandler(), 0);
  Application_InitDataHandler();
}

void AppFixture::TearDown() {
  // Frees every application slot, taken or not.
  for (int i = 1; i <= APPLICATION_MAX; i++) Application_Free(i);
  Application_SetDeps(nullptr);
  PBReqCommon_ResetPools();
  EXPECT_EQ(DBInterf_Close(DBINTERF_PARBANK), 0);
}

std::vector<int> AppFixture::write(const std::string& body) {
  PBReqCommon_ResetPools();
  std::string text = "{" + body + "}";
  Tokenizer* tok = Tokenizer_CreateFromBuff("Request", text.c_str(), static_cast<int>(text.size()));
  Tokenizer_SetBracesAsSymbols(tok);
  int kind;
  // Consumes the outer "{".
  Tokenizer_GetToken(tok, &kind);
  std::vector<PutRequestItem*> items;
  for (;;) {
    const char* t = Tokenizer_PeekToken(tok, &kind);
    // Peeked then pushed back, so the parser reads the token again itself.
    Tokenizer_Reject(tok);
    if (!t || strcmp(t, "}") == 0 || kind == TOKEN_END) break;
    int status;
    PutRequestItem* item = Application_PutParser(tok, &status);
    if (!item) break;
    // A parser may return a chain of items; all of them are collected in order.
    for (; item; item = item->Next) items.push_back(item);
    // A non-zero status stops parsing once that item's chain is collected.
    if (status != 0) break;
  }
  Tokenizer_Destroy(tok);
  std::vector<int> codes;
  bool failed = false;
  // Any item that failed to parse blocks verification of all items; their codes are the parse
  // codes.
  for (PutRequestItem* item : items) failed |= item->ResultCode != 0;
  for (PutRequestItem* item : items) {
    int code = item->ResultCode;
    // After the first failed verify, later items are not verified and keep their parse codes.
    if (!failed && item->PutVerify(item, &code) != 0) failed = true;
    codes.push_back(code);
  }
  // On failure the answer is the verify-phase codes and nothing runs.
  if (failed) return codes;
  codes.clear();
  for (PutRequestItem* item : items) {
    int code = 0;
    // Any verb not named here is executed as a restore.
    PutCallback cb = item->Verb == PB_VERB_NEW             ? item->PutNew
                     : item->Verb == PB_VERB_DELETE        ? item->PutDelete
                     : item->Verb == PB_VERB_CMD           ? item->PutCmd
                     : item->Verb == PB_VERB_EDIT          ? item->PutEdit
                     : item->Verb == PB_VERB_TEMPLATE_NEW  ? item->PutTemplateNew
                     : item->Verb == PB_VERB_TEMPLATE_EDIT ? item->PutTemplateEdit
                                                           : item->PutRestore;
    cb(item, &code);
    codes.push_back(code);
    // Keeps the index of the last NEW or TEMPLATE_NEW so newApp can return it.
    if (item->Verb == PB_VERB_NEW || item->Verb == PB_VERB_TEMPLATE_NEW) lastNew = item->Index;
  }
  return codes;
}

int AppFixture::cmd(int index, const std::string& command, const std::string& extra) {
  auto codes = write("CMD APPLICATION(" + std::to_string(index) + "){Cmd=\"" + command + "\";" + extra + "}");
  // -1 unless the request produced exactly one item.
  return codes.size() == 1 ? codes[0] : -1;
}

int AppFixture::newApp(int parent, const std::string& identifier, const std::string& script) {
  int file = 0;
  if (!script.empty()) {
    file = nextFile++;
    // Each script file gets its own resource number and a path under the test root, recorded for
    // FileExists and GetFullPath.
    std::string abs = "/usr/local/www/default/files/applications/app" + std::to_string(file) + ".ups";
    root.write(abs, script);
    world.Files[file] = root.path(abs);
  }
  // Without an identifier the field is left out, while Name is still given, empty.
  std::string id = identifier.empty() ? "" : "Identifier=\"" + identifier + "\";";
  auto codes = write("NEW APPLICATION{" + id + "ParentApp=" + std::to_string(parent) + ";ScriptType=1;Name=\"" +
                     identifier + "\";ScriptFileRes=" + std::to_string(file) + ";}");
  // A successful NEW answers exactly one code, 0.
  EXPECT_EQ(codes, std::vector<int>{0});
  return lastNew;
}

std::string AppFixture::rows(const std::string& sql) {
  return TestDb_Rows(DBInterf_GetDb(DBINTERF_PARBANK), sql);
}
