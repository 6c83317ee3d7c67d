// A throw-away root folder for one test: short (Unix socket paths), exported as TORVANE_ROOT
// for the test's duration, removed afterwards.
#pragma once

#include <string>
#include <string_view>

class TestRoot {
 public:
  // devroot: also run tools/devroot on the folder (fakes, configuration files).
  explicit TestRoot(bool devroot = false);
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // The real location of an absolute system path below this root.
  std::string path(std::string_view abs) const;
  void write(std::string_view abs, std::string_view content) const;  // makes parent folders
  std::string read(std::string_view abs) const;                       // "" when missing
  bool exists(std::string_view abs) const;
  // What the recording fakes of the dev root logged, one line per call.
  std::string fakeLog() const { return read("/tmp/fake-commands.log"); }

 private:
  std::string dir_;
};

// Folder of the source tree and of the built programs (set by ctest).
std::string TestSourceDir();
std::string TestBinDir();

// The contents of a file of tests/fixtures (shared with the system tests), e.g. "devices/pump.def";
// "" when missing.
std::string TestFixture(std::string_view name);
