// Piecewise-linear look-up in tables of (x, y) points, as curves and sensor conversion tables
// keep them: sorted once after loading, looked up every cycle.
#pragma once

struct InterpPoint {
  double x;
  double y;
};

// Sorts points 0 to count - 1 by x ascending; returns the array. Equal x keep no order.
InterpPoint* Interpolation_SortPoints(InterpPoint* points, int count);
void Interpolation_QuickSort(InterpPoint* points, int first, int last);
void Interpolation_SwapPoints(InterpPoint* points, int a, int b);
// 0 with the value in *yOut (the end values outside the table), -1 for no table.
int Interpolation_Linear(const InterpPoint* points, int count, double x, double* yOut);
