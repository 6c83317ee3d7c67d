// Parser messages: a wrapping line buffer chosen by the thread that parses.
#include "ParserPrint.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "ScriptMemPool.h"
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
  ScriptMemChain* NodeChain = nullptr;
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

namespace {

// Counts size against the thread's cap; false (reported once) when it would pass it.
bool parserPrint_Take(Tokenizer* tok, size_t size) {
  ParserPrintState& s = parserPrint;
  if (!s.AllocLimit) return true;
  if (s.LimitPassed) return false;
  if (size > s.AllocLimit - s.Allocated) {
    // Reported once: the error flag ends the parse, and nothing more is handed out.
    s.LimitPassed = true;
    Tokenizer_SetError(tok, 1);
    const char* pos = Tokenizer_GetPosition(tok);
    parserPrint_Write("%s%sScript too large: the compiled script would pass the limit of %zu bytes.\\n",
                      pos ? pos : "", pos ? ": " : "", s.AllocLimit);
    return false;
  }
  s.Allocated += size;
  return true;
}

void* parserPrint_OutOfMemory(Tokenizer* tok) {
  if (!parserPrint.Buffer) return nullptr;
  if (const char* pos = Tokenizer_GetPosition(tok))
    parserPrint_Write("%s: Out of memory error!\\n", pos);
  else
    parserPrint_Write("Out of memory error! (+Tokenizer T internal error in ParserPrint_Alloc)\\n");
  return nullptr;
}

}  // namespace

void* ParserPrint_Alloc(Tokenizer* tok, size_t size) {
  if (!parserPrint_Take(tok, size)) return nullptr;
  void* p = calloc(1, size ? size : 1);
  return p ? p : parserPrint_OutOfMemory(tok);
}

ScriptMemChain* ParserPrint_SelectNodeChain(ScriptMemChain* chain) {
  ScriptMemChain* before = parserPrint.NodeChain;
  parserPrint.NodeChain = chain;
  return before;
}

void* ParserPrint_NodeAlloc(Tokenizer* tok, size_t size) {
  ScriptMemChain* chain = parserPrint.NodeChain;
  if (!chain) return ParserPrint_Alloc(tok, size);
  if (!parserPrint_Take(tok, size)) return nullptr;
  void* p = ScriptMemChain_Alloc(chain, size);
  return p ? p : parserPrint_OutOfMemory(tok);
}

void ParserPrint_NodeFree(void* node) {
  if (!ScriptMemChain_Contains(parserPrint.NodeChain, node)) free(node);
}

size_t ParserPrint_SetAllocLimit(size_t limit) {
  size_t before = parserPrint.AllocLimit;
  parserPrint.AllocLimit = limit;
  parserPrint.Allocated = 0;
  parserPrint.LimitPassed = false;
  return before;
}

size_t ParserPrint_GetAllocated() { return parserPrint.Allocated; }
