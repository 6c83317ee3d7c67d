// The panel's IO-channel list (every IO unit with its IO channels) and its SD-card file list.
// Both are built on the serial thread when the panel reads their windows.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IOChannel.h"
#include "IOUnit.h"
#include "OpMenuGetters.h"
#include "OpMenuLists.h"
#include "OpMenuLog.h"
#include "OpMenuRes.h"
#include "ResourcesPending.h"

namespace opmenures {

namespace {
// Item type given to every IO-channel entry that the list builds.
constexpr int ITEM_IOCHANNEL = 236;

// The IO-channel list's register table: register - first -> entry. Serial thread only.
std::vector<OpStaticMenu*> ioTable;
// Register range of the last successful build; both stay 0 when there is no list, so
// OpMenu_IOUnit_GetListEntry rejects every lookup.
int ioFirst = 0;
int ioLast = 0;

int readTexts(const char* keyword, int index, const char* const* fields, char** texts, int count) {
  return opMenu_GetDbStringsSerial(keyword, index, fields, texts, count);
}

// One unit's entry with the last entry of its sublist, so channels are appended in index order and
// the sublist can be numbered after all unit entries.
struct UnitList {
  OpStaticMenu* unit;
  OpMenuHead* lastChild;
};

void freeUnits(OpStaticMenu* head) {
  if (head != nullptr) OpMenu_DestroyStaticMenuTree(&head);
}

// Undoes a failed build: frees the partly built unit chain with its sublists, detaches it from
// root and empties the table, so later lookups return nothing; always returns -1.
int ioFail(OpStaticMenu* root, OpStaticMenu* units) {
  freeUnits(units);
  root->SubMenu = nullptr;
  root->FirstRegister = 0;
  ioTable.clear();
  ioFirst = 0;
  ioLast = 0;
  return -1;
}

// Gives e the next free register and records it in the table at register - first; refuses once the
// window is full, e.g. first=100, last=102 allows exactly three entries.
bool place(OpStaticMenu* e, int* reg, int first, int last) {
  if (*reg > last) return false;
  e->Register = static_cast<int16_t>(*reg);
  ioTable[static_cast<size_t>(*reg - first)] = e;
  ++*reg;
  return true;
}

// ---- SD-card files

struct SdFile {
  // Copied into the entry's MaxValue when the file list is built.
  std::string name;
  int kinds;
};

// The SD card's files under the card resource's lock: 0, or -1 when the lock is held by a
// running card command.
int sdCardFiles(std::vector<SdFile>* files) {
  // The list is copied under the card resource's lock and then moved into files, so files is left
  // untouched when the lock is refused.
  std::vector<std::pair<std::string, int>> listed;
  if (SdCardRes_CopyFileList(&listed) != 0) return -1;
  files->clear();
  for (auto& [name, kind] : listed) files->push_back(SdFile{std::move(name), kind});
  return 0;
}
}  // namespace

// Registers are given level by level. With first=100, unit 1 holding two channels and unit 3
// holding one: unit 1 gets 100, unit 3 gets 101 and the closing entry gets 102; unit 1's sublist
// starts at 103 (channels 103 and 104, end 105); unit 3's sublist starts at 106 (channel 106, end
// 107); ioLast becomes 107.
int OpMenu_IOUnit_BuildIOChannelList(OpStaticMenu* root, int first, int last, int icon) {
  if (root == nullptr || last < first) return -1;
  // Any old list is destroyed before the table is reset, so no stale entry remains reachable.
  if (root->SubMenu != nullptr) opMenu_DestroyStaticSubMenu(&root);
  // One slot per register in the window, all null until place fills them.
  ioTable.assign(static_cast<size_t>(last - first + 1), nullptr);
  int reg = first;
  OpStaticMenu* units = nullptr;
  OpMenuHead* lastUnit = nullptr;
  std::vector<UnitList> lists;
  const int maxChannel = IOChannel_GetMaxIndex();
  // A unit's entry is created lazily at its first channel, so units without channels do not appear
  // in the list.
  for (int u = 1; u <= IOUNIT_MAX; u++) {
    if (IOUnit_Get(u) == nullptr) continue;
    UnitList ul{nullptr, nullptr};
    for (int c = 1; c <= maxChannel; c++) {
      if (IOChannel_Get(c) == nullptr || IOChannel_GetParentIOUnit(c) != u) continue;
      if (ul.unit == nullptr) {
        ul.unit = OpMenu_CreateStaticMenu(OPMENU_ITEM_SUBMENU, OPMENU_FLAG_SHOW);
        if (ul.unit == nullptr) return ioFail(root, units);
        ul.unit->Icon = static_cast<uint8_t>(icon);
        ul.unit->ObjectIndex = static_cast<int16_t>(u);
        if (lastUnit == nullptr)
          units = ul.unit;
        else
          lastUnit->NextMenu = reinterpret_cast<OpMenuHead*>(ul.unit);
        lastUnit = reinterpret_cast<OpMenuHead*>(ul.unit);
        // The name string read from the database is handed over to the entry's NAME.
        static const char* const fields[] = {"Name"};
        char* texts[1] = {};
        if (readTexts("IOUNIT", u, fields, texts, 1) != 0) {
          OPLOG_ERR("Could not get the name of IOUnit(%d) from DB", u);
          return ioFail(root, units);
        }
        ul.unit->NAME = texts[0];
        if (!place(ul.unit, &reg, first, last)) return ioFail(root, units);
      }
      // The channel's register is not given here; it is given later, after all unit entries.
      OpStaticMenu* ch = OpMenu_CreateStaticMenu(ITEM_IOCHANNEL, 0x700);
      if (ch == nullptr) return ioFail(root, units);
      ch->Icon = static_cast<uint8_t>(icon);
      ch->ObjectIndex = static_cast<int16_t>(c);
      if (ul.lastChild == nullptr)
        ul.unit->SubMenu = reinterpret_cast<OpMenuHead*>(ch);
      else
        ul.lastChild->NextMenu = reinterpret_cast<OpMenuHead*>(ch);
      ul.lastChild = reinterpret_cast<OpMenuHead*>(ch);
      static const char* const fields[] = {"Name", "Unit"};
      char* texts[2] = {};
      if (readTexts("IOCHANNEL", c, fields, texts, 2) != 0) {
        OPLOG_ERR("Could not get the name of IOChannel(%d) from DB", c);
        return ioFail(root, units);
      }
      ch->NAME = texts[0];
      ch->Info = texts[1];
    }
    if (ul.unit != nullptr) {
      // Closes the unit's sublist; it is numbered together with the channels in the loop below.
      OpStaticMenu* end = OpMenu_CreateStaticMenu(OPMENU_ITEM_SUBMENU_ENTRY, 0);
      if (end == nullptr) return ioFail(root, units);
      ul.lastChild->NextMenu = reinterpret_cast<OpMenuHead*>(end);
      lists.push_back(ul);
    }
  }
  if (reg > last + 1) return ioFail(root, units);
  if (units != nullptr) {
    // Closes the unit level and takes the register right after the last unit.
    OpStaticMenu* end = OpMenu_CreateStaticMenu(OPMENU_ITEM_SUBMENU_ENTRY, 0);
    if (end == nullptr) return ioFail(root, units);
    lastUnit->NextMenu = reinterpret_cast<OpMenuHead*>(end);
    if (!place(end, &reg, first, last)) return ioFail(root, units);
  }
  // Each sublist starts at the current reg, and FirstRegister tells the panel where that unit's
  // channels begin.
  for (UnitList& ul : lists) {
    ul.unit->FirstRegister = static_cast<uint16_t>(reg);
    for (OpMenuHead* h = ul.unit->SubMenu; h != nullptr; h = h->NextMenu)
      if (!place(opMenu_AsStatic(h), &reg, first, last)) return ioFail(root, units);
  }
  root->SubMenu = reinterpret_cast<OpMenuHead*>(units);
  // FirstRegister stays 0 for an empty list.
  root->FirstRegister = units != nullptr ? static_cast<uint16_t>(first) : 0;
  ioFirst = first;
  ioLast = reg - 1;
  if (units == nullptr) ioFirst = ioLast = 0;
  return 0;
}

// Looks the entry up by its offset from ioFirst; registers outside the last build's range give
// null.
OpStaticMenu* OpMenu_IOUnit_GetListEntry(OpStaticMenu* root, int reg) {
  if (root == nullptr || root->SubMenu == nullptr || ioFirst == 0 || reg < ioFirst || reg > ioLast) return nullptr;
  size_t at = static_cast<size_t>(reg - ioFirst);
  return at < ioTable.size() ? ioTable[at] : nullptr;
}

// ---- SD-card file list

int opMenu_SdCardRes_InsertSorted(OpStaticMenu* entry, OpStaticMenu* root) {
  if (entry == nullptr || root == nullptr) return -1;
  OpMenuHead** at = &root->SubMenu;
  while (*at != nullptr) {
    const OpStaticMenu* e = opMenu_AsStatic(*at);
    if (e != nullptr && e->NAME != nullptr && entry->NAME != nullptr && strcmp(e->NAME, entry->NAME) > 0) break;
    at = &(*at)->NextMenu;
  }
  auto* n = reinterpret_cast<OpMenuHead*>(entry);
  n->NextMenu = *at;
  *at = n;
  return 0;
}

// An empty list takes entry as its head; otherwise opMenuRes_Append adds it to the existing chain.
int opMenu_SdCardRes_Append(OpStaticMenu* entry, OpStaticMenu* root) {
  if (entry == nullptr || root == nullptr) return -1;
  if (root->SubMenu == nullptr)
    root->SubMenu = reinterpret_cast<OpMenuHead*>(entry);
  else
    opMenuRes_Append(root->SubMenu, reinterpret_cast<OpMenuHead*>(entry));
  return 0;
}

// Numbers every element, end entry included, from first in chain order and stores the count in
// root->Register; e.g. three files plus the end entry with first=0 gives registers 0..3 and a
// count of 4.
int opMenu_SdCardRes_NumberList(OpStaticMenu* root, int first) {
  int n = 0;
  for (OpMenuHead* h = root->SubMenu; h != nullptr; h = h->NextMenu) {
    OpStaticMenu* e = opMenu_AsStatic(h);
    if (e != nullptr) e->Register = static_cast<int16_t>(first + n);
    n++;
  }
  root->Register = static_cast<int16_t>(n);
  return n;
}

// When a card command holds the lock, tries once more after 100 ms before giving up.
int OpMenu_SdCardRes_GetFileList(OpStaticMenu* root) {
  if (root == nullptr) return -1;
  std::vector<SdFile> files;
  if (sdCardFiles(&files) != 0) {
    usleep(100 * 1000);
    if (sdCardFiles(&files) != 0) {
      OPLOG_ERR("Could not lock SD card resuorce!");
      return -1;
    }
  }
  OPLOG_DBG("Rebuilding sd card file list");
  OPLOG_DBG("Mit: %d", root->ObjectIndex);
  if (root->CmdRequest != nullptr)
    OPLOG_DBG("Cmd: '%s'", root->CmdRequest);
  else
    OPLOG_DBG("Cmd: NULL");
  // The count is zeroed before the old list is destroyed, so a failure leaves the root with a
  // count of 0.
  root->Register = 0;
  if (root->SubMenu != nullptr && opMenu_DestroyStaticSubMenu(&root) != 0) {
    OPLOG_ERR("Could not destroy the old sd card file list!");
    return -1;
  }
  // Created as an end entry: with no usable files it stays the list's only element, and otherwise
  // it is reused for the first file.
  OpStaticMenu* firstEntry = OpMenu_CreateStaticMenu(OPMENU_ITEM_SUBMENU_ENTRY, 0);
  if (firstEntry == nullptr) {
    OPLOG_ERR("Could not create sd card file list. Out of memory!");
    return -1;
  }
  root->SubMenu = reinterpret_cast<OpMenuHead*>(firstEntry);
  bool firstFilled = false;
  bool truncated = false;
  for (const SdFile& f : files) {
    // Stops the rebuild when the file list is marked dirty.
    if (OpMenu_FileListIsDirty()) {
      OPLOG_ERR("Error!");
      return -1;
    }
    if (f.name.empty()) continue;
    // The first file with a name reuses firstEntry; every later file gets a new entry whose item
    // type is the root's ObjectIndex.
    OpStaticMenu* e = firstFilled ? OpMenu_CreateStaticMenu(root->ObjectIndex, OPMENU_FLAG_SHOW) : firstEntry;
    char* name = strdup(f.name.c_str());
    if (e == nullptr || name == nullptr) {
      free(name);
      // Only a newly created entry is destroyed, because firstEntry already belongs to the list.
      if (e != nullptr && e != firstEntry) OpMenu_DestroyStaticMenuTree(&e);
      truncated = true;
      break;
    }
    e->ItemType = root->ObjectIndex;
    e->Flags = OPMENU_FLAG_SHOW;
    e->NAME = name;
    e->MaxValue = f.kinds;
    // Later entries are inserted in name order; the first one is already the head.
    if (firstFilled) opMenu_SdCardRes_InsertSorted(e, root);
    firstFilled = true;
  }
  // Out of memory: the last element of the chain is turned into the end entry and its file name
  // dropped, e.g. files a, b, c with a failure on d leave a, b, end.
  if (truncated) {
    OPLOG_ERR("Out of memory, file list is truncated!");
    OpMenuHead* h = root->SubMenu;
    while (h->NextMenu != nullptr) h = h->NextMenu;
    OpStaticMenu* lastEntry = opMenu_AsStatic(h);
    free(lastEntry->NAME);
    lastEntry->NAME = nullptr;
    lastEntry->ItemType = OPMENU_ITEM_SUBMENU_ENTRY;
    lastEntry->Flags = 0;
  } else if (firstFilled) {
    OpStaticMenu* end = OpMenu_CreateStaticMenu(OPMENU_ITEM_SUBMENU_ENTRY, 0);
    if (end == nullptr) {
      OPLOG_ERR("Out of memory, file list is truncated!");
      OpMenuHead* h = root->SubMenu;
      while (h->NextMenu != nullptr) h = h->NextMenu;
      OpStaticMenu* lastEntry = opMenu_AsStatic(h);
      free(lastEntry->NAME);
      lastEntry->NAME = nullptr;
      lastEntry->ItemType = OPMENU_ITEM_SUBMENU_ENTRY;
      lastEntry->Flags = 0;
    } else {
      opMenu_SdCardRes_Append(end, root);
    }
  }
  // File entries are numbered from register 0.
  opMenu_SdCardRes_NumberList(root, 0);
  OPLOG_DBG("New File list");
  return 0;
}

// Returns the busy value, and also stores it through busy when busy is not null.
int OpMenu_SdCardRes_GetStatus(int* busy, int* result) {
  int b = 0;
  SdCardRes_GetBusyAndResult(&b, result);
  if (busy) *busy = b;
  return b;
}

}  // namespace opmenures
