// Feeds arbitrary bytes to the read-request parser of a small type with a nested list, filters
// the instances of a parsed request in memory, and runs the value readers and LIKE on the same
// bytes. The target stands in for the bank's shared error text, the reply pool and the restore
// state the access context's module asks for; odd-sized inputs run in system mode, so that the
// secret column is parsed both ways.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "Tokenizer.h"

namespace {

char fuzzReadReq_Error[PARBANK_ERROR_TEXT_SIZE];

struct fuzzReadReq_Res {
  int32_t Index;
  int32_t Owner;
  double Level;
  const char* Name;
};
fuzzReadReq_Res fuzzReadReq_Slots[] = {
    {1, 0, 2.5, "Abc"}, {2, 1, -1.0, ""}, {3, 1, 1e300, "a\\\"b"}, {0, 0, 0, nullptr}, {5, 2, 0.0, "%_%"},
};
constexpr int fuzzReadReq_Capacity = 5;

const void* fuzzReadReq_Get(int index, int columnId, int* status) {
  *status = index > fuzzReadReq_Capacity ? 1 : 0;
  if (index < 1 || index > fuzzReadReq_Capacity) return nullptr;
  const fuzzReadReq_Res& r = fuzzReadReq_Slots[index - 1];
  if (!r.Index) return nullptr;
  switch (columnId) {
    case 1: return &r.Index;
    case 2: return &r.Owner;
    case 3: return &r.Level;
    case 4: return r.Name;
    case 5: return &r.Owner;
    case 10: return r.Name;
    default: return nullptr;
  }
}

int fuzzReadReq_Print(int, int, int, const void*, char*, size_t) { return 0; }

extern const ColumnDef fuzzReadReq_Columns[];

SubQuery* fuzzReadReq_Nested(Tokenizer* tok, int, SelectedField*) {
  return PBReqCommon_ParseSubQuery(tok, "Sub", fuzzReadReq_Columns, fuzzReadReq_Get, fuzzReadReq_Print, 1, 2);
}

const ColumnDef fuzzReadReq_Columns[] = {
    {1, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 0},
    {2, "Owner", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_MEM, nullptr, nullptr, {}, 0, 0},
    {3, "Level", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, {}, 0, 0},
    {4, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 0},
    {5, "On", PB_VK_BOOL, PB_FK_RANGE, PB_STORE_MEM, nullptr, nullptr, {}, 0, 0},
    {6, "Note", PB_VK_TEXT, PB_FK_PRESENCE, PB_STORE_DB, nullptr, nullptr, {}, 0, 0},
    {7, "Mode", PB_VK_INT, PB_FK_EQUAL, PB_STORE_DB, nullptr, nullptr, {}, 0, 0},
    {8, "Sub", PB_VK_LIST, PB_FK_EQUAL, PB_STORE_NONE, fuzzReadReq_Nested, nullptr, {}, 0, 0},
    {9, "Cnt", PB_VK_COUNT, PB_FK_EQUAL, PB_STORE_NONE, nullptr, nullptr, {}, 0, 0},
    {10, "Key", PB_VK_TEXT, PB_FK_SECRET, PB_STORE_MEM, nullptr, nullptr, {}, 0, 0},
    {},
};

size_t fuzzReadReq_Sum;  // keeps the results from being optimised away

void fuzzReadReq_Filter(const ParsedGetRequest* r) {
  int n = 0;
  if (PBReqCommon_FilterInMemory(r, fuzzReadReq_Get, &n)) fuzzReadReq_Sum += static_cast<size_t>(n);
  fuzzReadReq_Sum += static_cast<size_t>(PBReqCommon_GetConditionStorage(r) + PBReqCommon_GetFieldStorage(r));
  for (const SelectedField* f = r->Fields; f; f = f->Next)
    if (f->Sub) fuzzReadReq_Filter(f->Sub->Request);
}

}  // namespace

char* ParBank_GetErrorText() {
  fuzzReadReq_Error[0] = '\0';
  return fuzzReadReq_Error;
}

void PBReqReply_ResetOutputPool() {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The array reader reports syntax errors on standard output.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 22) return 0;  // room for the deep seeds (fuzz/deep)
  if (PBReqCommon_InitPool() != 0) return 0;
  PBReqCommon_ResetPools();
  const char* text = reinterpret_cast<const char*>(data);
  int length = static_cast<int>(size);

  Tokenizer* tok = Tokenizer_CreateFromBuff("Request", text, length);
  if (!tok) return 0;
  Tokenizer_SetBracesAsSymbols(tok);
  if (size & 1)
    PBAccess_SetSystemMode();
  else
    PBAccess_ClearSystemMode();
  if (ParsedGetRequest* r = PBReqCommon_ParseGetRequest("FUZZ", fuzzReadReq_Columns, tok)) fuzzReadReq_Filter(r);
  fuzzReadReq_Sum += strlen(fuzzReadReq_Error);

  // The value readers on the same text from its start, each after the other.
  static char buffer[PBREQCOMMON_TEXT_SIZE];
  int32_t* array = nullptr;
  int count = 0, integer = 0;
  double number = 0;
  Tokenizer_Rewind(tok);
  fuzzReadReq_Sum += static_cast<size_t>(PBReqCommon_ParseIntegerArray(tok, &array, &count, 256));
  Tokenizer_Rewind(tok);
  fuzzReadReq_Sum += static_cast<size_t>(PBReqCommon_ParseDouble(tok, &number));
  Tokenizer_Rewind(tok);
  fuzzReadReq_Sum += static_cast<size_t>(PBReqCommon_ParseString(tok, buffer, sizeof buffer));
  Tokenizer_Rewind(tok);
  fuzzReadReq_Sum += static_cast<size_t>(PBReqCommon_ParseInteger(tok, &integer));
  Tokenizer_Destroy(tok);

  // LIKE: the text before the first line feed against the pattern after it.
  std::string all(text, size);
  size_t cut = all.find('\n');
  if (cut != std::string::npos)
    fuzzReadReq_Sum += static_cast<size_t>(PBReqCommon_Like(all.substr(0, cut).c_str(), all.c_str() + cut + 1));
  return 0;
}
