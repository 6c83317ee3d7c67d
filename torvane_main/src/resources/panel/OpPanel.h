// OPPANEL: the settings of the local operator panel (the language its menus are built in, the
// four-digit code the panel asks for, the access level needed to change them) and its live state
// (firmware version of the panel program served, whether a panel is talking, when it was last
// heard, frames with a bad checksum). One instance, index 1.
#pragma once

#include <cstdint>
#include <ctime>

constexpr uint32_t OPPANEL_STRUCT_ID = 0x4F505041;  // "OPPA"
constexpr int OPPANEL_LANGUAGE_SIZE = 10;           // 9 characters
constexpr int OPPANEL_PASSWORD_SIZE = 25;           // 24 characters: the stored form
constexpr const char* OPPANEL_DEFAULT_PASSWORD_KEY = "oppanel.default_password";

enum : int {
  OPPANEL_COL_I = 1, OPPANEL_COL_LANGUAGE, OPPANEL_COL_PASSWORD, OPPANEL_COL_FIRMWAREVERSION, OPPANEL_COL_CONNECTED,
  OPPANEL_COL_LASTCOMMTIME, OPPANEL_COL_CRCERRORS, OPPANEL_COL_ACCESSLEVEL, OPPANEL_COL_WACCESS, OPPANEL_COL_FLAGS,
  OPPANEL_COL_CNT,
};

struct OpPanelRecord {
  uint32_t StructID;
  char Language[OPPANEL_LANGUAGE_SIZE];
  char Password[OPPANEL_PASSWORD_SIZE];  // encoded, or empty for no code
  int32_t AccessLevel;
  int32_t Flags;
};

int OpPanel_Init();
int OpPanel_IndexStatus(int index);
// The panel's code in clear (the panel checks what its user types against it), "" for none.
// A static buffer, copied under the resource mutex.
const char* OpPanel_GetPassword();
// The menus' language; a static buffer copied under the resource mutex.
const char* OpPanel_GetLanguage();
// The installation's default code: four digits from the root-only settings file, "" when the file
// gives none (the panel then asks for no code).
const char* OpPanel_DefaultPassword();
// Test seam: the clock that decides whether a panel counts as connected (null: time()).
void OpPanel_SetClock(time_t (*now)());
