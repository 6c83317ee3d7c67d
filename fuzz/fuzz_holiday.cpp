// Feeds arbitrary bytes to the holiday file reader and checks what it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "HolidayFile.h"
#include "ParserPrint.h"
#include "Tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 22) return 0;  // room for the deep seeds (fuzz/deep)
  static char messages[4096];
  ParserPrint_SetBufferSize(messages, sizeof messages);
  Tokenizer* tok = Tokenizer_CreateFromBuff("fuzz", reinterpret_cast<const char*>(data), static_cast<int>(size));
  if (!tok) return 0;
  Tokenizer_SetBracesAsSymbols(tok);
  int count = 0;
  HolidayItem* items = HolidayFile_Read(tok, &count);
  Tokenizer_Destroy(tok);
  if (items) {
    if (count < 1 || count > HOLIDAY_MAX_ITEMS) abort();
    for (int k = 0; k < count; k++)
      if (!items[k].Name || items[k].Weekday < 1 || items[k].Weekday > 7 || items[k].month < 1 || items[k].month > 12)
        abort();
  }
  HolidayFile_FreeItems(items, count);
  return 0;
}
