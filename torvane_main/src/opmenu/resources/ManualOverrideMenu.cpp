// The panel's two manual-override menus: the overrides active now (registers 0xA000..) and the
// tree of IO units and applications with the channels that allow an override (0xB000..). Both
// are built lazily on the serial thread when the panel reads them, and rebuilt only after a
// change of the channels, IO channels, IO units or applications.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Application.h"
#include "Channel.h"
#include "IOChannel.h"
#include "IOUnit.h"
#include "JsonUtils.h"
#include "LangUtils.h"
#include "OpMenuBuilderHooks.h"
#include "OpMenuGetters.h"
#include "OpMenuLists.h"
#include "OpMenuLog.h"
#include "OpMenuRead.h"
#include "OpMenuRes.h"

namespace opmenures {

namespace {
// Object-type codes used as the parent and subject types of manual-override entries.
constexpr int OBJ_CHANNEL = 1;
constexpr int OBJ_IOCHANNEL = 7;
constexpr int OBJ_APPLICATION = 9;
constexpr int OBJ_IOUNIT = 10;
// Active entries are numbered from ACTIVE_BASE and available ones from AVAILABLE_BASE; getMOMenu
// accepts registers from ACTIVE_BASE up to AVAILABLE_BASE + WINDOW - 1.
constexpr int ACTIVE_BASE = 0xA000;
constexpr int AVAILABLE_BASE = 0xB000;
constexpr int WINDOW = 0x1000;
// Request type and time limit handed to PBUtils_Send when the edit page reads live values.
constexpr uint32_t kReadRequest = 1;
constexpr int kTimeLimit = 30;

// Item types that readMoMenu and readMoEditMenu dispatch on; MO_END is answered with an empty
// record.
enum : int16_t {
  MO_ACTIVE_CHANNEL = 229,
  MO_ACTIVE_IOCHANNEL = 230,
  MO_APPLICATION = 231,
  MO_CHANNEL = 232,
  MO_IOUNIT = 233,
  MO_IOCHANNEL = 234,
  MO_END = 203,
};

// The edit page's fixed texts, compacted to keyword markers at the first start.
char txtInOverride[] = "@IN_MANUAL_OVERRIDE";
char txtCurrent[] = "@CURRENT_VALUE";
char txtOverride[] = "@MANUAL_OVERRIDE";
char txtInactiveActive[] = "0=@INACTIVE,1=@ACTIVE";
char txtManualValue[] = "@MANUAL_VALUE";
char txtDuration[] = "@DURATION";
char txtUntilRestart[] = "2147483647=@UNTIL_NEXT_RESTART";
char txtTrueValue[] = "@CHANNEL_TRUEVALUE";
// Makes moInit compact the texts only once, since the compaction rewrites the arrays in place.
bool initDone = false;

// Position tables: register - base -> entry (the root closes every list). Serial thread only.
std::vector<OpMOMenu*> activeTable;
std::vector<OpMOMenu*> availableTable;

// Out-of-range indexes give null without a lookup.
const Channel* channel(int i) { return i >= 1 && i <= CHANNEL_MAX ? Channel_Get(i) : nullptr; }
const IOChannelRecord* ioChannel(int i) { return i >= 1 && i <= IOCHANNEL_MAX ? IOChannel_Get(i) : nullptr; }
// Only MOAllowed exactly 1 counts as allowed.
bool allowed(const ManualOverrideRecord& mo) { return mo.MOAllowed == 1; }

// All writers here put the lowest byte first whatever the host byte order, e.g. put16 with 0x1234
// stores 0x34 then 0x12.
void put16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The double's IEEE bits are written low byte first; getDouble reverses this.
void putDouble(uint8_t* p, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(bits >> (8 * i));
}
double getDouble(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; i++) bits |= static_cast<uint64_t>(p[i]) << (8 * i);
  double v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

// The table is cleared first and the list detached before it is freed, so neither the table nor
// the root points at freed entries.
void destroyList(OpMOMenu* root, std::vector<OpMOMenu*>* table) {
  table->clear();
  if (root != nullptr && root->SubMenu != nullptr) {
    OpMenuHead* list = root->SubMenu;
    root->SubMenu = nullptr;
    opMenu_DestroyAnyTree(&list);
  }
}

// Keeps both ends of the chain so each append is constant time.
void append(OpMenuHead** first, OpMenuHead** last, OpMOMenu* e) {
  auto* h = reinterpret_cast<OpMenuHead*>(e);
  if (*last == nullptr)
    *first = h;
  else
    (*last)->NextMenu = h;
  *last = h;
}

// ---- active list

int readActiveMOs(OpMOMenu* root) {
  OpMenuHead* first = nullptr;
  OpMenuHead* last = nullptr;
  auto fail = [&]() {
    if (first != nullptr) opMenu_DestroyAnyTree(&first);
    return -1;
  };
  // One entry for each object of a kind whose override is on; false when the walk must stop.
  auto collect = [&](int count, auto record, auto parentOf, int parentType, int type, int kind) {
    for (int c = 1; c <= count; c++) {
      // A change made during the build aborts it, so the next read rebuilds from scratch.
      if (OpMenu_ManualOverride_IsDirty()) return false;
      const auto* r = record(c);
      if (r == nullptr || !allowed(r->MO) || r->MO.MOActive == 0) continue;
      OpMOMenu* e = OpMenu_CreateMOMenu(parentType, parentOf(r), type, c, kind, 0, OPMENU_FLAG_SHOW | OPMENU_FLAG_EDIT);
      if (e == nullptr) {
        OPLOG_ERR("Out of memory!");
        return false;
      }
      append(&first, &last, e);
    }
    return true;
  };
  if (!collect(IOChannel_GetMaxIndex(), ioChannel, [](const IOChannelRecord* r) { return r->ParentIOUnit; },
               OBJ_IOUNIT, OBJ_IOCHANNEL, MO_ACTIVE_IOCHANNEL) ||
      !collect(Channel_GetLastIndex(), channel, [](const Channel* r) { return r->AppIndex; }, OBJ_APPLICATION,
               OBJ_CHANNEL, MO_ACTIVE_CHANNEL))
    return fail();
  // The table is only rewritten after both walks succeed.
  activeTable.clear();
  for (OpMenuHead* h = first; h != nullptr; h = h->NextMenu) {
    OpMOMenu* e = opMenu_AsMO(h);
    e->Position = static_cast<int16_t>(ACTIVE_BASE + static_cast<int>(activeTable.size()));
    activeTable.push_back(e);
  }
  activeTable.push_back(root);
  root->SubMenu = first;
  return 0;
}

// ---- available tree

struct AvailableBuild {
  std::vector<bool> appHasMO;  // the application or one below it owns an overridable channel
  // Every level adds 2 and every entry adds 1; readAvailableMOs checks it against WINDOW before
  // numbering.
  int bound = 0;               // upper bound of the positions used
};

// Builds one application level's list: its sub-applications with their lists, then its channels.
int applicationLevel(int app, AvailableBuild* b, OpMenuHead** first, OpMenuHead** last, int depth) {
  // Caps the recursion at APPLICATION_MAX levels in case the parent links form a loop.
  if (depth > APPLICATION_MAX) return -1;
  b->bound += 2;
  const int lastApp = Application_GetLastIndex();
  // The walk starts at 2, so application 1 only appears as the top level, and a sub-application is
  // listed only when it or one of its descendants owns an overridable channel.
  for (int a = 2; a <= lastApp; a++) {
    if (OpMenu_ManualOverride_IsDirty()) return -1;
    const ApplicationRecord* r = Application_GetApplication(a);
    if (r == nullptr || r->ParentApp != app || !b->appHasMO[static_cast<size_t>(a)]) continue;
    OpMOMenu* e = OpMenu_CreateMOMenu(OBJ_APPLICATION, app, OBJ_APPLICATION, a, MO_APPLICATION, 0, OPMENU_FLAG_SHOW);
    if (e == nullptr) {
      OPLOG_ERR("Out of memory!");
      return -1;
    }
    append(first, last, e);
    b->bound++;
    OpMenuHead* subLast = nullptr;
    // The sub-application's list is built straight into its own SubMenu.
    if (applicationLevel(a, b, &e->SubMenu, &subLast, depth + 1) != 0) return -1;
  }
  const int maxCh = Channel_GetLastIndex();
  for (int c = 1; c <= maxCh; c++) {
    if (OpMenu_ManualOverride_IsDirty()) return -1;
    const Channel* r = channel(c);
    if (r == nullptr || r->AppIndex != app || !allowed(r->MO)) continue;
    OpMOMenu* e =
        OpMenu_CreateMOMenu(OBJ_APPLICATION, app, OBJ_CHANNEL, c, MO_CHANNEL, 0, OPMENU_FLAG_SHOW | OPMENU_FLAG_EDIT);
    if (e == nullptr) {
      OPLOG_ERR("Out of memory!");
      return -1;
    }
    append(first, last, e);
    b->bound++;
  }
  return 0;
}

// Numbers a whole list first, then puts the root as its closing slot, then recurses into each
// sublist. Example: top list [unit, app] where the unit has two channels and the app has one gives
// unit 0xB000, app 0xB001, root 0xB002; the unit's sublist starts at 0xB003 (channels 0xB003 and
// 0xB004, root 0xB005); the app's sublist starts at 0xB006 (channel 0xB006, root 0xB007).
void numberList(OpMenuHead* list, OpMOMenu* root, std::vector<OpMOMenu*>* table) {
  for (OpMenuHead* h = list; h != nullptr; h = h->NextMenu) {
    OpMOMenu* e = opMenu_AsMO(h);
    e->Position = static_cast<int16_t>(AVAILABLE_BASE + static_cast<int>(table->size()));
    table->push_back(e);
  }
  table->push_back(root);
  for (OpMenuHead* h = list; h != nullptr; h = h->NextMenu) {
    if (h->SubMenu == nullptr) continue;
    h->FirstRegister = static_cast<uint16_t>(AVAILABLE_BASE + static_cast<int>(table->size()));
    numberList(h->SubMenu, root, table);
  }
}

int readAvailableMOs(OpMOMenu* root) {
  AvailableBuild b;
  b.appHasMO.assign(APPLICATION_MAX + 1, false);
  const int maxCh = Channel_GetLastIndex();
  for (int c = 1; c <= maxCh; c++) {
    const Channel* r = channel(c);
    if (r == nullptr || !allowed(r->MO)) continue;
    // Mark the channel's application and every application above it.
    for (int a = r->AppIndex, steps = 0; a >= 1 && a <= APPLICATION_MAX && steps <= APPLICATION_MAX; steps++) {
      if (b.appHasMO[static_cast<size_t>(a)]) break;
      b.appHasMO[static_cast<size_t>(a)] = true;
      const ApplicationRecord* ar = Application_GetApplication(a);
      if (ar == nullptr) break;
      a = ar->ParentApp;
    }
  }
  OpMenuHead* first = nullptr;
  OpMenuHead* last = nullptr;
  auto fail = [&]() {
    if (first != nullptr) opMenu_DestroyAnyTree(&first);
    return -1;
  };
  const int maxIo = IOChannel_GetMaxIndex();
  // IO units come first in the tree, each with only its overridable IO channels; units without any
  // get no entry.
  for (int u = 1; u <= IOUNIT_MAX; u++) {
    if (OpMenu_ManualOverride_IsDirty()) return fail();
    if (IOUnit_Get(u) == nullptr) continue;
    OpMOMenu* unit = nullptr;
    OpMenuHead* subLast = nullptr;
    for (int c = 1; c <= maxIo; c++) {
      const IOChannelRecord* r = ioChannel(c);
      if (r == nullptr || r->ParentIOUnit != u || !allowed(r->MO)) continue;
      if (unit == nullptr) {
        unit = OpMenu_CreateMOMenu(0, 0, OBJ_IOUNIT, u, MO_IOUNIT, 0, OPMENU_FLAG_SHOW);
        if (unit == nullptr) {
          OPLOG_ERR("Out of memory!");
          return fail();
        }
        append(&first, &last, unit);
        b.bound += 2;
      }
      OpMOMenu* e =
          OpMenu_CreateMOMenu(OBJ_IOUNIT, u, OBJ_IOCHANNEL, c, MO_IOCHANNEL, 0, OPMENU_FLAG_SHOW | OPMENU_FLAG_EDIT);
      if (e == nullptr) {
        OPLOG_ERR("Out of memory!");
        return fail();
      }
      append(&unit->SubMenu, &subLast, e);
      b.bound++;
    }
  }
  // Applications follow the IO units in the same top-level list.
  if (applicationLevel(1, &b, &first, &last, 0) != 0) return fail();
  // The extra 1 leaves room for the root's slot within the window.
  if (b.bound + 1 > WINDOW) {
    OPLOG_ERR("Too many manual overrides for the panel's window!");
    return fail();
  }
  availableTable.clear();
  availableTable.reserve(static_cast<size_t>(b.bound + 1));
  numberList(first, root, &availableTable);
  root->SubMenu = first;
  return 0;
}

// ---- replies

bool entryValid(const OpMOMenu* m, bool needActive) {
  switch (m->ItemType) {
    case MO_ACTIVE_CHANNEL:
    case MO_CHANNEL: {
      const Channel* c = channel(m->SubjectIndex);
      if (c == nullptr || !allowed(c->MO)) return false;
      if (m->ItemType == MO_CHANNEL && Application_GetApplication(c->AppIndex) == nullptr) return false;
      return !needActive || c->MO.MOActive != 0;
    }
    case MO_ACTIVE_IOCHANNEL:
    case MO_IOCHANNEL: {
      const IOChannelRecord* c = ioChannel(m->SubjectIndex);
      if (c == nullptr || !allowed(c->MO)) return false;
      return !needActive || c->MO.MOActive != 0;
    }
    default: return false;
  }
}

// Every subject that is not a channel is treated as an IO channel.
bool overrideActive(const OpMOMenu* m) {
  if (m->SubjectType == OBJ_CHANNEL) {
    const Channel* c = channel(m->SubjectIndex);
    return c != nullptr && c->MO.MOActive != 0;
  }
  const IOChannelRecord* c = ioChannel(m->SubjectIndex);
  return c != nullptr && c->MO.MOActive != 0;
}

const char* keywordOf(const OpMOMenu* m) { return m->SubjectType == OBJ_CHANNEL ? "CHANNEL" : "IOCHANNEL"; }

// Replaces the cached NAME and Unit with fresh strings from the database and frees the old ones;
// on failure both are kept.
int fetchNameUnit(OpMOMenu* m) {
  static const char* const fields[] = {"Name", "Unit"};
  char* texts[2] = {};
  if (opMenu_GetDbStringsSerial(keywordOf(m), m->SubjectIndex, fields, texts, 2) != 0) return -1;
  free(m->NAME);
  m->NAME = texts[0];
  free(m->Unit);
  m->Unit = texts[1];
  return 0;
}

// Appends the fixed-size record at the current reply length, then the strings; replyLength grows
// only when the strings fit.
int finish(uint8_t* rec, const char* const* strings, unsigned expand, uint8_t* reply, uint16_t* replyLength) {
  uint8_t* out = reply + *replyLength;
  memcpy(out, rec, OPMENU_ITEM_REPLY);
  opMenu_SetStatusFlags(out);
  int n = opMenu_AddStringsToMenu(strings, expand, out + OPMENU_ITEM_REPLY, OPMENU_STRINGS_ROOM);
  if (n < 0) return -1;
  *replyLength = static_cast<uint16_t>(*replyLength + OPMENU_ITEM_REPLY + n);
  return 0;
}

int moInit() {
  if (initDone) return 0;
  for (char* t : {txtInOverride, txtCurrent, txtOverride, txtInactiveActive, txtManualValue, txtDuration,
                  txtUntilRestart, txtTrueValue})
    LangUtils_CompactMarkers(t);
  initDone = true;
  return 0;
}

// A change to the records drops both lists, because entries in either may point at objects that
// changed; only the requested list is rebuilt here, and the other waits until it is read.
void* getMOMenu(int reg, OpMOMenu* active, OpMOMenu* available, int* error) {
  *error = 0;
  if (reg < ACTIVE_BASE || reg >= AVAILABLE_BASE + WINDOW || active == nullptr || available == nullptr) {
    *error = 1;
    return nullptr;
  }
  const bool moved = OpMenu_ManualOverride_IsDirty() != 0;
  if (moved) {
    destroyList(active, &activeTable);
    destroyList(available, &availableTable);
  }
  const bool isAvailable = reg >= AVAILABLE_BASE;
  OpMOMenu* root = isAvailable ? available : active;
  std::vector<OpMOMenu*>& table = isAvailable ? availableTable : activeTable;
  if (table.empty() || OpMenu_ManualOverride_IsDirty()) {
    OpMenu_ManualOverride_TakeSnapshot();
    if (root->SubMenu != nullptr) destroyList(root, &table);
    if (root->SubMenu != nullptr) {
      if (isAvailable)
        OPLOG_ERR("Could not destroy avalible manual overrides menu!");
      else
        OPLOG_ERR("Could not destroy active manual overrides menu!");
      *error = 1;
      return nullptr;
    }
    if ((isAvailable ? readAvailableMOs(root) : readActiveMOs(root)) != 0) {
      destroyList(root, &table);
      *error = 1;
      return nullptr;
    }
  }
  // The offset from the list's base gives the table index, e.g. 0xB003 gives index 3.
  const size_t pos = static_cast<size_t>(reg - (isAvailable ? AVAILABLE_BASE : ACTIVE_BASE));
  if (pos >= table.size() || table[pos] == nullptr) {
    *error = 1;
    return nullptr;
  }
  return table[pos];
}

// Entries whose object is gone or whose name cannot be read are still answered, with SHOW cleared,
// so the panel's positions stay in step with the table.
int readMoMenu(OpMOMenu* m, uint8_t* reply, uint16_t* replyLength) {
  if (m == nullptr || reply == nullptr || replyLength == nullptr) return -1;
  uint8_t rec[OPMENU_ITEM_REPLY] = {};
  const char* strings[10] = {};
  uint32_t flags = m->Flags;
  switch (m->ItemType) {
    case MO_END:
      put16(rec, MO_END);
      put32(rec + 2, 0);
      return finish(rec, strings, 0, reply, replyLength);
    case MO_ACTIVE_CHANNEL:
    case MO_ACTIVE_IOCHANNEL:
    case MO_CHANNEL:
    case MO_IOCHANNEL: {
      const bool listedActive = m->ItemType == MO_ACTIVE_CHANNEL || m->ItemType == MO_ACTIVE_IOCHANNEL;
      if (!entryValid(m, listedActive)) {
        flags &= ~OPMENU_FLAG_SHOW;
        break;
      }
      // The name is read from the database once and then cached on the entry.
      if (m->NAME == nullptr && fetchNameUnit(m) != 0) flags &= ~OPMENU_FLAG_SHOW;
      strings[0] = m->NAME;
      if (listedActive || overrideActive(m)) strings[4] = txtInOverride;
      break;
    }
    case MO_APPLICATION:
    case MO_IOUNIT: {
      const bool isApp = m->ItemType == MO_APPLICATION;
      const bool exists =
          isApp ? Application_GetApplication(m->SubjectIndex) != nullptr : IOUnit_Get(m->SubjectIndex) != nullptr;
      if (!exists) {
        flags &= ~OPMENU_FLAG_SHOW;
        break;
      }
      if (m->NAME == nullptr) {
        static const char* const fields[] = {"Name"};
        char* texts[1] = {};
        if (opMenu_GetDbStringsSerial(isApp ? "APPLICATION" : "IOUNIT", m->SubjectIndex, fields, texts, 1) == 0)
          m->NAME = texts[0];
        else
          flags &= ~OPMENU_FLAG_SHOW;
      }
      strings[0] = m->NAME;
      // Gives the panel the first register of this entry's sublist.
      put16(rec + 6, m->FirstRegister);
      break;
    }
    default: return -1;
  }
  put16(rec, m->ItemType);
  put32(rec + 2, flags);
  return finish(rec, strings, 0x3FF, reply, replyLength);
}

// Names, unit and display format are fetched once and cached on the entry, but the values are read
// live on every call; any failure only clears SHOW, and the record is still sent.
int readMoEditMenu(OpMOMenu* m, uint8_t* reply, uint16_t* replyLength, PBUtils_Session* session) {
  if (m == nullptr || reply == nullptr || replyLength == nullptr) return -1;
  uint8_t rec[OPMENU_ITEM_REPLY] = {};
  const char* strings[10] = {};
  if (m->ItemType == MO_END) {
    put16(rec, MO_END);
    return finish(rec, strings, 0, reply, replyLength);
  }
  if (m->ItemType != MO_ACTIVE_CHANNEL && m->ItemType != MO_CHANNEL && m->ItemType != MO_ACTIVE_IOCHANNEL &&
      m->ItemType != MO_IOCHANNEL)
    return -1;
  const bool isChannel = m->SubjectType == OBJ_CHANNEL;
  uint32_t flags = m->Flags | OPMENU_FLAG_SHOW;
  if (!entryValid(m, false)) flags &= ~OPMENU_FLAG_SHOW;
  if ((flags & OPMENU_FLAG_SHOW) && (m->EditName == nullptr || m->Unit == nullptr)) {
    static const char* const chFields[] = {"AppChannelName", "Unit"};
    static const char* const ioFields[] = {"IOUnitChannelName", "Unit"};
    char* texts[2] = {};
    if (opMenu_GetDbStringsSerial(keywordOf(m), m->SubjectIndex, isChannel ? chFields : ioFields, texts, 2) == 0) {
      free(m->EditName);
      m->EditName = texts[0];
      free(m->Unit);
      m->Unit = texts[1];
    } else {
      flags &= ~OPMENU_FLAG_SHOW;
    }
  }
  if ((flags & OPMENU_FLAG_SHOW) && m->ShowResDef == nullptr) {
    OpMenuShowResDef* f = OpMenu_CreateShowResDef();
    if (f == nullptr ||
        OpMenu_ShowResDef_CopyAndReformatShowResDef(0, isChannel ? OBJ_CHANNEL : OBJ_IOCHANNEL, m->SubjectIndex, f) !=
            0) {
      if (f != nullptr) {
        free(f->List);
        free(f);
      }
      flags &= ~OPMENU_FLAG_SHOW;
    } else {
      m->ShowResDef = f;
    }
  }
  if (flags & OPMENU_FLAG_SHOW) {
    char request[128];
    snprintf(request, sizeof request,
             isChannel ? "%s{*i=%d;Value;MOValue;TrueValue;MOActive;MOTimer;MODuration;}"
                       : "%s{*i=%d;Value;MOValue;MOActive;MOTimer;MODuration;}",
             keywordOf(m), m->SubjectIndex);
    // Static, so the 4096-byte buffer is not put on the stack; it is overwritten on every call.
    static char answer[4096];
    answer[0] = '\0';
    OpMenuMOData d{};
    int status = PBUtils_Send(session, opMenu_GetPanelLanguage(), request, kReadRequest, kTimeLimit, answer,
                              sizeof answer);
    // Only status 200 is parsed; any other status counts as a failed read.
    int parsed = status != 200 ? -1
                 : isChannel   ? JsonUtils_ParseEditChannelMOData("CHANNEL", answer, &d)
                               : JsonUtils_ParseEditIOChannelMOData("IOCHANNEL", answer, &d);
    if (parsed != 0) {
      OPLOG_ERR("Could not read the manual override of %s(%d)!", keywordOf(m), m->SubjectIndex);
      flags &= ~OPMENU_FLAG_SHOW;
    } else {
      m->Value = d.Value;
      m->MOValue = d.MOValue;
      m->TrueValue = isChannel ? d.TrueValue : 0;
      m->MOActive = d.MOActive;
      m->MOTimer = d.MOTimer;
      m->MODuration = d.MODuration;
    }
  }
  if (flags & OPMENU_FLAG_SHOW) {
    // Layout: value, override value and true value as doubles at 6, 14 and 22, display format at
    // 30..34, active at 35, time at 36; writeMoMenu reads the active byte and the override value
    // at the same offsets.
    putDouble(rec + 6, m->Value);
    putDouble(rec + 14, m->MOValue);
    putDouble(rec + 22, isChannel ? m->TrueValue : 0.0);
    rec[30] = m->ShowResDef->Type;
    rec[31] = m->ShowResDef->Base;
    rec[32] = m->ShowResDef->Scientific;
    rec[33] = m->ShowResDef->Digits;
    rec[34] = m->ShowResDef->Decimals;
    rec[35] = static_cast<uint8_t>(m->MOActive);
    // While the override is on the panel sees the remaining timer, otherwise the configured
    // duration.
    put32(rec + 36, static_cast<uint32_t>(m->MOActive != 0 ? m->MOTimer : m->MODuration));
  }
  strings[0] = m->EditName;
  strings[1] = m->Unit;
  strings[2] = m->ShowResDef != nullptr ? m->ShowResDef->List : nullptr;
  strings[3] = txtCurrent;
  strings[4] = txtOverride;
  strings[5] = txtInactiveActive;
  strings[6] = txtManualValue;
  strings[7] = txtDuration;
  strings[8] = txtUntilRestart;
  if (isChannel) strings[9] = txtTrueValue;
  put16(rec, m->ItemType);
  put32(rec + 2, flags);
  return finish(rec, strings, 0x3F8, reply, replyLength);
}

// Only MOActive and MOValue are written; data[35] is read as a signed byte, and the value at 14
// must be finite before it is formatted.
int writeMoMenu(OpMOMenu* m, const uint8_t* data, PBUtils_Session* session) {
  if (m == nullptr || data == nullptr) return -1;
  const int active = static_cast<int8_t>(data[35]);
  const double value = getDouble(data + 14);
  if (!std::isfinite(value)) {
    OPLOG_ERR("Refused a value that is not a finite number");
    return -1;
  }
  char request[256];
  switch (m->ItemType) {
    case MO_ACTIVE_CHANNEL:
    case MO_CHANNEL:
      if (channel(m->SubjectIndex) == nullptr) {
        OPLOG_ERR("Channel(%d) does not exist!", m->SubjectIndex);
        return -1;
      }
      // %.17g prints enough digits for the double to read back unchanged.
      snprintf(request, sizeof request, "{EDIT CHANNEL(%d){MOActive=%d;MOValue=%.17g;}}", m->SubjectIndex, active,
               value);
      break;
    case MO_ACTIVE_IOCHANNEL:
    case MO_IOCHANNEL:
      if (ioChannel(m->SubjectIndex) == nullptr) {
        OPLOG_ERR("IOChannel(%d) does not exist!", m->SubjectIndex);
        return -1;
      }
      snprintf(request, sizeof request, "{EDIT IOCHANNEL(%d){MOActive=%d;MOValue=%.17g;}}", m->SubjectIndex, active,
               value);
      break;
    default: return -1;
  }
  return PBUtils_EditMultiResources(session, opMenu_GetPanelLanguage(), request);
}
}  // namespace

// Fills the builder hooks so the shared menu code reaches these functions.
void opMenuRes_InstallManualOverride(OpMenuBuilders* b) {
  b->ManualOverride_Init = moInit;
  b->ManualOverride_GetMOMenu = getMOMenu;
  b->ManualOverride_ReadMoMenu = readMoMenu;
  b->ManualOverride_ReadMoEditMenu = readMoEditMenu;
  b->ManualOverride_WriteMoMenu = writeMoMenu;
}

}  // namespace opmenures
