// File resources through the dispatcher: write texts as the upload program sends them, and reads
// of the columns made at read time.
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "../parbank/BankHarness.h"
#include "FileResFixture.h"
#include "PBReqReply.h"
#include "WatchDog.h"

namespace {

using Events = BankReplyEvents;

// Each test starts the reply module with its dependencies in place and shuts it down before they
// are cleared, so the reply thread never runs without them.
class FileResRequest : public FileResFixture {
 protected:
  static void SetUpTestSuite() { WatchDog_Run(getpid()); }  // the reply thread registers with it
  void SetUp() override {
    FileResFixture::SetUp();
    const PBReqReplyDeps replyDeps{.post = Events::Post, .reply = Events::Reply};
    PBReqReply_SetDeps(&replyDeps);
    ASSERT_EQ(PBReqReply_Init(301, -1, DBINTERF_PARBANK, 302, 303), 0);
  }
  void TearDown() override {
    EXPECT_EQ(PBReqReply_Shutdown(), 0);
    PBReqReply_SetDeps(nullptr);
    FileResFixture::TearDown();
  }
  // Wraps the items in one request and returns the last reply without driving events, while Read
  // drives them until its reply arrives.
  std::string Write(const std::string& items) {
    PBAccess_SetContext(100, 1, "en", "tester");
    bank.Write("{" + items + "}");
    return bank.Last().Text();
  }
  std::string Read(const std::string& request) {
    PBAccess_SetContext(100, 1, "en", "tester");
    EXPECT_EQ(bank.Read(request), 0) << request;
    Events::Get().Drive(bank);
    return bank.Last().Text();
  }
  BankHarness bank;
};

TEST_F(FileResRequest, UploadReadReplaceAndDeleteThroughRequests) {
  // The five uploaded bytes become the FileSize of 5 read back below, and Type 2 places the file
  // under the images folder.
  root.write(kUpload, "12345");
  EXPECT_EQ(Write("NEW FILERES{Name = \"Pump\"; FileName = \"pump.png\"; Type = 2;}"),
            WriteResult(0, 0, 0, CodeIndex(0, 1)));
  EXPECT_EQ(Read("FILERES{i>0;Name;Type;BaseDir;WebBaseDir;FileName;FileSize;Status;SymbolLibStatus;WAccess;Flags;}"),
            "{\n\"FILERES\":\n[\n{\n\"i\" : 1,\n\"Name\" : \"Pump\",\n\"Type\" : 2,\n"
            "\"BaseDir\" : \"/usr/local/www/default/files/images/\",\n\"WebBaseDir\" : \"/files/images/\",\n"
            "\"FileName\" : \"pump.png\",\n\"FileSize\" : 5,\n\"Status\" : 0,\n\"SymbolLibStatus\" : 0,\n"
            "\"WAccess\" : 1,\n\"Flags\" : 0\n}\n]\n}\n");

  // A name that leaves the folder, and an executable ending: refused before anything changes.
  root.write(kUpload, "<?php");
  // Both items get code 15 with index 0, and the only file left outside the files folder is the
  // upload itself.
  EXPECT_EQ(Write("NEW FILERES{Name = \"x\"; FileName = \"../../x.png\"; Type = 2;} "
                  "NEW FILERES{Name = \"y\"; FileName = \"shell.pHp\"; Type = 2;}"),
            WriteResult(0, 2, 0, CodeIndex(15, 0) + ",\n" + CodeIndex(15, 0)));
  EXPECT_EQ(FilesOutside(kFiles), std::vector<std::string>{kUpload});

  root.write(kUpload, "123");
  // UPDATE with a new file name also renames the resource to the name without its ending, "valve",
  // and takes the new three-byte upload.
  EXPECT_EQ(Write("CMD FILERES(1){Cmd = \"UPDATE=valve.png\";}"), WriteResult(0, 0, 0, CodeOnly(0)));
  EXPECT_EQ(Read("FILERES{i=1;Name;FileName;FileSize;}"),
            "{\n\"FILERES\":\n[\n{\n\"i\" : 1,\n\"Name\" : \"valve\",\n\"FileName\" : \"valve.png\",\n"
            "\"FileSize\" : 3\n}\n]\n}\n");

  EXPECT_EQ(Write("DELETE FILERES(1);"), WriteResult(0, 0, 0, CodeOnly(0)));
  EXPECT_FALSE(root.exists(KindDir(2) + "valve.png"));
  // The second delete of the now empty index answers code 5.
  EXPECT_EQ(Write("DELETE FILERES(1);"), WriteResult(1, 0, 0, CodeOnly(5)));
}

}  // namespace
