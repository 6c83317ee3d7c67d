// Interprets arbitrary bytes as answers of a fixed set of telegrams: typed reads, compares and
// inner lists at every position, the checksum check of every kind, and the hex-text reader of
// manual telegrams.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "GfbiChecksum.h"
#include "GfbiDevDef.h"
#include "GfbiManuel.h"
#include "GfbiServices.h"
#include "GfbiTelegram.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ShowResDefFormat.h"
#include "StringRes.h"
#include "Tokenizer.h"

namespace {
// Initialised by position, so the entries must follow the field order of GfbiValueServices.
const GfbiValueServices fuzzValues = {StringRes_Create,        StringRes_SetString,          StringRes_Free,
                                      ShowResDef_CreateFormat, ShowResDef_FreeFormat,        ShowResDef_SetFormatDecimals,
                                      ShowResDef_SetFormatScientific, ShowResDef_SetFormatDigits,
                                      ShowResDef_StartFormatList, ShowResDef_AddFormatListItem, StringRes_GetString,
                                      ShowResDef_FormatValue};
// T1 reads typed values at several offsets, adds RECEIVEDANSWERSIZE, and runs an inner list from
// DATA[30]. T2 has its own CRC16 checksum and a branch whose arms read WORD[4094] and SBYTE[4095].
const char* fuzzDef = R"(
DEVICETYPE F NAMED "f" IS PARAMETER PUBLIC A : "a" ; B : "b" ; PRIVATE C ;
BAUDRATE 9600 ; CHECKSUM MODBUS SWAPPED ;
TELEGRAM T1 NAMED "t1" IS QUESTION BYTE[0] := 1 ; ANSWER SIZE 1 TO 64
  DATA[0] = HEX(01) ; A := RWORD32[3] + BSFLOAT[7] + WSINT32[11] + RDOUBLE[20] + RECEIVEDANSWERSIZE ;
  DATA[30] -> INT( C := DATA ; B := DATA * 2 ; ) ; TIMEOUT 100 END ;
TELEGRAM T2 NAMED "t2" IS CHECKSUM CRC16 POLY 1021 INIT FFFF REFIN ; QUESTION BYTE[0] := 1 ; ANSWER
  IF BYTE[0] > 5 THEN A := WORD[4094] ; ELSE B := SBYTE[4095] ; ENDIF; TIMEOUT 100 END ;
END ;
)";
// Each text is parsed once into the matching fuzzCk slot; a slot whose parse fails stays null and
// is skipped for every input.
const char* fuzzChecksums[] = {"CHECKSUM XOR8 ;", "CHECKSUM SUM8 SKIP 2 ; POSTBYTES 1 ;", "CHECKSUM ZSUM16 SWAPPED ;",
                               "CHECKSUM CRC8 POLY 07 REFOUT ;", "CHECKSUM MODBUS ;"};
Environment* fuzzEnv;
GFBI_DevDef* fuzzDefinition;
GFBI_Device* fuzzDevice;
GFBI_Checksum* fuzzCk[sizeof fuzzChecksums / sizeof fuzzChecksums[0]];
}  // namespace

// Runs once before any input; the value services and script kinds are installed before the
// definition is parsed.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GFBI_SetValueServices(&fuzzValues);
  GFBI_InstallScriptKinds();
  fuzzEnv = Environment_Create(0);
  Environment_PushLocal(fuzzEnv, LocalEnvironment_Create(4));
  Tokenizer* tok = Tokenizer_CreateFromBuff("answer", fuzzDef, static_cast<int>(strlen(fuzzDef)));
  fuzzDefinition = GFBI_DevDef_Parse(tok, fuzzEnv);
  Tokenizer_Destroy(tok);
  // When the definition fails to parse, fuzzDevice stays null and the first input traps.
  fuzzDevice = fuzzDefinition ? GFBI_Device_Create(fuzzDefinition) : nullptr;
  GFBI_DevDef_RegisterKeywords();
  for (size_t i = 0; i < sizeof fuzzChecksums / sizeof fuzzChecksums[0]; i++) {
    Tokenizer* t = Tokenizer_CreateFromBuff("ck", fuzzChecksums[i], static_cast<int>(strlen(fuzzChecksums[i])));
    fuzzCk[i] = CRCScript_Parse(t);
    Tokenizer_Destroy(t);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzzDevice) __builtin_trap();  // the fixed definition must compile
  for (int i = 0; i < fuzzDevice->TelegramCount; i++) {
    GFBI_TelegramInst* inst = fuzzDevice->Telegrams[i];
    // n is the smaller of buffer and input size: with ABufSize 64 and a 100-byte input, 64 bytes
    // are copied; with a 10-byte input, 10.
    int n = inst->TelegramDef->ABufSize < static_cast<int>(size) ? inst->TelegramDef->ABufSize : static_cast<int>(size);
    // Clearing the whole buffer first keeps bytes of the previous input from reaching reads past
    // n.
    memset(inst->ABuffer, 0, static_cast<size_t>(inst->TelegramDef->ABufSize));
    memcpy(inst->ABuffer, data, static_cast<size_t>(n));
    // Set to the bytes actually copied, the value T1 adds as RECEIVEDANSWERSIZE.
    inst->ReceivedAnswerSize = n;
    GFBI_Telegram_Interpret(inst, fuzzEnv);
  }
  for (GFBI_Checksum* ck : fuzzCk) {
    if (!ck) continue;
    // Works on a copy so the parsed prototype is the same for every input.
    GFBI_Checksum* work = Checksum_Copy(ck);
    Checksum_Reset(work);
    // Each byte is fed with its index and the total length.
    for (size_t i = 0; i < size; i++) Checksum_AddByte(work, data[i], static_cast<int>(i), static_cast<int>(size));
    Checksum_Verify(work, data, static_cast<int>(size));
    Checksum_Destroy(work);
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t bytes[1400];
  // The hex reader gets the text up to its first NUL; its output is limited to the 1400-byte
  // array.
  int length = static_cast<int>(strnlen(text.c_str(), text.size()));
  GFBI_Device_Manuel_BufferHexToDec(text.c_str(), length, bytes, sizeof bytes);
  return 0;
}
