/*
 * Converts link texts between the form stored on this unit and a template form used in backups.
 * LinkText_TemplateForm reads the 'Tunnel', 'Type' and 'Target' keys through PBUtils. It replaces
 * local numbers with absolute 'VANDO(unit).KIND(n)' forms or quoted template paths, escapes the
 * text, and wraps it as ="...";. LinkText_RestoreForm reverses this in place: forms from this unit
 * map back to their numbers, forms from other units become -1, and template paths are parsed back
 * to identifiers. Overview paths come from a printer set through LinkText_SetOverviewPathPrinter.
 */
#include "LinkText.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BackupText.h"
#include "FileRes.h"
#include "PBResourceUtil.h"
#include "PBUtils.h"
#include "Resources.h"
#include "Summary.h"
#include "System.h"
#include "TemplateRef.h"

namespace {

constexpr unsigned linkText_Room = 16127;  // room of a replacement in template form
static_assert(TEMPLATEREF_TEXT_MAX < static_cast<int>(linkText_Room),
              "a kept link text leaves room for its target's path");
constexpr int linkText_PageMax = 256;      // summaries and overview pages
constexpr int linkText_FileMax = 1024;
constexpr int linkText_TunnelMax = 10;
constexpr int linkText_PathRoom = BACKUP_FORMATTER_AREA;
// Stays null until a printer is set; until then, overview targets are written as "-1".
int (*linkText_OverviewPath)(int, int, char*, size_t) = nullptr;

struct linkText_Free {
  void operator()(char* p) const { free(p); }
};
using linkText_Value = std::unique_ptr<char, linkText_Free>;

// The returned value is released with free() when the holder goes out of scope.
linkText_Value linkText_Get(const char* text, const char* key, unsigned room) {
  return linkText_Value(PBUtils_GetKeyValue(text, key, room));
}

// An integer and nothing behind it.
bool linkText_Int(const char* value, int* out) {
  if (!value) return false;
  char tail;
  // %c catches anything after the number: "12" scans 1 item and passes, while "12x" scans 2 and
  // fails.
  return sscanf(value, "%d%c", out, &tail) == 1;
}

// A single-quoted integer: "'<n>'".
bool linkText_QuotedInt(const char* value, int* out) {
  char close = 0, tail;
  // "'7'" scans 2 items with close set to a quote. "'7" scans only 1, and "'7'x" scans 3, so both
  // fail.
  return value && sscanf(value, "'%d%c%c", out, &close, &tail) == 2 && close == '\'';
}

// An absolute form 'VANDO(<unit>).<KIND>(<n>)': the unit and n.
bool linkText_Absolute(const char* value, const char* kind, unsigned* unit, int* n) {
  char pattern[48];
  // %% escapes the conversions, so kind "TUNNEL" yields the pattern 'VANDO(%u).TUNNEL(%d)%c%c.
  snprintf(pattern, sizeof pattern, "'VANDO(%%u).%s(%%d)%%c%%c", kind);
  char close = 0, tail;
  return value && sscanf(value, pattern, unit, n, &close, &tail) == 3 && close == '\'';
}

// A quoted template path "..." with its double quotes made single.
int linkText_PathValue(int n, char* buffer) {
  // Overwrites the first and last of the n printed characters, which are the path's double quotes.
  if (n <= 1) return -1;
  buffer[0] = '\'';
  buffer[n - 1] = '\'';
  return n;
}

// The template value of a page link's target d: its path, the absolute form, or -1.
bool linkText_PageTarget(int d, int templateApp, const char* kind, int (*print)(int, int, char*, size_t), char* value) {
  // -1 is allowed and means there is no target; any other value must lie within 1..256.
  if (d != -1 && (d < 1 || d > linkText_PageMax)) return false;
  char path[linkText_PathRoom];
  // As read here, a printer returns the path length (above 1), -2 to ask for the absolute form, or
  // -3 to reject the target; anything else is written as "-1".
  int n = d == -1 || !print ? 0 : print(d, templateApp, path, sizeof path);
  if (n > 1) {
    linkText_PathValue(n, path);
    snprintf(value, linkText_PathRoom, "%.*s", n, path);
  } else if (n == -2) {
    snprintf(value, linkText_PathRoom, "'VANDO(%u).%s(%d)'", static_cast<unsigned>(System_GetUnitNumber()), kind, d);
  } else if (n == -3) {
    return false;
  } else {
    snprintf(value, linkText_PathRoom, "-1");
  }
  return true;
}

}  // namespace

void LinkText_SetOverviewPathPrinter(int (*print)(int, int, char*, size_t)) { linkText_OverviewPath = print; }

int LinkText_TemplateForm(const char* text, int templateApp, char* out, size_t room) {
  if (!text || !out || room < 2) return -1;
  std::unique_ptr<char[]> work(new char[linkText_Room + 1]);
  char* t = work.get();
  // Text longer than the work buffer is rejected rather than cut short.
  if (snprintf(t, linkText_Room + 1, "%s", text) > static_cast<int>(linkText_Room)) return -1;
  const unsigned unit = static_cast<unsigned>(System_GetUnitNumber());
  char value[linkText_PathRoom];
  bool done = false;
  // A set tunnel takes precedence over the target. A tunnel of -1 is kept as it is, and 0 falls
  // through to the Type and Target handling.
  if (linkText_Value tunnel = linkText_Get(t, "'Tunnel'", 256); tunnel && strcmp(tunnel.get(), "''") != 0) {
    int n;
    if (!linkText_QuotedInt(tunnel.get(), &n)) return -1;
    if (n == -1) {
      done = true;
    } else if (n >= 1 && n <= linkText_TunnelMax) {
      // For unit 3 and tunnel 5, this gives 'VANDO(3).TUNNEL(05)'.
      snprintf(value, sizeof value, "'VANDO(%u).TUNNEL(%02d)'", unit, n);
      if (PBUtils_SetKeyValue(t, "'Tunnel'", value, linkText_Room) != 1) return -1;
      done = true;
    } else if (n != 0) {
      return -1;
    }
  }
  if (!done) {
    int type, d;
    linkText_Value typeText = linkText_Get(t, "'Type'", 0);
    if (!typeText || sscanf(typeText.get(), "%d", &type) != 1) return -1;
    linkText_Value target = linkText_Get(t, "'Target'", 16383);
    if (!target) return -1;
    bool replace = true;
    switch (type) {
      case 2:
        if (!linkText_Int(target.get(), &d) || !linkText_PageTarget(d, templateApp, "SUMMARY", Summary_PrintTemplatePath, value))
          return -1;
        break;
      case 3:
        if (!linkText_Int(target.get(), &d) || !linkText_PageTarget(d, templateApp, "OVERVIEW", linkText_OverviewPath, value))
          return -1;
        break;
      case 4:
        if (!linkText_Int(target.get(), &d)) return -1;
        if (d == -1) {
          replace = false;
        } else {
          if (d < 1 || d > linkText_FileMax) return -1;
          snprintf(value, sizeof value, "'VANDO(%u).FILERES(%d)'", unit, d);
        }
        break;
      default: replace = false; break;
    }
    if (replace && PBUtils_SetKeyValue(t, "'Target'", value, linkText_Room) != 1) return -1;
  }
  char escaped[BACKUP_FORMATTER_AREA];
  if (System_EscapeBackupText(escaped, sizeof escaped, t) < 0) return -1;
  // Returns the number of characters written; output that would not fit in room gives -1.
  int n = snprintf(out, room, "=\"%s\";", escaped);
  return n < 0 || static_cast<size_t>(n) >= room ? -1 : n;
}

bool LinkText_RestoreForm(char* text) {
  if (!text) return false;
  const unsigned unit = static_cast<unsigned>(System_GetUnitNumber());
  char value[32];
  if (linkText_Value tunnel = linkText_Get(text, "'Tunnel'", 16); tunnel && strcmp(tunnel.get(), "''") != 0) {
    int n;
    unsigned from;
    // A tunnel of '0' goes on to the Type and Target handling.
    if (strcmp(tunnel.get(), "'0'") != 0) {
      // A tunnel that is already a plain number is left as it is if it lies within -1..10.
      if (linkText_QuotedInt(tunnel.get(), &n)) return n >= -1 && n <= linkText_TunnelMax;
      if (!linkText_Absolute(tunnel.get(), "TUNNEL", &from, &n) || n < 1 || n > linkText_TunnelMax) return false;
      if (from == unit)
        snprintf(value, sizeof value, "'%02d'", n);
      else
        snprintf(value, sizeof value, "'%d'", -1);
      return PBUtils_SetKeyValue(text, "'Tunnel'", value, 0) == 1;
    }
  }
  int type;
  linkText_Value typeText = linkText_Get(text, "'Type'", 0);
  if (!typeText || sscanf(typeText.get(), "%d", &type) != 1) return false;
  linkText_Value target = linkText_Get(text, "'Target'", 16);
  if (!target) return false;
  // An unquoted target is already a number and is kept.
  if (target.get()[0] != '\'') return true;
  unsigned from;
  int i, resolved;
  switch (type) {
    case 2:
    case 3: {
      const char* kind = type == 2 ? "SUMMARY" : "OVERVIEW";
      if (linkText_Absolute(target.get(), kind, &from, &i) && i >= 1 && i <= linkText_PageMax) {
        resolved = from == unit ? i : -1;
        break;
      }
      // A template path in single quotes.
      char* path = target.get();
      size_t len = strlen(path);
      if (len < 2 || path[len - 1] != '\'') return false;
      // The closing quote is cut off and the cursor skips the opening one. The parser must then
      // consume the whole path and return at least 1.
      path[len - 1] = '\0';
      const char* cursor = path + 1;
      resolved = type == 2 ? Summary_ParseRefPath(&cursor) : Resource_ParseIdentifierPath(&cursor, RES_REF_OVERVIEW);
      if (resolved < 1 || *cursor) return false;
      break;
    }
    case 4:
      if (!linkText_Absolute(target.get(), "FILERES", &from, &i) || i < 1 || i > linkText_FileMax) return false;
      resolved = from == unit ? i : -1;
      break;
    default: return true;
  }
  snprintf(value, sizeof value, "%d", resolved);
  return PBUtils_SetKeyValue(text, "'Target'", value, 0) == 1;
}
