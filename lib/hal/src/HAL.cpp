/*
 * Identifies the board and keeps the result in HAL_HardwareCode. HAL_GetHardware first loads the
 * hardware file with iniparser and looks up its board entry through HAL_LookupHardware. When that
 * file is absent or cannot be parsed, it reads the revision from "/proc/cpuinfo" instead. The name
 * lookup and the version text are both derived from the stored code, and the version text is
 * cached in a module buffer for the code it was made from.
 */
#include "HAL.h"

#include <iniparser.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "FileUtils.h"
#include "Log.h"
#include "RootPath.h"

HardwareCode HAL_HardwareCode = -1;

namespace {
// The parsed hardware file stays for the life of the process (iniparser hands out its texts).
dictionary* halHardwareDict = nullptr;

char halVersionText[64] = "";
HardwareCode halVersionCode = -1;

constexpr int halCpuinfoMaxWords = 50;

HardwareCode hal_FromHardwareFile(const char* hardwareFile, int revisionMode, const char* revisionFile,
                                  bool* loaded) {
  dictionary* dict = iniparser_load(RootPath_Str(hardwareFile).c_str());
  *loaded = dict != nullptr;
  if (!dict) return -1;
  // The previous dictionary is freed only after a new one has loaded, so texts handed out from the
  // old one end here.
  if (halHardwareDict) iniparser_freedict(halHardwareDict);
  halHardwareDict = dict;
  const char* board = iniparser_getstring(dict, "hardware:board", "NOHARDWARE");
  int row = HAL_LookupHardware(board, revisionMode, revisionFile);
  // An unknown board (negative row) gives -1.
  return row < 0 ? -1 : HAL_Boards[row].code;
}

// Boards without a hardware file tell their revision in "/proc/cpuinfo".
HardwareCode hal_FromCpuinfo() {
  FILE* f = std::fopen(RootPath_Str("/proc/cpuinfo").c_str(), "r");
  if (!f) {
    TVLOG_ERROR("HAL: Could not open (to read) /proc/cpuinfo");
    return -1;
  }
  HardwareCode code = -1;
  char word[64];
  // Only the first 50 whitespace-separated words are read; when "Revision" is not among them, the
  // code stays -1.
  for (int i = 0; i < halCpuinfoMaxWords; i++) {
    if (std::fscanf(f, "%63s", word) != 1) {
      TVLOG_ERROR("HAL: Could not read 'Revision' from /proc/cpuinfo");
      break;
    }
    if (std::strcmp(word, "Revision") != 0) continue;
    int revision;
    // "%*[^:]: %d" skips to the colon, then reads the number, so "Revision : 2" gives 2, which
    // maps to HW_VANDOBASE_R2. Any value other than 0, 1 or 2 leaves -1.
    if (std::fscanf(f, "%*[^:]: %d", &revision) != 1) {
      TVLOG_ERROR("HAL: Could not read revision number from /proc/cpuinfo");
    } else if (revision == 0 || revision == 1) {
      code = HW_VANDOBASE_R1;
    } else if (revision == 2) {
      code = HW_VANDOBASE_R2;
    }
    break;
  }
  std::fclose(f);
  return code;
}
}  // namespace

HardwareCode HAL_GetHardware(int revisionMode, const char* hardwareFile, const char* revisionFile) {
  HardwareCode code = -1;
  bool loaded = false;
  if (hardwareFile && FileUtils_FileExists(RootPath_Str(hardwareFile).c_str()))
    code = hal_FromHardwareFile(hardwareFile, revisionMode, revisionFile, &loaded);
  // A missing or unreadable hardware file falls back to the processor's information.
  if (!loaded) code = hal_FromCpuinfo();
  // A file that loads but names an unknown board stores -1 without trying "/proc/cpuinfo".
  HAL_HardwareCode = code;
  if (code < 0) {
    TVLOG_ERROR("HAL: Could not identify hardware\n");
  } else {
    TVLOG_INFO("HAL: Hardware %s (%s)\n", HAL_GetHardwareName(), HAL_GetHardwareVersionText());
  }
  return code;
}

const char* HAL_GetHardwareName() {
  // The table ends at the entry whose code is HW_END.
  for (int i = 0; HAL_Boards[i].code != HW_END; i++)
    if (HAL_Boards[i].code == HAL_HardwareCode) return HAL_Boards[i].name;
  return "???";
}

const char* HAL_GetHardwareVersionText() {
  // Both cache fields start out unset, so the first call always formats. A code of 105 gives
  // "1.05".
  if (halVersionCode == HAL_HardwareCode && halVersionText[0] != '\0') return halVersionText;
  halVersionCode = HAL_HardwareCode;
  if (halVersionCode > 99) {
    std::snprintf(halVersionText, sizeof halVersionText, "%u.%02u", static_cast<unsigned>(halVersionCode / 100),
                  static_cast<unsigned>(halVersionCode % 100));
  } else {
    std::snprintf(halVersionText, sizeof halVersionText, "%d", halVersionCode);
  }
  return halVersionText;
}
