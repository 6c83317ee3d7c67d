// The SUMMARYROW resource type. A row and its record change together, the row first, the record
// after the commit.
#include "SummaryRow.h"

#include <pthread.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Alarm.h"
#include "AlarmGroup.h"
#include "BackupRestoreState.h"
#include "BackupText.h"
#include "Channel.h"
#include "ChannelDeps.h"
#include "Curve.h"
#include "FileRes.h"
#include "LinkText.h"
#include "Log.h"
#include "Mutex.h"
#include "PBReqCommon.h"
#include "PBResourceUtil.h"
#include "ResourcePath.h"
#include "ResourceSlotArray.h"
#include "ResourceType.h"
#include "Resources.h"
#include "Schedule.h"
#include "Summary.h"
#include "System.h"
#include "TemplateRef.h"

// Declared ahead so that summaryRow_Get and the other helpers above the definition can reach the
// descriptor.
extern const ResourceTypeDesc SummaryRow_Type;

namespace {

// Slot 0 is never used. The loops here run from 1 to SUMMARYROW_MAX, and a free-slot result of 0
// makes a NEW fail.
SummaryRow* summaryRow_Slots[SUMMARYROW_MAX + 1];
// -1 until SummaryRow_Init registers the type.
int summaryRow_TypeNumber = -1;
// Statically initialised, so the lock works before SummaryRow_Init. It guards slot replacement and
// emptying, and SummaryRow_CopyRow.
pthread_mutex_t summaryRow_Mutex = PTHREAD_MUTEX_INITIALIZER;
// Used both for generated identifiers and as the Identifier column's default.
constexpr const char* summaryRow_Prefix = "SRow";
// summaryRow_NewName gives up after suffixes 0 to 999.
constexpr int summaryRow_NameTries = 1000;
// Default PropString for rows of types 1 and 7. Update steps 3 and 4 write the same text into
// stored rows.
constexpr const char* summaryRow_ValueFormat = "{'Format':'%n %v %u'}";
// Default PropString for rows of type 2.
constexpr const char* summaryRow_SetFormat = "{'Format':'set'}";

// The ResType of the item being parsed during a template restore (-1: not yet), for the values
// behind it; set back as each item starts.
int summaryRow_PendingType = -1;
// References of ResIndex that wait for the item's ResType (paths) or for its NEW (file blocks).
TemplateRefs summaryRow_Refs{SUMMARYROW_PENDING_REF, TemplateRef_ResolveByRef, {}};

// A MutexGuard bound to summaryRow_Mutex. It is used directly in SummaryRow_CopyRow and given as
// the lock type to the slot helpers.
struct summaryRow_Lock : MutexGuard {
  summaryRow_Lock() : MutexGuard(&summaryRow_Mutex) {}
};

// Numbered schema steps, ending at the zero entry. Step 2 turns ResType 0 into 20. Steps 3 and 4
// give empty PropStrings the same defaults that summaryRow_DefaultProps gives new rows.
const TableUpdateStep summaryRow_Updates[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS SUMMARYROW ('i' INTEGER PRIMARY KEY, 'Identifier' TEXT, 'ParentSum' INTEGER, "
     "'RowNr' INTEGER, 'ResType' INTEGER, 'ResIndex' INTEGER, 'Hint' TEXT, 'PropString' TEXT, 'AccessLevel' "
     "INTEGER);",
     nullptr},
    {2, "UPDATE SUMMARYROW SET ResType = 20 WHERE ResType = 0;", nullptr},
    {3,
     "UPDATE SUMMARYROW SET PropString = \"{'Format':'%n %v %u'}\" WHERE ResType = 1 AND PropString = \"\"; "
     "UPDATE SUMMARYROW SET PropString = \"{'Format':'set'}\" WHERE ResType = 2 AND PropString = \"\";",
     nullptr},
    {4, "UPDATE SUMMARYROW SET PropString = \"{'Format':'%n %v %u'}\" WHERE ResType = 7 AND PropString = \"\";",
     nullptr},
    {0, nullptr, nullptr},
};

// Callers treat null as no live row at index.
SummaryRow* summaryRow_Get(int index) {
  return static_cast<SummaryRow*>(ResourceType_Object(&SummaryRow_Type, index));
}
// Returns the raw slot pointer for the descriptor, whatever the slot's state.
void* summaryRow_Slot(int index) { return summaryRow_Slots[index]; }

// StructID is cleared before the free, so a stale pointer no longer matches SUMMARYROW_STRUCT_ID.
// Null is allowed.
void summaryRow_Release(SummaryRow* r) {
  if (!r) return;
  free(r->Hint);
  free(r->PropString);
  r->StructID = 0;
  free(r);
}

// Puts a fresh row stamped with SUMMARYROW_STRUCT_ID into the slot, releasing any previous one.
// SummaryRow_New treats null as failure.
void* summaryRow_Alloc(int index) {
  return ResourceSlot_Replace<summaryRow_Lock>(summaryRow_Slots, index, SUMMARYROW_STRUCT_ID, summaryRow_Release);
}

int summaryRow_Free(int index) {
  // A slot with a nonzero status is left alone, which lets SummaryRow_Init call this on every
  // slot, empty ones included.
  int status = SummaryRow_IndexStatus(index);
  if (status != 0) return status;
  ResourceSlot_Empty<summaryRow_Lock>(summaryRow_Slots[index], summaryRow_Release);
  return 0;
}

// A null text, or a failed strdup, leaves the field null.
void summaryRow_SetText(char** field, const char* text) {
  free(*field);
  *field = text ? strdup(text) : nullptr;
}

void summaryRow_Apply(int index, const PutValue* v) {
  SummaryRow* r = summaryRow_Get(index);
  if (!r || !v) return;
  switch (v->ColumnId) {
    case SUMMARYROW_COL_IDENTIFIER:
      // Copies at most 31 characters. A null text keeps the old identifier, while a null Hint or
      // PropString clears the field.
      if (v->Value.Text) snprintf(r->Identifier, sizeof r->Identifier, "%s", v->Value.Text);
      break;
    case SUMMARYROW_COL_PARENTSUM: r->ParentSum = v->Value.Int; break;
    case SUMMARYROW_COL_ROWNR: r->RowNr = v->Value.Int; break;
    case SUMMARYROW_COL_RESTYPE: r->ResType = v->Value.Int; break;
    case SUMMARYROW_COL_RESINDEX: r->ResIndex = v->Value.Int; break;
    case SUMMARYROW_COL_HINT: summaryRow_SetText(&r->Hint, v->Value.Text); break;
    case SUMMARYROW_COL_PROPSTRING: summaryRow_SetText(&r->PropString, v->Value.Text); break;
    case SUMMARYROW_COL_ACCESSLEVEL: r->AccessLevel = v->Value.Int; break;
    // Columns i, WAccess and Cnt are never stored in the row.
    default: break;
  }
}

// Rows read from the table: links point at nothing by index.
void summaryRow_Load(int index, const PutValue* v) {
  summaryRow_Apply(index, v);
  SummaryRow* r = summaryRow_Get(index);
  // The zeroing depends on ResType having been applied before the ResIndex value; otherwise the
  // check sees the earlier ResType.
  if (r && v->ColumnId == SUMMARYROW_COL_RESINDEX && r->ResType == SUMMARYROW_RES_LINK) r->ResIndex = 0;
}

// Every Put path answers through here.
int summaryRow_Answer(PutRequestItem* item, int* result, int code) { return ResourceType_Answer(item, result, code); }

// The default property text of a row type, or null.
const char* summaryRow_DefaultProps(int resType) {
  // For example, type 2 gives the set format, while types such as 5 or 103 give null and keep
  // their text.
  if (resType == 1 || resType == 7) return summaryRow_ValueFormat;
  if (resType == 2) return summaryRow_SetFormat;
  return nullptr;
}

// With the item's ResType: a link's ResIndex becomes 0, an empty PropString the type's default.
void summaryRow_FillDefaults(PutRequestItem* item) {
  const PutValue* type = ResourceType_FindValue(item, SUMMARYROW_COL_RESTYPE);
  // Without a ResType value in the item, neither change is made.
  if (!type) return;
  for (PutValue* v = item->Values; v; v = v->Next) {
    // A link's ResIndex becomes 0 even when the item supplies a nonzero index.
    if (v->ColumnId == SUMMARYROW_COL_RESINDEX && type->Value.Int == SUMMARYROW_RES_LINK) v->Value.Int = 0;
  }
  const PutValue* props = ResourceType_FindValue(item, SUMMARYROW_COL_PROPSTRING);
  const char* fallback = summaryRow_DefaultProps(type->Value.Int);
  // Only a PropString the item carries is replaced; an absent one is not added. For example,
  // ResType 2 with PropString "" becomes {'Format':'set'}, while ResType 5 stays "".
  if (props && fallback && (!props->Value.Text || !*props->Value.Text))
    PBReqPutParser_SetValue(item, SUMMARYROW_COL_PROPSTRING, PB_ALLOC_POOL, fallback);
}

bool summaryRow_Templated(uint32_t verb) {
  // Both conditions are needed: the verb alone does not mean a template restore is running.
  return (verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW) && System_IsTemplateRestoreRunning();
}

int summaryRow_Verify(PutRequestItem* item, int* result) {
  // The name aside, this answers with any code, PB_RESULT_OK included.
  auto fail = [&](int code) { return summaryRow_Answer(item, result, code); };
  int code = PB_RESULT_OK;
  const uint32_t verb = item->Verb;
  // Deletes pass without any checks.
  if (verb == PB_VERB_DELETE) return fail(PB_RESULT_OK);
  const bool restoring = verb == PB_VERB_RESTORE || verb == PB_VERB_TEMPLATE_NEW;
  int parent = 0, type = 0, index = 0;
  bool fileBlock = false;  // the NEW makes the file resource that ResIndex names
  // For an edit, the stored row supplies parent, type and index, so a change to one column is
  // checked against the others.
  if (!restoring && verb != PB_VERB_NEW) {
    const SummaryRow* r = summaryRow_Get(item->Index);
    if (!r) return fail(PB_RESULT_ACCESS);
    parent = r->ParentSum;
    type = r->ResType;
    index = r->ResIndex;
  }
  if (!item->Values) return fail(PB_RESULT_FAILED);
  if (PBResourceUtil_VerifyAccessLevel(item, SUMMARYROW_COL_ACCESSLEVEL, &code) != 0) return fail(code);
  // The item's ResType is read before the loop, so ResIndex is settled against the new type
  // whatever the value order.
  if (const PutValue* t = ResourceType_FindValue(item, SUMMARYROW_COL_RESTYPE)) type = t->Value.Int;
  for (PutValue* v = item->Values; v; v = v->Next) {
    switch (v->ColumnId) {
      case SUMMARYROW_COL_I: return fail(PB_RESULT_VALUES);
      case SUMMARYROW_COL_WACCESS:
      case SUMMARYROW_COL_CNT: return fail(PB_RESULT_NOT_WRITABLE);
      case SUMMARYROW_COL_PARENTSUM: parent = v->Value.Int; break;
      case SUMMARYROW_COL_PROPSTRING:
        if (!TemplateRef_TextFits(v)) return fail(PB_RESULT_TOO_LONG);
        break;
      case SUMMARYROW_COL_RESTYPE: {
        int t = v->Value.Int;
        // Accepted types are 1 to 6, 20, 100 to 111 and 116 upward, with 7 and 10 allowed outside
        // templates. For example, 112 and 0 are refused and 116 passes.
        if (t == 7 || t == 10) {
          // IO channels and units belong to no application a template carries.
          if (summaryRow_Templated(verb)) return fail(PB_RESULT_VALUES);
        } else if (!((t >= 1 && t <= 6) || t == 20 || (t >= 100 && (t < 112 || t > 115)))) {
          return fail(PB_RESULT_VALUES);
        }
        break;
      }
      case SUMMARYROW_COL_RESINDEX:
        // A type of 0, as in a NEW without ResType, is passed as -1 (unknown). A block means the
        // file is made later in summaryRow_New.
        switch (TemplateRef_Settle(&summaryRow_Refs, v, type > 0 ? type : -1)) {
          case TemplateRefState::Block: fileBlock = true; break;
          case TemplateRefState::Unresolved: return fail(PB_RESULT_UNRESOLVED);
          default: break;
        }
        // Takes the settled value: a resolved index, or PendingMark for a block.
        index = v->Value.Int;
        break;
      default: break;
    }
  }
  const bool hasParent = ResourceType_HasValue(item, SUMMARYROW_COL_PARENTSUM);
  const bool hasType = ResourceType_HasValue(item, SUMMARYROW_COL_RESTYPE);
  // Creations and restores must name both the parent summary and the type.
  if ((verb == PB_VERB_NEW || restoring) && !(hasParent && hasType)) return fail(PB_RESULT_MISSING);
  // An index of 0 names nothing, and a pending block has no resource yet, so neither is checked.
  if (index != 0 && !fileBlock) {
    // These targets must belong to the parent summary's application. Types from 100 upward are not
    // checked, and any other type below 100 with a nonzero index is refused.
    if ((type >= 1 && type <= 7) || type == 10 || type == 20) {
      int app = Summary_GetAppIndex(parent);
      if (!app) return fail(PB_RESULT_FAILED);
      if (Resource_BelongsTo(type, index, app) != 1) return fail(PB_RESULT_NOT_IN_APP);
    } else if (type < 100) {
      return fail(PB_RESULT_VALUES);
    }
  }
  return fail(PB_RESULT_OK);
}

// The identifier of a new row in slot index: "SRow<index>", then "SRow<index>_0" and on while
// another row of the summary has it.
bool summaryRow_NewName(int index, int summary, char (&name)[SUMMARYROW_IDENTIFIER_SIZE]) {
  // Trace for index 12: "SRow12"; if a row of the same summary has it, then "SRow12_0",
  // "SRow12_1", and so on. When "SRow12_999" is also taken, the result is false. Uniqueness is
  // only checked within one summary.
  snprintf(name, sizeof name, "%s%i", summaryRow_Prefix, index);
  for (int n = 0; SummaryRow_FindByIdentifier(name, summary) >= 0; n++) {
    if (n >= summaryRow_NameTries) return false;
    snprintf(name, sizeof name, "%s%i_%i", summaryRow_Prefix, index, n);
  }
  return true;
}

int summaryRow_New(PutRequestItem* item, int* result) {
  // Deleted by fail, so a refused row leaves no orphaned image file.
  int madeFile = 0;  // an image file resource this item made from its template block
  auto fail = [&](int code) {
    if (madeFile > 0) FileRes_FreeAndDeleteFile(madeFile);
    item->Index = 0;
    return summaryRow_Answer(item, result, code);
  };
  const PutValue* id = ResourceType_FindValue(item, SUMMARYROW_COL_IDENTIFIER);
  // Refused here rather than truncated to 31 characters by summaryRow_Apply.
  if (id && id->Value.Text && strlen(id->Value.Text) >= SUMMARYROW_IDENTIFIER_SIZE) return fail(PB_RESULT_TOO_LONG);
  const PutValue* parent = ResourceType_FindValue(item, SUMMARYROW_COL_PARENTSUM);
  if (!parent) return fail(PB_RESULT_MISSING);
  const PutValue* type = ResourceType_FindValue(item, SUMMARYROW_COL_RESTYPE);
  PutValue* resIndex = const_cast<PutValue*>(ResourceType_FindValue(item, SUMMARYROW_COL_RESINDEX));
  // For a TEMPLATE_NEW this turns a held file block into an image file resource and writes its
  // index into ResIndex.
  if (int code = TemplateRef_MakeImage(&summaryRow_Refs, item->Verb, resIndex, type ? type->Value.Int : -1,
                                       SUMMARYROW_RES_IMAGE, &madeFile);
      code != PB_RESULT_OK)
    return fail(code);
  int index = ResourceType_FreeSlot(&SummaryRow_Type);
  if (!index) return fail(PB_RESULT_CREATE);
  char name[SUMMARYROW_IDENTIFIER_SIZE];
  // A generated name is written into the item, so ResourceType_WriteNew stores it like a supplied
  // one.
  if (!id || !id->Value.Text) {
    if (!summaryRow_NewName(index, parent->Value.Int, name)) return fail(PB_RESULT_CREATE);
    if (!PBReqPutParser_SetValue(item, SUMMARYROW_COL_IDENTIFIER, PB_ALLOC_POOL, name)) return fail(PB_RESULT_FAILED);
  }
  if (!summaryRow_Alloc(index)) return fail(PB_RESULT_CREATE);
  // The defaults go in first here: what a row of its kind shows by default depends on them.
  const bool filled = PBReqPutParser_AddDefaultValues(item, PB_ALLOC_POOL) == 0;
  if (filled) summaryRow_FillDefaults(item);
  if (!filled ||
      ResourceType_WriteNew(&SummaryRow_Type, index, item, PB_ALLOC_POOL, nullptr, nullptr, nullptr, 0) != 0) {
    // Empties the new slot. fail then deletes any image file made above.
    summaryRow_Free(index);
    return fail(PB_RESULT_FAILED);
  }
  // Points into the row's own storage, so it stays valid while the slot holds this row.
  item->Identifier = summaryRow_Get(index)->Identifier;
  OpMenu_UpdateIsDirty();
  summaryRow_Answer(item, result, PB_RESULT_OK);
  // Success returns the new slot index, not the answer's return value.
  return index;
}

int summaryRow_Edit(PutRequestItem* item, int* result) {
  // Defaults are applied only when the edit carries a ResType.
  summaryRow_FillDefaults(item);
  int code = PB_RESULT_OK;
  // Every edit failure is answered with -1, whatever code holds.
  if (ResourceType_ExecEdit(&SummaryRow_Type, item, &code, nullptr) != 0) return summaryRow_Answer(item, result, -1);
  OpMenu_UpdateIsDirty();
  return summaryRow_Answer(item, result, PB_RESULT_OK);
}

int summaryRow_Delete(PutRequestItem* item, int* result) {
  int code = PB_RESULT_OK;
  // A PB_RESULT_INDEX code is kept; any other failure becomes -1. Only a successful delete marks
  // the menu dirty.
  if (ResourceType_ExecDelete(&SummaryRow_Type, item, &code, nullptr) != 0 && code != PB_RESULT_INDEX) code = -1;
  if (code == PB_RESULT_OK) OpMenu_UpdateIsDirty();
  return summaryRow_Answer(item, result, code);
}

// SUMMARYROW has no commands: every command is answered with -1.
int summaryRow_Cmd(PutRequestItem* item, int* result) { return summaryRow_Answer(item, result, -1); }

int summaryRow_Restore(PutRequestItem* item, int* result) {
  if (!item->Values) return summaryRow_Answer(item, result, PB_RESULT_FAILED);
  summaryRow_FillDefaults(item);
  int code = PB_RESULT_OK;
  // The code set by the restore is answered as it is.
  ResourceType_ExecRestore(&SummaryRow_Type, item, &code, nullptr);
  return summaryRow_Answer(item, result, code);
}

const void* summaryRow_GetValue(int index, int columnId, int* status) {
  // Shared by the i and WAccess columns; the returned pointer holds its value only until the next
  // such call.
  static int32_t scratch;
  const SummaryRow* r = ResourceType_ValueTarget<summaryRow_Get>(index, SUMMARYROW_MAX, status);
  if (!r) return nullptr;
  switch (columnId) {
    case SUMMARYROW_COL_I: scratch = index; return &scratch;
    case SUMMARYROW_COL_IDENTIFIER: return r->Identifier;
    case SUMMARYROW_COL_PARENTSUM: return &r->ParentSum;
    case SUMMARYROW_COL_ROWNR: return &r->RowNr;
    case SUMMARYROW_COL_RESTYPE: return &r->ResType;
    case SUMMARYROW_COL_RESINDEX: return &r->ResIndex;
    // Texts are never returned as null: an unset text reads as "".
    case SUMMARYROW_COL_HINT: return r->Hint ? r->Hint : "";
    case SUMMARYROW_COL_PROPSTRING: return r->PropString ? r->PropString : "";
    case SUMMARYROW_COL_ACCESSLEVEL: return &r->AccessLevel;
    case SUMMARYROW_COL_WACCESS:
      // WAccess is computed from AccessLevel on each read and never stored.
      scratch = PBAccess_HasLevel(static_cast<unsigned>(r->AccessLevel));
      return &scratch;
    default: return nullptr;
  }
}

int summaryRow_BackupData(int rowIndex, int templateApp, uint32_t column, const void* const* values, int, char* out,
                          size_t room) {
  const SummaryRow* r = summaryRow_Get(rowIndex);
  // out starts empty, so a -1 answer leaves no partial text.
  if (out && room) out[0] = '\0';
  // Only columns flagged as references (ParentSum, ResIndex and PropString in SummaryRow_Columns)
  // are written here.
  if (!r || !(column & PB_COLFLAG_REFERENCE)) return -1;
  // The low 16 bits hold the column id; the flags sit above them.
  switch (column & 0xffff) {
    case SUMMARYROW_COL_PARENTSUM:
      if (r->ParentSum == 0) return -1;
      return Backup_PrintedValue(out, room,
                                 [&](char* b, size_t room2) { return Summary_PrintTemplatePath(r->ParentSum, templateApp, b, room2); });
    case SUMMARYROW_COL_RESINDEX: {
      char buffer[BACKUP_FORMATTER_AREA];
      int n = SummaryRow_PrintResIndexRef(r->ResType, r->ResIndex, templateApp, buffer);
      // Writes "=0;", "=<path>;" or the file block form; -1 when no template form exists.
      return n < 0 ? -1 : Backup_Append(out, room, 0, "%s", buffer);
    }
    case SUMMARYROW_COL_PROPSTRING: {
      const char* text = values && values[0] ? static_cast<const char*>(values[0]) : "";
      // Link text goes through LinkText's template form; any other text is escaped and written as
      // ="text";.
      if (r->ResType == SUMMARYROW_RES_LINK) return LinkText_TemplateForm(text, templateApp, out, room);
      char escaped[BACKUP_FORMATTER_AREA];
      if (System_EscapeBackupText(escaped, sizeof escaped, text) < 0) return -1;
      return Backup_Append(out, room, 0, "=\"%s\";", escaped);
    }
    default: return -1;
  }
}

// During a template restore a link's text is turned back into this controller's numbers, which
// needs the item's ResType ahead of it.
int summaryRow_ParsePropString(Tokenizer* tok, PutValue* v) {
  // Needs the item's ResType to come before its PropString. During a template restore, an unknown
  // type makes the parse fail.
  return TemplateRef_ParseLinkProps(tok, v, summaryRow_PendingType, SUMMARYROW_RES_LINK);
}

int summaryRow_ParseResType(Tokenizer* tok, PutValue* v) { return TemplateRef_ParseType(tok, v, &summaryRow_PendingType); }

// A template may not name a negative index either.
int summaryRow_ParseResIndex(Tokenizer* tok, PutValue* v) {
  // The pending mark is positive, so a held path or block passes the negative check.
  if (!TemplateRef_ParseIndex(&summaryRow_Refs, tok, v, summaryRow_PendingType, TemplateRefForm::IndexPathOrBlock))
    return 0;
  return System_IsTemplateRestoreRunning() && v->Value.Int < 0 ? 0 : 1;
}


// Rows are deleted with their summary through the first entry. The type-0 entry hands other
// deleted resources to SummaryRow_DeleteForResource, and the zero entry ends the list.
constexpr ResourceDependant summaryRow_Dependants[] = {
    {RES_REF_SUMMARY, SummaryRow_DeleteForSummary, nullptr},
    {0, nullptr, SummaryRow_DeleteForResource},
    {0, nullptr, nullptr},
};

constexpr uint32_t A = PB_COLFLAG_BACKUP_A;
// R adds the reference flag, which makes summaryRow_BackupData write the column in template form.
constexpr uint32_t R = PB_COLFLAG_REFERENCE | PB_COLFLAG_BACKUP_A;

}  // namespace

// ResType defaults to 20 and AccessLevel to 100. WAccess lives only in memory, and Cnt is never
// stored.
const ColumnDef SummaryRow_Columns[] = {
    PB_Column(SUMMARYROW_COL_I, "i", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(SUMMARYROW_COL_IDENTIFIER, "Identifier", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH,
              PB_DefaultPtr(summaryRow_Prefix), A),
    PB_Column(SUMMARYROW_COL_PARENTSUM, "ParentSum", PB_VK_INT, PB_FK_REFERENCE, PB_STORE_BOTH, PB_DefaultInt(0), R,
              nullptr, Summary_ParseIndexValue),
    PB_Column(SUMMARYROW_COL_ROWNR, "RowNr", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), A),
    PB_Column(SUMMARYROW_COL_RESTYPE, "ResType", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(20), A,
              nullptr, summaryRow_ParseResType),
    PB_Column(SUMMARYROW_COL_RESINDEX, "ResIndex", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(0), R,
              nullptr, summaryRow_ParseResIndex),
    PB_Column(SUMMARYROW_COL_HINT, "Hint", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), A),
    PB_Column(SUMMARYROW_COL_PROPSTRING, "PropString", PB_VK_TEXT, PB_FK_TEXT, PB_STORE_BOTH, PB_DefaultPtr(""), R,
              nullptr, summaryRow_ParsePropString),
    PB_Column(SUMMARYROW_COL_ACCESSLEVEL, "AccessLevel", PB_VK_INT, PB_FK_ORDERED, PB_STORE_BOTH, PB_DefaultInt(100),
              A),
    PB_Column(SUMMARYROW_COL_WACCESS, "WAccess", PB_VK_INT, PB_FK_EQUAL, PB_STORE_MEM, PB_DefaultInt(0), A),
    PB_Column(SUMMARYROW_COL_CNT, "Cnt", PB_VK_COUNT, PB_FK_PRESENCE, PB_STORE_NONE, PB_DefaultInt(0), A),
    PB_ColumnEnd(),
};

// NEW and TEMPLATE_NEW share summaryRow_New, and both edit verbs share summaryRow_Edit.
const ResourceTypeDesc SummaryRow_Type = {
    .Keyword = "SUMMARYROW",
    .Columns = SummaryRow_Columns,
    .Capacity = SUMMARYROW_MAX,
    .StructId = SUMMARYROW_STRUCT_ID,
    .Slots = {.Get = summaryRow_Slot, .Alloc = summaryRow_Alloc, .Free = summaryRow_Free,
              .Apply = summaryRow_Apply, .Load = summaryRow_Load},
    .GetValue = summaryRow_GetValue,
    .PrintJson = ResourceType_PrintJson<SummaryRow_Type>,
    .PrintFlat = ResourceType_PrintFlat<SummaryRow_Type>,
    .Updates = summaryRow_Updates,
    .BackupData = summaryRow_BackupData,
    .Access = RESOURCE_ACCESS_STANDARD,
    .AccessLevelColumn = SUMMARYROW_COL_ACCESSLEVEL,
    .Ref = {.RefType = RES_REF_SUMMARYROW,
            .TypeName = "SummaryRow",
            .ParsePath = SummaryRow_ParseRefPath,
            .BelongsTo = SummaryRow_IsInApplication,
            .Dependants = summaryRow_Dependants,
            .CascadeOrder = RES_CASCADE_SUMMARYROW},
    .MarkDelete = ResourceType_MarkDeleteBy<summaryRow_Get>,
    .StartItem = [] { summaryRow_PendingType = -1; },
    .PutEdit = summaryRow_Edit,
    .PutVerify = summaryRow_Verify,
    .PutNew = summaryRow_New,
    .PutDelete = summaryRow_Delete,
    .PutCmd = summaryRow_Cmd,
    .PutRestore = summaryRow_Restore,
    .PutTemplateNew = summaryRow_New,
    .PutTemplateEdit = summaryRow_Edit,
    .ChangeLog = {.TypeName = "SummaryRow", .ParentTypeName = "Summary",
                  .ParentIndexColumn = SUMMARYROW_COL_PARENTSUM},
};

int SummaryRow_Init() {
  // Empties every live slot, then drops held references and the pending type before registering.
  for (int i = 1; i <= SUMMARYROW_MAX; i++) summaryRow_Free(i);
  summaryRow_Refs.Held.clear();
  summaryRow_PendingType = -1;
  summaryRow_TypeNumber = ParBank_RegisterResourceType(&SummaryRow_Type);
  return summaryRow_TypeNumber;
}

// 0 when index holds a live SUMMARYROW.
int SummaryRow_IndexStatus(int index) { return ResourceSlot_Status(summaryRow_Slots, index, SUMMARYROW_STRUCT_ID); }

const SummaryRow* SummaryRow_Get(int index) { return summaryRow_Get(index); }

bool SummaryRow_CopyRow(int index, SummaryRow* out) {
  summaryRow_Lock lock;
  // The status check and the copy both run under the lock, so the row cannot be freed between
  // them.
  const SummaryRow* r = SummaryRow_IndexStatus(index) == 0 ? summaryRow_Slots[index] : nullptr;
  if (!r || !out) return false;
  *out = *r;
  // The copy never shares text pointers the motor thread may free.
  out->Hint = nullptr;
  out->PropString = nullptr;
  return true;
}

// A linear, case-sensitive search within one summary; the lowest matching index wins. A null
// identifier gives -1.
int SummaryRow_FindByIdentifier(const char* identifier, int summary) {
  if (!identifier) return -1;
  for (int i = 1; i <= SUMMARYROW_MAX; i++) {
    const SummaryRow* r = summaryRow_Get(i);
    if (r && r->ParentSum == summary && strcmp(r->Identifier, identifier) == 0) return i;
  }
  return -1;
}

int SummaryRow_GetAppIndex(int index) {
  const SummaryRow* r = summaryRow_Get(index);
  // 0 both for a free slot and for a summary with no application.
  return r ? Summary_GetAppIndex(r->ParentSum) : 0;
}

int SummaryRow_IsInApplication(int index, int appIndex) {
  const SummaryRow* r = summaryRow_Get(index);
  if (!r) return 0;
  const int t = r->ResType;
  // Only types 1 to 6, 20 and 100 to 115 count, so rows of types 7 and 10 belong to no
  // application.
  if (!((t >= 1 && t <= 6) || t == 20 || (t >= 100 && t <= 115))) return 0;
  return Summary_IsInApplication(r->ParentSum, appIndex);
}

int SummaryRow_PrintTemplatePath(int index, int templateApp, char* buffer, size_t room) {
  const SummaryRow* r = summaryRow_Get(index);
  if (!r || !buffer) return -1;
  // A summary path that fails or is empty makes the row path -1.
  int n = Summary_PrintTemplatePath(r->ParentSum, templateApp, buffer, room);
  if (n <= 0) return -1;
  return ResourcePath_AppendStep(buffer, room, n, "SUMMARYROW", r->Identifier);
}

int SummaryRow_PrintResIndexRef(int resType, int resIndex, int templateApp, char* buffer) {
  if (!buffer) return -1;
  // An empty reference prints "=0;", length 3.
  if (resIndex == 0) return sprintf(buffer, "=0;");
  char path[BACKUP_FORMATTER_AREA];
  int n;
  switch (resType) {
    case 1:
    // Types 1 and 2 both reference channels.
    case 2: n = Channel_PrintTemplatePath(resIndex, templateApp, path, sizeof path); break;
    case 3: n = Alarm_GetPathString(resIndex, templateApp, path, sizeof path); break;
    case 4: n = Curve_PrintTemplatePath(resIndex, templateApp, path, sizeof path); break;
    case 5: n = TimeSchedule_GetPath(resIndex, templateApp, path, sizeof path); break;
    case 6: n = AlarmGroup_GetPathString(resIndex, templateApp, path, sizeof path); break;
    case 20: n = Summary_PrintTemplatePath(resIndex, templateApp, path, sizeof path); break;
    case SUMMARYROW_RES_IMAGE: {
      const char* dir = System_GetBackupRestoreBaseDir();
      if (!dir || !*dir) return -1;
      char workDir[1024];
      snprintf(workDir, sizeof workDir, "%s", dir);
      // Copies the image into the backup base directory and prints its file block form.
      n = FileRes_CopyImageToTemplate(resIndex, workDir, 2048, path, sizeof path);
      break;
    }
    case 7:
    // IO channels and units have no template form, matching their refusal in summaryRow_Verify.
    case 10: return -1;
    // Unknown types print an empty reference instead of failing.
    default: return sprintf(buffer, "=0;");
  }
  if (n <= 0) return -1;
  // The path is bounded by BACKUP_FORMATTER_AREA, the size the header asks of buffer.
  return snprintf(buffer, BACKUP_FORMATTER_AREA, "=%.*s;", n, path);
}

int SummaryRow_ParseRefPath(const char** cursor) {
  if (!cursor || !*cursor) return -1;
  // The summary step is parsed first; the row identifier is then looked up only within that
  // summary.
  int summary = Summary_ParseRefPath(cursor);
  if (summary <= 0) return -1;
  std::string identifier;
  if (!ResourcePath_ReadStep(cursor, "SUMMARYROW", &identifier)) return -1;
  return SummaryRow_FindByIdentifier(identifier.c_str(), summary);
}

int SummaryRow_DeleteForSummary(int index, PutRequestItem** chain) {
  // Chains every row whose ParentSum equals index.
  return ResourceType_ChainReferrers(&SummaryRow_Type, summaryRow_Get, &SummaryRow::ParentSum, index, chain);
}

int SummaryRow_DeleteForResource(int refType, int index, PutRequestItem** chain) {
  // Index 0 names no resource, so there is nothing to chain.
  if (index == 0) return 1;
  return ResourceType_ChainDeleteEach(&SummaryRow_Type, 1, SUMMARYROW_MAX, chain, [&](int i) -> int32_t* {
    SummaryRow* r = summaryRow_Get(i);
    // refType is compared directly with ResType, so the dependant's reference types share the
    // ResType numbering.
    return r && r->ResType == refType && r->ResIndex == index ? &r->DeleteMark : nullptr;
  });
}
