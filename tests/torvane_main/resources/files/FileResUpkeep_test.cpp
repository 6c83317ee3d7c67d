// Upkeep of the file folders: symbol libraries unpacked (in a pass and in their own thread),
// folders and files that no row names removed, backup archives found again.
#include <filesystem>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Crc.h"
#include "FileResFixture.h"
#include "FileUtils.h"
#include "WatchDog.h"

namespace {

using Up = FileResFixture;
const std::string kLibs = "/usr/local/www/default/files/symbollibs/";

// An archive as the backup writer leaves it: data, the description with its CRC, the load
// sequence and a 4-byte signature.
std::string ArchiveWithTrailer(const std::string& description, uint32_t crcDelta = 0) {
  std::string s = "archive bytes";
  s += '\0';
  s += description;
  s += '\0';
  uint32_t crc = Crc_Crc32(0, description.data(), description.size()) + crcDelta;
  for (int i = 0; i < 4; i++) s += static_cast<char>(crc >> (8 * i));
  s += '\0';
  s += "LOAD SEQ";
  s += "SIGN";
  return s;
}

TEST_F(Up, SymbolLibraryIsUnpackedAndLeftoverFoldersGo) {
  int i = Upload(FILERES_TYPE_SYMBOLLIB, "pumps.tar.gz", Tar({{"symbollib.js", "lib()"}, {"img/a.svg", "<svg/>"}}));
  ASSERT_GT(i, 0);
  std::filesystem::create_directories(root.path(kLibs + "tempDir.abc123/x"));
  std::filesystem::create_directories(root.path(kLibs + "orphan"));

  EXPECT_TRUE(fileRes_RunUpdatePassForTest());
  EXPECT_EQ(root.read(kLibs + "pumps/symbollib.js"), "lib()");
  EXPECT_EQ(root.read(kLibs + "pumps/img/a.svg"), "<svg/>");
  EXPECT_EQ(FileRes_Get(i)->SymbolLibStatus, FILERES_SYMLIB_UNPACKED);
  EXPECT_FALSE(root.exists(kLibs + "tempDir.abc123"));
  EXPECT_FALSE(root.exists(kLibs + "orphan"));
  EXPECT_EQ(log.Count("Symbol directory"), 1);

  // Deleting the library leaves its folder to the next sweep.
  EXPECT_EQ(FileRes_Delete(i), 0);
  EXPECT_TRUE(fileRes_RunUpdatePassForTest());
  EXPECT_FALSE(root.exists(kLibs + "pumps"));
}

// A library without its script, and one that tries to write outside its folder, both fail and
// leave nothing behind; while the folder is missing the periodic check asks again.
TEST_F(Up, BadLibrariesFailAndAreRetried) {
  int plain = Upload(FILERES_TYPE_SYMBOLLIB, "plain.tar.gz", Tar({{"readme.txt", "no library"}}));
  int hostile = Upload(FILERES_TYPE_SYMBOLLIB, "hostile.tar.gz",
                       Tar({{"symbollib.js", "x"}, {"../../../../../../evil.txt", "evil"}}));
  ASSERT_GT(plain, 0);
  ASSERT_GT(hostile, 0);

  EXPECT_TRUE(fileRes_RunUpdatePassForTest());
  for (int i : {plain, hostile}) EXPECT_EQ(FileRes_Get(i)->SymbolLibStatus, FILERES_SYMLIB_FAILED);
  EXPECT_EQ(log.Count("does not contain any symbol library"), 1);
  EXPECT_FALSE(root.exists(kLibs + "plain"));
  EXPECT_FALSE(root.exists(kLibs + "hostile"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root.path(kLibs))) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"hostile.tar.gz", "plain.tar.gz"}));
  EXPECT_EQ(FilesOutside(kFiles), std::vector<std::string>{});

  FileRes_UpdateSymbolLibs();
  EXPECT_EQ(FileRes_Get(plain)->SymbolLibStatus, FILERES_SYMLIB_PENDING);
}

// The thread itself: started by the post-initialisation under a running watchdog, woken by the
// periodic check, stopped by a request that wakes its wait.
TEST_F(Up, ThreadUnpacksAndStopsOnRequest) {
  root.write("/dev/watchdog", "");
  std::filesystem::create_directories(root.path(fileRes_GetBaseDir(FILERES_TYPE_BACKUP)));
  struct App {  // stands in for the program the watchdog would end
    pid_t pid = fork();
    App() {
      if (pid == 0) {
        pause();
        _exit(0);
      }
    }
    ~App() {
      FileRes_StopUpdateThread(nullptr);
      WatchDog_Stop();
      WatchDog_ResetForTest();
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } app;
  ASSERT_GT(app.pid, 0);
  WatchDog_ResetForTest();
  ASSERT_EQ(WatchDog_Run(app.pid), 0);

  log.Clear();
  ASSERT_EQ(fileRes_PostInit(), 0);
  EXPECT_EQ(FileRes_IsUpdateThreadRunning(), 1);
  int i = Upload(FILERES_TYPE_SYMBOLLIB, "valves.tar.gz", Tar({{"symbollib.js", "lib()"}}));
  ASSERT_GT(i, 0);
  FileRes_UpdateSymbolLibs();
  for (int n = 0; n < 500 && FileRes_Get(i)->SymbolLibStatus != FILERES_SYMLIB_UNPACKED; n++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(root.read(kLibs + "valves/symbollib.js"), "lib()");

  // The thread waits up to 10 s at a time; a stop request must not wait for that.
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(FileRes_StopUpdateThread(nullptr), 0);
  WaitThreadGone();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(FileRes_IsUpdateThreadRunning(), 0);
  EXPECT_EQ(log.Count("Thread stopped!"), 1);
  EXPECT_EQ(log.Count("Registering watchdog 'fileres_upd'"), 1);
}

// Archives in the backup folder without a row get one at start; names that cannot be rows are
// passed over, and a second rescan adds nothing.
TEST_F(Up, BackupRescanAddsArchivesWithoutRows) {
  const std::string dir = fileRes_GetBaseDir(FILERES_TYPE_BACKUP);
  root.write(dir + "weekly.tar.gz", ArchiveWithTrailer("Weekly backup"));
  root.write(dir + "broken.tar.gz", ArchiveWithTrailer("Tampered", 1));
  root.write(dir + std::string(40, 'l') + ".tar.gz", ArchiveWithTrailer("long"));
  root.write(dir + "notes.txt", "x");
  Start();
  EXPECT_EQ(rows("SELECT i, Name, Type, FileName, Status, Description FROM FILERES ORDER BY i"),
            "1|broken|4|broken.tar.gz|1|;2|weekly|4|weekly.tar.gz|1|Weekly backup;");
  EXPECT_STREQ(FileRes_Get(2)->Description, "Weekly backup");
  EXPECT_EQ(log.Count("but name is too long"), 1);
  EXPECT_EQ(FileRes_ReCreateBackupFileRes(), 0);
  EXPECT_EQ(fileRes_ReCreateFileResType(FILERES_TYPE_IMAGE, 1), -1);
}

TEST_F(Up, DescriptionTrailer) {
  char text[64];
  const std::string path = root.path("/d.tar.gz");
  struct {
    std::string content;
    const char* description;
  } cases[] = {
      {ArchiveWithTrailer("Plant A"), "Plant A"},
      {ArchiveWithTrailer(""), ""},
      {ArchiveWithTrailer("Plant A", 1), ""},
      {std::string(2304, 'x'), ""},
      {"short", ""},
  };
  for (const auto& c : cases) {
    root.write("/d.tar.gz", c.content);
    EXPECT_EQ(fileRes_ReadFileResDescFromBackupfile(path.c_str(), text, sizeof text), 0);
    EXPECT_STREQ(text, c.description);
  }
  // Too long for the buffer: cut, and then its CRC no longer matches.
  root.write("/d.tar.gz", ArchiveWithTrailer(std::string(100, 'd')));
  EXPECT_EQ(fileRes_ReadFileResDescFromBackupfile(path.c_str(), text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(fileRes_ReadFileResDescFromBackupfile(root.path("/none").c_str(), text, sizeof text), -1);
}

// Files no row names go; a packet's manifest and files of rows stay; only the applications
// folder is walked into, and its emptied folders go.
TEST_F(Up, StrayFilesAreRemoved) {
  int app = Upload(FILERES_TYPE_GRAPH, "Top/Sub/main.ugp");
  int packet = Upload(FILERES_TYPE_EXPMODPACKET, "io8.tar.gz");
  int image = Upload(FILERES_TYPE_IMAGE, "pic.png");
  ASSERT_GT(app, 0);
  ASSERT_GT(packet, 0);
  ASSERT_GT(image, 0);
  const std::string apps = fileRes_GetBaseDir(0), images = fileRes_GetBaseDir(2), packets = fileRes_GetBaseDir(12);
  root.write(apps + "Top/Sub/old.ups", "stray");
  root.write(apps + "Gone/Deeper/old.ups", "stray");
  root.write(packets + "io8.json", "manifest");
  root.write(packets + "io9.json", "stray manifest");
  root.write(images + "stray.png", "stray");
  root.write(images + "nested/kept.png", "not walked into");

  EXPECT_EQ(FileRes_RemoveStrayFiles(), 0);
  EXPECT_TRUE(root.exists(apps + "Top/Sub/main.ugp"));
  EXPECT_FALSE(root.exists(apps + "Top/Sub/old.ups"));
  EXPECT_FALSE(root.exists(apps + "Gone"));
  EXPECT_TRUE(root.exists(packets + "io8.json"));
  EXPECT_TRUE(root.exists(packets + "io8.tar.gz"));
  EXPECT_FALSE(root.exists(packets + "io9.json"));
  EXPECT_FALSE(root.exists(images + "stray.png"));
  EXPECT_TRUE(root.exists(images + "pic.png"));
  EXPECT_TRUE(root.exists(images + "nested/kept.png"));
  EXPECT_EQ(fileRes_RemoveStrayFilesForType(FILERES_TYPE_GRAPH, 1), 0);
}

}  // namespace
