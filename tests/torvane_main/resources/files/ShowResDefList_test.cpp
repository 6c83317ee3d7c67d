// List texts of show-resource definitions: the two readers, the writer and the normaliser of the
// older nested form, each as a table of texts and what comes out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ShowResDefFormat.h"
#include "ShowResDefList.h"

namespace {

std::string ReadBack(const char* text) {
  std::vector<ShowResDefListEntry> entries;
  if (!ShowResDef_ParseValueTextList(text, &entries)) return "<none>";
  std::string out;
  for (const auto& e : entries) out += std::to_string(e.Value).substr(0, 4) + "=" + e.Text + ";";
  return out;
}

TEST(ShowResDefList, ValueTextListReader) {
  const std::string t30(30, 'a'), t31(31, 'a');
  const struct {
    std::string text, entries;
  } cases[] = {
      {"{'0':'Auto'},{'1':'Closed'}", "0.00=Auto;1.00=Closed;"},
      {"  { '2' : 'Open' }  ", "2.00=Open;"},
      {"{'0':'Auto'}, {'1':'Closed'}", "<none>"},  // a blank after the comma
      {"{'0':'" + t30 + "'}", "0.00=" + t30 + ";"},
      {"{'0':'" + t31 + "'}", "<none>"},
      {"{'x':'NaN-ish'}", "0.00=NaN-ish;"},       // a value that is no number reads as 0
      {"{{0,'Auto'}}", "<none>"},                 // the nested form is not read here
      {"", "<none>"},
      {"{'0':'A'},", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadBack(c.text.c_str()), c.entries) << c.text;

  std::string many;
  for (int i = 0; i < 4098; i++) many += (i ? ",{'" : "{'") + std::to_string(i) + "':'x'}";
  EXPECT_EQ(ReadBack(many.c_str()), "<none>");  // one entry more than a list holds
}

TEST(ShowResDefList, NumberListReader) {
  double n[4] = {9, 9, 9, 9};
  EXPECT_EQ(ShowResDef_ParseNumberList(" { 1.5 , -2 }", n, 4), 2);
  EXPECT_EQ(n[0], 1.5);
  EXPECT_EQ(n[1], -2);
  EXPECT_EQ(ShowResDef_ParseNumberList("{1,}", n, 4), 2);  // the missing number reads as 0
  EXPECT_EQ(n[1], 0);
  EXPECT_EQ(ShowResDef_ParseNumberList("{1,2,3,4,5}", n, 4), 0);
  EXPECT_EQ(ShowResDef_ParseNumberList("1,2", n, 4), 0);
  EXPECT_EQ(ShowResDef_ParseNumberList("{1;2}", n, 4), 0);
}

TEST(ShowResDefList, WriterReadsBackAndRespectsItsRoom) {
  ShowResDefFormat* f = ShowResDef_CreateFormat();
  char buf[64];
  EXPECT_EQ(ShowResDef_WriteListText(f, buf, sizeof buf), 0);  // not a list
  ShowResDef_StartFormatList(f);
  ShowResDef_AddFormatListItem(f, "Auto", 0);
  ShowResDef_AddFormatListItem(f, "Half", 0.5);
  const std::string want = "{'0':'Auto'},{'0.5':'Half'}";
  EXPECT_EQ(ShowResDef_WriteListText(f, buf, static_cast<int>(want.size())), 0);  // no room for the end
  EXPECT_EQ(ShowResDef_WriteListText(f, buf, static_cast<int>(want.size()) + 1), static_cast<int>(want.size()));
  EXPECT_EQ(buf, want);
  EXPECT_EQ(ReadBack(buf), "0.00=Auto;0.50=Half;");
  ShowResDef_FreeFormat(f);
}

TEST(ShowResDefList, NormaliserConvertsTheNestedForm) {
  const struct {
    const char* in;
    int answer;
    const char* out;  // null: handed back as it was
    int capacity = 2047;
  } cases[] = {
      {"{{0,'Auto'},{1,'Closed'}}", 27, "{'0':'Auto'},{'1':'Closed'}"},
      {" { { 0 , 'Auto' } , {1,'Closed'} } ", 27, "{'0':'Auto'},{'1':'Closed'}"},
      {"{{-3,'Minus'}}", 14, "{'-3':'Minus'}"},  // the sign stays
      {"{'0':'Auto'}", 12, "{'0':'Auto'}"},     // the new form is copied
      {"", 0, nullptr},
      {"plain", 0, nullptr},
      {"{{1x,'A'}}", -1, ""},
      {"{{,'A'}}", -1, ""},
      {"{{1 'A'}}", -1, ""},
      {"{{1,A}}", -1, ""},
      {"{{1,'A}}", -1, ""},
      {"{{1,'A'},}", -1, ""},
      {"{{1,'A'};", -1, ""},
      {"{{0,'Auto'},{1,'Closed'}}", -1, "", 20},  // longer than the room
      {"{'0':'Auto'}", -1, "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Into a caller's buffer, which a failure leaves empty.
    std::string room(static_cast<size_t>(c.capacity) + 1, 'z');
    char* holder = room.data();
    EXPECT_EQ(showResDef_ParseList(c.in, &holder, c.capacity), c.answer);
    if (c.out) {
      EXPECT_EQ(holder, room.data());
      EXPECT_STREQ(holder, c.out);
    } else {
      EXPECT_EQ(holder, c.in);
    }
    // Into a buffer of its own, which a failure frees and does not hand over.
    char* own = nullptr;
    EXPECT_EQ(showResDef_ParseList(c.in, &own, c.capacity), c.answer);
    if (c.answer > 0) {
      EXPECT_STREQ(own, c.out);
      free(own);
    } else if (c.answer < 0) {
      EXPECT_EQ(own, nullptr);
    }
  }
  char* holder = nullptr;
  EXPECT_EQ(showResDef_ParseList(nullptr, &holder, 10), -1);
  EXPECT_EQ(showResDef_ParseList("{}", nullptr, 10), -1);
}

}  // namespace
