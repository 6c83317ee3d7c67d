#include "ResourcePath.h"

#include <cstdio>
#include <cstring>

int ResourcePath_AppendStep(char* buffer, int n, const char* keyword, const char* identifier) {
  if (n <= 0 || buffer[n - 1] != '"') return -1;
  return n - 1 + sprintf(buffer + n - 1, ".%s(%s)\"", keyword, identifier);
}

bool ResourcePath_ReadStep(const char** cursor, const char* keyword, std::string* identifier) {
  const char* at = *cursor;
  size_t k = strlen(keyword);
  if (strncmp(at, keyword, k) != 0 || at[k] != '(') return false;
  const char* close = strchr(at + k + 1, ')');
  if (!close) return false;
  identifier->assign(at + k + 1, static_cast<size_t>(close - at - k - 1));
  *cursor = close + 1;
  if (**cursor == '.') ++*cursor;
  return true;
}
