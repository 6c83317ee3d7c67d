/*
 * Tests the tar module in a scratch folder per test. Archives built from a subdirectory or from
 * explicit item lists are read back with the system tar, bsdtar and gzip, checked with the
 * module's own lookups, and extracted again. The run helper starts those host tools through
 * CmdRunner. Archives with bad entries come from an embedded Python tarfile script, and a
 * size-limited tmpfs drives the out-of-space paths. After each test the fixture checks that the
 * working directory is unchanged, then removes the folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CmdRunner.h"
#include "RootPath.h"
#include "TarUtils.h"

namespace fs = std::filesystem;

namespace {
// Builds a null-terminated argv from args and runs it with a 60 s timeout, capturing output into
// out. When rc is given, the exit code goes there for the caller to judge. Without it, a nonzero
// code fails the test, and the message prints args[1], so every call here passes at least two
// arguments.
std::string run(std::vector<std::string> args, int* rc = nullptr) {
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::string out;
  CmdRunOpts o;
  o.output = &out;
  o.timeoutMs = 60000;
  int r = CmdRunner_Run(argv.data(), &o);
  if (rc)
    *rc = r;
  else
    EXPECT_EQ(r, 0) << args[0] << " " << args[1] << ": " << out;
  return out;
}

// Splits output at newlines. getline drops the empty piece after a final newline, so a listing
// gives no empty last element.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Parent folders are created first, so a test can write a deep path in one call.
void spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// A folder of its own; external tools run from the host (no root prefix: the module takes the
// paths its callers give it).
class TarTest : public ::testing::Test {
 protected:
  // TORVANE_ROOT is cleared and RootPath_Reload is called so the module sees no root prefix. The
  // starting working directory is kept for the check in TearDown.
  void SetUp() override {
    unsetenv("TORVANE_ROOT");
    RootPath_Reload();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable
    // array.
    char tmpl[] = "/tmp/tv.tarXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    cwd = fs::current_path();
  }
  void TearDown() override {
    EXPECT_EQ(fs::current_path(), cwd);  // every operation gives the working directory back
    fs::remove_all(dir);
  }
  // base/archive: files at two depths, an empty folder and a link that is not archived.
  void makeTree() {
    // b.txt is written before a.txt, yet treeOrder lists a.txt first, so the expected order comes
    // from names, not from when files were made.
    spit(dir / "base/archive/b.txt", "bee");
    spit(dir / "base/archive/a.txt", "ay");
    spit(dir / "base/archive/sub2/z.txt", "zed");
    // At 25000 bytes this file spans many 512-byte tar blocks, and more than two 10240-byte units
    // in ListsOfItems.
    spit(dir / "base/archive/sub1/y.txt", std::string(25000, 'y'));
    spit(dir / "base/archive/sub1/deep/x.txt", "ex");
    fs::create_directories(dir / "base/archive/empty");
    // The link target is relative. Subdirectory archives leave the link out, but
    // TarUtil_AddSymlink can add it on its own.
    fs::create_symlink("a.txt", dir / "base/archive/link");
  }
  fs::path dir, cwd;
};

// Expected listing: every directory, with its trailing slash, before any file. Files are sorted so
// that a folder's own files come before those of its subfolders (sub1/y.txt before
// sub1/deep/x.txt). There is no entry for link.
const std::vector<std::string> treeOrder = {
    "archive/",           "archive/empty/", "archive/sub1/",      "archive/sub1/deep/",     "archive/sub2/",
    "archive/a.txt",      "archive/b.txt",  "archive/sub1/y.txt", "archive/sub1/deep/x.txt", "archive/sub2/z.txt",
};
}  // namespace

TEST_F(TarTest, SubDirArchiveReadsBackWithOtherTools) {
  makeTree();
  std::string tgz = dir / "out.tgz";
  std::string base = dir / "base/";
  // The base ends in '/' and the subdirectory becomes the top entry, so every name starts with
  // archive/.
  ASSERT_EQ(TarUtil_CreateTarFromSubDir(tgz.c_str(), base.c_str(), "archive/", nullptr), 0);
  EXPECT_EQ(lines(run({"tar", "-tzf", tgz})), treeOrder);
  EXPECT_EQ(lines(run({"bsdtar", "-tf", tgz})), treeOrder);
  // Masking with perms::all keeps only the nine permission bits, which must read 0644.
  EXPECT_EQ(fs::status(tgz).permissions() & fs::perms::all, fs::perms(0644));
  // In a POSIX ustar header the magic sits at byte offset 257 of the first 512-byte block, so
  // decompressing and reading there checks the format.
  EXPECT_EQ(run({"gzip", "-dc", tgz}).substr(257, 5), "ustar");
  fs::create_directories(dir / "gnu");
  run({"tar", "-xzf", tgz, "-C", dir / "gnu"});
  EXPECT_EQ(slurp(dir / "gnu/archive/sub1/y.txt"), std::string(25000, 'y'));
  EXPECT_EQ(slurp(dir / "gnu/archive/sub1/deep/x.txt"), "ex");

  // archive/sub1 without its slash matches neither a file nor a directory; a directory lookup
  // needs the trailing slash as stored.
  struct { const char* path; int file, dir; } lookups[] = {
      {"archive/a.txt", 1, 0}, {"archive/sub1/", 0, 1}, {"archive/sub1", 0, 0}, {"archive/none", 0, 0}};
  for (auto& l : lookups) {
    EXPECT_EQ(TarUtils_PathFileExistsInArchive(tgz.c_str(), l.path), l.file) << l.path;
    EXPECT_EQ(TarUtils_DirExistsInArchive(tgz.c_str(), l.path), l.dir) << l.path;
  }
  // A missing archive reads as not found (0) rather than as an error code.
  EXPECT_EQ(TarUtils_PathFileExistsInArchive((dir / "missing.tgz").c_str(), "archive/a.txt"), 0);

  // An empty subdirectory gives its own entry alone.
  std::string empty = dir / "empty.tgz";
  // Here the base is archive/ itself and the subdirectory name has no trailing slash, yet the
  // listing still shows empty/.
  ASSERT_EQ(TarUtil_CreateTarFromSubDir(empty.c_str(), (dir / "base/archive/").c_str(), "empty", nullptr), 0);
  EXPECT_EQ(lines(run({"bsdtar", "-tf", empty})), std::vector<std::string>{"empty/"});
}

TEST_F(TarTest, ListsOfItems) {
  makeTree();
  TarLists* l = TarUtil_CreateLists();
  ASSERT_NE(l, nullptr);
  std::string a = dir / "base/archive/a.txt", y = dir / "base/archive/sub1/y.txt", link = dir / "base/archive/link";
  // AddSymlink refuses a regular file. Adding a missing path as a file or directory fails, and so
  // does a null list.
  EXPECT_EQ(TarUtil_AddSymlink(l, a.c_str(), nullptr), -1);  // not a link
  EXPECT_EQ(TarUtil_AddFile(l, (dir / "nothing").c_str(), nullptr), -1);
  EXPECT_EQ(tarUtil_AddDir(l, (dir / "nothing").c_str()), -1);
  EXPECT_EQ(TarUtil_AddFile(nullptr, a.c_str(), nullptr), -1);
  // The third argument renames the entry inside the archive.
  ASSERT_EQ(TarUtil_AddFile(l, y.c_str(), "data/y.txt"), 0);
  ASSERT_EQ(TarUtil_AddSymlink(l, link.c_str(), "data/link"), 0);
  // Adding a directory gives one entry for it; its contents are not walked, as the three-line
  // listing shows.
  ASSERT_EQ(tarUtil_AddDir(l, (dir / "base/archive/sub1/").c_str()), 0);
  std::string tgz = dir / "items.tgz";
  int blocks = 0;
  // Three blocks is 25000 / 10240 = 2.44 rounded up.
  ASSERT_EQ(TarUtil_CreateTar(tgz.c_str(), l, &blocks), 0);
  EXPECT_EQ(blocks, 3);  // 25000 bytes in blocks of 10240
  auto listing = lines(run({"bsdtar", "-tvf", tgz}));
  ASSERT_EQ(listing.size(), 3u);
  // The searched path drops its leading slash, so the match holds whether or not the stored name
  // keeps it.
  EXPECT_NE(listing[0].find((dir / "base/archive/sub1/").string().substr(1)), std::string::npos);  // folders first
  // bsdtar -tv shows a link as name -> target; the stored target is the relative a.txt read from
  // the link.
  EXPECT_NE(listing[2].find("data/link -> a.txt"), std::string::npos);
  EXPECT_EQ(TarUtils_PathFileExistsInArchive(tgz.c_str(), "data/y.txt"), 1);
  EXPECT_EQ(TarUtils_PathFileExistsInArchive(tgz.c_str(), "data/link"), 0);  // a link is not a file
  // Destroying a list returns 0, also for a list that never had items.
  EXPECT_EQ(TarUtil_DestroyLists(l), 0);
  EXPECT_EQ(TarUtil_DestroyLists(TarUtil_CreateLists()), 0);
}

TEST_F(TarTest, RefusedArguments) {
  makeTree();
  std::string tgz = dir / "x.tgz", base = dir / "base/", noSlash = dir / "base";
  // Refused: null archive, null base, null subdirectory, a base without its trailing slash, and a
  // subdirectory that does not exist.
  struct { const char *archive, *base, *sub; } cases[] = {
      {nullptr, base.c_str(), "archive"}, {tgz.c_str(), nullptr, "archive"}, {tgz.c_str(), base.c_str(), nullptr},
      {tgz.c_str(), noSlash.c_str(), "archive"}, {tgz.c_str(), base.c_str(), "nothing"}};
  for (auto& c : cases) {
    EXPECT_EQ(TarUtil_CreateTarFromSubDir(c.archive, c.base, c.sub, nullptr), -1);
    // All cases share one output path, so this checks that no refused call leaves an archive
    // behind.
    EXPECT_FALSE(fs::exists(tgz));
  }
  // None of these calls has both an existing archive and an existing target folder, and each
  // returns -1.
  EXPECT_EQ(TarUtils_Extract(tgz.c_str(), (dir / "nothing").c_str()), -1);
  EXPECT_EQ(TarUtils_Extract(nullptr, dir.c_str()), -1);
  EXPECT_EQ(TarUtils_Extract((dir / "missing.tgz").c_str(), dir.c_str()), -1);
}

TEST_F(TarTest, ExtractsOwnArchives) {
  makeTree();
  std::string tgz = dir / "out.tgz";
  ASSERT_EQ(TarUtil_CreateTarFromSubDir(tgz.c_str(), (dir / "base/").c_str(), "archive", nullptr), 0);
  fs::create_directories(dir / "target");
  // A file already at a path the archive holds is overwritten on extraction.
  spit(dir / "target/archive/a.txt", "old content");  // replaced
  ASSERT_EQ(TarUtils_Extract(tgz.c_str(), (dir / "target").c_str()), 0);
  EXPECT_EQ(slurp(dir / "target/archive/a.txt"), "ay");
  EXPECT_EQ(slurp(dir / "target/archive/sub1/y.txt"), std::string(25000, 'y'));
  // Empty folders are recreated. The link never entered the archive, so nothing appears at its
  // path.
  EXPECT_TRUE(fs::is_directory(dir / "target/archive/empty"));
  EXPECT_FALSE(fs::exists(dir / "target/archive/link"));
}

// Archives from outside, made the way an attacker would: each holds a harmless file first and
// then one hostile entry.
TEST_F(TarTest, HostileArchives) {
  fs::create_directories(dir / "outside");
  std::string outside = dir / "outside";
  // The script writes a gzip PAX archive with ok.txt first, then the entry named by kind. That
  // entry is a ../ path, an absolute path into outside, a symlink to / followed by a member under
  // it, a hard link to outside/secret, a character device, or a setuid script with a foreign
  // owner. For sparse it is a GNU sparse member that declares a real size of 1<<30 bytes while
  // storing only its map and one byte.
  const std::string py = R"(
import io, sys, tarfile
path, kind, outside = sys.argv[1], sys.argv[2], sys.argv[3]
def add(t, name, data=b"x", **kw):
    i = tarfile.TarInfo(name)
    for k, v in kw.items(): setattr(i, k, v)
    i.size = len(data) if i.type == tarfile.REGTYPE else 0
    t.addfile(i, io.BytesIO(data) if i.type == tarfile.REGTYPE else None)
with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as t:
    add(t, "ok.txt", b"fine")
    if kind == "dotdot": add(t, "../outside/x")
    if kind == "absolute": add(t, outside + "/x")
    if kind == "symlink":
        add(t, "lnk", type=tarfile.SYMTYPE, linkname="/")
        add(t, "lnk" + outside + "/x")
    if kind == "hardlink": add(t, "hl", type=tarfile.LNKTYPE, linkname=outside + "/secret")
    if kind == "device": add(t, "dev", type=tarfile.CHRTYPE, devmajor=1, devminor=3)
    if kind == "setuid": add(t, "suid", b"#!/bin/sh\n", mode=0o6755, uid=4321, gid=4321, uname="nobody")
    if kind == "sparse":
        m = b"1\n1073741823\n1\n".ljust(512, b"\0") + b"x"
        i = tarfile.TarInfo("GNUSparseFile.0/big")
        i.size = len(m)
        i.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.name": "big",
                         "GNU.sparse.realsize": str(1 << 30)}
        t.addfile(i, io.BytesIO(m))
)";
  // secret gives the hard-link case a real file to point at, and its content is checked after
  // every case.
  spit(dir / "outside/secret", "secret");
  // Every kind except setuid is refused. setuid is accepted, but its mode and owner are reduced,
  // as checked after the loop.
  struct { const char* kind; int result; } cases[] = {
      {"dotdot", -1}, {"absolute", -1}, {"symlink", -1}, {"hardlink", -1},
      {"device", -1}, {"sparse", -1},   {"setuid", 0},
  };
  for (auto& c : cases) {
    std::string tgz = dir / (std::string(c.kind) + ".tgz");
    // Each kind is extracted into its own target folder, so results of earlier cases cannot mix
    // in.
    fs::path target = dir / "target" / c.kind;
    fs::create_directories(target);
    run({"/usr/bin/python3", "-c", py, tgz, c.kind, outside});
    EXPECT_EQ(TarUtils_Extract(tgz.c_str(), target.c_str()), c.result) << c.kind;
    // Whatever the result, nothing may appear in outside, and secret must keep its original bytes.
    EXPECT_FALSE(fs::exists(dir / "outside/x")) << c.kind;
    EXPECT_EQ(slurp(dir / "outside/secret"), "secret") << c.kind;
    // Refused archives write nothing at all, not even the harmless file before the bad entry.
    EXPECT_EQ(fs::exists(target / "ok.txt"), c.result == 0) << c.kind;
    EXPECT_FALSE(fs::exists(target / "big")) << c.kind;
  }
  // Extraction clears the setuid and setgid bits (06755 becomes 0755) and gives the file to the
  // running user instead of uid 4321.
  struct stat st;
  ASSERT_EQ(stat((dir / "target/setuid/suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, getuid());
}

// A small file system that fills up: the operation fails, leaves no archive and says why.
TEST_F(TarTest, FullDisk) {
  fs::path full = dir / "full";
  fs::create_directories(full);
  // mount needs privilege; without it the test is skipped.
  if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Random bytes do not compress, so the 1 MiB file keeps the gzip archive far above the 64 KiB
  // tmpfs.
  spit(dir / "base/big/random", run({"head", "-c", "1048576", "/dev/urandom"}));
  std::string tgz = full / "big.tgz";
  EXPECT_EQ(TarUtil_CreateTarFromSubDir(tgz.c_str(), (dir / "base/").c_str(), "big", nullptr), -1);
  EXPECT_FALSE(fs::exists(tgz));
  // 28 is the Linux ENOSPC value, and the partial archive has been removed.
  EXPECT_EQ(TarUtils_GetNoSpaceError(), 28);
  // The same archive made elsewhere does not fit when extracted there either.
  std::string ok = dir / "big.tgz";
  ASSERT_EQ(TarUtil_CreateTarFromSubDir(ok.c_str(), (dir / "base/").c_str(), "big", nullptr), 0);
  // A successful creation resets the no-space error to 0, so an earlier 28 does not carry over.
  EXPECT_EQ(TarUtils_GetNoSpaceError(), 0);
  EXPECT_EQ(TarUtils_Extract(ok.c_str(), full.c_str()), -1);
  EXPECT_EQ(TarUtils_GetNoSpaceError(), 28);
  // MNT_DETACH unmounts lazily, so TearDown can remove the folder even if the mount is still busy.
  umount2(full.c_str(), MNT_DETACH);
}
