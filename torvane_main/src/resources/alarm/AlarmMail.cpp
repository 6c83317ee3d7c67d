// What the alarms hand to the alarm log and to the alarm groups' mails: the log entry of every
// transition, the per-alarm mail decision, the texts of an alarm and the expansion of the
// groups' converted templates into one mail.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "Alarm.h"
#include "Application.h"
#include "Channel.h"
#include "ChannelDeps.h"
#include "LangRes.h"
#include "Log.h"
#include "Network.h"
#include "StringRes.h"
#include "System.h"


namespace {

// Tag codes follow one another from 0x21 in declaration order. A template marks a tag as the byte
// ALARM_TAG_MARK followed by one of these codes, and alarm_BuildFmtMsg switches on that second
// byte.
enum AlarmTag : unsigned char {
  tagDate = 0x21, tagType, tagIndex, tagTypeNumber, tagFullName, tagFullAppName, tagAppName, tagChannelName,
  tagAlarmName, tagAlarmMsg, tagAlarmHint, tagActivity, tagValue, tagIfActive, tagAckSign, tagIfAck, tagElse,
  tagEndIf, tagModuleName, tagModuleAddress, tagMacAddress, tagLogName, tagWebAddress, tagLf, tagIfAlarmMsg,
  tagAlarmPrio,
};

// Indexed by the kw enum below, so both lists must keep the same order: alarmMail_Word uses the
// enum value as index into this array and into the translations.
const char* const alarmMail_Keywords[] = {"EVENT_TYPE_EVENT",   "EVENT_TYPE_ALARM", "EVENT_ALARM_ACKNOWLEDGED",
                                          "EVENT_ALARM_ACTIVE", "EVENT_ALARM_NOT_ACTIVE", "EVENT_ALARM_LOG",
                                          "EVENTS",             "ERRORS",           "ALARMGROUP_A",
                                          "NONE"};
// kwCount sizes the translations array and bounds the loop of alarm_ReadTranslations.
enum { kwTypeEvent, kwTypeAlarm, kwAcked, kwActive, kwNotActive, kwLog, kwEvents, kwErrors, kwGroupA, kwNone, kwCount };
// Entries stay null until alarm_ReadTranslations runs; a null entry makes alarmMail_Word return
// the raw keyword.
StringRes* alarmMail_Translations[kwCount];

constexpr int alarmMail_CacheSize = 2048;
// Filled by the first alarm_GetAlarmName of a mail and emptied by alarm_sendAlarmMail before each
// mail. While it is non-empty it is returned whatever index or language is asked, so it must be
// cleared between alarms.
char alarmMail_NameCache[alarmMail_CacheSize];
// Filled by alarm_HaveAlarmMsg and consumed, then emptied, by the next alarm_GetAlarmMsg.
char alarmMail_MsgCache[alarmMail_CacheSize];
// Alarms of which the mail queue refused a mail in this pass of the groups: they stay unmarked,
// so that the next pass offers them again.
bool alarmMail_Refused[ALARM_MAX + 1];

// Passes the keyword as the fallback, so the untranslated keyword comes back both when no
// translation data was read and when the language has no entry.
const char* alarmMail_Word(int kw, const char* language) {
  const char* keyword = alarmMail_Keywords[kw];
  return alarmMail_Translations[kw] ? StringRes_GetStringOr(alarmMail_Translations[kw], language, keyword) : keyword;
}

// Commas would split the fields of the mail's comma-separated lines.
void alarmMail_CommasToStops(char* s) {
  // Works in place, so the string must be writable and terminated.
  for (; *s; s++)
    if (*s == ',') *s = '.';
}

// Copies text into out of size bytes; logs the warning when it had to be cut. Length or -1.
int alarmMail_Put(const char* text, char* out, int size, const char* cutWarning) {
  // Returns -1 without a buffer, otherwise the count stored. Example: size 8 and a 10-character
  // text make snprintf return 10; 7 characters and the terminator are stored, and 7 is returned.
  if (!out || size <= 0) return -1;
  int n = snprintf(out, static_cast<size_t>(size), "%s", text);
  if (n >= size) {
    char warning[160];
    // cutWarning is a format with one %d, which receives the stored length.
    snprintf(warning, sizeof warning, cutWarning, size - 1);
    TVLOG_WARN("%s", warning);
    return size - 1;
  }
  return n;
}

// The language text of one kind of the alarm, or the fallback.
std::string alarmMail_Lang(int index, int kind, const char* language, const char* fallback) {
  // Shared by every call; the returned std::string is built from it before the next call can
  // overwrite it. The kind is 0 for a name, 1 for a message and 2 for a hint, as its callers use
  // it.
  static char buffer[4 * LANGRES_TEXT_SIZE];
  buffer[0] = '\0';
  // A null language falls back to "def".
  LangRes_PrintPlainString(LANGRES_ALARM, kind, index, language ? language : "def", fallback, buffer, sizeof buffer,
                           nullptr);
  return buffer;
}

}  // namespace

// Any translation set read earlier is freed before it is replaced, so this can run again after the
// translation data changes.
void alarm_ReadTranslations() {
  for (int k = 0; k < kwCount; k++) {
    if (alarmMail_Translations[k]) StringRes_Free(alarmMail_Translations[k]);
    alarmMail_Translations[k] = StringRes_ReadTranslationData(alarmMail_Keywords[k]);
  }
}

// ---------------------------------------------------------------------------------------------
// Alarm log

// A refused entry keeps its flag bit clear, so that a later scan offers it again: the log may
// be starting or its queue full for a moment.
void alarm_UpdateAlarmMsgLog(int index) {
  Alarm* a = Alarm_Get(index);
  if (!a) return;
  const AlarmServices& svc = Alarm_Services();
  auto add = [&](const char* user, const char* sign, int status) {
    int ok = svc.AddAlarmEntry ? svc.AddAlarmEntry(index, a->Identifier, user, sign, status) : 0;
    if (ok && svc.AlarmLogListDirty) svc.AlarmLogListDirty();
    return ok;
  };
  // A value above 0.5 counts as active.
  int active = a->Value > 0.5;
  // Example: AlarmType 1, priority class 3 and active give (1<<13)|(3<<5)|1 = 8192+96+1 = 8289.
  // The branches below OR their own low bits into this.
  int base = (a->AlarmType << 13) | (Alarm_PrioMaskToClass(a->AlarmPrio) << 5) | active;
  // A transition is pending while the value differs from PrevValue.
  bool pending = a->PrevValue != active;
  // The pending transition is unlogged while its direction's flag bit (ON or OFF) is still clear.
  bool unlogged = pending && ((active && !(a->LogMsgFlag & ALARM_LOG_ON)) || (!active && !(a->LogMsgFlag & ALARM_LOG_OFF)));
  if ((a->AlarmType == 1 || a->AlarmType == 5) && a->IsAck && !(a->LogMsgFlag & ALARM_LOG_ACK)) {
    // The low bits are 8 when the pending transition is a switch-off that is already logged, and 6
    // otherwise.
    int status = base | ((pending && !active && (a->LogMsgFlag & ALARM_LOG_OFF)) ? 8 : 6);
    if (add(a->AckUser, a->AckSign, status)) alarm_SetLogMsgFlag(a, a->LogMsgFlag | ALARM_LOG_ACK);
    else TVLOG_WARN("Could not store the ack in the alarmlog!");
  } else if ((a->AlarmType == 2 || a->AlarmType == 4) && a->IsAck && !(a->LogMsgFlag & ALARM_LOG_ACK)) {
    // Types 2 and 4 always log the ack with 8 in the low bits.
    if (add(a->AckUser, a->AckSign, base | 8)) alarm_SetLogMsgFlag(a, a->LogMsgFlag | ALARM_LOG_ACK);
    else TVLOG_WARN("Could not store the ack in the alarmlog!");
  }
  // The ack is handled first, so one call can add two entries: the ack, then the switch-on or
  // switch-off.
  if (unlogged) {
    if (add("", "", base | (active ? 4 : 2)))
      alarm_SetLogMsgFlag(a, a->LogMsgFlag | (active ? ALARM_LOG_ON : ALARM_LOG_OFF));
    else
      TVLOG_WARN("Could not store the alarm on/off into the alarmlog!");
  }
}

// ---------------------------------------------------------------------------------------------
// Mail decision

int Alarm_HasPendingMail(int index, int sendOff, int sendAck) {
  // Returns -1 for an unknown index, 1 when a mail is due and 0 otherwise.
  const Alarm* a = Alarm_Get(index);
  if (!a) return -1;
  // If LogMsgFlag equals PrevLogMsgFlag, nothing has been logged since the last mark, so no mail
  // is due. Types above 5 never mail.
  if (a->LogMsgFlag == a->PrevLogMsgFlag || a->AlarmType > 5) return 0;
  int t = a->AlarmType;
  // An ack mail is due only when the caller asks for acks and the ack bit is not yet in
  // PrevLogMsgFlag.
  if ((t == 1 || t == 2 || t == 4 || t == 5) && sendAck && a->IsAck && !(a->PrevLogMsgFlag & ALARM_LOG_ACK)) return 1;
  // A switch-on is always due, while a switch-off is due only with sendOff. The off test needs
  // PrevValue to be exactly 1.
  if (a->Value != 0 && a->PrevValue == 0 && !(a->PrevLogMsgFlag & ALARM_LOG_ON)) return 1;
  if (a->Value == 0 && a->PrevValue == 1 && sendOff && !(a->PrevLogMsgFlag & ALARM_LOG_OFF)) return 1;
  return 0;
}

// Runs after the groups' pass. A refusal recorded by Alarm_SendGroupMail is consumed here: the
// flag is cleared, 0 is returned and PrevLogMsgFlag stays behind, so Alarm_HasPendingMail offers
// the alarm again. Otherwise LogMsgFlag is copied to PrevLogMsgFlag, and 1 is returned only if
// that changed it.
int Alarm_MarkMailed(int index) {
  Alarm* a = Alarm_Get(index);
  if (!a) return Alarm_IndexStatus(index);
  if (alarmMail_Refused[index]) {
    alarmMail_Refused[index] = false;
    return 0;
  }
  if (a->PrevLogMsgFlag == a->LogMsgFlag) return 0;
  alarm_SetPrevLogMsgFlag(a, a->LogMsgFlag);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Texts

int alarm_GetNoneText(const char* language, char* out, int size) {
  // The translated NONE keyword, used where an alarm has no channel.
  return alarmMail_Put(alarmMail_Word(kwNone, language), out, size, "Name text is too long (> %d characters), name is trucated!");
}

int alarm_GetAlarmName(int index, const char* language, char* out, int size) {
  const Alarm* a = Alarm_Get(index);
  // The output is emptied first, so a failure leaves an empty string.
  if (out && size > 0) *out = '\0';
  if (!a) {
    TVLOG_ERROR("An alarm with index %d does not exists!", index);
    return -1;
  }
  // The text is looked up as kind 0, with the Identifier as fallback. Commas are replaced once,
  // when the cache is filled.
  if (!alarmMail_NameCache[0]) {
    std::string name = alarmMail_Lang(index, 0, language, a->Identifier);
    snprintf(alarmMail_NameCache, sizeof alarmMail_NameCache, "%s", name.c_str());
    alarmMail_CommasToStops(alarmMail_NameCache);
  }
  return alarmMail_Put(alarmMail_NameCache, out, size, "Name text is too long (> %d characters), name is trucated!");
}

int alarm_GetAppChnAndAlarmNames(int index, const char* language, char* out, int size) {
  const Alarm* a = Alarm_Get(index);
  if (out && size > 0) *out = '\0';
  if (!a) {
    TVLOG_ERROR("An alarm with index %d does not exists!", index);
    return -1;
  }
  char first[2 * LANGRES_TEXT_SIZE] = "";
  // A ParentChn above 0 supplies the application and channel names; otherwise the NONE word is
  // used.
  if (a->ParentChn > 0) {
    Channel_GetAppAndChannelNames(a->ParentChn, first, sizeof first, language);
  } else if (alarm_GetNoneText(language, first, sizeof first) < 0) {
    TVLOG_ERROR("Could not get any text for NONE key word!");
    return -1;
  }
  char name[alarmMail_CacheSize];
  if (alarm_GetAlarmName(index, language, name, sizeof name) < 0) return -1;
  // Example: "Plant/Pump" and "Overheat" give "Plant/Pump - Overheat". When the first part is
  // empty, the name stands alone.
  std::string text = first[0] ? std::string(first) + " - " + name : std::string(name);
  // The joined text is cut to 3*LANGRES_TEXT_SIZE here without a warning, before alarmMail_Put
  // applies its own limit.
  char copy[3 * LANGRES_TEXT_SIZE];
  snprintf(copy, sizeof copy, "%s", text.c_str());
  alarmMail_CommasToStops(copy);
  return alarmMail_Put(copy, out, size, "Name text is too long (> %d characters), name is trucated!");
}

// Looks up kind 1 with an empty fallback and returns its length, so 0 means the alarm has no
// message text; an unknown index gives -1. The text stays cached for the next alarm_GetAlarmMsg.
int alarm_HaveAlarmMsg(int index, const char* language) {
  if (!Alarm_Get(index)) return -1;
  std::string msg = alarmMail_Lang(index, 1, language, "");
  snprintf(alarmMail_MsgCache, sizeof alarmMail_MsgCache, "%s", msg.c_str());
  return static_cast<int>(strlen(alarmMail_MsgCache));
}

int alarm_GetAlarmMsg(int index, const char* language, char* out, int size) {
  if (out && size > 0) *out = '\0';
  if (!Alarm_Get(index)) {
    TVLOG_ERROR("An alarm with index %d does not exists!", index);
    return -1;
  }
  char text[alarmMail_CacheSize];
  // A text cached by alarm_HaveAlarmMsg is used as it is. Otherwise kind 1 is looked up with
  // "<name>_MSG" as the default.
  if (alarmMail_MsgCache[0]) {
    snprintf(text, sizeof text, "%s", alarmMail_MsgCache);
  } else {
    char name[alarmMail_CacheSize];
    if (alarm_GetAlarmName(index, language, name, sizeof name) < 0) {
      TVLOG_ERROR("alarm_GetAlarmName() returned with error!");
      return -1;
    }
    char def[alarmMail_CacheSize];
    if (snprintf(def, sizeof def, "%s_MSG", name) >= static_cast<int>(sizeof def))
      TVLOG_WARN("Alarm index = %d. Default alarm message is truncated!", index);
    snprintf(text, sizeof text, "%s", alarmMail_Lang(index, 1, language, def).c_str());
  }
  // The cache is emptied after each use, so a later call looks the text up again.
  alarmMail_MsgCache[0] = '\0';
  alarmMail_CommasToStops(text);
  return alarmMail_Put(text, out, size, "Message text is too long (> %d characters), message is trucated!");
}

// Looks up kind 2 with "<name>_HINT" as the default. Unlike the message, the hint is never cached.
int alarm_GetAlarmHint(int index, const char* language, char* out, int size) {
  if (out && size > 0) *out = '\0';
  if (!Alarm_Get(index)) {
    TVLOG_ERROR("An alarm with index %d does not exists!", index);
    return -1;
  }
  char name[alarmMail_CacheSize];
  if (alarm_GetAlarmName(index, language, name, sizeof name) < 0) return -1;
  char def[alarmMail_CacheSize];
  if (snprintf(def, sizeof def, "%s_HINT", name) >= static_cast<int>(sizeof def))
    TVLOG_WARN("Alarm index = %d. Default alarm hint is truncated!", index);
  char text[alarmMail_CacheSize];
  snprintf(text, sizeof text, "%s", alarmMail_Lang(index, 2, language, def).c_str());
  alarmMail_CommasToStops(text);
  return alarmMail_Put(text, out, size, "Hint text is too long (> %d characters), hint is trucated!");
}

int alarm_PrioString(int index, const char* language, char* out, int size) {
  if (out && size > 0) *out = '\0';
  if (!Alarm_Get(index)) {
    TVLOG_ERROR("An alarm with index %d does not exists!", index);
    return -1;
  }
  // Class 27 gives the EVENTS word and 28 the ERRORS word. Classes 1 to 26 take the group keyword
  // with its first character replaced, so class 3 gives 'A'+2 = 'C'. Any other class gives NONE.
  int cls = Alarm_GetPrioClass(index);
  std::string text;
  if (cls == 27) text = alarmMail_Word(kwEvents, language);
  else if (cls == 28) text = alarmMail_Word(kwErrors, language);
  else if (cls >= 1 && cls <= 26) {
    text = alarmMail_Word(kwGroupA, language);
    if (!text.empty()) text[0] = static_cast<char>('A' + cls - 1);
  } else text = alarmMail_Word(kwNone, language);
  return alarmMail_Put(text.c_str(), out, size, "Message text is too long (> %d characters), message is trucated!");
}

// ---------------------------------------------------------------------------------------------
// Mails

namespace {

// Header lines of a mail take no control characters: a name or text with a line break would
// otherwise add header fields.
void alarmMail_StripControls(char* s, bool keepLineFeed) {
  // Compacts in place; the write pointer never passes the read pointer.
  char* w = s;
  for (const char* r = s; *r; r++) {
    unsigned char c = static_cast<unsigned char>(*r);
    // Drops bytes below 0x20 and DEL. With keepLineFeed only '\n' survives, so '\r' is still
    // removed.
    if (c < 0x20 || c == 0x7F) {
      if (!(keepLineFeed && c == '\n')) continue;
    }
    *w++ = *r;
  }
  *w = '\0';
}

// State of one expansion. It is passed by reference into the nested if-block calls, so the output
// and template positions advance across all levels.
struct MailContext {
  int Index;
  const Alarm* Rec;
  // The alarm value rounded to an integer, used by IF_ACTIVE, VALUE and the activity word.
  int Active;
  // Selects the acknowledged word and the ack sign for this mail.
  bool AckMail;
  const char* Date;
  const char* Language;
  // In subject mode, control characters are stripped from each inserted text and the line-feed tag
  // is ignored.
  bool SingleLine;
  const char* Template;  // position in the template
  char* Out;
  int Room;  // bytes left including the terminator
  // Set when output had to be cut; every expansion loop ends on it.
  bool Stop;
};

const char* mailCtx_Warning(const MailContext& c) {
  return c.SingleLine ? "Input string is to long the mail subject is trucated!"
                      : "Input string is to long the mail body is trucated!";
}

// Appends text; false (and the expansion stops) when it had to be cut.
bool mailCtx_Append(MailContext& c, const char* text, size_t length, const char* warning) {
  // A Room of 1 leaves space only for the terminator, yet appending an empty text still succeeds.
  if (c.Room <= 1) {
    if (length) {
      TVLOG_WARN("%s", warning);
      c.Stop = true;
      return false;
    }
    return true;
  }
  // Example: Room 5 and length 10 give fit 4. Room drops to 1, false is returned and Stop is set.
  size_t fit = length < static_cast<size_t>(c.Room - 1) ? length : static_cast<size_t>(c.Room - 1);
  memcpy(c.Out, text, fit);
  c.Out += fit;
  c.Room -= static_cast<int>(fit);
  *c.Out = '\0';
  if (fit < length) {
    TVLOG_WARN("%s", warning);
    c.Stop = true;
    return false;
  }
  return true;
}
bool mailCtx_Text(MailContext& c, const char* text) {
  // s is re-assigned from t.c_str() because stripping shortens the text in place without resizing
  // the std::string.
  std::string s = text;
  if (c.SingleLine) {
    std::string t = s;
    alarmMail_StripControls(t.data(), false);
    s = t.c_str();
  }
  return mailCtx_Append(c, s.c_str(), s.size(), mailCtx_Warning(c));
}

// Finds the ELSE or END_IF of the block starting at p (behind its IF tag), skipping nested
// blocks; the position of its marker, or null.
const char* mailCtx_FindBlockEnd(const char* p, bool elseToo) {
  // depth counts nested IF tags, so their ELSE and END_IF are skipped. Example: behind the first
  // IF in "IF_ACK a IF_ACTIVE b END_IF c END_IF", the inner IF raises depth to 1, its END_IF
  // lowers it to 0, and the second END_IF is returned.
  int depth = 0;
  for (; *p; p++) {
    if (static_cast<unsigned char>(*p) != ALARM_TAG_MARK || !p[1]) continue;
    unsigned char code = static_cast<unsigned char>(p[1]);
    if (code == tagIfActive || code == tagIfAck || code == tagIfAlarmMsg) depth++;
    else if (code == tagEndIf) {
      if (depth == 0) return p;
      depth--;
    } else if (code == tagElse && depth == 0 && elseToo) return p;
    // Skips the code byte so that it is never taken for a mark. With elseToo false, only END_IF
    // ends the search, which is how the END_IF after an ELSE is found.
    p++;
  }
  return nullptr;
}

int alarm_BuildFmtMsg(MailContext& c, bool nested);

// The controller's module name and address, its MAC address and web address, as the SYSTEM
// resource shows them; an empty text when a value cannot be had.
void alarmMail_SystemText(unsigned char code, char* out, int size) {
  if (size <= 0) return;
  *out = '\0';
  auto put = [&](const char* text) { snprintf(out, static_cast<size_t>(size), "%s", text ? text : ""); };
  switch (code) {
    case tagModuleName: put(System_GetModuleName()); break;
    case tagModuleAddress: put(System_GetModuleAddress()); break;
    case tagMacAddress: put(System_GetMacAddress()); break;
    case tagWebAddress: {
      int plainHttp = 0;
      // If Network_GetHttp fails, plainHttp is reset to 0, so the address uses https.
      if (Network_GetHttp(&plainHttp) != 0) plainHttp = 0;
      const char* ip = System_GetEth0Ip();
      snprintf(out, static_cast<size_t>(size), "%s://%s/index.html", plainHttp ? "http" : "https", ip ? ip : "");
      break;
    }
    default: break;
  }
}

// If the condition is true, the then-part is expanded nested. That call returns behind the ELSE or
// END_IF, and behind an ELSE the expansion jumps past the matching END_IF. If it is false,
// expansion resumes behind the ELSE or END_IF; behind an ELSE the else-part is expanded nested up
// to its END_IF.
void alarm_ExecuteIfStatement(MailContext& c, bool condition, const char* tagName) {
  const char* end = mailCtx_FindBlockEnd(c.Template, true);
  if (condition) {
    // Without an ELSE or END_IF, the template position stays behind the IF tag, so the rest
    // expands at the outer level.
    if (!end) {
      TVLOG_WARN("[%s] statment (true): could not find [ELSE] or [END_IF] key!", tagName);
      return;
    }
    alarm_BuildFmtMsg(c, true);
    if (c.Stop) return;
    if (static_cast<unsigned char>(end[1]) == tagElse) {
      const char* last = mailCtx_FindBlockEnd(end + 2, false);
      if (!last) {
        TVLOG_WARN("[%s] statment (true): could not find [END_IF] key!", tagName);
        c.Template = end + 2;
        return;
      }
      c.Template = last + 2;
    }
    return;
  }
  if (!end) {
    TVLOG_WARN("[%s] statment: (false): could not find [ELSE] or [END_IF] key!", tagName);
    return;
  }
  c.Template = end + 2;
  if (static_cast<unsigned char>(end[1]) == tagElse) alarm_BuildFmtMsg(c, true);
}

// Expands the template up to its end or, nested, up to the ELSE or END_IF that ends the level
// (left behind it). Returns 0.
int alarm_BuildFmtMsg(MailContext& c, bool nested) {
  // Lookups reuse this buffer one at a time; each nested level has its own.
  char text[3 * LANGRES_TEXT_SIZE];
  while (!c.Stop && *c.Template) {
    const char* mark = strchr(c.Template, static_cast<char>(ALARM_TAG_MARK));
    // When no mark is left, the rest of the template is appended and this level ends.
    if (!mark) {
      mailCtx_Append(c, c.Template, strlen(c.Template), mailCtx_Warning(c));
      c.Template += strlen(c.Template);
      return 0;
    }
    if (!mailCtx_Append(c, c.Template, static_cast<size_t>(mark - c.Template), "Output string truncated!")) return 0;
    unsigned char code = static_cast<unsigned char>(mark[1]);
    // A mark as the last byte advances the position by one only, so the terminator is never
    // passed.
    c.Template = mark + (code ? 2 : 1);
    const char* lang = c.Language;
    // Logs and stops on a negative lookup result. Otherwise the text is appended, and a cut ends
    // the level through the false return.
    auto lookup = [&](int r, const char* error) {
      if (r < 0) {
        TVLOG_ERROR("%s", error);
        return false;
      }
      return mailCtx_Text(c, text);
    };
    switch (code) {
      case tagDate: mailCtx_Text(c, c.Date); break;
      // Indices up to ALARM_EVENTS count as events, which gives the event word and "3" below.
      case tagType: mailCtx_Text(c, alarmMail_Word(c.Index <= ALARM_EVENTS ? kwTypeEvent : kwTypeAlarm, lang)); break;
      case tagIndex:
        snprintf(text, sizeof text, "%d", c.Index);
        mailCtx_Text(c, text);
        break;
      case tagTypeNumber: mailCtx_Text(c, c.Index <= ALARM_EVENTS ? "3" : "4"); break;
      case tagFullName:
        if (!lookup(alarm_GetAppChnAndAlarmNames(c.Index, lang, text, sizeof text),
                    "alarm_GetAppChnAndAlarmNames() returned with error!"))
          return 0;
        break;
      case tagFullAppName:
        text[0] = '\0';
        // Only an AppIndex above 1 names an application; otherwise the text stays empty.
        if (c.Rec->AppIndex > 1 && ResourceApp().GetAppNamePath(c.Rec->AppIndex, text, sizeof text, lang) < 0) {
          TVLOG_ERROR("Application_GetApplicationNames() returned with error!");
          return 0;
        }
        mailCtx_Text(c, text);
        break;
      case tagAppName:
        text[0] = '\0';
        if (c.Rec->AppIndex > 1 && Application_GetApplicationName(c.Rec->AppIndex, text, sizeof text, lang) < 0) {
          TVLOG_ERROR("Application_GetApplicationName() returned with error!");
          return 0;
        }
        mailCtx_Text(c, text);
        break;
      case tagChannelName:
        if (c.Rec->ParentChn > 0) {
          if (Channel_GetChannelName(c.Rec->ParentChn, text, sizeof text, lang) < 0) {
            TVLOG_ERROR("Channel_GetChannelName() returned with error!");
            return 0;
          }
        } else {
          alarm_GetNoneText(lang, text, sizeof text);
        }
        mailCtx_Text(c, text);
        break;
      case tagAlarmName:
        if (!lookup(alarm_GetAlarmName(c.Index, lang, text, sizeof text), "alarm_GetAlarmName() returned with error!"))
          return 0;
        break;
      case tagAlarmMsg:
        if (!lookup(alarm_GetAlarmMsg(c.Index, lang, text, sizeof text), "alarm_GetAlarmMsg() returned with error!"))
          return 0;
        break;
      case tagAlarmHint:
        if (!lookup(alarm_GetAlarmHint(c.Index, lang, text, sizeof text), "alarm_GetAlarmHint() returned with error!"))
          return 0;
        break;
      case tagActivity:
        mailCtx_Text(c, alarmMail_Word(c.AckMail ? kwAcked : c.Active ? kwActive : kwNotActive, lang));
        break;
      case tagValue:
        // The value needs one character and the terminator.
        if (c.Room < 2) {
          TVLOG_WARN("Output buffer is full, text truncated!");
          c.Stop = true;
          return 0;
        }
        mailCtx_Text(c, c.Active ? "1" : "0");
        break;
      case tagIfActive: alarm_ExecuteIfStatement(c, c.Active != 0, "IF_ACTIVE"); break;
      case tagAckSign:
        if (c.AckMail) mailCtx_Text(c, c.Rec->AckSign[0] ? c.Rec->AckSign : "No Sign");
        break;
      case tagIfAck: alarm_ExecuteIfStatement(c, c.AckMail, "IF_ACK"); break;
      case tagElse:
      case tagEndIf:
        // Nested, an ELSE or END_IF ends the level with the template already behind it, which
        // alarm_ExecuteIfStatement relies on.
        if (nested) return 0;
        if (code == tagElse) TVLOG_WARN("Found [ELSE] but not in an if statement!");
        else TVLOG_WARN("Found [END_IF] but not in an if statement!");
        break;
      case tagModuleName:
      case tagModuleAddress:
      case tagMacAddress:
        alarmMail_SystemText(code, text, sizeof text);
        mailCtx_Text(c, text);
        break;
      case tagWebAddress: {
        alarmMail_SystemText(code, text, sizeof text);
        // The warning names the room left before the append.
        char warning[96];
        snprintf(warning, sizeof warning, "Web address text is too long (> %d characters), web address is trucated!",
                 c.Room - 1);
        mailCtx_Append(c, text, strlen(text), warning);
        break;
      }
      case tagLogName: mailCtx_Text(c, alarmMail_Word(kwLog, lang)); break;
      case tagLf:
        // Line feeds go only into the body.
        if (!c.SingleLine) mailCtx_Append(c, "\n", 1, mailCtx_Warning(c));
        break;
      // alarm_HaveAlarmMsg fills the message cache, so an ALARM_MSG tag inside the block uses that
      // text.
      case tagIfAlarmMsg: alarm_ExecuteIfStatement(c, alarm_HaveAlarmMsg(c.Index, lang) > 0, "IF_ALARM_MSG"); break;
      case tagAlarmPrio:
        alarm_PrioString(c.Index, lang, text, sizeof text);
        mailCtx_Text(c, text);
        break;
      default: break;
    }
  }
  return 0;
}

// Expands the subject, then the body, through one context that is reset in between. Returns 0 when
// SendMailBuf accepts the mail, and -3 otherwise, including when no mail service is set.
int alarm_sendAlarmMail(int index, const Alarm* a, bool ackMail, const void* mailHost, const char* recipients,
                        const char* language, const char* subjectTemplate, const char* bodyTemplate, bool errorQueue) {
  // Ack mails are dated by the ack, other mails by the alarm.
  time_t t = ackMail ? a->AckTime : a->AlarmTime;
  // The 19-character timestamp and its terminator fit the 23 bytes.
  char date[23] = "";
  struct tm tmv;
  if (localtime_r(&t, &tmv)) strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tmv);
  else TVLOG_ERROR("localtime_r() returned NULL!");
  // These static buffers are reused by every mail; the subject holds at most 256 characters.
  static char subject[257];
  static char body[10000];
  subject[0] = body[0] = '\0';
  // Clears the caches so that names and messages of a previous alarm are not reused.
  alarmMail_NameCache[0] = alarmMail_MsgCache[0] = '\0';
  // Rounds half away from zero: 0.6 gives 1, -0.6 gives -1 and 0.4 gives 0.
  MailContext c{index, a, static_cast<int>(a->Value + (a->Value >= 0 ? 0.5 : -0.5)), ackMail, date, language, true,
                subjectTemplate ? subjectTemplate : "", subject, sizeof subject, false};
  alarm_BuildFmtMsg(c, false);
  c.SingleLine = false;
  c.Template = bodyTemplate ? bodyTemplate : "";
  c.Out = body;
  c.Room = sizeof body;
  c.Stop = false;
  alarm_BuildFmtMsg(c, false);
  size_t n = strlen(body);
  // The body gets a final line feed when room is left, so an empty body becomes a single line
  // feed.
  if (n < sizeof body - 1 && (n == 0 || body[n - 1] != '\n')) {
    body[n] = '\n';
    body[n + 1] = '\0';
  }
  // Stripping again covers template text, which mailCtx_Text did not filter.
  alarmMail_StripControls(subject, false);
  alarmMail_StripControls(body, true);
  const AlarmServices& svc = Alarm_Services();
  if (!svc.SendMailBuf) return -3;
  return svc.SendMailBuf(recipients, subject, body, mailHost, 0, nullptr, errorQueue ? 1 : 0) == 0 ? 0 : -3;
}

}  // namespace

// Decides for one group and may send two mails: the transition first, then the ack. Returns -1 for
// an unknown index, -3 if any send was refused (recorded for Alarm_MarkMailed), 1 if a mail was
// queued and 0 if none was due.
int Alarm_SendGroupMail(int index, const void* mailHost, const char* recipients, int sendOff, int sendAck,
                        const char* language, const char* subjectTemplate, const char* bodyTemplate) {
  const Alarm* a = Alarm_Get(index);
  if (!a) return -1;
  bool active = a->Value != 0;
  bool wentOff = false, wentOn = false, unmailed = false;
  // Transitions are judged against PrevValue and PrevLogMsgFlag, that is, against what was mailed
  // last.
  if (active != (a->PrevValue != 0)) {
    wentOff = !active;
    unmailed = (active && !(a->PrevLogMsgFlag & ALARM_LOG_ON)) || (wentOff && !(a->PrevLogMsgFlag & ALARM_LOG_OFF));
    wentOn = active && unmailed;
  }
  // Only the EMAIL_ERROR event switching on goes to the error queue; ack mails never do.
  bool errorQueue = index <= ALARM_EVENTS && strcmp(a->Identifier, "EMAIL_ERROR") == 0 && wentOn;
  bool ackUnmailed = a->IsAck && !(a->PrevLogMsgFlag & ALARM_LOG_ACK);
  int t = a->AlarmType;
  bool queued = false, refused = false;
  auto send = [&](bool ack) {
    int r = alarm_sendAlarmMail(index, a, ack, mailHost, recipients, language, subjectTemplate, bodyTemplate,
                                ack ? false : errorQueue);
    if (r == 0) queued = true;
    else refused = true;
  };
  if (t == 1 || t == 2 || t == 4 || t == 5) {
    // For types 1 and 5, the separate ack mail is dropped while an unmailed switch-off is pending.
    if ((t == 1 || t == 5) && ackUnmailed && wentOff && unmailed) sendAck = 0;
    if (unmailed && (wentOn || (wentOff && sendOff))) send(false);
    if (sendAck && ackUnmailed) send(true);
  } else if (t == 0 || t == 3) {
    if (unmailed && (wentOn || (wentOff && sendOff))) send(false);
  }
  if (refused) alarmMail_Refused[index] = true;
  return refused ? -3 : queued ? 1 : 0;
}
