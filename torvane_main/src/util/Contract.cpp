/*
 * Backs the contract checks: it records the kernel thread id of the motor thread, answers whether
 * the caller is that thread or owns a mutex, and reports a broken rule on stderr before aborting.
 */
#include "Contract.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<pid_t> contract_MotorThread{0};

pid_t contract_Tid() {
  thread_local pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return tid;
}

}  // namespace

// Switching off clears the record only when the caller is the recorded thread; an off from any
// other thread leaves it set.
void Contract_SetMotorThread(bool on) {
  pid_t self = contract_Tid();
  if (on) contract_MotorThread = self;
  else contract_MotorThread.compare_exchange_strong(self, 0);
}

bool Contract_OnMotorThread() {
  pid_t motor = contract_MotorThread;
  return motor == 0 || motor == contract_Tid();
}

bool Contract_Holds(const pthread_mutex_t* mutex) {
#ifdef __GLIBC__
  // The C library records the owner of every kind of mutex it hands out.
  return mutex && mutex->__data.__owner == contract_Tid();
#else
  return mutex != nullptr;  // not told elsewhere
#endif
}

void Contract_Fail(const char* rule, const char* file, int line) {
  fprintf(stderr, "%s:%d: broken rule: %s\n", file, line, rule);
  fflush(stderr);
  abort();
}
