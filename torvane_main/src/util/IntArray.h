// Sets of indexes kept in plain caller-owned int arrays. The caller keeps the count, adds one
// after an insertion, and leaves room for one more element.
#pragma once

#include <cstdint>

int IntArray_MakeRoom(int32_t* array, int count, int index);
// 1 already present, 0 inserted in ascending order, -1 no array.
int IntArray_InsertSorted(int32_t* array, int count, int32_t value);
// 1 already present, 0 stored at index count, -1 no array.
int IntArray_AddUnique(int32_t* array, int count, int32_t value);
// Note the order: the value comes before the count.
int IntArray_IndexOf(const int32_t* array, int32_t value, int count);
