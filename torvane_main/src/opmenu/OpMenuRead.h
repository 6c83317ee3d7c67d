// Replies to the panel's reads: the 61-byte item record with its ten strings, text and firmware
// blocks, the status records and the SD-card file windows. All multi-byte numbers of the reply
// are little-endian and unaligned (the panel reads the record packed).
#pragma once

#include <cstdint>

#include "OpMenuRecords.h"

constexpr int OPMENU_ITEM_REPLY = 61;
constexpr int OPMENU_STRINGS_ROOM = 953;  // so that an item reply stays within 1016 bytes
constexpr int OPMENU_BLOCK = 512;

// Reply flag bits the readers add.
constexpr uint32_t OPMENU_FLAG_SDCARD_BUSY = 0x2000000;
constexpr uint32_t OPMENU_STATUS_OK = 0x4000000;
constexpr uint32_t OPMENU_STATUS_EVENTS = 0x8000000;
constexpr uint32_t OPMENU_STATUS_A_ACTIVE = 0x10000000;
constexpr uint32_t OPMENU_STATUS_A_UNACK = 0x20000000;
constexpr uint32_t OPMENU_STATUS_B_ACTIVE = 0x40000000;
constexpr uint32_t OPMENU_STATUS_B_UNACK = 0x80000000;

int opMenu_ReadSingleData(OpMenu* menu, uint8_t* reply, uint16_t* replyLength);
int opMenu_ReadStaticMenu(void* record, uint8_t* reply, uint16_t* replyLength);
int opMenu_ReadTextBlock(void* record, int block, uint8_t* reply, uint16_t* replyLength);
OpStaticMenu* opMenu_GetFileListMenu(int function, int reg);
int opMenu_IsHidden(void* record);
void opMenu_SetStatusFlags(uint8_t* reply);
// Ten strings (null for absent) into place; expand: bit n set expands string n+1. The bytes
// written, or -1.
int opMenu_AddStringsToMenu(const char* const* strings, unsigned expand, uint8_t* place, int room);
int OpMenu_AddOneStringToMenu(const char* name, const char* text, uint8_t* place, int room, int expand);
// Keyword markers (0xFF, index) replaced by the panel language's words; null on failure.
const char* OpMenu_ParseLanguageString(const char* text, char* out, int size);
const char* opMenu_GetAlarmClassText(int alarmClass, char* out, int size);
int opMenu_CopyShowResDef(const OpMenu* menu, uint8_t* reply);
// Compacts the keyword markers of the fixed reply texts; once per program run.
void opMenu_CompactReplyTexts();
