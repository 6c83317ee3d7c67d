// What the COMPANIONCLIENT and COMPANIONSERVER types do alike: ten rows whose records the
// connection threads share under a mutex per row, an identifier unique among the rows (made
// "<Prefix><index>", then "<Prefix><index>_<n>", when none is given), a Name and NAME in the
// language strings, and the standard write handlers with the language-string hook. A Side names
// one type's record, functions and the columns both have at the same place:
//   Record, Type(), Columns(), Keyword, Prefix, LangOwner, Get, Alloc, Free, Write.
// Everything here runs on the application-motor thread, apart from what takes the row's mutex.
#pragma once

#include <cstdio>
#include <cstring>

#include "LangRes.h"
#include "Log.h"
#include "PBResourceUtil.h"
#include "ResourceType.h"

// The columns both types have at the same place.
constexpr int COMPANIONROW_I = 1;
constexpr int COMPANIONROW_IDENTIFIER = 2;
constexpr int COMPANIONROW_NAME = 3;
constexpr int COMPANIONROW_NAME_ALL = 4;

inline const char* CompanionRows_Text(const PutValue* v) { return v->Value.Text ? v->Value.Text : ""; }
inline bool CompanionRows_Fits(const PutValue* v, size_t size) { return strlen(CompanionRows_Text(v)) < size; }

// Another valid row than index bears the identifier (index 0: any row).
template <typename Side>
bool CompanionRows_IdentifierTaken(const char* text, int index) {
  for (int i = 1; i <= COMPANION_ROWS; i++) {
    const typename Side::Record* r = Side::Get(i);
    if (r && i != index && strcmp(r->Identifier, text) == 0) return true;
  }
  return false;
}

// The verify of both types: the verb, the access, a DELETE (refused while the row is on or has a
// thread), a RESTORE's index, values present; then every value, the columns both have here and
// the others through Side::CheckValue (a result code); Name and NAME not together.
template <typename Side>
int CompanionRows_Verify(PutRequestItem* item, int* code) {
  auto answer = [&](int c) { return ResourceType_Answer(item, code, c); };
  if (!item) return answer(PB_RESULT_FAILED);
  const uint32_t verb = item->Verb;
  if (verb > PB_VERB_TEMPLATE_EDIT) return answer(PB_RESULT_BADVERB);
  if (ResourceType_CheckAccess(&Side::Type(), item, code) != 0) return -1;
  if (verb == PB_VERB_DELETE) {
    const typename Side::Record* r = Side::Get(item->Index);
    if (!r) return answer(PB_RESULT_INDEX);
    return answer(r->Active != 0 || r->ConnectionThread ? PB_RESULT_IN_USE : PB_RESULT_OK);
  }
  if (verb == PB_VERB_RESTORE && (item->Index < 1 || item->Index > COMPANION_ROWS)) return answer(PB_RESULT_INDEX);
  if (!item->Values) return answer(PB_RESULT_FAILED);
  bool name = false, nameAll = false;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    int c = PB_RESULT_OK;
    switch (v->ColumnId) {
      case COMPANIONROW_I: c = PB_RESULT_VALUES; break;
      case COMPANIONROW_IDENTIFIER:
        if (!CompanionRows_Fits(v, COMPANION_IDENTIFIER_SIZE))
          c = PB_RESULT_VALUES;
        else if (verb != PB_VERB_CMD &&
                 CompanionRows_IdentifierTaken<Side>(CompanionRows_Text(v), verb == PB_VERB_EDIT ? item->Index : 0))
          c = PB_RESULT_VALUES;
        break;
      case COMPANIONROW_NAME: name = true; break;
      case COMPANIONROW_NAME_ALL: nameAll = true; break;
      default: c = Side::CheckValue(item, v); break;
    }
    if (c == PB_RESULT_OK && name && nameAll) c = PB_RESULT_VALUES;
    if (c != PB_RESULT_OK) return answer(c);
  }
  return answer(PB_RESULT_OK);
}

// A new row in the first free slot from the item (or, without one, from the defaults): its index,
// or -1 with nothing left behind.
template <typename Side>
int CompanionRows_Create(int heap, PutRequestItem* item) {
  constexpr int nameTries = 1000;
  const int kind = heap ? PB_ALLOC_HEAP : PB_ALLOC_POOL;
  const PutValue* given = ResourceType_FindValue(item, COMPANIONROW_IDENTIFIER);
  const char* wanted = given ? CompanionRows_Text(given) : "";
  int index = ResourceType_FreeSlot(&Side::Type());
  if (!index || strlen(wanted) >= COMPANION_IDENTIFIER_SIZE) return -1;
  char name[COMPANION_IDENTIFIER_SIZE * 2];
  if (*wanted)
    snprintf(name, sizeof name, "%s", wanted);
  else
    snprintf(name, sizeof name, "%s%d", Side::Prefix, index);
  for (int n = 0; CompanionRows_IdentifierTaken<Side>(name, 0); n++) {
    if (n >= nameTries) return -1;
    snprintf(name, sizeof name, "%s%d_%d", Side::Prefix, index, n);
  }
  if (strlen(name) >= COMPANION_IDENTIFIER_SIZE) return -1;
  if (!Side::Alloc(index)) return -1;
  const ResourceGivenValue values[] = {{COMPANIONROW_IDENTIFIER, name, true}, {}};
  if (ResourceType_WriteNew(&Side::Type(), index, item, kind, values, PBResourceUtil_LangStringsHook, nullptr, 0) !=
      0) {
    Side::Free(index);
    return -1;
  }
  return index;
}

template <typename Side>
int CompanionRows_New(PutRequestItem* item, int* code) {
  if (!item->Values) return ResourceType_Answer(item, code, PB_RESULT_FAILED);
  int index = CompanionRows_Create<Side>(0, item);
  if (index < 0) {
    item->Index = 0;
    return ResourceType_Answer(item, code, PB_RESULT_CREATE);
  }
  item->Index = index;
  item->Identifier = Side::Get(index)->Identifier;
  return ResourceType_Answer(item, code, PB_RESULT_OK);
}

template <typename Side>
int CompanionRows_Edit(PutRequestItem* item, int* code) {
  int c = PB_RESULT_OK;
  if (ResourceType_ExecEdit(&Side::Type(), item, &c, PBResourceUtil_LangStringsHook) != 0)
    return ResourceType_Answer(item, code, PB_RESULT_FAILED);
  return ResourceType_Answer(item, code, PB_RESULT_OK);
}

template <typename Side>
int CompanionRows_Delete(PutRequestItem* item, int* code) {
  int c = PB_RESULT_OK;
  ResourceType_ExecDelete(&Side::Type(), item, &c, PBResourceUtil_LangStringsHook);
  return ResourceType_Answer(item, code, c);
}

template <typename Side>
int CompanionRows_Restore(PutRequestItem* item, int* code) {
  int c = PB_RESULT_OK;
  ResourceType_ExecRestore(&Side::Type(), item, &c, PBResourceUtil_LangStringsHook);
  return ResourceType_Answer(item, code, c);
}

// Name in the reader's language, falling back to the identifier; NAME in every language. Flat
// replies print neither.
template <typename Side>
int CompanionRows_Print(int index, int columnId, int valueKind, const void* value, char* out, size_t room, bool json) {
  const bool lang = columnId == COMPANIONROW_NAME || columnId == COMPANIONROW_NAME_ALL;
  if (!json && lang) return 0;
  ResourceOwnColumnPrinter own = [](int i, int c, char* o, size_t r) {
    if (c != COMPANIONROW_NAME && c != COMPANIONROW_NAME_ALL) return -1;
    const typename Side::Record* rec = Side::Get(i);
    if (!rec) return 0;
    bool all = c == COMPANIONROW_NAME_ALL;
    return LangRes_PrintJsonString(Side::LangOwner, 0, i, all ? nullptr : PBAccess_GetLanguage(),
                                   all ? "" : rec->Identifier, o, r, nullptr);
  };
  return ResourceType_PrintWithOwn(&Side::Type(), index, columnId, valueKind, value, out, room, json, own);
}

template <typename Side>
int CompanionRows_BackupData(int rowIndex, int, uint32_t column, const void* const*, int, char* out, size_t room) {
  if (out && room) out[0] = '\0';
  if (!Side::Get(rowIndex)) return -1;
  if ((column & 0xffff) == COMPANIONROW_NAME_ALL)
    return LangRes_PrintBackupStrings(Side::LangOwner, 0, rowIndex, nullptr, "", out, room, nullptr);
  return -1;
}

// One column of a row written to its table and its record: 1, or 0 (logged).
template <typename Side>
int CompanionRows_SaveAndWrite(int index, int column, const void* value) {
  PutRequestItem* item = PBReqPutParser_NewRequest(Side::Columns(), index, PB_VERB_EDIT, PB_ALLOC_HEAP);
  int ok = item && PBReqPutParser_AddValueToRequest(item, column, PB_ALLOC_HEAP, value) &&
           PBResourceUtil_WriteItem(ResourceType_Table(&Side::Type()), item, nullptr) == PB_RESULT_OK;
  if (ok)
    for (const PutValue* v = item->Values; v; v = v->Next) Side::Write(index, v);
  else
    TVLOG_ERROR("Error, can't save value (resource=%s%d, key=%d)", Side::Keyword, index, column);
  if (item) PBReqPutParser_FreeRequest(item, PB_ALLOC_HEAP);
  return ok ? 1 : 0;
}
