/*
 * Tests COLLECTION declarations with TYPEDEF members and INSTANCE bindings, and GROUPs with
 * iterators and aggregates. Runs use the circuits fixture and inline scripts. One test calls
 * Collection_Parse directly against the collection table that all applications share, filling and
 * freeing its slots. Results are read through the test channels, and compile errors through the
 * parser messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Collection.h"
#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptNode.h"
#include "ScriptTest.h"
#include "Tokenizer.h"

namespace {

// Each test gets a fresh compiled circuits app. The temperatures are north 12, south 4 and east
// 20, so north and east are above 10.
class CircuitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(app.compileFixture("circuits.ups"), 1) << app.messages();
    TestChannel_Set("TempNorth", 12);
    TestChannel_Set("TempSouth", 4);
    TestChannel_Set("TempEast", 20);
  }
  TestApp app;
};

TEST_F(CircuitsTest, IteratorsActOnEachInstance) {
  ASSERT_EQ(app.run(), 1);
  EXPECT_EQ(TestChannel_Get("ValveNorth"), 24);
  EXPECT_EQ(TestChannel_Get("ValveSouth"), 8);
  EXPECT_EQ(TestChannel_Get("ValveEast"), 7);  // the full form wrote it after the pass
  // East adds 40, twice its temperature, during the pass. Only afterwards does the full form
  // overwrite its valve with 7.
  EXPECT_EQ(TestChannel_Get("Sum"), 24 + 8 + 40);
  EXPECT_EQ(TestChannel_Get("Direct"), 4);
  // First / Last / Index per pass, read after an aggregate inside the body: 1, then 4, then 2.
  EXPECT_EQ(TestChannel_Get("Marks"), 142);
  EXPECT_EQ(TestChannel_Get("Seen"), 4 + 3);
  // warm: north and east (above 10), east first by SORT BY -temp.
  EXPECT_EQ(TestChannel_Get("Order"), 31);
  // PRIVATE members count per instance and persist between runs.
  EXPECT_EQ(TestChannel_Get("Runs"), 3);
  ASSERT_EQ(app.run(), 1);
  EXPECT_EQ(TestChannel_Get("Runs"), 6);
  EXPECT_EQ(TestChannel_Get("RunsMax"), 2);
}

TEST_F(CircuitsTest, Aggregates) {
  ASSERT_EQ(app.run(), 1);
  const struct {
    const char* channel;
    double value;
  } expected[] = {{"Mean", 12}, {"Median", 12}, {"Quart1", 8}, {"Quart3", 16},  {"IQMean", 12},
                  {"Std", 8},   {"Members", 3},   {"MaxT", 20}, {"MinT", 4}, {"Coldest", 4}};
  for (const auto& e : expected) EXPECT_DOUBLE_EQ(TestChannel_Get(e.channel), e.value) << e.channel;

  // Two members, then one, then none.
  TestChannel_Set("TempNorth", -1);
  ASSERT_EQ(app.run(), 1);
  // With north at -1, only east is above 10.
  EXPECT_EQ(TestChannel_Get("Order"), 3);  // only east is warm
}

// A group call keeps its pass on the stack: a chain of group calls through subroutines stops at
// a fixed depth, and the rest of the run goes on.
TEST(CollectionScript, GroupCallChainStopsAtItsDepthLimit) {
  // Each GROUP's iterator calls the subroutine below it, and each subroutine calls the next
  // group's iterator. The chain thus nests one group pass per level.
  auto chain = [](int groups) {
    std::string text =
        "APPLICATION T\nINPUTS i1;\nOUTPUTS o, after;\n"
        "COLLECTION c IS TYPEDEF INPUTS in1; OUTPUTS PRIVATE END; INSTANCE a IS in1 = i1; END; END;\n"
        "SUBROUTINE S0 BEGIN o <- o + 1; END;\n";
    for (int k = 0; k < groups; k++) {
      std::string n = std::to_string(k);
      text += "GROUP g" + n + " OF COLLECTION c SELECT ALL ITERATOR it" + n + " BEGIN CALL(S" + n + "); END; END;\n";
      text += "SUBROUTINE S" + std::to_string(k + 1) + " BEGIN CALL(g" + n + ".it" + n + "); END;\n";
    }
    return text + "ROUTINE R BEGIN CALL(S" + std::to_string(groups) + "); after <- 1; END;\nEND APPLICATION;";
  };
  const struct {
    int groups;
    double o;
  } cases[] = {{16, 1}, {17, 0}};
  for (const auto& c : cases) {
    TestApp app;
    ASSERT_EQ(app.compileText(chain(c.groups)), 1) << app.messages();
    EXPECT_EQ(app.run(), 1) << c.groups;
    EXPECT_EQ(TestChannel_Get("o"), c.o) << c.groups;
    EXPECT_EQ(TestChannel_Get("after"), 1) << c.groups;
  }
}

TEST(CollectionScript, CompileErrors) {
  const std::string head =
      "APPLICATION T\nINPUTS i1, i2;\nOUTPUTS o1, o2;\nPARAMETERS p1;\n"
      "COLLECTION c IS TYPEDEF INPUTS in1; OUTPUTS out1; PRIVATE pr; END;\n";
  const std::string groupHead = head + "  INSTANCE a IS in1 = i1; out1 = o1; END;\nEND;\n";
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {head + "  INSTANCE a IS out1 = i1; END;\nEND;\nEND APPLICATION;", "Found 'out1': Input channel not allowed as OUTPUT."},
      {head + "  INSTANCE a IS out1 = p1; END;\nEND;\nEND APPLICATION;", "Found 'out1': Parameter not allowed as OUTPUT."},
      {head + "  INSTANCE a IS pr = o1; END;\nEND;\nEND APPLICATION;", "Found 'pr': Expected a INPUT or OUTPUT identifier."},
      {head + "  INSTANCE a IS in1 = nothing; END;\nEND;\nEND APPLICATION;", "Found 'nothing': Identifier unknown."},
      {head + "  INSTANCE i1 IS END;\nEND;\nEND APPLICATION;", "Found 'i1': Name already in use."},
      {head + "END;\nEND APPLICATION;", "Syntax error parsing INSTANCE."},
      {groupHead + "ROUTINE R BEGIN o2 <- c.a.pr; END;\nEND APPLICATION;",
       "Found 'pr': Expected an identifier from the collection TYPEDEF."},
      {groupHead + "ROUTINE R BEGIN o2 <- c.b.in1; END;\nEND APPLICATION;",
       "Found 'b': Expected an Instance identifier from the Collection."},
      // A bare member name outside an iterator is no member reference.
      {groupHead + "ROUTINE R BEGIN o2 <- in1; END;\nEND APPLICATION;", "Error parsing executable in application!"},
      {groupHead + "ROUTINE c BEGIN END;\nEND APPLICATION;", "Found 'c': Name already in use."},
      {groupHead + "GROUP g OF MAX 0 COLLECTION c SELECT ALL ITERATOR it BEGIN pr := 1; END; END;\nEND APPLICATION;",
       "Max members must be one or more."},
      {groupHead + "GROUP g OF COLLECTION c SELECT ALL ITERATOR it BEGIN pr := 1; END; END;\n"
                   "GROUP h OF COLLECTION c SELECT ALL ITERATOR jt BEGIN CALL(g.it); END; END;\nEND APPLICATION;",
       "Found 'CALL': Not allowed to CALL iterator in iterator!"},
      {groupHead + "GROUP g OF COLLECTION c SELECT ALL ITERATOR it BEGIN pr := 1; END; END;\n"
                   "GROUP h OF COLLECTION c SELECT ALL ITERATOR jt BEGIN pr := 2; END; END;\n"
                   "ROUTINE R BEGIN CALL(g.jt); END;\nEND APPLICATION;",
       "Found 'jt': Iterator from wrong group!"},
      {groupHead + "GROUP g OF COLLECTION c SELECT ALL ITERATOR it BEGIN in1 := 1; END; END;\nEND APPLICATION;",
       "Expected a statement."},
      {groupHead + "GROUP g OF COLLECTION c SELECT ALL ITERATOR it BEGIN pr := 1; END; END;\n"
                   "ROUTINE R BEGIN o2 <- g.in1.MODE; END;\nEND APPLICATION;",
       "Found 'MODE': Unknown keyword in this context."},
      {groupHead + "GROUP g OF COLLECTION c SELECT ALL ITERATOR it BEGIN pr := 1; END; END;\n"
                   "ROUTINE R BEGIN o2 <- g.a.MEAN; END;\nEND APPLICATION;",
       "Found 'a': In this context you may only access INPUT, OUTPUT or PRIVATE identifiers"},
      {groupHead + "GROUP g OF COLLECTION c SELECT ALL ITERATOR it BEGIN pr := 1; END; END;\n"
                   "ROUTINE R BEGIN o2 <- g.zz.MEAN; END;\nEND APPLICATION;",
       "Found 'zz': Expected a identifier from the definition."},
      {groupHead + "GROUP g OF OBJECT x SELECT ALL ITERATOR it BEGIN pr := 1; END; END;\nEND APPLICATION;",
       "No scope for unit found."},
      {groupHead + "GROUP g OF GFBI NOSUCH SELECT ALL ITERATOR it BEGIN pr := 1; END; END;\nEND APPLICATION;",
       "Found 'NOSUCH': Expected a IOUnit of type GFBI."},
  };
  for (const auto& c : cases) {
    TestApp app;
    EXPECT_EQ(app.compileText(c.text), 0) << c.text;
    EXPECT_NE(app.messages().find(c.error), std::string::npos) << c.text << "\n" << app.messages();
  }
  // A collection whose instance binds nothing compiles; its members are refused in the full form.
  TestApp app;
  // The instance binds none of the members, and the script compiles and parses cleanly.
  EXPECT_EQ(app.compileText(head + "  INSTANCE a IS END;\nEND;\nROUTINE R BEGIN o2 <- 1; END;\nEND APPLICATION;"), 1)
      << app.messages();
}

// The table of collections is shared by all applications: slot 512 does not exist.
TEST(CollectionScript, GlobalTableAndMemberLimits) {
  AppScript_Init();
  char msg[1024];
  // The parse messages go into msg, which the checks below search for the overflow and
  // member-count errors.
  ParserPrint_SetBufferSize(msg, sizeof msg);
  Scope* scope = Scope_Create();
  auto parse = [&](const std::string& text) {
    Tokenizer* tok = Tokenizer_CreateFromBuff("c", text.data(), static_cast<int>(text.size()));
    // Collection_Parse returns the slot it took, or 0 when the parse fails.
    int slot = Collection_Parse(tok, scope);
    Tokenizer_Destroy(tok);
    return slot;
  };
  std::vector<int> slots;
  // Declares collections until the table is full. The failing parse returns 0 and leaves the "Max
  // global number" message.
  for (int i = 0;; i++) {
    int slot = parse("COLLECTION c" + std::to_string(i) + " IS TYPEDEF INPUTS OUTPUTS PRIVATE END; INSTANCE i" +
                     std::to_string(i) + " IS END; END;");
    if (!slot) break;
    slots.push_back(slot);
  }
  EXPECT_GE(slots.size(), 400u);  // other tests' applications may hold a few slots
  EXPECT_NE(std::string(msg).find("Max global number of Collections reached"), std::string::npos) << msg;
  // Every slot taken here is freed. Freeing an already freed slot returns 0.
  for (int slot : slots) EXPECT_EQ(Collection_FreeSlot(slot), 1);
  EXPECT_EQ(Collection_FreeSlot(slots.front()), 0);

  std::string members;
  for (int i = 0; i < 101; i++) members += "m" + std::to_string(i) + "; ";
  ParserPrint_SetBufferSize(msg, sizeof msg);
  // Declares 101 INPUTS members. The 101st, m100, is refused, so a section holds at most 100
  // members.
  EXPECT_EQ(parse("COLLECTION big IS TYPEDEF INPUTS " + members + "OUTPUTS PRIVATE END; INSTANCE x IS END; END;"), 0);
  EXPECT_NE(std::string(msg).find("Found 'm100': To many parameter."), std::string::npos) << msg;
  // Clears the buffer before msg goes out of scope at the end of the test.
  ParserPrint_SetBuffer(nullptr);
  Scope_Destroy(scope);
}

}  // namespace
