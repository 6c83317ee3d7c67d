// The service process's client of the parameter bank: one local service session for the whole
// process (used by the main thread only), a send with one retry after a new login, and getters
// that pick values out of the replies. Passwords are never logged.
#include <jansson.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "PBInterfClient.h"
#include "SockUtil.h"
#include "ServProc.h"
#include "TimeUtil.h"

namespace {
constexpr uint32_t spLoginBodyLength = 92;
constexpr size_t spAddressOffset = 66;
// Password buffers passed in must hold this many bytes; longer texts are refused, not cut.
constexpr size_t spPasswordMax = 100;  // with its NUL

// 32 characters and a terminator; an empty id or spLoggedIn false makes the next send log in
// first.
char spSessionId[33] = "";
bool spLoggedIn = false;

// One exchange; 0 with the status and the reply body at the start of reply, or the exchange's
// failure code.
int spExchange(const char* body, uint32_t length, uint32_t type, const char* credential, int timeoutSeconds,
               char* reply, size_t capacity, uint32_t* status) {
  PBInterfHeader h{};
  h.magic = PBINTERF_MAGIC;
  h.length = length;
  h.type = type;
  if (credential) snprintf(h.credential, sizeof h.credential, "%s", credential);
  // The reply header holds the total length, header included, at byte 4 and the status at byte 8;
  // the body is cut to capacity - 1 so reply always ends in a terminator: with capacity 1024 and a
  // 3000-byte body, 1023 bytes are kept.
  std::string buf(capacity + PBINTERF_HEADER_SIZE, '\0');
  uint8_t* raw = reinterpret_cast<uint8_t*>(buf.data());
  timeval tv{timeoutSeconds, 0};
  int rc = PBInterf_AskAndWait(body, &h, raw, static_cast<uint32_t>(buf.size() - 1), &tv);
  if (rc != 0) return rc;
  *status = SockUtil_GetLE32(raw + 8);
  uint32_t total = SockUtil_GetLE32(raw + 4);
  size_t n = total > PBINTERF_HEADER_SIZE ? total - PBINTERF_HEADER_SIZE : 0;
  if (n > capacity - 1) n = capacity - 1;
  memcpy(reply, raw + PBINTERF_HEADER_SIZE, n);
  reply[n] = '\0';
  return 0;
}

int spTrySend(const char* text, int type, int timeoutSeconds, char* reply, size_t capacity) {
  // Returns 400 for a failed login or exchange, else the bank's status; every exchange failure and
  // every non-200 status clears spLoggedIn, so the next send logs in anew.
  if ((!spLoggedIn || !spSessionId[0]) && !PBUtils_Login()) return 400;
  reply[0] = '\0';
  uint32_t status = 0;
  int rc = spExchange(text, static_cast<uint32_t>(strlen(text)), static_cast<uint32_t>(type), spSessionId,
                      timeoutSeconds, reply, capacity, &status);
  if (rc != 0) {
    TVLOG_ERROR("AskandWait failed. %d\n", rc);
    reply[0] = '\0';
    spLoggedIn = false;
    return 400;
  }
  if (status != 200) {
    TVLOG_ERROR("Wrong answer from parbank: %d\n", static_cast<int>(status));
    spLoggedIn = false;
  }
  return static_cast<int>(status);
}

// The first row of "SYSTEM" in a read reply, or null (logged).
json_t* spSystemRow(json_t* root, bool* emptyArray) {
  *emptyArray = false;
  // A failed json_loads gives null, which fails json_is_object. Logging is left to the callers;
  // emptyArray lets them skip it for an empty result while still logging a malformed one.
  json_t* rows = json_is_object(root) ? json_object_get(root, "SYSTEM") : nullptr;
  if (!json_is_array(rows)) return nullptr;
  if (json_array_size(rows) == 0) {
    *emptyArray = true;
    return nullptr;
  }
  json_t* row = json_array_get(rows, 0);
  return json_is_object(row) ? row : nullptr;
}

// Leaves out unchanged when the field is missing, is not a string, or is 100 bytes or longer.
int spCopyPassword(json_t* row, const char* name, char* out) {
  json_t* v = json_object_get(row, name);
  if (!json_is_string(v)) {
    TVLOG_ERROR("Error in json answer from parameter bank\n");
    return 0;
  }
  const char* text = json_string_value(v);
  if (strlen(text) >= spPasswordMax) {
    TVLOG_ERROR("Could not interpret answer from parameter bank: length exceeds %u bytes\n",
                static_cast<unsigned>(spPasswordMax - 1));
    return 0;
  }
  snprintf(out, spPasswordMax, "%s", text);
  return 1;
}
}  // namespace

void PBUtils_ClearSession() {
  spSessionId[0] = '\0';
  spLoggedIn = false;
}

namespace {
// One login of the local service session, logging nothing: 1 when logged in, else 0 with the
// exchange's failure code in rc (0 when the bank answered) and the bank's status.
int spLoginOnce(int* rc, uint32_t* status) {
  // The body is zero bytes with the loopback address text, terminator included, at its offset; the
  // login goes as type 12 without a credential and with a 5 s timeout.
  uint8_t body[spLoginBodyLength] = {};
  memcpy(body + spAddressOffset, "127.0.0.1", 10);
  char reply[1024];
  *status = 0;
  *rc = spExchange(reinterpret_cast<const char*>(body), spLoginBodyLength, 12, nullptr, 5, reply, sizeof reply,
                   status);
  if (*rc != 0 || *status != 200) return 0;
  // The session id is the first 32 bytes of the reply body.
  memcpy(spSessionId, reply, 32);
  spSessionId[32] = '\0';
  spLoggedIn = true;
  return 1;
}
}  // namespace

int PBUtils_Login() {
  int rc = 0;
  uint32_t status = 0;
  if (spLoginOnce(&rc, &status)) return 1;
  if (rc != 0) TVLOG_ERROR("AskandWait failed. %d\n", rc);
  else TVLOG_ERROR("Wrong answer from parbank. %d\n", static_cast<int>(status));
  return 0;
}

// Tries a login about once per second while sp.running is set. With quietSeconds 10 and
// startSeconds 60: if no try gets an answer it gives up after about 10 s; once any try got an
// answer with a non-200 status, the limit becomes 60 s, counted from the first try.
int PBUtils_WaitForLogin(int quietSeconds, int startSeconds) {
  int64_t first = TimeUtil_MonotonicMs();
  bool answered = false, told = false;
  int rc = 0;
  uint32_t status = 0;
  while (sp.running.load()) {
    if (spLoginOnce(&rc, &status)) return 1;
    // A bank that answers belongs to a main program that is starting: it serves logins once its
    // main loop runs. Without any answer there may be no main program at all.
    answered = answered || rc == 0;
    int64_t waited = TimeUtil_MonotonicMs() - first;
    if (waited >= (answered ? startSeconds : quietSeconds) * int64_t{1000}) {
      if (rc != 0) TVLOG_ERROR("No login to the parameter bank after %d s: AskandWait failed. %d\n",
                               static_cast<int>(waited / 1000), rc);
      else TVLOG_ERROR("No login to the parameter bank after %d s: Wrong answer from parbank. %d\n",
                       static_cast<int>(waited / 1000), static_cast<int>(status));
      return 0;
    }
    if (!told) {
      TVLOG_INFO("Waiting for the main program to serve logins (it does once its main loop runs)");
      told = true;
    }
    SP_Sleep(1);
  }
  return 0;
}

// A failed try that left the session logged out is retried once, with a new login first. A failure
// with spLoggedIn still set comes only from a failed login while the flag was set and the id
// empty; that returns 400 without a retry.
int PBUtils_Send(const char* text, int type, int timeoutSeconds, char* reply, size_t capacity) {
  int status = spTrySend(text, type, timeoutSeconds, reply, capacity);
  if (status == 200) return status;
  if (spLoggedIn) {
    TVLOG_ERROR("Call to AskandWait() failed, still logged in.");
    return 400;
  }
  TVLOG_INFO("First call to AskandWait() failed, trying again.");
  return spTrySend(text, type, timeoutSeconds, reply, capacity);
}

// Finds the quoted name, then the first colon after it, and parses a decimal integer after any
// white space; for "ParseErrors": 7 it stores 7. The pointer returned lies just past that colon,
// so the next name can be searched from there. Null, with out unchanged, when the name, colon or
// number is missing.
const char* PBUtils_GetFirstIntegerValue(const char* text, const char* name, int* out) {
  if (!text || !name) return nullptr;
  std::string pattern = std::string("\"") + name + "\"";
  const char* at = strstr(text, pattern.c_str());
  if (!at) return nullptr;
  const char* colon = strchr(at + pattern.size(), ':');
  if (!colon) return nullptr;
  const char* p = colon + 1;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  char* end = nullptr;
  long v = strtol(p, &end, 10);
  if (end == p) return nullptr;
  *out = static_cast<int>(v);
  return colon + 1;
}

// The names are searched in this order, each after the previous one. The result is 4 when any is
// missing, else the 1-based place of the first nonzero count, else 0; counts 0, 2, 1 give 2.
int PBUtils_GetErrorCounts(const char* text) {
  static const char* const names[] = {"ParseErrors", "VerifyErrors", "ExecErrors"};
  const char* from = text;
  int first = 0;
  for (int i = 0; i < 3; i++) {
    int v = 0;
    from = PBUtils_GetFirstIntegerValue(from, names[i], &v);
    if (!from) return 4;
    if (v != 0 && first == 0) first = i + 1;
  }
  return first;
}

// Result: -1 when the text is not a JSON object, 0 when it has no SYSTEM array, else the first
// integer ProcessId among its rows, or -1 when no row has one.
int PBUtils_GetPID(const char* text) {
  json_error_t err;
  json_t* root = json_loads(text, 0, &err);
  int pid = -1;
  if (!json_is_object(root)) {
    TVLOG_ERROR("Error in json answer from parameter bank\n");
  } else {
    json_t* rows = json_object_get(root, "SYSTEM");
    if (!json_is_array(rows)) {
      TVLOG_ERROR("Error in json answer from parameter bank\n");
      pid = 0;
    } else {
      size_t i;
      json_t* row;
      json_array_foreach(rows, i, row) {
        json_t* v = json_object_get(row, "ProcessId");
        if (json_is_integer(v)) {
          pid = static_cast<int>(json_integer_value(v));
          break;
        }
      }
    }
  }
  json_decref(root);
  return pid;
}

// Both outputs start at -1. The period is stored whenever it is an integer, the offset only
// together with it; 1 only when both are integers. An empty SYSTEM array returns 0 without a log.
int PBUtils_GetPeriodicBackupSettings(const char* text, int* period, int* offset) {
  *period = -1;
  *offset = -1;
  json_error_t err;
  json_t* root = json_loads(text, 0, &err);
  bool empty = false;
  json_t* row = spSystemRow(root, &empty);
  int ok = 0;
  if (row) {
    json_t* p = json_object_get(row, "PerBackupPeriod");
    json_t* o = json_object_get(row, "PerBackupOffset");
    if (json_is_integer(p)) *period = static_cast<int>(json_integer_value(p));
    if (json_is_integer(p) && json_is_integer(o)) {
      *offset = static_cast<int>(json_integer_value(o));
      ok = 1;
    }
  }
  if (!ok && !empty) TVLOG_ERROR("Error in json answer from parameter bank\n");
  json_decref(root);
  return ok;
}

// out stays "-" on every failure. The reply can hold the password, so it is wiped with
// explicit_bzero once it has been parsed.
int PBUtils_GetSysRestorePassword(char* out) {
  snprintf(out, spPasswordMax, "-");
  char reply[2048];
  int status = PBUtils_Send("SYSTEM{i>0;SysRestorePassword;}", 1, 30, reply, sizeof reply);
  if (status != 200) {
    TVLOG_ERROR("Could not ask parameter bank about restore password. Ret code: %d\n", status);
    return 0;
  }
  json_error_t err;
  json_t* root = json_loads(reply, 0, &err);
  bool empty = false;
  json_t* row = spSystemRow(root, &empty);
  int ok = 0;
  if (row) ok = spCopyPassword(row, "SysRestorePassword", out);
  else if (!empty) TVLOG_ERROR("Error in json answer from parameter bank\n");
  json_decref(root);
  explicit_bzero(reply, sizeof reply);
  return ok;
}

// On failure the serial number stays 99999999 and out stays "-". SerialNumber must be a string
// that starts with a decimal number, read with strtol, so "123abc" gives 123; the password is read
// only after the serial number has parsed.
int PBUtils_GetSerialNumberAndSysBackupPassword(int* serial, char* out) {
  *serial = 99999999;
  snprintf(out, spPasswordMax, "-");
  char reply[2048];
  int status = PBUtils_Send("SYSTEM{i>0;SerialNumber;SysBackupPassword;}", 1, 30, reply, sizeof reply);
  if (status != 200) {
    TVLOG_ERROR("Could not ask parameter bank about serial number and backup password. Ret code: %d\n", status);
    return 0;
  }
  json_error_t err;
  json_t* root = json_loads(reply, 0, &err);
  bool empty = false;
  json_t* row = spSystemRow(root, &empty);
  int ok = 0;
  if (row) {
    json_t* s = json_object_get(row, "SerialNumber");
    const char* text = json_is_string(s) ? json_string_value(s) : nullptr;
    char* end = nullptr;
    long v = text ? strtol(text, &end, 10) : 0;
    if (!text || end == text) {
      TVLOG_ERROR("Could not interpret answer from parameter bank: '%s'\n", text ? text : "");
    } else {
      *serial = static_cast<int>(v);
      ok = spCopyPassword(row, "SysBackupPassword", out);
    }
  } else if (!empty) {
    TVLOG_ERROR("Error in json answer from parameter bank\n");
  }
  json_decref(root);
  explicit_bzero(reply, sizeof reply);
  return ok;
}
