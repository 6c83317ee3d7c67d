/*
 * Tests the reply builder, which answers parsed GET requests from in-memory slots or from database
 * rows, either as a JSON object with one entry per row (mode 1) or as comma-separated rows ending
 * in ";\n" (mode 2). Each test starts with the fixture, which prepares the database, installs the
 * shared harness and initialises the reply module with the harness's callbacks. Each test ends in
 * the reverse order. The harness's ask starts a request, and drive runs the continuations until
 * the reply is complete, recording status, length, slice count and body. FakeClock's step per
 * reading decides how many slices a database reply is split into. The last tests call the value
 * printer and the bounded writers directly.
 */
#include "OwnHandlersType.h"
#include "PBReqReply.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "BankHarness.h"
#include "FakeClock.h"
#include "LangRes.h"
#include "LogCapture.h"
#include "PbDbFixture.h"
#include "ReplyTestType.h"
#include "WatchDog.h"

namespace {

using replytest::Harness;

// Given to the harness as a pause hook that does nothing.
void noPause() {}

class ReplyTest : public PbDbFixture {
 protected:
  FakeClock clock;
  static void SetUpTestSuite() { WatchDog_Run(getpid()); }  // the reply thread registers with it
  void SetUp() override {
    PbDbFixture::SetUp();
    // Creates the schema that the cases query, update and sometimes drop.
    exec(replytest::CreateSql);
    ASSERT_EQ(LangRes_CheckTableHandler(), 0);
    h.install(noPause);
    FakeClock::SetMonoStepNs(0);  // nanoseconds the clock moves on each reading
    PBAccess_SetContext(PB_ACCESS_SYSTEM, 0, "", "admin");
    // Must succeed before any ask; the callbacks passed here are how database replies and their
    // continuations reach the harness.
    ASSERT_EQ(PBReqReply_Init(Harness::DbDone, -1, DBINTERF_PARBANK, Harness::ContinueOutput, Harness::ContinueRam), 0);
  }
  void TearDown() override {
    // Shutdown runs while the harness is still installed, so any callback it triggers still finds
    // its receiver.
    EXPECT_EQ(PBReqReply_Shutdown(), 0);
    h.uninstall();
    replytest::Clear();
    PbDbFixture::TearDown();
  }
  // The reply to a request that must be answered (now or by continuations).
  std::string answer(const char* request, int mode = 1) {
    // A request is accepted with 0; drive must then report a complete reply. The body is returned
    // even when either step fails, so the caller's comparison shows what came back.
    int rc = h.ask(request, mode);
    EXPECT_EQ(rc, 0) << request;
    EXPECT_TRUE(h.drive()) << request;
    return h.body;
  }
  // Runs one statement with its single text parameter bound as a copy (SQLITE_TRANSIENT), and
  // expects it to finish in one step without returning rows.
  void bindText(const char* sql, const char* text) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, text, -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

  // One harness object serves every test, so its leftovers are cleared in TearDown through
  // replytest::Clear.
  Harness& h = Harness::Get();
};

// Used as the GET handler of a registered resource type; pools are reset before each parse, and a
// failed parse returns -1 without building a reply.
int replyGetRequest(Tokenizer* tok, int mode) {
  PBReqCommon_ResetPools();
  ParsedGetRequest* r = PBReqCommon_ParseGetRequest(replytest::Keyword, replytest::Columns, tok);
  return r ? PBReqReply_MakeReply(r, mode, replytest::Keyword, replytest::Columns, replytest::GetValue,
                                  replytest::PrintList)
           : -1;
}

// Records a test failure with the error's text and position; the null it then returns is passed on
// to json_decref.
json_t* parse(const std::string& text) {
  json_error_t err;
  json_t* j = json_loads(text.c_str(), 0, &err);
  EXPECT_NE(j, nullptr) << err.text << " at " << err.position << " in " << text;
  return j;
}

TEST_F(ReplyTest, LayoutsFromMemoryAndDatabase) {
  replytest::Populate(3, db);
  struct Case {
    const char* request;
    int mode;
    bool fromDb;
    const char* text;
  };
  const Case cases[] = {
      {"REPLYRES{i<=2;Name;Value;}", 1, false,
       "{\n\"REPLYRES\":\n[\n{\n\"i\" : 1,\n\"Name\" : \"Unit 1\",\n\"Value\" : 0.500000\n},\n"
       "{\n\"i\" : 2,\n\"Name\" : \"Unit 2\",\n\"Value\" : 1.000000\n}\n]\n}\n"},
      {"REPLYRES{i>100;Name;}", 1, false, "{\n\"REPLYRES\":\n[\n\n]\n}\n"},
      {"REPLYRES{*i>0;Name;Cnt;}", 1, false, "{\n\"REPLYRES\":\n[\n{\"Cnt\" : \"3\"}\n]\n}\n"},
      {"REPLYRES{i=2;Note;Level;}", 1, true,
       "{\n\"REPLYRES\":\n[\n{\n\"i\" : 2,\n\"Note\" : \"note 2\",\n\"Level\" : 2\n}\n]\n}\n"},
      // Nothing matched in memory: the database must not answer with every row.
      {"REPLYRES{i>100;Note;}", 1, true, "{\n\"REPLYRES\":\n[\n\n]\n}\n"},
      {"REPLYRES{*i>1;Note;Cnt;}", 1, true, "{\n\"REPLYRES\":\n[\n{\"Cnt\" : \"2\"}\n]\n}\n"},
      {"REPLYRES{*Level>=2;Note;}", 1, true,
       "{\n\"REPLYRES\":\n[\n{\n\"Note\" : \"note 2\"\n},\n{\n\"Note\" : \"note 3\"\n}\n]\n}\n"},
      {"REPLYRES{*i<=2;Name;Value;}", 2, false, "\"Unit 1\", 0.500000;\n\"Unit 2\", 1.000000;\n"},
      {"REPLYRES{*i<=2;Note;Level;}", 2, true, "\"note 1\", 1;\n\"note 2\", 2;\n"},
  };
  // Each case must answer 200, and the length counts the terminating NUL, so a 9-character text
  // gives length 10; only cases served from the database may use the reply thread's slices.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(answer(c.request, c.mode), c.text);
    EXPECT_EQ(h.status, 200u);
    EXPECT_EQ(h.length, strlen(c.text) + 1);  // the NUL is part of the reply
    EXPECT_EQ(h.slices > 0, c.fromDb);        // memory replies never wake the reply thread
  }
}

// The same request is built twice: once with a still clock, which gives the baseline slice count,
// and once with a clock moving 1 ms per reading. The second must take more than 50 extra slices
// yet give byte-for-byte the same 1500-row reply.
TEST_F(ReplyTest, ReplyBuiltInSlicesEqualsReplyBuiltAtOnce) {
  replytest::Populate(1500, db);
  for (const char* request : {"REPLYRES{i>0;Name;Value;}", "REPLYRES{i>0;Name;Note;Level;}"}) {
    SCOPED_TRACE(request);
    FakeClock::SetMonoStepNs(0);  // time stands still: one slice
    std::string once = answer(request);
    int onceSlices = h.slices;
    FakeClock::SetMonoStepNs(1000000);  // every reading of the clock moves 1 ms on
    std::string sliced = answer(request);
    EXPECT_GT(h.slices, onceSlices + 50);
    EXPECT_EQ(sliced, once);
    json_t* j = parse(sliced);
    EXPECT_EQ(json_array_size(json_object_get(j, "REPLYRES")), 1500u);
    json_decref(j);
  }
}

// Failures of several kinds all end in the generic ERRORMSG reply with status 400, or in -1 from
// ask when the builder refuses at once.
TEST_F(ReplyTest, FailuresAnswerError) {
  const std::string error = "{\"ERRORMSG\" : \"Error\"}";
  replytest::Populate(4096, db);
  // Longer than the output pool: the reply stops with room to spare instead of overrunning it.
  for (int i = 1; i <= replytest::Capacity; i++) memset(replytest::Slots[i]->Name, 'n', 2047);
  EXPECT_EQ(answer("REPLYRES{i>0;Name;Note;}"), error);
  EXPECT_EQ(h.status, 400u);
  EXPECT_EQ(h.length, 30u);
  // From memory the builder reports the failure and the dispatcher answers.
  EXPECT_EQ(h.ask("REPLYRES{i>0;Name;}", 1), -1);
  EXPECT_FALSE(h.got);
  // A failed SELECT leaves no rows.
  exec("DROP TABLE REPLYRES;");
  EXPECT_EQ(answer("REPLYRES{i>0;Note;}"), error);
  EXPECT_EQ(h.status, 400u);
  EXPECT_EQ(h.length, 30u);
  EXPECT_EQ(h.ask("REPLYRES{i>0;Name;}", 3), -1);
}

// Children 1 to 20 belong to row 1 and 21 to 30 to row 2, so the first row lists 20 children and
// the last of them has x = 20 * 10 = 200.
TEST_F(ReplyTest, NestedListsAndTheirTimeLimit) {
  replytest::Populate(2, db);
  for (int k = 1; k <= 30; k++) replytest::Kids[k] = new replytest::Kid{k, k <= 20 ? 1 : 2, k * 10};
  json_t* j = parse(answer("REPLYRES{i>0;Kids{x;}}"));
  json_t* first = json_array_get(json_object_get(j, "REPLYRES"), 0);
  EXPECT_EQ(json_array_size(json_object_get(first, "Kids")), 20u);
  EXPECT_EQ(json_integer_value(json_object_get(json_array_get(json_object_get(first, "Kids"), 19), "x")), 200);
  json_decref(j);

  LogCapture log;
  // With each clock reading 1 ms later, the memory path returns -2 and logs once without replying.
  // The database path instead answers 400 with the same message.
  FakeClock::SetMonoStepNs(1000000);  // a list of 20 children takes longer than a slice
  EXPECT_EQ(h.ask("REPLYRES{i=1;Name;Kids{x;}}", 1), -2);
  EXPECT_STREQ(ParBank_PeekErrorText(), "It took to long time to build the answer.");
  EXPECT_FALSE(h.got);
  EXPECT_EQ(log.Count("A subquery took to long!"), 1);
  EXPECT_EQ(answer("REPLYRES{i=1;Note;Kids{x;}}"), "{\"ERRORMSG\" : \"It took to long time to build the answer.\"}");
  EXPECT_EQ(h.status, 400u);
  EXPECT_EQ(h.length, 70u);
}

// Every stored text must come out as valid JSON that decodes to the expected string. This holds
// for the slot name, the database note and the language-resource title, and in both layouts.
TEST_F(ReplyTest, TextsOfEveryOriginMakeValidJson) {
  replytest::Populate(1, db);
  struct Case {
    const char* stored;
    const char* decoded;
  };
  const Case cases[] = {
      {"say \"hi\"", "say \"hi\""},          // raw quotes
      {"C:\\dir\\", "C:\\dir\\"},                 // lone backslashes
      {"tab\there\x01\x1f", "tab\there\x01\x1f"},  // control characters
      {"a\\\"b\\u00e9", "a\"b\xc3\xa9"},      // as a request stores it: kept escaped
      {"V\xc3\xa4rme \xff!", "V\xc3\xa4rme \xef\xbf\xbd!"},  // a byte that is no UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    snprintf(replytest::Slots[1]->Name, sizeof replytest::Slots[1]->Name, "%s", c.stored);
    bindText("UPDATE REPLYRES SET Note = ?1", c.stored);
    exec("DELETE FROM LANGRES;");
    exec("INSERT INTO LANGRES (ParentResType, ParentResSubType, ParentResIndex, Lang) VALUES (1, 0, 1, 'def');");
    bindText("UPDATE LANGRES SET String = ?1", c.stored);
    for (int mode : {1, 2}) {
      std::string text = answer("REPLYRES{*i=1;Name;Note;Title;}", mode);
      // Mode 2 has no enclosing brackets, so the single row's trailing ";\n" is cut and brackets
      // are added: "\"a\", \"b\";\n" becomes ["a", "b"]. This works only because one row is
      // selected.
      if (mode == 2) text = "[" + text.substr(0, text.size() - 2) + "]";
      json_t* j = parse(text);
      json_t* row = mode == 1 ? json_array_get(json_object_get(j, "REPLYRES"), 0) : j;
      auto at = [&](const char* name, int pos) { return mode == 1 ? json_object_get(row, name) : json_array_get(row, pos); };
      EXPECT_STREQ(json_string_value(at("Name", 0)), c.decoded);
      EXPECT_STREQ(json_string_value(at("Note", 1)), c.decoded);
      if (mode == 1) {
        EXPECT_STREQ(json_string_value(json_object_get(at("Title", 2), "def")), c.decoded);
      }
      json_decref(j);
    }
  }

  // Error replies quote the request's own tokens, whatever they are.
  BankHarness bank;
  // Only the GET handler is set, so the bank's error replies come from the parse failures inside
  // replyGetRequest.
  ParBank_RegisterResourceType(ResourceType_Own({replyGetRequest, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}));
  const std::pair<const char*, const char*> errors[] = {
      {"REPLYRES{\"x;}", "Unknown keyword '\"' "},
      {"REPLYRES{\\;}", "Unknown keyword '\\' "},
      {"REPLYRES{i>0\"", "Expected ';' found '\"' "},
      {"REPLYRES{i>0;Name LIKE \\;}", "Expected a string "},
  };
  for (const auto& [request, message] : errors) {
    SCOPED_TRACE(request);
    EXPECT_EQ(bank.Read(request), -1);
    EXPECT_EQ(bank.Last().Status, 400u);
    // The length again counts the terminating NUL.
    EXPECT_EQ(bank.Last().Length, bank.Last().Text().size() + 1);
    json_t* j = parse(bank.Last().Text());
    EXPECT_STREQ(json_string_value(json_object_get(j, "ERRORMSG")), message);
    json_decref(j);
  }
}

TEST(ReplyValues, PrintValue) {
  const double inf = std::numeric_limits<double>::infinity();
  const int32_t minus3 = -3;
  struct Case {
    int kind;
    double d;
    const char* text;
  };
  // The return value must equal the printed length. Infinity and NaN are quoted because JSON has
  // no such numbers. INT and BOOL both print the same int32 -3, while COUNT and POINTS print an
  // empty quoted string.
  const Case cases[] = {
      {PB_VK_DOUBLE, inf, "\"Infinity\""}, {PB_VK_DOUBLE, -inf, "\"-Infinity\""},
      {PB_VK_DOUBLE, NAN, "\"NaN\""},      {PB_VK_DOUBLE, 2.5, "2.500000"},
      {PB_VK_INT, 0, "-3"},                {PB_VK_BOOL, 0, "-3"},
      {PB_VK_COUNT, 0, "\"\""},            {PB_VK_POINTS, 0, "\"\""},
  };
  for (const Case& c : cases) {
    char out[64] = {};
    const void* v = c.kind == PB_VK_DOUBLE ? static_cast<const void*>(&c.d) : &minus3;
    EXPECT_EQ(PBReqReply_PrintValue(c.kind, v, out, sizeof out), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(out, c.text);
  }
  char out[8] = "x";
  // A null TEXT value writes nothing: 0 is returned and the buffer keeps its "x".
  EXPECT_EQ(PBReqReply_PrintValue(PB_VK_TEXT, nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "x");
}

// The printers' writers append at out + n within the room: a piece that does not fit is cut to
// fill the room (never inside an escape), and nothing lands behind it.
TEST(ReplyValues, WritersStayInTheRoomTheyAreGiven) {
  struct Case {
    const char* name;
    size_t room;
    int (*write)(char* out, size_t room, int n);
    const char* text;
  };
  // room is the whole buffer size including the leading "ab" and the NUL. "format cut" with room 5
  // leaves "ab[4" plus NUL. "full room" with room 3 drops the x. "escape not split" with room 6
  // drops the inner quote's two-byte escape whole and keeps the closing quote. "value cut" hands
  // PrintValue the 4 bytes left after "ab", giving "123" plus NUL.
  const Case cases[] = {
      {"format fits", 32, [](char* o, size_t r, int n) { return PBReqReply_Format(o, r, n, "[%d]", 42); }, "ab[42]"},
      {"format cut", 5, [](char* o, size_t r, int n) { return PBReqReply_Format(o, r, n, "[%d]", 42); }, "ab[4"},
      {"full room", 3, [](char* o, size_t r, int n) { return PBReqReply_Format(o, r, n, "x"); }, "ab"},
      {"quoted", 32, [](char* o, size_t r, int n) { return PBReqReply_Quoted(o, r, n, "q\"\x01\\"); },
       "ab\"q\\\"\\u0001\\\\\""},
      {"escape not split", 6, [](char* o, size_t r, int n) { return PBReqReply_Quoted(o, r, n, "x\"y"); }, "ab\"x\""},
      {"escaped", 32, [](char* o, size_t r, int n) { return PBReqReply_Escaped(o, r, n, "\xff"); }, "ab\\ufffd"},
      {"value cut", 6, [](char* o, size_t r, int n) {
         const int32_t v = 123456;
         return PBReqReply_PrintValue(PB_VK_INT, &v, o + n, r - n);
       }, "ab123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight '#' bytes past the room act as a guard; any byte written beyond the room shows up in
    // the last check.
    std::vector<char> buffer(c.room + 8, '#');
    memcpy(buffer.data(), "ab", 3);
    int k = c.write(buffer.data(), c.room, 2);
    // Each writer returns only what it appended, so 2 plus that count must equal the string's
    // length.
    EXPECT_EQ(2 + k, static_cast<int>(strlen(buffer.data())));
    EXPECT_STREQ(buffer.data(), c.text);
    EXPECT_EQ(std::string(buffer.data() + c.room, 8), std::string(8, '#'));
  }
}

}  // namespace
