#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "Random.h"
#include "ScriptHost.h"
#include "ScriptTest.h"
#include "Tokenizer.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Equal, or both NaN.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(ScriptExpr, OperatorsAndBuiltIns) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      // Precedence and left associativity, also for ^; unary minus takes one primary.
      {"2 + 3 * 4", 14}, {"(2 + 3) * 4", 20}, {"2 ^ 3 ^ 2", 64}, {"10 - 4 - 3", 3}, {"2 * 3 ^ 2", 18},
      {"-2 ^ 2", 4}, {"-(2 ^ 2)", -4}, {"- -3", 3}, {"1 < 2 + 3", 1}, {"12 / 3 / 2", 2},
      // Division by zero, including a negative zero divisor.
      {"1 / 0", INF}, {"-1 / 0", -INF}, {"0 / 0", NaN}, {"1 / -0", INF},
      {"7 MOD 3", 1}, {"-7 MOD 3", -1}, {"5 MOD 0", NaN}, {"(-8) ^ (1 / 3)", NaN},
      // Comparisons chain as (A = B) = C; NaN is unequal to everything.
      {"2 = 2 = 1", 1}, {"3 = 3 = 3", 0}, {"0/0 = 0/0", 0}, {"0/0 <> 0/0", 1}, {"0/0 < 1", 0}, {"2 >= 2", 1},
      {"1 = 1 AND 2 <> 3", 1}, {"0 OR 0", 0}, {"0.5 OR 0", 1}, {"1 XOR 1", 0}, {"1 XOR 0", 1}, {"0/0 AND 2", 1},
      // Bit operators round and saturate into unsigned 32 bits; "=" binds tighter than "&".
      {"5.4 & 3", 1}, {"2.5 & 7", 3}, {"-1 | 0", 0}, {"3 BITXOR 5", 6}, {"1 & 3 = 3", 1},
      {"4294967296 | 0", 4294967295.0}, {"~0", 4294967295.0}, {"~-1", 4294967295.0}, {"~4294967294", 1},
      {"NOT 0", 1}, {"NOT 5", 0}, {"NOT (0/0)", 0}, {"NOT 0 AND 0", 0},
      // Numbers: a lower-case e directly behind the digits is an exponent.
      {"1e3", 1000}, {"1.5e-2", 0.015}, {"2e+2", 200}, {"HEX(FF)", 255}, {"HEX(FFFF)", 65535}, {"HEX(0)", 0},
      // Functions.
      {"ROUND(2.5)", 3}, {"ROUND(-2.5)", -2}, {"ROUND(-2.6)", -3}, {"FLOOR(-0.5)", -1}, {"CEIL(0.2)", 1},
      {"ABS(-3)", 3}, {"SIGN(-3)", -1}, {"SIGN(0/0)", 0}, {"SQRT(-1)", 0}, {"SQRT(0.1)", 0.3162277683729184},
      {"SQRT(16)", 4}, {"LN(0)", -INF}, {"LOG10(1000)", 3}, {"ASIN(2)", NaN}, {"EXP(0)", 1}, {"COS(0)", 1},
      {"PI", 3.141592653589793}, {"MAX(1, 3, 2)", 3}, {"MIN(4)", 4}, {"MEAN(1, 2, 3, 4)", 2.5},
      {"MAX(0/0, 5)", NaN}, {"MIN(3, 0/0, 1)", 1}, {"MAX(1, 2) + MIN(5, 6) * 2", 12},
  };
  for (const auto& c : cases) {
    bool ok;
    double v = TestEval(c.text, &ok);
    EXPECT_TRUE(ok) << c.text;
    EXPECT_TRUE(same(v, c.value)) << c.text << " gave " << v;
  }
  // SQRT and the logarithms work at single precision.
  EXPECT_NE(TestEval("SQRT(0.1)"), std::sqrt(0.1));
}

TEST(ScriptExpr, TextsThatAreNoExpression) {
  const struct {
    const char* text;
    const char* message;  // expected in the parser messages; "" for a refusal without one
  } cases[] = {
      {"1 +", "Found '+': Expected an expression!"},
      {"-", "Found '-': Expected an expression!"},
      {"MAX()", "Found 'MAX': Expected an expression!"},
      {"MAX(1,)", "Found ',': Expected an expression!"},
      {"SIN()", "Found 'SIN': Expected an expression!"},
      {"()", "Found '(': Expected an expression!"},
      {"(1 + 2", "Expected \")\""},
      {"SIN 1", "Found '1': Expected \"(\""},
      {"HEX(10000)", "Found '10000': Expected a max four digit hex number!"},
      {"HEX(fg)", "Expected a hex number! 0..F."},
      {"SYSSTAT.user", "Found 'user': Expected a SYSSTAT data identifier."},
      {"SYSSTAT.PortalStatus", "Expected a left paranteses"},
      {"SYSSTAT.PortalStatus(-1)", "Found '-': Expected a positive number"},
      {"SYSSTAT.PortalStatus(1", "Expected a right paranteses"},
      // No number: an upper-case E makes a hex-like token, and a range error is refused.
      {"2E3", ""}, {"1e999", ""}, {"1.", ""}, {"unknown", ""}, {"   ", ""},
  };
  for (const auto& c : cases) {
    bool ok;
    std::string msg;
    TestEval(c.text, &ok, &msg);
    EXPECT_FALSE(ok) << c.text;
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.text << ": " << msg;
    if (!*c.message) {
      EXPECT_EQ(msg, "") << c.text;
    }
  }
  // 1 e3 is the number 1 and then the name e3, which is no operator.
  bool ok;
  EXPECT_EQ(TestEval("1 e3", &ok), 1);
  EXPECT_FALSE(ok);
}

TEST(ScriptExpr, ErrorLineNamesPositionAndToken) {
  std::string msg;
  TestEval("(1 +\n  2) *", nullptr, &msg);
  EXPECT_EQ(msg, "expr line 2 col 7  Found '*': Expected an expression!\\n");
}

TEST(ScriptExpr, NestingTooDeepIsRefused) {
  // Running, freeing and sizing recurse as deep as the tree, so a deeper text is refused.
  bool ok;
  std::string msg;
  EXPECT_EQ(TestEval(std::string(200, '(') + "1" + std::string(200, ')'), &ok), 1);
  EXPECT_TRUE(ok);
  TestEval(std::string(5000, '(') + "1" + std::string(5000, ')'), &ok);
  EXPECT_FALSE(ok);
  std::string chain = "1";
  for (int i = 0; i < 3000; i++) chain += " + 1";
  TestEval(chain, &ok, &msg);
  EXPECT_FALSE(ok);
  EXPECT_NE(msg.find("Script nested too deeply."), std::string::npos) << msg;
}

TEST(ScriptExpr, AndOrDecideOnTheLeftAlone) {
  Random_Init(1802, 9373);
  double first = Random_Uniform();
  const struct {
    const char* text;
    bool draws;
  } cases[] = {{"0 AND RAND", false}, {"1 OR RAND", false}, {"1 AND RAND", true}, {"0 XOR RAND", true}};
  for (const auto& c : cases) {
    Random_Init(1802, 9373);
    TestEval(c.text);
    EXPECT_EQ(Random_Uniform() != first, c.draws) << c.text;
  }
}

TEST(ScriptExpr, RanmarCheckSequence) {
  for (bool seeded : {true, false}) {
    // Out of range seeds fall back to the defaults, as does the first unseeded draw.
    if (seeded) Random_Init(1802, 9373);
    else Random_Init(31329, 0);
    for (int i = 0; i < 20000; i++) Random_Uniform();
    for (double expected : {6533892.0, 14220222.0, 7275067.0, 6172232.0, 8354498.0, 10633180.0})
      EXPECT_EQ(Random_Uniform() * 4096 * 4096, expected);
  }
  for (int i = 0; i < 1000; i++) {
    int v = Random_Int(1, 6);
    ASSERT_TRUE(v >= 1 && v <= 6) << v;
  }
  double sum = 0, squares = 0;
  for (int i = 0; i < 20000; i++) {
    double v = TestEval("RANDN");
    sum += v;
    squares += v * v;
  }
  EXPECT_NEAR(sum / 20000, 0, 0.05);
  EXPECT_NEAR(squares / 20000, 1, 0.05);
}

TEST(ScriptExpr, TimeValuesComeFromTheTick) {
  setenv("TZ", "UTC0", 1);
  tzset();
  ScriptHost host{};
  host.GetTickTime = [] { return 1700000000.0; };  // Tuesday 2023-11-14 22:13:20 UTC
  ScriptHost_Set(&host);
  const struct {
    const char* text;
    double value;
  } cases[] = {{"TIME", 1700000000}, {"TIME_YEAR", 2023}, {"TIME_MONTH", 11},   {"TIME_DAY", 14},
               {"TIME_HOUR", 22},    {"TIME_MINUTE", 13}, {"TIME_SEC", 20},     {"TIME_DOF", 2},
               {"TIME_DOY", 317},    {"TIME_GMTOFF", 0},  {"TIME_DAYLIGTHSAVING", 0}};
  for (const auto& c : cases) EXPECT_EQ(TestEval(c.text), c.value) << c.text;
  ScriptHost_Set(nullptr);
  EXPECT_NEAR(TestEval("TIME"), static_cast<double>(time(nullptr)), 5);
}

TEST(ScriptExpr, SysStatReadsItsStatistic) {
  EXPECT_EQ(TestEval("SYSSTAT.User"), 0);  // nothing installed yet
  ScriptHost host{};
  host.GetStatistic = [](int code, int n) { return code * 1000.0 + n; };
  ScriptHost_Set(&host);
  const struct {
    const char* text;
    double value;
  } cases[] = {{"SYSSTAT.User", 1000},          {"SYSSTAT.GuestNice", 10000},
               {"SYSSTAT.MeasureDelay7", 27007}, {"SYSSTAT.Uart2Rx", 48002},
               {"SYSSTAT.PortalStatus(3)", 55003}, {"SYSSTAT.PortalErrorCounter( 12 ) + 1", 56013}};
  for (const auto& c : cases) EXPECT_EQ(TestEval(c.text), c.value) << c.text;
  ScriptHost_Set(nullptr);
  // The statistic names that are no keywords stay free for identifiers.
  EXPECT_EQ(Script_IsReservedWord("MeasureDelay0"), 0);
  EXPECT_EQ(Script_IsReservedWord("BackupFsTot"), 0);
  EXPECT_EQ(Script_IsReservedWord("RootFsTot"), 1);
}

}  // namespace
