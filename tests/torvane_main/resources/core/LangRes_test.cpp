/*
 * Tests the language texts kept as LANGRES rows, each keyed by owner type, sub-type, instance
 * index and language code. The tests choose and print a text in JSON, backup and plain modes,
 * write the texts of a parsed request item, undo a write that fails part way, read the translation
 * file into StringRes objects and into rows, and exercise the StringRes object itself. Before each
 * test the fixture checks the table, sets a system access context with request language "sv", and
 * resets the request pools. Its helpers insert rows, dump them, build write items through
 * LangRes_ParseValue, and print with a length check.
 */
#include "LangRes.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../parbank/PbDbFixture.h"
#include "LogCapture.h"
#include "PBReqCommon.h"
#include "StringRes.h"
#include "Tokenizer.h"

namespace {

// Every row that addRow writes and every print reads uses this owner and index; texts() hard-codes
// index 5, so changing index means changing that query too.
constexpr int owner = LANGRES_ALARM;
constexpr int index = 5;

// A type with a name (sub-type 0) and a message (sub-type 1) held as language strings.
const ColumnDef langColumns[] = {
    {1, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {}, 0, 0},
    {2, "NAME", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr, nullptr, {}, 0, 0},
    {3, "MESSAGE", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, nullptr, nullptr, {}, 0, 0},
    {},
};

class LangResTest : public PbDbFixture {
 protected:
  void SetUp() override {
    PbDbFixture::SetUp();
    // addRow inserts straight into LANGRES, so the table check must pass before any test body
    // runs.
    ASSERT_EQ(LangRes_CheckTableHandler(), 0);
    // "sv" is the request language: a single text without a language code is stored under it, as
    // the "0|sv|Solo" row shows.
    PBAccess_SetContext(PB_ACCESS_SYSTEM, 0, "sv", "admin");
    // item() builds its items with PB_ALLOC_POOL and PBReqCommon_Alloc, so the pools are reset for
    // each test.
    PBReqCommon_ResetPools();
  }
  void addRow(int sub, const char* lang, const char* text) {
    // lang and text are spliced into the SQL as they are, so neither may hold a single quote;
    // texts are stored in the escaped form a request carries.
    exec("INSERT INTO LANGRES (ParentResType, ParentResSubType, ParentResIndex, Lang, String) VALUES (" +
         std::to_string(owner) + ", " + std::to_string(sub) + ", " + std::to_string(index) + ", '" + lang + "', '" +
         text + "');");
  }
  std::string texts() {
    // Gives rows of every sub-type for the instance, sorted by sub-type then language, in the form
    // "sub|lang|text;" that the expectations use.
    return rows("SELECT ParentResSubType, Lang, String FROM LANGRES WHERE ParentResIndex = 5 ORDER BY 1, 2;");
  }
  // A write item of the value texts, parsed as a request writes them.
  PutRequestItem* item(uint32_t verb, const char* nameValue) {
    PutRequestItem* it = PBReqPutParser_NewRequest(langColumns, index, verb, PB_ALLOC_POOL);
    it->LangOwnerType = owner;
    // A null nameValue, as for DELETE, gives an item with no values.
    if (!nameValue) return it;
    // The one value is for column 2 (NAME, sub-type 0); LangRes_ParseValue must fill it and return
    // 1 for the text to count as valid.
    auto* v = static_cast<PutValue*>(PBReqCommon_Alloc(sizeof(PutValue)));
    v->ColumnId = 2;
    it->Values = v;
    Tokenizer* tok = Tokenizer_CreateFromBuff("Request", nameValue, static_cast<int>(strlen(nameValue)));
    // Braces come back as tokens of their own, so a block such as {"en"="A";} can be read as a map
    // of language codes to texts.
    Tokenizer_SetBracesAsSymbols(tok);
    EXPECT_EQ(LangRes_ParseValue(tok, v, owner, 0), 1) << nameValue;
    Tokenizer_Destroy(tok);
    return it;
  }
  std::string print(const char* lang, const char* fallback, int mode, LangResTransform transform = nullptr) {
    char out[4096];
    // The return value must equal the length of the zero-terminated output, which is checked for
    // every print.
    int n = LangRes_PrintString(owner, 0, index, lang, fallback, out, sizeof out, transform, mode);
    EXPECT_EQ(n, static_cast<int>(strlen(out)));
    return out;
  }
};

// A transform for the tests below: it wraps the text in angle brackets and returns the length that
// sprintf wrote.
int angleBrackets(const char*, const char* text, char* out) { return sprintf(out, "<%s>", text); }

TEST_F(LangResTest, ChoosingAndPrintingTexts) {
  using Rows = std::vector<std::pair<const char*, const char*>>;
  struct Case {
    Rows rows;
    const char* lang;
    const char* fallback;
    int mode;
    const char* text;
  };
  // Each case gives the rows of sub-type 0, the requested language (null asks for all of them),
  // the fallback, the mode and the expected output; with no rows and no language, JSON prints "{}"
  // and backup prints nothing.
  const Case cases[] = {
      {{{"def", "D"}}, "sv", "F", LANGRES_MODE_JSON, "\"D\""},
      {{{"en", "E"}, {"def", "D"}}, "sv", "F", LANGRES_MODE_JSON, "\"E\""},
      {{{"sv", "S"}, {"def", "D"}}, "en", "F", LANGRES_MODE_JSON, "\"S\""},
      {{{"sv", "S"}, {"def", "D"}}, "sv", "F", LANGRES_MODE_JSON, "\"S\""},
      {{{"sv", "S"}}, "de", "F", LANGRES_MODE_JSON, "\"F\""},
      {{}, "sv", "F", LANGRES_MODE_JSON, "\"F\""},
      {{}, "sv", nullptr, LANGRES_MODE_JSON, "\"\""},
      {{}, nullptr, "F", LANGRES_MODE_JSON, "{}"},
      {{}, nullptr, "F", LANGRES_MODE_BACKUP, ""},
      {{{"en", "E"}, {"sv", "S"}}, nullptr, nullptr, LANGRES_MODE_JSON, "{\"en\" : \"E\",\n\"sv\" : \"S\"}"},
      {{{"en", "E"}, {"sv", "S"}}, nullptr, nullptr, LANGRES_MODE_BACKUP, "{\"en\"=\"E\";\n\"sv\"=\"S\";\n}"},
      // Rows hold the escaped form of requests; plain text is decoded, JSON keeps it.
      {{{"sv", "a\\\"b\\u00e9"}}, "sv", nullptr, LANGRES_MODE_PLAIN, "a\"b\xc3\xa9"},
      {{{"sv", "a\\\"b"}}, "sv", nullptr, LANGRES_MODE_JSON, "\"a\\\"b\""},
      {{}, "sv", nullptr, LANGRES_MODE_PLAIN, ""},
  };
  for (const Case& c : cases) {
    // The trace names the language, or "(all)", along with the mode and the expected text, so a
    // failure points to its case.
    SCOPED_TRACE(std::string(c.lang ? c.lang : "(all)") + " mode " + std::to_string(c.mode) + " -> " + c.text);
    exec("DELETE FROM LANGRES;");
    for (const auto& [lang, text] : c.rows) addRow(0, lang, text);
    // Sub-type 1 always holds an "sv" row, so a case that asks for "sv" would show "message" if
    // other sub-types were read.
    addRow(1, "sv", "message");  // another text of the same instance never leaks in
    EXPECT_EQ(print(c.lang, c.fallback, c.mode), c.text);
  }
  exec("DELETE FROM LANGRES;");
  addRow(0, "en", "X");
  // The transform applies in JSON mode as well as plain mode, and the JSON quotes go around the
  // transformed text.
  EXPECT_EQ(print("en", nullptr, LANGRES_MODE_JSON, angleBrackets), "\"<X>\"");
  EXPECT_EQ(print("en", nullptr, LANGRES_MODE_PLAIN, angleBrackets), "<X>");

  // A transform that makes a text much longer writes no further than the room the printer got.
  exec("DELETE FROM LANGRES;");
  // The longest text a row holds is LANGRES_TEXT_SIZE - 1 characters, which eightfold turns into
  // eight times as many bytes.
  addRow(0, "en", std::string(LANGRES_TEXT_SIZE - 1, 'x').c_str());
  // The lambda writes strlen(text) * 8 bytes and a terminator with no bound of its own, so keeping
  // within room rests on LangRes_PrintJsonString alone.
  auto eightfold = [](const char*, const char* text, char* out) {
    size_t n = strlen(text) * 8;
    memset(out, 'y', n);
    out[n] = '\0';
    return static_cast<int>(n);
  };
  // The first pass prints one language as a quoted string, the second prints all languages as an
  // object.
  for (const char* lang : {static_cast<const char*>("en"), static_cast<const char*>(nullptr)}) {
    constexpr size_t room = 100;
    std::vector<char> out(room);
    int n = LangRes_PrintJsonString(owner, 0, index, lang, nullptr, out.data(), room, eightfold);
    EXPECT_EQ(n, static_cast<int>(strlen(out.data())));
    EXPECT_LT(static_cast<size_t>(n), room);
    // Only the first 8 bytes are compared: a quote and seven y's for one language, or the object's
    // opening {"en" : for all languages.
    EXPECT_EQ(std::string(out.data(), 8), lang ? "\"yyyyyyy" : "{\"en\" : ");
  }
}

TEST_F(LangResTest, WritingTheTextsOfAnItem) {
  addRow(0, "en", "old");
  addRow(1, "en", "other text");
  // EDIT replaces "old" under "en", adds "sv" and leaves the sub-type 1 row untouched.
  EXPECT_EQ(LangRes_WriteRequestStrings(DBINTERF_PARBANK, item(PB_VERB_EDIT, R"({"en"="A";"sv"="B";})")), 0);
  EXPECT_EQ(texts(), "0|en|A;0|sv|B;1|en|other text;");
  // A single text is written in the language of the request.
  EXPECT_EQ(LangRes_WriteRequestStrings(DBINTERF_PARBANK, item(PB_VERB_EDIT, R"("Solo";)")), 0);
  EXPECT_EQ(texts(), "0|en|A;0|sv|Solo;1|en|other text;");
  // A code holding a quote is a code like any other.
  EXPECT_EQ(LangRes_WriteRequestStrings(DBINTERF_PARBANK, item(PB_VERB_EDIT, R"({"x\"y"="Q";})")), 0);
  // The code is stored in its escaped form, so a lookup must spell it as x, backslash, quote, y.
  EXPECT_EQ(print("x\\\"y", nullptr, LANGRES_MODE_JSON), "\"Q\"");
  // NEW replaces every text of the instance.
  EXPECT_EQ(LangRes_WriteRequestStrings(DBINTERF_PARBANK, item(PB_VERB_NEW, R"({"de"="C";})")), 0);
  EXPECT_EQ(texts(), "0|de|C;");
  // CMD is refused with -1, DELETE without values removes every text of the instance, and a null
  // item gives -1.
  EXPECT_EQ(LangRes_WriteRequestStrings(DBINTERF_PARBANK, item(PB_VERB_CMD, R"("x";)")), -1);
  EXPECT_EQ(LangRes_WriteRequestStrings(DBINTERF_PARBANK, item(PB_VERB_DELETE, nullptr)), 0);
  EXPECT_EQ(texts(), "");
  EXPECT_EQ(LangRes_WriteRequestStrings(DBINTERF_PARBANK, nullptr), -1);

  PutValue bad{};
  // Each text must fail to parse and return 0: a pair without ";", an empty code, a map without
  // its closing brace, and a single text without ";".
  for (const char* text : {R"({"en"="A"})", R"({""="A";})", R"({"en"="A";)", R"("A")"}) {
    Tokenizer* tok = Tokenizer_CreateFromBuff("Request", text, static_cast<int>(strlen(text)));
    Tokenizer_SetBracesAsSymbols(tok);
    EXPECT_EQ(LangRes_ParseValue(tok, &bad, owner, 0), 0) << text;
    Tokenizer_Destroy(tok);
  }
}

TEST_F(LangResTest, AFailureUndoesTheWholeItemAndIsReported) {
  // The trigger aborts any insert of 'bad', so the write fails after the "en" text has already
  // been changed.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON LANGRES WHEN NEW.String = 'bad' BEGIN SELECT RAISE(ABORT, 'no'); END;");
  addRow(0, "en", "kept");
  EXPECT_EQ(LangRes_WriteRequestStrings(DBINTERF_PARBANK, item(PB_VERB_EDIT, R"({"en"="new";"sv"="bad";"de"="ok";})")),
            DBINTERF_SQL_FAILED);
  // The "en" change is undone too; after the NEW below, the old row is still there as well.
  EXPECT_EQ(texts(), "0|en|kept;");
  EXPECT_EQ(LangRes_WriteRequestStrings(DBINTERF_PARBANK, item(PB_VERB_NEW, R"({"sv"="bad";"de"="ok";})")),
            DBINTERF_SQL_FAILED);
  EXPECT_EQ(texts(), "0|en|kept;");
  // No transaction is left open after either failure.
  EXPECT_TRUE(sqlite3_get_autocommit(db));  // nothing left open
}

TEST_F(LangResTest, TranslationFile) {
  // The fixture file is written where STRINGRES_TRANSLATION_FILE points in the test root, and
  // LogCapture counts the messages logged below.
  std::ifstream in(TestSourceDir() + "/tests/torvane_main/resources/fixtures/VandoFirm.lang");
  std::stringstream file;
  file << in.rdbuf();
  root.write(STRINGRES_TRANSLATION_FILE, file.str());
  LogCapture log;

  StringRes* s = StringRes_ReadTranslationData("WITHSLASH");
  ASSERT_NE(s, nullptr);
  // "de,sv" is a list tried in order; with no preference the keyword itself comes back as the
  // default text.
  EXPECT_EQ(StringRes_GetCount(s), 4);
  EXPECT_STREQ(StringRes_GetString(s, "de,sv"), "Mapp C:\\dir");
  EXPECT_STREQ(StringRes_GetString(s, "fi"), "H\xc3\xa4lytys");
  EXPECT_STREQ(StringRes_GetString(s, nullptr), "WITHSLASH");
  StringRes_Free(s);

  // Entries read before the syntax error are kept, "de" falls back to the keyword, and the error
  // is logged once with the file's path.
  s = StringRes_ReadTranslationData("BROKEN");
  EXPECT_STREQ(StringRes_GetString(s, "en"), "One");
  EXPECT_STREQ(StringRes_GetString(s, "sv"), "Ett");
  EXPECT_STREQ(StringRes_GetString(s, "de"), "BROKEN");
  EXPECT_EQ(log.Count("Syntax error searching 'BROKEN' in the translation file "
                      "\"/usr/local/www/default/lang/VandoFirm.lang\". Missing ';'."),
            1);
  StringRes_Free(s);

  // A missing keyword still gives an object, holding one entry, and logs the keyword.
  s = StringRes_ReadTranslationData("NOPE");
  EXPECT_EQ(StringRes_GetCount(s), 1);
  EXPECT_EQ(log.Count("Missing Keyword \"NOPE\"."), 1);
  StringRes_Free(s);

  // Into LANGRES and back: the rows are in escaped form, printing stays valid JSON, and the
  // string object read back holds the plain texts.
  EXPECT_EQ(LangRes_ReadTranslationData("WITHSLASH", owner, 0, index), 1);
  // The row doubles the backslash, while the JSON print decodes it back to one and puts the
  // keyword under "def".
  EXPECT_EQ(rows("SELECT String FROM LANGRES WHERE Lang = 'en';"), "C:\\\\dir;");
  json_t* j = json_loads(print(nullptr, nullptr, LANGRES_MODE_JSON).c_str(), 0, nullptr);
  ASSERT_NE(j, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(j, "en")), "C:\\dir");
  EXPECT_STREQ(json_string_value(json_object_get(j, "def")), "WITHSLASH");
  json_decref(j);
  // The object read back from the rows holds decoded texts, and an unknown language "xx" gets the
  // default.
  s = LangRes_GetStringResFromLangRes(db, owner, 0, index);
  EXPECT_STREQ(StringRes_GetString(s, "en"), "C:\\dir");
  EXPECT_STREQ(StringRes_GetString(s, "xx"), "WITHSLASH");
  StringRes_Free(s);
}

TEST(StringResTest, ObjectOperations) {
  // -1 gives an object with no fixed maximum length.
  StringRes* s = StringRes_Create(-1, "default");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(StringRes_SetString(s, "sv", "svensk"), 1);
  EXPECT_EQ(StringRes_SetString(s, "sv", "svenska"), 2);
  struct Case {
    const char* preferences;
    const char* text;
  };
  // The first listed code that exists wins: a prefix such as "s" never matches "sv", an empty list
  // or empty element gives the default or is skipped, and "def" names the default.
  for (const Case& c : {Case{"de,sv", "svenska"}, Case{"s", "default"}, Case{"", "default"}, Case{"def", "default"},
                        Case{"sv,def", "svenska"}, Case{",sv", "svenska"}})
    EXPECT_STREQ(StringRes_GetString(s, c.preferences), c.text) << c.preferences;
  EXPECT_STREQ(StringRes_GetStringOr(nullptr, "sv", "fb"), "fb");
  const char* code = nullptr;
  // Entry 1 is "sv"; an index equal to the count lies past the end and returns 0.
  EXPECT_EQ(StringRes_GetEntry(s, 1, &code, nullptr), 1);
  EXPECT_STREQ(code, "sv");
  EXPECT_EQ(StringRes_GetEntry(s, StringRes_GetCount(s), &code, nullptr), 0);
  EXPECT_EQ(StringRes_Free(s), 1);

  // A fixed maximum refuses what does not fit and overwrites in place.
  EXPECT_EQ(StringRes_Create(2, "ab"), nullptr);  // "def" does not fit
  EXPECT_EQ(StringRes_Create(0, "a"), nullptr);
  EXPECT_EQ(StringRes_Create(-2, "a"), nullptr);
  EXPECT_EQ(StringRes_Create(-1, nullptr), nullptr);
  // With a maximum of 4, the five-character "abcde" is refused; "def" is replaced in place by
  // "xy", and "en", never stored, falls back to it.
  s = StringRes_Create(4, "abcd");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(StringRes_SetString(s, "en", "abcde"), 0);
  EXPECT_EQ(StringRes_SetString(s, "def", "xy"), 2);
  EXPECT_STREQ(StringRes_GetString(s, "en"), "xy");
  EXPECT_EQ(StringRes_Free(s), 1);
  EXPECT_EQ(StringRes_Free(nullptr), 0);
}

}  // namespace
