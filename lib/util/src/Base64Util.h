// Standard Base64 (RFC 4648 alphabet, "=" padding) through OpenSSL's buffered-I/O filter.
#pragma once

#include <cstddef>
#include <cstdint>

// A malloc'ed, terminated text (release with free()), or null after logging why. lineBreaks 1:
// a newline after every 64 characters and at the end; anything else: one line, no newline.
// Size 0 gives "" whatever the input pointer.
char* Base64Util_Encode(const void* input, size_t size, uint8_t lineBreaks);
