// Feeds arbitrary text to the web bridge's parameter parser, URL decoding and cookie reading, and
// checks what the browser could steer: every buffer stays terminated, a kept login location never
// names another host or breaks a header line, the origin check takes no value for a missing host,
// header-safe copies hold no control characters, and an alarm-log write is read to a kind of its
// verb with its user inside the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FcgiParams.h"

namespace {
FcgiParams fuzzParams;

void fuzzParams_Check(bool ok) {
  if (!ok) __builtin_trap();
}

template <size_t N>
void fuzzParams_Terminated(const char (&text)[N]) {
  fuzzParams_Check(strnlen(text, N) < N);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  FcgiParams_Clear(&fuzzParams);
  int rc = ParseParameters(input.c_str(), &fuzzParams);
  fuzzParams_Check(rc == 0 || rc == -1);
  FcgiParams& p = fuzzParams;
  fuzzParams_Terminated(p.username), fuzzParams_Terminated(p.password), fuzzParams_Terminated(p.query);
  fuzzParams_Terminated(p.putpar), fuzzParams_Terminated(p.datalog), fuzzParams_Terminated(p.changelog);
  fuzzParams_Terminated(p.alarmlog), fuzzParams_Terminated(p.logout), fuzzParams_Terminated(p.lang);
  fuzzParams_Terminated(p.location);
  fuzzParams_Check(!p.location[0] || (p.location[0] == '/' && p.location[1] != '/' && p.location[1] != '\\'));
  fuzzParams_Check(!std::strstr(p.location, "://") && !std::strpbrk(p.location, "\r\n\t"));

  std::string decoded = input;
  UrlDecode(decoded.data());
  fuzzParams_Check(std::strlen(decoded.c_str()) <= std::strlen(input.c_str()));

  char sessionId[FCGI_SESSIONID_MAX + 1];
  int found = FcgiParams_SessionId(input.c_str(), sessionId);
  fuzzParams_Check(std::strlen(sessionId) <= FCGI_SESSIONID_MAX && (found == 1) == (sessionId[0] != '\0'));

  // Header values from outside: with no Host to compare with, nothing is the same origin.
  fuzzParams_Check(!FcgiParams_SameOrigin(input.c_str(), nullptr, ""));
  FcgiParams_SameOrigin(input.c_str(), input.c_str(), "127.0.0.1:8080");

  FcgiAlarmLogWrite write;
  FcgiParams_AlarmLogWrite(input.c_str(), &write);
  fuzzParams_Terminated(write.user);
  if (write.wellFormed) {
    bool newKind = write.kind == 1 || write.kind == 2 || write.kind == 4 || write.kind == 8;
    fuzzParams_Check(write.verb == 1 ? newKind : (write.verb >= 2 && write.verb <= 3 && (write.kind == 7 || write.kind == 8)));
  } else {
    fuzzParams_Check(write.kind == 0 && write.users == 0 && !FcgiParams_AlarmLogUserIs(write, ""));
  }

  char safe[64];
  FcgiParams_HeaderSafe(input.c_str(), safe, sizeof safe);
  for (const char* c = safe; *c; ++c) fuzzParams_Check(static_cast<unsigned char>(*c) >= 0x20 && *c != 0x7f);
  return 0;
}
