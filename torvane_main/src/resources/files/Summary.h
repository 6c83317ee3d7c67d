// SUMMARY: the text pages of an application's web interface. A summary belongs to one application,
// may hang below a parent summary of the same application tree, has a name in every language and a
// Visible flag that the operator panel's application menus look at. Its rows are SUMMARYROW.
//
// Everything runs on the application-motor thread, except the panel's menu builder, which reads
// the slots through Summary_IsFree, Summary_AppHasVisible and Summary_CopyTable: these take the
// type's lock, and a summary leaves its slot under that lock before it is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct PutRequestItem;
struct Tokenizer;
struct PutValue;

constexpr uint32_t SUMMARY_STRUCT_ID = 0x53554D4D;
constexpr int SUMMARY_MAX = 256;
constexpr int SUMMARY_IDENTIFIER_SIZE = 32;  // at most 31 characters

struct Summary {
  uint32_t StructID;
  int32_t AppIndex;
  char Identifier[SUMMARY_IDENTIFIER_SIZE];
  int32_t Visible;
  int32_t ParentSum;
  int32_t AccessLevel;
  int32_t DeleteMark;
};

enum : int {
  SUMMARY_COL_I = 1, SUMMARY_COL_APPINDEX, SUMMARY_COL_IDENTIFIER, SUMMARY_COL_VISIBLE, SUMMARY_COL_NAME_LANG,
  SUMMARY_COL_NAME_ALL, SUMMARY_COL_PARENTSUM, SUMMARY_COL_ACCESSLEVEL, SUMMARY_COL_WACCESS, SUMMARY_COL_CNT,
};

int Summary_Init();
int Summary_GetResourceType();
int Summary_Check(int index);   // -2 outside 1..256, 1 free, -1 damaged, 0 valid
int Summary_IsFree(int index);  // -2 outside, 1 free, 0 used (any thread)
const Summary* Summary_Get(int index);  // motor thread only
// A copy of every slot (a free one zero-filled) taken under the type's lock, for other threads.
void Summary_CopyTable(Summary (&out)[SUMMARY_MAX + 1]);
int Summary_FindByIdentifier(const char* identifier, int appIndex);
int Summary_GetAppIndex(int index);
int Summary_IsInApplication(int index, int appIndex);
int Summary_AppHasVisible(int appIndex);  // any thread
// The quoted template path "<application path>.SUMMARY(<identifier>)": its length; -1 for an
// invalid summary, the application path's own negative answer (-2 outside the template's
// application, -3 too deep) passed on.
int Summary_PrintTemplatePath(int index, int templateApp, char* buffer, size_t room);
int Summary_ParseRefPath(const char** cursor);
// "=", an integer (during a template restore a quoted summary path or 0) and ";".
int Summary_ParseIndexValue(Tokenizer* tok, PutValue* value);
int Summary_CollectForTemplate(int app, int index, std::vector<int>* list);
int Summary_DeleteForApplication(int index, PutRequestItem** chain);
int Summary_DeleteForParentSummary(int index, PutRequestItem** chain);
