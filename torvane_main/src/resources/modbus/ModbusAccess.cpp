// The register map of the Modbus slave. Two ordered lists, registers (map 1) and coils (map 2),
// are built from the map entries; a sub-map entry inserts another map's entries at its offset.
// A read or write walks its list from the head in address order, reads or writes the bound
// resource fields through their owners' getters and setters, and converts between the
// resources' doubles and the bytes of the entry's data kind.
//
// The lists, the scratch buffer and the schedule-rule records are unguarded: everything here
// runs on the application-motor thread.
#include "ModbusAccess.h"

#include <cmath>
#include <cstring>

#include "Alarm.h"
#include "AlarmGroup.h"
#include "Calendar.h"
#include "Channel.h"
#include "Curve.h"
#include "GfbiTelegram.h"
#include "IOChannel.h"
#include "Log.h"
#include "ModbusMaps.h"
#include "Schedule.h"

namespace {

// Upper bound on the entries one list walk visits and on the links one insertion follows, so a
// list that loops back on itself cannot hang the thread.
constexpr int modbusMaxSteps = 4096;

// Heads of the register and coil lists, ordered by RegOffset and rebuilt by
// Modbus_GenerateMapping; a null head makes every read or write of that kind return 0.
ModbusMapObj* modbusRegList = nullptr;
ModbusMapObj* modbusCoilList = nullptr;
// Holds a read's encoded elements before they are copied out, and a coil write's expanded bits
// while it is walked.
uint8_t modbusScratch[MODBUS_SCRATCH_SIZE];

// One schedule rule touched by a write request.
struct ModbusRuleWrite {
  // Schedule rule index this record collects for; a write request keeps at most one record per
  // rule.
  int32_t Index;
  // Start as it was when the record was made, with seconds zeroed; a date part that is not written
  // keeps this value.
  Calendar_DateTime HeldStart;
  int32_t StartYear, StartMonth, StartDay, StartHour, StartMinute;
  Calendar_DateTime HeldEnd;
  int32_t EndYear, EndMonth, EndDay, EndHour, EndMinute;
  int32_t WeekDays;
  // Index 4 holds the total in seconds, which stays as captured unless one of parts 0-3 is
  // written.
  int32_t Period[5];    // days, hours, minutes, seconds, total
  int32_t Duration[5];
  int32_t Delay[5];
  // Written fields: 0x1-0x10 start year, month, day, hour, minute; 0x20-0x200 the same for end;
  // 0x400 weekdays; 0x800<<n, 0x8000<<n and 0x80000<<n for part n of period, duration and delay.
  uint32_t Changed;
};
ModbusRuleWrite modbusRules[MODBUS_MAX_RULE_RECORDS];
// Reset at the start of every write and again after the records are applied.
int modbusRuleCount = 0;

// Data kinds: the field-bus language's, decoded here in the same layouts as they are encoded.
int modbusKindSize(int kind) { return GFBI_Data_GetTypeSize(kind); }

// Byte a of the lambda is least significant. For GFBI_BSWORD32 the bytes 12 34 56 78 give
// 0x56781234: the low register comes first and each register is big-endian. Other kinds go to the
// field-bus library.
double modbusDecode(int kind, const uint8_t* p) {
  auto u32 = [&](int a, int b, int c, int d) {
    return static_cast<uint32_t>(p[a]) | static_cast<uint32_t>(p[b]) << 8 | static_cast<uint32_t>(p[c]) << 16 |
           static_cast<uint32_t>(p[d]) << 24;
  };
  switch (kind) {
    case GFBI_BSWORD32: return u32(1, 0, 3, 2);
    case GFBI_WSWORD32: return u32(2, 3, 0, 1);
    case GFBI_BSINT32: return static_cast<int32_t>(u32(1, 0, 3, 2));
    case GFBI_WSINT32: return static_cast<int32_t>(u32(2, 3, 0, 1));
    default: return GFBI_Data_GetBufferValue(kind, p);
  }
}

// Uses the same byte orders as modbusDecode, so decoding an encoded value gives back the rounded
// value. Here sat rounds to nearest, saturates to the kind's range and maps NaN to 0. Examples:
// 3e9 as GFBI_BSINT32 gives 2147483647, and -5.4 as GFBI_BSWORD32 gives 0.
void modbusEncode(int kind, uint8_t* p, double v) {
  auto put = [&](uint32_t x, int a, int b, int c, int d) {
    p[a] = static_cast<uint8_t>(x);
    p[b] = static_cast<uint8_t>(x >> 8);
    p[c] = static_cast<uint8_t>(x >> 16);
    p[d] = static_cast<uint8_t>(x >> 24);
  };
  auto sat = [&](bool isSigned) -> uint32_t {
    double r = std::round(v);
    if (std::isnan(r)) return 0;
    if (isSigned) return static_cast<uint32_t>(static_cast<int32_t>(std::fmax(-2147483648.0, std::fmin(2147483647.0, r))));
    return static_cast<uint32_t>(std::fmax(0.0, std::fmin(4294967295.0, r)));
  };
  switch (kind) {
    case GFBI_BSWORD32: put(sat(false), 1, 0, 3, 2); break;
    case GFBI_WSWORD32: put(sat(false), 2, 3, 0, 1); break;
    case GFBI_BSINT32: put(sat(true), 1, 0, 3, 2); break;
    case GFBI_WSINT32: put(sat(true), 2, 3, 0, 1); break;
    default: GFBI_Data_SetBufferValue(kind, p, v); break;
  }
}

// Registers an element of k bytes takes, rounded up: 1 or 2 bytes give 1 register, 4 bytes give 2,
// 8 bytes give 4.
int modbusRegs(int k) { return (k + 1) / 2; }

// ------------------------------------------------------------------------------------------------
// Lists

int Modbus_BuildMapList(ModbusMapObj** head, int map, int base, int depth) {
  // Builds one map's list by recursion: a sub-map entry's own map is built onto its SubList. A
  // base above 65534 or nesting deeper than MODBUS_MAX_MAP_DEPTH fails the whole build, and any
  // failure deeper down is passed back up.
  if (base > 65534 || depth > MODBUS_MAX_MAP_DEPTH) return -1;
  // Scans every entry slot. Only entries of this map with ReadWrite above 0 are placed, so
  // disabled entries take no addresses.
  for (int i = 1; i <= MODBUSMAPOBJ_CAPACITY; i++) {
    ModbusMapObj* e = ModbusMapObj_Get(i);
    if (!e || e->MapIndex != map || e->ReadWrite <= 0) continue;
    // An entry already placed (a map inserted twice) keeps its first place.
    if (e->RegAbsAddr != MODBUSMAPOBJ_NO_ADDRESS) continue;
    // A sub-map's entries are placed relative to the sub-map entry's own address. With base 1000,
    // a sub-map at offset 20 lands at 1020 and its child at offset 5 at 1025.
    e->RegAbsAddr = base + e->RegOffset;
    // The list is ordered by RegOffset; all entries of one map share the same base, so this is
    // also address order.
    Modbus_InsertObj(head, e);
    if (e->ResType == MODBUS_RES_SUBMAP) {
      int rc = Modbus_BuildMapList(&e->SubList, e->ResIndex, e->RegAbsAddr, depth + 1);
      if (rc < 0) return rc;
    }
  }
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Resource fields

int32_t modbusFloor(double v) {
  // Floors, then saturates to the int32 range; NaN gives 0. modbusRoundInt below does the same but
  // rounds to nearest.
  double f = std::floor(v);
  if (std::isnan(f)) return 0;
  return static_cast<int32_t>(std::fmax(-2147483648.0, std::fmin(2147483647.0, f)));
}
int32_t modbusRoundInt(double v) {
  double f = std::round(v);
  if (std::isnan(f)) return 0;
  return static_cast<int32_t>(std::fmax(-2147483648.0, std::fmin(2147483647.0, f)));
}

// A channel with Validation set accepts only values within LowLimit..HighLimit, ends included.
bool modbusChannelAccepts(const Channel* c, double v) {
  return !c->Validation || (v >= c->LowLimit && v <= c->HighLimit);
}

// Gives the 1-based position of the lowest set bit among bits 0-25: 0 for an empty mask, and 27
// when only bits 26-31 are set. Example: 0x14 gives 3.
int modbusPrioNumber(uint32_t mask) {
  if (!mask) return 0;
  for (int n = 1; n <= 26; n++)
    if (mask & (1u << (n - 1))) return n;
  return 27;
}

// Start or end time read back: hour and minute, with 23:59:59 as 24:00 and hh:59:59 as hh:60.
void modbusRuleTime(const Calendar_DateTime& t, int* hour, int* minute) {
  *hour = t.hour;
  *minute = t.minute;
  // This is the inverse of modbusClampTime. Examples: 23:59:59 reads as 24:00, 10:59:59 as 10:60,
  // and 10:59:00 as 10:59.
  if (t.minute == 59 && t.second == 59) {
    if (t.hour == 23) {
      *hour = 24;
      *minute = 0;
    } else {
      *minute = 60;
    }
  }
}

// Several sub-type numbers read the same field. Sub 64 packs a status word: bit 15 is set when
// Status is nonzero, bit 14 when ActiveState is 0, bit 4 when Activate is 0, and the low three
// bits hold Type.
double modbusRuleRead(const ScheduleRule* r, int sub) {
  int h, m;
  auto split = [](int32_t s, int part) {
    switch (part) {
      // Example: 90061 seconds splits into 1 day, 1 hour, 1 minute, 1 second.
      case 0: return s / 86400;
      case 1: return s % 86400 / 3600;
      case 2: return s % 3600 / 60;
      default: return s % 60;
    }
  };
  switch (sub) {
    case 64:
      return (r->Status ? 0x8000 : 0) | (r->ActiveState == 0 ? 0x4000 : 0) | (r->Activate == 0 ? 0x10 : 0) |
             (r->Type & 7);
    case 65: return r->WeekDays;
    case 66: case 73: case 81: case 88: modbusRuleTime(r->Start, &h, &m); return h;
    case 67: case 74: case 82: case 89: modbusRuleTime(r->Start, &h, &m); return m;
    case 68: case 78: case 84: case 92: modbusRuleTime(r->End, &h, &m); return h;
    case 69: case 79: case 85: case 93: modbusRuleTime(r->End, &h, &m); return m;
    case 70: return r->Start.year;
    case 71: case 86: return r->Start.month;
    case 72: case 80: case 87: return r->Start.day;
    case 75: return r->End.year;
    case 76: case 90: return r->End.month;
    case 77: case 83: case 91: return r->End.day;
    // Packs a time as hhmm, so 14:30 gives 1430 and 23:59:59 gives 2400.
    case 128: case 130: case 132: case 134: modbusRuleTime(r->Start, &h, &m); return h * 100 + m;
    case 129: case 131: case 133: case 135: modbusRuleTime(r->End, &h, &m); return h * 100 + m;
    case 96: case 97: case 98: case 99: return split(r->PeriodTime, sub - 96);
    case 100: case 101: case 102: case 103: return split(r->Duration, sub - 100);
    case 104: case 105: case 106: case 107: return split(r->Delay, sub - 104);
    default: return 0;
  }
}

// Parts 0-3 plus the total in index 4, so modbusApplyPeriod can total the parts again after any
// one of them is written.
void modbusSplitInto(int32_t total, int32_t* parts) {
  parts[0] = total / 86400;
  parts[1] = total % 86400 / 3600;
  parts[2] = total % 3600 / 60;
  parts[3] = total % 60;
  parts[4] = total;
}

int32_t modbusClamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// A rule's fields arrive one register at a time. They are gathered into one record per rule so the
// rule is changed once, after the whole request, with unwritten fields taken from the rule as it
// was.
void modbusRuleCollect(int index, int sub, double value) {
  ModbusRuleWrite* w = nullptr;
  for (int i = 0; i < modbusRuleCount; i++)
    if (modbusRules[i].Index == index) w = &modbusRules[i];
  if (!w) {
    // With the table full, this rule's writes are dropped, and the error is logged again for each
    // of its registers.
    if (modbusRuleCount >= MODBUS_MAX_RULE_RECORDS) {
      TVLOG_ERROR("To many schedulerules (more than %d) in the modbus write tree", MODBUS_MAX_RULE_RECORDS);
      TVLOG_ERROR("Schedulerule with index %d will not be updated", index);
      return;
    }
    const ScheduleRule* r = ScheduleRule_Get(index);
    if (!r) return;
    w = &modbusRules[modbusRuleCount++];
    *w = ModbusRuleWrite{};
    w->Index = index;
    ScheduleRule_GetStart(index, &w->HeldStart);
    ScheduleRule_GetEnd(index, &w->HeldEnd);
    w->HeldStart.second = 0;
    w->HeldEnd.second = 0;
    // The record's times come straight from the held values, not through modbusRuleTime, so a held
    // 23:59:59 starts as 23:59.
    w->StartYear = w->HeldStart.year;
    w->StartMonth = w->HeldStart.month;
    w->StartDay = w->HeldStart.day;
    w->StartHour = w->HeldStart.hour;
    w->StartMinute = w->HeldStart.minute;
    w->EndYear = w->HeldEnd.year;
    w->EndMonth = w->HeldEnd.month;
    w->EndDay = w->HeldEnd.day;
    w->EndHour = w->HeldEnd.hour;
    w->EndMinute = w->HeldEnd.minute;
    w->WeekDays = r->WeekDays;
    modbusSplitInto(r->PeriodTime, w->Period);
    modbusSplitInto(r->Duration, w->Duration);
    modbusSplitInto(r->Delay, w->Delay);
  }
  // Every sub-type gets the floored integer: 12.9 gives 12.
  int32_t v = modbusFloor(value);
  auto nonNeg = [](int32_t x) { return x < 0 ? 0 : x; };
  auto timeOf = [&](int32_t* hour, int32_t* minute, uint32_t bits) {
    // Negative becomes 0, then the hhmm value is split. 1430 gives 14:30; 2400 and 1260 give hour
    // 24 and minute 60, which modbusClampTime turns into 23:59:59 and 12:59:59.
    if (v < 0) v = 0;
    *hour = v / 100;
    *minute = v % 100;
    w->Changed |= bits;
  };
  auto part = [&](int32_t* parts, int i, uint32_t bit) {
    // Days have no upper bound. Hours are clamped to 0-23; minutes and seconds to 0-59. Example:
    // sub 98 sets Period minutes and bit 0x2000.
    parts[i] = i == 0 ? nonNeg(v) : i == 1 ? modbusClamp(v, 0, 23) : modbusClamp(v, 0, 59);
    w->Changed |= bit;
  };
  switch (sub) {
    // Only the low seven bits are kept.
    case 65: w->WeekDays = v & 0x7F; w->Changed |= 0x400; break;
    case 66: case 73: case 81: case 88: w->StartHour = nonNeg(v); w->Changed |= 0x8; break;
    case 67: case 74: case 82: case 89: w->StartMinute = nonNeg(v); w->Changed |= 0x10; break;
    case 68: case 78: case 84: case 92: w->EndHour = nonNeg(v); w->Changed |= 0x100; break;
    case 69: case 79: case 85: case 93: w->EndMinute = nonNeg(v); w->Changed |= 0x200; break;
    case 70: w->StartYear = nonNeg(v); w->Changed |= 0x1; break;
    case 71: case 86: w->StartMonth = modbusClamp(v, 1, 12); w->Changed |= 0x2; break;
    // Start day is clamped to 1-32. End month and day below get only a floor of 1 here and are
    // capped at 255 when applied.
    case 72: case 80: case 87: w->StartDay = modbusClamp(v, 1, 32); w->Changed |= 0x4; break;
    case 75: w->EndYear = nonNeg(v); w->Changed |= 0x20; break;
    case 76: case 90: w->EndMonth = v < 1 ? 1 : v; w->Changed |= 0x40; break;
    case 77: case 83: case 91: w->EndDay = v < 1 ? 1 : v; w->Changed |= 0x80; break;
    case 128: case 130: case 132: case 134: timeOf(&w->StartHour, &w->StartMinute, 0x18); break;
    case 129: case 131: case 133: case 135: timeOf(&w->EndHour, &w->EndMinute, 0x300); break;
    case 96: case 97: case 98: case 99: part(w->Period, sub - 96, 0x800u << (sub - 96)); break;
    case 100: case 101: case 102: case 103: part(w->Duration, sub - 100, 0x8000u << (sub - 100)); break;
    case 104: case 105: case 106: case 107: part(w->Delay, sub - 104, 0x80000u << (sub - 104)); break;
    default: break;
  }
}

// Hours above 23 make the time 23:59:59, minutes above 59 hh:59:59; otherwise no seconds.
void modbusClampTime(Calendar_DateTime* t, int32_t hour, int32_t minute) {
  // Hour 24 from an hhmm of 2400 lands here as the last second of the day.
  if (hour > 23) {
    t->hour = 23;
    t->minute = 59;
    t->second = 59;
  } else if (minute > 59) {
    t->hour = static_cast<uint8_t>(hour);
    t->minute = 59;
    t->second = 59;
  } else {
    t->hour = static_cast<uint8_t>(hour);
    t->minute = static_cast<uint8_t>(minute);
    t->second = 0;
  }
}

// Compares year to minute in order and ignores seconds, so equal times count as not before.
bool modbusEndBeforeStart(const Calendar_DateTime& e, const Calendar_DateTime& s) {
  int a[] = {e.year, e.month, e.day, e.hour, e.minute}, b[] = {s.year, s.month, s.day, s.hour, s.minute};
  for (int i = 0; i < 5; i++)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

void modbusApplyDates(ModbusRuleWrite& w, uint32_t bits) {
  // The caller's mask keeps only the fields the rule's type uses; other written fields are
  // ignored.
  uint32_t c = w.Changed & bits;
  Calendar_DateTime start = w.HeldStart;
  // The new start is built from the held start even when unchanged, so the end check below always
  // compares with the start the rule will have.
  if (c & 0x1F) {
    if (c & 0x1) start.year = static_cast<uint16_t>(w.StartYear);
    if (c & 0x2) start.month = static_cast<uint8_t>(w.StartMonth);
    if (c & 0x4) start.day = static_cast<uint8_t>(w.StartDay);
    modbusClampTime(&start, (c & 0x8) ? w.StartHour : start.hour, (c & 0x10) ? w.StartMinute : start.minute);
    ScheduleRule_SetStart(w.Index, &start);
  }
  // Any selected start or end change also rewrites the end. A start moved past the end therefore
  // pulls the end along to the start.
  if (!(c & 0x3FF)) return;
  Calendar_DateTime end = w.HeldEnd;
  if (c & 0x20) end.year = static_cast<uint16_t>(w.EndYear);
  if (c & 0x40) end.month = static_cast<uint8_t>(w.EndMonth > 255 ? 255 : w.EndMonth);
  if (c & 0x80) end.day = static_cast<uint8_t>(w.EndDay > 255 ? 255 : w.EndDay);
  if (c & 0x300) modbusClampTime(&end, (c & 0x100) ? w.EndHour : end.hour, (c & 0x200) ? w.EndMinute : end.minute);
  if (modbusEndBeforeStart(end, start))
    ScheduleRule_SetEnd(w.Index, &start);
  else
    ScheduleRule_SetEnd(w.Index, &end);
}

void modbusApplyPeriod(ModbusRuleWrite& w) {
  // Totals are recomputed only for groups with a written part; untouched groups keep the totals
  // modbusSplitInto captured.
  uint32_t c = w.Changed & 0x7FF800;
  auto total = [](int32_t* p) { p[4] = p[0] * 86400 + p[1] * 3600 + p[2] * 60 + p[3]; };
  bool period = c & 0x7800, duration = c & 0x78000, delay = c & 0x780000;
  if (period) total(w.Period);
  if (duration) total(w.Duration);
  if (delay) total(w.Delay);
  // Period must cover duration plus delay. Period 3600, duration 1800 and delay 2400 cut the delay
  // to 1800. Period 600 and duration 900 set duration to 600 and delay to 0.
  if (w.Period[4] < w.Duration[4] + w.Delay[4]) {
    if (w.Period[4] < w.Duration[4]) {
      w.Duration[4] = w.Period[4];
      w.Delay[4] = 0;
      duration = delay = true;
    } else {
      w.Delay[4] = w.Period[4] - w.Duration[4];
      delay = true;
    }
  }
  // Only written or adjusted values are set on the rule.
  if (period) ScheduleRule_SetPeriodTime(w.Index, w.Period[4]);
  if (duration) ScheduleRule_SetDuration(w.Index, w.Duration[4]);
  if (delay) ScheduleRule_SetDelay(w.Index, w.Delay[4]);
}

void modbusApplyRules() {
  for (int i = 0; i < modbusRuleCount; i++) {
    ModbusRuleWrite& w = modbusRules[i];
    // Masks by rule type. Type 1 takes start and end hour and minute plus weekdays; type 2 adds
    // days; type 3 adds months; type 4 adds years; type 5 takes only period, duration and delay.
    // Other types change nothing.
    switch (ScheduleRule_GetType(w.Index)) {
      case 1:
        modbusApplyDates(w, 0x318);
        if (w.Changed & 0x400) ScheduleRule_SetWeekDays(w.Index, w.WeekDays);
        break;
      case 2: modbusApplyDates(w, 0x39C); break;
      case 3: modbusApplyDates(w, 0x3DE); break;
      case 4: modbusApplyDates(w, 0x3FF); break;
      case 5: modbusApplyPeriod(w); break;
      default: break;
    }
  }
  modbusRuleCount = 0;
}

// 0 when the bound resource is valid; else the entry is disabled.
bool modbusResourceValid(ModbusMapObj* e) {
  int s;
  switch (e->ResType) {
    case MODBUS_RES_CHANNEL:
    case MODBUS_RES_CHANNEL_BUS: s = Channel_IndexStatus(e->ResIndex); break;
    case MODBUS_RES_ALARM: s = Alarm_AppAlarmIndexStatus(e->ResIndex); break;
    case MODBUS_RES_CURVE: s = Curve_IndexStatus(e->ResIndex); break;
    case MODBUS_RES_TIMESCHEDULE: s = TimeSchedule_CheckIndex(e->ResIndex); break;
    case MODBUS_RES_ALARMGROUP: s = AlarmGroup_IndexStatus(e->ResIndex); break;
    case MODBUS_RES_IOCHANNEL: s = IOChannel_IndexStatus(e->ResIndex); break;
    case MODBUS_RES_SCHEDULERULE: s = ScheduleRule_CheckIndex(e->ResIndex); break;
    // Types without an index check, such as sub-maps, count as valid.
    default: return true;
  }
  if (s == 0) return true;
  // After this the entry's ResIndex is 0, so later reads return 0 and later writes report 0
  // without checking again.
  e->ResIndex = 0;
  return false;
}

// ------------------------------------------------------------------------------------------------
// Walks

struct ModbusWalk {
  // Next Modbus address; remaining below counts the addresses still to go.
  int cursor;
  int remaining;
  uint8_t* out;        // reads: output; writes: data
  int bytesPerAddr;    // reads: 2 registers, 1 coils; writes: 2
  // Set when an entry or sub-list cannot be handled; it stops the walk and makes the result 0.
  bool failed;
};

bool modbusReadEntry(ModbusWalk& w, ModbusMapObj* e, bool coils) {
  int k = modbusKindSize(e->RegType);
  if (k == 0) return false;
  int regsPer = modbusRegs(k);
  // For 4-byte elements with the cursor 3 registers into the entry, this gives element 1 and skip
  // 1: the element is encoded whole and its first register is not sent.
  int element = (w.cursor - e->RegAbsAddr) * 2 / k;
  // Registers of the entry from the cursor on, encoded into the scratch buffer.
  int used = 0;
  int skip = (w.cursor - e->RegAbsAddr) - element * k / 2;  // registers of the first element before the cursor
  if (skip < 0) skip = 0;
  int taken = 0;  // registers counted against the request
  for (;;) {
    double v = 0;
    // Returns 1 when no element follows, as for every single-valued resource; only curve points
    // return 0 while more points remain.
    int last = Modbus_ReadResourceData(e, &v, element);
    if (used + k > MODBUS_SCRATCH_SIZE) break;
    modbusEncode(e->RegType, modbusScratch + used, v * e->Scale);
    // Registers take at least two bytes per element; coils take one byte each.
    used += coils ? 1 : (k < 2 ? 2 : k);
    if (k < 2 && !coils) modbusScratch[used - 1] = 0;  // a one-byte value takes its register's first byte
    int adv = coils ? 1 : regsPer;
    if (taken == 0) adv -= skip;
    w.cursor += adv;
    taken += adv;
    w.remaining -= adv;
    element++;
    // Elements past the entry's own range (a curve with more points than it has room for) are
    // left to the addresses' owners.
    if (last == 1 || w.remaining <= 0 || w.cursor >= e->RegAbsAddr + e->Size) break;
  }
  // The last element ran past the request. taken and cursor are pulled back by the overshoot, so a
  // 4-byte element with one register left counts 1, not 2.
  if (w.remaining < 0) {
    taken += w.remaining;
    w.cursor += w.remaining;
    w.remaining = 0;
  }
  // Only the requested registers' bytes go out: the first element may start before the cursor.
  int offsetBytes = coils ? 0 : skip * 2;
  int bytes = taken * w.bytesPerAddr;
  memcpy(w.out, modbusScratch + offsetBytes, static_cast<size_t>(bytes));
  w.out += bytes;
  return true;
}

int Modbus_ReadList(ModbusWalk& w, ModbusMapObj* list, ModbusMapObj* parent, bool coils) {
  // The whole request must end below address 65536. An empty list or zero count returns 0.
  if (!list || w.remaining == 0 || w.cursor + w.remaining >= 65536) return 0;
  int steps = 0;
  // Walks entries in address order. Entries ending at or before the cursor are passed over; the
  // first entry starting at or after the request's end ends the walk with success.
  for (ModbusMapObj* e = list; e && w.remaining >= 1 && !w.failed && steps++ < modbusMaxSteps; e = e->Next) {
    int end = e->RegAbsAddr + e->Size;
    // An entry reaching past its parent sub-map's range ends this sub-list.
    if (parent && end > parent->RegAbsAddr + parent->Size) return 1;
    if (w.cursor >= end) continue;
    if (w.cursor + w.remaining <= e->RegAbsAddr) return 1;
    // Addresses between entries are skipped; Modbus_ReadData zeroed the output first, so they read
    // as 0.
    while (w.cursor < e->RegAbsAddr && w.remaining > 0) {
      // The output area was zeroed: a gap only moves on.
      w.out += w.bytesPerAddr;
      w.cursor++;
      w.remaining--;
    }
    if (w.remaining <= 0) break;
    if (e->ResType == MODBUS_RES_SUBMAP) {
      // A sub-map with no SubList reads as a gap.
      if (e->SubList && Modbus_ReadList(w, e->SubList, e, coils) == 0) w.failed = true;
    } else if (!modbusReadEntry(w, e, coils)) {
      w.failed = true;
    }
  }
  return w.failed ? 0 : 1;
}

bool modbusWriteEntry(ModbusWalk& w, ModbusMapObj* e) {
  int k = modbusKindSize(e->RegType);
  if (k == 0) return false;
  int regsPer = modbusRegs(k);
  // Elements are numbered as in modbusReadEntry; Scale divides what reads multiply, and a Scale of
  // 0 writes 0.
  int element = (w.cursor - e->RegAbsAddr) * 2 / k;
  for (;;) {
    // An element the request does not hold whole is left alone.
    if (regsPer > w.remaining) {
      w.out += w.remaining * 2;
      w.cursor += w.remaining;
      w.remaining = 0;
      return true;
    }
    double v = modbusDecode(e->RegType, w.out);
    v = e->Scale == 0 ? 0 : v / e->Scale;
    // A return other than 1 means further elements follow.
    int last = Modbus_WriteResourceData(e, element, v);
    w.out += regsPer * 2;
    w.cursor += regsPer;
    w.remaining -= regsPer;
    element++;
    if (last == 1 || w.remaining <= 0 || w.cursor >= e->RegAbsAddr + e->Size) return true;
  }
}

int Modbus_WriteList(ModbusWalk& w, ModbusMapObj* list, ModbusMapObj* parent) {
  if (!list || w.remaining == 0 || w.cursor + w.remaining >= 65536) return 0;
  int steps = 0;
  for (ModbusMapObj* e = list; e && w.remaining >= 1 && !w.failed && steps++ < modbusMaxSteps; e = e->Next) {
    int end = e->RegAbsAddr + e->Size;
    if (parent && end > parent->RegAbsAddr + parent->Size) return 1;
    if (w.cursor >= end) continue;
    if (w.cursor + w.remaining <= e->RegAbsAddr) return 1;
    // A placeholder is passed over; its addresses are then used up as a gap before the next entry.
    if (e->ResType == MODBUS_RES_PLACEHOLDER) continue;
    while (w.cursor < e->RegAbsAddr && w.remaining > 0) {
      w.out += 2;
      w.cursor++;
      w.remaining--;
    }
    if (w.remaining <= 0) break;
    if (e->ResType == MODBUS_RES_SUBMAP) {
      if (e->SubList && Modbus_WriteList(w, e->SubList, e) == 0) w.failed = true;
      // Addresses of the sub-map that its sub-list did not use are skipped up to the sub-map's
      // end. Example: a sub-map ending at 1040 with the cursor at 1030 and 4 registers left skips
      // 4.
      int rest = end - w.cursor;
      if (rest > w.remaining) rest = w.remaining;
      if (rest > 0) {
        w.out += rest * 2;
        w.cursor += rest;
        w.remaining -= rest;
      }
      continue;
    }
    // The entry is written again until its range or the request is used up, so each element the
    // entry's Size covers gets its own bytes.
    while (!w.failed && w.remaining > 0 && w.cursor < end) {
      if (!modbusWriteEntry(w, e)) w.failed = true;
    }
  }
  return w.failed ? 0 : 1;
}

}  // namespace

// ------------------------------------------------------------------------------------------------

void Modbus_InsertObj(ModbusMapObj** head, ModbusMapObj* entry) {
  // Ascending RegOffset; an entry with an equal offset goes after those already there, so equals
  // keep insertion order.
  entry->Next = nullptr;
  if (!*head) {
    *head = entry;
    return;
  }
  if (entry->RegOffset < (*head)->RegOffset) {
    entry->Next = *head;
    *head = entry;
    return;
  }
  ModbusMapObj* at = *head;
  for (int steps = 0; at->Next && at->Next->RegOffset <= entry->RegOffset; steps++) {
    // Past the step bound the error is logged and the entry is left unlinked.
    if (steps > modbusMaxSteps) {
      TVLOG_ERROR("Eternal loop error in Modbus_InsertObj");
      return;
    }
    at = at->Next;
  }
  entry->Next = at->Next;
  at->Next = entry;
}

int Modbus_GenerateMapping(int base) {
  // Every entry must lose its old address and links first: Modbus_BuildMapList places only entries
  // still at MODBUSMAPOBJ_NO_ADDRESS, so without this a rebuild would place nothing.
  for (int i = 1; i <= MODBUSMAPOBJ_CAPACITY; i++) {
    if (ModbusMapObj* e = ModbusMapObj_Get(i)) {
      e->Next = nullptr;
      e->SubList = nullptr;
      e->RegAbsAddr = MODBUSMAPOBJ_NO_ADDRESS;
    }
  }
  modbusRegList = nullptr;
  modbusCoilList = nullptr;
  int rc = Modbus_BuildMapList(&modbusRegList, MODBUSMAP_REGISTERS, base, 0);
  // Coils share the register map's base and are built only when the register build succeeded.
  if (rc >= 0) rc = Modbus_BuildMapList(&modbusCoilList, MODBUSMAP_COILS, base, 0);
  // A failed build serves nothing rather than half a map.
  if (rc < 0) modbusRegList = modbusCoilList = nullptr;
  return rc;
}

// Nonzero kind selects registers, zero selects coils.
ModbusMapObj* Modbus_GetList(int kind) { return kind ? modbusRegList : modbusCoilList; }

int Modbus_ReadData(int kind, int address, int count, uint8_t* out) {
  if (!out || count < 1 || address < 0) return 0;
  if (kind) {
    // For registers, out must hold count*2 bytes; zeroing it makes gaps read 0.
    memset(out, 0, static_cast<size_t>(count) * 2);
    ModbusWalk w{address, count, out, 2, false};
    return Modbus_ReadList(w, modbusRegList, nullptr, false);
  }
  // Coils: one byte each in the scratch buffer, then packed eight to a byte into the response.
  if (count > MODBUS_SCRATCH_SIZE / 2) return 0;
  static uint8_t coils[MODBUS_SCRATCH_SIZE / 2];
  memset(coils, 0, static_cast<size_t>(count));
  ModbusWalk w{address, count, coils, 1, false};
  int rc = Modbus_ReadList(w, modbusCoilList, nullptr, true);
  int bytes = (count + 7) / 8;
  memset(out, 0, static_cast<size_t>(bytes));
  // Packs coils LSB first: coil i is bit i%8 of byte i/8. Coils 0 and 9 give 0x01 and 0x02.
  // Packing is done even when the walk failed.
  for (int i = 0; i < count; i++)
    if (coils[i]) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return rc;
}

int Modbus_WriteData(int kind, const uint8_t* data, int address, int count) {
  // Clears leftover rule records before any input check.
  modbusRuleCount = 0;
  if (!data || count < 1 || address < 0) return 0;
  int rc;
  if (kind) {
    static uint8_t regs[MODBUS_SCRATCH_SIZE];
    if (count * 2 > MODBUS_SCRATCH_SIZE) return 0;
    memcpy(regs, data, static_cast<size_t>(count) * 2);
    ModbusWalk w{address, count, regs, 2, false};
    rc = Modbus_WriteList(w, modbusRegList, nullptr);
  } else {
    if (count * 2 > MODBUS_SCRATCH_SIZE) return 0;
    memset(modbusScratch, 0, static_cast<size_t>(count) * 2);
    // Each coil bit goes into the first byte of a two-byte slot, so coils are walked like
    // registers, two bytes per address.
    for (int i = 0; i < count; i++) modbusScratch[i * 2] = (data[i / 8] >> (i % 8)) & 1;
    ModbusWalk w{address, count, modbusScratch, 2, false};
    rc = Modbus_WriteList(w, modbusCoilList, nullptr);
  }
  // Collected rule writes are applied once, after the whole walk, even if it failed.
  if (modbusRuleCount > 0) modbusApplyRules();
  return rc;
}

int Modbus_ReadResourceData(ModbusMapObj* e, double* value, int element) {
  *value = 0;
  if (!e || e->ResIndex == 0) return 1;
  if (!modbusResourceValid(e)) return 1;
  int i = e->ResIndex, sub = e->ResSubType;
  switch (e->ResType) {
    case MODBUS_RES_CHANNEL: {
      const Channel* c = Channel_Get(i);
      if (sub <= 1) {
        // A failed value read disables the entry by clearing its ResIndex.
        if (!Channel_GetValue(i, value)) e->ResIndex = 0;
      } else if (sub == 2) {
        *value = c->MO.MOValue;
      } else if (sub == 3) {
        *value = c->MO.MOActive;
      }
      return 1;
    }
    case MODBUS_RES_CHANNEL_BUS:
      if (!Channel_GetValue(i, value)) e->ResIndex = 0;
      return 1;
    case MODBUS_RES_ALARM: {
      const Alarm* a = Alarm_Get(i);
      switch (sub) {
        case 16: *value = Alarm_IsActive(i) ? 1 : 0; break;
        // 1 while the alarm expects an acknowledgement it has not yet had.
        case 17: *value = a->ExpectAck && !a->IsAck ? 1 : 0; break;
        case 18: *value = Alarm_GetUserBlocked(i); break;
        case 19: *value = a->Limit1; break;
        case 20: *value = a->Limit2; break;
        case 21: *value = a->Hysteresis; break;
        case 22: *value = a->FilterOn; break;
        case 23: *value = a->FilterOff; break;
        case 24: *value = modbusPrioNumber(a->AlarmPrio); break;
        default: break;
      }
      return 1;
    }
    case MODBUS_RES_CURVE: {
      const Curve* c = Curve_Get(i);
      if (sub == 32) {
        *value = c->PointCount;
        return 1;
      }
      // A point index outside the curve reads 0 and ends the entry.
      if (!c->Points || element >= c->PointCount || element < 0) return 1;
      if (sub == 33) *value = c->Points[element].y;
      if (sub == 34) *value = c->Points[element].x;
      if (sub != 33 && sub != 34) return 1;
      // With 5 points, element 4 returns 1 and elements 0-3 return 0.
      return element == c->PointCount - 1 ? 1 : 0;
    }
    case MODBUS_RES_TIMESCHEDULE: {
      if (!TimeSchedule_IsModbusMapped(i)) return 1;
      const TimeSchedule* t = TimeSchedule_Get(i);
      if (sub == 48) *value = t->Status;
      if (sub == 49) *value = t->Activate;
      return 1;
    }
    case MODBUS_RES_ALARMGROUP: *value = AlarmGroup_Get(i)->Value; return 1;
    case MODBUS_RES_IOCHANNEL: {
      const IOChannelRecord* c = IOChannel_Get(i);
      if (sub == 112) {
        if (!IOChannel_GetValue(i, value)) e->ResIndex = 0;
      } else if (sub == 113) {
        *value = c->MO.MOValue;
      } else if (sub == 114) {
        *value = c->MO.MOActive;
      }
      return 1;
    }
    case MODBUS_RES_SCHEDULERULE:
      if (!ScheduleRule_IsModbusMapped(i)) return 1;
      *value = modbusRuleRead(ScheduleRule_Get(i), sub);
      return 1;
    default: return 1;
  }
}

int Modbus_WriteResourceData(ModbusMapObj* e, int element, double v) {
  if (!e) return 0;
  // ReadWrite of 1 or less makes the entry read-only: the write is ignored but counts as done.
  if (e->ReadWrite <= 1) return 1;
  if (e->ResIndex == 0) return 0;
  if (!modbusResourceValid(e)) return 1;
  int i = e->ResIndex, sub = e->ResSubType;
  switch (e->ResType) {
    case MODBUS_RES_CHANNEL: {
      const Channel* c = Channel_Get(i);
      if (sub <= 1) {
        // A value the channel's limits reject is dropped without error; an unchanged value is not
        // written again.
        if (v != c->Value && modbusChannelAccepts(c, v)) Channel_SetValue(i, v);
      } else if (sub == 2) {
        if (v != c->MO.MOValue && modbusChannelAccepts(c, v)) Channel_SetMOValue(i, v);
      } else if (sub == 3) {
        int32_t flag = modbusRoundInt(v);
        if (flag != c->MO.MOActive) Channel_SetMOActive(i, flag);
      }
      return 1;
    }
    case MODBUS_RES_CHANNEL_BUS: {
      const Channel* c = Channel_Get(i);
      if (v != c->Value && modbusChannelAccepts(c, v)) Channel_WriteValue(i, v);
      return 1;
    }
    case MODBUS_RES_ALARM: {
      const Alarm* a = Alarm_Get(i);
      switch (sub) {
        // Any value written here acknowledges the alarm.
        case 17: Alarm_Acknowledge(i, "MbSlave", 0); break;
        case 18: Alarm_SetUserBlocked(i, v > 0.5 ? 1 : 0); break;
        case 19: if (v != a->Limit1) Alarm_SetLimit1(i, v); break;
        case 20: if (v != a->Limit2) Alarm_SetLimit2(i, v); break;
        case 21: if (v != a->Hysteresis) Alarm_SetHysteresis(i, v); break;
        case 22: {
          // Saturates, then truncates toward zero: 2.9 gives 2.
          int32_t x = static_cast<int32_t>(std::trunc(std::fmax(-2147483648.0, std::fmin(2147483647.0, v))));
          if (x != a->FilterOn) Alarm_SetFilterOn(i, x);
          break;
        }
        case 23: {
          int32_t x = static_cast<int32_t>(std::trunc(std::fmax(-2147483648.0, std::fmin(2147483647.0, v))));
          if (x != a->FilterOff) Alarm_SetFilterOff(i, x);
          break;
        }
        case 24: {
          int32_t n = modbusFloor(v);
          // Numbers 1-26 select one bit and any other number clears the mask: 3 gives 0x4.
          uint32_t mask = n >= 1 && n <= 26 ? 1u << (n - 1) : 0;
          if (mask != a->AlarmPrio) Alarm_SetPrioMask(i, mask);
          break;
        }
        default: break;
      }
      return 1;
    }
    case MODBUS_RES_CURVE: {
      const Curve* c = Curve_Get(i);
      if ((sub != 33 && sub != 34) || !c->Points || element < 0 || element >= c->PointCount) return 1;
      int rc = sub == 33 ? Curve_SetPointY(i, element, v) : Curve_SetPointX(i, element, v);
      // Returns 0 to continue only when the point was set and more points follow; a failed set
      // ends the entry.
      return rc == 0 && element != c->PointCount - 1 ? 0 : 1;
    }
    case MODBUS_RES_TIMESCHEDULE:
      if (!TimeSchedule_IsModbusMapped(i)) {
        TVLOG_ERROR("The TimeSchedule with index %d is not mapped to modbus", i);
        return 1;
      }
      // Only Activate is writable: any nonzero floored value gives 1.
      if (sub == 49) TimeSchedule_SetActivate(i, modbusFloor(v) != 0 ? 1 : 0);
      return 1;
    case MODBUS_RES_IOCHANNEL: {
      const IOChannelRecord* c = IOChannel_Get(i);
      if (sub == 112) {
        if (v != c->Value) IOChannel_SetValue(i, v);
      } else if (sub == 113) {
        if (v != c->MO.MOValue) IOChannel_SetMOValue(i, v);
      } else if (sub == 114) {
        int32_t flag = modbusRoundInt(v);
        if (flag != c->MO.MOActive) IOChannel_SetMOActive(i, flag);
      }
      return 1;
    }
    case MODBUS_RES_SCHEDULERULE:
      if (!ScheduleRule_IsModbusMapped(i)) {
        TVLOG_ERROR("The Schedulerule with index %d is not mapped to modbus", i);
        return 1;
      }
      // Rule fields are only collected here; Modbus_WriteData applies them after the request.
      modbusRuleCollect(i, sub, v);
      return 1;
    default: return 1;
  }
}
