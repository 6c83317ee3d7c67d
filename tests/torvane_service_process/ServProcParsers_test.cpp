// What the service process reads from outside: socket requests, the main program's hand-over
// file, load files and their sequence texts, the parameter bank's replies, backup names on the
// card and the link state files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "ServProc.h"
#include "TestRoot.h"

namespace {

TEST(ServProcWire, RequestsAndAnswers) {
  const uint8_t eleven[8] = {0, 0, 0, 0, 11, 0, 0, 0};
  EXPECT_EQ(ServProcInterf_ParseRequest(eleven, 8), 11);
  // Anything but exactly eight bytes is no request; the reserved word is ignored.
  EXPECT_EQ(ServProcInterf_ParseRequest(eleven, 4), 0);
  EXPECT_EQ(ServProcInterf_ParseRequest(eleven, 9), 0);
  const uint8_t negative[8] = {1, 2, 3, 4, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(ServProcInterf_ParseRequest(negative, 8), -1);

  uint8_t out[SERVPROC_ANSWER_SIZE];
  ServProcInterf_BuildAnswer(0, "1.29", out);
  const uint8_t version[24] = {5, 0, 0, 0, 0, 0, 0, 0, '1', '.', '2', '9'};
  EXPECT_EQ(memcmp(out, version, 24), 0);
  // A negative status, no text; a long text is cut to 15 characters and its NUL.
  ServProcInterf_BuildAnswer(-4, nullptr, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[4], 0xfc);
  EXPECT_EQ(out[7], 0xff);
  EXPECT_EQ(out[8], 0);
  ServProcInterf_BuildAnswer(0, "0123456789abcdefXYZ", out);
  EXPECT_EQ(out[0], 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 8)), "0123456789abcde");
}

TEST(ServProcHandOver, OnlyFilesOfTheCard) {
  TestRoot root;
  root.write("/mnt/backup/a.tar.gz", "x");
  root.write("/mnt/backup/sub/b.load", "x");
  root.write("/usr/local/var/pbank.sqlite3", "db");
  // A link on the card that points off it is resolved before the check.
  ASSERT_EQ(symlink(root.path("/usr/local/var/pbank.sqlite3").c_str(), root.path("/mnt/backup/evil.tar.gz").c_str()),
            0);
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {"/mnt/backup/a.tar.gz", true},
      {"/mnt/backup/sub/b.load", true},
      {"/mnt/backup/new.tar.gz", true},  // not there yet, but in the card's folder
      {"/mnt/backup/evil.tar.gz", false},
      {"/mnt/backup/../../usr/local/var/pbank.sqlite3", false},
      {"/mnt/backup/sub/../../usr/local/var/pbank.sqlite3", false},
      {"/usr/local/var/pbank.sqlite3", false},
      {"mnt/backup/a.tar.gz", false},
      {"/mnt/backup/", false},
      {"/mnt/backup", false},
      {"/mnt/backupx/a.tar.gz", false},
      {"/mnt/backup/a.tar.gz\n", false},
      {"/mnt/backup/missing/dir/x.tar.gz", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(ServProc_CheckCardPath(c.line, &out), c.ok ? 1 : 0) << c.line;
    if (c.ok) {
      EXPECT_EQ(out.rfind(root.dir(), 0), 0u) << c.line;
    }
  }
  // The hand-over file: its first line, used unchanged.
  root.write("/usr/local/var/file_with_filename.txt", "/mnt/backup/a.tar.gz");
  std::string out;
  EXPECT_EQ(GetVandoCmdFile(&out), 1);
  root.write("/usr/local/var/file_with_filename.txt", "/mnt/backup/../../etc/passwd");
  EXPECT_EQ(GetVandoCmdFile(&out), 0);
}

TEST(ServProcLoadFile, SequenceTextBeforeTheTrailer) {
  TestRoot root;
  const std::string big(100000, 'x');  // longer than one block read from the end
  const std::string longest(SEQUENCE_MAX_TEXT, 'x');
  struct Case {
    std::string data;
    int rc;
    std::string text;
  } cases[] = {
      {std::string("tar\0{\"Sequence\":[]}SIGN", 23), 1, "{\"Sequence\":[]}"},
      // The last NUL before the trailer counts; NULs inside the trailer do not.
      {std::string("a\0b\0text\0\0\0\0", 12), 1, "text"},
      {std::string("a\0\0\0\0\0", 6), 1, ""},
      {"no nul at all", 0, ""},
      {std::string("\0abc", 4), 0, ""},  // shorter than a trailer and a byte
      {"", 0, ""},
      // A text that starts blocks before the end, and the archive's own NULs in front of it.
      {std::string("ar\0chive\0", 10) + big + "SIGN", 1, big},
      {std::string("\0", 1) + big + "SIGN", 1, big},
      {big + "SIGN", 0, ""},
      {std::string("\0", 1) + longest + "SIGN", 1, longest},
      {std::string("\0", 1) + longest + "x" + "SIGN", -2, ""},
  };
  for (const Case& c : cases) {
    root.write("/mnt/backup/x.load", c.data);
    std::string text = "untouched";
    EXPECT_EQ(Sequence_ReadText(root.path("/mnt/backup/x.load").c_str(), &text), c.rc) << c.data.size();
    EXPECT_EQ(text, c.rc == 1 ? c.text : "untouched") << c.data.size();
  }
  std::string text;
  EXPECT_EQ(Sequence_ReadText(root.path("/mnt/backup/missing.load").c_str(), &text), -1);
}

TEST(ServProcLoadFile, StepsOfHostileSequenceFiles) {
  TestRoot root;
  auto next = [&](const char* json, int phase, std::string* cmd, std::string* arg) {
    root.write("/usr/local/var/sequence.json", json);
    return Sequence_GetNextStep(phase, cmd, arg);
  };
  std::string cmd, arg;
  EXPECT_EQ(next(R"({"Sequence":[{"Cmd":"RUN","Arg":"a b","Status":2},{"Cmd":"REBOOT","Arg":"","Status":1}]})", 1,
                 &cmd, &arg),
            1);
  EXPECT_EQ(cmd, "REBOOT");
  EXPECT_EQ(next(R"({"Sequence":[{"Cmd":"RUN","Arg":"a","Status":2}]})", 1, &cmd, &arg), 2);
  // Long texts are cut: 31 characters of the command, 255 of the argument.
  std::string longCmd(40, 'C'), longArg(300, 'a');
  std::string json = "{\"Sequence\":[{\"Cmd\":\"" + longCmd + "\",\"Arg\":\"" + longArg + "\",\"Status\":0}]}";
  EXPECT_EQ(next(json.c_str(), 0, &cmd, &arg), 1);
  EXPECT_EQ(cmd.size(), 31u);
  EXPECT_EQ(arg.size(), 255u);
  const char* broken[] = {
      "",                                                      // no JSON
      "[1,2]",                                                 // not an object
      R"({"Sequence":{}})",                                    // not an array
      R"({"Sequence":[{"Cmd":"RUN","Arg":"x","Status":"1"}]})",  // status not an integer
      R"({"Sequence":[{"Cmd":5,"Arg":"x","Status":0}]})",
      R"({"Sequence":[{"Cmd":"RUN","Status":0}]})",
      R"({"Sequence":[{"Cmd":"RUN","Arg":"x","Status":0},{"Cmd":"RUN","Arg":"x","Status":0}],"Sequence":[]})",
  };
  for (const char* b : broken) EXPECT_EQ(next(b, 0, &cmd, &arg), 0) << b;
  // Marking moves the first step whose status differs, keeping every other member.
  root.write("/usr/local/var/sequence.json",
             R"({"Sequence":[{"Cmd":"A","Arg":"","Status":2,"x":1},{"Cmd":"B","Arg":"","Status":1}],"Note":"n"})");
  EXPECT_EQ(Sequence_MarkStep(2), 1);
  std::string after = root.read("/usr/local/var/sequence.json");
  EXPECT_NE(after.find("\"Note\": \"n\""), std::string::npos) << after;
  EXPECT_EQ(next(after.c_str(), 1, &cmd, &arg), 2);
}

TEST(ServProcReplies, ParameterBankValues) {
  int v = 0;
  const char* reply = "{\n\"ParseErrors\" : 0,\n\"VerifyErrors\" : 2,\n\"ExecErrors\" : 0,\n\"RESULT\": []}";
  EXPECT_EQ(PBUtils_GetErrorCounts(reply), 2);
  EXPECT_EQ(PBUtils_GetErrorCounts("{\"ParseErrors\" : 0,\"VerifyErrors\" : 0}"), 4);
  EXPECT_EQ(PBUtils_GetErrorCounts("{\"ParseErrors\":0,\"VerifyErrors\":0,\"ExecErrors\":0}"), 0);
  // The counts are read in order: an "ExecErrors" before "VerifyErrors" does not count.
  EXPECT_EQ(PBUtils_GetErrorCounts("{\"ExecErrors\":3,\"ParseErrors\":0,\"VerifyErrors\":0}"), 4);
  EXPECT_NE(PBUtils_GetFirstIntegerValue("{\"Code\" :  -7}", "Code", &v), nullptr);
  EXPECT_EQ(v, -7);
  v = 5;
  EXPECT_EQ(PBUtils_GetFirstIntegerValue("{\"Code\" : \"x\"}", "Code", &v), nullptr);
  EXPECT_EQ(PBUtils_GetFirstIntegerValue("{\"Codes\" : 1}", "Code", &v), nullptr);
  EXPECT_EQ(v, 5);

  EXPECT_EQ(PBUtils_GetPID("{\"SYSTEM\":[{\"ProcessId\":4321}]}"), 4321);
  EXPECT_EQ(PBUtils_GetPID("{\"SYSTEM\":{}}"), 0);
  EXPECT_EQ(PBUtils_GetPID("not json"), -1);
  EXPECT_EQ(PBUtils_GetPID("{\"SYSTEM\":[{\"ProcessId\":\"1\"}]}"), -1);
  int period = 0, offset = 0;
  EXPECT_EQ(PBUtils_GetPeriodicBackupSettings("{\"SYSTEM\":[{\"PerBackupPeriod\":86400,\"PerBackupOffset\":7200}]}",
                                              &period, &offset),
            1);
  EXPECT_EQ(period, 86400);
  EXPECT_EQ(offset, 7200);
  // The period stays set when the offset fails.
  EXPECT_EQ(PBUtils_GetPeriodicBackupSettings("{\"SYSTEM\":[{\"PerBackupPeriod\":86400}]}", &period, &offset), 0);
  EXPECT_EQ(period, 86400);
  EXPECT_EQ(offset, -1);
  EXPECT_EQ(PBUtils_GetPeriodicBackupSettings("{\"SYSTEM\":[]}", &period, &offset), 0);
  EXPECT_EQ(period, -1);
}

TEST(ServProcPeriodic, DueTest) {
  const long day = 86400, two = 7200;
  const long base = 20000 * day;  // a midnight (UTC)
  struct Case {
    long now, last, period, offset;
    int due;
  } cases[] = {
      {base + two, 0, day, two, 1},                 // the slot itself
      {base + two - 1, 0, day, two, 0},             // a second early
      {base + two + 60, 0, day, two, 1},            // the first pass after it
      {base + two + 60, base + two, day, two, 0},   // done in this slot
      {base + two + 6 * 3600, 0, day, two, 1},      // a quarter period late: still due
      {base + two + 6 * 3600 + 1, 0, day, two, 0},  // more: skipped until the next day
      {base + two, base + two - 3600, day, two, 0},  // one less than a quarter before covers it
      {base + two, base + two - 7 * 3600, day, two, 1},
      {base + two, 0, 0, two, 0},                   // no period, never
  };
  for (const Case& c : cases)
    EXPECT_EQ(ServProc_PeriodicDue(c.now, c.last, c.period, c.offset), c.due) << c.now - base << " " << c.last;
}

TEST(ServProcCard, BackupNames) {
  int serial, date, time, tmp;
  EXPECT_EQ(Buttons_ParseBackupName("vandoBaseBackup_00001234_20260102_030405.tar.gz.7z", 0, &serial, &date, &time, &tmp),
            1);
  EXPECT_EQ(serial, 1234);
  EXPECT_EQ(date, 20260102);
  EXPECT_EQ(time, 30405);
  EXPECT_EQ(Buttons_ParseBackupName("vandoBaseBackup_00001234_20260102_030405.tmp", 1, &serial, &date, &time, &tmp), 1);
  EXPECT_EQ(tmp, 1);
  const char* refused[] = {"vandoBaseBackup_00001234_20260102_030405.tmp",  // leftovers only when asked
                           "short.tar.gz", "vandoBaseBackup_x0001234_2026010x_030405.tar.gz",
                           "vandoBaseBackup_00001234_20260102_030405.zip"};
  for (const char* n : refused) EXPECT_EQ(Buttons_ParseBackupName(n, 0, &serial, &date, &time, &tmp), 0) << n;

  // The oldest goes first (for equal dates the smaller time), a leftover before any of them, and
  // the newest archive never: it is the last good copy.
  TestRoot root;
  for (const char* n : {"vandoBaseBackup_00000001_20260102_120000.tar.gz", "vandoBaseBackup_00000001_20260102_090000.tar.gz.7z",
                        "vandoBaseBackup_00000001_20270101_000000.tar.gz", "notes.txt"})
    root.write(std::string("/mnt/backup/") + n, "x");
  EXPECT_EQ(Buttons_DeleteOldestBackup(), 1);
  EXPECT_FALSE(root.exists("/mnt/backup/vandoBaseBackup_00000001_20260102_090000.tar.gz.7z"));
  root.write("/mnt/backup/vandoBaseBackup_00000001_20990101_000000.tmp", "x");
  EXPECT_EQ(Buttons_DeleteOldestBackup(), 1);
  EXPECT_FALSE(root.exists("/mnt/backup/vandoBaseBackup_00000001_20990101_000000.tmp"));
  std::string newest;
  EXPECT_EQ(Buttons_FindNewestBackup(&newest), 1);
  EXPECT_EQ(newest, root.path("/mnt/backup/vandoBaseBackup_00000001_20270101_000000.tar.gz"));
  EXPECT_EQ(Buttons_DeleteOldestBackup(), 1);
  EXPECT_FALSE(root.exists("/mnt/backup/vandoBaseBackup_00000001_20260102_120000.tar.gz"));
  EXPECT_EQ(Buttons_DeleteOldestBackup(), 0);
  EXPECT_TRUE(root.exists("/mnt/backup/vandoBaseBackup_00000001_20270101_000000.tar.gz"));
  // A leftover newer than every archive still goes, and the newest archive still stays.
  root.write("/mnt/backup/vandoBaseBackup_00000001_20990101_000000.tmp", "x");
  EXPECT_EQ(Buttons_DeleteOldestBackup(), 1);
  EXPECT_EQ(Buttons_DeleteOldestBackup(), 0);
  EXPECT_TRUE(root.exists("/mnt/backup/vandoBaseBackup_00000001_20270101_000000.tar.gz"));
  EXPECT_TRUE(root.exists("/mnt/backup/notes.txt"));
}

TEST(ServProcCard, ProgressLogIsCutAtALineStart) {
  TestRoot root;
  std::string text;
  for (int i = 0; text.size() <= 5632; i++) text += "line " + std::to_string(i) + " of the progress log\n";
  root.write("/usr/local/www/default/status/SDCardLog.txt", text);
  SDCard_TrimLog(root.path("/usr/local/www/default/status/SDCardLog.txt").c_str());
  std::string cut = root.read("/usr/local/www/default/status/SDCardLog.txt");
  EXPECT_LE(cut.size(), 5120u);
  EXPECT_EQ(cut.rfind("line ", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - cut.size()), cut);
  // Short files stay as they are.
  root.write("/usr/local/www/default/status/SDCardLog.txt", "short\n");
  SDCard_TrimLog(root.path("/usr/local/www/default/status/SDCardLog.txt").c_str());
  EXPECT_EQ(root.read("/usr/local/www/default/status/SDCardLog.txt"), "short\n");
}

// A card comes from outside and may bring links: the progress log's append, its trimming and the
// writability probe neither write through them nor copy what they point at onto the card.
TEST(ServProcCard, LinksOnTheCardAreNotFollowed) {
  TestRoot root;
  root.write("/proc/mounts", "/dev/mmcblk0p1 /mnt/backup vfat rw 0 0\n");
  root.write("/mnt/backup/.keep", "");
  std::string secret;
  while (secret.size() <= 6000) secret += "root-only line\n";
  root.write("/outside/victim", secret);
  const std::string victim = root.path("/outside/victim"), log = root.path("/mnt/backup/KELO_VandoLog.txt");
  ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
  ASSERT_EQ(symlink(root.path("/outside/made").c_str(), root.path("/mnt/backup/Dummy").c_str()), 0);
  SDCard_Log(1, "first\n");
  EXPECT_EQ(root.read("/outside/victim"), secret);
  struct stat st;
  ASSERT_EQ(lstat(log.c_str(), &st), 0);
  if (S_ISREG(st.st_mode)) {
    EXPECT_EQ(root.read("/mnt/backup/KELO_VandoLog.txt").find("root-only"), std::string::npos);
  }
  EXPECT_FALSE(root.exists("/outside/made"));
  EXPECT_FALSE(root.exists("/mnt/backup/Dummy"));

  // A long log of the card's own whose trimming copy's name is taken by a link.
  ASSERT_EQ(unlink(log.c_str()), 0);
  std::string text;
  for (int i = 0; text.size() <= 5632; i++) text += "line " + std::to_string(i) + "\n";
  root.write("/mnt/backup/KELO_VandoLog.txt", text);
  ASSERT_EQ(symlink(victim.c_str(), (log + "_tmp").c_str()), 0);
  SDCard_Log(1, "second\n");
  EXPECT_EQ(root.read("/outside/victim"), secret);
  std::string now = root.read("/mnt/backup/KELO_VandoLog.txt");
  EXPECT_LE(now.size(), 5120u + 64u);
  EXPECT_NE(now.find(" i second\n"), std::string::npos) << now;
}

TEST(ServProcBoard, LinkStateTexts) {
  struct Case {
    const char* text;
    int old, now;
  } cases[] = {{"up\n", 0, 1}, {"down\n", 1, 0}, {"unknown\n", 1, 1}, {"unkn", 0, 0}, {"up", 0, 0}, {"", 1, 1}};
  for (const Case& c : cases) EXPECT_EQ(LinkLed_StateFromText(c.text, strlen(c.text), c.old), c.now) << c.text;
}

}  // namespace
