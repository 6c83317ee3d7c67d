/*
 * Backs ResFixture by hooking up the resource types once at load time and faking the application
 * module with a small table of valid and running indexes. It starts the bank by registering the
 * channel, curve and any extra types, then checking tables and loading data. SetUp opens the
 * database, installs the fake application queries and the request harness, and restores the real
 * script declaration hooks before starting. restart() empties the tables and runs the same start
 * again. The script helper compiles a text through a temporary file and returns the compiler's
 * messages.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "AppScript.h"
#include "Channel.h"
#include "ChannelDeps.h"
#include "Curve.h"
#include "DBInterf.h"
#include "LangRes.h"
#include "PBInterf.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PBReqReply.h"
#include "ParBank.h"
#include "Resources.h"
#include "TestDb.h"
#include "ParserPrint.h"
#include "RequestHarness.h"
#include "ResTest.h"
#include "ShowResDef.h"
#include "ResourceType.h"
#include "ResourcesConnect.h"
#include "ScriptNode.h"
#include "Tokenizer.h"
#include "WholeBank.h"

namespace {

// The types fill the bank's and the script's hooks once, as the program does at start.
const bool testRes_Connected = [] {
  // Runs during static initialisation, so the connection happens once per program, before any
  // test.
  Resources_Connect();
  return true;
}();

// Indexed by application 0 to 7. SetUp sets 3 running and 4 stopped before every test; other
// entries keep whatever TestApps_SetRunning last gave them.
bool appRunning[8] = {false, true, false, true, false};

int testApps_IndexStatus(int index) {
  // Indexes 1, 3 and 4 are valid (0), any other index in 1..512 answers 1, and anything outside
  // answers -2. For example 2 gives 1 and 513 gives -2.
  if (index < 1 || index > 512) return -2;
  return index == 1 || index == 3 || index == 4 ? 0 : 1;
}
// An application lies only under itself or under the root, and only when the ancestor is valid. So
// (3,1) and (3,3) are true, while (3,4) and (2,2) are false.
int testApps_IsInSubtree(int app, int ancestor) { return testApps_IndexStatus(ancestor) == 0 && (app == ancestor || ancestor == 1); }
int testApps_IsRunning(int index) { return index >= 0 && index < 8 && appRunning[index]; }
int testApps_PrintTemplatePath(int app, int, char* buffer, size_t room) {
  // App 3 yields "Root.App3" in quotes. A negative or truncating snprintf result answers -1,
  // otherwise the length written.
  int n = snprintf(buffer, room, "\"Root.App%d\"", app);
  return n < 0 || static_cast<size_t>(n) >= room ? -1 : n;
}
int testApps_ResolveTemplatePath(const char** cursor) {
  int app = 0, n = 0;
  // %n is stored only once the literal dot has matched. So "Root.App3" without a dot leaves n at 0
  // and answers -1. "Root.App3.Chan" moves the cursor past "Root.App3." and answers 3.
  if (sscanf(*cursor, "Root.App%d.%n", &app, &n) != 1 || n == 0) return -1;
  *cursor += n;
  return app;
}
int testApps_GetAppNamePath(int index, char* out, int, const char*) {
  if (testApps_IndexStatus(index) != 0) return -1;
  // The root gets an empty name and length 0. Other valid indexes get "App<n>" and its length; the
  // room argument is not consulted.
  return index == 1 ? (*out = '\0', 0) : sprintf(out, "App%d", index);
}
int testApps_ParseAppIndex(Tokenizer* tok, PutValue* value) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  // Accepts only "=", an integer and ";" in that order, answering 1. Any other token sequence
  // answers 0.
  if (!t || strcmp(t, "=") != 0 || !PBReqCommon_ParseInteger(tok, &value->Value.Int)) return 0;
  t = Tokenizer_GetToken(tok, &kind);
  return t && strcmp(t, ";") == 0;
}


// Stays in force for every later start, including restarts, until ResTest_SetExtraTypes sets it
// again.
void (*testRes_ExtraTypes)() = nullptr;

void testRes_Start() {
  ParBank_Reset();
  ParBank_ResetRegistry();
  LangRes_CheckTableHandler();
  Channel_Init();
  Curve_Init();
  // Extra types register before the table check and the load, so their tables and data are
  // included.
  if (testRes_ExtraTypes) testRes_ExtraTypes();
  ParBank_CheckAllTables();
  ParBank_InitAllData();
}

}  // namespace

void TestApps_SetRunning(int app, bool running) { appRunning[app] = running; }
void ResTest_SetExtraTypes(void (*init)()) { testRes_ExtraTypes = init; }

void ResFixture::SetUp() {
  root.write("/usr/local/var/pbank.sqlite3", "");
  ASSERT_EQ(DBInterf_Open(DBINTERF_PARBANK), 0);
  db = DBInterf_GetDb(DBINTERF_PARBANK);
  // Static, so the table handed to ResourceApp_Set outlives SetUp.
  static const ResourceAppQueries apps = {testApps_IndexStatus,       testApps_IsInSubtree,
                                          testApps_IsRunning,         testApps_PrintTemplatePath,
                                          testApps_ResolveTemplatePath, testApps_GetAppNamePath,
                                          testApps_ParseAppIndex};
  ResourceApp_Set(&apps);
  appRunning[3] = true;
  appRunning[4] = false;
  RequestHarness::Install();
  PBAccess_SetContext(100, 0, "en", "tester");
  PBReqCommon_InitPool();  // made at start-up by the program
  // Other suites of this program stand in for the channel declarations; here the real ones read them.
  for (int section : {APPSCRIPT_SECTION_INPUTS, APPSCRIPT_SECTION_OUTPUTS, APPSCRIPT_SECTION_PARAMETERS,
                      APPSCRIPT_SECTION_CHANNELS, APPSCRIPT_SECTION_CURVES})
    AppScript_SetDeclarationHook(section, nullptr);
  testRes_Start();
}

// Types are shut down before the bank and registry are reset. The fake application queries and
// bank hooks are removed before the database closes.
void ResFixture::TearDown() {
  Channel_Shutdown();
  Curve_Shutdown();
  ShowResDef_Shutdown();
  ParBank_Reset();
  ParBank_ResetRegistry();
  ResourceApp_Set(nullptr);
  ParBank_SetHooks(nullptr);
  EXPECT_EQ(DBInterf_Close(DBINTERF_PARBANK), 0);
}

void ResTest_StopWholeBank() { WholeBank::Stop(); }

void ResFixture::restart() {
  Channel_Init();  // empties the tables
  Curve_Init();
  testRes_Start();
}

std::string ResFixture::write(const std::string& text) { return RequestHarness::Write(text); }

std::string ResFixture::codes(const std::string& reply) { return RequestHarness::Codes(reply); }

std::string ResFixture::read(const std::string& text, int mode) { return RequestHarness::Read(text, mode); }

void ResFixture::exec(const std::string& sql) { ASSERT_EQ(DBInterf_Exec(db, sql.c_str()), SQLITE_OK) << sql; }

std::string ResFixture::rows(const std::string& sql) {
  return TestDb_Rows(db, sql);
}

bool TestScript_KindsAreReal() {
  AppScript_Init();
  Expr* e = Channel_ExprVal_Create(1);
  // Real when creation gives a node whose Kind is not negative; the node is released with free.
  bool real = e && e->Kind >= 0;
  free(e);
  return real;
}

AppScript* TestScript_Compile(const std::string& text, int app, int create, int* result, std::string* messages) {
  AppScript_Init();
  // Static, so each call overwrites the messages of the one before.
  static char msg[4096];
  msg[0] = '\0';
  ParserPrint_SetBufferSize(msg, sizeof msg);
  char name[] = "/tmp/tvchn.XXXXXX";
  int fd = mkstemp(name);
  AppScript* script = nullptr;
  *result = -100;
  if (fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    close(fd);
    script = AppScript_Create(name, app);
    *result = script ? AppScript_Parse(script, create) : -100;
  }
  unlink(name);
  ParserPrint_SetBuffer(nullptr);
  if (messages) *messages = msg;
  return script;
}
