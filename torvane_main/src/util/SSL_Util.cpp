/*
 * Sets up TLS for both ends of a connection and moves counted bytes across it. SSL_Util_Init runs
 * its set-up once: it ignores signal 13, loads the library's error strings and installs a pthread
 * mutex per library lock slot. Contexts are limited to TLS 1.2. Listener, server and client set-up
 * each attach a socket timer and undo every step on failure, and ShutdownAndDestroy releases
 * connection, timer and socket together. One copy loop serves three pipe directions, reports
 * through stderr and restarts the caller's timer after each step.
 */
#include "SSL_Util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SocketUtil.h"

namespace {
// Guards the one-time set-up in SSL_Util_Init.
pthread_mutex_t Mutex = PTHREAD_MUTEX_INITIALIZER;
// One mutex per library lock slot, allocated once and never freed; null until Init has run.
pthread_mutex_t* Mutexes = nullptr;
// Network byte order, stored straight into sin_addr.
in_addr_t listenAddress = INADDR_ANY;
constexpr int sslUtilStep = 4096;

// Prints in the format of a failed assert and aborts, so a failed system call checked here ends
// the process.
[[noreturn]] void sslUtilFail(const char* what, int line) {
  fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", __FILE__, line, what);
  abort();
}
// The texts name the failed call as the C library's assert would print it.
#define SSL_UTIL_CHECK_AS(call, text)          \
  do {                                         \
    if ((call) != 0) sslUtilFail(text, __LINE__); \
  } while (0)
#define SSL_UTIL_CHECK(call) SSL_UTIL_CHECK_AS(call, "(int)(" #call ") == 0")

// "<what>: <system error text>" when a system error is set, else the bare text.
void sslUtilPrintErrno(const char* what) {
  // Reads errno as it stands, so callers clear it before the operation they report on.
  if (errno)
    fprintf(stderr, "%s: %s\n", what, strerror(errno));
  else
    fprintf(stderr, "%s\n", what);
}

void sslUtilRestrictToTls12(SSL_CTX* ctx) {
  // Minimum and maximum are both TLS 1.2, so no other version is negotiated.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
}

// Writes all of buf into the connection; the last SSL_write result (> 0 on success).
int sslUtilWriteAll(SSL* ssl, const char* buf, int n) {
  int done = 0, r = 1;
  while (done < n) {
    // Clearing the queue before each write lets SSL_get_error in the caller see only this call's
    // error.
    ERR_clear_error();
    r = SSL_write(ssl, buf + done, n - done);
    // A short write loops for the rest; a failed one returns at once, dropping the count already
    // written.
    if (r <= 0) return r;
    done += r;
  }
  return r;
}

int sslUtilSendAll(int sock, const char* buf, int n) {
  int done = 0;
  ssize_t r = 1;
  while (done < n) {
    // MSG_NOSIGNAL keeps a closed peer from raising a signal; the failure shows as -1 with errno
    // instead.
    r = send(sock, buf + done, size_t(n - done), MSG_NOSIGNAL);
    // Interrupted sends are retried without counting.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return int(r);
    done += int(r);
  }
  return int(r);
}

// The copies differ only in where a step comes from and where it goes.
enum class PipeDir { FromSock, FromFile, ToSock };

// Copies count bytes in steps of at most 4096: ToSock reads TLS and sends to fd, the other two
// read fd (recv for a socket, read for a file) and write TLS. Returns count, 0 after a failed or
// ended read, or the failed write's result.
int sslUtilPipe(PipeDir dir, SSL* ssl, int fd, int count, int timerSlot) {
  char buf[sslUtilStep];
  int total = 0;
  while (total < count) {
    int step = std::min(count - total, sslUtilStep);
    int got;
    // Cleared so that an end of stream, which sets no error, prints its bare message rather than
    // an older error.
    errno = 0;
    if (dir == PipeDir::ToSock) {
      ERR_clear_error();
      // SSL_read may return fewer bytes than asked; only what it returned is sent and counted.
      got = SSL_read(ssl, buf, step);
      if (got <= 0) {
        fprintf(stderr, "SSL_PipeToSock SSL_read failed: %d, %d\n", got, SSL_get_error(ssl, got));
        return 0;
      }
      int w = sslUtilSendAll(fd, buf, got);
      if (w <= 0) {
        sslUtilPrintErrno("SSL_Util_PipeToSock send failed");
        return w;
      }
    } else {
      got = dir == PipeDir::FromSock ? int(recv(fd, buf, size_t(step), 0)) : int(read(fd, buf, size_t(step)));
      if (got < 0 && errno == EINTR) continue;
      // A 0 from recv or read means the other end finished before count bytes came, and is treated
      // as a failure.
      if (got <= 0) {
        sslUtilPrintErrno(dir == PipeDir::FromSock ? "SSL_Util_PipeFromSock recv failed"
                                                   : "SSL_Util_PipeFromFile read failed");
        return 0;
      }
      int w = sslUtilWriteAll(ssl, buf, got);
      if (w <= 0) {
        fprintf(stderr, "%s SSL_write failed: %d, %d\n",
                dir == PipeDir::FromSock ? "SSL_Util_PipeFromSock" : "SSL_Util_PipeFromFile", w,
                SSL_get_error(ssl, w));
        return w;
      }
    }
    total += got;
    // Runs after every completed step, not once per call.
    SocketUtil_UpdateSocketTimer(timerSlot, 0);
  }
  return count;
}
}  // namespace

void SSL_Util_Init() {
  // Under the mutex a second or concurrent call finds Mutexes set and skips all set-up.
  SSL_UTIL_CHECK(pthread_mutex_lock(&Mutex));
  if (!Mutexes) {
    struct sigaction action;
    // When signal 13 is not already ignored it is set to ignored with an empty mask and no flags;
    // an ignored setting is left untouched.
    SSL_UTIL_CHECK_AS(sigaction(13, nullptr, &action), "(int)(sigaction(13, ((void *)0), &action)) == 0");
    if (action.sa_handler != SIG_IGN) {
      action.sa_handler = SIG_IGN;
      SSL_UTIL_CHECK(sigemptyset(&action.sa_mask));
      action.sa_flags = 0;
      SSL_UTIL_CHECK_AS(sigaction(13, &action, nullptr), "(int)(sigaction(13, &action, ((void *)0))) == 0");
    }
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // The library locks for itself now; the slots and callbacks stay so that a library that asks
    // for them still gets them.
    int n = CRYPTO_num_locks();
    // One zeroed slot per lock number the library reports; a failed calloc aborts like a failed
    // check.
    Mutexes = static_cast<pthread_mutex_t*>(calloc(size_t(n), sizeof(pthread_mutex_t)));
    if (!Mutexes) sslUtilFail("Mutexes", __LINE__);
    for (int idx = 0; idx < n; idx++)
      SSL_UTIL_CHECK_AS(pthread_mutex_init(&Mutexes[idx], nullptr),
                        "(int)(pthread_mutex_init(&Mutexes[idx], ((void *)0))) == 0");
    // Registered only after every slot is initialised, since the locking callback uses them.
    CRYPTO_set_id_callback(SSL_Util_ThreadId);
    CRYPTO_set_locking_callback(SSL_Util_Locking_Callback);
  }
  SSL_UTIL_CHECK(pthread_mutex_unlock(&Mutex));
}

void SSL_Util_Locking_Callback(int mode, int idx, const char*, int) {
  // Bit 1 of mode set locks slot idx; clear unlocks it.
  if (mode & 1)
    SSL_UTIL_CHECK(pthread_mutex_lock(&Mutexes[idx]));
  else
    SSL_UTIL_CHECK(pthread_mutex_unlock(&Mutexes[idx]));
}

unsigned long SSL_Util_ThreadId() { return static_cast<unsigned long>(pthread_self()); }

int SSL_Util_CreateServerContext(SSL_CTX** ctx, const char* certFile, const char* keyFile) {
  if (!ctx || !certFile || !keyFile) return -1;
  *ctx = SSL_CTX_new(TLS_server_method());
  if (!*ctx) {
    ERR_print_errors_fp(stderr);
    // *ctx is null on this path.
    return -2;
  }
  sslUtilRestrictToTls12(*ctx);
  // A load failure still leaves the context in *ctx.
  return SSL_Util_LoadCertificate(*ctx, certFile, keyFile) == 0 ? 0 : -3;
}

int SSL_Util_LoadCertificate(SSL_CTX* ctx, const char* certFile, const char* keyFile) {
  if (!ctx || !certFile || !keyFile) return -1;
  if (SSL_CTX_use_certificate_file(ctx, certFile, SSL_FILETYPE_PEM) <= 0) {
    ERR_print_errors_fp(stderr);
    return -1;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) <= 0) {
    // The library already compares a key it loads with the certificate.
    bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    if (mismatch)
      fprintf(stderr, "Private key does not match the public certificate\n");
    ERR_print_errors_fp(stderr);
    return -1;
  }
  // A further check of key against certificate once both are loaded.
  if (!SSL_CTX_check_private_key(ctx)) {
    fprintf(stderr, "Private key does not match the public certificate\n");
    return -1;
  }
  return 0;
}

SSL_CTX* SSL_Util_CreateClientContext() {
  // Clears stale errors so that the printed queue belongs to this call.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    ERR_print_errors_fp(stderr);
    return nullptr;
  }
  sslUtilRestrictToTls12(ctx);
  return ctx;
}

int SSL_Util_FreeContext(SSL_CTX** ctx) {
  // *ctx is nulled after freeing, so a second call returns -1 instead of freeing again.
  if (!ctx || !*ctx) return -1;
  SSL_CTX_free(*ctx);
  *ctx = nullptr;
  return 0;
}

int SSL_Util_VerifyPeer(SSL_CTX* ctx, const char* trustFile) {
  // The trust file loads before the mode is set, so a failed load leaves the verify mode
  // unchanged.
  if (!ctx || !trustFile || SSL_CTX_load_verify_locations(ctx, trustFile, nullptr) != 1) {
    ERR_print_errors_fp(stderr);
    return -1;
  }
  // The handshake fails when the peer sends no certificate at all, not only when one does not
  // verify.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return 0;
}

int SSL_Util_OpenListener(int* sock, int port, int* timerSlot, int timeoutSec) {
  // Out values are reset first, so every failure leaves -1 in both.
  if (sock) *sock = -1;
  if (timerSlot) *timerSlot = -1;
  if (!sock || !timerSlot) return -1;
  *sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*sock < 0) return -2;
  int rc = 0;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = listenAddress;
  addr.sin_port = htons(uint16_t(port));
  // A listener that comes back after a restart must not wait for the old connections' TIME_WAIT.
  int one = 1;
  setsockopt(*sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The timer is made before bind, so each later failure deletes it together with the socket.
  if ((*timerSlot = SocketUtil_CreateSocketTimer(*sock, timeoutSec)) < 0) {
    rc = -3;
  } else if (bind(*sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    perror("SSL_Util_OpenListener can't bind port");
    rc = -4;
  } else if (listen(*sock, 10) != 0) {
    perror("SSL_Util_OpenListener can't configure listening port");
    rc = -5;
  }
  if (rc != 0) {
    SocketUtil_DeleteSocketTimer(timerSlot);
    *timerSlot = -1;
    close(*sock);
    *sock = -1;
  }
  return rc;
}

int SSL_Util_CreateServerConnection(SSL** ssl, int sock, SSL_CTX* ctx, int* timerSlot, int timeoutSec) {
  if (ssl) *ssl = nullptr;
  if (timerSlot) *timerSlot = -1;
  // Descriptor 0 is rejected along with negative ones.
  if (!ssl || !ctx || !timerSlot || sock <= 0) return -1;
  if ((*timerSlot = SocketUtil_CreateSocketTimer(sock, timeoutSec)) < 0) return -2;
  *ssl = SSL_new(ctx);
  if (!*ssl) {
    SocketUtil_DeleteSocketTimer(timerSlot);
    return -3;
  }
  if (SSL_set_fd(*ssl, sock) != 1) {
    SSL_free(*ssl);
    *ssl = nullptr;
    SocketUtil_DeleteSocketTimer(timerSlot);
    return -4;
  }
  // Reads and writes retry inside the library after non-application records instead of returning a
  // want-read.
  SSL_set_mode(*ssl, SSL_MODE_AUTO_RETRY);
  return 0;
}

int SSL_Util_Connect(int* sockOut, SSL** ssl, const char* host, int port, SSL_CTX* ctx, int* timerSlot,
                     int timeoutSec) {
  if (sockOut) *sockOut = -1;
  // Without ssl or timerSlot nothing can be reset, so these are checked before *ssl and *timerSlot
  // are written.
  if (!ssl || !timerSlot) return SSL_UTIL_CONNECT_ARGS;
  *ssl = nullptr;
  *timerSlot = -1;
  if (!host || !ctx) return SSL_UTIL_CONNECT_ARGS;
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return SSL_UTIL_CONNECT_NO_SOCKET;
  if ((*timerSlot = SocketUtil_CreateSocketTimer(sock, timeoutSec)) < 0) {
    close(sock);
    return SSL_UTIL_CONNECT_NO_TIMER;
  }
  int rc = 0;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  char portText[16];
  snprintf(portText, sizeof portText, "%d", port);
  struct addrinfo* found = nullptr;
  int gai = getaddrinfo(host, portText, &hints, &found);
  // A name the resolver does not know gets its own code; any other resolver error, or an empty
  // answer, is -5.
  if (gai == EAI_NONAME || gai == EAI_NODATA) {
    rc = SSL_UTIL_CONNECT_NO_HOST;
  } else if (gai != 0 || !found) {
    rc = SSL_UTIL_CONNECT_RESOLVER;
  } else if (connect(sock, found->ai_addr, found->ai_addrlen) != 0) {
    // Only the first resolved address is tried; its errno is positive, so it cannot collide with
    // the negative codes.
    rc = errno;
    fprintf(stderr, "%s: %s\n", host, strerror(rc));
  } else if (!(*ssl = SSL_new(ctx))) {
    rc = SSL_UTIL_CONNECT_NO_SSL;
  } else if (SSL_set_fd(*ssl, sock) != 1) {
    rc = SSL_UTIL_CONNECT_NO_ATTACH;
  } else {
    if (SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER) {
      // A checked peer must also hold a certificate for the name we asked for.
      SSL_set_tlsext_host_name(*ssl, host);
      SSL_set1_host(*ssl, host);
    }
    ERR_clear_error();
    int r = SSL_connect(*ssl);
    if (r != 1) {
      // A handshake closed by the peer is told apart from other handshake failures.
      rc = SSL_get_error(*ssl, r) == SSL_ERROR_ZERO_RETURN ? SSL_UTIL_CONNECT_PEER_CLOSED
                                                            : SSL_UTIL_CONNECT_HANDSHAKE;
      ERR_print_errors_fp(stderr);
    }
  }
  if (found) freeaddrinfo(found);
  // Undoes everything made above; *sockOut stays -1.
  if (rc != 0) {
    SocketUtil_DeleteSocketTimer(timerSlot);
    *timerSlot = -1;
    // *ssl is still null when SSL_new was not reached or failed.
    if (*ssl) SSL_free(*ssl);
    *ssl = nullptr;
    close(sock);
    return rc;
  }
  if (sockOut) *sockOut = sock;
  return 0;
}

int SSL_Util_ShutdownAndDestroy(SSL** ssl, int* timerSlot) {
  if (!ssl || !*ssl) {
    // Without a connection the timer is still released, but the socket cannot be found and stays
    // open.
    SocketUtil_DeleteSocketTimer(timerSlot);
    return -1;
  }
  // Taken before SSL_free, after which the descriptor can no longer be read from the connection.
  int sock = SSL_get_fd(*ssl);
  int attempt = 1;
  ERR_clear_error();
  int r = SSL_shutdown(*ssl);
  // 0 means our close notice went out but the peer's has not arrived yet.
  if (r == 0) {
    // Our close notice is out; wait for the peer's.
    attempt = 2;
    ERR_clear_error();
    r = SSL_shutdown(*ssl);
  }
  // A failed shutdown is only reported; connection, timer and socket are released anyway.
  if (r != 1)
    fprintf(stderr, "SSL_Util_ShutdownAndDestroy SSL_shutdown #%d failed: %d, %d, %d\n", attempt, r,
            SSL_get_error(*ssl, r), errno);
  SSL_free(*ssl);
  *ssl = nullptr;
  SocketUtil_DeleteSocketTimer(timerSlot);
  if (sock >= 0) close(sock);
  return 0;
}

int SSL_Util_PipeFromSock(SSL* ssl, int sock, int count, int timerSlot) {
  return sslUtilPipe(PipeDir::FromSock, ssl, sock, count, timerSlot);
}

int SSL_Util_PipeToSock(SSL* ssl, int sock, int count, int timerSlot) {
  return sslUtilPipe(PipeDir::ToSock, ssl, sock, count, timerSlot);
}

int SSL_Util_PipeFromFile(SSL* ssl, int fd, int count, int timerSlot) {
  return sslUtilPipe(PipeDir::FromFile, ssl, fd, count, timerSlot);
}

int SSL_Util_MD5(const char* text, unsigned char digest[16]) {
  if (!text || !digest) return 0;
  // Each call uses its own digest context, so concurrent calls share no state here.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return 0;
  int ok = 0;
  if (EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1 && EVP_DigestUpdate(md, text, strlen(text)) == 1)
    ok = EVP_DigestFinal_ex(md, digest, nullptr);
  EVP_MD_CTX_free(md);
  return ok;
}

// Affects only listeners opened afterwards.
void SSL_Util_SetListenAddress(in_addr_t addr) { listenAddress = addr; }
