// The panel's keyword table and its translations.
#include "LangUtils.h"

#include <cctype>
#include <cstring>

#include "OpMenuLog.h"
#include "OpMenuRecords.h"

namespace {

// One entry per keyword, and the array index is the keyword's number on the wire. translations is
// an opaque handle that the hook functions create, read and free. length stays 0 for every entry
// until LangUtils_Init sets it from strlen(name).
struct LangKeyword {
  void* translations;  // null when the keyword has none
  const char* name;
  int length;
};

// The order is part of the panel's protocol: texts and replies refer to keywords by index.
LangKeyword langUtils_Keywords[LANGUTILS_KEYWORD_COUNT] = {
    {nullptr, "", 0},
    {nullptr, "OPMENU_COORDINATES_HEADER", 0}, {nullptr, "OPMENU_COORDINATES_SHORTHEADER", 0},
    {nullptr, "OPMENU_AXIS_HEADER", 0}, {nullptr, "ACTIVE_ALARM", 0}, {nullptr, "ALARM_HISTORY", 0},
    {nullptr, "NETWORK", 0}, {nullptr, "INACTIVE", 0}, {nullptr, "ACTIVE", 0}, {nullptr, "IP_NUMBER", 0},
    {nullptr, "NETMASK", 0}, {nullptr, "GATEWAY", 0}, {nullptr, "DNS_SERVER_1", 0}, {nullptr, "DNS_SERVER_2", 0},
    {nullptr, "DNS_SERVER_3", 0}, {nullptr, "MAC_ADDRESS", 0}, {nullptr, "MODBUS_SLAVE", 0}, {nullptr, "RTU", 0},
    {nullptr, "ACTIVE_STATUS", 0}, {nullptr, "ADDRESS", 0}, {nullptr, "BAUDRATE", 0}, {nullptr, "BITS", 0},
    {nullptr, "PARITY", 0}, {nullptr, "NONE", 0}, {nullptr, "EVEN", 0}, {nullptr, "ODD", 0},
    {nullptr, "STOPBITS", 0}, {nullptr, "TIMEOUT", 0}, {nullptr, "TCP", 0}, {nullptr, "PORT", 0},
    {nullptr, "SYSTEM_SETTINGS", 0}, {nullptr, "CURRENT_TIME", 0}, {nullptr, "NTP", 0},
    {nullptr, "NTP_SERVER", 0}, {nullptr, "SET_DATETIME", 0}, {nullptr, "PASSWORD", 0}, {nullptr, "SD_CARD", 0},
    {nullptr, "REBOOT", 0}, {nullptr, "REBOOT_INFORMATION", 0}, {nullptr, "CONFIRM_REBOOT", 0},
    {nullptr, "REBOOTING", 0}, {nullptr, "INFORMATION", 0}, {nullptr, "SerialNumber", 0},
    {nullptr, "SWRELEASE", 0}, {nullptr, "SWVersionAppVando", 0}, {nullptr, "HWVersion", 0},
    {nullptr, "LANGUAGE", 0}, {nullptr, "UNKNOWN", 0}, {nullptr, "MANUAL_OVERRIDES", 0}, {nullptr, "ON", 0},
    {nullptr, "OFF", 0}, {nullptr, "ALARM_LIM1", 0}, {nullptr, "ALARM_LIM2", 0}, {nullptr, "ALARM_HYST", 0},
    {nullptr, "ALARM_FON", 0}, {nullptr, "ALARM_FOFF", 0}, {nullptr, "YES", 0}, {nullptr, "NO", 0},
    {nullptr, "MODBUS_SETTINGS", 0}, {nullptr, "ALARM", 0}, {nullptr, "EVENTS", 0}, {nullptr, "ERRORS", 0},
    {nullptr, "SETTINGS", 0}, {nullptr, "COMMUNICATION", 0}, {nullptr, "VIEWS", 0},
    {nullptr, "CREATE_CURVE_POINT", 0}, {nullptr, "CREATE_SCHEDULERULE", 0}, {nullptr, "SDCARD_CREATE_BACKUP", 0},
    {nullptr, "DELETE_FILE", 0}, {nullptr, "SDCARD_LOAD_FILE", 0}, {nullptr, "SDCARD_RESTORE_BACKUP", 0},
    {nullptr, "MENU_UPDATE", 0}, {nullptr, "SD_CARD_INFO", 0}, {nullptr, "CONFIRM_CREATE_SDCARD_BACKUP", 0},
    {nullptr, "CONFIRM_DELETE_SDCARD_FILE", 0}, {nullptr, "CONFIRM_LOAD_SDCARD_FILE", 0},
    {nullptr, "CONFIRM_RESTORE_SDCARD_BACKUP", 0}, {nullptr, "CONFIRM_UPGRADE_FROM_SDCARD", 0},
    {nullptr, "SDCARD_CREATE_BACKUP_INFORMATION", 0}, {nullptr, "SDCARD_DELETE_FILE_INFORMATION", 0},
    {nullptr, "SDCARD_LOAD_INFORMATION", 0}, {nullptr, "SDCARD_RESTORE_BACKUP_INFORMATION", 0},
    {nullptr, "SDCARD_UPGRADE_INFORMATION", 0}, {nullptr, "SDCARD_CREATE_BACKUP_EXECINFO", 0},
    {nullptr, "SDCARD_DELETE_FILE_EXECINFO", 0}, {nullptr, "SDCARD_LOAD_EXECINFO", 0},
    {nullptr, "SDCARD_RESTORE_BACKUP_EXECINFO", 0}, {nullptr, "SDCARD_UPGRADE_EXECINFO", 0},
    {nullptr, "MANUAL_OVERRIDE", 0}, {nullptr, "ACTIVE_MANUAL_OVERRIDES", 0},
    {nullptr, "AVAILABLE_MANUAL_OVERRIDES", 0}, {nullptr, "UNTIL_NEXT_RESTART", 0}, {nullptr, "CURRENT_VALUE", 0},
    {nullptr, "DURATION", 0}, {nullptr, "CHANNEL_TRUEVALUE", 0}, {nullptr, "MANUAL_VALUE", 0},
    {nullptr, "IN_MANUAL_OVERRIDE", 0}, {nullptr, "SEC", 0}, {nullptr, "REMOVE_SCHEDULERULE", 0},
    {nullptr, "RULE_TYPE", 0}, {nullptr, "WEEKLY", 0}, {nullptr, "MONTHLY", 0}, {nullptr, "YEARLY", 0},
    {nullptr, "PERIODICALLY", 0}, {nullptr, "DATE", 0}, {nullptr, "TYPE", 0}, {nullptr, "STATUS", 0},
    {nullptr, "WEEKDAYS", 0}, {nullptr, "TIME", 0}, {nullptr, "START", 0}, {nullptr, "STOP", 0},
    {nullptr, "PERIOD_TIME", 0}, {nullptr, "EVERY_EACH", 0}, {nullptr, "DELAY", 0}, {nullptr, "WEEKDAYS_LIST", 0},
    {nullptr, "PERIOD_TIME_EVERY_EACH", 0}, {nullptr, "ON_RULE", 0}, {nullptr, "OFF_RULE", 0},
    {nullptr, "MODULE_NAME", 0}, {nullptr, "MODULE_ADDRESS", 0}, {nullptr, "REMOVE_CURVEPOINT", 0},
    {nullptr, "IO_UNITS", 0}, {nullptr, "EVENT_ALARM_ACKNOWLEDGE", 0}, {nullptr, "CONTACT_INFORMATION", 0},
    {nullptr, "PHONE", 0},
};

// Letters and digits, as isalnum classifies them, and underscore. The caller casts to unsigned
// char so that bytes above 0x7F, such as the marker 0xFF itself, never reach isalnum as negative
// values.
bool isNameChar(unsigned char c) { return isalnum(c) || c == '_'; }

// Lookups before LangUtils_Init find only the empty keyword.
bool langUtils_Ready = false;

int findKeyword(const char* name, size_t length) {
  // Before Init every length is still 0, so without this check a zero-length name would match
  // entry 1 through a zero-byte memcmp.
  if (!langUtils_Ready) return 0;
  // Entry 0 is skipped so that 0 can mean "not found". A name matches only with equal length and
  // equal bytes, so prefixes never match, and the first equal entry wins.
  for (int k = 1; k < LANGUTILS_KEYWORD_COUNT; k++)
    if (static_cast<size_t>(langUtils_Keywords[k].length) == length &&
        memcmp(langUtils_Keywords[k].name, name, length) == 0)
      return k;
  return 0;
}

}  // namespace

// Sets each entry's length, then, for every entry but 0, releases any earlier translation handle
// and reads a new one by name, so a second call re-reads everything. Without a ReadTranslation
// hook every handle becomes null and each translation falls back to the keyword name. Always
// returns 0.
int LangUtils_Init() {
  const OpMenuHooks* h = opMenu_Hooks();
  for (int k = 0; k < LANGUTILS_KEYWORD_COUNT; k++) {
    LangKeyword& kw = langUtils_Keywords[k];
    kw.length = static_cast<int>(strlen(kw.name));
    // Entry 0 keeps a null handle, so index 0 always translates to its empty name.
    if (k == 0) continue;
    if (kw.translations != nullptr && h->FreeTranslation) h->FreeTranslation(kw.translations);
    kw.translations = h->ReadTranslation ? h->ReadTranslation(kw.name) : nullptr;
  }
  // Set only after every length is known, which findKeyword relies on.
  langUtils_Ready = true;
  return 0;
}

// A null name gives 0, the same as an unknown name.
int LangUtils_FindKeyword(const char* name) {
  if (name == nullptr) return 0;
  return findKeyword(name, strlen(name));
}

// Output never overtakes input: a found marker is at least three bytes, "@" plus a name of two or
// more characters ("ON", "NO"), and it becomes two bytes. For example, "@ACTIVE!" becomes 0xFF, 8,
// "!". Index bytes are 1..124, so they are never NUL and never 0xFF, and the result stays a valid
// C string.
void LangUtils_CompactMarkers(char* text) {
  if (text == nullptr) return;
  char* out = text;
  const char* in = text;
  while (*in != '\0') {
    if (*in == '@') {
      const char* name = in + 1;
      const char* end = name;
      while (isNameChar(static_cast<unsigned char>(*end))) end++;
      // An at sign followed by no name character gives length 0, which is not found once Init has
      // run, so only the "@" is copied.
      int index = findKeyword(name, static_cast<size_t>(end - name));
      // Before Init every lookup gives 0, so all markers are left as plain text.
      if (index > 0) {
        *out++ = static_cast<char>(LANGUTILS_MARKER);
        *out++ = static_cast<char>(index);
        in = end;
        continue;
      }
      // Not a keyword: the at sign and the name stay as they are.
      while (in < end) *out++ = *in++;
      continue;
    }
    *out++ = *in++;
  }
  *out = '\0';
}

// Index 0 is in range and returns its empty name. The pointer returned is a literal, the table's
// name, or whatever the TranslationText hook gives back. A null language is passed to the hook as
// "".
const char* LangUtils_Translate(const char* language, int index) {
  if (index < 0 || index >= LANGUTILS_KEYWORD_COUNT) {
    OPLOG_ERR("String index %d out of range (0..%d)!", index, LANGUTILS_KEYWORD_COUNT - 1);
    return "";
  }
  const LangKeyword& kw = langUtils_Keywords[index];
  const OpMenuHooks* h = opMenu_Hooks();
  // Falls back to the keyword name when the keyword has no translation data or the hook is
  // missing, and, on the next line, when the hook finds no text.
  if (kw.translations == nullptr || h->TranslationText == nullptr) return kw.name;
  const char* text = h->TranslationText(kw.translations, language ? language : "", kw.name);
  return text ? text : kw.name;
}

// A null language returns the name untranslated. A name that is not a keyword comes back as the
// same pointer, so callers can pass any text through.
const char* LangUtils_TranslateName(const char* language, const char* name) {
  if (language == nullptr || name == nullptr) return name;
  int index = LangUtils_FindKeyword(name);
  if (index == 0) return name;
  return LangUtils_Translate(language, index);
}

int LangUtils_HasLanguage(const char* language) {
  const OpMenuHooks* h = opMenu_Hooks();
  // Gives -1 both before Init and when the TranslationHas hook is missing.
  if (!langUtils_Ready || h->TranslationHas == nullptr) return -1;
  bool any = false;
  for (int k = 1; k < LANGUTILS_KEYWORD_COUNT; k++) {
    void* t = langUtils_Keywords[k].translations;
    // Keywords that the hook reports as empty when asked with a null language are skipped and do
    // not count as data. The loop stops at the first keyword that has data and also a text in the
    // language. A null language gives 0 once any data exists.
    if (t == nullptr || !h->TranslationHas(t, nullptr)) continue;
    any = true;
    if (language != nullptr && h->TranslationHas(t, language)) return 1;
  }
  return any ? 0 : -1;
}

// Entry 0 and out-of-range indexes both give "", so the result cannot tell them apart.
const char* LangUtils_KeywordName(int index) {
  if (index < 0 || index >= LANGUTILS_KEYWORD_COUNT) return "";
  return langUtils_Keywords[index].name;
}
