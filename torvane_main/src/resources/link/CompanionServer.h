// COMPANIONSERVER: the companion links this controller serves, one row per remote controller that
// may connect to the listener, always ten rows (free slots are filled with default rows at start,
// so that a controller arriving during an invitation has a row to pair into). The records are in
// CompanionRecords.h, where the connection threads reach them.
#pragma once

#include "CompanionRecords.h"
#include "PBReqPutParser.h"

enum : int {
  COMPANIONSERVER_I = 1, COMPANIONSERVER_IDENTIFIER, COMPANIONSERVER_NAME, COMPANIONSERVER_NAME_ALL,
  COMPANIONSERVER_ACTIVE, COMPANIONSERVER_STATUS, COMPANIONSERVER_CLIENTID, COMPANIONSERVER_CLIENTINFO,
  COMPANIONSERVER_CLIENTRELEASEVERSION, COMPANIONSERVER_CLIENTPUBLICKEY, COMPANIONSERVER_MYPUBLICKEY,
  COMPANIONSERVER_MYPRIVATEKEY, COMPANIONSERVER_CMD, COMPANIONSERVER_FLAGS, COMPANIONSERVER_ACCESSLEVEL,
  COMPANIONSERVER_WACCESS, COMPANIONSERVER_CNT,
};

extern const ColumnDef CompanionServer_Columns[];
struct ResourceTypeDesc;
extern const ResourceTypeDesc CompanionServer_Type;

int CompanionServer_Init();
int CompanionServer_PostInit();
int CompanionServer_Create(int heap, PutRequestItem* item);
void CompanionServer_Write(int index, const PutValue* value);
int CompanionServer_SaveAndWrite(int index, int column, const void* value);
