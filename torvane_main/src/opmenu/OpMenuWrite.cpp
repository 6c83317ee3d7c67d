/*
 * Turns the panel's writes and deletes into request-language texts and sends each through the
 * serial thread's session. Each entry point checks the record kind and the data bytes, reads
 * little-endian fields from fixed offsets, quotes any panel text, and fills a request or a format
 * taken from the static menu file. Curve and schedule-rule edits also change the cached curve
 * points or the menu entries in place. The cache is rolled back when the send fails. Every text
 * sent is kept in opMenu_LastRequest so it can be read back.
 */
#include "OpMenuWrite.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "OpMenuDispatch.h"
#include "OpMenuGetters.h"
#include "OpMenuLists.h"
#include "OpMenuLog.h"
#include "OpMenuRead.h"
#include "OpMenuTree.h"

int* opMenu_QuotedIndexes(OpStaticMenu* s);  // OpMenuRead.cpp

namespace {

constexpr int OPMENU_MAX_BUTTON_ACTIONS = 4096;
constexpr int OPMENU_MAX_CURVE_POINTS = 256;
constexpr int OPMENU_VALUE_ROOM = 55;  // bytes 6..60 of the write data

// The text last handed to the parameter bank. sendEdit sets it before sending, and so does
// schedule-rule creation with its field list, so it holds the request even when the send then
// fails.
std::string opMenu_LastRequest;

uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24); }
// Rebuilds the 64-bit pattern from least to most significant byte, so bytes 00 00 00 00 00 00 F0
// 3F give 1.0 on any host.
double getDouble(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; i--) bits = (bits << 8) | p[i];
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

// Numbers go into requests with every digit they have.
std::string num(double v) {
  char b[40];
  // %.17g round-trips every double; 0.1 becomes "0.10000000000000001", and 2.5 stays "2.5".
  snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// A text the panel wrote, at most room bytes from p: refused when it holds control bytes (the
// panel's keyboard has none), else quoted with the request language's escapes.
bool panelText(const uint8_t* p, int room, std::string* quoted) {
  // strnlen bounds the read, so a field that fills all room bytes needs no terminator; the text
  // ends at the first zero or at room.
  size_t n = strnlen(reinterpret_cast<const char*>(p), (size_t)room);
  std::string t(reinterpret_cast<const char*>(p), n);
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7F) {
      OPLOG_ERR("Refused a text with control characters from the panel");
      return false;
    }
  // Room for the quoted text; a negative result from the quoting refuses the text.
  char buf[4 * OPMENU_VALUE_ROOM + 8];
  if (PBUtils_QuoteText(t.c_str(), buf, sizeof buf) < 0) return false;
  *quoted = buf;
  return true;
}

// A request format of the static menu file with its one conversion (%s, %d or %i) replaced by
// value. Any other conversion refuses the format, so that no value is ever read as a format.
bool fillFormat(const char* format, const std::string& value, std::string* out, bool second = false,
                const std::string& value2 = "") {
  out->clear();
  int used = 0;
  // Copies the format, replacing conversions: "%%" gives one '%', while a '%' at the end or before
  // any other letter refuses the whole format.
  for (const char* p = format; *p; p++) {
    if (*p != '%') {
      *out += *p;
      continue;
    }
    if (p[1] == '%') {
      *out += '%';
      p++;
      continue;
    }
    if (p[1] != 's' && p[1] != 'd' && p[1] != 'i') return false;
    // With second set, exactly two conversions are taken, the first from value and the second from
    // value2; a further one refuses the format.
    if (used == (second ? 2 : 1)) return false;
    const std::string& v = used == 0 ? value : value2;
    // A quoted value replaces the quotes the format may already put around its conversion.
    bool wrapped = !v.empty() && v[0] == '"' && !out->empty() && out->back() == '"' && p[2] == '"';
    if (wrapped) out->pop_back();
    *out += v;
    used++;
    p += wrapped ? 2 : 1;
  }
  // A format with fewer conversions than values is refused too.
  return used == (second ? 2 : 1);
}

// True when the format's conversion is %s.
bool textConversion(const char* format) {
  // Skips "%%" pairs; only the first real conversion decides, and a format without one counts as
  // not a text.
  for (const char* p = format; (p = strchr(p, '%')) != nullptr; p += 2)
    if (p[1] != '%') return p[1] == 's';
  return false;
}

bool finiteValue(double v) {
  if (std::isfinite(v)) return true;
  OPLOG_ERR("Refused a value that is not a finite number");
  return false;
}

int sendEdit(const std::string& request) {
  opMenu_LastRequest = request;
  // Any nonzero result of the edit counts as a failure.
  return PBUtils_EditMultiResources(opMenu_SerialSession(), opMenu_GetPanelLanguage(), request.c_str()) == 0 ? 0 : -1;
}

// A missing hook reports the resource as free, meaning not present, so the callers that need it to
// exist refuse.
int hookFree(int (*fn)(int), int index) { return fn ? fn(index) : 1; }
// A missing hook reports 0, which the modbus checks read as not locked.
int hook(int (*fn)(int), int arg) { return fn ? fn(arg) : 0; }

// Adds the text "%s" of a time or date field the panel wrote (zero-terminated, room bytes).
bool ruleText(const uint8_t* data, int offset, int room, const char* key, std::string* out) {
  std::string q;
  if (!panelText(data + offset, room, &q)) return false;
  *out += key;
  *out += "=" + q + ";";
  return true;
}

// The fields of a schedule rule by its type; false for a text that is refused.
bool ruleFields(int type, const uint8_t* data, bool createOrder, std::string* out) {
  // Type 1 reads a 16-bit day set at byte 32 and two 9-byte times at bytes 14 and 23.
  if (type == 1) {
    *out += "WeekDays=" + std::to_string(get16(data + 32)) + ";";
    return ruleText(data, 14, 9, "StartTime", out) && ruleText(data, 23, 9, "EndTime", out);
  }
  // Types 2 to 4 read two 11-byte dates at bytes 32 and 43 ahead of the same two times.
  if (type >= 2 && type <= 4) {
    (void)createOrder;
    return ruleText(data, 32, 11, "StartDate", out) && ruleText(data, 43, 11, "EndDate", out) &&
           ruleText(data, 14, 9, "StartTime", out) && ruleText(data, 23, 9, "EndTime", out);
  }
  *out += "PeriodTime=" + std::to_string(get32(data + 14)) + ";Duration=" + std::to_string(get32(data + 18)) +
          ";Delay=" + std::to_string(get32(data + 22)) + ";";
  return true;
}

// A curve's points are cached on the sub-menu that holds its entries, so every entry of one curve
// shares one cache.
OpCurveData* curveCache(OpMenu* node) { return node && node->ParentSubMenu ? node->ParentSubMenu->CurveData : nullptr; }

// Pass self as PointCount to check against every point; the message numbers the points from 1,
// lower one first.
bool xIsFree(const OpCurveData* c, double x, int self) {
  for (int i = 0; i < c->PointCount; i++)
    if (i != self && c->Points[i].x == x) {
      int a = self < i ? self : i, b = self < i ? i : self;
      OPLOG_ERR("The x-value of P%d and P%d is equal! Can't write the curve!", a + 1, b + 1);
      return false;
    }
  return true;
}

}  // namespace

const char* opMenu_LastWriteRequest() { return opMenu_LastRequest.c_str(); }
void opMenu_ClearLastWriteRequest() { opMenu_LastRequest.clear(); }

int opMenu_EditDvalue(const char* keyword, int index, double value) {
  if (!finiteValue(value)) return -1;
  // Example: CHANNEL, 3, 2.5 gives {EDIT CHANNEL(3){Value=2.5;}}.
  return sendEdit("{EDIT " + std::string(keyword) + "(" + std::to_string(index) + "){Value=" + num(value) + ";}}");
}

int opMenu_EditAlarm(int index, const uint8_t* data) {
  if (hookFree(opMenu_Hooks()->AlarmIsFree, index) != 0) {
    OPLOG_ERR("ALARM(%d) does not exist!", index);
    return -1;
  }
  // Bits 0x100, 0x200 and 0x400 select the doubles at bytes 6, 14 and 22; 0x800 and 0x1000 select
  // the 16-bit filters at 30 and 32. Flags 0x0500 send Limit1 and Hysteresis only.
  uint32_t flags = get32(data + 2);
  std::string r = "{EDIT ALARM(" + std::to_string(index) + "){";
  const char* names[] = {"Limit1", "Limit2", "Hysteresis"};
  for (int i = 0; i < 3; i++)
    if (flags & (0x100u << i)) {
      double v = getDouble(data + 6 + 8 * i);
      if (!finiteValue(v)) return -1;
      r += std::string(names[i]) + "=" + num(v) + ";";
    }
  if (flags & 0x800) r += "FilterOn=" + std::to_string(get16(data + 30)) + ";";
  if (flags & 0x1000) r += "FilterOff=" + std::to_string(get16(data + 32)) + ";";
  return sendEdit(r + "}}");
}

int opMenu_EvalButton(OpMenu* first) {
  int count = 0;
  // Counts first so an oversized chain is refused before any text is built.
  for (OpMenuHead* h = opMenu_Head(first); h; h = h->NextMenu) count++;
  if (count > OPMENU_MAX_BUTTON_ACTIONS) {
    OPLOG_ERR("noOfObjects is to big (> %d)", OPMENU_MAX_BUTTON_ACTIONS);
    return -1;
  }
  // Every action goes into one braced request and one send; an unsupported or non-menu entry stops
  // before anything is sent.
  std::string r = "{";
  for (OpMenuHead* h = opMenu_Head(first); h; h = h->NextMenu) {
    OpMenu* a = opMenu_AsMenu(h);
    if (!a) return -1;
    const char* kw = a->ItemType == 1 || a->ItemType == 2 ? "CHANNEL" : a->ItemType == 7 ? "IOCHANNEL" : nullptr;
    if (!kw) {
      OPLOG_ERR("Resource type %d is not supported in a button!", a->ItemType);
      return -1;
    }
    if (!finiteValue(a->SetValue)) return -1;
    r += "EDIT " + std::string(kw) + "(" + std::to_string(a->ItemIndex) + "){Value=" + num(a->SetValue) + ";}";
  }
  return sendEdit(r + "}");
}

int opMenu_EditScheduleRule(OpMenu* node, const uint8_t* data) {
  if (hookFree(opMenu_Hooks()->ScheduleRuleIsFree, node->ItemIndex) != 0) {
    OPLOG_ERR("ScheduleRule(%d) does not exists!", node->ItemIndex);
    return -1;
  }
  // Byte 6 is the rule type, byte 7 Activate and byte 8 ActiveState.
  int type = data[6];
  if (type < 1 || type > 5) {
    OPLOG_ERR("ScheduleRule(%d). Invalid rule type %d!", node->ItemIndex, type);
    return -1;
  }
  std::string r = "{EDIT SCHEDULERULE(" + std::to_string(node->ItemIndex) + "){ActiveState=" + std::to_string(data[8]) +
                  ";Activate=" + std::to_string(data[7]) + ";";
  if (!ruleFields(type, data, false, &r)) return -1;
  return sendEdit(r + "}}");
}

int opMenu_CreateScheduleRule(OpMenu* node, const uint8_t* data) {
  if (hook(opMenu_SerialHooks()->TimeScheduleModbusLocked, node->ParentIndex)) {
    OPLOG_ERR("The timeschedule(%d) is in use by modbus, can not add schedulerule!", node->ParentIndex);
    return -1;
  }
  if (node->ItemType != OPMENU_ITEM_NEW_RULE) {
    OPLOG_ERR("Error in the registertable!");
    return -1;
  }
  int type = data[6];
  if (type < 1 || type > 5) {
    OPLOG_ERR("Invalid rule type %d!", type);
    return -1;
  }
  std::string f = "Type=" + std::to_string(type) + ";ParentSchedule=" + std::to_string(node->ParentIndex) +
                  ";Activate=" + std::to_string(data[7]) + ";ActiveState=" + std::to_string(data[8]) + ";FromOpMenu=1;";
  if (!ruleFields(type, data, true, &f)) return -1;
  // Creation sends only the field list through its own call, so it is recorded here rather than by
  // sendEdit.
  opMenu_LastRequest = f;
  int index = PBUtils_CreateResource(opMenu_SerialSession(), opMenu_GetPanelLanguage(), "SCHEDULERULE", f.c_str());
  // A new rule index below 1 counts as failed, and no menu entry is added for it.
  if (index < 1) return -1;
  return OpMenu_ScheduleRule_AddScheduleRule(node, index) == 0 ? 0 : -1;
}

int opMenu_DeleteScheduleRule(OpMenu* node) {
  if (!node) {
    OPLOG_ERR("Function called with null pointer");
    return -1;
  }
  if (hook(opMenu_SerialHooks()->TimeScheduleModbusLocked, node->ParentIndex)) {
    OPLOG_ERR("The timeschedule(%d) is in use by modbus, can not delete schedule rule!", node->ParentIndex);
    return -1;
  }
  if (sendEdit("{CMD SCHEDULERULE(" + std::to_string(node->ItemIndex) + "){Cmd=\"OpMenuDeleteRule\";}}") != 0) {
    OPLOG_ERR("Could not delete the schedule rule with index %d!", node->ItemIndex);
    return -1;
  }
  // Close the gap without a rebuild: every later entry takes over the contents of the one after
  // it and so moves up one register.
  OpMenu_ClearSingleOpMenu(node);
  // Example: rules at registers R1 to R3 and the create entry at R4; deleting R1 moves R2's
  // contents to R1, R3's to R2 and the create entry to R3, leaving R4 a hidden create entry.
  OpMenu* cur = node;  // always an entry that has given its contents away
  for (;;) {
    OpMenu* next = opMenu_AsMenu(cur->NextMenu);
    if (!next || next->ItemType == OPMENU_ITEM_SUBMENU_ENTRY) {
      // No create entry was left to move up: the emptied last place becomes one.
      OpMenu_ScheduleRule_SetupCreateNode(cur);
      break;
    }
    const bool isCreate = next->ItemType == OPMENU_ITEM_NEW_RULE;
    // The copy takes the next entry's contents, but the register, row and links of the place stay,
    // so the register table stays valid.
    OpMenu keep = *cur;
    *cur = *next;  // texts and records change owner
    cur->NextMenu = keep.NextMenu;
    cur->SubMenu = keep.SubMenu;
    cur->FirstRegister = keep.FirstRegister;
    cur->Row = keep.Row;
    // The vacated record keeps only its place, its parent and its subject, so it can take the
    // following entry's contents or become a create entry.
    OpMenu emptied{};
    emptied.StructId = OPMENU_STRUCT_ID;
    emptied.NextMenu = next->NextMenu;
    emptied.SubMenu = next->SubMenu;
    emptied.FirstRegister = next->FirstRegister;
    emptied.Row = next->Row;
    emptied.ParentSubMenu = next->ParentSubMenu;
    emptied.ParentType = next->ParentType;
    emptied.ParentIndex = next->ParentIndex;
    emptied.SubjectType = next->SubjectType;
    emptied.SubjectIndex = next->SubjectIndex;
    *next = emptied;
    if (isCreate) {
      // The create entry moved up; its old place stays in the table, hidden.
      next->ItemType = OPMENU_ITEM_NEW_RULE;
      next->SubjectType = 0;
      next->Flags = 0;
      break;
    }
    cur = next;
  }
  return 0;
}

int opMenu_WriteCurvePoints(int curve, const OpCurveData* c, int skip) {
  // A skip of 0 or more leaves that point out, so deleting from 3 points sends 2, and deleting
  // from 2 is refused.
  int count = c->PointCount - (skip >= 0 ? 1 : 0);
  if (count < 2) {
    OPLOG_ERR("PointCount is (or will be) too small (< %d)", skip >= 0 ? 1 : 2);
    return -1;
  }
  if (count > OPMENU_MAX_CURVE_POINTS) {
    OPLOG_ERR("PointCount is to big (> %d)", OPMENU_MAX_CURVE_POINTS);
    return -1;
  }
  std::string r = "{EDIT CURVE(" + std::to_string(curve) + "){Points{";
  bool firstOut = true;
  for (int i = 0; i < c->PointCount; i++) {
    if (i == skip) continue;
    if (!finiteValue(c->Points[i].x) || !finiteValue(c->Points[i].y)) return -1;
    if (!firstOut) r += ",";
    // Example: points (0,0) and (10,5) of curve 4 give {EDIT
    // CURVE(4){Points{[x=0;y=0;],[x=10;y=5;]}}}.
    r += "[x=" + num(c->Points[i].x) + ";y=" + num(c->Points[i].y) + ";]";
    firstOut = false;
  }
  return sendEdit(r + "}}}");
}

int opMenu_EditCurvePoint(OpMenu* node, const uint8_t* data) {
  const int curve = node->SubjectIndex;
  if (hookFree(opMenu_Hooks()->CurveIsFree, curve) != 0) {
    OPLOG_ERR("CURVE(%d) does not exist", curve);
    return -1;
  }
  if (!node->ParentSubMenu) {
    OPLOG_ERR("ParentSubMenu is NULL");
    return -1;
  }
  OpCurveData* c = node->ParentSubMenu->CurveData;
  if (!c) {
    OPLOG_ERR("CurveData is NULL");
    return -1;
  }
  double x = getDouble(data + 6), y = getDouble(data + 14);
  if (!finiteValue(x) || !finiteValue(y)) return -1;
  const int item = node->ItemIndex;
  // Item 0 holds MinX/MaxX and item 1 MinY/MaxY, both read from the x and y fields; item 2 and up
  // is point item-2.
  if (item >= 2) {
    int p = item - 2;
    if (p >= c->PointCount) {
      OPLOG_ERR("Point index %d is out of range!", p);
      return -1;
    }
    if (!xIsFree(c, x, p)) return -1;
    OpCurvePoint old = c->Points[p];
    // The cache takes the new point before the write, since the whole point list is sent from it;
    // a failed send puts the old point back.
    c->Points[p] = {x, y};
    if (opMenu_WriteCurvePoints(curve, c, -1) != 0) {
      c->Points[p] = old;
      return -1;
    }
    return 0;
  }
  if (c->PointCount < 2) {
    OPLOG_ERR("PointCount is to small (< %d)", 2);
    return -1;
  }
  if (c->PointCount > OPMENU_MAX_CURVE_POINTS) {
    OPLOG_ERR("PointCount is to big (> %d)", OPMENU_MAX_CURVE_POINTS);
    return -1;
  }
  // The whole cache is saved so a failed send undoes the min/max change.
  OpCurveData old = *c;
  if (item == 0)
    c->MinX = x, c->MaxX = y;
  else
    c->MinY = x, c->MaxY = y;
  std::string r = "{EDIT CURVE(" + std::to_string(curve) + "){MinX=" + num(c->MinX) + ";MinY=" + num(c->MinY) +
                  ";MaxX=" + num(c->MaxX) + ";MaxY=" + num(c->MaxY) + ";}}";
  if (sendEdit(r) != 0) {
    *c = old;
    return -1;
  }
  return 0;
}

int opMenu_AddCurvePoint(OpMenu* node, const uint8_t* data) {
  if (!node) {
    OPLOG_ERR("OpMenu is NULL");
    return -1;
  }
  OpCurveData* c = curveCache(node);
  if (!c) {
    OPLOG_ERR("CurveData is NULL");
    return -1;
  }
  double x = getDouble(data + 6), y = getDouble(data + 14);
  if (!finiteValue(x) || !finiteValue(y)) return -1;
  auto* points = static_cast<OpCurvePoint*>(malloc(sizeof(OpCurvePoint) * (size_t)(c->PointCount + 1)));
  if (!points) {
    OPLOG_ERR("Out of memory");
    return -1;
  }
  // An item of 2 or more inserts at item-2, capped to the end; items 0 and 1 append. Example:
  // points A,B,C and item 3 give A,new,B,C.
  int at = node->ItemIndex >= 2 ? node->ItemIndex - 2 : c->PointCount;
  if (at > c->PointCount) at = c->PointCount;
  for (int i = 0, j = 0; i <= c->PointCount; i++) points[i] = i == at ? OpCurvePoint{x, y} : c->Points[j++];
  OpCurvePoint* oldPoints = c->Points;
  c->Points = points;
  c->PointCount++;
  // The enlarged array is sent as the curve's full list; only on success is the old array freed,
  // otherwise the cache gets it back and the new one is freed.
  if (opMenu_WriteCurvePoints(node->SubjectIndex, c, -1) != 0) {
    c->Points = oldPoints;
    c->PointCount--;
    free(points);
    return -1;
  }
  free(oldPoints);
  return 0;
}

int opMenu_CreateCurvePoint(OpMenu* node, const uint8_t* data) {
  if (hook(opMenu_SerialHooks()->CurveUsedByModbus, node->SubjectIndex)) {
    OPLOG_ERR("The curve(%d) is in use by modbus, can not be resized!", node->SubjectIndex);
    return -1;
  }
  if (node->ItemType != OPMENU_ITEM_NEW_CURVEPOINT) {
    OPLOG_ERR("Error in the registertable!");
    return -1;
  }
  OpCurveData* c = curveCache(node);
  // Checks the new x against every cached point, none excluded, before any entry or point is
  // added.
  if (node->ItemIndex > 1 && c && !xIsFree(c, getDouble(data + 6), c->PointCount)) return -1;
  // The extra menu entry is made before the point is written; the dirty mark follows only when
  // both succeed.
  if (OpMenu_Curve_CreateExtraPoint(node) != 0) return -1;
  if (opMenu_AddCurvePoint(node, data) != 0) return -1;
  OpMenu_UpdateIsDirty();
  return 0;
}

int opMenu_DeleteCurvePoint(OpMenu* node) {
  if (hook(opMenu_SerialHooks()->CurveUsedByModbus, node->SubjectIndex)) {
    OPLOG_ERR("The curve(%d) is in use by modbus, can not be resized!", node->SubjectIndex);
    return -1;
  }
  if (node->ItemIndex == 0 || node->ItemIndex == 1) {
    OPLOG_ERR("The Min/Max point can not be removed!");
    return -1;
  }
  OpCurveData* c = curveCache(node);
  if (!c) {
    OPLOG_ERR("CurveData is NULL");
    return -1;
  }
  // Sends the list without the deleted point; the point's position is its item minus 2, as in the
  // edits.
  if (opMenu_WriteCurvePoints(node->SubjectIndex, c, node->ItemIndex - 2) != 0) return -1;
  OpMenu_UpdateIsDirty();
  return 0;
}

int opMenu_WriteSingleData(OpMenu* m, const uint8_t* data) {
  // The data opens with the item type as 16 bits; a record whose type differs is refused.
  if (!opMenu_AsMenu(m) || !data || get16(data) != (uint16_t)m->ItemType) return -1;
  const OpMenuHooks* hk = opMenu_Hooks();
  switch (m->ItemType) {
    case OPMENU_ITEM_CHANNEL:
    case OPMENU_ITEM_CHANNEL2:
    case OPMENU_ITEM_IOCHANNEL: {
      // Channel values are written only for entries flagged as editable.
      if (!(m->Flags & OPMENU_FLAG_EDIT)) return -1;
      bool io = m->ItemType == OPMENU_ITEM_IOCHANNEL;
      if (hookFree(io ? hk->IOChannelIsFree : hk->ChannelIsFree, m->ItemIndex) != 0) {
        if (io)
          OPLOG_ERR("IOCHANNEL(%d) does not exist", m->ItemIndex);
        else
          OPLOG_ERR("CHANNEL(%d) does not exist", m->ItemIndex);
        return -1;
      }
      return opMenu_EditDvalue(io ? "IOCHANNEL" : "CHANNEL", m->ItemIndex, getDouble(data + 6));
    }
    case OPMENU_ITEM_ALARM:
      // At least one of the alarm's five field bits must be set.
      if (!(get32(data + 2) & 0x1F00)) return -1;
      return opMenu_EditAlarm(m->ItemIndex, data);
    case OPMENU_ITEM_SCHEDULERULE: return opMenu_EditScheduleRule(m, data);
    // A link entry fires the button actions chained under it; a link without any does nothing and
    // succeeds.
    case OPMENU_ITEM_LINK: return m->SubMenu ? opMenu_EvalButton(opMenu_AsMenu(m->SubMenu)) : 0;
    case OPMENU_ITEM_CURVEPOINT: return opMenu_EditCurvePoint(m, data);
    case OPMENU_ITEM_NEW_RULE: return opMenu_CreateScheduleRule(m, data);
    case OPMENU_ITEM_NEW_CURVEPOINT: return opMenu_CreateCurvePoint(m, data);
    default: return -1;
  }
}

int opMenu_DeleteSingleData(OpMenu* m) {
  if (!opMenu_AsMenu(m)) return -1;
  if (m->ItemType == OPMENU_ITEM_SCHEDULERULE) return opMenu_DeleteScheduleRule(m);
  if (m->ItemType == OPMENU_ITEM_CURVEPOINT) return opMenu_DeleteCurvePoint(m);
  return -1;
}

int opMenu_WriteStaticMenu(void* record, const uint8_t* data) {
  OpStaticMenu* s = opMenu_AsStatic(record);
  if (!s || !data) return -1;
  const int type = s->ItemType;
  // Alarm acknowledgement (212) builds its own request, so it alone may lack both requests.
  if (!s->SetRequest && !s->CmdRequest && type != 212) {
    OPLOG_ERR("Missing set request and command request, can not continue!");
    return -1;
  }
  std::string request;
  auto needSet = [s]() {
    if (!s->SetRequest) OPLOG_ERR("Missing set request!");
    return s->SetRequest != nullptr;
  };
  switch (type) {
    case 200:
    case 204:
    case 206:
    case 215: {
      std::string q;
      if (!needSet() || !panelText(data + 6, OPMENU_VALUE_ROOM, &q)) return -1;
      if (!fillFormat(s->SetRequest, q, &request)) return -1;
      break;
    }
    case 201: {
      char ip[32];
      // The address is quoted so fillFormat's quote rule fits it into a format like "%s".
      snprintf(ip, sizeof ip, "\"%d.%d.%d.%d\"", data[6], data[7], data[8], data[9]);
      if (!needSet() || !fillFormat(s->SetRequest, ip, &request)) return -1;
      break;
    }
    case 205: {
      // Date at byte 15, time at byte 6; together one quoted text.
      char date[12] = {}, tim[10] = {};
      // The 11-byte date and 9-byte time go into zeroed buffers one byte larger, so each ends in a
      // zero even when its field is full.
      memcpy(date, data + 15, 11);
      memcpy(tim, data + 6, 9);
      std::string joined = std::string(date) + " " + tim;
      std::string q;
      if (!needSet() || !panelText(reinterpret_cast<const uint8_t*>(joined.c_str()), (int)joined.size() + 1, &q))
        return -1;
      if (!fillFormat(s->SetRequest, q, &request)) return -1;
      break;
    }
    case 210:
      // A pick list whose request takes a text (%s) stores the chosen entry itself, not its position.
      if (s->SetRequest && textConversion(s->SetRequest)) {
        std::string entry, q;
        if (!opMenu_PickListEntry(s->List, (int32_t)get32(data + 6), &entry)) {
          OPLOG_ERR("The pick list has no entry %d", (int32_t)get32(data + 6));
          return -1;
        }
        if (!panelText(reinterpret_cast<const uint8_t*>(entry.c_str()), (int)entry.size() + 1, &q) ||
            !fillFormat(s->SetRequest, q, &request))
          return -1;
        break;
      }
      [[fallthrough]];
    case 208:
    case 209:
      if (!needSet() || !fillFormat(s->SetRequest, std::to_string((int32_t)get32(data + 6)), &request)) return -1;
      break;
    case 212: {
      // An alarm that cannot be acknowledged is left alone and the write counts as done.
      if (!OpMenu_Alarm_IsAckable(s)) return 0;
      std::string q;
      // The signature comes from at most 32 bytes at byte 6.
      if (!panelText(data + 6, 32, &q)) return -1;
      request = "{CMD ALARM(" + std::to_string(s->ObjectIndex) + "){Cmd=\"ACK\";Sign=" + q + ";}}";
      break;
    }
    case 214:
    case 220:
      if (!s->CmdRequest) {
        OPLOG_ERR("Missing command request!");
        return -1;
      }
      // The command is read up to 511 bytes and single quotes become double quotes before it is
      // sent as it stands.
      request.assign(s->CmdRequest, strnlen(s->CmdRequest, 511));
      for (char& ch : request)
        if (ch == '\'') ch = '"';
      break;
    case 224:
    case 225:
    case 226:
    case 227: {
      if (!s->CmdRequest) {
        OPLOG_ERR("SD card file: Missing command request!\n\n");
        return -1;
      }
      std::string q;
      const char* name = s->NAME ? s->NAME : "";
      // The file's name fills the file list root's command, not this entry's; the reply is
      // returned at once.
      if (!opMenu_FileListRoot || !opMenu_FileListRoot->CmdRequest ||
          !panelText(reinterpret_cast<const uint8_t*>(name), (int)strlen(name) + 1, &q) ||
          !fillFormat(opMenu_FileListRoot->CmdRequest, q, &request))
        return -1;
      int rc = sendEdit(request);
      OPLOG_DBG("Got reply %d\n\n", rc);
      return rc;
    }
    case 235: {
      if (!needSet()) return -1;
      std::string q;
      if (!panelText(data + 6, OPMENU_VALUE_ROOM, &q)) return -1;
      // With parts, each part takes its resolved resource index and the quoted text and is sent
      // alone; a failing part stops the rest, and those sent before it stay sent.
      if (s->SetParts[0]) {
        int* idx = opMenu_QuotedIndexes(s);
        // At most 10 parts are read, stopping at the first empty one.
        for (int i = 0; i < 10 && s->SetParts[i]; i++) {
          if (!idx || idx[i] < 1) {
            OPLOG_ERR("Unresolved resource index for set request %d!", i);
            return -1;
          }
          std::string part;
          if (!fillFormat(s->SetParts[i], std::to_string(idx[i]), &part, true, q)) return -1;
          if (sendEdit(part) != 0) return -1;
        }
        return 0;
      }
      // The item's one request takes the text as a quoted value.
      if (!fillFormat(s->SetRequest, q, &request)) return -1;
      break;
    }
    default: return -1;
  }
  // An empty command request sends nothing and counts as done.
  if (request.empty()) return 0;
  return sendEdit(request);
}
