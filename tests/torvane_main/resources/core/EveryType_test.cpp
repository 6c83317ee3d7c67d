// What every registered resource type must answer alike, run over the whole start list: a type
// joins by being registered. Types whose module is not built yet answer nothing and are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <vector>
#include <string>

#include "Alarm.h"
#include "Channel.h"
#include "Curve.h"
#include "DBInterf.h"
#include "FileRes.h"
#include "IOChannel.h"
#include "IOUnit.h"
#include "LogValue.h"
#include "LogView.h"
#include "PBReqCommon.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ParBankModules.h"
#include "Registry.h"
#include "RequestHarness.h"
#include "ResTest.h"
#include "ResourceTypes.h"
#include "ResourcesConnect.h"
#include "Schedule.h"
#include "ResourceType.h"
#include "TestRoot.h"
#include "Tokenizer.h"
#include "WholeBank.h"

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
    // SDCARDRES answers its keyword question with an empty text; its requests use its keyword.
    if (t == RES_TYPE_SDCARDRES && keyword && !*keyword) keyword = d->Keyword;
    ASSERT_TRUE(keyword && *keyword) << t;
    SCOPED_TRACE(keyword);
    built++;
    EXPECT_EQ(ParBank_GetIndexStatus(t, *capacity + 1), -2);
    const std::string k = keyword;
    const std::string beyond = std::to_string(*capacity + 1);
    // Every index that does not parse or lies beyond the slots answers code 5, alone, and before
    // anything is read of the values.
    for (const std::string& text : {"EDIT " + k + "(x){a=1;}", "EDIT " + k + "(1.5){a=1;}", "DELETE " + k + "();",
                                    "CMD " + k + "(-x){}", "EDIT " + k + "(" + beyond + "){a=1;}",
                                    "DELETE " + k + "(" + beyond + ");", "EDIT " + k + "(" + beyond + ")a=1;"}) {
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

// RESTORE names a free slot: a taken one answers code 5 alone and leaves the instance there,
// unless the type moves such an item to a free slot itself (then its parser accepts it).
TEST_F(EveryType, RestoreIntoATakenSlot) {
  // RESTORE items come only from a system restore, in system mode.
  const ParBankModules saved = ParBank_GetModules();
  ParBankModules restoring = saved;
  restoring.IsSystemRestoreRunning = [] { return 1; };
  ParBank_SetModules(&restoring);
  PBAccess_SetSystemMode();
  struct Back {
    const ParBankModules& modules;
    ~Back() {
      PBAccess_ClearSystemMode();
      ParBank_SetModules(&modules);
    }
  } back{saved};
  int checked = 0;
  for (int t = 0; t < ParBank_GetResourceTypeCount(); t++) {
    const ResourceTypeDesc* d = ParBank_GetType(t);
    if (!d->Slots.Alloc || !d->Slots.Free || !ResourceType_HasPutParser(d) || d->Capacity < 2) continue;
    SCOPED_TRACE(d->Keyword);
    // The top of the range: low rows of some types are kept for built-in instances (event
    // alarms, default alarm groups) that a restore may write over.
    const int taken = d->Capacity, free = d->Capacity - 1;
    ASSERT_EQ(ResourceType_IndexStatus(d, taken), 1);
    ASSERT_EQ(ResourceType_IndexStatus(d, free), 1);
    ASSERT_NE(d->Slots.Alloc(taken), nullptr);
    checked++;
    const std::string k = d->Keyword;
    int status;
    PutRequestItem* item = offer(d, "RESTORE " + k + "(" + std::to_string(taken) + "){}", &status);
    ASSERT_NE(item, nullptr);
    // A zero-filled IO unit is of the board's own unit type, whose slot a restore may name.
    if (d->RestoreIntoTaken || k == "IOUNIT") {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(item->ResultCode, PB_RESULT_OK);
    } else {
      EXPECT_EQ(status, -2);
      EXPECT_EQ(item->ResultCode, PB_RESULT_INDEX);
      EXPECT_EQ(item->Next, nullptr);
    }
    EXPECT_EQ(ResourceType_IndexStatus(d, taken), 0);  // the instance stays
    item = offer(d, "RESTORE " + k + "(" + std::to_string(free) + "){}", &status);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(item->Index, free);
    // Some types tell other modules when an instance goes (the data log, which is not running
    // here); the slot is what this test needs back.
    d->Slots.Free(taken);
  }
  EXPECT_GE(checked, 4);
}

// Every language column reads its value in each form alike, the backup's "NAME{...}" included: a
// type whose parser reads its own way fails here.
TEST_F(EveryType, LanguageColumnsReadEveryFormAlike) {
  int checked = 0;
  for (int t = 0; t < ParBank_GetResourceTypeCount(); t++) {
    const ResourceTypeDesc* d = ParBank_GetType(t);
    for (const ColumnDef* c = d->Columns; c && c->Id; c++) {
      if (c->ValueKind != PB_VK_LANGSTR || !c->SpecialParser) continue;  // without a parser: not writable
      checked++;
      for (const char* text : {"=\"x\";", " \"x\";", "{\n\"en\"=\"x\";\n}", "={\"en\"=\"x\";\"sv\"=\"y\";}", "=5;"}) {
        Tokenizer_Destroy(tok);
        held = text;
        tok = Tokenizer_CreateFromBuff("Request", held.c_str(), static_cast<int>(held.size()));
        Tokenizer_SetBracesAsSymbols(tok);
        PBReqCommon_ResetPools();
        PutValue v{};
        EXPECT_EQ(c->SpecialParser(tok, &v), strcmp(text, "=5;") != 0) << d->Keyword << "." << c->Name << text;
      }
    }
  }
  EXPECT_GE(checked, 20);
}

// Each type's own verb policy comes before everything else its verify looks at: where the policy
// refuses the requester (no instance at the index, no template restore running), the type's
// verify answers code 1 however the item looks. A type that forgets its policy fails here.
TEST_F(EveryType, VerifyAppliesTheTypesOwnVerbPolicy) {
  auto refused = [](ResourceAccess rule, unsigned level) {
    switch (rule) {
      case ResourceAccess::Open: return false;
      case ResourceAccess::System: return level < PB_ACCESS_SYSTEM;
      case ResourceAccess::Operator: return level < PB_ACCESS_OPERATOR;
      default: return true;  // needs an instance or a template restore, or is refused outright
    }
  };
  int checked = 0;
  for (int t = 0; t < ParBank_GetResourceTypeCount(); t++) {
    const ResourceTypeDesc* d = ParBank_GetType(t);
    if (!d->PutVerify) continue;  // answers through handlers of its own
    // These check the instance (or, for rules, the parent schedule and its level) before the
    // requester's level, so a missing one answers its own code first.
    if (strcmp(d->Keyword, "HOLIDAY") == 0 || strcmp(d->Keyword, "SCHEDULERULE") == 0) continue;
    SCOPED_TRACE(d->Keyword);
    checked++;
    for (uint32_t verb = PB_VERB_EDIT; verb <= PB_VERB_TEMPLATE_EDIT; verb++) {
      for (unsigned level : {PB_ACCESS_VIEW, PB_ACCESS_OPERATOR, PB_ACCESS_SYSTEM}) {
        if (!refused(d->Access.Verb[verb], level)) continue;
        PBAccess_SetContext(level, 1, "en", "tester");
        PutRequestItem item{};
        item.Verb = verb;
        item.Index = verb == PB_VERB_NEW || verb == PB_VERB_TEMPLATE_NEW ? 0 : 1;
        item.Columns = d->Columns;
        item.Type = d;
        item.PutVerify = d->PutVerify;
        int code = -9;
        ResourceType_VerifyItem(&item, &code);
        EXPECT_EQ(code, PB_RESULT_ACCESS) << "verb " << verb << " level " << level;
      }
    }
  }
  EXPECT_GE(checked, 2);
}

// The policies the types declare, verb by verb (EDIT NEW DELETE CMD RESTORE TEMPLATE_NEW
// TEMPLATE_EDIT): a change to who may do what shows here.
TEST_F(EveryType, DeclaredVerbPolicies) {
  using A = ResourceAccess;
  const ResourceAccessPolicy standard = RESOURCE_ACCESS_STANDARD;
  struct Expected {
    const char* keyword;
    ResourceAccessPolicy policy;
  } expected[] = {
      {"REGISTRY", standard},
      {"USER", {{A::Row, A::System, A::System, A::Row, A::Open, A::Row, A::Row}}},
      {"FILERES", {{A::Row, A::System, A::System, A::System, A::Open, A::TemplateRestore, A::TemplateRow}}},
      {"APPLICATION", {{A::Row, A::System, A::System, A::Operator, A::Open, A::TemplateRestore, A::TemplateRow}}},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.keyword);
    const ResourceTypeDesc* found = nullptr;
    for (int t = 0; t < ParBank_GetResourceTypeCount(); t++)
      if (const ResourceTypeDesc* d = ParBank_GetType(t); d->Keyword && strcmp(d->Keyword, e.keyword) == 0) found = d;
    ASSERT_NE(found, nullptr);
    for (int verb = 0; verb < 7; verb++)
      EXPECT_EQ(static_cast<int>(found->Access.Verb[verb]), static_cast<int>(e.policy.Verb[verb])) << "verb " << verb;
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

// Each type's descriptor answers under the numbers of its row in the type table: the reference
// numbers (pending types too, since others already refer to them), and for built types the
// language-string owner and the cascade order. A descriptor naming another type's number fails.
TEST_F(EveryType, DescriptorsAgreeWithTheTypeTable) {
  ASSERT_EQ(ParBank_GetResourceTypeCount(), RES_TYPE_COUNT);
  int built = 0;
  for (int t = 0; t < RES_TYPE_COUNT; t++) {
    const ResourceTypeRow& row = RESOURCE_TYPE_ROWS[t];
    const ResourceTypeDesc* d = ParBank_GetType(t);
    ASSERT_NE(d, nullptr) << row.Keyword;
    SCOPED_TRACE(row.Keyword);
    EXPECT_EQ(d->Ref.RefType, row.RefType);
    EXPECT_EQ(d->Ref.AltRefType, row.AltRefType);
    auto* capacity = static_cast<const int*>(ParBank_GetInfo(t, PB_INFO_CAPACITY));
    if (!capacity || *capacity == 0) continue;  // not built yet
    built++;
    EXPECT_STREQ(d->Keyword, row.Keyword);
    EXPECT_EQ(d->LangOwner, row.LangOwner);
    EXPECT_EQ(d->Ref.CascadeOrder, row.CascadeOrder);
  }
  EXPECT_GE(built, 6);
}

// A parameter bank started from the whole start list on a throw-away database, with a small tree
// of applications, channels and a curve made through the dispatcher.
class EveryTypeWorld : public WholeBankTest {
 protected:
  void TearDown() override {
    Tokenizer_Destroy(tok);
    WholeBankTest::TearDown();
  }
  int make(const std::string& item) {
    int index = RequestHarness::NewIndex(RequestHarness::Write("{" + item + "}"));
    EXPECT_GT(index, 0) << item;
    return index;
  }
  // The DELETE chain a type's parser builds for one instance, as (type, index) in chain order;
  // the type of an item is found through its column table.
  struct Link {
    const ColumnDef* columns;
    int index;
    bool operator==(const Link&) const = default;
  };
  std::vector<Link> chain(int type, int index, int* status) {
    auto* keyword = static_cast<const char*>(ParBank_GetInfo(type, PB_INFO_KEYWORD));
    Tokenizer_Destroy(tok);
    held = std::string("DELETE ") + keyword + "(" + std::to_string(index) + ");";
    tok = Tokenizer_CreateFromBuff("Request", held.c_str(), static_cast<int>(held.size()));
    Tokenizer_SetBracesAsSymbols(tok);
    PBReqCommon_ResetPools();
    std::vector<Link> out;
    for (PutRequestItem* item = ResourceType_PutParser(ParBank_GetType(type), tok, status); item; item = item->Next)
      out.push_back({item->Columns, item->Index});
    return out;
  }
  std::string held;
  Tokenizer* tok = nullptr;
};

// Whatever depends on an instance is deleted along with it and before it: for every instance of
// every type, the chain ends with the instance itself, names nothing twice, and holds what every
// item of it would take along on its own. (Sub-applications go ahead of their own dependants;
// the order inside a cascade is the type's.)
TEST_F(EveryTypeWorld, DependantsAreDeletedBeforeWhatTheyDependOn) {
  int a = make("NEW APPLICATION{ParentApp=1;ScriptType=1;Name=\"a\";}");
  int b = make("NEW APPLICATION{ParentApp=" + std::to_string(a) + ";ScriptType=1;Name=\"b\";}");
  int c = make("NEW APPLICATION{ParentApp=" + std::to_string(b) + ";ScriptType=1;Name=\"c\";}");
  make("NEW CHANNEL{AppIndex=" + std::to_string(a) + ";}");
  make("NEW CHANNEL{AppIndex=" + std::to_string(c) + ";}");
  make("NEW CURVE{AppIndex=" + std::to_string(b) + ";Identifier=\"k\";Points={[x=0;y=0;],[x=1;y=1;]};}");
  make("NEW REGISTRY{Name=\"r\";}");

  // Which type an item's column table belongs to, from the last item of each type's own chain.
  std::map<const ColumnDef*, int> typeOf;
  std::vector<std::pair<int, int>> instances;
  for (int t = 0; t < ParBank_GetResourceTypeCount(); t++) {
    auto* capacity = static_cast<const int*>(ParBank_GetInfo(t, PB_INFO_CAPACITY));
    if (!capacity || !ResourceType_HasPutParser(ParBank_GetType(t))) continue;
    for (int i = 1; i <= *capacity; i++) {
      if (ParBank_GetIndexStatus(t, i) != 0) continue;
      int status;
      std::vector<Link> links = chain(t, i, &status);
      if (status == 0 && !links.empty()) typeOf[links.back().columns] = t;
      instances.emplace_back(t, i);
    }
  }
  size_t longest = 0;
  for (auto [t, i] : instances) {
    SCOPED_TRACE(std::string(static_cast<const char*>(ParBank_GetInfo(t, PB_INFO_KEYWORD))) + "(" +
                 std::to_string(i) + ")");
    int status;
    std::vector<Link> links = chain(t, i, &status);
    if (status != 0) continue;  // a refused cascade answers alone
    ASSERT_FALSE(links.empty());
    longest = std::max(longest, links.size());
    EXPECT_EQ(links.back().index, i);
    for (size_t k = 0; k < links.size(); k++)
      for (size_t m = k + 1; m < links.size(); m++) EXPECT_FALSE(links[k] == links[m]) << "twice at " << k;
    for (size_t k = 0; k + 1 < links.size(); k++) {
      auto own = typeOf.find(links[k].columns);
      ASSERT_NE(own, typeOf.end()) << "item " << k << " of a type without instances";
      int ownStatus;
      std::vector<Link> dependants = chain(own->second, links[k].index, &ownStatus);
      for (size_t d = 0; d + 1 < dependants.size(); d++)
        EXPECT_NE(std::find(links.begin(), links.end(), dependants[d]), links.end())
            << "dependant " << d << " of item " << k << " missing";
    }
  }
  // a takes b, c, the channels and the curve along.
  EXPECT_GE(longest, 6u);
}


// A NEW whose Identifier is empty or missing is named by its type: the reply after the NEW and the
// one after a restart (the rows loaded again) show the same non-empty name, for every type that
// names its instances, and the values the request gave come back too.
TEST_F(EveryTypeWorld, NewInstancesLoadAsTheyWereMade) {
  const std::string a = std::to_string(make("NEW APPLICATION{ParentApp=1;ScriptType=1;Name=\"a\";}"));
  std::string chn[3];
  for (auto& c : chn) c = std::to_string(make("NEW CHANNEL{AppIndex=" + a + ";}"));
  const std::string mail = "DevTypeID=\"DT1\";ScheduleType=0;PeriodOrDay=3600;DelayOrHour=0;";
  // Values of the n-th NEW of a type (n 0 or 1): connections need a pair of channels of their own.
  const struct {
    std::string keyword;
    std::function<std::string(int)> values;
    std::string read;
  } cases[] = {
      {"CHANNEL", [&](int) { return "AppIndex=" + a + ";AccessLevel=30;"; }, "AccessLevel;"},
      {"CURVE", [&](int) { return "AppIndex=" + a + ";Points={[x=0;y=0;],[x=1;y=2;]};"; }, "Points;"},
      {"CONNECTION",
       [&](int n) { return "SourceType=1;SourceIndex=" + chn[n] + ";TargetType=1;TargetIndex=" + chn[n + 1] + ";"; },
       "SourceIndex;"},
      {"ALARM", [&](int) { return "AppIndex=" + a + ";ParentChn=" + chn[0] + ";"; }, "ParentChn;"},
      {"ALARMGROUP", [&](int) { return "AppIndex=" + a + ";Language=\"en\";"; }, "AppIndex;"},
      {"TIMESCHEDULE", [&](int) { return "AppIndex=" + a + ";AccessLevel=30;"; }, "AccessLevel;"},
      {"RECIPIENT", [&](int) { return std::string("Address=\"a@example.net\";"); }, "Address;"},
      {"EXTDEVMAIL", [&](int) { return mail; }, "PeriodOrDay;"},
      {"LOGVIEW", [&](int) { return "AppIndex=" + a + ";Language=\"en\";"; }, "AppIndex;"},
  };
  for (const auto& k : cases) {
    for (int n = 0; n < 2; n++) {
      const std::string name = n ? "Identifier=\"\";" : "";
      SCOPED_TRACE(k.keyword + " " + name);
      const int i = make("NEW " + k.keyword + "{" + k.values(n) + name + "}");
      if (i <= 0) continue;
      const std::string read = k.keyword + "{i=" + std::to_string(i) + ";Identifier;" + k.read + "}";
      const std::string made = RequestHarness::Read(read);
      EXPECT_NE(made.find("\"Identifier\" : \""), std::string::npos) << made;
      EXPECT_EQ(made.find("\"Identifier\" : \"\""), std::string::npos) << made;
      WholeBank::Stop();
      ASSERT_NO_FATAL_FAILURE(WholeBank::Start());
      RequestHarness::Install();
      EXPECT_EQ(RequestHarness::Read(read), made);
    }
  }
}

}  // namespace
