// The board's input and output counts per board variant, where each definition of the IO
// definition file lands, and what a syntax error leaves behind.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>

#include "GfbiMotor.h"
#include "HAL.h"
#include "ParserPrint.h"
#include "ShowResDefFormat.h"
#include "StringRes.h"
#include "TestRoot.h"
#include "Tokenizer.h"
#include "VandoBaseMeasure.h"

namespace {

constexpr int kSlots = VANDOBASEMEASURE_INPUTS + VANDOBASEMEASURE_OUTPUTS;

// One record per slot number; the parser hands out the record of the number it is given, so a
// lookup shows which slot a definition was stored in. "bad" in the text is a syntax error.
std::array<StringRes, kSlots> fakeNames{};
std::array<PublicValuesDef, kSlots> fakeDefs{};
int fakeCalls = 0;

PublicValuesDef* FakeParse(Tokenizer* tok, Scope*, int kind, int number) {
  fakeCalls++;
  int tokenKind = 0;
  const char* token = Tokenizer_GetToken(tok, &tokenKind);
  if (kind != 0 || number < 0 || number >= kSlots || !token || std::strcmp(token, "bad") == 0) {
    ParserPrint_Error(tok, token ? token : "", "value definition expected");
    return nullptr;
  }
  Tokenizer_Accept(tok);
  fakeDefs[number].Name = &fakeNames[number];
  fakeDefs[number].Format = reinterpret_cast<ShowResDefFormat*>(&fakeNames[number]);
  return &fakeDefs[number];
}

int ReadText(const std::string& text) {
  fakeCalls = 0;
  Tokenizer* tok = Tokenizer_CreateFromBuff("io.def", text.c_str(), static_cast<int>(text.size()));
  int n = VandoBaseMeasure_ReadDefinitions(tok, FakeParse);
  Tokenizer_Destroy(tok);
  return n;
}

std::string Words(int n) {
  std::string text;
  for (int i = 0; i < n; i++) text += "v" + std::to_string(i) + " ";
  return text;
}

class VandoBaseMeasureTest : public ::testing::Test {
 protected:
  void TearDown() override {
    VandoBaseMeasure_SetHardwareVariant(HW_VANDOBASE20_R1);
    VandoBaseMeasure_FreeDefinitions();
    HAL_ResetForTest();
  }
};

TEST_F(VandoBaseMeasureTest, VariantDecidesOutputsAndWhereDefinitionsLand) {
  struct Case {
    int code, outputs, read;
  } cases[] = {{HW_VANDOBASE20_R1, 20, 58}, {HW_VANDOBASE_R1, 20, 58}, {HW_VANDOBASE_R2, 4, 42}, {-1, 20, 58}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    VandoBaseMeasure_SetHardwareVariant(c.code);
    EXPECT_EQ(VandoBaseMeasure_GetInputCount(), 38);
    EXPECT_EQ(VandoBaseMeasure_GetOutputCount(), c.outputs);
    // A longer file than the variant needs: the surplus is not read.
    EXPECT_EQ(ReadText(Words(kSlots)), c.read);
    EXPECT_EQ(fakeCalls, c.read);
    EXPECT_EQ(VandoBaseMeasure_GetInputName(0), &fakeNames[0]);
    EXPECT_EQ(VandoBaseMeasure_GetInputName(37), &fakeNames[37]);
    EXPECT_EQ(VandoBaseMeasure_GetOutputName(0), &fakeNames[38]);
    EXPECT_EQ(VandoBaseMeasure_GetOutputShowRes(c.outputs - 1),
              reinterpret_cast<ShowResDefFormat*>(&fakeNames[38 + c.outputs - 1]));
    EXPECT_EQ(VandoBaseMeasure_GetOutputName(c.outputs - 1), &fakeNames[38 + c.outputs - 1]);
    if (c.outputs < 20) {
      EXPECT_EQ(VandoBaseMeasure_GetOutputName(c.outputs), nullptr);
    }
    for (int bad : {-1, 38, 58}) {
      EXPECT_EQ(VandoBaseMeasure_GetInputName(bad), nullptr);
      EXPECT_EQ(VandoBaseMeasure_GetInputShowRes(bad), nullptr);
    }
    for (int bad : {-1, 20, 38}) {
      EXPECT_EQ(VandoBaseMeasure_GetOutputName(bad), nullptr);
      EXPECT_EQ(VandoBaseMeasure_GetOutputShowRes(bad), nullptr);
    }
  }
}

TEST_F(VandoBaseMeasureTest, SyntaxErrorKeepsEarlierDefinitionsAndForgetsOldOnes) {
  VandoBaseMeasure_SetHardwareVariant(HW_VANDOBASE20_R1);
  ASSERT_EQ(ReadText(Words(kSlots)), kSlots);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadText(Words(9) + "bad " + Words(48)), 9);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fakeCalls, 10);  // nothing is read after the error
  EXPECT_NE(out.find("VandoBaseMeasure_Init Syntax error: io.def line 1"), std::string::npos) << out;
  EXPECT_NE(out.find("value definition expected"), std::string::npos) << out;
  EXPECT_EQ(VandoBaseMeasure_GetInputName(8), &fakeNames[8]);
  for (int i = 9; i < 38; i++) EXPECT_EQ(VandoBaseMeasure_GetInputName(i), nullptr) << i;
  for (int i = 0; i < 20; i++) EXPECT_EQ(VandoBaseMeasure_GetOutputName(i), nullptr) << i;
}

std::string FormatText(const ShowResDefFormat* format, double value) {
  char text[64] = "";
  if (!format || ShowResDef_FormatValue(format, text, sizeof text, value) == 0) return "?";
  return text;
}

TEST_F(VandoBaseMeasureTest, InitResultFollowsTheHardwareNotTheDefinitionFile) {
  struct Case {
    const char* board;
    int result, outputs;
    const char* lastOutput;
  } cases[] = {{"vandoBase20", 0, 20, "Board output 20"},
               {"vandoBase40R1", 1, 20, "Board output 20"},
               {"vandoBaseR2", 1, 4, "Analog output 4"}};
  TestRoot root(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    HAL_ResetForTest();
    root.write("/usr/local/etc/hardware.conf", std::string("[hardware]\nboard = ") + c.board + "\n");
    EXPECT_EQ(VandoBaseMeasure_Init(40, -1, -1), c.result);
    EXPECT_EQ(VandoBaseMeasure_GetOutputCount(), c.outputs);
    // The dev root's definition file is read whole, whatever the hardware answered.
    const StringRes* last = VandoBaseMeasure_GetOutputName(c.outputs - 1);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(StringRes_GetString(last, nullptr), c.lastOutput);
    EXPECT_EQ(VandoBaseMeasure_GetOutputName(c.outputs), nullptr);
  }
}

// The definition file the dev root ships: every board value named in the order of the
// measurement tables, with formats that print the values the way the board means them.
TEST_F(VandoBaseMeasureTest, ShippedDefinitionFileNamesEveryBoardValue) {
  TestRoot root(true);
  HAL_ResetForTest();
  VandoBaseMeasure_Init(40, -1, -1);
  ASSERT_EQ(VandoBaseMeasure_GetOutputCount(), 20);
  struct Named {
    bool input;
    int index;
    const char* def;
    const char* sv;
  } names[] = {{true, 0, "Temperature input 1", "Temperaturingång 1"},
               {true, 6, "Temperature input 1 sensor", nullptr},
               {true, 12, "Analog input 1", nullptr},
               {true, 14, "Digital input 1", nullptr},
               {true, 24, "Digital input 1 counter", nullptr},
               {true, 30, "Supply voltage", nullptr},
               {true, 35, "DO1 Manually overriden", "DO1 Handstyrd"},
               {true, 37, "DO3 Manually overriden", nullptr},
               {false, 0, "Analog output 1", nullptr},
               {false, 4, "Digital output 1", nullptr},
               {false, 19, "Board output 20", nullptr}};
  for (const Named& n : names) {
    SCOPED_TRACE(n.def);
    const StringRes* name = n.input ? VandoBaseMeasure_GetInputName(n.index) : VandoBaseMeasure_GetOutputName(n.index);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(StringRes_GetString(name, nullptr), n.def);
    if (n.sv) {
      EXPECT_STREQ(StringRes_GetString(name, "sv"), n.sv);
    }
  }
  for (int i = 0; i < 38; i++) EXPECT_NE(VandoBaseMeasure_GetInputShowRes(i), nullptr) << i;
  for (int i = 0; i < 20; i++) EXPECT_NE(VandoBaseMeasure_GetOutputShowRes(i), nullptr) << i;
  // Names double as the channels' identifiers: unique and within 31 characters.
  std::set<std::string> seen;
  for (int i = 0; i < 58; i++) {
    const StringRes* name = i < 38 ? VandoBaseMeasure_GetInputName(i) : VandoBaseMeasure_GetOutputName(i - 38);
    std::string text = StringRes_GetString(name, nullptr);
    EXPECT_LE(text.size(), 31u) << text;
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
  // The sensor status and the override states as the override lists of the board expect them.
  EXPECT_EQ(FormatText(VandoBaseMeasure_GetInputShowRes(6), 2), "Open");
  EXPECT_EQ(FormatText(VandoBaseMeasure_GetInputShowRes(35), 1), "Closed");
  EXPECT_EQ(FormatText(VandoBaseMeasure_GetInputShowRes(30), 24.25), "24.2V");  // the unit text follows the number as written
}

}  // namespace
