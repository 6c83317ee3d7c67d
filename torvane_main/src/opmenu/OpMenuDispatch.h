// The panel's register map: the callback the frame layer calls for every request, and the
// records behind the registers that are not menu registers. The whole dispatch of one request,
// handlers included, runs on the serial thread under opMenu_ChangeMenuToUseMutex.
//
//   1 .. highest     the flattened menu tree in use
//   0x8000-0x9FFF    IO-channel list          0xA000-0xBFFF  manual-override menus
//   0xDFC0-0xDFFF    SD-card file windows     0xE000-0xEFFF  alarm log
//   0xF000-0xFCFF    active alarms            0xFD00-        idle menus
//   0xFF00 status    0xFF01 firmware blocks   0xFF02 SD-card status   0xFF03/4 support contact
#pragma once

#include <cstdint>

#include "OpMenuRecords.h"

constexpr uint32_t OPMENU_REQUEST_STRUCT_ID = 0x4F50666E;

struct OpMenuRequest {
  uint32_t StructId;
  int Function;
  int Register;
  int Size;        // passed on, not used
  int BlockIndex;  // function 5 only
  const uint8_t* WriteData;  // the 61 bytes of a write, null for reads
  uint8_t* Reply;            // reply data, at most 1016 bytes
  uint16_t* ReplyLength;     // readers add what they write
  int Status;                // 1 after success
};

// Records the panel reaches outside the menu tree (made by OpMenu_Init).
extern OpStaticMenu* opMenu_StatusRecord;     // 0xFF00, item type 216
extern OpStaticMenu* opMenu_SdStatusRecord;   // 0xFF02, item type 228
extern OpStaticMenu* opMenu_ActiveAlarmRoot;  // list numbered from 0xF000
extern OpStaticMenu* opMenu_AlarmLogRoot;     // list numbered from 0xE000
extern OpStaticMenu* opMenu_IOChannelRoot;    // list numbered from 0x8000
extern OpMOMenu* opMenu_ActiveMOTable;
extern OpMOMenu* opMenu_AvailableMOTable;
extern OpStaticMenu* opMenu_FileListRoot;     // SD-card file windows
extern int opMenu_LastRegister;               // register of the previous request; -1 at start

int opMenu_OpCommCallback(int function, const uint8_t* data, int reg, int size, int block, uint8_t* reply,
                          uint16_t* replyLength, int user);
int opMenu_SendOpMenuRequest(OpMenuRequest* request, int user);

// Status words the panel's flags carry, from the modules above the panel. Filled at start; a null
// member reads as 0 (no alarms, no bus error, not locked).
struct OpMenuSerialHooks {
  int (*AlarmStatusCount)(int which);  // Alarm_GetStatusCount
  int (*ExpBusErrorActive)();          // ZEBCOM_Master_IsErrorEventActive
  int (*CurveUsedByModbus)(int index);
  int (*TimeScheduleModbusLocked)(int index);
  int (*SummaryIsFree)(int index);
};
void OpMenu_SetSerialHooks(const OpMenuSerialHooks* hooks);
const OpMenuSerialHooks* opMenu_SerialHooks();
