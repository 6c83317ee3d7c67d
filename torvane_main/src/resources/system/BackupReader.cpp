/*
 * Parses a brace-structured restore text one item at a time and checks version headers before a
 * restore. Each item reader starts on an opening brace and copies the item's name, plus its index
 * or identifier, into heap strings that the caller then owns. It skips the body with the brace
 * counter and returns the position just past the item's closing brace, so the caller can loop.
 * Parse errors are reported through System_BackupRestoreFail and give a null return, but a
 * different keyword gives null with no report. The version checks compare a file header's version
 * with a minimum, and an archive's recorded system version with the running one.
 */
#include "BackupReader.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BackupRestoreState.h"
#include "FileUtils.h"
#include "Log.h"
#include "RootPath.h"
#include "System.h"
#include "SystemJobs.h"

#include <string>

namespace {

// Excludes the terminating NUL, so loops that stop on a non-space also stop at the end of the
// text.
bool backupReader_Space(char c) { return c && isspace(static_cast<unsigned char>(c)); }

char* backupReader_SkipSpace(char* p) {
  while (backupReader_Space(*p)) p++;
  return p;
}

// Position after the closing quote of a text whose opening quote lies just before p, or null.
char* backupReader_SkipQuoted(char* p) {
  for (; *p; p++) {
    // A backslash makes the next character literal, so an escaped quote does not end the text; a
    // backslash as the last character leaves it unterminated.
    if (*p == '\\') {
      if (!*++p) return nullptr;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return nullptr;
}

}  // namespace

// Takes the position just after an opening brace and returns the position just after its matching
// closing brace, or null if the text ends first or a quoted text is unterminated. Braces inside
// quotes are ignored: for `a {b} "}" } x` it returns the position of ` x`.
char* system_SkipBlock(char* position) {
  if (!position) return nullptr;
  // Inner blocks are counted, not recursed into: a restore text comes from outside, and its
  // nesting must not decide how much stack the reader takes.
  size_t inner = 0;
  for (char* p = position; *p;) {
    switch (*p) {
      case '}':
        if (inner == 0) return p + 1;
        inner--;
        p++;
        break;
      case '{':
        inner++;
        p++;
        break;
      case '"':
        p = backupReader_SkipQuoted(p + 1);
        if (!p) return nullptr;
        break;
      default:
        p++;
        break;
    }
  }
  return nullptr;
}

// Reads one item shaped `{ RESTORE name(index) { body } }`, e.g. `{ RESTORE Users ( 3 ) { a "}" }
// }` gives "Users" and 3 and returns the position after the last brace. Any earlier *keyword is
// freed first, so it must be null or heap-allocated. The text must be writable, because the name
// and index are cut out by writing a NUL temporarily.
char* system_GetOneRestoreItem(char* position, char** keyword, int* index) {
  if (!position || !keyword || !index) return nullptr;
  free(*keyword);
  *keyword = nullptr;
  char* p = position;
  if (*p != '{') {
    System_BackupRestoreFail("Expected \"{\" found \"%c\"!", *p);
    return nullptr;
  }
  p = backupReader_SkipSpace(p + 1);
  // The keyword must be followed by whitespace, so RESTOREX is rejected; neither a different
  // keyword nor an early end of text is reported.
  if (strncmp(p, "RESTORE", 7) != 0 || !backupReader_Space(p[7])) return nullptr;
  p = backupReader_SkipSpace(p + 7);
  char* word = p;
  if (!*p) return nullptr;
  for (p++; *p && !backupReader_Space(*p) && *p != '('; p++) {
  }
  if (!*p) return nullptr;
  // The NUL lets strdup copy just the name; the saved character goes back at once so the text
  // stays intact for later passes.
  char saved = *p;
  *p = '\0';
  char* name = strdup(word);
  *p = saved;
  if (!name) {
    System_BackupRestoreFail("Can not duplicate the resource name: \"%s\"!", word);
    return nullptr;
  }
  // Every error path after the name is copied returns through this, so the copy is released.
  auto failed = [&]() -> char* {
    free(name);
    return nullptr;
  };
  p = backupReader_SkipSpace(p);
  if (*p != '(') {
    System_BackupRestoreFail("Expected \"(\" found \"%c\"!", *p);
    return failed();
  }
  p = backupReader_SkipSpace(p + 1);
  // The index ends at ')' or whitespace; if the text ends first, the rest of the text is shown in
  // the report.
  char* number = p;
  while (*p && *p != ')' && !backupReader_Space(*p)) p++;
  if (!*p) {
    System_BackupRestoreFail("Expected a positive index, found \"%s\"!", number);
    return failed();
  }
  saved = *p;
  *p = '\0';
  char* end = nullptr;
  errno = 0;
  // errno is cleared so ERANGE comes only from this call; the whole token must convert, so `3a` or
  // an empty token fails, after the delimiter is put back.
  long value = strtol(number, &end, 10);
  bool bad = end == number || *end || errno == ERANGE;
  if (bad) {
    TVLOG_ERROR("Expected a positive index!");
    System_BackupRestoreFail("Extra character(s) after the index: \"%s\"!", number);
  }
  *p = saved;
  if (bad) return failed();
  if (backupReader_Space(*p)) {
    while (*p && *p != ')' && !backupReader_Space(*p)) p++;
    p = backupReader_SkipSpace(p);
    if (!*p) {
      System_BackupRestoreFail("Unexpectded end of file while searching for \")\"!");
      return failed();
    }
  }
  if (*p != ')') {
    System_BackupRestoreFail("Expected \")\" found \"%c\"!", *p);
    return failed();
  }
  p = backupReader_SkipSpace(p + 1);
  if (*p != '{') {
    System_BackupRestoreFail("Expected \"{\" found \"%c\"!", *p);
    return failed();
  }
  // The outer '}' must still follow the body, so reaching the end of the text right after it is an
  // error too.
  p = system_SkipBlock(p + 1);
  if (!p || !*p) {
    System_BackupRestoreFail("Restore error after RESTORE \"%s\"(%ld)!", name, value);
    return failed();
  }
  p = backupReader_SkipSpace(p);
  if (*p != '}') {
    System_BackupRestoreFail("Expected \"}\" found \"%c\"!", *p);
    return failed();
  }
  *keyword = name;
  *index = static_cast<int>(value);
  return p + 1;
}

namespace {

// Returns the text after the last '/', the whole path when there is none, or an empty text for
// null, so messages always get a printable name.
const char* backupReader_LastComponent(const char* path) {
  const char* slash = path ? strrchr(path, '/') : nullptr;
  return slash ? slash + 1 : (path ? path : "");
}

}  // namespace

// Checks a header `<keyword> v<version> ...`: returns -1 when the keyword, the 'v' or a parsable
// version is missing, 0 below minimum, else 1. Example: keyword "ABC" of length 3 and text "ABC
// v1.25 x" give 1.25, so 0 against minimum 1.30 and 1 against 1.20.
int system_CheckRestoreFile(const char* text, const char* keyword, int keywordLength, double minimum,
                            const char* fileName) {
  const char* name = backupReader_LastComponent(fileName);
  if (!text || !keyword) return -1;
  std::string lower;
  for (const char* k = keyword; *k; k++) lower += static_cast<char>(tolower(static_cast<unsigned char>(*k)));
  // strnlen bounds the copy, so a text shorter than the keyword is never read past its end and
  // simply fails the comparison.
  std::string found(text, strnlen(text, static_cast<size_t>(keywordLength)));
  if (found != std::string(keyword, static_cast<size_t>(keywordLength))) {
    TVLOG_ERROR("Restore file '%s,. Expected '%s' found '%s'!", name, keyword, found.c_str());
    return -1;
  }
  const char* p = text + keywordLength;
  // Any one character is skipped, not only a blank; at the end of the text nothing is skipped and
  // the 'v' test fails.
  if (*p) p++;  // the blank
  if (*p != 'v') {
    TVLOG_ERROR("Could not read the %s version in the file '%s'!", lower.c_str(), name);
    return -1;
  }
  const char* version = ++p;
  // A version must be followed by a space; one at the very end of the text is reported as
  // unreadable.
  const char* blank = strchr(version, ' ');
  if (!blank) {
    TVLOG_ERROR("Could not read the %s version in the file '%s'!", lower.c_str(), name);
    return -1;
  }
  std::string v(version, static_cast<size_t>(blank - version));
  // Versions under 4 or over 6 characters pass without parsing, e.g. "1.2" or "10.2500" returns 1.
  if (v.size() < 4 || v.size() > 6) return 1;
  char* end = nullptr;
  double value = strtod(v.c_str(), &end);
  if (end == v.c_str() || *end) {
    TVLOG_ERROR("Could not read the %s version in the file '%s'!", lower.c_str(), name);
    return -1;
  }
  if (value < minimum) {
    TVLOG_ERROR("Restore file '%s'The version (%.2f) on this %s is not supported, it must be %.2f or higher.", name,
                value, lower.c_str(), minimum);
    return 0;
  }
  return 1;
}

// Reads the versions file unpacked from a backup or template archive and takes the number on the
// first line that starts with the version key. Returns 1 only if that number is not newer than the
// running system's version; every failure is reported and returns 0.
int system_CheckSystemVersionInBackup(const char* archiveName, int isTemplate) {
  const char* kind = isTemplate ? "template" : "backup";
  std::string path = RootPath_Str(isTemplate ? "/usr/local/www/default/files/templates/archive/versions"
                                             : "/usr/local/www/default/files/backup/archive/versions");
  if (!FileUtils_FileExists(path.c_str())) {
    System_BackupRestoreFail("Could not find the version file in the %s \"%s\"!", kind, archiveName);
    return 0;
  }
  const char* running = static_cast<const char*>(System_GetValue(SYSTEM_COL_SWVERSIONAPPVANDO));
  // A missing system version counts as 0, so any positive archive version is rejected; strtod
  // reads only the leading number, so "3.4.1" compares as 3.4.
  double system = running ? strtod(running, nullptr) : 0;
  TVLOG_INFO("System version: %g", system);
  FILE* f = fopen(path.c_str(), "r");
  if (!f) {
    System_BackupRestoreFail("Could not open the version file in the %s file \"%s\"!", kind, archiveName);
    return 0;
  }
  char line[128];
  bool found = false;
  double version = 0;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "SWVersionAppVando: ", 19) == 0) {
      version = strtod(line + 19, nullptr);
      found = true;
      break;
    }
  }
  fclose(f);
  if (!found) {
    System_BackupRestoreFail("Could not find 'SWVersionAppVando: ' in the version file!");
    return 0;
  }
  TVLOG_INFO("File version: %g", version);
  // Equal versions pass, while an archive at 3.5 against a system at 3.4 fails.
  if (version > system) {
    System_BackupRestoreFail(
        "<br/><br/>The %s file \"%s\" is made in a newer vando than this.<br/>You need to upgrade your vando to the "
        "most recent version!",
        kind, archiveName);
    return 0;
  }
  return 1;
}

// Reads `{ TEMPLATE_NEW name { body } }` or `{ TEMPLATE_EDIT name("id") { body } }`, setting *kind
// to 0 or 1. *keyword and, for EDIT only, *identifier get heap copies owned by the caller, and
// both are freed on entry. Unlike the RESTORE reader, this one never writes to the text.
char* system_GetOneRestoreTemplateItem(char* position, char** keyword, int* kind, char** identifier) {
  if (!position || !keyword || !kind || !identifier) return nullptr;
  free(*keyword);
  *keyword = nullptr;
  free(*identifier);
  *identifier = nullptr;
  char* p = position;
  if (*p != '{') {
    System_BackupRestoreFail("Expected \"{\" found \"%c\"!", *p);
    return nullptr;
  }
  p = backupReader_SkipSpace(p + 1);
  // The whitespace test keeps longer words such as TEMPLATE_NEWX from matching; any other keyword
  // returns null without a report.
  bool isNew = strncmp(p, "TEMPLATE_NEW", 12) == 0 && backupReader_Space(p[12]);
  bool isEdit = !isNew && strncmp(p, "TEMPLATE_EDIT", 13) == 0 && backupReader_Space(p[13]);
  if (!isNew && !isEdit) return nullptr;
  *kind = isNew ? 0 : 1;
  p = backupReader_SkipSpace(p + (isNew ? 12 : 13));
  char* word = p;
  while (*p && !backupReader_Space(*p) && *p != (isNew ? '{' : '(')) p++;
  if (!*p) {
    if (isEdit) System_BackupRestoreFail("Expected \"(\" found end of file!");
    return nullptr;
  }
  char* name = strndup(word, static_cast<size_t>(p - word));
  char* ident = nullptr;
  // ident is captured by reference, so the identifier is freed too once it has been allocated.
  auto failed = [&]() -> char* {
    free(name);
    free(ident);
    return nullptr;
  };
  if (!name) {
    System_BackupRestoreFail("Can not duplicate the resource name: \"%s\"!", word);
    return nullptr;
  }
  p = backupReader_SkipSpace(p);
  if (isEdit) {
    if (*p != '(') {
      System_BackupRestoreFail("Expected \"(\" found \"%c\"!", *p);
      return failed();
    }
    p = backupReader_SkipSpace(p + 1);
    if (*p != '"') {
      System_BackupRestoreFail("Expected \"\"\" found \"%c\"!", *p);
      return failed();
    }
    char* start = ++p;
    while (*p && *p != '"' && !backupReader_Space(*p)) p++;
    if (*p != '"') {
      System_BackupRestoreFail("Expected \"\"\" found \"%c\"!", *p);
      return failed();
    }
    ident = strndup(start, static_cast<size_t>(p - start));
    if (!ident) {
      System_BackupRestoreFail("Can not duplicate the identifier string: \"%s\".  Error: %s!", start, strerror(errno));
      return failed();
    }
    p = backupReader_SkipSpace(p + 1);
    if (*p != ')') {
      if (!*p)
        System_BackupRestoreFail("Expected \")\" but found end of file!");
      else
        System_BackupRestoreFail("Expected \")\" found \"%c\"!", *p);
      return failed();
    }
    p = backupReader_SkipSpace(p + 1);
  }
  if (*p != '{') {
    System_BackupRestoreFail("Expected \"{\" found \"%c\"!", *p);
    return failed();
  }
  p = system_SkipBlock(p + 1);
  if (!p || !*p) {
    if (isNew)
      System_BackupRestoreFail("Restore error after TEMPLATE_NEW \"%s\"!", name);
    else
      System_BackupRestoreFail("Restore error after TEMPLATE_EDIT \"%s\"(\"%s\")!", name, ident);
    return failed();
  }
  p = backupReader_SkipSpace(p);
  if (*p != '}') {
    System_BackupRestoreFail("Expected \"}\" found \"%c\"!", *p);
    return failed();
  }
  *keyword = name;
  *identifier = ident;
  return p + 1;
}
