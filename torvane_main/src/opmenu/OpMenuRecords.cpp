// The panel's menu records, rules and change counters.
#include "OpMenuRecords.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "JsonUtils.h"
#include "Mutex.h"
#include "OpMenuGetters.h"
#include "OpMenuLog.h"
#include "WatchDog.h"

// Each mutex guards one change counter: opMenu_BuildMutex the menu counter, the next four the
// active-alarm, alarm-log, file and IO-channel counters; lockCounter calls opMenu_InitMutexes
// before every lock.
pthread_mutex_t opMenu_BuildMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t activeAlarmListMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t alarmLogListMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t opMenu_FileListMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t IOChannelListMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t opMenu_ChangeMenuToUseMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t opMenu_ChangeMenuToUseMutex2 = PTHREAD_MUTEX_INITIALIZER;
// Posted by OpMenu_UpdateIsDirty when the menu goes from clean to dirty; opMenu_InitMutexes
// initialises it once through opMenu_SemaOnce.
CountingSemaphore opMenu_BuildSema;

namespace {

// A list is dirty while its counter differs from the snapshot taken at its last build; the
// start values make every list dirty.
struct OpMenuCounter {
  // Raised by one on each change, while snapshot copies it on set-clean; a change made after
  // set-clean makes the two differ again.
  int32_t counter = 0;
  int32_t snapshot = -1;
};
OpMenuCounter opMenu_MenuCounter;
OpMenuCounter opMenu_ActiveAlarmCounter;
OpMenuCounter opMenu_AlarmLogCounter;
OpMenuCounter opMenu_FileCounter;
// Level of pending IO-channel change, 0 meaning none; it only rises until a clean of at least that
// level. Starting at 1 makes the list dirty before its first build.
int opMenu_IOChannelLevel = 1;

PBUtils_Session opMenu_BuildSessionRec{};
PBUtils_Session opMenu_SerialSessionRec{};

WatchDogEntry* opMenu_BuildWatchDog = nullptr;
// Counts OpMenu_CreateMenu calls for the watchdog cadence; wrapping at 2^32 keeps the every-256th
// rhythm, as 2^32 is a multiple of 256.
unsigned opMenu_CreateCount = 0;

// Held by value, so the caller's table need not outlive OpMenu_SetHooks; any member may be null
// and each user checks before calling.
OpMenuHooks opMenu_HookTable{};

pthread_once_t opMenu_SemaOnce = PTHREAD_ONCE_INIT;
void opMenu_InitSema() { CountingSemaphore_Init(&opMenu_BuildSema); }

void lockCounter(pthread_mutex_t* m) {
  opMenu_InitMutexes();
  pthread_mutex_lock(m);
}

void counterSetDirty(pthread_mutex_t* m, OpMenuCounter& c) {
  lockCounter(m);
  c.counter++;
  pthread_mutex_unlock(m);
}
void counterSetClean(pthread_mutex_t* m, OpMenuCounter& c) {
  lockCounter(m);
  c.snapshot = c.counter;
  pthread_mutex_unlock(m);
}
int counterIsDirty(pthread_mutex_t* m, OpMenuCounter& c) {
  lockCounter(m);
  int dirty = c.counter != c.snapshot;
  pthread_mutex_unlock(m);
  return dirty;
}

// With count 255 nothing happens; the 256th call (and the 512th, and so on) updates the watchdog,
// if one was set.
void kickBuildWatchDog() {
  // Building a tree of thousands of nodes takes a while; the build thread must not look hung.
  if ((++opMenu_CreateCount % 256) == 0 && opMenu_BuildWatchDog != nullptr) WatchDog_Update(opMenu_BuildWatchDog);
}

// Frees the List array before the struct that holds it, then nulls the caller's pointer, so a
// second call is a no-op.
void freeShowResDef(OpMenuShowResDef** def) {
  if (*def == nullptr) return;
  free((*def)->List);
  free(*def);
  *def = nullptr;
}

// free of null does nothing, and nulling the field lets the same field be freed again without
// harm.
void freeText(char** text) {
  free(*text);
  *text = nullptr;
}

// Frees what one record owns besides its links. 0, or -1 when a rule chain could not be freed.
int freeRecordOwned(OpMenuHead* head) {
  // Only the three known record types are handled; any other StructId returns -1 and frees
  // nothing.
  switch (head->StructId) {
    case OPMENU_STRUCT_ID: {
      auto* m = reinterpret_cast<OpMenu*>(head);
      if (OpMenu_DestroyRules(&m->Rules) != 0) {
        OPLOG_ERR("Could not destroy Rules %p", static_cast<void*>(m->Rules));
        return -1;
      }
      // Releases the OpMenu's remaining owned fields; Rules is already null here, so its rule walk
      // there does nothing.
      OpMenu_ClearSingleOpMenu(m);
      return 0;
    }
    case OPSTATICMENU_STRUCT_ID: {
      auto* s = reinterpret_cast<OpStaticMenu*>(head);
      if (OpMenu_DestroyRules(&s->ShowRule) != 0) {
        OPLOG_ERR("Could not destroy ShowRule %p", static_cast<void*>(s->ShowRule));
        return -1;
      }
      if (OpMenu_DestroyRules(&s->EditRule) != 0) {
        OPLOG_ERR("Could not destroy EditRule %p", static_cast<void*>(s->EditRule));
        return -1;
      }
      freeText(&s->NAME);
      freeText(&s->Info);
      freeText(&s->List);
      freeText(&s->Confirm);
      freeText(&s->GetRequest);
      freeText(&s->SetRequest);
      freeText(&s->CmdRequest);
      return 0;
    }
    case OPMOMENU_STRUCT_ID: {
      auto* mo = reinterpret_cast<OpMOMenu*>(head);
      freeText(&mo->NAME);
      freeText(&mo->EditName);
      freeText(&mo->Unit);
      freeShowResDef(&mo->ShowResDef);
      return 0;
    }
    default: return -1;
  }
}

// The record types destroyChain will free; a chain may mix them, as each record is checked on its
// own.
bool knownStructId(uint32_t id) {
  return id == OPMENU_STRUCT_ID || id == OPSTATICMENU_STRUCT_ID || id == OPMOMENU_STRUCT_ID;
}

// Frees a list and everything below it. The sibling chain is walked in a loop (lists of IO
// channels run to thousands of entries); sub-menus recurse, as deep as the menus nest.
int destroyChain(OpMenuHead** list) {
  // Tells whether a failing record is the head of the list or was reached through a NextMenu link,
  // which adds the second log line.
  bool first = true;
  while (*list != nullptr) {
    OpMenuHead* rec = *list;
    // Stops at the first unknown record; records before it are already freed and *list has been
    // moved to point at this one, so the caller keeps a valid head for what is left.
    if (!knownStructId(rec->StructId)) {
      OPLOG_ERR("Can't destroy menu %p, structid (0x%08X) mismatch!", static_cast<void*>(rec), rec->StructId);
      if (!first) OPLOG_ERR("Could not destroy next-menu %p", static_cast<void*>(rec));
      return -1;
    }
    // Children go before their parent because the SubMenu link lives inside the parent; on failure
    // the parent and its following siblings stay allocated.
    if (rec->SubMenu != nullptr && destroyChain(&rec->SubMenu) != 0) {
      OPLOG_ERR("Could not destroy sub-menu %p", static_cast<void*>(rec->SubMenu));
      return -1;
    }
    if (freeRecordOwned(rec) != 0) return -1;
    *list = rec->NextMenu;
    // Zeroing StructId before the free leaves the block marked as no record type at all.
    rec->StructId = 0;
    free(rec);
    first = false;
  }
  return 0;
}

}  // namespace

// Always returns 0; the semaphore is set up once however often this runs.
int opMenu_InitMutexes() {
  Mutex_InitNormalPrioInheritMutex(&opMenu_BuildMutex);
  Mutex_InitNormalPrioInheritMutex(&activeAlarmListMutex);
  Mutex_InitNormalPrioInheritMutex(&alarmLogListMutex);
  Mutex_InitNormalPrioInheritMutex(&opMenu_FileListMutex);
  Mutex_InitNormalPrioInheritMutex(&IOChannelListMutex);
  Mutex_InitNormalPrioInheritMutex(&opMenu_ChangeMenuToUseMutex);
  Mutex_InitNormalPrioInheritMutex(&opMenu_ChangeMenuToUseMutex2);
  pthread_once(&opMenu_SemaOnce, opMenu_InitSema);
  return 0;
}

PBUtils_Session* opMenu_BuildSession() { return &opMenu_BuildSessionRec; }
PBUtils_Session* opMenu_SerialSession() { return &opMenu_SerialSessionRec; }
void opMenu_SetBuildWatchDog(WatchDogEntry* entry) { opMenu_BuildWatchDog = entry; }
void opMenu_KickBuildWatchDog() {
  if (opMenu_BuildWatchDog != nullptr) WatchDog_Update(opMenu_BuildWatchDog);
}

// A null table resets every hook to null, so later users fall back to their no-hook behaviour.
void OpMenu_SetHooks(const OpMenuHooks* hooks) { opMenu_HookTable = hooks ? *hooks : OpMenuHooks{}; }
const OpMenuHooks* opMenu_Hooks() { return &opMenu_HookTable; }
// Both a missing hook and a hook returning null give an empty string, so callers never receive
// null.
const char* opMenu_HookPanelLanguage() {
  const char* l = opMenu_HookTable.PanelLanguage ? opMenu_HookTable.PanelLanguage() : nullptr;
  return l ? l : "";
}
const char* opMenu_HookPanelPassword() {
  const char* p = opMenu_HookTable.PanelPassword ? opMenu_HookTable.PanelPassword() : nullptr;
  return p ? p : "";
}

// ---- constructors

OpMenu* OpMenu_CreateMenu(int parentType, int parentIndex, int subjectType, int subjectIndex, int itemType,
                          int itemIndex, int row, uint32_t flags) {
  // The watchdog is kicked before allocating, so even failing calls count towards the 256-call
  // cadence.
  kickBuildWatchDog();
  // calloc zeroes the record, so every link, text and rule pointer starts null and destroyChain
  // can free a half-filled record.
  auto* m = static_cast<OpMenu*>(calloc(1, sizeof(OpMenu)));
  if (m == nullptr) {
    OPLOG_ERR("Can not build Menu for Vando OP: Out of memory!");
    return nullptr;
  }
  m->StructId = OPMENU_STRUCT_ID;
  // All position numbers are narrowed to int16_t, so values outside -32768..32767 are not kept as
  // given.
  m->ParentType = static_cast<int16_t>(parentType);
  m->ParentIndex = static_cast<int16_t>(parentIndex);
  m->SubjectType = static_cast<int16_t>(subjectType);
  m->SubjectIndex = static_cast<int16_t>(subjectIndex);
  m->ItemType = static_cast<int16_t>(itemType);
  m->ItemIndex = static_cast<int16_t>(itemIndex);
  m->Row = static_cast<int16_t>(row);
  m->Flags = flags;
  return m;
}

// Built with no parent (type and index 0) and the submenu entry item type, through the same
// constructor as any other menu.
OpMenu* opMenu_CreateRootMenu() { return OpMenu_CreateMenu(0, 0, 9, 1, OPMENU_ITEM_SUBMENU_ENTRY, 0, -1, 0); }

OpStaticMenu* OpMenu_CreateStaticMenu(int itemType, uint32_t flags) {
  auto* s = static_cast<OpStaticMenu*>(calloc(1, sizeof(OpStaticMenu)));
  if (s == nullptr) {
    OPLOG_ERR("Out of memory!");
    return nullptr;
  }
  s->StructId = OPSTATICMENU_STRUCT_ID;
  s->ItemType = static_cast<int16_t>(itemType);
  s->Flags = flags;
  return s;
}

OpStaticMenu* opMenu_CreateEmptyStaticMenu() { return OpMenu_CreateStaticMenu(0, 0); }

OpMOMenu* OpMenu_CreateMOMenu(int parentType, int parentIndex, int subjectType, int subjectIndex, int itemType,
                              int position, uint32_t flags) {
  auto* mo = static_cast<OpMOMenu*>(calloc(1, sizeof(OpMOMenu)));
  if (mo == nullptr) {
    OPLOG_ERR("Out of memory!");
    return nullptr;
  }
  mo->StructId = OPMOMENU_STRUCT_ID;
  mo->ParentType = static_cast<int16_t>(parentType);
  mo->ParentIndex = static_cast<int16_t>(parentIndex);
  mo->SubjectType = static_cast<int16_t>(subjectType);
  mo->SubjectIndex = static_cast<int16_t>(subjectIndex);
  mo->ItemType = static_cast<int16_t>(itemType);
  mo->Position = static_cast<int16_t>(position);
  mo->Flags = flags;
  return mo;
}

OpStaticMenu* opMenu_GetSpecialRegisterMenu(int reg) {
  // One record per register, shared and never freed; written once, before any reader sees it.
  static OpStaticMenu company{}, phone{};
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] {
    for (OpStaticMenu* s : {&company, &phone}) {
      s->StructId = OPSTATICMENU_STRUCT_ID;
      s->ItemType = OPMENU_ITEM_SPECIAL_REGISTER;
    }
    // Register is int16_t, so 0xFF03 is stored as its 16-bit pattern and reads back as -253.
    company.Register = static_cast<int16_t>(0xFF03);
    phone.Register = static_cast<int16_t>(0xFF04);
  });
  // Any register other than 0xFF04, not just 0xFF03, gets the company record.
  return reg == 0xFF04 ? &phone : &company;
}

OpMenuShowResDef* OpMenu_CreateShowResDef() {
  auto* d = static_cast<OpMenuShowResDef*>(calloc(1, sizeof(OpMenuShowResDef)));
  if (d == nullptr) OPLOG_ERR("Can not allocate a ShowResDef structure: Out of memory!");
  return d;
}

OpMenuRule* opMenu_CreateRule() {
  auto* r = static_cast<OpMenuRule*>(calloc(1, sizeof(OpMenuRule)));
  if (r == nullptr) OPLOG_ERR("Can not allocate a rule structure: Out of memory!");
  return r;
}

// ---- destructors

int opMenu_DestroyAnyTree(OpMenuHead** menu) {
  // A null pointer-to-pointer gives -1; an empty list (*menu null) gives 0.
  if (menu == nullptr) return -1;
  return destroyChain(menu);
}

int OpMenu_DestroyMenuTree(OpMenu** menu) {
  if (menu == nullptr) return -1;
  // The typed wrappers differ only in the cast; destroyChain checks each record's StructId itself.
  auto** head = reinterpret_cast<OpMenuHead**>(menu);
  return destroyChain(head);
}

int OpMenu_DestroyStaticMenuTree(OpStaticMenu** menu) {
  if (menu == nullptr) return -1;
  return destroyChain(reinterpret_cast<OpMenuHead**>(menu));
}

int OpMenu_DestroyMOMenuTree(OpMOMenu** menu) {
  if (menu == nullptr) return -1;
  return destroyChain(reinterpret_cast<OpMenuHead**>(menu));
}

// Advances the caller's pointer before freeing each node, so *rule is null on return; the result
// is 0 for any non-null argument.
int OpMenu_DestroyRules(OpMenuRule** rule) {
  if (rule == nullptr) return -1;
  while (*rule != nullptr) {
    OpMenuRule* r = *rule;
    *rule = r->Next;
    free(r->Request);
    free(r);
  }
  return 0;
}

// Frees only the children and nulls SubMenu; the record itself and its siblings remain.
int opMenu_DestroySubMenu(OpMenu** menu) {
  if (menu == nullptr || *menu == nullptr) return -1;
  return destroyChain(&(*menu)->SubMenu);
}

int opMenu_DestroyStaticSubMenu(OpStaticMenu** menu) {
  if (menu == nullptr || *menu == nullptr) return -1;
  return destroyChain(&(*menu)->SubMenu);
}

void OpMenu_FreeCurveData(OpCurveData** data) {
  if (data == nullptr || *data == nullptr) return;
  free((*data)->Points);
  free(*data);
  *data = nullptr;
}

// Frees the fields the record owns but keeps the record, its StructId and its SubMenu and NextMenu
// links.
int OpMenu_ClearSingleOpMenu(OpMenu* menu) {
  if (menu == nullptr) {
    OPLOG_ERR("Menu is NULL!");
    return -1;
  }
  if (menu->StructId != OPMENU_STRUCT_ID) {
    OPLOG_ERR("Can't clear single menu %p, structid (0x%08X) mismatch!", static_cast<void*>(menu), menu->StructId);
    return -1;
  }
  OpMenu_DestroyRules(&menu->Rules);
  freeShowResDef(&menu->ShowResDef);
  OpMenu_FreeCurveData(&menu->CurveData);
  freeText(&menu->NAME);
  freeText(&menu->LongText);
  freeText(&menu->PropString);
  freeText(&menu->Label);
  free(menu->Path);
  menu->Path = nullptr;
  return 0;
}

// ---- rules

OpMenuRule* OpMenu_CreateRule_FromMenu(OpMenu* menu) {
  // Parses PropString into a fresh rule and then binds it to the menu's own item type and index;
  // on a parse failure the half-filled rule is freed.
  if (menu == nullptr) {
    OPLOG_ERR("Menu is NULL!");
    return nullptr;
  }
  if (menu->PropString == nullptr || menu->PropString[0] == '\0') {
    OPLOG_ERR("No PropString!");
    return nullptr;
  }
  OpMenuRule* rule = opMenu_CreateRule();
  if (rule == nullptr) return nullptr;
  if (JsonUtils_ParseOPMenuRuleString(menu->PropString, rule) != 0) {
    OpMenu_DestroyRules(&rule);
    return nullptr;
  }
  rule->ObjType = menu->ItemType;
  rule->ObjIndex = menu->ItemIndex;
  return rule;
}

// Walks to the tail each time, so appending n rules costs O(n²); the rule's own Next is kept, so a
// whole chain can be appended at once.
void opMenu_AppendRule(OpMenuRule* rule, OpMenuRule** chain) {
  if (rule == nullptr || chain == nullptr) return;
  while (*chain != nullptr) chain = &(*chain)->Next;
  *chain = rule;
}

// Returns 1 (rule holds) for a null rule, an unknown ObjType or Compare, a missing hook, or a
// value that cannot be read; 0 only when the comparison fails.
int opMenu_EvaluateRule(const OpMenuRule* rule) {
  if (rule == nullptr) return 1;
  const OpMenuHooks* h = opMenu_Hooks();
  const char* keyword = nullptr;
  int (*isFree)(int) = nullptr;
  switch (rule->ObjType) {
    case 1:
    case 2: keyword = "CHANNEL", isFree = h->ChannelIsFree; break;
    case 3: keyword = "ALARM", isFree = h->AlarmIsFree; break;
    case 6: keyword = "ALARMGROUP", isFree = h->AlarmGroupIsFree; break;
    case 7: keyword = "IOCHANNEL", isFree = h->IOChannelIsFree; break;
    default: return 1;
  }
  // A rule on an object that is gone holds, so the node stays visible.
  if (isFree == nullptr || isFree(rule->ObjIndex) != 0) return 1;
  double current = 0;
  if (opMenu_GetResourceDoubleVal(keyword, rule->ObjIndex, "Value", &current) != 0) return 1;
  const double v = rule->Value;
  // The rule's value stands on the left: Compare 2 with Value 10 and a current value of 12 gives
  // 10 < 12, so 1.
  switch (rule->Compare) {
    case 0: return v == current;
    case 1: return v != current;
    case 2: return v < current;
    case 3: return v > current;
    case 4: return v <= current;
    case 5: return v >= current;
    default: return 1;
  }
}

// Unlike opMenu_EvaluateRule, a failed read gives 0 here. Value is truncated to int, so a rule
// Value of 2.7 matches a read of 2.
int opMenu_CheckStaticRule(const OpMenuRule* rule) {
  if (rule == nullptr || rule->Request == nullptr) return 1;
  int value = 0;
  if (opMenu_GetRequestIntVal(rule->Request, nullptr, &value) != 0) return 0;
  return static_cast<int>(rule->Value) == value;
}

// ---- property texts

int opMenu_CheckSummaryLink(const char* text) { return JsonUtils_CheckOPMenuSummaryLink(text); }
int opMenu_ParseLinkAlias(const char* text, LinkInfo* link) { return JsonUtils_ParseOPMenuLinkAlias(text, link); }
int opMenu_ParseLinkInfo(const char* text, LinkInfo* link) { return JsonUtils_ParseOPMenuLinkInfo(text, link); }
char* opMenu_GetPropStringText(const char* text, const char* key) { return JsonUtils_ParseOPMenuString(text, key); }

// PropString is freed only after a good parse, so a failing call leaves it for another try; a
// second successful call finds it gone.
int opMenu_ParseButtonSetValue(OpMenu* menu) {
  if (menu == nullptr) return -1;
  double v = 0;
  if (JsonUtils_ParseButtonSetValue(menu->PropString, &v) != 0) return -1;
  menu->SetValue = v;
  freeText(&menu->PropString);
  return 0;
}

// Clears the four flags, then sets them anew: no Format key gives EDIT for item type 2 and LIM1,
// LIM2 and HYST otherwise; "set" gives EDIT; a format starting with '%' gives LIM1, plus LIM2 if
// it holds "%v" and HYST if it holds "%u", so "%f %v" yields LIM1|LIM2. Any other format sets
// none.
void opMenu_SetFlagsFromFormat(OpMenu* menu) {
  if (menu == nullptr) return;
  menu->Flags &= ~(OPMENU_FLAG_EDIT | OPMENU_FLAG_LIM1 | OPMENU_FLAG_LIM2 | OPMENU_FLAG_HYST);
  const char* key = menu->PropString ? strstr(menu->PropString, "\"Format\":\"") : nullptr;
  if (key == nullptr) {
    freeText(&menu->PropString);
    menu->Flags |= menu->ItemType == 2 ? OPMENU_FLAG_EDIT : (OPMENU_FLAG_LIM1 | OPMENU_FLAG_LIM2 | OPMENU_FLAG_HYST);
    return;
  }
  const char* value = key + strlen("\"Format\":\"");
  const char* end = strchr(value, '"');
  // Without a closing quote the rest of the text is taken as the format.
  size_t len = end ? static_cast<size_t>(end - value) : strlen(value);
  std::string_view fmt(value, len);
  if (fmt == "set") {
    menu->Flags |= OPMENU_FLAG_EDIT;
  } else if (!fmt.empty() && fmt[0] == '%') {
    menu->Flags |= OPMENU_FLAG_LIM1;
    if (fmt.find("%v") != std::string_view::npos) menu->Flags |= OPMENU_FLAG_LIM2;
    if (fmt.find("%u") != std::string_view::npos) menu->Flags |= OPMENU_FLAG_HYST;
  }
}

// ---- change counters

void OpMenu_UpdateIsDirty() {
  // Example: counter and snapshot both 5, a change makes counter 6 and posts; a further change
  // makes 7 without posting; after OpMenu_MenuSetClean the snapshot is 7 and the next change posts
  // again. At start (0 against -1) nothing posts until the first set-clean.
  lockCounter(&opMenu_BuildMutex);
  // Wake the build thread once per clean-to-dirty change, however many changes follow.
  if (opMenu_MenuCounter.counter == opMenu_MenuCounter.snapshot) {
    opMenu_MenuCounter.counter++;
    if (CountingSemaphore_Post(&opMenu_BuildSema) != 0) OPLOG_ERR("sem_post() failed!: %s!", strerror(errno));
  } else {
    opMenu_MenuCounter.counter++;
  }
  pthread_mutex_unlock(&opMenu_BuildMutex);
}
// Copies the current counter into the snapshot, so only changes made after this call show as
// dirty.
void OpMenu_MenuSetClean() { counterSetClean(&opMenu_BuildMutex, opMenu_MenuCounter); }
int OpMenu_MenuIsDirty() { return counterIsDirty(&opMenu_BuildMutex, opMenu_MenuCounter); }

// These lists only change counters; unlike the menu, their changes post no semaphore.
void OpMenu_ActiveAlarmListSetDirty() { counterSetDirty(&activeAlarmListMutex, opMenu_ActiveAlarmCounter); }
void OpMenu_ActiveAlarmListSetClean() { counterSetClean(&activeAlarmListMutex, opMenu_ActiveAlarmCounter); }
int OpMenu_ActiveAlarmListIsDirty() { return counterIsDirty(&activeAlarmListMutex, opMenu_ActiveAlarmCounter); }
void OpMenu_AlarmLogListSetDirty() { counterSetDirty(&alarmLogListMutex, opMenu_AlarmLogCounter); }
void OpMenu_AlarmLogListSetClean() { counterSetClean(&alarmLogListMutex, opMenu_AlarmLogCounter); }
int OpMenu_AlarmLogListIsDirty() { return counterIsDirty(&alarmLogListMutex, opMenu_AlarmLogCounter); }
void OpMenu_FileListSetDirty() { counterSetDirty(&opMenu_FileListMutex, opMenu_FileCounter); }
void OpMenu_FileListSetClean() { counterSetClean(&opMenu_FileListMutex, opMenu_FileCounter); }
int OpMenu_FileListIsDirty() { return counterIsDirty(&opMenu_FileListMutex, opMenu_FileCounter); }

// Keeps the highest level asked for: a pending 2 stays 2 when level 1 is set dirty.
void OpMenu_IOChannelListSetDirty(int level) {
  lockCounter(&IOChannelListMutex);
  if (level > opMenu_IOChannelLevel) opMenu_IOChannelLevel = level;
  pthread_mutex_unlock(&IOChannelListMutex);
}
void OpMenu_IOChannelListSetClean(int level) {
  lockCounter(&IOChannelListMutex);
  // A rebuild of the values only does not clear a pending change of the list.
  if (level >= opMenu_IOChannelLevel) opMenu_IOChannelLevel = 0;
  pthread_mutex_unlock(&IOChannelListMutex);
}
// Returns the pending level, 0 when clean; with a pending 2, OpMenu_IOChannelListSetClean(1)
// leaves 2 and OpMenu_IOChannelListSetClean(2) gives 0.
int OpMenu_IOChannelListGetDirty() {
  lockCounter(&IOChannelListMutex);
  int level = opMenu_IOChannelLevel;
  pthread_mutex_unlock(&IOChannelListMutex);
  return level;
}
