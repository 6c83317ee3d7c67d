/*
 * Reads key/value pairs from the settings file into a map under a mutex. The read happens on the
 * first Secrets_Get after start or after Secrets_Reload, and later lookups are answered from that
 * map.
 */
#include "Secrets.h"

#include <fstream>
#include <map>
#include <mutex>

#include "RootPath.h"

namespace {
std::mutex secretsLock;
std::map<std::string, std::string> secretsValues;
bool secretsLoaded = false;

std::string secretsTrim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

void secretsLoad() {
  secretsValues.clear();
  std::ifstream f(RootPath_Str("/usr/local/etc/torvane/secrets.conf"));
  std::string line;
  while (std::getline(f, line)) {
    std::string t = secretsTrim(line);
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    // Key and value are each trimmed. A later line with the same key replaces the earlier one; a
    // missing file leaves the map empty.
    secretsValues[secretsTrim(t.substr(0, eq))] = secretsTrim(t.substr(eq + 1));
  }
  secretsLoaded = true;
}
}  // namespace

std::string Secrets_Get(const char* key, const char* defaultValue) {
  std::lock_guard<std::mutex> lock(secretsLock);
  if (!secretsLoaded) secretsLoad();
  // A null key is looked up as the empty key.
  auto it = secretsValues.find(key ? key : "");
  if (it != secretsValues.end()) return it->second;
  return defaultValue ? defaultValue : "";
}

void Secrets_Reload() {
  std::lock_guard<std::mutex> lock(secretsLock);
  secretsLoaded = false;
}
