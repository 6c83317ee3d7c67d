// A bounded trace text that keeps the newest characters and overwrites the oldest: bus traffic
// logs and the print output of application scripts. One thread at a time (or the owner's lock).
#pragma once

#include <cstdint>

constexpr uint32_t TEXTRING_STRUCT_ID = 0x47442579;

struct TextRing {
  uint32_t StructID;
  char* Text;     // Capacity + 1 characters, allocated by the first append
  int Capacity;
  int Held;       // characters held; stays at Capacity once the ring has filled
  int Wrapped;    // 1 for good after the first append that ran past the end
  int WritePos;   // 0..Capacity; once wrapped a NUL separates newest (before) from oldest (after)
};

TextRing* TextRing_Create(int capacity);
int TextRing_Destroy(TextRing** ring);
// count must be the text's exact length and at most the capacity.
int TextRing_Append(TextRing* ring, const char* text, int count);
// 1 copied oldest first; 0 nothing ever appended; -1 no ring; -2 no buffer or size < held + 1.
int TextRing_PrintTo(TextRing* ring, char* buffer, int size);
// As TextRing_PrintTo, JSON-escaped; cut where the caller's buffer ends.
int TextRing_CopyEscaped(TextRing* ring, char* buffer, int size);
int TextRing_GetLength(TextRing* ring);
int TextRing_GetCapacity(TextRing* ring);
// mode 0: text and count present; 1: also text[count] is NUL and count == strlen; >1: text[count] NUL.
int TextRing_CheckText(const char* text, int count, int mode);
