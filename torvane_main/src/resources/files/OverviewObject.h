// OVERVIEWOBJECT: the objects placed on the overview pages, up to 4096. An object lies on one page,
// may show a resource of the page's application (channel, alarm, curve, time schedule, summary;
// IO channels only on pages of application 1), an image, or be a link (type 103) whose property
// text is a link text (LinkText.h). Objects go with their page and with the resource they show.
// Everything runs on the application-motor thread; no other thread reads the slots.
#pragma once

#include <cstddef>
#include <cstdint>

struct PutRequestItem;

constexpr uint32_t OVERVIEWOBJECT_STRUCT_ID = 0x51575142;
constexpr int OVERVIEWOBJECT_MAX = 4096;
constexpr int OVERVIEWOBJECT_IDENTIFIER_SIZE = 32;  // at most 31 characters in memory
constexpr int OVERVIEWOBJECT_RES_IMAGE = 102;
constexpr int OVERVIEWOBJECT_RES_LINK = 103;
constexpr int32_t OVERVIEWOBJECT_PENDING_REF = 16000;  // a template reference resolved later in the item

struct OverviewObject {
  uint32_t StructID;
  char Identifier[OVERVIEWOBJECT_IDENTIFIER_SIZE];
  int32_t ParentOverview;
  int32_t ResType;
  int32_t ResIndex;
  char* Hint;        // owned, or null
  char* PropString;  // owned, or null
  int32_t AccessLevel;
  int32_t DeleteMark;
};

enum : int {
  OVERVIEWOBJECT_COL_I = 1, OVERVIEWOBJECT_COL_IDENTIFIER, OVERVIEWOBJECT_COL_PARENTOVERVIEW,
  OVERVIEWOBJECT_COL_RESTYPE, OVERVIEWOBJECT_COL_RESINDEX, OVERVIEWOBJECT_COL_HINT, OVERVIEWOBJECT_COL_PROPSTRING,
  OVERVIEWOBJECT_COL_ACCESSLEVEL, OVERVIEWOBJECT_COL_WACCESS, OVERVIEWOBJECT_COL_CNT,
};

int OverviewObject_Init();
int OverviewObject_IndexStatus(int index);  // 0 valid, 1 free, -1 damaged, -2 outside 1..4096
const OverviewObject* OverviewObject_Get(int index);
int OverviewObject_FindByIdentifier(const char* identifier, int page);
int OverviewObject_GetAppIndex(int index);  // 0 for an invalid index or page
int OverviewObject_IsInApplication(int index, int application);
int OverviewObject_PrintTemplatePath(int index, int templateRoot, char* buffer, size_t room);
int OverviewObject_ParseRefPath(const char** cursor);
int OverviewObject_DeleteForOverview(int page, PutRequestItem** chain);
int OverviewObject_DeleteForResource(int refType, int index, PutRequestItem** chain);
