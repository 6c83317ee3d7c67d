// SUMMARYROW: the lines of a summary page. A row belongs to one summary, may show a resource of
// the summary's application (channel, alarm, curve, time schedule, alarm group, IO channel, IO
// unit, summary) or an image, and rows of type 103 are links whose property text is a link text
// (LinkText.h). Everything runs on the application-motor thread, except the panel's menu builder,
// which reads the rows through SummaryRow_CopyRow: the rows leave their slots under the type's
// lock before they are freed.
#pragma once

#include <cstddef>
#include <cstdint>

struct PutRequestItem;
struct PutValue;
struct Tokenizer;

constexpr uint32_t SUMMARYROW_STRUCT_ID = 0x53554D52;
constexpr int SUMMARYROW_MAX = 4096;
constexpr int SUMMARYROW_IDENTIFIER_SIZE = 32;  // at most 31 characters in memory
constexpr int SUMMARYROW_RES_LINK = 103;
constexpr int SUMMARYROW_RES_IMAGE = 102;
constexpr int32_t SUMMARYROW_PENDING_REF = 16000;  // a template reference resolved later in the item

struct SummaryRow {
  uint32_t StructID;
  char Identifier[SUMMARYROW_IDENTIFIER_SIZE];
  int32_t ParentSum;
  int32_t RowNr;
  int32_t ResType;
  int32_t ResIndex;
  char* Hint;        // owned, or null
  char* PropString;  // owned, or null
  int32_t AccessLevel;
  int32_t DeleteMark;
};

enum : int {
  SUMMARYROW_COL_I = 1, SUMMARYROW_COL_IDENTIFIER, SUMMARYROW_COL_PARENTSUM, SUMMARYROW_COL_ROWNR,
  SUMMARYROW_COL_RESTYPE, SUMMARYROW_COL_RESINDEX, SUMMARYROW_COL_HINT, SUMMARYROW_COL_PROPSTRING,
  SUMMARYROW_COL_ACCESSLEVEL, SUMMARYROW_COL_WACCESS, SUMMARYROW_COL_CNT,
};

int SummaryRow_Init();
int SummaryRow_IndexStatus(int index);
const SummaryRow* SummaryRow_Get(int index);  // motor thread only
// The numbers of a row (texts left out) under the type's lock, for other threads: false when free.
bool SummaryRow_CopyRow(int index, SummaryRow* out);
int SummaryRow_FindByIdentifier(const char* identifier, int summary);
int SummaryRow_GetAppIndex(int index);
int SummaryRow_IsInApplication(int index, int appIndex);
int SummaryRow_PrintTemplatePath(int index, int templateApp, char* buffer, size_t room);
// The template form of a referenced index ("=0;", "=<path>;" or "=<file block>;") in buffer,
// which holds at least 16384 bytes: its length, or -1.
int SummaryRow_PrintResIndexRef(int resType, int resIndex, int templateApp, char* buffer);
int SummaryRow_ParseRefPath(const char** cursor);
int SummaryRow_DeleteForSummary(int index, PutRequestItem** chain);
int SummaryRow_DeleteForResource(int refType, int index, PutRequestItem** chain);
