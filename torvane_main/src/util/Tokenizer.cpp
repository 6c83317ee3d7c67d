// Scanner of the script tokenizer: construction, positions, tokens and raw characters.
#include "Tokenizer.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Destroy clears StructID, so every entry point rejects the tokenizer afterwards.
bool tokenizer_Valid(const Tokenizer* tok) { return tok && tok->StructID == TOKENIZER_STRUCT_ID; }

// n must stay below TOKENIZER_TOKEN_SIZE; callers pass 1, 5, or a length capped at
// TOKENIZER_TOKEN_SIZE - 1.
void tokenizer_SetText(Tokenizer* tok, const char* from, size_t n) {
  memcpy(tok->Token, from, n);
  tok->Token[n] = '\0';
}

// Skips spaces and comments from p; gives the first byte of a token or End.
const char* tokenizer_SkipSeparators(const Tokenizer* tok, const char* p) {
  // Classes from Tokenizer_CharClass: 0 space, 1 symbol, 2 digit, 3 name character, 4 line
  // comment, 5 block open, 6 block close.
  while (p < tok->End) {
    switch (Tokenizer_CharClass(tok, static_cast<unsigned char>(*p))) {
      case 0:
      case 6:  // a stray closing brace is passed over alone
        p++;
        break;
      case 4:  // line comment up to the LF, which is then skipped as space
        while (p < tok->End && *p != '\n') p++;
        break;
      case 5: {  // block comments do not nest: the first closing brace ends it
        p++;
        while (p < tok->End && Tokenizer_CharClass(tok, static_cast<unsigned char>(*p)) != 6) p++;
        // An unclosed block comment runs to the end, so the next token is TOKEN_END.
        if (p < tok->End) p++;
        break;
      }
      default:
        return p;
    }
  }
  return p;
}

// Scans one token from `from` into the token text; gives the position behind it.
const char* tokenizer_Scan(Tokenizer* tok, const char* from, int* kind) {
  const char* p = tokenizer_SkipSeparators(tok, from);
  // At the end the token text is empty, and the returned position stays at End however often this
  // is called.
  if (p >= tok->End) {
    tok->Token[0] = '\0';
    *kind = TOKEN_END;
    return p;
  }
  const char* start = p;
  constexpr ptrdiff_t maxTaken = TOKENIZER_TOKEN_SIZE;  // a 128th character makes it malformed
  int cls = Tokenizer_CharClass(tok, static_cast<unsigned char>(*p));
  // One character, or two when the pair is listed: "<=" is one token, "<<" is two.
  if (cls == 1) {
    p++;
    if (p < tok->End && Tokenizer_IsTwoCharSymbol(start[0], *p)) p++;
    *kind = TOKEN_SYMBOL;
  } else if (cls == 2) {
    bool point = false, letter = false;
    while (p < tok->End && p - start < maxTaken) {
      char c = *p;
      if (c >= '0' && c <= '9') {
      } else if (c == '.' && !point) {
        point = true;
      } else if (c >= 'A' && c <= 'F') {
        letter = true;
      } else {
        break;
      }
      p++;
    }
    if (letter && !point)
      *kind = TOKEN_HEXLIKE;
    else if (letter || p[-1] == '.')
      *kind = TOKEN_END;
    else
      *kind = TOKEN_NUMBER;
  } else {
    // Digits count here too, so "a1_b" is one name; bytes from 0x80 keep UTF-8 sequences inside a
    // name.
    while (p < tok->End && p - start < maxTaken &&
           Tokenizer_CharClass(tok, static_cast<unsigned char>(*p)) >= 2)
      p++;
    *kind = TOKEN_NAME;
  }
  // A run that reaches TOKENIZER_TOKEN_SIZE characters is cut to one less and reported as
  // TOKEN_END. The position still moves past all the characters consumed.
  if (p - start >= maxTaken) {
    tokenizer_SetText(tok, start, TOKENIZER_TOKEN_SIZE - 1);
    *kind = TOKEN_END;
  } else {
    tokenizer_SetText(tok, start, static_cast<size_t>(p - start));
  }
  return p;
}

// The text is kept by pointer, not copied; owns decides whether Destroy frees it. Rewind sets both
// positions and skips a BOM.
Tokenizer* tokenizer_Make(const char* name, const char* text, int length, int owns) {
  auto* tok = static_cast<Tokenizer*>(calloc(1, sizeof(Tokenizer)));
  if (!tok) return nullptr;
  if (name && !(tok->Name = strdup(name))) {
    free(tok);
    return nullptr;
  }
  tok->StructID = TOKENIZER_STRUCT_ID;
  tok->Text = text;
  tok->Length = length;
  tok->End = text + length;
  tok->OwnsText = owns;
  Tokenizer_Rewind(tok);
  return tok;
}

}  // namespace

// NUL counts as space. Braces are comment delimiters unless BracesAsSymbols is set; with a null
// tok they are always delimiters.
int Tokenizer_CharClass(const Tokenizer* tok, unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ':
      return 0;
    case '%':
      return 4;
    case '{':
      return tok && tok->BracesAsSymbols ? 1 : 5;
    case '}':
      return tok && tok->BracesAsSymbols ? 1 : 6;
    default:
      break;
  }
  if (c >= '0' && c <= '9') return 2;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80) return 3;
  return 1;
}

// The pairs are <- <= <> := >= and ->; every other pair is scanned as two symbols.
int Tokenizer_IsTwoCharSymbol(char first, char second) {
  switch (first) {
    case '<': return second == '-' || second == '=' || second == '>';
    case ':': return second == '=';
    case '>': return second == '=';
    case '-': return second == '>';
    default: return 0;
  }
}

// The whole file is read into a zero-filled buffer one byte longer than the file, owned by the
// tokenizer. A failed seek (ftell -1), a short read or a failed allocation returns null.
Tokenizer* Tokenizer_CreateFromFile(const char* path) {
  if (!path) return nullptr;
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  char* text = nullptr;
  Tokenizer* tok = nullptr;
  long len = -1;
  if (fseek(f, 0, SEEK_END) == 0) len = ftell(f);
  // An empty file, or one that does not fit the 32-bit length, is not a text we scan.
  if (len > 0 && len < INT32_MAX && fseek(f, 0, SEEK_SET) == 0 &&
      (text = static_cast<char*>(calloc(1, static_cast<size_t>(len) + 1))) &&
      fread(text, 1, static_cast<size_t>(len), f) == static_cast<size_t>(len))
    tok = tokenizer_Make(path, text, static_cast<int>(len), 1);
  // Ownership of text passes to the tokenizer only when it was made.
  if (!tok) free(text);
  fclose(f);
  return tok;
}

// The caller's buffer must outlive the tokenizer. It needs no NUL, since scanning stops at text +
// length.
Tokenizer* Tokenizer_CreateFromBuff(const char* name, const char* text, int length) {
  if (!text || length <= 0) return nullptr;
  return tokenizer_Make(name, text, length, 0);
}

// Text is freed only when the tokenizer read it from a file.
int Tokenizer_Destroy(Tokenizer* tok) {
  if (!tokenizer_Valid(tok)) return 0;
  tok->StructID = 0;
  if (tok->OwnsText) free(const_cast<char*>(tok->Text));
  free(tok->Name);
  free(tok->PosText);
  free(tok);
  return 1;
}

// There is no call that clears it; it applies from the next scan on.
int Tokenizer_SetBracesAsSymbols(Tokenizer* tok) {
  if (!tokenizer_Valid(tok)) return 0;
  tok->BracesAsSymbols = 1;
  return 1;
}

int Tokenizer_SkipBom(Tokenizer* tok) {
  if (!tokenizer_Valid(tok)) return 0;
  const auto* t = reinterpret_cast<const unsigned char*>(tok->Text);
  // Called after scanning has begun, this moves both positions back to just past the BOM when
  // there is one.
  if (tok->Length >= 3 && t[0] == 0xEF && t[1] == 0xBB && t[2] == 0xBF) tok->Pos = tok->Peek = tok->Text + 3;
  return 1;
}

// Also clears Error.
int Tokenizer_Rewind(Tokenizer* tok) {
  if (!tokenizer_Valid(tok)) return 0;
  tok->Pos = tok->Peek = tok->Text;
  tok->Error = 0;
  return Tokenizer_SkipBom(tok);
}

int Tokenizer_GetError(Tokenizer* tok) { return tokenizer_Valid(tok) ? tok->Error : 0; }

int Tokenizer_SetError(Tokenizer* tok, int value) {
  if (!tokenizer_Valid(tok)) return 0;
  tok->Error = value;
  return 1;
}

const char* Tokenizer_GetPosition(Tokenizer* tok) {
  if (!tokenizer_Valid(tok)) return nullptr;
  // A tokenizer over a caller's buffer may have no name; it still reports where it stands.
  const char* name = tok->Name ? tok->Name : "(text)";
  size_t cap = strlen(name) + 64;
  if (!tok->PosText && !(tok->PosText = static_cast<char*>(malloc(cap)))) return nullptr;
  int line = 1, col = 1;
  for (const char* p = tok->Text; p < tok->Pos; p++) {
    if (*p == '\n') {
      line++;
      col = 1;
    } else {
      col++;
    }
  }
  snprintf(tok->PosText, cap, "%s line %d col %d ", name, line, col);
  return tok->PosText;
}

const char* Tokenizer_GetToken(Tokenizer* tok, int* kind) {
  if (!tokenizer_Valid(tok) || !kind) return nullptr;
  // Commits: Pos and Peek both move, so any peeked tokens are dropped.
  tok->Pos = tok->Peek = tokenizer_Scan(tok, tok->Pos, kind);
  return tok->Token;
}

const char* Tokenizer_PeekToken(Tokenizer* tok, int* kind) {
  if (!tokenizer_Valid(tok) || !kind) return nullptr;
  // Advances only Peek, so repeated peeks look further ahead until Accept commits or Reject
  // returns to Pos. All calls share one token buffer.
  tok->Peek = tokenizer_Scan(tok, tok->Peek, kind);
  return tok->Token;
}

Tokenizer* Tokenizer_Accept(Tokenizer* tok) {
  if (tokenizer_Valid(tok)) tok->Pos = tok->Peek;
  return tok;
}

Tokenizer* Tokenizer_Reject(Tokenizer* tok) {
  if (tokenizer_Valid(tok)) tok->Peek = tok->Pos;
  return tok;
}

Tokenizer* Tokenizer_UnpeekToken(Tokenizer* tok) {
  if (!tokenizer_Valid(tok) || tok->Peek <= tok->Pos) return tok;
  // Walk the peeked tokens again from the committed position and stop before the last one.
  char prevText[TOKENIZER_TOKEN_SIZE] = "";
  const char* prevEnd = tok->Pos;
  const char* p = tok->Pos;
  int kind;
  bool first = true;
  // With tokens A and B peeked, the loop saves A and stops at B, leaving Peek behind A and the
  // token text A. With one token peeked, Peek returns to Pos and the token text is unchanged. end
  // == p ends the loop at the end of the text.
  for (;;) {
    const char* end = tokenizer_Scan(tok, p, &kind);
    if (end >= tok->Peek || end == p) break;
    memcpy(prevText, tok->Token, sizeof prevText);
    prevEnd = p = end;
    first = false;
  }
  if (!first) memcpy(tok->Token, prevText, sizeof prevText);
  tok->Peek = prevEnd;
  return tok;
}

// A raw character: spaces and comments are not skipped, and any peek is dropped.
const char* Tokenizer_GetChar(Tokenizer* tok) {
  if (!tokenizer_Valid(tok) || tok->Pos >= tok->End) return nullptr;
  tokenizer_SetText(tok, tok->Pos, 1);
  tok->Peek = ++tok->Pos;
  return tok->Token;
}

const char* Tokenizer_PeekChar(Tokenizer* tok) {
  if (!tokenizer_Valid(tok) || tok->Peek >= tok->End) return nullptr;
  tokenizer_SetText(tok, tok->Peek++, 1);
  return tok->Token;
}

Tokenizer* Tokenizer_UnpeekChar(Tokenizer* tok) {
  // Steps back one character, never before Pos.
  if (tokenizer_Valid(tok) && tok->Peek > tok->Pos) tok->Peek--;
  return tok;
}

int Tokenizer_GetHex4(const Tokenizer* tok, const char* from, int room) {
  // Only checks: 1 when the next four characters are hex digits; no value is converted. The room
  // must be at least 6; GetEscape passes the whole token size.
  if (!tokenizer_Valid(tok) || !from || room < 6 || tok->End - from < 4) return 0;
  for (int i = 0; i < 4; i++) {
    char c = from[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return 0;
  }
  return 1;
}

const char* Tokenizer_GetEscape(Tokenizer* tok) {
  if (!tokenizer_Valid(tok) || tok->Pos >= tok->End) return nullptr;
  // Pos is expected on the character after a backslash: "n" gives token "n", and "u00e9" gives
  // token "u00e9" with Pos five further on. Anything else returns null and Pos stays unchanged.
  char c = *tok->Pos;
  size_t n;
  // The NUL test is needed because strchr also finds the terminating NUL when c is '\0'.
  if (strchr("\"/\\bfnrt", c) && c != '\0')
    n = 1;
  else if (c == 'u' && Tokenizer_GetHex4(tok, tok->Pos + 1, TOKENIZER_TOKEN_SIZE))
    n = 5;
  else
    return nullptr;
  tokenizer_SetText(tok, tok->Pos, n);
  tok->Pos = tok->Peek = tok->Pos + n;
  return tok->Token;
}
