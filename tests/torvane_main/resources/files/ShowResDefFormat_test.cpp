// Value display formats: the text of a value for each kind, as a table, plus the ownership rules
// (the unit is copied, a freed or foreign pointer is refused).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "ShowResDefFormat.h"

namespace {

using Setup = std::function<void(ShowResDefFormat*)>;

// One row of the value table: the setup builds the kind, size is the length handed to FormatValue
// (default 64, the whole output buffer), and answer is the expected return.
struct FormatCase {
  const char* name;
  Setup setup;
  double value;
  const char* text;
  int size = 64;
  // The answer is 1 for a full write; the cut-buffer row expects 2.
  int answer = 1;
};

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

void decimals2Kwh(ShowResDefFormat* f) { ShowResDef_SetFormatDecimals(f, 2, " kWh"); }
void hex8(ShowResDefFormat* f) { ShowResDef_SetFormatDigits(f, 8, 16, nullptr); }
void dec4(ShowResDefFormat* f) { ShowResDef_SetFormatDigits(f, 4, 10, nullptr); }
// The list holds an empty text for 3 and two entries for 4, so the table can show that an empty
// text falls back to %g and that the first entry of a value wins.
void autoClosed(ShowResDefFormat* f) {
  ShowResDef_StartFormatList(f);
  ShowResDef_AddFormatListItem(f, "Auto", 0);
  ShowResDef_AddFormatListItem(f, "Closed", 1);
  ShowResDef_AddFormatListItem(f, "", 3);
  ShowResDef_AddFormatListItem(f, "First", 4);
  ShowResDef_AddFormatListItem(f, "Second", 4);
}

TEST(ShowResDefFormat, TextOfAValueByKind) {
  const FormatCase cases[] = {
      {"nan whatever the kind", decimals2Kwh, nan, "NaN"},
      {"+inf without unit", decimals2Kwh, inf, "Infinity"},
      {"-inf in a list", autoClosed, -inf, "-Infinity"},
      {"decimals with unit as given", decimals2Kwh, 21.5, "21.50 kWh"},
      {"unit without blank", [](ShowResDefFormat* f) { ShowResDef_SetFormatDecimals(f, 1, "C"); }, 21.5, "21.5C"},
      {"plain six decimals", [](ShowResDefFormat* f) { ShowResDef_SetFormatScientific(f, 0, nullptr); }, 21.5,
       "21.500000"},
      {"scientific upper case", [](ShowResDefFormat* f) { ShowResDef_SetFormatScientific(f, 1, nullptr); }, 21.5,
       "2.150000E+01"},
      {"hex", hex8, 255, "000000FF"},
      {"hex drops the fraction", hex8, 255.9, "000000FF"},
      {"hex of a negative", hex8, -1, "00000000"},
      {"hex saturates", hex8, 1e30, "FFFFFFFFFFFFFFFF"},
      {"decimal digits pad", dec4, 7, "0007"},
      {"decimal digits round", dec4, 7.6, "0008"},
      {"sign counts in the width", dec4, -5, "-005"},
      {"list match", autoClosed, 1.0004, "Closed"},
      {"list misses past 3 decimals", autoClosed, 1.0006, "1.0006"},
      {"list without entry", autoClosed, 2, "2"},
      {"empty list text prints %g", autoClosed, 3, "3"},
      {"first entry of a value wins", autoClosed, 4, "First"},
      {"number list prints %g", [](ShowResDefFormat* f) { ShowResDef_StartFormatNumberList(f, 2, "x"); }, 1.25,
       "1.25"},
      {"fresh format prints %g", [](ShowResDefFormat*) {}, 0.5, "0.5"},
      {"cut to a 5-byte buffer", decimals2Kwh, inf, "Infi", 5, 2},
      {"exactly fits", dec4, 7, "0007", 5, 1},
  };
  // Each row gets a fresh format and frees it at the end, with the free expected to report 1.
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    ShowResDefFormat* f = ShowResDef_CreateFormat();
    ASSERT_NE(f, nullptr);
    c.setup(f);
    char out[64];
    // The buffer is filled with 'z' first, so a missing terminator or an unwritten buffer shows up
    // in the string compare.
    memset(out, 'z', sizeof out);
    // With size 5, "Infinity" keeps four characters plus the terminator and the answer is 2;
    // "0007" plus the terminator needs exactly 5 bytes and still answers 1.
    EXPECT_EQ(ShowResDef_FormatValue(f, out, c.size, c.value), c.answer);
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(ShowResDef_FreeFormat(f), 1);
  }
}

TEST(ShowResDefFormat, SettersCopyCheckAndKeepOtherKindsData) {
  ShowResDefFormat* f = ShowResDef_CreateFormat();
  char unit[] = "Pa";
  EXPECT_EQ(ShowResDef_SetFormatDecimals(f, 0, unit), 1);
  // Changing the caller's array after the call must not reach the output, which still ends in Pa.
  unit[0] = 'X';  // the format keeps its own copy
  char out[32];
  ShowResDef_FormatValue(f, out, sizeof out, 3);
  EXPECT_STREQ(out, "3Pa");

  // Refused arguments leave the kind as it was.
  EXPECT_EQ(ShowResDef_SetFormatDecimals(f, -1, nullptr), 0);
  // The value table only ever uses 0 and 1 for the scientific flag; 2 is refused.
  EXPECT_EQ(ShowResDef_SetFormatScientific(f, 2, nullptr), 0);
  EXPECT_EQ(ShowResDef_SetFormatDigits(f, -3, 16, nullptr), 0);
  EXPECT_EQ(ShowResDef_GetFormatKind(f), SHOWRESDEF_KIND_DECIMALS);
  // List calls are refused while the kind is decimals.
  EXPECT_EQ(ShowResDef_AddFormatListItem(f, "x", 1), 0);  // not a list
  EXPECT_EQ(ShowResDef_AddFormatNumber(f, 1), 0);

  // A list survives a switch to another kind and is back when the kind returns.
  ShowResDef_StartFormatList(f);
  // A 300-character text is accepted, but the stored text comes back cut to 255 characters.
  std::string longText(300, 'a');
  EXPECT_EQ(ShowResDef_AddFormatListItem(f, longText.c_str(), 1), 1);
  ShowResDef_SetFormatDecimals(f, 1, nullptr);
  // The count reads as 0 outside the list kind, yet the stored item below is still returned with
  // its text and value.
  EXPECT_EQ(ShowResDef_GetFormatListCount(f), 0);  // not a list now
  double v = 0;
  const char* text = ShowResDef_GetFormatListItem(f, 0, &v);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(strlen(text), 255u);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ShowResDef_FreeFormat(f), 1);
}

TEST(ShowResDefFormat, BadFormatOrBufferIsRefused) {
  char out[8] = "keep";
  EXPECT_EQ(ShowResDef_FormatValue(nullptr, out, sizeof out, 1), 0);
  ShowResDefFormat* f = ShowResDef_CreateFormat();
  EXPECT_EQ(ShowResDef_FormatValue(f, nullptr, 8, 1), 0);
  EXPECT_EQ(ShowResDef_FormatValue(f, out, 0, 1), 0);
  // Refused calls leave the caller's buffer as it was.
  EXPECT_STREQ(out, "keep");
  // A pointer to something that is no format (wrong struct id) is refused everywhere.
  alignas(8) unsigned char junk[128] = {};
  auto* fake = reinterpret_cast<ShowResDefFormat*>(junk);
  EXPECT_EQ(ShowResDef_FormatValue(fake, out, sizeof out, 1), 0);
  EXPECT_EQ(ShowResDef_SetFormatDecimals(fake, 1, nullptr), 0);
  // Only the real format frees with 1; the fake answers 0.
  EXPECT_EQ(ShowResDef_FreeFormat(fake), 0);
  EXPECT_EQ(ShowResDef_FreeFormat(f), 1);
}

}  // namespace
