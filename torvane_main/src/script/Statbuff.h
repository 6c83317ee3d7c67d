// Statistics buffer: a bounded sequence of numbers on a ring, with insert and remove at either
// end, sort, reverse, and statistics (maximum, minimum, sum, mean, median, quartiles, inter-
// quartile mean). The values and a lazily rebuilt sorted copy live in the same single block as
// the record, so a buffer is freed with one free() and nothing here allocates after creation.
#pragma once

#include <cstdint>

constexpr int32_t STATBUFF_STRUCT_ID = 0x53544246;  // "STBF"
constexpr int STATBUFF_MAX_CAPACITY = 4000;

// Statbuff_GetInfo
constexpr int STATBUFF_INFO_COUNT = 0;
constexpr int STATBUFF_INFO_CAPACITY = 1;
constexpr int STATBUFF_INFO_FULL = 2;
// Statbuff_Aggregate
constexpr int STATBUFF_MAX = 0;
constexpr int STATBUFF_MIN = 1;
constexpr int STATBUFF_MEAN = 2;
constexpr int STATBUFF_SUM = 3;
// Statbuff_Quantile
constexpr int STATBUFF_MEDIAN = 0;
constexpr int STATBUFF_Q1 = 1;
constexpr int STATBUFF_Q3 = 2;
constexpr int STATBUFF_IQMEAN = 3;

struct alignas(8) Statbuff {
  int32_t StructID;
  int32_t Capacity;
  int32_t Count;
  int32_t Head;         // ring slot of the first value
  int32_t Tail;         // ring slot of the last value
  int32_t Sorted;       // the values are known to be ascending from first to last
  int32_t SortedValid;  // the sorted area holds exactly the values held, ascending
  // Behind the record: Capacity ring values, then Capacity sorted values.
  double* Ring() { return reinterpret_cast<double*>(this + 1); }
  double* SortedArea() { return Ring() + Capacity; }
};

Statbuff* Statbuff_Create(int capacity);
int Statbuff_Clear(Statbuff* b);
int Statbuff_Insert(Statbuff* b, int atEnd, double value);
int Statbuff_Remove(Statbuff* b, int atEnd);
int Statbuff_Sort(Statbuff* b);
int Statbuff_Reverse(Statbuff* b);
int Statbuff_GetAt(Statbuff* b, int position, double* value);
int Statbuff_GetFirst(Statbuff* b, double* value);
int Statbuff_GetLast(Statbuff* b, double* value);
int Statbuff_GetInfo(Statbuff* b, int what);
int Statbuff_Aggregate(Statbuff* b, int what, double* value);
int Statbuff_Quantile(Statbuff* b, int what, double* value);
int Statbuff_UpdateSorted(Statbuff* b);

// Median of n ascending values (0 for none).
double Statbuff_Median(const double* sorted, int n);
// Ascending comb sort in place.
void Statbuff_CombSort(double* values, int n);
// Quantiles of n ascending values (n >= 1): what as for Statbuff_Quantile.
double Statbuff_SortedQuantile(const double* sorted, int n, int what);
