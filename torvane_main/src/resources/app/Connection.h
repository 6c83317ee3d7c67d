// Connections: each carries one value a second from a source (input IO channel, channel, alarm,
// alarm group) to a target (channel, output IO channel). CONNECTION is a resource type of the
// parameter bank: 4096 slots, the table CONNECTION. Everything runs on the application-motor
// thread.
#pragma once

#include <cstdint>

struct PutRequestItem;
struct ResourceTypeDesc;

constexpr uint32_t CONNECTION_STRUCT_ID = 0x67797878;
constexpr int CONNECTION_MAX = 4096;

struct ConnectionRecord {
  uint32_t StructID;
  char Identifier[33];
  int32_t SourceType;
  int32_t SourceIndex;
  int32_t TargetType;
  int32_t TargetIndex;
  int32_t AccessLevel;
  int32_t DeleteMark;
};

enum : int {
  CONNECTION_COL_I = 1, CONNECTION_COL_IDENTIFIER, CONNECTION_COL_SOURCETYPE, CONNECTION_COL_SOURCEID,
  CONNECTION_COL_SOURCEINDEX, CONNECTION_COL_SOURCEPARENTTYPE, CONNECTION_COL_SOURCEPARENTID,
  CONNECTION_COL_SOURCEPARENTINDEX, CONNECTION_COL_TARGETTYPE, CONNECTION_COL_TARGETID, CONNECTION_COL_TARGETINDEX,
  CONNECTION_COL_TARGETPARENTTYPE, CONNECTION_COL_TARGETPARENTID, CONNECTION_COL_TARGETPARENTINDEX,
  CONNECTION_COL_ACCESSLEVEL, CONNECTION_COL_WACCESS, CONNECTION_COL_CNT,
};

extern const ResourceTypeDesc Connection_Type;

ConnectionRecord** Connection_GetTable();
int Connection_IndexStatus(int index);  // -2 outside 1..4096, 1 free, -1 wrong struct id, 0 valid
int Connection_GetMaxIndex();
int Connection_Free(int index);
int Connection_FindBySource(int type, int index);  // the lowest such connection, or -1
int Connection_FindByTarget(int type, int index);
int Connection_FindByIdentifier(const char* text);
int Connection_AppendDependentDeletes(int refType, int index, PutRequestItem** chain);
int Connection_GetSourceValue(const ConnectionRecord* c, double* value);  // 1 when the source gave one
// For the run order: 1 when the connection joins two existing channels, with their applications.
int Connection_GetChannelApps(int index, int* sourceApp, int* targetApp);

// The per-second transfers.
void Connection_UpdateIOChannelSources();
void Connection_TransferToChannels();
void Connection_TransferAppChannels(int app);
// Between these two calls Connection_TransferAppChannels finds an application's connections in a
// grouping by source application, instead of walking all of them. The first call takes the
// grouping again only when a connection or a channel changed since it was last taken.
void Connection_BeginAppTransfers();
void Connection_EndAppTransfers();
// Changes whenever a slot is taken or freed or a connection's fields are written.
unsigned Connection_GetGeneration();
// Sees every transfer Connection_TransferAppChannels makes, in order (a trace; null for none).
void Connection_SetAppTransferTrace(void (*trace)(int app, int connection));
void Connection_TransferToIOChannels();
