// Cursor scanning of request texts: each function advances *cursor past what it consumed.
#pragma once

#include <cstdint>

void TextScan_SkipSpace(const char** cursor);
// Unsigned decimal digits; no sign, no overflow check (the value wraps). 1 when a digit was read.
int TextScan_Int(const char** cursor, int* out);
int TextScan_UInt64(const char** cursor, uint64_t* out);
// 1 and past the literal when the text begins with it; else 0 and the cursor unchanged.
int TextScan_Match(const char** cursor, const char* literal);
// A text enclosed in the delimiter: at most size - 2 characters between the delimiters fit. 1 when
// the closing delimiter was found (the cursor then stands behind it).
int TextScan_Delimited(const char** cursor, char delimiter, char* buffer, int size);
