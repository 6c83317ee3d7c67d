// Start-up and shut-down of the hardware abstraction for this board family: strap inputs for the
// board revision, the board table, the I2C bus and the board's boot counter.
#pragma once

using HardwareCode = int;

constexpr HardwareCode HW_NO_HARDWARE = 0;
constexpr HardwareCode HW_VANDOBASE_R1 = 3001;
constexpr HardwareCode HW_VANDOBASE_R2 = 3002;
constexpr HardwareCode HW_SENVORA_R1 = 3003;
constexpr HardwareCode HW_VANDOBASE20_R1 = 2001;
constexpr HardwareCode HW_VANDOBASE30P_R1 = 3101;
constexpr HardwareCode HW_VANDOBASE40_R1 = 4001;
constexpr HardwareCode HW_VANDOBASE40_R2 = 4002;
constexpr HardwareCode HW_VANDOBASE20 = 20;
constexpr HardwareCode HW_VANDOBASE30P = 31;
constexpr HardwareCode HW_VANDOBASE40 = 40;
constexpr HardwareCode HW_END = 41;

// Status bits; the status only ever gains bits.
constexpr int HAL_STATUS_HARDWARE = 0x1;   // board not identified or not the expected one
constexpr int HAL_STATUS_GPIO = 0x2;       // a strap line failed to open or to read
constexpr int HAL_STATUS_I2C = 0x8;        // the I2C bus failed to open
constexpr int HAL_STATUS_REVFILE = 0x40000000;  // the revision file failed to read or to write

struct HalBoard {
  HardwareCode code;
  const char* name;
};
// Ends with the row of code HW_END.
extern const HalBoard HAL_Boards[];

// flag is not used (callers pass 1). Returns the status (0 = all well).
int HAL_Init(int flag, const char* hardwareFile, const char* revisionFile);
void HAL_Close();
int HAL_IsOk();
int HAL_GetStatus();
// Index of the board-table row for the name (base names are completed with the revision), or -1.
int HAL_LookupHardware(const char* name, int revisionMode, const char* revisionFile);
// Revision 1 to 16 from the straps (mode 0), or from the revision file (mode 1); -1 on failure.
int HAL_GetBoardRevision(int revisionMode, const char* revisionFile);
// 0 done, -1 no I2C bus, -2 the write failed.
int HAL_ResetBootCounter();

// Test seam: closes what HAL_Init opened and forgets the status and the identified board.
void HAL_ResetForTest();
