/*
 * Serves one REST request without touching FastCGI. Requests are checked in a fixed order: HTTPS,
 * then the API key, then the required headers, then the collection and finally the method. A GET
 * turns the URI into a read text for the whole collection or an ID list, asks the bank through
 * io->ask and answers with the slice of the reply that holds the array. A PATCH reads and checks
 * the body and builds an EDIT text. It then reads the one instance to prove it belongs to the
 * collection, and only after that writes and maps the item's code to an HTTP status.
 */
#include "RestApi.h"

#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FcgiParams.h"

namespace {

// The writable fields of the channel and iochannel collections: MOActive must be an integer, while
// MOValue takes any number.
constexpr RestField restApi_MOFields[] = {{"MOActive", REST_KIND_INTEGER}, {"MOValue", REST_KIND_NUMBER}};
constexpr RestField restApi_ParameterFields[] = {{"Value", REST_KIND_NUMBER}};

// The collection request is built by joining string literals, so keyword and fields must be
// literals; for example "ALARM" gives "ALARM{i>0;AppIndex;...;AlarmPrio;}".
#define REST_ROW(uri, keyword, fields, mut, count) {uri, keyword, fields, keyword "{i>0;" fields "}", mut, count}
// Looked up in this order; "/api/v1/channel" and "/api/v1/parameter" show disjoint sets of channels
// through their read conditions.
constexpr RestResource restApi_Resources[] = {
    REST_ROW("/api/v1/alarm", "ALARM",
             "AppIndex;ParentChn;Identifier;Name;Message;Value;AlarmType;AlarmTime;AlarmPrio;", nullptr, 0),
    REST_ROW("/api/v1/application", "APPLICATION", "Identifier;ParentApp;Name;Description;RunStatus;", nullptr, 0),
    REST_ROW("/api/v1/channel", "CHANNEL",
             "AppIndex;Identifier;Type<>2;Name;Unit;Value;MOAllowed;MOActive;MOValue;MODuration;MOTimer;",
             restApi_MOFields, 2),
    REST_ROW("/api/v1/iochannel", "IOCHANNEL",
             "Identifier;Name;Value;Unit;ParentIOUnit;Direction;RawValue;MOAllowed;MOActive;MODuration;MOValue;MOTimer;",
             restApi_MOFields, 2),
    REST_ROW("/api/v1/iounit", "IOUNIT", "Identifier;RowNr;Name;Active;ErrorState;AlarmStatus;", nullptr, 0),
    REST_ROW("/api/v1/parameter", "CHANNEL", "AppIndex;Identifier;*Type=2;Name;Unit;Value;", restApi_ParameterFields,
             1),
};
#undef REST_ROW

// Deleter for restApi_Json, so the jansson reference is released on every early return in
// RestApi_BuildPatch and RestApi_WriteSucceeded.
struct restApi_JsonFree {
  void operator()(json_t* j) const { json_decref(j); }
};
using restApi_Json = std::unique_ptr<json_t, restApi_JsonFree>;

bool restApi_Digit(char c) { return c >= '0' && c <= '9'; }

// The text as the inside of a JSON string.
std::string restApi_JsonEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The error body is the message as a JSON string and is kept in head; body is cleared, so only
// head is written. For example, 404 ends head with "Not Found" in quotes.
void restApi_Error(RestResponse* resp, int status, const std::string& message) {
  resp->head = "Status: " + std::to_string(status) + "\r\nContent-Type: application/json\r\n\r\n\"" +
               restApi_JsonEscape(message) + "\"";
  resp->body = nullptr;
  resp->bodyLength = 0;
}

// A failed exchange with the main program; code is the write item's code for a PATCH, or -1.
void restApi_BankError(RestResponse* resp, int status, int code) {
  // Bank statuses 401, 408 and 400 get fixed texts. Any other status becomes a 500 that names the
  // status and, for a PATCH, the code: status 200 with code 3 gives "Vando error 200:3", and a GET
  // gives "Vando error 500".
  if (status == 401) return restApi_Error(resp, 401, "Unauthorized");
  if (status == 408) return restApi_Error(resp, 408, "Vando timeout");
  if (status == 400) return restApi_Error(resp, 400, "Vando error");
  char text[64];
  if (code < 0)
    std::snprintf(text, sizeof text, "Vando error %u", static_cast<unsigned>(status));
  else
    std::snprintf(text, sizeof text, "Vando error %u:%d", static_cast<unsigned>(status), code);
  restApi_Error(resp, 500, text);
}

// Copies text with its NUL at *used and needs n+1 free bytes, so out stays terminated. For
// example, size 10 with used 7 still takes "ab", since 7+2+1 = 10. On false, out is left
// unchanged.
bool restApi_Append(char* out, size_t size, size_t* used, const char* text) {
  size_t n = std::strlen(text);
  if (*used + n + 1 > size) return false;
  std::memcpy(out + *used, text, n + 1);
  *used += n;
  return true;
}

// A member name the refusal may repeat: 1 to 100 letters and digits.
bool restApi_PlainName(const char* name) {
  // The limit is checked before each character, so a 101st character is refused; an empty name
  // returns false. Other names get the generic message without the name.
  size_t n = 0;
  for (; name[n]; ++n)
    if (n >= 100 || !((name[n] >= 'a' && name[n] <= 'z') || (name[n] >= 'A' && name[n] <= 'Z') || restApi_Digit(name[n])))
      return false;
  return n > 0;
}

// The finished text must be shorter than out and must also fit one bank write message.
bool restApi_Fits(const char* text, size_t size) {
  size_t n = std::strlen(text);
  return n < size && FcgiParams_FitsBank(n, REST_TYPE_WRITE);
}

void restApi_Get(const RestRequest* req, const RestIo* io, const RestResource* res, const char* tail,
                 RestResponse* resp) {
  // An empty tail reads the whole collection. A tail "/3,7" on "/api/v1/alarm" gives count 2 and
  // "ALARM{i=[3,7];AppIndex;...}".
  char text[REST_REQUEST_SIZE];
  const char* request = res->collectionRequest;
  int count = 0;
  if (tail[0]) {
    if (tail[0] != '/') return restApi_Error(resp, 400, "Unexpected GET URI");
    count = RestApi_ParseIdList(tail + 1);
    // A malformed list gives -1, and RestApi_ParseIdList stops counting at REST_IDS_MAX+1, so both
    // ends of the range are caught here.
    if (count < 1 || count > REST_IDS_MAX) return restApi_Error(resp, 400, "Number of requested IDs is out of rage");
    if (!RestApi_BuildIdRead(res, tail + 1, text, sizeof text))
      return restApi_Error(resp, 400, "Requested IDs too large for buffer");
    request = text;
  }
  const char* body = nullptr;
  int status = io->ask(io->ctx, REST_TYPE_READ, request, req, &body);
  const char* array;
  size_t length;
  // A 200 reply without brackets is also mapped by restApi_BankError, which turns it into "Vando
  // error 200".
  if (status != 200 || !body || !RestApi_ReplyArray(body, &array, &length)) return restApi_BankError(resp, status, -1);
  // One instance asked for that is not in the collection (or not there at all).
  if (count == 1 && RestApi_ArrayEmpty(array, length)) return restApi_Error(resp, 404, "Not Found");
  // The body points into the bank's reply and is not copied, so the response must be written
  // before the next ask. With several IDs, missing instances just leave the array shorter, and the
  // answer is still 200.
  resp->head = "Content-Type: application/json\r\n\r\n";
  resp->body = array;
  resp->bodyLength = length;
}

void restApi_Patch(const RestRequest* req, const RestIo* io, const RestResource* res, const char* tail, char* payload,
                   RestResponse* resp) {
  if (tail[0] != '/') return restApi_Error(resp, 400, "Unexpected PATCH URI");
  int count = RestApi_ParseIdList(tail + 1);
  if (count < 0) return restApi_Error(resp, 400, "Unexpected PATCH URI");
  if (count != 1) return restApi_Error(resp, 400, "Unexpected IDs for PATCH");
  const char* id = tail + 1;
  // Collections without writable fields are refused before the body is read.
  if (res->mutableCount == 0) return restApi_Error(resp, 400, "Not mutable");

  size_t length = 0;
  const char* cl = req->contentLength;
  // Content-Length must be 1 to 6 digits, so strtoul cannot overflow, and the value must be at
  // most REST_PAYLOAD_SIZE. For example, "11266" is too large and refused.
  bool digits = cl && cl[0] && std::strlen(cl) <= 6;
  for (const char* c = cl; digits && *c; ++c) digits = restApi_Digit(*c);
  if (digits) length = std::strtoul(cl, nullptr, 10);
  if (!digits || length == 0 || length > REST_PAYLOAD_SIZE) return restApi_Error(resp, 400, "Content length overflow");
  // The type must match exactly, so "application/json; charset=utf-8" is refused.
  if (!req->contentType || std::strcmp(req->contentType, "application/json") != 0)
    return restApi_Error(resp, 400, "Missing content type");
  size_t got = 0;
  // The loop reads until length bytes have arrived or read returns 0; the payload gets no NUL
  // because later code uses length.
  while (got < length) {
    size_t n = io->read(io->ctx, payload + got, length - got);
    if (n == 0) break;
    got += n;
  }
  if (got != length) return restApi_Error(resp, 400, "Unable to read payload");

  char text[REST_REQUEST_SIZE];
  RestError err;
  // The body is checked before any bank round trip, so a malformed PATCH costs no read.
  if (!RestApi_BuildPatch(res, id, payload, length, text, sizeof text, &err))
    return restApi_Error(resp, err.status, err.message);

  // The instance must belong to this collection: a channel is patched either as a parameter or
  // as a channel, never through the other's URI.
  char check[REST_REQUEST_SIZE];
  // The check read carries the collection's read conditions. An ID from the other collection
  // therefore comes back as an empty array and gives 404.
  if (!RestApi_BuildIdRead(res, id, check, sizeof check)) return restApi_Error(resp, 500, "Request buffer overflow");
  const char* body = nullptr;
  int status = io->ask(io->ctx, REST_TYPE_READ, check, req, &body);
  const char* array;
  size_t arrayLength;
  if (status != 200 || !body || !RestApi_ReplyArray(body, &array, &arrayLength)) return restApi_BankError(resp, status, 0);
  if (RestApi_ArrayEmpty(array, arrayLength)) return restApi_Error(resp, 404, "Not Found");

  // body is reset so a failed ask cannot leave the reply pointer of the check read in place.
  body = nullptr;
  status = io->ask(io->ctx, REST_TYPE_WRITE, text, req, &body);
  int code = 0;
  if (status == 200 && body && RestApi_WriteSucceeded(body, &code)) {
    resp->head = "Status: 204\r\n\r\n";
    resp->body = nullptr;
    resp->bodyLength = 0;
    return;
  }
  // Without a 200 reply there is no item code. Codes 1, 2 and 5 get their own statuses; any other
  // code becomes a 500 that names the status and the code.
  if (status != 200 || !body) code = 0;
  if (code == 1) return restApi_Error(resp, 403, "Permission denied");
  if (code == 2) return restApi_Error(resp, 400, "Illegal value");
  if (code == 5) return restApi_Error(resp, 404, "Illegal index");
  restApi_BankError(resp, status, code);
}

}  // namespace

// The first URI in table order that is a prefix wins, and *tail points into uri. For example,
// "/api/v1/channel/4" gives tail "/4", while "/api/v1/channelx" gives "x", which the handlers
// refuse.
const RestResource* RestApi_FindResource(const char* uri, const char** tail) {
  if (!uri) return nullptr;
  for (const RestResource& r : restApi_Resources) {
    size_t n = std::strlen(r.uri);
    if (std::strncmp(uri, r.uri, n) == 0) {
      if (tail) *tail = uri + n;
      return &r;
    }
  }
  return nullptr;
}

// "1,02" and "5," both return -1, because every number must start with a digit and must not have a
// leading zero. The empty text also returns -1.
int RestApi_ParseIdList(const char* text) {
  if (!text) return -1;
  int count = 0;
  const char* c = text;
  for (;;) {
    if (!restApi_Digit(*c)) return -1;
    if (*c == '0' && restApi_Digit(c[1])) return -1;
    while (restApi_Digit(*c)) ++c;
    if (count < REST_IDS_MAX + 1) ++count;  // past the limit the exact count does not matter
    if (*c == '\0') return count;
    if (*c != ',') return -1;
    ++c;
  }
}

// strnlen stops after 33 characters, so a long header is not scanned to its end.
bool RestApi_KeyValid(const char* key) { return key && strnlen(key, REST_KEY_LENGTH + 1) == REST_KEY_LENGTH; }

bool RestApi_BuildIdRead(const RestResource* res, const char* ids, char* out, size_t size) {
  // snprintf returns the full length even when it truncates, so a value of n >= size means the
  // text did not fit.
  int n = std::snprintf(out, size, "%s{i=[%s];%s}", res->keyword, ids, res->fields);
  return n >= 0 && static_cast<size_t>(n) < size && FcgiParams_FitsBank(static_cast<size_t>(n), REST_TYPE_READ);
}

bool RestApi_BuildPatch(const RestResource* res, const char* id, const char* payload, size_t length, char* out,
                        size_t size, RestError* err) {
  json_error_t jerr;
  // JSON_DECODE_ANY lets a bare scalar parse, so it gets the "must be a JSON object" message
  // rather than a parse error.
  restApi_Json root(json_loadb(payload, length, JSON_DECODE_ANY, &jerr));
  if (!root) {
    *err = {400, "Unable to parse JSON payload"};
    return false;
  }
  // An edit without a value is refused by the bank as a failed item (a 500 to the client); a body
  // that names nothing to change is the client's mistake, so it is refused here.
  if (!json_is_object(root.get())) {
    *err = {400, "Payload must be a JSON object"};
    return false;
  }
  if (json_object_size(root.get()) == 0) {
    *err = {400, "No field to change in request"};
    return false;
  }
  size_t used = 0;
  out[0] = '\0';
  auto overflow = [err]() {
    *err = {500, "Request buffer overflow"};
    return false;
  };
  char item[REST_REQUEST_SIZE];
  // For a channel with id 4 and body {"MOActive":1,"MOValue":2.5}, the finished text is "{EDIT
  // CHANNEL(4){MOActive=1;MOValue=2.5;}}".
  int n = std::snprintf(item, sizeof item, "{EDIT %s(%s){", res->keyword, id);
  if (n < 0 || static_cast<size_t>(n) >= sizeof item || !restApi_Append(out, size, &used, item)) return overflow();

  const char* name;
  json_t* value;
  json_object_foreach(root.get(), name, value) {
    const RestField* field = nullptr;
    // Names are compared case-sensitively against the collection's writable fields only.
    for (int i = 0; i < res->mutableCount; ++i)
      if (std::strcmp(res->mutableFields[i].name, name) == 0) field = &res->mutableFields[i];
    if (!field) {
      if (restApi_PlainName(name))
        *err = {400, std::string("Unexpected or read-only field ") + name + " in request"};
      else
        *err = {400, "Unexpected or read-only field in request"};
      return false;
    }
    switch (field->kind) {
      case REST_KIND_INTEGER:
        // A real such as 1.0 is refused for integer fields.
        if (!json_is_integer(value)) {
          *err = {400, std::string(field->name) + " needs to be an integer"};
          return false;
        }
        std::snprintf(item, sizeof item, "%s=%lld;", field->name, static_cast<long long>(json_integer_value(value)));
        break;
      case REST_KIND_NUMBER:
        // Integers given for number fields are written without a decimal point.
        if (json_is_integer(value)) {
          std::snprintf(item, sizeof item, "%s=%lld;", field->name, static_cast<long long>(json_integer_value(value)));
        } else if (json_is_real(value)) {
          // Full precision: the value arrives as the client wrote it, not rounded to six decimals.
          std::snprintf(item, sizeof item, "%s=%.17g;", field->name, json_real_value(value));
        } else {
          *err = {400, std::string(field->name) + " needs to be a number"};
          return false;
        }
        break;
      case REST_KIND_TEXT:
      case REST_KIND_LANGTEXT:
        // For text kinds, a string is refused with 501 and any other value with 400.
        if (json_is_string(value))
          *err = {501, "String field in requests not implemented"};
        else
          *err = {400, std::string(field->name) + " needs to be a string"};
        return false;
      default:
        *err = {500, "Unknown mutable field type"};
        return false;
    }
    if (!restApi_Append(out, size, &used, item)) return overflow();
  }
  // The closing braces are appended first, and then the whole text must fit one bank write
  // message.
  if (!restApi_Append(out, size, &used, "}}") || !restApi_Fits(out, size)) return overflow();
  return true;
}

bool RestApi_ReplyArray(const char* body, const char** array, size_t* length) {
  // The array runs from the first '[' to the last ']', so nested arrays stay inside it; its
  // contents are not checked.
  const char* open = std::strchr(body, '[');
  const char* close = std::strrchr(body, ']');
  if (!open || !close || close < open) return false;
  *array = open;
  *length = static_cast<size_t>(close - open) + 1;
  return true;
}

bool RestApi_ArrayEmpty(const char* array, size_t length) {
  // Only whitespace between the brackets counts as empty, and "[]" skips the loop.
  for (size_t i = 1; i + 1 < length; ++i)
    if (array[i] != ' ' && array[i] != '\n' && array[i] != '\r' && array[i] != '\t') return false;
  return true;
}

bool RestApi_WriteSucceeded(const char* body, int* code) {
  *code = 0;
  json_error_t jerr;
  restApi_Json root(json_loads(body, 0, &jerr));
  if (!json_is_object(root.get())) return false;
  json_t* result = json_object_get(root.get(), "RESULT");
  json_t* first = json_is_array(result) ? json_array_get(result, 0) : nullptr;
  json_t* c = first ? json_object_get(first, "Code") : nullptr;
  // Code is taken from the first item before the counters are checked, so even a failed reply
  // tells the caller its code.
  if (json_is_integer(c)) *code = static_cast<int>(json_integer_value(c));
  for (const char* counter : {"ParseErrors", "VerifyErrors", "ExecErrors"}) {
    json_t* v = json_object_get(root.get(), counter);
    if (!json_is_integer(v) || json_integer_value(v) != 0) return false;
  }
  // Success needs all three counters present and 0, exactly one RESULT item and a Code of 0.
  return json_array_size(result) == 1 && json_is_integer(c) && json_integer_value(c) == 0;
}

void RestApi_Handle(const RestRequest* req, const RestIo* io, char* payload, RestResponse* resp) {
  *resp = RestResponse{};
  if (!req->https || std::strcmp(req->https, "on") != 0) return restApi_Error(resp, 403, "HTTPS is required");
  if (!RestApi_KeyValid(req->apiKey)) return restApi_Error(resp, 400, "Missing or invalid Vando-Api-Key header");
  if (!req->method || !req->uri || !req->remoteAddr)
    return restApi_Error(resp, 400, "Missing required request header(s)");
  const char* tail = nullptr;
  const RestResource* res = RestApi_FindResource(req->uri, &tail);
  if (!res) return restApi_Error(resp, 404, "Not Found");
  if (std::strcmp(req->method, "GET") == 0) return restApi_Get(req, io, res, tail, resp);
  if (std::strcmp(req->method, "PATCH") == 0) return restApi_Patch(req, io, res, tail, payload, resp);
  restApi_Error(resp, 400, "Unexpected request method");
}
