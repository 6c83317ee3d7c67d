// Applications: the control programs of the controller, kept as the resource type APPLICATION.
//
// Applications form a tree. Index 1 is the root, which holds no script and stands for the whole
// controller; its children are the main applications, which the one-second cycle runs in their
// run order; their children are sub-applications, which run only when a script of their parent
// calls them. Each application owns its compiled script (an AppScript) and the three state fields
// Activate (requested run state), ScriptStatus (result of the last compilation) and RunStatus
// (what the run step did this second).
//
// Everything here runs on the application-motor thread; the operator panel reads the slot array
// from its own thread without a lock, as it reads the other tables.
#pragma once

#include <vector>

#include <cstddef>
#include <cstdint>

struct AppScript;
struct ColumnDef;
struct PutRequestItem;
struct ResourceRef;
struct Tokenizer;
struct PutValue;

constexpr uint32_t APPLICATION_STRUCT_ID = 0x46504C49;
constexpr int APPLICATION_MAX = 512;  // indexes 1..512, the root included
constexpr int APPLICATION_ROOT = 1;
constexpr int APPLICATION_IDENTIFIER_SIZE = 33;
constexpr int APPLICATION_MSG_SIZE = 4096;
constexpr int APPLICATION_DEFAULT_ACCESS = 50;

// Activate: the requested run state.
enum : int32_t { APP_STOP = 0, APP_PAUSE = 1, APP_RUN = 2, APP_RUNONCE = 3, APP_RUNDEBUG = 4 };
// ScriptStatus.
enum : int32_t { APP_SCRIPT_OK = 0, APP_SCRIPT_MISSING = 1, APP_SCRIPT_ERROR = 3, APP_SCRIPT_NOT_COMPILED = 4 };
// RunStatus.
enum : int32_t { APP_RUNSTATUS_STOPPED = 0, APP_RUNSTATUS_PAUSED = 1, APP_RUNSTATUS_RUNNING = 2 };

// Column ids.
enum ApplicationColumn : uint32_t {
  APP_COL_I = 1, APP_COL_IDENTIFIER = 2, APP_COL_PARENTAPP = 3, APP_COL_NAME = 4, APP_COL_NAME_ALL = 5,
  APP_COL_DESCRIPTION = 6, APP_COL_DESCRIPTION_ALL = 7, APP_COL_SCRIPTFILERES = 8, APP_COL_GRAPHFILERES = 9,
  APP_COL_SCRIPTTYPE = 10, APP_COL_ACTIVATE = 12, APP_COL_CMD = 13, APP_COL_TEMPLATEINDEX = 14,
  APP_COL_NEWAPPNAME = 15, APP_COL_ALARMSIGN = 16, APP_COL_RUNSTATUS = 17, APP_COL_SCRIPTSTATUS = 18,
  APP_COL_MSG = 19, APP_COL_PRINT = 20, APP_COL_ALARM = 21, APP_COL_CHANNEL = 22, APP_COL_SUMMARY = 23,
  APP_COL_COMPILEDSIZE = 24, APP_COL_ACCESSLEVEL = 25, APP_COL_WACCESS = 26, APP_COL_CNT = 27,
};

struct ApplicationRecord {
  uint32_t StructID;
  char Identifier[APPLICATION_IDENTIFIER_SIZE];  // unique among the children of one parent
  int32_t ParentApp;     // 0 for the root, 1 for a main application
  int32_t ScriptFileRes;
  int32_t GraphFileRes;
  int32_t ScriptType;    // 2 only for the root
  int32_t Activate;
  int32_t SavedActivate;  // Activate before a change made while a system restore runs
  int32_t RunStatus;
  int32_t ScriptStatus;
  char Msg[APPLICATION_MSG_SIZE];
  int32_t CompiledSize;
  int32_t AccessLevel;
  int32_t RunRank;
  AppScript* Script;  // owned
  int32_t DeleteMark;
};

// Test seam: what applications use of the subsystems around them. The real functions are those
// subsystems' own; a test puts fakes in their places, and a null member keeps the real function.
struct ApplicationDeps {
  // File resources.
  int (*FileExists)(int fileRes);
  int (*GetFullPath)(int fileRes, char* buffer, int size);
  int (*ChainFileDelete)(int fileRes, PutRequestItem** chain);
  // Channels.
  int (*ChannelIdentifierKind)();
  int (*ChannelType)(int channel);  // 5 for an invalid channel
  double (*ChannelValue)(int channel);
  int (*ChannelSetValue)(int channel, double value);  // 1 set
  int (*ChannelIsValid)(int channel);                 // 1 when the channel exists
  void (*ChannelResetAppValues)(int app);
  void (*ChannelClearDeclared)(int app);
  // Alarms: the application an alarm belongs to through its channel (-1 no alarm at that index,
  // 0 when its channel is gone), acknowledgement and blocking.
  int (*AlarmOwnerApp)(int alarm);
  int (*AlarmAcknowledge)(int alarm, const char* sign, int withUser);
  void (*AlarmBlockApp)(int app);
  void (*AlarmUnblockApp)(int app);
  void (*AlarmResetDeclared)(int app);
  void (*AlarmGroupResetDeclared)(int app);
  void (*CurveClearDeclared)(int app);
  void (*TimeScheduleResetDeclared)(int app);
  // Connections between channels, for the run order: the highest connection index and, for one
  // index, the applications of its source and target channel (1 when it is a valid connection
  // from a channel to a channel whose channels both exist).
  int (*ConnectionLastIndex)();
  int (*ConnectionChannelApps)(int connection, int* sourceApp, int* targetApp);
  void (*ConnectionTransferAppChannels)(int app);
  // Around the run of all applications: the connections grouped by their source's application.
  void (*ConnectionBeginAppTransfers)();
  void (*ConnectionEndAppTransfers)();
  // Application entries of the alarm log.
  int (*AlarmLogAddAppEntry)(int app, const char* identifier, const char* text);
  // System events are bound to their alarms once every type has loaded.
  int (*EventInit)();
  // The operator panel's menus.
  void (*OpMenuDirty)();
  void (*OpMenuDirtyForApplication)();
  void (*OpMenuOverrideDirty)();
  // Changes whenever the connections between channels or the channels' applications may have
  // changed: the run order is computed again only then.
  unsigned (*LinkGeneration)();
  // Asks for the values of an application's channels before it runs.
  void (*ChannelPrefetchApp)(int app);
};
// Null puts every real function back.
void Application_SetDeps(const ApplicationDeps* deps);
// The functions in force, every member set.
const ApplicationDeps& Application_Deps();

// Registration and the resource-type handlers.
int Application_GetResourceType();
struct ResourceTypeDesc;
extern const ResourceTypeDesc Application_Type;
int Application_GetRequest(Tokenizer* tok, int mode);
int Application_CheckTableHandler();
int Application_InitDataHandler();
PutRequestItem* Application_PutParser(Tokenizer* tok, int* status);
int Application_IndexStatus(int index);
int application_PostInit();
int Application_PutVerify(PutRequestItem* item, int* result);
int Application_PutNew(PutRequestItem* item, int* result);
int Application_PutEdit(PutRequestItem* item, int* result);
int Application_PutDelete(PutRequestItem* item, int* result);
int Application_PutRestore(PutRequestItem* item, int* result);
int Application_PutCmd(PutRequestItem* item, int* result);

// Records and the tree.
ApplicationRecord** Application_GetTable();
int Application_GetLastIndex();
ApplicationRecord* Application_GetApplication(int index);
const char* Application_GetIdentifier(int index);
int Application_FindByIdentifier(const char* text, int parent);
int Application_IsInSubtree(int app, int ancestor);
int Application_IsParentInSubtree(int app, int ancestor);
int Application_GetParentRef(const ResourceRef* ref, ResourceRef* parent);
int Application_IsRunning(int index);
int Application_GetLangName(int index, char* out, size_t room);
int Application_GetApplicationName(int index, char* out, int size, const char* language);
int Application_GetAppNamePath(int index, char* out, int size, const char* language);
int Application_SetRootAppName();
// The application and all applications below it, depth first, children in ascending index order.
std::vector<int> Application_GetSubtreeIndices(int app);
int Application_ParseAppIndexValue(Tokenizer* tok, PutValue* value);
ApplicationRecord* Application_Alloc(int index);
int Application_Free(int index);
int Application_MakeIdentifier(int index, int parent, char* out);

// Templates: quoted template paths of applications, the folders of application files and the
// applications that use a file. A path is printed within room bytes (NUL included): its length,
// -1 when it does not fit, -2 without a path below the root, -3 nested too deep.
int Application_PrintTemplatePath(int app, int templateRoot, char* buffer, size_t room);
int Application_ResolveTemplatePath(const char** cursor);
int Application_GetTemplateDirPath(int app, int templateRoot, char* out, int size);
int Application_GetDirPath(int app, char* out, int size);
int Application_FindByFileRes(int file, int kind);
int Application_FindByFileResInSubtree(int app, int file, int kind);

// Compilation, run states and the run step.
int Application_Compile(int index, int automatic);
int Application_SetActivate(int mode, int index);
// Rebuilds the run-order table once a second: the main applications by rank.
// Keeps the last order while no application, channel or connection changed since.
void Application_ComputeRunOrder();
// Changes whenever an application slot is taken or freed or an application changes its parent.
unsigned Application_GetGeneration();
// The run-order table: count entries of {application index, rank}.
const int32_t (*Application_GetRunOrder(int* count))[2];
void Application_RunAll();
void Application_Step(int index);
int Application_AckAllAlarms(int index, const char* sign, int withUser);
int Application_DebugPrint(int index, const char* text);
// The Print column: the debug text of the application's script, JSON-escaped.
const char* Application_GetPrintText(int index);
// The compiled script of an application (the script host's look-up); none when not compiled.
AppScript* Application_GetScript(int index);

// Internal to the type, shared between its source files.
const ColumnDef* application_ColumnTable();
void application_CompileSubtree(int parent, int automatic);
void application_SetSubtreeStatus(int parent, int status);
int application_LargestStatus(int parent, int start);
void application_SetSubtreeActivate(int parent, int mode);
void application_ResetDeclared(int index);
void application_ResetChannels(int index);
int application_IsRootOrMain(int index);
// The template side of the type (ApplicationTemplate.cpp).
void application_ClearTemplateItemState();
int application_ParseIdentifierValue(Tokenizer* tok, PutValue* value);
int application_ParseScriptFileValue(Tokenizer* tok, PutValue* value);
int application_ParseGraphFileValue(Tokenizer* tok, PutValue* value);
int application_TemplateNew(PutRequestItem* item, int index);
int application_TemplateEditName(PutRequestItem* item);
int application_GetTemplateBackupData(int row, int templateRoot, uint32_t column, const void* const* values, char* out,
                                      size_t room);
int application_VerifyTemplateValues(const PutRequestItem* item, int count);
int application_TemplateCommand(PutRequestItem* item, const char* command);

// The script kinds of applications: SUBAPPLICATIONS, sub-application values and statements,
// LOGENTRY, PRINT and BREAKPOINT; put in their places of the kind lists before those are filled.
void Application_RegisterScriptKinds();
int Application_GetSubApplicationIdentifierType();
