// Display formats of value lines: a copy of the channel's or IO channel's show-resource
// definition, with its list of value names rewritten in the form the panel reads.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ChannelDeps.h"
#include "OpMenuGetters.h"
#include "OpMenuLog.h"
#include "OpMenuRes.h"

namespace opmenures {

const char* const opMenuRes_ShowResDefFields[6] = {"Type", "Decimals", "Scientific", "Base", "Digits", "List"};

namespace {
int toByte(const char* text) {
  if (text == nullptr) return 0;
  long v = strtol(text, nullptr, 10);
  return static_cast<int>(v & 0xFF);
}

// Pick list: the text without its first and last character.
int reformatPickList(const char* text, char** out) {
  size_t n = strlen(text);
  std::string s = n > 2 ? std::string(text + 1, n - 2) : std::string();
  *out = strdup(s.c_str());
  if (*out == nullptr) {
    OPLOG_ERR("Pick List: Out of memory!");
    return -1;
  }
  return 0;
}

// Finds the quoted text that starts at or after p; q is the quote character used by the list.
// Returns the position after the closing quote, or null after logging.
const char* quoted(const char* p, const char* whole, std::string* value, bool* missingFirst) {
  const char* open = strpbrk(p, "'\"");
  if (open == nullptr) {
    *missingFirst = true;
    return nullptr;
  }
  const char* close = strchr(open + 1, *open);
  if (close == nullptr) {
    OPLOG_ERR("Could not find second single quote in the string: %s!", whole);
    return nullptr;
  }
  value->assign(open + 1, static_cast<size_t>(close - open - 1));
  return close + 1;
}

// Name list: {'0':'Auto'},{'1':'Closed'} becomes 0="Auto",1="Closed".
int reformatNameList(const char* text, char** out) {
  std::string result;
  const char* p = text;
  while (true) {
    bool missing = false;
    std::string key, value;
    const char* after = quoted(p, text, &key, &missing);
    if (after == nullptr) {
      if (missing) break;  // no further pair
      return -1;
    }
    if (key.empty()) {
      OPLOG_ERR("Name List: Expected a floating point number!");
      return -1;
    }
    after = quoted(after, text, &value, &missing);
    if (after == nullptr) {
      if (missing) OPLOG_ERR("Could not find first single quote in the string: %s!", text);
      return -1;
    }
    if (!result.empty()) result += ',';
    result += key + "=\"" + (value.empty() ? std::string(" ") : value) + "\"";
    p = after;
  }
  *out = strdup(result.c_str());
  if (*out == nullptr) {
    OPLOG_ERR("Name List: Out of memory!");
    return -1;
  }
  return 0;
}

int opMenu_ShowResDef_GetOpMenuDbStrings(int buildThread, int index, char** texts) {
  const char* const* fields = opMenuRes_ShowResDefFields;
  int rc = buildThread ? opMenu_GetDbStrings("SHOWRESDEF", index, fields, texts, 6)
                       : opMenu_GetDbStringsSerial("SHOWRESDEF", index, fields, texts, 6);
  if (rc != 0) {
    OPLOG_ERR("Could not get the list for ShowResDef(%d) from DB", index);
    return -1;
  }
  return 0;
}
}  // namespace

int OpMenu_ShowResDef_ReformatShowResDefList(int type, const char* text, char** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (type != 4 && type != 5) return 0;
  if (text == nullptr || text[0] == '\0') {
    *out = strdup("");
    if (*out == nullptr) {
      OPLOG_ERR("OpMenu: Out of memory!");
      return -1;
    }
    return 0;
  }
  return type == 4 ? reformatPickList(text, out) : reformatNameList(text, out);
}

int OpMenu_ShowResDef_CopyAndReformatShowResDef(int buildThread, int parentType, int parentIndex,
                                                OpMenuShowResDef* format) {
  if (format == nullptr) {
    OPLOG_ERR("OpShowResDef is NULL!");
    return -1;
  }
  int def = ShowResDef_FindByParent(parentType, parentIndex);
  if (def <= 0) {
    OPLOG_ERR("No ShowResDef for resourse type %d whit index %d", parentType, parentIndex);
    return -1;
  }
  // The definition is read whole through the panel's session: its numbers and its list text.
  char* texts[6] = {};
  if (opMenu_ShowResDef_GetOpMenuDbStrings(buildThread, def, texts) != 0) {
    OPLOG_ERR("opMenu_ShowResDef_GetOpMenuDbStrings() != 0");
    for (char* t : texts) free(t);
    return -1;
  }
  format->Type = static_cast<uint8_t>(toByte(texts[0]));
  format->Decimals = static_cast<uint8_t>(toByte(texts[1]));
  format->Scientific = static_cast<uint8_t>(toByte(texts[2]));
  format->Base = static_cast<uint8_t>(toByte(texts[3]));
  format->Digits = static_cast<uint8_t>(toByte(texts[4]));
  int rc = 0;
  if (format->Type == 4 || format->Type == 5) {
    char* list = nullptr;
    rc = OpMenu_ShowResDef_ReformatShowResDefList(format->Type, texts[5], &list);
    if (rc == 0) {
      free(format->List);
      format->List = list;
    }
  }
  for (char* t : texts) free(t);
  return rc;
}

}  // namespace opmenures
