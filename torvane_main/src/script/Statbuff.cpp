// Statistics buffer on a ring with a lazily sorted copy.
#include "Statbuff.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

bool statbuff_Valid(const Statbuff* b) { return b && b->StructID == STATBUFF_STRUCT_ID; }
// Steps one ring slot forward, wrapping from Capacity - 1 back to 0.
int statbuff_Next(const Statbuff* b, int i) { return (i + 1) % b->Capacity; }
// Steps one ring slot back, wrapping from 0 to Capacity - 1.
int statbuff_Prev(const Statbuff* b, int i) { return i == 0 ? b->Capacity - 1 : i - 1; }
// Maps a position counted from the first value to its ring slot: with capacity 5 and Head 3,
// position 3 is slot 1.
int statbuff_Slot(const Statbuff* b, int position) { return (b->Head + position) % b->Capacity; }

}  // namespace

Statbuff* Statbuff_Create(int capacity) {
  if (capacity < 1 || capacity > STATBUFF_MAX_CAPACITY) return nullptr;
  // One block holds the record followed by Capacity ring values and Capacity sorted values; the
  // 4000 cap keeps the size small.
  auto* b = static_cast<Statbuff*>(calloc(1, sizeof(Statbuff) + 2 * sizeof(double) * static_cast<size_t>(capacity)));
  if (!b) return nullptr;
  b->StructID = STATBUFF_STRUCT_ID;
  b->Capacity = capacity;
  // An empty buffer's sorted area holds no values, so it counts as up to date.
  b->SortedValid = 1;
  return b;
}

int Statbuff_Clear(Statbuff* b) {
  if (!statbuff_Valid(b)) return -1;
  b->Count = b->Head = b->Tail = 0;
  b->Sorted = 0;
  b->SortedValid = 1;
  memset(b->Ring(), 0, 2 * sizeof(double) * static_cast<size_t>(b->Capacity));
  return 0;
}

int Statbuff_Insert(Statbuff* b, int atEnd, double value) {
  if (!statbuff_Valid(b)) return -1;
  // The first value always goes to slot 0 and fills the sorted copy directly, so no sort is needed
  // for a single value.
  if (b->Count == 0) {
    b->Count = 1;
    b->Head = b->Tail = 0;
    b->Ring()[0] = value;
    b->SortedArea()[0] = value;
    b->Sorted = b->SortedValid = 1;
    return 0;
  }
  b->Sorted = 0;
  // A full buffer keeps its count and drops the value at the far end: capacity 3 holding 1, 2, 3
  // becomes 2, 3, 4 after inserting 4 at the end.
  bool full = b->Count >= b->Capacity;
  if (!full) b->Count++;
  if (atEnd) {
    if (full) b->Head = statbuff_Next(b, b->Head);  // drops the first value
    b->Tail = statbuff_Next(b, b->Tail);
    b->Ring()[b->Tail] = value;
  } else {
    if (full) b->Tail = statbuff_Prev(b, b->Tail);  // drops the last value
    b->Head = statbuff_Prev(b, b->Head);
    b->Ring()[b->Head] = value;
  }
  b->SortedValid = 0;
  return 0;
}

int Statbuff_Remove(Statbuff* b, int atEnd) {
  if (!statbuff_Valid(b)) return -1;
  if (b->Count == 0) return 0;
  if (b->Count == 1) {
    // The slot is zeroed and the ring restarts at slot 0 once the buffer is empty.
    b->Ring()[b->Head] = 0;
    b->Count = b->Head = b->Tail = 0;
    b->Sorted = 0;
    return 0;
  }
  // What stays is still in order, so the sorted mark stays.
  if (atEnd) {
    b->Ring()[b->Tail] = 0;
    b->Tail = statbuff_Prev(b, b->Tail);
  } else {
    b->Ring()[b->Head] = 0;
    b->Head = statbuff_Next(b, b->Head);
  }
  b->Count--;
  b->SortedValid = 0;
  return 0;
}

int Statbuff_UpdateSorted(Statbuff* b) {
  if (!statbuff_Valid(b)) return -1;
  if (b->SortedValid) return 0;
  // The values are copied in order from the first to the last, then sorted; the ring itself is not
  // changed.
  for (int i = 0; i < b->Count; i++) b->SortedArea()[i] = b->Ring()[statbuff_Slot(b, i)];
  Statbuff_CombSort(b->SortedArea(), b->Count);
  b->SortedValid = 1;
  return 0;
}

int Statbuff_Sort(Statbuff* b) {
  if (!statbuff_Valid(b)) return -1;
  // Values already marked ascending, or fewer than two values, need no work.
  if (b->Sorted || b->Count < 2) return 0;
  Statbuff_UpdateSorted(b);
  // The ring is rewritten from slot 0, so Head and Tail are reset; the sorted copy stays valid
  // because the values are the same.
  memcpy(b->Ring(), b->SortedArea(), sizeof(double) * static_cast<size_t>(b->Count));
  b->Head = 0;
  b->Tail = b->Count - 1;
  b->Sorted = 1;
  return 0;
}

int Statbuff_Reverse(Statbuff* b) {
  if (!statbuff_Valid(b)) return -1;
  if (b->Count < 2) return 0;
  // Only the order mark is cleared; the sorted copy still holds the same values, so SortedValid
  // stays.
  b->Sorted = 0;
  double* ring = b->Ring();
  // Swaps pairs inward from both ends, Count / 2 times; for an odd count the middle value stays
  // where it is.
  for (int n = 0, i = b->Head, j = b->Tail; n < b->Count / 2; n++) {
    std::swap(ring[i], ring[j]);
    i = statbuff_Next(b, i);
    j = statbuff_Prev(b, j);
  }
  return 0;
}

int Statbuff_GetAt(Statbuff* b, int position, double* value) {
  if (!statbuff_Valid(b) || !value) return -1;
  // An empty buffer answers 0 with success rather than reporting an error.
  if (b->Count == 0) {
    *value = 0.0;
    return 0;
  }
  if (position < 0 || position >= b->Count) return -1;
  *value = b->Ring()[statbuff_Slot(b, position)];
  return 0;
}

int Statbuff_GetFirst(Statbuff* b, double* value) { return Statbuff_GetAt(b, 0, value); }

int Statbuff_GetLast(Statbuff* b, double* value) {
  // For an invalid buffer the position does not matter; GetAt then reports -1.
  return Statbuff_GetAt(b, statbuff_Valid(b) ? b->Count - 1 : 0, value);
}

int Statbuff_GetInfo(Statbuff* b, int what) {
  if (!statbuff_Valid(b)) return -1;
  switch (what) {
    case STATBUFF_INFO_COUNT:
      return b->Count;
    case STATBUFF_INFO_CAPACITY:
      return b->Capacity;
    case STATBUFF_INFO_FULL:
      return b->Count == b->Capacity;
    default:
      return -1;
  }
}

int Statbuff_Aggregate(Statbuff* b, int what, double* value) {
  if (!statbuff_Valid(b) || !value) return -1;
  // One value returns that value and none returns 0, in both cases before `what` is checked.
  if (b->Count < 2) return Statbuff_GetFirst(b, value);
  const double* ring = b->Ring();
  // Starts from the first value and folds in positions 1..Count-1, so MAX and MIN need no
  // sentinel.
  double v = ring[b->Head];
  for (int i = 1; i < b->Count; i++) {
    double x = ring[statbuff_Slot(b, i)];
    switch (what) {
      case STATBUFF_MAX:
        if (x > v) v = x;
        break;
      case STATBUFF_MIN:
        if (x < v) v = x;
        break;
      case STATBUFF_MEAN:
      case STATBUFF_SUM:
        v += x;
        break;
      default:
        return -1;
    }
  }
  *value = what == STATBUFF_MEAN ? v / b->Count : v;
  return 0;
}

int Statbuff_Quantile(Statbuff* b, int what, double* value) {
  if (!statbuff_Valid(b) || !value) return -1;
  if (b->Count < 2) return Statbuff_GetFirst(b, value);
  // The range of `what` is checked only after the shortcut for fewer than two values.
  if (what < STATBUFF_MEDIAN || what > STATBUFF_IQMEAN) return -1;
  Statbuff_UpdateSorted(b);
  *value = Statbuff_SortedQuantile(b->SortedArea(), b->Count, what);
  return 0;
}

double Statbuff_Median(const double* sorted, int n) {
  if (n <= 0) return 0;
  // An even count averages the two middle values: 1, 2, 3, 4 gives 2.5.
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

double Statbuff_SortedQuantile(const double* sorted, int n, int what) {
  // With n = 5, half is 3: Q1 is the median of indices 0..2 and Q3 the median of indices 2..4.
  int half = (n + 1) / 2;  // the lower and upper halves share the middle value for odd n
  switch (what) {
    case STATBUFF_MEDIAN:
      return Statbuff_Median(sorted, n);
    case STATBUFF_Q1:
      return Statbuff_Median(sorted, half);
    case STATBUFF_Q3:
      return Statbuff_Median(sorted + n - half, half);
    case STATBUFF_IQMEAN: {
      // Drops n / 4 values from each end and averages the rest: n = 8 gives k = 2 and the mean of
      // indices 2..5.
      int k = n / 4;
      double sum = 0;
      for (int i = k; i < n - k; i++) sum += sorted[i];
      return n - 2 * k > 0 ? sum / (n - 2 * k) : 0;
    }
    default:
      return 0;
  }
}

void Statbuff_CombSort(double* values, int n) {
  int gap = n;
  bool swapped = true;
  while (gap > 1 || swapped) {
    // The gap shrinks by 10/13 each pass; 9 and 10 become 11 as in the comb sort 11 variant. The
    // loop ends after a gap-1 pass with no swap.
    gap = gap * 10 / 13;
    if (gap == 0) gap = 1;
    if (gap == 9 || gap == 10) gap = 11;
    swapped = false;
    for (int i = 0; i + gap < n; i++) {
      if (values[i] > values[i + gap]) {
        std::swap(values[i], values[i + gap]);
        swapped = true;
      }
    }
  }
}
