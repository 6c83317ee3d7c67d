// First-use initialisers for statically allocated mutexes (normal or recursive, always with
// priority inheritance). Any thread may get there first; the mutex is made exactly once.
#pragma once

#include <pthread.h>

// Serialises the first-use initialisation of static mutexes.
extern pthread_mutex_t Mutex;

void Mutex_InitNormalPrioInheritMutex(pthread_mutex_t* mutex);
void Mutex_InitRecursivePrioInheritMutex(pthread_mutex_t* mutex);
