/*
 * Encodes a byte buffer as Base64 text by writing it through an OpenSSL base64 filter BIO stacked
 * on a memory BIO, then copying what the memory BIO collected into a new malloc'ed, terminated
 * string. Empty input is answered without OpenSSL. After the push, the BioChain owner frees the
 * whole chain on every return, error paths included.
 */
#include "Base64Util.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Log.h"

namespace {
struct BioChainFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioChain = std::unique_ptr<BIO, BioChainFree>;
}  // namespace

char* Base64Util_Encode(const void* input, size_t size, uint8_t lineBreaks) {
  if (!input && size != 0) {
    TVLOG_ERROR("input buffer is NULL but size is %zu", size);
    return nullptr;
  }
  if (size > INT_MAX) {  // BIO_write takes an int length
    TVLOG_ERROR("input buffer too large");
    return nullptr;
  }
  // Empty input returns here, before any BIO is made. An empty write would leave the memory BIO
  // empty and fail the length check below.
  if (size == 0) {
    char* empty = static_cast<char*>(malloc(1));
    if (!empty) {
      TVLOG_ERROR("malloc(1) failed for empty buffer");
      return nullptr;
    }
    empty[0] = '\0';
    return empty;
  }

  BIO* b64 = BIO_new(BIO_f_base64());
  if (!b64) {
    TVLOG_ERROR("BIO_new(BIO_f_base64) failed");
    return nullptr;
  }
  BIO* sink = BIO_new(BIO_s_mem());
  if (!sink) {
    BIO_free(b64);
    TVLOG_ERROR("BIO_new(BIO_s_mem) failed");
    return nullptr;
  }
  BioChain chain(BIO_push(b64, sink));
  if (!chain) {
    BIO_free(b64);
    BIO_free(sink);
    TVLOG_ERROR("BIO_push failed");
    return nullptr;
  }
  // Only 1 keeps the filter's line breaks. For 100 input bytes the text is 136 characters. With 1
  // they come as lines of 64, 64 and 8, each ending in a newline, for 139 bytes; any other value
  // gives the 136 characters alone.
  if (lineBreaks != 1) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);

  int written = BIO_write(chain.get(), input, static_cast<int>(size));
  if (written != static_cast<int>(size)) {
    TVLOG_ERROR("BIO_write failed (written=%d, expected=%zu)", written, size);
    return nullptr;
  }
  // The filter holds back a last group of one or two bytes and its padding until the flush.
  // Without it the text would come out short.
  if (BIO_flush(chain.get()) != 1) {
    TVLOG_ERROR("BIO_flush failed");
    return nullptr;
  }
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(sink, &mem);
  if (!mem || !mem->data || mem->length == 0) {
    TVLOG_ERROR("BIO_get_mem_ptr returned empty buffer");
    return nullptr;
  }
  // mem->length counts only the encoded text, so one more byte is allocated for the terminator.
  char* out = static_cast<char*>(malloc(mem->length + 1));
  if (!out) {
    TVLOG_ERROR("malloc(%zu) failed", mem->length + 1);
    return nullptr;
  }
  memcpy(out, mem->data, mem->length);
  out[mem->length] = '\0';
  return out;
}
