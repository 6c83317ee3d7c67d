// Every test program ends with a failure when one case runs past its time limit, so that a case
// that hangs (a thread waiting for an event that never comes) fails the run within minutes instead
// of holding it until the runner's limit for the whole program. The limit is generous: it only
// catches hangs, never a slow machine. TV_CASE_TIME_LIMIT (seconds) changes it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Shared by the listener and the watching thread, and never freed: the thread outlives the
// listener, which gtest deletes at exit.
struct CaseClock {
  std::chrono::seconds limit;
  std::mutex m;
  std::condition_variable cv;
  bool running = false;
  std::string name;
  std::chrono::steady_clock::time_point deadline{};
};

void caseTimeLimitWatch(CaseClock* c) {
  std::unique_lock<std::mutex> lock(c->m);
  for (;;) {
    if (!c->running) {
      c->cv.wait(lock);
      continue;
    }
    auto deadline = c->deadline;
    if (c->cv.wait_until(lock, deadline) == std::cv_status::timeout && c->running && c->deadline == deadline) {
      fprintf(stderr, "\n%s ran past its time limit of %lld s: it is taken for a hang\n", c->name.c_str(),
              static_cast<long long>(c->limit.count()));
      fflush(stderr);
      abort();
    }
  }
}

class CaseTimeLimit : public testing::EmptyTestEventListener {
 public:
  explicit CaseTimeLimit(int seconds) : c_(new CaseClock) {
    c_->limit = std::chrono::seconds(seconds);
    std::thread(caseTimeLimitWatch, c_).detach();
  }

  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard<std::mutex> lock(c_->m);
    c_->name = std::string(info.test_suite_name()) + "." + info.name();
    c_->deadline = std::chrono::steady_clock::now() + c_->limit;
    c_->running = true;
    c_->cv.notify_all();
  }

  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(c_->m);
    c_->running = false;
    c_->cv.notify_all();
  }

 private:
  CaseClock* c_;
};

int caseTimeLimitSeconds() {
  const char* v = getenv("TV_CASE_TIME_LIMIT");
  int s = v ? atoi(v) : 0;
  return s > 0 ? s : 180;
}

// Installed before main runs: the listener list belongs to gtest's one UnitTest instance.
const bool caseTimeLimitInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new CaseTimeLimit(caseTimeLimitSeconds()));
  return true;
}();

}  // namespace
