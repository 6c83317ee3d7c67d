// The post-hook of every type with language-string columns: the item's texts go with its row.
#include "DBInterf.h"
#include "PBResourceUtil.h"

int LangRes_WriteRequestStrings(int connection, PutRequestItem* item);

int PBResourceUtil_LangStringsHook(PutRequestItem* item, int* result) {
  if (LangRes_WriteRequestStrings(DBINTERF_PARBANK, item) == 0) {
    if (result) *result = PB_RESULT_OK;
    return 0;
  }
  if (result) *result = PB_RESULT_FAILED;
  return -1;
}
