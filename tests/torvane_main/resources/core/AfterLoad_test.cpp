// A type's after-load hook runs once for every load of its rows, on the whole bank: at start right
// after the type's own rows, once when POST_INIT_REQ ends a restore, and once for the put-back of a
// failed restore (ROLLBACK_REQ, RELOAD_REQ, then POST_INIT_REQ), whose reload reads the rows only.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "ParBank.h"
#include "RequestHarness.h"
#include "ResourceType.h"
#include "ResourcesConnect.h"
#include "WholeBank.h"

namespace {

// What the counted type saw, in order: "R" its rows read, "A" its after-load hook.
std::string counted;
int countedType = -1;

int counted_Read() {
  counted += 'R';
  return 0;
}
int counted_AfterLoad() {
  counted += 'A';
  return 0;
}
void* counted_Info(int what) { return what == PB_INFO_KEYWORD ? const_cast<char*>("COUNTED") : nullptr; }

const ResourceTypeDesc counted_Type = {
    .AfterLoad = counted_AfterLoad,
    .Own = {.CheckTableHandler = PB_HANDLER_NONE, .InitDataHandler = counted_Read, .GetInfo = counted_Info,
            .EraseAll = PB_HANDLER_NONE},
};

// The whole start list with the counted type behind the last type.
std::vector<ParBankRegisterFn> countedStartList() {
  std::vector<ParBankRegisterFn> list;
  for (const ParBankRegisterFn* f = Resources_GetStartList(); *f; f++) list.push_back(*f);
  list.push_back([] { return countedType = ParBank_RegisterResourceType(&counted_Type); });
  list.push_back(nullptr);
  return list;
}

class AfterLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WholeBank::Open(root));
    counted.clear();
    ParBank_Reset();
    static const std::vector<ParBankRegisterFn> list = countedStartList();
    ASSERT_EQ(ParBank_Init(list.data(), -1), 0);
    // Maintenance requests come from the controller's own processes.
    static const auto reply = [](const char* body, uint32_t length, uint32_t) {
      RequestHarness::LastReply().assign(body ? body : "", body ? strnlen(body, length) : 0);
    };
    ParBankHooks hooks{};
    hooks.SetReply = reply;
    hooks.Authenticate = [](uint8_t*, uint32_t) { return 0; };
    hooks.PostEvent = [](int) { return 0; };
    hooks.GetPeerUid = [](uint32_t* uid) { return *uid = static_cast<uint32_t>(geteuid()), 0; };
    ParBank_SetHooks(&hooks);
  }
  void TearDown() override { WholeBank::Close(); }

  // A maintenance request of the restore job; its reply must be the plain "done".
  static void Ask(int (*handler)(uint8_t*, uint32_t, uint32_t), const std::string& text, uint32_t type) {
    std::string request = RequestHarness::Framed(text);
    RequestHarness::LastReply().clear();
    EXPECT_EQ(handler(reinterpret_cast<uint8_t*>(request.data()), static_cast<uint32_t>(text.size()), type), 0)
        << text << ": " << RequestHarness::LastReply();
  }

  TestRoot root;
};

TEST_F(AfterLoad, RunsOncePerLoadAtStartRestoreAndPutBack) {
  ASSERT_GE(countedType, 0);
  EXPECT_EQ(counted, "RA") << "start";
  const std::string all = "(-1)", one = "(" + std::to_string(countedType) + ")";

  struct Step {
    const char* what;
    std::vector<std::pair<std::string, uint32_t>> requests;  // request text, maintenance type
    const char* seen;
  };
  const Step steps[] = {
      {"the end of a restore", {{"POST_INIT_REQ" + all, 10}}, "A"},
      {"the put-back of a failed restore",
       {{"SNAPSHOT_REQ" + all, 8}, {"ROLLBACK_REQ" + all, 8}, {"RELOAD_REQ" + all, 8}, {"POST_INIT_REQ" + all, 10}},
       "RA"},
      {"a reload of the one type, then its post-init", {{"RELOAD_REQ" + one, 8}, {"POST_INIT_REQ" + one, 10}}, "RA"},
  };
  for (const Step& s : steps) {
    counted.clear();
    for (const auto& [text, type] : s.requests)
      Ask(type == 8 ? ParBank_RestoreEraseRequest : ParBank_PostInitRequest, text, type);
    EXPECT_EQ(counted, s.seen) << s.what;
  }
}

}  // namespace
