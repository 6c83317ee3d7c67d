#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "ParBank.h"
#include "ResourceTypes.h"
#include "ResourcesConnect.h"
#include "TestRoot.h"

// Every type has its fixed number from the first day, built or not: backups, maintenance
// requests and peers address types by number. Each start-list entry registers the type of its
// row in the type table, under the row's number and keyword.
TEST(StartList, EveryTypeKeepsItsNumber) {
  TestRoot root;
  const ParBankRegisterFn* list = Resources_GetStartList();
  // Entry 0 only checks the language-string table; the others register one type each.
  int entries = 1;
  for (int i = 1; list[i]; i++, entries++) ASSERT_EQ(list[i](), i - 1) << "start-list entry " << i;
  EXPECT_EQ(entries, PARBANK_START_ENTRIES);
  ASSERT_EQ(ParBank_GetResourceTypeCount(), RES_TYPE_COUNT);
  for (int type = 0; type < RES_TYPE_COUNT; type++) {
    const char* keyword = static_cast<const char*>(ParBank_GetInfo(type, 0));
    ASSERT_NE(keyword, nullptr) << type;
    // SDCARDRES answers its keyword question with an empty text.
    if (type != RES_TYPE_SDCARDRES) {
      EXPECT_STREQ(keyword, RESOURCE_TYPE_ROWS[type].Keyword) << type;
    }
  }
}

// The rows of the types numbered so far never move or change their keyword: a new type is
// appended. The pin is FNV-1a over the first 54 keywords, each followed by a space, in row order.
TEST(StartList, NumbersGivenOutStay) {
  constexpr int given = 54;
  ASSERT_GE(RES_TYPE_COUNT, given);
  uint32_t hash = 0x811c9dc5u;
  auto add = [&hash](unsigned char c) { hash = (hash ^ c) * 0x01000193u; };
  for (int type = 0; type < given; type++) {
    for (const char* c = RESOURCE_TYPE_ROWS[type].Keyword; *c; c++) add(static_cast<unsigned char>(*c));
    add(' ');
  }
  EXPECT_EQ(hash, 0xc4b4d803u) << "a row of the type table moved, or its keyword changed";
  EXPECT_EQ(RES_TYPE_FILERES, 0);
  EXPECT_EQ(RES_TYPE_APPLICATION, 53);
}
