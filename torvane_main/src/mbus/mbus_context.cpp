// The two M-Bus tool contexts, their result stores and result files, and the worker thread of
// one tool run.
//
// The context mutex guards the state, the command and the result store; the result file is
// written while it is held. It is never held during bus traffic, sleeps or the COMMOTOR
// requests, so that a stop or a clear is answered at once.
#include "mbus_context.h"

#include <jansson.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Log.h"
#include "PBUtils.h"
#include "RootPath.h"
#include "ThreadAttr.h"
#include "TimeUtil.h"
#include "UART.h"
#include "WatchDog.h"

namespace {

// One result store per context, static and so zeroed at start, which makes every count 0 until a
// run stores something.
mbus_result_store mbusContext_Store1;
mbus_result_store mbusContext_Store2;
// Context '1' drives /dev/ttymxc1 and context '2' drives /dev/ttymxc2. Each has its own mutex and
// its own store, so runs on the two ports do not block each other.
mbus_context mbusContext_Contexts[2] = {
    {PTHREAD_MUTEX_INITIALIZER, "/dev/ttymxc1", '1', {}, &mbusContext_Store1, {}},
    {PTHREAD_MUTEX_INITIALIZER, "/dev/ttymxc2", '2', {}, &mbusContext_Store2, {}},
};

// COMMOTOR requests are tried 3 times, waiting 5 s after each failed attempt. A run is given a 240
// s watchdog.
constexpr int MBUS_COMMOTOR_ATTEMPTS = 3;
constexpr unsigned MBUS_COMMOTOR_RETRY_S = 5;
constexpr int MBUS_WATCHDOG_S = 240;

// When set, replaces the system sleep for every wait in this file, including the COMMOTOR retry
// wait and the poll in mbus_context_wait_until_stopped.
void (*mbusContext_Sleep)(unsigned) = nullptr;

// Each attempt logs in, sends the command and logs out again. For example, index 1 and "PAUSE"
// send {CMD COMMOTOR(1){Cmd="PAUSE";}}. Three failures return -1 after three 5 s waits.
int mbusContext_PBRequest(int comMotorIndex, const char* cmd) {
  char text[96];
  snprintf(text, sizeof text, "{CMD COMMOTOR(%d){Cmd=\"%s\";}}", comMotorIndex, cmd);
  PBUtils_Session session;
  PBUtils_ClearSession(&session);
  for (int attempt = 0; attempt < MBUS_COMMOTOR_ATTEMPTS; attempt++) {
    PBUtils_Login(&session, "en");
    int r = PBUtils_EditMultiResources(&session, "en", text);
    PBUtils_Logout(&session);
    if (r == 0) return 0;
    mbus_context_sleep(MBUS_COMMOTOR_RETRY_S);
  }
  return -1;
}

// The request used by the worker; mbus_context_set_commotor_request replaces it, and null puts
// this default back.
int (*mbusContext_ComMotorRequest)(int, const char*) = mbusContext_PBRequest;

// ---- Result store ----

void mbusContext_FreeProbe(mbus_probe_result* p) {
  // Frees both frame chains of a probe entry and nulls the pointers, so the entry no longer refers
  // to freed frames.
  mbus_frame_free(p->telegrams);
  mbus_frame_free(p->reply5b);
  p->telegrams = p->reply5b = nullptr;
}

// Index to write a new entry at: the entry of the same identity, else the next free one, else
// the oldest (the first of equal timestamps). Sets *append when the list grows.
template <typename T, typename Same>
int mbusContext_InsertAt(T* list, int32_t count, int capacity, Same same, bool* append) {
  *append = false;
  // A matching identity is reused first, so one meter occupies at most one entry. Otherwise the
  // list grows while it has room.
  for (int i = 0; i < count; i++)
    if (same(list[i])) return i;
  if (count < capacity) {
    *append = true;
    return count;
  }
  // The list is full and nothing matched, so the oldest entry is replaced. For example, timestamps
  // [5, 3, 3] give index 1, because the strict < keeps the first of equal times.
  int oldest = 0;
  for (int i = 1; i < count; i++)
    if (list[i].timestamp < list[oldest].timestamp) oldest = i;
  return oldest;
}

// Removes the entries for which match() holds, keeping the order of the others; the count removed.
template <typename T, typename Match, typename Drop>
int mbusContext_RemoveIf(T* list, int32_t* count, Match match, Drop drop) {
  // Compacts in place. For example, [A, B, C] with B matching drops B, moves C to index 1, sets
  // the count to 2 and returns 1.
  int kept = 0, removed = 0;
  for (int i = 0; i < *count; i++) {
    if (match(list[i])) {
      drop(list[i]);
      removed++;
    } else {
      if (kept != i) list[kept] = list[i];
      kept++;
    }
  }
  *count = kept;
  return removed;
}

// Secondary addresses compare without regard to case, so "0000ABCD..." and "0000abcd..." are one
// meter.
bool mbusContext_SameSecondary(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// An entry matches only with the same baudrate and addressing kind. A primary entry compares its
// number with the text read by atoi, so "7" matches address 7.
bool mbusContext_ProbeMatches(const mbus_probe_result& p, long baudrate, int secondary, const char* address) {
  if (p.baudrate != baudrate || p.secondary != (secondary != 0)) return false;
  if (secondary) return mbusContext_SameSecondary(p.address.secondary, address);
  return p.address.primary == atoi(address);
}

// Only probe entries own frames; scan entries are plain values, so resetting their counts is
// enough.
void mbusContext_ClearStore(mbus_result_store* s) {
  for (int i = 0; i < s->probeCount; i++) mbusContext_FreeProbe(&s->probe[i]);
  s->scanPrimaryCount = s->scanSecondaryCount = s->probeCount = 0;
}

// ---- Result file ----

json_t* mbusContext_Telegram(mbus_frame* frame) {
  // The frame is packed into 280 bytes, which is more than the 261 bytes of the longest frame. The
  // bytes become uppercase hex separated by spaces, for example "10 5B 01 5C 16". A missing or
  // unpackable frame gives n = -1 and an empty text.
  uint8_t bytes[280];
  int n = frame ? mbus_frame_pack(frame, bytes, sizeof bytes) : -1;
  char hex[sizeof bytes * 3 + 1] = "";
  size_t pos = 0;
  for (int i = 0; i < n; i++) pos += snprintf(hex + pos, sizeof hex - pos, i + 1 < n ? "%.2X " : "%.2X", bytes[i]);
  return json_pack("{s:s}", "hex", hex);
}

// A chain of several telegrams is listed under "telegrams". A single telegram is "telegram7b",
// with "maybeTelegram5b" added when a second reply was kept.
json_t* mbusContext_ProbeData(const mbus_probe_result& p) {
  if (p.telegrams && p.telegrams->next) {
    json_t* list = json_array();
    for (mbus_frame* f = p.telegrams; f && list; f = f->next) {
      if (json_array_append_new(list, mbusContext_Telegram(f)) != 0) {
        json_decref(list);
        list = nullptr;
      }
    }
    return json_pack("{s:o}", "telegrams", list);
  }
  if (p.reply5b)
    return json_pack("{s:o, s:o}", "telegram7b", mbusContext_Telegram(p.telegrams), "maybeTelegram5b",
                     mbusContext_Telegram(p.reply5b));
  return json_pack("{s:o}", "telegram7b", mbusContext_Telegram(p.telegrams));
}

// Gives an empty object while idle, and otherwise the command's name holding its progress fields,
// for example {"probe": {"address": "5"}}.
json_t* mbusContext_Command(const mbus_tool_state& s) {
  if (s.state == MBUS_STATE_IDLE) return json_object();
  json_t* v = nullptr;
  const char* name = nullptr;
  const auto& p = s.progress;
  switch (s.command) {
    case MBUS_CMD_SCAN_PRIMARY:
      name = "scanPrimary";
      v = json_pack("{s:i, s:i, s:i, s:i}", "startAddress", p.scanPrimary.startAddress, "stopAddress",
                    p.scanPrimary.stopAddress, "currentAddress", p.scanPrimary.currentAddress, "probesStarted",
                    p.scanPrimary.probesStarted);
      break;
    case MBUS_CMD_SCAN_SECONDARY:
      name = "scanSecondary";
      v = json_pack("{s:i, s:s, s:s, s:i}", "addressStartPosition", p.scanSecondary.addressStartPosition,
                    "addressMask", p.scanSecondary.addressMask, "currentAddressMask",
                    p.scanSecondary.currentAddressMask, "probesStarted", p.scanSecondary.probesStarted);
      break;
    case MBUS_CMD_PROBE:
      name = "probe";
      v = json_pack("{s:s}", "address", p.probe.address);
      break;
    case MBUS_CMD_SWITCH_BAUDRATE:
      name = "switchBaudrate";
      v = json_pack("{s:s, s:i}", "address", p.switchBaudrate.address, "newBaudrate", p.switchBaudrate.newBaudrate);
      break;
    case MBUS_CMD_SET_PRIMARY_ADDRESS:
      name = "setPrimaryAddress";
      v = json_pack("{s:s, s:i}", "oldAddress", p.setPrimaryAddress.oldAddress, "newAddress",
                    p.setPrimaryAddress.newAddress);
      break;
    default: return json_object();
  }
  return json_pack("{s:o}", name, v);
}

// Builds {"state": {running, command, commandStatus, baudrate}, "result": {scanPrimary,
// scanSecondary, probe}} from the context's state and store. The caller must hold the context
// mutex or know that no worker exists.
json_t* mbusContext_Document(const mbus_context* ctx) {
  const mbus_result_store* s = ctx->results;
  json_t* primary = json_array();
  for (int i = 0; primary && i < s->scanPrimaryCount; i++) {
    const auto& r = s->scanPrimary[i];
    if (json_array_append_new(primary, json_pack("{s:i, s:i, s:i}", "address", r.address, "baudrate", r.baudrate,
                                                 "timestamp", r.timestamp)) != 0) {
      json_decref(primary);
      primary = nullptr;
    }
  }
  json_t* secondary = json_array();
  for (int i = 0; secondary && i < s->scanSecondaryCount; i++) {
    const auto& r = s->scanSecondary[i];
    if (json_array_append_new(secondary, json_pack("{s:s, s:i, s:i}", "address", r.address, "baudrate", r.baudrate,
                                                   "timestamp", r.timestamp)) != 0) {
      json_decref(secondary);
      secondary = nullptr;
    }
  }
  json_t* probe = json_array();
  for (int i = 0; probe && i < s->probeCount; i++) {
    const auto& r = s->probe[i];
    json_t* item = r.secondary ? json_pack("{s:s, s:i, s:i, s:o}", "address", r.address.secondary, "baudrate",
                                           r.baudrate, "timestamp", r.timestamp, "data", mbusContext_ProbeData(r))
                               : json_pack("{s:i, s:i, s:i, s:o}", "address", r.address.primary, "baudrate",
                                           r.baudrate, "timestamp", r.timestamp, "data", mbusContext_ProbeData(r));
    if (json_array_append_new(probe, item) != 0) {
      json_decref(probe);
      probe = nullptr;
    }
  }
  const mbus_tool_state& st = ctx->state;
  // "running" is true while a stop is only requested, because the worker has not yet reset the
  // state.
  return json_pack("{s:{s:b, s:o, s:i, s:i}, s:{s:o, s:o, s:o}}", "state", "running",
                   st.state == MBUS_STATE_RUNNING || st.state == MBUS_STATE_STOP_REQUESTED, "command",
                   mbusContext_Command(st), "commandStatus", st.commandStatus, "baudrate", st.baudrate, "result",
                   "scanPrimary", primary, "scanSecondary", secondary, "probe", probe);
}

// ---- The run ----

int mbusContext_WatchdogStop(void* arg) {
  // Watchdog callback: asks the run to stop and answers 1 only when the context mutex could not be
  // taken.
  return mbus_context_stop(static_cast<mbus_context*>(arg)) == 0 ? 0 : 1;
}

// The command is read without the mutex; it is written only by mbus_context_try_start_thread while
// the context is idle. Each tool gets its own arguments, and a probe also gets the run's baudrate.
int mbusContext_RunTool(mbus_context* ctx, mbus_handle* handle, WatchDogEntry* wd) {
  const mbus_tool_command& c = ctx->command;  // not changed while the context runs
  switch (c.command) {
    case MBUS_CMD_SCAN_PRIMARY:
      return run_ScanPrimary(ctx, handle, wd, c.args.scanPrimary.startAddress, c.args.scanPrimary.stopAddress,
                             c.args.scanPrimary.probeTimeoutFactor, c.args.scanPrimary.probeAfter);
    case MBUS_CMD_SCAN_SECONDARY:
      return run_ScanSecondary(ctx, handle, wd, c.args.scanSecondary.addressStartPosition,
                               c.args.scanSecondary.addressMask, c.args.scanSecondary.probeTimeoutFactor,
                               c.args.scanSecondary.probeAfter);
    case MBUS_CMD_PROBE: return run_Probe(ctx, c.baudrate, handle, c.args.probe.address);
    case MBUS_CMD_SWITCH_BAUDRATE:
      return run_SwitchBaudrate(ctx, handle, wd, c.args.switchBaudrate.address, c.args.switchBaudrate.newBaudrate,
                                c.args.switchBaudrate.probeTimeoutFactor, c.args.switchBaudrate.probeAfter);
    case MBUS_CMD_SET_PRIMARY_ADDRESS:
      return run_SetPrimaryAddress(ctx, handle, wd, c.args.setPrimaryAddress.oldAddress,
                                   c.args.setPrimaryAddress.newAddress, c.args.setPrimaryAddress.probeTimeoutFactor,
                                   c.args.setPrimaryAddress.probeAfter);
    default: return MBUS_RESULT_FAILED;
  }
}

// The worker thread of one run. Steps: register the watchdog, pause the motor, open and set up the
// serial line, run the tool, then close the line and restart the motor. Finally it resets the
// state to idle with the result and posts the semaphore given to the watchdog. Every early failure
// still ends in reset_running_state, so the context never stays busy.
void* mbus_context_run(void* arg) {
  auto* ctx = static_cast<mbus_context*>(arg);
  const int index = ctx->command.comMotorIndex;
  const long baudrate = ctx->command.baudrate;
  const uint8_t timeoutFactor = ctx->command.timeoutFactor;
  int result = MBUS_RESULT_FAILED;
  sem_t stopped;
  if (sem_init(&stopped, 0, 0) != 0) {
    TVLOG_ERROR("Unable to create semaphore. M-Bus command will not run");
    reset_running_state(ctx, result);
    return nullptr;
  }
  char name[16];
  snprintf(name, sizeof name, "mbus_tools_%c", ctx->letter);
  WatchDogEntry* wd = WatchDog_Register(name, MBUS_WATCHDOG_S, WATCHDOG_ACTION_EXIT, mbusContext_WatchdogStop, ctx,
                                        &stopped);
  if (!wd) {
    sem_destroy(&stopped);
    TVLOG_ERROR("Unable to register watchdog. M-Bus command will not run");
    reset_running_state(ctx, result);
    return nullptr;
  }
  TVLOG_DEBUG("Starting on COMMOTOR(%d) with serialDevice=%s, baudrate=%ld, timeoutFactor=%hhu", index,
              ctx->serialDevice, baudrate, timeoutFactor);

  // When the pause fails no port is opened and no RUN is sent, and the result stays failed.
  if (mbusContext_ComMotorRequest(index, "PAUSE") != 0) {
    TVLOG_ERROR("Failed to pause COMMOTOR(%d)", index);
  } else {
    mbus_handle* handle = mbus_context_serial(ctx->serialDevice);
    if (!handle) {
      TVLOG_ERROR("Could not initialize M-Bus context: %s", mbus_error_str());
    } else if (mbus_connect(handle) != 0) {
      TVLOG_ERROR("Scan failed: Could not setup connection to M-bus gateway: %s", mbus_error_str());
      mbus_context_free(handle);
    } else {
      // The search retry count is set to 0 before any traffic.
      if (mbus_context_set_option(handle, MBUS_OPTION_MAX_SEARCH_RETRY, 0) != 0) {
        TVLOG_ERROR("Failed to set retry count");
      } else {
        // The idle condition is the board driver's; a line without that driver needs none.
        int ret = handle->board_driver ? ioctl(handle->fd, UART_IOCTL_SET_IDLE_LEVEL, 1) : 0;
        if (ret != 0) {
          TVLOG_ERROR("Failed to set tty timeout (ret = %d: %s)", ret, strerror(errno));
        } else if (set_baudrate(handle, baudrate, timeoutFactor)) {
          result = mbusContext_RunTool(ctx, handle, wd);
        }
      }
      mbus_disconnect(handle);
      mbus_context_free(handle);
    }
    // A motor left paused would silently stop its field bus: the run reports that as a failure.
    if (mbusContext_ComMotorRequest(index, "RUN") != 0) {
      TVLOG_ERROR("Failed to restart COMMOTOR(%d)", index);
      result = MBUS_RESULT_FAILED;
    }
  }
  TVLOG_DEBUG("Done with COMMOTOR(%d)", index);
  // The state becomes idle, and the result file is written, before the semaphore is posted and the
  // watchdog entry removed.
  reset_running_state(ctx, result);
  sem_post(&stopped);
  WatchDog_UnRegister(&wd);
  return nullptr;
}

}  // namespace

// Only '1' and '2' name a context; any other letter gives null.
mbus_context* mbus_context_get(char letter) {
  if (letter == '1') return &mbusContext_Contexts[0];
  if (letter == '2') return &mbusContext_Contexts[1];
  return nullptr;
}

void mbus_context_set_commotor_request(int (*request)(int, const char*)) {
  mbusContext_ComMotorRequest = request ? request : mbusContext_PBRequest;
}

void mbus_context_set_sleep(void (*sleepFn)(unsigned)) { mbusContext_Sleep = sleepFn; }

void mbus_context_sleep(unsigned seconds) {
  if (mbusContext_Sleep) mbusContext_Sleep(seconds);
  else sleep(seconds);
}

// Builds the file under a temporary name, flushes it and syncs it to disk, then renames it over
// the old one. Readers therefore see either the previous file or the complete new one. The caller
// must hold the context mutex, except before any worker exists.
void write_json_file_with_lock(mbus_context* ctx) {
  char finalName[64], tmpName[64];
  snprintf(finalName, sizeof finalName, "/run/torvane/mbus-result-%c.json", ctx->letter);
  snprintf(tmpName, sizeof tmpName, "/run/torvane/mbus-result-%c.json.tmp", ctx->letter);
  std::string finalPath = RootPath_Str(finalName), tmpPath = RootPath_Str(tmpName);
  FILE* f = fopen(tmpPath.c_str(), "w");
  if (!f) {
    TVLOG_ERROR("Unable to open file");
    return;
  }
  json_t* doc = mbusContext_Document(ctx);
  bool ok = doc && json_dumpf(doc, f, 0) == 0 && fflush(f) == 0 && fsync(fileno(f)) == 0;
  if (!ok) TVLOG_ERROR("Unable to write to file");
  json_decref(doc);
  if (fclose(f) != 0) ok = false;
  // Readers keep the last complete file when this one could not be written.
  if (!ok) {
    unlink(tmpPath.c_str());
    return;
  }
  if (rename(tmpPath.c_str(), finalPath.c_str()) != 0) TVLOG_ERROR("Unable to rename file");
}

// Returns 3 when the mutex cannot be taken and 30 while the context is not idle. It returns 11
// when no thread could be created and 0 once the run is started and recorded in the file.
int mbus_context_try_start_thread(mbus_context* ctx, const mbus_tool_command* command) {
  if (pthread_mutex_lock(&ctx->mutex) != 0) {
    TVLOG_ERROR("Unable to lock mutex");
    return 3;
  }
  if (ctx->state.state != MBUS_STATE_IDLE) {
    pthread_mutex_unlock(&ctx->mutex);
    TVLOG_ERROR("Already running");
    return 30;
  }
  // The command is stored before the thread starts, so the worker finds it at once.
  ctx->command = *command;
  pthread_attr_t attr;
  ThreadAttr_Create(&attr, -1);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // The thread is created while the mutex is still held. Every lock the worker takes waits until
  // the running state below is set, so its final reset can never be overwritten by it.
  int rc = pthread_create(&thread, &attr, mbus_context_run, ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    pthread_mutex_unlock(&ctx->mutex);
    TVLOG_ERROR("Unable to create thread");
    return 11;
  }
  // The state is rebuilt from the command, with the progress counters at zero. The current primary
  // address starts at startAddress and the current mask at the full mask.
  mbus_tool_state& s = ctx->state;
  s = {};
  s.state = MBUS_STATE_RUNNING;
  s.command = command->command;
  s.commandStatus = MBUS_RESULT_RUNNING;
  s.baudrate = command->baudrate;
  const auto& a = command->args;
  switch (command->command) {
    case MBUS_CMD_SCAN_PRIMARY:
      s.progress.scanPrimary.startAddress = a.scanPrimary.startAddress;
      s.progress.scanPrimary.stopAddress = a.scanPrimary.stopAddress;
      s.progress.scanPrimary.currentAddress = a.scanPrimary.startAddress;
      break;
    case MBUS_CMD_SCAN_SECONDARY:
      s.progress.scanSecondary.addressStartPosition = a.scanSecondary.addressStartPosition;
      snprintf(s.progress.scanSecondary.addressMask, 17, "%s", a.scanSecondary.addressMask);
      snprintf(s.progress.scanSecondary.currentAddressMask, 17, "%s", a.scanSecondary.addressMask);
      break;
    case MBUS_CMD_PROBE: snprintf(s.progress.probe.address, 20, "%s", a.probe.address); break;
    case MBUS_CMD_SWITCH_BAUDRATE:
      snprintf(s.progress.switchBaudrate.address, 20, "%s", a.switchBaudrate.address);
      s.progress.switchBaudrate.newBaudrate = a.switchBaudrate.newBaudrate;
      break;
    case MBUS_CMD_SET_PRIMARY_ADDRESS:
      snprintf(s.progress.setPrimaryAddress.oldAddress, 20, "%s", a.setPrimaryAddress.oldAddress);
      s.progress.setPrimaryAddress.newAddress = a.setPrimaryAddress.newAddress;
      break;
    default: break;
  }
  write_json_file_with_lock(ctx);
  pthread_mutex_unlock(&ctx->mutex);
  return 0;
}

// Only a running context moves to "stop requested" and rewrites its file. An idle context, or one
// already stopping, is left as it is, and the call still answers 0.
int mbus_context_stop(mbus_context* ctx) {
  if (pthread_mutex_lock(&ctx->mutex) != 0) {
    TVLOG_ERROR("Unable to lock mutex");
    return 3;
  }
  if (ctx->state.state == MBUS_STATE_RUNNING) {
    ctx->state.state = MBUS_STATE_STOP_REQUESTED;
    write_json_file_with_lock(ctx);
  }
  pthread_mutex_unlock(&ctx->mutex);
  return 0;
}

// Polls once a second, without holding the mutex while sleeping.
void mbus_context_wait_until_stopped(mbus_context* ctx) {
  for (;;) {
    if (pthread_mutex_lock(&ctx->mutex) != 0) {
      TVLOG_ERROR("Unable to lock mutex");
      return;
    }
    bool idle = ctx->state.state == MBUS_STATE_IDLE;
    pthread_mutex_unlock(&ctx->mutex);
    if (idle) return;
    mbus_context_sleep(1);
  }
}

// With idleOnly set, a busy context answers 30 and keeps its results; otherwise the store is
// cleared even during a run.
int clear_and_write_result(mbus_context* ctx, int idleOnly) {
  if (pthread_mutex_lock(&ctx->mutex) != 0) {
    TVLOG_ERROR("Unable to lock mutex");
    return 3;
  }
  if (idleOnly && ctx->state.state != MBUS_STATE_IDLE) {
    pthread_mutex_unlock(&ctx->mutex);
    TVLOG_ERROR("Already running");
    return 30;
  }
  mbusContext_ClearStore(ctx->results);
  write_json_file_with_lock(ctx);
  pthread_mutex_unlock(&ctx->mutex);
  return 0;
}

// The command and baudrate are kept so the file still shows the last run's baudrate and status.
// The document leaves the command's details out once the context is idle.
void reset_running_state(mbus_context* ctx, int result) {
  if (pthread_mutex_lock(&ctx->mutex) != 0) {
    TVLOG_ERROR("Unable to reset running state");
    return;
  }
  int32_t command = ctx->state.command, baudrate = ctx->state.baudrate;
  ctx->state = {};
  ctx->state.state = MBUS_STATE_IDLE;
  ctx->state.command = command;
  ctx->state.baudrate = baudrate;
  ctx->state.commandStatus = result;
  write_json_file_with_lock(ctx);
  pthread_mutex_unlock(&ctx->mutex);
}

// Stores a found primary address at the run's baudrate. The same address and baudrate found again
// only gets a new timestamp. Answers 1 when stored and 0 when the mutex could not be taken.
int store_ScanPrimary_Result(mbus_context* ctx, int address) {
  if (pthread_mutex_lock(&ctx->mutex) != 0) {
    TVLOG_ERROR("Unable to lock mutex");
    return 0;
  }
  mbus_result_store* s = ctx->results;
  mbus_primary_result e{address, ctx->state.baudrate, static_cast<int32_t>(TimeUtil_WallSeconds())};
  bool append;
  int at = mbusContext_InsertAt(
      s->scanPrimary, s->scanPrimaryCount, MBUS_PRIMARY_RESULTS,
      [&](const mbus_primary_result& r) { return r.address == e.address && r.baudrate == e.baudrate; }, &append);
  s->scanPrimary[at] = e;
  if (append) s->scanPrimaryCount++;
  write_json_file_with_lock(ctx);
  pthread_mutex_unlock(&ctx->mutex);
  return 1;
}

// A found secondary address at the run's baudrate, matched without regard to case. The return
// values are the same as for the primary store.
int store_ScanSecondary_Result(mbus_context* ctx, const char* address) {
  if (pthread_mutex_lock(&ctx->mutex) != 0) {
    TVLOG_ERROR("Unable to lock mutex");
    return 0;
  }
  mbus_result_store* s = ctx->results;
  mbus_secondary_result e{};
  snprintf(e.address, sizeof e.address, "%s", address);
  e.baudrate = ctx->state.baudrate;
  e.timestamp = static_cast<int32_t>(TimeUtil_WallSeconds());
  bool append;
  int at = mbusContext_InsertAt(
      s->scanSecondary, s->scanSecondaryCount, MBUS_SECONDARY_RESULTS,
      [&](const mbus_secondary_result& r) {
        return r.baudrate == e.baudrate && mbusContext_SameSecondary(r.address, e.address);
      },
      &append);
  s->scanSecondary[at] = e;
  if (append) s->scanSecondaryCount++;
  write_json_file_with_lock(ctx);
  pthread_mutex_unlock(&ctx->mutex);
  return 1;
}

// The caller must hold the context mutex. The entry is copied into the store, which then owns its
// frames. The frames of a replaced entry are freed first, whether it matched the meter or was only
// the oldest.
void mbus_context_store_probe_locked(mbus_context* ctx, const mbus_probe_result* entry) {
  mbus_result_store* s = ctx->results;
  bool append;
  int at = mbusContext_InsertAt(
      s->probe, s->probeCount, MBUS_PROBE_RESULTS,
      [&](const mbus_probe_result& r) {
        if (r.baudrate != entry->baudrate || r.secondary != entry->secondary) return false;
        return entry->secondary ? mbusContext_SameSecondary(r.address.secondary, entry->address.secondary)
                                : r.address.primary == entry->address.primary;
      },
      &append);
  if (!append) mbusContext_FreeProbe(&s->probe[at]);
  s->probe[at] = *entry;
  if (append) s->probeCount++;
  write_json_file_with_lock(ctx);
}

// Removes earlier probes of one meter at one baudrate and rewrites the file only when something
// was removed. Answers 0 only when the mutex could not be taken.
int remove_previous_matching_probe(mbus_context* ctx, long baudrate, int secondary, const char* address) {
  if (pthread_mutex_lock(&ctx->mutex) != 0) {
    TVLOG_ERROR("Unable to lock mutex");
    return 0;
  }
  mbus_result_store* s = ctx->results;
  int removed = mbusContext_RemoveIf(
      s->probe, &s->probeCount,
      [&](const mbus_probe_result& p) { return mbusContext_ProbeMatches(p, baudrate, secondary, address); },
      [](mbus_probe_result& p) { mbusContext_FreeProbe(&p); });
  if (removed) write_json_file_with_lock(ctx);
  pthread_mutex_unlock(&ctx->mutex);
  return 1;
}

// Removes every stored result of one meter at the run's baudrate: scan entries of its kind and its
// probe entries. Secondary or primary is decided by the address text.
int remove_previous_matching_results(mbus_context* ctx, int primaryAddress, const char* address) {
  if (pthread_mutex_lock(&ctx->mutex) != 0) {
    TVLOG_ERROR("Unable to lock mutex");
    return 0;
  }
  mbus_result_store* s = ctx->results;
  const long baudrate = ctx->state.baudrate;
  const int secondary = mbus_is_secondary_address(address);
  int removed = 0;
  if (secondary) {
    removed += mbusContext_RemoveIf(
        s->scanSecondary, &s->scanSecondaryCount,
        [&](const mbus_secondary_result& r) {
          return r.baudrate == baudrate && mbusContext_SameSecondary(r.address, address);
        },
        [](mbus_secondary_result&) {});
  } else {
    removed += mbusContext_RemoveIf(
        s->scanPrimary, &s->scanPrimaryCount,
        [&](const mbus_primary_result& r) { return r.baudrate == baudrate && r.address == primaryAddress; },
        [](mbus_primary_result&) {});
  }
  // A primary probe is matched through its number as text, so for example address 5 becomes "5"
  // and mbusContext_ProbeMatches reads it back with atoi.
  char primaryText[12];
  snprintf(primaryText, sizeof primaryText, "%d", primaryAddress);
  const char* key = secondary ? address : primaryText;
  removed += mbusContext_RemoveIf(
      s->probe, &s->probeCount,
      [&](const mbus_probe_result& p) { return mbusContext_ProbeMatches(p, baudrate, secondary, key); },
      [](mbus_probe_result& p) { mbusContext_FreeProbe(&p); });
  if (removed) write_json_file_with_lock(ctx);
  pthread_mutex_unlock(&ctx->mutex);
  return 1;
}

// Scales the line's VTIME from one timeout factor to another. For example, VTIME 10 with old
// factor 1 and new factor 3 gives 30.
int update_vtime_from_timeout_factor(mbus_handle* handle, uint8_t oldFactor, uint8_t newFactor) {
  struct termios tio {};
  if (!handle || tcgetattr(handle->fd, &tio) != 0) {
    TVLOG_ERROR("tcgetattr failed");
    return 0;
  }
  // A factor of 0 counts as 1. The division comes first, so VTIME 10 with old factor 3 gives 3 per
  // unit before scaling.
  int oldF = oldFactor ? oldFactor : 1, newF = newFactor ? newFactor : 1;
  // VTIME holds 8 bits: a product beyond that waits as long as it can instead of wrapping
  // round to a short wait; and never 0, which would not wait at all.
  int vtime = newF * (tio.c_cc[VTIME] / oldF);
  tio.c_cc[VTIME] = static_cast<cc_t>(std::clamp(vtime, 1, 255));
  if (tcsetattr(handle->fd, TCSANOW, &tio) != 0) {
    TVLOG_ERROR("tcsetattr failed");
    return 0;
  }
  return 1;
}

// VTIME as left after the baudrate is set is taken as the base for factor 1, then scaled to
// timeoutFactor. Answers 1 on success and 0 on either failure.
int set_baudrate(mbus_handle* handle, long baudrate, uint8_t timeoutFactor) {
  if (mbus_serial_set_baudrate(handle, baudrate) != 0) {
    TVLOG_ERROR("Failed to set baud rate");
    return 0;
  }
  return update_vtime_from_timeout_factor(handle, 1, timeoutFactor);
}
