/*
 * Builds and reads the steps of a template path. ResourcePath_AppendStep grows a parent's quoted
 * path in place by one .KEYWORD(identifier) step. ResourcePath_ReadStep takes one
 * KEYWORD(identifier) step off a text cursor and steps over the dot that joins it to the next
 * step.
 */
#include "ResourcePath.h"

#include <cstring>

#include "BackupText.h"

int ResourcePath_AppendStep(char* buffer, size_t room, int n, const char* keyword, const char* identifier) {
  // The parent must end in its closing quote at n-1. The step is written over that quote and
  // closes with a fresh one: "A" (n = 3) with keyword KEY and identifier id becomes "A.KEY(id)".
  if (!buffer || n <= 0 || static_cast<size_t>(n) >= room || buffer[n - 1] != '"') return -1;
  int k = Backup_Append(buffer, room, n - 1, ".%s(", keyword);
  k = Backup_AppendEscaped(buffer, room, k, identifier);
  return Backup_Append(buffer, room, k, ")\"");
}

bool ResourcePath_ReadStep(const char** cursor, const char* keyword, std::string* identifier) {
  const char* at = *cursor;
  size_t k = strlen(keyword);
  // The keyword must be followed at once by '('. The identifier runs to the first ')' after it and
  // is taken as it stands.
  if (strncmp(at, keyword, k) != 0 || at[k] != '(') return false;
  const char* close = strchr(at + k + 1, ')');
  if (!close) return false;
  identifier->assign(at + k + 1, static_cast<size_t>(close - at - k - 1));
  *cursor = close + 1;
  // The joining dot is skipped so that the cursor lands on the next step's keyword.
  if (**cursor == '.') ++*cursor;
  return true;
}
