// The M-Bus tool commands: argument checks, the choice of context and the start, clear and stop
// of the worker. They run on the application-motor thread and take only the context's mutex;
// none of them waits for a tool thread.
#include "MBus_Tools.h"

#include <cstdio>
#include <cstring>

#include "Log.h"
#include "ParBankModules.h"
#include "mbus_context.h"

namespace {

// Services table given by MBus_Tools_SetServices; only the pointer is kept, so the table must stay
// valid while commands run. While it is null every motor type reads as -1 and every context lookup
// fails.
const MBusToolsServices* mbusTools_Services = nullptr;

// Gives -1, the value of an invalid index, when no services or no type callback are set. This
// keeps the caller's "unsupported type" path as the single failure route.
int mbusTools_ComMotorType(int index) {
  return mbusTools_Services && mbusTools_Services->ComMotorGetType ? mbusTools_Services->ComMotorGetType(index) : -1;
}

// MBus_Tools_FindContext already logs the type that was refused; this adds a second, short line.
// Callers turn a null into result code 2.
mbus_context* mbusTools_Context(int index) {
  mbus_context* ctx = MBus_Tools_FindContext(index);
  if (!ctx) TVLOG_ERROR("Missing context");
  return ctx;
}

// Accepts 1 to 16 characters, and counts a null text as length 0, so null is refused. Both a
// primary address such as "5" and a full 16-character secondary address pass.
bool mbusTools_AddressLengthOk(const char* address) {
  size_t n = address ? strlen(address) : 0;
  return n >= 1 && n <= 16;
}

// The command is zeroed first, so argument members a tool does not fill, and the tails of its
// strings, are zero. The baudrate is narrowed to int32_t here.
mbus_tool_command mbusTools_Command(int command, int index, long baudrate, uint8_t timeoutFactor) {
  mbus_tool_command c;
  memset(&c, 0, sizeof c);
  c.command = command;
  c.comMotorIndex = index;
  c.baudrate = static_cast<int32_t>(baudrate);
  c.timeoutFactor = timeoutFactor;
  return c;
}

}  // namespace

void MBus_Tools_SetServices(const MBusToolsServices* services) { mbusTools_Services = services; }

// Writes each context's result file from its current store, so both files exist before any command
// is accepted.
void MBus_Tools_Init() {
  // Before any tool thread exists: no mutex needed.
  write_json_file_with_lock(mbus_context_get('1'));
  write_json_file_with_lock(mbus_context_get('2'));
}

// Only requests the stops and does not wait for them. A caller that must know the workers have
// ended follows with MBus_Tools_WaitAllStopped. The return values, 3 on a mutex failure, are
// dropped.
void MBus_Tools_StopAll() {
  mbus_context_stop(mbus_context_get('1'));
  mbus_context_stop(mbus_context_get('2'));
}

// Blocks until both contexts are idle, checking each one about once a second and context 1 first.
// A mutex failure ends the wait for that context early.
void MBus_Tools_WaitAllStopped() {
  mbus_context_wait_until_stopped(mbus_context_get('1'));
  mbus_context_wait_until_stopped(mbus_context_get('2'));
}

// Motor type 1 selects context '1' and type 2 selects context '2'. Any other type, including the
// -1 of an invalid index or of missing services, gives null.
mbus_context* MBus_Tools_FindContext(int comMotorIndex) {
  int type = mbusTools_ComMotorType(comMotorIndex);
  if (type == 1) return mbus_context_get('1');
  if (type == 2) return mbus_context_get('2');
  TVLOG_ERROR("M-Bus on COMMOTOR(%d) of type %d is not supported", comMotorIndex, type);
  return nullptr;
}

// The restore check comes before the context's own busy and mutex checks, so a restore answers 1
// even when the context is busy. A module without IsRestoreActive counts as not restoring.
int MBus_Tools_Try_Start_Thread(mbus_context* ctx, const mbus_tool_command* command) {
  const ParBankModules& m = ParBank_GetModules();
  if (m.IsRestoreActive && m.IsRestoreActive()) {
    TVLOG_ERROR("Cannot start while system is restoring");
    return 1;
  }
  return mbus_context_try_start_thread(ctx, command);
}

// Both addresses must lie in 0..250 with start not after stop. For example 0,250 and 7,7 pass,
// while 10,5 or 0,251 give 2 before the context is looked up.
int MBus_Tools_ScanPrimary(int comMotorIndex, long baudrate, uint8_t timeoutFactor, int startAddress, int stopAddress,
                           uint8_t probeTimeoutFactor, bool probeAfter) {
  if (startAddress < 0 || startAddress > 250 || stopAddress < 0 || stopAddress > 250 || startAddress > stopAddress) {
    TVLOG_ERROR("Unexpected start (%d) or stop (%d) address, needs to be in range [0, 250]", startAddress, stopAddress);
    return 2;
  }
  mbus_context* ctx = mbusTools_Context(comMotorIndex);
  if (!ctx) return 2;
  mbus_tool_command c = mbusTools_Command(0, comMotorIndex, baudrate, timeoutFactor);
  c.args.scanPrimary.startAddress = startAddress;
  c.args.scanPrimary.stopAddress = stopAddress;
  c.args.scanPrimary.probeTimeoutFactor = probeTimeoutFactor;
  c.args.scanPrimary.probeAfter = probeAfter;
  return MBus_Tools_Try_Start_Thread(ctx, &c);
}

// The mask must be exactly 16 characters, so copying 17 bytes takes the mask and its terminator.
// addressStartPosition is passed through unchecked.
int MBus_Tools_ScanSecondary(int comMotorIndex, long baudrate, uint8_t timeoutFactor, int addressStartPosition,
                             const char* addressMask, uint8_t probeTimeoutFactor, bool probeAfter) {
  if (!addressMask || strlen(addressMask) != 16) {
    TVLOG_ERROR("Address mask needs to be exactly 16 characters");
    return 2;
  }
  mbus_context* ctx = mbusTools_Context(comMotorIndex);
  if (!ctx) return 2;
  mbus_tool_command c = mbusTools_Command(1, comMotorIndex, baudrate, timeoutFactor);
  c.args.scanSecondary.addressStartPosition = addressStartPosition;
  memcpy(c.args.scanSecondary.addressMask, addressMask, 17);
  c.args.scanSecondary.probeTimeoutFactor = probeTimeoutFactor;
  c.args.scanSecondary.probeAfter = probeAfter;
  return MBus_Tools_Try_Start_Thread(ctx, &c);
}

// The address is copied with its terminator. Its length of 1..16 characters is checked above, and
// mbusTools_AddressLengthOk also refuses a null address before the strlen here.
int MBus_Tools_Probe(int comMotorIndex, long baudrate, uint8_t timeoutFactor, const char* address) {
  if (!mbusTools_AddressLengthOk(address)) {
    TVLOG_ERROR("Unexpected address length");
    return 2;
  }
  mbus_context* ctx = mbusTools_Context(comMotorIndex);
  if (!ctx) return 2;
  mbus_tool_command c = mbusTools_Command(2, comMotorIndex, baudrate, timeoutFactor);
  memcpy(c.args.probe.address, address, strlen(address) + 1);
  return MBus_Tools_Try_Start_Thread(ctx, &c);
}

// Only the address is checked here; the new baudrate and the factors reach the worker as given.
int MBus_Tools_SwitchBaudrate(int comMotorIndex, long baudrate, uint8_t timeoutFactor, const char* address,
                              long newBaudrate, uint8_t probeTimeoutFactor, bool probeAfter) {
  if (!mbusTools_AddressLengthOk(address)) {
    TVLOG_ERROR("Unexpected address length");
    return 2;
  }
  mbus_context* ctx = mbusTools_Context(comMotorIndex);
  if (!ctx) return 2;
  mbus_tool_command c = mbusTools_Command(3, comMotorIndex, baudrate, timeoutFactor);
  memcpy(c.args.switchBaudrate.address, address, strlen(address) + 1);
  c.args.switchBaudrate.newBaudrate = static_cast<int32_t>(newBaudrate);
  c.args.switchBaudrate.probeTimeoutFactor = probeTimeoutFactor;
  c.args.switchBaudrate.probeAfter = probeAfter;
  return MBus_Tools_Try_Start_Thread(ctx, &c);
}

int MBus_Tools_SetPrimaryAddress(int comMotorIndex, long baudrate, uint8_t timeoutFactor, const char* address,
                                 int newAddress, uint8_t probeTimeoutFactor, bool probeAfter) {
  // The new address must be a primary address below the network layer address 253. For example,
  // 253, 254 and 255 are refused with 2 before the old address is looked at.
  if (!mbus_is_primary_address(newAddress) || newAddress >= MBUS_ADDRESS_NETWORK_LAYER) {
    TVLOG_ERROR("Unexpected new address %d", newAddress);
    return 2;
  }
  if (!mbusTools_AddressLengthOk(address)) {
    TVLOG_ERROR("Unexpected old address length");
    return 2;
  }
  mbus_context* ctx = mbusTools_Context(comMotorIndex);
  if (!ctx) return 2;
  mbus_tool_command c = mbusTools_Command(4, comMotorIndex, baudrate, timeoutFactor);
  memcpy(c.args.setPrimaryAddress.oldAddress, address, strlen(address) + 1);
  c.args.setPrimaryAddress.newAddress = newAddress;
  c.args.setPrimaryAddress.probeTimeoutFactor = probeTimeoutFactor;
  c.args.setPrimaryAddress.probeAfter = probeAfter;
  return MBus_Tools_Try_Start_Thread(ctx, &c);
}

// The 1 asks for a clear only while idle: a running context answers 30 and keeps its results.
int MBus_Tools_Clear_Result(int comMotorIndex) {
  mbus_context* ctx = mbusTools_Context(comMotorIndex);
  if (!ctx) return 2;
  return clear_and_write_result(ctx, 1);
}

// Answers 0 whenever the mutex could be taken, even if nothing was running.
int MBus_Tools_Stop(int comMotorIndex) {
  mbus_context* ctx = mbusTools_Context(comMotorIndex);
  if (!ctx) return 2;
  return mbus_context_stop(ctx);
}

// Each pattern ends in %c, so text after the last field makes sscanf return one more than expected
// and the pattern does not match. For example, "MBusScanPrimary=2400,1,0,250,1,0" gives 6, but
// "...,0x" gives 7 and falls through. Only the first matching pattern runs.
int MBus_Tools_Command(int i, const char* cmd, int* code) {
  long baudrate, newBaudrate;
  unsigned char tf, ptf;
  int a, b, after;
  char text[17];
  char extra;
  // A null text or result pointer answers "not an M-Bus command" and leaves *code untouched.
  if (!cmd || !code) return 0;
  if (sscanf(cmd, "MBusScanPrimary=%ld,%hhu,%d,%d,%hhu,%d%c", &baudrate, &tf, &a, &b, &ptf, &after, &extra) == 6) {
    TVLOG_INFO("Scanning for primary M-Bus devices (baudrate=%ld, timeoutFactor=%hhu, startAddress=%d, "
               "stopAddress=%d, probeTimeoutFactor=%hhu, probeAfter=%d)",
               baudrate, tf, a, b, ptf, after);
    *code = MBus_Tools_ScanPrimary(i, baudrate, tf, a, b, ptf, after != 0);
    return 1;
  }
  // %16[^,] reads at most 16 non-comma characters. A 17-character mask stops the match at the
  // comma that is expected next, so the text is not taken as this command. A shorter mask does
  // match and is refused here with code 2.
  if (sscanf(cmd, "MBusScanSecondary=%ld,%hhu,%d,%16[^,],%hhu,%d%c", &baudrate, &tf, &a, text, &ptf, &after,
             &extra) == 6) {
    if (strlen(text) != 16) {
      *code = 2;
      return 1;
    }
    TVLOG_INFO("Scanning for M-Bus secondary devices (baudrate=%ld, timeoutFactor=%hhu, addressStartPosition=%d, "
               "addressMask=%s, probeTimeoutFactor=%hhu, probeAfter=%d)",
               baudrate, tf, a, text, ptf, after);
    *code = MBus_Tools_ScanSecondary(i, baudrate, tf, a, text, ptf, after != 0);
    return 1;
  }
  // %16s reads up to 16 characters without white space. For example, "MBusProbe=2400,1,5 x" fills
  // extra, gives 4 and does not match.
  if (sscanf(cmd, "MBusProbe=%ld,%hhu,%16s%c", &baudrate, &tf, text, &extra) == 3) {
    TVLOG_INFO("Probing M-Bus device (baudrate=%ld, timeoutFactor=%hhu, address=%s)", baudrate, tf, text);
    *code = MBus_Tools_Probe(i, baudrate, tf, text);
    return 1;
  }
  if (sscanf(cmd, "MBusSwitchBaudrate=%ld,%hhu,%16[^,],%ld,%hhu,%d%c", &baudrate, &tf, text, &newBaudrate, &ptf,
             &after, &extra) == 6) {
    TVLOG_INFO("Switching baudrate for M-Bus device (baudrate=%ld, timeoutFactor=%hhu, address=%s, newBaudrate=%ld, "
               "probeTimeoutFactor=%hhu, probeAfter=%d)",
               baudrate, tf, text, newBaudrate, ptf, after);
    *code = MBus_Tools_SwitchBaudrate(i, baudrate, tf, text, newBaudrate, ptf, after != 0);
    return 1;
  }
  if (sscanf(cmd, "MBusSetPrimaryAddress=%ld,%hhu,%16[^,],%d,%hhu,%d%c", &baudrate, &tf, text, &a, &ptf, &after,
             &extra) == 6) {
    TVLOG_INFO("Setting primary address for M-Bus device (baudrate=%ld, timeoutFactor=%hhu, address=%s, "
               "newAddress=%d, probeTimeoutFactor=%hhu, probeAfter=%d)",
               baudrate, tf, text, a, ptf, after);
    *code = MBus_Tools_SetPrimaryAddress(i, baudrate, tf, text, a, ptf, after != 0);
    return 1;
  }
  // These two commands take no arguments and must match exactly.
  if (strcmp(cmd, "MBusClearResult") == 0) {
    TVLOG_INFO("Clearing M-Bus result");
    *code = MBus_Tools_Clear_Result(i);
    return 1;
  }
  if (strcmp(cmd, "MBusStop") == 0) {
    TVLOG_INFO("Stopping ongoing M-Bus commands");
    *code = MBus_Tools_Stop(i);
    return 1;
  }
  // No pattern matched; the caller answers 10.
  return 0;
}
