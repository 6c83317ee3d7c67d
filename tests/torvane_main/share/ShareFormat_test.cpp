// The share documents: what the writers produce for the entry kinds, and how the readers find keys
// in fetched documents, including the malformed ones a peer may send.
#include "ShareFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes a whole text document: the header for serial 42, then the entries, then EOF. The buffer
// is static, so every call reuses it, and only the Length bytes written are copied out.
std::string Text(const std::vector<ShareEntry>& entries) {
  static char buffer[SHARE_BUFFER_SIZE];
  ShareText out(buffer, sizeof buffer);
  ShareFormat_TextBegin(&out, ShareHead{42, "10.0.0.2", "Mod", "Street 1"});
  for (const ShareEntry& e : entries) ShareFormat_TextEntry(&out, e);
  ShareFormat_TextEnd(&out);
  return std::string(out.Data, out.Length);
}

// first is true only for the first entry, so the later entries are separated by commas, as the
// expected output shows.
std::string Json(const std::vector<ShareEntry>& entries, const char* name) {
  static char buffer[SHARE_BUFFER_SIZE];
  ShareText out(buffer, sizeof buffer);
  ShareFormat_JsonBegin(&out, 1700000000);
  bool first = true;
  for (const ShareEntry& e : entries) {
    ShareFormat_JsonEntry(&out, e, first);
    first = false;
  }
  ShareFormat_JsonEnd(&out, name);
  return std::string(out.Data, out.Length);
}

// One entry for each kind: Measured writes its value and unit, Alarm only its value, and
// Unreadable writes 0 whatever its value. A null unit becomes an empty "u" in JSON.
const std::vector<ShareEntry> kEntries = {
    {"Temp", ShareEntryKind::Measured, 21.5, "\xc2\xb0" "C"},
    {"Alarm", ShareEntryKind::Alarm, 1.0, nullptr},
    {"Gone", ShareEntryKind::Unreadable, 0, nullptr},
};

TEST(ShareFormatWrite, TextAndJsonForEveryEntryKind) {
  // The header lines come in a fixed order and EXTLINK is always empty. Values have six decimals,
  // with the unit after a space, and every line ends in CR LF.
  EXPECT_EQ(Text(kEntries),
            "SERIALNR=42\r\nIPADDRESS=10.0.0.2\r\nMODNAME=Mod\r\nMODTEXT=Street 1\r\nEXTLINK=\r\n"
            "Temp=21.500000 \xc2\xb0" "C\r\nAlarm=1.000000\r\nGone=0\r\nEOF\r\n");
  // bt is the number given to JsonBegin, ver is 1, the entries form the e list and bn closes the
  // object.
  EXPECT_EQ(Json(kEntries, "Hall"),
            "{\"bt\":1700000000,\"ver\":1,\"e\":[{\"n\":\"Temp\",\"u\":\"\xc2\xb0" "C\",\"v\":21.500000},"
            "{\"n\":\"Alarm\",\"u\":\"\",\"v\":1.000000},{\"n\":\"Gone\",\"u\":\"\",\"v\":0}],\"bn\":\"Hall\"}");
}

TEST(ShareFormatWrite, EmptyShareAndEscapedNames) {
  EXPECT_EQ(Text({}), "SERIALNR=42\r\nIPADDRESS=10.0.0.2\r\nMODNAME=Mod\r\nMODTEXT=Street 1\r\nEXTLINK=\r\nEOF\r\n");
  // The quote, backslash and newline in the name are written as JSON escapes.
  EXPECT_EQ(Json({}, "a\"b\\c\n"), "{\"bt\":1700000000,\"ver\":1,\"e\":[],\"bn\":\"a\\\"b\\\\c\\n\"}");
  // A name cannot close its string or the entry, and a control character stays escaped.
  EXPECT_EQ(Json({{"x\",\"v\":9}", ShareEntryKind::Measured, 1, "u\x01"}}, ""),
            "{\"bt\":1700000000,\"ver\":1,\"e\":[{\"n\":\"x\\\",\\\"v\\\":9}\",\"u\":\"u\\u0001\",\"v\":1.000000}],"
            "\"bn\":\"\"}");
  // Stored texts hold the escapes their request wrote: each goes out once, as written, and a
  // byte that is no UTF-8 (here a character cut by the unit's limit) becomes U+FFFD.
  EXPECT_EQ(Json({{"Q\\\"u\\\\o\xc3\xa4\\/", ShareEntryKind::Measured, 1, "\\\"k\\/W\\u00e4 \\x"}}, "B\\\"n"),
            "{\"bt\":1700000000,\"ver\":1,\"e\":[{\"n\":\"Q\\\"u\\\\o\xc3\xa4\\/\",\"u\":\"\\\"k\\/W\\u00e4 \\\\x\","
            "\"v\":1.000000}],\"bn\":\"B\\\"n\"}");
  EXPECT_EQ(ShareFormat_JsonEscape("123456789012345678901234567890\xc3\xa4", SHARE_UNIT_MAX),
            "123456789012345678901234567890\\ufffd");
}

TEST(ShareFormatWrite, LineBreaksInUnitsAndModuleTextsMakeNoLinesOfTheirOwn) {
  static char buffer[1024];
  ShareText out(buffer, sizeof buffer);
  // Each CR and each LF becomes one space, so "a\r\nEXTLINK=" turns into "a  EXTLINK=", with two
  // spaces, inside the MODNAME line.
  ShareFormat_TextBegin(&out, ShareHead{1, "", "a\r\nEXTLINK=", "b\nEOF"});
  ShareFormat_TextEntry(&out, {"T", ShareEntryKind::Measured, 1, "kW\r\nX=5"});
  ShareFormat_TextEnd(&out);
  EXPECT_EQ(std::string(buffer),
            "SERIALNR=1\r\nIPADDRESS=\r\nMODNAME=a  EXTLINK=\r\nMODTEXT=b EOF\r\nEXTLINK=\r\nT=1.000000 kW  X=5\r\n"
            "EOF\r\n");
  ShareReader reader;
  ASSERT_EQ(reader.OpenText(buffer), ShareReadError::None);
  double v = 0;
  // X=5 does not start a line, so the reader has no key X.
  EXPECT_EQ(reader.Find("X", &v), ShareLookup::NoKey);
}

TEST(ShareFormatWrite, OverflowKeepsWholePiecesOnly) {
  char buffer[32];
  ShareText out(buffer, sizeof buffer);
  // "Temp=1.000000 kW\r\n" takes 18 of the 32 bytes; the second entry needs 25 more.
  ShareFormat_TextEntry(&out, {"Temp", ShareEntryKind::Measured, 1, "kW"});
  size_t before = out.Length;
  ShareFormat_TextEntry(&out, {"Temperature", ShareEntryKind::Measured, 1, "kW"});
  // A piece that does not fit sets Overflow and is left out entirely. Length stays the same, and
  // the buffer still holds a terminated text.
  EXPECT_TRUE(out.Overflow);
  EXPECT_EQ(out.Length, before);
  EXPECT_EQ(std::string(buffer), "Temp=1.000000 kW\r\n");
}

// One key looked up in a document: Found with the value, NoValue, NoKey.
struct Lookup {
  const char* name;
  ShareLookup result;
  double value;
};

struct ReadCase {
  const char* what;
  bool json;
  std::string doc;
  ShareReadError error;
  std::vector<Lookup> lookups;  // in order, as the importing share's entries ask
};

// The smallest header the text reader accepts: serial 7 and empty fields.
const std::string kHead = "SERIALNR=7\r\nIPADDRESS=\r\nMODNAME=\r\nMODTEXT=\r\nEXTLINK=\r\n";

class ShareFormatRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ShareFormatRead, FindsKeysInOrder) {
  const ReadCase& c = GetParam();
  ShareReader reader;
  // Each Lookup calls Find on the same reader, so a repeated name moves on to the next matching
  // line or entry.
  ShareReadError e = c.json ? reader.OpenJson(c.doc.c_str()) : reader.OpenText(c.doc.c_str());
  // If opening does not give the expected result, the lookups are skipped.
  ASSERT_EQ(e, c.error) << c.what;
  for (const Lookup& l : c.lookups) {
    double v = -1;
    EXPECT_EQ(reader.Find(l.name, &v), l.result) << c.what << ": " << l.name;
    if (l.result == ShareLookup::Found) {
      EXPECT_EQ(v, l.value) << c.what << ": " << l.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ShareFormatRead,
    ::testing::Values(
        ReadCase{"values with units and CR", false, kHead + "A=1.5 kW\r\nB= -2e1\r\nEOF\r\n", ShareReadError::None,
                 {{"A", ShareLookup::Found, 1.5}, {"B", ShareLookup::Found, -20}}},
        ReadCase{"equal names take successive lines", false, kHead + "T=1\r\nT=2\r\nEOF\r\n", ShareReadError::None,
                 {{"T", ShareLookup::Found, 1}, {"T", ShareLookup::Found, 2}, {"T", ShareLookup::NoKey, 0}}},
        ReadCase{"last value line right before EOF", false, kHead + "Z=3\r\nEOF", ShareReadError::None,
                 {{"Z", ShareLookup::Found, 3}}},
        ReadCase{"EOF right after EXTLINK", false, kHead + "EOF\r\n", ShareReadError::None,
                 {{"A", ShareLookup::NoKey, 0}}},
        ReadCase{"header lines are no candidates, case counts, prefixes do not match", false,
                 kHead + "a=1\r\nAB=2\r\nEOF\r\nA=9\r\n", ShareReadError::None,
                 {{"MODNAME", ShareLookup::NoKey, 0}, {"A", ShareLookup::NoKey, 0}, {"", ShareLookup::NoKey, 0}}},
        ReadCase{"no number, hexadecimal, NaN, value on the next line", false,
                 kHead + "A=\r\n1\r\nB=0x10\r\nC=nan\r\nD=kW\r\nEOF\r\n", ShareReadError::None,
                 {{"A", ShareLookup::NoValue, 0}, {"B", ShareLookup::Found, 0}, {"C", ShareLookup::NoValue, 0},
                  {"D", ShareLookup::NoValue, 0}}},
        ReadCase{"no SERIALNR", false, "IPADDRESS=\r\nEXTLINK=\r\nEOF\r\n", ShareReadError::MissingSerial, {}},
        ReadCase{"SERIALNR without a number", false, "SERIALNR=x\r\nEXTLINK=\r\nEOF\r\n",
                 ShareReadError::MissingSerial, {}},
        ReadCase{"EXTLINK not at a line start", false, "SERIALNR=1 EXTLINK=\r\nEOF\r\n", ShareReadError::MissingExtlink,
                 {}},
        ReadCase{"no EOF", false, kHead + "A=1\r\n", ShareReadError::MissingEof, {}},
        ReadCase{"SenML", true,
                 "{\"bt\":1,\"ver\":1,\"e\":[{\"n\":\"A\",\"u\":\"kW\",\"v\":1.25},{\"n\":\"A\",\"u\":\"\",\"v\": 2},"
                 "{\"n\":\"B\",\"u\":\"\"},{\"n\":\"C\",\"v\":\"x\"}],\"bn\":\"s\"}",
                 ShareReadError::None,
                 {{"A", ShareLookup::Found, 1.25}, {"A", ShareLookup::Found, 2}, {"B", ShareLookup::NoValue, 0},
                  {"C", ShareLookup::NoValue, 0}, {"D", ShareLookup::NoKey, 0}}},
        ReadCase{"SenML name with a quote matches its escaped form", true,
                 "{\"bt\":1,\"e\":[{\"n\":\"a\\\"b\",\"v\":4}],\"bn\":\"\"}", ShareReadError::None,
                 {{"a\"b", ShareLookup::Found, 4}}},
        ReadCase{"SenML names compare as the texts they stand for, whatever their escapes", true,
                 "{\"bt\":1,\"e\":[{\"n\":\"Q\\\"u\\\\o\\u00e4/\\ud83d\\ude00\",\"v\":4},{\"n\":\"x\\\\\",\"v\":5},"
                 "{\"n\":\"x\\\"\",\"v\":6}],\"bn\":\"\"}",
                 ShareReadError::None,
                 {{"Q\\\"u\\\\o\xc3\xa4\\/\xf0\x9f\x98\x80", ShareLookup::Found, 4}, {"x\\\"", ShareLookup::Found, 6},
                  {"x\\\\", ShareLookup::Found, 5}}},
        ReadCase{"SenML: blank before the list", true, "{\"bt\":1,\"e\": [{\"n\":\"A\",\"v\":1}],\"bn\":\"\"}",
                 ShareReadError::MissingList, {}},
        ReadCase{"SenML: list first", true, "{\"e\":[{\"n\":\"A\",\"v\":1}],\"bn\":\"\"}", ShareReadError::MissingList,
                 {}},
        ReadCase{"SenML: no bn after the list", true, "{\"bt\":1,\"e\":[{\"n\":\"A\",\"v\":1}]}",
                 ShareReadError::MissingEnd, {}}));

TEST(ShareFormat, SerialNumbersAndTheLatin1Rule) {
  unsigned serial = 0;
  EXPECT_TRUE(ShareFormat_TextSerial("SERIALNR=196609\r\n", &serial));
  EXPECT_EQ(serial, 196609u);
  // The unit has the form 3 * 65536 + 1, while 1 * 65536 + 1 and 4 * 65536 are not Latin-1 units.
  EXPECT_TRUE(ShareFormat_IsLatin1Unit(serial));  // 3 * 65536 + 1
  EXPECT_FALSE(ShareFormat_IsLatin1Unit(65537));
  EXPECT_FALSE(ShareFormat_IsLatin1Unit(4 * 65536));
  // A serial number too large for the result is refused.
  EXPECT_FALSE(ShareFormat_TextSerial("SERIALNR=99999999999\r\n", &serial));
}

}  // namespace
