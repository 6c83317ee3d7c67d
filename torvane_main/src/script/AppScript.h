// The compiled form of one application script (".ups"): its declarations, constants and the
// ROUTINE and SUBROUTINE executables, run once per tick by the application engine.
//
//   APPLICATION name
//     sections: INPUTS, OUTPUTS, PARAMETERS, CHANNELS, CURVES, CALENDARS, ALARMGROUPS,
//               SUBAPPLICATIONS (declarations read by their owners' hooks), CONSTANTS, SUBVALUES
//     blocks:   ROUTINE / SUBROUTINE name [ALIAS ...] [VAR ...] BEGIN statements END;
//               GROUP ... END;  COLLECTION ... END;
//     (sections and blocks may alternate)
//   END APPLICATION;
//
// Names are bound while compiling: a run does no look-ups and no allocation.
#pragma once

#include <cstdint>

struct Environment;
struct Group;
struct LocalEnvironment;
struct Scope;
struct ScriptMemChain;
struct ScriptMemPool;
struct RunStep;
struct Statement;
struct TextRing;
struct Tokenizer;

constexpr uint32_t APPSCRIPT_STRUCT_ID = 0x41505053;          // "APPS"
constexpr uint32_t SCRIPTEXECUTABLE_STRUCT_ID = 0x53457865;   // "SExe"

constexpr int APPSCRIPT_MAX_EXECUTABLES = 507;
constexpr int APPSCRIPT_MAX_GROUPS = 507;
constexpr int APPSCRIPT_MAX_COLLECTIONS = 32;
constexpr int APPSCRIPT_MAX_CONSTANTS = 255;
constexpr int APPSCRIPT_PRINT_SIZE = 2048;
constexpr int APPSCRIPT_NAME_SIZE = 64;
// The compiled size above which a script is refused, and the largest script file that is read:
// far above any real application, far below what the board can spare for one.
constexpr int APPSCRIPT_MAX_COMPILED_SIZE = 4 * 1024 * 1024;

struct ScriptExecutable {
  uint32_t StructID;
  int32_t Kind;
  int32_t Subroutine;       // 0 ROUTINE, 1 SUBROUTINE
  LocalEnvironment* Local;  // the VAR block, owned; none without a VAR section
  Statement* Statements;    // the body, owned
  bool StatementsValid;     // Statement_ListValid of the body, after its parse
  RunStep* Steps;           // of a valid body, owned
  char Name[APPSCRIPT_NAME_SIZE];
};

struct AppScript {
  uint32_t StructID;
  const char* ScriptPath;  // the caller's text; valid while the script is parsed and sized
  char AppName[APPSCRIPT_NAME_SIZE];
  int32_t AppIndex;
  int32_t Debug;           // 1 during a debug run; read by BREAKPOINT
  TextRing* PrintText;     // output of PRINT
  ScriptMemChain* Nodes;   // the compiled nodes, given back as a whole
  Statement* ResumeStatement;  // where the next debug run goes on
  int32_t BreakpointExecutable;
  Scope* AppScope;         // every name of the application; the environment is attached
  int32_t ExecutableCount;
  ScriptExecutable** Executables;  // ExecutableCount entries and an empty slot, inside ExecutablePool
  ScriptMemPool* ExecutablePool;
  int32_t ConstantCount;
  double* Constants;
  int32_t GroupCount;
  Group** Groups;
  ScriptMemPool* GroupPool;
  int32_t Collections[APPSCRIPT_MAX_COLLECTIONS];
  int32_t CollectionCount;
  Environment* Env;
};

AppScript* AppScript_Create(const char* scriptPath, int appIndex);
// 1 compiled; 0 parse error (see the parser messages), also for a script file or a compiled
// script above the compiled-size limit; -1 the file could not be read; -2 no script; -3 not a
// script. With create set the declaration hooks create what is missing.
int AppScript_Parse(AppScript* script, int create);
// mode 0: every ROUTINE once; mode 1: a debug run that stops at a breakpoint (result 2) and goes
// on behind it at the next debug run. 0 when a routine failed, for another mode or a bad script.
int AppScript_Run(AppScript* script, int mode);
int AppScript_Destroy(AppScript* script);
int AppScript_Size(AppScript* script);
// Sets the compiled-size limit of the compiles that follow (0 or less: the default); gives the
// limit that was set before.
int AppScript_SetMaxCompiledSize(int bytes);
// Fills the node-kind registries and reserves the words of the application grammar; once.
void AppScript_Init();
// 1 INPUTS .. 10 SUBAPPLICATIONS (exact case), else 0.
int AppScript_SectionKeyword(const char* word);

// The declaration hooks that read one declaration of a section; each enters the names it reads
// in the scope and gives 1, or 0 after reporting an error. The subsystems that own the sections
// (application engine, alarms, schedules) install their parsers at start; a section without one
// accepts no declaration. Another hook can be put in a section's place (none: the owner's again).
enum AppScriptSection {
  APPSCRIPT_SECTION_NONE, APPSCRIPT_SECTION_INPUTS, APPSCRIPT_SECTION_OUTPUTS, APPSCRIPT_SECTION_PARAMETERS,
  APPSCRIPT_SECTION_CURVES, APPSCRIPT_SECTION_CALENDARS, APPSCRIPT_SECTION_CHANNELS, APPSCRIPT_SECTION_SUBVALUES,
  APPSCRIPT_SECTION_ALARMGROUPS, APPSCRIPT_SECTION_CONSTANTS, APPSCRIPT_SECTION_SUBAPPLICATIONS
};
// channelType is that of the channel sections (3 inputs, 4 outputs, 2 parameters, 0 channels).
using AppScriptDeclarationHook = int (*)(Tokenizer* tok, Scope* scope, int appIndex, int create, int channelType);
int AppScript_SetDeclarationHook(int section, AppScriptDeclarationHook hook);
// 1, or 0 for a section without declarations.
int AppScript_SetSectionOwner(int section, AppScriptDeclarationHook owner);

// Executables: ROUTINE and SUBROUTINE blocks (the only executable kind).
using ExecutableDestroyFn = int (*)(ScriptExecutable*);
using ExecutableParseFn = ScriptExecutable* (*)(Tokenizer*, Scope*, int contextFlags);
using ExecutableInterpretFn = int (*)(ScriptExecutable*);
using ExecutableSizeFn = int (*)(ScriptExecutable*);
int ScriptExecutable_RegisterKind(ExecutableDestroyFn destroy, ExecutableParseFn parse,
                                  ExecutableInterpretFn interpret, ExecutableSizeFn size);
void ScriptExecutable_InitKinds();
ScriptExecutable* ScriptExecutable_Parse(Tokenizer* tok, Scope* scope, int contextFlags);
int ScriptExecutable_Interpret(ScriptExecutable* exe);
int ScriptExecutable_Destroy(ScriptExecutable* exe);
int ScriptExecutable_Size(ScriptExecutable* exe);

ScriptExecutable* ScriptExecutableRoutine_Parse(Tokenizer* tok, Scope* scope, int contextFlags);
int ScriptExecutableRoutine_Interpret(ScriptExecutable* exe);
int ScriptExecutableRoutine_IsRoutine(ScriptExecutable* exe);
const char* ScriptExecutableRoutine_GetName(ScriptExecutable* exe);
int ScriptExecutableRoutine_GetSubroutineType();
int ScriptExecutableRoutine_RegisterKind();
// The CALL(subroutine); statement kind.
int ScriptExecutableRoutine_Statement_Interpret(Statement* s);
int ScriptExecutableRoutine_RegisterStatementKind();

// The constant expression kind (a name declared in CONSTANTS) and the identifier type of constants.
int ScriptConstant_RegisterKind();
int ScriptConstant_GetIdentifierType();
