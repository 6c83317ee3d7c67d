// Quoted-printable bodies and encoded-word subjects.
#include <cstring>
#include <string>

#include "msmtp_api.h"

namespace {

// Starting and reset value of prev: it is neither a blank nor a line feed, so neither the line-end
// rule nor the "From" rule fires on it, and as 0x100 it equals no byte.
constexpr int kPrevLetter = 0x100;  // stands for "a letter" (or anything that is no blank nor line feed)

// Reads a NUL-terminated buffer. The terminator reads as EOF and is never stepped past, and unget
// steps back over the one byte just read, doing nothing for EOF.
struct BufSource {
  const unsigned char* p;
  int get() { return *p ? *p++ : EOF; }
  bool unget(int c) {
    if (c != EOF) --p;
    return true;
  }
};

// Reads a stream; unget relies on ungetc, which guarantees one byte of pushback, the only depth
// mailQpRun needs.
struct FileSource {
  FILE* f;
  int get() { return fgetc(f); }
  bool unget(int c) { return c == EOF || ungetc(c, f) != EOF; }
};

// out == null checks only: returns 1 as soon as the output would differ from the input.
template <typename Src>
int mailQpRun(Src& in, FILE* out) {
  // Returns -1 when a write fails, -2 when the pushback fails, 1 in checking mode at the first
  // change, otherwise whether any change was made; col counts the characters of the current output
  // line.
  int col = 0, prev = kPrevLetter, changed = 0;
  auto put = [&](const char* s, size_t n) { return !out || fwrite(s, 1, n, out) == n; };
  auto change = [&]() {
    changed = 1;
    return out != nullptr;  // checking stops at the first change
  };
  int c;
  while ((c = in.get()) != EOF) {
    // Escaped as =XX: controls other than tab and line feed, '=', bytes above 0x7E, and a '.'
    // opening a line; e.g. byte 0xC3 is written =C3.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == '=' || c > 0x7E || (c == '.' && col == 0)) {
      if (!change()) return 1;
      char esc[4];
      snprintf(esc, sizeof esc, "=%02X", c);
      if (!put(esc, 3)) return -1;
      col += 3;
      prev = kPrevLetter;
    } else if (c == '\n') {
      // A blank before a line feed gets a soft break first, so "a \n" is written "a =\n\n" and the
      // blank no longer ends a line.
      if (prev == ' ' || prev == '\t') {
        if (!change()) return 1;
        if (!put("=\n\n", 3)) return -1;
      } else if (!put("\n", 1)) {
        return -1;
      }
      col = 0;
      prev = '\n';
    } else if (c == 'F' && prev == '\n') {
      static const char from[] = "From";
      int n = 1, d = EOF;
      while (n < 4) {
        d = in.get();
        if (d != from[n]) break;
        ++n;
      }
      if (n == 4) d = in.get();
      if (n == 4 && (d == ' ' || d == '\t')) {
        if (!change()) return 1;
        if (!put("=46rom", 6)) return -1;
        col += 6;
      } else {
        if (!put(from, n)) return -1;
        col += n;
      }
      if (!in.unget(d)) return -2;
      prev = kPrevLetter;
    } else {
      char ch = static_cast<char>(c);
      if (!put(&ch, 1)) return -1;
      col += 1;
      prev = c;
    }
    if (col > 72) {
      if (!change()) return 1;
      if (!put("=\n", 2)) return -1;
      col = 0;
      prev = '\n';
    }
  }
  // Output that does not end in a line feed gets a closing soft break, which counts as a change.
  if (col != 0) {
    if (!change()) return 1;
    if (!put("=\n", 2)) return -1;
  }
  return changed;
}

}  // namespace

int qp_encode_buf(const char* text, FILE* out) {
  BufSource in{reinterpret_cast<const unsigned char*>(text ? text : "")};
  return mailQpRun(in, out);
}

int qp_encode_file(FILE* in, FILE* out) {
  FileSource src{in};
  return mailQpRun(src, out);
}

int qp_check_file(FILE* in) {
  FileSource src{in};
  return mailQpRun(src, nullptr);
}

// Returns 1 after writing an encoded word, 0 after writing the text as it is, -1 when writing or
// flushing fails; e.g. "a b?" gives "=?UTF-8?Q?a_b=3F?=", while "a b" is written plain, since
// spaces become '_' only in the encoded form.
int mime_encode_subject(const char* subject, FILE* out) {
  static constexpr std::string_view special = "\"\\(),.:;<=>?@[]_";
  std::string encoded, plain;
  bool needs = false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(subject ? subject : ""); *p; ++p) {
    unsigned char c = *p;
    // A control byte in a header would let outside text start a header line of its own.
    if (c < 0x20 || c == 0x7F) c = ' ';
    plain += static_cast<char>(c);
    if (c == ' ') {
      encoded += '_';
    } else if (c > 0x7E || special.find(static_cast<char>(c)) != std::string_view::npos) {
      char esc[4];
      snprintf(esc, sizeof esc, "=%02X", c);
      encoded += esc;
      needs = true;
    } else {
      encoded += static_cast<char>(c);
    }
  }
  int rc;
  if (needs)
    rc = fprintf(out, "=?UTF-8?Q?%s?=\n", encoded.c_str()) < 0 ? -1 : 1;
  else
    rc = fprintf(out, "%s\n", plain.c_str()) < 0 ? -1 : 0;
  if (fflush(out) != 0) rc = -1;
  return rc;
}

int write_mime_text_header(FILE* out) {
  if (fputs("MIME-Version: 1.0\n", out) < 0) return -1;
  if (fputs("Content-Type: text/plain;\n\tcharset=\"utf-8\"\n", out) < 0) return -1;
  if (fputs("Content-Transfer-Encoding: quoted-printable\n", out) < 0) return -1;
  return 0;
}
