/*
 * Starts and stops the data log's two sides, chosen by mask bit 0 (update) and bit 1 (socket).
 * Start first initializes each chosen side with the shared busy flag and only then creates the
 * threads. Any failure undoes what was already done, so after a -1 no chosen side is left
 * initialized or running. Stop runs in the reverse order, socket side before update side, and
 * always joins a thread before destroying its side.
 */
#include "DataLog.h"

#include <pthread.h>

#include "DLCgiHandler.h"
#include "DLUpdateHandler.h"
#include "Log.h"
#include "ThreadAttr.h"

namespace {

// Written by the update thread, polled by the socket thread.
char datalog_Busy = 0;
// The sides set up by the last successful start. Every failure path resets it to 0, so a later
// datalog_Stop then touches nothing.
int datalog_Mask = 0;
pthread_t datalog_UpdateThread;
pthread_t datalog_SocketThread;
// These flags let the stop helpers run twice or for a thread that never started. Each helper joins
// only a thread that was really created.
bool datalog_UpdateStarted = false;
bool datalog_SocketStarted = false;

void datalog_StopUpdate() {
  if (datalog_UpdateStarted) {
    DLUpdateHandler_Stop();
    pthread_join(datalog_UpdateThread, nullptr);
    datalog_UpdateStarted = false;
  }
}

void datalog_StopSocket() {
  if (datalog_SocketStarted) {
    DLCgiHandler_Stop();
    pthread_join(datalog_SocketThread, nullptr);
    datalog_SocketStarted = false;
  }
}

}  // namespace

int datalog_Start(int mask, int updatePriority, int socketPriority) {
  datalog_Busy = 0;
  datalog_Mask = mask;
  if ((mask & 1) && DLUpdateHandler_Init(&datalog_Busy) != 0) {
    datalog_Mask = 0;
    return -1;
  }
  if ((mask & 2) && DLCgiHandler_Init(&datalog_Busy) != 0) {
    if (mask & 1) DLUpdateHandler_Destroy();
    datalog_Mask = 0;
    return -1;
  }
  bool failed = false;
  if (mask & 1) {
    failed = Thread_Create(&datalog_UpdateThread, updatePriority, false, DLUpdateHandler_MotorThread, nullptr) != 0;
    datalog_UpdateStarted = !failed;
  }
  // The socket thread is created only when the update thread, if it was asked for, came up.
  if (!failed && (mask & 2)) {
    failed = Thread_Create(&datalog_SocketThread, socketPriority, false, DLCgiHandler_MotorThread, nullptr) != 0;
    datalog_SocketStarted = !failed;
  }
  if (failed) {
    TVLOG_ERROR("failed to start the data log threads");
    // The update thread that may already run is stopped before its side is torn down.
    datalog_StopSocket();
    datalog_StopUpdate();
    if (mask & 2) DLCgiHandler_Destroy();
    if (mask & 1) DLUpdateHandler_Destroy();
    datalog_Mask = 0;
    return -1;
  }
  return 0;
}

int datalog_Stop() {
  int result = 0;
  // The socket side is stopped and destroyed before the update side, the reverse of the start
  // order.
  if (datalog_Mask & 2) {
    datalog_StopSocket();
    if (DLCgiHandler_Destroy() != 0) result = -1;
  }
  if (datalog_Mask & 1) {
    datalog_StopUpdate();
    if (DLUpdateHandler_Destroy() != 0) result = -1;
  }
  datalog_Mask = 0;
  return result;
}
