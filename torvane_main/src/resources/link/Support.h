// SUPPORT: the one row (index 1) of the remote-support page: the support contact (kept in the
// database only), the support case id, and the run-time state of the connectivity test and of the
// support tunnel. Its commands TEST, CONNECT and DISCONNECT only leave requests; the background
// loop takes them once a cycle (BkgLoop_SyncFromSystem, application-motor thread) and does the slow
// work on its own thread (appmotor/SupportConnection). The row is mirrored for the web interface
// in "/usr/local/www/default/support.json".
#pragma once

#include <cstdint>

#include "PBReqPutParser.h"

constexpr uint32_t SUPPORT_STRUCT_ID = 0x53555054;
constexpr int SUPPORT_CONNECTIONID_SIZE = 50;  // at most 49 characters
constexpr char SUPPORT_JSON_FILE[] = "/usr/local/www/default/support.json";

enum : int {
  SUPPORT_I = 1, SUPPORT_COMPANY, SUPPORT_NAME, SUPPORT_PHONE, SUPPORT_EMAIL, SUPPORT_URL, SUPPORT_NOTE,
  SUPPORT_FILERES, SUPPORT_FIELDSW, SUPPORT_LOGOTYPEFILENAME, SUPPORT_TESTSTATUST1, SUPPORT_TESTSTATUST2,
  SUPPORT_CANRUNTESTS, SUPPORT_CONNECTIONID, SUPPORT_CONNECTIONSTATUS, SUPPORT_CANRUNCONNECTION, SUPPORT_CMD,
};

extern const ColumnDef Support_Columns[];
struct ResourceTypeDesc;
extern const ResourceTypeDesc Support_Type;

int Support_Init();
int Support_IndexStatus(int index);  // 0 for 1, -2 otherwise

// The hand-over with the background loop (application-motor thread).
int Support_TakeTestRequest();        // 1 once after TEST
int Support_TakeConnectionRequest();  // 1 once after CONNECT, 2 once after DISCONNECT
const char* Support_GetConnectionId();
void Support_SetStatus(int t1, int t2, int connectionStatus);

// The support.json rewrite flag (set by edits and at start; taken by the background loop).
int Support_TakeJsonFileDirty();
void Support_SetJsonFileDirty();
// Writes support.json from a read of the row through the parameter-bank socket; not on the
// application-motor thread, which serves that read. 0, or -1.
int Support_WriteJsonFile();
// The row as support.json holds it, from a read reply of the row: one JSON object without blanks,
// the columns i to CanRunConnection in order. 0, or -1 for a reply that holds no row.
int Support_JsonFromReply(const char* reply, char* out, size_t size);
