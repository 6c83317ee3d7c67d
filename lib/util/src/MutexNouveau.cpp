/*
 * Wraps the pthread mutex and attribute calls so that each nonzero result is logged at error
 * level. The log names the caller and line and adds a sentence picked from the error number by a
 * per-call text function. The attribute helpers turn the pthread convention around, returning 1 on
 * success and 0 on failure. Mutex_Init chains them to build a mutex, and failures of its own
 * attribute steps are logged under its own name.
 */
#include "MutexNouveau.h"

#include <cerrno>

#include "Log.h"

namespace {
// These texts are shared by several text functions; any error number a function does not list
// gives kUnknown.
constexpr const char* kUnknown = "Unknown error.";
constexpr const char* kNoMemory = "Insufficient memory.";
constexpr const char* kNoPrivilege = "Insufficient privileges to perform operation.";
constexpr const char* kNotMutex = "Object is not a mutex.";

const char* attrInitText(int e) { return e == ENOMEM ? kNoMemory : kUnknown; }
const char* attrDestroyText(int e) {
  return e == EINVAL ? "Object is not an initialized mutex attribute." : kUnknown;
}
const char* setProtocolText(int e) {
  switch (e) {
    case ENOTSUP: return "Protocol value is invalid.";
    case EPERM: return kNoPrivilege;
    case EINVAL: return "Object is not an initialized mutex attribute or protocol value is invalid.";
    default: return kUnknown;
  }
}
const char* setTypeText(int e) {
  return e == EINVAL ? "Object is not an initialized mutex attribute or type value is invalid." : kUnknown;
}
const char* initText(int e) {
  switch (e) {
    case EAGAIN: return "Necessary resources not available.";
    case ENOMEM: return kNoMemory;
    case EPERM: return kNoPrivilege;
    case EBUSY: return "Mutex already initialized.";
    case EINVAL: return kNotMutex;
    default: return kUnknown;
  }
}
const char* destroyText(int e) {
  switch (e) {
    case EBUSY: return "Object locked.";
    case EINVAL: return kNotMutex;
    default: return kUnknown;
  }
}
const char* lockText(int e) {
  switch (e) {
    case EINVAL: return "Object is not a mutex or calling thread's priority is too high.";
    case EAGAIN: return "Lock acquired too many times by current thread.";
    case EDEADLK: return "Lock already acquired by current thread.";
    default: return kUnknown;
  }
}
const char* unlockText(int e) { return e == EINVAL ? kNotMutex : kUnknown; }
}  // namespace

// Each wrapper logs from its own body so that the log prefix names it.
#define MUTEX_REPORT(rc, call, text) \
  TVLOG_ERROR("%s:%d " call ": %s\n", caller, line, text(rc))

// rc == 0 yields 1 on success, so callers test the result as a truth value, not as an error
// number.
int mutexattr_init(pthread_mutexattr_t* attr, const char* caller, int line) {
  int rc = pthread_mutexattr_init(attr);
  if (rc != 0) MUTEX_REPORT(rc, "pthread_mutexattr_init", attrInitText);
  return rc == 0;
}

int mutexattr_destroy(pthread_mutexattr_t* attr, const char* caller, int line) {
  int rc = pthread_mutexattr_destroy(attr);
  if (rc != 0) MUTEX_REPORT(rc, "pthread_mutexattr_destroy", attrDestroyText);
  return rc == 0;
}

int mutexattr_setprotocol(pthread_mutexattr_t* attr, int protocol, const char* caller, int line) {
  int rc = pthread_mutexattr_setprotocol(attr, protocol);
  if (rc != 0) MUTEX_REPORT(rc, "pthread_mutexattr_setprotocol", setProtocolText);
  return rc == 0;
}

int mutexattr_settype(pthread_mutexattr_t* attr, int type, const char* caller, int line) {
  int rc = pthread_mutexattr_settype(attr, type);
  if (rc != 0) MUTEX_REPORT(rc, "pthread_mutexattr_settype", setTypeText);
  return rc == 0;
}

// A failed attribute init returns at once and leaves the mutex untouched. Failures to set protocol
// or type are logged but do not stop the init, which then uses the attribute as those calls left
// it.
void Mutex_Init(pthread_mutex_t* mutex, int protocol, int type, const char* caller, int line) {
  pthread_mutexattr_t attr;
  if (!mutexattr_init(&attr, "Mutex_Init", __LINE__)) return;
  mutexattr_setprotocol(&attr, protocol, "Mutex_Init", __LINE__);
  mutexattr_settype(&attr, type, "Mutex_Init", __LINE__);
  int rc = pthread_mutex_init(mutex, &attr);
  // The attribute is destroyed before an init failure is logged. That report names the caller
  // passed in, while the helper failures above name Mutex_Init.
  mutexattr_destroy(&attr, "Mutex_Init", __LINE__);
  if (rc != 0) MUTEX_REPORT(rc, "pthread_mutex_init", initText);
}

void Mutex_Destroy(pthread_mutex_t* mutex, const char* caller, int line) {
  int rc = pthread_mutex_destroy(mutex);
  if (rc != 0) MUTEX_REPORT(rc, "pthread_mutex_destroy", destroyText);
}

// Errors are only logged, so the caller cannot tell whether the lock is held. EDEADLK comes from
// an error-checking mutex locked again by its owner.
void Mutex_Lock(pthread_mutex_t* mutex, const char* caller, int line) {
  int rc = pthread_mutex_lock(mutex);
  if (rc != 0) MUTEX_REPORT(rc, "pthread_mutex_lock", lockText);
}

void Mutex_Unlock(pthread_mutex_t* mutex, const char* caller, int line) {
  int rc = pthread_mutex_unlock(mutex);
  if (rc != 0) MUTEX_REPORT(rc, "pthread_mutex_unlock", unlockText);
}
