// The SUPPORT row through the request dispatcher: who may run what, what the commands leave for
// the background loop, and the support.json text made from a read of the row.
#include "Support.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sqlite3.h>

#include <string>

#include "WholeBank.h"

namespace {

using RequestHarness::Codes;
using RequestHarness::Read;
using RequestHarness::Write;

// Fixture over the whole bank that runs each request at a chosen access level, reads the Company
// column straight from the table, and empties pending requests after each test.
class SupportTest : public WholeBankTest {
 protected:
  // Every Write after this call runs at the given level until the next call.
  void As(unsigned level) { PBAccess_SetContext(level, 0, "en", "someone"); }
  // Reads through SQLite rather than the dispatcher, so it shows what reached the table; gives "?"
  // when the statement fails or no row with i=1 exists.
  std::string Company() {
    sqlite3_stmt* st = nullptr;
    std::string out = "?";
    if (sqlite3_prepare_v2(DBInterf_GetDb(DBINTERF_PARBANK), "SELECT Company FROM SUPPORT WHERE i=1", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  // Takes any test or connection request a test left behind, so the next test starts with none
  // pending.
  void TearDown() override {
    As(PB_ACCESS_SYSTEM);
    Support_TakeTestRequest();
    Support_TakeConnectionRequest();
    WholeBankTest::TearDown();
  }
};

// Each case must be refused with its code: a viewer may not run a command, a command may not carry
// a field, command names match exactly with case, an operator may not edit, and even the system
// level may not change i, reach row 2, create or delete.
TEST_F(SupportTest, CommandsAndEditsByLevel) {
  struct Case {
    unsigned level;
    const char* request;
    const char* code;
  } cases[] = {
      {PB_ACCESS_VIEW, "{CMD SUPPORT(1){Cmd=\"TEST\";}}", "1"},
      {PB_ACCESS_OPERATOR, "{CMD SUPPORT(1){Cmd=\"TEST\";Company=\"x\";}}", "1"},
      {PB_ACCESS_OPERATOR, "{CMD SUPPORT(1){Cmd=\"TESTS\";}}", "10"},
      {PB_ACCESS_OPERATOR, "{CMD SUPPORT(1){Cmd=\"test\";}}", "10"},
      {PB_ACCESS_OPERATOR, "{EDIT SUPPORT(1){Company=\"Acme\";}}", "1"},
      {PB_ACCESS_SYSTEM, "{EDIT SUPPORT(1){i=1;}}", "2"},
      {PB_ACCESS_SYSTEM, "{EDIT SUPPORT(2){Company=\"Acme\";}}", "5"},
      {PB_ACCESS_SYSTEM, "{NEW SUPPORT{Company=\"Acme\";}}", "1"},
      {PB_ACCESS_SYSTEM, "{DELETE SUPPORT(1);}", "1"},
  };
  for (const Case& c : cases) {
    As(c.level);
    EXPECT_EQ(Codes(Write(c.request)), c.code) << c.request << " at " << c.level;
  }
  // None of the refused requests left anything for the background loop.
  EXPECT_EQ(Support_TakeTestRequest(), 0);
  EXPECT_EQ(Support_TakeConnectionRequest(), 0);

  // An operator's commands leave one request each, taken once.
  As(PB_ACCESS_OPERATOR);
  EXPECT_EQ(Codes(Write("{CMD SUPPORT(1){Cmd=\"TEST\";}}")), "0");
  EXPECT_EQ(Support_TakeTestRequest(), 1);
  EXPECT_EQ(Support_TakeTestRequest(), 0);
  EXPECT_EQ(Codes(Write("{CMD SUPPORT(1){Cmd=\"CONNECT\";}}")), "0");
  EXPECT_EQ(Support_TakeConnectionRequest(), 1);
  EXPECT_EQ(Codes(Write("{CMD SUPPORT(1){Cmd=\"DISCONNECT\";}}")), "0");
  // CONNECT leaves 1 and DISCONNECT leaves 2 in the same slot, so the later command's value is the
  // one taken.
  EXPECT_EQ(Support_TakeConnectionRequest(), 2);
  EXPECT_EQ(Support_TakeConnectionRequest(), 0);
}

TEST_F(SupportTest, EditsReachTheTableAndMarkTheFile) {
  // Clears any mark left by setup, so the 1 below comes from this edit alone.
  Support_TakeJsonFileDirty();
  // Sixty characters, more than the 49 kept for the connection id.
  const std::string id(60, 'c');
  EXPECT_EQ(Codes(Write("{EDIT SUPPORT(1){Company=\"Acme\";ConnectionId=\"" + id + "\";FileRes=4;}}")), "0");
  EXPECT_EQ(Support_TakeJsonFileDirty(), 1);
  EXPECT_EQ(Support_TakeJsonFileDirty(), 0);
  EXPECT_EQ(std::string(Support_GetConnectionId()), id.substr(0, 49));
  // The three values reappear in the read below as TestStatusT1, TestStatusT2 and
  // ConnectionStatus.
  Support_SetStatus(-1, 512, 2);
  const std::string reply = Read("SUPPORT{i=1;FileRes;TestStatusT1;TestStatusT2;ConnectionStatus;}");
  json_t* parsed = json_loads(reply.c_str(), 0, nullptr);
  json_t* row = json_array_get(json_object_get(parsed, "SUPPORT"), 0);
  EXPECT_EQ(json_integer_value(json_object_get(row, "FileRes")), 4) << reply;
  EXPECT_EQ(json_integer_value(json_object_get(row, "TestStatusT1")), -1) << reply;
  EXPECT_EQ(json_integer_value(json_object_get(row, "TestStatusT2")), 512) << reply;
  EXPECT_EQ(json_integer_value(json_object_get(row, "ConnectionStatus")), 2) << reply;
  json_decref(parsed);
  EXPECT_EQ(Company(), "Acme");

  // The contact data stays across a restart; the case id does not.
  WholeBank::Stop();
  WholeBank::Start();
  EXPECT_STREQ(Support_GetConnectionId(), "");
  EXPECT_EQ(Company(), "Acme");
}

TEST_F(SupportTest, TheFileIsValidJsonWhateverTheTextsHold) {
  const char* reply =
      "{\n\"SUPPORT\":\n[\n{\n\"i\" : 1,\n\"Company\" : \"A \\\"quoted\\\" \\\\ co\\n\",\n\"Name\" : \"\\u0001x\","
      "\n\"FileRes\" : 7,\n\"TestStatusT1\" : -2\n}\n]\n}\n";
  char out[16384];
  // The reply holds an escaped quote, a backslash, a newline and a control character; the output
  // must still parse.
  ASSERT_EQ(Support_JsonFromReply(reply, out, sizeof out), 0);
  json_error_t error;
  json_t* file = json_loads(out, 0, &error);
  ASSERT_NE(file, nullptr) << out << ": " << error.text;
  // Sixteen keys although the reply gave five: texts missing from the reply, such as Phone, come
  // out as empty strings.
  EXPECT_EQ(json_object_size(file), 16u);
  EXPECT_STREQ(json_string_value(json_object_get(file, "Company")), "A \"quoted\" \\ co\n");
  EXPECT_STREQ(json_string_value(json_object_get(file, "Name")), "\x01x");
  EXPECT_EQ(json_integer_value(json_object_get(file, "FileRes")), 7);
  EXPECT_EQ(json_integer_value(json_object_get(file, "TestStatusT1")), -2);
  EXPECT_STREQ(json_string_value(json_object_get(file, "Phone")), "");
  json_decref(file);
  // The output is compact, with i first and no spaces.
  EXPECT_EQ(std::string(out).substr(0, 6), "{\"i\":1");
  // An error reply and a buffer too small for the output both give -1.
  EXPECT_EQ(Support_JsonFromReply("{\"ERRORMSG\" : \"Error\"}", out, sizeof out), -1);
  EXPECT_EQ(Support_JsonFromReply(reply, out, 40), -1);
}

}  // namespace
