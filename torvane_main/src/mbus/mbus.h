// Our own M-Bus link layer: the frames of the bus (single character, short, control and long
// frame), a handle on a serial line, the requests the commissioning tools send, secondary
// addressing through the network layer address and the secondary-address scan with its events.
// Written from the link-layer rules of the bus; only what the tools use is here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Frame kinds.
constexpr int MBUS_FRAME_TYPE_ANY = 0x00;
constexpr int MBUS_FRAME_TYPE_ACK = 0x01;
constexpr int MBUS_FRAME_TYPE_SHORT = 0x02;
constexpr int MBUS_FRAME_TYPE_CONTROL = 0x03;
constexpr int MBUS_FRAME_TYPE_LONG = 0x04;

constexpr uint8_t MBUS_FRAME_ACK_START = 0xE5;
constexpr uint8_t MBUS_FRAME_SHORT_START = 0x10;
constexpr uint8_t MBUS_FRAME_LONG_START = 0x68;
constexpr uint8_t MBUS_FRAME_STOP = 0x16;

constexpr size_t MBUS_FRAME_DATA_LENGTH = 252;  // the length field counts C, A and CI besides the data
constexpr size_t MBUS_FRAME_MAX_LENGTH = 261;   // 4 header bytes, L = 255, checksum and stop

// Control field values, master to slave.
constexpr uint8_t MBUS_CONTROL_SND_NKE = 0x40;
constexpr uint8_t MBUS_CONTROL_SND_UD = 0x53;
constexpr uint8_t MBUS_CONTROL_REQ_UD2 = 0x5B;
constexpr uint8_t MBUS_CONTROL_MASK_FCB = 0x20;

// Control information field values.
constexpr uint8_t MBUS_CI_DATA_SEND = 0x51;
constexpr uint8_t MBUS_CI_SELECT_SLAVE = 0x52;
constexpr uint8_t MBUS_CI_BAUDRATE_300 = 0xB8;  // 0xB8..0xBF: 300 .. 38400 baud

// Addresses.
constexpr int MBUS_ADDRESS_NETWORK_LAYER = 253;
constexpr int MBUS_ADDRESS_BROADCAST_REPLY = 254;
constexpr int MBUS_ADDRESS_BROADCAST_NOREPLY = 255;

// Receive results.
constexpr int MBUS_RECV_RESULT_OK = 0;
constexpr int MBUS_RECV_RESULT_ERROR = -1;
constexpr int MBUS_RECV_RESULT_INVALID = -2;
constexpr int MBUS_RECV_RESULT_TIMEOUT = -3;

// Selection and probe results.
constexpr int MBUS_PROBE_NOTHING = 0;
constexpr int MBUS_PROBE_SINGLE = 1;
constexpr int MBUS_PROBE_COLLISION = 2;
constexpr int MBUS_PROBE_ERROR = -1;

// Handle options.
constexpr int MBUS_OPTION_MAX_DATA_RETRY = 0;
constexpr int MBUS_OPTION_MAX_SEARCH_RETRY = 1;
constexpr int MBUS_OPTION_PURGE_FIRST_FRAME = 2;

struct mbus_frame {
  uint8_t start1;
  uint8_t length1;
  uint8_t length2;
  uint8_t start2;
  uint8_t control;
  uint8_t address;
  uint8_t control_information;
  uint8_t checksum;
  uint8_t stop;
  uint8_t data[MBUS_FRAME_DATA_LENGTH];
  size_t data_size;
  int type;
  time_t timestamp;
  mbus_frame* next;  // the following telegram of a multi-telegram readout; owned by this frame
};

struct mbus_handle;
typedef void (*mbus_scan_progress_fn)(mbus_handle* handle, const char* mask);
// The found event gets the reply of the selected meter and its 16-character secondary address.
typedef void (*mbus_found_event_fn)(mbus_handle* handle, mbus_frame* frame, const char* address);
typedef int (*mbus_abort_check_fn)(mbus_handle* handle);

struct mbus_handle {
  int fd;  // -1 while not connected
  char* device;
  long baudrate;
  int max_data_retry;
  int max_search_retry;
  int purge_first_frame;
  int board_driver;  // 1 when the device knows the board driver's requests; decided at connect
  mbus_scan_progress_fn scan_progress;
  mbus_found_event_fn found_event;
  mbus_abort_check_fn abort_check;  // follows the found event
  void* auxdata;
  void* userdata;  // the caller's; follows the auxiliary data
};

// Frames.
mbus_frame* mbus_frame_new(int type);
int mbus_frame_free(mbus_frame* frame);  // frees the chain that follows the frame too
int mbus_frame_type(const mbus_frame* frame);
int mbus_frame_calc_checksum(mbus_frame* frame);
int mbus_frame_calc_length(mbus_frame* frame);
// Writes the frame to data; its length, or -1 when it is not a complete frame or does not fit.
int mbus_frame_pack(mbus_frame* frame, uint8_t* data, size_t size);
// Reads one frame from the start of data: 0 when complete and valid (frame filled), the number
// of bytes still missing (> 0) when data is the beginning of a frame, -1 when it is no frame
// (wrong start or stop character, lengths that differ, bad checksum).
int mbus_parse(mbus_frame* frame, const uint8_t* data, size_t size);
// Bytes the frame on the wire occupies; 0 for an unknown start character.
size_t mbus_frame_wire_length(const uint8_t* data, size_t size);
// 1 when the variable data of a long frame ends with the "more records follow" mark.
int mbus_frame_more_records_follow(const mbus_frame* frame);
// The meter's secondary address from the fixed header of a variable-data reply, as 16
// characters (identification number, manufacturer, version, medium); null when the frame has
// no such header. The text lives in a buffer of the calling thread.
const char* mbus_frame_get_secondary_address(const mbus_frame* frame);

// Address texts.
int mbus_is_primary_address(int value);
int mbus_is_secondary_address(const char* value);

// Handles.
mbus_handle* mbus_context_serial(const char* device);
int mbus_connect(mbus_handle* handle);
int mbus_disconnect(mbus_handle* handle);
void mbus_context_free(mbus_handle* handle);
int mbus_context_set_option(mbus_handle* handle, int option, long value);
int mbus_serial_set_baudrate(mbus_handle* handle, long baudrate);
// The text of the calling thread's last failure.
const char* mbus_error_str();

// Bus traffic.
int mbus_send_frame(mbus_handle* handle, mbus_frame* frame);
int mbus_recv_frame(mbus_handle* handle, mbus_frame* frame);
int mbus_purge_frames(mbus_handle* handle);
int mbus_send_ping_frame(mbus_handle* handle, int address, int purge_response);
int mbus_send_request_frame(mbus_handle* handle, int address);
int mbus_send_select_frame(mbus_handle* handle, const char* secondary_address);
int mbus_send_switch_baudrate_frame(mbus_handle* handle, int address, long baudrate);
int mbus_set_primary_address(mbus_handle* handle, int old_address, int new_address);
int mbus_sendrecv_request(mbus_handle* handle, int address, mbus_frame* reply, int max_frames);
int mbus_select_secondary_address(mbus_handle* handle, const char* mask);
int mbus_probe_secondary_address(mbus_handle* handle, const char* mask, char* matching_addr);

// Events and the scan.
void mbus_register_scan_progress(mbus_handle* handle, mbus_scan_progress_fn event);
void mbus_register_found_event(mbus_handle* handle, mbus_found_event_fn event);
void mbus_register_abort_check(mbus_handle* handle, mbus_abort_check_fn check);
int mbus_context_set_userdata(mbus_handle* handle, void* userdata);
int mbus_scan_2nd_address_range(mbus_handle* handle, int pos, const char* addr_mask);
int mbus_scan_2nd_address_range_internal(mbus_handle* handle, int pos, const char* addr_mask, uint8_t* abort);
