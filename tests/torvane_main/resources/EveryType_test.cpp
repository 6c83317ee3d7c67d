// What every registered resource type must answer alike, run over the whole start list: a type
// joins by being registered. Types whose module is not built yet answer nothing and are skipped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PBReqCommon.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "Registry.h"
#include "ResourcesConnect.h"
#include "ResourceType.h"
#include "TestRoot.h"
#include "Tokenizer.h"

namespace {

class EveryType : public ::testing::Test {
 protected:
  void SetUp() override {
    ParBank_ResetRegistry();
    ASSERT_EQ(PBReqCommon_InitPool(), 0);
    const ParBankRegisterFn* list = Resources_GetStartList();
    for (int i = 1; list[i]; i++) list[i]();
  }
  void TearDown() override {
    Tokenizer_Destroy(tok);
    ParBank_ResetRegistry();
  }
  // Offers one write item's text to a type, as the dispatcher does.
  PutRequestItem* offer(const ResourceTypeDesc* d, const std::string& text, int* status) {
    Tokenizer_Destroy(tok);
    held = text;
    tok = Tokenizer_CreateFromBuff("Request", held.c_str(), static_cast<int>(held.size()));
    Tokenizer_SetBracesAsSymbols(tok);
    PBReqCommon_ResetPools();
    *status = 1;
    return ResourceType_PutParser(d, tok, status);
  }
  TestRoot root;
  std::string held;
  Tokenizer* tok = nullptr;
};

TEST_F(EveryType, BadIndexesForeignKeywordsAndSlotBounds) {
  int built = 0;
  for (int t = 0; t < ParBank_GetResourceTypeCount(); t++) {
    const ResourceTypeDesc* d = ParBank_GetType(t);
    ASSERT_NE(d, nullptr);
    auto* keyword = static_cast<const char*>(ParBank_GetInfo(t, PB_INFO_KEYWORD));
    auto* capacity = static_cast<const int*>(ParBank_GetInfo(t, PB_INFO_CAPACITY));
    ASSERT_NE(capacity, nullptr) << t;
    if (*capacity == 0) continue;  // not built yet
    ASSERT_TRUE(keyword && *keyword) << t;
    SCOPED_TRACE(keyword);
    built++;
    EXPECT_EQ(ParBank_GetIndexStatus(t, *capacity + 1), -2);
    const std::string k = keyword;
    const std::string beyond = std::to_string(*capacity + 1);
    // Every index that does not parse or lies beyond the slots answers code 5, alone.
    for (const std::string& text : {"EDIT " + k + "(x){a=1;}", "EDIT " + k + "(1.5){a=1;}", "DELETE " + k + "();",
                                    "CMD " + k + "(-x){}", "EDIT " + k + "(" + beyond + "){a=1;}",
                                    "DELETE " + k + "(" + beyond + ");"}) {
      SCOPED_TRACE(text);
      int status;
      PutRequestItem* item = offer(d, text, &status);
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->ResultCode, PB_RESULT_INDEX);
      EXPECT_EQ(status, -2);
      EXPECT_EQ(item->Next, nullptr);
    }
    // Another type's item is left to that type.
    int status;
    EXPECT_EQ(offer(d, "EDIT NOSUCHTYPE(1){a=1;}", &status), nullptr);
    EXPECT_EQ(status, -1);
  }
  EXPECT_GE(built, 6);  // at least the types built so far
}

// The standard verb policy, as a type on it answers before its own rules.
TEST_F(EveryType, StandardVerbPolicy) {
  struct Case {
    uint32_t verb;
    unsigned level;
    int code;
  } cases[] = {
      {PB_VERB_NEW, PB_ACCESS_OPERATOR, PB_RESULT_ACCESS}, {PB_VERB_NEW, PB_ACCESS_SYSTEM, PB_RESULT_OK},
      {PB_VERB_DELETE, PB_ACCESS_OPERATOR, PB_RESULT_ACCESS}, {PB_VERB_DELETE, PB_ACCESS_SYSTEM, PB_RESULT_OK},
      {PB_VERB_EDIT, PB_ACCESS_SYSTEM, PB_RESULT_ACCESS},  // no instance there
      {PB_VERB_TEMPLATE_NEW, PB_ACCESS_SYSTEM, PB_RESULT_ACCESS},  // no template restore runs
      {PB_VERB_TEMPLATE_EDIT, PB_ACCESS_SYSTEM, PB_RESULT_ACCESS},
      {PB_VERB_RESTORE, PB_ACCESS_VIEW, PB_RESULT_OK},
  };
  for (int t = 0; t < ParBank_GetResourceTypeCount(); t++) {
    const ResourceTypeDesc* d = ParBank_GetType(t);
    if (!d->PutVerify || d->Access.Verb[PB_VERB_NEW] != ResourceAccess::System) continue;
    SCOPED_TRACE(d->Keyword);
    for (const Case& c : cases) {
      PutRequestItem item{};
      item.Verb = c.verb;
      item.Index = 1;
      PBAccess_SetContext(c.level, 1, "en", "tester");
      int code = -9;
      ResourceType_CheckAccess(d, &item, &code);
      EXPECT_EQ(code, c.code) << "verb " << c.verb << " level " << c.level;
    }
  }
}

// Every reference number names one type of the start list, built or not.
TEST_F(EveryType, ReferenceNumbersNameTheirTypes) {
  EXPECT_EQ(Resource_GetTypeName(0), nullptr);
  EXPECT_EQ(Resource_GetTypeName(25), nullptr);
  EXPECT_STREQ(Resource_GetTypeName(2), "Channel");
  EXPECT_STREQ(Resource_GetTypeName(24), "ShareAccept");
  for (int ref = 1; ref <= 24; ref++) {
    int owners = 0;
    for (int t = 0; t < ParBank_GetResourceTypeCount(); t++) {
      const ResourceTypeDesc* d = ParBank_GetType(t);
      owners += d->Ref.RefType == ref || d->Ref.AltRefType == ref;
    }
    EXPECT_EQ(owners, 1) << ref;
    EXPECT_NE(Resource_GetTypeName(ref), nullptr) << ref;
  }
  const char* path = "APPLICATION(a).X(b)";
  EXPECT_EQ(Resource_ParseIdentifierPath(&path, RES_REF_APPLICATION), 0);  // no path form
  EXPECT_EQ(Resource_AddDependentDeletes(RES_REF_CHANNEL, 1, nullptr), 0);
}

}  // namespace
