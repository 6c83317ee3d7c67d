// Integer sets in caller-owned arrays.
#include "IntArray.h"

#include <cstring>

// count includes the spare slot, so for [1,3,5,_] with count 4 and index 1 the result is
// [1,3,3,5], with slot 1 waiting for the new value.
int IntArray_MakeRoom(int32_t* array, int count, int index) {
  if (!array || count <= 0 || index < 0 || index >= count) return -1;
  // Elements index .. count-2 move one place up; the last slot is the caller's spare room.
  if (count - 1 > index)
    memmove(array + index + 1, array + index, static_cast<size_t>(count - 1 - index) * sizeof *array);
  return 0;
}

int IntArray_InsertSorted(int32_t* array, int count, int32_t value) {
  if (!array) return -1;
  for (int i = 0; i < count; i++) {
    if (array[i] == value) return 1;
    if (array[i] > value) {
      // count + 1 makes the spare slot part of the shift: inserting 3 into [2,5] gives [2,5,5],
      // then [2,3,5].
      IntArray_MakeRoom(array, count + 1, i);
      array[i] = value;
      return 0;
    }
  }
  array[count] = value;
  return 0;
}

int IntArray_AddUnique(int32_t* array, int count, int32_t value) {
  if (!array) return -1;
  // The search is linear, so this set needs no order.
  if (IntArray_IndexOf(array, value, count) >= 0) return 1;
  array[count] = value;
  return 0;
}

int IntArray_IndexOf(const int32_t* array, int32_t value, int count) {
  if (!array) return -1;
  for (int i = 0; i < count; i++)
    if (array[i] == value) return i;
  return -1;
}
