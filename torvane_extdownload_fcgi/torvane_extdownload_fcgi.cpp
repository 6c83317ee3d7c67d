// The external download program: fetches the address the browser gives in the query string and
// streams the answer back as plain text. See ExtDownload.h.
#include <curl/curl.h>
#include <fcgiapp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ExtDownload.h"
#include "Log.h"

namespace {

constexpr char extUserAgent[] = "vando/1.82";
constexpr long extTimeoutSeconds = 30;
constexpr char extCutMark[] = "&_=";

// The write callback and the open-socket callback share this struct through a pointer. It lives on
// extFetch's stack while curl_easy_perform runs.
struct ExtRequest {
  FCGX_Stream* out;
  ExtDownloadDetect detect;
  bool allowLocal;
};

// curl aborts the transfer when the returned count differs from len, so every failure returns 0.
size_t extWrite(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<ExtRequest*>(user);
  const size_t len = size * count;
  if (len == 0) return 0;
  if (!ExtDownload_Detect(&r->detect, data, len)) {
    int n = FCGX_PutStr(data, static_cast<int>(len), r->out);
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
  // 2 * len + 10 bytes cover the 2 * len + 1 bytes that the conversion may write.
  std::unique_ptr<char, decltype(&free)> buffer(static_cast<char*>(malloc(2 * len + 10)), free);
  if (!buffer) return 0;
  size_t n = ExtDownload_Latin1ToUtf8(buffer.get(), reinterpret_cast<const unsigned char*>(data), len);
  // The input length is returned, not the output length: five bytes with two above 0x7F write
  // seven bytes but report five.
  return FCGX_PutStr(buffer.get(), static_cast<int>(n), r->out) == static_cast<int>(n) ? len : 0;
}

// Every connection the fetch makes passes here, so a name that resolves to a refused address is
// caught as surely as an address written in the URL.
curl_socket_t extOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* r = static_cast<ExtRequest*>(user);
  // Only sockets for the connection itself are checked, and with allowLocal every address passes.
  if (purpose == CURLSOCKTYPE_IPCXN && !r->allowLocal && !ExtDownload_AddressIsPublic(&address->addr)) {
    TVLOG_DEBUG("Connection to a local address refused.");
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the descriptor from surviving an exec.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// False when the address names a refused host in so many words.
bool extHostAllowed(const char* url, bool allowLocal) {
  if (allowLocal) return true;
  CURLU* u = curl_url();
  // If the URL handle cannot be made, the host is refused.
  if (!u) return false;
  bool allowed = true;
  // With CURLU_GUESS_SCHEME, a URL without a scheme still yields a host. A URL that does not parse
  // stays allowed here and goes to the fetch, where each connection is still checked.
  if (curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) allowed = ExtDownload_HostIsAllowed(host);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return allowed;
}

void extFetch(FCGX_Stream* out, const char* url, bool allowLocal) {
  ExtRequest r{out, {}, allowLocal};
  ExtDownload_ResetDetect(&r.detect);
  CURL* curl = curl_easy_init();
  CURLcode rc = CURLE_FAILED_INIT;
  if (curl) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, extUserAgent);
    // Only HTTP and HTTPS are fetched. Redirects are not followed, because CURLOPT_FOLLOWLOCATION
    // keeps its default.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, extTimeoutSeconds);
    // An HTTP error answer is passed on as the body and does not make rc fail.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // no proxy from the environment
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, extOpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &r);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, extWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
    rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }
  // Status 200 has already been sent, so a failure appears as an error line at the end of the
  // text.
  if (rc != CURLE_OK) {
    TVLOG_DEBUG("Curl error code: %d.", static_cast<int>(rc));
    FCGX_FPrintF(out, "EXTDOWNLOAD-ERROR: CURL:[%d]\n", static_cast<int>(rc));
  }
}

}  // namespace

int main() {
  Log_Init("extdownloader fcgi");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const char* allow = getenv("FCGI_EXTDOWNLOAD_ALLOW_LOCAL");
  // Only the exact value "1" allows local addresses.
  const bool allowLocal = allow && strcmp(allow, "1") == 0;
  static char url[EXTDOWNLOAD_URL_MAX];
  FCGX_Stream *in, *out, *err;
  FCGX_ParamArray envp;
  while (FCGX_Accept(&in, &out, &err, &envp) >= 0) {
    const char* query = FCGX_GetParam("QUERY_STRING", envp);
    if (!query) {
      TVLOG_DEBUG("Syntax error in query.");
      FCGX_FPrintF(out, "Status: 400\r\nContent-type: text/plain\r\n\r\nEXTDOWNLOAD-ERROR: Syntax error in query.");
    } else if (strlen(query) >= static_cast<size_t>(EXTDOWNLOAD_URL_MAX)) {
      TVLOG_DEBUG("Url to long, max length is %d.", EXTDOWNLOAD_URL_MAX);
      FCGX_FPrintF(out, "Status: 414\r\nContent-type: text/plain\r\n\r\nEXTDOWNLOAD-ERROR: url to long. Max len is %d ",
                   EXTDOWNLOAD_URL_MAX);
    } else {
      // This copy fits: queries of 2000 characters or more were refused above, so at most 1999
      // characters plus the NUL fill the buffer.
      strcpy(url, query);
      if (char* cut = strstr(url, extCutMark)) *cut = '\0';
      if (!extHostAllowed(url, allowLocal)) {
        TVLOG_DEBUG("Address refused: local host.");
        FCGX_FPrintF(out, "Status: 403\r\nContent-type: text/plain\r\n\r\nEXTDOWNLOAD-ERROR: address refused.");
      } else {
        // The header is sent before the fetch, because the answer is streamed as curl receives it.
        FCGX_FPrintF(out, "Status: 200\r\nContent-type: text/plain\r\n\r\n");
        extFetch(out, url, allowLocal);
      }
    }
    // This ends the request before FCGX_Accept waits for the next one, which reuses the static url
    // buffer.
    FCGX_Finish();
  }
  curl_global_cleanup();
  return 0;
}
