// SHOWRESDEF: one display definition per channel and per IO channel, up to 10240: the parameters
// of the value display format (ShowResDefFormat.h) with which the parent's value is shown,
// including the List text of a number list or a value-text list (ShowResDefList.h).
//
// Threads: everything that changes a row runs on the application-motor thread. Other threads (the
// operator panel's menu builder) read rows only through ShowResDef_CopyRow,
// ShowResDef_FindByParent and ShowResDef_FormatValueForParent, which take showResDef_Mutex; a row
// leaves its slot, and a format or List text is swapped, under that lock before the old one is
// freed. The write-back holds the same lock while it writes and clears the change flags.
#pragma once

#include <cstdint>

struct PutRequestItem;
struct ShowResDefFormat;

constexpr uint32_t SHOWRESDEF_STRUCT_ID = 0x83826869;
constexpr int SHOWRESDEF_MAX = 10240;
constexpr int SHOWRESDEF_PARENT_CHANNEL = 1;
constexpr int SHOWRESDEF_PARENT_IOCHANNEL = 7;
constexpr int32_t SHOWRESDEF_CHANGE_LIST = 0x1;         // List must be written to the database
constexpr int32_t SHOWRESDEF_CHANGE_RETRY = 0x40000000;  // one write of it has failed
constexpr int32_t SHOWRESDEF_PENDING_REF = 16000;        // a parent path resolved in verify

struct ShowResDefRow {
  uint32_t StructID;
  int32_t Type;
  int32_t Decimals;
  int32_t Scientific;
  int32_t Base;
  int32_t Digits;
  char* List;  // owned, or null (reads as "")
  int32_t ParentType;
  int32_t ParentIndex;
  ShowResDefFormat* Format;  // owned, or null
  int32_t AccessLevel;
  int32_t ChangeFlags;
  int32_t DeleteMark;
};

enum : int {
  SHOWRESDEF_COL_I = 1, SHOWRESDEF_COL_TYPE, SHOWRESDEF_COL_DECIMALS, SHOWRESDEF_COL_SCIENTIFIC, SHOWRESDEF_COL_BASE,
  SHOWRESDEF_COL_DIGITS, SHOWRESDEF_COL_LIST, SHOWRESDEF_COL_PARENTTYPE, SHOWRESDEF_COL_PARENTINDEX,
  SHOWRESDEF_COL_ACCESSLEVEL, SHOWRESDEF_COL_WACCESS, SHOWRESDEF_COL_CNT,
};

int ShowResDef_Init();
void ShowResDef_Shutdown();  // releases the write-back statement
// The row of a new parent (format: the display format to start from, or null for the defaults;
// kind: PB_ALLOC_POOL or PB_ALLOC_HEAP for a self-made item; item: the NEW item to complete, or
// null). The new index, or -1.
int ShowResDef_New(int parentType, int parentIndex, void* format, int kind, PutRequestItem* item);
int ShowResDef_FindByParent(int parentType, int parentIndex);  // lowest index, 0 when none
// The parent's value as its row shows it: ShowResDef_FormatValue's answer, 0 when the parent has
// no row (the buffer is then left alone).
int ShowResDef_FormatValueForParent(int parentType, int parentIndex, char* buffer, int size, double value);
int ShowResDef_CorrectFaultyList(int parentType, int parentIndex, int type, const char* wrongList,
                                 const char* correctList);
int ShowResDef_IsFree(int index);  // -2 outside 1..10240, 1 free, 0 used
int ShowResDef_IndexStatus(int index);  // -2 outside, 1 free, -1 damaged, 0 valid
// The numbers of a row (List and format left out) for any thread: false when free.
bool ShowResDef_CopyRow(int index, ShowResDefRow* out);
// Writes changed List texts back within the budget; the rows attempted.
int ShowResDef_UpdateValuesToDb(int budgetMs);
int ShowResDef_DeleteForParent(int refType, int index, PutRequestItem** chain);
