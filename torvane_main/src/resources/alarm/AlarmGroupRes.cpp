// The ALARMGROUP resource type: the column table, the table versions with the four default
// groups, loading, reads, writes with their checks, creation, the cascades that keep the groups'
// lists consistent when applications, alarms and recipients go, backups and reference texts.
//
// A database row and the record change together: the row first, the record after the commit.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Alarm.h"
#include "AlarmGroup.h"
#include "BackupText.h"
#include "Application.h"
#include "BackupRestoreState.h"
#include "ChannelDeps.h"
#include "DBInterf.h"
#include "IntArray.h"
#include "LangRes.h"
#include "Log.h"
#include "PBReqCommon.h"
#include "PBReqReply.h"
#include "Recipient.h"
#include "ResourcePath.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Tokenizer.h"

namespace {

// Holds the number that ParBank_RegisterResourceType returned in AlarmGroup_Init, and -1 before
// that. agrp_Print passes it to ParBank_GetType so that plain columns go to the generic column
// printer.
int agrp_ResourceType = -1;

int agrp_ParseApp(Tokenizer* tok, PutValue* v) { return ResourceApp().ParseAppIndexValue(tok, v); }

// A null token never matches, so callers can compare the result of Tokenizer_GetToken or
// Tokenizer_PeekToken directly, even at the end of input.
bool agrp_Is(const char* t, const char* w) { return t && strcmp(t, w) == 0; }

// A subject or body text longer than a request text holds is not a syntax error: the write is
// refused as too long (19). Such a value has no texts and this count.
constexpr int32_t agrp_TextTooLong = -1;
// The longest text looked at for that; beyond it the value is a syntax error as any other.
constexpr int agrp_LongTextScan = 65536;

// One quoted text of any length up to the scan bound; its length after reading, or -1.
long agrp_LongTextLength(Tokenizer* tok, std::vector<char>& scratch) {
  // Reads into the caller's scratch buffer, which agrp_ScanLongTexts sizes to agrp_LongTextScan. A
  // text that does not fit, or a token that is not a quoted text, gives -1. Otherwise the result
  // is the length strlen measures.
  if (!PBReqCommon_ParseString(tok, scratch.data(), static_cast<int>(scratch.size()))) return -1;
  return static_cast<long>(strlen(scratch.data()));
}

// The language value of LangRes_ParseColumn read again from its start with the long scan; true
// when it is well formed and one of its texts is too long for a request text.
bool agrp_ScanLongTexts(Tokenizer* tok) {
  // One buffer serves every text of the value, because only the lengths matter here and the texts
  // themselves are thrown away.
  std::vector<char> scratch(agrp_LongTextScan);
  // Consumes the next token whatever it is. A mismatch makes the whole scan fail, so a consumed
  // token is never put back.
  auto expect = [&](const char* symbol) {
    int kind;
    const char* t = Tokenizer_GetToken(tok, &kind);
    return agrp_Is(t, symbol);
  };
  // The scan restarts at the "=" after the column name, because agrp_ParseTemplateText rewinds to
  // the column's start before calling here.
  if (!LangRes_ParseEquals(tok)) return false;
  long longest = 0;
  int kind;
  const char* t = Tokenizer_PeekToken(tok, &kind);
  // Without a "{" the value is a single quoted text. Rejecting the peeked token puts it back so
  // that PBReqCommon_ParseString reads it from its start.
  if (!agrp_Is(t, "{")) {
    Tokenizer_Reject(tok);
    longest = agrp_LongTextLength(tok, scratch);
    if (longest < 0 || !expect(";")) return false;
  } else {
    // The braced form is a run of "language" = "text"; pairs closed by "}". Each pair's text
    // length is measured, and the longest is kept.
    Tokenizer_Accept(tok);
    for (;;) {
      t = Tokenizer_PeekToken(tok, &kind);
      // Input that ends before the closing "}" is malformed and is left to be reported as a syntax
      // error.
      if (!t || (kind == TOKEN_END && !*t)) return false;
      if (agrp_Is(t, "}")) {
        Tokenizer_Accept(tok);
        break;
      }
      Tokenizer_Reject(tok);
      long language = agrp_LongTextLength(tok, scratch);
      // A language key must be non-empty and shorter than LANGRES_TEXT_SIZE. Only the texts may
      // exceed a request text, so an overlong key stays a syntax error.
      if (language <= 0 || language >= LANGRES_TEXT_SIZE || !expect("=")) return false;
      long text = agrp_LongTextLength(tok, scratch);
      if (text < 0 || !expect(";")) return false;
      if (text > longest) longest = text;
    }
  }
  // The value is reported as too long only when a text reaches LANGRES_TEXT_SIZE. A well-formed
  // value whose texts all fit was refused by LangRes_ParseColumn for another reason, so false
  // keeps it a syntax error.
  return longest >= LANGRES_TEXT_SIZE;
}

// The write parser of the subject and body texts: the language value, or the too-long mark.
template <int SubType>
int agrp_ParseTemplateText(Tokenizer* tok, PutValue* value) {
  // Both the normal parse and the long scan must start at the same place. The position is saved so
  // the second attempt can restart from it.
  const char* start = tok->Pos;
  if (LangRes_ParseColumn<LANGRES_ALARMGROUP, SubType>(tok, value)) return 1;
  // Peek is rewound along with Pos, so a token that the failed parse had peeked is not handed out
  // again.
  tok->Pos = tok->Peek = start;
  if (!agrp_ScanLongTexts(tok)) return 0;
  // The too-long mark has no text list. agrp_Verify and agrp_TextsHook both turn Count ==
  // agrp_TextTooLong into PB_RESULT_TOO_LONG before anything is written.
  value->Value.LangList = nullptr;
  value->Count = agrp_TextTooLong;
  return 1;
}

// "=" [ quoted references ] ";" of a template restore: recipients in order, alarms ascending.
int agrp_ParseRestoreTemplate(Tokenizer* tok, PutValue* v, bool alarms) {
  // Parses a list written as reference texts rather than indices: recipient references in their
  // written order, alarm paths sorted ascending. References that cannot be resolved are dropped,
  // and the result has the same form as the plain integer array of agrp_ParseIntArray.
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!agrp_Is(t, "=")) {
    TVLOG_ERROR("Invalid syntax for array, expected '=' found '%s'.", t ? t : "");
    return 0;
  }
  t = Tokenizer_GetToken(tok, &kind);
  if (!agrp_Is(t, "[")) {
    TVLOG_ERROR("Invalid syntax for array, expected '[' found '%s'.", t ? t : "");
    return 0;
  }
  std::vector<int32_t> list;
  t = Tokenizer_PeekToken(tok, &kind);
  if (agrp_Is(t, "]")) {
    Tokenizer_Accept(tok);
  } else {
    Tokenizer_Reject(tok);
    for (;;) {
      char text[PBREQPUT_TEXT_SIZE];
      // Each element must be a quoted reference that fits PBREQPUT_TEXT_SIZE. Anything else ends
      // the parse with a syntax error.
      if (!PBReqCommon_ParseString(tok, text, sizeof text)) {
        TVLOG_ERROR("Invalid syntax for array, expected '\"' found (null).");
        return 0;
      }
      const char* cursor = text;
      char reference[PBREQPUT_TEXT_SIZE];  // the reader cuts its own copy
      memcpy(reference, text, sizeof reference);
      // An alarm is resolved from its path through a cursor into text. A recipient is resolved
      // from the separate copy, so text stays intact for the log messages below.
      int index = alarms ? Alarm_FindByPath(&cursor) : Recipient_TemplateParseResIndex(reference);
      // A reference that resolves to nothing is logged and skipped, not treated as an error. The
      // restore goes on with a shorter list.
      if (index < 0) {
        if (alarms) TVLOG_INFO("Restoring template, alarm '%s' is not found and is skipped!", text);
        else TVLOG_INFO("Restoring template, recipient '%s' is not found and is skipped!", text);
      } else if (!alarms) {
        // Recipients keep their written order, and a repeated recipient is kept as often as it
        // appears.
        list.push_back(index);
      } else {
        // A placeholder slot is appended, then the index is inserted in order among the size - 1
        // real entries. For [3,7] and index 5 the vector becomes [3,7,0], then [3,5,7]. When
        // IntArray_InsertSorted returns nonzero the slot is removed again, so the size matches the
        // entries actually held.
        list.push_back(0);
        if (IntArray_InsertSorted(list.data(), static_cast<int>(list.size()) - 1, index) != 0) list.pop_back();
      }
      t = Tokenizer_GetToken(tok, &kind);
      if (agrp_Is(t, "]")) break;
      if (!agrp_Is(t, ",")) {
        TVLOG_ERROR("Invalid syntax for array, expected ',' or ']' found (null).");
        return 0;
      }
    }
  }
  // A ";" after the list is taken if present. End of input without it is accepted, but any other
  // token is a syntax error.
  t = Tokenizer_PeekToken(tok, &kind);
  if (agrp_Is(t, ";")) {
    Tokenizer_Accept(tok);
  } else if (t && kind != TOKEN_END) {
    Tokenizer_Reject(tok);
    TVLOG_ERROR("Invalid syntax for array, expected ';' found '%s'.", t);
    return 0;
  } else {
    Tokenizer_Reject(tok);
  }
  // The elements are copied out of the local vector, which dies on return, into a request
  // allocation. The 4 extra bytes give an empty list a non-null buffer as well.
  auto* elements = static_cast<int32_t*>(PBReqCommon_Alloc(list.size() * 4 + 4));
  if (!elements) return 0;
  if (!list.empty()) memcpy(elements, list.data(), list.size() * 4);
  v->Value.Elements = elements;
  v->Count = static_cast<int32_t>(list.size());
  return 1;
}

// A plain "=" integer-array ";" value of at most PBREQPUT_MAX_ARRAY entries. The entries are not
// checked here, because alarm membership is checked in agrp_Verify.
int agrp_ParseIntArray(Tokenizer* tok, PutValue* v) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!agrp_Is(t, "=")) {
    TVLOG_ERROR("Invalid syntax for array, expected '=' found '%s'.", t ? t : "");
    return 0;
  }
  int32_t* elements = nullptr;
  int count = 0;
  if (!PBReqCommon_ParseIntegerArray(tok, &elements, &count, PBREQPUT_MAX_ARRAY)) {
    TVLOG_ERROR("Failed to parse integer array.");
    return 0;
  }
  t = Tokenizer_GetToken(tok, &kind);
  // A missing ";" fails quietly: unlike the other syntax errors it writes no log line.
  if (!agrp_Is(t, ";")) return 0;
  v->Value.Elements = elements;
  v->Count = count;
  return 1;
}

// During a template restore a recipient list is read as reference texts; every other write uses
// plain recipient indices.
int agrp_ParseRcptList(Tokenizer* tok, PutValue* v) {
  return System_IsTemplateRestoreRunning() ? agrp_ParseRestoreTemplate(tok, v, false) : agrp_ParseIntArray(tok, v);
}
// The same choice for the selected alarms: alarm paths during a template restore, and plain alarm
// indices otherwise.
int agrp_ParseSelAlarmList(Tokenizer* tok, PutValue* v) {
  return System_IsTemplateRestoreRunning() ? agrp_ParseRestoreTemplate(tok, v, true) : agrp_ParseIntArray(tok, v);
}

// Turns a list of priority classes 1..28 into the AlarmPrioMask bitmask, with class k at bit k -
// 1. For [1,2,27] the mask is 0x1 | 0x2 | 0x4000000 = 0x4000003. A class outside 1..28 refuses the
// whole value, a repeated class changes nothing, and an empty list gives 0. Count is set to 0 so
// that the value is handled as a single integer.
int agrp_ParseClassList(Tokenizer* tok, PutValue* v) {
  PutValue list{};
  if (!agrp_ParseIntArray(tok, &list)) return 0;
  uint32_t mask = 0;
  const auto* e = static_cast<const int32_t*>(list.Value.Elements);
  for (int k = 0; k < list.Count; k++) {
    // Class 28 is the top accepted class because its bit 27 is the highest one agrp_PrintMask
    // prints back.
    if (e[k] < 1 || e[k] > 28) return 0;
    mask |= 1u << (e[k] - 1);
  }
  v->Value.Int = static_cast<int32_t>(mask);
  v->Count = 0;
  return 1;
}

// Short for the backup flag that most columns carry. The two lists and the mask carry
// PB_COLFLAG_BACKUP_B instead.
constexpr uint32_t A = PB_COLFLAG_BACKUP_A;

}  // namespace

// One entry per AGRP_COL_* id. The columns marked PB_STORE_BOTH are exactly those the ALARMGROUP
// table of agrp_Updates has; PB_STORE_MEM columns exist only in the record; PB_STORE_NONE columns
// have no record field. The upper-case NAME, SUBJECTFORMAT and BODYFORMAT columns use the same
// parsers as their mixed-case twins, but carry PB_COLFLAG_LANGTEXT and PB_FK_PRESENCE.
const ColumnDef AlarmGroup_Columns[] = {
    PB_Column(AGRP_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(AGRP_COL_APPINDEX, "AppIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_REFERENCE | A, nullptr, agrp_ParseApp),
    PB_Column(AGRP_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("Agrp"), A),
    PB_Column(AGRP_COL_NAME, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("AlarmGroup"), 0,
              nullptr, LangRes_ParseColumn<LANGRES_ALARMGROUP, 0>),
    PB_Column(AGRP_COL_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT, nullptr, LangRes_ParseColumn<LANGRES_ALARMGROUP, 0>),
    PB_Column(AGRP_COL_LANGUAGE, "Language", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr("sv"), A),
    PB_Column(AGRP_COL_VALUE, "Value", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultDouble(0), A),
    PB_Column(AGRP_COL_ALARMOFFSENDMSG, "AlarmOffSendMsg", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), A),
    PB_Column(AGRP_COL_ISACKSENDMSG, "IsAckSendMsg", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(1), A),
    PB_Column(AGRP_COL_RCPTCOUNT, "RcptCount", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(AGRP_COL_RCPTLIST, "RcptList", PB_VK_INTARRAY, PB_FK_EQUAL, PB_STORE_BOTH, PB_DefaultPtr(nullptr),
              PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_B, nullptr, agrp_ParseRcptList),
    PB_Column(AGRP_COL_SELALARMCOUNT, "SelAlarmCount", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(AGRP_COL_SELALARMLIST, "SelAlarmList", PB_VK_INTARRAY, PB_FK_EQUAL, PB_STORE_BOTH,
              PB_DefaultPtr(nullptr), PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_B, nullptr, agrp_ParseSelAlarmList),
    PB_Column(AGRP_COL_ALARMPRIOMASK, "AlarmPrioMask", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_B, nullptr, agrp_ParseClassList),
    PB_Column(AGRP_COL_INCLALARMCOUNT, "InclAlarmCount", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(AGRP_COL_INCLALARMLIST, "InclAlarmList", PB_VK_INTARRAY, PB_FK_EQUAL, PB_STORE_MEM,
              PB_DefaultPtr(nullptr), A),
    PB_Column(AGRP_COL_SUBJECTFORMAT, "SubjectFormat", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 0,
              nullptr, agrp_ParseTemplateText<1>),
    PB_Column(AGRP_COL_SUBJECTFORMAT_ALL, "SUBJECTFORMAT", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE,
              PB_DefaultPtr(""), PB_COLFLAG_LANGTEXT, nullptr, agrp_ParseTemplateText<1>),
    PB_Column(AGRP_COL_BODYFORMAT, "BodyFormat", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), 0,
              nullptr, agrp_ParseTemplateText<2>),
    PB_Column(AGRP_COL_BODYFORMAT_ALL, "BODYFORMAT", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr(""),
              PB_COLFLAG_LANGTEXT, nullptr, agrp_ParseTemplateText<2>),
    PB_Column(AGRP_COL_CMD, "Cmd", PB_VK_TEXT, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr(""), A),
    PB_Column(AGRP_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(50), A),
    PB_Column(AGRP_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(AGRP_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_Column(AGRP_COL_FLAGS, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};

// Declared ahead so that agrp_CheckTable, agrp_InitData and the cascades below can name the
// descriptor before its definition.
extern const ResourceTypeDesc AlarmGroup_Type;

namespace {

// Step 1 creates the table and adds groups 1 to 4 under application 1, each only when its row is
// missing, so the step can run again. Their masks decode through agrp_PrintMask: 1 is class 1, 2
// is class 2, 67108863 = 2^26 - 1 is classes 1..26, and 201326592 = 0xC000000 is classes 27 and
// 28. Language 'def' becomes "sv" when loaded. Step 2 moves any AccessLevel of 255 to 50, the
// column default.
const TableUpdateStep agrp_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS ALARMGROUP ('i' INTEGER key, 'AppIndex' INTEGER, 'Identifier' TEXT, 'Language' TEXT, "
     "'AlarmOffSendMsg' INTEGER, 'IsAckSendMsg' INTEGER, 'RcptList' BLOB, 'SelAlarmList' BLOB, 'AlarmPrioMask' "
     "INTEGER, 'AccessLevel' INTEGER, 'Flags' INTEGER, UNIQUE(i));"
     "INSERT INTO ALARMGROUP (i, AppIndex, Identifier, Language, AlarmOffSendMsg, IsAckSendMsg, AlarmPrioMask, "
     "AccessLevel, Flags) SELECT 1, 1, 'AAlarms', 'def', 1, 1, 1, 255, 0 WHERE NOT EXISTS (SELECT 1 FROM ALARMGROUP "
     "WHERE i = 1);"
     "INSERT INTO ALARMGROUP (i, AppIndex, Identifier, Language, AlarmOffSendMsg, IsAckSendMsg, AlarmPrioMask, "
     "AccessLevel, Flags) SELECT 2, 1, 'BAlarms', 'def', 1, 1, 2, 255, 0 WHERE NOT EXISTS (SELECT 1 FROM ALARMGROUP "
     "WHERE i = 2);"
     "INSERT INTO ALARMGROUP (i, AppIndex, Identifier, Language, AlarmOffSendMsg, IsAckSendMsg, AlarmPrioMask, "
     "AccessLevel, Flags) SELECT 3, 1, 'AllAlarms', 'def', 1, 1, 67108863, 255, 0 WHERE NOT EXISTS (SELECT 1 FROM "
     "ALARMGROUP WHERE i = 3);"
     "INSERT INTO ALARMGROUP (i, AppIndex, Identifier, Language, AlarmOffSendMsg, IsAckSendMsg, AlarmPrioMask, "
     "AccessLevel, Flags) SELECT 4, 1, 'AllEvents', 'def', 1, 1, 201326592, 255, 0 WHERE NOT EXISTS (SELECT 1 FROM "
     "ALARMGROUP WHERE i = 4);",
     nullptr},
    {2, "UPDATE ALARMGROUP SET AccessLevel = 50 WHERE AccessLevel = 255;", nullptr},
    {0, nullptr, nullptr},
};

// A list value into the record: count 0 frees it; false when it cannot be held.
bool agrp_SetList(int32_t*& list, int32_t& count, const PutValue* v) {
  // Puts a list value into a record list and its count, so the two are always changed together. On
  // every failure path both end empty, so a list pointer never disagrees with its count.
  int n = v->Count;
  if (n == 0) {
    free(list);
    list = nullptr;
    count = 0;
    return true;
  }
  // A negative count, which includes the too-long mark, or one above ALARMGROUP_LIST_MAX clears
  // the list and reports failure. With the bound at 2^29 - 1, n * 4 stays below 2^31.
  if (n < 0 || n > ALARMGROUP_LIST_MAX) {
    free(list);
    list = nullptr;
    count = 0;
    return false;
  }
  // An unchanged count reuses the present buffer. For a new count the buffer is allocated before
  // the old one is freed, so a failed allocation does not leave a dangling list.
  if (n != count) {
    auto* fresh = static_cast<int32_t*>(malloc(static_cast<size_t>(n) * sizeof(int32_t)));
    if (!fresh) {
      free(list);
      list = nullptr;
      count = 0;
      return false;
    }
    free(list);
    list = fresh;
  }
  // v->Value.Elements must hold n entries: the integer-array and restore parsers both give a
  // buffer of exactly Count elements.
  memcpy(list, v->Value.Elements, static_cast<size_t>(n) * sizeof(int32_t));
  count = n;
  return true;
}

// Applies one request value to the record and returns false only when a list cannot be stored or
// the group is missing. Columns without a record field, such as the counts, Value, the texts and
// Flags, are accepted and ignored. The name columns only mark the operator menu dirty, since the
// names live in the language resources.
bool agrp_SetValue(int index, const PutValue* v) {
  AlarmGroup* g = AlarmGroup_Get(index);
  if (!g || !v) return false;
  switch (v->ColumnId) {
    case AGRP_COL_APPINDEX: g->AppIndex = v->Value.Int; break;
    case AGRP_COL_IDENTIFIER: snprintf(g->Identifier, sizeof g->Identifier, "%s", v->Value.Text ? v->Value.Text : ""); break;
    case AGRP_COL_NAME:
    case AGRP_COL_NAME_ALL: OpMenu_UpdateIsDirty(); break;
    case AGRP_COL_LANGUAGE: {
      const char* l = v->Value.Text ? v->Value.Text : "";
      // "def", as the default rows store it, becomes "sv" in the record. Language holds 9
      // characters, and snprintf cuts anything longer.
      snprintf(g->Language, sizeof g->Language, "%s", strcmp(l, "def") == 0 ? "sv" : l);
      break;
    }
    case AGRP_COL_ALARMOFFSENDMSG: g->AlarmOffSendMsg = v->Value.Int; break;
    case AGRP_COL_ISACKSENDMSG: g->IsAckSendMsg = v->Value.Int; break;
    case AGRP_COL_RCPTLIST: return agrp_SetList(g->RcptList, g->RcptCount, v);
    case AGRP_COL_SELALARMLIST: return agrp_SetList(g->SelAlarmList, g->SelAlarmCount, v);
    // The mask arrives as the Int that agrp_ParseClassList built, and is stored back as unsigned
    // bits.
    case AGRP_COL_ALARMPRIOMASK: g->AlarmPrioMask = static_cast<uint32_t>(v->Value.Int); break;
    case AGRP_COL_ACCESSLEVEL: g->AccessLevel = v->Value.Int; break;
    default: break;
  }
  return true;
}

// The slot interface has no result, so a list that could not be stored is dropped here without a
// report.
void agrp_Apply(int index, const PutValue* v) { agrp_SetValue(index, v); }
void* agrp_Slot(int index) { return AlarmGroup_GetTable()[index]; }
void* agrp_AllocSlot(int index) { return AlarmGroup_Alloc(index); }

// These are the columns that change which alarms a group covers. agrp_PutEdit only marks the
// groups changed, so that included lists are rebuilt, when one of them is written; recipient and
// text edits leave the included list alone.
bool agrp_SelectionChanges(const PutRequestItem* item) {
  return ResourceType_FindValue(item, AGRP_COL_APPINDEX) || ResourceType_FindValue(item, AGRP_COL_SELALARMLIST) ||
         ResourceType_FindValue(item, AGRP_COL_ALARMPRIOMASK);
}

// Subject and body texts are held converted: each is converted in the item before the texts are
// written.
int agrp_TextsHook(PutRequestItem* item, int* result) {
  // Runs while the row is written, before the texts are stored. Only the four subject and body
  // columns are touched.
  for (const PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId < AGRP_COL_SUBJECTFORMAT || v->ColumnId > AGRP_COL_BODYFORMAT_ALL) continue;
    // The too-long mark stops the write with PB_RESULT_TOO_LONG before any text is converted or
    // stored.
    if (v->Count == agrp_TextTooLong) {
      *result = PB_RESULT_TOO_LONG;
      return -1;
    }
    for (auto* s = static_cast<LangResString*>(v->Value.LangList); s; s = s->Next) {
      char converted[ALARMGROUP_TEMPLATE_LIMIT + 1];
      // Each language's text is converted in place into its stored form, which may be at most
      // ALARMGROUP_TEMPLATE_LIMIT characters. A conversion error other than too long becomes
      // PB_RESULT_FAILED.
      int rc = AlarmGroup_ConvertTemplate(s->Text, converted, ALARMGROUP_TEMPLATE_LIMIT);
      if (rc != 0) {
        *result = rc == PB_RESULT_TOO_LONG ? PB_RESULT_TOO_LONG : PB_RESULT_FAILED;
        return -1;
      }
      // The converted text replaces the request's own text, cut to that text's size, so the
      // standard hook below stores the converted form.
      snprintf(s->Text, sizeof s->Text, "%s", converted);
    }
  }
  // The standard language-string hook then writes the texts, now in their converted form.
  return PBResourceUtil_LangStringsHook(item, result);
}

// ---------------------------------------------------------------------------------------------
// Reads

const void* agrp_GetValue(int index, int column, int* status) {
  // Index and WAccess are computed, not fields, so they are returned through this one static. The
  // pointer is valid only until the next call.
  static int32_t copy;
  const AlarmGroup* g = ResourceType_ValueTarget<AlarmGroup_Get>(index, ALARMGROUP_MAX, status);
  if (!g) return nullptr;
  switch (column) {
    case AGRP_COL_I: copy = index; return &copy;
    case AGRP_COL_APPINDEX: return &g->AppIndex;
    case AGRP_COL_IDENTIFIER: return g->Identifier;
    case AGRP_COL_LANGUAGE: return g->Language;
    case AGRP_COL_VALUE: return &g->Value;
    case AGRP_COL_ALARMOFFSENDMSG: return &g->AlarmOffSendMsg;
    case AGRP_COL_ISACKSENDMSG: return &g->IsAckSendMsg;
    case AGRP_COL_RCPTCOUNT: return &g->RcptCount;
    case AGRP_COL_SELALARMCOUNT: return &g->SelAlarmCount;
    case AGRP_COL_INCLALARMCOUNT: return &g->InclAlarmCount;
    case AGRP_COL_RCPTLIST:
    case AGRP_COL_SELALARMLIST:
    case AGRP_COL_INCLALARMLIST:
    // For lists and the mask the whole record is returned. agrp_Print formats these columns from
    // the record itself and ignores the value pointer.
    case AGRP_COL_ALARMPRIOMASK: return g;
    case AGRP_COL_ACCESSLEVEL: return &g->AccessLevel;
    // WAccess is not stored but worked out from the group's AccessLevel on each read.
    case AGRP_COL_WACCESS: copy = PBAccess_HasLevel(static_cast<unsigned>(g->AccessLevel)); return &copy;
    case AGRP_COL_FLAGS: return &g->Flags;
    default: return nullptr;
  }
}

// Prints "[a,b,c]" by appending at offset n; an empty list prints "[]". The result is the sum of
// the lengths PBReqReply_Format returns.
int agrp_PrintList(const int32_t* list, int count, char* out, size_t room) {
  int n = PBReqReply_Format(out, room, 0, "[");
  for (int k = 0; k < count; k++) n += PBReqReply_Format(out, room, n, k ? ",%d" : "%d", list[k]);
  return n + PBReqReply_Format(out, room, n, "]");
}

// The reverse of agrp_ParseClassList: a mask of 0x4000003 prints as "[1,2,27]". Bits 28 and above
// are never printed.
int agrp_PrintMask(uint32_t mask, char* out, size_t room) {
  int32_t classes[28];
  int count = 0;
  for (int bit = 0; bit < 28; bit++)
    if (mask & (1u << bit)) classes[count++] = bit + 1;
  return agrp_PrintList(classes, count, out, room);
}

// Kind 1 is the subject and kind 2 the body, as in agrp_ParseTemplateText<1> and <2>. The
// all-languages form prints every stored text turned back into its bracketed form. The single form
// prints the caller's language only.
int agrp_PrintTemplateColumn(int index, const AlarmGroup* g, int kind, bool all, char* out, size_t room) {
  std::vector<char> stored(4 * LANGRES_TEXT_SIZE, '\0');
  std::vector<char> text(8 * LANGRES_TEXT_SIZE, '\0');
  if (all) {
    // Every language: the stored texts, each turned back into its bracketed form.
    return LangRes_PrintJsonString(
        LANGRES_ALARMGROUP, kind, index, nullptr, "", out, room,
        [](const char*, const char* in, char* o) { return AlarmGroup_TemplateToText(in, o, LANGRES_TRANSFORM_SIZE); });
  }
  LangRes_PrintPlainString(LANGRES_ALARMGROUP, kind, index, PBAccess_GetLanguage(), "", stored.data(), stored.size(),
                           nullptr);
  // When no text is stored for the language, the default subject or body is shown, so a reader
  // never gets an empty template.
  const char* source = stored[0] ? stored.data() : kind == 1 ? AlarmGroup_DefaultSubject() : AlarmGroup_DefaultBody();
  AlarmGroup_TemplateToText(source, text.data(), text.size());
  (void)g;
  return PBReqReply_PrintValue(PB_VK_TEXT, text.data(), out, room);
}

int agrp_Print(int index, int column, int kind, const void* value, char* out, size_t room, bool json) {
  const AlarmGroup* g = AlarmGroup_Get(index);
  const ColumnDef* col = ParBank_FindColumnById(AlarmGroup_Columns, column);
  if (!g || !col || !out) return 0;
  // Language columns print only in JSON. The flat form gets 0 characters for them.
  if (kind == PB_VK_LANGSTR && !json) return 0;
  // In JSON each value gets a "Name" : prefix, and left is the room that remains after it. Every
  // branch adds n back into its result.
  int n = json ? PBReqReply_Format(out, room, 0, "\"%s\" : ", col->Name) : 0;
  size_t left = room - n;
  switch (column) {
    case AGRP_COL_NAME:
      return n + LangRes_PrintJsonString(LANGRES_ALARMGROUP, 0, index, PBAccess_GetLanguage(), g->Identifier,
                                         out + n, left, nullptr);
    case AGRP_COL_NAME_ALL:
      return n + LangRes_PrintJsonString(LANGRES_ALARMGROUP, 0, index, nullptr, "", out + n, left, nullptr);
    case AGRP_COL_RCPTLIST: return n + agrp_PrintList(g->RcptList, g->RcptCount, out + n, left);
    case AGRP_COL_SELALARMLIST: return n + agrp_PrintList(g->SelAlarmList, g->SelAlarmCount, out + n, left);
    case AGRP_COL_INCLALARMLIST: return n + agrp_PrintList(g->InclAlarmList, g->InclAlarmCount, out + n, left);
    case AGRP_COL_ALARMPRIOMASK: return n + agrp_PrintMask(g->AlarmPrioMask, out + n, left);
    case AGRP_COL_SUBJECTFORMAT: return n + agrp_PrintTemplateColumn(index, g, 1, false, out + n, left);
    case AGRP_COL_SUBJECTFORMAT_ALL: return n + agrp_PrintTemplateColumn(index, g, 1, true, out + n, left);
    case AGRP_COL_BODYFORMAT: return n + agrp_PrintTemplateColumn(index, g, 2, false, out + n, left);
    case AGRP_COL_BODYFORMAT_ALL: return n + agrp_PrintTemplateColumn(index, g, 2, true, out + n, left);
    default:
      // Other language columns, a missing value, or columns with no stored form print nothing,
      // with the buffer emptied in the JSON case.
      if (kind == PB_VK_LANGSTR || !value || col->Storage == PB_STORE_NONE) {
        if (json) out[0] = '\0';
        return 0;
      }
      if (json) out[0] = '\0';
      return ResourceType_PrintColumn(ParBank_GetType(agrp_ResourceType), index, column, kind, value, out, room, json);
  }
}


// ---------------------------------------------------------------------------------------------
// Writes

// Beyond the policy: the first eight groups are the controller's own and are never deleted.
int agrp_ExtraAccess(const PutRequestItem* item, int* result) {
  // Returning 0 leaves the decision to the standard policy. For a delete of index 8 or below,
  // ACCESS is set and -1 stops the request.
  if (item->Verb != PB_VERB_DELETE || item->Index > 8) return 0;
  *result = PB_RESULT_ACCESS;
  return -1;
}

// Checks a request before anything is written. Delete needs only the declared-flag test. New,
// template-new and restore need AppIndex and Language. Edit and Cmd need an existing group. Every
// verb refuses computed columns and text values that are empty or too long.
int agrp_Verify(PutRequestItem* item, int* result) {
  auto fail = [&](int code) { return ResourceType_Answer(item, result, code); };
  if (!item) return -1;
  int index = item->Index;
  const AlarmGroup* g = AlarmGroup_Get(index);
  int app = 0;
  const int32_t* sel = nullptr;
  int selCount = 0;
  bool restoreLike = false;
  switch (item->Verb) {
    case PB_VERB_NEW: break;
    case PB_VERB_DELETE:
      // A group marked as declared, which AlarmGroup_ResetDeclaredFlags handles, cannot be deleted
      // by a request.
      if (g && (g->Flags & ALARMGROUP_FLAG_DECLARED)) return fail(PB_RESULT_DECLARED);
      return fail(PB_RESULT_OK);
    case PB_VERB_TEMPLATE_NEW:
    case PB_VERB_RESTORE:
      // Template-new and restore of groups 5 to 8 are accepted without checks, as agrp_PutRestore
      // also skips them.
      if (index >= 5 && index <= 8) return fail(PB_RESULT_OK);
      restoreLike = true;
      break;
    case PB_VERB_EDIT:
    case PB_VERB_CMD:
      // The current application and selection seed the later check. An edit that changes only
      // AppIndex then has the group's present alarms checked against the new application.
      if (!g) return fail(PB_RESULT_ACCESS);
      app = g->AppIndex;
      sel = g->SelAlarmList;
      selCount = g->SelAlarmCount;
      break;
    default: return fail(PB_RESULT_FAILED);
  }
  if (!item->Values) return fail(PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, AGRP_COL_ACCESSLEVEL, result) != 0) return -1;
  bool hasApp = false, hasLang = false, hasCmd = false, checkSel = false;
  bool names = false, namesAll = false, subj = false, subjAll = false, body = false, bodyAll = false;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      // Computed and in-memory columns can never be written by a request, under any verb.
      case AGRP_COL_I: case AGRP_COL_VALUE: case AGRP_COL_RCPTCOUNT: case AGRP_COL_SELALARMCOUNT:
      case AGRP_COL_INCLALARMCOUNT: case AGRP_COL_INCLALARMLIST: case AGRP_COL_WACCESS: case AGRP_COL_CNT:
        return fail(PB_RESULT_ACCESS);
      default: break;
    }
    // For the controller's groups 1 to 8, an edit may not change their application, name,
    // selection, mask or access level.
    if (item->Verb == PB_VERB_EDIT && index <= 8) {
      switch (v->ColumnId) {
        case AGRP_COL_APPINDEX: case AGRP_COL_NAME: case AGRP_COL_NAME_ALL: case AGRP_COL_SELALARMLIST:
        case AGRP_COL_ALARMPRIOMASK: case AGRP_COL_ACCESSLEVEL: return fail(PB_RESULT_ACCESS);
        default: break;
      }
    }
    switch (v->ColumnId) {
      case AGRP_COL_NAME: names = true; break;
      case AGRP_COL_NAME_ALL: namesAll = true; break;
      // The mixed-case subject falls through so that its texts get the same length checks as the
      // other three text columns.
      case AGRP_COL_SUBJECTFORMAT: subj = true; [[fallthrough]];
      case AGRP_COL_SUBJECTFORMAT_ALL:
      case AGRP_COL_BODYFORMAT:
      case AGRP_COL_BODYFORMAT_ALL: {
        if (v->ColumnId == AGRP_COL_SUBJECTFORMAT_ALL) subjAll = true;
        if (v->ColumnId == AGRP_COL_BODYFORMAT) body = true;
        if (v->ColumnId == AGRP_COL_BODYFORMAT_ALL) bodyAll = true;
        if (v->Count == agrp_TextTooLong) return fail(PB_RESULT_TOO_LONG);
        for (auto* s = static_cast<const LangResString*>(v->Value.LangList); s; s = s->Next) {
          size_t len = strlen(s->Text);
          // Each language's text must be non-empty and at most 2047 characters, the
          // ALARMGROUP_TEMPLATE_LIMIT that agrp_TextsHook converts into.
          if (len == 0) return fail(PB_RESULT_VALUES);
          if (len >= 2048) return fail(PB_RESULT_TOO_LONG);
        }
        break;
      }
      case AGRP_COL_CMD:
        // A second Cmd value in the same request is refused.
        if (hasCmd) return fail(PB_RESULT_ACCESS);
        hasCmd = true;
        break;
      case AGRP_COL_APPINDEX:
        hasApp = true;
        checkSel = true;
        app = v->Value.Int;
        break;
      case AGRP_COL_SELALARMLIST:
        checkSel = true;
        sel = static_cast<const int32_t*>(v->Value.Elements);
        selCount = v->Count;
        break;
      case AGRP_COL_LANGUAGE: hasLang = true; break;
      default: break;
    }
  }
  // Giving one text in both its single-language and all-languages form in one request is
  // ambiguous, so it is refused.
  if ((names && namesAll) || (subj && subjAll) || (body && bodyAll)) return fail(PB_RESULT_VALUES);
  // Every selected alarm must belong to the application the group will have. For example, an edit
  // that sets only AppIndex 12 checks each alarm of the existing list against application 12.
  if (checkSel && selCount > 0) {
    // A new group without an AppIndex value checks against application 0. The missing-value test
    // just below then refuses it anyway.
    if (!hasApp && !g) app = 0;
    for (int k = 0; k < selCount; k++)
      if (!Alarm_BelongsToApplication(sel[k], app)) return fail(PB_RESULT_NOT_IN_APP);
  }
  // Creation and restore need both AppIndex and Language named in the request itself.
  if ((item->Verb == PB_VERB_NEW || restoreLike) && (!hasApp || !hasLang)) return fail(PB_RESULT_MISSING);
  return fail(PB_RESULT_OK);
}

// An identifier of 65 characters or more does not fit Identifier and is refused before a slot is
// taken.
int agrp_PutNew(PutRequestItem* item, int* result) {
  auto done = [&](int code) { return ResourceType_Answer(item, result, code); };
  const PutValue* app = ResourceType_FindValue(item, AGRP_COL_APPINDEX);
  const PutValue* id = ResourceType_FindValue(item, AGRP_COL_IDENTIFIER);
  if (id && id->Value.Text && strlen(id->Value.Text) >= 65) return done(PB_RESULT_TOO_LONG);
  if (!app) return done(PB_RESULT_MISSING);
  int index = AlarmGroup_New(id ? id->Value.Text : nullptr, app->Value.Int, PB_ALLOC_POOL, item);
  // When no group is created, Index goes back to 0 so the answer names no slot.
  if (index < 0) {
    item->Index = 0;
    return done(PB_RESULT_CREATE);
  }
  item->Index = index;
  item->Identifier = AlarmGroup_GetIdentifier(index);
  // A new group starts with an empty included list, which the next update fills.
  AlarmGroup_SetChanged();
  return done(PB_RESULT_OK);
}

// The row is written first, with the texts converted through agrp_TextsHook, and the record is
// updated only after the write succeeds. A failed write leaves the record unchanged. Results other
// than too long or no memory are reported as FAILED.
int agrp_PutEdit(PutRequestItem* item, int* result) {
  auto done = [&](int code) { return ResourceType_Answer(item, result, code); };
  if (!item->Values) return done(PB_RESULT_FAILED);
  int code = PBResourceUtil_WriteItem("ALARMGROUP", item, agrp_TextsHook);
  if (code != PB_RESULT_OK) return done(code == PB_RESULT_TOO_LONG || code == PB_RESULT_NO_MEMORY ? code : PB_RESULT_FAILED);
  bool ok = true;
  // The call comes before && ok, so every value is applied even after one of them has failed.
  for (const PutValue* v = item->Values; v; v = v->Next) ok = agrp_SetValue(item->Index, v) && ok;
  if (agrp_SelectionChanges(item)) AlarmGroup_SetChanged();
  return done(ok ? PB_RESULT_OK : PB_RESULT_FAILED);
}

int agrp_PutDelete(PutRequestItem* item, int* result) {
  // The row and language texts go first, then AlarmGroup_Free releases the slot. Only on success
  // is the operator menu marked dirty.
  PBResourceUtil_ExecDelete(item, result, "ALARMGROUP", AlarmGroup_IndexStatus, nullptr,
                            PBResourceUtil_LangStringsHook, AlarmGroup_Free);
  if (*result == PB_RESULT_OK) OpMenu_UpdateIsDirty();
  return ResourceType_Answer(item, result, *result);
}

// The one command is "UPD_INCLLST", which only marks the groups changed so the next update
// rebuilds included lists. A first value that is not Cmd is an unknown command, checked before the
// index.
int agrp_PutCmd(PutRequestItem* item, int* result) {
  auto done = [&](int code) { return ResourceType_Answer(item, result, code); };
  const PutValue* cmd = item->Values;
  if (!cmd || cmd->ColumnId != AGRP_COL_CMD) return done(PB_RESULT_UNKNOWN_CMD);
  if (!AlarmGroup_Get(item->Index)) return done(PB_RESULT_INDEX);
  if (!cmd->Value.Text || strcmp(cmd->Value.Text, "UPD_INCLLST") != 0) return done(PB_RESULT_UNKNOWN_CMD);
  AlarmGroup_SetChanged();
  return done(PB_RESULT_OK);
}

int agrp_PutRestore(PutRequestItem* item, int* result) {
  auto done = [&](int code) { return ResourceType_Answer(item, result, code); };
  int index = item->Index;
  // Groups 5 to 8 are answered OK without being touched.
  if (index >= 5 && index <= 8) return done(PB_RESULT_OK);
  if (!item->Values) return done(PB_RESULT_FAILED);
  // existed records whether the slot was already valid, so that a failed restore frees only a slot
  // it allocated itself.
  bool existed = AlarmGroup_Get(index) != nullptr;
  if (!AlarmGroup_Alloc(index)) {
    item->Index = 0;
    return done(PB_RESULT_CREATE);
  }
  // Columns the backup leaves out are filled with their defaults, so the restored row is complete.
  if (PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) != 0) {
    if (!existed) AlarmGroup_Free(index);
    return done(PB_RESULT_FAILED);
  }
  uint32_t verb = item->Verb;
  // The verb is set to RESTORE only for the row write and put back afterwards, so the caller sees
  // its own verb.
  item->Verb = PB_VERB_RESTORE;
  int code = PBResourceUtil_WriteItem("ALARMGROUP", item, agrp_TextsHook);
  item->Verb = verb;
  if (code != PB_RESULT_OK) {
    if (!existed) AlarmGroup_Free(index);
    return done(PB_RESULT_FAILED);
  }
  bool ok = true;
  for (const PutValue* v = item->Values; v; v = v->Next) ok = agrp_SetValue(index, v) && ok;
  AlarmGroup_SetChanged();
  return done(ok ? PB_RESULT_OK : PB_RESULT_FAILED);
}

// RESTORE may name the controller's own groups (1..8) whatever their slots hold; a group of an
// application needs a free slot. The controller's groups are never deleted; every other verb needs
// a valid group.
int agrp_AcceptIndex(uint32_t verb, int i) {
  // For example, RESTORE 3 is accepted even over an existing group, and RESTORE 20 only when slot
  // 20 is free. EDIT 20 needs IndexStatus 0, and DELETE 5 is refused.
  if (verb == PB_VERB_RESTORE) {
    bool own = i >= 1 && i <= 8;
    bool free = i >= ALARMGROUP_FIRST_APP && i <= ALARMGROUP_MAX && AlarmGroup_IsFree(i) == 1;
    return own || free ? PB_RESULT_OK : PB_RESULT_INDEX;
  }
  if (AlarmGroup_IndexStatus(i) != 0 || (verb == PB_VERB_DELETE && i <= 8)) return PB_RESULT_INDEX;
  return PB_RESULT_OK;
}

// ---------------------------------------------------------------------------------------------
// Table check, load, post-initialisation, erase

// The default groups' names come from the translations.
int agrp_CheckTable() {
  // Runs the table version steps first. Only when they succeed are the four default groups' names
  // read.
  int rc = ResourceType_UpdateTable(&AlarmGroup_Type);
  if (rc != 0) return rc;
  static const char* const keys[] = {"ALARMGROUP_A", "ALARMGROUP_B", "ALARMGROUP_ALL", "ALARMGROUP_EVENT_ALL"};
  // The keys are ordered as groups 1 to 4, and name kind 0 is used.
  for (int i = 0; i < 4; i++) LangRes_ReadTranslationData(keys[i], LANGRES_ALARMGROUP, 0, i + 1);
  return 0;
}

int agrp_PostInit() {
  // Runs after loading: the default texts are converted first, then every group is marked changed
  // so its included list is built on the next update.
  alarmGroup_ConvertDefaults();
  AlarmGroup_SetChanged();
  return 0;
}

// A list read from the table at start, taken whole.
void agrp_LoadList(const PutValue* v, int32_t*& list, int32_t& count) {
  free(list);
  list = nullptr;
  count = 0;
  if (v->Count <= 0 || !v->Value.Elements) return;
  list = static_cast<int32_t*>(malloc(static_cast<size_t>(v->Count) * sizeof(int32_t)));
  if (!list) {
    TVLOG_ERROR("No memory for a list of %d entries.", v->Count);
    return;
  }
  memcpy(list, v->Value.Elements, static_cast<size_t>(v->Count) * sizeof(int32_t));
  count = v->Count;
}

// Flags can only be set here, from the table, because agrp_SetValue has no case for it. All other
// columns go the same way as a write.
void agrp_Load(int index, const PutValue* v) {
  AlarmGroup* g = AlarmGroup_Get(index);
  if (!g) return;
  switch (v->ColumnId) {
    case AGRP_COL_RCPTLIST: agrp_LoadList(v, g->RcptList, g->RcptCount); break;
    case AGRP_COL_SELALARMLIST: agrp_LoadList(v, g->SelAlarmList, g->SelAlarmCount); break;
    case AGRP_COL_FLAGS: g->Flags = v->Value.Int; break;
    default: agrp_SetValue(index, v); break;
  }
}

// The standard loader; start-up counts a read table as success, not its rows.
int agrp_InitData() { return ResourceType_LoadRows(&AlarmGroup_Type) < 0 ? -1 : 0; }

// ---------------------------------------------------------------------------------------------
// Backup

int agrp_PrintIdentList(const int32_t* list, int count, bool alarms, int templateApp, char* out, size_t room) {
  int n = Backup_Append(out, room, 0, "=[");
  for (int k = 0; k < count && n >= 0; k++) {
    if (k && n > 16303) {
      TVLOG_ERROR("%s list is to long!", alarms ? "Alarm identifier" : "Recipient address");
      return -1;
    }
    if (k) n = Backup_Append(out, room, n, ",\n");
    n = Backup_AppendPrinted(out, room, n, [&](char* ref, size_t left) {
      return alarms ? Alarm_GetPathString(list[k], templateApp, ref, left) : Recipient_PrintTemplateRef(list[k], ref, left);
    });
  }
  n = Backup_Append(out, room, n, "];");
  return n < 0 ? -1 : n;
}

// The low 16 bits of column are the column id. PB_COLFLAG_REFERENCE chooses the template form,
// where alarms, recipients and the application are written as references instead of indices.
int agrp_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const* values, int count, char* out, size_t room) {
  int id = static_cast<int>(column & 0xffff);
  bool templ = (column & PB_COLFLAG_REFERENCE) != 0;
  const AlarmGroup* g = AlarmGroup_Get(rowIndex);
  switch (id) {
    case AGRP_COL_NAME_ALL: return LangRes_PrintBackupStrings(LANGRES_ALARMGROUP, 0, rowIndex, nullptr, "", out, room, nullptr);
    case AGRP_COL_SUBJECTFORMAT_ALL:
    case AGRP_COL_BODYFORMAT_ALL:
      return LangRes_PrintBackupStrings(
          LANGRES_ALARMGROUP, id == AGRP_COL_SUBJECTFORMAT_ALL ? 1 : 2, rowIndex, nullptr, "", out, room,
          [](const char*, const char* in, char* o) { return AlarmGroup_TemplateToText(in, o, LANGRES_TRANSFORM_SIZE); });
    case AGRP_COL_ALARMPRIOMASK: {
      if (!g) return -1;
      int n = Backup_Append(out, room, 0, "=");
      // The mask is written as its class list, for example "=[1,2];", in the same form
      // agrp_ParseClassList reads back.
      if (n >= 0) n = Backup_Whole(n + agrp_PrintMask(g->AlarmPrioMask, out + n, room - static_cast<size_t>(n)), room);
      return Backup_Append(out, room, n, ";");
    }
    case AGRP_COL_APPINDEX: {
      // AppIndex is written only in template form, as a path relative to templateApp.
      if (!templ || !g) return -1;
      return Backup_PrintedValue(out, room, [&](char* b, size_t left) { return ResourceApp().PrintTemplatePath(g->AppIndex, templateApp, b, left); });
    }
    case AGRP_COL_RCPTLIST:
    case AGRP_COL_SELALARMLIST: {
      // The list comes from values[0] with the caller's count. A missing list writes "[]".
      const auto* list = values && values[0] ? static_cast<const int32_t*>(values[0]) : nullptr;
      if (templ) return agrp_PrintIdentList(list, list ? count : 0, id == AGRP_COL_SELALARMLIST, templateApp, out, room);
      int n = Backup_Append(out, room, 0, "=");
      if (n >= 0) n = Backup_Whole(n + agrp_PrintList(list, list ? count : 0, out + n, room - static_cast<size_t>(n)), room);
      return Backup_Append(out, room, n, ";");
    }
    default: return -1;
  }
}

// A group's parent is its application. The identifier is filled only when that application's index
// is valid, otherwise it is null.
int agrp_ParentRef(const ResourceRef* ref, ResourceRef* parent) {
  const AlarmGroup* g = ref && parent ? AlarmGroup_Get(ref->Index) : nullptr;
  if (!g) return -1;
  parent->Type = RES_REF_APPLICATION;
  parent->Index = g->AppIndex;
  parent->Identifier = ResourceApp().IndexStatus(g->AppIndex) == 0 ? Application_GetIdentifier(g->AppIndex) : nullptr;
  return 0;
}

// When an alarm, an application or a recipient is deleted, these functions add edits or deletes of
// groups to the same request chain.
const ResourceDependant agrp_Dependants[] = {
    {RES_REF_ALARM, AlarmGroup_UnlinkAlarm, nullptr},
    {RES_REF_APPLICATION, AlarmGroup_DeleteForApplication, nullptr},
    {RES_REF_RECIPIENT, AlarmGroup_UnlinkRecipient, nullptr},
    {0, nullptr, nullptr},
};

}  // namespace

extern const ResourceTypeDesc AlarmGroup_Type;
// The type's work in the application motor's second.
constexpr ResourceSecondWork agrp_PerSecond[] = {
    {.Step = ResourceSecondStep::Outputs, .Order = 1, .Run = AlarmGroup_UpdateAll},
    {},
};

// Joins the column table, slots, table steps, checks, writes, cascades and per-second update into
// the type the parameter bank registers in AlarmGroup_Init.
const ResourceTypeDesc AlarmGroup_Type = {
    .Keyword = "ALARMGROUP",
    .Columns = AlarmGroup_Columns,
    .Capacity = ALARMGROUP_MAX,
    .StructId = ALARMGROUP_STRUCT_ID,
    .Slots = {.Get = agrp_Slot, .Alloc = agrp_AllocSlot, .Free = AlarmGroup_Free, .Apply = agrp_Apply,
              .Load = agrp_Load},
    .GetValue = agrp_GetValue,
    .PrintJson = ResourceType_PrintJsonBy<agrp_Print>,
    .PrintFlat = ResourceType_PrintFlatBy<agrp_Print>,
    .Updates = agrp_Updates,
    .BackupData = agrp_BackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = AGRP_COL_ACCESSLEVEL,
    .ExtraAccess = agrp_ExtraAccess,
    .Ref = {.RefType = RES_REF_ALARMGROUP, .TypeName = "AlarmGroup", .GetParent = agrp_ParentRef,
            .ParsePath = AlarmGroup_FindByPath, .BelongsTo = AlarmGroup_BelongsToApplication,
            .Dependants = agrp_Dependants, .CascadeOrder = RES_CASCADE_ALARMGROUP},
    .LangOwner = LANGRES_ALARMGROUP,
    .MarkDelete = ResourceType_MarkDeleteBy<AlarmGroup_Get>,
    .AfterLoad = agrp_PostInit,
    .AcceptIndex = agrp_AcceptIndex,
    .EraseFrom = 5,  // the four groups of the controller stay
    .PutEdit = agrp_PutEdit,
    .PutVerify = agrp_Verify,
    .PutNew = agrp_PutNew,
    .PutDelete = agrp_PutDelete,
    .PutCmd = agrp_PutCmd,
    .PutRestore = agrp_PutRestore,
    .PutTemplateNew = agrp_PutNew,
    .PutTemplateEdit = agrp_PutEdit,
    .Own = {.CheckTableHandler = agrp_CheckTable, .InitDataHandler = agrp_InitData},
    .PerSecond = agrp_PerSecond,
};
RESOURCE_TYPE_TIMED(AlarmGroup_Type);

// Frees all groups and clears the default texts before registering, so a repeated init starts
// empty. Returns whatever ParBank_RegisterResourceType returned.
int AlarmGroup_Init() {
  AlarmGroup_FreeAll();
  alarmGroup_ClearDefaults();
  agrp_ResourceType = ParBank_RegisterResourceType(&AlarmGroup_Type);
  AlarmGroup_RegisterScriptKinds();
  return agrp_ResourceType;
}

int AlarmGroup_New(const char* identifier, int appIndex, int kind, PutRequestItem* item) {
  // Only the low 16 bits of the application index are kept. For example, 0x10005 becomes 5.
  appIndex &= 0xFFFF;
  int index = 0;
  // Application groups take the lowest free slot from ALARMGROUP_FIRST_APP (9) up to
  // ALARMGROUP_MAX. Slots 1 to 8 are never handed out.
  for (int i = ALARMGROUP_FIRST_APP; i <= ALARMGROUP_MAX && !index; i++)
    if (AlarmGroup_IsFree(i) == 1) index = i;
  if (!index) return -1;
  AlarmGroup* g = AlarmGroup_Alloc(index);
  if (!g) return -1;
  if (identifier && *identifier) {
    // A given identifier must be unique within the application. A clash frees the slot just taken
    // and fails.
    if (AlarmGroup_Find(identifier, appIndex) >= 0) {
      AlarmGroup_Free(index);
      return -1;
    }
    snprintf(g->Identifier, sizeof g->Identifier, "%s", identifier);
  } else {
    char text[65];
    snprintf(text, sizeof text, "Agrp%d", index);
    // A generated name starts as "Agrp<index>", then tries "Agrp<index>_0" up to
    // "Agrp<index>_998". For slot 9 the last try is "Agrp9_998", and if that too is taken the slot
    // is freed and creation fails.
    for (int counter = 0; AlarmGroup_Find(text, appIndex) >= 0; counter++) {
      if (counter >= 999) {
        AlarmGroup_Free(index);
        return -1;
      }
      snprintf(text, sizeof text, "Agrp%d_%d", index, counter);
    }
    snprintf(g->Identifier, sizeof g->Identifier, "%s", text);
  }
  g->AppIndex = appIndex;
  int32_t app = appIndex;
  // A missing or empty identifier is stored as the name made here, as the record has it.
  const ResourceGivenValue given[] = {
      {AGRP_COL_APPINDEX, &app}, {AGRP_COL_IDENTIFIER, g->Identifier, !(identifier && *identifier)}, {}};
  // The row is written with AppIndex and Identifier given from the record. A failed write frees
  // the slot, so the table has no record without a row.
  if (ResourceType_WriteNew(&AlarmGroup_Type, index, item, kind, given, agrp_TextsHook, agrp_SetValue,
                            AGRP_COL_IDENTIFIER) != 0) {
    AlarmGroup_Free(index);
    return -1;
  }
  return index;
}

int AlarmGroup_BelongsToApplication(int index, int app) {
  const AlarmGroup* g = AlarmGroup_Get(index);
  // A group belongs to its own application and to each application whose subtree contains it.
  return g && (g->AppIndex == app || ResourceApp().IsInSubtree(g->AppIndex, app) == 1);
}

int AlarmGroup_GetPathString(int index, int templateRoot, char* out, size_t room) {
  const AlarmGroup* g = AlarmGroup_Get(index);
  if (!g || !out) return -1;
  // The application's template path comes first, then the step ALARMGROUP(<identifier>).
  return ResourcePath_AppendStep(out, room, ResourceApp().PrintTemplatePath(g->AppIndex, templateRoot, out, room),
                                 "ALARMGROUP", g->Identifier);
}

// Reads "<app path>ALARMGROUP(<id>)" with an optional "." after it. On success the cursor moves
// past the step; on failure it stays where it was.
int AlarmGroup_FindByPath(const char** cursor) {
  if (!cursor || !*cursor) return -1;
  const char* p = *cursor;
  int app = ResourceApp().ResolveTemplatePath(&p);
  // The application must resolve to an index above 1 for the group to be found.
  if (app <= 1 || strncmp(p, "ALARMGROUP(", 11) != 0) return -1;
  p += 11;
  const char* end = strchr(p, ')');
  // An identifier of 65 characters or more cannot match any group, because Identifier holds at
  // most 64.
  if (!end || end - p >= 65) return -1;
  std::string id(p, static_cast<size_t>(end - p));
  int index = AlarmGroup_Find(id.c_str(), app);
  if (index < 0) return -1;
  p = end + 1;
  if (*p == '.') p++;
  *cursor = p;
  return index;
}

// ---------------------------------------------------------------------------------------------
// Cascades

namespace {
// chain always points at the last item. Each appended item becomes the new tail.
void agrp_Append(PutRequestItem** chain, PutRequestItem* item) {
  (*chain)->Next = item;
  *chain = item;
}
// A group carrying the current delete mark is already going in this cascade, so its lists are left
// as they are.
bool agrp_BeingDeleted(const AlarmGroup* g) { return g->DeleteMark == ParBank_GetDeleteMark(); }
}  // namespace

int AlarmGroup_DeleteForApplication(int appIndex, PutRequestItem** chain) {
  // Marks every application group of appIndex, from slot 9 up, for deletion in the chain. The
  // controller's groups 1 to 8 are never included.
  return ResourceType_ChainDeleteEach(&AlarmGroup_Type, ALARMGROUP_FIRST_APP, ALARMGROUP_MAX, chain,
                                      [&](int i) -> int32_t* {
                                        AlarmGroup* g = AlarmGroup_Get(i);
                                        return g && g->AppIndex == appIndex ? &g->DeleteMark : nullptr;
                                      });
}

// Only application groups (9 and up) are looked at. A group that selects the alarm gets an edit
// that writes its list without that alarm and without any alarm carrying the same delete mark, so
// one edit covers a cascade that removes several alarms.
int AlarmGroup_UnlinkAlarm(int alarmIndex, PutRequestItem** chain) {
  int mark = ParBank_GetDeleteMark();
  for (int i = ALARMGROUP_FIRST_APP; i <= ALARMGROUP_MAX; i++) {
    const AlarmGroup* g = AlarmGroup_Get(i);
    if (!g || agrp_BeingDeleted(g)) continue;
    bool contains = false;
    for (int k = 0; k < g->SelAlarmCount && !contains; k++) contains = g->SelAlarmList[k] == alarmIndex;
    if (!contains) continue;
    std::vector<int32_t> kept;
    for (int k = 0; k < g->SelAlarmCount; k++) {
      int a = g->SelAlarmList[k];
      const Alarm* rec = Alarm_Get(a);
      if (a == alarmIndex || (rec && rec->DeleteMark == mark)) continue;
      kept.push_back(a);
    }
    PutRequestItem* item = ResourceType_NewItem(&AlarmGroup_Type, i, PB_VERB_EDIT);
    PutArrayArg arg{kept.data(), static_cast<int32_t>(kept.size())};
    // When an item cannot be built, 0 is returned with the items already appended left in the
    // chain.
    if (!item || !PBReqPutParser_AddValueToRequest(item, AGRP_COL_SELALARMLIST, PB_ALLOC_POOL, &arg)) return 0;
    agrp_Append(chain, item);
  }
  return 1;
}

// Every occurrence of the recipient goes: a list that named it twice would otherwise keep
// mailing a recipient that no longer exists.
int AlarmGroup_UnlinkRecipient(int recipientIndex, PutRequestItem** chain) {
  // Recipients are removed from every group, including the controller's groups 1 to 8.
  for (int i = 1; i <= ALARMGROUP_MAX; i++) {
    const AlarmGroup* g = AlarmGroup_Get(i);
    if (!g || agrp_BeingDeleted(g)) continue;
    std::vector<int32_t> kept;
    for (int k = 0; k < g->RcptCount; k++)
      if (g->RcptList[k] != recipientIndex) kept.push_back(g->RcptList[k]);
    // A group that does not name the recipient gets no edit item.
    if (static_cast<int>(kept.size()) == g->RcptCount) continue;
    PutRequestItem* item = ResourceType_NewItem(&AlarmGroup_Type, i, PB_VERB_EDIT);
    PutArrayArg arg{kept.data(), static_cast<int32_t>(kept.size())};
    // When an item cannot be built, 0 is returned with earlier items left in the chain.
    if (!item || !PBReqPutParser_AddValueToRequest(item, AGRP_COL_RCPTLIST, PB_ALLOC_POOL, &arg)) return 0;
    agrp_Append(chain, item);
  }
  return 1;
}
