// The panel's menu records and the change counters.
//
// A panel menu is a tree of three kinds of heap record: nodes built from the parameter bank
// (OpMenu), items of the static menu file (OpStaticMenu) and manual-override entries (OpMOMenu).
// All three start with the same head (struct id, first register, NextMenu, SubMenu, flags, NAME),
// so one tree may mix them; every tree operation looks at the struct id first.
//
// Trees are built by the build thread and read by the serial thread; a tree is complete before it
// is switched in, so records need no locks of their own. The change counters are changed by any
// thread, each under its own mutex. Lock order: opMenu_ChangeMenuToUseMutex, then
// opMenu_ChangeMenuToUseMutex2 or any counter mutex; never the other way round.
//
// opmenu lies below the resource types; what it needs of them (slot checks, the panel settings)
// it reaches through OpMenuHooks, which the OPPANEL type fills at start.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "CountingSemaphore.h"
#include "PBUtils.h"

constexpr uint32_t OPMENU_STRUCT_ID = 0x4F504D4E;        // "OPMN"
constexpr uint32_t OPSTATICMENU_STRUCT_ID = 0x4F50534D;  // "OPSM"
constexpr uint32_t OPMOMENU_STRUCT_ID = 0x4D4F534D;      // "MOSM"

// Node flags.
constexpr uint32_t OPMENU_FLAG_SHOW = 0x1;
constexpr uint32_t OPMENU_FLAG_EDIT = 0x2;
constexpr uint32_t OPMENU_FLAG_LONGTEXT = 0x10;
constexpr uint32_t OPMENU_FLAG_REMOVABLE = 0x20;
constexpr uint32_t OPMENU_FLAG_LIM1 = 0x100;  // summary rows: "%" format
constexpr uint32_t OPMENU_FLAG_LIM2 = 0x200;  // summary rows: "%v"
constexpr uint32_t OPMENU_FLAG_HYST = 0x400;  // summary rows: "%u"
constexpr uint32_t OPMENU_FLAG_FON = 0x800;
constexpr uint32_t OPMENU_FLAG_FOFF = 0x1000;
constexpr uint32_t OPMENU_FLAG_ALARM_ACTIVE = 0x2000;

// Item types of menu nodes (static items use the TYPE codes of the static menu file).
constexpr int16_t OPMENU_ITEM_CHANNEL = 1;
constexpr int16_t OPMENU_ITEM_CHANNEL2 = 2;
constexpr int16_t OPMENU_ITEM_ALARM = 3;
constexpr int16_t OPMENU_ITEM_CURVE = 4;
constexpr int16_t OPMENU_ITEM_TIMESCHEDULE = 5;
constexpr int16_t OPMENU_ITEM_ALARMGROUP = 6;
constexpr int16_t OPMENU_ITEM_IOCHANNEL = 7;
constexpr int16_t OPMENU_ITEM_SUMMARY = 20;
constexpr int16_t OPMENU_ITEM_SCHEDULERULE = 21;
constexpr int16_t OPMENU_ITEM_HEADING = 100;
constexpr int16_t OPMENU_ITEM_LONGTEXT = 101;
constexpr int16_t OPMENU_ITEM_LINK = 104;
constexpr int16_t OPMENU_ITEM_SUBMENU = 106;
constexpr int16_t OPMENU_ITEM_CURVEPOINT = 202;
constexpr int16_t OPMENU_ITEM_SUBMENU_ENTRY = 203;
constexpr int16_t OPMENU_ITEM_STATUS = 216;
constexpr int16_t OPMENU_ITEM_NEW_RULE = 217;
constexpr int16_t OPMENU_ITEM_NEW_CURVEPOINT = 218;
constexpr int16_t OPMENU_ITEM_SDCARD_STATUS = 228;
constexpr int16_t OPMENU_ITEM_SPECIAL_REGISTER = 237;

// Display format of a node, from the show-resource definitions.
struct OpMenuShowResDef {
  uint8_t Type;
  uint8_t Decimals;
  uint8_t Scientific;
  uint8_t Base;
  uint8_t Digits;
  char* List;  // owned
};

// A condition for showing (or editing) a record. Compare codes: 0 equal, 1 not equal, 2 rule value
// less than current, 3 greater, 4 less or equal, 5 greater or equal.
struct OpMenuRule {
  uint32_t Compare;
  double Value;
  int16_t ObjType;
  int16_t ObjIndex;
  char* Request;  // owned; static rules only
  OpMenuRule* Next;
};

struct OpCurvePoint {
  double x;
  double y;
};

// Cache of a curve's data, kept on the node whose children are its points.
struct OpCurveData {
  int32_t PointDecimals;
  int32_t PointCount;
  OpCurvePoint* Points;  // owned, PointCount pairs
  double MinX;
  double MinY;
  double MaxX;
  double MaxY;
};

// The head every record kind starts with.
struct OpMenuHead {
  uint32_t StructId;
  uint16_t FirstRegister;  // register-table index of the first child, set by the flattening
  OpMenuHead* NextMenu;
  OpMenuHead* SubMenu;
  uint32_t Flags;
  char* NAME;  // owned
};

struct OpMenu {
  uint32_t StructId;
  uint16_t FirstRegister;
  OpMenuHead* NextMenu;
  OpMenuHead* SubMenu;
  uint32_t Flags;
  char* NAME;
  OpMenu* ParentSubMenu;           // not owned
  OpMenuShowResDef* ShowResDef;    // owned
  OpMenuRule* Rules;               // owned chain
  OpCurveData* CurveData;          // owned
  double SetValue;                 // what a button node writes
  int16_t Row;                     // sort key among its siblings; -1 for a root
  char* LongText;                  // owned
  char* PropString;                // owned
  char* Label;                     // owned
  int16_t SubjectType;             // on a root: the root kind
  int16_t SubjectIndex;
  int16_t ItemType;
  int16_t ItemIndex;
  int16_t ParentType;
  int16_t ParentIndex;
  int16_t PathLength;
  int16_t* Path;                   // owned
};

struct OpStaticMenu {
  uint32_t StructId;
  uint16_t FirstRegister;
  OpMenuHead* NextMenu;
  OpMenuHead* SubMenu;
  uint32_t Flags;
  char* NAME;
  int16_t Register;
  int16_t ItemType;
  OpMenuRule* ShowRule;  // owned
  OpMenuRule* EditRule;  // owned
  char* Info;            // owned
  char* List;            // owned
  char* Confirm;         // owned
  char* GetRequest;      // owned
  char* GetParts[10];    // pointers into GetRequest
  char* SetRequest;      // owned
  char* SetParts[10];    // pointers into SetRequest
  char* CmdRequest;      // owned
  int32_t MinValue;
  int32_t MaxValue;
  uint8_t ValueFormat;   // 0 left, 1 right
  uint8_t ScreenFormat;  // 0 left, 1 middle, 2 right
  uint8_t Icon;
  int16_t ObjectIndex;
};

struct OpMOMenu {
  uint32_t StructId;
  uint16_t FirstRegister;
  OpMenuHead* NextMenu;
  OpMenuHead* SubMenu;
  uint32_t Flags;
  char* NAME;
  int16_t Position;
  int16_t ItemType;
  char* EditName;                // owned
  OpMenuShowResDef* ShowResDef;  // owned
  char* Unit;                    // owned
  int16_t SubjectType;
  int16_t SubjectIndex;
  int16_t ParentType;
  int16_t ParentIndex;
  int32_t MOActive;
  int32_t MOTimer;
  int32_t MODuration;
  double Value;
  double MOValue;
  double TrueValue;
};

inline OpMenuHead* opMenu_Head(void* record) { return static_cast<OpMenuHead*>(record); }
inline uint32_t opMenu_StructId(const void* record) {
  return record ? static_cast<const OpMenuHead*>(record)->StructId : 0;
}
inline OpMenu* opMenu_AsMenu(void* record) {
  return opMenu_StructId(record) == OPMENU_STRUCT_ID ? static_cast<OpMenu*>(record) : nullptr;
}
inline OpStaticMenu* opMenu_AsStatic(void* record) {
  return opMenu_StructId(record) == OPSTATICMENU_STRUCT_ID ? static_cast<OpStaticMenu*>(record) : nullptr;
}
inline OpMOMenu* opMenu_AsMO(void* record) {
  return opMenu_StructId(record) == OPMOMENU_STRUCT_ID ? static_cast<OpMOMenu*>(record) : nullptr;
}

// Constructors: zeroed records with the given fields; null (logged) when memory runs out.
OpMenu* OpMenu_CreateMenu(int parentType, int parentIndex, int subjectType, int subjectIndex, int itemType,
                          int itemIndex, int row, uint32_t flags);
OpMenu* opMenu_CreateRootMenu();
OpStaticMenu* OpMenu_CreateStaticMenu(int itemType, uint32_t flags);
OpStaticMenu* opMenu_CreateEmptyStaticMenu();
OpMOMenu* OpMenu_CreateMOMenu(int parentType, int parentIndex, int subjectType, int subjectIndex, int itemType,
                              int position, uint32_t flags);
// One shared record of item type 237 per register (0xFF03, 0xFF04); never freed.
OpStaticMenu* opMenu_GetSpecialRegisterMenu(int reg);
OpMenuShowResDef* OpMenu_CreateShowResDef();
OpMenuRule* opMenu_CreateRule();

// Destructors free the whole tree below and behind the record (any kind), set *pointer to null
// and give 0, or -1.
int OpMenu_DestroyMenuTree(OpMenu** menu);
int OpMenu_DestroyStaticMenuTree(OpStaticMenu** menu);
int OpMenu_DestroyMOMenuTree(OpMOMenu** menu);
// The same for a record of whatever kind.
int opMenu_DestroyAnyTree(OpMenuHead** menu);
int OpMenu_DestroyRules(OpMenuRule** rule);
// Free only the sub-menu tree of a record; the record stays.
int opMenu_DestroySubMenu(OpMenu** menu);
int opMenu_DestroyStaticSubMenu(OpStaticMenu** menu);
// Frees the node's owned texts and records; links and numbers stay.
int OpMenu_ClearSingleOpMenu(OpMenu* menu);
void OpMenu_FreeCurveData(OpCurveData** data);

// Rules.
OpMenuRule* OpMenu_CreateRule_FromMenu(OpMenu* menu);
void opMenu_AppendRule(OpMenuRule* rule, OpMenuRule** chain);
int opMenu_EvaluateRule(const OpMenuRule* rule);
int opMenu_CheckStaticRule(const OpMenuRule* rule);

// Property-text readers.
struct LinkInfo;
int opMenu_CheckSummaryLink(const char* text);
int opMenu_ParseLinkAlias(const char* text, LinkInfo* link);
int opMenu_ParseLinkInfo(const char* text, LinkInfo* link);
char* opMenu_GetPropStringText(const char* text, const char* key);
int opMenu_ParseButtonSetValue(OpMenu* menu);
void opMenu_SetFlagsFromFormat(OpMenu* menu);

// Change counters. Every list starts dirty.
void OpMenu_UpdateIsDirty();
void OpMenu_MenuSetClean();
int OpMenu_MenuIsDirty();
void OpMenu_UpdateIsDirtyForApplication();
void OpMenu_ActiveAlarmListSetDirty();
void OpMenu_ActiveAlarmListSetClean();
int OpMenu_ActiveAlarmListIsDirty();
void OpMenu_AlarmLogListSetDirty();
void OpMenu_AlarmLogListSetClean();
int OpMenu_AlarmLogListIsDirty();
void OpMenu_FileListSetDirty();
void OpMenu_FileListSetClean();
int OpMenu_FileListIsDirty();
// Levels: 1 values changed, 2 the list changed.
void OpMenu_IOChannelListSetDirty(int level);
void OpMenu_IOChannelListSetClean(int level);
int OpMenu_IOChannelListGetDirty();
// Manual-override menus (built elsewhere).
void OpMenu_ManualOverride_SetDirty();

// The mutexes of the panel, first-use initialised with priority inheritance.
extern pthread_mutex_t opMenu_BuildMutex;
extern pthread_mutex_t activeAlarmListMutex;
extern pthread_mutex_t alarmLogListMutex;
extern pthread_mutex_t opMenu_FileListMutex;
extern pthread_mutex_t IOChannelListMutex;
extern pthread_mutex_t opMenu_ChangeMenuToUseMutex;
extern pthread_mutex_t opMenu_ChangeMenuToUseMutex2;
// Makes every mutex above (idempotent); 0.
int opMenu_InitMutexes();
// Posted on every clean-to-dirty change of the menus; the build thread waits on it.
extern CountingSemaphore opMenu_BuildSema;

// The panel's two parameter-bank client sessions.
PBUtils_Session* opMenu_BuildSession();
PBUtils_Session* opMenu_SerialSession();

// The build thread's watchdog entry (null when not registered): creating many nodes kicks it.
struct WatchDogEntry;
void opMenu_SetBuildWatchDog(WatchDogEntry* entry);
// Tells the build thread's watchdog the build is alive (for waits that make no nodes).
void opMenu_KickBuildWatchDog();

// What opmenu needs of the modules above it. Filled at start by the OPPANEL type; a null member
// answers as "no such object" / empty text.
struct OpMenuHooks {
  const char* (*PanelLanguage)();  // OpPanel_GetLanguage
  const char* (*PanelPassword)();  // OpPanel_GetPassword
  // Slot checks: -2 outside the range, 1 free, 0 in use.
  int (*ChannelIsFree)(int index);
  int (*AlarmIsFree)(int index);
  int (*AlarmGroupIsFree)(int index);
  int (*IOChannelIsFree)(int index);
  int (*CurveIsFree)(int index);
  int (*TimeScheduleIsFree)(int index);
  int (*ScheduleRuleIsFree)(int index);
  // The lowest reference resource (1..4096) with that ParentType, 0 when there is none.
  int (*FindRefResByParentType)(int parentType);
  // Translations of a keyword from the translation data: an object (null when it cannot be
  // read), its text in the first language of a preference list that it has (else its first
  // text), and its release.
  void* (*ReadTranslation)(const char* keyword);
  const char* (*TranslationText)(void* translation, const char* languages, const char* fallback);
  void (*FreeTranslation)(void* translation);
  // 1 when the translation has a text of its own in the language (any language for null), else 0.
  int (*TranslationHas)(void* translation, const char* language);
};
void OpMenu_SetHooks(const OpMenuHooks* hooks);
const OpMenuHooks* opMenu_Hooks();
const char* opMenu_HookPanelLanguage();
const char* opMenu_HookPanelPassword();
