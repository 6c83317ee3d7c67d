/*
 * Reads a backup text one item at a time, where each item has the form { RESTORE name(index) {
 * body } }. system_GetOneRestoreItem checks that frame, hands back the name and index, and returns
 * the position just behind the item's closing brace, so the caller can feed that position into the
 * next call. The body is not read, only stepped over by system_SkipBlock, which skips nested
 * braces and quoted texts with backslash escapes. Every syntax error is sent to both the
 * backup/restore error report and the log through backupReader_Message.
 */
#include "BackupReader.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BackupRestoreState.h"
#include "Log.h"

namespace {

bool backupReader_Space(char c) { return c && isspace(static_cast<unsigned char>(c)); }

char* backupReader_SkipSpace(char* p) {
  while (backupReader_Space(*p)) p++;
  return p;
}

void backupReader_Message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void backupReader_Message(const char* format, ...) {
  // Messages longer than BACKUP_ERRMSG_SIZE - 1 characters are cut by vsnprintf.
  char text[BACKUP_ERRMSG_SIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  System_BackupRestoreError("%s", text);
  TVLOG_ERROR("%s", text);
}

// Position after the closing quote of a text whose opening quote lies just before p, or null.
char* backupReader_SkipQuoted(char* p) {
  for (; *p; p++) {
    // A backslash makes the next character plain text, so an escaped quote does not end the text;
    // a backslash as the very last character gives null.
    if (*p == '\\') {
      if (!*++p) return nullptr;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return nullptr;
}

}  // namespace

// Returns the position after the '}' that closes a block whose '{' lies just before position;
// nested blocks and quoted texts are skipped whole, so braces inside quotes do not count. Gives
// null when the text ends first.
char* system_SkipBlock(char* position) {
  if (!position) return nullptr;
  for (char* p = position; *p;) {
    switch (*p) {
      case '}':
        return p + 1;
      case '{':
        p = system_SkipBlock(p + 1);
        // A nested block that ends exactly at the end of the text also fails, because the outer
        // block still needs its own '}'.
        if (!p || !*p) return nullptr;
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

// On success *keyword owns a strdup'd name and *index holds the number. The caller keeps passing
// the same keyword pointer, which must start out null, because each call frees the previous name.
// Gives null with no message when the item is not a RESTORE item.
char* system_GetOneRestoreItem(char* position, char** keyword, int* index) {
  if (!position || !keyword || !index) return nullptr;
  free(*keyword);
  *keyword = nullptr;
  char* p = position;
  if (*p != '{') {
    backupReader_Message("Expected \"{\" found \"%c\"!", *p);
    return nullptr;
  }
  p = backupReader_SkipSpace(p + 1);
  // "RESTORE" must be followed by white space; "RESTOREX" or a "RESTORE" at the very end of the
  // text returns null quietly.
  if (strncmp(p, "RESTORE", 7) != 0 || !backupReader_Space(p[7])) return nullptr;
  p = backupReader_SkipSpace(p + 7);
  char* word = p;
  if (!*p) return nullptr;
  // The name runs up to white space or '('. The byte after it is replaced by a terminator only for
  // the strdup and then put back, so the text must be writable.
  for (p++; *p && !backupReader_Space(*p) && *p != '('; p++) {
  }
  if (!*p) return nullptr;
  char saved = *p;
  *p = '\0';
  char* name = strdup(word);
  *p = saved;
  if (!name) {
    backupReader_Message("Can not duplicate the resource name: \"%s\"!", word);
    return nullptr;
  }
  auto failed = [&]() -> char* {
    free(name);
    return nullptr;
  };
  p = backupReader_SkipSpace(p);
  if (*p != '(') {
    backupReader_Message("Expected \"(\" found \"%c\"!", *p);
    return failed();
  }
  p = backupReader_SkipSpace(p + 1);
  char* number = p;
  while (*p && *p != ')' && !backupReader_Space(*p)) p++;
  if (!*p) {
    backupReader_Message("Expected a positive index, found \"%s\"!", number);
    return failed();
  }
  saved = *p;
  *p = '\0';
  char* end = nullptr;
  errno = 0;
  long value = strtol(number, &end, 10);
  // The whole token must be read as a number; for "12x", end points at 'x' and the item is
  // refused. strtol also takes a leading sign.
  bool bad = end == number || *end || errno == ERANGE;
  if (bad) {
    TVLOG_ERROR("Expected a positive index!");
    backupReader_Message("Extra character(s) after the index: \"%s\"!", number);
  }
  *p = saved;
  if (bad) return failed();
  // When white space followed the number, the spaces before ')' are skipped here.
  if (backupReader_Space(*p)) {
    while (*p && *p != ')' && !backupReader_Space(*p)) p++;
    p = backupReader_SkipSpace(p);
    if (!*p) {
      backupReader_Message("Unexpectded end of file while searching for \")\"!");
      return failed();
    }
  }
  if (*p != ')') {
    backupReader_Message("Expected \")\" found \"%c\"!", *p);
    return failed();
  }
  p = backupReader_SkipSpace(p + 1);
  if (*p != '{') {
    backupReader_Message("Expected \"{\" found \"%c\"!", *p);
    return failed();
  }
  // The inner body is skipped whole; after it only white space may come before the item's closing
  // '}'.
  p = system_SkipBlock(p + 1);
  if (!p || !*p) {
    backupReader_Message("Restore error after RESTORE \"%s\"(%ld)!", name, value);
    return failed();
  }
  p = backupReader_SkipSpace(p);
  if (*p != '}') {
    backupReader_Message("Expected \"}\" found \"%c\"!", *p);
    return failed();
  }
  *keyword = name;
  *index = static_cast<int>(value);
  return p + 1;
}
