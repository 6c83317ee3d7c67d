#include "ShowResDefFormat.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {
enum class FormatKind { Unset, Decimals, Scientific, Plain, Digits, List };
constexpr int formatListTextMax = 255;
}  // namespace

struct ShowResDefFormat {
  FormatKind Kind = FormatKind::Unset;
  int Decimals = 0;
  int MinDigits = 0;
  int Base = 10;
  std::string Unit;
  std::vector<std::pair<double, std::string>> List;
};

ShowResDefFormat* ShowResDef_CreateFormat() { return new (std::nothrow) ShowResDefFormat(); }

int ShowResDef_FreeFormat(ShowResDefFormat* format) {
  if (!format) return 0;
  delete format;
  return 1;
}

void ShowResDef_SetFormatDecimals(ShowResDefFormat* f, int decimals, const char* unit) {
  if (!f) return;
  f->Kind = FormatKind::Decimals;
  f->Decimals = decimals < 0 ? 0 : decimals > 15 ? 15 : decimals;
  f->Unit = unit ? unit : "";
}

void ShowResDef_SetFormatScientific(ShowResDefFormat* f, int scientific, const char* unit) {
  if (!f) return;
  f->Kind = scientific ? FormatKind::Scientific : FormatKind::Plain;
  f->Unit = unit ? unit : "";
}

void ShowResDef_SetFormatDigits(ShowResDefFormat* f, int minimumDigits, int base, const char* unit) {
  if (!f) return;
  f->Kind = FormatKind::Digits;
  f->MinDigits = minimumDigits < 0 ? 0 : minimumDigits > 32 ? 32 : minimumDigits;
  f->Base = base;
  f->Unit = unit ? unit : "";
}

void ShowResDef_StartFormatList(ShowResDefFormat* f) {
  if (!f) return;
  f->Kind = FormatKind::List;
  f->List.clear();
}

void ShowResDef_AddFormatListItem(ShowResDefFormat* f, const char* text, double value) {
  if (!f || !text) return;
  f->List.emplace_back(value, std::string(text, strnlen(text, formatListTextMax)));
}

int ShowResDef_FormatValue(const ShowResDefFormat* f, char* buffer, int size, double value) {
  if (!f || !buffer || size < 1) return 0;
  char text[512];
  if (std::isnan(value)) {
    snprintf(text, sizeof text, "NaN");
  } else if (std::isinf(value)) {
    snprintf(text, sizeof text, value > 0 ? "Inf" : "-Inf");
  } else {
    switch (f->Kind) {
      case FormatKind::Decimals: snprintf(text, sizeof text, "%.*f", f->Decimals, value); break;
      case FormatKind::Scientific: snprintf(text, sizeof text, "%e", value); break;
      case FormatKind::Plain: snprintf(text, sizeof text, "%lf", value); break;
      case FormatKind::Digits:
        if (f->Base == 16)
          snprintf(text, sizeof text, "%0*llX", f->MinDigits, static_cast<unsigned long long>(static_cast<long long>(std::llround(value))));
        else
          snprintf(text, sizeof text, "%0*lld", f->MinDigits, static_cast<long long>(std::llround(value)));
        break;
      case FormatKind::List: {
        const std::string* found = nullptr;
        for (const auto& item : f->List)
          if (std::llround(item.first * 1000) == std::llround(value * 1000)) found = &item.second;
        if (found)
          snprintf(text, sizeof text, "%s", found->c_str());
        else
          snprintf(text, sizeof text, "%g", value);
        break;
      }
      default: snprintf(text, sizeof text, "%g", value); break;
    }
  }
  // A list's bracket text is its items, not a unit.
  std::string out = text;
  if (!f->Unit.empty() && f->Kind != FormatKind::List) out += " " + f->Unit;
  snprintf(buffer, static_cast<size_t>(size), "%s", out.c_str());
  return out.size() < static_cast<size_t>(size) ? 1 : 2;
}
