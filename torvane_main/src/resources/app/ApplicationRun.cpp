// Applications at work: compiling, the run states, the commands of CMD items, the run order and
// the run step of the one-second cycle, acknowledging alarms and the debug print text.
//
// All of it runs on the application-motor thread, so a command never runs while a script runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "AppScript.h"
#include "Application.h"
#include "BackupRestoreState.h"
#include "Contract.h"
#include "Log.h"
#include "PBDBHandler.h"
#include "PBReqPutParser.h"
#include "ParserPrint.h"
#include "Resources.h"
#include "TextRing.h"

namespace {

constexpr int APPLICATION_PATH_SIZE = 255;
constexpr int APPLICATION_ALARM_EVENTS = 64;
constexpr int APPLICATION_ALARM_LAST = 4096;

// The script's path must outlive the compile: the script keeps a pointer to it.
char application_ScriptPath[APPLICATION_MAX + 1][APPLICATION_PATH_SIZE];

int32_t application_RunOrder[APPLICATION_MAX + 1][2];
int application_RunCount;
// What the order was computed from: it stays while neither the tree nor the links move.
bool application_RunOrderBuilt;
unsigned application_RunOrderTree;
unsigned application_RunOrderLinks;

char* application_PrintBuffer;
int application_PrintBufferSize;

const ApplicationDeps& N() { return Application_Deps(); }

ApplicationRecord* application_Rec(int index) { return Application_GetApplication(index); }

// How deep the recursive tree walks below stand now. A tree of APPLICATION_MAX slots is never
// deeper than that, so a walk that goes further is running round a ParentApp cycle and stops.
int application_WalkDepth;

// Children of p are the applications from index 2 up whose parent is p (0 read as 1); each walk
// handles a child's own subtree before the child.
template <typename Fn>
void application_ForChildren(int parent, Fn fn) {
  if (parent == 0) parent = APPLICATION_ROOT;
  if (application_WalkDepth >= APPLICATION_MAX) {
    TVLOG_ERROR("Application tree below application %d is deeper than %d: its ParentApp chain loops.", parent,
                APPLICATION_MAX);
    return;
  }
  application_WalkDepth++;
  int last = Application_GetLastIndex();
  for (int c = 2; c <= last; c++) {
    ApplicationRecord* rec = application_Rec(c);
    if (rec && rec->ParentApp == parent && c != parent) fn(c, rec);
  }
  application_WalkDepth--;
}

void application_SetMsg(ApplicationRecord* rec, const char* text) { snprintf(rec->Msg, sizeof rec->Msg, "%s", text); }

// Activate of the application and of its subtree; false when one could not be stored.
bool application_SetTreeActivate(int index, int mode) {
  bool ok = Application_SetActivate(mode, index) == 0;
  application_SetSubtreeActivate(index, mode);
  for (int c = 2; c <= Application_GetLastIndex(); c++) {
    ApplicationRecord* rec = application_Rec(c);
    if (rec && Application_IsInSubtree(c, index) && rec->Activate != mode) ok = false;
  }
  return ok;
}

// ScriptStatus of the application and of its subtree.
void application_SetTreeStatus(int index, int status) {
  if (ApplicationRecord* rec = application_Rec(index)) rec->ScriptStatus = status;
  application_SetSubtreeStatus(index, status);
}

int application_TreeLargest(int index) {
  ApplicationRecord* rec = application_Rec(index);
  return application_LargestStatus(index, rec ? rec->ScriptStatus : 0);
}

// 0 compiled, 1 refused, 6 compile error somewhere in the tree.
int application_CompileForRun(int index, int automatic) {
  ApplicationRecord* rec = application_Rec(index);
  if (!rec || rec->Activate != APP_STOP || !PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return PB_RESULT_ACCESS;
  application_SetTreeStatus(index, APP_SCRIPT_NOT_COMPILED);
  application_CompileSubtree(index, automatic);
  Application_Compile(index, automatic);
  int largest = application_TreeLargest(index);
  if (largest <= APP_SCRIPT_MISSING) return 0;
  application_SetTreeStatus(index, largest);
  // A script that did not compile declares nothing; its marks would keep the application's
  // channels, alarms and the rest from being deleted until the next STOP.
  application_ResetDeclared(index);
  return PB_RESULT_SCRIPT_ERROR;
}

int application_StopAndReset(int index) {
  if (!PBAccess_HasLevel(PB_ACCESS_SYSTEM)) return PB_RESULT_ACCESS;
  bool stored = application_SetTreeActivate(index, APP_STOP);
  application_ResetChannels(index);
  application_SetTreeStatus(index, APP_SCRIPT_NOT_COMPILED);
  application_ResetDeclared(index);
  return stored ? PB_RESULT_OK : PB_RESULT_NOT_STARTED;
}

int application_StopOne(int index) {
  if (!application_IsRootOrMain(index)) return -1;
  if (application_StopAndReset(index) != 0) return -1;
  N().AlarmBlockApp(index);
  return 0;
}

const char* application_ValueText(const PutRequestItem* item, int column) {
  for (const PutValue* v = item->Values; v; v = v->Next)
    if (v->ColumnId == column) return v->Value.Text ? v->Value.Text : "";
  return nullptr;
}

int application_Command(PutRequestItem* item, ApplicationRecord* rec, const char* cmd) {
  int index = item->Index;
  bool level = PBAccess_HasLevel(PB_ACCESS_SYSTEM);
  bool rootOrMain = application_IsRootOrMain(index);
  if (strcmp(cmd, "PARSE") == 0 || strcmp(cmd, "PARSE_AUTO") == 0) {
    int code = application_CompileForRun(index, strcmp(cmd, "PARSE_AUTO") == 0);
    if (code == 0) code = application_StopAndReset(index);
    return code;
  }
  if (strcmp(cmd, "REPARSE") == 0) {
    if (!level) return PB_RESULT_ACCESS;
    application_SetTreeStatus(index, APP_SCRIPT_NOT_COMPILED);
    application_CompileSubtree(index, 0);
    Application_Compile(index, 0);
    int largest = application_TreeLargest(index);
    application_ResetDeclared(index);
    if (largest > APP_SCRIPT_MISSING) {
      application_SetTreeStatus(index, largest);
      return PB_RESULT_SCRIPT_ERROR;
    }
    return application_StopAndReset(index);
  }
  if (strcmp(cmd, "RUN") == 0) {
    if (!level || !rootOrMain) return PB_RESULT_ACCESS;
    if (rec->Activate == APP_STOP) {
      int code = application_CompileForRun(index, 0);
      if (code != 0) return code;
    }
    if (rec->ScriptStatus != APP_SCRIPT_OK || application_LargestStatus(index, 0) > APP_SCRIPT_MISSING) return PB_RESULT_NOT_STARTED;
    if (!application_SetTreeActivate(index, APP_RUN)) return PB_RESULT_NOT_STARTED;
    N().AlarmUnblockApp(index);
    return 0;
  }
  if (strcmp(cmd, "STOP") == 0) return application_StopOne(index) == 0 ? PB_RESULT_OK : PB_RESULT_NOT_STARTED;
  if (strcmp(cmd, "STOP_ALL") == 0) {
    if (!PBAccess_IsSystemMode() || !System_IsSystemRestoreRunning()) return PB_RESULT_ACCESS;
    for (int i = 2; i <= Application_GetLastIndex(); i++) {
      ApplicationRecord* app = application_Rec(i);
      if (app && app->ParentApp == APPLICATION_ROOT && application_StopOne(i) != 0) return PB_RESULT_NOT_STARTED;
    }
    return 0;
  }
  if (strcmp(cmd, "RUNONCE") == 0 || strcmp(cmd, "RUNDEBUG") == 0) {
    if (!level || !rootOrMain) return PB_RESULT_ACCESS;
    if (rec->ScriptStatus != APP_SCRIPT_OK && application_CompileForRun(index, 0) != 0) return PB_RESULT_NOT_STARTED;
    return application_SetTreeActivate(index, strcmp(cmd, "RUNONCE") == 0 ? APP_RUNONCE : APP_RUNDEBUG) ? PB_RESULT_OK : PB_RESULT_NOT_STARTED;
  }
  if (strcmp(cmd, "PAUSE") == 0) {
    if (!level || !rootOrMain || (rec->Activate != APP_RUN && rec->Activate != APP_RUNDEBUG)) return PB_RESULT_ACCESS;
    return application_SetTreeActivate(index, APP_PAUSE) ? PB_RESULT_OK : PB_RESULT_NOT_STARTED;
  }
  if (strcmp(cmd, "ACKALLALARMS") == 0) {
    const char* sign = application_ValueText(item, APP_COL_ALARMSIGN);
    if (!sign) return PB_RESULT_NO_VALUES;
    if (!*sign) return PB_RESULT_BAD_NAME;
    Application_AckAllAlarms(index, sign, 1);
    return 0;
  }
  if (strcmp(cmd, "CREATE_TEMPLATE") == 0 || strcmp(cmd, "RESTORE_TEMPLATE") == 0)
    return application_TemplateCommand(item, cmd);
  return PB_RESULT_UNKNOWN_CMD;
}

}  // namespace

int application_IsRootOrMain(int index) {
  ApplicationRecord* rec = application_Rec(index);
  return rec && (rec->ParentApp == 0 || rec->ParentApp == APPLICATION_ROOT);
}

void application_CompileSubtree(int parent, int automatic) {
  application_ForChildren(parent, [&](int c, ApplicationRecord* rec) {
    if (rec->ScriptStatus != APP_SCRIPT_NOT_COMPILED) return;
    application_CompileSubtree(c, automatic);
    Application_Compile(c, automatic);
  });
}

void application_SetSubtreeStatus(int parent, int status) {
  application_ForChildren(parent, [&](int c, ApplicationRecord* rec) {
    application_SetSubtreeStatus(c, status);
    rec->ScriptStatus = status;
  });
}

int application_LargestStatus(int parent, int start) {
  int largest = start;
  application_ForChildren(parent, [&](int c, ApplicationRecord* rec) {
    largest = application_LargestStatus(c, largest);
    if (rec->ScriptStatus > largest) largest = rec->ScriptStatus;
  });
  return largest;
}

void application_SetSubtreeActivate(int parent, int mode) {
  application_ForChildren(parent, [&](int c, ApplicationRecord*) {
    application_SetSubtreeActivate(c, mode);
    Application_SetActivate(mode, c);
  });
}

void application_ResetChannels(int index) {
  N().ChannelResetAppValues(index);
  application_ForChildren(index, [](int c, ApplicationRecord*) { application_ResetChannels(c); });
}

void application_ResetDeclared(int index) {
  const ApplicationDeps& n = N();
  for (void (*reset)(int) : {n.ChannelClearDeclared, n.AlarmResetDeclared, n.AlarmGroupResetDeclared,
                              n.CurveClearDeclared, n.TimeScheduleResetDeclared})
    reset(index);
  application_ForChildren(index, [](int c, ApplicationRecord*) { application_ResetDeclared(c); });
}

int Application_Compile(int index, int automatic) {
  TV_EXPECT_MOTOR_THREAD();
  ApplicationRecord* rec = application_Rec(index);
  if (!rec) return -1;
  rec->Msg[0] = '\0';
  char* path = application_ScriptPath[index];
  if (!N().FileExists(rec->ScriptFileRes) ||
      N().GetFullPath(rec->ScriptFileRes, path, APPLICATION_PATH_SIZE) != 0) {
    rec->ScriptStatus = APP_SCRIPT_MISSING;
    rec->CompiledSize = 0;
    application_SetMsg(rec, "Missing file.");
    return rec->ScriptStatus;
  }
  ParserPrint_SetBufferSize(rec->Msg, APPLICATION_MSG_SIZE);
  AppScript_Destroy(rec->Script);
  rec->Script = AppScript_Create(path, index);
  if (!rec->Script) {
    rec->ScriptStatus = APP_SCRIPT_ERROR;
    rec->CompiledSize = 0;
    application_SetMsg(rec, "Failed running AppScript_Create.");
  } else if (AppScript_Parse(rec->Script, automatic) == 1) {
    rec->ScriptStatus = APP_SCRIPT_OK;
    rec->CompiledSize = AppScript_Size(rec->Script);
  } else {
    rec->ScriptStatus = APP_SCRIPT_ERROR;
    rec->CompiledSize = 0;
  }
  ParserPrint_SetBuffer(nullptr);
  return rec->ScriptStatus;
}

int Application_SetActivate(int mode, int index) {
  ApplicationRecord* rec = application_Rec(index);
  if (!rec) return -1;
  if (rec->Script) rec->Script->Debug = mode == APP_RUNDEBUG ? 1 : 0;
  if (PBAccess_IsSystemMode() && System_IsSystemRestoreRunning()) {
    rec->SavedActivate = rec->Activate;
    rec->Activate = mode;
    return 0;
  }
  rec->SavedActivate = 0;
  PutRequestItem* item = PBReqPutParser_NewRequest(application_ColumnTable(), index, PB_VERB_EDIT, PB_ALLOC_HEAP);
  if (!item) return -1;
  int rc = PBReqPutParser_AddIntValue(item, APP_COL_ACTIVATE, PB_ALLOC_HEAP, mode) ?
               PBDBHandler_WriteReq(DBINTERF_PARBANK, "APPLICATION", item) : -1;
  PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  if (rc != 0) return -1;
  rec->Activate = mode;
  return 0;
}

int Application_PutCmd(PutRequestItem* item, int* result) {
  TV_EXPECT_MOTOR_THREAD();
  int dummy;
  if (!result) result = &dummy;
  ApplicationRecord* rec = item ? application_Rec(item->Index) : nullptr;
  if (!rec) {
    *result = PB_RESULT_INDEX;
    return -1;
  }
  if (!item->Values || item->Values->ColumnId != APP_COL_CMD || !item->Values->Value.Text) {
    *result = PB_RESULT_UNKNOWN_CMD;
    return -1;
  }
  *result = application_Command(item, rec, item->Values->Value.Text);
  return *result == 0 ? 0 : -1;
}

void Application_ComputeRunOrder() {
  const unsigned tree = Application_GetGeneration();
  const unsigned links = N().LinkGeneration();
  if (application_RunOrderBuilt && tree == application_RunOrderTree && links == application_RunOrderLinks) return;
  application_RunOrderBuilt = true;
  application_RunOrderTree = tree;
  application_RunOrderLinks = links;
  memset(application_RunOrder, 0, sizeof application_RunOrder);
  application_RunCount = 0;
  int last = Application_GetLastIndex();
  for (int i = 1; i <= last; i++)
    if (ApplicationRecord* rec = application_Rec(i)) rec->RunRank = 0;
  // One pass in connection order: a chain is ranked fully only when its links come in order.
  int lastConnection = N().ConnectionLastIndex();
  for (int c = 0; c <= lastConnection; c++) {
    int source = 0, target = 0;
    if (N().ConnectionChannelApps(c, &source, &target) != 1 || source <= 1 || target <= 1) continue;
    ApplicationRecord* s = application_Rec(source);
    ApplicationRecord* t = application_Rec(target);
    if (s && t && s->RunRank + 1 > t->RunRank) t->RunRank = s->RunRank + 1;
  }
  for (int i = 2; i <= last; i++) {
    ApplicationRecord* rec = application_Rec(i);
    if (!rec || rec->ParentApp != APPLICATION_ROOT) continue;
    application_RunOrder[application_RunCount][0] = i;
    application_RunOrder[application_RunCount][1] = rec->RunRank;
    application_RunCount++;
  }
  // Comb sort by rank; equal ranks are never swapped with each other directly.
  int count = application_RunCount, gap = count;
  bool swapped = true;
  while (gap > 1 || swapped) {
    gap = gap * 10 / 13;
    if (gap == 0) gap = 1;
    if (gap == 9 || gap == 10) gap = 11;
    swapped = false;
    for (int k = 0; k + gap < count; k++) {
      if (application_RunOrder[k][1] <= application_RunOrder[k + gap][1]) continue;
      std::swap(application_RunOrder[k], application_RunOrder[k + gap]);
      swapped = true;
    }
  }
}

const int32_t (*Application_GetRunOrder(int* count))[2] {
  if (count) *count = application_RunCount;
  return application_RunOrder;
}

namespace {

// What the runs ahead read first is asked for while this one runs, one level further each step
// closer: the record five ahead, its script four ahead, the script's routine list three ahead, the
// routines two ahead and their steps one ahead. A step follows only pointers whose memory was asked
// for one run earlier, so that it seldom waits for memory itself. Only the record pointer of a slot
// is taken unchecked (a prefetch of it cannot fault); every pointer followed comes from a checked
// record.
constexpr int application_PrefetchRoutines = 4;

const AppScript* application_ScriptAhead(int k) {
  if (k >= application_RunCount) return nullptr;
  const ApplicationRecord* r = application_Rec(application_RunOrder[k][0]);
  return r ? r->Script : nullptr;
}

void application_PrefetchRuns(int k) {
  if (k + 5 < application_RunCount)
    if (const ApplicationRecord* r = Application_GetTable()[application_RunOrder[k + 5][0]]) {
      __builtin_prefetch(r);
      __builtin_prefetch(&r->Activate);
      __builtin_prefetch(&r->Script);
    }
  if (const AppScript* script = application_ScriptAhead(k + 4)) {
    __builtin_prefetch(script);
    __builtin_prefetch(&script->Executables);
  }
  if (const AppScript* script = application_ScriptAhead(k + 3); script && script->Executables)
    __builtin_prefetch(script->Executables);
  if (const AppScript* script = application_ScriptAhead(k + 2); script && script->Executables)
    for (int e = 0; e < script->ExecutableCount && e < application_PrefetchRoutines; e++)
      if (const ScriptExecutable* x = script->Executables[e]) __builtin_prefetch(&x->Steps);
  if (const AppScript* script = application_ScriptAhead(k + 1); script && script->Executables)
    for (int e = 0; e < script->ExecutableCount && e < application_PrefetchRoutines; e++)
      if (const ScriptExecutable* x = script->Executables[e]) __builtin_prefetch(x->Steps);
}

}  // namespace

void Application_RunAll() {
  TV_EXPECT_MOTOR_THREAD();
  N().ConnectionBeginAppTransfers();
  // The channels of the next application are on their way while this one runs.
  if (application_RunCount > 0) N().ChannelPrefetchApp(application_RunOrder[0][0]);
  for (int k = 0; k < application_RunCount; k++) {
    int index = application_RunOrder[k][0];
    if (k + 1 < application_RunCount) N().ChannelPrefetchApp(application_RunOrder[k + 1][0]);
    application_PrefetchRuns(k);
    Application_Step(index);
    N().ConnectionTransferAppChannels(index);
  }
  N().ConnectionEndAppTransfers();
}

void Application_Step(int index) {
  ApplicationRecord* rec = application_Rec(index);
  if (!rec || rec->ParentApp != APPLICATION_ROOT || !rec->Script) return;
  if (rec->Activate == APP_STOP || rec->ScriptStatus != APP_SCRIPT_OK) {
    rec->RunStatus = APP_RUNSTATUS_STOPPED;
    return;
  }
  if (rec->Activate == APP_PAUSE) {
    rec->RunStatus = APP_RUNSTATUS_PAUSED;
    return;
  }
  rec->RunStatus = APP_RUNSTATUS_RUNNING;
  int r = AppScript_Run(rec->Script, rec->Activate == APP_RUNDEBUG ? 1 : 0);
  if (rec->Activate == APP_RUNONCE || r == 2) {
    application_SetSubtreeActivate(index, APP_PAUSE);
    Application_SetActivate(APP_PAUSE, index);
    rec->RunStatus = APP_RUNSTATUS_PAUSED;
  }
}

int Application_AckAllAlarms(int index, const char* sign, int withUser) {
  const ApplicationDeps& n = N();
  if (!application_Rec(index)) return 1;
  if (index == APPLICATION_ROOT)
    for (int a = 1; a <= APPLICATION_ALARM_EVENTS; a++)
      if (n.AlarmOwnerApp(a) != -1) n.AlarmAcknowledge(a, sign, withUser);
  for (int a = APPLICATION_ALARM_EVENTS + 1; a <= APPLICATION_ALARM_LAST; a++)
    if (n.AlarmOwnerApp(a) == index) n.AlarmAcknowledge(a, sign, withUser);
  application_ForChildren(index, [&](int c, ApplicationRecord*) { Application_AckAllAlarms(c, sign, withUser); });
  return 1;
}

int Application_DebugPrint(int index, const char* text) {
  if (!text || !application_Rec(index)) return 0;
  int length = static_cast<int>(strlen(text));
  for (int cur = index, steps = 0; steps <= APPLICATION_MAX; steps++) {
    ApplicationRecord* rec = application_Rec(cur);
    if (!rec) break;
    if (cur == APPLICATION_ROOT) {
      fputs(text, stdout);
      break;
    }
    if (rec->Script && rec->Script->PrintText && length > 0) {
      // A piece longer than the ring keeps its end, as the ring would.
      int capacity = TextRing_GetCapacity(rec->Script->PrintText);
      int skip = capacity > 0 && length > capacity ? length - capacity : 0;
      TextRing_Append(rec->Script->PrintText, text + skip, length - skip);
    }
    cur = rec->ParentApp;
  }
  return 1;
}

const char* Application_GetPrintText(int index) {
  ApplicationRecord* rec = application_Rec(index);
  if (!rec) return nullptr;
  if (!rec->Script) return "No Script";
  TextRing* ring = rec->Script->PrintText;
  if (!ring) return "No Buffer";
  int need = TextRing_GetCapacity(ring) + 1;
  if (!application_PrintBuffer || application_PrintBufferSize < need) {
    char* grown = static_cast<char*>(realloc(application_PrintBuffer, static_cast<size_t>(need)));
    if (!grown) return "Out of memory for debug buffer";
    application_PrintBuffer = grown;
    application_PrintBufferSize = need;
  }
  // The raw text: the reply escapes it for JSON once, so what was printed reads back unchanged
  // (apart from double quotes, which the web pages expect as single quotes).
  int rc = TextRing_PrintTo(ring, application_PrintBuffer, application_PrintBufferSize);
  if (rc == 0) application_PrintBuffer[0] = '\0';
  else if (rc != 1) return "N/A";
  for (char* p = application_PrintBuffer; *p; p++)
    if (*p == '"') *p = '\'';
  return application_PrintBuffer;
}
