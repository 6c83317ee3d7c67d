/*
 * Reads an upload body of the form "multipart/form-data" in two calls on the same source.
 * Multipart_ReadHeader walks the lines in front of the file through a fixed sequence of steps,
 * spending at most contentLength bytes: the first boundary, the putpar part, the file part's
 * headers. It fills MultipartForm with the putpar lines, the file name and the file's length. The
 * caller then passes that fileLength to Multipart_CopyFile, which continues on the same source,
 * streams the file in blocks and checks the closing boundary.
 */
#include "Multipart.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {
constexpr std::string_view multipartPutparDisposition = "Content-Disposition: form-data; name=\"putpar\"";
constexpr std::string_view multipartFileDisposition = "Content-Disposition: form-data; name=\"userfile\"; filename=";
constexpr const char* multipartIncomplete = "Form ends before the file.";

// One line of at most MULTIPART_LINE_MAX bytes up to and including its line feed, never reading
// beyond the bytes left of the body. The line's bytes (0 at the end of the input).
int multipart_ReadLine(MultipartSource* source, char* line, long long* left) {
  int n = 0;
  // Each byte taken lowers left, so no line reads past the announced body; line needs room for
  // MULTIPART_LINE_MAX bytes plus the NUL.
  while (n < MULTIPART_LINE_MAX && *left > 0) {
    int c = source->getChar(source->ctx);
    if (c < 0) break;
    --*left;
    line[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[n] = '\0';
  return n;
}

// Form lines end in CRLF; multipart_Content drops those two bytes and is only called on a line
// that has them.
bool multipart_Complete(std::string_view line) { return line.ends_with("\r\n"); }
std::string_view multipart_Content(std::string_view line) { return line.substr(0, line.size() - 2); }
bool multipart_IsLine(std::string_view line, std::string_view text) {
  return multipart_Complete(line) && multipart_Content(line) == text;
}
}  // namespace

int Multipart_GetFormField(const char* text, const char* name, char* out, const char* separators, size_t outSize) {
  if (!text || !name || !out || outSize == 0) return -1;
  std::string_view rest(text), wanted(name);
  // The search stops as soon as no '=' is left, so text without any pair returns -1 at once.
  while (rest.find('=') != std::string_view::npos) {
    size_t end = rest.find_first_of(separators);
    std::string_view piece = rest.substr(0, end);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == wanted) {
      std::string_view value = piece.substr(eq + 1);
      // Example: a value of 10 characters with outSize 5 copies 4 and terminates at out[4].
      size_t n = value.size() < outSize - 1 ? value.size() : outSize - 1;
      std::memcpy(out, value.data(), n);
      out[n] = '\0';
      return 0;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return -1;
}

const char* Multipart_ReadHeader(MultipartSource* source, const char* boundary, long long contentLength,
                                 MultipartForm* form) {
  form->putpar[0] = form->fileName[0] = '\0';
  form->headerBytes = form->fileLength = 0;
  // For a boundary "xyz" each delimiter line reads "--xyz".
  const std::string boundaryLine = std::string("--") + boundary;
  long long left = contentLength;
  char buffer[MULTIPART_LINE_MAX + 1];
  enum class Step { First, PutparDisposition, PutparEmpty, PutparValue, FileDisposition, FileType, FileEmpty };
  Step step = Step::First;
  size_t putparLength = 0;
  for (;;) {
    int n = multipart_ReadLine(source, buffer, &left);
    std::string_view line(buffer, static_cast<size_t>(n));
    // No bytes means the source ended or the budget is spent before the file was reached.
    if (n == 0) return multipartIncomplete;
    // A full buffer without a line feed is a longer line; exactly MULTIPART_LINE_MAX bytes ending
    // in '\n' still pass.
    if (n == MULTIPART_LINE_MAX && buffer[n - 1] != '\n') return "Row to long.";
    switch (step) {
      case Step::First:
        if (!multipart_IsLine(line, boundaryLine)) return "Could not find first boundary.";
        step = Step::PutparDisposition;
        break;
      case Step::PutparDisposition:
        if (!multipart_IsLine(line, multipartPutparDisposition)) return "Could not find C-disp for putpar.";
        step = Step::PutparEmpty;
        break;
      case Step::PutparEmpty:
        if (line != "\r\n") return "Could not find row after C-disp for putpar.";
        step = Step::PutparValue;
        break;
      case Step::PutparValue: {
        if (!multipart_Complete(line)) return "Could not find value for putpar.";
        std::string_view value = multipart_Content(line);
        // Value lines gather until the next boundary line, which opens the file part.
        if (value == boundaryLine) {
          step = Step::FileDisposition;
          break;
        }
        // A request text that does not fit is refused whole: a cut one could ask for something else.
        if (putparLength + value.size() + 1 > MULTIPART_PUTPAR_MAX) return "Value of putpar to long.";
        // The check above keeps room for the blank and the NUL: with 1000 bytes held, a 26-byte
        // line fills 1027 and the NUL lands in the last slot.
        std::memcpy(form->putpar + putparLength, value.data(), value.size());
        putparLength += value.size();
        form->putpar[putparLength++] = ' ';
        form->putpar[putparLength] = '\0';
        break;
      }
      case Step::FileDisposition: {
        if (!multipart_Complete(line) || line.find(multipartFileDisposition) == std::string_view::npos)
          return "Could not find C-disp/filename for file.";
        std::string text(multipart_Content(line));
        char name[MULTIPART_FILENAME_MAX + 1];
        // The blank separator isolates the piece starting "filename=", and its quotes are dropped
        // below.
        if (Multipart_GetFormField(text.c_str(), "filename", name, " ", sizeof name) != 0)
          return "Could not find C-disp/filename for file.";
        size_t k = 0;
        for (const char* p = name; *p; ++p)
          if (*p != '"') form->fileName[k++] = *p;
        form->fileName[k] = '\0';
        if (k == 0) return "Could not find C-disp/filename for file.";
        step = Step::FileType;
        break;
      }
      case Step::FileType:
        if (!multipart_Complete(line) || line.find("Content-Type: ") == std::string_view::npos)
          return "Could not find C-type for file.";
        step = Step::FileEmpty;
        break;
      case Step::FileEmpty:
        if (line != "\r\n") return "Could not find empty row before file.";
        // The file length is what is left minus the closing "\r\n--" + boundary + "--\r\n", which
        // is the boundary plus 8. Example: boundary "abc" with 111 bytes left gives 100.
        form->headerBytes = contentLength - left;
        form->fileLength = left - static_cast<long long>(std::strlen(boundary) + 8);
        if (form->fileLength < 0) return multipartIncomplete;
        return nullptr;
    }
  }
}

const char* Multipart_CopyFile(MultipartSource* source, const char* boundary, long long fileLength, char* block,
                               int (*write)(void* ctx, const char* data, int count), void* writeCtx) {
  constexpr const char* shortBody = "Not all bytes were received from standard input.";
  for (long long missing = fileLength; missing > 0;) {
    int want = missing < MULTIPART_BLOCK_SIZE ? static_cast<int>(missing) : MULTIPART_BLOCK_SIZE;
    int got = source->getStr(source->ctx, block, want);
    // Bytes that did arrive are written before a short read is reported.
    if (got > 0 && write(writeCtx, block, got) != 0) return "Could not write file.";
    // getStr returns fewer bytes only at the end, so any shortfall means the body ended early.
    if (got < want) return shortBody;
    missing -= got;
  }
  // Without its closing boundary the body was cut or is something else than the form it claims.
  const std::string closing = std::string("\r\n--") + boundary + "--\r\n";
  // The block holds the closing boundary here; it must come whole and match byte for byte.
  int got = source->getStr(source->ctx, block, static_cast<int>(closing.size()));
  if (got < static_cast<int>(closing.size())) return shortBody;
  if (std::string_view(block, closing.size()) != closing) return "Could not find last boundary.";
  return nullptr;
}
