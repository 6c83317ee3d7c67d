// The starters of both restore jobs refuse an archive they cannot use with their own message and
// code, and leave nothing held behind: a second start meets the same refusal, not a busy job.
#include <cstdio>
#include <string>

#include "BackupRestoreState.h"
#include "FileResFixture.h"
#include "SystemJobs.h"

namespace {

class RestoreStartTest : public FileResFixture {
 protected:
  void SetUp() override {
    FileResFixture::SetUp();
    System_ResetJobState();
  }
  void TearDown() override {
    System_ResetJobState();
    FileResFixture::TearDown();
  }
  // Starts the job on the file resource; its out-code and the restore message.
  std::pair<int, std::string> start(bool isTemplate, int fileRes) {
    int code = -1;
    if (isTemplate)
      System_RestoreAppTemplate(1, fileRes, "Copy", &code);
    else
      system_StartRestore("ALL", -1, fileRes, "backup.txt", &code);
    EXPECT_EQ(System_JobState().RestoreActive, 0);
    return {code, System_GetRestoreErrMsg()};
  }
};

TEST_F(RestoreStartTest, UnusableArchivesAreRefusedWithTheJobsOwnText) {
  struct Case {
    bool isTemplate;
    int kind;
    std::string file;
    bool removed;  // the file is gone from the disk
    int code;
    std::string message;  // {} stands for the archive's full path
  } cases[] = {
      {false, FILERES_TYPE_BACKUP, "b.zip", false, 5, "The file in FileRes index %d is not a backup file!"},
      {false, FILERES_TYPE_BACKUP, "b.tar.gz", true, 5, "A backup with file name \"{}\" does not exist!"},
      {false, FILERES_TYPE_BACKUP, "c.tar.gz", false, 11, "The backup file \"c.tar.gz\" is not intended for VandoBase20!"},
      {true, FILERES_TYPE_TEMPLATE, "t.zip", false, 5, "The file in file resource index %d is not a template file!"},
      {true, FILERES_TYPE_TEMPLATE, "t.tar.gz", true, 5, "A template with file name \"t.tar.gz\" does not exists!"},
      {true, FILERES_TYPE_TEMPLATE, "u.tar.gz", false, 11,
       "The template with file name \"u.tar.gz\" is not intended for VandoBase20!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    int index = Upload(c.kind, c.file, "not signed");
    ASSERT_GT(index, 0);
    char path[2048];
    ASSERT_EQ(FileRes_GetFullPath(index, path, sizeof path), 0);
    if (c.removed) {
      ASSERT_EQ(remove(path), 0);
    }
    std::string expected = c.message;
    if (size_t at = expected.find("%d"); at != std::string::npos) expected.replace(at, 2, std::to_string(index));
    if (size_t at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
    for (int attempt = 0; attempt < 2; attempt++) {
      EXPECT_EQ(start(c.isTemplate, index), std::make_pair(c.code, expected));
    }
  }
}

}  // namespace
