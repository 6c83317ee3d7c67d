// Arbitrary bytes as one block read from the expansion bus: the whole-frame and CRC check, the
// short address, the search for the module's telegram instance, the acknowledgement, and the
// MESSAGE code of a module definition over the frame's data.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "GfbiDevDef.h"
#include "GfbiServices.h"
#include "LIST.h"
#include "Scope.h"
#include "ShowResDefFormat.h"
#include "StringRes.h"
#include "Tokenizer.h"
#include "Zebcom.h"

namespace {
const GfbiValueServices fuzzValues = {StringRes_Create,        StringRes_SetString,          StringRes_Free,
                                      ShowResDef_CreateFormat, ShowResDef_FreeFormat,        ShowResDef_SetFormatDecimals,
                                      ShowResDef_SetFormatScientific, ShowResDef_SetFormatDigits,
                                      ShowResDef_StartFormatList, ShowResDef_AddFormatListItem, StringRes_GetString, ShowResDef_FormatValue};
const char* fuzzDef = R"(
ZEBDEVICE F NAMED "f" TYPEID 4450 IS PARAMETER P : "p" ; PUBLIC A : "a" ; B : "b" ; PRIVATE C ;
MESSAGE MAXSIZE 64
  DATA[0] = HEX(01) ; A := RWORD32[1] + BSFLOAT[5] + RDOUBLE[9] + RECEIVEDANSWERSIZE ;
  DATA[20] -> INT( C := DATA ; B := DATA * 2 ; ) ;
  IF BYTE[2] > 5 THEN A := WORD[4000] ; ENDIF;
ACKNOWLEDGE BYTE[0] := P ; WORD32[4] := 7 ;
END ;
END ;
)";
Environment* fuzzEnv;
ZEBCOM_DevDef* fuzzDefinition;
ZEBCOM_Device* fuzzDevice;
ZEBCOM_Master* fuzzMaster;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GFBI_SetValueServices(&fuzzValues);
  GFBI_InstallScriptKinds();
  fuzzEnv = Environment_Create(0);
  Environment_PushLocal(fuzzEnv, LocalEnvironment_Create(4));
  Tokenizer* tok = Tokenizer_CreateFromBuff("zeb", fuzzDef, static_cast<int>(strlen(fuzzDef)));
  fuzzDefinition = ZEBCOM_DevDef_Parse(tok, fuzzEnv);
  Tokenizer_Destroy(tok);
  fuzzDevice = ZEBCOM_Device_Create();
  if (fuzzDefinition) ZEBCOM_Device_Init(fuzzDevice, fuzzDefinition, nullptr);
  fuzzMaster = ZEBCOM_Master_Create(0);
  ZEBCOM_Master_SetBaudrate(fuzzMaster, 460800);
  ZEBCOM_Master_SetSyncSegLength(fuzzMaster, 20);
  ZEBCOM_Master_SetSyncNoOfSegments(fuzzMaster, 8);
  ZEBCOM_Master_PrepareReceieive(fuzzMaster);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzzDefinition || size > ZEBCOM_ABUFFER_SIZE) return 0;
  ZEBCOM_Master* m = fuzzMaster;
  m->CurrentBuffer = static_cast<uint8_t*>(LIST_RemoveFirst(m->ABufferList));
  if (!m->CurrentBuffer) return 0;
  memcpy(m->CurrentBuffer, data, size);
  m->ReceivedCount = static_cast<int32_t>(size);
  m->BufferGiven = 0;
  ZEBCOM_TelegramInst* t = nullptr;
  if (ZEBCOM_Master_CheckCRC(m)) {
    int found;
    ZEBCOM_Master_GetCsnFromFrame(m, m->CurrentBuffer, &found);
    t = ZEBCOM_Master_CheckReceived(m);
    if (!t && m->BufferGiven == 0) {
      // Refused (the write of the acknowledgement fails without a port): find the instance that
      // took the buffer, if any, so that its MESSAGE code still runs.
      LIST* l = ZEBCOM_Master_GetNewTelegramList(m);
      if (LIST_Length(l) > 0) {
        LIST_First(l);
        t = static_cast<ZEBCOM_TelegramInst*>(LIST_CItem(l));
      }
    }
  }
  ZEBCOM_Master_SetStats(m, &m->Stats, m->Stats.Step, m->Stats.Error);
  if (!m->BufferGiven) LIST_Append(m->ABufferList, m->CurrentBuffer);
  m->CurrentBuffer = nullptr;
  if (t && t->ABuffer) {
    if (!t->Telegram) ZEBCOM_TelegramInst_Init(t, fuzzDefinition->Telegram);
    ZEBCOM_Device_AddTelegram(fuzzDevice, t);
    t->State = 16;
    ZEBCOM_TelegramInst_Interpret(t, fuzzEnv);
    ZEBCOM_Device_RemoveTelegram(fuzzDevice);
  }
  // Everything back to the pool for the next input.
  LIST* lists[] = {ZEBCOM_Master_GetNewTelegramList(m), ZEBCOM_Master_GetUsedTelegramList(m)};
  for (LIST* l : lists) {
    while (LIST_Length(l) > 0) {
      auto* i = static_cast<ZEBCOM_TelegramInst*>(LIST_RemoveFirst(l));
      ZEBCOM_Master_ReturnABuffer(m, i);
      ZEBCOM_Master_AddIdleTelegram(m, i);
    }
  }
  return 0;
}
