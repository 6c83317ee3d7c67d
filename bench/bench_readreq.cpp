// Parse time of read requests as a type's read handler sees them: pools emptied, a tokenizer over
// the request text, the parse against a channel-like column table.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "PBReqCommon.h"
#include "Tokenizer.h"

namespace {

// Seventeen columns closed by an empty entry. They mix int, text, language-string, double, bool
// and count values with ordered, text, equality and reference filter kinds, so the requests below
// can name columns of every kind listed here.
const ColumnDef benchReadReq_Columns[] = {
    {1, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 1},
    {2, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 0},
    {3, "NAME", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr, nullptr, {}, 0, 4},
    {4, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 1},
    {5, "Value", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, {}, 0, 0},
    {6, "Unit", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 1},
    {7, "Status", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, {}, 0, 0},
    {8, "AppIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 0x40000001},
    {9, "ParentChn", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 0x40000001},
    {10, "Decimals", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 1},
    {11, "Min", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 1},
    {12, "Max", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 1},
    {13, "Hidden", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 1},
    {14, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 1},
    {15, "WAccess", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 1},
    {16, "Cnt", PB_VK_COUNT, PB_FK_EQUAL, PB_STORE_NONE, nullptr, nullptr, {}, 0, 0},
    {17, "Flags", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 1},
    {},
};

// The pools are set up once per benchmark and reset at the top of each iteration, so the previous
// parse's result is dropped rather than freed and each pass starts from empty pools. The tokenizer
// is made and destroyed inside the loop, so its cost is counted too.
void benchReadReq_Parse(benchmark::State& state, const char* text) {
  PBReqCommon_InitPool();
  int length = static_cast<int>(strlen(text));
  for (auto _ : state) {
    PBReqCommon_ResetPools();
    Tokenizer* tok = Tokenizer_CreateFromBuff("Request", text, length);
    // Braces become symbol tokens, so the parser sees the opening and closing braces around the
    // column list.
    Tokenizer_SetBracesAsSymbols(tok);
    ParsedGetRequest* r = PBReqCommon_ParseGetRequest("CHANNEL", benchReadReq_Columns, tok);
    if (!r) state.SkipWithError("request refused");
    benchmark::DoNotOptimize(r);
    Tokenizer_Destroy(tok);
  }
}

// What the web interface asks for a channel list page.
void BM_ParseTypicalRead(benchmark::State& state) {
  // A range filter on i, plain columns, a list filter on AppIndex, a boolean filter on Hidden and
  // an upper bound on AccessLevel.
  benchReadReq_Parse(state, "CHANNEL{i>0;Name;Identifier;Value;Unit;Status;Decimals;*AppIndex=[1,2,3];"
                            "*Hidden FALSE;AccessLevel<=100;}");
}
BENCHMARK(BM_ParseTypicalRead);

void BM_ParseWideRead(benchmark::State& state) {
  // Wider: BETWEEN, LIKE with a wildcard, the language-string column, an excluding list and bounds
  // in exponent notation, over most of the table's columns.
  benchReadReq_Parse(state, "CHANNEL{i=BETWEEN(1,4096);Name LIKE \"Supply air%\";Identifier;NAME;Value;Unit;"
                            "Status;AppIndex;ParentChn<>[0];Decimals;Min>=-1e3;Max<=1e3;Hidden;AccessLevel;"
                            "WAccess;Flags;}");
}
BENCHMARK(BM_ParseWideRead);

}  // namespace

BENCHMARK_MAIN();
