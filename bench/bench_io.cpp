// The per-second IO work on full tables: 6144 IO channels of the board unit (half inputs, half
// outputs, the inputs with scaling and a formula on every eighth) and 4096 connections, 2048 from
// input IO channels into channels and 2048 from channels out to output IO channels, on a
// parameter database in a throw-away root. Measures the three transfers of a second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchBank.h"
#include "Channel.h"
#include "Connection.h"
#include "DBInterf.h"
#include "IOChannel.h"
#include "IOUnit.h"
#include "LangRes.h"
#include "PBReqCommon.h"
#include "ParBank.h"
#include "RootPath.h"
#include "Resources.h"
#include "SensorTypeDef.h"

namespace {

bool benchIO_Ready = false;

void benchIO_Setup() {
  if (benchIO_Ready) return;
  sqlite3* db = BenchBank_Open();
  Channel_Init();
  IOUnit_Init();
  SensorTypeDef_Init();
  IOChannel_Init();
  Connection_Init();
  ParBank_CheckAllTables();
  BenchBank_Exec(db, "BEGIN");
  BenchBank_Exec(db,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4096) "
               "INSERT INTO CHANNEL SELECT i, 1, 'Chn' || i, 0, '', 1, 0, 0, 0, 0, 1, 0, 2147483647, 50 FROM n");
  BenchBank_Exec(db, "INSERT INTO IOUNIT (i, Identifier, Type, Active, AccessLevel) VALUES (1, 'VandoBase30', 0, 1, 50)");
  BenchBank_Exec(db,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6144) "
               "INSERT INTO IOCHANNEL (i, Identifier, Unit, ParentIOUnit, Direction, ConnectionIO, Scale, Offset, "
               "DefaultValue, DefaultOnError, MOAllowed, MODuration, MOValue, SensorTypeDefId, ScriptFormula, "
               "AccessLevel) SELECT i, 'IOChn' || i, '', 1, i % 2, CASE WHEN i % 2 = 1 THEN i % 38 ELSE i % 20 END, "
               "2, 1, 0, 1, 1, 2147483647, 0, '', CASE WHEN i % 16 = 1 THEN 'x*0.5+3' ELSE '' END, 50 FROM n");
  // Connection c: odd IO channel 2c-1 (an input) into channel c for c <= 2048; channel c out to
  // the even IO channel 2(c-2048) (an output) above.
  BenchBank_Exec(db,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4096) "
               "INSERT INTO CONNECTION SELECT i, 'Con' || i, CASE WHEN i <= 2048 THEN 7 ELSE 1 END, "
               "CASE WHEN i <= 2048 THEN 2 * i - 1 ELSE i END, CASE WHEN i <= 2048 THEN 1 ELSE 7 END, "
               "CASE WHEN i <= 2048 THEN i ELSE 2 * (i - 2048) END, 50 FROM n");
  BenchBank_Exec(db, "COMMIT");
  ParBank_InitAllData();
  if (IOChannel_GetMaxIndex() != 6144 || Connection_GetMaxIndex() != 4096) abort();
  benchIO_Ready = true;
}

// The early step: every IO channel that feeds a connection reads and converts its input.
void BM_InputTransfer(benchmark::State& state) {
  benchIO_Setup();
  for (auto _ : state) Connection_UpdateIOChannelSources();
}
BENCHMARK(BM_InputTransfer);

// The transfer into channels, after the schedules.
void BM_ConnectionsToChannels(benchmark::State& state) {
  benchIO_Setup();
  for (auto _ : state) Connection_TransferToChannels();
}
BENCHMARK(BM_ConnectionsToChannels);

// The run of one application passes its channels on: here every channel-to-channel scan.
void BM_ConnectionsAfterOneApplication(benchmark::State& state) {
  benchIO_Setup();
  for (auto _ : state) Connection_TransferAppChannels(1);
}
BENCHMARK(BM_ConnectionsAfterOneApplication);

// The late step: outputs from their connections, then every channel not yet handled.
void BM_OutputTransfer(benchmark::State& state) {
  benchIO_Setup();
  for (auto _ : state) {
    Connection_UpdateIOChannelSources();  // the cycle flags as they are at this point of a second
    Connection_TransferToIOChannels();
  }
}
BENCHMARK(BM_OutputTransfer);

}  // namespace

BENCHMARK_MAIN();
