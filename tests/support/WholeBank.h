// A parameter bank started from the whole start list on a throw-away database: every type
// registered and its rows loaded, requests going through the real dispatcher (RequestHarness)
// as the system user. WholeBankTest is the fixture; the steps are also there one by one for
// tests that start, restart or stop the bank at moments of their own. Header-only: a test program
// that includes it links the resource types already.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Alarm.h"
#include "Channel.h"
#include "Curve.h"
#include "DBInterf.h"
#include "FileRes.h"
#include "IOChannel.h"
#include "IOUnit.h"
#include "LogValue.h"
#include "LogView.h"
#include "ModbusTcp.h"
#include "PBReqCommon.h"
#include "ParBank.h"
#include "RequestHarness.h"
#include "ResourceType.h"
#include "ResourcesConnect.h"
#include "ResourcesPending.h"
#include "Schedule.h"
#include "TestRoot.h"

namespace WholeBank {

// The types fill the bank's and the script's hooks once, as the program does at start.
inline const bool Connected = [] {
  Resources_Connect();
  return true;
}();

// An empty bank database below the root, opened; the request harness installed, the system user's
// access and the request pool made (as the program does at start-up).
inline void Open(const TestRoot& root) {
  root.write("/usr/local/var/pbank.sqlite3", "");
  ASSERT_EQ(DBInterf_Open(DBINTERF_PARBANK), 0);
  RequestHarness::Install();
  PBAccess_SetContext(PB_ACCESS_SYSTEM, 0, "en", "tester");
  ASSERT_EQ(PBReqCommon_InitPool(), 0);
}

// (Re)starts the bank from the whole start list on the open database.
inline void Start() {
  ParBank_Reset();
  ASSERT_EQ(ParBank_Init(Resources_GetStartList(), -1), 0);
}

// Stops what a started bank runs and holds: the file upkeep's, the SD card's and the Modbus TCP
// connections' threads, the write-back statements of the types that keep them open, and every instance of
// every type; then resets the bank and its hooks. The database stays open.
inline void Stop() {
  FileRes_StopUpdateThread(nullptr);
  SdCardRes_StopUpdateThread(nullptr);
  ModbusTcp_StopUpdateThread();
  for (int i = 0; i < 500 && (FileRes_IsUpdateThreadRunning() || SdCardRes_IsUpdateThreadRunning() ||
                              ModbusTcp_IsUpdateThreadRunning());
       i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Channel_Shutdown();
  Curve_Shutdown();
  Alarm_Shutdown();
  IOChannel_Shutdown();
  IOUnit_Shutdown();
  LogValue_Shutdown();
  LogViewRcpt_Shutdown();
  ScheduleRule_Shutdown();
  TimeSchedule_Shutdown();
  ShowResDef_Shutdown();
  for (int t = 0; t < ParBank_GetResourceTypeCount(); t++)
    if (const ResourceTypeDesc* d = ParBank_GetType(t); d->Slots.Free)
      for (int i = 1; i <= d->Capacity; i++)
        if (ResourceType_IndexStatus(d, i) == 0) d->Slots.Free(i);
  ParBank_Reset();
  ParBank_SetHooks(nullptr);
}

// Stop(), then the database closed.
inline void Close() {
  Stop();
  EXPECT_EQ(DBInterf_Close(DBINTERF_PARBANK), 0);
}

}  // namespace WholeBank

class WholeBankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WholeBank::Open(root));
    ASSERT_NO_FATAL_FAILURE(WholeBank::Start());
  }
  void TearDown() override { WholeBank::Close(); }
  TestRoot root;
};
