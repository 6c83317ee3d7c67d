// RANMAR (G. Marsaglia, A. Zaman, as published by F. James, 1990) and Leva's normal deviates.
#include "Random.h"

#include <cmath>
#include <mutex>

namespace {

// U is the lag table used at indices 1..97 only (slot 0 stays unused), C is the carry that each
// draw lowers by Cd modulo Cm, and I97 and J97 are the two lag positions that step down together.
struct RandomState {
  double U[98];  // u[1..97]
  double C, Cd, Cm;
  int I97, J97;
  bool Initialised;
};
RandomState randomState;
std::mutex randomLock;  // one generator for every thread that interprets scripts

void random_Seed(int ij, int kl) {
  // Seeds outside the allowed ranges fall back to the default pair rather than failing.
  if (ij < 0 || ij > 31328 || kl < 0 || kl > 30081) {
    ij = 1802;
    kl = 9373;
  }
  // For the default seeds: i = 1802 / 177 % 177 + 2 = 12, j = 1802 % 177 + 2 = 34, k = 9373 / 169
  // % 178 + 1 = 56, l = 9373 % 169 = 78.
  int i = (ij / 177) % 177 + 2;
  int j = ij % 177 + 2;
  int k = (kl / 169) % 178 + 1;
  int l = kl % 169;
  RandomState& r = randomState;
  for (int n = 1; n <= 97; n++) {
    double s = 0, t = 0.5;
    // Each table entry is built from 24 bits worth 0.5, 0.25, and so on, so every entry lies in
    // [0, 1).
    for (int bit = 0; bit < 24; bit++) {
      int m = (((i * j) % 179) * k) % 179;
      i = j;
      j = k;
      k = m;
      l = (53 * l + 1) % 169;
      if ((l * m) % 64 >= 32) s += t;
      t /= 2;
    }
    r.U[n] = s;
  }
  r.C = 362436.0 / 16777216.0;
  r.Cd = 7654321.0 / 16777216.0;
  r.Cm = 16777213.0 / 16777216.0;
  r.I97 = 97;
  r.J97 = 33;
  r.Initialised = true;
}

}  // namespace

void Random_Init(int seed1, int seed2) {
  std::lock_guard<std::mutex> lock(randomLock);
  random_Seed(seed1, seed2);
}

double Random_Uniform() {
  std::lock_guard<std::mutex> lock(randomLock);
  RandomState& r = randomState;
  // The first draw without Random_Init seeds with the defaults.
  if (!r.Initialised) random_Seed(1802, 9373);
  double uni = r.U[r.I97] - r.U[r.J97];
  if (uni <= 0) uni += 1;
  r.U[r.I97] = uni;
  // The positions wrap from 1 back to 97, so slot 0 is never read.
  if (--r.I97 == 0) r.I97 = 97;
  if (--r.J97 == 0) r.J97 = 97;
  r.C -= r.Cd;
  if (r.C < 0) r.C += r.Cm;
  uni -= r.C;
  if (uni < 0) uni += 1;
  return uni;
}

double Random_Normal(double mean, double deviation) {
  double u, v;
  for (;;) {
    u = Random_Uniform();
    v = Random_Uniform();
    // A zero draw is replaced by 1, which keeps both the log and the division by u away from zero.
    if (u <= 0 || v <= 0) u = v = 1;
    v = 1.7156 * (v - 0.5);
    double x = u - 0.449871;
    double y = std::fabs(v) + 0.386595;
    double q = x * x + y * (0.19600 * y - 0.25472 * x);
    // The two quadratic bounds settle most pairs; only pairs between them reach the log test.
    if (q < 0.27597) break;
    if (q > 0.27846) continue;
    if (v * v <= -4.0 * std::log(u) * u * u) break;
  }
  return mean + deviation * v / u;
}

int Random_Int(int low, int high) {
  // The width high - low + 1 is computed in double, so a wide int range does not overflow.
  return low + static_cast<int>(Random_Uniform() * (static_cast<double>(high) - low + 1));
}

double Random_Range(double low, double high) { return low + (high - low) * Random_Uniform(); }
