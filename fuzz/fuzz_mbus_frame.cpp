// M-Bus frames arrive from meters on a serial line: any bytes at all. They are read the way the
// receiver reads them (as many bytes as the parser still asks for), and a frame that is taken
// must pack back to exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t len = 0, need = 1;
  mbus_frame f{};
  while (len + need <= size) {
    len += need;
    int r = mbus_parse(&f, data, len);
    if (r < 0) return 0;
    if (r == 0) {
      uint8_t out[MBUS_FRAME_MAX_LENGTH];
      int n = mbus_frame_pack(&f, out, sizeof out);
      if (n != static_cast<int>(len) || memcmp(out, data, len) != 0) abort();
      if (mbus_frame_wire_length(data, len) != len) abort();
      mbus_frame_more_records_follow(&f);
      const char* address = mbus_frame_get_secondary_address(&f);
      if (address && strlen(address) != 16) abort();
      return 0;
    }
    need = static_cast<size_t>(r);
  }
  return 0;
}
