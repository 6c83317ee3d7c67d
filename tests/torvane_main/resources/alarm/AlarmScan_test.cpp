// The once-a-second scan of the alarm table, driven scan by scan with an injected clock: the
// conditions with their hysteresis, the filters, the state machines of the application alarm
// types and the event types, acknowledgement, block bits, and what goes to the alarm log.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "Alarm.h"

namespace {

time_t scanNow = 1000;
std::vector<int> logged;  // status words of the entries, in order
bool logRefuses = false;
std::map<int, double> channelValues;

time_t testNow() { return scanNow; }
int testLog(int, const char*, const char*, const char*, int status) {
  if (logRefuses) return 0;
  logged.push_back(status);
  return 1;
}
double testChannel(int channel) {
  auto it = channelValues.find(channel);
  return it == channelValues.end() ? NAN : it->second;
}

class AlarmScan : public ::testing::Test {
 protected:
  void SetUp() override {
    Alarm_FreeAll();
    AlarmServices s{};
    s.Now = testNow;
    s.AddAlarmEntry = testLog;
    Alarm_SetServices(&s);
    logged.clear();
    logRefuses = false;
    channelValues.clear();
    scanNow = 1000;
  }
  void TearDown() override {
    Alarm_FreeAll();
    Alarm_SetServices(nullptr);
  }
  // An application alarm on channel 7 (row 65) or an event (row 1).
  Alarm* make(int index, int type, int cond = 0, double l1 = 10, double hyst = 0) {
    Alarm* a = alarm_GetOrAllocSlot(index);
    a->AppIndex = index <= ALARM_EVENTS ? 1 : 3;
    a->ParentChn = index <= ALARM_EVENTS ? 0 : 7;
    a->AlarmType = type;
    a->CondType = cond;
    a->Limit1 = l1;
    a->Hysteresis = hyst;
    a->AlarmPrio = 1;
    return a;
  }
  // One scan with the channel at x; gives Value after it.
  double scan(double x) {
    channelValues[7] = x;
    scanNow++;
    Alarm_Scan(testChannel, 0);
    return Alarm_Get(65)->Value;
  }
};

TEST_F(AlarmScan, ConditionsWithAndWithoutHysteresis) {
  struct Case {
    int cond;
    double l1, l2, h, active, x;
    int expected;
  } cases[] = {
      {0, 10, 0, 2, 0, 11, 1}, {0, 10, 0, 2, 0, 9, 0},    {0, 10, 0, 2, 1, 9, 1},     {0, 10, 0, 2, 1, 8, 0},
      {1, 10, 0, 2, 0, 9, 1},  {1, 10, 0, 2, 1, 11, 1},   {1, 10, 0, 2, 1, 12, 0},    {2, 10, 0, 0, 0, -11, 1},
      {2, 10, 0, 2, 1, -9, 1}, {3, 10, 0, 0, 0, -9, 1},   {3, 10, 0, 2, 1, -11, 1},   {4, 0, 10, 0, 0, 5, 1},
      {4, 0, 10, 0, 0, 10, 0}, {4, 0, 10, 2, 1, 11, 1},   {5, 0, 10, 0, 0, 5, 0},     {5, 0, 10, 0, 0, -1, 1},
      {5, 0, 10, 2, 1, 1, 1},  {6, 10, 0, 0, 0, 10, 1},   {6, 10, 0, 0, 0, 10.0001, 0}, {6, 10, 0, 1, 1, 10.9, 1},
      {9, 10, 0, 0, 1, -50, 1}, {9, 10, 0, 0, 0, 50, 0},  // unknown kinds keep the state
  };
  for (const Case& c : cases) {
    Alarm a{};
    a.CondType = c.cond;
    a.Limit1 = c.l1;
    a.Limit2 = c.l2;
    a.Hysteresis = c.h;
    a.Value = c.active;
    EXPECT_EQ(alarm_CheckCondition(&a, c.x), c.expected)
        << "cond " << c.cond << " active " << c.active << " x " << c.x;
  }
}

TEST_F(AlarmScan, HysteresisKeepsTheAlarmOnUntilTheWidenedLimit) {
  make(65, 0, 0, 10, 2);
  std::vector<double> got;
  for (double x : {11.0, 9.0, 8.0}) got.push_back(scan(x));
  EXPECT_EQ(got, (std::vector<double>{1, 1, 0}));
  // AlarmType 0 logs the on (base | active | 4) and the off (base | 2).
  int base = (0 << 13) | (1 << 5);
  EXPECT_EQ(logged, (std::vector<int>{base | 5, base | 2}));
}

TEST_F(AlarmScan, FiltersChangeTheStateAtScanNPlusOne) {
  Alarm* a = make(65, 0);
  a->FilterOn = 3;
  a->FilterOff = 1;
  std::string trace;
  for (double x : {11.0, 11.0, 0.0, 11.0, 11.0, 11.0, 11.0, 0.0, 0.0})
    trace += std::to_string(static_cast<int>(scan(x)));
  // A false scan in between starts the on-count again; off at the second false scan.
  EXPECT_EQ(trace, "000000110");
}

TEST_F(AlarmScan, TypeOneWaitsForItsAcknowledgement) {
  Alarm* a = make(65, 1);
  EXPECT_EQ(scan(11), 1);
  EXPECT_EQ(a->ExpectAck, 1);
  EXPECT_EQ(scan(0), 1);  // the condition went, no acknowledgement yet
  EXPECT_EQ(a->State, 0x40004);
  EXPECT_EQ(scan(0), 1);
  EXPECT_EQ(Alarm_GetStatusCount(7), 1);
  EXPECT_EQ(Alarm_Acknowledge(65, "", 0), 1);
  EXPECT_STREQ(a->AckSign, "?");
  EXPECT_EQ(Alarm_Acknowledge(65, "x", 0), 0);  // twice: nothing
  EXPECT_EQ(scan(0), 0);
  EXPECT_EQ(a->ExpectAck, 0);
  // On, then one entry for the off and the acknowledgement together (8, active bit 0).
  int base = (1 << 13) | (1 << 5);
  EXPECT_EQ(logged, (std::vector<int>{base | 5, base | 8}));
}

TEST_F(AlarmScan, TypeOneAcknowledgedWhileActiveLogsSixAndThenTheOff) {
  make(65, 1);
  scan(11);
  Alarm_Acknowledge(65, "ok", 0);
  scan(11);
  scan(0);
  int base = (1 << 13) | (1 << 5);
  EXPECT_EQ(logged, (std::vector<int>{base | 5, base | 7, base | 2}));
}

TEST_F(AlarmScan, TypeOneReturningConditionCancelsTheAcknowledgementAfterTheOnFilter) {
  Alarm* a = make(65, 1);
  a->FilterOn = 1;
  scan(11);
  scan(11);  // on at the second scan
  ASSERT_EQ(a->Value, 1);
  int time = a->AlarmTime;
  scan(0);  // waiting for the acknowledgement
  ASSERT_EQ(a->State, 0x40004);
  Alarm_Acknowledge(65, "s", 0);
  scan(11);  // the condition is back before the alarm could go off
  EXPECT_EQ(a->State & 0xFFFF, 2);
  EXPECT_EQ(a->Value, 1);
  scan(11);
  EXPECT_EQ(a->IsAck, 0);  // re-armed: the acknowledgement no longer counts
  EXPECT_EQ(a->AlarmTime, time);
  EXPECT_EQ(a->Value, 1);
}

TEST_F(AlarmScan, TypeTwoGoesOffWithTheConditionAndTakesTheAckAtTheNextScan) {
  Alarm* a = make(65, 2);
  scan(11);
  Alarm_Acknowledge(65, "s", 0);
  scan(11);
  EXPECT_EQ(a->ExpectAck, 0);
  EXPECT_EQ(a->Value, 1);
  scan(0);
  EXPECT_EQ(a->Value, 0);
  // An unacknowledged episode goes off as well.
  scan(11);
  EXPECT_EQ(a->ExpectAck, 1);
  EXPECT_EQ(scan(0), 0);
  int base = (2 << 13) | (1 << 5);
  EXPECT_EQ(logged, (std::vector<int>{base | 5, base | 9, base | 2, base | 5, base | 2}));
}

TEST_F(AlarmScan, BlockedAlarmsAreNotEvaluatedAndRestartTheirFilter) {
  Alarm* a = make(65, 0);
  a->FilterOn = 1;
  scan(11);
  Alarm_SetUserBlocked(65, 1);
  EXPECT_EQ(scan(11), 0);
  EXPECT_EQ(scan(11), 0);
  Alarm_SetUserBlocked(65, 0);
  EXPECT_EQ(scan(11), 0);  // the count starts again from 0
  EXPECT_EQ(scan(11), 1);
  // A first block switches an active type 0 alarm off at once; a type 1 alarm stays active.
  Alarm_SetBlockedBits(65, ALARM_BLOCK_SCRIPT);
  EXPECT_EQ(a->Value, 0);
  EXPECT_EQ(a->PrevValue, 1);
  Alarm* b = make(66, 1);
  b->Value = 1;
  Alarm_SetBlockedBits(66, ALARM_BLOCK_USER);
  EXPECT_EQ(b->Value, 1);
}

TEST_F(AlarmScan, BlockBitsOfScriptApplicationAndConfiguration) {
  make(65, 0);
  Alarm_SetUserBlocked(65, 1);
  Alarm_SetAppBlocked(65, 1);
  Alarm_SetScriptBlocked(65, 1);
  Alarm_SetScriptBlocked(65, 0);
  EXPECT_EQ(Alarm_Get(65)->Blocked, ALARM_BLOCK_USER | ALARM_BLOCK_APP);
  Alarm_SetAppBlocked(65, 0);  // unblocking the application clears every bit
  EXPECT_EQ(Alarm_Get(65)->Blocked, 0);
  EXPECT_EQ(Alarm_SetScriptBlocked(5, 1), 0);  // events have no script block
}

TEST_F(AlarmScan, EventsSetAndClearedBetweenTwoScans) {
  for (int type : {3, 4, 5}) {
    SCOPED_TRACE(type);
    Alarm_FreeAll();
    Alarm* e = make(1, type);
    EXPECT_EQ(Alarm_RequestEventState(1, 0), 0);  // off while off: nothing to request
    EXPECT_EQ(Alarm_RequestEventState(1, 1), 1);
    EXPECT_EQ(Alarm_RequestEventState(1, 0), 1);
    Alarm_Scan(testChannel, 1);
    EXPECT_EQ(e->Value, 1);
    Alarm_Scan(testChannel, 1);
    EXPECT_EQ(e->Value, type == 5 ? 1 : 0);
    if (type == 5) {
      EXPECT_EQ(Alarm_Acknowledge(1, "s", 0), 1);
      Alarm_Scan(testChannel, 1);
      EXPECT_EQ(e->Value, 0);
    }
  }
}

TEST_F(AlarmScan, ErrorModeStepsEventsOnly) {
  make(65, 0);
  make(1, 3);
  Alarm_RequestEventState(1, 1);
  channelValues[7] = 11;
  Alarm_Scan(testChannel, 1);
  EXPECT_EQ(Alarm_Get(1)->Value, 1);
  EXPECT_EQ(Alarm_Get(65)->Value, 0);
  EXPECT_EQ(Alarm_GetStatusCount(3), 1);
  EXPECT_EQ(Alarm_GetStatusCount(2), 0);
}

TEST_F(AlarmScan, RefusedLogEntriesAreOfferedAgain) {
  make(65, 0);
  logRefuses = true;
  scan(11);
  EXPECT_TRUE(logged.empty());
  logRefuses = false;
  scan(11);
  int base = (0 << 13) | (1 << 5);
  EXPECT_EQ(logged, (std::vector<int>{base | 5}));
}

TEST_F(AlarmScan, PriorityClassesAndSelection) {
  EXPECT_EQ(Alarm_PrioMaskToClass(0x4000000), 27);
  EXPECT_EQ(Alarm_PrioMaskToClass(0x8000000), 28);
  EXPECT_EQ(Alarm_PrioMaskToClass(0x3), 1);
  EXPECT_EQ(Alarm_PrioMaskToClass(0), 0);
  EXPECT_EQ(Alarm_PrioMaskToClass(0x10000000), 29);
  make(65, 0)->AlarmPrio = 1;
  make(66, 0)->AlarmPrio = 2;
  make(1, 3)->AlarmPrio = ALARM_PRIO_EVENTS;
  EXPECT_EQ(Alarm_CountByPrioMask(3, 3), 2);
  EXPECT_EQ(Alarm_CountByPrioMask(1 | ALARM_PRIO_EVENTS, 3), 1);  // the event bit selects events only
  int32_t list[4];
  EXPECT_EQ(Alarm_CollectByPrioMask(3, 3, list), 2);
  EXPECT_EQ(list[0], 65);
  EXPECT_EQ(list[1], 66);
  EXPECT_EQ(alarm_Free(1), -2);
}

}  // namespace
