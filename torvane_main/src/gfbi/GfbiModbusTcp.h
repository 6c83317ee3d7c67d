// Modbus TCP as a field-bus transport: serial questions (address, PDU, checksum) go out as
// Modbus TCP requests on the connection that serves the address, and answers come back in
// serial form. Connections are socket definitions in one table (indices 1..50) shared by every
// Modbus TCP motor; each motor has its own transport object for the buffers of one exchange.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

struct GFBI_Socket;

constexpr uint32_t GFBI_MODBUSTCP_STRUCTID = 0x42364287;
constexpr int GFBI_MODBUSTCP_SOCKETS = 50;
constexpr int GFBI_MODBUSTCP_COMMOTORS = 100;
constexpr int GFBI_MODBUSTCP_STATIC_MOTOR = 4;
constexpr int GFBI_MODBUSTCP_REQUEST_SIZE = 1031;
constexpr int GFBI_MODBUSTCP_ANSWER_SIZE = 265;
constexpr int GFBI_MODBUSTCP_SEND_FAILED = -100;

struct SocketDef {
  int Index;
  int StartAdr, StopAdr, AdrOffset;
  int Connected;
  int Motor;
  pthread_mutex_t Lock;
  GFBI_Socket* Socket;
};

struct GFBI_ModbusTcp {
  uint32_t StructID;
  SocketDef* socketDef;
  uint8_t Request[GFBI_MODBUSTCP_REQUEST_SIZE];
  uint8_t Answer[GFBI_MODBUSTCP_ANSWER_SIZE];
  pthread_mutex_t AnswerLock, RequestLock;
  int RequestLength;
  int AnswerLength;
  uint16_t TransactionId;
  int Debug;
};

void GFBI_ModbusTcp_InitSocketArray();
int GFBI_ModbusTcp_AddSocketDef(GFBI_ModbusTcp* t, int index, const char* host, int port, int startAdr, int stopAdr,
                                int adrOffset, int motor);
int GFBI_ModbusTcp_RemoveSocketDef(GFBI_ModbusTcp* t, int index);
int GFBI_ModbusTcp_ModifySocketDef(GFBI_ModbusTcp* t, int index, const char* host, int port, int startAdr,
                                   int stopAdr, int adrOffset, int motor);
int GFBI_ModbusTcp_Connect_ID(int index);
int GFBI_ModbusTcp_Disconnect_ID(int index);
int GFBI_ModbusTcp_DisconnectAll();
// The Motor of definition i, 0 for an empty slot or a bad index.
int GFBI_ModbusTcp_DefMotor(int index);
int GFBI_ModbusTcp_GetConnState(int commotor);
int GFBI_ModbusTcp_DebugSocket(int level);

GFBI_ModbusTcp* GFBI_ModbusTcp_Create();
int GFBI_ModbusTcp_Destroy(GFBI_ModbusTcp** holder);
int GFBI_ModbusTcp_IsValid(const void* object);
int GFBI_ModbusTcp_SetDebug(GFBI_ModbusTcp* t, int level);
int GFBI_ModbusTcp_GetSocketData(GFBI_ModbusTcp* t, int address, int commotor);
void GFBI_ModbusTcp_Unlock_SocketDef(GFBI_ModbusTcp* t);
int GFBI_ModbusTcp_Connect(GFBI_ModbusTcp* t);
int GFBI_ModbusTcp_FlushReceiveBuffer(GFBI_ModbusTcp* t);
int GFBI_ModbusTcp_Send(GFBI_ModbusTcp* t, const uint8_t* question, int length, const char* name,
                        const timespec* timeout, int commotor);
int GFBI_ModbusTcp_Receive(int* identity, GFBI_ModbusTcp* t, uint8_t* answer, int size, const char* name,
                           timespec* timeout, int commotor);
int GFBI_ModbusTcp_SetBufferData(GFBI_ModbusTcp* t, const uint8_t* question, int length, const char* name, int commotor);
int GFBI_ModbusTcp_GetBufferData(GFBI_ModbusTcp* t, uint8_t* answer, int length, const char* name, int commotor);
void GFBI_ModbusTcp_SocketPrint(GFBI_ModbusTcp* t);

// The connection resource's request to reconnect a definition whose connection was lost; it
// installs it at start.
void GFBI_ModbusTcp_SetReconnectHook(void (*hook)(int index));
// Presets the next transaction id. The id is the transport's own running count, not something it
// asks a neighbour for, so a test that must see it wrap from 65535 to 0 sets it here.
void GFBI_ModbusTcp_SetTransactionCounter(uint16_t next);
