// TLS for the controller's own connections: TLS 1.2 contexts, a listening socket, connection
// set-up on both sides with a socket timer for every socket, copying counted bytes between a TLS
// connection and a plain socket or file, orderly shutdown, and an MD5 digest of a text.
// Messages go to standard error, not to the log.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>

void SSL_Util_Init();
void SSL_Util_Locking_Callback(int mode, int index, const char* file, int line);
unsigned long SSL_Util_ThreadId();

// 0; -1 missing argument; -2 no context; -3 certificate or key not loaded (the context stays in
// *ctx for the caller to free).
int SSL_Util_CreateServerContext(SSL_CTX** ctx, const char* certFile, const char* keyFile);
// 0 when both PEM files loaded and the key belongs to the certificate, else -1.
int SSL_Util_LoadCertificate(SSL_CTX* ctx, const char* certFile, const char* keyFile);
SSL_CTX* SSL_Util_CreateClientContext();
int SSL_Util_FreeContext(SSL_CTX** ctx);
// Contexts check nothing of their peer by default (the companion link authenticates inside the
// connection). A caller that wants the peer's certificate checked names the trusted certificates
// here: a server then requires a client certificate, a client checks the server's certificate
// and that it was issued for the host name given to SSL_Util_Connect. 0, or -1.
int SSL_Util_VerifyPeer(SSL_CTX* ctx, const char* trustFile);

// 0; -1 missing out pointer; -2 no socket; -3 no socket timer; -4 bind failed; -5 listen failed.
int SSL_Util_OpenListener(int* sock, int port, int* timerSlot, int timeoutSec);
// 0; -1 bad argument; -2 no socket timer; -3 no connection object; -4 socket not attached.
// The handshake (SSL_accept) is the caller's.
int SSL_Util_CreateServerConnection(SSL** ssl, int sock, SSL_CTX* ctx, int* timerSlot, int timeoutSec);

// Results of SSL_Util_Connect besides 0 and a positive system error number of the failed connect.
enum {
  SSL_UTIL_CONNECT_ARGS = -1,
  SSL_UTIL_CONNECT_NO_SOCKET = -2,
  SSL_UTIL_CONNECT_NO_TIMER = -3,
  SSL_UTIL_CONNECT_NO_HOST = -4,
  SSL_UTIL_CONNECT_RESOLVER = -5,
  SSL_UTIL_CONNECT_NO_SSL = -6,
  SSL_UTIL_CONNECT_NO_ATTACH = -7,
  SSL_UTIL_CONNECT_PEER_CLOSED = -8,
  SSL_UTIL_CONNECT_HANDSHAKE = -9,
};
// sock may be null. On failure nothing is left open and *sock is -1.
int SSL_Util_Connect(int* sock, SSL** ssl, const char* host, int port, SSL_CTX* ctx, int* timerSlot,
                     int timeoutSec);
// 0 after shutting down and freeing everything; -1 when there is no connection (the timer is
// still freed).
int SSL_Util_ShutdownAndDestroy(SSL** ssl, int* timerSlot);

// Each copies exactly count bytes in steps of at most 4096, restarting the socket timer after
// every step, and returns count; 0 or the failed write's result on failure.
int SSL_Util_PipeFromSock(SSL* ssl, int sock, int count, int timerSlot);
int SSL_Util_PipeToSock(SSL* ssl, int sock, int count, int timerSlot);
int SSL_Util_PipeFromFile(SSL* ssl, int fd, int count, int timerSlot);

// 1 with the MD5 digest of text (without its NUL), 0 when the digest failed.
int SSL_Util_MD5(const char* text, unsigned char digest[16]);

// Test seam: the address the listener binds (every local address unless changed).
void SSL_Util_SetListenAddress(in_addr_t addr);
