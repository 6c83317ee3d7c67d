// The OVERVIEW resource type. Pages are application-owned records: their identifiers are unique
// within their application (also after an EDIT, so that a backup of them can be restored), their
// titles live in the language strings, and they go with their application, each behind the
// objects on it.
#include "Overview.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "BackupRestoreState.h"
#include "BackupText.h"
#include "ChannelDeps.h"
#include "LangRes.h"
#include "LinkText.h"
#include "PBReqCommon.h"
#include "PBReqReply.h"
#include "PBResourceUtil.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Tokenizer.h"

namespace {

// Stores overview pages in slot records, most of whose work is done by the shared AppOwned helpers
// through the overview_Owned descriptor. Verify adds two rules of its own: identifiers are 1 to
// OVERVIEW_IDENTIFIER_MAX characters long and unique within their application. The Name and NAME
// columns are read and printed through the language strings of LANGRES_OVERVIEW. Template paths
// are printed and resolved through AppOwned, with the application's path coming first.
// Overview_Init hands the path printer to LinkText, and deleting an application appends deletes
// for its pages.
constexpr const char* overview_Prefix = "Oview";
// The answer Verify gives when another page of the same application already carries the
// identifier.
constexpr int overview_IdentifierTaken = 20;

using overview_Slots = ResourceSlotArray<OverviewPage, OVERVIEW_CAPACITY, OVERVIEW_STRUCT_ID>;
// The id returned by ParBank_RegisterResourceType, or -1 until Overview_Init has run.
int overview_Type = -1;

// Declared ahead of its definition because overview_Owned needs its address.
int overview_Create(const char* identifier, int appIndex, int heap, PutRequestItem* item);
// The offsets of Flags and DeleteMark let the AppOwned helpers reach those fields on a page. The
// prefix is the same one the Identifier column uses as its default.
const AppOwnedType overview_Owned = {&Overview_Type, offsetof(OverviewPage, Flags), offsetof(OverviewPage, DeleteMark),
                                     nullptr, overview_Prefix, overview_Create};
// The AppOwned helpers read a page as an AppOwnedHead, so AppIndex and Identifier must sit at the
// same offsets in both structs.
static_assert(offsetof(OverviewPage, AppIndex) == offsetof(AppOwnedHead, AppIndex) &&
              offsetof(OverviewPage, Identifier) == offsetof(AppOwnedHead, Identifier));

// A single update step, version 1, creates the table with exactly the PB_STORE_BOTH columns. The
// all-zero entry ends the list.
const TableUpdateStep overview_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS OVERVIEW ('i' INTEGER PRIMARY KEY, 'AppIndex' INTEGER, 'Identifier' TEXT, "
     "'Visible' INTEGER, 'AccessLevel' INTEGER);",
     nullptr},
    {0, nullptr, nullptr},
};

// Callers such as overview_Print and Overview_GetAppIndex read a null answer as "no page at this
// index".
OverviewPage* overview_Page(int index) {
  return static_cast<OverviewPage*>(ResourceType_Object(&Overview_Type, index));
}
void* overview_Alloc(int index) { return overview_Slots::Alloc(index); }

// The identifier is handled before AppOwned_SetField. The shared setter answers true when it took
// the column itself; only the remaining columns reach the switch.
void overview_Apply(int index, const PutValue* v) {
  if (v && v->ColumnId == OVERVIEW_IDENTIFIER) {
    // Kept with at most 32 characters; the table keeps what was written.
    if (OverviewPage* p = overview_Page(index); p && v->Value.Text)
      snprintf(p->Identifier, OVERVIEW_IDENTIFIER_MAX + 1, "%s", v->Value.Text);
    return;
  }
  if (AppOwned_SetField(overview_Owned, index, v)) return;
  OverviewPage* p = overview_Page(index);
  switch (v->ColumnId) {
    case OVERVIEW_VISIBLE: p->Visible = v->Value.Int; break;
    case OVERVIEW_ACCESSLEVEL: p->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

const void* overview_GetValue(int index, int columnId, int* status) {
  static int32_t word;
  bool shared = false;
  // shared is set when the AppOwned helper answered for the column, and its value is then returned
  // unchanged.
  const void* v = AppOwned_GetValue(overview_Owned, index, columnId, status, &shared);
  if (shared) return v;
  OverviewPage* p = overview_Page(index);
  switch (columnId) {
    case OVERVIEW_VISIBLE: return &p->Visible;
    case OVERVIEW_ACCESSLEVEL: return &p->AccessLevel;
    case OVERVIEW_WACCESS:
      // 1 when the current access holds the page's level or runs in system mode. word is static,
      // so the pointer holds until the next call.
      word = PBAccess_HasLevel(static_cast<unsigned>(p->AccessLevel)) || PBAccess_IsSystemMode() ? 1 : 0;
      return &word;
    default: return nullptr;
  }
}

// A missing page prints nothing, and non-language columns go to the generic printer. Name prints
// in the caller's language with "Overview" as its fallback. NAME passes no language and an empty
// fallback.
int overview_Print(int index, int columnId, int valueKind, const void* value, char* out, size_t room, bool json) {
  if (!overview_Page(index)) return 0;
  if (valueKind != PB_VK_LANGSTR)
    return ResourceType_PrintColumn(&Overview_Type, index, columnId, valueKind, value, out, room, json);
  const ColumnDef* col = ParBank_FindColumnById(Overview_Type.Columns, columnId);
  // Only JSON gets the column name in front; the flat form prints the text alone. The result is
  // the total of both parts.
  int n = json ? PBReqReply_Format(out, room, 0, "\"%s\" : ", col->Name) : 0;
  const bool all = columnId == OVERVIEW_NAME_ALL;
  return n + LangRes_PrintJsonString(LANGRES_OVERVIEW, 0, index, all ? nullptr : PBAccess_GetLanguage(),
                                     all ? "" : "Overview", out + n, room - n, nullptr);
}
int overview_PrintJson(int i, int c, int k, const void* v, char* out, size_t room) {
  return overview_Print(i, c, k, v, out, room, true);
}
int overview_PrintFlat(int i, int c, int k, const void* v, char* out, size_t room) {
  return overview_Print(i, c, k, v, out, room, false);
}

int overview_ParseAppIndex(Tokenizer* tok, PutValue* value) { return ResourceApp().ParseAppIndexValue(tok, value); }

// The AppOwned helpers create pages through this function, which they reach via overview_Owned.
int overview_Create(const char* identifier, int appIndex, int heap, PutRequestItem* item) {
  return AppOwned_Create(overview_Owned, identifier, appIndex, heap, item);
}

// Another page of the application than index that has the identifier.
bool overview_NameTaken(const char* identifier, int appIndex, int index) {
  for (int i = 1; i <= OVERVIEW_CAPACITY; i++) {
    const OverviewPage* p = overview_Page(i);
    if (i != index && p && p->AppIndex == appIndex && strncmp(p->Identifier, identifier, OVERVIEW_IDENTIFIER_MAX) == 0 &&
        strlen(identifier) <= OVERVIEW_IDENTIFIER_MAX)
      return true;
  }
  return false;
}

int overview_Verify(PutRequestItem* item, int* result) {
  auto fail = [&](int code) { return AppOwned_Answer(item, result, code); };
  if (!item) return -1;
  // Any answer other than 1 from the common checks ends the verify with that answer.
  if (int go = AppOwned_VerifyCommon(overview_Owned, item, result, OVERVIEW_ACCESSLEVEL); go != 1) return go;
  const OverviewPage* own = overview_Page(item->Index);
  const bool creates = item->Verb == PB_VERB_NEW || AppOwned_RestoreLike(item->Verb);
  bool indexWritten = false, hasApp = false, name = false, nameAll = false;
  // An edit starts from the page's own application, and an AppIndex value overrides it. For
  // example, moving a page to application 5 as "Main" is checked against the pages of application
  // 5, leaving out the page itself.
  int appIndex = own && !creates ? own->AppIndex : 0;
  const char* identifier = nullptr;
  for (const PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case OVERVIEW_I: indexWritten = true; break;
      case OVERVIEW_APPINDEX:
        hasApp = true;
        appIndex = v->Value.Int;
        break;
      case OVERVIEW_IDENTIFIER: {
        // A null or empty identifier answers VALUES; one longer than OVERVIEW_IDENTIFIER_MAX
        // answers TOO_LONG.
        const size_t n = v->Value.Text ? strlen(v->Value.Text) : 0;
        if (n == 0) return fail(PB_RESULT_VALUES);
        if (n > OVERVIEW_IDENTIFIER_MAX) return fail(PB_RESULT_TOO_LONG);
        identifier = v->Value.Text;
        break;
      }
      case OVERVIEW_NAME: name = true; break;
      case OVERVIEW_NAME_ALL: nameAll = true; break;
      default: break;
    }
  }
  // Writing i is refused, and so is sending Name and NAME in one request.
  if (indexWritten || (name && nameAll)) return fail(PB_RESULT_VALUES);
  if (creates && !hasApp) return fail(PB_RESULT_MISSING);
  // Two pages of one application never share a name: a backup holding both could not come back.
  if (identifier && overview_NameTaken(identifier, appIndex, creates ? 0 : item->Index))
    return fail(overview_IdentifierTaken);
  // AppOwned_Answer also carries the success answer, so every path through Verify ends in it.
  return fail(PB_RESULT_OK);
}

int overview_New(PutRequestItem* item, int* result) { return AppOwned_New(overview_Owned, item, result); }
int overview_Edit(PutRequestItem* item, int* result) {
  // An EDIT with no values is refused with -1, and any failure of AppOwned_Edit also sets the
  // result to -1.
  if (!item->Values) return AppOwned_Answer(item, result, -1);
  int code = AppOwned_Edit(overview_Owned, item, result);
  if (code != 0) *result = -1;
  return code;
}
int overview_Delete(PutRequestItem* item, int* result) { return AppOwned_Delete(overview_Owned, item, result); }
int overview_Restore(PutRequestItem* item, int* result) {
  // A restore with no values fails before any work is done.
  if (!item->Values) return AppOwned_Answer(item, result, PB_RESULT_FAILED);
  return AppOwned_Restore(overview_Owned, item, result);
}

int overview_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const*, int, char* out,
                        size_t room) {
  // The low 16 bits pick the column; the full value goes on to the AppIndex backup. Every other
  // column answers -1, which means no data of its own.
  switch (column & 0xffff) {
    case OVERVIEW_APPINDEX: return AppOwned_BackupAppIndex(overview_Owned, rowIndex, column, templateApp, out, room);
    case OVERVIEW_NAME_ALL:
      // NAME is backed up as the page's strings in all languages, with an empty fallback.
      return LangRes_PrintBackupStrings(LANGRES_OVERVIEW, 0, rowIndex, nullptr, "", out, room, nullptr);
    default: return -1;
  }
}

}  // namespace

// Name and NAME are stored in neither the table nor memory: they exist only in the language
// strings. AppIndex is parsed through the application helper.
const ColumnDef Overview_Columns[] = {
    PB_Column(OVERVIEW_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(OVERVIEW_APPINDEX, "AppIndex", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_A, nullptr, overview_ParseAppIndex),
    PB_Column(OVERVIEW_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(overview_Prefix),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OVERVIEW_VISIBLE, "Visible", PB_VK_BOOL, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OVERVIEW_NAME, "Name", PB_VK_LANGSTR, PB_FK_EQUAL, PB_STORE_NONE, PB_DefaultPtr("Overview"), 0, nullptr,
              LangRes_ParseColumn<LANGRES_OVERVIEW, 0>),
    PB_Column(OVERVIEW_NAME_ALL, "NAME", PB_VK_LANGSTR, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultPtr("Overview"),
              PB_COLFLAG_LANGTEXT, nullptr, LangRes_ParseColumn<LANGRES_OVERVIEW, 0>),
    PB_Column(OVERVIEW_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(100),
              PB_COLFLAG_BACKUP_A),
    PB_Column(OVERVIEW_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_Column(OVERVIEW_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), PB_COLFLAG_BACKUP_A),
    PB_ColumnEnd(),
};

namespace {
// When an application is deleted, Overview_DeleteForApplication adds its pages to the delete
// chain. The empty entry ends the list.
constexpr ResourceDependant overview_Dependants[] = {{RES_REF_APPLICATION, Overview_DeleteForApplication, nullptr},
                                                     {}};
}  // namespace

// Template NEW and EDIT reuse the normal handlers. MarkDelete marks a page through the AppOwned
// helpers.
const ResourceTypeDesc Overview_Type = {
    .Keyword = "OVERVIEW",
    .Columns = Overview_Columns,
    .Capacity = OVERVIEW_CAPACITY,
    .StructId = OVERVIEW_STRUCT_ID,
    .Slots = {.Get = overview_Slots::Get, .Alloc = overview_Alloc, .Free = overview_Slots::Free,
              .Apply = overview_Apply},
    .GetValue = overview_GetValue,
    .PrintJson = overview_PrintJson,
    .PrintFlat = overview_PrintFlat,
    .Updates = overview_Updates,
    .BackupData = overview_BackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = OVERVIEW_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_OVERVIEW,
            .TypeName = "Overview",
            .ParsePath = Overview_ResolveTemplatePath,
            .BelongsTo = Overview_IsInApplication,
            .Dependants = overview_Dependants,
            .CascadeOrder = RES_CASCADE_OVERVIEW},
    .LangOwner = LANGRES_OVERVIEW,
    .MarkDelete = [](int index) { AppOwned_MarkDelete(overview_Owned, index); },
    .PutEdit = overview_Edit,
    .PutVerify = overview_Verify,
    .PutNew = overview_New,
    .PutDelete = overview_Delete,
    .PutRestore = overview_Restore,
    .PutTemplateNew = overview_New,
    .PutTemplateEdit = overview_Edit,
};

// After registration, LinkText is given the page path printer, so links to overview pages can
// travel in template form instead of with target -1.
int Overview_Init() {
  overview_Slots::FreeAll();
  overview_Type = ParBank_RegisterResourceType(&Overview_Type);
  LinkText_SetOverviewPathPrinter(Overview_PrintTemplatePath);
  return overview_Type;
}

int Overview_Check(int index) { return ResourceType_IndexStatus(&Overview_Type, index); }

const OverviewPage* Overview_Get(int index) { return overview_Page(index); }

// A null identifier answers -1 without searching.
int Overview_FindByIdentifier(const char* identifier, int application) {
  return identifier ? AppOwned_Find(overview_Owned, identifier, application) : -1;
}

// 0 when there is no page at this index.
int Overview_GetAppIndex(int index) {
  const OverviewPage* p = overview_Page(index);
  return p ? p->AppIndex : 0;
}

int Overview_IsInApplication(int index, int application) {
  return AppOwned_IsInAppSubtree(overview_Owned, index, application);
}

// A missing page or a null buffer answers -1. The page's path is printed only after the
// application printer succeeds, and its length or error is returned as it is.
int Overview_PrintTemplatePath(int index, int templateRoot, char* buffer, size_t room) {
  const OverviewPage* p = overview_Page(index);
  if (!p || !buffer) return -1;
  // A page outside the template keeps the application printer's answer (-2: give the absolute
  // form), as a link to it needs.
  int n = ResourceApp().PrintTemplatePath(p->AppIndex, templateRoot, buffer, room);
  if (n < 0) return n;
  return AppOwned_PrintTemplatePath(overview_Owned, index, templateRoot, buffer, room);
}

// On return, cursor points just past the text that was read.
int Overview_ResolveTemplatePath(const char** cursor) {
  return AppOwned_ResolveTemplatePath(overview_Owned, cursor);
}

// The quoted text is limited to 1024 bytes, and a failed or empty string answers -1. The path must
// use up the whole text: a resolved page followed by extra characters also answers -1.
int Overview_ParseQuotedPath(Tokenizer* tok) {
  char text[1024];
  if (PBReqCommon_ParseString(tok, text, sizeof text) != 1 || !text[0]) return -1;
  const char* cursor = text;
  int index = Overview_ResolveTemplatePath(&cursor);
  return index >= 0 && *cursor == '\0' ? index : -1;
}

// Expects "=", a value and ";". During a template restore the value is a quoted page path,
// otherwise an integer. value is written only on success, which answers 1; every failure answers
// 0.
int Overview_ParseIndexValue(Tokenizer* tok, PutValue* value) {
  int kind;
  const char* t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, "=") != 0) return 0;
  int32_t n = 0;
  if (System_IsTemplateRestoreRunning()) {
    n = Overview_ParseQuotedPath(tok);
    if (n < 0) return 0;
  } else if (PBReqCommon_ParseInteger(tok, &n) != 1) {
    return 0;
  }
  t = Tokenizer_GetToken(tok, &kind);
  if (!t || strcmp(t, ";") != 0) return 0;
  value->Value.Int = n;
  return 1;
}

// Adds a delete item to chain for each matching page, and passes the helper's answer back.
int Overview_DeleteForApplication(int application, PutRequestItem** chain) {
  // Only the pages of exactly this application: those of its sub-applications go with them.
  return AppOwned_AppendDeletes(overview_Owned, application, chain);
}
