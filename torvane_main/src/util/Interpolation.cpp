/*
 * Sorts (x, y) tables by x with a recursive quicksort and reads y for any x by binary search and
 * straight-line interpolation between neighbours.
 */
#include "Interpolation.h"

void Interpolation_SwapPoints(InterpPoint* points, int a, int b) {
  InterpPoint t = points[a];
  points[a] = points[b];
  points[b] = t;
}

// Partitions around the first point's x: j walks down past larger-or-equal x, i up past
// smaller-or-equal, and out-of-place pairs swap until they meet.
void Interpolation_QuickSort(InterpPoint* points, int first, int last) {
  if (first >= last) return;
  double pivot = points[first].x;
  int i = first + 1, j = last;
  while (i < j) {
    while (i < j && points[j].x >= pivot) j--;
    while (i < j && points[i].x <= pivot) i++;
    if (i < j) Interpolation_SwapPoints(points, i, j);
  }
  if (points[first].x > points[i].x) {
    Interpolation_SwapPoints(points, first, i);
    Interpolation_QuickSort(points, first, i - 1);
    Interpolation_QuickSort(points, i + 1, last);
  } else {
    // The pivot is the smallest value.
    Interpolation_QuickSort(points, first + 1, last);
  }
}

InterpPoint* Interpolation_SortPoints(InterpPoint* points, int count) {
  if (points && count >= 1) Interpolation_QuickSort(points, 0, count - 1);
  return points;
}

int Interpolation_Linear(const InterpPoint* points, int count, double x, double* yOut) {
  if (!points || count < 1 || !yOut) return -1;
  if (x < points[0].x) {
    *yOut = points[0].y;
    return 0;
  }
  // For x values 0, 10, 20 and x = 15, mid goes 1, 2, 1, 1; the repeat ends the search with mid 1,
  // so y lies on the line from the point at 10 to the one at 20.
  int lo = 0, hi = count, previous = -1, mid = 0;
  while (hi >= lo) {
    mid = lo + (hi - lo) / 2;
    if (x == points[mid].x || mid == previous) break;
    if (x > points[mid].x)
      lo = mid;
    else
      hi = mid;
    previous = mid;
  }
  if (mid == count - 1) {
    *yOut = points[mid].y;
    return 0;
  }
  const InterpPoint& a = points[mid];
  const InterpPoint& b = points[mid + 1];
  *yOut = (b.y - a.y) / (b.x - a.x) * (x - a.x) + a.y;
  return 0;
}
