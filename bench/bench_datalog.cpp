// The data log's write and read paths: a second of 4096 logged values written as one batch
// (one row per block) against the same rows through a plain prepared insert in one run, and the
// rows per second of a 100-id read.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DBInterf.h"
#include "DLDBHandler.h"
#include "DLUpdateHandler.h"
#include "PairedRatio.h"
#include "RootPath.h"
#include "TimeUtil.h"

namespace {

constexpr int benchIds = 4096;
int64_t benchNow = 1700000000;
// The data log's wall clock; the monotonic one stays real.
int benchClock(clockid_t clock, timespec* t) {
  if (clock != CLOCK_REALTIME) return clock_gettime(clock, t);
  *t = {static_cast<time_t>(benchNow), 0};
  return 0;
}

struct BenchLog {
  std::string root;
  sqlite3* db = nullptr;
  char busy = 0;
  BenchLog() {
    char tmpl[] = "/tmp/tvb.XXXXXX";
    root = mkdtemp(tmpl);
    setenv("TORVANE_ROOT", root.c_str(), 1);
    RootPath_Reload();
    std::filesystem::create_directories(root + "/usr/local/var");
    TimeUtil_SetClock(benchClock);
    if (DLUpdateHandler_Init(&busy) != 0) abort();
    db = DBInterf_GetDb(DBINTERF_DATALOG_WRITE);
    // 4096 one-second values in 205 blocks of 20 columns, bound in one go.
    DBInterf_Exec(db, "BEGIN");
    for (int id = 1; id <= benchIds; id++) {
      int block = (id - 1) / 20 + 1, column = (id - 1) % 20 + 1;
      char sql[200];
      if (column == 1) {
        snprintf(sql, sizeof sql, "INSERT INTO block VALUES (1, %d, 1, 0, 20)", block);
        DBInterf_Exec(db, sql);
      }
      snprintf(sql, sizeof sql, "INSERT INTO binding VALUES (%d, 1, %d, %d, 0, 0)", id, block, column);
      DBInterf_Exec(db, sql);
    }
    std::string raw = "CREATE TABLE raw_log (logstamp INTEGER PRIMARY KEY";
    for (int c = 1; c <= 20; c++) raw += ", col" + std::to_string(c);
    DBInterf_Exec(db, (raw + ")").c_str());
    DBInterf_Exec(db, "COMMIT");
    DLDBHandler_LoadBindings(db);
  }
  ~BenchLog() {
    DLUpdateHandler_Destroy();
    std::filesystem::remove_all(root);
  }
};

BenchLog& Log() {
  static BenchLog log;
  return log;
}

std::vector<DataLogValue> Second(int64_t t) {
  std::vector<DataLogValue> v(benchIds);
  for (int i = 0; i < benchIds; i++) v[static_cast<size_t>(i)] = {static_cast<uint32_t>(i + 1), t * 0.001 + i};
  return v;
}

// Our path: one batch of the second, committed at the next second's upkeep as on the board.
void WriteSecond() {
  BenchLog& log = Log();
  benchNow++;
  DLDBHandler_SetCurrentTime(benchNow);
  std::vector<DataLogValue> v = Second(benchNow);
  DLDBHandler_InsertValues(log.db, static_cast<int>(benchNow), benchIds, v.data());
}

// The reference: the same 205 rows of 20 doubles through one prepared insert, one commit per second.
sqlite3_stmt* rawInsert = nullptr;
int64_t rawNow = 0;
void RawSecond() {
  BenchLog& log = Log();
  if (!rawInsert) {
    std::string sql = "INSERT INTO raw_log VALUES (?1";
    for (int c = 2; c <= 21; c++) sql += ", ?" + std::to_string(c);
    sqlite3_prepare_v2(log.db, (sql + ")").c_str(), -1, &rawInsert, nullptr);
  }
  rawNow++;
  std::vector<DataLogValue> v = Second(rawNow);
  DBInterf_Commit(log.db);
  DBInterf_BeginTransaction(log.db);
  for (int block = 0; block < (benchIds + 19) / 20; block++) {
    sqlite3_reset(rawInsert);
    sqlite3_bind_int64(rawInsert, 1, (static_cast<int64_t>(block + 1) << 32) + 100000 + rawNow);
    for (int c = 0; c < 20 && block * 20 + c < benchIds; c++)
      sqlite3_bind_double(rawInsert, c + 2, v[static_cast<size_t>(block * 20 + c)].value);
    sqlite3_step(rawInsert);
  }
}

void BM_InsertValues4096(benchmark::State& state) {
  for (auto _ : state) WriteSecond();
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * benchIds,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertValues4096)->Unit(benchmark::kMillisecond);

void BM_RawPreparedInsert4096(benchmark::State& state) {
  for (auto _ : state) RawSecond();
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * benchIds,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawPreparedInsert4096)->Unit(benchmark::kMillisecond);

// Every row of 100 ids (5 blocks) over the seconds written so far, as table text, pass by pass.
void BM_Read100Ids(benchmark::State& state) {
  BenchLog& log = Log();
  for (int i = 0; i < 600; i++) WriteSecond();
  DBInterf_Commit(log.db);
  auto r = std::make_unique<GetLogsRequest>();
  std::vector<char> buffer(50000);
  double rows = 0;
  for (auto _ : state) {
    DLDBHandler_InitGetLogs(r.get(), 0, 0, 2147483647);
    for (int id = 1; id <= 100; id++) DLDBHandler_AddGetLogsId(r.get(), id);
    r->json = 0;
    for (;;) {
      uint32_t before = r->rows_emitted;
      DLDBHandler_GetLogs(log.db, buffer.data(), static_cast<unsigned>(buffer.size()), r.get());
      if (r->rows_emitted == before || r->last >= r->to) break;
      DLDBHandler_ContinueGetLogs(r.get());
    }
    rows += r->rows_emitted;
    DLDBHandler_FinalizeGetLogs(r.get());
  }
  state.counters["rows/s"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Read100Ids)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("TORVANE_RT", "0", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PairedRatio::Options o;
  o.Rounds = 30;
  PairedRatio::Compare("datalog_insert_4096", "one second of 4096 values; time(ours) / time(raw prepared insert)",
                       [] { WriteSecond(); }, [] { RawSecond(); }, o);
  sqlite3_finalize(rawInsert);
  benchmark::Shutdown();
  return 0;
}
