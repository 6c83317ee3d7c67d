// The parser message buffer: every parse error of every text language lands here as one line
// "<position> Found '<token>': <message>\n" (the line end is the two characters backslash and n,
// so the buffer can go into JSON unchanged). The selection is per thread: several threads parse
// at once (applications, request languages, JSON files) and each sees only its own messages.
#pragma once

#include <cstddef>

struct Tokenizer;
struct ScriptMemChain;

// Selects the caller's buffer with capacity 256 (null switches messages off); gives the buffer.
char* ParserPrint_SetBuffer(char* buffer);
void ParserPrint_SetBufferSize(char* buffer, int capacity);
char* ParserPrint_GetBuffer();
void ParserPrint_Print(const char* message);
// Sets the tokenizer's error flag, always; then writes the message line when a buffer is selected.
void ParserPrint_Error(Tokenizer* tok, const char* found, const char* message);
// Zero-filled memory for a parse-tree node; reports the failure (without setting the error flag).
void* ParserPrint_Alloc(Tokenizer* tok, size_t size);
// Caps the bytes ParserPrint_Alloc hands out to the calling thread from now on (0: no cap). The
// allocation that would pass the cap fails, reports it once and sets the tokenizer's error flag,
// so a text that would compile to more stops there. Gives the cap that was set before.
size_t ParserPrint_SetAllocLimit(size_t limit);
// The bytes ParserPrint_Alloc handed out to this thread since the cap was last set.
size_t ParserPrint_GetAllocated();

// The nodes of one compiled script come from one chain of pools, given back with the script
// instead of node by node. While a chain is selected on the calling thread, ParserPrint_NodeAlloc
// takes from it (cap and messages as ParserPrint_Alloc), and ParserPrint_NodeFree leaves memory
// of that chain alone; without one they are ParserPrint_Alloc and free. Whoever destroys nodes of
// a chain selects it first. Gives the chain selected before.
ScriptMemChain* ParserPrint_SelectNodeChain(ScriptMemChain* chain);
void* ParserPrint_NodeAlloc(Tokenizer* tok, size_t size);
void ParserPrint_NodeFree(void* node);
