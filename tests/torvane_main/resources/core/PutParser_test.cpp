// The write parsers of the resource types: the standard one (channels, curves, the registry) and
// the types that keep their own, as the dispatcher sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Channel.h"
#include "FileRes.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "Registry.h"
#include "OwnHandlersType.h"
#include "ResourceType.h"
#include "ResourceTypes.h"
#include "ResTest.h"
#include "Tokenizer.h"
#include "User.h"

namespace {

class PutParserTest : public ResFixture {
 protected:
  void TearDown() override {
    Tokenizer_Destroy(tok);
    PBReqPutParser_SetAllocator(PBReqPutParser_AllocDefault);
    ResFixture::TearDown();
  }
  // A write item's text as the dispatcher hands it over: at the verb.
  Tokenizer* open(const std::string& text) {
    Tokenizer_Destroy(tok);
    held = text;
    tok = Tokenizer_CreateFromBuff("Request", held.c_str(), static_cast<int>(held.size()));
    Tokenizer_SetBracesAsSymbols(tok);
    return tok;
  }
  static const ResourceTypeDesc* registered(const char* keyword) {
    for (int t = 0; ParBank_GetType(t); t++) {
      auto* k = static_cast<const char*>(ParBank_GetInfo(t, PB_INFO_KEYWORD));
      if (k && strcmp(k, keyword) == 0) return ParBank_GetType(t);
    }
    return nullptr;
  }
  int create(const std::string& type, const std::string& values) {
    std::string reply = write("{NEW " + type + "{" + values + "}}");
    size_t at = reply.find("\"i\" : ");
    return codes(reply) == "0" && at != std::string::npos ? atoi(reply.c_str() + at + 6) : -1;
  }

  std::string held;
  Tokenizer* tok = nullptr;
};

TEST_F(PutParserTest, FailedItemsCarryTheirCodeAndStatus) {
  int channel = create("CHANNEL", "AppIndex=3;");
  int curve = create("CURVE", "AppIndex=3;Identifier=\"k\";Points={[x=0;y=0;],[x=1;y=1;]};");
  ASSERT_GT(channel, 0);
  ASSERT_GT(curve, 0);
  struct Type {
    const char* keyword;
    const ResourceTypeDesc* parser;
    int instance;  // 0: no instance made here
  } types[] = {
      {"CHANNEL", registered("CHANNEL"), channel},
      {"CURVE", registered("CURVE"), curve},
      {"REGISTRY", &Registry_Type, 0},
      {"USER", &User_Type, 0},
      {"FILERES", &FileRes_Type, 0},
  };
  // "@" stands for the keyword, "#" for the index of a live instance.
  struct Case {
    const char* text;
    int code;
    bool needsInstance;
  } cases[] = {
      {"EDIT @(x){Unit=\"a\";}", PB_RESULT_INDEX, false},
      {"EDIT @(1.5){Unit=\"a\";}", PB_RESULT_INDEX, false},
      {"EDIT @(\"1\"){Unit=\"a\";}", PB_RESULT_INDEX, false},
      {"EDIT @ 1){Unit=\"a\";}", PB_RESULT_INDEX, false},
      {"DELETE @();", PB_RESULT_INDEX, false},
      {"DELETE @(1", PB_RESULT_INDEX, false},
      {"CMD @(-x){}", PB_RESULT_INDEX, false},
      {"EDIT @(99999){Unit=\"a\";}", PB_RESULT_INDEX, false},
      {"DELETE @(99999);", PB_RESULT_INDEX, false},
      {"DELETE @(#)", PB_RESULT_INDEX, true},  // no ";" behind the index
      {"EDIT @(#) Unit=\"a\";}", PB_RESULT_VALUES, true},
      {"NEW @ Unit=\"a\";}", PB_RESULT_VALUES, false},
  };
  for (const Type& t : types) {
    ASSERT_NE(t.parser, nullptr) << t.keyword;
    for (const Case& c : cases) {
      if (c.needsInstance && !t.instance) continue;
      std::string text = c.text;
      if (size_t n = text.find('#'); n != std::string::npos) text.replace(n, 1, std::to_string(t.instance));
      text.replace(text.find('@'), 1, t.keyword);
      SCOPED_TRACE(text);
      int status = 1;
      PutRequestItem* item = ResourceType_PutParser(t.parser, open(text), &status);
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->ResultCode, c.code);
      EXPECT_EQ(status, -2);
      EXPECT_EQ(item->Next, nullptr);
    }
    int status = 1;
    EXPECT_EQ(ResourceType_PutParser(t.parser, open("EDIT OTHER(1){}"), &status), nullptr) << t.keyword;
    EXPECT_EQ(status, -1) << t.keyword;
  }
  // Through the dispatcher a failed item is one parse error, whatever its type.
  EXPECT_EQ(codes(write("{EDIT CHANNEL(x){Unit=\"a\";}EDIT CURVE(" + std::to_string(curve) + "){MaxX=30;}}")), "5,0");
}

TEST_F(PutParserTest, UnknownKeysArePassedOverAndAnythingElseIsASyntaxError) {
  int channel = create("CHANNEL", "AppIndex=3;Unit=\"start\";");
  ASSERT_GT(channel, 0);
  // Each text is the value block of an EDIT of the channel; "Unit" follows where it is applied.
  struct Case {
    const char* values;
    const char* codes;
  } cases[] = {
      // Keys the type does not have, with every form a value takes, are skipped whole.
      {"Foo=5;Unit=\"a\";", "0"},
      {"Foo=-5.5;Unit=\"b\";", "0"},
      {"Foo=\"text with ; } and \\\" inside\";Unit=\"c\";", "0"},
      {"Foo=[1,2,3];Unit=\"d\";", "0"},
      {"Foo={[x=0;y=1;],[x=2;y=3;]};Unit=\"e\";", "0"},
      {"FOO={en=\"}\";sv=\"b\";};Unit=\"f\";", "0"},
      {"FOO{en=\"a\";\nsv=\"{\";};Unit=\"g\";", "0"},
      {"FOO{en=\"a\";}Unit=\"h\";", "0"},
      {";Unit=\"i\";;", "0"},
      // Tokens that are no entry: nothing of the item is applied.
      {"!!syntax error!!;Unit=\"x\";", "2"},
      {"syntax error;Unit=\"x\";", "2"},
      {"Foo;Unit=\"x\";", "2"},
      {"Foo=;Unit=\"x\";", "2"},
      {"Foo=[1,2};Unit=\"x\";", "2"},
      {"Foo={];Unit=\"x\";}", "2"},
      // A value that runs to the text's end takes the request's closing braces: refused whole.
      {"Foo={;Unit=\"x\";", ""},
      {"Foo=\"open;Unit=\"x\";", ""},
      {"5=1;Unit=\"x\";", "2"},
      {"Unit=\"x\";Foo=5", "2"},
  };
  std::string expected = "start";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    std::string reply = write("{EDIT CHANNEL(" + std::to_string(channel) + "){" + c.values + "}}");
    EXPECT_EQ(codes(reply), c.codes) << reply;
    if (std::string(c.codes) == "0") expected = c.values + std::string(c.values).find("Unit=\"") + 6;
    expected = expected.substr(0, expected.find('"'));
    EXPECT_NE(read("CHANNEL{i=" + std::to_string(channel) + ";Unit;}").find("\"Unit\" : \"" + expected + "\""),
              std::string::npos);
  }
  // The first failing item stops the request before any item runs; the items after it still parse.
  EXPECT_EQ(codes(write("{EDIT CHANNEL(" + std::to_string(channel) + "){Unit=\"y\";} EDIT CHANNEL(" +
                        std::to_string(channel) + "){?;Unit=\"z\";} EDIT CHANNEL(" + std::to_string(channel) +
                        "){Unit=\"w\";}}")),
            "0,2,0");
  EXPECT_NE(read("CHANNEL{i=" + std::to_string(channel) + ";Unit;}").find("\"Unit\" : \"i\""), std::string::npos);
}

// Stands for a type whose instances own channels: deleting application 3 asks the channels' cascade.
int putParserFailAt;
int putParserCalls;
void* putParserAlloc(int kind, size_t size) {
  return ++putParserCalls == putParserFailAt ? nullptr : PBReqPutParser_AllocDefault(kind, size);
}

TEST_F(PutParserTest, RefusedCascadeLeavesTheItemAlone) {
  int first = create("CHANNEL", "AppIndex=3;");
  int second = create("CHANNEL", "AppIndex=3;");
  ASSERT_GT(second, first);
  static uint32_t ownerRecord = 0x4f;  // the one instance, at index 3
  static const ColumnDef ownerColumns[] = {PB_Column(1, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), 0),
                                           PB_ColumnEnd()};
  static const ResourceTypeDesc ownerType = {
      .Keyword = "OWNER",
      .Columns = ownerColumns,
      .Capacity = 4,
      .StructId = 0x4f,
      .Slots = {[](int index) -> void* { return index == 3 ? &ownerRecord : nullptr; }},
      .Ref = {.RefType = RES_REF_APPLICATION},
      .MarkDelete = [](int) { ParBank_NewDeleteMark(); },
      .PutVerify = [](PutRequestItem*, int*) { return 0; },
  };
  const ResourceTypeDesc* owner = &ownerType;
  // Whole, the chain holds both channels before the owner's own DELETE.
  int status = 1;
  PutRequestItem* chain = ResourceType_PutParser(owner, open("DELETE OWNER(3);"), &status);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(status, 0);
  std::string order;
  for (PutRequestItem* i = chain; i; i = i->Next) order += std::to_string(i->Index) + ",";
  EXPECT_EQ(order, std::to_string(first) + "," + std::to_string(second) + ",3,");
  // The second channel's item cannot be made after the first was appended: the cascade refuses
  // and nothing it appended may be executed or reported.
  putParserCalls = 0;
  putParserFailAt = 3;  // the owner's item, the first channel's, then the second's
  ASSERT_EQ(PBReqPutParser_SetAllocator(putParserAlloc), 0);
  status = 1;
  PutRequestItem* item = ResourceType_PutParser(owner, open("DELETE OWNER(3);"), &status);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(putParserCalls, 3);
  EXPECT_EQ(item->Index, 3);
  EXPECT_EQ(item->ResultCode, PB_RESULT_FAILED);
  EXPECT_EQ(status, -2);
  EXPECT_EQ(item->Next, nullptr);
}

}  // namespace
