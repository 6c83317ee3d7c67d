// Shared handling of application-owned, identifier-named instances (channels and curves).
#include "AppOwned.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "BackupText.h"
#include "ChannelDeps.h"
#include "PBResourceUtil.h"
#include "ParBank.h"
#include "ResourcePath.h"
#include "ResourceType.h"

namespace {

constexpr int appOwned_NameTries = 1000;  // "%s%i_%i" counters 0..999

// Points at the 32-bit word `at` bytes into the record of `index`, or null when that slot has no
// record; the type's FlagsAt and MarkAt offsets are passed here.
int32_t* appOwned_Word(const AppOwnedType& t, int index, size_t at) {
  AppOwnedHead* h = AppOwned_Get(t, index);
  return h ? reinterpret_cast<int32_t*>(reinterpret_cast<char*>(h) + at) : nullptr;
}

// Scans run from 1 to this value inclusive.
int appOwned_Last(const AppOwnedType& t) { return t.Last ? *t.Last : t.Desc->Capacity; }

}  // namespace

int AppOwned_Answer(PutRequestItem* item, int* result, int code) { return ResourceType_Answer(item, result, code); }

bool AppOwned_RestoreLike(uint32_t verb) { return verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW; }

// *status is set before the lookup, so an index beyond the capacity reports 1 even when there is
// no record. For column 1 the returned pointer refers to a static copy of the index, which holds
// only until the next such call.
const void* AppOwned_GetValue(const AppOwnedType& t, int index, int columnId, int* status, bool* shared) {
  static int32_t indexCopy;
  *status = index > t.Desc->Capacity ? 1 : 0;
  AppOwnedHead* h = AppOwned_Get(t, index);
  *shared = !h || columnId == 1 || columnId == APPOWNED_COL_APPINDEX || columnId == APPOWNED_COL_IDENTIFIER;
  if (!h) return nullptr;
  switch (columnId) {
    case 1: indexCopy = index; return &indexCopy;
    case APPOWNED_COL_APPINDEX: return &h->AppIndex;
    case APPOWNED_COL_IDENTIFIER: return h->Identifier;
    default: return nullptr;
  }
}

bool AppOwned_SetField(const AppOwnedType& t, int index, const PutValue* v) {
  AppOwnedHead* h = AppOwned_Get(t, index);
  // No record or no value still reports true, so the caller does not treat the column as one of
  // its own.
  if (!h || !v) return true;
  if (v->ColumnId == APPOWNED_COL_APPINDEX) {
    h->AppIndex = v->Value.Int;
  } else if (v->ColumnId == APPOWNED_COL_IDENTIFIER) {
    // A null text leaves the identifier as it was. A longer text is cut to 63 bytes plus the
    // terminator.
    if (v->Value.Text) snprintf(h->Identifier, sizeof h->Identifier, "%s", v->Value.Text);
  } else {
    return false;
  }
  return true;
}

AppOwnedHead* AppOwned_Get(const AppOwnedType& t, int index) {
  return static_cast<AppOwnedHead*>(ResourceType_Object(t.Desc, index));
}

int32_t* AppOwned_Flags(const AppOwnedType& t, int index) { return appOwned_Word(t, index, t.FlagsAt); }

// A match needs both the application and the exact identifier, so the same identifier under
// another application is not found. The lowest matching index wins.
int AppOwned_Find(const AppOwnedType& t, const char* identifier, int appIndex) {
  if (!identifier) return -1;
  for (int i = 1, last = appOwned_Last(t); i <= last; i++) {
    const AppOwnedHead* h = AppOwned_Get(t, i);
    if (h && h->AppIndex == appIndex && strcmp(h->Identifier, identifier) == 0) return i;
  }
  return -1;
}

int AppOwned_IsInAppSubtree(const AppOwnedType& t, int index, int appIndex) {
  const AppOwnedHead* h = AppOwned_Get(t, index);
  return h && ResourceApp().IsInSubtree(h->AppIndex, appIndex) ? 1 : 0;
}

// Only instances whose application is exactly appIndex are cleared, not those in its subtree. The
// flag word exists because the record does.
void AppOwned_ClearDeclared(const AppOwnedType& t, int appIndex) {
  for (int i = 1, last = appOwned_Last(t); i <= last; i++) {
    const AppOwnedHead* h = AppOwned_Get(t, i);
    if (h && h->AppIndex == appIndex) *AppOwned_Flags(t, i) &= ~APPOWNED_FLAG_DECLARED;
  }
}

// Nothing happens when the slot has no record.
void AppOwned_MarkDelete(const AppOwnedType& t, int index) {
  if (int32_t* mark = appOwned_Word(t, index, t.MarkAt)) *mark = ParBank_NewDeleteMark();
}

int AppOwned_AppendDeletes(const AppOwnedType& t, int appIndex, PutRequestItem** chain) {
  // Each index of the application hands over its delete-mark word; every other index gets null.
  return ResourceType_ChainDeleteEach(t.Desc, 1, appOwned_Last(t), chain, [&](int i) -> int32_t* {
    const AppOwnedHead* h = AppOwned_Get(t, i);
    return h && h->AppIndex == appIndex ? appOwned_Word(t, i, t.MarkAt) : nullptr;
  });
}

int AppOwned_PrintTemplatePath(const AppOwnedType& t, int index, int templateRoot, char* buffer, size_t room) {
  const AppOwnedHead* h = AppOwned_Get(t, index);
  if (!h || !buffer) return -1;
  // The application path is written into the buffer first, and its result goes to AppendStep,
  // which adds the "KEYWORD(identifier)" step after it.
  return ResourcePath_AppendStep(buffer, room, ResourceApp().PrintTemplatePath(h->AppIndex, templateRoot, buffer, room),
                                 t.Desc->Keyword, h->Identifier);
}

int AppOwned_ResolveTemplatePath(const AppOwnedType& t, const char** cursor) {
  if (!cursor || !*cursor) return -1;
  int app = ResourceApp().ResolveTemplatePath(cursor);
  // The cursor has already moved past the application path. An application index of 1 or less ends
  // the resolve with -1.
  if (app <= 1) return -1;
  std::string identifier;
  if (!ResourcePath_ReadStep(cursor, t.Desc->Keyword, &identifier)) return -1;
  return AppOwned_Find(t, identifier.c_str(), app);
}

int AppOwned_BackupAppIndex(const AppOwnedType& t, int index, uint32_t column, int templateApp, char* out, size_t room) {
  const AppOwnedHead* h = AppOwned_Get(t, index);
  if (!h) return -1;
  // Without the reference flag the number is written plainly, so application 7 gives "=7;".
  if (!(column & PB_COLFLAG_REFERENCE)) return Backup_Append(out, room, 0, "=%d;", h->AppIndex);
  return Backup_PrintedValue(out, room, [&](char* b, size_t left) { return ResourceApp().PrintTemplatePath(h->AppIndex, templateApp, b, left); });
}

// A free slot is taken first, and without one nothing is named. A given identifier is copied as it
// is, with no check for duplicates. Otherwise, with prefix P and slot 12, the tries are "P12",
// then "P12_0" up to "P12_999", and then -1.
int AppOwned_NewName(const AppOwnedType& t, const char* identifier, int appIndex, char* name) {
  int index = ResourceType_FreeSlot(t.Desc);
  if (index == 0) return -1;
  if (identifier && *identifier) {
    snprintf(name, APPOWNED_IDENTIFIER_SIZE, "%s", identifier);
    return index;
  }
  snprintf(name, APPOWNED_IDENTIFIER_SIZE, "%s%i", t.Prefix, index);
  for (int n = 0; AppOwned_Find(t, name, appIndex) >= 0; n++) {
    if (n >= appOwned_NameTries) return -1;
    snprintf(name, APPOWNED_IDENTIFIER_SIZE, "%s%i_%i", t.Prefix, index, n);
  }
  return index;
}

int AppOwned_Create(const AppOwnedType& t, const char* identifier, int appIndex, int heap, PutRequestItem* item) {
  const ResourceTypeDesc* d = t.Desc;
  char name[APPOWNED_IDENTIFIER_SIZE];
  int index = AppOwned_NewName(t, identifier, appIndex, name);
  // The slot is allocated only after a name was found, so a failed naming leaves no slot taken.
  if (index < 0 || !d->Slots.Alloc(index)) return -1;
  // The application is copied to an int32_t so that its address can go into the given values.
  const int32_t app = appIndex;
  const ResourceGivenValue given[] = {{APPOWNED_COL_APPINDEX, &app, true}, {APPOWNED_COL_IDENTIFIER, name, true}, {}};
  if (ResourceType_WriteNew(d, index, item, heap ? PB_ALLOC_HEAP : PB_ALLOC_POOL, given, PBResourceUtil_LangStringsHook,
                            nullptr, 0) != 0) {
    // A failed write frees the slot again, so nothing is left behind.
    d->Slots.Free(index);
    return -1;
  }
  return index;
}

int AppOwned_New(const AppOwnedType& t, PutRequestItem* item, int* result) {
  // Without a value list the answer is FAILED, and without an application it is MISSING. An
  // identifier is optional and is generated when absent.
  if (!item->Values) return AppOwned_Answer(item, result, PB_RESULT_FAILED);
  const PutValue* app = ResourceType_FindValue(item, APPOWNED_COL_APPINDEX);
  if (!app) return AppOwned_Answer(item, result, PB_RESULT_MISSING);
  const PutValue* id = ResourceType_FindValue(item, APPOWNED_COL_IDENTIFIER);
  // The type's own Create is used, which does its work after AppOwned_Create, never on the heap
  // here.
  int index = t.Create(id ? id->Value.Text : nullptr, app->Value.Int, 0, item);
  if (index < 0) return AppOwned_Answer(item, result, PB_RESULT_CREATE);
  item->Index = index;
  // The item's identifier points into the record, not at a copy.
  item->Identifier = AppOwned_Get(t, index)->Identifier;
  AppOwned_Answer(item, result, PB_RESULT_OK);
  // On success the index is returned, not the 0 that AppOwned_Answer would give.
  return index;
}

int AppOwned_RefuseDeclaredDelete(const AppOwnedType& t, const PutRequestItem* item, int* result) {
  // Only DELETE is checked. A missing record yields no flags and lets the request pass with 0.
  const int32_t* flags = item->Verb == PB_VERB_DELETE ? AppOwned_Flags(t, item->Index) : nullptr;
  if (!flags || !(*flags & APPOWNED_FLAG_DECLARED)) return 0;
  // The result goes only to the caller. The item is not answered here.
  if (result) *result = PB_RESULT_DECLARED;
  return -1;
}

int AppOwned_VerifyCommon(const AppOwnedType& t, PutRequestItem* item, int* result, int accessLevelColumn) {
  // Items made from the type had the access check on the write path; one built by hand has it here.
  int code = PB_RESULT_OK;
  if (!item->Type && ResourceType_CheckAccess(t.Desc, item, &code) != 0) return AppOwned_Answer(item, result, code);
  // DELETE ends the checks here with OK (0), so the type's own rules do not run for it.
  if (item->Verb == PB_VERB_DELETE) return AppOwned_Answer(item, result, PB_RESULT_OK);
  if (!item->Values) return AppOwned_Answer(item, result, PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, accessLevelColumn, nullptr) != 0)
    return AppOwned_Answer(item, result, PB_RESULT_ACCESS);
  return 1;
}

int AppOwned_Edit(const AppOwnedType& t, PutRequestItem* item, int* result) {
  // A missing record answers INDEX. Any failure of the executor becomes FAILED, whatever code it
  // set.
  if (!AppOwned_Get(t, item->Index)) return AppOwned_Answer(item, result, PB_RESULT_INDEX);
  int code = PB_RESULT_OK;
  if (ResourceType_ExecEdit(t.Desc, item, &code, PBResourceUtil_LangStringsHook) != 0)
    return AppOwned_Answer(item, result, PB_RESULT_FAILED);
  return AppOwned_Answer(item, result, PB_RESULT_OK);
}

int AppOwned_Delete(const AppOwnedType& t, PutRequestItem* item, int* result) {
  if (!AppOwned_Get(t, item->Index)) return AppOwned_Answer(item, result, PB_RESULT_INDEX);
  int code = PB_RESULT_OK;
  ResourceType_ExecDelete(t.Desc, item, &code, PBResourceUtil_LangStringsHook);
  // The executor's code is passed through, and the dirty update runs only when the delete
  // succeeded.
  if (code == PB_RESULT_OK) OpMenu_UpdateIsDirty();
  return AppOwned_Answer(item, result, code);
}

// There is no existence check, since a restore brings a whole instance into its slot.
int AppOwned_Restore(const AppOwnedType& t, PutRequestItem* item, int* result) {
  int code = PB_RESULT_OK;
  ResourceType_ExecRestore(t.Desc, item, &code, PBResourceUtil_LangStringsHook);
  return AppOwned_Answer(item, result, code);
}
