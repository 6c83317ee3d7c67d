/*
 * Connects the companion module to the rest of the application. Hooks set with
 * CompanionCom_SetHooks replace the main-loop and restore checks, a replaceable sleeper carries
 * every wait, and the parameter-bank client reads columns of one resource row and edits a
 * resource. ReadFields sends a read request, parses the JSON reply with jansson and rebuilds the
 * named columns as quoted name/value text. Identity uses it on the SYSTEM row unless a test source
 * is set. Each request opens its own session and logs it out.
 */
#include <jansson.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "CompanionInternal.h"
#include "Log.h"
#include "PBClient.h"
#include "TimeUtil.h"
#include "ParBankModules.h"
#include "RootPath.h"

namespace {

// Starts zeroed; a null hook keeps the default behaviour of its check.
CompanionComHooks hooks{};

void defaultSleep(int ms) { usleep(useconds_t(ms) * 1000u); }
// Atomic, so swapping the sleeper on one thread does not race with a sleep that loads it on
// another.
std::atomic<void (*)(int)> sleeper{defaultSleep};

// The first object of the first array in a read reply: the row that was asked for.
json_t* firstRow(json_t* node) {
  if (json_is_array(node)) {
    json_t* first = json_array_get(node, 0);
    return json_is_object(first) ? first : nullptr;
  }
  if (json_is_object(node)) {
    const char* key;
    json_t* value;
    json_object_foreach(node, key, value) {
      if (json_t* row = firstRow(value)) return row;
    }
  }
  return nullptr;
}

}  // namespace

CompanionModule& companionModule() {
  static CompanionModule module;
  return module;
}

void CompanionCom_SetHooks(const CompanionComHooks* h) { hooks = h ? *h : CompanionComHooks{}; }

// Without a hook, the main loop counts as running.
int companionLink_IsMainLoopRunning() { return hooks.isMainLoopRunning ? hooks.isMainLoopRunning() : 1; }

int companionLink_IsRestoreRunning() {
  if (hooks.isRestoreRunning) return hooks.isRestoreRunning();
  return ParBank_GetModules().IsSystemRestoreRunning();
}

void companionLink_Sleep(int ms) { sleeper.load()(ms); }
void companionLink_SetSleep(void (*s)(int ms)) { sleeper = s ? s : defaultSleep; }

int companionLink_ReadFields(const char* keyword, int index, const char* fields, char* out, int max, char fieldSep,
                             char valueSep, int timeout) {
  // Any missing argument, a zero separator or no output room gives 400 before a request is sent.
  if (!keyword || !*keyword || !fields || !*fields || !out || !fieldSep || !valueSep || max <= 0) return 400;
  char request[512];
  // snprintf cuts the request at 511 characters. For example,
  // "SYSTEM{i=1;SerialNumber;ModuleName;ModuleAddress;}".
  snprintf(request, sizeof request, "%s{i=%d;%s;}", keyword, index, fields);
  PBUtils_Session session;
  PBClient_ClearSession(&session);
  std::string reply(4096, '\0');
  int status = PBClient_Ask("en", request, 1, timeout, reply.data(), 4095, 100, &session);
  // The session is logged out before the status is checked, so every path closes it.
  PBClient_Logout(&session);
  if (status != 200) return 400;
  json_error_t err;
  json_t* root = json_loads(reply.c_str(), 0, &err);
  json_t* row = root ? firstRow(root) : nullptr;
  if (!row) {
    json_decref(root);
    return 400;
  }
  std::string text;
  std::string list(fields);
  size_t pos = 0;
  bool first = true;
  // The <= bound lets the name after the last ';' be read too. Empty names from ";;" or a trailing
  // ';' are skipped, so "A;B;" visits A and B.
  while (pos <= list.size()) {
    size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    json_t* v = json_object_get(row, name.c_str());
    std::string value;
    // Strings are used as they are and integers in decimal. Other values such as true or 1.5
    // become compact JSON. A missing or null column gives an empty value.
    if (json_is_string(v))
      value = json_string_value(v);
    else if (json_is_integer(v))
      value = std::to_string(json_integer_value(v));
    else if (v && !json_is_null(v)) {
      char* dumped = json_dumps(v, JSON_ENCODE_ANY | JSON_COMPACT);
      if (dumped) value = dumped;
      free(dumped);
    }
    // The identity travels inside tab-separated fields: no control character may cut it up.
    for (char& c : value)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    // With ',' and ':' the text reads 'SerialNumber':'123','ModuleName':'x'.
    if (!first) text += fieldSep;
    first = false;
    text += '\'';
    text += name;
    text += '\'';
    text += valueSep;
    text += '\'';
    text += value;
    text += '\'';
  }
  json_decref(root);
  // The text plus its NUL must fit in max; otherwise the result is 400 and out is left unchanged.
  if (int(text.size()) >= max) return 400;
  memcpy(out, text.c_str(), text.size() + 1);
  return 200;
}

int companionLink_EditResource(const char* keyword, int index, const char* assignments, int timeout) {
  if (!keyword || !assignments) return 400;
  // The index is printed unsigned. Keyword KW, index 3 and "A=1" give "{EDIT KW(3){A=1;}}".
  std::string request = std::string("{EDIT ") + keyword + "(" + std::to_string(unsigned(index)) + "){" + assignments + ";}}";
  PBUtils_Session session;
  PBClient_ClearSession(&session);
  std::string reply(4096, '\0');
  int status = PBClient_Ask("en", request.c_str(), 6, timeout, reply.data(), 4095, 100, &session);
  PBClient_Logout(&session);
  // Success needs the reply to contain this exact text, spaces and newlines included.
  if (status != 200 || !strstr(reply.c_str(), "{\n\"Code\" :  0\n}")) return 400;
  return 200;
}

namespace {
int (*identitySource)(char out[256]) = nullptr;
}

void companionLink_SetIdentitySource(int (*source)(char out[256])) { identitySource = source; }

int companionLink_Identity(char out[256]) {
  if (identitySource) return identitySource(out);
  char fields[4096];
  int rc = companionLink_ReadFields("SYSTEM", 1, "SerialNumber;ModuleName;ModuleAddress", fields, sizeof fields, ',',
                                    ':', 30);
  if (rc != 200) return rc;
  // %.253s keeps the two braces and the NUL within 256 bytes: 253 + 2 + 1.
  snprintf(out, 256, "{%.253s}", fields);
  return 200;
}

std::string companionLink_CertPath() { return RootPath_Str("/usr/local/etc/cert/companion.pem"); }
