// Request items and their values, the allocator hook they are made through, and the access
// context. Used only on the application-motor thread (heap items built elsewhere stay private to
// their builder until handed over), so nothing here takes a lock.
#include "PBReqPutParser.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "PBReqCommon.h"

namespace {

PBReqPutParser_Allocator pbReqPutParser_Alloc = PBReqPutParser_AllocDefault;

PBAccessContext pbAccess_Context;
char pbAccess_SystemLanguage[PBACCESS_LANGUAGE_SIZE];

// Texts of items go into single-line places (JSON replies, change-log rows): line breaks become
// blanks.
void pbReqPutParser_CopyText(char* into, const char* text) {
  snprintf(into, PBREQPUT_TEXT_SIZE, "%s", text);
  for (char* p = into; *p; p++)
    if (*p == '\n' || *p == '\r') *p = ' ';
}

int pbReqPutParser_ValueKind(const PutRequestItem* item, int columnId) {
  const ColumnDef* col = ParBank_FindColumnById(item->Columns, columnId);
  return col ? col->ValueKind : -1;
}

// Fills a new value by the column's value kind; false when the kind cannot be added or memory
// for the text or the elements is short.
bool pbReqPutParser_Fill(PutValue* v, int vk, int kind, const void* value) {
  switch (vk) {
    case PB_VK_INT:
    case PB_VK_BOOL:
      v->Value.Int = *static_cast<const int32_t*>(value);
      return true;
    case PB_VK_DOUBLE:
      v->Value.Double = *static_cast<const double*>(value);
      return true;
    case PB_VK_TEXT:
      v->Value.Text = static_cast<char*>(pbReqPutParser_Alloc(kind, PBREQPUT_TEXT_SIZE));
      if (!v->Value.Text) return false;
      pbReqPutParser_CopyText(v->Value.Text, static_cast<const char*>(value));
      return true;
    case PB_VK_LANGSTR:
      v->Value.LangList = const_cast<void*>(value);
      v->Count = 1;
      return true;
    case PB_VK_INTARRAY: {
      const auto* arg = static_cast<const PutArrayArg*>(value);
      if (arg->Count < 0 || (arg->Count && !arg->Elements)) return false;
      size_t bytes = sizeof(int32_t) * static_cast<size_t>(arg->Count);
      v->Value.Elements = pbReqPutParser_Alloc(kind, bytes ? bytes : sizeof(int32_t));
      if (!v->Value.Elements) return false;
      if (bytes) memcpy(v->Value.Elements, arg->Elements, bytes);
      v->Count = arg->Count;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void* PBReqPutParser_AllocDefault(int kind, size_t size) {
  switch (kind) {
    case PB_ALLOC_POOL: return PBReqCommon_AllocAligned(size, alignof(PutRequestItem));
    case PB_ALLOC_HEAP: return calloc(1, size);
    default: return nullptr;
  }
}

int PBReqPutParser_SetAllocator(PBReqPutParser_Allocator allocator) {
  if (!allocator) return -1;
  pbReqPutParser_Alloc = allocator;
  return 0;
}

PutRequestItem* PBReqPutParser_NewRequest(const ColumnDef* columns, int index, uint32_t verb, int kind) {
  auto* item = static_cast<PutRequestItem*>(pbReqPutParser_Alloc(kind, sizeof(PutRequestItem)));
  if (!item) return nullptr;
  item->Columns = columns;
  item->Index = index;
  item->Verb = verb;
  return item;
}

int PBReqPutParser_AddValueToRequest(PutRequestItem* item, int columnId, int kind, const void* value) {
  if (!item || !value) return 0;
  PutValue* last = nullptr;
  for (PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId == columnId) {
      const ColumnDef* col = ParBank_FindColumnById(item->Columns, columnId);
      TVLOG_WARN("Value with identifier \"%s\" is already present.\n", col ? col->Name : "");
      return 1;
    }
    last = v;
  }
  auto* v = static_cast<PutValue*>(pbReqPutParser_Alloc(kind, sizeof(PutValue)));
  if (!v) return 0;
  (last ? last->Next : item->Values) = v;
  v->ColumnId = columnId;
  if (pbReqPutParser_Fill(v, pbReqPutParser_ValueKind(item, columnId), kind, value)) return 1;
  (last ? last->Next : item->Values) = nullptr;
  if (kind == PB_ALLOC_HEAP) free(v);
  return 0;
}

int PBReqPutParser_AddIntValue(PutRequestItem* item, int columnId, int kind, int value) {
  int32_t v = value;
  return PBReqPutParser_AddValueToRequest(item, columnId, kind, &v);
}

int PBReqPutParser_AddDoubleValue(PutRequestItem* item, int columnId, int kind, double value) {
  return PBReqPutParser_AddValueToRequest(item, columnId, kind, &value);
}

int PBReqPutParser_SetValue(PutRequestItem* item, int columnId, int kind, const void* value) {
  if (!item || !value) return 0;
  int vk = pbReqPutParser_ValueKind(item, columnId);
  bool found = false;
  for (PutValue* v = item->Values; v; v = v->Next) {
    if (v->ColumnId != columnId) continue;
    found = true;
    switch (vk) {
      case PB_VK_INT:
      case PB_VK_BOOL:
        v->Value.Int = *static_cast<const int32_t*>(value);
        break;
      case PB_VK_DOUBLE:
        v->Value.Double = *static_cast<const double*>(value);
        break;
      case PB_VK_TEXT:
        if (!v->Value.Text) return 0;
        pbReqPutParser_CopyText(v->Value.Text, static_cast<const char*>(value));
        break;
      default:
        return 0;
    }
  }
  return found ? 1 : PBReqPutParser_AddValueToRequest(item, columnId, kind, value);
}

int PBReqPutParser_HasOnlyValues(PutRequestItem* item, ...) {
  int ids[PBREQPUT_MAX_ONLY_IDS];
  int n = 0;
  va_list ap;
  va_start(ap, item);
  for (int id; n < PBREQPUT_MAX_ONLY_IDS && (id = va_arg(ap, int)) >= 1;) ids[n++] = id;
  va_end(ap);
  if (!item || !item->Values) return 0;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    bool listed = false;
    for (int i = 0; i < n && !listed; i++) listed = ids[i] == v->ColumnId;
    if (!listed) return 0;
  }
  return 1;
}

void PBReqPutParser_FreeRequest(PutRequestItem* item, int kind) {
  if (!item || kind != PB_ALLOC_HEAP) return;
  for (PutValue* v = item->Values; v;) {
    PutValue* next = v->Next;
    int vk = pbReqPutParser_ValueKind(item, v->ColumnId);
    if (vk == PB_VK_TEXT)
      free(v->Value.Text);
    else if (vk == PB_VK_POINTS || vk == PB_VK_INTARRAY)
      free(v->Value.Elements);
    free(v);
    v = next;
  }
  free(item);
}

void PBAccess_SetContext(unsigned level, int sessionSlot, const char* language, const char* userName) {
  pbAccess_Context.AccessLevel = level;
  pbAccess_Context.SessionSlot = sessionSlot;
  snprintf(pbAccess_Context.Language, sizeof pbAccess_Context.Language, "%s", language ? language : "");
  snprintf(pbAccess_Context.UserName, sizeof pbAccess_Context.UserName, "%s", userName ? userName : "");
}

unsigned PBAccess_GetLevel() { return pbAccess_Context.SystemMode ? PB_ACCESS_SYSTEM : pbAccess_Context.AccessLevel; }

int PBAccess_HasLevel(unsigned level) {
  return pbAccess_Context.SystemMode || pbAccess_Context.AccessLevel >= level;
}

int PBAccess_GetSessionSlot() { return pbAccess_Context.SessionSlot; }

const char* PBAccess_GetUserName() { return pbAccess_Context.UserName; }

const char* PBAccess_GetLanguage() {
  if (!pbAccess_Context.SystemMode) return pbAccess_Context.Language;
  return pbAccess_Context.SystemLanguage ? pbAccess_Context.SystemLanguage : "def";
}

void PBAccess_SetSystemMode() { pbAccess_Context.SystemMode = 1; }

void PBAccess_ClearSystemMode() { pbAccess_Context.SystemMode = 0; }

int PBAccess_IsSystemMode() { return pbAccess_Context.SystemMode ? 1 : 0; }

void PBAccess_SetSystemLanguage(const char* language) {
  // Kept as a copy: the jobs that set it pass texts of their own that may not outlive them.
  if (!language) {
    pbAccess_Context.SystemLanguage = nullptr;
    return;
  }
  snprintf(pbAccess_SystemLanguage, sizeof pbAccess_SystemLanguage, "%s", language);
  pbAccess_Context.SystemLanguage = pbAccess_SystemLanguage;
}
