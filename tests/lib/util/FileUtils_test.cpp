/*
 * Tests the file helpers against a test root: path splitting, existence and metadata queries, and
 * copies and moves through a temporary name ending in _tmp. It also covers removal that deletes
 * links instead of following them, directory creation, whole-file text reads and writes, exclusive
 * creation, and an fopen wrapper that accepts only certain modes. The rest covers process lookup
 * from stat files, a command runner, 7za archives and the backup card's mount check. Copies, moves
 * and path creation return 0 on success, 1 on failure and 2 when the disk is full, leaving no
 * temporary file behind. The fixture sets the creation mask to 077, so the 0644 and 0755 modes
 * seen afterwards are set by the code itself.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "CmdRunner.h"
#include "FileUtils.h"
#include "SDCard.h"
#include "TestRoot.h"

namespace {
// Files below the test root; absolute paths as the callers of the module pass them.
class FileUtilsTest : public ::testing::Test {
 protected:
  TestRoot root;
  mode_t oldMask = umask(077);  // explicit modes must not depend on the creation mask
  void TearDown() override { umask(oldMask); }
  // Maps an absolute name into the test root.
  std::string p(const std::string& abs) const { return root.path(abs); }
  // The 07777 mask drops the file-type bits, leaving the permission, setuid, setgid and sticky
  // bits.
  mode_t perms(const std::string& abs) const { return FileUtils_GetMode(p(abs).c_str()) & 07777; }
  void setMtime(const std::string& abs, time_t t) const {
    // Access and modification times are both set to t.
    utimbuf u{t, t};
    ASSERT_EQ(utime(p(abs).c_str(), &u), 0);
  }
};

// Calls a path splitter with a 64-byte buffer, though size may claim less room than that. Any
// nonzero return becomes "<1>" so the tables can list failures.
std::string part(int (*fn)(const char*, char*, size_t), const char* path, size_t size = 64) {
  char out[64] = "unchanged";
  return fn(path, out, size) == 0 ? std::string(out) : "<1>";
}
}  // namespace

TEST(FileUtilsPaths, PartsOfPaths) {
  // Expected directory, file name and last component, with "<1>" for a failed call. A trailing
  // slash gives an empty file name while the last component skips the slash, and a top-level name
  // has an empty directory.
  struct Case {
    const char* path;
    const char* dir;
    const char* file;
    const char* last;
  } cases[] = {
      {"/a/b/c.txt", "/a/b", "c.txt", "c.txt"},
      {"a/b/", "a/b", "", "b"},
      {"/x", "", "x", "x"},
      {"name", "<1>", "<1>", "name"},
      {"/", "", "", ""},
      {"x", "<1>", "<1>", ""},
      {nullptr, "<1>", "<1>", "<1>"},
  };
  for (const auto& c : cases) {
    const char* n = c.path ? c.path : "(null)";
    EXPECT_EQ(part(FileUtils_GetDirName, c.path), c.dir) << n;
    EXPECT_EQ(part(FileUtils_GetFileName, c.path), c.file) << n;
    EXPECT_EQ(part(FileUtils_GetLastPathComponent, c.path), c.last) << n;
  }
  // "/abc" needs 5 bytes with its terminator, one more than the 4 claimed.
  EXPECT_EQ(part(FileUtils_GetDirName, "/abc/def", 4), "<1>");  // no room
  EXPECT_EQ(FileUtils_EndsWith("file.tar.gz", ".gz"), 1);
  // An empty suffix matches anything, a suffix longer than the string matches nothing, and a null
  // string gives 0.
  EXPECT_EQ(FileUtils_EndsWith("file", ""), 1);
  EXPECT_EQ(FileUtils_EndsWith("gz", ".gz"), 0);
  EXPECT_EQ(FileUtils_EndsWith(nullptr, ""), 0);
}

TEST_F(FileUtilsTest, TestsOfFiles) {
  root.write("/d/f", "12345");
  EXPECT_EQ(FileUtils_FileExists(p("/d/f").c_str()), 1);
  // FileExists is true for directories as well.
  EXPECT_EQ(FileUtils_FileExists(p("/d").c_str()), 1);
  EXPECT_EQ(FileUtils_DirExists(p("/d/f").c_str()), 0);
  EXPECT_EQ(FileUtils_DirExists(p("/d").c_str()), 1);
  EXPECT_EQ(FileUtils_GetSize(p("/d/f").c_str()), 5);
  // A missing file reads as size 0, mode 0 and time 0 rather than as an error.
  EXPECT_EQ(FileUtils_GetSize(p("/d/none").c_str()), 0);
  EXPECT_EQ(FileUtils_GetMode(p("/d/none").c_str()), 0u);
  EXPECT_EQ(FileUtils_GetModTime(p("/d/none").c_str()).tv_sec, 0);
  setMtime("/d/f", 1234567);
  EXPECT_EQ(FileUtils_GetModTime(p("/d/f").c_str()).tv_sec, 1234567);
  // The one file gives 1, so . and .. are not counted; a missing folder gives -1.
  EXPECT_EQ(FileUtils_CountEntries(p("/d").c_str()), 1);
  EXPECT_EQ(FileUtils_CountEntries(p("/none").c_str()), -1);
  errno = 0;
  // Null names fail, and FileExists and DirExists each leave a different errno.
  EXPECT_EQ(FileUtils_FileExists(nullptr), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(FileUtils_DirExists(nullptr), 0);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(FileUtils_SyncFileAndDir(p("/d/f").c_str()), 0);
  // Syncing needs the file itself: a missing file or a missing parent folder gives -1.
  EXPECT_EQ(FileUtils_SyncFileAndDir(p("/d/none").c_str()), -1);
  EXPECT_EQ(FileUtils_SyncDir(p("/none/f").c_str()), -1);
}

TEST_F(FileUtilsTest, CopyOverwriteRulesModesAndMissingDirectories) {
  root.write("/src", "new");
  root.write("/dst", "old");
  chmod(p("/src").c_str(), 0700);
  // copyFile takes the destination first; with flag 0 an existing destination stays and the result
  // is 1.
  EXPECT_EQ(copyFile(p("/dst").c_str(), p("/src").c_str(), 0), 1);
  EXPECT_EQ(copyFile(p("/dst").c_str(), p("/src").c_str(), 2), 1);  // only exactly 1 overwrites
  EXPECT_EQ(root.read("/dst"), "old");
  EXPECT_EQ(copyFile(p("/dst").c_str(), p("/src").c_str(), 1), 0);
  EXPECT_EQ(root.read("/dst"), "new");
  // The copy is 0644, whatever the source's 0700 and the 077 mask would give.
  EXPECT_EQ(perms("/dst"), 0644u);
  EXPECT_EQ(perms("/src"), 0700u);

  // Missing parent folders of the destination are made, each 0755.
  EXPECT_EQ(copyFile(p("/x/y/dst").c_str(), p("/src").c_str(), 0), 0);
  EXPECT_EQ(root.read("/x/y/dst"), "new");
  EXPECT_EQ(perms("/x"), 0755u);
  EXPECT_EQ(perms("/x/y"), 0755u);

  // Failures leave neither a destination nor a temporary file.
  EXPECT_EQ(copyFile(p("/d2").c_str(), p("/missing").c_str(), 0), 1);
  EXPECT_EQ(copyFile(p("/d2").c_str(), p("/x").c_str(), 0), 1);  // a directory cannot be read
  EXPECT_FALSE(root.exists("/d2"));
  EXPECT_FALSE(root.exists("/d2_tmp"));
  // A link planted under the temporary name is not written through.
  root.write("/victim", "keep");
  ASSERT_EQ(symlink(p("/victim").c_str(), p("/d3_tmp").c_str()), 0);
  EXPECT_EQ(copyFile(p("/d3").c_str(), p("/src").c_str(), 0), 1);
  EXPECT_EQ(root.read("/victim"), "keep");
  // A destination name this long is refused with 1, even with overwrite set.
  EXPECT_EQ(copyFile(p("/" + std::string(2043, 'a')).c_str(), p("/src").c_str(), 1), 1);
}

TEST_F(FileUtilsTest, MoveAndCopyKeepTimes) {
  root.write("/a", "data");
  setMtime("/a", 1000000000);
  root.write("/b", "other");
  // Unlike copyFile, CopyOverwrite takes the source first; in the second call, 1 copies the
  // source's modification time as well.
  EXPECT_EQ(FileUtils_CopyOverwrite(p("/a").c_str(), p("/b").c_str(), 0x100), 0);  // low byte 0: new time
  EXPECT_NE(FileUtils_GetModTime(p("/b").c_str()).tv_sec, 1000000000);
  EXPECT_EQ(FileUtils_CopyOverwrite(p("/a").c_str(), p("/b").c_str(), 1), 0);
  EXPECT_EQ(FileUtils_GetModTime(p("/b").c_str()).tv_sec, 1000000000);

  EXPECT_EQ(FileUtils_MoveFile(p("/a").c_str(), p("/b").c_str()), 0);  // replaces the destination
  EXPECT_FALSE(root.exists("/a"));
  EXPECT_EQ(root.read("/b"), "data");
  EXPECT_EQ(FileUtils_GetModTime(p("/b").c_str()).tv_sec, 1000000000);
  // A missing source gives 1 and creates nothing at the destination.
  EXPECT_EQ(FileUtils_MoveFile(p("/a").c_str(), p("/c").c_str()), 1);
  EXPECT_FALSE(root.exists("/c"));
  EXPECT_EQ(FileUtils_Rename(p("/b").c_str(), p("/c").c_str()), 0);
  // The second rename fails because /b is already gone.
  EXPECT_EQ(FileUtils_Rename(p("/b").c_str(), p("/c").c_str()), 1);
  // Copying times from a missing file fails with 1.
  EXPECT_EQ(FileUtils_PreservTimes(p("/none").c_str(), p("/c").c_str()), 1);
}

// Moving a file that must be a regular one: a failure leaves the old destination and the source
// as they were, and a link, pipe or folder under the source name is refused, not followed.
TEST_F(FileUtilsTest, RegularFileMovesKeepTheOldFileAndRefuseOtherSources) {
  root.write("/src", "new");
  setMtime("/src", 1000000000);
  root.write("/dst", "old");
  ASSERT_EQ(mkdir(p("/dst_tmp").c_str(), 0755), 0);  // the temporary name is taken
  // With the temporary name taken, the replacement fails and both files keep their content.
  EXPECT_EQ(FileUtils_ReplaceWithRegularFile(p("/src").c_str(), p("/dst").c_str()), 1);
  EXPECT_EQ(root.read("/dst"), "old");
  EXPECT_EQ(root.read("/src"), "new");
  ASSERT_EQ(rmdir(p("/dst_tmp").c_str()), 0);
  // Once the name is free, the move succeeds: content, modification time and mode 0644 arrive, and
  // neither the source nor the temporary name remains.
  EXPECT_EQ(FileUtils_ReplaceWithRegularFile(p("/src").c_str(), p("/dst").c_str()), 0);
  EXPECT_EQ(root.read("/dst"), "new");
  EXPECT_EQ(FileUtils_GetModTime(p("/dst").c_str()).tv_sec, 1000000000);
  EXPECT_EQ(perms("/dst"), 0644u);
  EXPECT_FALSE(root.exists("/src"));
  EXPECT_FALSE(root.exists("/dst_tmp"));

  root.write("/secret", "keep");
  ASSERT_EQ(symlink(p("/secret").c_str(), p("/link").c_str()), 0);
  ASSERT_EQ(mkfifo(p("/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(p("/dir").c_str(), 0755), 0);
  // Each non-regular or missing source is refused by both calls, and nothing appears at /moved.
  for (const char* source : {"/link", "/fifo", "/dir", "/missing"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(FileUtils_ReplaceWithRegularFile(p(source).c_str(), p("/dst").c_str()), 1);
    EXPECT_EQ(FileUtils_RenameRegularFile(p(source).c_str(), p("/moved").c_str()), 1);
    EXPECT_FALSE(root.exists("/moved"));
  }
  EXPECT_EQ(root.read("/dst"), "new");
  EXPECT_EQ(root.read("/secret"), "keep");
  EXPECT_EQ(root.read("/link"), "keep");  // the link itself is still where it was

  EXPECT_EQ(FileUtils_RenameRegularFile(p("/dst").c_str(), p("/moved").c_str()), 0);
  EXPECT_EQ(root.read("/moved"), "new");
  EXPECT_FALSE(root.exists("/dst"));
}

// Links inside a folder being emptied or removed go as links; what they point at stays.
TEST_F(FileUtilsTest, LinksAreRemovedNotFollowed) {
  root.write("/outside/secret", "keep");
  chmod(p("/outside/secret").c_str(), 0600);
  root.write("/outside/dir/f", "keep");
  for (const char* d : {"/work", "/tree"}) {
    root.write(std::string(d) + "/file", "x");
    root.write(std::string(d) + "/sub/deeper/f", "x");
    ASSERT_EQ(symlink(p("/outside/secret").c_str(), p(std::string(d) + "/link").c_str()), 0);
    ASSERT_EQ(symlink(p("/outside/dir").c_str(), p(std::string(d) + "/sub/dirlink").c_str()), 0);
  }
  // A trailing slash is accepted. Links inside are removed as entries, including a nested one that
  // points at a folder.
  EXPECT_EQ(FileUtils_EmptyDirectory((p("/work") + "/").c_str()), 0);
  EXPECT_EQ(FileUtils_CountEntries(p("/work").c_str()), 0);
  EXPECT_EQ(FileUtils_EmptyDirectory(p("/work").c_str()), 0);  // already empty
  // remove_directory deletes the whole tree, links and nested folders included.
  EXPECT_EQ(remove_directory(p("/tree").c_str()), 0);
  EXPECT_FALSE(root.exists("/tree"));

  ASSERT_EQ(symlink(p("/outside/secret").c_str(), p("/single").c_str()), 0);
  // RemoveFile on a link removes the link only.
  EXPECT_EQ(FileUtils_RemoveFile(p("/single").c_str()), 0);
  EXPECT_FALSE(root.exists("/single"));
  // The top of a tree may not be a link either.
  ASSERT_EQ(symlink(p("/outside/dir").c_str(), p("/treelink").c_str()), 0);
  // The failure value here is -1, unlike the 1 of the other removal calls.
  EXPECT_EQ(remove_directory(p("/treelink").c_str()), -1);

  EXPECT_EQ(root.read("/outside/secret"), "keep");
  // The target keeps its mode as well as its content.
  EXPECT_EQ(perms("/outside/secret"), 0600u);
  EXPECT_EQ(root.read("/outside/dir/f"), "keep");
}

TEST_F(FileUtilsTest, RemovingFilesAndDirectories) {
  root.write("/ro", "x");
  chmod(p("/ro").c_str(), 0400);
  // A read-only file is still removed, since unlinking depends on the folder's permissions, not
  // the file's.
  EXPECT_EQ(FileUtils_RemoveFile(p("/ro").c_str()), 0);
  // A second removal of the same name, or a null name, gives 1.
  EXPECT_EQ(FileUtils_RemoveFile(p("/ro").c_str()), 1);
  EXPECT_EQ(FileUtils_RemoveFile(nullptr), 1);
  root.write("/full/f", "x");
  chmod(p("/full").c_str(), 0751);
  // A directory is refused by RemoveFile.
  EXPECT_EQ(FileUtils_RemoveFile(p("/full").c_str()), 1);
  EXPECT_EQ(perms("/full"), 0751u);  // a refused directory keeps its mode
  // RemoveEmptyDir refuses a folder that still holds a file.
  EXPECT_EQ(FileUtils_RemoveEmptyDir(p("/full").c_str()), 1);

  // Parents that became empty go, up to (not including) the stop folder.
  root.write("/x/files/a/b/f.txt", "x");
  root.write("/x/files/keep/g", "x");
  // The stop folder comes first, then the file; b and then a became empty and are removed.
  EXPECT_EQ(FileUtils_RemoveFileAndEmptyParents(p("/x/files").c_str(), p("/x/files/a/b/f.txt").c_str()), 0);
  EXPECT_FALSE(root.exists("/x/files/a"));
  EXPECT_TRUE(root.exists("/x/files/keep"));
  EXPECT_EQ(FileUtils_RemoveFile(p("/x/files/keep/g").c_str()), 0);
  root.write("/x/files/c/h", "x");
  // A trailing slash on the stop folder is accepted.
  EXPECT_EQ(FileUtils_RemoveFileAndEmptyParents(p("/x/files/").c_str(), p("/x/files/c/h").c_str()), 0);
  EXPECT_TRUE(root.exists("/x/files/keep"));  // the parent of "c" was not empty
  EXPECT_FALSE(root.exists("/x/files/c"));
  // A missing file gives 1.
  EXPECT_EQ(FileUtils_RemoveFileAndEmptyParents(p("/x").c_str(), p("/x/none").c_str()), 1);

  root.write("/base/sub/deep/f", "x");
  // RemoveSubDir removes the named child of base with everything under it; repeating it, or giving
  // a missing base, gives 1.
  EXPECT_EQ(FileUtils_RemoveSubDir(p("/base").c_str(), "sub"), 0);
  EXPECT_FALSE(root.exists("/base/sub"));
  EXPECT_EQ(FileUtils_RemoveSubDir(p("/base").c_str(), "sub"), 1);
  EXPECT_EQ(FileUtils_RemoveSubDir(p("/nobase").c_str(), "sub"), 1);
}

TEST_F(FileUtilsTest, MakePathAndParents) {
  char cwd[1024];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // Relative names resolve against the working folder, so the test moves into the root and back.
  ASSERT_EQ(chdir(root.dir().c_str()), 0);
  EXPECT_EQ(FileUtils_MakePath("a/b/c/"), 0);
  // Making a path that already exists succeeds.
  EXPECT_EQ(FileUtils_MakePath("a/b/c/"), 0);
  // A bare name has no parent folder to make, which gives 1.
  EXPECT_EQ(FileUtils_MakeParentDirs("bare.txt"), 1);
  EXPECT_EQ(chdir(cwd), 0);
  // 0755 despite the 077 mask.
  EXPECT_EQ(perms("/a/b/c"), 0755u);

  root.write("/file", "x");
  EXPECT_EQ(FileUtils_MakePath(p("/file/sub").c_str()), 1);  // a level is a file
  EXPECT_EQ(FileUtils_MakeParentDirs(p("/file/sub/x").c_str()), 0);  // only a full disk counts
  EXPECT_EQ(FileUtils_MakeParentDirs(p("/m/n/f").c_str()), 0);
  EXPECT_TRUE(FileUtils_DirExists(p("/m/n").c_str()));
  // An empty path and a 2048-character one are both refused.
  EXPECT_EQ(FileUtils_MakePath(""), 1);
  EXPECT_EQ(FileUtils_MakePath(std::string(2048, 'a').c_str()), 1);
}

TEST_F(FileUtilsTest, ReadWholeText) {
  root.write("/ten", "0123456789");
  // A bound Unix socket leaves an entry in the root that exists but cannot be opened as a file.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p("/sock").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A 10-byte file needs 11 bytes of room because of its terminator. With 10 the read fails, and
  // on any failure the buffer holds "".
  struct Case {
    const char* path;
    size_t size;
    int rc;
    const char* text;
  } cases[] = {
      {"/ten", 10, 1, ""}, {"/ten", 11, 0, "0123456789"}, {"/none", 64, 1, ""},
      {"/sock", 64, 1, ""},  // exists but cannot be opened
      {"/", 64, 1, ""},      // a directory cannot be read
  };
  for (const auto& c : cases) {
    // Prefilled, so each case shows whether the buffer is emptied.
    char buf[64] = "garbage";
    EXPECT_EQ(FileUtils_ReadText(p(c.path).c_str(), buf, c.size), c.rc) << c.path << " " << c.size;
    EXPECT_STREQ(buf, c.text) << c.path << " " << c.size;
  }
  close(sock);
}

TEST_F(FileUtilsTest, WriteTextReplacesAndSkipsUnchanged) {
  EXPECT_EQ(FileUtils_WriteText(p("/t").c_str(), "hello"), 0);
  EXPECT_EQ(root.read("/t"), "hello");
  EXPECT_EQ(perms("/t"), 0644u);
  EXPECT_FALSE(root.exists("/t_tmp"));
  setMtime("/t", 1000000000);
  // Writing the same text leaves the file alone, so the old modification time survives.
  EXPECT_EQ(FileUtils_WriteTextIfChanged(p("/t").c_str(), "hello"), 0);
  EXPECT_EQ(FileUtils_GetModTime(p("/t").c_str()).tv_sec, 1000000000);
  // Shorter, longer and empty texts are all written.
  for (const char* text : {"hell", "hello!", ""}) {
    EXPECT_EQ(FileUtils_WriteTextIfChanged(p("/t").c_str(), text), 0);
    EXPECT_EQ(root.read("/t"), text);
  }
  // A missing folder is not made here, and the write fails with 1.
  EXPECT_EQ(FileUtils_WriteText(p("/nodir/t").c_str(), "x"), 1);
}

// Whatever another user put at the name in a shared folder is replaced, never written through;
// what cannot be replaced is a clean failure.
TEST_F(FileUtilsTest, CreateExclusiveNeverWritesThroughWhatStandsAtTheName) {
  struct Case {
    const char* what;
    // Puts something at name, possibly pointing at victim, and returns 0 on success.
    int (*plant)(const char* victim, const char* name);
  };
  const Case cases[] = {
      {"nothing", [](const char*, const char*) { return 0; }},
      {"link to a file", [](const char* v, const char* n) { return symlink(v, n); }},
      {"link to a missing file", [](const char* v, const char* n) -> int { return unlink(v) || symlink(v, n); }},
      {"second name of a file", [](const char* v, const char* n) { return link(v, n); }},
      {"fifo", [](const char*, const char* n) { return mkfifo(n, 0666); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root.write("/other/victim", "keep");
    // Clears the previous round's file; writing .keep makes sure the shared folder exists.
    unlink(p("/shared/flag").c_str());
    root.write("/shared/.keep", "");
    ASSERT_EQ(c.plant(p("/other/victim").c_str(), p("/shared/flag").c_str()), 0);
    bool victimExisted = root.exists("/other/victim");
    // In every case the result is a fresh regular file with mode 0644, and the victim stays as it
    // was, present or absent.
    int fd = FileUtils_CreateExclusive(p("/shared/flag").c_str(), 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "1", 1), 1);
    close(fd);
    EXPECT_EQ(root.read("/shared/flag"), "1");
    EXPECT_TRUE(S_ISREG(FileUtils_GetMode(p("/shared/flag").c_str())));
    EXPECT_EQ(perms("/shared/flag"), 0644u);
    EXPECT_EQ(root.exists("/other/victim"), victimExisted);
    if (victimExisted) {
      EXPECT_EQ(root.read("/other/victim"), "keep");
    }
  }
  // A folder at the name stays, and the create fails.
  unlink(p("/shared/flag").c_str());
  root.write("/shared/flag/inside", "x");
  // -1 is the failure value here, and the folder's content stays.
  EXPECT_EQ(FileUtils_CreateExclusive(p("/shared/flag").c_str(), 0644), -1);
  EXPECT_EQ(root.read("/shared/flag/inside"), "x");
  EXPECT_EQ(FileUtils_CreateExclusive(nullptr, 0644), -1);
}

TEST_F(FileUtilsTest, FOpenModes) {
  // Each of these mode strings is refused with null, the binary forms included.
  for (const char* bad : {"", "rb", "w++", "x", "r+b"}) EXPECT_EQ(FileUtils_FOpen(p("/f").c_str(), bad), nullptr) << bad;
  // Opening a missing file for reading fails without creating it.
  EXPECT_EQ(FileUtils_FOpen(p("/f").c_str(), "r"), nullptr);
  EXPECT_FALSE(root.exists("/f"));
  FILE* f = FileUtils_FOpen(p("/f").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("one\n", f);
  fclose(f);
  // "w" created the file with mode 0644.
  EXPECT_EQ(perms("/f"), 0644u);
  // "a+" appends after the existing line.
  f = FileUtils_FOpen(p("/f").c_str(), "a+");
  ASSERT_NE(f, nullptr);
  fputs("two\n", f);
  fclose(f);
  EXPECT_EQ(root.read("/f"), "one\ntwo\n");
  f = FileUtils_FOpen(p("/f").c_str(), "r+");
  ASSERT_NE(f, nullptr);
  char line[16] = {};
  EXPECT_TRUE(fgets(line, sizeof line, f));
  EXPECT_STREQ(line, "one\n");
  fclose(f);
  // "w+" truncates the file.
  f = FileUtils_FOpen(p("/f").c_str(), "w+");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(root.read("/f"), "");
}

TEST_F(FileUtilsTest, FindProcessByNameReadsStatFiles) {
  EXPECT_EQ(FileUtils_FindProcessByName("torvane_main"), -1);  // no /proc
  root.write("/proc/cpuinfo", "not a process");
  // Each stat file begins with the pid and the name in parentheses; cpuinfo, not being a number,
  // is skipped.
  root.write("/proc/12/stat", "12 (lighttpd) S 1 12 12 0");
  root.write("/proc/345/stat", "345 (torvane_main) R 1 345 345 0");
  EXPECT_EQ(FileUtils_FindProcessByName("torvane_main"), 345);
  // The name must match whole; a prefix gives 0, meaning not found.
  EXPECT_EQ(FileUtils_FindProcessByName("torvane"), 0);
  EXPECT_EQ(FileUtils_FindProcessByName(nullptr), -1);
  // Once a stat file without those fields is present, the search reports -1 instead of 0.
  root.write("/proc/7/stat", "garbage");
  EXPECT_EQ(FileUtils_FindProcessByName("nothing"), -1);
  EXPECT_GT(FileUtils_GetTid(), 0);
}

TEST(FileUtilsProcess, PopenReadLineStaysInsideTheRoot) {
  TestRoot root(true);
  char buf[16] = "unchanged";
  // Only the first line is kept, newline included.
  EXPECT_EQ(FileUtils_PopenReadLine("echo first; echo second", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "first\n");
  // With 8 bytes of room, 7 characters and the terminator fit.
  EXPECT_EQ(FileUtils_PopenReadLine("echo a-very-long-line", buf, 8), 0);
  EXPECT_STREQ(buf, "a-very-");
  // No output leaves an empty string.
  EXPECT_EQ(FileUtils_PopenReadLine("true", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  // The command's exit status is returned, here 3.
  EXPECT_EQ(FileUtils_PopenReadLine("exit 3", buf, sizeof buf), 3);
  // The line's commands come from the root's programs: the recording fake, not the host's.
  EXPECT_EQ(FileUtils_PopenReadLine("reboot now", buf, sizeof buf), 0);
  EXPECT_EQ(root.fakeLog(), "reboot now\n");
}

namespace {
// Mounts a tiny file system of its own over a folder, in a mount namespace of this process.
class TinyDisk {
 public:
  explicit TinyDisk(const std::string& dir) : dir_(dir) {
    // A private mount namespace with / made recursively private keeps the tmpfs mount from
    // reaching the rest of the system. If either step fails, mounted_ stays false and the test is
    // skipped.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    // 64 KiB and 8 inodes are small enough that a 200 KiB copy or ten nested folders run out of
    // room.
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,nr_inodes=8") == 0;
  }
  ~TinyDisk() {
    // MNT_DETACH unmounts even if something below the folder is still in use.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};
}  // namespace

TEST_F(FileUtilsTest, FullDiskGivesTwoAndLeavesNoTemporaryFile) {
  // The source lives outside the small disk, and .keep creates the folder that the mount goes on.
  root.write("/big", std::string(200 * 1024, 'x'));
  root.write("/disk/.keep", "");
  TinyDisk disk(p("/disk"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system was refused";
  errno = 0;
  // 200 KiB does not fit into 64 KiB: the result is 2 with errno ENOSPC, and neither the
  // destination nor its _tmp name remains.
  EXPECT_EQ(copyFile(p("/disk/copy").c_str(), p("/big").c_str(), 0), 2);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(root.exists("/disk/copy"));
  EXPECT_FALSE(root.exists("/disk/copy_tmp"));
  // CopyPreserve takes the source first and also reports 2, leaving the small disk empty.
  EXPECT_EQ(FileUtils_CopyPreserve(p("/big").c_str(), p("/disk/copy").c_str()), 2);
  EXPECT_EQ(FileUtils_CountEntries(p("/disk").c_str()), 0);
  // A replacement that does not fit leaves the file it was to replace.
  root.write("/disk/kept", "old");
  EXPECT_EQ(FileUtils_ReplaceWithRegularFile(p("/big").c_str(), p("/disk/kept").c_str()), 2);
  EXPECT_EQ(root.read("/disk/kept"), "old");
  EXPECT_TRUE(root.exists("/big"));
  EXPECT_FALSE(root.exists("/disk/kept_tmp"));
  ASSERT_EQ(unlink(p("/disk/kept").c_str()), 0);
  // Out of entries: making folders reports the full disk too.
  EXPECT_EQ(FileUtils_MakePath(p("/disk/a/b/c/d/e/f/g/h/i/j").c_str()), 2);
  EXPECT_EQ(FileUtils_MakeParentDirs(p("/disk/k/l/m/n/o/p/q/r/s/t/f").c_str()), 2);
}

TEST(FileUtils7z, EncryptedArchiveRoundTripKeepsPasswordOffTheCommandLine) {
  TestRoot root(true);
  char linked[512], real[PATH_MAX];
  // Finds the root's 7za link and the real program it resolves to.
  ASSERT_EQ(CmdRunner_Resolve("7za", linked, sizeof linked), 0) << "7za is missing";
  ASSERT_TRUE(realpath(linked, real));
  // A wrapper that records its arguments, then runs the real tool (the root's link goes first,
  // so that writing the wrapper cannot reach the host's tool).
  ASSERT_EQ(unlink(linked), 0);
  // The wrapper appends its arguments to a file in the root, then runs the real tool with them.
  root.write("/bin/7za", "#!/bin/sh\necho \"$@\" >> \"" + root.path("/tmp/7za-args") + "\"\nexec " + real + " \"$@\"\n");
  chmod(root.path("/bin/7za").c_str(), 0755);
  root.write("/data/in/a.txt", "alpha");
  root.write("/data/in/sub/b.txt", "beta");
  std::string archive = root.path("/data/out.7z"), out = root.path("/data/x");
  // The password holds a space, a semicolon and $( ), and must still round-trip.
  const char* pw = "s3cret pass;$(x)";

  // A one-character password is refused with 1.
  EXPECT_EQ(FileUtils_Create7zArchive(root.path("/data/in").c_str(), archive.c_str(), "p", 1), 1);
  EXPECT_FALSE(root.exists("/tmp/7za-args"));  // refused without running the tool
  ASSERT_EQ(FileUtils_Create7zArchive(root.path("/data/in").c_str(), archive.c_str(), pw, 1), 0);
  // Creating again over an existing archive succeeds.
  ASSERT_EQ(FileUtils_Create7zArchive(root.path("/data/in").c_str(), archive.c_str(), pw, 1), 0);  // replaced
  root.write("/data/x/stale", "old");
  // A wrong password fails with 1, but the output folder has already been emptied.
  EXPECT_EQ(FileUtils_Extract7zArchive(archive.c_str(), out.c_str(), "wrong-password", 1), 1);
  EXPECT_FALSE(root.exists("/data/x/stale"));  // emptied first
  ASSERT_EQ(FileUtils_Extract7zArchive(archive.c_str(), out.c_str(), pw, 1), 0);
  // Extraction keeps the source folder's name, so the files land under x/in.
  EXPECT_EQ(root.read("/data/x/in/a.txt"), "alpha");
  EXPECT_EQ(root.read("/data/x/in/sub/b.txt"), "beta");
  EXPECT_NE(root.read("/tmp/7z.log"), "");

  std::string args = root.read("/tmp/7za-args");
  // The password never shows in the recorded arguments; -p is passed without a value.
  EXPECT_EQ(args.find("s3cret"), std::string::npos) << args;
  EXPECT_NE(args.find("a -t7z -mx0 -mhe=on -y -p -- " + archive), std::string::npos) << args;
  EXPECT_NE(args.find("x -y -o" + out + " -- " + archive), std::string::npos) << args;

  // The tool's log is not written through a link put in its place.
  root.write("/data/victim", "keep");
  unlink(root.path("/tmp/7z.log").c_str());
  ASSERT_EQ(symlink(root.path("/data/victim").c_str(), root.path("/tmp/7z.log").c_str()), 0);
  // The result is not checked; only the victim's content matters.
  FileUtils_Extract7zArchive(archive.c_str(), out.c_str(), pw, 0);
  EXPECT_EQ(root.read("/data/victim"), "keep");
  // Nor through a second name of somebody's file.
  unlink(root.path("/tmp/7z.log").c_str());
  ASSERT_EQ(link(root.path("/data/victim").c_str(), root.path("/tmp/7z.log").c_str()), 0);
  FileUtils_Extract7zArchive(archive.c_str(), out.c_str(), pw, 0);
  EXPECT_EQ(root.read("/data/victim"), "keep");
  // The log name gets fresh content of its own while the victim keeps its old bytes.
  EXPECT_NE(root.read("/tmp/7z.log"), "");
}

TEST(SDCard, MountPointMustMatchExactly) {
  TestRoot root;
  EXPECT_EQ(SDCard_IsMounted(), 0);  // no mounts file
  // /mnt/backup2 and /media/mnt/backup contain the mount point's name but are not it, so the card
  // counts as not mounted.
  root.write("/proc/mounts", "proc /proc proc rw 0 0\n/dev/sda1 /mnt/backup2 vfat rw 0 0\n/dev/x /media/mnt/backup vfat rw 0 0\n");
  root.write("/mnt/backup/.keep", "");
  EXPECT_EQ(SDCard_IsMounted(), 0);
  // Without the mount, an existing folder is not enough: the card reads as not writable, with no
  // free space.
  EXPECT_EQ(SDCard_IsWritable(), 0);
  EXPECT_EQ(SDCard_FreeSpace(), 0);
  root.write("/proc/mounts", "proc /proc proc rw 0 0\n/dev/mmcblk0p1 /mnt/backup vfat rw,relatime 0 0\n");
  EXPECT_EQ(SDCard_IsMounted(), 1);
  EXPECT_EQ(SDCard_IsWritable(), 1);
  // Checking writability leaves no Dummy entry in the mount folder.
  EXPECT_FALSE(root.exists("/mnt/backup/Dummy"));
  EXPECT_GT(SDCard_FreeSpace(), 0);
}
