#include "WatchDog.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "CmdRunner.h"
#include "TestRoot.h"

namespace {
// The watchdog's clock, stepped by the test. The watchdog thread's sleeps wait until the test
// lets seconds pass; any other thread that sleeps (the stopping or waiting caller) lets its
// seconds pass itself, after a short real pause that gives worker threads time to react.
class StepClock {
 public:
  static void Sleep(unsigned seconds) {
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock<std::mutex> l(lock_);
    if (std::strcmp(name, "Watchdog") != 0) {
      l.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      l.lock();
      budget_ += seconds;
      cv_.notify_all();
      return;
    }
    for (unsigned i = 0; i < seconds; i++) {
      asleep_ = true;
      cv_.notify_all();
      cv_.wait(l, [] { return budget_ > 0; });
      asleep_ = false;
      budget_--;
      cv_.notify_all();
    }
  }
  // Lets the watchdog thread sleep n seconds and returns once it sleeps again.
  static void Advance(long n) {
    std::unique_lock<std::mutex> l(lock_);
    budget_ += n;
    cv_.notify_all();
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(20), [] { return budget_ == 0 && asleep_; }));
  }
  static void Reset() {
    std::lock_guard<std::mutex> l(lock_);
    budget_ = 0;
    asleep_ = false;
  }

 private:
  static inline std::mutex lock_;
  static inline std::condition_variable cv_;
  static inline long budget_ = 0;
  static inline bool asleep_ = false;
};

// A supervised thread: registers itself, and on its stop callback (or Release) leaves its loop,
// posts its stopped semaphore and unregisters. The test kicks its entry with Kick().
class Worker {
 public:
  Worker(const char* name, int timeOut, int action) {
    sem_init(&stopped_, 0, 0);
    std::promise<void> registered;
    thread_ = std::thread([&, name, timeOut, action] {
      entry_ = WatchDog_Register(name, timeOut, action, &Worker::OnStop, this, &stopped_);
      registered.set_value();
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      WatchDogEntry* e = entry_;
      sem_post(&stopped_);
      WatchDog_UnRegister(&e);
      gone_ = true;
    });
    registered.get_future().wait();
  }
  ~Worker() { Join(); }
  WatchDogEntry* entry() const { return entry_; }
  void Kick() { WatchDog_Update(entry_); }
  bool asked() const { return asked_; }
  bool gone() const { return gone_; }
  void Join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  static int OnStop(void* self) {
    static_cast<Worker*>(self)->asked_ = true;
    static_cast<Worker*>(self)->stop_ = true;
    return 0;
  }
  sem_t stopped_;
  WatchDogEntry* entry_ = nullptr;
  std::atomic<bool> stop_{false}, asked_{false}, gone_{false};
  std::thread thread_;
};

class WatchDogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StepClock::Reset();
    WatchDog_ResetForTest();
    const WatchDogDeps deps{.sleep = &StepClock::Sleep};
    WatchDog_SetDeps(&deps);
    root.write("/dev/watchdog", "");  // a plain file: each kick adds one byte
    root.write("/tmp/fake-commands.log", "");
    log.Clear();
  }
  void TearDown() override {
    WatchDog_SetDeps(nullptr);
    WatchDog_ResetForTest();
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  // Starts the watchdog for a stand-in program and waits for its first sleep.
  void Start() {
    const char* argv[] = {"sleep", "60", nullptr};
    child = CmdRunner_Start(argv);
    ASSERT_GT(child, 0);
    ASSERT_EQ(WatchDog_Run(child), 0);
    StepClock::Advance(0);
  }
  size_t Kicks() const { return root.read("/dev/watchdog").size(); }

  TestRoot root{true};
  LogCapture log;
  pid_t child = -1;
};
}  // namespace

// A thread that stops kicking: the other threads are asked to stop, then the entry's action runs.
// The time-out of 10 is raised to the minimum of 30.
TEST_F(WatchDogTest, ExpiredEntryStopsTheOthersThenEndsTheProgramOrReboots) {
  for (int action : {WATCHDOG_ACTION_EXIT, WATCHDOG_ACTION_REBOOT}) {
    SCOPED_TRACE(action);
    TearDown();
    SetUp();
    Start();
    Worker hung("hung", 10, action);
    Worker other("other", 240, WATCHDOG_ACTION_EXIT);
    ASSERT_NE(hung.entry(), nullptr);
    EXPECT_EQ(hung.entry()->timeOut, 30);

    StepClock::Advance(29);
    EXPECT_EQ(log.Count("Watchdog timeout"), 0);
    size_t kicks = Kicks();
    EXPECT_GE(kicks, 31u);

    StepClock::Advance(1);  // the 30th cycle without an update
    EXPECT_EQ(log.Count("Watchdog timeout: 'hung'."), 1);
    other.Join();  // it was asked to stop and has unregistered
    EXPECT_TRUE(other.asked());
    EXPECT_FALSE(hung.asked());
    WatchDog_WaitForExit();

    EXPECT_EQ(log.Count("Stoping thread 'other'!"), 1);
    EXPECT_EQ(log.Count("Stoping thread 'hung'!"), 0);
    EXPECT_EQ(log.Count("Unable to stop thread"), 0);
    EXPECT_EQ(Kicks(), kicks);  // not fed once the stop sequence began
    int status = 0;
    if (action == WATCHDOG_ACTION_EXIT) {
      EXPECT_EQ(log.Count("Termenating this application."), 1);
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      child = -1;
      EXPECT_EQ(root.fakeLog(), "");
    } else {
      EXPECT_EQ(log.Count("Rebooting the system."), 1);
      EXPECT_EQ(root.fakeLog(), "reboot\n");
      EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);  // the program was left alone
    }
    // The hung thread's entry outlived the stop sequence: it can still touch and free it.
    hung.Kick();
    hung.Join();
    EXPECT_TRUE(hung.gone());
    EXPECT_EQ(WatchDog_Register("late", 60, 0, nullptr, nullptr, nullptr), nullptr);
  }
}

TEST_F(WatchDogTest, RequestedRestartAndRebootStopTheThreadsFirst) {
  for (int reboot : {0, 1}) {
    SCOPED_TRACE(reboot);
    TearDown();
    SetUp();
    Start();
    Worker w("worker", 60, WATCHDOG_ACTION_EXIT);
    reboot ? WatchDog_RequestReboot() : WatchDog_RequestRestart();
    StepClock::Advance(1);  // the next cycle takes it up and pauses 5 s
    EXPECT_FALSE(w.asked());
    StepClock::Advance(4);
    EXPECT_FALSE(w.asked());
    StepClock::Advance(1);
    EXPECT_TRUE(w.asked());
    w.Join();
    WatchDog_WaitForExit();
    EXPECT_EQ(log.Count("Stoping thread 'worker'!"), 1);
    int status = 0;
    if (reboot) {
      EXPECT_EQ(root.fakeLog(), "reboot\n");
    } else {
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status));
      child = -1;
      EXPECT_EQ(root.fakeLog(), "");
    }
  }
}

// A reboot request withdrawn during the grace period is dropped: nothing is stopped or run, and
// the watchdog goes on watching.
TEST_F(WatchDogTest, RequestWithdrawnInTheGracePeriodIsDropped) {
  Start();
  Worker w("worker", 60, WATCHDOG_ACTION_EXIT);
  WatchDog_RequestReboot();
  StepClock::Advance(1);  // taken up: the 5 s pause starts
  EXPECT_EQ(WatchDog_TakeRequestForTest(), 2);
  StepClock::Advance(7);
  EXPECT_FALSE(w.asked());
  EXPECT_EQ(root.fakeLog(), "");
  EXPECT_EQ(WatchDog_TakeRequestForTest(), 0);
  w.Kick();
  WatchDog_Stop();
  EXPECT_TRUE(w.asked());
  w.Join();
}

// Healthy running: new maxima are logged, updates within the time-out keep an entry alive, the
// boot counter is reset once in the 180th cycle, and a stop leaves nothing registered.
TEST_F(WatchDogTest, HealthyRunMaximaBootCounterAndStop) {
  Start();
  Worker w("steady", 30, WATCHDOG_ACTION_REBOOT);
  for (int gap : {2, 5, 3, 7}) {
    StepClock::Advance(gap);
    w.Kick();
  }
  EXPECT_EQ(log.Count("Thread steady has a new maximum execution time: 2s"), 1);
  EXPECT_EQ(log.Count("Thread steady has a new maximum execution time: 5s"), 1);
  EXPECT_EQ(log.Count("Thread steady has a new maximum execution time: 7s"), 1);
  EXPECT_EQ(log.Count("new maximum execution time"), 3);

  for (int t = 17; t < 179; t += 20) {  // 17 cycles so far; kick every 20
    StepClock::Advance(t + 20 <= 179 ? 20 : 179 - t);
    w.Kick();
  }
  EXPECT_EQ(root.read("/dev/i2c-0"), "");
  StepClock::Advance(1);
  EXPECT_EQ(root.read("/dev/i2c-0"), "W addr=0x32 len=2 data=0a00\n");
  EXPECT_EQ(log.Count("Resetting boot counter"), 1);
  for (int i = 0; i < 10; i++) {
    StepClock::Advance(20);
    w.Kick();
  }
  EXPECT_EQ(root.read("/dev/i2c-0"), "W addr=0x32 len=2 data=0a00\n");
  EXPECT_EQ(log.Count("Watchdog timeout"), 0);

  WatchDog_Stop();
  EXPECT_TRUE(w.asked());
  w.Join();
  EXPECT_EQ(log.Count("Unable to stop thread"), 0);
  EXPECT_EQ(root.fakeLog(), "");
  // Stopped for good: registering fails silently and updates do nothing.
  int before = log.Count("Registering watchdog");
  EXPECT_EQ(WatchDog_Register("after", 60, 0, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(log.Count("Registering watchdog"), before);
  WatchDogEntry* none = nullptr;
  WatchDog_UnRegister(&none);
}
