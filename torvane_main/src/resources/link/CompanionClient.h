// COMPANIONCLIENT: the companion links this controller opens as a client towards other
// controllers, at most ten rows. A row holds where the remote listener is, the pairing material
// (this unit's key pair, the server's public key, the client id the server assigned), whether the
// link is on, and the run-time state its connection thread publishes. The records are in
// CompanionRecords.h, where the connection threads reach them.
#pragma once

#include "CompanionRecords.h"
#include "PBReqPutParser.h"

enum : int {
  COMPANIONCLIENT_I = 1, COMPANIONCLIENT_IDENTIFIER, COMPANIONCLIENT_NAME, COMPANIONCLIENT_NAME_ALL,
  COMPANIONCLIENT_ACTIVE, COMPANIONCLIENT_STATUS, COMPANIONCLIENT_CLIENTID, COMPANIONCLIENT_SERVERINFO,
  COMPANIONCLIENT_SERVERRELEASEVERSION, COMPANIONCLIENT_SERVERURL, COMPANIONCLIENT_SERVERPORT,
  COMPANIONCLIENT_SERVERPUBLICKEY, COMPANIONCLIENT_MYPUBLICKEY, COMPANIONCLIENT_MYPRIVATEKEY, COMPANIONCLIENT_CMD,
  COMPANIONCLIENT_VERBOSEFLAGS, COMPANIONCLIENT_FLAGS, COMPANIONCLIENT_ACCESSLEVEL, COMPANIONCLIENT_WACCESS,
  COMPANIONCLIENT_CNT,
};

extern const ColumnDef CompanionClient_Columns[];
struct ResourceTypeDesc;
extern const ResourceTypeDesc CompanionClient_Type;

int CompanionClient_Init();  // empties the slots, registers the type, then the connection module
int CompanionClient_PostInit();
// A new row in the first free slot from the item (or, without one, from the defaults): its index,
// or -1 with nothing left behind.
int CompanionClient_Create(int heap, PutRequestItem* item);
void CompanionClient_Write(int index, const PutValue* value);
int CompanionClient_SaveAndWrite(int index, int column, const void* value);  // 1, or 0 (logged)
