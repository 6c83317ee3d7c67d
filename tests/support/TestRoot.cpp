/*
 * Gives each test a temporary root folder exported through TORVANE_ROOT and maps absolute system
 * paths into it. The constructor creates the folder, sets the variables and reloads RootPath so
 * later path lookups use the new root; the destructor unsets the variable and reloads before
 * removing the folder. write, read and exists all go through path(), so every absolute path lands
 * below dir_.
 */
#include "TestRoot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "RootPath.h"

namespace fs = std::filesystem;

std::string TestSourceDir() { return TV_SOURCE_DIR; }

std::string TestBinDir() { return TV_BIN_DIR; }

std::string TestFixture(std::string_view name) {
  std::ifstream f(TestSourceDir() + "/tests/fixtures/" + std::string(name), std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {
// Every unit test runs with ordinary thread scheduling.
const bool testRootRt = setenv("TORVANE_RT", "0", 1) == 0;
}  // namespace

TestRoot::TestRoot(bool devroot) {
  char tmpl[] = "/tmp/tv.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  setenv("TORVANE_ROOT", dir_.c_str(), 1);
  setenv("TORVANE_RT", "0", 1);
  // Must follow setenv: without the reload, path lookups keep the previous root.
  RootPath_Reload();
  fs::create_directories(dir_ + "/tmp");
  if (devroot) {
    std::string cmd = TestSourceDir() + "/tools/devroot " + dir_ + " >/dev/null";
    if (system(cmd.c_str()) != 0) throw std::runtime_error("tools/devroot failed");
  }
}

TestRoot::~TestRoot() {
  unsetenv("TORVANE_ROOT");
  RootPath_Reload();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// abs is appended as is, so it needs its leading slash: "/etc/x" gives dir_ + "/etc/x".
std::string TestRoot::path(std::string_view abs) const { return dir_ + std::string(abs); }

void TestRoot::write(std::string_view abs, std::string_view content) const {
  fs::path p = path(abs);
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string TestRoot::read(std::string_view abs) const {
  std::ifstream f(path(abs), std::ios::binary);
  if (!f) return "";
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool TestRoot::exists(std::string_view abs) const {
  std::error_code ec;
  // symlink_status makes a dangling symlink count as existing; on error ec is set and the result
  // is false.
  return fs::exists(fs::symlink_status(path(abs), ec));
}
