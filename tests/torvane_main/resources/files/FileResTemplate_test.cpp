/*
 * Exercises template restores: application files and graphs made from FILERES text blocks, blocks
 * refused for bad syntax or for paths that leave their folders, and images copied into a template
 * and back. Each test runs with a template restore marked active and the backup/restore base
 * directory pointing at the rooted working folder. The fixture undoes both in the reverse order on
 * teardown, so no test inherits another's job state.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BackupRestoreState.h"
#include "FileResFixture.h"
#include "System.h"

namespace {

// A template restore whose working folder holds the files of a template of "Plant".
class FileResTemplateTest : public FileResFixture {
 protected:
  static constexpr const char* kWork = "/usr/local/www/default/files/templates/archive/";
  // The base fixture must be set up first because `root` is only usable afterwards. The job state
  // is reset before the template flag is set, so no earlier test leaves a parent index or other
  // state behind.
  void SetUp() override {
    FileResFixture::SetUp();
    System_ResetJobState();
    FakeDeps::templateRestore = 1;
    work = root.path(kWork);
    System_SetBackupRestoreBaseDir(work.c_str());
  }
  // The base directory is cleared before the job state is reset and before the fixture tears down
  // the rooted tree it points into.
  void TearDown() override {
    System_SetBackupRestoreBaseDir(nullptr);
    System_ResetJobState();
    FileResFixture::TearDown();
  }
  // Builds a FILERES block with its fields in the order the parser requires. `offset` is where the
  // file's own name starts in `fileName`. For "TEMPLATE_ROOT(Plant)/Pump/pump.ups" the prefix
  // "TEMPLATE_ROOT(Plant)/" is 21 characters and "Pump/" adds 5, so "pump.ups" starts at 26.
  static std::string Block(const std::string& name, const std::string& fileName, int offset, int type = 0) {
    return "{\"FILERES\"[\"Name\"=\"" + name + "\";\"Description\"=\"d\";\"Type\"=" + std::to_string(type) +
           ";\"FileName\"=\"" + fileName + "\";\"FileNameOffset\"=" + std::to_string(offset) + ";]}";
  }
  // Replaces only the first occurrence of `from`. `from` must occur: `find` would return npos and
  // `replace` would throw `std::out_of_range`.
  static std::string Swap(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  }
  // The rooted form of kWork, used both as the base directory and as the template folder for image
  // copies.
  std::string work;
};

TEST_F(FileResTemplateTest, ApplicationFileArrivesBelowTheNewApplicationOnce) {
  root.write(std::string(kWork) + "TEMPLATE_ROOT(Plant)/Pump/pump.ups", "pump script");
  const std::string block = Block("pump", "TEMPLATE_ROOT(Plant)/Pump/pump.ups", 26);
  // The directory argument replaces the template path, so the file lands below the new application
  // and its stored offset becomes 0.
  int index = FileRes_CreateAppResFromTemplate(block.c_str(), FILERES_TYPE_SCRIPT, "Site/App5/Pump/", nullptr);
  ASSERT_GT(index, 0);
  EXPECT_STREQ(FileRes_Get(index)->FileName, "Site/App5/Pump/pump.ups");
  EXPECT_EQ(FileRes_Get(index)->FileNameOffset, 0);
  EXPECT_EQ(root.read(KindDir(FILERES_TYPE_SCRIPT) + "Site/App5/Pump/pump.ups"), "pump script");
  EXPECT_EQ(rows("SELECT Name, FileName, Type FROM FILERES"), "pump|Site/App5/Pump/pump.ups|0;");
  // The target exists now: a second one is refused and leaves no row.
  EXPECT_EQ(FileRes_CreateAppResFromTemplate(block.c_str(), FILERES_TYPE_SCRIPT, "Site/App5/Pump/", nullptr), -1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM FILERES"), "1;");
  // Outside a template restore nothing is made.
  FakeDeps::templateRestore = 0;
  // The same block is refused once the template flag is off, even for a directory where no target
  // exists yet.
  EXPECT_EQ(FileRes_CreateAppResFromTemplate(block.c_str(), FILERES_TYPE_SCRIPT, "Other/", nullptr), -1);
}

TEST_F(FileResTemplateTest, BlocksThatDoNotReadOrLeaveTheirFoldersAreRefused) {
  root.write(std::string(kWork) + "TEMPLATE_ROOT(Plant)/p.ups", "script");
  root.write("/usr/local/www/default/files/secret.txt", "secret");
  // In "another keyword", `substr(10)` drops the leading `{"FILERES"` (10 characters) so the rest
  // follows `{"IMAGE"`. An offset of 3 makes the own name contain a '/', and 99 lies past the
  // 26-character file name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name with ;", Block("a;b", "TEMPLATE_ROOT(Plant)/p.ups", 21)},
      {"name with ]", Block("a]b", "TEMPLATE_ROOT(Plant)/p.ups", 21)},
      {"fields out of order",
       "{\"FILERES\"[\"Description\"=\"d\";\"Name\"=\"p\";\"Type\"=0;\"FileName\"=\"TEMPLATE_ROOT(Plant)/p.ups\";"
       "\"FileNameOffset\"=21;]}"},
      {"another keyword", "{\"IMAGE\"" + Block("p", "TEMPLATE_ROOT(Plant)/p.ups", 21).substr(10)},
      {"number with letters", Swap(Block("p", "TEMPLATE_ROOT(Plant)/p.ups", 21), "\"Type\"=0;", "\"Type\"=0x;")},
      {"no end", Block("p", "TEMPLATE_ROOT(Plant)/p.ups", 21).substr(0, 60)},
      {"offset past the end", Block("p", "TEMPLATE_ROOT(Plant)/p.ups", 99)},
      {"offset before the start", Block("p", "TEMPLATE_ROOT(Plant)/p.ups", -1)},
      {"own name with a folder", Block("p", "TEMPLATE_ROOT(Plant)/p.ups", 3)},
      {"source leaving the working folder", Block("p", "../../secret.txt", 6)},
      {"absolute source", Block("p", "/usr/local/www/default/files/secret.txt", 33)},
  };
  for (const auto& [what, block] : cases)
    EXPECT_EQ(FileRes_CreateAppResFromTemplate(block.c_str(), FILERES_TYPE_SCRIPT, "Site/App5/", nullptr), -1)
        << what;
  // No case left a row. The only file outside the working folder is still the planted secret, so
  // nothing was copied out.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM FILERES"), "0;");
  EXPECT_EQ(FilesOutside(kWork), std::vector<std::string>{"/usr/local/www/default/files/secret.txt"});
  // A directory path that would carry the file out of the applications' folder gives no row either.
  const std::string good = Block("p", "TEMPLATE_ROOT(Plant)/p.ups", 21);
  // The block itself is valid here; only the "../" directory makes it fail.
  EXPECT_EQ(FileRes_CreateAppResFromTemplate(good.c_str(), FILERES_TYPE_SCRIPT, "../", nullptr), -1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM FILERES"), "0;");
}

TEST_F(FileResTemplateTest, GraphOfTheTemplateRootTakesTheNewIdentifier) {
  const std::string graph = "{\n\"IDENTIFIER\" : \"Plant\",\n\"TYPE\":\"MAINAPPLICATION\",\n\"X\": 1\n}\n";
  root.write(std::string(kWork) + "TEMPLATE_ROOT(Plant)/plant.gp", graph);
  // A nonzero parent index is what makes the expected TYPE change from MAINAPPLICATION to
  // SUBAPPLICATION along with the new IDENTIFIER.
  System_JobState().TemplateParentAppIndex = 7;  // restored below another application
  const std::string block = Block("g", "TEMPLATE_ROOT(Plant)/plant.gp", 21, 1);
  int index = FileRes_CreateAppResFromTemplate(block.c_str(), FILERES_TYPE_GRAPH, "Site/App9/", "App9");
  ASSERT_GT(index, 0);
  EXPECT_EQ(root.read(KindDir(FILERES_TYPE_GRAPH) + "Site/App9/plant.gp"),
            "{\n\"IDENTIFIER\" : \"App9\",\n\"TYPE\":\"SUBAPPLICATION\",\n\"X\": 1\n}\n");
  // A script never takes an identifier.
  EXPECT_EQ(FileRes_CreateAppResFromTemplate(Block("s", "TEMPLATE_ROOT(Plant)/plant.gp", 21).c_str(),
                                             FILERES_TYPE_SCRIPT, "Site/App10/", "App10"),
            -1);
  // An IDENTIFIER line without a quoted value: the row goes again, and so does the partial copy.
  root.write(std::string(kWork) + "TEMPLATE_ROOT(Plant)/bad.gp", "{\n\"IDENTIFIER\" : Plant,\n\"TYPE\":\"X\"\n}\n");
  // The copy starts before the bad IDENTIFIER line is found. The checks below show that both the
  // row and the copied file are removed.
  EXPECT_EQ(FileRes_CreateAppResFromTemplate(Block("b", "TEMPLATE_ROOT(Plant)/bad.gp", 21, 1).c_str(),
                                             FILERES_TYPE_GRAPH, "Site/App11/", "App11"),
            -1);
  EXPECT_EQ(rows("SELECT FileName FROM FILERES"), "Site/App9/plant.gp;");
  EXPECT_FALSE(FileUtils_FileExists(root.path(KindDir(FILERES_TYPE_GRAPH) + "Site/App11/bad.gp").c_str()));
}

TEST_F(FileResTemplateTest, ImagesOfOneOwnNameTravelUnderTheirOwnNamesAndComeBackPrefixedWhenTaken) {
  int plain = Upload(FILERES_TYPE_IMAGE, "logo.png", "first");
  int other = Upload(FILERES_TYPE_IMAGE, "x_logo.png", "second");
  ASSERT_GT(plain, 0);
  ASSERT_GT(other, 0);
  // With offset 2, "x_logo.png" has the own name "logo.png", the same as the first image, which
  // forces the prefixed name below.
  fileRes_Valid(other)->FileNameOffset = 2;  // its own name is "logo.png" as well
  // A block that does not fit its room fails, and its file is not copied.
  std::vector<char> small(64, '\1');
  EXPECT_EQ(FileRes_CopyImageToTemplate(plain, work.data(), 2048, small.data(), small.size()), -1);
  EXPECT_FALSE(root.exists(std::string(kWork) + "images/logo.png"));
  char out[1024];
  ASSERT_GT(FileRes_CopyImageToTemplate(plain, work.data(), 2048, out, sizeof out), 0);
  std::string first = out;
  ASSERT_GT(FileRes_CopyImageToTemplate(other, work.data(), 2048, out, sizeof out), 0);
  std::string second = out;
  // "images/" is 7 characters, so the first image's own name starts at 7. The second gets the
  // "img1_" prefix, which moves its own name to 7 + 5 = 12.
  EXPECT_NE(first.find("\"FileName\"=\"images/logo.png\";\n\"FileNameOffset\"=7;"), std::string::npos) << first;
  EXPECT_NE(second.find("\"FileName\"=\"images/img1_logo.png\";\n\"FileNameOffset\"=12;"), std::string::npos) << second;
  EXPECT_EQ(root.read(std::string(kWork) + "images/img1_logo.png"), "second");
  // Back from the template: the name is taken by the first image, so it arrives prefixed.
  auto compact = [](std::string b) {
    // The printed block puts each field on its own line; the newlines are stripped before it is
    // fed back as a template block.
    b.erase(std::remove(b.begin(), b.end(), '\n'), b.end());
    return b;
  };
  int back = FileRes_CreateImageResFromTemplate(compact(second).c_str(), 102);
  ASSERT_GT(back, 0);
  // "logo.png" is already held by the first image, so the restored image keeps the prefixed name,
  // with its own name at offset 5.
  EXPECT_STREQ(FileRes_Get(back)->FileName, "img1_logo.png");
  EXPECT_EQ(FileRes_Get(back)->FileNameOffset, 5);
  EXPECT_EQ(root.read(KindDir(FILERES_TYPE_IMAGE) + "img1_logo.png"), "second");
  EXPECT_EQ(FileRes_CreateImageResFromTemplate(compact(second).c_str(), 101), -1);  // not an image object
}

TEST_F(FileResTemplateTest, TemplatePathsOfFileNamesNeedTheRestoredTree) {
  char out[256];
  // Not a template path: the name as it is; no folder at all: nothing.
  EXPECT_EQ(fileRes_ResolveTemplateFileName("Plain/x.ups", out, sizeof out), -1);  // no "(" in the folder
  // The folder has "(" but is not TEMPLATE_ROOT, so the name is copied out unchanged and the call
  // returns 0.
  EXPECT_EQ(fileRes_ResolveTemplateFileName("OTHER(a)/x.ups", out, sizeof out), 0);
  EXPECT_STREQ(out, "OTHER(a)/x.ups");
  EXPECT_EQ(fileRes_ResolveTemplateFileName("x.ups", out, sizeof out), -1);
  // No root made yet.
  EXPECT_EQ(fileRes_ResolveTemplateFileName("TEMPLATE_ROOT(P)/x.ups", out, sizeof out), -1);
}

}  // namespace
