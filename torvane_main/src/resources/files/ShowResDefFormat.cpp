// Value display formats. A format keeps the data of every kind it was ever given: switching the
// kind does not drop a list, only starting a new list (or freeing the format) does, so that a
// failed setter leaves a usable format behind.
#include "ShowResDefFormat.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Kind picks the printf pattern in ShowResDef_FormatValue; the other fields keep the data of every
// kind set so far, and NumberCount and ListCount count the filled slots of Numbers and of
// ListTexts and ListValues.
struct ShowResDefFormat {
  uint32_t StructId;
  int Kind;
  char* Unit;
  int Decimals;
  int Scientific;
  int Digits;
  int Base;
  double* Numbers;
  char** ListTexts;
  double* ListValues;
  int NumberCount;
  int ListCount;
};

namespace {

// Null or a block without the format id yields null, so every public function returns 0 or null
// for it. Const is cast away so that the getters and the setters share this one check.
ShowResDefFormat* showResDef_Check(const ShowResDefFormat* f) {
  return f && f->StructId == SHOWRESDEF_FORMAT_STRUCT_ID ? const_cast<ShowResDefFormat*>(f) : nullptr;
}

// Replaces the unit text by a copy of unit (none removes it); false when the copy cannot be made,
// the old text being gone already.
bool showResDef_SetUnit(ShowResDefFormat* f, const char* unit) {
  free(f->Unit);
  f->Unit = nullptr;
  if (!unit) return true;
  f->Unit = strdup(unit);
  return f->Unit != nullptr;
}

// Also serves an empty or half-made list: free of a null pointer does nothing, and the count
// returns to 0 so later additions start from slot 0.
void showResDef_FreeList(ShowResDefFormat* f) {
  for (int k = 0; k < f->ListCount; k++) free(f->ListTexts[k]);
  free(f->ListTexts);
  free(f->ListValues);
  f->ListTexts = nullptr;
  f->ListValues = nullptr;
  f->ListCount = 0;
}

// The value to three decimals, halves away from zero: the key under which list entries match.
long long showResDef_Milli(double v) { return std::llround(v * 1000.0); }

// The unsigned 64-bit integer of a hexadecimal display: the fraction dropped, negatives 0, values
// beyond the range the largest one.
unsigned long long showResDef_ToUnsigned(double v) {
  // Also maps NaN to 0, since every comparison with NaN is false.
  if (!(v > 0)) return 0;
  // 2 to the 64th; converting that value or a larger one to unsigned long long would fall outside
  // its range.
  if (v >= 18446744073709551616.0) return ~0ULL;
  return static_cast<unsigned long long>(v);
}

}  // namespace

// calloc leaves Kind 0, so a fresh format prints the plain %g text until a setter picks a kind.
ShowResDefFormat* ShowResDef_CreateFormat() {
  auto* f = static_cast<ShowResDefFormat*>(calloc(1, sizeof(ShowResDefFormat)));
  if (f) f->StructId = SHOWRESDEF_FORMAT_STRUCT_ID;
  return f;
}

// Returns 0, and frees nothing, for a pointer that fails the id check. The id and kind are cleared
// before the block is released.
int ShowResDef_FreeFormat(ShowResDefFormat* format) {
  ShowResDefFormat* f = showResDef_Check(format);
  if (!f) return 0;
  free(f->Unit);
  free(f->Numbers);
  showResDef_FreeList(f);
  f->StructId = 0;
  f->Kind = 0;
  free(f);
  return 1;
}

int ShowResDef_SetFormatDecimals(ShowResDefFormat* format, int decimals, const char* unit) {
  ShowResDefFormat* f = showResDef_Check(format);
  if (!f || decimals < 0) return 0;
  // Decimals is stored before the unit is copied, so a failed copy leaves the new count, no unit
  // and the old kind.
  f->Decimals = decimals;
  if (!showResDef_SetUnit(f, unit)) return 0;
  f->Kind = SHOWRESDEF_KIND_DECIMALS;
  return 1;
}

int ShowResDef_SetFormatScientific(ShowResDefFormat* format, int scientific, const char* unit) {
  ShowResDefFormat* f = showResDef_Check(format);
  if (!f || (scientific != 0 && scientific != 1)) return 0;
  f->Scientific = scientific;
  if (!showResDef_SetUnit(f, unit)) return 0;
  f->Kind = SHOWRESDEF_KIND_SCIENTIFIC;
  return 1;
}

// Only base 16 changes the output (upper-case hex); any other base prints a zero-padded decimal
// integer.
int ShowResDef_SetFormatDigits(ShowResDefFormat* format, int minimumDigits, int base, const char* unit) {
  ShowResDefFormat* f = showResDef_Check(format);
  if (!f || minimumDigits < 0) return 0;
  f->Digits = minimumDigits;
  f->Base = base;
  if (!showResDef_SetUnit(f, unit)) return 0;
  f->Kind = SHOWRESDEF_KIND_DIGITS;
  return 1;
}

int ShowResDef_StartFormatNumberList(ShowResDefFormat* format, int decimals, const char* unit) {
  ShowResDefFormat* f = showResDef_Check(format);
  if (!f || decimals < 0) return 0;
  f->Decimals = decimals;
  free(f->Numbers);
  f->NumberCount = 0;
  // One slot is reserved ahead so that the first added number grows an existing block.
  f->Numbers = static_cast<double*>(malloc(sizeof(double)));
  if (!f->Numbers || !showResDef_SetUnit(f, unit)) return 0;
  f->Kind = SHOWRESDEF_KIND_NUMBERLIST;
  return 1;
}

int ShowResDef_AddFormatNumber(ShowResDefFormat* format, double value) {
  ShowResDefFormat* f = showResDef_Check(format);
  if (!f || f->Kind != SHOWRESDEF_KIND_NUMBERLIST) return 0;
  // Numbers grows one slot per value; on failure the old block and count stay as they were.
  auto* grown = static_cast<double*>(realloc(f->Numbers, sizeof(double) * static_cast<size_t>(f->NumberCount + 1)));
  if (!grown) return 0;
  f->Numbers = grown;
  f->Numbers[f->NumberCount++] = value;
  return 1;
}

int ShowResDef_StartFormatList(ShowResDefFormat* format) {
  ShowResDefFormat* f = showResDef_Check(format);
  if (!f) return 0;
  showResDef_FreeList(f);
  // Each array gets one slot up front; if either allocation fails, both are released and the kind
  // is left unchanged.
  f->ListTexts = static_cast<char**>(malloc(sizeof(char*)));
  f->ListValues = static_cast<double*>(malloc(sizeof(double)));
  if (!f->ListTexts || !f->ListValues) {
    showResDef_FreeList(f);
    return 0;
  }
  f->Kind = SHOWRESDEF_KIND_LIST;
  return 1;
}

int ShowResDef_AddFormatListItem(ShowResDefFormat* format, const char* text, double value) {
  ShowResDefFormat* f = showResDef_Check(format);
  if (!f || !text || f->Kind != SHOWRESDEF_KIND_LIST) return 0;
  // ListCount is raised only after both arrays and the text copy succeed, so a failure leaves the
  // count matching the stored entries.
  const size_t n = static_cast<size_t>(f->ListCount + 1);
  auto* texts = static_cast<char**>(realloc(f->ListTexts, sizeof(char*) * n));
  if (!texts) return 0;
  f->ListTexts = texts;
  auto* values = static_cast<double*>(realloc(f->ListValues, sizeof(double) * n));
  if (!values) return 0;
  f->ListValues = values;
  auto* copy = static_cast<char*>(malloc(SHOWRESDEF_FORMAT_TEXT_SIZE));
  if (!copy) return 0;
  // Each text is copied into a fixed block of SHOWRESDEF_FORMAT_TEXT_SIZE bytes and cut to one
  // byte less than that.
  snprintf(copy, SHOWRESDEF_FORMAT_TEXT_SIZE, "%s", text);
  f->ListTexts[f->ListCount] = copy;
  f->ListValues[f->ListCount] = value;
  f->ListCount++;
  return 1;
}

int ShowResDef_FormatValue(const ShowResDefFormat* format, char* buffer, int size, double value) {
  const ShowResDefFormat* f = showResDef_Check(format);
  if (!f || !buffer || size <= 0) return 0;
  const size_t room = static_cast<size_t>(size);
  const char* unit = f->Unit;
  int needed = 0;
  buffer[0] = '\0';
  // Anything above DBL_MAX is positive infinity and anything below -DBL_MAX is negative infinity;
  // NaN passes neither test.
  if (!std::isfinite(value)) {
    needed = snprintf(buffer, room, "%s", value > DBL_MAX ? "Infinity" : value < -DBL_MAX ? "-Infinity" : "NaN");
  } else {
    switch (f->Kind) {
      case SHOWRESDEF_KIND_DECIMALS:
        // Example: Decimals 2, value 3.14159 and unit "V" give "3.14V".
        needed = unit ? snprintf(buffer, room, "%.*lf%s", f->Decimals, value, unit)
                      : snprintf(buffer, room, "%.*lf", f->Decimals, value);
        break;
      case SHOWRESDEF_KIND_SCIENTIFIC:
        // Scientific 1 prints 1234.5 as "1.234500E+03"; 0 prints "1234.500000".
        if (f->Scientific)
          needed = unit ? snprintf(buffer, room, "%E%s", value, unit) : snprintf(buffer, room, "%E", value);
        else
          needed = unit ? snprintf(buffer, room, "%lf%s", value, unit) : snprintf(buffer, room, "%lf", value);
        break;
      case SHOWRESDEF_KIND_DIGITS:
        if (f->Base == 16) {
          // Example: Digits 4 and value 255.7 give "00FF"; the fraction is dropped, not rounded.
          const unsigned long long u = showResDef_ToUnsigned(value);
          needed = unit ? snprintf(buffer, room, "%0*llX%s", f->Digits, u, unit)
                        : snprintf(buffer, room, "%0*llX", f->Digits, u);
        } else {
          // Here the value is rounded instead: Digits 5 and 255.7 give "00256".
          needed = unit ? snprintf(buffer, room, "%0*.0lf%s", f->Digits, value, unit)
                        : snprintf(buffer, room, "%0*.0lf", f->Digits, value);
        }
        break;
      case SHOWRESDEF_KIND_LIST: {
        // Values are compared as thousandths, so 2.4996 (2499.6 rounded to 2500) matches an entry
        // of 2.5. The first matching entry wins.
        const long long key = showResDef_Milli(value);
        for (int k = 0; k < f->ListCount; k++) {
          if (showResDef_Milli(f->ListValues[k]) != key) continue;
          needed = snprintf(buffer, room, "%s", f->ListTexts[k]);
          break;
        }
        break;
      }
      default: break;
    }
    // Nothing written (no list match, an empty list text, or a kind that writes nothing here).
    if (needed <= 0) needed = snprintf(buffer, room, "%g", value);
  }
  // snprintf reports the length it needed. Example: size 8 and "123.456kg" (9 characters) give 2,
  // the buffer holding the first 7 characters; 1 means the text fit.
  return needed >= size ? 2 : 1;
}

int ShowResDef_GetFormatKind(const ShowResDefFormat* format) {
  const ShowResDefFormat* f = showResDef_Check(format);
  return f ? f->Kind : 0;
}

const char* ShowResDef_GetFormatUnit(const ShowResDefFormat* format) {
  const ShowResDefFormat* f = showResDef_Check(format);
  return f ? f->Unit : nullptr;
}

int ShowResDef_GetFormatListCount(const ShowResDefFormat* format) {
  const ShowResDefFormat* f = showResDef_Check(format);
  // A list kept from an earlier kind counts as 0 here, although ShowResDef_GetFormatListItem below
  // still returns its entries.
  return f && f->Kind == SHOWRESDEF_KIND_LIST ? f->ListCount : 0;
}

const char* ShowResDef_GetFormatListItem(const ShowResDefFormat* format, int k, double* value) {
  const ShowResDefFormat* f = showResDef_Check(format);
  if (!f || k < 0 || k >= f->ListCount) return nullptr;
  if (value) *value = f->ListValues[k];
  return f->ListTexts[k];
}

int ShowResDef_GetFormatParams(const ShowResDefFormat* format, int* decimals, int* scientific, int* base, int* digits) {
  const ShowResDefFormat* f = showResDef_Check(format);
  if (!f) return 0;
  if (decimals) *decimals = f->Decimals;
  if (scientific) *scientific = f->Scientific;
  if (base) *base = f->Base;
  if (digits) *digits = f->Digits;
  return 1;
}
