/*
 * Identifies the board and brings up its hardware: HAL_Init opens the four strap inputs, gets the
 * board code from HAL_GetHardware and opens the I2C bus only for HW_VANDOBASE20_R1. The revision
 * comes from the straps or from the revision file, and HAL_LookupHardware uses it to complete base
 * board names. Failures OR bits into a shared status.
 */
#include "HAL_VB20.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "FileUtils.h"
#include "GPIO.h"
#include "HAL.h"
#include "I2C.h"
#include "Log.h"
#include "RootPath.h"

const HalBoard HAL_Boards[] = {
    {HW_NO_HARDWARE, "No Hardware"},      {HW_VANDOBASE_R1, "vandoBaseR1"},
    {HW_VANDOBASE_R2, "vandoBaseR2"},     {HW_SENVORA_R1, "senvoraR1"},
    {HW_VANDOBASE20_R1, "vandoBase20R1"}, {HW_VANDOBASE30P_R1, "vandoBase30+R1"},
    {HW_VANDOBASE40_R1, "vandoBase40R1"}, {HW_VANDOBASE40_R2, "vandoBase40R2"},
    {HW_VANDOBASE20, "vandoBase20"},      {HW_VANDOBASE30P, "vandoBase30+"},
    {HW_VANDOBASE40, "vandoBase40"},      {HW_END, ""},
};

namespace {
constexpr const char* halI2cDevice = "/dev/i2c-0";
constexpr uint8_t halBootCounterAddress = 0x32;
// The strap inputs in bit order: together they give the board revision minus one.
constexpr int halStrapNumbers[4] = {111, 107, 13, 14};
constexpr int halRevisionFileWaits = 10;

int halStatus = 0;
GPIO halStraps[4];
int halI2cFd = -1;

bool hal_IsBaseName(HardwareCode code) {
  return code == HW_VANDOBASE20 || code == HW_VANDOBASE30P || code == HW_VANDOBASE40;
}

int hal_RevisionFromFile(const char* revisionFile) {
  if (!revisionFile) {
    halStatus |= HAL_STATUS_REVFILE;
    return -1;
  }
  const std::string path = RootPath_Str(revisionFile);
  // Waits up to ten seconds, one second at a time, for the file to appear, then reads it whether
  // or not it did.
  for (int i = 0; i < halRevisionFileWaits && !FileUtils_FileExists(path.c_str()); i++) sleep(1);
  char text[17];
  int revision;
  char extra;
  // The file must hold only a number: "7" gives 7, while "7\n" also matches the %c, makes sscanf
  // return 2 and counts as a failure.
  if (FileUtils_ReadText(path.c_str(), text, sizeof text) != 0 || std::sscanf(text, "%d%c", &revision, &extra) != 1) {
    halStatus |= HAL_STATUS_REVFILE;
    return -1;
  }
  return revision;
}

int hal_RevisionFromStraps(const char* revisionFile) {
  int value = 0;
  for (int bit = 0; bit < 4; bit++) {
    int v = GPIO_Read(&halStraps[bit]);
    if (v < 0) {
      halStatus |= HAL_STATUS_GPIO;
      return -1;
    }
    // Strap i gives bit i: reads of 1, 0, 1, 0 give 5 and so revision 6, which keeps revisions
    // between 1 and 16.
    value |= v << bit;
  }
  int revision = value + 1;
  char text[12];
  std::snprintf(text, sizeof text, "%d", revision);
  // A failed write only sets the status bit; the revision read from the straps is still returned.
  if (!revisionFile || FileUtils_WriteTextIfChanged(RootPath_Str(revisionFile).c_str(), text) != 0)
    halStatus |= HAL_STATUS_REVFILE;
  return revision;
}
}  // namespace

int HAL_Init(int /*flag*/, const char* hardwareFile, const char* revisionFile) {
  TVLOG_INFO("Initializing HAL");
  // Closing first lets HAL_Init run again without leaving the earlier strap lines open.
  for (int bit = 0; bit < 4; bit++) {
    GPIO_Close(&halStraps[bit]);
    if (GPIO_Open(&halStraps[bit], halStrapNumbers[bit], 0) < 0) halStatus |= HAL_STATUS_GPIO;
  }
  HardwareCode code = HAL_GetHardware(0, hardwareFile, revisionFile);
  if (code < 0) {
    halStatus |= HAL_STATUS_HARDWARE;
    TVLOG_ERROR("HAL: Could not identify hardware");
  } else if (code == HW_VANDOBASE20_R1) {
    I2C_Close(halI2cFd);
    halI2cFd = I2C_Open(halI2cDevice);
    if (halI2cFd < 0) {
      halStatus |= HAL_STATUS_I2C;
      TVLOG_ERROR("HAL: Could not open %s\n", halI2cDevice);
    }
  } else {
    halStatus |= HAL_STATUS_HARDWARE;
    TVLOG_ERROR("HAL: Expected hardware HW_VANDOBASE20_R1, found %s\n", HAL_GetHardwareVersionText());
  }
  return halStatus;
}

void HAL_Close() {
  for (GPIO& strap : halStraps) GPIO_Close(&strap);
  I2C_Close(halI2cFd);
  halI2cFd = -1;
}

int HAL_IsOk() { return halStatus == 0 ? 1 : 0; }

int HAL_GetStatus() { return halStatus; }

int HAL_LookupHardware(const char* name, int revisionMode, const char* revisionFile) {
  if (!name) return -1;
  for (int i = 0; HAL_Boards[i].code != HW_END; i++) {
    if (std::strcmp(name, HAL_Boards[i].name) != 0) continue;
    // A base name is completed with the revision and looked up again: "vandoBase20" with revision
    // 1 becomes "vandoBase20R1", which is row 4, while a revision without a row gives -1.
    if (!hal_IsBaseName(HAL_Boards[i].code)) return i;
    int revision = HAL_GetBoardRevision(revisionMode, revisionFile);
    if (revision < 0) return -1;
    char full[64];
    std::snprintf(full, sizeof full, "%sR%d", name, revision);
    return HAL_LookupHardware(full, revisionMode, revisionFile);
  }
  return -1;
}

int HAL_GetBoardRevision(int revisionMode, const char* revisionFile) {
  return revisionMode == 1 ? hal_RevisionFromFile(revisionFile) : hal_RevisionFromStraps(revisionFile);
}

int HAL_ResetBootCounter() {
  // Opens its own descriptor rather than the one HAL_Init keeps, so it does not depend on
  // HAL_Init.
  int fd = I2C_Open(halI2cDevice);
  if (fd < 0) return -1;
  const uint8_t bytes[2] = {0x0A, 0x00};
  int res = I2C_Write(fd, halBootCounterAddress, bytes, sizeof bytes);
  I2C_Close(fd);
  return res != 0 ? -2 : 0;
}

void HAL_ResetForTest() {
  HAL_Close();
  halStatus = 0;
  HAL_HardwareCode = -1;
}
