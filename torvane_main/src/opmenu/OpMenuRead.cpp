/*
 * Builds the panel's answers to item reads. Tree nodes (opMenu_ReadSingleData) and static records
 * (opMenu_ReadStaticMenu) are written into a zeroed item record: the item type at bytes 0–1, the
 * flags at 2–5, and the item's data from byte 6. finishItem then adds the status bits and appends
 * ten zero-terminated strings, expanding keyword markers into the panel language. Long texts are
 * served in blocks, opMenu_IsHidden reports the show state for counting, and SD-card file entries
 * are found by register window. Tree reads check opMenu_Switched under
 * opMenu_ChangeMenuToUseMutex2 and fail once another tree has been switched in.
 */
#include "OpMenuRead.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "LangUtils.h"
#include "OpMenuDispatch.h"
#include "OpMenuGetters.h"
#include "OpMenuLists.h"
#include "OpMenuLog.h"
#include "OpMenuThreads.h"
#include "OpMenuTree.h"
#include "String.h"

namespace {

// Fixed reply texts; their keyword markers are compacted once at start.
char txtLim1[] = "@ALARM_LIM1";
char txtLim2[] = "@ALARM_LIM2";
char txtHyst[] = "@ALARM_HYST";
char txtFon[] = "@ALARM_FON";
char txtFoff[] = "@ALARM_FOFF";
char txtSec[] = "@SEC";
char txtRemoveRule[] = "@REMOVE_SCHEDULERULE";
char txtRuleType[] = "@RULE_TYPE";
// Lists are comma-separated entries, each a number, "=" and a keyword marker. They are sent as
// strings like the single words.
char txtRuleTypes[] = "1=@WEEKLY,2=@MONTHLY,3=@YEARLY,4=@DATE,5=@PERIODICALLY";
char txtType[] = "@TYPE";
char txtStatus[] = "@STATUS";
char txtWeekdays[] = "@WEEKDAYS";
char txtWeekdaysList[] = "@WEEKDAYS_LIST";
char txtTime[] = "@TIME";
char txtStart[] = "@START";
char txtStop[] = "@STOP";
char txtPeriodTime[] = "@PERIOD_TIME";
char txtPeriodEvery[] = "@PERIOD_TIME_EVERY_EACH";
char txtDuration[] = "@DURATION";
char txtDelay[] = "@DELAY";
char txtActive[] = "@ACTIVE";
char txtInactiveActive[] = "0=@INACTIVE,1=@ACTIVE";
char txtOffOn[] = "0=@OFF,1=@ON";
char txtOffOnRule[] = "0=@OFF_RULE,1=@ON_RULE";
char txtRemovePoint[] = "@REMOVE_CURVEPOINT";

// Keyword indexes passed to LangUtils_Translate for the words that readers put into replies.
constexpr int KW_INACTIVE = 7, KW_ACTIVE = 8, KW_NONE = 23, KW_UNKNOWN = 47, KW_ALARM = 59, KW_EVENTS = 60,
              KW_ERRORS = 61, KW_EVENT_ALARM_ACKNOWLEDGE = 122, KW_CONTACT_INFORMATION = 123, KW_PHONE = 124;

// Little-endian, low byte first: 0xDFC0 is written as C0 DF.
void put16(uint8_t* p, int v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
// Four bytes, low byte first, the same order getFlags reads back.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
// Copies at most room-1 bytes and always ends with a zero: with room 7, "abcdefgh" becomes
// "abcdef". A null text writes nothing, so the bytes keep their zeroed start values.
void putText(uint8_t* p, const char* text, int room) {  // room includes the zero
  if (!text) return;
  size_t n = strnlen(text, (size_t)room - 1);
  memcpy(p, text, n);
  p[n] = 0;
}

const char* lang() { return opMenu_GetPanelLanguage(); }

// A hook that is not installed counts as 0, which callers read as "not locked" or "not used".
int hook(int (*fn)(int), int arg) { return fn ? fn(arg) : 0; }

// Ten string slots; a null slot is sent as an empty string. Bit i of expand translates slot i's
// markers. 0x3FF & ~0x4 is 0x3FB: every slot except String3, which carries a pick list unless a
// case sets bit 2.
struct Strings {
  const char* s[10] = {};
  unsigned expand = 0x3FF & ~0x4u;  // every string but String3, unless a table says so
};

// Copies the record, appends the strings and counts both into the reply length.
int finishItem(const uint8_t* rec, Strings& st, uint8_t* reply, uint16_t* replyLength) {
  // Appends after the bytes already in the reply, so one reply can hold several items back to
  // back.
  uint8_t* out = reply + *replyLength;
  memcpy(out, rec, OPMENU_ITEM_REPLY);
  // The status bits go onto the copy in the reply, not onto rec.
  opMenu_SetStatusFlags(out);
  // On failure the reply length is left unchanged, so the partly written item is not counted.
  int n = opMenu_AddStringsToMenu(st.s, st.expand, out + OPMENU_ITEM_REPLY, OPMENU_STRINGS_ROOM);
  if (n < 0) return -1;
  *replyLength = (uint16_t)(*replyLength + OPMENU_ITEM_REPLY + n);
  return 0;
}

uint32_t getFlags(const uint8_t* rec) {
  return (uint32_t)rec[2] | ((uint32_t)rec[3] << 8) | ((uint32_t)rec[4] << 16) | ((uint32_t)rec[5] << 24);
}

// Evaluates the node's rules into its show bit.
void evaluateRules(OpMenu* m) {
  // A node without rules keeps its show bit as it stands. With rules, show is the AND of all of
  // them, stopping at the first false one.
  if (!m->Rules) return;
  m->Flags |= OPMENU_FLAG_SHOW;
  for (const OpMenuRule* r = m->Rules; r; r = r->Next)
    if (!opMenu_EvaluateRule(r)) {
      m->Flags &= ~OPMENU_FLAG_SHOW;
      break;
    }
}

// Zeroes both outputs first, so a getter that sets neither reports "not busy, result 0". Every
// caller ignores the return value.
int sdStatus(int* busy, int* result) {
  *busy = 0;
  *result = 0;
  return OpMenu_SdCardRes_GetStatus(busy, result);
}

}  // namespace

// Rewrites each text in place, which is why they are writable arrays. Replies that use these texts
// must come after this call.
void opMenu_CompactReplyTexts() {
  char* texts[] = {txtLim1,     txtLim2,     txtHyst,       txtFon,         txtFoff,   txtSec,       txtRemoveRule,
                   txtRuleType, txtRuleTypes, txtType,      txtStatus,      txtWeekdays, txtWeekdaysList, txtTime,
                   txtStart,    txtStop,     txtPeriodTime, txtPeriodEvery, txtDuration, txtDelay,   txtActive,
                   txtInactiveActive, txtOffOn, txtOffOnRule, txtRemovePoint};
  for (char* t : texts) LangUtils_CompactMarkers(t);
}

// A 0xFF byte followed by a nonzero byte is a compacted marker; the next byte is the keyword
// index, replaced by its translation. All other bytes, including a final lone 0xFF, are copied as
// they are. Returns null on an unknown keyword or when the text does not fit. Example with size 8:
// "Active" gives w = 6 and n = 6, one more character makes n = 7, and the next one fails because n
// + 1 >= 8.
const char* OpMenu_ParseLanguageString(const char* text, char* out, int size) {
  int n = 0;
  for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
    if (*p == 0xFF && p[1]) {
      const char* word = LangUtils_Translate(lang(), p[1]);
      if (!word) {
        OPLOG_ERR("Could not parse string %s", text);
        return nullptr;
      }
      int w = snprintf(out + n, (size_t)(size - n), "%s", word);
      if (w < 0) {
        OPLOG_ERR("snprintf() returned negative number (%d)!", w);
        return nullptr;
      }
      // snprintf returns the full length it wanted to write, so n + w >= size shows the word was
      // cut.
      if (n + w >= size) {
        OPLOG_ERR("Output string truncated!");
        return nullptr;
      }
      n += w;
      // Skips the keyword index byte.
      p++;
      continue;
    }
    // Keeps one byte free for the final zero.
    if (n + 1 >= size) {
      OPLOG_ERR("Output string truncated!");
      return nullptr;
    }
    out[n++] = (char)*p;
  }
  out[n] = 0;
  return out;
}

// Returns the bytes used including the zero. A null text is sent as empty and never expanded. A
// text too long for room is cut with a log message, not failed. Expansion goes through a 256-byte
// buffer, so an expanded text of 256 bytes or more fails the whole item.
int OpMenu_AddOneStringToMenu(const char* name, const char* text, uint8_t* place, int room, int expand) {
  if (room < 1) return -1;
  char buf[256];
  const char* s = text ? text : "";
  if (expand && text) {
    s = OpMenu_ParseLanguageString(text, buf, sizeof buf);
    if (!s) return -1;
  }
  int n = (int)strlen(s);
  if (n > room - 1) {
    OPLOG_ERR("%s truncated!", name);
    n = room - 1;
  }
  memcpy(place, s, (size_t)n);
  place[n] = 0;
  return n + 1;
}

// All ten strings are always written, each taking at least its zero byte. Room 10 just fits ten
// empty strings; the call fails if room runs out before the tenth.
int opMenu_AddStringsToMenu(const char* const* strings, unsigned expand, uint8_t* place, int room) {
  static const char* names[10] = {"String1", "String2", "String3", "String4", "String5",
                                  "String6", "String7", "String8", "String9", "String10"};
  int used = 0;
  for (int i = 0; i < 10; i++) {
    if (used >= room) return -1;
    int n = OpMenu_AddOneStringToMenu(names[i], strings[i], place + used, room - used, (expand >> i) & 1);
    if (n < 0) return -1;
    used += n;
  }
  return used;
}

// Adds the panel's status bits to the record's flags, taking the counts from the AlarmStatusCount
// hook by category number (0 when the hook is missing). The events bit is chosen over the OK bit.
// For both classes A and B, the unacknowledged bit is chosen over the active bit.
void opMenu_SetStatusFlags(uint8_t* reply) {
  const OpMenuSerialHooks* h = opMenu_SerialHooks();
  auto count = [h](int which) { return h->AlarmStatusCount ? h->AlarmStatusCount(which) : 0; };
  uint32_t f = getFlags(reply);
  if ((h->ExpBusErrorActive && h->ExpBusErrorActive()) || count(6) || count(3))
    f |= OPMENU_STATUS_EVENTS;
  else
    f |= OPMENU_STATUS_OK;
  if (count(4))
    f |= OPMENU_STATUS_A_UNACK;
  else if (count(0))
    f |= OPMENU_STATUS_A_ACTIVE;
  if (count(5))
    f |= OPMENU_STATUS_B_UNACK;
  else if (count(1))
    f |= OPMENU_STATUS_B_ACTIVE;
  put32(reply + 2, f);
}

// Class 0 gives the "none" word. Classes 1–26 give a letter and the alarm word, so 3 gives "C-"
// followed by the word. Class 27 gives the events word and 28 the errors word; any other class
// leaves the text empty.
const char* opMenu_GetAlarmClassText(int alarmClass, char* out, int size) {
  out[0] = 0;
  if (alarmClass == 0)
    snprintf(out, (size_t)size, "%s", LangUtils_Translate(lang(), KW_NONE));
  else if (alarmClass >= 1 && alarmClass <= 26)
    snprintf(out, (size_t)size, "%c-%s", 'A' + alarmClass - 1, LangUtils_Translate(lang(), KW_ALARM));
  else if (alarmClass == 27)
    snprintf(out, (size_t)size, "%s", LangUtils_Translate(lang(), KW_EVENTS));
  else if (alarmClass == 28)
    snprintf(out, (size_t)size, "%s", LangUtils_Translate(lang(), KW_ERRORS));
  return out;
}

// Copies the five display-format bytes to positions 30–34. Fails when there is no ShowResDef,
// which callers treat as a reason to hide the item.
int opMenu_CopyShowResDef(const OpMenu* menu, uint8_t* reply) {
  if (!menu || !menu->ShowResDef) return -1;
  const OpMenuShowResDef* d = menu->ShowResDef;
  reply[30] = d->Type;
  reply[31] = d->Base;
  reply[32] = d->Scientific;
  reply[33] = d->Digits;
  reply[34] = d->Decimals;
  return 0;
}

// Submenu entries and both curve-point types skip the switch check. Every other node sets
// opMenu_CurveParent to its own parent under the same lock, so a following curve-point read knows
// which curve it belongs to.
int opMenu_ReadSingleData(OpMenu* m, uint8_t* reply, uint16_t* replyLength) {
  if (!opMenu_AsMenu(m)) return -1;
  const int type = m->ItemType;
  if (type != OPMENU_ITEM_SUBMENU_ENTRY && type != OPMENU_ITEM_NEW_CURVEPOINT && type != OPMENU_ITEM_CURVEPOINT) {
    pthread_mutex_lock(&opMenu_ChangeMenuToUseMutex2);
    // A tree was just switched in: the panel must start over from its status record.
    bool switched = opMenu_Switched != 0;
    if (!switched) opMenu_CurveParent = m->ParentSubMenu;
    pthread_mutex_unlock(&opMenu_ChangeMenuToUseMutex2);
    if (switched) return -1;
  }
  uint8_t rec[OPMENU_ITEM_REPLY] = {};
  Strings st;
  st.s[0] = m->NAME;
  st.s[1] = m->Label;
  st.s[2] = m->ShowResDef ? m->ShowResDef->List : nullptr;
  // Subject types 20 and 9 (9 except for submenu entries) are sent with the subject type in place
  // of the item type, with the raw flags and register. Their rules are not evaluated.
  if (m->SubjectType == 20 || (m->SubjectType == 9 && type != OPMENU_ITEM_SUBMENU_ENTRY)) {
    put16(rec, m->SubjectType);
    put32(rec + 2, m->Flags);
    put16(rec + 6, m->FirstRegister);
    return finishItem(rec, st, reply, replyLength);
  }
  // Rules go into m->Flags first, so a failed data read in a case below can still clear the show
  // bit.
  evaluateRules(m);
  // replyClear and replyAdd change only the flags that are sent. Cases that write m->Flags instead
  // keep the change for later reads and for opMenu_IsHidden.
  uint32_t replyClear = 0, replyAdd = 0;
  const OpMenuHooks* hk = opMenu_Hooks();
  switch (type) {
    case OPMENU_ITEM_CHANNEL:
    case OPMENU_ITEM_CHANNEL2:
      if (opMenu_GetOpChannelData(m->ItemIndex, rec) != 0 || opMenu_CopyShowResDef(m, rec) != 0)
        m->Flags &= ~OPMENU_FLAG_SHOW;
      break;
    case OPMENU_ITEM_ALARM: {
      if (opMenu_GetOpAlarmData(m, rec) != 0) m->Flags &= ~OPMENU_FLAG_SHOW;
      // Label is replaced by the state word on every read, and the old one is freed. If strdup
      // fails, Label is null and String2 goes out empty.
      int kw = (m->Flags & OPMENU_FLAG_ALARM_ACTIVE) ? KW_ACTIVE : KW_INACTIVE;
      const char* word = LangUtils_Translate(lang(), kw);
      if (!word || !*word) OPLOG_ERR("Could not translate keywordindex %d", kw);
      free(m->Label);
      m->Label = strdup(word ? word : "");
      st.s[1] = m->Label;
      if (m->Flags & OPMENU_FLAG_LIM1) st.s[3] = txtLim1;
      if (m->Flags & OPMENU_FLAG_LIM2) st.s[4] = txtLim2;
      if (m->Flags & OPMENU_FLAG_HYST) st.s[5] = txtHyst;
      // FON and FOFF share String9 for the seconds unit.
      if (m->Flags & OPMENU_FLAG_FON) st.s[6] = txtFon, st.s[8] = txtSec;
      if (m->Flags & OPMENU_FLAG_FOFF) st.s[7] = txtFoff, st.s[8] = txtSec;
      break;
    }
    case OPMENU_ITEM_CURVE:
      put16(rec + 6, m->FirstRegister);
      // The curve stays shown only when the CurveIsFree hook exists and returns 0; a missing hook
      // hides it.
      if (hk->CurveIsFree && hk->CurveIsFree(m->ItemIndex) == 0) {
        m->Flags |= OPMENU_FLAG_EDIT;
      } else {
        OPLOG_ERR("Curve(%d) does not exists!", m->ItemIndex);
        m->Flags &= ~OPMENU_FLAG_SHOW;
      }
      st.s[1] = txtRemovePoint;
      break;
    case OPMENU_ITEM_TIMESCHEDULE:
      put16(rec + 6, m->FirstRegister);
      if (opMenu_GetOpTimeScheduleData(m->ItemIndex, rec) != 0) {
        replyClear |= OPMENU_FLAG_SHOW;
      } else {
        st.s[1] = txtRuleTypes;
        st.s[2] = txtActive;
        // Bit 2 makes String3, here the "active" word, get translated.
        st.expand |= 0x4;
        st.s[3] = txtInactiveActive;
        st.s[4] = txtType;
        st.s[5] = txtOffOnRule;
        st.s[6] = txtStatus;
        st.s[7] = txtOffOn;
      }
      break;
    case OPMENU_ITEM_ALARMGROUP: {
      double v;
      // The value is read only to check that the group can be read; it is never sent.
      if (opMenu_GetResourceDoubleVal("ALARMGROUP", m->ItemIndex, "Value", &v) != 0) m->Flags &= ~OPMENU_FLAG_SHOW;
      break;
    }
    case OPMENU_ITEM_IOCHANNEL: {
      double v = 0;
      if (opMenu_GetResourceDoubleVal("IOCHANNEL", m->ItemIndex, "Value", &v) != 0) {
        m->Flags &= ~OPMENU_FLAG_SHOW;
      } else {
        // The double's 8 bytes fill positions 6–13.
        memcpy(rec + 6, &v, 8);  // little-endian host, as the board
        if (opMenu_CopyShowResDef(m, rec) != 0) m->Flags &= ~OPMENU_FLAG_SHOW;
      }
      break;
    }
    case OPMENU_ITEM_SUMMARY: {
      put16(rec + 6, m->FirstRegister);
      auto isFree = opMenu_SerialHooks()->SummaryIsFree;
      // Without the SummaryIsFree hook the summary stays shown.
      if (isFree && isFree(m->ItemIndex) != 0) replyClear |= OPMENU_FLAG_SHOW;
      break;
    }
    case OPMENU_ITEM_SCHEDULERULE:
      if (opMenu_GetOpScheduleRuleData(m->ItemIndex, rec) != 0) {
        replyClear |= OPMENU_FLAG_SHOW;
        break;
      }
      replyAdd |= OPMENU_FLAG_EDIT;
      // A rule can be removed only while its time schedule is not locked by Modbus; a missing hook
      // means unlocked.
      if (!hook(opMenu_SerialHooks()->TimeScheduleModbusLocked, m->ParentIndex)) replyAdd |= OPMENU_FLAG_REMOVABLE;
      st.s[1] = txtRemoveRule;
      st.s[2] = txtRuleType;
      st.expand |= 0x4;
      // rec[6] is the rule type written by the filler. The numbers follow the rule-type list: 1
      // gets the weekday texts, 2–4 the start and stop texts, 5 the period texts, and any other
      // value no extra texts.
      switch (rec[6]) {
        case 1: st.s[3] = txtWeekdaysList, st.s[4] = txtWeekdays, st.s[5] = txtTime; break;
        case 2:
        case 3:
        case 4: st.s[3] = txtStart, st.s[4] = txtStop, st.s[5] = txtTime; break;
        case 5: st.s[3] = txtPeriodTime, st.s[4] = txtPeriodEvery, st.s[5] = txtDuration, st.s[6] = txtDelay; break;
        default: break;
      }
      break;
    case OPMENU_ITEM_HEADING:
    case OPMENU_ITEM_LONGTEXT:
    case OPMENU_ITEM_SUBMENU_ENTRY: break;
    case OPMENU_ITEM_LINK:
    // Type 105 also sends its register and hides when it has no submenu. A plain link sends
    // nothing more.
    case 105:
      if (type == 105) {
        put16(rec + 6, m->FirstRegister);
        if (!m->SubMenu) m->Flags &= ~OPMENU_FLAG_SHOW;
      }
      break;
    case 112:
    case 114: put16(rec + 6, m->FirstRegister); break;
    // Points 0 and 1 are shown but cannot be edited. Other points can be edited, and can be
    // removed only when the curve is not used by Modbus and still has at least 3 points:
    // PointCount 3 allows removal, 2 does not.
    case OPMENU_ITEM_CURVEPOINT: {
      OpMenu* parent = m->ParentSubMenu;
      if (opMenu_GetOpCurvePointData(m, opMenu_CurveParent, rec) != 0) {
        replyClear |= OPMENU_FLAG_SHOW;
      } else if (m->ItemIndex == 0 || m->ItemIndex == 1) {
        replyAdd |= OPMENU_FLAG_SHOW;
      } else {
        replyAdd |= OPMENU_FLAG_SHOW | OPMENU_FLAG_EDIT;
        if (!hook(opMenu_SerialHooks()->CurveUsedByModbus, m->SubjectIndex) && parent && parent->CurveData &&
            parent->CurveData->PointCount >= 3)
          replyAdd |= OPMENU_FLAG_REMOVABLE;
      }
      opMenu_CurveParent = parent;
      break;
    }
    case OPMENU_ITEM_NEW_RULE:
      // A "new rule" entry is shown only under a schedule subject (type 21) that is not locked by
      // Modbus.
      if (!(m->SubjectType == 21 && !hook(opMenu_SerialHooks()->TimeScheduleModbusLocked, m->ParentIndex)))
        replyClear |= OPMENU_FLAG_SHOW;
      break;
    case OPMENU_ITEM_NEW_CURVEPOINT:
      if (!(m->SubjectType == 4 && !hook(opMenu_SerialHooks()->CurveUsedByModbus, m->SubjectIndex)))
        replyClear |= OPMENU_FLAG_SHOW;
      opMenu_CurveParent = m->ParentSubMenu;
      // Byte 22 tells the panel how many decimals the new point's value takes.
      if (m->ParentSubMenu && m->ParentSubMenu->CurveData) rec[22] = (uint8_t)m->ParentSubMenu->CurveData->PointDecimals;
      break;
    // An unknown item type fails the read, and nothing is added to the reply.
    default: return -1;
  }
  put16(rec, type);
  // A bit in both replyAdd and replyClear ends up cleared.
  put32(rec + 2, (m->Flags | replyAdd) & ~replyClear);
  return finishItem(rec, st, reply, replyLength);
}

namespace {

// Reads the request's text into a 256-byte buffer. It writes the text into the record (within
// room) and/or copies it to out, whichever are given.
int staticGetString(OpStaticMenu* s, uint8_t* rec, int room, char* out = nullptr, int outSize = 0) {
  char buf[256] = {};
  if (opMenu_GetRequestStringVal(s->GetRequest, nullptr, buf, sizeof buf) != 0) {
    OPLOG_ERR("opMenu_GetRequestStringVal(\"%s\") returned error!", s->GetRequest);
    return -1;
  }
  if (rec) putText(rec, buf, room);
  if (out) snprintf(out, (size_t)outSize, "%s", buf);
  return 0;
}

int staticGetInt(OpStaticMenu* s, int* value) {
  if (opMenu_GetRequestIntVal(s->GetRequest, nullptr, value) != 0) {
    OPLOG_ERR("opMenu_GetRequestIntVal(\"%s\") returned error!", s->GetRequest);
    return -1;
  }
  return 0;
}

// Resolved resource indexes of QUOTED_STRING items, kept from one read to the next.
struct QuotedIndexes {
  OpStaticMenu* item;
  int index[10];
};
QuotedIndexes opMenuQuoted[64];

// An existing slot is found first; a free one is claimed only when make is set.
int* quotedSlot(OpStaticMenu* s, bool make) {
  for (auto& q : opMenuQuoted)
    if (q.item == s) return q.index;
  if (!make) return nullptr;
  for (auto& q : opMenuQuoted)
    if (!q.item) {
      q.item = s;
      return q.index;
    }
  return nullptr;
}

}  // namespace

// Looks up without claiming, so it returns null for an item that has never been read.
int* opMenu_QuotedIndexes(OpStaticMenu* s) { return quotedSlot(s, false); }

// Status and SD-card status reads leave opMenu_CurveParent alone. Every other static read clears
// it, so a later curve-point read gets no parent from here.
int opMenu_ReadStaticMenu(void* record, uint8_t* reply, uint16_t* replyLength) {
  OpStaticMenu* s = opMenu_AsStatic(record);
  if (!s) {
    OPLOG_ERR("Pointer %p is not a static menu, structid (0x%08X) mismatch!", record, opMenu_StructId(record));
    return -1;
  }
  const int type = s->ItemType;
  if (type != OPMENU_ITEM_STATUS && type != OPMENU_ITEM_SDCARD_STATUS) {
    pthread_mutex_lock(&opMenu_ChangeMenuToUseMutex2);
    opMenu_CurveParent = nullptr;
    pthread_mutex_unlock(&opMenu_ChangeMenuToUseMutex2);
  }
  if (s->ShowRule) {
    if (opMenu_CheckStaticRule(s->ShowRule))
      s->Flags |= OPMENU_FLAG_SHOW;
    else
      s->Flags &= ~OPMENU_FLAG_SHOW;
  }
  // Without an EditRule, a set or command request makes the item editable. In that branch the edit
  // bit is only ever set, never cleared.
  if (s->EditRule) {
    if (opMenu_CheckStaticRule(s->EditRule))
      s->Flags |= OPMENU_FLAG_EDIT;
    else
      s->Flags &= ~OPMENU_FLAG_EDIT;
  } else if (s->SetRequest || s->CmdRequest) {
    s->Flags |= OPMENU_FLAG_EDIT;
  }
  uint8_t rec[OPMENU_ITEM_REPLY] = {};
  Strings st;
  // The icon goes at byte 58 for every type; sendAs is the type the panel is told, which can
  // differ from type.
  rec[58] = s->Icon;
  // flags is a copy. Changes to it affect only this reply, except where a case writes s->Flags.
  uint32_t flags = s->Flags;
  int sendAs = type;
  char text[256] = {};
  int busy = 0, result = 0;
  switch (type) {
    case 100: st.s[0] = s->NAME; break;
    case 106:
      put16(rec + 6, s->FirstRegister);
      st.s[0] = s->NAME, st.s[1] = s->Info, st.s[2] = s->List;
      break;
    case 200:
    case 204:
    case 206:
      st.s[0] = s->NAME;
      if (type == 200) st.s[2] = s->List;
      // An item without GetRequest is still sent, just hidden.
      if (!s->GetRequest) {
        flags &= ~OPMENU_FLAG_SHOW;
      } else if (staticGetString(s, rec + 6, 50) != 0) {
        return -1;
      }
      break;
    case 201:
      st.s[0] = s->NAME;
      if (!s->GetRequest) {
        flags &= ~OPMENU_FLAG_SHOW;
        break;
      }
      if (staticGetString(s, nullptr, 0, text, sizeof text) != 0) return -1;
      if (text[0]) {
        int a[4];
        char tail;
        if (sscanf(text, "%d.%d.%d.%d%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4) {
          OPLOG_ERR("Error in the read ip number: %s", text);
          return -1;
        }
        for (int i = 0; i < 4; i++) {
          if (a[i] < 0 || a[i] > 255) {
            OPLOG_ERR("Error in ip number %s. a%d (%d) is out of range!\n\n", text, i, a[i]);
            return -1;
          }
          rec[6 + i] = (uint8_t)a[i];
        }
      }
      break;
    case 203: flags = 0; break;
    case 205:
      st.s[0] = s->NAME;
      if (!s->GetRequest) {
        flags &= ~OPMENU_FLAG_SHOW;
        break;
      }
      if (staticGetString(s, nullptr, 0, text, sizeof text) != 0) return -1;
      // From a text of at least 12 characters, up to 8 bytes starting at offset 11 go to bytes
      // 6–13. The first up to 10 bytes go to 15–24. A 19-character text puts characters 11–18 at 6
      // and 0–9 at 15.
      if (strlen(text) >= 12) memcpy(rec + 6, text + 11, strnlen(text + 11, 8) < 8 ? strnlen(text + 11, 8) : 8);
      memcpy(rec + 15, text, strnlen(text, 10));
      break;
    case 208:
    case 209:
    case 210: {
      st.s[0] = s->NAME;
      if (type != 208) st.s[2] = s->List;
      int v = 0;
      if (!s->GetRequest) {
        flags &= ~OPMENU_FLAG_SHOW;
      } else if (type == 210 ? opMenu_GetRequestPickVal(s->GetRequest, s->List, &v) != 0 : staticGetInt(s, &v) != 0) {
        return -1;
      }
      // The value, minimum and maximum take bytes 6, 10 and 14, each as four bytes.
      put32(rec + 6, (uint32_t)v);
      put32(rec + 10, (uint32_t)s->MinValue);
      put32(rec + 14, (uint32_t)s->MaxValue);
      break;
    }
    case 211:
    case 302:
    case 303:
    case 308:
      // Types 302, 303 and 308 are sent as 211 with ScreenFormat at byte 6. Type 308 stops there,
      // with no value and no string.
      sendAs = 211;
      put32(rec + 6, s->ScreenFormat);
      if (type == 308) break;
      if (!s->GetRequest) {
        flags &= ~OPMENU_FLAG_SHOW;
        if (type == 303) st.s[0] = s->NAME;
        break;
      }
      if (type == 303) {
        int v = 0;
        if (staticGetInt(s, &v) != 0) return -1;
        // With ValueFormat 1 the name comes first ("kW 5"); otherwise the number does ("5 kW").
        int n = s->ValueFormat == 1 ? snprintf(text, sizeof text, "%s %d", s->NAME ? s->NAME : "", v)
                                    : snprintf(text, sizeof text, "%d %s", v, s->NAME ? s->NAME : "");
        if (n < 0) {
          OPLOG_ERR("snprintf() returned negative: %d", n);
          return -1;
        }
        if (n >= (int)sizeof text) OPLOG_ERR("name is truncated!");
      } else {
        if (staticGetString(s, nullptr, 0, text, sizeof text) != 0) return -1;
        // Type 302's text is cut to 19 characters.
        if (type == 302) text[19 < sizeof text ? 19 : 0] = 0;
      }
      st.s[0] = text;
      break;
    case 301:
      sendAs = 206;
      st.s[0] = s->NAME;
      if (!s->GetRequest) {
        flags &= ~OPMENU_FLAG_SHOW;
        break;
      }
      if (staticGetString(s, nullptr, 0, text, sizeof text) != 0) return -1;
      {
        size_t n = strlen(text);
        // Sends only the last six characters, as type 206: "ABCDEFGH" becomes "CDEFGH".
        putText(rec + 6, n > 6 ? text + n - 6 : text, 7);
      }
      break;
    case 214:
      st.s[0] = s->NAME, st.s[1] = s->Info, st.s[2] = s->List;
      break;
    case 215: st.s[0] = s->NAME; break;  // the value is never sent
    case OPMENU_ITEM_STATUS: {
      flags = 0;
      // The status record carries the menu version at byte 6, the firmware version as a float at
      // bytes 7–10, and the panel language at 41 (up to 9 characters).
      rec[6] = (uint8_t)opMenu_MenuVersion;
      float fw = (float)OpMenu_GetFirmwareVersion();
      memcpy(rec + 7, &fw, 4);
      // The panel code stays out of the record: the line has no way to tell that the one reading
      // it is the panel and not any device clipped onto the bus.
      putText(rec + 41, opMenu_GetPanelLanguage(), 10);
      break;
    }
    case 219:
    case 221:
    case 222:
    case 223: {
      // Indexed by type-219: 219→0xDFF0, 221→0xDFD0, 222→0xDFE0, 223→0xDFC0. Slot 1 belongs to
      // 220, which is handled apart. These are the first registers of opMenu_GetFileListMenu's
      // windows.
      static const int first[] = {0xDFF0, 0, 0xDFD0, 0xDFE0, 0xDFC0};
      put16(rec + 6, first[type - 219]);
      flags |= OPMENU_FLAG_SHOW;
      sdStatus(&busy, &result);
      if (busy) flags |= OPMENU_FLAG_SDCARD_BUSY;
      st.s[0] = s->NAME;
      break;
    }
    case 220:
      flags |= OPMENU_FLAG_SHOW | OPMENU_FLAG_EDIT;
      st.s[0] = s->NAME, st.s[1] = s->Info, st.s[2] = s->List, st.s[3] = s->Confirm;
      break;
    case 224:
    case 225:
    case 226:
    case 227:
      sdStatus(&busy, &result);
      // The last SD command's result goes at byte 6; busy only adds a flag.
      put32(rec + 6, (uint32_t)result);
      if (busy) flags |= OPMENU_FLAG_SDCARD_BUSY;
      st.s[0] = s->NAME;
      // The file entries share the texts kept on the file-list root.
      if (opMenu_FileListRoot)
        st.s[1] = opMenu_FileListRoot->Info, st.s[2] = opMenu_FileListRoot->List, st.s[3] = opMenu_FileListRoot->Confirm;
      break;
    case OPMENU_ITEM_SDCARD_STATUS:
      sdStatus(&busy, &result);
      // The flags are replaced outright, so only the busy bit can be sent.
      flags = busy ? OPMENU_FLAG_SDCARD_BUSY : 0;
      put32(rec + 6, (uint32_t)result);
      break;
    case 235:
      st.s[0] = s->NAME;
      if (s->GetParts[0]) {
        // Up to ten parts are read in turn, and only the first part's text is sent. The resolved
        // resource index of each part is kept in the item's slot, and having no slot fails the
        // read.
        int* idx = quotedSlot(s, true);
        int got[10] = {};
        bool ok = idx != nullptr;
        char buf[256] = {};
        for (int i = 0; ok && i < 10 && s->GetParts[i]; i++) {
          ok = opMenu_GetRequestStringVal(s->GetParts[i], &got[i], buf, sizeof buf) == 0;
          if (ok && i == 0) putText(rec + 6, buf, 50);
          if (!ok) OPLOG_ERR("opMenu_GetRequestStringVal(\"%s\") returned error!", s->GetParts[i]);
        }
        if (!ok) memset(got, 0, sizeof got);  // a failed read forgets every index
        if (idx) memcpy(idx, got, sizeof got);
        if (!ok) return -1;
      } else if (s->GetRequest) {
        if (staticGetString(s, rec + 6, 50) != 0) return -1;
      } else {
        flags &= ~OPMENU_FLAG_SHOW;
      }
      break;
    case 236: {
      st.s[0] = s->NAME, st.s[1] = s->Info;
      const char* fields[] = {"ShowResValue"};
      char* texts[1] = {nullptr};
      // The show bit is written to s->Flags, so it lasts until the next read. The text is freed
      // here after copying.
      if (opMenu_GetDbStringsSerial("IOCHANNEL", s->ObjectIndex, fields, texts, 1) == 0 && texts[0]) {
        putText(rec + 6, texts[0], 50);
        s->Flags |= OPMENU_FLAG_SHOW;
      } else {
        s->Flags &= ~OPMENU_FLAG_SHOW;
      }
      flags = s->Flags;
      free(texts[0]);
      break;
    }
    case OPMENU_ITEM_SPECIAL_REGISTER: {
      // Register 0xFF04 selects the phone number; any other register selects the company name. A
      // phone line is written only when the number is not empty, as "word: number".
      bool phone = (uint16_t)s->Register == 0xFF04;
      const char* fields[] = {phone ? "Phone" : "Company"};
      char* texts[1] = {nullptr};
      if (opMenu_GetDbStringsSerial("SUPPORT", 1, fields, texts, 1) == 0 && texts[0]) {
        if (phone) {
          if (texts[0][0]) snprintf(text, sizeof text, "%s: %s", LangUtils_Translate(lang(), KW_PHONE), texts[0]);
        } else {
          snprintf(text, sizeof text, "%s", texts[0]);
        }
        // Cut on a UTF-8 boundary, then put with room 51, so the record holds at most 50 bytes.
        String_TruncateUtf8(text, 51, 0);
        putText(rec + 6, text, 51);
        flags |= OPMENU_FLAG_SHOW;
      }
      free(texts[0]);
      // Only the company item gets the contact-information heading as String1.
      if (!phone) st.s[0] = LangUtils_Translate(lang(), KW_CONTACT_INFORMATION);
      break;
    }
    // Types 304–309 are sent as submenu entries (106), each with a fixed first register.
    case 304: sendAs = 106, put16(rec + 6, 0xF000), st.s[0] = s->NAME; break;
    case 305: sendAs = 106, put16(rec + 6, 0xE000), st.s[0] = s->NAME; break;
    case 306: sendAs = 106, put16(rec + 6, 0xA000), st.s[0] = s->NAME; break;
    case 307: sendAs = 106, put16(rec + 6, 0xB000), st.s[0] = s->NAME; break;
    case 309: sendAs = 106, put16(rec + 6, 0x8000), st.s[0] = s->NAME; break;
    case 212:
    case 213: {
      // Alarm entries keep their event time in MinValue, class in MaxValue, state in ValueFormat.
      time_t t = (time_t)(uint32_t)s->MinValue;
      struct tm tmv;
      if (localtime_r(&t, &tmv) == nullptr) {
        OPLOG_ERR("Could not make local time sturcture of epoch-time  %d", s->MinValue);
      } else if (strftime(text, 20 + 1, "%F %H:%M:%S", &tmv) == 0) {
        OPLOG_ERR("Could not make time string for active larm");
        text[0] = 0;
      }
      putText(rec + 6, text, 20);
      // The state word goes at 26 and the class text at 42, each cut to 15 characters.
      putText(rec + 26, LangUtils_Translate(lang(), s->ValueFormat ? KW_ACTIVE : KW_INACTIVE), 16);
      char cls[64];
      putText(rec + 42, opMenu_GetAlarmClassText(s->MaxValue, cls, sizeof cls), 16);
      // A missing name is fetched. For a log entry whose fetch fails, the name becomes the
      // "unknown" word with the index, such as "…(7)".
      if (!s->NAME) {
        if (type == 212) {
          if (OpMenu_Alarm_GetActiveDbStrings(s) != 0)
            OPLOG_ERR("Could not get the name of the Active alarm(%d). Skipping it!", s->ObjectIndex);
        } else if (Opmenu_Alarm_GetOpMenuDbStrings(s) != 0) {
          char name[64];
          snprintf(name, sizeof name, "%s(%d)", LangUtils_Translate(lang(), KW_UNKNOWN), s->ObjectIndex);
          s->NAME = strdup(name);
          if (!s->NAME) OPLOG_ERR("Could not copy alarm name: out of memory!");
        }
      }
      if (type == 212) {
        if (OpMenu_Alarm_IsAckable(s))
          flags |= OPMENU_FLAG_EDIT;
        else
          flags &= ~OPMENU_FLAG_EDIT;
      }
      // The message is fetched once and kept in Confirm. A failed fetch leaves it null, so the
      // next read tries again.
      if (!s->Confirm) {
        const char* fields[] = {"Message"};
        char* texts[1] = {nullptr};
        if (opMenu_GetDbStringsSerial("ALARM", s->ObjectIndex, fields, texts, 1) == 0) s->Confirm = texts[0];
      }
      // The acknowledge word is cut to 30 bytes.
      char ack[31];
      snprintf(ack, sizeof ack, "%s", LangUtils_Translate(lang(), KW_EVENT_ALARM_ACKNOWLEDGE));
      st.s[0] = s->NAME, st.s[1] = s->Info, st.s[2] = s->Confirm, st.s[3] = ack;
      put16(rec, sendAs);
      put32(rec + 2, flags);
      return finishItem(rec, st, reply, replyLength);
    }
    default: return -1;
  }
  put16(rec, sendAs);
  put32(rec + 2, flags);
  return finishItem(rec, st, reply, replyLength);
}

// Block b starts at byte b*OPMENU_BLOCK. The last block includes the terminating zero, so a text
// whose length is an exact multiple of the block gets a final block of one zero byte. A block past
// the end, or a node that is not a long text, gives an empty reply but still returns 0.
int opMenu_ReadTextBlock(void* record, int block, uint8_t* reply, uint16_t* replyLength) {
  *replyLength = 0;
  OpMenu* m = opMenu_AsMenu(record);
  if (!m || !m->LongText || block < 0 || !(m->ItemType == OPMENU_ITEM_LONGTEXT || (m->Flags & OPMENU_FLAG_LONGTEXT)))
    return 0;
  long remaining = (long)strlen(m->LongText) - (long)OPMENU_BLOCK * block;
  if (remaining < 0) return 0;
  long n = remaining + 1 < OPMENU_BLOCK ? remaining + 1 : OPMENU_BLOCK;
  memcpy(reply, m->LongText + (long)OPMENU_BLOCK * block, (size_t)n);
  *replyLength = (uint16_t)n;
  return 0;
}

// Returns 0 when shown, 1 when hidden, and -1 when the node is not counted or another tree has
// been switched in. Type 0 and submenu entries always count as shown.
int opMenu_IsHidden(void* record) {
  OpMenu* m = opMenu_AsMenu(record);
  if (!m) return -1;
  const int t = m->ItemType;
  if (t == 0 || t == OPMENU_ITEM_SUBMENU_ENTRY) return 0;
  if (t != OPMENU_ITEM_CURVEPOINT && t != OPMENU_ITEM_NEW_CURVEPOINT) {
    pthread_mutex_lock(&opMenu_ChangeMenuToUseMutex2);
    bool switched = opMenu_Switched != 0;
    pthread_mutex_unlock(&opMenu_ChangeMenuToUseMutex2);
    if (switched) return -1;
  }
  if (m->SubjectType != 9 && m->SubjectType != 20) {
    evaluateRules(m);
    // Only these item types are counted. Subject types 9 and 20 are counted by their stored show
    // bit, without evaluating their rules.
    bool countable = (t >= 1 && t <= 7) || t == 20 || t == 21 || t == 100 || t == 101 || t == 104 || t == 105 ||
                     t == 112 || t == 114 || t == 202 || t == 217 || t == 218;
    if (!countable) return -1;
  }
  return (m->Flags & OPMENU_FLAG_SHOW) ? 0 : 1;
}

// Registers 0xDFC0–0xDFFF form four windows of 16. (reg-0xDFC0)/16 picks the window and the rest
// is the entry offset: 0xDFD3 gives the restore window at offset 3. The root remembers the current
// window, and moving to another one replaces its command format, item type and kind mask.
OpStaticMenu* opMenu_GetFileListMenu(int function, int reg) {
  struct Window {
    int first;
    int itemType;
    int mask;
    const char* format;
  };
  static const Window windows[] = {
      // Upgrade packets: kind 2, which the card's file list marks once it tells packets from backups.
      {0xDFC0, 227, 2, "{CMD SDCARDRES(1){Cmd=\"OpUpgrade\";FileName=%s;}}"},
      {0xDFD0, 225, 4, "{CMD SDCARDRES(1){Cmd=\"RestoreBackup\";FileName=%s;}}"},
      {0xDFE0, 226, 8, "{CMD SDCARDRES(1){Cmd=\"Load\";FileName=%s;}}"},
      {0xDFF0, 224, 15, "{CMD SDCARDRES(1){Cmd=\"DeleteFile\";FileName=%s;}}"},
  };
  OpStaticMenu* root = opMenu_FileListRoot;
  if (!root || reg < 0xDFC0 || reg > 0xDFFF) return nullptr;
  const Window& w = windows[(reg - 0xDFC0) / 16];
  OPLOG_DBG("Wanted RegNo = 0x%04X", reg);
  if ((uint16_t)root->Register != (uint16_t)w.first) {
    char* copy = strdup(w.format);
    if (!copy) {
      OPLOG_ERR("Out of memory\n\n");
      return nullptr;
    }
    root->Register = (int16_t)w.first;
    root->ObjectIndex = (int16_t)w.itemType;
    root->MinValue = w.mask;
    free(root->CmdRequest);
    root->CmdRequest = copy;
  }
  if (function == 1) {
    // With function 1, a list marked dirty is dropped so that it is rebuilt below.
    if (OpMenu_FileListIsDirty() && root->SubMenu && opMenu_DestroyStaticSubMenu(&root) != 0) {
      OPLOG_ERR("Could not destroy the old sd card file list!");
      return nullptr;
    }
    if (!root->SubMenu) {
      // The clean mark is set before the build, so a change during the build marks the list dirty
      // again. A failed build puts the dirty mark back and drops any partial list.
      bool wasDirty = OpMenu_FileListIsDirty();
      OpMenu_FileListSetClean();
      if (OpMenu_SdCardRes_GetFileList(root) != 0) {
        if (wasDirty) OpMenu_FileListSetDirty();
        opMenu_DestroyStaticSubMenu(&root);
        return nullptr;
      }
    }
  }
  int offset = reg - w.first;
  OpMenuHead* h = root->SubMenu;
  // Walks offset entries along the list. A list shorter than that gives null.
  for (int i = 0; h && i < offset; i++) h = h->NextMenu;
  OpStaticMenu* e = opMenu_AsStatic(h);
  OPLOG_DBG("opFiles = %p, regOffset = %d", (void*)e, offset);
  if (!e) return nullptr;
  // A submenu entry is returned untouched.
  if (e->ItemType == OPMENU_ITEM_SUBMENU_ENTRY) return e;
  e->ItemType = (int16_t)w.itemType;
  if (function == 1) {
    // The builder keeps an entry's file-kind bits in MaxValue.
    bool match = (e->MaxValue & w.mask) != 0;
    OPLOG_DBG("(0x%02X | 0x%02X) = 0x%02X", e->MaxValue, w.mask, e->MaxValue & w.mask);
    if (match) {
      e->Flags |= OPMENU_FLAG_SHOW | OPMENU_FLAG_EDIT;
      // A matching entry without a command request gets an empty one.
      if (!e->CmdRequest && !(e->CmdRequest = strdup(""))) {
        OPLOG_ERR("Out of memory");
        return nullptr;
      }
    } else {
      e->Flags &= ~(OPMENU_FLAG_SHOW | OPMENU_FLAG_EDIT);
      // A non-matching entry loses its command request and both its show and edit bits.
      free(e->CmdRequest);
      e->CmdRequest = nullptr;
    }
  }
  OPLOG_DBG("Function = %d, MenuItemType = %d, Flags = 0x%08X, FileType = %d\n\n", function, e->ItemType, e->Flags,
            e->MaxValue);
  return e;
}
