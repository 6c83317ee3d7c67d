// Mutex operations that log every failure in words, with the caller's name and line, at error
// level. The caller learns nothing more than the attribute helpers' 1 (done) or 0 (failed).
#pragma once

#include <pthread.h>

int mutexattr_init(pthread_mutexattr_t* attr, const char* caller, int line);
int mutexattr_destroy(pthread_mutexattr_t* attr, const char* caller, int line);
int mutexattr_setprotocol(pthread_mutexattr_t* attr, int protocol, const char* caller, int line);
int mutexattr_settype(pthread_mutexattr_t* attr, int type, const char* caller, int line);

// protocol: 0 none, 1 priority inheritance; type: 0 normal, 1 recursive, 2 error-checking.
void Mutex_Init(pthread_mutex_t* mutex, int protocol, int type, const char* caller, int line);
void Mutex_Destroy(pthread_mutex_t* mutex, const char* caller, int line);
void Mutex_Lock(pthread_mutex_t* mutex, const char* caller, int line);
void Mutex_Unlock(pthread_mutex_t* mutex, const char* caller, int line);
