// The write path's check of one item: the access policy of the type the item was made from comes
// before the type's verify, which a refused item never reaches.
#include <gtest/gtest.h>

#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "PBResultCodes.h"
#include "ResourceType.h"

namespace {

int accessVerifyCalls = 0;
int accessVerify(PutRequestItem*, int* code) {
  accessVerifyCalls++;
  *code = PB_RESULT_VALUES;  // the verify's own answer, so a test sees it was reached
  return -1;
}
// Refuses every CMD with a code of its own.
int accessExtra(const PutRequestItem* item, int* code) {
  if (item->Verb != PB_VERB_CMD) return 0;
  *code = PB_RESULT_DECLARED;
  return -1;
}

const ColumnDef accessColumns[] = {PB_Column(1, "i", PB_VK_INT, PB_FK_EQUAL, PB_STORE_DB, PB_DefaultInt(0), 0),
                                   PB_ColumnEnd()};

ResourceTypeDesc accessType(bool inVerify) {
  return {.Keyword = "ACCESSTEST",
          .Columns = accessColumns,
          .Capacity = 4,
          .Access = {{ResourceAccess::System, ResourceAccess::Open, ResourceAccess::Open, ResourceAccess::Open,
                      ResourceAccess::Open, ResourceAccess::Open, ResourceAccess::Refused}},
          .ExtraAccess = accessExtra,
          .AccessInVerify = inVerify,
          .PutVerify = accessVerify};
}

TEST(AccessCheck, PolicyAndExtraCheckComeBeforeTheVerify) {
  const ResourceTypeDesc standard = accessType(false), ownCheck = accessType(true);
  struct Case {
    const char* what;
    const ResourceTypeDesc* type;
    bool madeFromType;
    uint32_t verb;
    unsigned level;
    int code;
    bool verifyReached;
  } cases[] = {
      {"below the verb's level", &standard, true, PB_VERB_EDIT, PB_ACCESS_OPERATOR, PB_RESULT_ACCESS, false},
      {"at the verb's level", &standard, true, PB_VERB_EDIT, PB_ACCESS_SYSTEM, PB_RESULT_VALUES, true},
      {"a refused verb at any level", &standard, true, PB_VERB_TEMPLATE_EDIT, PB_ACCESS_SYSTEM, PB_RESULT_ACCESS,
       false},
      {"refused by the extra check", &standard, true, PB_VERB_CMD, PB_ACCESS_SYSTEM, PB_RESULT_DECLARED, false},
      {"an item built by hand", &standard, false, PB_VERB_EDIT, PB_ACCESS_OPERATOR, PB_RESULT_VALUES, true},
      {"a type checking in its verify", &ownCheck, true, PB_VERB_EDIT, PB_ACCESS_OPERATOR, PB_RESULT_VALUES, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PBReqCommon_ResetPools();
    PBAccess_SetContext(c.level, 1, "en", "tester");
    PutRequestItem* item = ResourceType_NewItem(c.type, 1, c.verb);
    ASSERT_NE(item, nullptr);
    if (!c.madeFromType) item->Type = nullptr;
    accessVerifyCalls = 0;
    int code = -9;
    EXPECT_EQ(ResourceType_VerifyItem(item, &code), -1);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(accessVerifyCalls, c.verifyReached ? 1 : 0);
  }
}

}  // namespace
