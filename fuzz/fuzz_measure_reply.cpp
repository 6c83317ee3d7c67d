// Replies from the board's measurement microcontroller arrive from a serial line: any bytes at all.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Log.h"
#include "Measure_VB20.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (Log_SetEnabled(0), true);
  (void)quiet;
  if (size < 1) return 0;
  // First byte picks the request type the reply is checked against.
  static const char kTypes[] = {'A', 'B', 'C', 'Z'};
  char type = kTypes[data[0] % 4];
  uint8_t out[256];
  int want = data[0] >> 2;  // 0..63 bytes of data expected
  ValidateResponse(data + 1, static_cast<int>(size - 1), type, out, want);
  ValidateResponse(data + 1, static_cast<int>(size - 1), type, nullptr, 0);
  return 0;
}
