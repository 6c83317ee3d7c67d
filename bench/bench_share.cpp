// The share documents at a share's full size: 512 entries (the SHAREREF capacity) written as the
// TorvaneShare text and as SenML, and read back key by key as an importing controller does.
// Reported per document; divide by 512 for one value. bench/share_senml.py compares the SenML
// writer with Python's json on the same values (the --senml-rounds mode below).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ShareFormat.h"

namespace {

constexpr int benchShare_Entries = 512;

struct BenchShareData {
  std::vector<std::string> names, units;
  std::vector<ShareEntry> entries;
  BenchShareData() {
    for (int i = 0; i < benchShare_Entries; i++) {
      names.push_back("Value" + std::to_string(i));
      units.push_back(i % 2 ? "kW" : "\xc2\xb0" "C");
    }
    for (int i = 0; i < benchShare_Entries; i++)
      entries.push_back({names[i].c_str(), ShareEntryKind::Measured, 20.0 + i * 0.125, units[i].c_str()});
  }
};
const BenchShareData& benchShare_Data() {
  static const BenchShareData d;
  return d;
}

char benchShare_Buffer[SHARE_BUFFER_SIZE];

size_t benchShare_Text() {
  ShareText out(benchShare_Buffer, sizeof benchShare_Buffer);
  ShareFormat_TextBegin(&out, ShareHead{196609, "192.168.1.20", "Plant", "Street 1"});
  for (const ShareEntry& e : benchShare_Data().entries) ShareFormat_TextEntry(&out, e);
  ShareFormat_TextEnd(&out);
  return out.Length;
}

size_t benchShare_Json() {
  ShareText out(benchShare_Buffer, sizeof benchShare_Buffer);
  ShareFormat_JsonBegin(&out, 1700000000);
  bool first = true;
  for (const ShareEntry& e : benchShare_Data().entries) {
    ShareFormat_JsonEntry(&out, e, first);
    first = false;
  }
  ShareFormat_JsonEnd(&out, "Plant");
  return out.Length;
}

void BM_ShareWriteText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(benchShare_Text());
  state.SetItemsProcessed(state.iterations() * benchShare_Entries);
}
BENCHMARK(BM_ShareWriteText);

void BM_ShareWriteSenML(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(benchShare_Json());
  state.SetItemsProcessed(state.iterations() * benchShare_Entries);
}
BENCHMARK(BM_ShareWriteSenML);

// An import reads every key in share order from a fetched document.
template <bool Json>
void BM_ShareRead(benchmark::State& state) {
  std::string doc(benchShare_Buffer, Json ? benchShare_Json() : benchShare_Text());
  for (auto _ : state) {
    ShareReader reader;
    if ((Json ? reader.OpenJson(doc.c_str()) : reader.OpenText(doc.c_str())) != ShareReadError::None) {
      state.SkipWithError("document refused");
      break;
    }
    double sum = 0;
    for (const std::string& name : benchShare_Data().names) {
      double v = 0;
      reader.Find(name.c_str(), &v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * benchShare_Entries);
}
BENCHMARK(BM_ShareRead<false>)->Name("BM_ShareReadText");
BENCHMARK(BM_ShareRead<true>)->Name("BM_ShareReadSenML");

}  // namespace

// With --senml-rounds the program serves bench/share_senml.py: for each count k read from standard
// input it writes the SenML document k times and prints the nanoseconds per document.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--senml-rounds") {
    long k = 0;
    while (scanf("%ld", &k) == 1 && k > 0) {
      auto t0 = std::chrono::steady_clock::now();
      for (long i = 0; i < k; i++) benchmark::DoNotOptimize(benchShare_Json());
      auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      printf("%.1f\n", ns / static_cast<double>(k));
      fflush(stdout);
    }
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--senml-document") {
    fwrite(benchShare_Buffer, 1, benchShare_Json(), stdout);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
