// The M-Bus commissioning tools as the COMMOTOR commands drive them: each operation checks its
// arguments, picks the tool context of the motor's port and starts or controls the worker.
// Result codes: 0 started/cleared/stop recorded, 1 refused while a restore runs, 2 bad
// arguments or no context, 3 a context mutex failed, 10 no M-Bus command, 11 the thread could
// not be created, 30 the context is busy.
#pragma once

#include <cstdint>

struct mbus_context;
struct mbus_tool_command;

// What the tools ask of the resource types above them; filled at start.
struct MBusToolsServices {
  int (*ComMotorGetType)(int comMotorIndex);  // -1 for an invalid index
};
void MBus_Tools_SetServices(const MBusToolsServices* services);

void MBus_Tools_Init();
void MBus_Tools_StopAll();
void MBus_Tools_WaitAllStopped();

mbus_context* MBus_Tools_FindContext(int comMotorIndex);
int MBus_Tools_Try_Start_Thread(mbus_context* ctx, const mbus_tool_command* command);

int MBus_Tools_ScanPrimary(int comMotorIndex, long baudrate, uint8_t timeoutFactor, int startAddress, int stopAddress,
                           uint8_t probeTimeoutFactor, bool probeAfter);
int MBus_Tools_ScanSecondary(int comMotorIndex, long baudrate, uint8_t timeoutFactor, int addressStartPosition,
                             const char* addressMask, uint8_t probeTimeoutFactor, bool probeAfter);
int MBus_Tools_Probe(int comMotorIndex, long baudrate, uint8_t timeoutFactor, const char* address);
int MBus_Tools_SwitchBaudrate(int comMotorIndex, long baudrate, uint8_t timeoutFactor, const char* address,
                              long newBaudrate, uint8_t probeTimeoutFactor, bool probeAfter);
int MBus_Tools_SetPrimaryAddress(int comMotorIndex, long baudrate, uint8_t timeoutFactor, const char* address,
                                 int newAddress, uint8_t probeTimeoutFactor, bool probeAfter);
int MBus_Tools_Clear_Result(int comMotorIndex);
int MBus_Tools_Stop(int comMotorIndex);

// The M-Bus texts of a COMMOTOR command: 1 when cmd is one of them (it is logged and carried
// out, *code gets the operation's result code), 0 when it is none (the caller answers 10).
int MBus_Tools_Command(int comMotorIndex, const char* cmd, int* code);
