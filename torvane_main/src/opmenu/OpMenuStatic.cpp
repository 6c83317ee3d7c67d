// The static menu file: the idle menus and the entries placed before and after the built menus.
// Read once when the panel starts; a changed file takes effect at the next start.
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "LangUtils.h"
#include "OpMenuLog.h"
#include "OpMenuTree.h"
#include "RootPath.h"

namespace {

struct StaticType {
  const char* name;
  int code;
};
constexpr StaticType kStaticTypes[] = {
    {"HEADER", 100},
    {"SUBMENU", 106},
    {"ABBREV_LIST", 200},
    {"IPv4", 201},
    {"URL", 204},
    {"DATETIME", 205},
    {"STRING", 206},
    {"INTEGER", 208},
    {"NAMED_LIST", 209},
    {"PICK_LIST", 210},
    {"FORMATED_NAME", 211},
    {"ACTIVE_ALARMS", 212},
    {"ALARM_LOG", 213},
    {"REBOOT", 214},
    {"PASSWORD", 215},
    {"SDCARD_DELETE_FILE", 219},
    {"SDCARD_CREATE_BACKUP", 220},
    {"SDCARD_RESTORE_BACKUP", 221},
    {"SDCARD_LOAD_FILE", 222},
    {"SDCARD_UPGRADE_FILE", 223},
    {"QUOTED_STRING", 235},
    {"SERIALNO", 301},
    {"DATETIME_NAME", 302},
    {"FORMATED_INT", 303},
    {"ACTIVE_ALARM_SUBMENU", 304},
    {"ALARM_LOG_SUBMENU", 305},
    {"ACTIVE_MANUAL_OVERRIDE_SUBMENU", 306},
    {"AVAILABLE_MANUAL_OVERRIDE_SUBMENU", 307},
    {"EMPTY_STRING", 308},
    {"IOCHANNELLIST_SUBMENU", 309},
};
constexpr int kTypeInteger = 208;
constexpr int kTypeReboot = 214;

constexpr const char* kIconNames[] = {"NO_ICON", "BELL",         "CLOCK",      "SQUARE",     "SQUARE_FILLED",
                                      "SQUARE_CURVE", "CIRCLE",  "CIRCLE_FILLED", "ARROW_RIGHT", "ARROW_LEFT",
                                      "ARROW_UP", "ARROW_DOWN",  "BLANK",      "GEAR",       "HAND"};

// The codes are ABBREV_LIST, NAMED_LIST, PICK_LIST, REBOOT and the five SDCARD actions 219..223;
// REBOOT and the SDCARD actions also need CONFIRM.
bool takesList(int code) {
  return code == 200 || code == 209 || code == 210 || code == kTypeReboot || (code >= 219 && code <= 223);
}
bool takesConfirm(int code) { return code == kTypeReboot || (code >= 219 && code <= 223); }

char* copyText(const char* text) { return strdup(text); }

// Removes every backslash that stands directly before a double quote.
void removeQuoteBackslashes(char* text) {
  char* out = text;
  for (const char* in = text; *in; in++) {
    // A backslash before any other character is kept.
    if (in[0] == '\\' && in[1] == '"') continue;
    *out++ = *in;
  }
  *out = '\0';
}

// Cuts a copied request text at every '|' into at most nine parts.
int splitParts(char* text, char* parts[10]) {
  // parts[0] is always the start of the text. When a tenth part would begin (the ninth '|'), the
  // call fails, so at most parts[0..8] are set, and all the remaining slots are nulled. For "x|y",
  // parts[0] is "x", parts[1] is "y" and parts[2..9] are null.
  int n = 0;
  parts[n++] = text;
  for (char* p = text; *p; p++) {
    if (*p != '|') continue;
    if (n == 10) return -1;  // a tenth part: the file is refused
    *p = '\0';
    parts[n++] = p + 1;
  }
  // Covers the text whose ninth '|' is its last character: the loop added a tenth, empty part and
  // ended without reaching the check inside it.
  if (n == 10) return -1;
  for (int k = n; k < 10; k++) parts[k] = nullptr;
  return 0;
}

}  // namespace

// Linear, case-sensitive search of the TYPE table; null or an unknown name gives 0, which
// setupList treats as an error. "SUBMENU" maps to 106 here, but setupList handles that name itself
// before it calls this.
int opMenu_GetStaticMenuType(const char* type) {
  if (type == nullptr) return 0;
  for (const StaticType& t : kStaticTypes)
    if (strcmp(t.name, type) == 0) return t.code;
  return 0;
}

// Leaves *rule untouched and returns 0 when both keys are absent. When only one is present, or
// either has the wrong JSON type, the item is refused.
int opMenu_SetStaticSubMenuRule(OpStaticMenu* item, json_t* obj, const char* valueKey, const char* compareKey,
                                OpMenuRule** rule) {
  json_t* value = json_object_get(obj, valueKey);
  json_t* compare = json_object_get(obj, compareKey);
  if (value == nullptr && compare == nullptr) return 0;
  if (!json_is_string(value) || !json_is_integer(compare)) {
    OPLOG_ERR("%s or %s for rule are not defined properly", valueKey, compareKey);
    return -1;
  }
  (void)item;
  OpMenuRule* r = opMenu_CreateRule();
  if (r == nullptr) {
    OPLOG_ERR("failed to allocate memory for %s", valueKey);
    return -1;
  }
  // The integer of the compare key goes into Value and the text of the value key into Request; the
  // rule is only linked into *rule once both are in place, so a failure frees just this record.
  r->Value = static_cast<double>(json_integer_value(compare));
  r->Request = copyText(json_string_value(value));
  if (r->Request == nullptr) {
    OPLOG_ERR("failed to allocate memory for request-string in %s", valueKey);
    free(r);
    return -1;
  }
  *rule = r;
  return 0;
}

// One request key; split into parts when parts is given. 1 when the key was present, 0 absent, -1.
int opMenu_SetStaticSubMenuRequestString(json_t* obj, const char* key, char** out, char* parts[10],
                                         bool dropQuoteBackslashes) {
  // A missing key returns 0 so that readItemKeys can try the plural form of the key next.
  json_t* v = json_object_get(obj, key);
  if (v == nullptr) return 0;
  if (!json_is_string(v)) {
    OPLOG_ERR("%s for request is not defined properly", key);
    return -1;
  }
  char* copy = copyText(json_string_value(v));
  if (copy == nullptr) {
    OPLOG_ERR("failed to allocate memory for %s", key);
    return -1;
  }
  *out = copy;
  if (parts != nullptr) {
    // Only GET_REQS asks for this. For example, the text a\"b|c becomes a"b|c and then yields the
    // parts a"b and c.
    if (dropQuoteBackslashes) removeQuoteBackslashes(copy);
    if (splitParts(copy, parts) != 0) return -1;
  }
  return 1;
}

int opMenu_SetStaticSubMenuList(OpStaticMenu* item, json_t* obj, const char* typeName) {
  json_t* v = json_object_get(obj, "LIST");
  // LIST is required for the types that take one, and an error on any other type, so a stray key
  // in the file is refused rather than ignored.
  if (!takesList(item->ItemType)) {
    if (v != nullptr) {
      OPLOG_ERR("found LIST with invalid type (%s)", typeName);
      return -1;
    }
    return 0;
  }
  if (!json_is_string(v)) {
    OPLOG_ERR("LIST is either missing or not defined properly");
    return -1;
  }
  item->List = copyText(json_string_value(v));
  if (item->List == nullptr) {
    OPLOG_ERR("failed to allocate memory for LIST");
    return -1;
  }
  // Markers in the copy are compacted in place, as for NAME, INFO and CONFIRM.
  LangUtils_CompactMarkers(item->List);
  return 0;
}

int opMenu_SetStaticSubMenuConfirm(OpStaticMenu* item, json_t* obj, const char* typeName) {
  json_t* v = json_object_get(obj, "CONFIRM");
  // The same two-sided check as LIST: it is required for REBOOT and the SDCARD actions and refused
  // elsewhere.
  if (!takesConfirm(item->ItemType)) {
    if (v != nullptr) {
      OPLOG_ERR("found CONFIRM with invalid type (%s)", typeName);
      return -1;
    }
    return 0;
  }
  if (!json_is_string(v)) {
    OPLOG_ERR("CONFIRM is either missing or not defined properly");
    return -1;
  }
  item->Confirm = copyText(json_string_value(v));
  if (item->Confirm == nullptr) {
    OPLOG_ERR("failed to allocate memory for CONFIRM");
    return -1;
  }
  LangUtils_CompactMarkers(item->Confirm);
  return 0;
}

namespace {
// An absent key keeps the field as created. A string is matched to its position in names; for
// example, SCREEN_FORMAT "RIGHT" stores 2. Any other value, including a non-string, is an error.
int readFormat(json_t* obj, const char* key, const char* const* names, int count, uint8_t* out) {
  json_t* v = json_object_get(obj, key);
  if (v == nullptr) return 0;
  if (json_is_string(v))
    for (int k = 0; k < count; k++)
      if (strcmp(json_string_value(v), names[k]) == 0) {
        *out = static_cast<uint8_t>(k);
        return 0;
      }
  OPLOG_ERR("%s is not defined properly", key);
  return -1;
}
}  // namespace

int opMenu_SetStaticSubMenuValueFormat(OpStaticMenu* item, json_t* obj) {
  static constexpr const char* kNames[] = {"LEFT", "RIGHT"};
  return readFormat(obj, "VALUE_FORMAT", kNames, 2, &item->ValueFormat);
}

int opMenu_SetStaticSubMenuScreenFormat(OpStaticMenu* item, json_t* obj) {
  static constexpr const char* kNames[] = {"LEFT", "MIDDLE", "RIGHT"};
  return readFormat(obj, "SCREEN_FORMAT", kNames, 3, &item->ScreenFormat);
}

int opMenu_SetStaticSubMenuInfo(OpStaticMenu* item, json_t* obj) {
  json_t* v = json_object_get(obj, "INFO");
  if (v == nullptr) return 0;
  if (!json_is_string(v)) {
    OPLOG_ERR("INFO is not defined properly");
    return -1;
  }
  item->Info = copyText(json_string_value(v));
  if (item->Info == nullptr) {
    OPLOG_ERR("failed to allocate memory for INFO");
    return -1;
  }
  LangUtils_CompactMarkers(item->Info);
  return 0;
}

int opMenu_SetStaticSubMenuIcon(OpStaticMenu* item, json_t* obj) {
  json_t* v = json_object_get(obj, "ICON");
  if (v == nullptr) return 0;
  // A negative integer is not caught here; it falls through to the error at the end.
  if (json_is_integer(v) && json_integer_value(v) >= 0) {
    item->Icon = static_cast<uint8_t>(json_integer_value(v));  // kept in one byte
    return 0;
  }
  if (json_is_string(v)) {
    const char* s = json_string_value(v);
    // An empty string and the text DEFAUL both give icon 0.
    if (s[0] == '\0' || strcmp(s, "DEFAUL") == 0) {
      item->Icon = 0;
      return 0;
    }
    size_t len = strlen(s);
    // A string of digits only is read as a number. More than three digits is forced to 256 so that
    // it fails the range check, as does "300"; "42" stores 42.
    if (strspn(s, "0123456789") == len) {
      long n = len <= 3 ? strtol(s, nullptr, 10) : 256;
      if (n <= 255) {
        item->Icon = static_cast<uint8_t>(n);
        return 0;
      }
    } else {
      // Icon names map to their table position plus one, so NO_ICON stores 1, BELL stores 2 and
      // HAND stores 15; 0 is left for the empty text.
      for (int k = 0; k < 15; k++)
        if (strcmp(s, kIconNames[k]) == 0) {
          item->Icon = static_cast<uint8_t>(k + 1);
          return 0;
        }
    }
  }
  OPLOG_ERR("ICON is not defined properly");
  return -1;
}

int opMenu_SetStaticSubMenuMinMaxValue(OpStaticMenu* item, json_t* obj, const char* key, const char* typeName,
                                       int32_t* out) {
  json_t* v = json_object_get(obj, key);
  if (v == nullptr) return 0;
  // MIN_VALUE and MAX_VALUE are only allowed on INTEGER items; on any other type their presence
  // refuses the file.
  if (item->ItemType != kTypeInteger) {
    OPLOG_ERR("found %s with invalid type (%s)", key, typeName);
    return -1;
  }
  if (!json_is_integer(v)) {
    OPLOG_ERR("%s is not defined properly", key);
    return -1;
  }
  *out = static_cast<int32_t>(json_integer_value(v));
  return 0;
}

namespace {

// Reads every key of one non-SUBMENU item, in the file's documented order, stopping at the first
// error.
int readItemKeys(OpStaticMenu* item, json_t* obj, const char* typeName) {
  // Each reader returns nonzero on failure and the first one stops the item. Whatever it had
  // already filled stays on the item for dropItem to free.
  if (opMenu_SetStaticSubMenuRule(item, obj, "SHOWCOND_VALUE", "SHOWCOND_COMPARE", &item->ShowRule) != 0) return -1;
  if (opMenu_SetStaticSubMenuRule(item, obj, "EDITCOND_VALUE", "EDITCOND_COMPARE", &item->EditRule) != 0) return -1;
  int rc = opMenu_SetStaticSubMenuRequestString(obj, "GET_REQ", &item->GetRequest, nullptr, false);
  if (rc < 0) return -1;
  // GET_REQS is only read when GET_REQ is absent. The same holds for SET_REQS, which unlike
  // GET_REQS keeps its backslashes.
  if (rc == 0 && opMenu_SetStaticSubMenuRequestString(obj, "GET_REQS", &item->GetRequest, item->GetParts, true) < 0)
    return -1;
  rc = opMenu_SetStaticSubMenuRequestString(obj, "SET_REQ", &item->SetRequest, nullptr, false);
  if (rc < 0) return -1;
  if (rc == 0 && opMenu_SetStaticSubMenuRequestString(obj, "SET_REQS", &item->SetRequest, item->SetParts, false) < 0)
    return -1;
  if (opMenu_SetStaticSubMenuRequestString(obj, "CMD_REQ", &item->CmdRequest, nullptr, false) < 0) return -1;
  if (opMenu_SetStaticSubMenuList(item, obj, typeName) != 0) return -1;
  if (opMenu_SetStaticSubMenuConfirm(item, obj, typeName) != 0) return -1;
  if (opMenu_SetStaticSubMenuValueFormat(item, obj) != 0) return -1;
  if (opMenu_SetStaticSubMenuScreenFormat(item, obj) != 0) return -1;
  if (opMenu_SetStaticSubMenuInfo(item, obj) != 0) return -1;
  if (opMenu_SetStaticSubMenuMinMaxValue(item, obj, "MIN_VALUE", typeName, &item->MinValue) != 0) return -1;
  if (opMenu_SetStaticSubMenuMinMaxValue(item, obj, "MAX_VALUE", typeName, &item->MaxValue) != 0) return -1;
  if (opMenu_SetStaticSubMenuIcon(item, obj) != 0) return -1;
  return 0;
}

void appendItem(OpMenuHead** list, OpMenuHead*& last, OpStaticMenu* item) {
  auto* head = reinterpret_cast<OpMenuHead*>(item);
  // last is null only for the first item this call adds. It is then put after any records already
  // on *list; every later item is linked straight after last without walking the list again.
  if (last == nullptr) {
    while (*list != nullptr) list = &(*list)->NextMenu;
    *list = head;
  } else {
    last->NextMenu = head;
  }
  last = head;
}

// The destroy gets the address of a local copy, so only that copy is nulled, together with the
// item's whole sub-tree.
void dropItem(OpStaticMenu* item) { OpMenu_DestroyStaticMenuTree(&item); }

int setupList(OpMenuHead** list, json_t* array, int depth) {
  // A missing or non-array key fails the whole list, so IDLEMENU, PREMENU and POSTMENU are all
  // required.
  if (!json_is_array(array)) return -1;
  // depth starts at 0 for a root list and grows by one per SUBMENU, so at most
  // OPMENU_STATIC_MAX_DEPTH nested levels are accepted.
  if (depth > OPMENU_STATIC_MAX_DEPTH) {
    OPLOG_ERR("sub-menus nest deeper than %d levels", OPMENU_STATIC_MAX_DEPTH);
    return -1;
  }
  OpMenuHead* last = nullptr;
  size_t n = json_array_size(array);
  for (size_t k = 0; k < n; k++) {
    json_t* obj = json_array_get(array, k);
    json_t* disable = json_object_get(obj, "DISABLE");
    // Only a non-zero integer DISABLE skips an object; any other DISABLE value is ignored.
    if (json_is_integer(disable) && json_integer_value(disable) != 0) continue;
    json_t* name = json_object_get(obj, "NAME");
    json_t* type = json_object_get(obj, "TYPE");
    // Items appended before an error in this loop stay on *list; buildRoots frees them, but a
    // direct caller of OpMenu_SetupStaticSubMenu gets the partial list.
    if (!json_is_string(name) || !json_is_string(type)) {
      OPLOG_ERR("object does not have valid NAME and/or TYPE");
      return -1;
    }
    const char* nameText = json_string_value(name);
    const char* typeName = json_string_value(type);
    if (strcmp(typeName, "SUBMENU") == 0) {
      json_t* items = json_object_get(obj, "ITEMS");
      if (!json_is_array(items)) {
        OPLOG_ERR("SUBMENU '%s' does not have a valid ITEMS", nameText);
        return -1;
      }
      OpStaticMenu* sub = OpMenu_CreateStaticMenu(OPMENU_ITEM_SUBMENU, OPMENU_FLAG_SHOW);
      if (sub == nullptr) {
        OPLOG_ERR("failed to create sub-menu");
        return -1;
      }
      sub->NAME = copyText(nameText);
      if (sub->NAME == nullptr) {
        OPLOG_ERR("failed to allocate NAME-string '%s' to sub-menu", nameText);
        dropItem(sub);
        return -1;
      }
      LangUtils_CompactMarkers(sub->NAME);
      // Of a SUBMENU's keys only NAME, ICON and ITEMS are read. The children go on sub->SubMenu,
      // and a failing child drops the whole sub-menu with whatever it had built.
      if (opMenu_SetStaticSubMenuIcon(sub, obj) != 0 || setupList(&sub->SubMenu, items, depth + 1) != 0) {
        dropItem(sub);
        return -1;
      }
      appendItem(list, last, sub);
      continue;
    }
    int code = opMenu_GetStaticMenuType(typeName);
    // An unknown TYPE gives code 0, so no record is made and the error is the same as for a failed
    // allocation.
    OpStaticMenu* item = code != 0 ? OpMenu_CreateStaticMenu(code, OPMENU_FLAG_SHOW) : nullptr;
    if (item == nullptr) {
      OPLOG_ERR("failed to create next-menu");
      return -1;
    }
    item->NAME = copyText(nameText);
    if (item->NAME == nullptr) {
      OPLOG_ERR("failed to allocate NAME-string to next-menu");
      dropItem(item);
      return -1;
    }
    LangUtils_CompactMarkers(item->NAME);
    if (readItemKeys(item, obj, typeName) != 0) {
      dropItem(item);
      return -1;
    }
    appendItem(list, last, item);
  }
  return 0;
}

int buildRoots(json_t* root, OpStaticMenu* idle, OpStaticMenu* pre, OpStaticMenu* post) {
  if (!json_is_object(root)) {
    OPLOG_ERR("failed to load definition file");
    return -1;
  }
  int rc = 0;
  // The three lists are read in this order, and the first failure skips the rest.
  if (setupList(&idle->SubMenu, json_object_get(root, "IDLEMENU"), 0) != 0) {
    OPLOG_ERR("failed to create idle menu");
    rc = -1;
  } else if (setupList(&pre->SubMenu, json_object_get(root, "PREMENU"), 0) != 0) {
    OPLOG_ERR("failed to create pre menu");
    rc = -1;
  } else if (setupList(&post->SubMenu, json_object_get(root, "POSTMENU"), 0) != 0) {
    OPLOG_ERR("failed to create post menu");
    rc = -1;
  }
  if (rc != 0) {
    // Nothing of a partly read file stays in memory.
    opMenu_DestroyStaticSubMenu(&idle);
    opMenu_DestroyStaticSubMenu(&pre);
    opMenu_DestroyStaticSubMenu(&post);
  }
  return rc;
}

}  // namespace

int OpMenu_SetupStaticSubMenu(OpMenuHead** list, json_t* array) {
  if (list == nullptr) return -1;
  return setupList(list, array, 0);
}

int opMenu_CreateStaticOpMenuFromText(const char* text, size_t length, OpStaticMenu* idle, OpStaticMenu* pre,
                                      OpStaticMenu* post) {
  if (idle == nullptr || pre == nullptr || post == nullptr) return -1;
  // A null text gives a null root, which buildRoots reports as a failed load; json_decref accepts
  // null, so the result needs no check.
  json_t* root = text ? json_loadb(text, length, 0, nullptr) : nullptr;
  int rc = buildRoots(root, idle, pre, post);
  json_decref(root);
  return rc;
}

int opMenu_CreateStaticOpMenuFrom(const char* path, OpStaticMenu* idle, OpStaticMenu* pre, OpStaticMenu* post) {
  if (idle == nullptr || pre == nullptr || post == nullptr) return -1;
  // json_load_file reads the whole file; a missing or malformed file likewise ends as a null root.
  json_t* root = path ? json_load_file(path, 0, nullptr) : nullptr;
  int rc = buildRoots(root, idle, pre, post);
  json_decref(root);
  return rc;
}

int opMenu_CreateStaticOpMenu() {
  // The file name is resolved through RootPath_Str and the result fills the three shared roots
  // opMenu_IdleRoot, opMenu_PreRoot and opMenu_PostRoot.
  std::string path = RootPath_Str(OPMENU_STATIC_MENU_FILE);
  return opMenu_CreateStaticOpMenuFrom(path.c_str(), opMenu_IdleRoot, opMenu_PreRoot, opMenu_PostRoot);
}
