// Feeds arbitrary bytes to the reader of sensor definition files (uploaded by integrators).
#include <cstddef>
#include <cstdint>

#include "ParserPrint.h"
#include "SensorTypeDefFile.h"
#include "Tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 22) return 0;  // room for the deep seeds (fuzz/deep)
  static char messages[4096];
  ParserPrint_SetBufferSize(messages, sizeof messages);
  Tokenizer* tok = Tokenizer_CreateFromBuff("fuzz.json", reinterpret_cast<const char*>(data), static_cast<int>(size));
  if (tok) {
    SensorTypeDefText text;
    if (SensorTypeDef_ParseText(tok, &text) && !text.Points.empty())
      Interpolation_SortPoints(text.Points.data(), static_cast<int>(text.Points.size()));
    Tokenizer_Destroy(tok);
  }
  ParserPrint_SetBuffer(nullptr);
  return 0;
}
