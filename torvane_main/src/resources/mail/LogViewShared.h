// What the three log-view types (LOGVIEW, LOGVIEWRES, LOGVIEWRCPT) do alike: the verb rules of
// their verification, the write handlers over the standard ones, the value getter's start, the
// "=" reference ";" values of backups and requests, and the rows a cascade DELETE takes.
#pragma once

#include <cstdint>
#include <optional>

#include "PBReqPutParser.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ResourceType.h"

struct Tokenizer;

// Sets the item's result (and *code) to c; 0 for a success, -1 otherwise.
int LogView_Result(PutRequestItem* item, int* code, int c);

// Who may use which verb on the log-view types (LOGVIEW_ACCESS): NEW and DELETE need operator
// level, TEMPLATE_NEW an application-template restore, TEMPLATE_EDIT is refused, RESTORE is
// open, and EDIT and CMD need the row's own level.
constexpr ResourceAccessPolicy LOGVIEW_ACCESS = {{ResourceAccess::Row, ResourceAccess::Operator,
                                                  ResourceAccess::Operator, ResourceAccess::Row, ResourceAccess::Open,
                                                  ResourceAccess::TemplateRestore, ResourceAccess::Refused}};

// After the access check: nothing when the item's values are to be checked next; otherwise the
// item's result (a DELETE ends accepted).
std::optional<int> LogView_VerifyVerb(uint32_t verb);

// NEW of a row without anything of its own: the first free slot, the defaults of the missing
// columns, the table row, then the values on the record. The item's result code.
int LogView_InsertRow(const ResourceTypeDesc& type, PutRequestItem* item);

// DELETE and RESTORE through the standard handlers; a failed DELETE of a valid row reports failure.
int LogView_ExecDelete(const ResourceTypeDesc& type, PutRequestItem* item, int* code, PBResourceUtil_Hook hook,
                       int failure);
int LogView_ExecRestore(const ResourceTypeDesc& type, PutRequestItem* item, int* code, PBResourceUtil_Hook hook);

// The start of a value getter: false when there is nothing to give (status 1 past the capacity).
bool LogView_ValueSlot(int index, int capacity, int* status);


// "=", an integer or, while an application-template restore runs and resolve is given, a quoted
// non-empty reference that resolve turns into the value (below 0: refused); then ";". 1 when the
// value was taken, 0 when not.
int LogView_ParseIndexValue(Tokenizer* tok, PutValue* v, int (*resolve)(const char* text, PutValue* v));

// A DELETE item behind the chain's tail for every row that match picks and the current delete pass
// has not stamped yet; the row is stamped. With dependants, the row's own dependants go before its
// DELETE. 1, or 0 when an item could not be made or a dependant refused.
template <class Record, class Match>
int LogView_ChainRowDeletes(const ResourceTypeDesc& type, Match match, bool dependants, PutRequestItem** chain) {
  const int mark = ParBank_GetDeleteMark();
  for (int i = 1; i <= type.Capacity; i++) {
    auto* r = static_cast<Record*>(ResourceType_Object(&type, i));
    if (!r || r->DeleteMark == mark || !match(*r)) continue;
    r->DeleteMark = mark;
    if (dependants) {
      if (!ResourceType_ChainDelete(&type, i, chain)) return 0;
      continue;
    }
    PutRequestItem* item = ResourceType_NewItem(&type, i, PB_VERB_DELETE);
    if (!item) return 0;
    (*chain)->Next = item;
    *chain = item;
  }
  return 1;
}
