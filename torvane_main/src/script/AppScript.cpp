// The application script: compiling the top-level grammar and running the compiled routines.
#include "AppScript.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <mutex>

#include "Collection.h"
#include "Group.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptMemPool.h"
#include "ScriptNode.h"
#include "TextRing.h"
#include "TokenAccept.h"
#include "Tokenizer.h"
#include "ScriptWords.h"

namespace {

// The executable and group arrays: their entries and one empty slot behind the last, so a
// pool takes exactly the limit whatever the size of a pointer.
constexpr size_t APPSCRIPT_SLOT = sizeof(void*);
constexpr size_t APPSCRIPT_EXECUTABLE_POOL = SCRIPTMEMPOOL_HEADER + (APPSCRIPT_MAX_EXECUTABLES + 1) * APPSCRIPT_SLOT;
constexpr size_t APPSCRIPT_GROUP_POOL = SCRIPTMEMPOOL_HEADER + (APPSCRIPT_MAX_GROUPS + 1) * APPSCRIPT_SLOT;

// A section whose owner has not installed its parser: no declaration in it is accepted.
int appScript_NoOwner(Tokenizer*, Scope*, int, int, int) { return 0; }

struct SectionDef {
  const char* Word;
  bool Declarations;  // false: CONSTANTS (read here) and SUBVALUES (nothing to read)
  int ChannelType;
  const char* Message;  // reported when a declaration fails
};
constexpr SectionDef sections[] = {
    {"", false, 0, nullptr},
    {"INPUTS", true, 3, "Expected a Channel identifier declaration."},
    {"OUTPUTS", true, 4, "Expected a Channel identifier declaration."},
    {"PARAMETERS", true, 2, "Expected a Channel identifier declaration."},
    {"CURVES", true, 0, "Expected a Curve identifier declaration."},
    {"CALENDARS", true, 0, "Expected a Calendar identifier declaration."},
    {"CHANNELS", true, 0, "Expected a Channel identifier declaration."},
    {"SUBVALUES", false, 0, nullptr},
    {"ALARMGROUPS", true, 0, "Expected an Alarm Group identifier declaration."},
    {"CONSTANTS", false, 0, "Expected a Constant identifier declaration."},
    {"SUBAPPLICATIONS", true, 0, "Expected a Sub application identifier declaration."},
};
constexpr int SECTION_COUNT = static_cast<int>(std::size(sections));

// The owners' parsers, installed by the owners at start, and hooks put in their places (by tests);
// both set before any script is compiled, read while compiling.
AppScriptDeclarationHook sectionOwners[SECTION_COUNT];
AppScriptDeclarationHook sectionHooks[SECTION_COUNT];

std::once_flag appScriptOnce;

std::atomic<int> appScriptMaxCompiledSize{APPSCRIPT_MAX_COMPILED_SIZE};

// Restores the caller's allocation cap when a compile ends, however it ends.
struct AppScriptAllocLimit {
  size_t Before;
  explicit AppScriptAllocLimit(size_t limit) : Before(ParserPrint_SetAllocLimit(limit)) {}
  ~AppScriptAllocLimit() { ParserPrint_SetAllocLimit(Before); }
};

// The script's node chain is where its nodes come from and go back to while this lives.
struct AppScriptNodes {
  ScriptMemChain* Before;
  explicit AppScriptNodes(ScriptMemChain* chain) : Before(ParserPrint_SelectNodeChain(chain)) {}
  ~AppScriptNodes() { ParserPrint_SelectNodeChain(Before); }
};

// Compiled nodes and the run steps of their lists take up to about this many bytes per byte of
// script text, so that most scripts fit the first pool of the chain.
constexpr size_t APPSCRIPT_NODE_BYTES_PER_TEXT_BYTE = 6;

bool appScript_Valid(const AppScript* s) { return s && s->StructID == APPSCRIPT_STRUCT_ID; }

// Ends a section: END, another section, or the start of a block.
bool appScript_EndsSection(const char* token, int kind) {
  if (kind != TOKEN_NAME) return false;
  for (const char* w : {"END", "ROUTINE", "SUBROUTINE", "GROUP", "COLLECTION"})
    if (strcmp(token, w) == 0) return true;
  return AppScript_SectionKeyword(token) != 0;
}

// NAME = number; of a CONSTANTS section. The constants of every CONSTANTS section of the script
// share one array, so a later section never renumbers the names of an earlier one.
bool appScript_ParseConstant(AppScript* s, Tokenizer* tok) {
  const char* token;
  if (!Accept_Name(tok, s->AppScope, &token)) return false;
  char name[APPSCRIPT_NAME_SIZE];
  snprintf(name, sizeof name, "%s", token);
  if (s->ConstantCount >= APPSCRIPT_MAX_CONSTANTS) {
    ParserPrint_Error(tok, name, "Too many constants.");
    return false;
  }
  double value;
  if (!Accept_Keyword(tok, "=") || !Accept_Float(tok, &value) || !Accept_Keyword(tok, ";")) return false;
  if (!s->Constants &&
      !(s->Constants = static_cast<double*>(ParserPrint_NodeAlloc(tok, APPSCRIPT_MAX_CONSTANTS * sizeof(double)))))
    return false;
  if (!Scope_AddIdentifier(s->AppScope, name, ScriptConstant_GetIdentifierType(), s->ConstantCount, 0, 0)) return false;
  s->Constants[s->ConstantCount++] = value;
  return true;
}

// Reads the declarations of a section whose keyword was just committed. Gives the section that
// follows directly (a SUBVALUES section passes over what follows it up to the next section
// keyword), 0 when the section ends otherwise, -1 after an error.
int appScript_ParseSection(AppScript* s, Tokenizer* tok, int section, int create) {
  char found[TOKENIZER_TOKEN_SIZE];
  int kind;
  for (;;) {
    const char* token = Tokenizer_PeekToken(tok, &kind);
    if (section == APPSCRIPT_SECTION_SUBVALUES) {
      int next = kind == TOKEN_NAME ? AppScript_SectionKeyword(token) : 0;
      if (next) {
        Tokenizer_Accept(tok);
        return next;
      }
      if (appScript_EndsSection(token, kind) || (kind == TOKEN_END && !*token)) {
        Tokenizer_Reject(tok);
        return 0;
      }
      continue;
    }
    Tokenizer_Reject(tok);
    if (appScript_EndsSection(token, kind)) return 0;
    snprintf(found, sizeof found, "%s", token);
    const SectionDef& def = sections[section];
    const char* before = tok->Pos;
    bool ok;
    if (section == APPSCRIPT_SECTION_CONSTANTS) {
      ok = appScript_ParseConstant(s, tok);
    } else {
      AppScriptDeclarationHook hook = sectionHooks[section]   ? sectionHooks[section]
                                      : sectionOwners[section] ? sectionOwners[section]
                                                               : appScript_NoOwner;
      // A declaration that reads nothing would be offered the same text for ever.
      ok = hook(tok, s->AppScope, s->AppIndex, create, def.ChannelType) == 1 && tok->Pos != before;
    }
    if (!ok) {
      ParserPrint_Error(tok, found, def.Message);
      ParserPrint_Print("Internal error in AppScript_Parse. Parsing application failed!");
      return -1;
    }
  }
}

// Takes the next slot of a block array, creating its pool on first use.
void** appScript_TakeSlot(ScriptMemPool** pool, size_t poolSize) {
  if (!*pool && !(*pool = ScriptMemPool_Create(poolSize))) return nullptr;
  return static_cast<void**>(ScriptMemPool_AllocAligned(*pool, APPSCRIPT_SLOT, APPSCRIPT_SLOT));
}

bool appScript_Fail(Tokenizer* tok, const char* found, const char* message) {
  ParserPrint_Error(tok, found, message);
  return false;
}

bool appScript_ParseExecutable(AppScript* s, Tokenizer* tok, const char* found) {
  if (Scope_IsEmpty(s->AppScope)) return appScript_Fail(tok, found, "Missing declaration in application before ROUTINE.");
  if (!s->ExecutablePool) {
    void** first = appScript_TakeSlot(&s->ExecutablePool, APPSCRIPT_EXECUTABLE_POOL);
    if (!first) return appScript_Fail(tok, found, "Out of memory error!");
    s->Executables = reinterpret_cast<ScriptExecutable**>(first);
  }
  if (ScriptMemPool_FreeSpace(s->ExecutablePool) < APPSCRIPT_SLOT)
    return appScript_Fail(tok, found, "Maximum number of executables in the application reached!");
  ScriptExecutable* exe = ScriptExecutable_Parse(tok, s->AppScope, 0);
  if (!exe) return appScript_Fail(tok, found, "Error parsing executable in application!");
  int index = s->ExecutableCount++;
  s->Executables[index] = exe;
  if (exe->Subroutine &&
      !Scope_AddIdentifier(s->AppScope, exe->Name, ScriptExecutableRoutine_GetSubroutineType(), s->AppIndex, index, 0))
    return appScript_Fail(tok, found, "Internal memory error in AppScript_Parse ScriptExecutable!");
  if (!appScript_TakeSlot(&s->ExecutablePool, APPSCRIPT_EXECUTABLE_POOL))
    return appScript_Fail(tok, found, "Internal memory error in AppScript_Parse ScriptExecutable!");
  return true;
}

bool appScript_ParseGroup(AppScript* s, Tokenizer* tok, const char* found) {
  if (Scope_IsEmpty(s->AppScope)) return appScript_Fail(tok, found, "Missing declaration in application before GROUP.");
  if (!s->GroupPool) {
    void** first = appScript_TakeSlot(&s->GroupPool, APPSCRIPT_GROUP_POOL);
    if (!first) return appScript_Fail(tok, found, "Out of memory error!");
    s->Groups = reinterpret_cast<Group**>(first);
  }
  if (ScriptMemPool_FreeSpace(s->GroupPool) < APPSCRIPT_SLOT)
    return appScript_Fail(tok, found, "Maximum number of groups in the application reached!");
  Group* group = Group_Parse(tok, s->AppScope, 0, s->AppIndex, s->GroupCount);
  if (!group) return appScript_Fail(tok, found, "Error parsing group in application!");
  int index = s->GroupCount++;
  s->Groups[index] = group;
  const char* name = Group_GetName(group);
  if (!name || !Scope_AddIdentifier(s->AppScope, name, Group_GetIdentifierType(), s->AppIndex, index, 0) ||
      !appScript_TakeSlot(&s->GroupPool, APPSCRIPT_GROUP_POOL))
    return appScript_Fail(tok, found, "Internal memory error in AppScript_Parse Group!");
  return true;
}

bool appScript_ParseCollection(AppScript* s, Tokenizer* tok, const char* found) {
  if (Scope_IsEmpty(s->AppScope))
    return appScript_Fail(tok, found, "Missing declaration in application before COLLECTION.");
  if (s->CollectionCount >= APPSCRIPT_MAX_COLLECTIONS) return appScript_Fail(tok, found, "To many collections!.");
  int slot = Collection_Parse(tok, s->AppScope);
  if (!slot) {
    ParserPrint_Print("Parsing application failed!");
    Tokenizer_SetError(tok, 1);
    return false;
  }
  s->Collections[s->CollectionCount++] = slot;
  return true;
}

int appScript_Compile(AppScript* s, Tokenizer* tok, int create) {
  const char* token;
  if (!Accept_Keyword(tok, "APPLICATION") || !Accept_Name(tok, s->AppScope, &token)) {
    ParserPrint_Print("Parsing application failed!");
    return 0;
  }
  snprintf(s->AppName, sizeof s->AppName, "%s", token);
  char found[TOKENIZER_TOKEN_SIZE];
  int kind, section = 0;
  for (;;) {
    if (section) {
      section = appScript_ParseSection(s, tok, section, create);
      if (section < 0) return 0;
      if (section) continue;
    }
    token = Tokenizer_PeekToken(tok, &kind);
    snprintf(found, sizeof found, "%s", token);
    if (kind == TOKEN_NAME && strcmp(found, "END") == 0) {
      Tokenizer_Accept(tok);
      if (!Accept_Keyword(tok, "APPLICATION") || !Accept_Keyword(tok, ";")) {
        ParserPrint_Print("Parsing application failed!");
        return 0;
      }
      break;  // whatever follows is not read
    }
    if (kind == TOKEN_NAME && (section = AppScript_SectionKeyword(found))) {
      Tokenizer_Accept(tok);
      continue;
    }
    Tokenizer_Reject(tok);
    // A block begins; constants declared so far are what its expressions can read.
    s->Env->Constants = s->Constants;
    bool ok;
    if (kind == TOKEN_NAME && (strcmp(found, "ROUTINE") == 0 || strcmp(found, "SUBROUTINE") == 0)) {
      ok = appScript_ParseExecutable(s, tok, found);
    } else if (kind == TOKEN_NAME && strcmp(found, "GROUP") == 0) {
      ok = appScript_ParseGroup(s, tok, found);
    } else if (kind == TOKEN_NAME && strcmp(found, "COLLECTION") == 0) {
      ok = appScript_ParseCollection(s, tok, found);
    } else {
      ParserPrint_Error(tok, found, "Expected a keyword!");
      ParserPrint_Print("Parsing application failed!");
      ok = false;
    }
    if (!ok) return 0;
  }
  if (s->ExecutablePool) {
    void* data = nullptr;
    ScriptMemPool_Shrink(&s->ExecutablePool, &data);
    if (data) s->Executables = static_cast<ScriptExecutable**>(data);
  }
  s->Debug = 0;
  s->ResumeStatement = nullptr;
  s->BreakpointExecutable = 0;
  return 1;
}

// Runs the routines (not the subroutines) from index first on. The result is the product of
// theirs, or with last set the result of the last one run; in a debug run a breakpoint is
// remembered and ends the pass with 2.
int appScript_RunRoutines(AppScript* s, int first, int result, bool debug, bool last) {
  for (int i = first; i < s->ExecutableCount; i++) {
    ScriptExecutable* exe = s->Executables[i];
    if (exe && exe->StructID == SCRIPTEXECUTABLE_STRUCT_ID && exe->Subroutine) continue;
    int r = ScriptExecutable_Interpret(exe);
    if (debug && r > 1) {
      s->BreakpointExecutable = i;
      return 2;
    }
    result = last ? r : result * r;
  }
  return result;
}

}  // namespace

int AppScript_SectionKeyword(const char* word) {
  if (!word) return 0;
  for (int i = 1; i < SECTION_COUNT; i++)
    if (strcmp(word, sections[i].Word) == 0) return i;
  return 0;
}

int AppScript_SetDeclarationHook(int section, AppScriptDeclarationHook hook) {
  if (section <= 0 || section >= SECTION_COUNT || !sections[section].Declarations) return 0;
  sectionHooks[section] = hook;
  return 1;
}

int AppScript_SetSectionOwner(int section, AppScriptDeclarationHook owner) {
  if (section <= 0 || section >= SECTION_COUNT || !sections[section].Declarations) return 0;
  sectionOwners[section] = owner;
  return 1;
}

void AppScript_Init() {
  std::call_once(appScriptOnce, [] {
    Statement_InitKinds();
    ScriptExecutable_InitKinds();
    for (const char* w : {"APPLICATION", "INPUTS", "OUTPUTS", "PARAMETERS", "CURVES", "CALENDARS", "CHANNELS",
                          "SUBVALUES", "ALARMS", "ALARMGROUPS", "CONSTANTS", "SUBAPPLICATIONS", "END"})
      Script_AddReservedWord(w, 0);
  });
}

AppScript* AppScript_Create(const char* scriptPath, int appIndex) {
  if (!scriptPath) return nullptr;
  FILE* f = fopen(scriptPath, "r");
  if (!f) return nullptr;
  fclose(f);
  auto* s = static_cast<AppScript*>(calloc(1, sizeof(AppScript)));
  if (!s) return nullptr;
  s->StructID = APPSCRIPT_STRUCT_ID;
  s->ScriptPath = scriptPath;
  s->AppIndex = appIndex;
  s->AppScope = Scope_Create();
  s->Env = Environment_Create(appIndex);
  s->PrintText = TextRing_Create(APPSCRIPT_PRINT_SIZE);
  if (!s->AppScope || !s->Env || !s->PrintText) {
    AppScript_Destroy(s);
    return nullptr;
  }
  Scope_SetEnvironment(s->AppScope, s->Env);
  return s;
}

int AppScript_Parse(AppScript* script, int create) {
  if (!script) return -2;
  if (!appScript_Valid(script)) return -3;
  AppScript_Init();
  // An oversized script is refused before it is read or compiled: compiling it would take the
  // memory of the board and hold up the thread that compiles it.
  const int limit = appScriptMaxCompiledSize.load();
  char text[160];
  struct stat st;
  const bool known = stat(script->ScriptPath, &st) == 0;
  if (known && st.st_size > limit) {
    snprintf(text, sizeof text, "Script file too large: %lld bytes, the limit is %d bytes.",
             static_cast<long long>(st.st_size), limit);
    ParserPrint_Print(text);
    return 0;
  }
  Tokenizer* tok = Tokenizer_CreateFromFile(script->ScriptPath);
  if (!tok) return -1;
  if (!script->Nodes) {
    size_t textSize = known ? static_cast<size_t>(st.st_size) : 0;
    script->Nodes = ScriptMemChain_Create(textSize * APPSCRIPT_NODE_BYTES_PER_TEXT_BYTE);
  }
  if (!script->Nodes) {
    Tokenizer_Destroy(tok);
    ParserPrint_Print("Out of memory error!");
    return 0;
  }
  int result;
  {
    // Tree nodes are counted as they are allocated, so the parse stops at the limit.
    AppScriptAllocLimit cap(static_cast<size_t>(limit));
    AppScriptNodes nodes(script->Nodes);
    result = appScript_Compile(script, tok, create);
  }
  Tokenizer_Destroy(tok);
  // The count above leaves out the few blocks not allocated as tree nodes (variable blocks,
  // executable pool); the compiled size is checked as a whole.
  int size = result == 1 ? AppScript_Size(script) : 0;
  if (size > limit) {
    snprintf(text, sizeof text, "Script too large: the compiled script takes %d bytes, the limit is %d bytes.", size,
             limit);
    ParserPrint_Print(text);
    result = 0;
  }
  return result;
}

int AppScript_SetMaxCompiledSize(int bytes) {
  return appScriptMaxCompiledSize.exchange(bytes > 0 ? bytes : APPSCRIPT_MAX_COMPILED_SIZE);
}

int AppScript_Run(AppScript* script, int mode) {
  if (!appScript_Valid(script)) return 0;
  if (mode == 0) {
    script->Debug = 0;
    script->ResumeStatement = nullptr;
    script->BreakpointExecutable = 0;
    return appScript_RunRoutines(script, 0, 1, false, false);
  }
  if (mode != 1) return 0;
  script->Debug = 1;
  if (!script->ResumeStatement) {
    script->BreakpointExecutable = 0;
    return appScript_RunRoutines(script, 0, 1, true, true);
  }
  // Go on behind the breakpoint, then with the routines after the one that held it.
  int r = Statement_Interpret(script->ResumeStatement);
  if (r == 2) return 2;
  script->ResumeStatement = nullptr;
  return appScript_RunRoutines(script, script->BreakpointExecutable + 1, r, true, false);
}

int AppScript_Destroy(AppScript* script) {
  if (!appScript_Valid(script)) return 0;
  int result = 1;
  ScriptMemChain* chain = script->Nodes;
  AppScriptNodes nodes(chain);
  for (int i = 0; i < script->ExecutableCount; i++) result *= ScriptExecutable_Destroy(script->Executables[i]);
  ScriptMemPool_Destroy(script->ExecutablePool);
  ParserPrint_NodeFree(script->Constants);
  if (script->PrintText) result *= TextRing_Destroy(&script->PrintText);
  for (int i = 0; i < script->GroupCount; i++) {
    result *= Group_Free(script->Groups[i]);
    script->Groups[i] = nullptr;
  }
  ScriptMemPool_Destroy(script->GroupPool);
  for (int i = 0; i < script->CollectionCount; i++) result *= Collection_FreeSlot(script->Collections[i]);
  if (script->AppScope) result *= Scope_Destroy(script->AppScope);
  if (script->Env) result *= Environment_Destroy(script->Env) == 0 ? 1 : 0;
  script->StructID = 0;
  free(script);
  ScriptMemChain_Destroy(chain);  // the last node went back above
  return result;
}

int AppScript_Size(AppScript* script) {
  if (!appScript_Valid(script)) return 0;
  int size = static_cast<int>(sizeof(AppScript) + strlen(script->ScriptPath) + strlen(script->AppName)) +
             script->ConstantCount * 8;
  for (int i = 0; i < script->ExecutableCount; i++) size += ScriptExecutable_Size(script->Executables[i]);
  return size + static_cast<int>(ScriptMemPool_Used(script->ExecutablePool));
}

const char* AppScript_SectionWord(int i) {  // slot 0 is "no section"
  return i >= 0 && i + 1 < SECTION_COUNT ? sections[i + 1].Word : nullptr;
}
