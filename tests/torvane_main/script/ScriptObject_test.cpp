/*
 * Tests the object type definition parser. The fixture registers the object keywords before any
 * parse and points parser messages at its own buffer, so each test can search them. Its two
 * helpers run a text through a tokenizer into object_ParseTypeDef and look a member up in the
 * definition's scope. The tests check the names, counts, kinds and per-list indexes read from a
 * file, the refusals of bad files and bad texts together with their messages, and that destroying
 * a record checks its StructID first.
 */
#include <gtest/gtest.h>

#include <string>

#include "ParserPrint.h"
#include "Scope.h"
#include "ScriptObject.h"
#include "TestRoot.h"
#include "Tokenizer.h"

namespace {

// The fixture files live under the source tree that TestSourceDir reports, so the tests do not
// depend on the working directory.
std::string fixture(const char* name) { return TestSourceDir() + "/tests/torvane_main/script/fixtures/" + name; }

class ObjectTypeDefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Object_RegisterKeywords();
    // Parser errors are written into msg, which the tests search. TearDown detaches the buffer
    // because msg goes away with the fixture.
    ParserPrint_SetBufferSize(msg, sizeof msg);
  }
  void TearDown() override { ParserPrint_SetBuffer(nullptr); }
  ObjectTDef* parse(const std::string& text) {
    // The text's size is passed explicitly, so the tokenizer reads exactly the string's
    // characters.
    Tokenizer* tok = Tokenizer_CreateFromBuff("t.otd", text.data(), static_cast<int>(text.size()));
    ObjectTDef* def = object_ParseTypeDef(tok);
    Tokenizer_Destroy(tok);
    return def;
  }
  // Type and index of a member, or {-1, -1}.
  std::pair<int, int> member(ObjectTDef* def, const char* name) {
    int t, v1, v2, v3;
    // v1 is the index within the member's own list. The two other values are not used here.
    if (!Scope_FindIdentifier(def->Members, name, &t, &v1, &v2, &v3)) return {-1, -1};
    return {t, v1};
  }
  char msg[4096];
};

TEST_F(ObjectTypeDefTest, FileGivesCountsIndexesAndCutNames) {
  ObjectTDef* def = Object_CreateTypeDef(fixture("pump.otd").c_str());
  ASSERT_NE(def, nullptr) << msg;
  EXPECT_STREQ(def->Name, "CirculationPump_with_a_very_long");  // 40 characters cut to 32
  EXPECT_STREQ(def->TypeId, "PUMP_CIRC");
  EXPECT_EQ(def->ParameterCount, 2);
  EXPECT_EQ(def->PublicCount, 1);
  EXPECT_EQ(def->PrivateCount, 1);
  // Indexes count within each list, from 0.
  EXPECT_EQ(member(def, "SetSpeed"), std::make_pair(Object_GetParameterKind(), 0));
  EXPECT_EQ(member(def, "MinSpeed"), std::make_pair(Object_GetParameterKind(), 1));
  EXPECT_EQ(member(def, "Running"), std::make_pair(Object_GetPublicKind(), 0));
  EXPECT_EQ(member(def, "RunHours"), std::make_pair(Object_GetPrivateKind(), 0));
  EXPECT_EQ(member(def, "PUMP_CIRC").first, -1);  // the type id is no member
  EXPECT_NE(Object_GetParameterKind(), Object_GetPrivateKind());
  EXPECT_EQ(Object_DestroyTypeDef(def), 1);
}

TEST_F(ObjectTypeDefTest, FileErrorsGiveNoDefinition) {
  // Each failed call prints one line to stdout, and the comparison below expects the three lines
  // in call order.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Object_CreateTypeDef(fixture("pump_no_semicolon.otd").c_str()), nullptr);
  EXPECT_EQ(Object_CreateTypeDef(fixture("missing.otd").c_str()), nullptr);
  EXPECT_EQ(Object_CreateTypeDef(nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Parse failed in Object_CreateTypeDef\nCan't create Tokenizer in Object_CreateTypeDef\n"
            "ScriptFileName == NULL in Object_CreateTypeDef\n");
  // The parse error names the file, line and column. At the end of the file the found token is
  // empty, so it appears as ''.
  EXPECT_NE(std::string(msg).find("pump_no_semicolon.otd line 6 col 1  Found '': Expected \";\""), std::string::npos)
      << msg;
}

TEST_F(ObjectTypeDefTest, EmptyListsAreValid) {
  // A section keyword may be followed directly by the next one, so all three lists are empty.
  ObjectTDef* def = parse("TYPEDEF OBJECT Empty NAMED E IS PARAMETER PUBLIC PRIVATE END;");
  ASSERT_NE(def, nullptr) << msg;
  EXPECT_EQ(def->ParameterCount + def->PublicCount + def->PrivateCount, 0);
  EXPECT_EQ(Scope_IsEmpty(def->Members), 1);
  Object_DestroyTypeDef(def);
}

TEST_F(ObjectTypeDefTest, SyntaxErrors) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"TYPEDEF OBJECT P NAMED T IS PARAMETER a; PUBLIC b; PRIVATE b; END;", "Found 'b': Name already in use."},
      {"TYPEDEF OBJECT P NAMED T IS PARAMETER a; PUBLIC a; PRIVATE END;", "Found 'a': Name already in use."},
      {"TYPEDEF OBJECT P NAMED T IS PARAMETER a PUBLIC PRIVATE END;", "Found 'PUBLIC': Expected \";\""},
      {"TYPEDEF OBJECT typedef NAMED T IS PARAMETER PUBLIC PRIVATE END;",
       "Found 'typedef': Expected a identifier name, found a reserved word."},
      {"TYPEDEF OBJECT P NAMED T IS PUBLIC PRIVATE END;", "Found 'PUBLIC': Expected \"PARAMETER\""},
      {"TYPEDEF OBJECT P NAMED T IS PARAMETER PRIVATE END;", "Found 'PRIVATE': Expected a identifier name"},
      {"TYPEDEF OBJECT P T IS PARAMETER PUBLIC PRIVATE END;", "Found 'T': Expected \"NAMED\""},
      {"TYPEDEF OBJECT P NAMED T IS PARAMETER PUBLIC PRIVATE x;", "Found '': Expected a identifier name."},
  };
  for (const auto& c : cases) {
    // The buffer is set again before each case, and the check looks for this case's error text in
    // it.
    ParserPrint_SetBufferSize(msg, sizeof msg);
    EXPECT_EQ(parse(c.text), nullptr) << c.text;
    EXPECT_NE(std::string(msg).find(c.error), std::string::npos) << c.text << "\n" << msg;
  }
}

TEST_F(ObjectTypeDefTest, DestroyChecksTheRecord) {
  EXPECT_EQ(Object_DestroyTypeDef(nullptr), 1);
  // A record whose StructID is not the expected one is refused with 0 and left unchanged, while a
  // null pointer counts as success and returns 1.
  ObjectTDef other{};
  other.StructID = 0x12345678;
  EXPECT_EQ(Object_DestroyTypeDef(&other), 0);
  EXPECT_EQ(other.StructID, 0x12345678u);
}

}  // namespace
