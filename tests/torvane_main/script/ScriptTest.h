// Test doubles for what the application engine adds to the script language, so that whole
// application scripts compile and run here: channel declarations (INPUTS, OUTPUTS, PARAMETERS,
// CHANNELS: "name, name;"), channel values in expressions, "channel <- expression;", BREAKPOINT;
// the application table that CALL and BREAKPOINT look their script up in, and the channel
// services that collections use.
#pragma once

#include <map>
#include <string>

#include "AppScript.h"

// Channel values by the name a script declared them with; NaN for an unknown name.
double TestChannel_Get(const std::string& name);
void TestChannel_Set(const std::string& name, double value);
// Every declared channel with its value.
std::map<std::string, double> TestChannel_GetAll();

// A compiled application (index 2) over a script text or a fixture file, with the parser
// messages collected; registered in the application table while it lives. Its channels stand in
// for the channel owner's, and the given bus devices (if any) for the device owner's.
struct ScriptDeviceServices;
class TestApp {
 public:
  explicit TestApp(const ScriptDeviceServices* devices = nullptr);
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  int compileText(const std::string& text);
  int compileFixture(const std::string& name);  // tests/torvane_main/script/fixtures/<name>
  int run(int mode = 0) { return AppScript_Run(script, mode); }
  // The value of variable index of the executable with that name.
  double var(const std::string& executable, int index) const;
  std::string messages() const { return msg; }

  AppScript* script = nullptr;

 private:
  int compile(const std::string& path);
  std::string path;
  std::string tmp;
  char msg[4096] = "";
};

// Parses one expression text over an empty application scope, interprets it once and frees it;
// NaN with ok = false when it does not parse.
double TestEval(const std::string& text, bool* ok = nullptr, std::string* messages = nullptr);
