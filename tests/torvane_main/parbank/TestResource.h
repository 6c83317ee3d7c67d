// A small resource type for the parameter-bank tests: columns held in memory, in the database and
// in both, every value kind and filter kind the read language treats differently, and a child
// type listed under it as a nested list.
#pragma once

#include <cstdint>

#include "ParBank.h"

constexpr int TESTRES_CAPACITY = 8;
constexpr int TESTCHILD_CAPACITY = 4;

struct TestRes {
  int32_t Index;
  char Name[2048];
  double Level;
  int32_t Enabled;
  int32_t Mode;
  int32_t Parent;
  int32_t Trend;
};

struct TestChild {
  int32_t Index;
  int32_t Owner;
  int32_t X;
};

// Column ids.
enum : int {
  TESTRES_I = 1, TESTRES_NAME, TESTRES_LEVEL, TESTRES_ENABLED, TESTRES_MODE, TESTRES_PARENT, TESTRES_NOTE,
  TESTRES_LIMITS, TESTRES_CHILDREN, TESTRES_TREND, TESTRES_ACCESSLEVEL, TESTRES_CNT, TESTRES_TITLE,
};
enum : int { TESTCHILD_I = 1, TESTCHILD_OWNER, TESTCHILD_X, TESTCHILD_LABEL };

extern const ColumnDef TestRes_Columns[];
extern const ColumnDef TestChild_Columns[];

// Slots 1..capacity; a null slot is free.
extern TestRes* TestRes_Slots[TESTRES_CAPACITY + 1];
extern TestChild* TestChild_Slots[TESTCHILD_CAPACITY + 1];

const void* TestRes_GetValue(int index, int columnId, int* status);
const void* TestChild_GetValue(int index, int columnId, int* status);
int TestRes_PrintValue(int index, int columnId, int valueKind, const void* value, char* out, size_t room);
