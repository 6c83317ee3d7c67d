// The manual-override record that channels and IO channels embed: an operator (web, panel,
// Modbus, script) replaces the owner's value for a limited or unlimited time. The owners decide
// when the operations run and hold their own mutex around them; nothing here locks.
#pragma once

#include <cstdint>

constexpr int32_t MO_TIMER_ENDLESS = 0x7fffffff;
constexpr int MO_SHOWRES_SIZE = 32;

struct ManualOverrideRecord {
  int32_t MOAllowed;   // only exactly 1 lets the override act (channels mark "blocked" with bit 1)
  int32_t MOActive;
  int32_t MODuration;  // seconds; MO_TIMER_ENDLESS never ends, 0 or less cannot switch on
  int32_t MOTimer;     // seconds left; MO_TIMER_ENDLESS never counts down
  double MOValue;
  char MOShowResValue[MO_SHOWRES_SIZE];
};

inline bool ManualOverride_Acts(const ManualOverrideRecord* r) { return r && r->MOAllowed == 1 && r->MOActive == 1; }

void ManualOverride_Init(ManualOverrideRecord* r);
// One second: an endless timer stays, a run-out timer switches off, any other counts down.
void ManualOverride_UpdateTimer(ManualOverrideRecord* r);
// After every change of the record: loads the full duration, or switches the override off when
// it may not act.
void ManualOverride_RestartTimer(ManualOverrideRecord* r);
double ManualOverride_ApplyValue(const ManualOverrideRecord* r, double x);
const double* ManualOverride_SelectValuePtr(const ManualOverrideRecord* r, const double* value);

// The script value MO_CountActiveTotal: overrides of IO channels and channels switched on at the
// last per-second pass.
int ManualOverride_RegisterExpr();
