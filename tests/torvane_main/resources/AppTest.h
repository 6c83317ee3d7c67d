// A parameter database with the APPLICATION table loaded, fake file resources (script files in
// the test root), fake channels declared by the scripts' channel sections, fake alarms, and a
// small write-request runner that parses, verifies and executes items as the dispatcher does.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Application.h"
#include "TestRoot.h"

struct FakeChannel {
  std::string Name;
  int App;
  int Type;  // 3 input, 4 output, 0 plain
  double Value;
};

struct FakeWorld {
  std::map<int, std::string> Files;  // file resource -> real path
  std::vector<FakeChannel> Channels;  // index 0 unused
  std::map<int, int> AlarmApps;       // alarm -> its channel's application
  std::vector<std::string> Acked;     // "alarm:sign:withUser"
  std::vector<std::string> LogEntries;
  std::vector<std::pair<int, int>> Links;  // channel connections: source app -> target app
  std::vector<int> Deleted;                // file resources chained for deletion
};
FakeWorld& World();
// The channel of an application by its declared name; -1 when none.
int FindChannel(int app, const std::string& name);

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs one write request; the result code of every item in chain order.
  std::vector<int> write(const std::string& body);
  int cmd(int index, const std::string& command, const std::string& extra = "");
  // NEW application below parent with a script file (0: none); its index.
  int newApp(int parent, const std::string& identifier, const std::string& script = "");
  std::string rows(const std::string& sql);
  ApplicationRecord* app(int index) { return Application_GetApplication(index); }

  TestRoot root;
  int nextFile = 1;
  int lastNew = 0;
};
