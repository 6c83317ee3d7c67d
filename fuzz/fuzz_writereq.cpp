// Feeds arbitrary bytes to the write-request parser the way the dispatcher's parse step does:
// item after item until the closing "}", with recovery at the next verb after a malformed item,
// over a type with every value kind a write can carry. The first byte chooses which verbs are
// recognised (verb table, restores, template work, system mode); parsed items get their column
// defaults from the pool and, for every tenth, from the heap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "ParBank.h"
#include "ParBankModules.h"
#include "Tokenizer.h"

namespace {

char fuzzWriteReq_Error[PARBANK_ERROR_TEXT_SIZE];
uint8_t fuzzWriteReq_Mode;

const int32_t fuzzWriteReq_Limits[] = {1, 2, 3};
const double fuzzWriteReq_Points[] = {0.5, 1.5};

// Reads "[x,y]" pairs as the column's own syntax, up to its ";".
int fuzzWriteReq_PointsParser(Tokenizer* tok, PutValue* value) {
  int kind, n = 0;
  for (const char* t = Tokenizer_GetToken(tok, &kind); t && *t && strcmp(t, ";") != 0; t = Tokenizer_GetToken(tok, &kind))
    if (kind == TOKEN_NUMBER) n++;
  value->Count = n;
  return n < 100;
}

const ColumnDef fuzzWriteReq_Columns[] = {
    {1, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {.Int = 0}, 0, 1},
    {2, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, {.Ptr = "Fuzz"}, 0, 1},
    {3, "Level", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_DB, nullptr, nullptr, {.Double = 1.5}, 0, 1},
    {4, "On", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {.Int = 1}, 0, 1},
    {5, "Limits", PB_VK_INTARRAY, PB_FK_PRESENCE, PB_STORE_DB, nullptr, nullptr, {.Ptr = fuzzWriteReq_Limits}, 3, 1},
    {6, "Points", PB_VK_POINTS, PB_FK_PRESENCE, PB_STORE_DB, nullptr, fuzzWriteReq_PointsParser,
     {.Ptr = fuzzWriteReq_Points}, 1, 1},
    {7, "Mode", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, nullptr, nullptr, {.Int = 3}, 0, 1},
    {8, "Texts", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, nullptr, nullptr, {}, 0, 4},
    {9, "Cnt", PB_VK_COUNT, PB_FK_EQUAL, PB_STORE_NONE, nullptr, nullptr, {}, 0, 0},
    {},
};

size_t fuzzWriteReq_Sum;  // keeps the results from being optimised away

// The system module's restore state, as the first byte chooses.
int fuzzWriteReq_SystemRestore() { return fuzzWriteReq_Mode & 1; }
int fuzzWriteReq_RestoringAll() { return (fuzzWriteReq_Mode >> 1) & 1; }
int fuzzWriteReq_TemplateRestore() { return (fuzzWriteReq_Mode >> 2) & 1; }

}  // namespace

char* ParBank_GetErrorText() {
  fuzzWriteReq_Error[0] = '\0';
  return fuzzWriteReq_Error;
}
void PBReqReply_ResetOutputPool() {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ParBankModules modules{};
  modules.IsSystemRestoreRunning = fuzzWriteReq_SystemRestore;
  modules.IsRestoringAll = fuzzWriteReq_RestoringAll;
  modules.IsTemplateRestoreRunning = fuzzWriteReq_TemplateRestore;
  ParBank_SetModules(&modules);
  // Malformed arrays are reported on standard output.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  if (PBReqCommon_InitPool() != 0) return 0;
  PBReqCommon_ResetPools();
  fuzzWriteReq_Mode = data[0];
  PBReqPutParser_EnableAllVerbs();
  if (fuzzWriteReq_Mode & 8) PBReqPutParser_DisableVerb(PB_VERB_DELETE);
  if (fuzzWriteReq_Mode & 16) PBReqPutParser_DisableEditNewCmd();
  if (fuzzWriteReq_Mode & 32)
    PBAccess_SetSystemMode();
  else
    PBAccess_ClearSystemMode();

  Tokenizer* tok = Tokenizer_CreateFromBuff("Request", reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  if (!tok) return 0;
  Tokenizer_SetBracesAsSymbols(tok);
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  bool open = t && strcmp(t, "{") == 0;
  for (int items = 0; open && items < 1000; items++) {
    Tokenizer_Reject(tok);
    t = Tokenizer_PeekToken(tok, &kind);
    if (!t || !*t || strcmp(t, "}") == 0) break;
    Tokenizer_Reject(tok);
    PutRequestItem* item = PBReqPutParser_StartRequest("FUZZ", tok);
    if (!item) break;
    item->Columns = fuzzWriteReq_Columns;
    bool ok = PBReqPutParser_ParseIndex(tok, item, nullptr) == 0 &&
              (item->Verb == PB_VERB_DELETE || PBReqPutParser_ParseValues(tok, item) == 0);
    if (!ok) {
      PBReqPutParser_SkipToNextVerb(tok);
      continue;
    }
    fuzzWriteReq_Sum += static_cast<size_t>(PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) + 1);
    if (items % 10 == 0) {
      PutRequestItem* copy = PBReqPutParser_NewRequest(fuzzWriteReq_Columns, item->Index, item->Verb, PB_ALLOC_HEAP);
      for (const PutValue* v = item->Values; copy && v; v = v->Next)
        if (v->ColumnId == 2 && v->Value.Text) PBReqPutParser_AddValueToRequest(copy, 2, PB_ALLOC_HEAP, v->Value.Text);
      if (copy) fuzzWriteReq_Sum += static_cast<size_t>(PBReqPutParser_AddDefaultValues(copy, PB_ALLOC_HEAP) + 1);
      PBReqPutParser_FreeRequest(copy, PB_ALLOC_HEAP);
    }
  }
  Tokenizer_Destroy(tok);
  return 0;
}
