// Feeds arbitrary text to the REST API's parsers: the request path with its ID list, the PATCH body
// and the main program's replies. Checks what a caller could steer: an accepted ID list is only
// digits and commas, a built write holds nothing but the edit of one instance with known field
// names and numbers (no quote, no second item), and every text fits its buffer and one message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "RestApi.h"

namespace {
void fuzzRest_Check(bool ok) {
  if (!ok) __builtin_trap();
}

const char* fuzzRest_Uris[] = {"/api/v1/channel", "/api/v1/parameter", "/api/v1/iochannel", "/api/v1/alarm"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  const char* text = input.c_str();

  int count = RestApi_ParseIdList(text);
  fuzzRest_Check(count >= -1 && count <= REST_IDS_MAX + 1 && count != 0);
  if (count > 0) fuzzRest_Check(std::strspn(text, "0123456789,") == std::strlen(text));

  const char* tail = nullptr;
  if (const RestResource* r = RestApi_FindResource(text, &tail)) fuzzRest_Check(tail >= text && *r->uri == '/');

  char out[REST_REQUEST_SIZE];
  for (const char* uri : fuzzRest_Uris) {
    const RestResource* res = RestApi_FindResource(uri, &tail);
    if (count > 0 && RestApi_BuildIdRead(res, text, out, sizeof out)) fuzzRest_Check(std::strlen(out) < 10176);
    RestError err;
    if (RestApi_BuildPatch(res, "7", input.data(), input.size(), out, sizeof out, &err)) {
      std::string edit = std::string("{EDIT ") + res->keyword + "(7){";
      size_t n = std::strlen(out);
      fuzzRest_Check(std::strncmp(out, edit.c_str(), edit.size()) == 0 && n >= edit.size() + 2);
      fuzzRest_Check(std::strcmp(out + n - 2, "}}") == 0);
      const char* values = out + edit.size();
      fuzzRest_Check(std::strcspn(values, "\"{(\\") == n - edit.size());
      fuzzRest_Check(std::strcspn(values, "}") == n - edit.size() - 2);
    } else {
      fuzzRest_Check(err.status == 400 || err.status == 500 || err.status == 501);
      fuzzRest_Check(!err.message.empty() && err.message.size() < 200);
    }
  }

  const char* array;
  size_t length;
  if (RestApi_ReplyArray(text, &array, &length)) {
    fuzzRest_Check(array[0] == '[' && array[length - 1] == ']' && array + length <= text + std::strlen(text));
    RestApi_ArrayEmpty(array, length);
  }
  int code = -7;
  RestApi_WriteSucceeded(text, &code);
  fuzzRest_Check(code != -7);
  return 0;
}
