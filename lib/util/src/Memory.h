// Heap blocks with a logged failure, a plain copy helper and a cheap byte generator.
#pragma once

#include <cstddef>

// Null after logging "<caller>:<line> malloc: Out of memory." (calloc likewise).
void* Memory_Malloc(size_t size, const char* caller, int line);
void* Memory_Calloc(size_t size, const char* caller, int line);
// A new copy of size bytes of source, or null (nothing logged).
void* Memory_Dup(const void* source, size_t size);

// Fills buffer with count pseudo-random bytes and returns it. The generator is seeded from the
// monotonic clock: its output is guessable. Nothing that protects anything (keys, passwords,
// session ids, nonces) may use it; take those from the system's cryptographic source.
void* Memory_FillRandom(void* buffer, unsigned count);
