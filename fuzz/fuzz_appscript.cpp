// Compiles arbitrary bytes as an application script (compile only: sizes and frees the result),
// with the parser messages collected in an application's 4096-byte message text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "AppScript.h"
#include "ParserPrint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/fuzz_appscript." + std::to_string(getpid()) + ".ups";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  char msg[4096];
  ParserPrint_SetBufferSize(msg, sizeof msg);
  if (AppScript* s = AppScript_Create(path.c_str(), 2)) {
    if (AppScript_Parse(s, 1) == 1) AppScript_Size(s);
    AppScript_Destroy(s);
  }
  ParserPrint_SetBuffer(nullptr);
  return 0;
}
