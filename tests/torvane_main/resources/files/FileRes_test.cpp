// File resources: the kinds and their folders, the write items and their result codes, hostile
// names, and what a restart finds again.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "ResourceType.h"
#include "FileResFixture.h"
#include "System.h"

namespace {

using Fx = FileResFixture;

std::string NameFor(int kind) {
  return kind == FILERES_TYPE_SYMBOLLIB ? "lib7.tar.gz" : "f" + std::to_string(kind) + ".dat";
}

// Every kind is stored in its own folder, the upload is used up, and a restart on the same
// database finds each row and its file again.
TEST_F(Fx, EachKindLivesInItsFolderAndIsFoundAgainAfterARestart) {
  int index[FILERES_TYPE_NONE];
  for (int kind = 0; kind < FILERES_TYPE_NONE; kind++) {
    SCOPED_TRACE(kind);
    index[kind] = Upload(kind, NameFor(kind), "content " + std::to_string(kind));
    ASSERT_GT(index[kind], 0);
    EXPECT_EQ(root.read(KindDir(kind) + NameFor(kind)), "content " + std::to_string(kind));
    EXPECT_FALSE(root.exists(kUpload));
    EXPECT_FALSE(root.exists(KindDir(kind) + NameFor(kind) + "_tmp"));
  }
  EXPECT_EQ(KindDir(FILERES_TYPE_LOGOTYPE), "/usr/local/www/default/files/public-files/logotype/");
  EXPECT_EQ(std::string(fileRes_GetWebBaseDir(FILERES_TYPE_LOGOTYPE)), "/public-files/logotype/");
  EXPECT_EQ(fileRes_GetBaseDir(13), nullptr);
  // Archives are complete at once; the parsed kinds were handed to their parsers.
  EXPECT_EQ(FileRes_GetStatus(index[FILERES_TYPE_TEMPLATE]), 1);
  EXPECT_EQ(FileRes_GetStatus(index[FILERES_TYPE_BACKUP]), 1);
  EXPECT_EQ(FileRes_Get(index[FILERES_TYPE_SYMBOLLIB])->SymbolLibStatus, FILERES_SYMLIB_PENDING);
  for (std::string call : {"verify 3", "load 0", "holiday f10.dat 001", "holiday f10.dat 1111", "packet 000", "packet 1310"})
    EXPECT_NE(std::find(FakeDeps::calls.begin(), FakeDeps::calls.end(), call), FakeDeps::calls.end())
        << call;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM FILERES"), "13;");
  EXPECT_STREQ(FileRes_GetLogotypeFileName(), "f11.dat");

  for (int i = 1; i <= FILERES_MAX; i++) fileRes_Free(i);
  Start();
  for (int kind = 0; kind < FILERES_TYPE_NONE; kind++) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(FileRes_IndexStatus(index[kind]), 0);
    EXPECT_EQ(FileRes_GetType(index[kind]), kind);
    EXPECT_STREQ(FileRes_Get(index[kind])->FileName, NameFor(kind).c_str());
    EXPECT_EQ(FileRes_HasFile(index[kind]), 1);
    char path[FILEUTILS_PATH_MAX];
    ASSERT_EQ(FileRes_GetFullPath(index[kind], path, sizeof path), 0);
    EXPECT_EQ(path, root.path(KindDir(kind) + NameFor(kind)));
  }
  // The library's folder is missing: it is unpacked again once the thread runs.
  EXPECT_EQ(FileRes_Get(index[FILERES_TYPE_SYMBOLLIB])->SymbolLibStatus, FILERES_SYMLIB_PENDING);
  EXPECT_EQ(FileRes_GetStatus(index[FILERES_TYPE_BACKUP]), 1);
}

// An image through its life: replaced, renamed by UPDATE=, its Name edited, deleted; the file on
// disk follows each step and the last delete takes the empty folder with it.
TEST_F(Fx, ImageIsReplacedRenamedEditedAndDeletedWithItsFile) {
  int i = Upload(FILERES_TYPE_IMAGE, "pic.png", "old");
  ASSERT_GT(i, 0);

  root.write(kUpload, "new content");
  struct utimbuf past = {1000000000, 1000000000};
  ASSERT_EQ(utime(root.path(kUpload).c_str(), &past), 0);
  EXPECT_EQ(Run(PB_VERB_CMD, i, {{FILERES_COL_CMD, std::string("UPDATE")}}), 0);
  EXPECT_EQ(root.read(KindDir(2) + "pic.png"), "new content");
  EXPECT_EQ(FileUtils_GetModTime(root.path(KindDir(2) + "pic.png").c_str()).tv_sec, 1000000000);
  EXPECT_FALSE(root.exists(kUpload));
  EXPECT_FALSE(root.exists(KindDir(2) + "pic.png_tmp"));

  root.write(kUpload, "third");
  EXPECT_EQ(Run(PB_VERB_CMD, i, {{FILERES_COL_CMD, std::string("UPDATE=new.png")}}), 0);
  EXPECT_FALSE(root.exists(KindDir(2) + "pic.png"));
  EXPECT_EQ(root.read(KindDir(2) + "new.png"), "third");
  EXPECT_STREQ(FileRes_Get(i)->Name, "new");
  EXPECT_EQ(rows("SELECT Name, FileName FROM FILERES"), "new|new.png;");

  root.write(kUpload, "fourth");
  EXPECT_EQ(Run(PB_VERB_CMD, i, {{FILERES_COL_CMD, std::string("UPDATE=.png")}}), 0);
  EXPECT_STREQ(FileRes_Get(i)->Name, ".png");

  EXPECT_EQ(Run(PB_VERB_EDIT, i, {{FILERES_COL_NAME, std::string("Front")}, {FILERES_COL_DESCRIPTION, std::string("d")}}), 0);
  EXPECT_EQ(rows("SELECT Name, Description FROM FILERES WHERE i = " + std::to_string(i)), "Front|d;");
  EXPECT_STREQ(FileRes_Get(i)->Description, "d");

  EXPECT_EQ(Run(PB_VERB_DELETE, i, {}), 0);
  EXPECT_EQ(FileRes_IndexStatus(i), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM FILERES"), "0;");
  EXPECT_FALSE(root.exists(KindDir(2)));
  EXPECT_TRUE(root.exists(kFiles));
  EXPECT_GT(Upload(FILERES_TYPE_IMAGE, "again.png"), 0);
  EXPECT_TRUE(root.exists(KindDir(2) + "again.png"));
}

struct CodeCase {
  const char* what;
  uint32_t verb;
  int row;  // 0: NEW; 1 the image row, 2 the sensor row, 3 the holiday row, 4 none
  ItemValues values;
  int code;
  std::function<void()> setup = [] {};
};

// The result codes of write items, each case on the same three rows with an upload waiting.
TEST_F(Fx, WriteItemsAnswerTheirResultCodes) {
  const std::string s = "x";
  auto name = [](size_t n) { return std::string(n, 'n'); };
  auto newItem = [](int type, const std::string& file) {
    return ItemValues{{FILERES_COL_NAME, std::string("n")}, {FILERES_COL_FILENAME, file}, {FILERES_COL_TYPE, type}};
  };
  int rows[5] = {0, Upload(2, "pic.png"), Upload(5, "s.def"), Upload(10, "h.json"), 999};
  int other = Upload(2, "other.png");
  ASSERT_GT(other, 0);
  std::vector<CodeCase> cases = {
      {"access level too low", PB_VERB_NEW, 0, newItem(2, "a.png"), 1, [] { PBAccess_SetContext(50, 0, "def", "op"); }},
      {"below the row's level", PB_VERB_EDIT, 1, {{FILERES_COL_NAME, s}}, 1, [] { PBAccess_SetContext(50, 0, "def", "op"); }},
      {"no values", PB_VERB_EDIT, 1, {}, 13},
      {"Name of 31", PB_VERB_EDIT, 1, {{FILERES_COL_NAME, name(31)}}, 0},
      {"AccessLevel above the requester's own", PB_VERB_EDIT, 1, {{FILERES_COL_ACCESSLEVEL, 101}}, 1},
      {"Name of 32", PB_VERB_EDIT, 1, {{FILERES_COL_NAME, name(32)}}, 19},
      {"FileName of 254", PB_VERB_NEW, 0, newItem(2, name(250) + ".png"), 0},
      {"FileName of 255", PB_VERB_NEW, 0, newItem(2, name(251) + ".png"), 19},
      {"Type outside the kinds", PB_VERB_NEW, 0, newItem(13, "a.png"), 2},
      {"an i value", PB_VERB_EDIT, 1, {{FILERES_COL_I, 1}}, 2},
      {"Status outside a restore", PB_VERB_EDIT, 1, {{FILERES_COL_STATUS, 1}}, 21},
      {"SymbolLibStatus", PB_VERB_EDIT, 1, {{FILERES_COL_SYMBOLLIBSTATUS, 4}}, 21},
      {"Cmd with other values", PB_VERB_CMD, 1, {{FILERES_COL_CMD, std::string("UPDATE")}, {FILERES_COL_NAME, s}}, 2},
      {"Cmd outside CMD", PB_VERB_EDIT, 1, {{FILERES_COL_CMD, std::string("UPDATE")}}, 2},
      {"no upload for an image", PB_VERB_NEW, 0, {{FILERES_COL_NOUPLOAD, 1}, {FILERES_COL_TYPE, 2}}, 2},
      {"FileName missing", PB_VERB_NEW, 0, {{FILERES_COL_NAME, s}, {FILERES_COL_TYPE, 2}}, 7},
      {"upload missing", PB_VERB_NEW, 0, newItem(2, "a.png"), 14, [this] { FileUtils_RemoveFile(root.path(kUpload).c_str()); }},
      {"target exists", PB_VERB_NEW, 0, newItem(2, "pic.png"), 16},
      {"library without .tar.gz", PB_VERB_NEW, 0, newItem(7, "lib.zip"), 15},
      {"sensor definition does not parse", PB_VERB_NEW, 0, newItem(5, "b.def"), 6, [] { FakeDeps::verify = -1; }},
      {"sensor definition refused", PB_VERB_NEW, 0, newItem(5, "b.def"), 1, [] { FakeDeps::verify = -2; }},
      {"holiday list does not parse", PB_VERB_NEW, 0, newItem(10, "b.json"), 6, [] { FakeDeps::holidayParse = -1; }},
      {"packet stored already", PB_VERB_NEW, 0, newItem(12, "p.tar.gz"), 39, [] { FakeDeps::packetParse = -4; }},
      {"packet does not unpack", PB_VERB_NEW, 0, newItem(12, "p.tar.gz"), 6, [] { FakeDeps::packetParse = -2; }},
      {"packet refused", PB_VERB_NEW, 0, newItem(12, "p.tar.gz"), 1, [] { FakeDeps::packetParse = -5; }},
      {"sensor content fails after the move", PB_VERB_NEW, 0, newItem(5, "c.def"), 6, [] { FakeDeps::load = 0; }},
      {"EDIT of FileName", PB_VERB_EDIT, 1, {{FILERES_COL_FILENAME, std::string("b.png")}}, 1},
      {"EDIT of Type", PB_VERB_EDIT, 1, {{FILERES_COL_TYPE, 6}}, 1},
      {"CMD other than UPDATE", PB_VERB_CMD, 1, {{FILERES_COL_CMD, std::string("REFRESH")}}, 10},
      {"CMD UPDATE= on a non-image", PB_VERB_CMD, 2, {{FILERES_COL_CMD, std::string("UPDATE=a.def")}}, 10},
      {"CMD without upload", PB_VERB_CMD, 1, {{FILERES_COL_CMD, std::string("UPDATE")}}, 14,
       [this] { FileUtils_RemoveFile(root.path(kUpload).c_str()); }},
      {"new image name with more after it", PB_VERB_CMD, 1, {{FILERES_COL_CMD, std::string("UPDATE=a.png b")}}, 15},
      {"new image name taken", PB_VERB_CMD, 1, {{FILERES_COL_CMD, std::string("UPDATE=other.png")}}, 16},
      // Right behind a taken name: no name must not mean the name read last time.
      {"new image name missing", PB_VERB_CMD, 1, {{FILERES_COL_CMD, std::string("UPDATE=")}}, 15},
      {"new image name only blanks", PB_VERB_CMD, 1, {{FILERES_COL_CMD, std::string("UPDATE=  ")}}, 15},
      {"sensor reload fails", PB_VERB_CMD, 2, {{FILERES_COL_CMD, std::string("UPDATE")}}, 3, [] { FakeDeps::load = 0; }},
      {"holiday replacement does not parse", PB_VERB_CMD, 3, {{FILERES_COL_CMD, std::string("UPDATE")}}, 6,
       [] { FakeDeps::holidayParse = -1; }},
      {"CMD on a row in use", PB_VERB_CMD, 1, {{FILERES_COL_CMD, std::string("UPDATE")}}, 1, [&] { FileRes_SetFlagInUse(rows[1]); }},
      {"CMD on a row in use and parsed", PB_VERB_CMD, 1, {{FILERES_COL_CMD, std::string("UPDATE")}}, 0,
       [&] { FileRes_SetFlagInUse(rows[1]), FileRes_SetFlagParsed(rows[1]); }},
      {"DELETE of a row in use", PB_VERB_DELETE, 1, {}, 1, [&] { FileRes_SetFlagInUse(rows[1]); }},
      {"DELETE of a definition an IO channel uses", PB_VERB_DELETE, 2, {}, 1, [] { FakeDeps::defUnused = 0; }},
      {"DELETE of a list a schedule uses", PB_VERB_DELETE, 3, {}, 1,
       [] { FakeDeps::holidayFind = 2, FakeDeps::holidayUsed = 1; }},
      {"DELETE of a definition not loaded", PB_VERB_DELETE, 2, {}, 3, [] { FakeDeps::freeDef = -2; }},
      {"DELETE of a free slot", PB_VERB_DELETE, 4, {}, 1},
      {"TEMPLATE_NEW without a template restore", PB_VERB_TEMPLATE_NEW, 0, newItem(0, "a.ups"), 1},
      {"TEMPLATE_NEW of an image", PB_VERB_TEMPLATE_NEW, 0, newItem(2, "a.png"), 2, [] { FakeDeps::templateRestore = 1; }},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // An EDIT would throw a waiting upload away: only NEW and CMD find one.
    FileUtils_RemoveFile(root.path(kUpload).c_str());
    if (c.verb == PB_VERB_NEW || c.verb == PB_VERB_CMD) root.write(kUpload, "upload");
    FakeDeps::Reset();
    PBAccess_SetContext(100, 0, "def", "admin");
    for (int r : {rows[1], rows[2], rows[3]}) FileRes_ClearFlagInUse(r), FileRes_ClearFlagParsed(r);
    c.setup();
    int before = std::stoi(this->rows("SELECT COUNT(*) FROM FILERES"));
    EXPECT_EQ(Run(c.verb, rows[c.row], c.values), c.code);
    // A refused or failed NEW leaves neither a row nor a file.
    if (c.verb == PB_VERB_NEW && c.code != 0) {
      EXPECT_EQ(std::stoi(this->rows("SELECT COUNT(*) FROM FILERES")), before);
    }
  }
  // The refused edit of the image left its row and file as they were.
  EXPECT_EQ(FileRes_GetType(rows[1]), FILERES_TYPE_IMAGE);
  EXPECT_TRUE(root.exists(KindDir(2) + "pic.png"));
  EXPECT_FALSE(root.exists(KindDir(5) + "c.def"));
}

// A replacement that fails keeps the file it was to replace, and the row keeps naming it.
TEST_F(Fx, FailedReplacementKeepsTheOldFileAndRow) {
  int i = Upload(FILERES_TYPE_IMAGE, "pic.png", "old");
  int s = Upload(FILERES_TYPE_COMPONENT, "c.svg", "old");
  ASSERT_GT(i, 0);
  ASSERT_GT(s, 0);
  struct {
    int row;
    std::string dir, file, cmd;
  } cases[] = {
      {i, KindDir(2), "pic.png", "UPDATE"},
      {i, KindDir(2), "pic.png", "UPDATE=new.png"},
      {s, KindDir(6), "c.svg", "UPDATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.file);
    std::filesystem::create_directories(root.path(c.dir + c.file + "_tmp"));  // blocks the temporary name
    root.write(kUpload, "new");
    EXPECT_EQ(Run(PB_VERB_CMD, c.row, {{FILERES_COL_CMD, c.cmd}}), 3);
    EXPECT_EQ(root.read(c.dir + c.file), "old");
    EXPECT_STREQ(FileRes_Get(c.row)->FileName, c.file.c_str());
    EXPECT_EQ(FileRes_HasFile(c.row), 1);
    EXPECT_FALSE(root.exists(c.dir + "new.png"));
    std::filesystem::remove(root.path(c.dir + c.file + "_tmp"));
  }
  EXPECT_EQ(rows("SELECT FileName FROM FILERES ORDER BY i"), "pic.png;c.svg;");
}

// An upload that is a link (or anything but a regular file) is no upload: nothing is read
// through it, and neither it nor what it points at lands in a folder. A link swapped in after
// the verification is caught when the file moves.
TEST_F(Fx, UploadThatIsALinkIsNeverFollowedNorMoved) {
  root.write("/outside/secret", "secret");
  int image = Upload(FILERES_TYPE_IMAGE, "pic.png", "old");
  int comp = Upload(FILERES_TYPE_COMPONENT, "c.svg", "old");
  ASSERT_GT(comp, 0);
  auto plantLink = [this] {
    std::filesystem::remove(root.path(kUpload));
    std::filesystem::create_symlink(root.path("/outside/secret"), root.path(kUpload));
  };
  auto newItem = [](int type, const std::string& file) {
    return ItemValues{{FILERES_COL_NAME, std::string("n")}, {FILERES_COL_FILENAME, file}, {FILERES_COL_TYPE, type}};
  };
  const ItemValues update = {{FILERES_COL_CMD, std::string("UPDATE")}};
  struct {
    uint32_t verb;
    int row;
    ItemValues values;
  } cases[] = {
      {PB_VERB_NEW, 0, newItem(2, "n.png")},  // moved by rename
      {PB_VERB_NEW, 0, newItem(6, "n.svg")},  // copied
      {PB_VERB_CMD, image, update},
      {PB_VERB_CMD, comp, update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb * 10 + c.row);
    plantLink();
    EXPECT_EQ(Run(c.verb, c.row, c.values), 14);
    // Verified with a regular upload, then swapped for a link before it is moved.
    std::filesystem::remove(root.path(kUpload));
    root.write(kUpload, "fine");
    PBReqCommon_ResetPools();
    PutRequestItem* item = Item(c.verb, c.row, c.values);
    FileRes_SetCallbacks(item);
    int code = -99;
    ResourceType_VerifyItem(item, &code);
    ASSERT_EQ(code, 0);
    plantLink();
    (c.verb == PB_VERB_NEW ? item->PutNew : item->PutCmd)(item, &code);
    EXPECT_EQ(code, c.verb == PB_VERB_NEW ? 3 : 14);  // the replacement looks for its upload again
  }
  EXPECT_EQ(rows("SELECT FileName FROM FILERES ORDER BY i"), "pic.png;c.svg;");
  EXPECT_EQ(root.read(KindDir(2) + "pic.png"), "old");
  EXPECT_EQ(root.read(KindDir(6) + "c.svg"), "old");
  for (const std::string& gone : {KindDir(2) + "n.png", KindDir(6) + "n.svg"})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root.path(gone)))) << gone;
  EXPECT_EQ(root.read("/outside/secret"), "secret");
}

// An EDIT that finds an upload waiting throws the upload away.
TEST_F(Fx, EditWhileAnUploadWaitsDeletesTheUpload) {
  int i = Upload(FILERES_TYPE_IMAGE, "pic.png");
  root.write(kUpload, "stale");
  EXPECT_EQ(Run(PB_VERB_EDIT, i, {{FILERES_COL_NAME, std::string("x")}}), 1);
  EXPECT_FALSE(root.exists(kUpload));
  EXPECT_STREQ(FileRes_Get(i)->Name, "pic.png");
}

TEST(FileResNames, AcceptedNames) {
  struct {
    const char* name;
    int kind;
    int accepted;
  } cases[] = {
      {"pic.png", 2, 1},          {"x.php.txt", 2, 1},       {"", 2, 1},
      {"a-b_c.1.png", 2, 1},      {"/abs.png", 2, 0},        {"../up.png", 2, 0},
      {"a..b.png", 2, 0},         {"a b.png", 2, 0},         {"x.php", 2, 0},
      {"x.PhP", 2, 0},            {"x.phtml", 2, 0},         {"run.cgi", 2, 0},
      {"tab\t.png", 2, 0},        {"nl\n.png", 2, 0},        {"sub/pic.png", 2, 0},
      {"App/Sub/main.ups", 0, 1}, {"App/./main.ups", 1, 1},  {"App//main.ups", 0, 0},
      {"App/../main.ups", 0, 0},  {"App/", 0, 0},            {"App/x.PHP", 0, 0},
      {"\xc3\xa5.png", 2, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(fileRes_IsFileNameAccepted(c.name, c.kind), c.accepted) << c.name;
  EXPECT_EQ(fileRes_IsFileNameAccepted(nullptr, 2), 0);
}

// Names that would leave their folder are refused, also through a link inside the folder and in
// RESTORE items; nothing is written outside the file folders.
TEST_F(Fx, HostileNamesWriteNothingOutsideTheFolders) {
  std::filesystem::create_directories(root.path("/outside"));
  std::filesystem::create_directories(root.path(KindDir(0)));
  std::filesystem::create_directory_symlink(root.path("/outside"), root.path(KindDir(0) + "link"));
  const char* hostile[] = {"../../upload/x.ups", "/tmp/x.ups", "link/x.ups", "link/../../x.ups", "x.Php"};
  for (const char* name : hostile) {
    SCOPED_TRACE(name);
    EXPECT_EQ(-Upload(FILERES_TYPE_SCRIPT, name, "evil"), 15);
    EXPECT_EQ(Run(PB_VERB_RESTORE, 5,
                  {{FILERES_COL_NAME, std::string("r")}, {FILERES_COL_FILENAME, std::string(name)}, {FILERES_COL_TYPE, 0}}),
              15);
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM FILERES"), "0;");
  EXPECT_TRUE(std::filesystem::is_empty(root.path("/outside")));
  // The upload is still the only file outside the folders.
  EXPECT_EQ(FilesOutside(kFiles), std::vector<std::string>{kUpload});
}

// A second logotype takes the place of the first, even when the second then fails.
TEST_F(Fx, NewLogotypeDeletesTheOldOneFirst) {
  int first = Upload(FILERES_TYPE_LOGOTYPE, "logo1.png");
  ASSERT_GT(first, 0);
  int second = Upload(FILERES_TYPE_LOGOTYPE, "logo2.png");
  ASSERT_GT(second, 0);
  EXPECT_EQ(second, first);  // the slot was free again
  EXPECT_STREQ(FileRes_Get(second)->FileName, "logo2.png");
  EXPECT_EQ(rows("SELECT FileName FROM FILERES"), "logo2.png;");
  EXPECT_FALSE(root.exists(KindDir(11) + "logo1.png"));
  EXPECT_EQ(-Upload(FILERES_TYPE_LOGOTYPE, ""), 3);  // an empty name fails once executed
  EXPECT_EQ(FileRes_IndexStatus(second), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM FILERES"), "0;");
  EXPECT_STREQ(FileRes_GetLogotypeFileName(), "");
}

// Backups and restores of rows are not there yet: the handlers exist and say so, a backup of a
// row fails, and a restore item creates nothing and fails.
// Backup printing outside a system backup, the erase before a restore (archives and their files
// stay, symbol libraries go with their folder) and the restore of one row from the working
// folder, whose unsafe file-name characters become "_" while the file is found as sent.
TEST_F(Fx, BackupPrintEraseAndRestoreOfRows) {
  const ResourceTypeDesc* type = ParBank_GetType(FileRes_GetResourceType());
  ASSERT_NE(type, nullptr);
  int i = Upload(FILERES_TYPE_IMAGE, "pic.png");
  char out[4096];
  int length = -1;
  ASSERT_EQ(ResourceType_BackupPrint(type, i, sizeof out, out, &length), 0);
  EXPECT_NE(std::string(out, static_cast<size_t>(length)).find("FileName=\"pic.png\";\n"), std::string::npos) << out;
  length = -1;
  EXPECT_EQ(ResourceType_BackupPrint(type, 77, sizeof out, out, &length), 0);
  EXPECT_EQ(length, 0);

  root.write(KindDir(4) + "old.tar.gz", "archive");
  ItemValues archive = {{FILERES_COL_NAME, std::string("o")}, {FILERES_COL_FILENAME, std::string("old.tar.gz")},
                        {FILERES_COL_TYPE, 4}, {FILERES_COL_NOUPLOAD, 1}};
  ASSERT_EQ(Run(PB_VERB_NEW, 0, archive), 0);
  root.write("/usr/local/www/default/files/symbollibs/lib/a.svg", "<svg/>");
  EXPECT_EQ(ParBank_EraseAll(FileRes_GetResourceType(), 0), 0);
  EXPECT_EQ(rows("SELECT i FROM FILERES"), "");
  EXPECT_EQ(FileRes_IndexStatus(i), 1);
  EXPECT_TRUE(root.exists(KindDir(4) + "old.tar.gz"));
  EXPECT_FALSE(root.exists(KindDir(2) + "pic.png"));
  EXPECT_FALSE(root.exists("/usr/local/www/default/files/symbollibs"));

  root.write("/work/images/r x.png", "png");
  std::string base = root.path("/work") + "/";
  System_SetBackupRestoreBaseDir(base.c_str());
  ItemValues restore = {{FILERES_COL_NAME, std::string("r")}, {FILERES_COL_FILENAME, std::string("r x.png")},
                        {FILERES_COL_TYPE, 2}};
  EXPECT_EQ(Run(PB_VERB_RESTORE, 9, restore), 0);
  EXPECT_EQ(rows("SELECT FileName FROM FILERES WHERE i=9"), "r_x.png;");
  EXPECT_EQ(root.read(KindDir(2) + "r_x.png"), "png");
  ItemValues missing = {{FILERES_COL_NAME, std::string("m")}, {FILERES_COL_FILENAME, std::string("gone.png")},
                        {FILERES_COL_TYPE, 2}};
  EXPECT_EQ(Run(PB_VERB_RESTORE, 10, missing), 3);
  EXPECT_EQ(FileRes_IndexStatus(10), 1);
  System_SetBackupRestoreBaseDir(nullptr);
}

// Archive rows made without an upload: complete when the file is there, waiting otherwise.
TEST_F(Fx, ArchiveRowWithoutUploadIsCompleteOnlyWhenItsFileExists) {
  root.write(KindDir(4) + "there.tar.gz", "archive");
  ItemValues there = {{FILERES_COL_NAME, std::string("t")}, {FILERES_COL_FILENAME, std::string("there.tar.gz")},
                      {FILERES_COL_TYPE, 4}, {FILERES_COL_NOUPLOAD, 1}};
  ItemValues later = {{FILERES_COL_NAME, std::string("l")}, {FILERES_COL_FILENAME, std::string("later.tar.gz")},
                      {FILERES_COL_TYPE, 3}, {FILERES_COL_NOUPLOAD, 1}};
  PBReqCommon_ResetPools();
  PutRequestItem* a = Item(PB_VERB_NEW, 0, there);
  FileRes_SetCallbacks(a);
  int code = -1;
  a->PutNew(a, &code);  // the target exists: verification would refuse it, the writer's own row may
  ASSERT_EQ(code, 0);
  EXPECT_EQ(FileRes_GetStatus(a->Index), 1);
  PBReqCommon_ResetPools();
  PutRequestItem* b = Item(PB_VERB_NEW, 0, later);
  ASSERT_EQ(Run(b), 0);
  EXPECT_EQ(FileRes_GetStatus(b->Index), 0);
  EXPECT_EQ(rows("SELECT Status FROM FILERES ORDER BY i"), "1;0;");
}

// Accessors on indexes that hold nothing, and the lookups by name.
TEST_F(Fx, AccessorsAndLookups) {
  for (int bad : {0, 5, 1025}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(FileRes_GetType(bad), FILERES_TYPE_NONE);
    EXPECT_EQ(FileRes_GetStatus(bad), -1);
    EXPECT_EQ(FileRes_GetFlags(bad), 0);
    EXPECT_EQ(FileRes_IsType(bad, 2), -1);
    EXPECT_EQ(FileRes_HasFile(bad), -1);
    EXPECT_EQ(FileRes_SetStatus(bad, 1), 0);
    EXPECT_EQ(FileRes_FreeAndDeleteFile(bad), bad == 5 ? 1 : -2);
  }
  EXPECT_EQ(FileRes_SetFlagInUse(1025), -2);
  int a = Upload(FILERES_TYPE_SCRIPT, "Top/main.ups");
  int b = Upload(FILERES_TYPE_GRAPH, "Top/main.ugp");
  ASSERT_GT(b, a);
  EXPECT_EQ(FileRes_FindByFileName(0, "Top/main.ups", 0), a);
  EXPECT_EQ(FileRes_FindByFileName(0, "Top/main.ups", a), -1);
  EXPECT_EQ(FileRes_FindByFileName(1, "Top/main.ups", 0), -1);
  EXPECT_EQ(FileRes_FindByFileName(0, nullptr, 0), -1);
  EXPECT_EQ(FileRes_SetFlagInUse(a), FILERES_FLAG_IN_USE);
  EXPECT_EQ(FileRes_SetFlagParsed(a), FILERES_FLAG_IN_USE | FILERES_FLAG_PARSED);
  EXPECT_EQ(FileRes_ClearFlagInUse(a), FILERES_FLAG_PARSED);
  EXPECT_EQ(FileRes_IsType(b, 1), 1);
  EXPECT_EQ(FileRes_Delete(999), -1);
  // Deleting the script keeps the graph's folder, deleting the graph removes it.
  EXPECT_EQ(FileRes_Delete(a), 0);
  EXPECT_TRUE(root.exists(KindDir(1) + "Top"));
  EXPECT_EQ(FileRes_Delete(b), 0);
  EXPECT_FALSE(root.exists(KindDir(1) + "Top"));
}

// An application's delete chains the delete of its files once per delete pass.
TEST_F(Fx, ChainDeleteAddsOneItemPerPass) {
  int i = Upload(FILERES_TYPE_SCRIPT, "main.ups");
  PBReqCommon_ResetPools();
  PutRequestItem* head = PBReqPutParser_NewRequest(fileRes_Columns, 1, PB_VERB_DELETE, PB_ALLOC_POOL);
  PutRequestItem* current = head;
  ParBank_NewDeleteMark();
  EXPECT_EQ(FileRes_ChainDelete(i, nullptr), 0);
  EXPECT_EQ(FileRes_ChainDelete(i, &current), 1);
  ASSERT_EQ(head->Next, current);
  EXPECT_EQ(current->Index, i);
  EXPECT_EQ(FileRes_ChainDelete(i, &current), 1);  // chained already in this pass
  EXPECT_EQ(current->Next, nullptr);
  EXPECT_EQ(FileRes_ChainDelete(999, &current), 1);
  EXPECT_EQ(Run(current), 0);
  EXPECT_FALSE(root.exists(KindDir(0) + "main.ups"));
}

// A full table of the longest descriptions is loaded whole.
TEST_F(Fx, LoadTakesAFullTableOfLongDescriptions) {
  std::string description(FILERES_DESCRIPTION_SIZE - 1, 'd');
  ASSERT_EQ(DBInterf_Exec(db, "BEGIN"), SQLITE_OK);
  for (int i = 1; i <= FILERES_MAX; i++) {
    std::string n = std::to_string(i);
    ASSERT_EQ(DBInterf_Exec(db, ("INSERT INTO FILERES (i, Name, Description, Type, FileName, Status, AccessLevel) "
                                 "VALUES (" + n + ", 'r" + n + "', '" + description + "', 2, 'f" + n + ".png', 0, 100)")
                                    .c_str()),
              SQLITE_OK);
  }
  ASSERT_EQ(DBInterf_Exec(db, "COMMIT"), SQLITE_OK);
  Start();
  for (int i : {1, 64, 65, 950, FILERES_MAX}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(FileRes_IndexStatus(i), 0);
    EXPECT_EQ(FileRes_Get(i)->Description, description);
    EXPECT_EQ(FileRes_Get(i)->FileName, "f" + std::to_string(i) + ".png");
  }
  int loaded = 0;
  for (int i = 1; i <= FILERES_MAX; i++) loaded += FileRes_IndexStatus(i) == 0;
  EXPECT_EQ(loaded, FILERES_MAX);
}

// The load skips rows beyond the table and takes texts that are NULL as empty.
TEST_F(Fx, LoadSkipsRowsOutsideTheTable) {
  ASSERT_EQ(DBInterf_Exec(db, "INSERT INTO FILERES (i, Name, Type, FileName, Status, AccessLevel) VALUES "
                              "(1025, 'far', 2, 'far.png', 0, 100), (7, NULL, 2, 'near.png', 0, 50)"),
            SQLITE_OK);
  Start();
  EXPECT_EQ(FileRes_IndexStatus(7), 0);
  EXPECT_STREQ(FileRes_Get(7)->Name, "");
  EXPECT_EQ(FileRes_Get(7)->AccessLevel, 50);
  EXPECT_EQ(FileRes_FindByFileName(2, "far.png", 0), -1);
}

}  // namespace
