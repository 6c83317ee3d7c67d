// Text rings.
#include "TextRing.h"

#include <cstdlib>
#include <cstring>

#include "String.h"

namespace {

// Destroy clears StructID before freeing, so a ring that was destroyed through this pointer no
// longer passes.
bool textRing_Valid(const TextRing* r) { return r && r->StructID == TEXTRING_STRUCT_ID; }

// Common checks of the two readers; 1 when the caller may copy.
int textRing_CheckRead(TextRing* ring, char* buffer, int size) {
  // Order of checks: no ring gives -1 first, then a ring never appended gives 0 even without a
  // buffer, and only then is the buffer checked (-2).
  if (!ring) return -1;
  if (!ring->Text) return 0;
  // Held characters plus the terminating NUL.
  if (!buffer || size < ring->Held + 1) return -2;
  return 1;
}

// The wrapped ring's older part starts behind the separator; empty when the write position
// stands at the end of the buffer.
const char* textRing_Older(const TextRing* ring) {
  // Once wrapped, Text holds the newest part in [0, WritePos), a NUL at WritePos, and the oldest
  // part from WritePos + 1 to Capacity. Text[Capacity] is always NUL, so the older part reads as
  // empty when WritePos is at Capacity.
  return ring->WritePos < ring->Capacity ? ring->Text + ring->WritePos + 1 : ring->Text + ring->Capacity;
}

}  // namespace

TextRing* TextRing_Create(int capacity) {
  if (capacity <= 0) return nullptr;
  // calloc leaves Text null and Held, Wrapped and WritePos at 0; the buffer waits for the first
  // append.
  auto* ring = static_cast<TextRing*>(calloc(1, sizeof(TextRing)));
  if (!ring) return nullptr;
  ring->StructID = TEXTRING_STRUCT_ID;
  ring->Capacity = capacity;
  return ring;
}

int TextRing_Destroy(TextRing** ring) {
  if (!ring || !textRing_Valid(*ring)) return 0;
  (*ring)->StructID = 0;
  free((*ring)->Text);
  free(*ring);
  *ring = nullptr;
  return 1;
}

int TextRing_CheckText(const char* text, int count, int mode) {
  if (!text || count == 0) return 0;
  // With mode above 0, text[count] is read, so text must have at least count + 1 readable bytes.
  if (mode > 0 && text[count] != '\0') return 0;
  if (mode == 1 && strlen(text) != static_cast<size_t>(count)) return 0;
  return 1;
}

int TextRing_Append(TextRing* ring, const char* text, int count) {
  if (!ring || !text || count <= 0 || count > ring->Capacity) return 0;
  // The count must be the text's exact length; strnlen never reads past a shorter text's NUL.
  if (strnlen(text, static_cast<size_t>(count) + 1) != static_cast<size_t>(count)) return 0;
  // Capacity + 1 bytes, zero-filled, so Text[Capacity] is a NUL from the start.
  if (!ring->Text && !(ring->Text = static_cast<char*>(calloc(1, static_cast<size_t>(ring->Capacity) + 1))))
    return 0;
  int room = ring->Capacity - ring->WritePos;
  if (count <= room) {
    memcpy(ring->Text + ring->WritePos, text, static_cast<size_t>(count) + 1);
    ring->WritePos += count;
    // Held follows the write position until the ring has filled, then stays at Capacity.
    if (ring->Held < ring->Capacity) ring->Held = ring->WritePos;
  } else {
    // Capacity 8 holding "abcdef" (WritePos 6) plus "ghij": "gh" goes to 6..7 and "ij" with its
    // NUL to 0..2, leaving WritePos 2 and Text "ij\0defgh".
    memcpy(ring->Text + ring->WritePos, text, static_cast<size_t>(room));
    memcpy(ring->Text, text + room, static_cast<size_t>(count - room) + 1);
    ring->WritePos = count - room;
    ring->Held = ring->Capacity;
    ring->Wrapped = 1;
  }
  return 1;
}

int TextRing_PrintTo(TextRing* ring, char* buffer, int size) {
  int rc = textRing_CheckRead(ring, buffer, size);
  if (rc != 1) return rc;
  if (!ring->Wrapped) {
    // Not yet wrapped, Text is one NUL-terminated string.
    memcpy(buffer, ring->Text, strlen(ring->Text) + 1);
    return 1;
  }
  // Continuing the example, the older part is "defgh" and the newer part is "ij", giving
  // "defghij".
  const char* older = textRing_Older(ring);
  size_t olderLen = strlen(older);
  memcpy(buffer, older, olderLen);
  memcpy(buffer + olderLen, ring->Text, static_cast<size_t>(ring->WritePos));
  buffer[olderLen + static_cast<size_t>(ring->WritePos)] = '\0';
  return 1;
}

int TextRing_CopyEscaped(TextRing* ring, char* buffer, int size) {
  int rc = textRing_CheckRead(ring, buffer, size);
  if (rc != 1) return rc;
  if (!ring->Wrapped) {
    String_EscapeJson(buffer, ring->Text, size, ring->Capacity);
    return 1;
  }
  // The count returned by the first escape is the offset and room reduction for the second.
  int n = String_EscapeJson(buffer, textRing_Older(ring), size, ring->Capacity);
  // The newer part ends at the separator NUL at the write position.
  String_EscapeJson(buffer + n, ring->Text, size - n, ring->Capacity);
  return 1;
}

// -1 for a missing or destroyed ring.
int TextRing_GetLength(TextRing* ring) { return textRing_Valid(ring) ? ring->Held : -1; }

int TextRing_GetCapacity(TextRing* ring) { return textRing_Valid(ring) ? ring->Capacity : -1; }
