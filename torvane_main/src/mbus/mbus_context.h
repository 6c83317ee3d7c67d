// One M-Bus tool context per field-bus port: the state of the running tool, its command, the
// store of what the tools found, and the worker thread that borrows the port from its
// communication motor for one run.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "mbus.h"

struct WatchDogEntry;

constexpr int MBUS_CMD_SCAN_PRIMARY = 0;
constexpr int MBUS_CMD_SCAN_SECONDARY = 1;
constexpr int MBUS_CMD_PROBE = 2;
constexpr int MBUS_CMD_SWITCH_BAUDRATE = 3;
constexpr int MBUS_CMD_SET_PRIMARY_ADDRESS = 4;

constexpr int MBUS_STATE_IDLE = 0;
constexpr int MBUS_STATE_RUNNING = 1;
constexpr int MBUS_STATE_STOP_REQUESTED = 2;

// Run results (commandStatus after a run).
constexpr int MBUS_RESULT_DONE = 0;
constexpr int MBUS_RESULT_RUNNING = 1;
constexpr int MBUS_RESULT_STOPPED = 2;
constexpr int MBUS_RESULT_FAILED = 3;

constexpr int MBUS_PRIMARY_RESULTS = 256;
constexpr int MBUS_SECONDARY_RESULTS = 256;
constexpr int MBUS_PROBE_RESULTS = 512;

struct mbus_tool_command {
  int32_t command;
  int32_t comMotorIndex;
  int32_t baudrate;
  uint8_t timeoutFactor;
  union {
    struct {
      int32_t startAddress;
      int32_t stopAddress;
      uint8_t probeTimeoutFactor;
      bool probeAfter;
    } scanPrimary;
    struct {
      int32_t addressStartPosition;
      char addressMask[17];
      uint8_t probeTimeoutFactor;
      bool probeAfter;
    } scanSecondary;
    struct {
      char address[17];
    } probe;
    struct {
      char address[17];
      int32_t newBaudrate;
      uint8_t probeTimeoutFactor;
      bool probeAfter;
    } switchBaudrate;
    struct {
      char oldAddress[17];
      int32_t newAddress;
      uint8_t probeTimeoutFactor;
      bool probeAfter;
    } setPrimaryAddress;
  } args;
};

struct mbus_tool_state {
  int32_t state;
  int32_t command;
  int32_t commandStatus;
  int32_t baudrate;
  union {
    struct {
      int32_t startAddress;
      int32_t stopAddress;
      int32_t currentAddress;
      int32_t probesStarted;
    } scanPrimary;
    struct {
      int32_t addressStartPosition;
      char addressMask[17];
      char currentAddressMask[17];
      int32_t probesStarted;
    } scanSecondary;
    struct {
      char address[20];
    } probe;
    struct {
      char address[20];
      int32_t newBaudrate;
    } switchBaudrate;
    struct {
      char oldAddress[20];
      int32_t newAddress;
    } setPrimaryAddress;
  } progress;
};

struct mbus_primary_result {
  int32_t address;
  int32_t baudrate;
  int32_t timestamp;
};

struct mbus_secondary_result {
  char address[17];
  int32_t baudrate;
  int32_t timestamp;
};

struct mbus_probe_result {
  union {
    int32_t primary;
    char secondary[17];
  } address;
  bool secondary;
  int32_t baudrate;
  int32_t timestamp;
  mbus_frame* telegrams;  // owned
  mbus_frame* reply5b;    // owned; may be null
};

struct mbus_result_store {
  int32_t scanPrimaryCount;
  mbus_primary_result scanPrimary[MBUS_PRIMARY_RESULTS];
  int32_t scanSecondaryCount;
  mbus_secondary_result scanSecondary[MBUS_SECONDARY_RESULTS];
  int32_t probeCount;
  mbus_probe_result probe[MBUS_PROBE_RESULTS];
};

struct mbus_context {
  pthread_mutex_t mutex;
  const char* serialDevice;
  char letter;
  mbus_tool_state state;
  mbus_result_store* results;
  mbus_tool_command command;
};

// The two contexts: '1' on "/dev/ttymxc1", '2' on "/dev/ttymxc2".
mbus_context* mbus_context_get(char letter);

int mbus_context_try_start_thread(mbus_context* ctx, const mbus_tool_command* command);
int mbus_context_stop(mbus_context* ctx);
void mbus_context_wait_until_stopped(mbus_context* ctx);
int clear_and_write_result(mbus_context* ctx, int idleOnly);
void write_json_file_with_lock(mbus_context* ctx);
void reset_running_state(mbus_context* ctx, int result);

int store_ScanPrimary_Result(mbus_context* ctx, int address);
int store_ScanSecondary_Result(mbus_context* ctx, const char* address);
// With the mutex held: inserts a probe entry, which takes over the frames, and publishes.
void mbus_context_store_probe_locked(mbus_context* ctx, const mbus_probe_result* entry);
int remove_previous_matching_probe(mbus_context* ctx, long baudrate, int secondary, const char* address);
int remove_previous_matching_results(mbus_context* ctx, int primaryAddress, const char* address);

int set_baudrate(mbus_handle* handle, long baudrate, uint8_t timeoutFactor);
int update_vtime_from_timeout_factor(mbus_handle* handle, uint8_t oldFactor, uint8_t newFactor);

// The tools (run on the run's thread, with the port open at the run's baud rate).
int run_ScanPrimary(mbus_context* ctx, mbus_handle* handle, WatchDogEntry* wd, int startAddress, int stopAddress,
                    uint8_t probeTimeoutFactor, bool probeAfter);
int run_ScanSecondary(mbus_context* ctx, mbus_handle* handle, WatchDogEntry* wd, int addressStartPosition,
                      const char* addressMask, uint8_t probeTimeoutFactor, bool probeAfter);
int run_Probe(mbus_context* ctx, long baudrate, mbus_handle* handle, const char* address);
int run_SwitchBaudrate(mbus_context* ctx, mbus_handle* handle, WatchDogEntry* wd, const char* address,
                       long newBaudrate, uint8_t probeTimeoutFactor, bool probeAfter);
int run_SetPrimaryAddress(mbus_context* ctx, mbus_handle* handle, WatchDogEntry* wd, const char* oldAddress,
                          int newAddress, uint8_t probeTimeoutFactor, bool probeAfter);

// How a run pauses and resumes its communication motor. The default sends the COMMOTOR command
// through the in-process client of the parameter bank; tests put a recorder in its place (null
// restores the default). 0 when the command was carried out.
void mbus_context_set_commotor_request(int (*request)(int comMotorIndex, const char* cmd));
// Test seam: the sleeps of a run (seconds); null restores sleep(3).
void mbus_context_set_sleep(void (*sleepFn)(unsigned seconds));
void mbus_context_sleep(unsigned seconds);
