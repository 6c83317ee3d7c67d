// Feeds arbitrary bytes to the JSON reader as an object and as an array, reading every nested
// value, with a message buffer selected so that error lines are written too.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "JsonReader.h"
#include "ParserPrint.h"
#include "Tokenizer.h"

namespace {

size_t fuzzJson_Sum;  // keeps the string reads from being optimised away

JsonReaderNext fuzzJson_ReadAll(const char* name, JsonReaderValue* v) {
  if (name) fuzzJson_Sum += strlen(name);
  switch (v->Kind) {
    case JSON_STRING:
      fuzzJson_Sum += strlen(v->Value.Text);
      break;
    case JSON_ARRAY:
      if (!JsonReader_ParseArray(v->Value.Tok, fuzzJson_ReadAll)) return {nullptr};
      break;
    case JSON_OBJECT:
      if (!JsonReader_ParseObject(v->Value.Tok, fuzzJson_ReadAll)) return {nullptr};
      break;
    default:
      break;
  }
  return {fuzzJson_ReadAll};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 22) return 0;  // room for the deep seeds (fuzz/deep)
  static char messages[4096];
  ParserPrint_SetBufferSize(messages, sizeof messages);
  const char* text = reinterpret_cast<const char*>(data);
  int (*const readers[])(Tokenizer*, JsonReaderCallback) = {JsonReader_ParseObject, JsonReader_ParseArray};
  for (auto reader : readers) {
    Tokenizer* tok = Tokenizer_CreateFromBuff("fuzz.json", text, static_cast<int>(size));
    if (!tok) return 0;
    reader(tok, fuzzJson_ReadAll);
    Tokenizer_GetPosition(tok);
    Tokenizer_Destroy(tok);
  }
  ParserPrint_SetBuffer(nullptr);
  return 0;
}
