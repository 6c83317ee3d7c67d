// Verbs, indexes, value blocks, recovery and column defaults of the write-request language.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LogCapture.h"
#include "PBReqCommon.h"
#include "PBReqPutParser.h"
#include "TestResType.h"
#include "Tokenizer.h"

namespace {

class WriteLanguageTest : public ::testing::Test {
 protected:
  // Verb switches outlive a test, so they are turned back on here and again in TearDown after
  // tests that disable some.
  void SetUp() override {
    ASSERT_EQ(PBReqCommon_InitPool(), 0);
    PBReqCommon_ResetPools();
    PBReqPutParser_EnableAllVerbs();
  }
  void TearDown() override {
    PBReqPutParser_EnableAllVerbs();
    if (tok) Tokenizer_Destroy(tok);
  }
  Tokenizer* Over(const char* text) {
    if (tok) Tokenizer_Destroy(tok);
    tok = Tokenizer_CreateFromBuff("Request", text, static_cast<int>(strlen(text)));
    // Braces as symbols make "{" and "}" separate tokens, which the index and value parsers
    // expect.
    Tokenizer_SetBracesAsSymbols(tok);
    return tok;
  }
  // Starts a TESTRES item over the text and reads its index and values; the item or null.
  PutRequestItem* Item(const char* text, int* rc) {
    // Null when the text's keyword is not TESTRES; the column table is set before the index and
    // values are read, since value names resolve against it.
    PutRequestItem* item = PBReqPutParser_StartRequest("TESTRES", Over(text));
    if (!item) return nullptr;
    item->Columns = TestResColumns;
    *rc = PBReqPutParser_ParseIndex(tok, item, nullptr);
    // Verb 2 is DELETE, which has no value block, so only its index is read.
    if (*rc == 0 && item->Verb != 2) *rc = PBReqPutParser_ParseValues(tok, item);
    return item;
  }
  std::string Rest() {
    int kind;
    return Tokenizer_PeekToken(tok, &kind);
  }
  Tokenizer* tok = nullptr;
};

TEST_F(WriteLanguageTest, VerbsUnderTheVerbTable) {
  struct Case {
    const char* text;
    int verb;
  };
  // Only exact upper-case EDIT, NEW, DELETE and CMD match; RESTORE and TEMPLATE_NEW have no entry
  // in this verb table, and a blank text gives -1.
  for (Case c : {Case{"EDIT X", 0}, Case{"NEW X", 1}, Case{"DELETE X", 2}, Case{"CMD X", 3}, Case{"RESTORE X", -1},
                 Case{"TEMPLATE_NEW X", -1}, Case{"edit X", -1}, Case{" ", -1}}) {
    EXPECT_EQ(PBReqPutParser_ParseVerb(Over(c.text)), c.verb) << c.text;
    // ParseVerb only peeks, matched or not: the position stays at the start of the text.
    EXPECT_EQ(tok->Pos, tok->Text) << "nothing consumed: " << c.text;
  }
  PBReqPutParser_DisableVerb(0);
  EXPECT_EQ(PBReqPutParser_ParseVerb(Over("EDIT X")), -1);
  // Turns off EDIT, NEW and CMD together but leaves DELETE, as the next two checks show.
  PBReqPutParser_DisableEditNewCmd();
  EXPECT_EQ(PBReqPutParser_ParseVerb(Over("NEW X")), -1);
  EXPECT_EQ(PBReqPutParser_ParseVerb(Over("DELETE X")), 2);
  PBReqPutParser_EnableAllVerbs();
  EXPECT_EQ(PBReqPutParser_ParseVerb(Over("EDIT X")), 0);
}

TEST_F(WriteLanguageTest, AnotherKeywordLeavesTheItemForTheNextType) {
  // The unconsumed EDIT stays next, so the parser of another type can start from it.
  EXPECT_EQ(PBReqPutParser_StartRequest("OTHER", Over("EDIT TESTRES(1){}")), nullptr);
  EXPECT_EQ(Rest(), "EDIT");
}

TEST_F(WriteLanguageTest, ValuesByKindUnknownEntriesSkippedAndRepeatsKept) {
  int rc;
  // Bogus is skipped along with its array, both Level entries are kept in order, 1e3 reads as
  // 1000, the escaped quote stays as written with its backslash, and Points keeps its 3 elements;
  // the token after the block is still unread.
  PutRequestItem* item = Item(
      "EDIT TESTRES(4){Level = -12; Bogus = [1,2]; Scale = 1e3; Name = \"a\\\"b\"; Points = [1,2,3]; Level = 5;} NEXT",
      &rc);
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(item->Index, 4);
  std::string seen;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case TR_LEVEL: seen += "L" + std::to_string(v->Value.Int) + " "; break;
      case TR_SCALE: seen += "S" + std::to_string(static_cast<int>(v->Value.Double)) + " "; break;
      case TR_NAME: seen += std::string("N") + v->Value.Text + " "; break;
      case TR_POINTS: seen += "P" + std::to_string(v->Count) + " "; break;
      default: seen += "? ";
    }
  }
  EXPECT_EQ(seen, "L-12 S1000 Na\\\"b P3 L5 ");
  EXPECT_EQ(Rest(), "NEXT");
}

TEST_F(WriteLanguageTest, SyntaxErrors) {
  LogCapture log;
  int rc = 0;
  // NEW takes no index, so "(" comes where "{" belongs.
  ASSERT_NE(Item("NEW TESTRES(1){Name = \"a\";}", &rc), nullptr);  // NEW takes no index
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(log.Count("Invalid syntax, expected '{' found '('."), 1);
  ASSERT_NE(Item("DELETE TESTRES(1) EDIT", &rc), nullptr);  // DELETE needs its ";"
  EXPECT_EQ(rc, -1);
  // In order: a missing "=", a missing ";", a value that is no number, a value for a column kept
  // nowhere, an index that is no number, and an index without parentheses.
  for (const char* text : {"EDIT TESTRES(1){Level 3;}", "EDIT TESTRES(1){Level = 3}", "EDIT TESTRES(1){Level = x;}",
                           "EDIT TESTRES(1){Texts = 1;}", "EDIT TESTRES(x){Level = 1;}", "EDIT TESTRES 1"}) {
    ASSERT_NE(Item(text, &rc), nullptr) << text;
    EXPECT_EQ(rc, -1) << text;
  }
  EXPECT_EQ(log.Count("Invalid syntax, expected '=' found '3'."), 1);
  EXPECT_EQ(log.Count("Invalid syntax, expected ';' found '}'."), 1);
}

TEST_F(WriteLanguageTest, RecoveryStopsAtTheNextVerbOrBeforeTheLastToken) {
  // Starts inside an item, as after a failed index; skipping stops with the next verb still
  // unread.
  Over("( 1 ) { Name = \"EDITED\" ; } CMD TESTRES(1){}");
  PBReqPutParser_SkipToNextVerb(tok);
  EXPECT_EQ(Rest(), "CMD");
  Tokenizer_Reject(tok);
  // With no further verb, skipping stops before the last "}" rather than running past the end;
  // reading that token leaves nothing.
  Over("( 1 ) { x } }");
  PBReqPutParser_SkipToNextVerb(tok);
  EXPECT_EQ(Rest(), "}");
  Tokenizer_Reject(tok);
  int kind;
  Tokenizer_GetToken(tok, &kind);
  EXPECT_EQ(Rest(), "");
}

TEST_F(WriteLanguageTest, DefaultsFillOnlyMissingStoredColumns) {
  static const int32_t limits[] = {3, 4};
  const ColumnDef columns[] = {
      {1, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, nullptr, nullptr, {.Int = 0}, 0, 0},
      {2, "Name", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, nullptr, nullptr, {.Ptr = "Unnamed"}, 0, 0},
      {3, "Level", PB_VK_DOUBLE, PB_FK_ORDERED, PB_STORE_DB, nullptr, nullptr, {.Double = 2.5}, 0, 0},
      {4, "Limits", PB_VK_INTARRAY, PB_FK_PRESENCE, PB_STORE_DB, nullptr, nullptr, {.Ptr = limits}, 2, 0},
      {5, "Mode", PB_VK_INT, PB_FK_ORDERED, PB_STORE_MEM, nullptr, nullptr, {.Int = 9}, 0, 0},
      {0, "", 0, 0, 0, nullptr, nullptr, {.Int = 0}, 0, 0},
  };
  for (int kind : {PB_ALLOC_POOL, PB_ALLOC_HEAP}) {
    // Both allocation kinds must give the same result.
    PutRequestItem* item = PBReqPutParser_NewRequest(columns, 0, PB_VERB_NEW, kind);
    ASSERT_EQ(PBReqPutParser_AddValueToRequest(item, 2, kind, "given"), 1);
    // Adds Level 2.5 and the two Limits elements, leaves the given Name, and adds neither i nor
    // the memory-only Mode.
    ASSERT_EQ(PBReqPutParser_AddDefaultValues(item, kind), 0);
    std::string seen;
    for (const PutValue* v = item->Values; v; v = v->Next) {
      if (v->ColumnId == 2) seen += std::string(v->Value.Text) + " ";
      if (v->ColumnId == 3) seen += std::to_string(v->Value.Double) + " ";
      // Element 1 of the limits default is 4 and the count 2, so the array arrives whole.
      if (v->ColumnId == 4) seen += std::to_string(static_cast<int32_t*>(v->Value.Elements)[1]) + "/" +
                                    std::to_string(v->Count) + " ";
      if (v->ColumnId == 5 || v->ColumnId == 1) seen += "unexpected ";
    }
    EXPECT_EQ(seen, "given 2.500000 4/2 ");
    // A second call has nothing left to add.
    ASSERT_EQ(PBReqPutParser_AddDefaultValues(item, kind), 0);
    int n = 0;
    for (const PutValue* v = item->Values; v; v = v->Next) n++;
    // Three values: the given Name, Level and Limits.
    EXPECT_EQ(n, 3);
    PBReqPutParser_FreeRequest(item, kind);
  }
  // A text column without a default text cannot be filled.
  PutRequestItem* item = PBReqPutParser_NewRequest(TestResColumns, 0, PB_VERB_NEW, PB_ALLOC_POOL);
  EXPECT_EQ(PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL), -1);
}

}  // namespace
