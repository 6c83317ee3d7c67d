// The worker of a field-bus motor: the only code that touches the motor's line. The motor puts
// telegram instances on a question queue and posts new data; the worker sends each question on
// the serial port or over Modbus TCP, receives and checks the answer, counts the outcome in the
// instance and hands it back on an answer queue, which the motor's next update drains.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>

struct LIST;
struct GFBI_ModbusTcp;

// Not the serial port's id: the worker tells its transports apart by their ids.
constexpr uint32_t GFBI_MOTORTHREAD_STRUCTID = 0x474D5448;
constexpr int GFBI_MOTORTHREAD_WATCHDOG_S = 240;
constexpr int GFBI_MOTORTHREAD_TCP_FAIL_REPORT = 120;

struct GFBI_MotorThread {
  uint32_t StructID;
  int ComMotorIndex;
  void* Transport;  // a UART or a GFBI_ModbusTcp
  LIST* QQueue;
  LIST* AQueue;
  LIST* QQueueManuel;
  LIST* AQueueManuel;
  pthread_mutex_t StatusLock, QLock, ALock, QManuelLock, AManuelLock, ExchangeLock;
  int Verbose;
  int Status;  // 0 stopped, 1 running, 2 stop requested
  int EventGroup;
  int NewDataEvent, KillEvent;
  std::atomic<int> StopFlag;  // set by the watchdog's stop callback
};

GFBI_MotorThread* GFBI_MotorThread_Create(int status);
int GFBI_MotorThread_Destroy(GFBI_MotorThread** holder);
void* GFBI_MotorThread_GetCOM(GFBI_MotorThread* t);
int GFBI_MotorThread_SetComUnit(GFBI_MotorThread* t, void* transport);
int GFBI_MotorThread_SetModbusTcpObject(GFBI_MotorThread* t, GFBI_ModbusTcp* transport, int commotor);
int GFBI_MotorThread_GetComMotorIndex(GFBI_MotorThread* t);
int GFBI_MotorThread_ModbusTcpAddDefObject(GFBI_MotorThread* t, int index, const char* host, int port, int startAdr,
                                           int stopAdr, int adrOffset, int motor);
int GFBI_MotorThread_ModbusTcpRemoveDefObject(GFBI_MotorThread* t, int index);
int GFBI_MotorThread_ModbusTcpModifyDefObject(GFBI_MotorThread* t, int index, const char* host, int port,
                                              int startAdr, int stopAdr, int adrOffset, int motor);
int GFBI_MotorThread_ModbusTcpConnect(GFBI_MotorThread* t);
int GFBI_MotorThread_SetDebug(GFBI_MotorThread* t, int level);
int GFBI_MotorThread_AddTelegramToQQueue(GFBI_MotorThread* t, void* item);
int GFBI_MotorThread_NewDataInQQueue(GFBI_MotorThread* t);
void* GFBI_MotorThread_GetTelegramFromAQueue(GFBI_MotorThread* t, int kinds);
int GFBI_MotorThread_GetQQueueSize(GFBI_MotorThread* t);
int GFBI_MotorThread_GetAQueueSize(GFBI_MotorThread* t);
int GFBI_MotorThread_KillThread(GFBI_MotorThread* t);
int GFBI_MotorThread_EmptyAllQueues(GFBI_MotorThread* t);
int GFBI_MotorThread_GetStatus(GFBI_MotorThread* t);
int GFBI_MotorThread_IsRunning(GFBI_MotorThread* t);
void* GFBI_MotorThreadRun(void* arg);
