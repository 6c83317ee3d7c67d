// Feeds arbitrary bodies to the upload form reader. The first line of the input is the content
// type the boundary is taken from; the rest is the body, with its own length as the declared one.
// A form the reader accepts must hand over exactly the file's bytes it announced.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "Multipart.h"

namespace {
struct FuzzMultipartInput {
  const char* data;
  size_t size;
  size_t pos;
};

int fuzzMultipart_GetChar(void* ctx) {
  auto* in = static_cast<FuzzMultipartInput*>(ctx);
  return in->pos < in->size ? static_cast<unsigned char>(in->data[in->pos++]) : -1;
}

int fuzzMultipart_GetStr(void* ctx, char* buf, int count) {
  auto* in = static_cast<FuzzMultipartInput*>(ctx);
  size_t n = in->size - in->pos < static_cast<size_t>(count) ? in->size - in->pos : static_cast<size_t>(count);
  std::memcpy(buf, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

int fuzzMultipart_Write(void* ctx, const char*, int count) {
  *static_cast<long long*>(ctx) += count;
  return 0;
}

char fuzzMultipart_Block[MULTIPART_BLOCK_SIZE];
MultipartForm fuzzMultipart_Form;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t eol = all.find('\n');
  std::string_view typeLine = all.substr(0, eol == std::string_view::npos ? all.size() : eol);
  std::string_view body = eol == std::string_view::npos ? std::string_view() : all.substr(eol + 1);
  char contentType[100];
  size_t n = typeLine.size() < sizeof contentType - 1 ? typeLine.size() : sizeof contentType - 1;
  std::memcpy(contentType, typeLine.data(), n);
  contentType[n] = '\0';
  char boundary[MULTIPART_BOUNDARY_MAX + 1];
  if (Multipart_GetFormField(contentType, "boundary", boundary, " ", sizeof boundary) != 0)
    std::strcpy(boundary, "tvFuzzBoundary");

  FuzzMultipartInput input{body.data(), body.size(), 0};
  MultipartSource source{&input, fuzzMultipart_GetChar, fuzzMultipart_GetStr};
  MultipartForm& form = fuzzMultipart_Form;
  long long length = static_cast<long long>(body.size());
  if (Multipart_ReadHeader(&source, boundary, length, &form) != nullptr) return 0;
  if (strnlen(form.putpar, sizeof form.putpar) >= sizeof form.putpar || !form.fileName[0] ||
      form.headerBytes != static_cast<long long>(input.pos) || form.fileLength < 0 ||
      form.headerBytes + form.fileLength + static_cast<long long>(std::strlen(boundary)) + 8 != length)
    __builtin_trap();
  long long written = 0;
  const char* error = Multipart_CopyFile(&source, boundary, form.fileLength, fuzzMultipart_Block,
                                         fuzzMultipart_Write, &written);
  if (!error && (written != form.fileLength || input.pos != body.size())) __builtin_trap();
  return 0;
}
