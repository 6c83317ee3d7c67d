// PORTAL: up to ten portal servers that learn this unit's address. The rows hold each server, its
// port and interval; the portal update thread (net/PortalUpdate) makes the requests on its own
// slots, and the application motor copies the outcome back into the rows once a cycle.
#pragma once

#include "PBReqPutParser.h"
#include "PortalUpdate.h"

enum : int {
  PORTAL_I = 1, PORTAL_STATUS, PORTAL_LASTUPDATEEPOCH, PORTAL_LASTTRYEPOCH, PORTAL_ERRORCOUNTER, PORTAL_NAME,
  PORTAL_SERVER, PORTAL_PORT, PORTAL_TYPE, PORTAL_INTERVAL, PORTAL_DEBUG, PORTAL_ACCESSLEVEL, PORTAL_WACCESS,
  PORTAL_CNT,
};

extern const ColumnDef Portal_Columns[];
struct ResourceTypeDesc;
extern const ResourceTypeDesc Portal_Type;

int Portal_Init();  // empties the slots, hands them to the update thread and registers the type
PortalRecord* const* Portal_GetTable();
int Portal_IndexStatus(int index);  // -2 outside 1..10, 1 free, -1 damaged, 0 valid
PortalRecord* Portal_Alloc(int index);
int Portal_Free(int index);
// The row's Status and ErrorCounter for the system statistics; 0 for a row that is not valid.
double Portal_GetStatus(int index);
double Portal_GetErrorCounter(int index);
