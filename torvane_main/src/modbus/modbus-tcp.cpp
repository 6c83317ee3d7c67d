// The TCP transports: frames behind the MBAP header, IPv4 (address text and port) and protocol
// independent (node and service names). Sends never raise SIGPIPE and never block: a peer that
// does not read its responses loses its connection instead of stalling the server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "TextRing.h"
#include "modbus.h"

namespace {

// One transaction counter serves every TCP context in the process. The first request gets id 1,
// and the 16-bit value wraps from 65535 to 0.
uint16_t modbusTcpTransaction = 0;

bool tcpLogs(const modbus_context* ctx) { return ctx->VerboseFlags & MODBUS_VERBOSE_LOG; }

// Besides 0 to 247, TCP accepts 255, the id tcpNewContext gives every new context.
int tcp_set_slave_id(modbus_context* ctx, int slave) {
  if ((slave < 0 || slave > 247) && slave != 255) {
    errno = EINVAL;
    return -1;
  }
  ctx->SlaveId = slave;
  return 0;
}

// Lays out the 12-byte MBAP request head: transaction id, protocol id 0, two length bytes left for
// tcp_finish_frame, unit id at byte 6, then function, address and quantity big-endian.
int tcp_build_request_basis(modbus_context* ctx, int function, int addr, int nb, uint8_t* req) {
  uint16_t t = ++modbusTcpTransaction;
  req[0] = static_cast<uint8_t>(t >> 8);
  req[1] = static_cast<uint8_t>(t);
  req[2] = 0;
  req[3] = 0;
  req[6] = static_cast<uint8_t>(ctx->SlaveId);
  req[7] = static_cast<uint8_t>(function);
  req[8] = static_cast<uint8_t>(addr >> 8);
  req[9] = static_cast<uint8_t>(addr);
  req[10] = static_cast<uint8_t>(nb >> 8);
  req[11] = static_cast<uint8_t>(nb);
  return 12;
}

// Echoes the request's transaction id so the master can pair the answer. Bytes 4 and 5 are filled
// by tcp_finish_frame, and the caller's data start at offset 8.
int tcp_build_response_basis(const modbus_sft* sft, uint8_t* rsp) {
  rsp[0] = static_cast<uint8_t>(sft->t_id >> 8);
  rsp[1] = static_cast<uint8_t>(sft->t_id);
  rsp[2] = 0;
  rsp[3] = 0;
  rsp[6] = static_cast<uint8_t>(sft->slave);
  rsp[7] = static_cast<uint8_t>(sft->function);
  return 8;
}

// The transaction id is the first two bytes, big-endian. The length is left as it is, since TCP
// frames have no checksum to strip.
int tcp_take_transaction_id(const uint8_t* req, int*) { return (req[0] << 8) | req[1]; }

// The MBAP length counts the bytes after itself, unit id included. A 13-byte read response (8-byte
// head, count byte, 4 data bytes) gets length 7.
int tcp_finish_frame(uint8_t* frame, int length) {
  int mbap = length - 6;
  frame[4] = static_cast<uint8_t>(mbap >> 8);
  frame[5] = static_cast<uint8_t>(mbap);
  return length;
}

// A full socket buffer makes send fail or send fewer bytes. modbusSendMsg treats either as an
// error and does not send the rest.
ssize_t tcp_send(modbus_context* ctx, const uint8_t* bytes, int length) {
  return send(ctx->Descriptor, bytes, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
}
// Blocking recv, called only after the engine's select reports readable data. A return of 0 means
// the peer closed, which modbus_receive_frame turns into ECONNRESET.
ssize_t tcp_recv(modbus_context* ctx, uint8_t* buffer, int length) {
  return recv(ctx->Descriptor, buffer, static_cast<size_t>(length), 0);
}
// Integrity is left to TCP itself, so the whole length is accepted.
int tcp_check_integrity(modbus_context*, uint8_t*, int length) { return length; }

// A confirmation whose transaction id differs from the request's is refused with EMBBADDATA.
int _modbus_tcp_pre_check_confirmation(modbus_context* ctx, const uint8_t* req, const uint8_t* rsp, int) {
  if (req[0] != rsp[0] || req[1] != rsp[1]) {
    if (tcpLogs(ctx))
      TVLOG_INFO("Invalid TID received 0x%X (not 0x%X)", (rsp[0] << 8) + rsp[1], (req[0] << 8) + req[1]);
    errno = EMBBADDATA;
    return -1;
  }
  return 0;
}

// Disables Nagle's delay and asks for low-delay type of service. If either fails the result is -1,
// and the caller closes the socket.
int tcpSetOptions(int s) {
  int one = 1;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) return -1;
  int tos = IPTOS_LOWDELAY;
  if (setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos) < 0) return -1;
  return 0;
}

// IPv4 only: d->ip must be a dotted address, and no name lookup is done. The connect blocks, and
// ctx->Descriptor is set only once it succeeds, so a failure leaves it unchanged.
int _modbus_tcp_connect(modbus_context* ctx) {
  auto* d = static_cast<modbus_tcp_data*>(ctx->BackendData);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (tcpSetOptions(s) < 0) {
    close(s);
    return -1;
  }
  if (tcpLogs(ctx)) TVLOG_INFO("Connecting to %s", d->ip);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(d->port));
  if (inet_pton(AF_INET, d->ip, &addr.sin_addr) != 1 ||
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    close(s);
    return -1;
  }
  ctx->Descriptor = s;
  return 0;
}

// Tries each resolved address in order and keeps the first socket that connects; socket options
// are set for IPv4 addresses only. A resolution failure returns getaddrinfo's own nonzero code,
// not -1. The final check relies on ctx->Descriptor being -1 beforehand, as _modbus_init_common
// and tcp_close leave it.
int _modbus_tcp_pi_connect(modbus_context* ctx) {
  auto* d = static_cast<modbus_tcp_pi_data*>(ctx->BackendData);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(d->node, d->service, &hints, &list);
  if (rc != 0) return rc;
  for (addrinfo* a = list; a; a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    if ((a->ai_family == AF_INET && tcpSetOptions(s) < 0) || connect(s, a->ai_addr, a->ai_addrlen) < 0) {
      close(s);
      continue;
    }
    ctx->Descriptor = s;
    break;
  }
  freeaddrinfo(list);
  return ctx->Descriptor >= 0 ? 0 : -1;
}

// shutdown() ends the connection for the peer before the descriptor is released.
void tcp_close(modbus_context* ctx) {
  if (ctx->Descriptor >= 0) {
    shutdown(ctx->Descriptor, SHUT_RDWR);
    close(ctx->Descriptor);
    ctx->Descriptor = -1;
  }
}

// Drains what has already arrived, without waiting. Reads go on only while each one fills the
// whole scratch buffer, so a short read, a 0 or an error ends the loop. The result is the count of
// dropped bytes and is never -1.
int tcp_flush(modbus_context* ctx) {
  int total = 0;
  uint8_t scratch[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    ssize_t n = recv(ctx->Descriptor, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) total += static_cast<int>(n);
    if (n != static_cast<ssize_t>(sizeof scratch)) break;
  }
  return total;
}

// Every unit id is served over TCP; none is filtered.
int tcp_filter_request(modbus_context*, int) { return 0; }

// Header length 7 (the MBAP header up to the unit id) and checksum length 0.
const modbus_backend modbusTcpBackend = {
    MODBUS_BACKEND_TYPE_TCP, 7, 0, MODBUS_TCP_MAX_ADU_LENGTH, tcp_set_slave_id, tcp_build_request_basis,
    tcp_build_response_basis, tcp_take_transaction_id, tcp_finish_frame, tcp_send, tcp_recv, tcp_check_integrity,
    _modbus_tcp_pre_check_confirmation, _modbus_tcp_connect, tcp_close, tcp_flush, _modbus_select,
    tcp_filter_request,
};

// The same as modbusTcpBackend except for the connect step, which resolves node and service names.
const modbus_backend modbusTcpPiBackend = {
    MODBUS_BACKEND_TYPE_TCP, 7, 0, MODBUS_TCP_MAX_ADU_LENGTH, tcp_set_slave_id, tcp_build_request_basis,
    tcp_build_response_basis, tcp_take_transaction_id, tcp_finish_frame, tcp_send, tcp_recv, tcp_check_integrity,
    _modbus_tcp_pre_check_confirmation, _modbus_tcp_pi_connect, tcp_close, tcp_flush, _modbus_select,
    tcp_filter_request,
};

// Shared start of both TCP constructors: a zeroed context, zeroed backend data of the given size,
// and SlaveId 255. The caller then fills the backend data and adds the ring.
modbus_context* tcpNewContext(const char* function, const modbus_backend* backend, size_t dataSize) {
  auto* ctx = static_cast<modbus_context*>(calloc(1, sizeof(modbus_context)));
  if (!ctx) {
    fprintf(stderr, "%s.%d: Out of memory\n", function, __LINE__);
    return nullptr;
  }
  _modbus_init_common(ctx);
  ctx->SlaveId = 255;
  ctx->Backend = backend;
  ctx->BackendData = calloc(1, dataSize);
  if (!ctx->BackendData) {
    fprintf(stderr, "%s.%d: Out of memory\n", function, __LINE__);
    free(ctx);
    return nullptr;
  }
  return ctx;
}

// Copies a text into a field of the given size; prints the complaint and gives false when it
// is empty or does not fit.
bool tcpCopyText(char* field, size_t size, const char* text, const char* empty, const char* truncated) {
  // A null text counts as empty. The text is copied with its NUL, so it must be shorter than the
  // field.
  size_t n = text ? strlen(text) : 0;
  if (n == 0) {
    fprintf(stderr, "%s", empty);
    errno = EINVAL;
    return false;
  }
  if (n >= size) {
    fprintf(stderr, "%s", truncated);
    errno = EINVAL;
    return false;
  }
  memcpy(field, text, n + 1);
  return true;
}

// A failure is only logged; tracing skips a null ring.
void tcpAddRing(modbus_context* ctx) {
  ctx->VerboseRing = TextRing_Create(MODBUS_VERBOSE_RING_SIZE);
  if (!ctx->VerboseRing) TVLOG_INFO("Failed to create verbose buffer.");
}

}  // namespace

// On a bad ip text the new context is freed, and null comes back with EINVAL.
modbus_context* modbus_new_tcp(const char* ip, int port) {
  modbus_context* ctx = tcpNewContext("modbus_new_tcp", &modbusTcpBackend, sizeof(modbus_tcp_data));
  if (!ctx) return nullptr;
  auto* d = static_cast<modbus_tcp_data*>(ctx->BackendData);
  if (!tcpCopyText(d->ip, sizeof d->ip, ip, "The IP string is empty\n", "The IP string has been truncated\n")) {
    modbus_free_context(ctx);
    errno = EINVAL;
    return nullptr;
  }
  d->port = port;
  tcpAddRing(ctx);
  return ctx;
}

// Both names must be non-empty and fit their fields; otherwise the context is freed.
modbus_context* modbus_new_tcp_pi(const char* node, const char* service) {
  modbus_context* ctx = tcpNewContext("modbus_new_tcp_pi", &modbusTcpPiBackend, sizeof(modbus_tcp_pi_data));
  if (!ctx) return nullptr;
  auto* d = static_cast<modbus_tcp_pi_data*>(ctx->BackendData);
  if (!tcpCopyText(d->node, sizeof d->node, node, "The node string is empty\n", "The node string has been truncated\n") ||
      !tcpCopyText(d->service, sizeof d->service, service, "The service string is empty\n",
                   "The service string has been truncated\n")) {
    modbus_free_context(ctx);
    errno = EINVAL;
    return nullptr;
  }
  tcpAddRing(ctx);
  return ctx;
}

int modbus_tcp_open_listener(modbus_context* ctx, int backlog) { return modbus_tcp_open_listener_at(ctx, backlog, nullptr); }

// Works only on contexts made by modbus_new_tcp. Binds the stored port on every IPv4 address, or
// on bindAddress when that is a non-empty dotted address; any other text gives EINVAL. Port 0
// leaves the choice of port to the kernel. The listening socket is returned rather than stored in
// ctx, and modbus_tcp_accept takes it.
int modbus_tcp_open_listener_at(modbus_context* ctx, int backlog, const char* bindAddress) {
  if (!ctx || ctx->Backend != &modbusTcpBackend) {
    errno = EINVAL;
    return -1;
  }
  auto* d = static_cast<modbus_tcp_data*>(ctx->BackendData);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(d->port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bindAddress && *bindAddress && inet_pton(AF_INET, bindAddress, &addr.sin_addr) != 1) {
    close(s);
    errno = EINVAL;
    return -1;
  }
  // If any socket option, the bind or the listen fails, the socket is closed and -1 is returned
  // with that call's errno.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0 ||
      bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(s, backlog) < 0) {
    close(s);
    return -1;
  }
  return s;
}

int modbus_tcp_pi_listen(modbus_context* ctx, int backlog) {
  if (!ctx || ctx->Backend != &modbusTcpPiBackend) {
    errno = EINVAL;
    return -1;
  }
  auto* d = static_cast<modbus_tcp_pi_data*>(ctx->BackendData);
  // An empty node becomes null, which with AI_PASSIVE means the wildcard address. An empty service
  // defaults to port 502.
  const char* node = d->node[0] ? d->node : nullptr;
  const char* service = d->service[0] ? d->service : "502";
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(node, service, &hints, &list) != 0) return -1;
  int found = -1;
  // The loop stops at the first address that binds and listens; continue lets that socket skip the
  // close at the bottom.
  for (addrinfo* a = list; a && found < 0; a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      TVLOG_ERROR("socket: %s", strerror(errno));
      continue;
    }
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
      TVLOG_ERROR("setsockopt: %s", strerror(errno));
    } else if (bind(s, a->ai_addr, a->ai_addrlen) < 0) {
      TVLOG_ERROR("bind: %s", strerror(errno));
    } else if (listen(s, backlog) < 0) {
      TVLOG_ERROR("listen: %s", strerror(errno));
    } else {
      found = s;
      continue;
    }
    close(s);
  }
  freeaddrinfo(list);
  return found;
}

// Waits on the listening socket *s. The client socket becomes ctx->Descriptor and is also
// returned. On failure both *s and ctx are left untouched.
int modbus_tcp_accept(modbus_context* ctx, int* s) {
  if (!ctx || !s) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int c = accept4(*s, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  if (c < 0) return -1;
  ctx->Descriptor = c;
  if (tcpLogs(ctx)) {
    char text[INET_ADDRSTRLEN];
    TVLOG_INFO("The client connection from %s is accepted", inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text));
  }
  return c;
}

// Unlike modbus_tcp_accept, a failed accept closes the listening socket and sets *s to 0, so the
// caller has to listen again.
int modbus_tcp_pi_accept(modbus_context* ctx, int* s) {
  if (!ctx || !s) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int c = accept4(*s, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  if (c < 0) {
    close(*s);
    *s = 0;
    return -1;
  }
  ctx->Descriptor = c;
  if (tcpLogs(ctx)) TVLOG_INFO("The client connection is accepted.");
  return c;
}
