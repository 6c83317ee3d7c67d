// Collects what the log would send to syslog while a test runs (any thread may log).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Log.h"

class LogCapture {
 public:
  LogCapture() {
    Log_Init("test");
    Lines().clear();
    Log_ResetLimits();  // call sites hit by earlier tests must not be rate-limited here
    const LogDeps logDeps{&LogCapture::Sink};
    Log_SetDeps(&logDeps);
  }
  ~LogCapture() { Log_SetDeps(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Clear() {
    std::lock_guard<std::mutex> l(Lock());
    Lines().clear();
  }
  // Lines that contain the text.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> l(Lock());
    int n = 0;
    for (const auto& line : Lines())
      if (line.find(text) != std::string::npos) n++;
    return n;
  }
  // Everything captured so far, leaving the capture empty.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(Lock());
    std::vector<std::string> out;
    out.swap(Lines());
    return out;
  }
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> l(Lock());
    return Lines();
  }

 private:
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void Sink(unsigned, const char* line) {
    std::lock_guard<std::mutex> l(Lock());
    Lines().push_back(line);
  }
};
