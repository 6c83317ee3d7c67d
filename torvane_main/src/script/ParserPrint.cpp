// Parser messages: a wrapping line buffer chosen by the thread that parses.
#include "ParserPrint.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "Tokenizer.h"

namespace {

// When fewer than this many bytes are left, the next message starts over at the beginning, so a
// 256-byte buffer keeps only the latest message and a larger one collects until it is nearly full.
constexpr int PARSERPRINT_MIN_ROOM = 256;

struct ParserPrintState {
  char* Buffer = nullptr;
  int Capacity = 0;
  int WritePos = 0;
  size_t AllocLimit = 0;  // 0: none
  size_t Allocated = 0;
  bool LimitPassed = false;
};
thread_local ParserPrintState parserPrint;

__attribute__((format(printf, 1, 2))) void parserPrint_Write(const char* format, ...) {
  ParserPrintState& s = parserPrint;
  if (!s.Buffer || s.Capacity <= 0) return;
  if (s.Capacity - s.WritePos < PARSERPRINT_MIN_ROOM) s.WritePos = 0;
  int room = s.Capacity - s.WritePos;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(s.Buffer + s.WritePos, static_cast<size_t>(room), format, ap);
  va_end(ap);
  if (n < 0) n = 0;
  s.WritePos += n < room ? n : room - 1;  // a cut line ends at the capacity
}

}  // namespace

char* ParserPrint_SetBuffer(char* buffer) {
  ParserPrint_SetBufferSize(buffer, PARSERPRINT_MIN_ROOM);
  return buffer;
}

void ParserPrint_SetBufferSize(char* buffer, int capacity) {
  parserPrint.Buffer = buffer;
  parserPrint.Capacity = buffer ? capacity : 0;
  parserPrint.WritePos = 0;
  if (buffer && capacity > 0) buffer[0] = '\0';
}

char* ParserPrint_GetBuffer() { return parserPrint.Buffer; }

void ParserPrint_Print(const char* message) { parserPrint_Write("%s\\n", message ? message : ""); }

void ParserPrint_Error(Tokenizer* tok, const char* found, const char* message) {
  Tokenizer_SetError(tok, 1);
  if (!parserPrint.Buffer) return;
  if (!message) message = "";
  const char* pos = Tokenizer_GetPosition(tok);
  if (pos && found)
    parserPrint_Write("%s Found '%s': %s\\n", pos, found, message);
  else if (pos)
    parserPrint_Write("%s: %s\\n", pos, message);
  else
    parserPrint_Write("%s\\n", message);
}

void* ParserPrint_Alloc(Tokenizer* tok, size_t size) {
  ParserPrintState& s = parserPrint;
  if (s.AllocLimit) {
    if (s.LimitPassed) return nullptr;
    if (size > s.AllocLimit - s.Allocated) {
      // Reported once: the error flag ends the parse, and nothing more is handed out.
      s.LimitPassed = true;
      Tokenizer_SetError(tok, 1);
      const char* pos = Tokenizer_GetPosition(tok);
      parserPrint_Write("%s%sScript too large: the compiled script would pass the limit of %zu bytes.\\n",
                        pos ? pos : "", pos ? ": " : "", s.AllocLimit);
      return nullptr;
    }
    s.Allocated += size;
  }
  void* p = calloc(1, size ? size : 1);
  if (p || !parserPrint.Buffer) return p;
  if (const char* pos = Tokenizer_GetPosition(tok))
    parserPrint_Write("%s: Out of memory error!\\n", pos);
  else
    parserPrint_Write("Out of memory error! (+Tokenizer T internal error in ParserPrint_Alloc)\\n");
  return nullptr;
}

size_t ParserPrint_SetAllocLimit(size_t limit) {
  size_t before = parserPrint.AllocLimit;
  parserPrint.AllocLimit = limit;
  parserPrint.Allocated = 0;
  parserPrint.LimitPassed = false;
  return before;
}

size_t ParserPrint_GetAllocated() { return parserPrint.Allocated; }
