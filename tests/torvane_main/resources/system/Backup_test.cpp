/*
 * Tests the backup and restore support: printing a user row as backup text, reading that text back
 * with the request tokenizer and restoring a deleted row from it, escaping stored texts, and the
 * common backup routine driven by a column table and a per-column formatter. It also covers the
 * job state flags and mutexes, how error texts accumulate, and the restore-file readers: the block
 * skipper, the item readers, and the head and version checks. BackupTest resets the shared job
 * state around the user fixture, so a mask, running flag or error text set in one test does not
 * reach the next. BackupTextTest adds a table TT with one row at index 3 and clears the recorded
 * formatter calls.
 */
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "BackupReader.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "LogCapture.h"
#include "PBReqCommon.h"
#include "ResourceType.h"
#include "SystemJobs.h"
#include "TestRoot.h"
#include "Tokenizer.h"
#include "UserFixture.h"

namespace {

class BackupTest : public UserFixture {
 protected:
  void SetUp() override {
    UserFixture::SetUp();
    System_ResetJobState();
  }
  void TearDown() override {
    System_ResetJobState();
    UserFixture::TearDown();
  }
  // Fills the buffer with 'X' instead of zeros, so a missing terminator or a wrong reported length
  // shows up in the strlen comparison and in the returned text.
  static std::string print(int index, int capacity = 16384) {
    std::string buf(static_cast<size_t>(capacity), 'X');
    int length = -1;
    EXPECT_EQ(ResourceType_BackupPrint(&User_Type, index, capacity, buf.data(), &length), 0);
    EXPECT_EQ(static_cast<size_t>(length), strlen(buf.c_str()));
    return buf.c_str();
  }
};

TEST_F(BackupTest, UserRowPrintsItsBackedUpColumnsAndAFreeRowNothing) {
  // Index 2 holds the operator user, whose hash is entry 1 of PasswordHash_GetBuiltin(). Index 9
  // holds no user, and its print is empty.
  EXPECT_EQ(print(2), "Name=\"operator\";\nPassHash=\"" + std::string(PasswordHash_GetBuiltin()[1]) +
                          "\";\nPermission=50;\nCanAckAlarm=1;\nLimitView=0;\nReadNoteTimeStamp=0;\nAccessLevel=50;\n");
  EXPECT_EQ(print(9), "");
}

// Reads "Key=value;" lines the way the write language carries them.
std::map<std::string, std::string> ReadValues(const std::string& body) {
  std::map<std::string, std::string> out;
  Tokenizer* tok = Tokenizer_CreateFromBuff("backup", body.c_str(), static_cast<int>(body.size()));
  Tokenizer_SetBracesAsSymbols(tok);
  int kind = 0;
  // The loop runs while the next token is a name, and it stops at the end of the text or at any
  // other token.
  for (const char* t; (t = Tokenizer_PeekToken(tok, &kind)) && kind == TOKEN_NAME;) {
    std::string name = t;
    Tokenizer_Accept(tok);
    EXPECT_STREQ(Tokenizer_GetToken(tok, &kind), "=");
    // The value token is only peeked and then handed back, so the PBReqCommon parser consumes it
    // itself. A leading quote chooses string parsing, and anything else is parsed as an integer.
    t = Tokenizer_PeekToken(tok, &kind);
    Tokenizer_Reject(tok);
    if (t && t[0] == '"') {
      char text[2048];
      EXPECT_EQ(PBReqCommon_ParseString(tok, text, sizeof text), 1) << name;
      out[name] = text;
    } else {
      int v = 0;
      EXPECT_EQ(PBReqCommon_ParseInteger(tok, &v), 1) << name;
      // Integers are kept as decimal strings, so callers turn them back with std::stoi.
      out[name] = std::to_string(v);
    }
    EXPECT_STREQ(Tokenizer_GetToken(tok, &kind), ";");
  }
  Tokenizer_Destroy(tok);
  return out;
}

TEST_F(BackupTest, UserRowWithAwkwardNameSurvivesBackupAndRestore) {
  // Texts are kept in the request language's escaped form; quotes, braces and semicolons included.
  const std::string name = "we\\\"ird{;}\\\\x";
  actAs(sessionFor("config"));
  // The new user gets index 4, the row that is backed up, deleted and restored below.
  ASSERT_EQ(newUser(name, "pass-word"), 4);
  const std::string before = rows("SELECT * FROM USER WHERE i = 4");

  std::string text = "BACKUP v1.00 now {\n{\nRESTORE USER(4){\n" + print(4) + "}\n}\n{\nRESTORE USER(5){\n}\n}\n}\n";
  // Skips the header line, so the reader starts at the opening brace of the first item.
  char* start = strchr(text.data(), '\n') + 1;
  char* keyword = nullptr;
  int index = 0;
  char* end = system_GetOneRestoreItem(start, &keyword, &index);
  ASSERT_NE(end, nullptr) << System_GetBackupErrMsg();
  EXPECT_STREQ(keyword, "USER");
  EXPECT_EQ(index, 4);
  // The reader returns the position just past the first item's closing brace. The next 22
  // characters are exactly the second, empty item.
  EXPECT_EQ(std::string(end, 22), "\n{\nRESTORE USER(5){\n}\n");
  // The reader hands back the keyword as a heap string, and the caller frees it.
  free(keyword);

  auto values = ReadValues(print(4));
  EXPECT_EQ(values["Name"], name);
  ASSERT_EQ(run(item(PB_VERB_DELETE, 4, {})), 0);
  PBAccess_SetSystemMode();
  // Each text value goes in the string slot and each integer in the int slot, in the column order
  // of the printed row.
  PutRequestItem* restore = item(PB_VERB_RESTORE, 4,
                                 {{USER_COL_NAME, values["Name"], 0},
                                  {USER_COL_PASSHASH, values["PassHash"], 0},
                                  {USER_COL_PERMISSION, "", std::stoi(values["Permission"])},
                                  {USER_COL_CANACKALARM, "", std::stoi(values["CanAckAlarm"])},
                                  {USER_COL_LIMITVIEW, "", std::stoi(values["LimitView"])},
                                  {USER_COL_READNOTETIMESTAMP, "", std::stoi(values["ReadNoteTimeStamp"])},
                                  {USER_COL_ACCESSLEVEL, "", std::stoi(values["AccessLevel"])}});
  ASSERT_EQ(run(restore), 0);
  // The restored row must match, byte for byte, the row read before the deletion.
  EXPECT_EQ(rows("SELECT * FROM USER WHERE i = 4"), before);
}

TEST_F(BackupTest, StoredTextsAreWrittenInEscapedForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a\\\"b\\\\c\\/d\\n\\u00e9", "a\\\"b\\\\c\\/d\\n\\u00e9"},  // escapes stay as they are
      {"raw \" quote", "raw \\\" quote"},
      {"lone \\ and \\q", "lone \\\\ and \\\\q"},
      {"line\nbreak\ttab\x01", "line\\nbreak\\ttab\\u0001"},
      {"{;}", "{;}"},
  };
  for (const auto& [stored, written] : cases) {
    char out[256];
    EXPECT_EQ(System_EscapeBackupText(out, sizeof out, stored.c_str()), static_cast<int>(written.size()));
    EXPECT_EQ(out, written);
  }
  char small[4];
  // "ab\"" escapes to four characters and needs a fifth byte for the terminator, so a 4-byte
  // buffer gives -1.
  EXPECT_EQ(System_EscapeBackupText(small, sizeof small, "ab\""), -1);
}

// A type with one column of every kind the routine treats differently.
std::vector<std::string> FormatterCalls;
// Records "columnId/count" for each call. Ids can arrive with high bits set (0x40000006 in
// template backups), so only the low 16 bits are compared. Example: column F holds 4 and the row
// index is 3, so the output is "=43;".
int TestFormatter(int index, int, uint32_t columnId, const void* const* values, int count, char* out, size_t room) {
  FormatterCalls.push_back(std::to_string(columnId) + "/" + std::to_string(count));
  if ((columnId & 0xffff) == 8) return 0;  // no language strings
  if ((columnId & 0xffff) == 9) return snprintf(out, room, "{\n\"en\"=\"Hi\";\n}");
  if (!values || !values[0]) return snprintf(out, room, "=[];");
  return snprintf(out, room, "=%d;", *static_cast<const int32_t*>(values[0]) * 10 + index);
}

#define COL(id, name, kind, storage, flags) \
  ColumnDef { id, name, kind, 0, storage, nullptr, nullptr, {0}, 0, flags }
// Going by the expectations below, columns with flag 1 are printed straight from the row, and
// columns with flag 2 go through the formatter. R goes through the formatter only in template
// backups, L is asked every time, and N only in the first second-stage pass. An empty ColumnDef
// ends the table.
const ColumnDef TestColumns[] = {
    COL(1, "i", PB_VK_INT, PB_STORE_BOTH, 1),
    COL(2, "A", PB_VK_INT, PB_STORE_BOTH, 1),
    COL(3, "D", PB_VK_DOUBLE, PB_STORE_DB, 1),
    COL(4, "T", PB_VK_TEXT, PB_STORE_BOTH, 1),
    COL(5, "F", PB_VK_INT, PB_STORE_BOTH, 2),
    COL(6, "R", PB_VK_INT, PB_STORE_BOTH, 0x40000001),
    COL(7, "B", PB_VK_INTARRAY, PB_STORE_BOTH, 2),
    COL(10, "E", PB_VK_INTARRAY, PB_STORE_BOTH, 2),
    COL(11, "M", PB_VK_INT, PB_STORE_MEM, 1),
    COL(8, "L", PB_VK_LANGSTR, PB_STORE_NONE, 4),
    COL(9, "N", PB_VK_LANGSTR, PB_STORE_NONE, 0x20000000),
    ColumnDef{},
};
// Apart from i, this table has only a memory column and a language column. Per the test below, the
// routine then gives the L block without querying the table.
const ColumnDef MemoryOnlyColumns[] = {
    COL(1, "i", PB_VK_INT, PB_STORE_BOTH, 1),
    COL(11, "M", PB_VK_INT, PB_STORE_MEM, 1),
    COL(8, "L", PB_VK_LANGSTR, PB_STORE_NONE, 4),
    ColumnDef{},
};
#undef COL

class BackupTextTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    FormatterCalls.clear();
    exec("CREATE TABLE TT (i INTEGER PRIMARY KEY, A INTEGER, D DOUBLE, T TEXT, F INTEGER, R INTEGER, B BLOB, E BLOB)");
    // Row 3 has A=7, a double, an already escaped text, F=4, R=5, a 6-byte blob in B and an empty
    // blob in E.
    exec("INSERT INTO TT VALUES (3, 7, 21.123456789012344, 'x\\\"y{;}', 4, 5, x'010203040506', x'')");
  }
  static int backup(int index, int capacity, std::string& text, const ColumnDef* columns = TestColumns,
                    const char* table = "TT") {
    std::string buf(static_cast<size_t>(capacity), 'X');
    int length = -1;
    int rc = System_CommonBackupFunc(index, capacity, buf.data(), &length, TestFormatter, columns, table);
    text = buf.c_str();
    EXPECT_EQ(static_cast<size_t>(length), text.size());
    return rc;
  }
};

TEST_F(BackupTextTest, ColumnsAreChosenByTheJobsMask) {
  // The double is printed with 17 significant digits. M is stored only in memory and B is skipped,
  // so neither line appears.
  const std::string systemText = "A=7;\nD=21.123456789012344;\nT=\"x\\\"y{;}\";\nF=43;\nR=5;\nE=[];\nL{\n}\n";
  std::string text;
  ASSERT_EQ(backup(3, 16384, text), 0);
  EXPECT_EQ(text, systemText);
  // The blob of 6 bytes is no whole number of integers and is left out; the empty one still asks.
  EXPECT_EQ(FormatterCalls, (std::vector<std::string>{"5/1", "10/0", "8/0"}));

  FormatterCalls.clear();
  System_JobState().BackupMask = BACKUP_MASK_TEMPLATE;
  ASSERT_EQ(backup(3, 16384, text), 0);
  EXPECT_EQ(text, "A=7;\nD=21.123456789012344;\nT=\"x\\\"y{;}\";\nF=43;\nR=53;\nE=[];\nL{\n}\n");
  EXPECT_EQ(FormatterCalls[1], std::to_string(0x40000006) + "/1");

  // The first second-stage pass gives only N's language block, and later second-stage passes give
  // nothing for this type.
  System_JobState().BackupMask = BACKUP_MASK_STAGE2_FIRST;
  ASSERT_EQ(backup(3, 16384, text), 0);
  EXPECT_EQ(text, "N{\n\"en\"=\"Hi\";\n}\n");
  System_JobState().BackupMask = BACKUP_MASK_STAGE2;
  ASSERT_EQ(backup(3, 16384, text), 0);
  EXPECT_EQ(text, "");
}

// Doubles are printed with all the digits a double needs, and the reader still takes the six
// digits of older backups.
TEST(BackupDoubleTest, PrintedDoublesReadBackExactly) {
  auto read = [](const std::string& text) {
    Tokenizer* tok = Tokenizer_CreateFromBuff("backup", text.c_str(), static_cast<int>(text.size()));
    double v = 0;
    EXPECT_EQ(PBReqCommon_ParseDouble(tok, &v), 1) << text;
    Tokenizer_Destroy(tok);
    return v;
  };
  // The values include the largest finite double, the smallest subnormal, negative zero's
  // neighbour 0.0, a thirds fraction and 1e21, each of which must survive printing and reading
  // unchanged.
  for (double v : {21.123456789012344, 0.1, -5e-300, 1.7976931348623157e308, 4.9406564584124654e-324, 1.0 / 3,
                   -123456789.12345679, 0.0, 1e21}) {
    char text[64];
    snprintf(text, sizeof text, BACKUP_DOUBLE_FORMAT, v);
    EXPECT_EQ(read(text), v) << text;
  }
  // Older six-digit %e forms read as the decimal they show, not as the double they were printed
  // from.
  EXPECT_EQ(read("2.112346e+01"), 21.12346);
  EXPECT_EQ(read("-1.000000e-01"), -0.1);
}

TEST_F(BackupTextTest, ALineEndingExactlyAtTheCapacityFailsTheRow) {
  std::string text;
  ASSERT_EQ(backup(3, 16384, text), 0);
  // The routine needs one byte for the terminating NUL. With text length N, a capacity of N+1
  // succeeds and a capacity of N fails.
  const int need = static_cast<int>(text.size()) + 1;
  ASSERT_EQ(backup(3, need, text), 0);
  LogCapture log;
  // The row fails as a whole: the output is emptied, and the error names the table and the column
  // whose line hit the end. The same message is appended to the backup error text with a literal
  // "\n".
  EXPECT_EQ(backup(3, need - 1, text), -1);
  EXPECT_EQ(text, "");
  EXPECT_EQ(log.Count("TT.L, output string to long!"), 1);
  EXPECT_STREQ(System_GetBackupErrMsg(), "TT.L, output string to long!\\n");
}

TEST_F(BackupTextTest, MissingRowsAndMemoryOnlyTypesGiveOnlyTheirLanguageLines) {
  std::string text;
  // Index 99 has no row, so only the language line of L is produced.
  EXPECT_EQ(backup(99, 16384, text), 0);
  EXPECT_EQ(text, "L{\n}\n");
  EXPECT_EQ(backup(3, 16384, text, MemoryOnlyColumns, "NO_SUCH_TABLE"), 0);  // no query at all
  EXPECT_EQ(text, "L{\n}\n");
  // These columns need the table, so a missing table fails the row and leaves the output empty.
  EXPECT_EQ(backup(3, 16384, text, TestColumns, "NO_SUCH_TABLE"), -1);
  EXPECT_EQ(text, "");
}

TEST_F(BackupTest, JobStateFlags) {
  SystemJobState& s = System_JobState();
  EXPECT_EQ(System_IsBackupOrRestoreRunning(), 0);
  s.BackupRunning = 1;
  EXPECT_EQ(System_IsBackupOrRestoreRunning(), 1);
  EXPECT_EQ(System_IsSystemBackupRunning(), 1);
  s.BackupMask = BACKUP_MASK_TEMPLATE;  // a template creation is no system backup
  EXPECT_EQ(System_IsSystemBackupRunning(), 0);
  s.BackupRunning = 0;

  // Between a template start and the thread's first step the restore counts as a system restore.
  s.RestoreActive = 1;
  EXPECT_EQ(System_IsSystemRestoreRunning(), 1);
  EXPECT_EQ(System_IsTemplateRestoreRunning(), 0);
  s.TemplateRestore = 1;
  EXPECT_EQ(System_IsSystemRestoreRunning(), 0);
  EXPECT_EQ(System_IsTemplateRestoreRunning(), 1);
  EXPECT_EQ(System_IsRestoreActive(), 1);
  // The setter returns the index it stored.
  EXPECT_EQ(System_SetTemplateRootAppIndex(12), 12);
  EXPECT_EQ(System_GetTemplateRootAppIndex(), 12);
  System_SetTemplateNewAppName("Pump 2");
  EXPECT_STREQ(System_GetTemplateNewAppName(), "Pump 2");

  // Only one job at a time: the mutexes are try-locked.
  ASSERT_EQ(System_TryLockJobMutex(&commonBackupRestoreMutex), 0);
  int other = 0;
  // The try is made from another thread, so the result reflects the lock this thread holds,
  // reported as EBUSY.
  std::thread([&] { other = System_TryLockJobMutex(&commonBackupRestoreMutex); }).join();
  EXPECT_EQ(other, EBUSY);
  System_UnlockJobMutex(&commonBackupRestoreMutex);
}

TEST_F(BackupTest, ErrorTextsAppendDuringBackupsAndReplaceDuringRestores) {
  System_BackupRestoreError("first %d", 1);
  System_BackupRestoreError("second");
  // Outside a restore, each message is appended to the backup text, followed by a literal
  // backslash-n.
  EXPECT_STREQ(System_GetBackupErrMsg(), "first 1\\nsecond\\n");
  System_JobState().RestoreActive = 1;
  System_BackupRestoreError("restore %s", "one");
  System_BackupRestoreError("restore %s", "two");
  // During a restore, only the latest message is kept in the restore text, and the backup text is
  // left alone.
  EXPECT_STREQ(System_GetRestoreErrMsg(), "restore two");
  EXPECT_STREQ(System_GetBackupErrMsg(), "first 1\\nsecond\\n");

  // A message that would pass the end is cut and ends the text.
  System_JobState().RestoreActive = 0;
  System_ClearBackupErrMsg();
  const std::string chunk(1000, 'a');
  System_BackupRestoreError("%s", chunk.c_str());
  System_BackupRestoreError("%s", chunk.c_str());
  System_BackupRestoreError("%s", chunk.c_str());
  System_BackupRestoreError("dropped");
  std::string text = System_GetBackupErrMsg();
  // The first two messages take 1002 characters each, 2004 in all. The third is cut so the text
  // stops at 2045 characters, and "dropped" finds no room.
  EXPECT_EQ(text.size(), 2045u);
  EXPECT_EQ(text.substr(0, 1002), chunk + "\\n");
  EXPECT_EQ(text.find("dropped"), std::string::npos);

  EXPECT_EQ(System_UpdateBackupErrorCode(2), 2);
  // A lower code does not replace a higher one: after 2, setting 1 still leaves 2.
  System_UpdateBackupErrorCode(1);
  EXPECT_EQ(System_GetBackupErrorCode(), 2);

  char esc[16];
  // CR and LF are removed and quotes are escaped, so the output is the 11 characters of say
  // \"hi\"!.
  EXPECT_EQ(System_EscapeErrorText(esc, "say \"hi\"\r\n!", sizeof esc), 11);
  EXPECT_STREQ(esc, "say \\\"hi\\\"!");
  // A size of 6 leaves room for five characters. The escaped quote would need two more after
  // "abcd", so it is dropped whole and 4 is returned.
  EXPECT_EQ(System_EscapeErrorText(esc, "abcd\"", 6), 4);  // half an escape is left out
  EXPECT_STREQ(esc, "abcd");
}

TEST(BackupReaderTest, BlockSkipperIgnoresBracesAndSemicolonsInQuotedTexts) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"a{b}c}rest", "rest"},
      {"T=\"}\";}rest", "rest"},
      {"T=\"a\\\"}{\";}rest", "rest"},
      {"T=\"a\\\\\";}rest", "rest"},
      {"a{b}", nullptr},
      {"T=\"unterminated};", nullptr},
      // Nesting far deeper than any stack holds frames for.
      {std::string(200000, '{') + std::string(200001, '}') + "rest", "rest"},
      {std::string(200000, '{') + std::string(200000, '}'), nullptr},
  };
  for (const auto& [text, rest] : cases) {
    std::string buf = text;
    // Starts inside an open block and returns the position after its matching close brace,
    // ignoring braces and semicolons inside quotes, including escaped quotes and backslashes.
    // Unbalanced or unterminated input gives nullptr.
    char* end = system_SkipBlock(buf.data());
    if (!rest)
      EXPECT_EQ(end, nullptr) << text;
    else
      EXPECT_STREQ(end, rest) << text;
  }
}

TEST(BackupReaderTest, RestoreItemReaderTakesKeywordAndIndex) {
  // A plain TEST has no fixture, so the job state is reset here by hand.
  System_ResetJobState();
  char* keyword = nullptr;
  int index = 0;
  std::string ok = "{ RESTORE CHANNEL ( 12 ) {A=1;}\n}\nnext";
  // The returned position is just past the item's outer closing brace.
  EXPECT_STREQ(system_GetOneRestoreItem(ok.data(), &keyword, &index), "\nnext");
  EXPECT_STREQ(keyword, "CHANNEL");
  EXPECT_EQ(index, 12);
  EXPECT_EQ(ok, "{ RESTORE CHANNEL ( 12 ) {A=1;}\n}\nnext");  // the text is left as it was

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"{ RESTORE CHANNEL(12x){A=1;}}x", "Extra character(s) after the index: \"12x\"!"},
      {"{ RESTORE CHANNEL(12){A={;}}", "Restore error after RESTORE \"CHANNEL\"(12)!"},
      {"x", "Expected \"{\" found \"x\"!"},
      {"{ TEMPLATE_NEW CHANNEL{A=1;}}x", ""},
  };
  for (const auto& [text, message] : bad) {
    System_ClearBackupErrMsg();
    std::string buf = text;
    // Every failure clears the keyword to nullptr. A TEMPLATE_NEW item is refused without adding
    // any error text.
    EXPECT_EQ(system_GetOneRestoreItem(buf.data(), &keyword, &index), nullptr) << text;
    EXPECT_EQ(keyword, nullptr);
    EXPECT_EQ(System_GetBackupErrMsg(), message.empty() ? message : message + "\\n") << text;
  }
}

TEST(BackupReaderTest, HeadCheckAcceptsKnownVersionsOnly) {
  struct Case {
    const char* text;
    const char* keyword;
    double minimum;
    int result;
  } cases[] = {
      {"BACKUP v1.00 2024-05-01 12:00:00 UTC {", "BACKUP", 1.0, 1},
      {"BACKUP v0.90 2024-05-01 12:00:00 UTC {", "BACKUP", 1.0, 0},
      {"BACKUP v1 2024-05-01 {", "BACKUP", 1.0, 1},  // too short to be examined
      {"BACKUP v1.x0 2024 {", "BACKUP", 1.0, -1},
      {"BACKUP 1.00 2024 {", "BACKUP", 1.0, -1},
      {"BACKUP v1.00", "BACKUP", 1.0, -1},
      {"TEMPLATE v1.00 2024 {", "TEMPLATE", 1.1, 0},
      {"TEMPLATE v1.14 2024 {", "TEMPLATE", 1.1, 1},
      {"TEMPLATE v1.14 2024 {", "BACKUP", 1.0, -1},
  };
  // A result of 1 means accepted, 0 means a version below the minimum, and -1 means a malformed
  // head or the wrong keyword. A version too short to be examined ("v1") is accepted.
  for (const Case& c : cases)
    EXPECT_EQ(system_CheckRestoreFile(c.text, c.keyword, static_cast<int>(strlen(c.keyword)), c.minimum, "/x/d"),
              c.result)
        << c.text;
}

TEST(BackupReaderTest, VersionsFileOfANewerProgramIsRefused) {
  TestRoot root;
  System_ResetJobState();
  System_JobState().RestoreActive = 1;
  // No versions file exists yet in the extracted archive, so the check fails with a message.
  EXPECT_EQ(system_CheckSystemVersionInBackup("a.tar.gz", 0), 0);
  EXPECT_STREQ(System_GetRestoreErrMsg(), "Could not find the version file in the backup \"a.tar.gz\"!");
  const std::string versions = "/usr/local/www/default/files/backup/archive/versions";
  const std::vector<std::pair<std::string, int>> cases = {
      {"SWVersionAppVando: 1.82\nSWVersionAppService: 1.29\n", 1},
      {"SWVersionAppVando: 1.10\n", 1},
      {"SWVersionAppService: 1.29\n", 0},
      {"SWVersionAppVando: 1.90\n", 0},
  };
  // The file is rewritten for each case. A missing application-version line is refused, and so is
  // one newer than this program's.
  for (const auto& [text, result] : cases) {
    root.write(versions, text);
    EXPECT_EQ(system_CheckSystemVersionInBackup("a.tar.gz", 0), result) << text;
  }
  EXPECT_NE(std::string(System_GetRestoreErrMsg()).find("You need to upgrade your vando"), std::string::npos);
  // Clears RestoreActive and the error texts, since no fixture resets them after this TEST.
  System_ResetJobState();
}

TEST(BackupReaderTest, TemplateItemReaderTakesKindKeywordAndIdentifier) {
  System_ResetJobState();
  char* keyword = nullptr;
  char* identifier = nullptr;
  int kind = -1;
  std::string fresh = "{\nTEMPLATE_NEW CHANNEL{\nA=\"}\";\n}\n}\nnext";
  // TEMPLATE_NEW gives kind 0 and no identifier. The quoted "}" in the body does not end the
  // block.
  EXPECT_STREQ(system_GetOneRestoreTemplateItem(fresh.data(), &keyword, &kind, &identifier), "\nnext");
  EXPECT_STREQ(keyword, "CHANNEL");
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(identifier, nullptr);
  std::string edit = "{ TEMPLATE_EDIT APPLICATION ( \"TEMPLATE_ROOT(A)\" ) {N=1;} }x";
  EXPECT_STREQ(system_GetOneRestoreTemplateItem(edit.data(), &keyword, &kind, &identifier), "x");
  EXPECT_STREQ(keyword, "APPLICATION");
  // TEMPLATE_EDIT gives kind 1 and takes the quoted identifier.
  EXPECT_EQ(kind, 1);
  EXPECT_STREQ(identifier, "TEMPLATE_ROOT(A)");
  const std::vector<std::string> bad = {
      "{ TEMPLATE_EDIT APPLICATION(\"TEMPLATE ROOT\"){N=1;}}x",  // a blank in the identifier
      "{ TEMPLATE_EDIT APPLICATION(TEMPLATE_ROOT){N=1;}}x",
      "{ TEMPLATE_NEW CHANNEL{A={;}}",
      "{ RESTORE CHANNEL(1){A=1;}}x",
  };
  for (const std::string& text : bad) {
    std::string buf = text;
    // Refused are an identifier with a blank, an unquoted identifier, a broken block and a RESTORE
    // item. Each refusal clears the keyword.
    EXPECT_EQ(system_GetOneRestoreTemplateItem(buf.data(), &keyword, &kind, &identifier), nullptr) << text;
    EXPECT_EQ(keyword, nullptr);
  }
  // The keyword and identifier are heap strings handed back by the reader, and the caller frees
  // them.
  free(keyword);
  free(identifier);
}

}  // namespace
