/*
 * Checks how ThreadAttr_Create and Thread_Create choose a scheduling policy from a priority and
 * the TORVANE_RT variable, and that created threads really run with it. RtEnv sets or clears the
 * variable for one scope. reportSched is the thread body that records the thread's own policy and
 * priority into a Sched. The privileged cases run in helper threads that raise or drop their own
 * scheduling rights, and they skip when the machine would make the result meaningless.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "TestRoot.h"
#include "ThreadAttr.h"

namespace {
// Restores TORVANE_RT as the test found it.
class RtEnv {
 public:
  // The old value is saved before the change, so the destructor can restore it, or remove the
  // variable if it was unset.
  explicit RtEnv(const char* value) {
    if (const char* v = getenv("TORVANE_RT")) saved_ = v, had_ = true;
    value ? setenv("TORVANE_RT", value, 1) : unsetenv("TORVANE_RT");
  }
  ~RtEnv() { had_ ? setenv("TORVANE_RT", saved_.c_str(), 1) : unsetenv("TORVANE_RT"); }

 private:
  std::string saved_;
  bool had_ = false;
};

struct Sched {
  int policy = -1, priority = -1;
};

void* reportSched(void* out) {
  auto* s = static_cast<Sched*>(out);
  sched_param p{};
  pthread_getschedparam(pthread_self(), &s->policy, &p);
  s->priority = p.sched_priority;
  return nullptr;
}

// Takes CAP_SYS_NICE from the calling thread only (capabilities are per thread).
bool dropNiceCapability() {
  // Version 3 of the capability interface uses two data words for 64 capabilities, so the bit sits
  // in word CAP_SYS_NICE / 32 at position CAP_SYS_NICE % 32. pid 0 means the calling thread, and
  // only the effective set is cleared.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  return syscall(SYS_capset, &hdr, data) == 0;
}
}  // namespace

TEST(ThreadAttr, PolicyFromPriorityAndEnvironment) {
  // Priority -1 gives SCHED_OTHER at 0. Priority 29 gives SCHED_FIFO at 29 unless TORVANE_RT is
  // "0", which forces SCHED_OTHER.
  struct Case {
    int priority;
    const char* rt;
    int policy, schedPriority;
  } cases[] = {
      {-1, nullptr, SCHED_OTHER, 0},
      {29, nullptr, SCHED_FIFO, 29},
      {29, "1", SCHED_FIFO, 29},
      {29, "0", SCHED_OTHER, 0},
      {-1, "0", SCHED_OTHER, 0},
  };
  for (const Case& c : cases) {
    RtEnv env(c.rt);
    pthread_attr_t attr;
    EXPECT_EQ(ThreadAttr_Create(&attr, c.priority), &attr);
    int policy = -1, inherit = -1, detach = -1;
    sched_param p{};
    pthread_attr_getschedpolicy(&attr, &policy);
    pthread_attr_getschedparam(&attr, &p);
    pthread_attr_getinheritsched(&attr, &inherit);
    pthread_attr_getdetachstate(&attr, &detach);
    std::string what = std::to_string(c.priority) + " TORVANE_RT=" + (c.rt ? c.rt : "unset");
    EXPECT_EQ(policy, c.policy) << what;
    EXPECT_EQ(p.sched_priority, c.schedPriority) << what;
    EXPECT_EQ(inherit, PTHREAD_EXPLICIT_SCHED) << what;
    EXPECT_EQ(detach, PTHREAD_CREATE_JOINABLE) << what;  // left to the caller
    pthread_attr_destroy(&attr);
  }
}

TEST(ThreadAttr, OrdinaryThreadDoesNotInheritCreatorsRealTime) {
  RtEnv env(nullptr);
  Sched child;
  std::thread creator([&] {
    sched_param p{10};
    // The creator makes itself SCHED_FIFO first, so a child that inherited would show FIFO.
    // Explicit scheduling in the attributes keeps the child at SCHED_OTHER.
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) return;  // unprivileged: nothing to inherit
    pthread_t t;
    ASSERT_EQ(Thread_Create(&t, -1, false, reportSched, &child), 0);
    pthread_join(t, nullptr);
  });
  creator.join();
  if (child.policy == -1) GTEST_SKIP() << "no privilege for real-time scheduling";
  EXPECT_EQ(child.policy, SCHED_OTHER);
}

TEST(ThreadAttr, RefusedRealTimeFallsBackWithOneWarning) {
  TestRoot root;  // sets TORVANE_RT=0 itself
  // TestRoot leaves TORVANE_RT at 0, which would force SCHED_OTHER without any real-time request.
  // Clearing it lets priority 29 be requested and refused.
  RtEnv env(nullptr);
  LogCapture log;
  Sched first, second;
  int rc1 = -1, rc2 = -1;
  std::thread unprivileged([&] {
    if (!dropNiceCapability()) return;
    pthread_t t;
    rc1 = Thread_Create(&t, 29, false, reportSched, &first);
    if (rc1 == 0) pthread_join(t, nullptr);
    rc2 = Thread_Create(&t, 40, false, reportSched, &second);
    if (rc2 == 0) pthread_join(t, nullptr);
  });
  unprivileged.join();
  struct rlimit rl{};
  getrlimit(RLIMIT_RTPRIO, &rl);
  // With an RLIMIT_RTPRIO of 29 or more, dropping the capability would not stop priority 29, so
  // nothing would be refused.
  if (rl.rlim_cur >= 29) GTEST_SKIP() << "real-time allowed without privilege";
  ASSERT_EQ(rc1, 0);
  ASSERT_EQ(rc2, 0);
  EXPECT_EQ(first.policy, SCHED_OTHER);
  EXPECT_EQ(second.policy, SCHED_OTHER);
  auto lines = log.take();
  // Two refused requests, 29 and then 40, give a single log line that names the first.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Real-time priority 29 refused"), std::string::npos) << lines[0];
}
