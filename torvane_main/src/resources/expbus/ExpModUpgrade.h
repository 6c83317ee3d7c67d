// Module upgrade candidates (EXPMODUPGRADE): one record per module whose firmware could be
// loaded, either of an IO unit of a module kind or heard on the expansion bus without a
// configured unit. Each is bound to the packet of its module type and shows, per file, the
// version the module reports and the one the packet brings, and from that a Status and a
// CanUpgrade verdict. Nothing is stored in the database. Everything runs on the
// application-motor thread.
#pragma once

#include <cstdint>

struct ResourceTypeDesc;

constexpr uint32_t EXPMODUPGRADE_STRUCT_ID = 0x45584D55;
constexpr int EXPMODUPGRADE_MAX = 1024;
constexpr int EXPMODUPGRADE_RESULT_WAIT = 300;  // seconds a module has to report its new version

// Status values.
enum ExpModUpgradeStatus : int32_t {
  EXPMODUPGRADE_NOT_UPGRADABLE = -3,
  EXPMODUPGRADE_NOT_VERIFIED = -2,
  EXPMODUPGRADE_FAILED = -1,
  EXPMODUPGRADE_UNKNOWN = 0,
  EXPMODUPGRADE_SAME = 1,
  EXPMODUPGRADE_AVAILABLE = 2,
  EXPMODUPGRADE_TRANSFERRING = 3,
  EXPMODUPGRADE_TRANSFERRED = 4,
  EXPMODUPGRADE_DONE = 5,
};

struct ExpModUpgradeFile {
  const char* IOChannelName;  // the packet's texts (or a placeholder's), never owned
  int32_t IOChannelIndex;
  const char* Name;
  uint32_t Id;
  double NewVersion;
  double OldVersion;
  uint32_t Size;
  uint32_t Crc32;
};

struct ExpModUpgradeRecord {
  uint32_t StructID;
  int32_t i;
  uint32_t DevType;
  int32_t ExpModPacketIndex;
  int32_t IOUnitIndex;
  const char* IOChannelName;
  int32_t IOChannelIndex;
  int32_t ComMotorIndex;
  int32_t ComMotorType;
  int32_t Baudrate;
  uint32_t DecSN;
  int32_t CSN;
  int32_t AlarmStatus;
  int32_t Status;
  int32_t CanUpgrade;
  int32_t FileCount;
  ExpModUpgradeFile* Files;
  int32_t Flags;
  int32_t AccessLevel;
  int32_t RefreshStamp;
  int32_t PacketStamp;
};

int ExpModUpgrade_CreateForIOUnit(int ioUnitIndex, int comMotorType, uint32_t devType);
int ExpModUpgrade_FindByIOUnit(int ioUnitIndex, int check);
int ExpModUpgrade_FindByPacket(int packetIndex, int check);
int ExpModUpgrade_Delete(int index);
int ExpModUpgrade_GetFileName(int index, int fileNumber, char out[32]);
int ExpModUpgrade_CanRun(const ExpModUpgradeRecord* candidate);
void ExpModUpgrade_Refresh(ExpModUpgradeRecord* candidate);
ExpModUpgradeRecord** ExpModUpgrade_GetTable();
ExpModUpgradeRecord* ExpModUpgrade_Get(int index);  // the valid candidate, or null
int ExpModUpgrade_IndexStatus(int index);
// Rebuilds the candidates of modules heard on the expansion bus without a configured unit.
void ExpModUpgrade_RebuildUnconfigured();
// Counts a read request: every candidate is refreshed again once.
void ExpModUpgrade_NewReadRequest();

extern const ResourceTypeDesc ExpModUpgrade_Type;
