#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "CmdRunner.h"
#include "RootPath.h"
#include "Secrets.h"
#include "TestRoot.h"

TEST(RootPath, MapsAbsolutePathsBelowTheRootOnly) {
  TestRoot root;
  char out[256];
  ASSERT_EQ(RootPath_Map("/tmp/PBInterf_socket", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), root.dir() + "/tmp/PBInterf_socket");
  EXPECT_EQ(RootPath_Str("relative/file"), "relative/file");
  EXPECT_EQ(RootPath_Map("/x", out, 4), -1);
  EXPECT_STREQ(out, "");
}

TEST(RootPath, UnsetRootLeavesPathsAlone) {
  unsetenv("TORVANE_ROOT");
  RootPath_Reload();
  EXPECT_EQ(RootPath_Str("/dev/watchdog"), "/dev/watchdog");
  EXPECT_FALSE(RootPath_IsSet());
}

// The host guard: with a root set, "reboot" is the root's recording fake, never the host's.
TEST(CmdRunner, RebootRunsTheRecordingFakeOfTheRoot) {
  TestRoot root(true);
  const char* argv[] = {"reboot", "-f", nullptr};
  EXPECT_EQ(CmdRunner_Run(argv), 0);
  EXPECT_EQ(root.fakeLog(), "reboot -f\n");
  char path[512];
  ASSERT_EQ(CmdRunner_Resolve("reboot", path, sizeof path), 0);
  EXPECT_EQ(std::string(path), root.dir() + "/bin/reboot");
}

TEST(CmdRunner, ProgramsOutsideTheRootBinAreNotFound) {
  TestRoot root;  // no fakes installed
  const char* argv[] = {"reboot", nullptr};
  EXPECT_EQ(CmdRunner_Run(argv), CMDRUN_NOT_FOUND);
  const char* rel[] = {"bin/sh", nullptr};
  EXPECT_EQ(CmdRunner_Run(rel), CMDRUN_NOT_FOUND);
}

TEST(CmdRunner, InputOutputExitCodeAndTimeout) {
  TestRoot root(true);
  std::string out;
  CmdRunOpts o;
  o.input = "secret\n";
  o.inputLen = 7;
  o.output = &out;
  const char* cat[] = {"cat", nullptr};
  EXPECT_EQ(CmdRunner_Run(cat, &o), 0);
  EXPECT_EQ(out, "secret\n");

  const char* fail[] = {"false", nullptr};
  EXPECT_EQ(CmdRunner_Run(fail), 1);

  // Arguments are never a shell line: metacharacters arrive as they are.
  out.clear();
  CmdRunOpts o2;
  o2.output = &out;
  const char* sh[] = {"sh", "-c", "printf '%s' \"$1\"", "x", "a;b $(c)", nullptr};
  EXPECT_EQ(CmdRunner_Run(sh, &o2), 0);
  EXPECT_EQ(out, "a;b $(c)");

  CmdRunOpts slow;
  slow.timeoutMs = 100;
  const char* sl[] = {"sleep", "5", nullptr};
  EXPECT_EQ(CmdRunner_Run(sl, &slow), CMDRUN_TIMEOUT);
}

TEST(Secrets, FileValuesOverrideDefaults) {
  TestRoot root;
  Secrets_Reload();
  EXPECT_EQ(Secrets_Get("a", "dflt"), "dflt");
  root.write("/usr/local/etc/torvane/secrets.conf", "# keys\na = 12 34\n b=x=y\nbroken line\n");
  Secrets_Reload();
  EXPECT_EQ(Secrets_Get("a", "dflt"), "12 34");
  EXPECT_EQ(Secrets_Get("b", ""), "x=y");
  EXPECT_EQ(Secrets_Get("c", "d"), "d");
  Secrets_Reload();
}

TEST(CmdRunner, CommandClosingItsInputEarlyDoesNotKillUs) {
  TestRoot root(true);
  std::string big(1 << 20, 'x');  // more than a pipe holds
  CmdRunOpts o;
  o.input = big.data();
  o.inputLen = big.size();
  const char* t[] = {"true", nullptr};
  EXPECT_EQ(CmdRunner_Run(t, &o), 0);
}

// A command starts with our standard descriptors only and with SIGPIPE at its default, whatever
// this process holds open or ignores: otherwise a child keeps our sockets alive after we close
// them, and a command whose reader went away writes on for ever.
TEST(CmdRunner, CommandGetsOnlyStandardDescriptorsAndDefaultSigpipe) {
  TestRoot root(true);
  int inherited = dup(2);  // no close-on-exec
  ASSERT_GE(inherited, 3);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  std::string out, fd = std::to_string(inherited);
  CmdRunOpts o;
  o.output = &out;
  const char* fds[] = {"sh", "-c", "for f in 0 1 2 3 4 5 6 7 8 9; do [ -e /proc/self/fd/$f ] && printf '%s ' $f; done; "
                       "[ -e /proc/self/fd/$1 ] && printf inherited; true", "x", fd.c_str(), nullptr};
  EXPECT_EQ(CmdRunner_Run(fds, &o), 0);
  EXPECT_EQ(out, "0 1 2 ");
  const char* pipeKill[] = {"sh", "-c", "kill -PIPE $$; exit 0", nullptr};
  EXPECT_EQ(CmdRunner_Run(pipeKill), 128 + SIGPIPE);
  sigaction(SIGPIPE, &old, nullptr);
  close(inherited);
}
