// Arbitrary bytes as a feature file: the reader either loads or leaves the record all cleared.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Features.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!f) return 0;
  int result = Features_LoadStream(f);
  fclose(f);
  if (memchr(Features.BRANDED, '\0', sizeof Features.BRANDED) == nullptr) abort();
  if (result != 0) {
    static const FeaturesRecord cleared{};
    if (result != -1 || memcmp(&Features, &cleared, sizeof Features) != 0) abort();
  }
  return 0;
}
