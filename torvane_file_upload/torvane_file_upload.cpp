// Receives files from the browser: the form carries a write request and the file; the file is
// stored as the upload file, the write request goes to the main program, which takes the file over
// while it handles the request, and the upload file is removed again whatever happened.
//
// The process the web server starts forks more that accept on the same socket, so that one slow
// upload does not hold every other one for as long as its body takes to arrive: the kernel hands
// each connection to a process that is waiting for one, whichever of the web server's workers
// sends it. Each stores its body in a file of its own (the upload file's name with the process id
// behind it); only the hand-over - the rename to the upload file, the write request and the
// removal - runs under a lock on the upload folder, one process at a time.
#include <fcgiapp.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FcgiParams.h"
#include "Log.h"
#include "Multipart.h"
#include "PBInterfClient.h"
#include "RootPath.h"
#include "SockUtil.h"

namespace {
constexpr uint32_t uploadAnswerCapacity = 16384;
constexpr long long uploadSizeMax = 0xF000000;
constexpr int uploadTimeoutSeconds = 6000;
// Every write that takes an uploaded file over (file resources, upgrades, system backups) needs
// the highest level; the session is asked about before any byte of the form is read.
constexpr int uploadLevel = 100;
constexpr int uploadSessionTimeoutSeconds = 180;
// Processes accepting uploads, the first one included.
constexpr int uploadProcesses = 3;

char* ABuff;
char uploadErrorMsg[1025];
char uploadPath[512];      // the upload file the main program takes over
char uploadOwnPath[540];   // where this process stores a body
char uploadLockPath[512];  // the upload folder, locked during a hand-over

// What the browser is told for each refusal; anything not listed is a bad form (400).
struct UploadRefusal {
  const char* message;
  int status;
  const char* reason;
};
constexpr UploadRefusal uploadRefusals[] = {
    {"No cookie.", 401, "Unauthorized"},
    {"No session.", 401, "Unauthorized"},
    {"Access level too low.", 403, "Forbidden"},
    {"Cross-origin write refused.", 403, "Forbidden"},
    {"File to big.", 413, "Payload Too Large"},
    {"Could not allocate buffer memory", 500, "Internal Server Error"},
    {"Could not open file descriptor", 500, "Internal Server Error"},
    {"Could not write file.", 500, "Internal Server Error"},
};

void SetErrorMsg(const char* message) {
  TVLOG_ERROR("%s", message);
  std::snprintf(uploadErrorMsg, sizeof uploadErrorMsg, "%s", message);
}

void upload_Refuse(FCGX_Stream* out, const char* message) {
  SetErrorMsg(message);
  int status = 400;
  const char* reason = "Bad Request";
  for (const UploadRefusal& r : uploadRefusals)
    if (std::strcmp(r.message, message) == 0) {
      status = r.status;
      reason = r.reason;
    }
  FCGX_FPrintF(out, "Status: %d %s\r\nContent-type: text/plain\r\n\r\n{\"ERRORMSG\" : \"%s\"}", status, reason,
               uploadErrorMsg[0] ? uploadErrorMsg : "Unknown");
}

int upload_GetChar(void* ctx) { return FCGX_GetChar(static_cast<FCGX_Stream*>(ctx)); }
int upload_GetStr(void* ctx, char* buf, int count) { return FCGX_GetStr(buf, count, static_cast<FCGX_Stream*>(ctx)); }

int upload_Write(void* ctx, const char* data, int count) {
  int fd = *static_cast<int*>(ctx);
  while (count > 0) {
    ssize_t n = write(fd, data, static_cast<size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    count -= static_cast<int>(n);
  }
  return 0;
}

// Stores the file of the form. Null when it lies complete on disk, else the reason.
const char* upload_StoreFile(MultipartSource* source, const char* boundary, long long fileLength) {
  TVLOG_INFO("Write start");
  unlink(uploadOwnPath);
  char* block = static_cast<char*>(std::malloc(MULTIPART_BLOCK_SIZE));
  if (!block) return "Could not allocate buffer memory";
  // Created fresh and never through a link someone placed there.
  int fd = open(uploadOwnPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    TVLOG_INFO("errno %d", errno);
    std::free(block);
    return "Could not open file descriptor";
  }
  const char* error = Multipart_CopyFile(source, boundary, fileLength, block, upload_Write, &fd);
  if (!error && (fsync(fd) != 0 || fchmod(fd, 0644) != 0)) error = "Could not write file.";
  close(fd);
  std::free(block);
  return error;
}

// One question to the bank under the session; true when it answered 200. The answer is in ABuff.
bool upload_Ask(uint32_t type, const char* body, const char* sessionId, const char* clientAddress) {
  PBInterfHeader header{};
  header.magic = PBINTERF_MAGIC;
  header.type = type;
  header.length = body ? static_cast<uint32_t>(std::strlen(body)) : 0;
  std::snprintf(header.credential, sizeof header.credential, "%s", sessionId);
  std::snprintf(header.clientAddress, sizeof header.clientAddress, "%s", clientAddress ? clientAddress : "");
  timeval limit{uploadSessionTimeoutSeconds, 0};
  return PBInterf_AskAndWait(body, &header, reinterpret_cast<uint8_t*>(ABuff), uploadAnswerCapacity, &limit) == 0 &&
         SockUtil_GetLE32(reinterpret_cast<uint8_t*>(ABuff) + 8) == 200;
}

// Null when the session lives for this client and may hand over files, else the refusal.
const char* upload_CheckSession(const char* sessionId, const char* clientAddress) {
  if (!upload_Ask(5, nullptr, sessionId, clientAddress)) return "No session.";
  if (!upload_Ask(1, "USER{RequestingUser=1;Name;Permission;}", sessionId, clientAddress))
    return "No session.";
  uint32_t length = SockUtil_GetLE32(reinterpret_cast<uint8_t*>(ABuff) + 4);
  if (length < PBINTERF_HEADER_SIZE) length = PBINTERF_HEADER_SIZE;
  if (length > uploadAnswerCapacity) length = uploadAnswerCapacity;
  ABuff[length] = '\0';
  char user[64];
  int permission = 0;
  if (!FcgiParams_ReplyUser(ABuff + PBINTERF_HEADER_SIZE, user, sizeof user, &permission)) return "No session.";
  return permission >= uploadLevel ? nullptr : "Access level too low.";
}

void upload_Send(FCGX_Stream* out, const char* putpar, const char* sessionId, const char* clientAddress) {
  PBInterfHeader header{};
  header.magic = PBINTERF_MAGIC;
  header.type = 6;
  header.length = static_cast<uint32_t>(std::strlen(putpar));
  std::snprintf(header.credential, sizeof header.credential, "%s", sessionId);
  std::snprintf(header.clientAddress, sizeof header.clientAddress, "%s", clientAddress ? clientAddress : "");
  timeval limit{uploadTimeoutSeconds, 0};
  int rc = PBInterf_AskAndWait(putpar, &header, reinterpret_cast<uint8_t*>(ABuff), uploadAnswerCapacity, &limit);
  int status = static_cast<int>(SockUtil_GetLE32(reinterpret_cast<uint8_t*>(ABuff) + 8));
  if (rc == 0 && !FcgiParams_IsHttpStatus(status)) rc = -1;
  if (rc == 0) {
    uint32_t length = SockUtil_GetLE32(reinterpret_cast<uint8_t*>(ABuff) + 4);
    if (length < PBINTERF_HEADER_SIZE) length = PBINTERF_HEADER_SIZE;
    if (length > uploadAnswerCapacity) length = uploadAnswerCapacity;
    ABuff[length] = '\0';
    FCGX_FPrintF(out, "Status: %d\r\nContent-type: text/plain\r\nX-Ask-And-Wait: %d\r\n\r\n", status, rc);
    FCGX_PutS(ABuff + PBINTERF_HEADER_SIZE, out);
  } else if (rc == -1) {
    FCGX_FPrintF(out,
                 "Status: 500 Internal Server Error\r\nContent-type: text/plain\r\nX-Ask-And-Wait: %d\r\n\r\n"
                 "{\"ERRORMSG\" : \"Internal Server Error\"}",
                 rc);
  } else {
    FCGX_FPrintF(out, "Status: %d\r\nContent-type: text/plain\r\nX-Ask-And-Wait: %d\r\n\r\n{\"ERRORMSG\" : \"Error\"}",
                 rc, rc);
  }
}

// The stored body becomes the upload file for exactly as long as the main program handles the
// write; the folder's lock keeps another process's body from taking its name meanwhile.
void upload_HandOver(FCGX_Stream* out, const char* putpar, const char* sessionId, const char* clientAddress) {
  int lock = open(uploadLockPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) close(lock);
    return upload_Refuse(out, "Could not write file.");
  }
  if (rename(uploadOwnPath, uploadPath) == 0)
    upload_Send(out, putpar, sessionId, clientAddress);
  else
    upload_Refuse(out, "Could not write file.");
  unlink(uploadPath);
  close(lock);  // releases the lock
}

void upload_Handle(FCGX_Stream* in, FCGX_Stream* out, FCGX_ParamArray envp) {
  uploadErrorMsg[0] = '\0';
  char sessionId[FCGI_SESSIONID_MAX + 1];
  if (!FcgiParams_SessionId(FCGX_GetParam("HTTP_COOKIE", envp), sessionId)) return upload_Refuse(out, "No cookie.");
  // Refused before anything is read or stored: a page of another site could make the browser send
  // the form with this server's cookie.
  if (!FcgiParams_SameOrigin(FCGX_GetParam("HTTP_ORIGIN", envp), FCGX_GetParam("HTTP_REFERER", envp),
                             FCGX_GetParam("HTTP_HOST", envp)))
    return upload_Refuse(out, "Cross-origin write refused.");
  const char* contentLength = FCGX_GetParam("CONTENT_LENGTH", envp);
  const char* contentTypeParam = FCGX_GetParam("CONTENT_TYPE", envp);
  if (!contentLength || !contentTypeParam) return upload_Refuse(out, "Not a POST.");
  char contentType[100];
  std::snprintf(contentType, sizeof contentType, "%s", contentTypeParam);
  if (!std::strstr(contentType, "multipart/form-data; boundary=")) return upload_Refuse(out, "Wrong content type.");
  char* end = nullptr;
  errno = 0;
  long long length = std::strtoll(contentLength, &end, 10);
  if (end == contentLength || *end || errno || length < 0) return upload_Refuse(out, "Not a POST.");
  if (length > uploadSizeMax) return upload_Refuse(out, "File to big.");
  char boundary[MULTIPART_BOUNDARY_MAX + 1] = "";
  Multipart_GetFormField(contentType, "boundary", boundary, " ", sizeof boundary);
  if (std::strlen(boundary) <= 9) return upload_Refuse(out, "Boundary to short.");
  // Nothing of a stranger's form is read, let alone stored.
  if (const char* refusal = upload_CheckSession(sessionId, FCGX_GetParam("REMOTE_ADDR", envp)))
    return upload_Refuse(out, refusal);

  TVLOG_INFO("Upload started");
  MultipartSource source{in, upload_GetChar, upload_GetStr};
  static MultipartForm form;
  const char* error = Multipart_ReadHeader(&source, boundary, length, &form);
  if (!error) error = upload_StoreFile(&source, boundary, form.fileLength);
  if (error) return upload_Refuse(out, error);
  TVLOG_INFO("Write done");
  upload_HandOver(out, form.putpar, sessionId, FCGX_GetParam("REMOTE_ADDR", envp));
}
}  // namespace

int main() {
  Log_Init("FileUpload");
  RootPath_Map("/usr/local/www/default/upload/upload.bin", uploadPath, sizeof uploadPath);
  RootPath_Map("/usr/local/www/default/upload", uploadLockPath, sizeof uploadLockPath);
  ABuff = static_cast<char*>(std::calloc(uploadAnswerCapacity + 1, 1));
  if (!ABuff) {
    TVLOG_ERROR("Failed to allocate ABuff. File upload will not run.");
    return 1;
  }
  // The web server knows and stops only the first process: the others end with it.
  const pid_t first = getpid();
  std::signal(SIGCHLD, SIG_IGN);
  for (int i = 1; i < uploadProcesses; i++) {
    pid_t pid = fork();
    if (pid < 0) {
      TVLOG_ERROR("Could not start upload process %d: errno %d", i, errno);
      break;
    }
    if (pid == 0) {
      std::signal(SIGCHLD, SIG_DFL);
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != first) _exit(0);
      break;
    }
  }
  std::snprintf(uploadOwnPath, sizeof uploadOwnPath, "%s.%ld", uploadPath, static_cast<long>(getpid()));
  FCGX_Stream *in, *out, *err;
  FCGX_ParamArray envp;
  while (FCGX_Accept(&in, &out, &err, &envp) >= 0) {
    upload_Handle(in, out, envp);
    // The main program has taken the file over by now, or it was refused: it never stays.
    unlink(uploadOwnPath);
    FCGX_Finish();
  }
  std::free(ABuff);
  return 0;
}
