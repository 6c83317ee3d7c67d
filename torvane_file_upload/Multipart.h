// Reader of the upload form: a "multipart/form-data" body holding the write request "putpar" and
// then the file "userfile". The reader works on any byte source, so the program feeds it from its
// FastCGI stream and tests feed it from memory. Every check that fails names what is wrong.
#pragma once

#include <cstddef>

struct MultipartSource {
  void* ctx;
  int (*getChar)(void* ctx);                       // the next byte, or -1 at the end
  int (*getStr)(void* ctx, char* buf, int count);  // up to count bytes; fewer only at the end
};

constexpr int MULTIPART_LINE_MAX = 383;
constexpr size_t MULTIPART_BOUNDARY_MAX = 99;
constexpr size_t MULTIPART_PUTPAR_MAX = 1027;
constexpr size_t MULTIPART_FILENAME_MAX = 512;
constexpr int MULTIPART_BLOCK_SIZE = 204800;

struct MultipartForm {
  char putpar[MULTIPART_PUTPAR_MAX + 1];  // its lines, each followed by one blank
  char fileName[MULTIPART_FILENAME_MAX + 1];
  long long headerBytes;  // bytes of the form in front of the file
  long long fileLength;
};

// Looks through text split at the separator characters for the first piece "name=value" and
// copies its value (cut to outSize - 1 characters). 0 found, -1 not there.
int Multipart_GetFormField(const char* text, const char* name, char* out, const char* separators, size_t outSize);

// Reads the form's lines up to the empty line in front of the file, never more than contentLength
// bytes, and works out the file's length. Null when the form is good, else the reason.
const char* Multipart_ReadHeader(MultipartSource* source, const char* boundary, long long contentLength,
                                 MultipartForm* form);

// Passes the file's bytes on to write (in blocks of the block's size) and checks the closing
// boundary behind them. write returns 0 when all was written. Null when all went well, else why not.
const char* Multipart_CopyFile(MultipartSource* source, const char* boundary, long long fileLength, char* block,
                               int (*write)(void* ctx, const char* data, int count), void* writeCtx);
