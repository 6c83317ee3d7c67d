// Building the panel's menu tree, flattening it into the register table and switching both in.
//
// Runs on the build thread. The serial thread reads the tree and table in use under
// opMenu_ChangeMenuToUseMutex; everything built here is out of its reach until the switch. Code of
// the application motor never takes that mutex (the serial thread holds it while it waits for the
// motor's answers), so the root kinds it asks for are kept in plain words.
#include "OpMenuTree.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "JsonUtils.h"
#include "OpMenuGetters.h"
#include "Mutex.h"
#include "OpMenuBatch.h"
#include "OpMenuLog.h"
#include "OpMenuPace.h"
#include "RootPath.h"

OpMenu* OpMenuToUse = nullptr;
OpMenu* OpMenuToCreate = nullptr;
void** opMenu_RegTableToUse = nullptr;
void** opMenu_RegTableToCreate = nullptr;
int opMenu_HighestRegister = 0;
int opMenu_MenuVersion = 0;
int opMenu_PrevNodeCount = -1;
int opMenu_Switched = 0;
OpStaticMenu* opMenu_IdleRoot = nullptr;
OpStaticMenu* opMenu_PreRoot = nullptr;
OpStaticMenu* opMenu_PostRoot = nullptr;
int opMenu_IdleEndRegister = OPMENU_IDLE_FIRST_REGISTER;
int opMenu_PreMenuSize = 0;
int opMenu_PostMenuSize = 0;
OpMenu* opMenu_CurveParent = nullptr;

namespace {

struct ChainPart {
  OpMenuHead* root = nullptr;
  OpMenuHead* last = nullptr;  // last node of the root's sub-menu list while linked
};
ChainPart opMenu_Chain[3];

int opMenu_NextFree = 0;
std::atomic<int> opMenu_RootKindInUse{0};
OpMenuStatusSources opMenu_StatusSources{};

// Test seam: with TORVANE_OPMENU_BUILD_HOLD naming a file, a build that has made its tree waits,
// before it looks for changes made meanwhile, for as long as that file exists (at most 60 s, well
// inside the build thread's watchdog time). A test thus changes the configuration while a build
// runs without racing the build. It works only below a development or test root; on the board
// (no root) it does nothing.
void opMenu_BuildHold() {
  static const char* const path = RootPath_IsSet() ? getenv("TORVANE_OPMENU_BUILD_HOLD") : nullptr;
  if (path == nullptr || *path == '\0' || access(path, F_OK) != 0) return;
  OPLOG_INFO("Build held while %s exists", path);
  for (int i = 0; i < 1200 && access(path, F_OK) == 0; i++) usleep(50000);
}

OpMenuHead* lastOf(OpMenuHead* list) {
  if (list == nullptr) return nullptr;
  while (list->NextMenu != nullptr) list = list->NextMenu;
  return list;
}

bool isMenuTree(void* p, const char* which) {
  auto* m = static_cast<OpMenuHead*>(p);
  if (m->StructId != OPMENU_STRUCT_ID) {
    OPLOG_ERR("%s %p is not a menu tree, structid (0x%08X) mismatch!", which, p, m->StructId);
    return false;
  }
  return true;
}

void freeBuildTree() {
  if (OpMenuToCreate != nullptr && opMenu_DestroySubMenu(&OpMenuToCreate) != 0)
    OPLOG_ERR("Could not erase old menu!");
}

}  // namespace

void opMenu_SetStatusSources(const OpMenuStatusSources* sources) {
  opMenu_StatusSources = sources ? *sources : OpMenuStatusSources{};
}
long opMenu_LastHeard() { return opMenu_StatusSources.LastHeard ? opMenu_StatusSources.LastHeard() : 0; }
uint32_t opMenu_CrcErrors() { return opMenu_StatusSources.CrcErrors ? opMenu_StatusSources.CrcErrors() : 0; }
double opMenu_FirmwareVersion() {
  return opMenu_StatusSources.FirmwareVersion ? opMenu_StatusSources.FirmwareVersion() : -1.0;
}

int OpMenu_GetMenuRootKind() { return opMenu_RootKindInUse.load(std::memory_order_relaxed); }

int OpMenu_GetBuildMenuRootKind() {
  OpMenu* root = OpMenuToCreate;
  return root != nullptr && root->SubMenu != nullptr ? root->SubjectType : 0;
}

void OpMenu_UpdateIsDirtyForApplication() {
  // Trees made from a reference resource do not follow the applications.
  int kind = OpMenu_GetMenuRootKind();
  if (kind == 0) kind = OpMenu_GetBuildMenuRootKind();
  if (kind == OPMENU_ROOT_KIND_STARTPAGE || kind == OPMENU_ROOT_KIND_OPPANEL) return;
  OpMenu_UpdateIsDirty();
}

// ---- tree operations

int OpMenu_AddMenuToMenuTree(OpMenu* node, OpMenu* tree) {
  if (tree == nullptr) {
    OPLOG_ERR("Can't add menu to NULL!");
    return -1;
  }
  if (!isMenuTree(tree, "Pointer")) return -1;
  if (node == nullptr) return 0;
  if (node->StructId != OPMENU_STRUCT_ID) {
    OPLOG_ERR("Menu pointer %p is not a menu, structid (0x%08X) mismatch!", static_cast<void*>(node),
              node->StructId);
    return -1;
  }
  lastOf(reinterpret_cast<OpMenuHead*>(tree))->NextMenu = reinterpret_cast<OpMenuHead*>(node);
  return 0;
}

int OpMenu_AddMenuToSubMenuTree(OpMenu* node, OpMenu* parent) {
  if (parent == nullptr) {
    OPLOG_ERR("Can't add menu to NULL!");
    return -1;
  }
  if (!isMenuTree(parent, "Pointer")) return -1;
  if (node == nullptr) {
    OPLOG_ERR("Can't add NULL to menu tree!");
    return -1;
  }
  if (node->StructId != OPMENU_STRUCT_ID) {
    OPLOG_ERR("Pointer %p is not a menu, structid (0x%08X) mismatch!", static_cast<void*>(node), node->StructId);
    return -1;
  }
  OpMenuHead* at = reinterpret_cast<OpMenuHead*>(parent);
  while (at->SubMenu != nullptr) at = at->SubMenu;
  at->SubMenu = reinterpret_cast<OpMenuHead*>(node);
  return 0;
}

int OpMenu_InsertMenuToSubMenuTree_RowSort(OpMenu* node, OpMenu* parent) {
  if (parent == nullptr || parent->SubMenu == nullptr) {
    OPLOG_ERR("Can't add menu to NULL!");
    return -1;
  }
  if (!isMenuTree(parent->SubMenu, "Pointer")) return -1;
  if (node == nullptr) {
    OPLOG_ERR("Can't add NULL to menu tree!");
    return -1;
  }
  if (node->StructId != OPMENU_STRUCT_ID) {
    OPLOG_ERR("Menu pointer %p is not a menu, structid (0x%08X) mismatch!", static_cast<void*>(node),
              node->StructId);
    return -1;
  }
  // In front of the first sibling with a greater row; equal rows keep their insertion order.
  OpMenuHead** at = &parent->SubMenu;
  while (*at != nullptr) {
    OpMenu* sibling = opMenu_AsMenu(*at);
    if (sibling != nullptr && sibling->Row > node->Row) break;
    at = &(*at)->NextMenu;
  }
  auto* n = reinterpret_cast<OpMenuHead*>(node);
  n->NextMenu = *at;
  *at = n;
  return 0;
}

OpMenuHead* opMenu_GetLastSubMenu(void* node) {
  if (node == nullptr) return nullptr;
  return lastOf(static_cast<OpMenuHead*>(node)->SubMenu);
}

// ---- chain of the three top-level parts

void opMenu_SetChainPart(int part, void* root) {
  if (part < 0 || part > 2) return;
  opMenu_Chain[part].root = static_cast<OpMenuHead*>(root);
  opMenu_Chain[part].last = opMenu_GetLastSubMenu(root);
}

OpMenuHead* opMenu_LinkChain() {
  OpMenuHead* head = nullptr;
  OpMenuHead* prevLast = nullptr;
  for (ChainPart& part : opMenu_Chain) {
    part.last = opMenu_GetLastSubMenu(part.root);
    if (part.root == nullptr || part.root->SubMenu == nullptr) continue;
    if (head == nullptr) head = part.root;
    if (prevLast != nullptr) prevLast->NextMenu = part.root->SubMenu;
    prevLast = part.last;
  }
  return head;
}

void opMenu_UnlinkChain() {
  for (ChainPart& part : opMenu_Chain)
    if (part.last != nullptr) part.last->NextMenu = nullptr;
}

// ---- register table

int opMenu_CountNodes(OpMenuHead* list) {
  int n = 0;
  for (OpMenuHead* rec = list; rec != nullptr; rec = rec->NextMenu) {
    n++;
    if (rec->SubMenu != nullptr) n += 1 + opMenu_CountNodes(rec->SubMenu);
  }
  return n;
}

int opMenu_CountStaticNodes(OpMenuHead* list) { return opMenu_CountNodes(list); }

namespace {
bool descends(OpMenuHead* rec) {
  if (rec->SubMenu == nullptr) return false;
  OpMenu* m = opMenu_AsMenu(rec);
  return m == nullptr || m->ItemType != OPMENU_ITEM_LINK;  // a link's sub-menu is not flattened
}

void flatten(void** table, OpMenuHead* list, int size) {
  for (OpMenuHead* rec = list; rec != nullptr; rec = rec->NextMenu) {
    if (opMenu_NextFree >= size - 1) {
      OPLOG_ERR("Internal error, buffer overflow (size %d exceeded). REFRES is most likely corrupted", size);
      break;
    }
    table[opMenu_NextFree++] = rec;
  }
  if (opMenu_NextFree < size) table[opMenu_NextFree++] = table[0];  // the list's end entry
  for (OpMenuHead* rec = list; rec != nullptr; rec = rec->NextMenu) {
    if (!descends(rec)) continue;
    if (opMenu_NextFree >= size) return;
    rec->FirstRegister = static_cast<uint16_t>(opMenu_NextFree);
    flatten(table, rec->SubMenu, size);
  }
}
}  // namespace

void opMenu_SetNextFree(int index) { opMenu_NextFree = index; }

int opMenu_SetupMenuTree(OpMenuHead* list, int size) {
  if (opMenu_RegTableToCreate == nullptr || size < 1) return -1;
  flatten(opMenu_RegTableToCreate, list, size);
  return 0;
}

// ---- idle menus

int opMenu_SetupIdleMenus() {
  if (opMenu_IdleRoot == nullptr) return -1;
  OpMenuHead* last = nullptr;
  int reg = OPMENU_IDLE_FIRST_REGISTER;
  int items = 0;
  if (opMenu_IdleRoot->SubMenu == nullptr) OPLOG_ERR("OpMenuTree->SubMenu is NULL!");
  for (OpMenuHead* rec = opMenu_IdleRoot->SubMenu; rec != nullptr; rec = rec->NextMenu) {
    last = rec;
    OpStaticMenu* item = opMenu_AsStatic(rec);
    if (items == 255) {
      // A 256th item closes the list without a register of its own; those behind it get none.
      if (item != nullptr) item->ItemType = OPMENU_ITEM_SUBMENU_ENTRY;
      opMenu_IdleEndRegister = 0xFDFF;
      return 0;
    }
    if (item != nullptr) item->Register = static_cast<int16_t>(reg);
    rec->Flags |= OPMENU_FLAG_SHOW;
    reg++;
    items++;
  }
  OpStaticMenu* end = OpMenu_CreateStaticMenu(OPMENU_ITEM_SUBMENU_ENTRY, 0);
  if (end == nullptr) {
    OPLOG_ERR("Out of memory");
    return -1;
  }
  end->Register = static_cast<int16_t>(reg);
  if (last == nullptr)
    opMenu_IdleRoot->SubMenu = reinterpret_cast<OpMenuHead*>(end);
  else
    last->NextMenu = reinterpret_cast<OpMenuHead*>(end);
  opMenu_IdleEndRegister = reg;
  return 0;
}

// ---- building

namespace {
int startRoot(OpMenu* root, int kind, int* count) {
  if (root == nullptr || root->SubMenu != nullptr) {
    OPLOG_ERR("OpMenuTree->SubMenu is not NULL!");
    return -1;
  }
  root->SubjectType = static_cast<int16_t>(kind);
  *count = 0;
  return 0;
}
}  // namespace

int opMenu_Search_OpRoot(OpMenu* root, int refIndex, int* count) {
  if (startRoot(root, OPMENU_ROOT_KIND_OPPANEL, count) != 0) return -1;
  return OpMenu_RefRes_BuildMenus(root, refIndex, count);
}

int opMenu_Search_SpRoot(OpMenu* root, int refIndex, int* count) {
  if (startRoot(root, OPMENU_ROOT_KIND_STARTPAGE, count) != 0) return -1;
  return OpMenu_RefRes_BuildMenus(root, refIndex, count);
}

int opMenu_Search_Summaries(OpMenu* root, int* count) {
  if (startRoot(root, OPMENU_ROOT_KIND_APPS, count) != 0) return -1;
  return OpMenu_Application_BuildMenus(root, count);
}

int opMenu_Is_SP_MenuEnabled() {
  // Asked on the build thread's own session: a session is one thread's (its login state changes
  // under a send), and the serial thread uses its own at the same time.
  char request[64];
  snprintf(request, sizeof request, "%s{*i=1;StartPageType;}", "SYSTEM");
  char answer[4096];
  answer[0] = '\0';
  int status;
  {
    OpMenuPacedRequest paced;
    status = PBUtils_Send(opMenu_BuildSession(), opMenu_GetPanelLanguage(), request, 1, 30, answer, sizeof answer);
  }
  if (status != 200) {
    OPLOG_ERR("PBUtils_Send() returned with error!");
    return 0;
  }
  int value = 0;
  if (JsonUtils_ParseResIntData("SYSTEM", answer, "StartPageType", &value) != 0) {
    OPLOG_ERR("JsonUtils_ParseResIntData() returned with error!");
    return 0;
  }
  return (value & 0x100) != 0 ? 1 : 0;
}

int opMenu_CreateOpMenu() {
  opMenu_InitMutexes();
  opMenu_SetPanelLanguage(opMenu_HookPanelLanguage());
  if (!OpMenu_MenuIsDirty()) return 0;
  if (OpMenuToCreate == nullptr) return -1;
  {
    // The next request logs in again, in the language now set.
    MutexGuard guard(&opMenu_ChangeMenuToUseMutex);
    PBUtils_Logout(opMenu_BuildSession());
  }
  OpMenu_MenuSetClean();
  freeBuildTree();
  // Texts read ahead belong to this build alone: the next one reads what has changed since.
  OpMenuBatchBuild batch;
  OpMenuToCreate->SubjectType = 0;  // no root kind until a search sets one

  int count = 0;
  bool built = false;
  bool empty = false;
  const bool heard = opMenu_LastHeard() > 0;
  const OpMenuHooks* h = opMenu_Hooks();
  if (heard && h->FindRefResByParentType != nullptr) {
    int ref = h->FindRefResByParentType(OPMENU_ROOT_KIND_OPPANEL);
    if (ref > 0) {
      if (opMenu_Search_OpRoot(OpMenuToCreate, ref, &count) != 0) {
        freeBuildTree();
        count = 0;
      }
      built = OpMenuToCreate->SubMenu != nullptr;
    }
    if (!built) {
      ref = h->FindRefResByParentType(OPMENU_ROOT_KIND_STARTPAGE);
      if (ref > 0 && opMenu_Is_SP_MenuEnabled() == 1) {
        if (opMenu_Search_SpRoot(OpMenuToCreate, ref, &count) != 0) {
          freeBuildTree();
          count = 0;
        }
        built = OpMenuToCreate->SubMenu != nullptr;
      }
    }
  }
  if (!built) {
    if (!heard || opMenu_Search_Summaries(OpMenuToCreate, &count) != 0) {
      freeBuildTree();
      count = 0;
      empty = true;
    }
  }

  opMenu_BuildHold();
  if (OpMenu_MenuIsDirty()) {
    freeBuildTree();
    return -1;
  }
  if (empty && count == opMenu_PrevNodeCount) {
    if (opMenu_DestroySubMenu(&OpMenuToCreate) != 0) {
      OPLOG_ERR("Could not destroy the old menu tree %p!", static_cast<void*>(OpMenuToCreate));
      return -1;
    }
    return 0;
  }
  opMenu_PrevNodeCount = count;
  // The builders' count sizes the table, but not every builder counts the end entry of each list
  // it makes (a schedule's lines close with an end line of their own, and the list's end entry
  // comes on top). In a large tree those shortfalls add up past the spare entries and the last
  // entries would be dropped from a full table: the table takes what the tree really needs.
  const int needed = OpMenuToCreate->SubMenu ? opMenu_CountNodes(OpMenuToCreate->SubMenu) : 0;
  const int size = (needed > count ? needed : count) + opMenu_PreMenuSize + opMenu_PostMenuSize + 12;
  free(opMenu_RegTableToCreate);
  opMenu_RegTableToCreate = static_cast<void**>(calloc(static_cast<size_t>(size), sizeof(void*)));
  if (opMenu_RegTableToCreate == nullptr) {
    OPLOG_ERR("Could not create registry table: out of memory?");
    freeBuildTree();
    return -1;
  }

  opMenu_SetChainPart(1, OpMenuToCreate);
  OpMenuHead* head = opMenu_LinkChain();
  if (head == nullptr) return 0;
  opMenu_RegTableToCreate[0] = OpMenuToCreate;
  opMenu_NextFree = 1;
  opMenu_SetupMenuTree(head->SubMenu, size);

  OPLOG_DBG("Switching trees.");
  {
    MutexGuard guard(&opMenu_ChangeMenuToUseMutex);
    opMenu_Switched = 1;
    OpMenu* root = OpMenuToUse;
    OpMenuToUse = OpMenuToCreate;
    OpMenuToCreate = root;
    void** table = opMenu_RegTableToUse;
    opMenu_RegTableToUse = opMenu_RegTableToCreate;
    opMenu_RegTableToCreate = table;
    {
      MutexGuard guard2(&opMenu_ChangeMenuToUseMutex2);
      opMenu_CurveParent = nullptr;
    }
    opMenu_HighestRegister = size - 1;
    opMenu_MenuVersion++;
    opMenu_RootKindInUse.store(OpMenuToUse->SubjectType, std::memory_order_relaxed);
  }
  OPLOG_DBG("Trees switched");
  opMenu_UnlinkChain();
  // Nothing refers to the old tree any more.
  freeBuildTree();
  free(opMenu_RegTableToCreate);
  opMenu_RegTableToCreate = nullptr;
  OpMenu_ActiveAlarmListSetDirty();
  OpMenu_AlarmLogListSetDirty();
  OpMenu_ManualOverride_SetDirty();
  return 0;
}
