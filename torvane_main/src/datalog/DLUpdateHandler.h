// The update side of the data log: one queue that every producer fills without waiting for SQL,
// and one thread that carries the items out on connection 3 (value batches, binding events and
// log extracts for the log views' mails).
#pragma once

#include <cstdint>
#include <ctime>

#include "DLDBHandler.h"

constexpr int DLUPDATE_QUEUE_FULL = 600;     // value batches are refused above this many items
constexpr int DLUPDATE_QUEUE_RESUME = 300;   // ... until the queue is down to this many
constexpr int DLUPDATE_MAIL_IDS = 100;
constexpr int DLUPDATE_MAIL_RECIPIENTS = 100;
constexpr int DLUPDATE_SUBJECT_MAX = 200;

enum : uint8_t { DLQUEUE_BINDING = 1, DLQUEUE_VALUES = 2, DLQUEUE_LOGMAIL = 3 };
enum : uint8_t { DLBINDING_ADD = 1, DLBINDING_REMOVE = 2 };

struct DataLogBindingItem {
  uint8_t kind;  // DLQUEUE_BINDING
  uint8_t action;
  uint16_t id;
  uint16_t bindingKind;
  uint32_t interval;
  int32_t offset;
};

struct DataLogValuesItem {
  uint8_t kind;  // DLQUEUE_VALUES
  int32_t epoch;
  uint32_t count;
  DataLogValue* values;  // owned by the item
};

// What a log view asks of the data log; the log view allocates, fills and finally frees it.
struct LogMailRequest {
  uint8_t kind;  // set to DLQUEUE_LOGMAIL when queued
  // The log view's own fields; the data log neither reads nor writes them.
  int32_t logViewIndex;
  char* recipients[DLUPDATE_MAIL_RECIPIENTS];
  int32_t recipientCount;
  uint16_t ids[DLUPDATE_MAIL_IDS];
  int32_t idCount;
  int32_t startEpoch, endEpoch;
  int32_t lastEpoch;  // output: the epoch of the last row rendered, or the end
  char* subject;      // input: a strftime template; output: the rendered subject
  int32_t subjectSize;
  char* body;
  int32_t bodySize;
  char* csv_attachment;  // may be absent
  int32_t csvSize;
  uint8_t hasRows;
  int32_t status;  // 0 pending, 1 done, -1 failed
};

int DLUpdateHandler_Init(char* busy);
int DLUpdateHandler_Stop();
int DLUpdateHandler_Destroy();
void* DLUpdateHandler_MotorThread(void* arg);
int DLUpdateHandler_SetConnection(int connection);    // -1 while running
int DLUpdateHandler_SetPollInterval(int microseconds);  // -1 below 5000
bool DLUpdateHandler_IsRunning();

// Producers (any thread).
int DLUpdateHandler_AddLogBinding(int id, int kind, unsigned interval, unsigned offset);
int DLUpdateHandler_RemoveLogBinding(int id);
int DLUpdateHandler_AddValues(int epoch, unsigned count, DataLogValue* values, bool copy);
int DLUpdateHandler_AddNoValues(int epoch);
int dlupdatehandler_isUpdateQueueFilled();
int DLUpdateHandler_QueueLength();

// Log views.
int DLUpdateHandler_RequestLogMail(LogMailRequest* r);
LogMailRequest* DLUpdateHandler_GetLogMailResult();
void DLUpdateHandler_FreeLogMailResult();

// Carries out one queue item on the calling thread (the thread's loop body; tests drive it).
// 0 when the queue was empty.
int DLUpdateHandler_ProcessOne();
