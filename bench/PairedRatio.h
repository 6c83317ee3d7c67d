// Paired, interleaved comparison of our code (A) with a reference (B) in one process.
//
// Timing A and B in separate runs minutes apart measures the machine's load as much as the code:
// on a shared machine the load moves by far more than the difference we look for. Here each round
// times A and B back to back, alternating which goes first, and keeps the ratio of the two times;
// whatever the machine does to one round it does to both halves of it. The printout gives the
// smallest, median and largest ratio of N rounds, in the same form as bench/paired.py:
//
//   PAIRED <name> | <method> | N=<rounds> | min <r> / median <r> / max <r>
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace PairedRatio {

struct Summary {
  int N = 0;
  double Min = 0, Median = 0, Max = 0;
};

inline Summary Summarize(std::vector<double> ratios) {
  Summary s;
  s.N = static_cast<int>(ratios.size());
  if (ratios.empty()) return s;
  std::sort(ratios.begin(), ratios.end());
  size_t mid = ratios.size() / 2;
  s.Min = ratios.front();
  s.Max = ratios.back();
  s.Median = ratios.size() % 2 ? ratios[mid] : (ratios[mid - 1] + ratios[mid]) / 2;
  return s;
}

inline void Print(const char* name, const char* method, const Summary& s) {
  std::printf("PAIRED %s | %s | N=%d | min %.3f / median %.3f / max %.3f\n", name, method, s.N, s.Min, s.Median,
              s.Max);
  std::fflush(stdout);
}

struct Options {
  int Rounds = 30;          // pairs measured (at least 30 for a median worth printing)
  int WarmRounds = 3;       // pairs run and thrown away first
  double MinSampleMs = 20;  // each half of a pair repeats its callable until it lasts about this long
};

namespace detail {
using Clock = std::chrono::steady_clock;

template <class F>
double secondsPerCall(F& f, long reps) {
  auto t0 = Clock::now();
  for (long i = 0; i < reps; i++) f();
  return std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(reps);
}

// Repetitions that make one sample of f last about ms milliseconds.
template <class F>
long calibrate(F& f, double ms) {
  long reps = 1;
  for (;;) {
    double total = secondsPerCall(f, reps) * static_cast<double>(reps) * 1000;
    if (total >= ms || reps >= (1L << 30)) return reps;
    long next = total > 0 ? static_cast<long>(static_cast<double>(reps) * ms * 1.2 / total) : reps * 10;
    reps = std::max(reps * 2, std::min(next, reps * 100));
  }
}
}  // namespace detail

// Times a() and b() (each one unit of the same work) in interleaved pairs and returns the ratios
// time(a) / time(b) per call, one per round. Each side gets its own repetition count, so a much
// faster side still yields a sample long enough for the clock.
template <class A, class B>
std::vector<double> TimeRatios(A&& a, B&& b, const Options& o = {}) {
  long repsA = detail::calibrate(a, o.MinSampleMs), repsB = detail::calibrate(b, o.MinSampleMs);
  std::vector<double> ratios;
  for (int round = -o.WarmRounds; round < o.Rounds; round++) {
    double ta, tb;
    if (round % 2 == 0) {
      ta = detail::secondsPerCall(a, repsA);
      tb = detail::secondsPerCall(b, repsB);
    } else {
      tb = detail::secondsPerCall(b, repsB);
      ta = detail::secondsPerCall(a, repsA);
    }
    if (round >= 0) ratios.push_back(ta / tb);
  }
  return ratios;
}

// TimeRatios, summarised and printed; the method text says what one call is and which way the
// ratio points.
template <class A, class B>
Summary Compare(const char* name, const char* method, A&& a, B&& b, const Options& o = {}) {
  Summary s = Summarize(TimeRatios(a, b, o));
  Print(name, method, s);
  return s;
}

}  // namespace PairedRatio
