// The Modbus slave service: the RTU and TCP slave threads, each with its own engine context, and
// the hand-over of every register access from a slave thread to the application motor. The
// settings row of MODBUSSLAVE lives here so that every module below the resource types can ask
// whether the slave holds its serial port; the resource type (resources/ModbusSlave) keeps it.
#pragma once

#include <cstdint>

struct modbus_context;

constexpr uint32_t MODBUSSLAVE_STRUCT_ID = 0x4d42536c;
constexpr uint32_t FUNCTIONDATA_STRUCT_ID = 0x4d42666e;

// The MODBUSSLAVE settings row (one slot, index 1).
struct ModbusSlaveRow {
  uint32_t StructID;
  int32_t Active;
  int32_t RtuActive;
  int32_t RtuDevice;
  int32_t RtuBaud;
  int32_t RtuParity;
  int32_t RtuDataBits;
  int32_t RtuStopBits;
  int32_t RtuSlaveId;
  int32_t RtuRespTimeout;
  int32_t RtuVerboseBufferSettings;
  int32_t TcpActive;
  int32_t TcpPort;
  int32_t TcpSlaveId;
  int32_t TcpRespTimeout;
  int32_t TcpVerboseBufferSettings;
  int32_t AccessLevel;
  int32_t Flags;
};
// The row, or null while the slot is free.
extern ModbusSlaveRow* ModbusSlave_Row;

// One Modbus access handed from a slave thread to the application motor. It lives on the slave
// thread's stack; only a request id travels over the socket.
struct FunctionData {
  uint32_t StructID;
  int32_t Function;
  int32_t Address;
  int32_t Count;
  const uint8_t* WriteData;  // codes 5, 6: the two value bytes; 15, 16: the data bytes
  uint8_t* ReadBuffer;       // reads: where the coil bits or register bytes go in the response
  int32_t Result;            // 1 done, 0 failed or not served
};

// What the service needs of the higher modules, filled at start by the resource types.
struct ModbusSlaveHooks {
  // kind 1 registers, 0 coils: 1 done, 0 failed.
  int (*ReadData)(int kind, int address, int count, uint8_t* out);
  int (*WriteData)(int kind, const uint8_t* data, int address, int count);
  // Takes the RTU slave's port from the field-bus motor that owns it: 0, or -1 when it cannot be stopped.
  int (*ReleaseRtuPort)();
};
void ModbusSlave_SetHooks(const ModbusSlaveHooks* hooks);

// Application motor: a request of type 13.
int ModbusSlave_DataRequest(uint8_t* request, uint32_t length, uint32_t type);
// The application motor's event for a pending access, given at its start (-1: accesses go over
// the bank socket as requests of type 13).
void ModbusSlave_SetMotorEvent(int event);
// Application motor, on that event: performs the access under way, if any.
int ModbusSlave_ServeAccess();
// The register-access callback of the slave threads (runs in the slave thread).
int modbusSlave_SendParamRequest(int function, const uint8_t* writeData, uint16_t address, int count, uint8_t* readData,
                                 int timeout);
// Runs one access against the map (application motor): the access's result.
int modbusSlave_ExecuteFunction(FunctionData* fd);

int modbusSlave_RtuSlaveRun(int slaveId, const char* device, int baud, char parity, int dataBits, int stopBits,
                            int respTimeout);
int modbusSlave_TcpSlaveRun(int port, int slaveId, int respTimeout);
int ModbusSlave_StopRtuSlaveThread(int ignored);
int ModbusSlave_StopTcpSlaveThread(int ignored);
int ModbusSlave_IsRtuSlaveRunning();
int ModbusSlave_IsTcpSlaveRunning();
int ModbusSlave_IsRunning();
int ModbusSlave_IsEnabled();
int ModbusSlave_GetRtuTimeout();
int ModbusSlave_GetTcpTimeout();
int ModbusSlave_GetActive();
int ModbusSlave_GetRtuActive();
int ModbusSlave_GetTcpActive();
void ModbusSlave_SetRtuActive();
void ModbusSlave_SetTcpActive();
// A verbose setting changed: it reaches the running context at once.
void ModbusSlave_SetVerbose(int rtu, int flags);
// The context's traffic text for the verbose-buffer columns (a static buffer).
const char* ModbusSlave_VerboseText(int rtu, int settings);

// Local address the TCP listener binds to: "" (any, the default) or a dotted IPv4 address. The
// environment variable TORVANE_MODBUS_BIND gives it at start.
void ModbusSlave_SetTcpBindAddress(const char* address);
// The port the TCP listener really listens on (for a configured port 0 in tests), 0 when none.
int ModbusSlave_GetTcpListenPort();

// At most this many TCP clients are served; a client idle this long is dropped.
constexpr int MODBUSSLAVE_TCP_MAX_CLIENTS = 32;
constexpr int MODBUSSLAVE_TCP_IDLE_SECONDS = 60;
// Response time-outs are kept below the watchdog period of the slave threads.
constexpr int MODBUSSLAVE_WATCHDOG_SECONDS = 240;
constexpr int MODBUSSLAVE_MAX_RESP_TIMEOUT = 200;
