// The Modbus protocol engine, server side: one context per serial line or TCP listener, a table
// of transport operations per backend (RTU, TCP, TCP-PI), and no register image of its own. Every
// access to coils and registers goes to the caller's callback, whose answer decides between the
// normal response and the exceptions 2, 3 and 6. A context belongs to one thread.
#pragma once

#include <sys/time.h>
#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <ctime>

struct TextRing;

// Engine error numbers (besides the system's errno values). The exception codes map onto the
// first ten: exception n is MODBUS_ENOBASE + n.
constexpr int MODBUS_ENOBASE = 0x6B2424E;
constexpr int EMBXILFUN = MODBUS_ENOBASE + 1;    // 0x6B2424F
constexpr int EMBXILADD = MODBUS_ENOBASE + 2;
constexpr int EMBXILVAL = MODBUS_ENOBASE + 3;
constexpr int EMBXSFAIL = MODBUS_ENOBASE + 4;
constexpr int EMBXACK = MODBUS_ENOBASE + 5;
constexpr int EMBXSBUSY = MODBUS_ENOBASE + 6;
constexpr int EMBXNACK = MODBUS_ENOBASE + 7;
constexpr int EMBXMEMPAR = MODBUS_ENOBASE + 8;
constexpr int EMBXGPATH = MODBUS_ENOBASE + 10;   // 0x6B24258
constexpr int EMBXGTAR = MODBUS_ENOBASE + 11;
constexpr int EMBBADCRC = MODBUS_ENOBASE + 12;   // 0x6B2425A
constexpr int EMBBADDATA = MODBUS_ENOBASE + 13;  // 0x6B2425B
constexpr int EMBBADEXC = MODBUS_ENOBASE + 14;
constexpr int EMBMDATA = MODBUS_ENOBASE + 16;    // 0x6B2425E

// Exception codes of responses.
constexpr int MODBUS_EXCEPTION_ILLEGAL_FUNCTION = 1;
constexpr int MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS = 2;
constexpr int MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE = 3;
constexpr int MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY = 6;

// Quantity limits of the function codes.
constexpr int MODBUS_MAX_READ_BITS = 2000;
constexpr int MODBUS_MAX_WRITE_BITS = 1968;
constexpr int MODBUS_MAX_READ_REGISTERS = 125;
constexpr int MODBUS_MAX_WRITE_REGISTERS = 123;

constexpr int MODBUS_RTU_MAX_ADU_LENGTH = 256;
constexpr int MODBUS_TCP_MAX_ADU_LENGTH = 260;
constexpr int MODBUS_MAX_ADU_LENGTH = 260;  // a buffer for either transport

constexpr int MODBUS_VERBOSE_LOG = 2;          // verbose bit: diagnostic log lines
constexpr int MODBUS_RECOVERY_LINK = 2;
constexpr int MODBUS_RECOVERY_PROTOCOL = 4;
constexpr int MODBUS_VERBOSE_RING_SIZE = 4096;

constexpr int MODBUS_BACKEND_TYPE_RTU = 0;
constexpr int MODBUS_BACKEND_TYPE_TCP = 1;

// Kind of a frame to receive.
constexpr int MODBUS_INDICATION = 0;    // a request
constexpr int MODBUS_CONFIRMATION = 1;  // a response

struct modbus_context;

// What a response head is built from.
struct modbus_sft {
  int slave;
  int function;
  int t_id;
};

struct modbus_backend {
  int32_t backend_type;
  int32_t header_length;
  int32_t checksum_length;
  int32_t max_adu_length;
  int (*set_slave_id)(modbus_context* ctx, int slave);
  int (*build_request_basis)(modbus_context* ctx, int function, int addr, int nb, uint8_t* req);
  int (*build_response_basis)(const modbus_sft* sft, uint8_t* rsp);
  int (*take_transaction_id)(const uint8_t* req, int* req_length);
  int (*finish_frame)(uint8_t* frame, int length);
  ssize_t (*send_bytes)(modbus_context* ctx, const uint8_t* bytes, int length);
  ssize_t (*recv_bytes)(modbus_context* ctx, uint8_t* buffer, int length);
  int (*check_integrity)(modbus_context* ctx, uint8_t* frame, int length);
  int (*pre_check_confirmation)(modbus_context* ctx, const uint8_t* req, const uint8_t* rsp, int rsp_length);
  int (*connect)(modbus_context* ctx);
  void (*close)(modbus_context* ctx);
  int (*flush)(modbus_context* ctx);
  int (*select)(modbus_context* ctx, timeval* timeout, int length_to_read);
  int (*filter_request)(modbus_context* ctx, int slave);
};

struct modbus_context {
  int32_t SlaveId;
  int32_t Descriptor;
  int32_t VerboseFlags;
  int32_t RecoveryFlags;
  int32_t ReplyWaitSec, ReplyWaitUsec;  // wait for the first byte of a frame
  int32_t CharWaitSec, CharWaitUsec;    // wait for each further byte; -1 s: the reply wait for the whole frame
  const modbus_backend* Backend;
  void* BackendData;
  TextRing* VerboseRing;
};

// (function, write data or null, start address, count, read place or null, user value):
// > 0 done, 0 not obtained in time, < 0 refused.
typedef int (*modbus_access_callback)(int function, const uint8_t* writeData, uint16_t address, int count,
                                      uint8_t* readData, int user);

// Constructors (the transports' own files).
modbus_context* modbus_new_rtu(const char* device, int baud, char parity, int data_bit, int stop_bit);
modbus_context* modbus_new_tcp(const char* ip, int port);
modbus_context* modbus_new_tcp_pi(const char* node, const char* service);

int modbus_set_slave_id(modbus_context* ctx, int slave);
void modbus_set_verbose(modbus_context* ctx, int flags);
int modbus_set_recovery(modbus_context* ctx, int flags);
int modbus_set_reply_wait(modbus_context* ctx, int sec, int usec);
int modbus_get_reply_wait(const modbus_context* ctx, int* sec, int* usec);
int modbus_set_char_wait(modbus_context* ctx, int sec, int usec);
int modbus_get_char_wait(const modbus_context* ctx, int* sec, int* usec);
int modbus_use_socket(modbus_context* ctx, int s);
int modbus_current_socket(const modbus_context* ctx);
int modbus_header_size(const modbus_context* ctx);
int modbus_link_open(modbus_context* ctx);
void modbus_link_close(modbus_context* ctx);
int modbus_flush(modbus_context* ctx);
// One whole frame into buf (at least the backend's maximum ADU length): its length, or -1.
int modbus_receive_frame(modbus_context* ctx, uint8_t* buf, int kind);
// Answers one received request: bytes sent, 0 when filtered out, -1 with errno.
int modbus_reply(modbus_context* ctx, const uint8_t* req, int req_length, modbus_access_callback callback,
                 const timespec* deadline, int user);
const char* modbus_error_text(int errnum);
void _error_print(modbus_context* ctx, const char* context);
void modbus_free_context(modbus_context* ctx);

// Framing without waiting, for a caller that gathers a stream itself: the total length the frame
// in msg needs, judged from the have bytes held (a value above have: read up to it and ask
// again); -1 with EMBBADDATA when the frame would pass the maximum ADU length.
int modbus_frame_need(const modbus_context* ctx, const uint8_t* msg, int have, int kind);

// The common initialisation of a new context (constructors only).
void _modbus_init_common(modbus_context* ctx);
// Appends text to the context's verbose ring when verbose flags are set.
void _modbus_trace(modbus_context* ctx, const char* text);
// The select step of both transports: waits up to tv for the descriptor to become readable,
// through a caught signal; its count, or -1 with ETIMEDOUT or EBADF (errno of poll otherwise).
int _modbus_select(modbus_context* ctx, timeval* tv, int length_to_read);

// RTU transport.
struct modbus_rtu_data {
  char device[32];
  int32_t baud;
  uint8_t data_bit;
  uint8_t stop_bit;
  char parity;
  termios old_tios;
  int32_t serial_mode;
  int32_t is_open;
  int32_t emulated;  // no board serial driver (a pseudo-terminal): RS-485 and idle requests are ours
};
int modbus_rtu_set_line(modbus_context* ctx, const char* device, int baud, char parity, int data_bit, int stop_bit);
int modbus_rtu_set_line_mode(modbus_context* ctx, int mode);
int modbus_rtu_get_line_mode(modbus_context* ctx);
int modbus_rtu_is_open(const modbus_context* ctx);
uint16_t modbus_rtu_crc16(const uint8_t* buffer, int length);

// TCP transports.
struct modbus_tcp_data {
  int32_t port;
  char ip[16];
};
struct modbus_tcp_pi_data {
  char node[1025];
  char service[32];
};
// Listens on any local address at the context's port (its address text is not used).
int modbus_tcp_open_listener(modbus_context* ctx, int backlog);
// The same on one local IPv4 address (null or empty: any).
int modbus_tcp_open_listener_at(modbus_context* ctx, int backlog, const char* bindAddress);
int modbus_tcp_pi_listen(modbus_context* ctx, int backlog);
int modbus_tcp_accept(modbus_context* ctx, int* s);
int modbus_tcp_pi_accept(modbus_context* ctx, int* s);
