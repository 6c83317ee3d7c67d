#include "Features.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "RootPath.h"
#include "String.h"

FeaturesRecord Features;

namespace {
// The file is a flat JSON object written one key per line; this reader takes exactly that form
// (no nesting, no escapes), which keeps it small and predictable at start-up.
enum class FeaturesState { Before, In, After };

// "%d" with nothing after it; values outside the 32-bit range are refused, not wrapped.
bool featuresParseInt(const char* text, int32_t* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// One cleaned entry line: "key":value or "key":"text". False when the line is invalid.
bool featuresEntry(char* line) {
  char* sep = strstr(line, "\":");
  if (!sep || sep - line < 2) return false;  // no separator, or an empty key
  *sep = '\0';
  const char* key = line + 1;
  char* value = sep + 2;
  if (*value == '"') {
    char* last = strrchr(value + 1, '"');
    if (!last || last[1] != '\0') return false;  // a quoted value must end the line
    *last = '\0';
    value++;
  }
  if (strcmp(key, "BRANDED") == 0) {
    if (strlen(value) >= sizeof Features.BRANDED) return false;
    strcpy(Features.BRANDED, value);
  } else if (strcmp(key, "MCUDEBUG") == 0) {
    if (!featuresParseInt(value, &Features.MCUDEBUG)) return false;
  }
  return true;  // unknown keys belong to other readers of the file
}

int featuresFail() {
  memset(&Features, 0, sizeof Features);
  return -1;
}
}  // namespace

int Features_LoadStream(FILE* file) {
  memset(&Features, 0, sizeof Features);
  if (!file) return -1;
  FeaturesState state = FeaturesState::Before;
  char line[1025];
  for (;;) {
    line[1023] = '\0';
    if (!fgets(line, sizeof line, file)) return ferror(file) ? featuresFail() : 0;
    if (line[1023] != '\0') return featuresFail();  // 1024 characters or more: too long
    String_RemoveSpaces(line, nullptr, 1);
    line[strcspn(line, "\r\n")] = '\0';
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == ',') line[len - 1] = '\0';

    switch (state) {
      case FeaturesState::Before:
        if (line[0] != '{') return featuresFail();
        state = FeaturesState::In;  // the rest of the opening line is not read
        break;
      case FeaturesState::In:
        if (line[0] == '}') {
          state = FeaturesState::After;
        } else if (line[0] != '"' || !featuresEntry(line)) {
          return featuresFail();
        }
        break;
      case FeaturesState::After:
        if (line[0] != '\0') return featuresFail();
        break;
    }
  }
}

int Features_Load(const char* path) {
  char real[1024];
  if (!path || RootPath_Map(path, real, sizeof real) != 0) return featuresFail();
  FILE* file = fopen(real, "r");
  if (!file) return featuresFail();
  int result = Features_LoadStream(file);
  fclose(file);
  return result;
}
