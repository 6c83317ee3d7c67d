/*
 * Exercises the get-request parser and the in-memory filter against the TESTRES column table and a
 * fixed set of TestRes slots. open() builds a tokenizer over a held copy of the text, and
 * PBReqCommon_ParseGetRequest turns that text into a ParsedGetRequest. readReqFields and
 * readReqConditions print its field and condition lists back for comparison. filter() then runs
 * PBReqCommon_FilterInMemory with TestRes_GetValue to list the matching slot indexes. The number,
 * string, integer-array and LIKE readers, pool exhaustion and nested child lists are also tested
 * on their own. Errors are read with ParBank_PeekErrorText, and ParBank_GetErrorText is called
 * before checks that expect the text to be empty.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "PBReqCommon.h"
#include "TestResource.h"
#include "Tokenizer.h"

namespace {

// Indexed directly by a condition's Operator value, so the order must follow the PB_OP_ numbering.
const char* const readReqOps[] = {"?",  "=",    "!=",   "in",   "notin",    "between",  "notbetween", ">",
                                  ">=", "<",    "<=",   "true", "false",    "empty",    "notempty",   "like"};

// Uses %g for doubles and %d otherwise. An at of -1 reads the scalar, and any other value reads
// that list element, so a parsed 1e3 prints as 1000.
std::string readReqNumber(int vk, const PBReqValue& v, int at = -1) {
  char buf[64];
  if (vk == PB_VK_DOUBLE)
    snprintf(buf, sizeof buf, "%g", at < 0 ? v.Double : v.DoubleList[at]);
  else
    snprintf(buf, sizeof buf, "%d", at < 0 ? v.Int : v.IntList[at]);
  return buf;
}

// An id missing from the table prints as '#' plus the id, so a wrong id shows up in the compared
// text instead of crashing.
std::string readReqColumn(const ColumnDef* table, int id) {
  const ColumnDef* c = ParBank_FindColumnById(table, id);
  return c ? c->Name : "#" + std::to_string(id);
}

// "i > 0; Level between (2,5); Name like "A%"" for the conditions of a request.
std::string readReqConditions(const ParsedGetRequest* r) {
  std::string s;
  for (const GetCondition* c = r->Conditions; c; c = c->Next) {
    if (!s.empty()) s += "; ";
    s += readReqColumn(r->Columns, c->ColumnId) + " " + readReqOps[c->Operator];
    // Lists print in brackets, ranges as (Value,Upper), the four flag operators print their stored
    // Int, and every other operator prints one value, quoted when the column holds text.
    switch (c->Operator) {
      case PB_OP_INLIST:
      case PB_OP_NOTINLIST:
        s += " [";
        for (int i = 0; i < c->ListCount; i++) s += (i ? "," : "") + readReqNumber(c->ValueKind, c->Value, i);
        s += "]";
        break;
      case PB_OP_BETWEEN:
      case PB_OP_NOTBETWEEN:
        s += " (" + readReqNumber(c->ValueKind, c->Value) + "," + readReqNumber(c->ValueKind, c->Upper) + ")";
        break;
      case PB_OP_TRUE:
      case PB_OP_FALSE:
      case PB_OP_EMPTY:
      case PB_OP_NOTEMPTY:
        // TRUE, FALSE, EMPTY and NOTEMPTY keep their answer in Value.Int, so 'Enabled TRUE' prints
        // 'Enabled true 1' and '*i FALSE' prints 'i false 0'.
        s += " " + std::to_string(c->Value.Int);
        break;
      default:
        // Text is printed as stored, with no unescaping, so the parser's kept backslashes reappear
        // in the expected strings.
        s += " " + (c->ValueKind == PB_VK_TEXT ? "\"" + std::string(c->Value.Text) + "\""
                                               : readReqNumber(c->ValueKind, c->Value));
    }
  }
  return s;
}

std::string readReqFields(const ParsedGetRequest* r) {
  std::string s;
  for (const SelectedField* f = r->Fields; f; f = f->Next) {
    if (!s.empty()) s += ",";
    s += readReqColumn(r->Columns, f->ColumnId);
    // A nested list prints its own fields, then its own conditions after ' | ', recursing through
    // the sub-request.
    if (f->Sub) s += "{" + readReqFields(f->Sub->Request) + " | " + readReqConditions(f->Sub->Request) + "}";
  }
  return s;
}

class ReadRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PBReqCommon_InitPool(), 0);
    // Resets the pools so that allocations from an earlier test do not shrink this test's space.
    // GetErrorText then empties any error left over.
    PBReqCommon_ResetPools();
    ParBank_GetErrorText();
    static TestRes res[] = {
        {1, "Abc", 2.0, 1, 0, 0, 5},  {2, "Abcdef", 5.0, 0, 1, 1, -3}, {3, "abc", 2.5, 1, 2, 1, 0},
        {5, "Ac", -1.5, 0, 0, 2, 9},  {6, "", 7.0, 0, 3, 0, 1},
    };
    static TestChild children[] = {{1, 1, 1}, {2, 2, 5}, {3, 1, 7}};
    // Slots without a record stay null, so indexes 0 and 4 are unused and the filter can only
    // report 1, 2, 3, 5 and 6.
    memset(TestRes_Slots, 0, sizeof TestRes_Slots);
    memset(TestChild_Slots, 0, sizeof TestChild_Slots);
    for (auto& r : res) TestRes_Slots[r.Index] = &r;
    for (auto& c : children) TestChild_Slots[c.Index] = &c;
  }
  void TearDown() override { Tokenizer_Destroy(tok); }

  // held keeps the text alive while the tokenizer reads from its buffer, and the previous
  // tokenizer is destroyed first so that only one is held at a time.
  Tokenizer* open(const std::string& text) {
    Tokenizer_Destroy(tok);
    held = text;
    tok = Tokenizer_CreateFromBuff("Request", held.c_str(), static_cast<int>(held.size()));
    // Makes '{' and '}' come back as separate tokens that the parser can match.
    Tokenizer_SetBracesAsSymbols(tok);
    return tok;
  }
  ParsedGetRequest* parse(const std::string& text) {
    return PBReqCommon_ParseGetRequest("TESTRES", TestRes_Columns, open(text));
  }
  std::vector<int> filter(const std::string& text) {
    ParsedGetRequest* r = parse(text);
    EXPECT_NE(r, nullptr) << text << ": " << ParBank_PeekErrorText();
    int n = -1;
    int* found = r ? PBReqCommon_FilterInMemory(r, TestRes_GetValue, &n) : nullptr;
    // A failed parse or filter comes back as {-1}, which no case expects, while no match comes
    // back as an empty vector.
    return found ? std::vector<int>(found, found + n) : std::vector<int>{-1};
  }

  std::string held;
  Tokenizer* tok = nullptr;
};

struct ParseCase {
  const char* text;
  const char* fields;
  const char* conditions;
};

TEST_F(ReadRequestTest, OperatorsAgainstValueAndFilterKinds) {
  // Each case gives the request text, the printed fields and the printed conditions. A leading '*'
  // adds the condition without selecting the column, so '*Level>=1.5;Name;' selects only Name.
  // '<>' and '!=' before a list or BETWEEN give the negated operators.
  const ParseCase cases[] = {
      {"TESTRES{i>0;Name;}", "i,Name", "i > 0"},
      {"TESTRES{*Level>=1.5;Name;}", "Name", "Level >= 1.5"},
      {"TESTRES{i=[1,2,3];}", "i", "i in [1,2,3]"},
      {"TESTRES{Level=[2];}", "Level", "Level in [2]"},
      {"TESTRES{Parent<>[4, 5];}", "Parent", "Parent notin [4,5]"},
      {"TESTRES{Level=[1.5,-inf];}", "Level", "Level in [1.5,-inf]"},
      {"TESTRES{i=BETWEEN(2,5);}", "i", "i between (2,5)"},
      {"TESTRES{Level!=BETWEEN(-1.5,2.5);}", "Level", "Level notbetween (-1.5,2.5)"},
      {"TESTRES{Trend=BETWEEN(1,2);}", "Trend", "Trend between (1,2)"},
      {"TESTRES{i!=2;i<=-7;}", "i,i", "i != 2; i <= -7"},
      {"TESTRES{i<-2;}", "i", "i < -2"},
      {"TESTRES{Level<-2.5;Level>1e3;}", "Level,Level", "Level < -2.5; Level > 1000"},
      {"TESTRES{Mode=3;}", "Mode", "Mode = 3"},
      {"TESTRES{Enabled TRUE;*i FALSE;}", "Enabled", "Enabled true 1; i false 0"},
      {"TESTRES{Name LIKE \"A_c%\";}", "Name", "Name like \"A_c%\""},
      {"TESTRES{Name=\"a\\\"b\";}", "Name", "Name = \"a\\\"b\""},
      {"TESTRES{*Note EMPTY NOTEMPTY;Note NOTEMPTY EMPTY;}", "Note", "Note empty 1; Note notempty 0"},
      {"TESTRES{Cnt;Limits;AccessLevel>=50;}", "Cnt,Limits,AccessLevel", "AccessLevel >= 50"},
      {"TESTRES{}", "", ""},
      // A word the column does not take ends the item as a plain selection.
      {"TESTRES{Enabled>}", "Enabled", ""},
      {"TESTRES{Parent TRUE}", "Parent", ""},
      {"TESTRES{Parent BELONGSTO}", "Parent", ""},
  };
  // A successful parse must also leave the error text empty.
  for (const auto& c : cases) {
    ParsedGetRequest* r = parse(c.text);
    ASSERT_NE(r, nullptr) << c.text << ": " << ParBank_PeekErrorText();
    EXPECT_EQ(r->StructID, PARSEDGETREQUEST_STRUCT_ID);
    EXPECT_EQ(r->Columns, TestRes_Columns);
    EXPECT_EQ(readReqFields(r), c.fields) << c.text;
    EXPECT_EQ(readReqConditions(r), c.conditions) << c.text;
    EXPECT_STREQ(ParBank_PeekErrorText(), "") << c.text;
  }
}

TEST_F(ReadRequestTest, ErrorTexts) {
  // Each pair is a text and its exact error text, trailing space included.
  const std::pair<const char*, const char*> cases[] = {
      {"TESTRES", "Missing '{' found Token == NULL "},
      {"TESTRES (i;)", "Missing '{' "},
      {"TESTRES{Bogus;}", "Unknown keyword 'Bogus' "},
      {"TESTRES{i;", "Token == NULL"},
      {"TESTRES{*", "Token == NULL"},
      {"TESTRES{i", "Token == NULL"},
      {"TESTRES{i>0}", "Expected ';' found '}' "},
      {"TESTRES{i>0", "Expected ';' found Token == NULL "},
      {"TESTRES{i>x;}", "Error parsing argument "},
      {"TESTRES{i>1.5;}", "Error parsing argument "},
      {"TESTRES{Level>1.2.3;}", "Error parsing argument "},
      {"TESTRES{Name=abc;}", "Expected a string "},
      {"TESTRES{Name LIKE 5;}", "Expected a string "},
      {"TESTRES{Name=BETWEEN(1,2);}", "Expected a string "},
      {"TESTRES{Mode=[1];}", "Error parsing argument "},  // equality only: no lists
      {"TESTRES{Trend=[1];}", "Error parsing argument "},
      {"TESTRES{Mode>1;}", "Unknown keyword '1' "},  // ">" ends Mode, "1" is the next item
      {"TESTRES{Enabled=1;}", "Unknown keyword '1' "},
      {"TESTRES{i=[1,x,3];}", "Expected an integer"},
      {"TESTRES{i=[1,2,x];}", "Expected an integer "},
      {"TESTRES{i=[];}", "Expected an integer "},
      {"TESTRES{Level=[1.5,x];}", "Expected a float "},
      {"TESTRES{i=[1 2];}", "Expected ']' found '2' "},
      {"TESTRES{i=[1;2,3];}", "Expected ',' found ';' "},
      {"TESTRES{i=[1,2", "Expected a list"},
      {"TESTRES{i=BETWEEN 2,5);}", "Expected '(' found '2' "},
      {"TESTRES{i=BETWEEN", "Expected '(' found Token == NULL "},
      {"TESTRES{i=BETWEEN(2;5);}", "Expected ',' found ';' "},
      {"TESTRES{i=BETWEEN(2,5;}", "Expected ')' found ';' "},
      {"TESTRES{i=BETWEEN(2,5", "Expected ')' found Token == NULL "},
      {"TESTRES{i=BETWEEN(x,5);}", "Expected an integer "},
      {"TESTRES{Level=BETWEEN(1,y);}", "Expected a float "},
      {"TESTRES{Note EMPTY x;}", "Expected 'EMPTY' or 'NOTEMPTY' found 'x' "},
      {"TESTRES{Note EMPTY", "Expected 'EMPTY' or 'NOTEMPTY' found Token == NULL "},
      {"TESTRES{Children{x;};}", "Unknown keyword ';' "},
  };
  for (const auto& [text, error] : cases) {
    // No clearing between cases: each failing parse sets its own text, and PeekErrorText reads it
    // without emptying it.
    EXPECT_EQ(parse(text), nullptr) << text;
    EXPECT_STREQ(ParBank_PeekErrorText(), error) << text;
  }
}

TEST_F(ReadRequestTest, OtherKeywordLeavesRequestUntouched) {
  open("TESTRES{i>0;}");
  ParBank_GetErrorText();
  // A keyword that differs, even only in letter case, returns null without setting an error or
  // using up tokens, so the right keyword can still parse the same tokenizer.
  EXPECT_EQ(PBReqCommon_ParseGetRequest("TESTRE", TestRes_Columns, tok), nullptr);
  EXPECT_EQ(PBReqCommon_ParseGetRequest("testres", TestRes_Columns, tok), nullptr);
  EXPECT_STREQ(ParBank_PeekErrorText(), "");
  EXPECT_NE(PBReqCommon_ParseGetRequest("TESTRES", TestRes_Columns, tok), nullptr);
}

TEST_F(ReadRequestTest, InMemoryFilter) {
  // Results come back in ascending slot order, whatever order the list gives: i=[6,1,4] yields
  // 1,6, and slot 4 is skipped because it is empty.
  const std::pair<const char*, std::vector<int>> cases[] = {
      {"TESTRES{i>0;}", {1, 2, 3, 5, 6}},
      {"TESTRES{i=BETWEEN(2,5);}", {2, 3, 5}},
      {"TESTRES{i!=BETWEEN(2,5);}", {1, 6}},
      {"TESTRES{Level=BETWEEN(2,5);}", {1, 2, 3}},  // both bounds included
      {"TESTRES{Level!=BETWEEN(2,5);}", {5, 6}},
      {"TESTRES{i=[6,1,4];}", {1, 6}},
      {"TESTRES{i<>[1,2];Enabled FALSE;}", {5, 6}},
      {"TESTRES{Level=[2.5,7];}", {3, 6}},
      {"TESTRES{Enabled TRUE;}", {1, 3}},
      {"TESTRES{Name LIKE \"A_c%\";}", {1, 2}},
      {"TESTRES{Name=\"abc\";}", {3}},
      {"TESTRES{Name!=\"abc\";Level>=-1.5;Level<7;}", {1, 2, 5}},
      {"TESTRES{Trend<0;}", {2}},
      {"TESTRES{Parent=1;*Mode=2;}", {3}},
      {"TESTRES{i>8;}", {}},  // no match is an empty list, not a failure
      // Columns the getter does not hold (database only) match nothing in memory.
      {"TESTRES{Note NOTEMPTY NOTEMPTY;}", {}},
      // One index named: that slot alone, and only when it is used and meets the other conditions.
      {"TESTRES{i=3;}", {3}},
      {"TESTRES{i=4;}", {}},
      {"TESTRES{i=0;}", {}},
      {"TESTRES{i=-1;}", {}},
      {"TESTRES{i=9;}", {}},
      {"TESTRES{i=2147483647;}", {}},
      {"TESTRES{i=3;Enabled FALSE;}", {}},
      {"TESTRES{Enabled FALSE;i=2;}", {2}},
      {"TESTRES{i=3;i=5;}", {}},
      {"TESTRES{i=5;i>=5;}", {5}},
  };
  // Each case compares the whole vector, so order and duplicates both count.
  for (const auto& [text, expected] : cases) EXPECT_EQ(filter(text), expected) << text;
}

int readReqGetterCalls = 0;
// Wraps TestRes_GetValue and counts every call, so a test can see how many slots the filter read.
const void* readReqCountingGetter(int index, int columnId, int* status) {
  readReqGetterCalls++;
  return TestRes_GetValue(index, columnId, status);
}

TEST_F(ReadRequestTest, IndexConditionLooksAtItsSlotsOnly) {
  struct {
    const char* text;
    std::vector<int> found;
    // With an index condition the filter reads only the named slots: i=[6,4,5] may make three
    // calls at most, even though slot 4 holds nothing.
    int calls;  // at most: not the slots before or after
  } cases[] = {
      {"TESTRES{Name;i=6;}", {6}, 1},
      {"TESTRES{i=[6,4,5];Name;}", {5, 6}, 3},
      {"TESTRES{i=[2];}", {2}, 1},
  };
  for (const auto& c : cases) {
    ParsedGetRequest* r = parse(c.text);
    ASSERT_NE(r, nullptr) << c.text;
    int n = 0;
    readReqGetterCalls = 0;
    int* found = PBReqCommon_FilterInMemory(r, readReqCountingGetter, &n);
    EXPECT_EQ(std::vector<int>(found, found + n), c.found) << c.text;
    EXPECT_LE(readReqGetterCalls, c.calls) << c.text;
  }
}

TEST_F(ReadRequestTest, StorageOfConditionsAndFields) {
  struct {
    const char* text;
    int conditions, fields;
  } cases[] = {
      {"TESTRES{i>0;Name;}", 1, 1},
      {"TESTRES{*Level>0;Note;}", 1, 2},
      {"TESTRES{*Level>0;Note;Name;}", 1, 2},  // Name lives in both places
      {"TESTRES{*Level>0;Name;Note;}", 1, 2},  // whatever the order
      {"TESTRES{*i>0;Level;Note;}", 1, 3},
      {"TESTRES{*Note EMPTY EMPTY;i>0;}", 2, 1},
      {"TESTRES{*i>0;Note EMPTY EMPTY;}", 2, 2},
      {"TESTRES{*Note EMPTY EMPTY;*Level>0;}", 3, 0},
      {"TESTRES{Cnt;Level;}", 0, 1},  // a count is not stored anywhere
      {"TESTRES{Cnt;}", 0, 0},
  };
  for (const auto& c : cases) {
    ParsedGetRequest* r = parse(c.text);
    ASSERT_NE(r, nullptr) << c.text;
    // Both answers depend only on which columns appear, not on their order, as the Note and Name
    // rows show.
    EXPECT_EQ(PBReqCommon_GetConditionStorage(r), c.conditions) << c.text;
    EXPECT_EQ(PBReqCommon_GetFieldStorage(r), c.fields) << c.text;
  }
  // A null request gives 0 instead of failing.
  EXPECT_EQ(PBReqCommon_GetFieldStorage(nullptr), 0);
}

TEST_F(ReadRequestTest, NestedLists) {
  ParsedGetRequest* r = parse("TESTRES{i>0;Children{x>1;i;}Name;}");
  ASSERT_NE(r, nullptr) << ParBank_PeekErrorText();
  // The parent's index goes into the first condition; a list without conditions takes every child.
  EXPECT_EQ(readReqFields(r), "i,Children{x,i | Owner = 0; x > 1},Name");
  r = parse("TESTRES{Children{x;}}");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(readReqFields(r), "Children{x | Owner = 0; i > 0}");
  SubQuery* sq = r->Fields->Sub;
  EXPECT_STREQ(sq->Name, "Children");
  EXPECT_EQ(sq->Mode, 1);
  EXPECT_EQ(sq->Getter, TestChild_GetValue);

  // What the reply builder does per parent instance.
  sq->Request->Conditions->Value.Int = 1;
  int n = 0;
  int* found = PBReqCommon_FilterInMemory(sq->Request, sq->Getter, &n);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::vector<int>(found, found + n), (std::vector<int>{1, 3}));

  // Nested lists are filtered in memory: a database column fails the list.
  for (const char* text : {"TESTRES{Children{Label;}}", "TESTRES{Children{Label LIKE \"a%\";x;}}"}) {
    ParBank_GetErrorText();
    EXPECT_EQ(parse(text), nullptr) << text;
  }
}

TEST_F(ReadRequestTest, ExhaustedPoolFailsTheParse) {
  // Takes all but 64 bytes of the pool, so the parse runs out of space part way through and fails.
  ASSERT_NE(PBReqCommon_Alloc(PBReqCommon_GetFreeSpace() - 64), nullptr);
  EXPECT_EQ(parse("TESTRES{i>0;Name=\"x\";}"), nullptr);
  PBReqCommon_ResetPools();
  // ResetPools hands the space back, so the same text parses again.
  EXPECT_GT(PBReqCommon_GetFreeSpace(), PBREQCOMMON_POOL_SIZE - 64);
  EXPECT_NE(parse("TESTRES{i>0;Name=\"x\";}"), nullptr);
}

TEST_F(ReadRequestTest, DoubleReader) {
  // The reader accepts an optional sign, digits with an optional fraction and exponent, and
  // lowercase inf or nan. 'Inf', '+nan', '1e' and '.' are refused, and on success the tokenizer
  // stands at the token after the number.
  const struct {
    const char* text;
    int ok;
    double value;
    const char* rest;  // the next token after the number
  } cases[] = {
      {"1e3;", 1, 1000, ";"},   {"-2.5)", 1, -2.5, ")"},   {"  +.5,", 1, 0.5, ","}, {"7.;", 1, 7, ";"},
      {"2E-2 x", 1, 0.02, "x"}, {"inf;", 1, INFINITY, ";"}, {"-inf", 1, -INFINITY, ""},
      {"+inf", 1, INFINITY, ""}, {"1.2.3", 0, 0, ""},      {"x", 0, 0, ""},          {"1e", 0, 0, ""},
      {"1e;", 0, 0, ""},       {"-", 0, 0, ""},           {".", 0, 0, ""},          {"Inf", 0, 0, ""},
      {"+nan", 0, 0, ""},      {"int", 0, 0, ""},
  };
  for (const auto& c : cases) {
    open(c.text);
    double v = 0;
    ASSERT_EQ(PBReqCommon_ParseDouble(tok, &v), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(v, c.value) << c.text;
    int kind;
    EXPECT_STREQ(Tokenizer_GetToken(tok, &kind), c.rest) << c.text;
  }
  double v = 0;
  EXPECT_EQ(PBReqCommon_ParseDouble(open("nan"), &v), 1);
  EXPECT_TRUE(std::isnan(v));
  // A run of 63 digits is read, but a run of 64 is refused.
  EXPECT_EQ(PBReqCommon_ParseDouble(open(std::string(63, '1')), &v), 1);
  EXPECT_EQ(PBReqCommon_ParseDouble(open(std::string(64, '1')), &v), 0);
}

TEST_F(ReadRequestTest, IntegerReader) {
  // A space after the minus sign is allowed, values outside the int range are refused, and '12AB'
  // is refused as a whole.
  const struct {
    const char* text;
    int ok;
    int value;
  } cases[] = {
      {"12", 1, 12},  {"- 12", 1, -12}, {"-2147483648", 1, INT_MIN}, {"2147483647", 1, INT_MAX},
      {"2147483648", 0, 0}, {"1.5", 0, 1},  // stored, but not a whole conversion
      {"12AB", 0, 0}, {"x", 0, 0},      {"--1", 0, 0},               {"", 0, 0},
  };
  for (const auto& c : cases) {
    int v = 0;
    EXPECT_EQ(PBReqCommon_ParseInteger(open(*c.text ? c.text : " "), &v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST_F(ReadRequestTest, StringReaderKeepsTheEscapedForm) {
  // Backslash escapes are kept as written, a raw line feed becomes the two characters backslash
  // and n, and other raw control characters, unknown escapes, and unclosed or unquoted text are
  // refused. size counts the terminating zero: 'abc' fits in 4, but 'abcd' does not.
  const struct {
    const char* text;
    int size;
    const char* result;  // null: refused
  } cases[] = {
      {"\"a\\\"b\"", 2048, "a\\\"b"},
      {"\"x\\u00e9\\n\\/\"", 2048, "x\\u00e9\\n\\/"},
      {"\"two\nlines\"", 2048, "two\\nlines"},
      {"\"abc\"", 4, "abc"},
      {"\"abcd\"", 4, nullptr},
      {"\"ab\n\"", 3, nullptr},  // the line-feed pair does not fit
      {"\"tab\there\"", 2048, nullptr},
      {"\"cr\r\"", 2048, nullptr},
      {"\"bell\a\"", 2048, nullptr},
      {"\"bad \\x\"", 2048, nullptr},
      {"\"open", 2048, nullptr},
      {"abc", 2048, nullptr},
  };
  for (const auto& c : cases) {
    char buf[2048];
    int ok = PBReqCommon_ParseString(open(c.text), buf, c.size);
    EXPECT_EQ(ok, c.result != nullptr) << c.text;
    if (ok && c.result) {
      EXPECT_STREQ(buf, c.result) << c.text;
    }
  }
}

TEST_F(ReadRequestTest, IntegerArrayReader) {
  // Elements may be split by spaces or extra commas, but a sign is not part of an element. Syntax
  // and number failures print a line to stdout, while an overlong or unclosed list fails silently.
  // On success the tokenizer stands on the ';' after ']'.
  const struct {
    const char* text;
    int maximum;
    std::vector<int> result;  // {-1}: refused
    const char* printed;
  } cases[] = {
      {"[1,2,3];", 256, {1, 2, 3}, ""},
      {"[];", 256, {}, ""},
      {"[4 5,,6];", 256, {4, 5, 6}, ""},
      {"[1,2,3]", 2, {-1}, ""},
      {"[-1]", 256, {-1}, "PBReqCommon: Invalid syntax for array, expected ',' found '-'. \n"},
      {"(1)", 256, {-1}, "PBReqCommon: Invalid syntax for array, expected '[' found '('. \n"},
      {"[1.5]", 256, {-1}, "PBReqCommon: Failed to parse integer value from '1.5'\n"},
      {"[1,2", 256, {-1}, ""},
  };
  for (const auto& c : cases) {
    int32_t* array = nullptr;
    int n = -1;
    testing::internal::CaptureStdout();
    int ok = PBReqCommon_ParseIntegerArray(open(c.text), &array, &n, c.maximum);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.text;
    std::vector<int> got = ok ? std::vector<int>(array, array + n) : std::vector<int>{-1};
    EXPECT_EQ(got, c.result) << c.text;
    if (ok) {
      int kind;
      EXPECT_STREQ(Tokenizer_GetToken(tok, &kind), ";") << c.text;
    }
  }
}

TEST(ReadRequestLike, Patterns) {
  // '%' matches any run, including an empty one, and '_' matches exactly one character. Matching
  // is case-sensitive, and a backslash in the pattern is an ordinary character, not an escape.
  const struct {
    const char* text;
    const char* pattern;
    int match;
  } cases[] = {
      {"Abc", "A_c%", 1},     {"Abcdef", "A_c%", 1}, {"abc", "A_c%", 0},   {"Ac", "A_c%", 0},
      {"", "%", 1},           {"", "_", 0},          {"xay", "%%a%%", 1},  {"a", "a", 1},
      {"ab", "a", 0},         {"aXbYc", "a%b%c", 1}, {"aXbY", "a%b%c", 0}, {"abb", "%b", 1},
      {"mississippi", "%iss%ppi", 1}, {"a\\\"b", "a\\\"_", 1}, {"ab", "_%_", 1}, {"a", "_%_", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PBReqCommon_Like(c.text, c.pattern), c.match) << c.text << " LIKE " << c.pattern;
}

}  // namespace
