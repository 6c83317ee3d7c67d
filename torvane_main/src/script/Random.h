// The program's one random generator: Marsaglia and Zaman's universal generator (RANMAR) with
// normally distributed numbers by Leva's ratio-of-uniforms method. Draws are serialised, so
// scripts in several threads may draw at once.
#pragma once

// seed1 in 0..31328 and seed2 in 0..30081; otherwise the defaults 1802 and 9373.
void Random_Init(int seed1, int seed2);
double Random_Uniform();  // [0, 1); seeds with the defaults on first use
double Random_Normal(double mean, double deviation);
int Random_Int(int low, int high);
double Random_Range(double low, double high);
