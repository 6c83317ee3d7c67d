// Randomness for the stored-password encoding's salt values: the standard generator, re-seeded
// from the monotonic clock at most every 600 s, mixed with the clock's millisecond value.
// Nothing that protects a secret may take its randomness from here.
#pragma once

#include <cstdint>

uint32_t RandomSeed_MonotonicMillis();
void RandomSeed_Reseed();
int RandomSeed_Next();
