// Feeds arbitrary bytes to the object type definition reader with a message buffer selected.
#include <cstddef>
#include <cstdint>

#include "ParserPrint.h"
#include "ScriptObject.h"
#include "Tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char messages[4096];
  Object_RegisterKeywords();
  ParserPrint_SetBufferSize(messages, sizeof messages);
  Tokenizer* tok = Tokenizer_CreateFromBuff("fuzz", reinterpret_cast<const char*>(data), static_cast<int>(size));
  Object_DestroyTypeDef(object_ParseTypeDef(tok));
  Tokenizer_Destroy(tok);
  ParserPrint_SetBuffer(nullptr);
  return 0;
}
