// REFRES: small rows that attach a reference to a parent. References of a summary row (parent
// type 8) or an overview object (15) name a resource of the parent's application or an image for
// the web interface; the operator panel's menu trees are roots (parent type 113 or 115), folders
// below them (parent type 22, another REFRES) and entries in the folders that name summaries and
// overview pages. Everything runs on the application-motor thread, except the panel's menu
// builder, which reads rows through ReferenceResource_CopyRow: rows leave their slots under the
// type's lock before they are freed.
#pragma once

#include <cstdint>

struct PutRequestItem;

constexpr uint32_t REFRES_STRUCT_ID = 0x50455043;
constexpr int REFRES_MAX = 4096;
constexpr int32_t REFRES_PENDING_REF = 16000;  // a template reference resolved at verification

struct ReferenceResource {
  uint32_t StructID;
  int32_t ParentType;
  int32_t ParentIndex;
  int32_t ResType;
  int32_t ResIndex;
  int32_t PropType;
  int32_t AccessLevel;
  int32_t DeleteMark;
};

enum : int {
  REFRES_COL_I = 1, REFRES_COL_PARENTTYPE, REFRES_COL_PARENTINDEX, REFRES_COL_RESTYPE, REFRES_COL_RESINDEX,
  REFRES_COL_PROPTYPE, REFRES_COL_PROPSTRING, REFRES_COL_ACCESSLEVEL, REFRES_COL_WACCESS, REFRES_COL_CNT,
};

int ReferenceResource_Init();
int ReferenceResource_IndexStatus(int index);
const ReferenceResource* ReferenceResource_Get(int index);  // motor thread only
bool ReferenceResource_CopyRow(int index, ReferenceResource* out);  // any thread
// Row p is a folder of a tree whose chain of parent folders ends at its root. The walk follows
// at most REFRES_MAX parents, so that damaged rows that form a ring end it too.
bool ReferenceResource_IsChainFolder(bool restoringAll, int p);
int ReferenceResource_DeleteForParent(int refType, int index, PutRequestItem** chain);
int ReferenceResource_DeleteForResource(int refType, int index, PutRequestItem** chain);
