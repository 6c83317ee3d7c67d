// OVERVIEW: the overview pages of the applications, up to 256. A page belongs to one application,
// is named there by its identifier, carries a title in several languages and a visibility flag
// for the web interface, and goes with its application.
#pragma once

#include <cstdint>

#include "AppOwned.h"

struct PutRequestItem;
struct PutValue;
struct ResourceTypeDesc;
struct Tokenizer;

constexpr uint32_t OVERVIEW_STRUCT_ID = 0x4F564945;
constexpr int OVERVIEW_CAPACITY = 256;
constexpr int OVERVIEW_IDENTIFIER_MAX = 32;

enum : int {
  OVERVIEW_I = 1, OVERVIEW_APPINDEX, OVERVIEW_IDENTIFIER, OVERVIEW_VISIBLE, OVERVIEW_NAME, OVERVIEW_NAME_ALL,
  OVERVIEW_ACCESSLEVEL, OVERVIEW_WACCESS, OVERVIEW_CNT,
};

// Begins as every application-owned record does (AppOwnedHead); the identifier keeps at most
// OVERVIEW_IDENTIFIER_MAX characters.
struct OverviewPage {
  uint32_t StructID;
  int32_t AppIndex;
  char Identifier[APPOWNED_IDENTIFIER_SIZE];
  int32_t Visible;
  int32_t AccessLevel;
  int32_t DeleteMark;
  int32_t Flags;  // pages are never declared by scripts: always 0
};

extern const ResourceTypeDesc Overview_Type;

int Overview_Init();
int Overview_Check(int index);  // 0 valid, 1 free, -1 damaged, -2 outside 1..256
const OverviewPage* Overview_Get(int index);
int Overview_FindByIdentifier(const char* identifier, int application);
int Overview_GetAppIndex(int index);  // 0 for an index that is not valid
int Overview_IsInApplication(int index, int application);
int Overview_PrintTemplatePath(int index, int templateRoot, char* buffer, size_t room);
int Overview_ResolveTemplatePath(const char** cursor);
int Overview_ParseQuotedPath(Tokenizer* tok);
// The write parser of a column that names a page: a number, or during a template restore the
// page's quoted template path. 1, or 0.
int Overview_ParseIndexValue(Tokenizer* tok, PutValue* value);
int Overview_DeleteForApplication(int application, PutRequestItem** chain);
