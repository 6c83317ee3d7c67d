// A small resource type's column table for the database tests: every storage kind and the value
// kinds that reach the database, with ids out of row order at the end.
#pragma once

#include "ParBank.h"

enum TestResColumn : uint32_t {
  TR_I = 1, TR_NAME, TR_STRVALUE, TR_LEVEL, TR_SCALE, TR_MEMONLY, TR_ENABLED, TR_POINTS, TR_TEXTS, TR_CNT, TR_HINT,
  TR_COMPOSED,
};

inline const ColumnDef TestResColumns[] = {
    {TR_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {0}, 0, 0},
    {TR_NAME, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, {0}, 0, 1},
    {TR_STRVALUE, "StrValue", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, nullptr, nullptr, {0}, 0, 1},
    {TR_LEVEL, "Level", PB_VK_INT, PB_FK_ORDERED, PB_STORE_DB, nullptr, nullptr, {0}, 0, 1},
    {TR_SCALE, "Scale", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {0}, 0, 1},
    {TR_MEMONLY, "MemOnly", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, {0}, 0, 0},
    {TR_ENABLED, "Enabled", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_DB, nullptr, nullptr, {0}, 0, 1},
    {TR_POINTS, "Points", PB_VK_INTARRAY, PB_FK_PRESENCE, PB_STORE_DB, nullptr, nullptr, {0}, 0, 1},
    {TR_TEXTS, "Texts", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, nullptr, nullptr, {0}, 0, 4},
    {TR_HINT, "Hint", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_DB, nullptr, nullptr, {0}, 0, 1},
    // No stored column of a real type has a kind without an SQL form; this one shows the refusal.
    {TR_COMPOSED, "Composed", PB_VK_COMPOSED, PB_FK_EQUAL, PB_STORE_DB, nullptr, nullptr, {0}, 0, 0},
    {TR_CNT, "Cnt", PB_VK_COUNT, PB_FK_EQUAL, PB_STORE_NONE, nullptr, nullptr, {0}, 0, 0},
    {0, "", 0, 0, 0, nullptr, nullptr, {0}, 0, 0},
};
