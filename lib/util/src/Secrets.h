// Built-in passwords, keys and signature constants live in one root-only settings file,
// "/usr/local/etc/torvane/secrets.conf" (lines "key = value", "#" starts a comment). A key that
// is missing, or a missing file, gives the built-in default the caller passes.
#pragma once

#include <string>

std::string Secrets_Get(const char* key, const char* defaultValue);
// Test seam: forget what was read so that the next call reads the file again.
void Secrets_Reload();
