// Template paths name an instance below its parent: <parent path>.<KEYWORD>(<identifier>), the
// whole path in double quotes, the identifiers in the request language's escaped form.
#pragma once

#include <cstddef>
#include <string>

// The parent's path (n characters at buffer, ending with its closing quote) with one step added
// below it, within room bytes (NUL included): the new length, or -1 when the parent gave no path
// or the step does not fit.
int ResourcePath_AppendStep(char* buffer, size_t room, int n, const char* keyword, const char* identifier);
// Reads KEYWORD(identifier) at the cursor, and the dot behind it when there is one; the cursor
// moves behind what was read. False, with the cursor left alone, when the step is not there.
bool ResourcePath_ReadStep(const char** cursor, const char* keyword, std::string* identifier);
