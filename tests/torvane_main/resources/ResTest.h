// A parameter bank with the channel and curve types on a throw-away database, driven through the
// request dispatcher, with a small application tree in place of the application module:
// 1 the root, 3 a running application, 4 a stopped one.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "TestRoot.h"

class ResFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs a write text ("{NEW CHANNEL{...}}") to its reply; the reply's item codes in order as
  // "c,c,..." through codes().
  std::string write(const std::string& text);
  static std::string codes(const std::string& reply);
  std::string read(const std::string& text, int mode = 1);
  // Frees every channel and curve and loads them again from the database, as after a restart.
  void restart();
  void exec(const std::string& sql);
  std::string rows(const std::string& sql);

  TestRoot root;
  sqlite3* db = nullptr;
};

// WholeBank::Stop() (tests/support/WholeBank.h) under its older name.
void ResTest_StopWholeBank();

// Registers more types after the channel and curve types at every (re)start of the bank; set
// before SetUp, none for only those two.
void ResTest_SetExtraTypes(void (*init)());

// The fake application tree: which indexes are valid and which run.
void TestApps_SetRunning(int app, bool running);

// False when another suite of this program filled the script's kind registries with its own
// stand-ins before the channel and curve kinds could take their places (whole-program runs).
bool TestScript_KindsAreReal();

// Compiles an application script text for application app, with or without creating what it
// declares; 1 when compiled. The messages of the compile in *messages.
struct AppScript;
AppScript* TestScript_Compile(const std::string& text, int app, int create, int* result, std::string* messages);
