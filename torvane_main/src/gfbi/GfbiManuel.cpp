/*
 * A device record driven by hand: serial line settings plus a question buffer and an answer
 * buffer, each with a size and a current length. The telegram-instance functions at the end
 * allocate both buffers, keep them on the instance and attach them to the record that owns the
 * instance, so the record only points at memory it does not free. Every call first checks the
 * record's StructID tag. Copies in and out need the byte at position length to be zero, which is
 * why each buffer is allocated one byte larger than its recorded size.
 */
#include "GfbiManuel.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "GfbiTelegram.h"

namespace {

bool manuel_Valid(const GFBI_Device_Manuel* m) { return m && m->StructID == GFBI_DEVICE_MANUEL_STRUCTID; }

// The owning record of a telegram instance, or null unless the instance carries its own tag and
// its Owner carries the record's tag.
GFBI_Device_Manuel* manuel_Of(GFBI_TelegramInst* inst) {
  if (!inst || inst->StructID != GFBI_TELEGRAMINST_STRUCTID || !GFBI_Device_Manuel_IsManuel(inst->Owner)) return nullptr;
  return static_cast<GFBI_Device_Manuel*>(inst->Owner);
}

}  // namespace

// calloc leaves every setting, pointer, size and length at zero until set; null when allocation
// fails.
GFBI_Device_Manuel* GFBI_Device_Manuel_Create() {
  auto* m = static_cast<GFBI_Device_Manuel*>(calloc(1, sizeof(GFBI_Device_Manuel)));
  if (m) m->StructID = GFBI_DEVICE_MANUEL_STRUCTID;
  return m;
}

// The buffers are not freed here; they belong to the telegram instance that allocated them.
// StructID is cleared before the free so the tag check no longer matches that memory.
int GFBI_Device_Manuel_Destroy(GFBI_Device_Manuel** holder) {
  if (!holder || !manuel_Valid(*holder)) return 0;
  GFBI_Device_Manuel* m = *holder;
  m->QBuffer = m->ABuffer = nullptr;
  m->QBufSize = m->ABufSize = 0;
  m->StructID = 0;
  free(m);
  *holder = nullptr;
  return 1;
}

// Reads only the first 32 bits, so it can be asked of any struct that starts with a StructID
// field, such as those in GfbiDevDef.h.
int GFBI_Device_Manuel_IsManuel(const void* object) {
  return object && *static_cast<const uint32_t*>(object) == GFBI_DEVICE_MANUEL_STRUCTID ? 1 : 0;
}

// Getter gives Invalid for an untagged record; setter gives 0 and changes nothing when the tag
// fails or Accept, an expression on value, is false. For example, SetBaudRate(m, 0) returns 0 and
// keeps the old rate.
#define MANUEL_FIELD(Name, Field, Invalid, Accept)                                                     \
  int GFBI_Device_Manuel_Get##Name(const GFBI_Device_Manuel* m) { return manuel_Valid(m) ? m->Field : (Invalid); } \
  int GFBI_Device_Manuel_Set##Name(GFBI_Device_Manuel* m, int value) {                                \
    if (!manuel_Valid(m) || !(Accept)) return 0;                                                      \
    m->Field = value;                                                                                 \
    return 1;                                                                                         \
  }

// Timeout accepts any nonzero value, negatives included. The sizes and lengths accept any value
// and are not checked against the attached buffers here; the copy routines check them.
MANUEL_FIELD(BaudRate, BaudRate, -1, value >= 1)
MANUEL_FIELD(StopBits, StopBits, -1, value >= 0)
MANUEL_FIELD(DataBits, DataBits, -1, value >= 0)
MANUEL_FIELD(Parity, Parity, -1, value >= 0)
MANUEL_FIELD(Timeout, Timeout, 0, value != 0)
MANUEL_FIELD(ChrGap, ChrGap, 0, value >= 1)
MANUEL_FIELD(QBufSize, QBufSize, 0, true)
MANUEL_FIELD(AnswerLength, AnswerLength, -1, true)
MANUEL_FIELD(QuestionLength, QuestionLength, -1, true)
#undef MANUEL_FIELD

int GFBI_Device_Manuel_GetABufSize(const GFBI_Device_Manuel* m) {
  if (!manuel_Valid(m)) {
    puts("Bad parameter error in GFBI_Device_Manuel_GetABufSize");
    return 0;
  }
  return m->ABufSize;
}
int GFBI_Device_Manuel_SetABufSize(GFBI_Device_Manuel* m, int value) {
  if (!manuel_Valid(m)) return 0;
  m->ABufSize = value;
  return 1;
}

// Every value is checked before any is written, so a rejected call leaves all previous settings in
// place. These ranges differ from the single setters: stop bits from 1, gap from 0.
int GFBI_Device_Manuel_SetLineSettings(GFBI_Device_Manuel* m, int baud, int stopBits, int dataBits, int parity,
                                       int timeout, int chrGap) {
  if (!manuel_Valid(m) || baud < 1 || stopBits < 1 || dataBits < 1 || parity < 0 || chrGap < 0 || timeout == 0)
    return 0;
  m->BaudRate = baud;
  m->StopBits = stopBits;
  m->DataBits = dataBits;
  m->Parity = parity;
  m->Timeout = timeout;
  m->ChrGap = chrGap;
  return 1;
}

// Only records pointers and nothing is freed. A null buffer gets size 0, so every later copy into
// or out of it fails the size check. The lengths are left unchanged.
void GFBI_Device_Manuel_AttachBuffers(GFBI_Device_Manuel* m, uint8_t* q, int qSize, uint8_t* a, int aSize) {
  if (!manuel_Valid(m)) return;
  m->QBuffer = q;
  m->QBufSize = q ? qSize : 0;
  m->ABuffer = a;
  m->ABufSize = a ? aSize : 0;
}

int GFBI_Device_Manuel_SetQBufferVal(GFBI_Device_Manuel* m, const uint8_t* bytes, int length) {
  if (!manuel_Valid(m) || !bytes || length < 1) return 0;
  if (!m->QBuffer) {
    puts("Bad QBuffer in device in GFBI_Device_Manuel_SetABufferVal");
    return 0;
  }
  // length equal to QBufSize is accepted and length+1 bytes are written; SetQBuffer allocates
  // length+1 bytes, so the terminator fits.
  if (m->QBufSize < length) {
    puts("Bad in-buffer size error in GFBI_Device_Manuel_SetABufferVal");
    return 0;
  }
  // Copying the terminator along lets manuel_Get's buffer[length] check pass later.
  if (bytes[length] != 0) return 0;
  memcpy(m->QBuffer, bytes, static_cast<size_t>(length) + 1);
  m->QuestionLength = length;
  return 1;
}

int GFBI_Device_Manuel_SetABufferVal(GFBI_Device_Manuel* m, const uint8_t* bytes, int length) {
  if (!manuel_Valid(m)) {
    puts("Bad parameter error in GFBI_Device_Manuel_SetABufferVal");
    return 0;
  }
  if (length < 1 || length > m->ABufSize) {
    puts("Bad in-buffer size error in GFBI_Device_Manuel_SetABufferVal");
    return 0;
  }
  if (!bytes || bytes[length] != 0) {
    puts("Bad in-buffer error in GFBI_Device_Manuel_SetABufferVal");
    return 0;
  }
  if (!m->ABuffer) {
    puts("Failed to copy buffer error in GFBI_Device_Manuel_SetABufferVal");
    return 0;
  }
  memcpy(m->ABuffer, bytes, static_cast<size_t>(length) + 1);
  m->AnswerLength = length;
  return 1;
}

namespace {
// Shared by the two getters: the stored length must lie in 1..size, dest must hold length+1 bytes
// (AnswerLength 4 needs capacity 5), and the buffer must end in zero at length. Returns the
// length, so 0 always means failure.
int manuel_Get(const GFBI_Device_Manuel* m, bool question, uint8_t* dest, int capacity) {
  const char* q = question ? "Q" : "A";
  const char* fn = question ? "GFBI_Device_Manuel_GetQBufferVal" : "GFBI_Device_Manuel_GetABufferVal";
  if (!manuel_Valid(m)) {
    printf("Bad parameter error in %s\n", fn);
    return 0;
  }
  int length = question ? m->QuestionLength : m->AnswerLength;
  int size = question ? m->QBufSize : m->ABufSize;
  const uint8_t* buffer = question ? m->QBuffer : m->ABuffer;
  if (length <= 0 || length > size) {
    printf("Bad %sBuffer size error in %s\n", q, fn);
    return 0;
  }
  if (!dest || capacity < length + 1) {
    printf("Bad buffer size error in %s\n", fn);
    return 0;
  }
  if (!buffer || buffer[length] != 0) {
    if (question)
      printf("Bad QBuffer in device error in %s\n", fn);
    else
      printf("Bad ABuffer error in %s\n", fn);
    return 0;
  }
  memcpy(dest, buffer, static_cast<size_t>(length) + 1);
  return length;
}
}  // namespace

int GFBI_Device_Manuel_GetQBufferVal(const GFBI_Device_Manuel* m, uint8_t* d, int c) { return manuel_Get(m, true, d, c); }
int GFBI_Device_Manuel_GetABufferVal(const GFBI_Device_Manuel* m, uint8_t* d, int c) { return manuel_Get(m, false, d, c); }

// Each byte becomes two lowercase hex digits, with single blanks between and none at the end:
// {0x0a, 0xff} gives "0a ff", 5 characters, so capacity must be at least 3*count (6 here) to hold
// the terminator.
int GFBI_Device_Manuel_BufferDecToHex(const uint8_t* bytes, int count, char* text, int capacity) {
  if (!bytes || count < 1) {
    puts("Bad buffer error in GFBI_Device_Manuel_BufferDecToHe 1x");
    return 0;
  }
  if (!text || capacity < 1) {
    puts("Bad buffer error in GFBI_Device_Manuel_BufferDecToHe 2x");
    return 0;
  }
  if (capacity < 3 * count) {
    printf("Small out-buffer error in GFBI_Device_Manuel_BufferDecToHex[%d, %d]\n", capacity, 3 * count);
    return 0;
  }
  int n = 0;
  for (int i = 0; i < count; i++)
    n += snprintf(text + n, static_cast<size_t>(capacity - n), i + 1 < count ? "%02x " : "%02x", bytes[i]);
  return 3 * count - 1;
}

int GFBI_Device_Manuel_BufferHexToDec(const char* text, int length, uint8_t* bytes, int capacity) {
  // The text's first zero byte must be exactly at text[length].
  if (!text || length < 0 || !bytes || capacity < 1 || memchr(text, 0, static_cast<size_t>(length) + 1) != text + length) {
    puts("Bad buffer error in GFBI_Device_Manuel_BufferHexToDec");
    return 0;
  }
  // This allows at most capacity-1 groups of three characters, leaving room for the terminator:
  // "0a ff" (length 5) needs capacity 3.
  if (3 * capacity - 3 < length) {
    puts("Small out-buffer error in GFBI_Device_Manuel_BufferDecToHex");
    return 0;
  }
  int count = 0;
  // The third character of each group is never read, so any separator works: "0aXff" also gives 10
  // and 255. A group with no hex digit returns -1, with the bytes already converted left in place.
  for (int at = 0; at < length; at += 3) {
    // two characters per byte, leading blanks skipped, up to the first non-hex character
    int end = at + 2 < length ? at + 2 : length;
    int i = at;
    while (i < end && text[i] == ' ') i++;
    int v = 0, digits = 0;
    for (; i < end && isxdigit(static_cast<unsigned char>(text[i])); i++, digits++)
      v = v * 16 + (isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : (tolower(text[i]) - 'a' + 10));
    if (digits == 0) return -1;
    bytes[count++] = static_cast<uint8_t>(v);
  }
  if (count < capacity) bytes[count] = 0;
  return count;
}

// The data needs no terminator; the extra zeroed byte supplies it. The new buffer is allocated
// before the old one is freed, so a failed allocation keeps the old question. The answer buffer is
// re-attached at its recorded size.
int GFBI_TelegramInst_SetQBuffer(GFBI_TelegramInst* inst, const uint8_t* data, int length) {
  GFBI_Device_Manuel* m = manuel_Of(inst);
  if (!m || !data || length < 1) {
    puts("Bad parameter error in GFBI_TelegramInst_SetQBuffer");
    return 0;
  }
  auto* q = static_cast<uint8_t*>(calloc(static_cast<size_t>(length) + 1, 1));
  if (!q) return 0;
  memcpy(q, data, static_cast<size_t>(length));
  free(inst->QBuffer);
  inst->QBuffer = q;
  GFBI_Device_Manuel_AttachBuffers(m, q, length, inst->ABuffer, m->ABufSize);
  m->QuestionLength = length;
  return 1;
}

uint8_t* GFBI_TelegramInst_GetQBuffer(GFBI_TelegramInst* inst) {
  GFBI_Device_Manuel* m = manuel_Of(inst);
  if (!m) {
    puts("Bad parameter error in GFBI_TelegramInst_GetQBuffer");
    return nullptr;
  }
  if (!m->QBuffer) {
    puts("Bad QBuffer in device error in GFBI_TelegramInst_GetQBuffer");
    return nullptr;
  }
  return m->QBuffer;
}

// size+1 zeroed bytes let a full answer of size bytes still end in zero. AnswerLength returns to
// 0, so reading the answer fails until one is set.
int GFBI_TelegramInst_AllocateABuffer(GFBI_TelegramInst* inst, int size) {
  GFBI_Device_Manuel* m = manuel_Of(inst);
  if (!m || size < 1 || size > GFBI_TELEGRAM_MAX_BUFFER) {
    puts("Bad parameter error in GFBI_TelegramInst_AllocateABuffer");
    return 0;
  }
  auto* a = static_cast<uint8_t*>(calloc(static_cast<size_t>(size) + 1, 1));
  if (!a) {
    puts("Bad ABuffer error in GFBI_TelegramInst_AllocateABuffer");
    return 0;
  }
  free(inst->ABuffer);
  inst->ABuffer = a;
  GFBI_Device_Manuel_AttachBuffers(m, inst->QBuffer, m->QBufSize, a, size);
  m->AnswerLength = 0;
  return 1;
}

uint8_t* GFBI_TelegramInst_GetABuffer(GFBI_TelegramInst* inst) {
  GFBI_Device_Manuel* m = manuel_Of(inst);
  if (!m) {
    puts("Bad parameter error in GFBI_TelegramInst_GetABuffer");
    return nullptr;
  }
  if (!m->ABuffer) {
    puts("Bad ABuffer error in GFBI_TelegramInst_GetABuffer");
    return nullptr;
  }
  return m->ABuffer;
}

// Goes through SetABufferVal, so data must fit the size from AllocateABuffer and end in zero at
// data[length]; before any allocation the size is 0 and every length is rejected.
int GFBI_TelegramInst_SetABuffer(GFBI_TelegramInst* inst, const uint8_t* data, int length) {
  GFBI_Device_Manuel* m = manuel_Of(inst);
  if (!m) {
    puts("Bad parameter error in GFBI_TelegramInst_GetABuffer");
    return 0;
  }
  if (!GFBI_Device_Manuel_SetABufferVal(m, data, length)) {
    puts("Failed to get buffer from device error in GFBI_TelegramInst_GetABuffer");
    return 0;
  }
  return 1;
}
