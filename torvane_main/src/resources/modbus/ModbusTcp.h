// Modbus TCP connections (MODBUSTCP): one row per Modbus TCP server that field-bus devices are
// reached through, with its address, port, the range of slave addresses it serves, the offset
// added to them on the wire and the communication motor that uses it (the static Modbus TCP
// motor 4, or a dynamic motor 50 + the row's index of its own).
//
// Requests never touch the network: they mark the row, and the update thread "modbus_tcp_upd"
// adds, changes and removes the socket definitions in the field-bus engine and connects them.
// A socket the engine loses is reported back (ModbusTcp_SetReconnectStatus) and reconnected no
// earlier than two seconds later, again and again while the row stays active.
#pragma once

#include <cstdint>

#include "PBReqPutParser.h"

struct ResourceTypeDesc;

constexpr uint32_t MODBUSTCP_STRUCT_ID = 0x494f5574;
constexpr int MODBUSTCP_CAPACITY = 50;
constexpr int MODBUSTCP_IDENTIFIER_MAX = 32;
constexpr int MODBUSTCP_IP_MAX = 255;
constexpr int MODBUSTCP_STATIC_MOTOR = 4;
constexpr int MODBUSTCP_DYNAMIC_MOTOR_BASE = 50;

// Work bits of Status.
enum : int32_t {
  MODBUSTCP_STATUS_CHANGE = 1,       // the socket definition must be changed
  MODBUSTCP_STATUS_ACTIVATE = 2,     // activation asked for, or the definition is being (re)made
  MODBUSTCP_STATUS_REMOVING = 4,     // the row goes; hidden from reads, its slot counts as free
  MODBUSTCP_STATUS_DEACTIVATE = 8,   // deactivation asked for
  MODBUSTCP_STATUS_RECONNECT = 16,   // a reconnect is due now
  MODBUSTCP_STATUS_WAITING = 32,     // a reconnect waits for its deadline
};

// Column ids.
enum : int {
  MODBUSTCP_COL_I = 1, MODBUSTCP_COL_MAXINDEX, MODBUSTCP_COL_IDENTIFIER, MODBUSTCP_COL_NAME, MODBUSTCP_COL_NAME_ALL,
  MODBUSTCP_COL_MOTOR, MODBUSTCP_COL_MOTORSTATUS, MODBUSTCP_COL_ACTIVE, MODBUSTCP_COL_STATUS, MODBUSTCP_COL_IP,
  MODBUSTCP_COL_PORT, MODBUSTCP_COL_STARTADR, MODBUSTCP_COL_STOPADR, MODBUSTCP_COL_ADROFFSET,
  MODBUSTCP_COL_THREADSTATUS, MODBUSTCP_COL_CMD, MODBUSTCP_COL_ACCESSLEVEL, MODBUSTCP_COL_WACCESS, MODBUSTCP_COL_CNT,
  MODBUSTCP_COL_VERBOSEFLAGS, MODBUSTCP_COL_FLAGS,
};

struct ModbusTcp {
  uint32_t StructID;
  char Identifier[MODBUSTCP_IDENTIFIER_MAX + 1];
  int32_t Active;
  int32_t PendingChange;  // the socket definition must still be added or removed to match Active
  int32_t Motor;
  int32_t MotorStatus;  // 1 while the motor object of Motor has still to be looked up
  char IP[MODBUSTCP_IP_MAX + 1];
  int32_t Port;
  int32_t StartAdr;
  int32_t StopAdr;
  int32_t AdrOffset;
  int32_t Status;
  int32_t Disconnected;
  int32_t ReconnectDeadline;  // monotonic seconds; 0 = none
  int32_t FailedConnects;     // the update thread's own
  void* MotorObject;          // not owned
  int32_t AccessLevel;
  int32_t VerboseFlags;
  int32_t Flags;
};

extern const ColumnDef ModbusTcp_Columns[];
extern const ResourceTypeDesc ModbusTcp_Type;

int ModbusTcp_GetResourceType();
int ModbusTcp_IndexStatus(int index);

// Once a second on the application motor: binds motor objects and wakes the thread while any row
// has work.
void ModbusTcp_UpdateStatus();
// From the engine's motor threads when a socket broke.
void ModbusTcp_SetReconnectStatus(int index);
int ModbusTcp_IsUpdateThreadRunning();
// The argument is ignored (the watchdog's stop callback passes one).
int ModbusTcp_StopUpdateThread(void* ignored);
int ModbusTcp_StopUpdateThread();
int ModbusTcp_CancelStopUpdateThread();

int ModbusTcp_CreateDynamicTcpMotor(int index);
int ModbusTcp_SetActive(int index, int value);
int ModbusTcp_New(int motor, unsigned access, PutRequestItem* item, const char* identifier);
int ModbusTcp_Destroy(int index);

// Test seams: what the update thread asks of the outside world. The real ones are the field-bus
// engine and a detached thread; a null member or record restores them. The thread's clock is the
// time utilities' monotonic clock.
struct ModbusTcpDeps {
  int (*AddDef)(void* motor, int index, const char* ip, int port, int startAdr, int stopAdr, int adrOffset,
                int motorIndex) = nullptr;
  int (*ModifyDef)(void* motor, int index, const char* ip, int port, int startAdr, int stopAdr, int adrOffset,
                   int motorIndex) = nullptr;
  int (*RemoveDef)(void* motor, int index) = nullptr;
  int (*ConnectId)(int index) = nullptr;
  int (*DefMotor)(int index) = nullptr;                 // the motor of the definition at the index, 0 for none
  int (*StartThread)(void* (*entry)(void*)) = nullptr;  // 0 when started, else the error number
};
void ModbusTcp_SetDeps(const ModbusTcpDeps* deps);

// One pass of the update thread over every row at the current time, as the thread runs
// it after a wake-up; true when a step asked for the pause of a second.
bool ModbusTcp_RunUpdatePass();
// The record in a slot, also one being removed; null for an empty slot. For tests and upkeep.
const ModbusTcp* ModbusTcp_Peek(int index);
// Test seam for a program whose engine starts no real thread: frees every record and forgets
// the thread that the engine pretended to start.
void ModbusTcp_ResetForTest();
