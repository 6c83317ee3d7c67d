// The REST API's request handling, apart from FastCGI: the collection table, the parsers of the
// path, the ID list and the PATCH body, the request texts they become, and the mapping of the
// main program's answers to HTTP. The program around it only reads the CGI variables, hands the
// texts to the parameter bank and writes the response; the tests drive the same code with a
// stand-in for the bank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t REST_ANSWER_SIZE = 0x800000;   // answer buffer; the last byte ends the text
constexpr size_t REST_PAYLOAD_SIZE = 11265;     // longest PATCH body
constexpr size_t REST_REQUEST_SIZE = 10241;     // request text and its NUL
constexpr int REST_KEY_LENGTH = 32;
constexpr int REST_IDS_MAX = 100;
constexpr uint32_t REST_TYPE_READ = 18;         // read with an API key
constexpr uint32_t REST_TYPE_WRITE = 19;        // write with an API key

// Kinds of writable fields. The text kinds are known but no collection accepts texts yet.
enum RestFieldKind { REST_KIND_TEXT = 0, REST_KIND_LANGTEXT = 1, REST_KIND_INTEGER = 2, REST_KIND_NUMBER = 3 };

struct RestField {
  const char* name;
  int kind;
};

struct RestResource {
  const char* uri;
  const char* keyword;
  const char* fields;             // field list of reads, with the collection's read conditions
  const char* collectionRequest;  // keyword "{i>0;" fields "}"
  const RestField* mutableFields;
  int mutableCount;
};

// The first collection whose URI begins the request URI, or null. *tail gets the rest of the URI.
const RestResource* RestApi_FindResource(const char* uri, const char** tail);

// Numbers in an ID list: decimal digits without sign or leading zero ("0" itself is one),
// separated by single commas, nothing else. The count, or -1 when the text is no such list.
int RestApi_ParseIdList(const char* text);

// Whether the Vando-Api-Key header is there and exactly 32 characters long.
bool RestApi_KeyValid(const char* key);

// The request text of a GET of chosen instances, "KEYWORD{i=[ids];fields}", into out.
// False when it does not fit out (size bytes with the NUL) or one parameter-bank message.
bool RestApi_BuildIdRead(const RestResource* res, const char* ids, char* out, size_t size);

// A refusal: the HTTP status and the message sent as a JSON string.
struct RestError {
  int status = 0;
  std::string message;
};

// Builds "{EDIT KEYWORD(id){Field=value;...}}" from a PATCH body of length bytes. True with the
// text in out, else false with the refusal in err.
bool RestApi_BuildPatch(const RestResource* res, const char* id, const char* payload, size_t length, char* out,
                        size_t size, RestError* err);

// The JSON array of a read reply: from its first '[' to its last ']'. False when there is none.
bool RestApi_ReplyArray(const char* body, const char** array, size_t* length);
// Whether an array from RestApi_ReplyArray holds no object.
bool RestApi_ArrayEmpty(const char* array, size_t length);

// Whether a write reply says the one item went through. Otherwise *code gets the item's "Code"
// (0 when there is none).
bool RestApi_WriteSucceeded(const char* body, int* code);

// What the program reads of one request (null for what is missing).
struct RestRequest {
  const char* https;
  const char* method;
  const char* uri;
  const char* remoteAddr;
  const char* apiKey;
  const char* contentLength;
  const char* contentType;
};

// The program's ways out: the parameter bank and the request body.
struct RestIo {
  void* ctx;
  // Sends the text as a request of the type with the request's key and address. Returns the
  // reply's status (408 when the bank could not be reached in time, 500 for other failures);
  // on 200 *body is the reply body, ended by a NUL.
  int (*ask)(void* ctx, uint32_t type, const char* text, const RestRequest* req, const char** body);
  // Reads up to n bytes of the body into buf; the count read.
  size_t (*read)(void* ctx, char* buf, size_t n);
};

// The response: header lines and, for errors, the body in head; a GET's array in body.
struct RestResponse {
  std::string head;
  const char* body = nullptr;
  size_t bodyLength = 0;
};

// Serves one request. payload is a buffer of REST_PAYLOAD_SIZE bytes for PATCH bodies.
void RestApi_Handle(const RestRequest* req, const RestIo* io, char* payload, RestResponse* resp);
