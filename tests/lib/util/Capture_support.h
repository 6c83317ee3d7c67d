// Collects what the log would write, for tests that check message texts.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Log.h"

class LogCapture {
 public:
  // Clears lines left by an earlier capture before the sink is hooked in.
  LogCapture() {
    Log_Init("test");
    Log_ResetLimits();
    lines().clear();
    Log_SetSink(&LogCapture::sink);
  }
  ~LogCapture() { Log_SetSink(nullptr); }
  // Swaps the list out under the lock, so lines logged afterwards start a fresh list.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(lock());
    std::vector<std::string> out;
    out.swap(lines());
    return out;
  }

 private:
  // Function-local statics let the plain-function sink reach them, and all captures share one
  // list.
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(unsigned, const char* line) {
    std::lock_guard<std::mutex> g(lock());
    lines().emplace_back(line);
  }
};
