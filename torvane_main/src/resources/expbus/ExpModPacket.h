// Expansion-module firmware packets (EXPMODPACKET): a signed tar.gz file resource of the module
// packet kind holding "manifest.json" and one or two firmware files. Each accepted packet is one
// record in memory (nothing is stored in the database) naming the module type it serves and its
// files; the copy of the manifest beside the packet (".json" for ".tar.gz") rebuilds it at start.
// Everything here runs on the application-motor thread.
#pragma once

#include <cstdint>

struct Tokenizer;
struct ResourceTypeDesc;

constexpr uint32_t EXPMODPACKET_STRUCT_ID = 0x45584D50;
constexpr int EXPMODPACKET_MAX = 256;          // slots 1..256; slot 0 holds a packet being parsed
constexpr int EXPMODPACKET_MAX_FILES = 2;
constexpr int EXPMODPACKET_TEXT_MAX = 31;      // IOChannelName and Name
constexpr int EXPMODPACKET_DESCRIPTION_MAX = 2046;
constexpr double EXPMODPACKET_VERSION_MAX = 65;
constexpr uint32_t EXPMODPACKET_SIZE_MAX = 10000000;
constexpr int EXPMODPACKET_SIGNATURE_KEY = 5;  // the file-signature key of module packets

constexpr const char* EXPMODPACKET_DIR = "/usr/local/www/default/files/expmodpackets/";

struct ExpModPacketFile {
  char* IOChannelName;  // the module's channel that reports this file's installed version
  char* Name;           // the file's name in the archive
  uint32_t Id;          // 0 or 1, the id the bootloader knows it by
  char* Description;
  double Version;
  uint32_t Size;
  uint32_t Crc32;
};

struct ExpModPacket {
  uint32_t StructID;
  int32_t i;
  uint32_t DevType;
  int32_t FileResIndex;  // 0 for a packet read by the test command
  int32_t FileCount;
  ExpModPacketFile* Files;
  int32_t Flags;
  int32_t AccessLevel;
  int32_t ChangeStamp;  // new for every packet made; candidates notice a replaced packet by it
};

// ---- upgradable module types ----------------------------------------------------------------------
// 1 when the type may be upgraded over a communication motor of that type: below 64000 over a
// field bus (1 or 2), from 64000 over the expansion bus (6); -1 stands for any motor type.
int ExpModType_IsUpgradable(int comType, uint32_t devType);
const char* ExpModType_GetSerialChannelName(uint32_t devType);  // "" for other types
int ExpModType_GetBootloaderBaudrate(uint32_t devType);         // 0 for other types
double ExpModType_GetMinimumVersion(uint32_t devType);
uint32_t ExpModType_GetMinimumSerial(uint32_t devType);

// ---- the manifest ---------------------------------------------------------------------------------
// Reads a manifest into packet (DevType, FileCount, Files with room for two entries). 0, or -3
// for a refused manifest (what was allocated is freed again and the fields cleared).
int ExpModPacket_ReadManifest(Tokenizer* tok, ExpModPacket* packet);
void ExpModPacket_FreeFiles(ExpModPacketFile* files, int count);

// ---- packets --------------------------------------------------------------------------------------
// The packet index 1..256, or -1 signature, -2 unpacking, -3 manifest or memory, -4 another
// packet serves the module type, -5 no free slot, -6 anything else (see the source).
int ExpModPacket_ParseFile(const char* path, int fileRes, int store, int replace);
int ExpModPacket_FindByFileRes(int fileRes, int check);
int ExpModPacket_FindByDevType(uint32_t devType, int exceptIndex);
int ExpModPacket_FindFreeIndex();
int ExpModPacket_Delete(int packet);  // 0, or -1 for index 0 or an invalid index
int ExpModPacket_IndexStatus(int index);
int ExpModPacket_SetFileResInUse(int index, int inUse);
ExpModPacket** ExpModPacket_GetTable();
const ExpModPacket* ExpModPacket_Get(int index);  // the valid packet 1..256, or null
// Checks the signature trailer and extracts the packet into directory (emptied first, or made).
// 0, -1 signature mismatch, -2 extraction failed, -6 bad arguments, directory or unreadable file.
int ExpModPacket_Unpack(const char* file, const char* directory, int keyIndex);
// Removes what lies in directory (regular files only are expected there); 0 or -1.
int ExpModPacket_EmptyDir(const char* directory);

extern const ResourceTypeDesc ExpModPacket_Type;
