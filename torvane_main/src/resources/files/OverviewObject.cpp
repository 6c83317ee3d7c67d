// The OVERVIEWOBJECT resource type. A row and its record change together, the row first, the
// record after the commit. Only the application motor touches the slots.
#include "OverviewObject.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BackupRestoreState.h"
#include "BackupText.h"
#include "ChannelDeps.h"
#include "FileRes.h"
#include "LinkText.h"
#include "Overview.h"
#include "PBReqCommon.h"
#include "PBResourceUtil.h"
#include "ResourcePath.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "SummaryRow.h"
#include "System.h"
#include "TemplateRef.h"

// Declared ahead of its definition at the end of the file because the helpers below reach the
// records through the type descriptor.
extern const ResourceTypeDesc OverviewObject_Type;

namespace {

// Slots are indexed 1..OVERVIEWOBJECT_MAX; element 0 stays unused, hence the +1. Alloc and Free
// work on the slots with ResourceSlot_NoLock.
OverviewObject* overviewObject_Slots[OVERVIEWOBJECT_MAX + 1];
// Holds what ParBank_RegisterResourceType returned in OverviewObject_Init; it stays -1 until then.
int overviewObject_TypeNumber = -1;
// Serves both as the stem of generated identifiers and as the Identifier column's default. Update
// step 2 gives each existing row 'OvOb' || i, so slot 17 became "OvOb17", the same form
// overviewObject_NewName produces.
constexpr const char* overviewObject_Prefix = "OvOb";
// Bounds the suffixes overviewObject_NewName tries: the bare name, then _0 through _999, which
// makes 1001 names before it gives up.
constexpr int overviewObject_NameTries = 1000;

// The ResType of the item being parsed during a template restore (-1: not yet), for the values
// behind it; set back as each item starts.
int overviewObject_PendingType = -1;
// References of ResIndex that wait for the item's ResType (paths) or for its NEW (file blocks).
TemplateRefs overviewObject_Refs{OVERVIEWOBJECT_PENDING_REF, TemplateRef_ResolveByRef, {}};

// Schema steps for the OVERVIEWOBJECT table, ended by the {0} entry. Step 2 rebuilds the table
// with an Identifier column and without ResIdentifier. Step 3 turns a ResType of 0 into 20.
const TableUpdateStep overviewObject_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS OVERVIEWOBJECT ('i' INTEGER key, 'ParentOverview' INTEGER, 'ResType' INTEGER, "
     "'ResIndex' INTEGER, 'ResIdentifier' TEXT, 'Hint' TEXT, 'PropString' TEXT, 'AccessLevel' INTEGER, UNIQUE(i));",
     nullptr},
    {2,
     "ALTER TABLE OVERVIEWOBJECT RENAME TO OVERVIEWOBJECT2; "
     "CREATE TABLE OVERVIEWOBJECT ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, 'ParentOverview' INTEGER, "
     "'ResType' INTEGER, 'ResIndex' INTEGER, 'Hint' TEXT, 'PropString' TEXT, 'AccessLevel' INTEGER); "
     "INSERT INTO OVERVIEWOBJECT (i, Identifier, ParentOverview, ResType, ResIndex, Hint, PropString, AccessLevel) "
     "SELECT i, 'OvOb' || i, ParentOverview, ResType, ResIndex, Hint, PropString, AccessLevel FROM OVERVIEWOBJECT2; "
     "DROP TABLE OVERVIEWOBJECT2;",
     nullptr},
    {3, "UPDATE OVERVIEWOBJECT SET ResType = 20 WHERE ResType = 0;", nullptr},
    {0, nullptr, nullptr},
};

// Goes through the type descriptor rather than the slot array directly. Callers treat a null
// result as no record at that index.
OverviewObject* overviewObject_Get(int index) {
  return static_cast<OverviewObject*>(ResourceType_Object(&OverviewObject_Type, index));
}
// Has no range check, so the index must already lie in 0..OVERVIEWOBJECT_MAX.
void* overviewObject_Slot(int index) { return overviewObject_Slots[index]; }

// Frees both owned texts together with the record. StructID is cleared first, so the block no
// longer carries the type's id when it is freed.
void overviewObject_Release(OverviewObject* r) {
  if (!r) return;
  free(r->Hint);
  free(r->PropString);
  r->StructID = 0;
  free(r);
}

// Hands Replace the same release routine that Free uses, so records leave through one path
// together with their Hint and PropString.
void* overviewObject_Alloc(int index) {
  return ResourceSlot_Replace<ResourceSlot_NoLock>(overviewObject_Slots, index, OVERVIEWOBJECT_STRUCT_ID,
                                                   overviewObject_Release);
}

// Only a valid slot (status 0) is emptied. A free (1), damaged (-1) or out-of-range (-2) index is
// returned untouched, which lets OverviewObject_Init call this on every index.
int overviewObject_Free(int index) {
  int status = OverviewObject_IndexStatus(index);
  if (status != 0) return status;
  ResourceSlot_Empty<ResourceSlot_NoLock>(overviewObject_Slots[index], overviewObject_Release);
  return 0;
}

// Drops the old text before it copies the new one. A null text leaves the field null, and GetValue
// then serves "".
void overviewObject_SetText(char** field, const char* text) {
  free(*field);
  *field = text ? strdup(text) : nullptr;
}

// Copies one written value into the record. The columns i, WAccess and Cnt have no field and fall
// to default, as does any unknown column.
void overviewObject_Apply(int index, const PutValue* v) {
  OverviewObject* r = overviewObject_Get(index);
  if (!r || !v) return;
  switch (v->ColumnId) {
    case OVERVIEWOBJECT_COL_IDENTIFIER:
      // Cut to 31 characters in memory; the table keeps what was written.
      snprintf(r->Identifier, sizeof r->Identifier, "%s", v->Value.Text ? v->Value.Text : "");
      break;
    case OVERVIEWOBJECT_COL_PARENTOVERVIEW: r->ParentOverview = v->Value.Int; break;
    case OVERVIEWOBJECT_COL_RESTYPE: r->ResType = v->Value.Int; break;
    case OVERVIEWOBJECT_COL_RESINDEX: r->ResIndex = v->Value.Int; break;
    case OVERVIEWOBJECT_COL_HINT: overviewObject_SetText(&r->Hint, v->Value.Text); break;
    case OVERVIEWOBJECT_COL_PROPSTRING: overviewObject_SetText(&r->PropString, v->Value.Text); break;
    case OVERVIEWOBJECT_COL_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
    default: break;
  }
}

// Every Put path answers through this one wrapper.
int overviewObject_Answer(PutRequestItem* item, int* result, int code) {
  return ResourceType_Answer(item, result, code);
}

// ResType values an object may carry: the resources a page can show, and every presentation code.
bool overviewObject_TypeAccepted(int t) { return (t >= 1 && t <= 5) || t == 7 || t == 20 || t >= 100; }

// Types whose ResIndex names a resource that must lie in the page's application.
bool overviewObject_TypeInApp(int t) { return (t >= 1 && t <= 5) || t == 7 || t == 20; }

// A RESTORE or TEMPLATE_NEW counts as templated only while a template restore runs; the same verbs
// at other times do not.
bool overviewObject_Templated(uint32_t verb) {
  return (verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW) && System_IsTemplateRestoreRunning();
}

// Builds the object's effective page, type and index: they start from the stored record for an
// edit and from 0 for a creation, and written values override them. Example: an EDIT that writes
// only ResIndex=5 on an object with ResType 3 on page 2 looks up the application of page 2, and
// Resource_BelongsTo(3, 5, app) must return 1.
int overviewObject_Verify(PutRequestItem* item, int* result) {
  if (!item) return -1;
  // The lambda answers every code, PB_RESULT_OK included; the final return goes through it as
  // well.
  auto fail = [&](int code) { return overviewObject_Answer(item, result, code); };
  int code = PB_RESULT_OK;
  if (ResourceType_CheckAccess(&OverviewObject_Type, item, &code) != 0) return fail(code);
  const uint32_t verb = item->Verb;
  // A DELETE is checked only for access, before any value is looked at.
  if (verb == PB_VERB_DELETE) return fail(PB_RESULT_OK);
  const bool creates = verb == PB_VERB_NEW || verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW;
  int page = 0, type = 0, index = 0;
  bool fileBlock = false;  // the NEW makes the image file resource that ResIndex names
  if (!creates) {
    const OverviewObject* r = overviewObject_Get(item->Index);
    // An edit on an index that holds no record answers ACCESS.
    if (!r) return fail(PB_RESULT_ACCESS);
    page = r->ParentOverview;
    type = r->ResType;
    index = r->ResIndex;
  }
  if (!item->Values) return fail(PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, OVERVIEWOBJECT_COL_ACCESSLEVEL, &code) != 0) return fail(code);
  bool indexWritten = false;
  for (PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      // Writing i is refused only after the loop. So an item that also writes WAccess or Cnt
      // answers NOT_WRITABLE, wherever i stands in the block.
      case OVERVIEWOBJECT_COL_I: indexWritten = true; break;
      case OVERVIEWOBJECT_COL_WACCESS:
      case OVERVIEWOBJECT_COL_CNT: return fail(PB_RESULT_NOT_WRITABLE);
      case OVERVIEWOBJECT_COL_PARENTOVERVIEW: page = v->Value.Int; break;
      case OVERVIEWOBJECT_COL_PROPSTRING:
        if (!TemplateRef_TextFits(v)) return fail(PB_RESULT_TOO_LONG);
        break;
      case OVERVIEWOBJECT_COL_RESTYPE:
        type = v->Value.Int;
        if (!overviewObject_TypeAccepted(type)) return fail(PB_RESULT_VALUES);
        // IO channels belong to no application a template carries.
        if (type == 7 && overviewObject_Templated(verb)) return fail(PB_RESULT_VALUES);
        break;
      default: break;
    }
  }
  if (indexWritten) return fail(PB_RESULT_VALUES);
  // ResIndex last: a reference held back while the item was parsed needs the item's ResType,
  // wherever ResType stood in the value block.
  if (PutValue* v = const_cast<PutValue*>(ResourceType_FindValue(item, OVERVIEWOBJECT_COL_RESINDEX))) {
    // A ResType that is still 0 is passed on as -1 (unknown). Block means the value is an image
    // file block that overviewObject_New will turn into a file.
    switch (TemplateRef_Settle(&overviewObject_Refs, v, type > 0 ? type : -1)) {
      case TemplateRefState::Block: fileBlock = true; break;
      case TemplateRefState::Unresolved: return fail(PB_RESULT_UNRESOLVED);
      default: break;
    }
    // After Settle, the value holds the resolved number.
    index = v->Value.Int;
  }
  const bool hasPage = ResourceType_HasValue(item, OVERVIEWOBJECT_COL_PARENTOVERVIEW);
  const bool hasType = ResourceType_HasValue(item, OVERVIEWOBJECT_COL_RESTYPE);
  // A creation must name both page and ResType. ResIndex may be left out and then stays 0.
  if (creates && !(hasPage && hasType)) return fail(PB_RESULT_MISSING);
  // Membership is skipped for ResIndex 0, for a file block (its file does not exist yet) and for
  // every presentation code of 100 and above. Example: type 5 with index 9 on a page of
  // application 2 needs Resource_BelongsTo(5, 9, 2) == 1.
  if (index != 0 && !fileBlock && overviewObject_TypeInApp(type)) {
    int app = Overview_GetAppIndex(page);
    // A page with no valid application (Overview_GetAppIndex gives 0) fails the item.
    if (app < 1) return fail(PB_RESULT_FAILED);
    if (Resource_BelongsTo(type, index, app) != 1) return fail(PB_RESULT_NOT_IN_APP);
  }
  return fail(PB_RESULT_OK);
}

// The identifier of a new object in slot index: "OvOb<index>", then "OvOb<index>_0" and on while
// another object of the page has it.
bool overviewObject_NewName(int index, int page, char (&name)[OVERVIEWOBJECT_IDENTIFIER_SIZE]) {
  // Example: slot 12 on page 3, where "OvOb12" already exists on page 3, gets "OvOb12_0". Names
  // are unique only within one page, because the search filters on the page.
  snprintf(name, sizeof name, "%s%i", overviewObject_Prefix, index);
  for (int n = 0; OverviewObject_FindByIdentifier(name, page) >= 0; n++) {
    if (n >= overviewObject_NameTries) return false;
    snprintf(name, sizeof name, "%s%i_%i", overviewObject_Prefix, index, n);
  }
  return true;
}

// A missing or empty Identifier of the item in slot index gets a generated one: false when all
// names are taken.
bool overviewObject_GiveName(PutRequestItem* item, int index, int page) {
  // A non-empty identifier from the item is kept as written; it is not checked against the page
  // here.
  const PutValue* id = ResourceType_FindValue(item, OVERVIEWOBJECT_COL_IDENTIFIER);
  if (id && id->Value.Text && id->Value.Text[0]) return true;
  char name[OVERVIEWOBJECT_IDENTIFIER_SIZE];
  if (!overviewObject_NewName(index, page, name)) return false;
  // The name goes into the item, so that WriteNew stores it in both the row and the record. A
  // nonzero SetValue result counts as success.
  return PBReqPutParser_SetValue(item, OVERVIEWOBJECT_COL_IDENTIFIER, PB_ALLOC_POOL, name) != 0;
}

// Steps run in this order: image file, free slot, name, record, write. Every failure after the
// image step removes the file made here and zeroes item->Index. On success the new slot index is
// returned, not the answer code.
int overviewObject_New(PutRequestItem* item, int* result) {
  int madeFile = 0;  // an image file resource this item made from its template block
  auto fail = [&](int code) {
    if (madeFile > 0) FileRes_FreeAndDeleteFile(madeFile);
    item->Index = 0;
    return overviewObject_Answer(item, result, code);
  };
  if (!item || !item->Values) return item ? fail(PB_RESULT_FAILED) : -1;
  const PutValue* page = ResourceType_FindValue(item, OVERVIEWOBJECT_COL_PARENTOVERVIEW);
  if (!page) return fail(PB_RESULT_MISSING);
  const PutValue* type = ResourceType_FindValue(item, OVERVIEWOBJECT_COL_RESTYPE);
  PutValue* resIndex = const_cast<PutValue*>(ResourceType_FindValue(item, OVERVIEWOBJECT_COL_RESINDEX));
  // For a file block this creates the image file resource and sets madeFile. Any code other than
  // OK stops the creation.
  if (int code = TemplateRef_MakeImage(&overviewObject_Refs, item->Verb, resIndex, type ? type->Value.Int : -1,
                                       OVERVIEWOBJECT_RES_IMAGE, &madeFile);
      code != PB_RESULT_OK)
    return fail(code);
  int index = 0;
  // Takes the lowest free slot. When none is free, index stays 0.
  for (int i = 1; i <= OVERVIEWOBJECT_MAX && !index; i++)
    if (OverviewObject_IndexStatus(i) == 1) index = i;
  if (!index) return fail(PB_RESULT_CREATE);
  if (!overviewObject_GiveName(item, index, page->Value.Int)) return fail(PB_RESULT_CREATE);
  if (!overviewObject_Alloc(index)) return fail(PB_RESULT_CREATE);
  if (ResourceType_WriteNew(&OverviewObject_Type, index, item, PB_ALLOC_POOL, nullptr, nullptr, nullptr, 0) != 0) {
    // A failed write empties the freshly allocated slot, so no record is left without a row; fail
    // then removes the image file.
    overviewObject_Free(index);
    return fail(PB_RESULT_FAILED);
  }
  // Points into the record, so it stays valid only while the record lives.
  item->Identifier = overviewObject_Get(index)->Identifier;
  // The answer's own return value is dropped, because the caller gets the slot index.
  overviewObject_Answer(item, result, PB_RESULT_OK);
  return index;
}

// Any failure, an item without values included, is answered with -1.
int overviewObject_Edit(PutRequestItem* item, int* result) {
  int code = PB_RESULT_OK;
  if (!item->Values || ResourceType_ExecEdit(&OverviewObject_Type, item, &code, nullptr) != 0)
    return overviewObject_Answer(item, result, -1);
  return overviewObject_Answer(item, result, PB_RESULT_OK);
}

// A failing delete that left the code at OK answers FAILED, so a failure never answers OK. Any
// other code ExecDelete set is passed on.
int overviewObject_Delete(PutRequestItem* item, int* result) {
  int code = PB_RESULT_OK;
  if (ResourceType_ExecDelete(&OverviewObject_Type, item, &code, nullptr) != 0 && code == PB_RESULT_OK)
    code = PB_RESULT_FAILED;
  return overviewObject_Answer(item, result, code);
}

// A restore keeps the slot index that item->Index names and only fills in a missing identifier,
// named after that index and page. No image file is made here.
int overviewObject_Restore(PutRequestItem* item, int* result) {
  if (!item->Values) return overviewObject_Answer(item, result, PB_RESULT_FAILED);
  const PutValue* page = ResourceType_FindValue(item, OVERVIEWOBJECT_COL_PARENTOVERVIEW);
  if (!page) return overviewObject_Answer(item, result, PB_RESULT_MISSING);
  if (!overviewObject_GiveName(item, item->Index, page->Value.Int)) {
    item->Index = 0;
    return overviewObject_Answer(item, result, PB_RESULT_CREATE);
  }
  int code = PB_RESULT_OK;
  ResourceType_ExecRestore(&OverviewObject_Type, item, &code, nullptr);
  return overviewObject_Answer(item, result, code);
}

// Returns pointers into the record. The values of i and WAccess go through the static scratch
// variable, which the next such call overwrites. Null texts read as "".
const void* overviewObject_GetValue(int index, int columnId, int* status) {
  static int32_t scratch;
  const OverviewObject* r = ResourceType_ValueTarget<overviewObject_Get>(index, OVERVIEWOBJECT_MAX, status);
  if (!r) return nullptr;
  switch (columnId) {
    case OVERVIEWOBJECT_COL_I: scratch = index; return &scratch;
    case OVERVIEWOBJECT_COL_IDENTIFIER: return r->Identifier;
    case OVERVIEWOBJECT_COL_PARENTOVERVIEW: return &r->ParentOverview;
    case OVERVIEWOBJECT_COL_RESTYPE: return &r->ResType;
    case OVERVIEWOBJECT_COL_RESINDEX: return &r->ResIndex;
    case OVERVIEWOBJECT_COL_HINT: return r->Hint ? r->Hint : "";
    case OVERVIEWOBJECT_COL_PROPSTRING: return r->PropString ? r->PropString : "";
    case OVERVIEWOBJECT_COL_ACCESSLEVEL: return &r->AccessLevel;
    case OVERVIEWOBJECT_COL_WACCESS:
      // WAccess is 1 when the caller holds the object's access level or system mode is on.
      // Example: AccessLevel 100 with neither condition gives 0.
      scratch = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel)) || PBAccess_IsSystemMode() ? 1 : 0;
      return &scratch;
    default: return nullptr;
  }
}

// Only columns flagged as references (R below) are handled. The low 16 bits carry the column id
// and the rest carry flags. out is emptied first, so a -1 result leaves an empty string behind.
int overviewObject_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const* values, int,
                              char* out, size_t room) {
  const OverviewObject* r = overviewObject_Get(rowIndex);
  if (out && room) out[0] = '\0';
  if (!r || !(column & PB_COLFLAG_REFERENCE)) return -1;
  switch (column & 0xffff) {
    case OVERVIEWOBJECT_COL_PARENTOVERVIEW:
      // ParentOverview is written as the page's template path instead of its number.
      return Backup_PrintedValue(out, room, [&](char* b, size_t room2) {
        return Overview_PrintTemplatePath(r->ParentOverview, templateApp, b, room2);
      });
    case OVERVIEWOBJECT_COL_RESINDEX: {
      char buffer[BACKUP_FORMATTER_AREA];
      // The same reference forms as a summary row's; IO channels (7) cannot be written.
      int n = SummaryRow_PrintResIndexRef(r->ResType, r->ResIndex, templateApp, buffer);
      return n < 0 ? -1 : Backup_Append(out, room, 0, "%s", buffer);
    }
    case OVERVIEWOBJECT_COL_PROPSTRING: {
      // Prefers the value the caller passes in values[0] and falls back to the record's text.
      const char* text = values && values[0] ? static_cast<const char*>(values[0]) : (r->PropString ? r->PropString : "");
      // Link texts (type 103) get their template form from LinkText. Other texts are escaped and
      // written as ="…";.
      if (r->ResType == OVERVIEWOBJECT_RES_LINK) return LinkText_TemplateForm(text, templateApp, out, room);
      char escaped[BACKUP_FORMATTER_AREA];
      if (System_EscapeBackupText(escaped, sizeof escaped, text) < 0) return -1;
      return Backup_Append(out, room, 0, "=\"%s\";", escaped);
    }
    default: return -1;
  }
}

// During a template restore a link's text is turned back into this controller's numbers, which
// needs the item's ResType ahead of it.
int overviewObject_ParsePropString(Tokenizer* tok, PutValue* v) {
  // If ResType stands after PropString in the item, the pending type is still -1 at this point.
  return TemplateRef_ParseLinkProps(tok, v, overviewObject_PendingType, OVERVIEWOBJECT_RES_LINK);
}

int overviewObject_ParseResType(Tokenizer* tok, PutValue* v) {
  // Records the parsed type in overviewObject_PendingType, where the ResIndex and PropString
  // parsers read it.
  return TemplateRef_ParseType(tok, v, &overviewObject_PendingType);
}

int overviewObject_ParseResIndex(Tokenizer* tok, PutValue* v) {
  // Accepts a number, a path or a file block. A path that cannot be resolved yet is held in
  // overviewObject_Refs until Verify settles it.
  return TemplateRef_ParseIndex(&overviewObject_Refs, tok, v, overviewObject_PendingType,
                                TemplateRefForm::IndexPathOrBlock);
}

// The page column takes whatever Overview's page parser accepts.
int overviewObject_ParsePage(Tokenizer* tok, PutValue* v) { return Overview_ParseIndexValue(tok, v); }

// Finds the valid slots in 1..OVERVIEWOBJECT_MAX by their status and frees each one through
// overviewObject_Free.
int overviewObject_EraseAll() { return PBResourceUtil_EraseIndexInterval("OVERVIEWOBJECT", 1, OVERVIEWOBJECT_MAX, OverviewObject_IndexStatus, overviewObject_Free); }

// The parent of every object is its overview page, given as an overview reference.
int overviewObject_GetParent(const ResourceRef* ref, ResourceRef* parent) {
  const OverviewObject* r = ref ? overviewObject_Get(ref->Index) : nullptr;
  if (!r || !parent) return -1;
  *parent = ResourceRef{RES_REF_OVERVIEW, r->ParentOverview, nullptr};
  return 0;
}

// The first entry queues a page's objects when the page goes. The second queues the objects whose
// ResType and ResIndex match a resource being deleted. The {0} entry ends the list.
constexpr ResourceDependant overviewObject_Dependants[] = {
    {RES_REF_OVERVIEW, OverviewObject_DeleteForOverview, nullptr},
    {0, nullptr, OverviewObject_DeleteForResource},
    {0, nullptr, nullptr},
};

// Columns with A are backed up as stored. R also marks them as references, so their backup text
// comes from overviewObject_BackupData.
constexpr uint32_t A = PB_COLFLAG_BACKUP_A;
constexpr uint32_t R = PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_A;

}  // namespace

// Column ids are given explicitly. WAccess lives only in memory and Cnt is stored nowhere; both
// are refused as writes in Verify. A new object's AccessLevel defaults to 100.
const ColumnDef OverviewObject_Columns[] = {
    PB_Column(OVERVIEWOBJECT_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(OVERVIEWOBJECT_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH,
              PB_DefaultPtr(overviewObject_Prefix), A),
    PB_Column(OVERVIEWOBJECT_COL_PARENTOVERVIEW, "ParentOverview", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH,
              PB_DefaultInt(0), R, nullptr, overviewObject_ParsePage),
    PB_Column(OVERVIEWOBJECT_COL_RESTYPE, "ResType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A,
              nullptr, overviewObject_ParseResType),
    PB_Column(OVERVIEWOBJECT_COL_RESINDEX, "ResIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), R,
              nullptr, overviewObject_ParseResIndex),
    PB_Column(OVERVIEWOBJECT_COL_HINT, "Hint", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(OVERVIEWOBJECT_COL_PROPSTRING, "PropString", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), R,
              nullptr, overviewObject_ParsePropString),
    PB_Column(OVERVIEWOBJECT_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH,
              PB_DefaultInt(100), A),
    PB_Column(OVERVIEWOBJECT_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(OVERVIEWOBJECT_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};

// Template creation and template edit reuse the plain New and Edit. StartItem clears the pending
// ResType before each parsed item.
const ResourceTypeDesc OverviewObject_Type = {
    .Keyword = "OVERVIEWOBJECT",
    .Columns = OverviewObject_Columns,
    .Capacity = OVERVIEWOBJECT_MAX,
    .StructId = OVERVIEWOBJECT_STRUCT_ID,
    .Slots = {.Get = overviewObject_Slot, .Alloc = overviewObject_Alloc, .Free = overviewObject_Free,
              .Apply = overviewObject_Apply},
    .GetValue = overviewObject_GetValue,
    .PrintJson = ResourceType_PrintJson<OverviewObject_Type>,
    .PrintFlat = ResourceType_PrintFlat<OverviewObject_Type>,
    .Updates = overviewObject_Updates,
    .BackupData = overviewObject_BackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = OVERVIEWOBJECT_COL_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_OVERVIEWOBJECT,
            .TypeName = "OverviewObject",
            .GetParent = overviewObject_GetParent,
            .ParsePath = OverviewObject_ParseRefPath,
            .BelongsTo = OverviewObject_IsInApplication,
            .Dependants = overviewObject_Dependants,
            .CascadeOrder = RES_CASCADE_OVERVIEWOBJECT},
    .MarkDelete = ResourceType_MarkDeleteBy<overviewObject_Get>,
    .StartItem = [] { overviewObject_PendingType = -1; },
    .PutEdit = overviewObject_Edit,
    .PutVerify = overviewObject_Verify,
    .PutNew = overviewObject_New,
    .PutDelete = overviewObject_Delete,
    .PutRestore = overviewObject_Restore,
    .PutTemplateNew = overviewObject_New,
    .PutTemplateEdit = overviewObject_Edit,
    .Own = {.EraseAll = overviewObject_EraseAll},
};

// Empties every slot and clears the held template references before it registers the type. It
// returns the registration number.
int OverviewObject_Init() {
  for (int i = 1; i <= OVERVIEWOBJECT_MAX; i++) overviewObject_Free(i);
  overviewObject_PendingType = -1;
  overviewObject_Refs.Held.clear();
  overviewObject_TypeNumber = ParBank_RegisterResourceType(&OverviewObject_Type);
  return overviewObject_TypeNumber;
}

int OverviewObject_IndexStatus(int index) {
  return ResourceSlot_Status(overviewObject_Slots, index, OVERVIEWOBJECT_STRUCT_ID);
}

const OverviewObject* OverviewObject_Get(int index) { return overviewObject_Get(index); }

// A linear scan that returns the lowest matching slot, or -1 for a null identifier or no match. It
// compares against the in-memory identifier, which is cut to 31 characters.
int OverviewObject_FindByIdentifier(const char* identifier, int page) {
  if (!identifier) return -1;
  for (int i = 1; i <= OVERVIEWOBJECT_MAX; i++) {
    const OverviewObject* r = overviewObject_Get(i);
    if (r && r->ParentOverview == page && strcmp(r->Identifier, identifier) == 0) return i;
  }
  return -1;
}

// Gives 0 when either the object or its page has no valid application.
int OverviewObject_GetAppIndex(int index) {
  const OverviewObject* r = overviewObject_Get(index);
  return r ? Overview_GetAppIndex(r->ParentOverview) : 0;
}

// A different type set from overviewObject_TypeInApp: codes 100..115 count, while type 7 and codes
// above 115 never do. Example: an object with ResType 7 gives 0 for every application.
int OverviewObject_IsInApplication(int index, int application) {
  const OverviewObject* r = overviewObject_Get(index);
  if (!r) return 0;
  const int t = r->ResType;
  if (!((t >= 1 && t <= 5) || t == 20 || (t >= 100 && t <= 115))) return 0;
  return Overview_IsInApplication(r->ParentOverview, application);
}

// The path is the page's template path followed by an OVERVIEWOBJECT step holding the identifier.
// A page path of length 0 or less fails.
int OverviewObject_PrintTemplatePath(int index, int templateRoot, char* buffer, size_t room) {
  const OverviewObject* r = overviewObject_Get(index);
  if (!r || !buffer) return -1;
  int n = Overview_PrintTemplatePath(r->ParentOverview, templateRoot, buffer, room);
  if (n <= 0) return -1;
  return ResourcePath_AppendStep(buffer, room, n, "OVERVIEWOBJECT", r->Identifier);
}

// Reverses PrintTemplatePath. It moves the cursor past the page path and then the object step, and
// finds the object by identifier on that page.
int OverviewObject_ParseRefPath(const char** cursor) {
  if (!cursor || !*cursor) return -1;
  int page = Overview_ResolveTemplatePath(cursor);
  if (page < 1) return -1;
  std::string identifier;
  if (!ResourcePath_ReadStep(cursor, "OVERVIEWOBJECT", &identifier)) return -1;
  return OverviewObject_FindByIdentifier(identifier.c_str(), page);
}

// Queues a delete for every object whose ParentOverview equals page.
int OverviewObject_DeleteForOverview(int page, PutRequestItem** chain) {
  return ResourceType_ChainReferrers(&OverviewObject_Type, overviewObject_Get, &OverviewObject::ParentOverview, page,
                                     chain);
}

// ResIndex 0 means the object shows nothing, so there is nothing to queue and the call reports
// success.
int OverviewObject_DeleteForResource(int refType, int index, PutRequestItem** chain) {
  if (index == 0) return 1;
  return ResourceType_ChainDeleteEach(&OverviewObject_Type, 1, OVERVIEWOBJECT_MAX, chain, [&](int i) -> int32_t* {
    OverviewObject* r = overviewObject_Get(i);
    return r && r->ResType == refType && r->ResIndex == index ? &r->DeleteMark : nullptr;
  });
}
