// Compiles arbitrary bytes as a field-bus device definition (with telegrams and a scheduler);
// when one compiles, a device is made and every telegram's question built and answer code run
// over an answer buffer filled from the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "GfbiDevDef.h"
#include "GfbiServices.h"
#include "GfbiTelegram.h"
#include "GfbiScheduler.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ShowResDefFormat.h"
#include "StringRes.h"
#include "Tokenizer.h"

namespace {
// The entries fill the fields of GfbiValueServices in their declared order, so this list must
// follow that order exactly.
const GfbiValueServices fuzzValues = {StringRes_Create,        StringRes_SetString,          StringRes_Free,
                                      ShowResDef_CreateFormat, ShowResDef_FreeFormat,        ShowResDef_SetFormatDecimals,
                                      ShowResDef_SetFormatScientific, ShowResDef_SetFormatDigits,
                                      ShowResDef_StartFormatList, ShowResDef_AddFormatListItem, StringRes_GetString,
                                      ShowResDef_FormatValue};
// Made once and shared by every input for parsing, scheduling and telegram code.
Environment* fuzzEnv;
}  // namespace

// Runs once before any input: the services and script kinds are installed, then an environment
// with one local scope pushed on it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GFBI_SetValueServices(&fuzzValues);
  GFBI_InstallScriptKinds();
  fuzzEnv = Environment_Create(0);
  Environment_PushLocal(fuzzEnv, LocalEnvironment_Create(4));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char msg[4096];
  // Parser messages go to this stack buffer, which is deselected straight after parsing, before it
  // goes out of scope.
  ParserPrint_SetBufferSize(msg, sizeof msg);
  Tokenizer* tok = Tokenizer_CreateFromBuff("fuzz", reinterpret_cast<const char*>(data), static_cast<int>(size));
  GFBI_DevDef* def = tok ? GFBI_DevDef_Parse(tok, fuzzEnv) : nullptr;
  Tokenizer_Destroy(tok);
  ParserPrint_SetBuffer(nullptr);
  if (!def) return 0;
  if (GFBI_Device* d = GFBI_Device_Create(def)) {
    GFBI_Scheduler_Run(d, fuzzEnv);
    // For each telegram, its question is built before a simulated answer is interpreted.
    for (int i = 0; i < d->TelegramCount; i++) {
      GFBI_TelegramInst* inst = d->Telegrams[i];
      GFBI_Telegram_MakeQuestion(inst, fuzzEnv);
      // The answer is the input's first bytes, capped at the telegram's answer buffer size; for
      // example, ABufSize 64 with a 10-byte input copies 10 bytes and reports a 10-byte answer.
      int n = inst->TelegramDef->ABufSize < static_cast<int>(size) ? inst->TelegramDef->ABufSize : static_cast<int>(size);
      memcpy(inst->ABuffer, data, static_cast<size_t>(n));
      inst->ReceivedAnswerSize = n;
      GFBI_Telegram_Interpret(inst, fuzzEnv);
    }
    // The device is destroyed before the definition it was created from.
    GFBI_Device_Destroy(&d);
  }
  GFBI_DevDef_Destroy(def);
  return 0;
}
